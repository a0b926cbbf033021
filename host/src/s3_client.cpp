/*
 * Talks to an S3 store over libcurl and signs requests with AWS Signature Version 4. The public
 * operations choose a method, a path and a payload digest and pass them to request(), which builds
 * the query, signs, sends the transfer on a pooled handle and returns status and body; the
 * operations then decide what a status means. The signed text and the sent text must agree byte
 * for byte, so path, query, host and date are made once and used for both. Listings are read by
 * plain text search, not by an XML parser. The idle handles, behind a mutex, are the state that
 * concurrent requests share.
 */
#include "s3_client.hpp"

#include <curl/curl.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "secrets.hpp"

namespace vorel::host {
namespace {

// Returns the 32 raw bytes, not hex, because the key derivation uses each digest as the key of the
// next one.
std::string hmac_sha256(std::string_view key, std::string_view data) {
    unsigned char out[32];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &length);
    return std::string(reinterpret_cast<const char*>(out), length);
}

std::string hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Read as unsigned: a byte from 0x80 up would be negative as a signed char, and the shift
    // would give an index outside the digits. 0xAF becomes "af".
    for (unsigned char c : bytes) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
    }
    return out;
}

// Changes ASCII letters only and does not depend on the locale, so the signed header names are the
// same on any host.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    // Still a view into the caller's text, so it must be copied before that text goes.
    return s;
}

// Sorted, lower-case names with trimmed values: what both the canonical
// request and the signed-header list are made of.
std::vector<std::pair<std::string, std::string>> canonical_headers(const SigningRequest& r) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [name, value] : r.headers) out.emplace_back(lower(name), std::string(trim(value)));
    // Sorted after lowering, since capitals come before small letters in byte order and would
    // change the sequence.
    std::sort(out.begin(), out.end());
    return out;
}

// For the headers request() signs this gives host;x-amz-content-sha256;x-amz-date. The same list
// goes into the canonical request and the Authorization header, where the two must match.
std::string signed_header_list(const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string out;
    for (const auto& h : headers) {
        if (!out.empty()) out += ';';
        out += h.first;
    }
    return out;
}

// Decodes in a single pass, so text that a replacement produces is not decoded again: "&amp;lt;"
// becomes "&lt;" and not "<".
std::string xml_unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '&') {
            out.push_back(s[i]);
            continue;
        }
        static constexpr std::pair<std::string_view, char> kEntities[] = {
            {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
        bool known = false;
        for (const auto& [entity, ch] : kEntities)
            if (s.substr(i, entity.size()) == entity) {
                out.push_back(ch);
                // The loop's own step moves past the entity's last character.
                i += entity.size() - 1;
                known = true;
                break;
            }
        // An ampersand that begins none of the five entities stays as it is, and so does the text
        // after it.
        if (!known) out.push_back('&');
    }
    return out;
}

// The text of the first <tag>…</tag> inside `xml`, if there is one.
std::optional<std::string_view> element(std::string_view xml, std::string_view tag) {
    // Finds the tag only when it has no attributes. The result is a view into xml, still escaped,
    // so callers run xml_unescape() on text that may hold entities.
    std::string open("<");
    open.append(tag).append(">");
    std::string close("</");
    close.append(tag).append(">");
    const auto start = xml.find(open);
    if (start == std::string_view::npos) return std::nullopt;
    // Sought after the opening tag, so a stray closing tag earlier in the text is not taken for
    // the end.
    const auto end = xml.find(close, start + open.size());
    if (end == std::string_view::npos) return std::nullopt;
    return xml.substr(start + open.size(), end - start - open.size());
}

// 2026-12-16T12:19:09.123Z
std::optional<std::int64_t> iso_seconds(std::string_view text) {
    int fields[6];
    // Start and length of year, month, day, hour, minute and second. In the example above,
    // position 11 with length 2 holds the hour, 12.
    const std::size_t at[6] = {0, 5, 8, 11, 14, 17};
    const std::size_t len[6] = {4, 2, 2, 2, 2, 2};
    // The seconds end at 17 + 2 = 19. A fraction and the zone letter after that are not read.
    if (text.size() < 19) return std::nullopt;
    for (int i = 0; i < 6; ++i) {
        const char* b = text.data() + at[i];
        const auto [end, ec] = std::from_chars(b, b + len[i], fields[i]);
        // from_chars stops quietly at the first character that is no digit, so "1:" would pass as
        // 1 without the test on end.
        if (ec != std::errc{} || end != b + len[i]) return std::nullopt;
    }
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0: 2026-12 is stored as 126 and 11.
    tm.tm_year = fields[0] - 1900;
    tm.tm_mon = fields[1] - 1;
    tm.tm_mday = fields[2];
    tm.tm_hour = fields[3];
    tm.tm_min = fields[4];
    tm.tm_sec = fields[5];
    // timegm takes the fields as UTC; mktime would shift them by the host's time zone.
    return static_cast<std::int64_t>(timegm(&tm));
}

}  // namespace

// Encodes byte by byte with capital hex digits, as the signature demands. "a b/c" becomes a%20b/c
// with keep_slash and a%20b%2Fc without; a two-byte UTF-8 letter becomes two escapes.
std::string uri_encode(std::string_view text, bool keep_slash) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '_' || c == '.' || c == '~';
        if (unreserved || (keep_slash && c == '/')) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kDigits[c >> 4]);
            out.push_back(kDigits[c & 15]);
        }
    }
    return out;
}

// Takes a copy that it encodes and sorts in place. The result serves both the signature and the
// URL, so the store sees the query that was signed.
std::string canonical_query_string(std::vector<std::pair<std::string, std::string>> params) {
    for (auto& [name, value] : params) {
        name = uri_encode(name, false);
        value = uri_encode(value, false);
    }
    // Must follow the encoding, as the signature's order is that of the encoded names.
    std::sort(params.begin(), params.end());
    std::string out;
    for (const auto& [name, value] : params) {
        if (!out.empty()) out += '&';
        // The equals sign stays even when a value is empty. The pairs list-type 2 and prefix img/
        // give list-type=2&prefix=img%2F.
        out += name + "=" + value;
    }
    return out;
}

// The path and the query must arrive already encoded, since they are copied in unchanged.
std::string canonical_request(const SigningRequest& r) {
    const auto headers = canonical_headers(r);
    std::string out = std::string(r.method) + "\n" + std::string(r.canonical_uri) + "\n" +
                      std::string(r.canonical_query) + "\n";
    for (const auto& [name, value] : headers) out += name + ":" + value + "\n";
    // Each header line has ended its own line, so this makes the blank line that closes the header
    // block.
    out += '\n';
    out += signed_header_list(headers);
    out += '\n';
    out += r.payload_sha256;
    return out;
}

// Needs amz_date in the form 20261216T121909Z; its first 8 characters, 20261216, are the date in
// the scope and in the key.
std::string sigv4_authorization(const SigningRequest& r) {
    const std::string_view date = r.amz_date.substr(0, 8);
    const std::string scope = std::string(date) + "/" + std::string(r.region) + "/s3/aws4_request";
    // Takes in just the hash of the canonical request, so one differing byte in a signed header,
    // the path or the query changes the signature.
    const std::string to_sign = "AWS4-HMAC-SHA256\n" + std::string(r.amz_date) + "\n" + scope + "\n" +
                                sha256_hex(canonical_request(r));
    // The signing key is a chain of digests over date, region, service and a fixed ending, so it
    // is good for one day, one region and S3 alone. The order must match the scope's.
    std::string key = hmac_sha256("AWS4" + std::string(r.secret_key), date);
    key = hmac_sha256(key, r.region);
    key = hmac_sha256(key, "s3");
    key = hmac_sha256(key, "aws4_request");
    return "AWS4-HMAC-SHA256 Credential=" + std::string(r.access_key) + "/" + scope +
           ",SignedHeaders=" + signed_header_list(canonical_headers(r)) +
           ",Signature=" + hex(hmac_sha256(key, to_sign));
}

// Fails as a whole when one entry cannot be read, so the caller does not take a partial listing
// for a full one.
Result<S3Listing> parse_listing(std::string_view xml) {
    // Sought without the closing bracket, because the root element normally carries a namespace
    // attribute.
    if (xml.find("<ListBucketResult") == std::string_view::npos)
        return fail("object storage: the bucket listing is not a ListBucketResult");
    S3Listing listing;
    std::size_t at = 0;
    while (true) {
        const auto start = xml.find("<Contents>", at);
        if (start == std::string_view::npos) break;
        const auto end = xml.find("</Contents>", start);
        if (end == std::string_view::npos) return fail("object storage: the bucket listing is cut short");
        // Limits element() to one entry; a field missing here would otherwise be taken from the
        // next one.
        const std::string_view one = xml.substr(start, end - start);
        at = end;
        const auto name = element(one, "Key");
        const auto modified = element(one, "LastModified");
        const auto size = element(one, "Size");
        // Empty for a missing date as well as for an unreadable one, so the test below covers
        // both.
        std::optional<std::int64_t> seconds = modified ? iso_seconds(*modified) : std::nullopt;
        std::uint64_t bytes = 0;
        if (!name || !seconds || !size ||
            std::from_chars(size->data(), size->data() + size->size(), bytes).ec != std::errc{})
            return fail("object storage: an entry of the bucket listing lacks its key, date or size");
        listing.objects.push_back(S3Object{xml_unescape(*name), *seconds, bytes});
    }
    // Without the element the listing counts as complete.
    if (element(xml, "IsTruncated").value_or("false") == "true") {
        const auto next = element(xml, "NextContinuationToken");
        // Passing this over would make a cut listing look like the last page.
        if (!next || next->empty()) return fail("object storage: a cut listing without a continuation token");
        listing.continuation = xml_unescape(*next);
    }
    return listing;
}

namespace {

// Cleaning up a handle also closes the connections it kept open for reuse.
struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Curl = std::unique_ptr<CURL, CurlDeleter>;

// Frees the whole list from its head, so only the head may be owned.
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// The status stays 0 until a transfer has finished. For a download into a file, the body holds
// only an error's text.
struct Answer {
    long status = 0;
    std::string body;
};

// The part of the body not sent yet. It is a view, so the caller's bytes must stay in place until
// the transfer ends.
struct Upload {
    std::string_view rest;
};

// curl aborts a transfer when a write callback returns another number than it was given, so the
// full size is returned.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// A GET whose object goes straight into a file; anything but the object
// (an error's text) is kept, bounded, for the message.
struct FileSink {
    // Null until request() has picked a handle; to_file() needs it to ask for the status.
    CURL* curl;
    // Remains the caller's: it is written to here but not closed.
    int fd;
    std::uint64_t max_bytes;
    // Never more than max_bytes, so the subtraction in to_file() cannot wrap around.
    std::uint64_t written = 0;
    // This flag and the next record why to_file() stopped, since curl itself reports a general
    // write error for both.
    bool not_written = false;
    bool too_large = false;
    std::string other;
};

std::size_t to_file(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<FileSink*>(user);
    const std::size_t n = size * count;
    long status = 0;
    // The status line comes before the body, so the code is known by the time the first bytes
    // arrive.
    curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
        constexpr std::size_t kKept = 16 * 1024;
        // Keeps what still fits: with 16000 bytes held and 1000 arriving, 384 are added to reach
        // 16384. Once full, nothing more is.
        sink->other.append(data, std::min(n, kKept - std::min(kKept, sink->other.size())));
        // Claims all bytes, even those not kept, so that the transfer ends normally and the caller
        // gets the status.
        return n;
    }
    // Tested before writing, so the file does not grow past the limit. Subtracting on the right
    // avoids the overflow that adding n to written could bring.
    if (n > sink->max_bytes - sink->written) {
        sink->too_large = true;
        return 0;
    }
    // write() may take only part of the data, so it goes on from where the last call stopped.
    for (std::size_t done = 0; done < n;) {
        const ssize_t w = ::write(sink->fd, data + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        // A return of 0 counts as failure too, or the loop might never end. Bytes of earlier calls
        // stay in the file, so after a failure it can hold part of an object.
        if (w <= 0) {
            sink->not_written = true;
            return 0;
        }
        done += static_cast<std::size_t>(w);
    }
    sink->written += n;
    return n;
}

// Hands out as much as fits in curl's buffer and shortens the view by that much. Once nothing is
// left it returns 0, which curl takes as the end of the body.
std::size_t feed(char* out, std::size_t size, std::size_t count, void* user) {
    auto* upload = static_cast<Upload*>(user);
    const std::size_t n = std::min(size * count, upload->rest.size());
    std::copy_n(upload->rest.data(), n, out);
    upload->rest.remove_prefix(n);
    return n;
}

std::string amz_now() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    // The signature's date is UTC. gmtime_r fills a local variable, where gmtime would use a
    // buffer shared by all threads.
    gmtime_r(&t, &tm);
    char buf[20];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

// What the store said, without anything of the request's credentials.
std::string describe(std::string_view what, const Answer& a) {
    std::string text = "object storage: " + std::string(what) + ": HTTP " + std::to_string(a.status);
    // An S3 error body names its cause in Code, as in "HTTP 403 AccessDenied". At most 64 bytes of
    // it are used, and an answer without one gives the status alone.
    if (auto code = element(a.body, "Code")) {
        text += ' ';
        text += xml_unescape(code->substr(0, 64));
    }
    return text;
}

// The digest for requests without a body: the payload digest is signed and sent for these as well.
constexpr std::string_view kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Settings and authority do not change after construction, and a handle belongs to one request at
// a time, so threads can share one client.
class CurlS3Client final : public S3Client {
public:
    CurlS3Client(S3Settings settings, std::string authority)
        : m_settings(std::move(settings)), m_authority(std::move(authority)) {}

    // The digest is signed as given and not computed here, so it must be that of exactly these
    // bytes.
    Status put(std::string_view name, std::string_view body, std::string_view body_sha256,
               std::string_view content_type) override {
        auto answer = request("PUT", object_path(name), {}, body_sha256, &body, content_type);
        if (!answer) return std::move(answer).take_error();
        if (answer->status != 200) return fail(describe("PUT " + std::string(name), *answer));
        return {};
    }

    Result<std::optional<std::string>> get(std::string_view name) override {
        auto answer = request("GET", object_path(name), {}, kEmptySha256, nullptr, {});
        if (!answer) return std::move(answer).take_error();
        // A missing object is an answer and not a failure, so the caller gets an empty optional.
        if (answer->status == 404) return std::optional<std::string>();
        if (answer->status != 200) return fail(describe("GET " + std::string(name), *answer));
        return std::optional<std::string>(std::move(answer->body));
    }

    Result<Copy> get_into(std::string_view name, int fd, std::uint64_t max_bytes) override {
        FileSink sink{nullptr, fd, max_bytes};
        auto answer = request("GET", object_path(name), {}, kEmptySha256, nullptr, {}, {}, &sink);
        // The flags come before the answer: stopping in to_file() also makes request() fail, and
        // curl's general message would hide the real reason.
        if (sink.not_written) return Copy::NotWritten;
        if (sink.too_large)
            return fail("object storage: GET " + std::string(name) + ": larger than its record");
        if (!answer) return std::move(answer).take_error();
        if (answer->status == 404) return Copy::NotFound;
        if (answer->status != 200) return fail(describe("GET " + std::string(name), *answer));
        return Copy::Done;
    }

    Result<std::optional<std::string>> get_range(std::string_view name, std::uint64_t offset,
                                                 std::size_t length) override {
        // Both ends of an HTTP range are included, hence the minus 1: offset 100 and length 50 ask
        // for bytes=100-149.
        const std::string range =
            "Range: bytes=" + std::to_string(offset) + "-" + std::to_string(offset + length - 1);
        auto answer = request("GET", object_path(name), {}, kEmptySha256, nullptr, {}, range);
        if (!answer) return std::move(answer).take_error();
        if (answer->status == 404) return std::optional<std::string>();
        if (answer->status != 206 && answer->status != 200) return fail(describe("GET " + std::string(name), *answer));
        // A 200 means that the store ignored the range and sent the whole object, so the part is
        // cut out here.
        if (answer->status == 200) answer->body = answer->body.substr(offset, length);
        return std::optional<std::string>(std::move(answer->body));
    }

    // A 404 counts as success: the object is gone either way, and a deletion can be repeated.
    Status remove(std::string_view name) override {
        auto answer = request("DELETE", object_path(name), {}, kEmptySha256, nullptr, {});
        if (!answer) return std::move(answer).take_error();
        if (answer->status != 204 && answer->status != 200 && answer->status != 404)
            return fail(describe("DELETE " + std::string(name), *answer));
        return {};
    }

    // Fetches one page. To read a whole bucket the caller passes the listing's continuation back
    // in until none is set.
    Result<S3Listing> list(std::string_view prefix, std::optional<std::string_view> continuation) override {
        std::vector<std::pair<std::string, std::string>> query{{"list-type", "2"},
                                                               {"prefix", std::string(prefix)}};
        if (continuation) query.emplace_back("continuation-token", std::string(*continuation));
        auto answer = request("GET", bucket_path(), std::move(query), kEmptySha256, nullptr, {});
        if (!answer) return std::move(answer).take_error();
        if (answer->status != 200) return fail(describe("list the bucket", *answer));
        return parse_listing(answer->body);
    }

    // A HEAD answer has no body, so a failure here is reported with its status but without the
    // store's error code.
    Status check_bucket() override {
        auto answer = request("HEAD", bucket_path(), {}, kEmptySha256, nullptr, {});
        if (!answer) return std::move(answer).take_error();
        if (answer->status != 200) return fail(describe("bucket " + m_settings.bucket, *answer));
        return {};
    }

private:
    // The bucket goes into the path and not the host name, so one authority serves for all
    // requests.
    std::string bucket_path() const {
        std::string path("/");
        path += uri_encode(m_settings.bucket, false);
        return path;
    }
    // Slashes in the name stay: bucket img and name a b/c give /img/a%20b/c. This text is signed
    // and also put in the URL.
    std::string object_path(std::string_view name) const {
        std::string path = bucket_path();
        path += '/';
        path += uri_encode(name, true);
        return path;
    }

    // A used handle still has its open connection, which saves a new handshake. The result is null
    // if curl cannot make a handle.
    Curl take_handle() {
        {
            std::lock_guard guard(m_mutex);
            if (!m_idle.empty()) {
                Curl c = std::move(m_idle.back());
                m_idle.pop_back();
                return c;
            }
        }
        return Curl(curl_easy_init());
    }

    void give_back(Curl c) {
        std::lock_guard guard(m_mutex);
        // Beyond 64 the handle is not stored and is closed when c goes out of scope.
        if (m_idle.size() < 64) m_idle.push_back(std::move(c));
    }

    // Fails only when the exchange itself did; an HTTP error status comes back as an Answer for
    // the caller to judge. Without a sink the body is collected in memory.
    Result<Answer> request(const char* method, const std::string& path,
                           std::vector<std::pair<std::string, std::string>> query,
                           std::string_view payload_sha256, const std::string_view* body,
                           std::string_view content_type, const std::string& extra_header = {},
                           FileSink* sink = nullptr) {
        const std::string canonical_query = canonical_query_string(std::move(query));
        // Taken once, because the header sent must carry the very time that was signed.
        const std::string date = amz_now();
        SigningRequest sign{method,
                            path,
                            canonical_query,
                            {{"host", m_authority},
                             {"x-amz-content-sha256", std::string(payload_sha256)},
                             {"x-amz-date", date}},
                            payload_sha256,
                            date,
                            m_settings.region,
                            m_settings.access_key,
                            m_settings.secret_key};
        curl_slist* raw = nullptr;
        // The signed headers are sent with the values used for signing. "Expect:" without a value
        // removes the header curl may add to uploads, which would make it wait for a go-ahead
        // before sending the body. curl_slist_append copies each line, so the temporaries may go.
        for (const std::string& line :
             {"Host: " + m_authority, "x-amz-content-sha256: " + std::string(payload_sha256),
              "x-amz-date: " + date, "Authorization: " + sigv4_authorization(sign), std::string("Expect:")})
            raw = curl_slist_append(raw, line.c_str());
        // This header and the extra one are sent but not signed; the signature covers host, digest
        // and date.
        if (!content_type.empty())
            raw = curl_slist_append(raw, ("Content-Type: " + std::string(content_type)).c_str());
        if (!extra_header.empty()) raw = curl_slist_append(raw, extra_header.c_str());
        // curl keeps only a pointer to the list, so its owner must live until the transfer is
        // over.
        Slist headers(raw);

        Curl handle = take_handle();
        if (!handle) return fail("object storage: cannot make a connection handle");
        CURL* c = handle.get();
        // Clears the options of the previous request, among them pointers to its local variables,
        // but keeps open connections.
        curl_easy_reset(c);
        const std::string url =
            m_settings.endpoint + path + (canonical_query.empty() ? "" : "?" + canonical_query);
        Answer answer;
        Upload upload{body ? *body : std::string_view()};
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
        // Keeps curl from using signals for its timeouts, which does not work in a program with
        // several threads.
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        // The signature holds for this host and path alone, so a redirect is returned as a status
        // and not followed.
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        // A store that stops answering fails the request within the timeout:
        // connecting, and any stretch in which not a byte moves.
        const long timeout_ms = static_cast<long>(m_settings.timeout_seconds * 1000);
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        // Aborts after this long below 1 byte per second. The option takes whole seconds, and 0
        // would turn the check off: 0.5 s gives 500 / 1000 = 0, raised to 1.
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max(1L, timeout_ms / 1000));
        // Limits the whole transfer to 300 seconds, even one that keeps moving.
        curl_easy_setopt(c, CURLOPT_TIMEOUT, 300L);
        if (sink != nullptr) {
            sink->curl = c;
            curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, to_file);
            curl_easy_setopt(c, CURLOPT_WRITEDATA, sink);
        } else {
            curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
            curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer.body);
        }
        if (std::string_view(method) == "PUT") {
            curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(c, CURLOPT_READFUNCTION, feed);
            curl_easy_setopt(c, CURLOPT_READDATA, &upload);
            // With the size known, curl sends a Content-Length instead of a chunked body.
            curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(upload.rest.size()));
        } else if (std::string_view(method) == "HEAD") {
            // Makes curl send HEAD and expect no body; merely changing the method's name would
            // leave it waiting for one.
            curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
        } else if (std::string_view(method) != "GET") {
            // Replaces the method's name only, as DELETE needs. GET is the default after the
            // reset.
            curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method);
        }
        const CURLcode rc = curl_easy_perform(c);
        // The handle is not given back on this path, so a connection in an unknown state is closed
        // with it.
        if (rc != CURLE_OK)
            return fail("object storage: " + std::string(method) + " " + m_settings.endpoint + ": " +
                        curl_easy_strerror(rc) +
                        (rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_COULDNT_CONNECT ? " (not answering)" : ""));
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
        // Puts an error's text where describe() looks for it, as for a request without a sink.
        if (sink != nullptr) answer.body = std::move(sink->other);
        // Must follow the last use of c: from here on another thread may take the handle.
        give_back(std::move(handle));
        return answer;
    }

    // The endpoint in here has no slash at its end, as create() removes them, so a path can be
    // appended directly.
    S3Settings m_settings;
    // Host and port as written in the endpoint; signed and sent as the Host header, which must be
    // the same.
    std::string m_authority;
    std::mutex m_mutex;
    // Handles with no transfer under way, guarded by m_mutex. The one given back last is taken
    // first.
    std::vector<Curl> m_idle;
};

}  // namespace

Result<std::unique_ptr<S3Client>> S3Client::create(S3Settings settings) {
    // A view into settings.endpoint, as is rest, so both are good only until that string is
    // assigned again.
    std::string_view endpoint = settings.endpoint;
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
    std::string_view rest;
    if (endpoint.rfind("http://", 0) == 0)
        rest = endpoint.substr(7);
    else if (endpoint.rfind("https://", 0) == 0)
        rest = endpoint.substr(8);
    else
        return fail("s3_endpoint must start with http:// or https://");
    // Slashes at the end are gone by now, so one that is left begins a path, which the signed path
    // would not include.
    if (rest.empty() || rest.find('/') != std::string_view::npos)
        return fail("s3_endpoint is only the scheme, host and port, such as http://127.0.0.1:7480");
    if (settings.bucket.size() < 3 || settings.bucket.size() > 63)
        return fail("s3_bucket must be 3 to 63 characters long");
    if (settings.access_key.empty() || settings.secret_key.empty())
        return fail("s3_access_key and s3_secret_key (or VOREL_HOST_S3_SECRET_KEY) must be set");
    // Copied before the next line replaces the string that rest points into.
    std::string authority(rest);
    settings.endpoint = std::string(endpoint);
    return std::unique_ptr<S3Client>(
        std::make_unique<CurlS3Client>(std::move(settings), std::move(authority)));
}

}  // namespace vorel::host
