/*
 * Runs the image host's HTTP interface: it sorts requests by path, checks bearer tokens, takes
 * uploads, and lists, deletes and serves media. serve() wires one Api to the HTTP front through
 * callbacks; Api::route answers at once, hands back a function to run later, or starts an upload.
 * An upload goes through accept_upload, which judges the headers, then an UploadSink that passes
 * the body to storage, then finish_upload, which checks the bytes and commits the record. Storage
 * errors become a status through failure_status. Api keeps references to the configuration,
 * storage and metrics, so these must outlive it, and it exists only once the listening port is
 * known.
 */
#include "server.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "fd.hpp"
#include "http_front.hpp"

#include "hosting/media_check.hpp"
#include "hosting/records.hpp"
#include "metrics.hpp"
#include "png_check.hpp"
#include "secrets.hpp"

namespace vorel::host {
namespace {

constexpr const char* kText = "text/plain; charset=utf-8";
// One year in seconds. Caches may keep an image that long without asking again because the bytes
// behind a key do not change.
constexpr const char* kImmutable = "public, max-age=31536000, immutable";

// Shared by both date formats. gmtime_r fills a local tm, so concurrent callers do not overwrite
// each other's result. The buffer holds 40 bytes including the terminator; the longer of the two
// formats needs 29 characters, and a new format has to fit as well.
std::string utc_text(std::int64_t seconds, const char* format) {
    const std::time_t t = seconds;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

std::string http_date(std::int64_t seconds) { return utc_text(seconds, "%a, %d %b %Y %H:%M:%S GMT"); }

// Uses MiB only for exact multiples, so the text never rounds the limit: 20971520 becomes "20
// MiB", 1500000 stays "1500000 bytes".
std::string describe_limit(std::uint64_t bytes) {
    constexpr std::uint64_t kMiB = std::uint64_t{1024} * 1024;
    if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
    return std::to_string(bytes) + " bytes";
}

// Takes plain digits only and the whole text must be used up. "640" and "0" pass; an empty string,
// "0640", "+640", "640px" and 4294967296, which does not fit in 32 bits, give nullopt.
std::optional<std::uint32_t> decimal_u32(std::string_view text) {
    if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Weak comparison for If-None-Match: a leading W/ is dropped before comparing, and "*" matches
// whatever the tag is. Splitting at commas works because the tags made in image_response are
// quoted hex and hold no comma themselves.
bool etag_matches(std::string_view if_none_match, std::string_view etag) {
    if (if_none_match == "*") return true;
    std::size_t at = 0;
    while (at < if_none_match.size()) {
        auto end = if_none_match.find(',', at);
        if (end == std::string_view::npos) end = if_none_match.size();
        std::string_view one = if_none_match.substr(at, end - at);
        while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
        while (!one.empty() && one.back() == ' ') one.remove_suffix(1);
        if (one.substr(0, 2) == "W/") one.remove_prefix(2);
        if (one == etag) return true;
        at = end + 1;
    }
    return false;
}

using http::BodyPart;
using http::Plan;
using http::Request;
using http::Response;

// media-src: a browser opening a video shows it in a document of its own,
// which plays it only if this allows it.
constexpr const char* kImageSecurity =
    "default-src 'none'; img-src 'self'; media-src 'self'; style-src 'unsafe-inline'; sandbox";

// "/KEY.EXT" split into the key and the type its extension names.
std::optional<std::pair<std::string, MediaType>> public_path(std::string_view p) {
    // The last dot is the separator, so "/a.b.png" gives the key "a.b". The key is not judged
    // here: "/.png" yields an empty one, and route() rejects it with is_image_key.
    const auto dot = p.rfind('.');
    if (p.size() < 2 || p.front() != '/' || dot == std::string_view::npos ||
        p.find('/', 1) != std::string_view::npos)
        return std::nullopt;
    const auto type = media_type_from_extension(p.substr(dot + 1));
    // Only the links this host writes, extension in lower case.
    if (!type || p.substr(dot + 1) != file_extension(*type)) return std::nullopt;
    return std::pair{std::string(p.substr(1, dot - 1)), *type};
}

// Names the route for the request metrics. The result is one of seven fixed words, so odd paths
// share "other" instead of each making a name of its own. The method is not looked at: a GET below
// "/v1/images/" still counts as "delete". Keep this in step with Api::route.
std::string_view route_of(std::string_view p) {
    if (p == "/v1/upload") return "upload";
    if (p == "/v1/images") return "list";
    if (p.rfind("/v1/images/", 0) == 0) return "delete";
    if (p == "/healthz") return "healthz";
    if (p == "/metrics") return "metrics";
    if (public_path(p)) return "image";
    return "other";
}

// Folds only A to Z, so the result does not depend on the process locale.
bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto l = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (l(a[i]) != l(b[i])) return false;
    }
    return true;
}

// Decodes one name or value of a query string: "a%2Fb+c" becomes "a/b c". A percent sign without
// two hex digits after it is not an error; it is copied as it stands, so "100%" and "%zz" come
// back unchanged.
std::string percent_decode(std::string_view in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size()) {
            unsigned v = 0;
            // The end check demands that both digits were used; "%4g" would otherwise be taken as
            // 4.
            const auto [end, ec] = std::from_chars(in.data() + i + 1, in.data() + std::min(in.size(), i + 3), v, 16);
            if (ec == std::errc{} && end == in.data() + i + 3) {
                out.push_back(static_cast<char>(v));
                i += 2;
                continue;
            }
        }
        out.push_back(in[i] == '+' ? ' ' : in[i]);
    }
    return out;
}

// The first parameter with the name wins. A name without "=" gives an empty string, which differs
// from nullopt for a parameter that is not there. The query is split before decoding, so an
// encoded %26 or %3D inside a value does not cut it.
std::optional<std::string> query_param(std::string_view query, std::string_view name) {
    std::size_t at = 0;
    while (at <= query.size()) {
        auto end = query.find('&', at);
        if (end == std::string_view::npos) end = query.size();
        const std::string_view pair = query.substr(at, end - at);
        const auto eq = pair.find('=');
        if (percent_decode(pair.substr(0, eq)) == name)
            return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
        // Going one past the separator also ends the loop: after the last pair, at is query.size()
        // + 1.
        at = end + 1;
    }
    return std::nullopt;
}

// The token of an "Authorization: Bearer TOKEN" header (the scheme in any case).
std::optional<std::string_view> bearer(const Request& req) {
    const std::string* header = req.header("authorization");
    // "Bearer " is seven characters, so a header of seven or fewer has no token in it, and the
    // size test also makes the index 6 below valid. The returned view points into the request's
    // header and lives no longer than that.
    if (!header || header->size() <= 7 || !iequal(std::string_view(*header).substr(0, 6), "bearer") ||
        (*header)[6] != ' ')
        return std::nullopt;
    return std::string_view(*header).substr(7);
}

// Decides who may read the metrics when no token is set. The third form is an IPv4 loopback
// address as an IPv6 socket reports it.
bool loopback(std::string_view remote) {
    return remote.rfind("127.", 0) == 0 || remote == "::1" || remote.rfind("::ffff:127.", 0) == 0;
}

// One stretch of the image in bytes. parse_ranges makes only ranges with first <= last < image
// size, and image_response relies on that when it computes last - first + 1.
struct ByteRange {
    std::uint64_t first;
    std::uint64_t last;  // inclusive
};

// RFC 9110 14.2: nullopt when the header is to be ignored (bad syntax, too
// many ranges); an empty list when no range is satisfiable.
std::optional<std::vector<ByteRange>> parse_ranges(std::string_view text, std::uint64_t length) {
    // Bounds the work and the number of parts one header can ask for; the seventeenth range makes
    // the whole header ignored.
    constexpr std::size_t kMaxRanges = 16;
    const auto eq = text.find('=');
    if (eq == std::string_view::npos || !iequal(text.substr(0, eq), "bytes")) return std::nullopt;
    std::vector<ByteRange> out;
    std::size_t specs = 0;
    std::string_view rest = text.substr(eq + 1);
    // Eighteen digits always fit in 64 bits, so the length test rules out overflow before parsing.
    const auto number = [](std::string_view s) -> std::optional<std::uint64_t> {
        std::uint64_t n = 0;
        if (s.empty() || s.size() > 18) return std::nullopt;
        const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
        if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
        return n;
    };
    // Worked example for 1000 bytes: "bytes=0-99,50-199,-100" gives 0-99, 50-199 and 900-999,
    // which the merge below turns into 0-199 and 900-999.
    while (true) {
        const auto comma = rest.find(',');
        std::string_view one = rest.substr(0, comma);
        while (!one.empty() && (one.front() == ' ' || one.front() == '\t')) one.remove_prefix(1);
        while (!one.empty() && (one.back() == ' ' || one.back() == '\t')) one.remove_suffix(1);
        // Empty list elements, as in "0-9,,20-29", are skipped and not counted.
        if (!one.empty()) {
            if (++specs > kMaxRanges) return std::nullopt;
            const auto dash = one.find('-');
            if (dash == std::string_view::npos) return std::nullopt;
            // A leading dash asks for the last bytes of the image.
            if (dash == 0) {
                auto suffix = number(one.substr(1));
                if (!suffix) return std::nullopt;
                // "-0" and a suffix of an empty image select nothing and are dropped, though they
                // still count as a range given. A suffix longer than the image means all of it:
                // "-5000" of 1000 bytes becomes 0-999.
                if (*suffix > 0 && length > 0)
                    out.push_back({length - std::min(*suffix, length), length - 1});
            } else {
                auto first = number(one.substr(0, dash));
                if (!first) return std::nullopt;
                // Stands for an open end as in "500-"; the clamp to length - 1 below turns it into
                // the real last byte.
                std::uint64_t last = UINT64_MAX;
                if (dash + 1 < one.size()) {
                    auto l = number(one.substr(dash + 1));
                    if (!l || *l < *first) return std::nullopt;  // invalid: the header is ignored
                    last = *l;
                }
                // A range starting at or past the end is well formed but cannot be met, so it is
                // left out without spoiling the others. first < length also means length is at
                // least 1, so length - 1 does not wrap.
                if (*first < length) out.push_back({*first, std::min(last, length - 1)});
            }
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    // With no range at all, as in "bytes=" or "bytes=,", the header is ignored. That must stay
    // apart from an empty list, which leads to a 416.
    if (specs == 0) return std::nullopt;
    // Overlapping or adjacent ranges are merged, so the parts never add up to
    // more than the image itself.
    std::sort(out.begin(), out.end(), [](const ByteRange& a, const ByteRange& b) { return a.first < b.first; });
    std::vector<ByteRange> merged;
    // Sorting by first lets one pass do the merge, since only the last merged range can touch the
    // next. The + 1 joins neighbours: 0-99 and 100-199 become 0-199.
    for (const ByteRange& r : out) {
        if (!merged.empty() && r.first <= merged.back().last + 1)
            merged.back().last = std::max(merged.back().last, r.last);
        else
            merged.push_back(r);
    }
    return merged;
}

// Writes one JSON object per finished request, each on its own line. One object serves the whole
// server, and write() may be called from several threads.
class AccessLog {
public:
    // "-" logs to a duplicate of standard output, so the log has a descriptor of its own. "off"
    // leaves the Fd empty, which write() takes as nothing to do. Other values are a path, opened
    // for appending so that existing lines stay.
    static Result<std::unique_ptr<AccessLog>> open(const std::string& where) {
        Fd fd;
        if (where == "-") {
            fd = Fd(::dup(STDOUT_FILENO));
        } else if (where != "off") {
            fd = Fd(::open(where.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640));
            if (!fd) return fail("cannot open the access log " + where);
        }
        return std::make_unique<AccessLog>(std::move(fd));
    }
    explicit AccessLog(Fd fd) : m_fd(std::move(fd)) {}
    void write(const http::Finished& f) {
        // Also spares a switched-off log the cost of building the line.
        if (!m_fd) return;
        const auto now = std::chrono::system_clock::now();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
        // rfc3339 ends in "Z", and that one character is replaced by the milliseconds and a new
        // "Z": 1500 ms turns "1970-01-01T00:00:01Z" into "1970-01-01T00:00:01.500Z".
        std::string time = rfc3339(ms / 1000);
        char frac[8];
        std::snprintf(frac, sizeof frac, ".%03lldZ", static_cast<long long>(ms % 1000));
        time.replace(time.size() - 1, 1, frac);
        // Headers are never logged: the token travels in one of them.
        nlohmann::ordered_json line{
            {"time", time},
            {"remote", f.request.remote},
            {"method", f.request.method},
            {"path", f.request.path},
            {"status", f.response.status},
            {"bytes", f.body_bytes},
            {"ms", static_cast<double>(static_cast<long long>(f.seconds * 1e5)) / 100.0},
            {"user", f.response.user.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(f.response.user)}};
        // The path comes from the client and may not be valid UTF-8. With the replace handler such
        // bytes become a substitution character; the default handler would throw.
        std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        // A line may take more than one write call, so the lock is held until all of it is out;
        // otherwise lines from two requests could mix.
        std::lock_guard guard(m_mutex);
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(m_fd.get(), text.data() + done, text.size() - done);
            // A failed write gives up the rest of this line only. The request it describes has
            // already been answered, and logging goes on with the next one.
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
    }

private:
    Fd m_fd;
    std::mutex m_mutex;
};

// UploadSink needs only a reference to Api here; its finish() is defined below, where Api is
// complete.
class Api;

// An accepted upload: the body goes to storage as it arrives.
class UploadSink final : public http::BodySink {
public:
    UploadSink(Api& api, std::string user, MediaType type, std::uint32_t width, std::uint32_t height,
               std::string key, std::unique_ptr<PendingUpload> pending)
        : m_api(api),
          m_user(std::move(user)),
          m_type(type),
          m_width(width),
          m_height(height),
          m_key(std::move(key)),
          m_pending(std::move(pending)) {}
    // Keeps the outcome of the latest append, so that finish() can explain a storage error to the
    // client instead of checking a body that is not all there.
    bool append(std::string_view bytes) override {
        m_written = m_pending->append(bytes);
        return m_written.ok();
    }
    Response finish() override;

private:
    // The sink borrows the Api but owns the pending upload, so the Api has to live until the last
    // sink is gone.
    Api& m_api;
    std::string m_user;
    MediaType m_type;
    std::uint32_t m_width;
    std::uint32_t m_height;
    std::string m_key;
    std::unique_ptr<PendingUpload> m_pending;
    Status m_written;
};

// The routes and their answers. Handlers may run on several threads at once; the Api's own members
// are set in the constructor and not changed afterwards, so they need no lock here.
class Api {
public:
    Api(const HostConfig& config, std::string public_base, Storage& storage, Metrics& metrics)
        : m_config(config),
          m_public_base(std::move(public_base)),
          m_storage(storage),
          m_metrics(metrics) {}

    // Every failure answers one short sentence as plain text.
    std::string default_text(int status) const {
        // serve() also gives these sentences to the HTTP front for refusals that never reach a
        // handler, which is why statuses such as 408, 431 and 505 appear here though no handler
        // uses them.
        switch (status) {
            case 400:
                return "The request is not valid.";
            case 401:
                return "The API token is missing or not valid.";
            case 403:
                return "This image belongs to another user.";
            case 404:
                return "Not found.";
            case 408:
                return "The request took too long.";
            // Speaks of the limit in bytes. The limit in pixels has the same status, but its
            // refusals write their own text.
            case 413:
                return "The image is larger than the " + describe_limit(m_config.max_upload_bytes) +
                       " this host accepts.";
            case 414:
                return "The request target is too long.";
            case 415:
                // What the front refuses itself: a compressed request body.
                return "Only uploads sent as they are, without a content coding, are accepted.";
            case 416:
                return "The requested range is not available.";
            case 431:
                return "The request headers are too large.";
            case 501:
                return "This transfer coding is not supported.";
            case 503:
                return "The host is busy; try again shortly.";
            case 505:
                return "Only HTTP/1.0 and HTTP/1.1 are supported.";
            case 507:
                return "The host has no room left to store the image.";
            default:
                return "The host could not handle the request.";
        }
    }

    // Picks one of the three slots of a Plan: a finished response, a function that makes one, or a
    // function that accepts an upload. What may wait for storage goes into a function; only
    // answers from memory are made here. The order matters, since the fixed paths have to be tried
    // before public_path.
    Plan route(Request& req) {
        const std::string& p = req.path;
        const bool get = req.method == "GET" || req.method == "HEAD";
        if (p == "/v1/upload") {
            if (req.method != "POST") return not_allowed("POST");
            // The request is copied into the closure, as in the work() calls below, so the closure
            // does not depend on the caller's object still being there when it runs.
            return Plan{std::nullopt, {}, [this, req]() { return accept_upload(req); }};
        }
        if (p == "/v1/images") {
            if (!get) return not_allowed("GET, HEAD");
            return work([this, req] { return list(req); });
        }
        if (p.rfind("/v1/images/", 0) == 0) {
            if (req.method != "DELETE") return not_allowed("DELETE");
            return work([this, req] { return remove(req); });
        }
        if (p == "/healthz") {
            if (!get) return not_allowed("GET, HEAD");
            return work([this] { return health(); });
        }
        if (p == "/metrics") {
            if (!get) return not_allowed("GET, HEAD");
            return Plan{metrics(req), {}, {}};
        }
        if (auto target = public_path(p)) {
            if (!get) return not_allowed("GET, HEAD");
            auto [key, type] = std::move(*target);
            // Keys that cannot exist are turned away before the cache or the storage is asked.
            if (!is_image_key(key)) return answer(404, default_text(404));
            // A cached image is answered right here without queueing work. A miss goes on to
            // image(), which makes the same content type check on the stored record.
            if (auto hit = m_storage.find_hot(key)) {
                // Only the link the upload gave out: the same key under another
                // extension would serve the bytes under a name that lies.
                if (hit->record.content_type != mime_type(type)) return answer(404, default_text(404));
                m_metrics.count_hot();
                return Plan{image_response(req, *hit), {}, {}};
            }
            return work([this, req, key = std::move(key), type] { return image(req, key, type); });
        }
        return answer(404, default_text(404));
    }

    http::Accepted accept_upload(const Request& req);
    Response finish_upload(const std::string& user, MediaType type, std::uint32_t width, std::uint32_t height,
                           const std::string& key, PendingUpload& pending, const Status& written);

    static Response text(int status, const std::string& body) {
        Response r;
        r.set_text(status, body, kText);
        return r;
    }

    // Logs the cause for the operator and gives the client only a general sentence. The text in
    // what has to finish "The host could not ...", as "list the images" does. The cause also picks
    // the status: 507 for a full disk, 503 with Retry-After when storage is out of reach,
    // otherwise 500.
    Response storage_failure(const std::string& what, const std::string& cause) {
        std::fprintf(stderr, "vorel-host: %s: %s\n", what.c_str(), cause.c_str());
        const int status = failure_status(cause);
        if (status == 507) return text(507, default_text(507));
        if (status == 503) {
            Response r = text(503, "The storage is not answering; try again shortly.");
            r.set_header("Retry-After", "2");
            return r;
        }
        return text(500, "The host could not " + what + ".");
    }

private:
    static Plan answer(int status, const std::string& body) { return Plan{text(status, body), {}, {}}; }
    static Plan work(std::function<Response()> fn) { return Plan{std::nullopt, std::move(fn), {}}; }
    static Plan not_allowed(const char* methods) {
        Response r = text(405, "This method is not allowed here.");
        r.set_header("Allow", methods);
        return Plan{std::move(r), {}, {}};
    }

    // The caller's user name, or the answer to give.
    std::variant<std::string, Response> authorize(const Request& req) {
        // A missing header and an unknown token get the same answer, including the
        // WWW-Authenticate header that HTTP asks for with a 401.
        const auto unauthorized = [this] {
            Response r = text(401, default_text(401));
            r.set_header("WWW-Authenticate", "Bearer");
            return r;
        };
        const auto token = bearer(req);
        if (!token) return unauthorized();
        // Storage is asked by the token's digest, so the token itself does not leave this
        // function. The result has two layers: an outer error means the lookup failed and must not
        // become a 401, which would tell the client that a good token is bad; an empty inner value
        // means no user has this token.
        auto user = m_storage.user_for_token(sha256_hex(*token));
        if (!user) return storage_failure("check the token", user.error());
        if (!*user) return unauthorized();
        return **user;
    }

    Response list(const Request& req) {
        auto who = authorize(req);
        if (auto* r = std::get_if<Response>(&who)) return std::move(*r);
        const std::string& user = std::get<std::string>(who);
        auto cursor = query_param(req.query, "cursor");
        // c is a view into cursor, so cursor must stay alive until list_images returns. Without
        // the parameter c stays empty, which differs from an empty cursor string.
        std::optional<std::string_view> c;
        if (cursor) c = *cursor;
        // An outer error is a storage failure; an empty page object means the cursor was not
        // recognised and is the client's mistake, hence the 400.
        auto page = m_storage.list_images(user, c, m_config.page_size);
        Response res;
        if (!page)
            res = storage_failure("list the images", page.error());
        else if (!*page)
            res = text(400, "The cursor is not one this host gave out.");
        else {
            ImageListResponse reply;
            reply.cursor = (*page)->cursor;
            for (const ImageRecord& r : (*page)->items)
                reply.items.push_back(ImageItem{r.key, url_of(r.key, r.content_type), r.width, r.height,
                                                r.content_type, r.size, rfc3339(r.uploaded_at)});
            res.set_text(200, to_json(reply).dump(), "application/json");
        }
        // Set after the branches, so the access log names the user for failed requests too.
        res.user = user;
        return res;
    }

    Response remove(const Request& req) {
        auto who = authorize(req);
        if (auto* r = std::get_if<Response>(&who)) return std::move(*r);
        const std::string& user = std::get<std::string>(who);
        // Everything after the prefix is the key, taken without percent-decoding.
        const std::string key = req.path.substr(std::string_view("/v1/images/").size());
        Response res;
        // A key this host never makes (a slash, dots, anything odd) is simply unknown.
        if (!is_image_key(key)) {
            res = text(404, "No image has this key.");
        } else {
            // The user goes along with the key, so storage decides on ownership. That gives three
            // outcomes: removed (204), no such key (404), or another user's image (403).
            auto removed = m_storage.remove_image(user, key);
            if (!removed)
                res = storage_failure("delete the image", removed.error());
            else if (*removed == Removal::Removed)
                res.status = 204;
            else if (*removed == Removal::NotFound)
                res = text(404, "No image has this key.");
            else
                res = text(403, default_text(403));
        }
        res.user = user;
        return res;
    }

    // Serves what find_hot did not have. A missing key and a wrong extension get the same 404.
    Response image(const Request& req, const std::string& key, MediaType type) {
        auto found = m_storage.read_image(key);
        if (!found) return storage_failure("read the image", found.error());
        if (!*found || (*found)->record.content_type != mime_type(type)) return text(404, default_text(404));
        return image_response(req, **found);
    }

    // Builds the answer for cached and stored images alike, in this order: common headers, 304,
    // range selection, then the whole image, a 416, one range, or several. The headers set first
    // therefore go out with each of these.
    Response image_response(const Request& req, const StoredImage& image) {
        Response res;
        // The tag is the first 32 hex characters of the content's SHA-256 in quotes, so it changes
        // only with the bytes.
        std::string etag(1, '"');
        etag.append(image.record.sha256, 0, 32).push_back('"');
        res.set_header("ETag", etag);
        res.set_header("Cache-Control", kImmutable);
        res.set_header("Last-Modified", http_date(image.record.uploaded_at));
        res.set_header("Accept-Ranges", "bytes");
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Content-Security-Policy", kImageSecurity);
        // Tested before Range, as HTTP requires: a client whose copy is current gets no body,
        // whichever part it asked for.
        if (const std::string* inm = req.header("if-none-match"); inm && etag_matches(*inm, etag)) {
            res.status = 304;
            return res;
        }
        const std::uint64_t size = image.record.size;
        // Makes a body part that points at a slice of the image without copying it. Both blob and
        // source are handed on from the stored image; offset and length count in bytes.
        const auto whole = [&](std::uint64_t offset, std::uint64_t length) {
            BodyPart part;
            part.blob = image.blob;
            part.source = image.source;
            part.offset = offset;
            part.length = length;
            return part;
        };
        std::optional<std::vector<ByteRange>> ranges;
        // Range has a meaning only for GET, so a HEAD is answered with the headers of the whole
        // image.
        if (const std::string* range = req.header("range"); range && req.method == "GET") {
            const std::string* if_range = req.header("if-range");
            // If-Range must equal the current tag or date exactly. Otherwise the range is dropped
            // and the whole image sent, so the client does not join pieces of different content.
            if (!if_range || *if_range == etag || *if_range == http_date(image.record.uploaded_at))
                ranges = parse_ranges(*range, size);
        }
        // A 304 has already returned above and HEAD is left out, so neither counts as served.
        if (req.method != "HEAD") m_metrics.count_served(size);
        // No value means no usable range was asked for; an empty list, handled next, means none of
        // the ranges lies inside the image.
        if (!ranges) {
            res.set_header("Content-Type", image.record.content_type);
            res.body.push_back(whole(0, size));
            return res;
        }
        if (ranges->empty()) {
            res.set_text(416, default_text(416), kText);
            // The star form tells the client the real size, so that it can ask again with a range
            // that fits.
            res.set_header("Content-Range", "bytes */" + std::to_string(size));
            return res;
        }
        res.status = 206;
        if (ranges->size() == 1) {
            // Both ends are inclusive, hence the + 1: 0-99 of 1000 bytes is sent as "bytes
            // 0-99/1000" with a length of 100.
            const ByteRange r = ranges->front();
            res.set_header("Content-Type", image.record.content_type);
            res.set_header("Content-Range",
                           "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" + std::to_string(size));
            res.body.push_back(whole(r.first, r.last - r.first + 1));
            return res;
        }
        // Characters 32 to 55 of the digest, the part the ETag does not show. The same image
        // always gets the same boundary. This needs the full 64-character digest: substr throws if
        // the text is shorter than 32.
        const std::string boundary = image.record.sha256.substr(32, 24);
        res.set_header("Content-Type", "multipart/byteranges; boundary=" + boundary);
        // Each range adds three parts: its own small header, the slice of the image, and a line
        // break. With the closing boundary, two ranges make seven parts.
        for (const ByteRange& r : *ranges) {
            BodyPart head;
            head.text = "--" + boundary + "\r\nContent-Type: " + image.record.content_type +
                        "\r\nContent-Range: bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" +
                        std::to_string(size) + "\r\n\r\n";
            // Length is kept apart from the text, so it has to be set for text parts as well.
            head.length = head.text.size();
            res.body.push_back(std::move(head));
            res.body.push_back(whole(r.first, r.last - r.first + 1));
            BodyPart end;
            end.text = "\r\n";
            end.length = 2;
            res.body.push_back(std::move(end));
        }
        BodyPart last;
        // The two dashes after the boundary mark the end of the multipart body.
        last.text = "--" + boundary + "--\r\n";
        last.length = last.text.size();
        res.body.push_back(std::move(last));
        return res;
    }

    // Asks storage at each call, so a probe sees its state now. The status alone tells the result;
    // the body gives the reason.
    Response health() {
        if (auto s = m_storage.check_health(); !s) {
            std::fprintf(stderr, "vorel-host: health check: %s\n", s.error().c_str());
            Response r = text(503, "not ok: " + s.error() + "\n");
            return r;
        }
        return text(200, "ok\n");
    }

    Response metrics(const Request& req) {
        // With a metrics_token, only its bearer; without one, only this machine.
        if (!m_config.metrics_token.empty()) {
            const auto token = bearer(req);
            // Both sides are hashed first, so the comparison runs over two digests of equal length
            // and its time does not depend on how long or how close the given token is.
            if (!token || !same_digest(sha256_hex(*token), sha256_hex(m_config.metrics_token))) {
                Response r = text(401, default_text(401));
                r.set_header("WWW-Authenticate", "Bearer");
                return r;
            }
        } else if (!loopback(req.remote)) {
            // Callers from elsewhere get the answer of an unknown path, not a hint that metrics
            // exist.
            return text(404, default_text(404));
        }
        Response r;
        r.set_text(200, m_metrics.render(), "text/plain; version=0.0.4");
        return r;
    }

public:
    // Joins base, key and extension, so the base must not end in a slash. The result has to be a
    // path that public_path takes apart again. A content type that is not known falls back to the
    // PNG extension.
    std::string url_of(const std::string& key, std::string_view content_type) const {
        const auto type = media_type_from_mime(content_type);
        return m_public_base + "/" + key + "." + std::string(file_extension(type.value_or(MediaType::Png)));
    }
    bool accepts(MediaType type) const {
        return std::find(m_config.accept_types.begin(), m_config.accept_types.end(), type) !=
               m_config.accept_types.end();
    }
    // "PNG images, WebM videos and MP4 videos only", from the setting.
    std::string accepted_text() const {
        std::string out;
        const auto& types = m_config.accept_types;
        for (std::size_t i = 0; i < types.size(); ++i) {
            // The last type is joined with " and ", the earlier ones with a comma; a single type
            // gets no separator.
            if (i > 0) out += i + 1 == types.size() ? " and " : ", ";
            out += std::string(media_noun(types[i])) + "s";
        }
        return out + " only";
    }
    // Held by reference and owned by the caller of serve(), or by serve() itself in the case of
    // the metrics.
    const HostConfig& m_config;
    std::string m_public_base;
    Storage& m_storage;
    Metrics& m_metrics;
};

// Decides on an upload from its headers alone, before a body is taken in. The cheap checks come
// before begin_upload, so a refused request leaves nothing behind in storage. Returns either the
// refusal or the sink that will receive the body.
http::Accepted Api::accept_upload(const Request& req) {
    auto who = authorize(req);
    if (auto* r = std::get_if<Response>(&who)) return std::move(*r);
    std::string user = std::get<std::string>(who);
    const auto refuse = [&](int status, const std::string& body) {
        Response r = text(status, body);
        // Once the user is known, each refusal carries the name for the access log.
        r.user = user;
        return http::Accepted(std::move(r));
    };
    const auto type = media_type_from_mime(req.header_or("content-type"));
    if (!type || !accepts(*type)) return refuse(415, "This host accepts " + accepted_text() + ".");
    // The sizes are only the client's claim here; finish_upload compares them with what the file
    // itself says. A missing header reads as empty and fails to parse.
    const auto width = decimal_u32(req.header_or("x-image-width"));
    const auto height = decimal_u32(req.header_or("x-image-height"));
    if (!width || !height)
        return refuse(400, "The x-image-width and x-image-height headers must give the image size in pixels.");
    // Widened before multiplying: 65536 x 65536 is 4294967296, which would wrap to 0 in 32 bits
    // and pass the limit.
    if (std::uint64_t{*width} * *height > m_config.max_image_pixels)
        return refuse(413, "The image has more than the " + std::to_string(m_config.max_image_pixels) +
                               " pixels this host accepts.");
    // The key is drawn before the body arrives because begin_upload needs it; the record and the
    // reply use the same one later.
    auto key = new_image_key();
    if (!key) {
        Response r = storage_failure("store the image", key.error());
        r.user = user;
        return r;
    }
    auto pending = m_storage.begin_upload(*key);
    if (!pending) {
        Response r = storage_failure("store the image", pending.error());
        r.user = user;
        return r;
    }
    // The sink takes over the pending upload and carries along the claims from the headers, which
    // finish_upload needs once the request itself is gone.
    return std::shared_ptr<http::BodySink>(
        std::make_shared<UploadSink>(*this, user, *type, *width, *height, *key, std::move(*pending)));
}

// A PNG check's verdict in the terms every type shares.
MediaCheck check_media(MediaType type, std::string_view bytes, std::uint64_t max_pixels) {
    // The other types have checkers that already return a MediaCheck. PNG leaves the switch and
    // has its own result translated below.
    switch (type) {
        case MediaType::Gif:
            return check_gif(bytes, max_pixels);
        case MediaType::WebM:
            return check_webm(bytes, max_pixels);
        case MediaType::Mp4:
            return check_mp4(bytes, max_pixels);
        case MediaType::Png:
            break;
    }
    const PngCheck png = check_png(bytes, max_pixels);
    switch (png.shape) {
        case PngShape::Valid:
            return {MediaShape::Valid, png.width, png.height};
        case PngShape::NotPng:
            return {MediaShape::NotThisType, 0, 0};
        case PngShape::TooManyPixels:
            // Width and height are passed on for valid and oversized images; the other verdicts
            // carry zeros, which must not be read as a size.
            return {MediaShape::TooManyPixels, png.width, png.height};
        case PngShape::Damaged:
            break;
    }
    return {MediaShape::Damaged, 0, 0};
}

// What the Markdown shows: a picture inline, a video as a link to itself
// (Markdown has no way to embed one that renderers agree on).
std::string markdown_for(MediaType type, const std::string& key, const std::string& url) {
    // The alternative text is left empty for pictures. A video link shows the key and extension as
    // its text.
    if (!is_video(type)) return "![](" + url + ")";
    return "[" + key + "." + std::string(file_extension(type)) + "](" + url + ")";
}

Response Api::finish_upload(const std::string& user, MediaType type, std::uint32_t width,
                            std::uint32_t height, const std::string& key, PendingUpload& pending,
                            const Status& written) {
    // The outcome of the last append comes first: after a failed write the received bytes are
    // incomplete and would wrongly be called damaged.
    if (!written) return storage_failure("store the image", written.error());
    auto blob = pending.received();
    if (!blob) return storage_failure("store the image", blob.error());
    const std::string_view bytes = (*blob)->bytes();
    if (bytes.empty()) return text(400, "The request carries no image.");
    // The pixel limit is applied again, now to the size found in the file, because accept_upload
    // could judge only the headers.
    const MediaCheck checked = check_media(type, bytes, m_config.max_image_pixels);
    const std::string noun(media_noun(type));
    const bool video = is_video(type);
    // The order of the verdicts matters: the declared and actual sizes can be compared only after
    // the cases in which checked holds no valid size have returned.
    if (checked.shape == MediaShape::NotThisType)
        return text(415, "The uploaded data is not " + std::string(media_article(type)) + " " + noun + ".");
    if (checked.shape == MediaShape::TooManyPixels)
        return text(413, std::string(video ? "The video's frames have" : "The image has") +
                             " more than the " + std::to_string(m_config.max_image_pixels) +
                             " pixels this host accepts.");
    if (checked.shape == MediaShape::Damaged) return text(400, "The " + noun + " is damaged or incomplete.");
    if (checked.width != width || checked.height != height)
        return text(400, std::string(video ? "The video is " : "The image is ") +
                             std::to_string(checked.width) + "x" + std::to_string(checked.height) +
                             " pixels, but the request says " + std::to_string(width) + "x" +
                             std::to_string(height) + ".");
    // Filled from the checked bytes, not from the headers: size, digest and dimensions describe
    // what was really received, and the time is that of completion.
    ImageRecord record{key,
                       user,
                       checked.width,
                       checked.height,
                       std::string(mime_type(type)),
                       bytes.size(),
                       sha256_hex(bytes),
                       std::time(nullptr)};
    // Until this succeeds the client is told of no key. The returns above leave the upload
    // uncommitted, and the counter below sees only stored images.
    if (auto stored = pending.commit(record); !stored) return storage_failure("store the image", stored.error());
    m_metrics.count_upload(record.size);
    const std::string url = url_of(record.key, record.content_type);
    UploadResponse reply{record.key,   url,           markdown_for(type, record.key, url),
                         record.width, record.height, record.content_type};
    Response res;
    res.set_text(200, to_json(reply).dump(), "application/json");
    return res;
}

// Builds the answer first and then lets go of the pending upload, whether it was committed or not;
// finish_upload still reads from it.
Response UploadSink::finish() {
    Response r = m_api.finish_upload(m_user, m_type, m_width, m_height, m_key, *m_pending, m_written);
    m_pending.reset();
    r.user = m_user;
    return r;
}

}  // namespace

// Sorts an error by phrases in its text, case-sensitively, so rewording a message in the storage
// code can change the status a client sees. A full disk is tested first and wins if both kinds of
// phrase occur: "No space left on device" gives 507, "could not connect" gives 503, and unknown
// text gives 500.
int failure_status(std::string_view error) {
    if (error.find("No space left") != std::string_view::npos || error.find("Disk quota") != std::string_view::npos ||
        error.find("disk is full") != std::string_view::npos)
        return 507;
    for (std::string_view mark : {"not answering", "no answer within", "could not connect", "connection to server",
                                  "Timeout was reached", "Couldn't connect", "server closed the connection"})
        if (error.find(mark) != std::string_view::npos) return 503;
    return 500;
}

// Sets up TLS and the access log first, so that a bad certificate or log path ends the start
// before the port is opened. The objects the callbacks use are locals of this function and stay
// alive while http::run works.
Status serve(const HostConfig& config, Storage& storage) {
    // Stays empty without a certificate, and the front is then handed an empty context and the
    // scheme is http.
    http::TlsContext tls;
    if (!config.tls_cert.empty()) {
        auto made = http::tls_context(config.tls_cert, config.tls_key);
        if (!made) return std::move(made).take_error();
        tls = std::move(*made);
    }
    auto log = AccessLog::open(config.access_log);
    if (!log) return std::move(log).take_error();
    Metrics metrics;

    // A colon in the host means an IPv6 address, which needs brackets in a URL to keep it apart
    // from the port.
    const bool v6 = config.listen_host.find(':') != std::string::npos;
    const std::string scheme = config.tls_cert.empty() ? "http://" : "https://";
    // Empty until the callback given to http::run creates it. The callbacks capture this pointer
    // by reference, so none of them may use it before the port has been reported.
    std::unique_ptr<Api> api;

    http::Settings s;
    s.loops = config.loops;
    s.workers = config.threads;
    s.queue_limit = config.queue_limit;
    // The same setting that the 413 text names, so the message and the enforced limit agree.
    s.max_body_bytes = config.max_upload_bytes;
    s.head_seconds = config.request_head_seconds;
    s.idle_seconds = config.keepalive_seconds;
    s.tls_handshake_seconds = config.tls_handshake_seconds;
    s.min_rate_bytes = static_cast<double>(config.min_transfer_rate);
    s.drain_seconds = config.drain_seconds;
    s.transfer_grace_seconds = config.transfer_grace_seconds;
    s.max_connections = config.max_connections;
    s.max_per_client = config.max_connections_per_client;

    http::Callbacks callbacks;
    callbacks.route = [&api](Request& req) { return api->route(req); };
    callbacks.text_for = [&api](int status) { return api->default_text(status); };
    // Counts and logs a request after its answer, including ones the front refused itself. Only
    // the route name goes into the metrics; the full path goes into the log.
    callbacks.finished = [&log, &metrics](const http::Finished& f) {
        metrics.count_request(route_of(f.request.path), f.response.status, f.seconds);
        (*log)->write(f);
    };
    auto ran = http::run(s, config.listen_host, config.listen_port, tls.get(), callbacks, [&](int port) {
        const std::string address =
            (v6 ? "[" + config.listen_host + "]" : config.listen_host) + ":" + std::to_string(port);
        // Without a configured base the links use the listening address and the port reported by
        // the front, not the configured one, since a port of 0 lets the system choose.
        const std::string public_base = config.public_base_url.empty() ? scheme + address : config.public_base_url;
        api = std::make_unique<Api>(config, public_base, storage, metrics);
        std::fprintf(stderr, "vorel-host: listening on %s%s, images at %s\n", scheme.c_str(), address.c_str(),
                     public_base.c_str());
    });
    std::fprintf(stderr, "vorel-host: stopped\n");
    return ran;
}

// Whole seconds in UTC, always ending in "Z"; AccessLog::write relies on that last character.
std::string rfc3339(std::int64_t seconds) { return utc_text(seconds, "%Y-%m-%dT%H:%M:%SZ"); }

}  // namespace vorel::host
