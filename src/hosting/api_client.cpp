/*
 * Builds HTTP clients on libcurl and uses them to upload, list and delete images on a host. Each
 * request function prepares its headers and goes through exchange, which calls ApiClient::send and
 * turns a cancel, a transport failure or a non-2xx status into a message for the user; upload and
 * list then read a record from the body. Inside send, libcurl's callbacks collect the answer in a
 * local Exchange while perform drives the transfer. Errors travel as Result values. A client has
 * to come from build_api_client, which fixes the TLS, redirect and protocol settings that send
 * relies on.
 */
#include "hosting/api_client.hpp"

#include "hosting/media_check.hpp"

#include <chrono>
#include <climits>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "hosting/tls_roots.hpp"
#include "support/ca_roots.hpp"
#include "support/html_text.hpp"
#include "support/text.hpp"

namespace vorel {
namespace {

struct EasyCleanup {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistCleanup {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlCleanup {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
    void operator()(char* s) const { curl_free(s); }
};
struct MultiCleanup {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
using MultiPtr = std::unique_ptr<CURLM, MultiCleanup>;
using EasyPtr = std::unique_ptr<CURL, EasyCleanup>;
using SlistPtr = std::unique_ptr<curl_slist, SlistCleanup>;
using UrlPtr = std::unique_ptr<CURLU, UrlCleanup>;
using CurlString = std::unique_ptr<char, CurlFree>;

constexpr const char* builder_error = "builder error";

std::string with_url(std::string_view kind, std::string_view shown_url) {
    return std::string(kind) + " for url (" + std::string(shown_url) + ")";
}

// An absent part and a failed read both come back as nullopt. libcurl allocates the string, so it
// goes into a CurlString that frees it once it has been copied.
std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned int flags = 0) {
    char* raw = nullptr;
    if (curl_url_get(u, part, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
    CurlString owned(raw);
    return std::string(owned.get());
}

// The request URL parsed and normalised, and how it may be shown to the user:
// never with a user name or password in it.
struct RequestUrl {
    UrlPtr handle;
    std::string shown;
};

// Fails with the full failure description when the URL cannot make a request.
Result<RequestUrl> parse_request_url(std::string_view text) {
    UrlPtr u(curl_url());
    if (!u) return fail(builder_error);
    const std::string owned(text);
    // Schemes we do not speak still parse, so that the message can name the URL.
    constexpr unsigned int flags =
        CURLU_NON_SUPPORT_SCHEME | CURLU_NO_AUTHORITY | CURLU_ALLOW_SPACE | CURLU_URLENCODE;
    // c_str() would end at an embedded NUL and a shortened URL would be requested, so such input
    // is refused before libcurl sees it.
    if (owned.find('\0') != std::string::npos ||
        curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), flags) != CURLUE_OK) {
        return fail(builder_error);
    }
    // Host names are case-insensitive; one spelling keeps messages and
    // requests alike.
    auto host = url_part(u.get(), CURLUPART_HOST);
    if (host && !host->empty()) {
        const auto lower = text::ascii_lower(*host);
        if (lower != *host && curl_url_set(u.get(), CURLUPART_HOST, lower.c_str(), 0) != CURLUE_OK) {
            return fail(builder_error);
        }
    }

    // The credentials are removed from a copy, because the request itself still needs them in the
    // original handle.
    UrlPtr shown_handle(curl_url_dup(u.get()));
    if (!shown_handle) return fail(builder_error);
    curl_url_set(shown_handle.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(shown_handle.get(), CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(shown_handle.get(), CURLUPART_OPTIONS, nullptr, 0);
    auto shown = url_part(shown_handle.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
    if (!shown) return fail(builder_error);

    // The checks from here on wait until the shown form exists, so their messages can name the
    // URL.
    if (!host || host->empty()) return fail(with_url(builder_error, *shown));
    const auto scheme = url_part(u.get(), CURLUPART_SCHEME).value_or("");
    if (scheme != "http" && scheme != "https") return fail(with_url(builder_error, *shown));
    // The endpoint path must stay the path: a "?" or "#" in the base would
    // turn it into a query or a fragment and send the request elsewhere.
    if (url_part(u.get(), CURLUPART_QUERY) || url_part(u.get(), CURLUPART_FRAGMENT)) {
        return fail(with_url(builder_error, *shown));
    }
    return RequestUrl{std::move(u), std::move(*shown)};
}

// A field value may hold visible ASCII, space, tab and bytes from 0x80 up;
// anything else (CR, LF and NUL above all) could forge or cut headers.
bool is_allowed_header_value(std::string_view value) {
    for (const unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

// Follows the heads of one exchange: redirect heads are followed by the
// client, the final head tells whether a later failure hit the body.
struct Exchange {
    std::string body;
    std::string content_type;
    long head_status = 0;
    bool head_has_location = false;
    bool final_head_complete = false;
    bool last_head_was_redirect = false;
};

// Only s is lowered, so the prefix has to be passed in lower case.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && text::ascii_lower(s.substr(0, prefix.size())) == prefix;
}

// libcurl calls this for each header line of each head, redirects and interim answers included.
// Returning the full byte count lets the transfer go on; any other value would abort it.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const std::string_view line(data, size * count);
    // A status line opens a new head, so whatever an earlier redirect or interim answer left
    // behind is dropped before the new values come in.
    if (line.starts_with("HTTP/")) {
        ex->head_status = 0;
        ex->head_has_location = false;
        ex->final_head_complete = false;
        ex->body.clear();
        ex->content_type.clear();
        const auto space = line.find(' ');
        // In "HTTP/1.1 200 OK" the space is at index 8, so the line needs at least 12 characters
        // for the three digits at 9 to 11 to exist.
        if (space != std::string_view::npos && line.size() >= space + 4) {
            long status = 0;
            for (const char c : line.substr(space + 1, 3)) {
                // A status that is not three digits leaves head_status at 0, and the blank line
                // below then does not count this head as complete.
                if (c < '0' || c > '9') return size * count;
                status = status * 10 + (c - '0');
            }
            ex->head_status = status;
        }
    } else if (line == "\r\n" || line == "\n") {
        // The blank line ends a head. Interim 1xx heads are passed over, since the real answer is
        // still to come.
        if (ex->head_status >= 200) {
            // The client follows any 3xx that names a location.
            const bool redirect = ex->head_status >= 300 && ex->head_status < 400 && ex->head_has_location;
            ex->last_head_was_redirect = redirect;
            ex->final_head_complete = !redirect;
        }
    } else if (starts_with_ci(line, "content-type:")) {
        ex->content_type = text::trim_unicode(line.substr(13));
    } else if (starts_with_ci(line, "location:")) {
        const auto value = text::trim_unicode(line.substr(9));
        // A Location without a value does not make the head a redirect; a 302 like that is then
        // the final answer.
        ex->head_has_location = !value.empty();
    }
    return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    static_cast<Exchange*>(user)->body.append(data, size * count);
    return size * count;
}

std::string describe_failure(CURLcode code, const Exchange& ex, const std::string& shown_url) {
    if (code == CURLE_TOO_MANY_REDIRECTS) return with_url("error following redirect", shown_url);
    if (ex.last_head_was_redirect && !ex.final_head_complete &&
        (code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_URL_MALFORMAT)) {
        return with_url("error following redirect", shown_url);
    }
    return with_url("error sending request", shown_url);
}

// curl_easy_setopt is variadic and converts nothing, so T must be exactly the type the option
// expects. This is why numbers are passed as 1L or as curl_off_t and not as plain int.
template <class T>
bool set(CURL* h, CURLoption option, T value) {
    return curl_easy_setopt(h, option, value) == CURLE_OK;
}

std::string bearer(std::string_view token) {
    return "Bearer " + std::string(token);
}

bool is_success(long status) {
    return status >= 200 && status <= 299;
}

// The fixed texts of one operation.
struct OperationTexts {
    std::string_view failure_prefix;
    // Stands in for the answer's own text when a failed answer's body broke off.
    std::string_view fallback;
    std::string_view decode_prefix;
    std::string_view cancelled;
};

constexpr OperationTexts upload_texts{"Upload failed: ", "Unknown upload error",
                                      "Unable to decode upload response: ", "Upload cancelled."};
constexpr OperationTexts list_texts{"Unable to load recent uploads: ", "Unknown list error",
                                    "Unable to decode image list: ", request_cancelled_message};
// The decode prefix is empty because request_delete does not decode an answer.
constexpr OperationTexts delete_texts{"Unable to delete image: ", "Unknown delete error", "",
                                      request_cancelled_message};

// Sends and classifies: the success answer, or the composed message.
Result<HttpResponse> exchange(ApiClient& client, const OperationTexts& texts, HttpMethod method,
                              const std::string& url, std::span<const HttpHeader> headers,
                              std::span<const std::uint8_t> body, const RequestControl& control) {
    auto sent = client.send(method, url, headers, body, control);
    // The token is tested before the result, so a cancel wins even over an answer that has already
    // arrived, and the operation's own wording replaces the one from send.
    if (control.cancel != nullptr && control.cancel->cancelled()) return fail(std::string(texts.cancelled));
    if (!sent) return fail(std::string(texts.failure_prefix) + sent.error());
    if (!is_success(sent->status)) {
        return fail(std::string(texts.failure_prefix) + failure_text(sent.value(), texts.fallback));
    }
    return sent;
}

template <class Record>
Result<Record> decode(const OperationTexts& texts, const HttpResponse& response,
                      Result<Record> (*read)(std::string_view)) {
    // A broken-off body is reported as such and not handed to read, which could otherwise blame
    // the format for a connection problem.
    if (response.body_error) return fail(std::string(texts.decode_prefix) + *response.body_error);
    auto record = read(response.body);
    // Which key was wrong stays here: the user gets the client's one description.
    if (!record) return fail(std::string(texts.decode_prefix) + "error decoding response body");
    return record;
}

// Reports the body's progress to the caller, at most every 1/15 s and once
// when all of it is sent.
struct Progress {
    const RequestControl* control;
    std::chrono::steady_clock::time_point last{};
    // Starts at -1, a count libcurl does not report, so that a first call with 0 bytes sent is
    // still passed on.
    curl_off_t last_sent = -1;
};

// Returns 0 throughout, which tells libcurl to continue; stopping is left to the cancel token in
// perform.
int on_transfer_progress(void* user, curl_off_t /*dltotal*/, curl_off_t /*dlnow*/, curl_off_t ultotal,
                         curl_off_t ulnow) {
    auto* progress = static_cast<Progress*>(user);
    // libcurl keeps calling while it waits for the answer. Comparing with the last reported count
    // keeps those calls from repeating the final report.
    if (ultotal <= 0 || ulnow == progress->last_sent) return 0;
    const auto now = std::chrono::steady_clock::now();
    // The last report skips the time limit. After a report at 300 of 1000 bytes, a call 20 ms
    // later with 400 is dropped, but one with 1000 goes out at once.
    if (ulnow != ultotal && now - progress->last < std::chrono::milliseconds(66)) return 0;
    progress->last = now;
    progress->last_sent = ulnow;
    progress->control->on_progress(static_cast<std::uint64_t>(ulnow), static_cast<std::uint64_t>(ultotal));
    return 0;
}

// Runs the transfer in a multi handle of its own so that a cancel can wake the
// wait at once instead of at libcurl's next progress tick.
CURLcode perform(CURL* easy, const CancelToken* cancel) {
    // Without a token there is nothing to wake up for, so the plain blocking call is enough.
    if (cancel == nullptr) return curl_easy_perform(easy);
    MultiPtr multi(curl_multi_init());
    if (!multi || curl_multi_add_handle(multi.get(), easy) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
    // Stays the result when the loop ends through a cancel; send looks at the token before it
    // looks at this code.
    CURLcode result = CURLE_ABORTED_BY_CALLBACK;
    {
        // curl_multi_wakeup may be called from another thread while this one waits in
        // curl_multi_poll. The inner block ends the waker's scope before the multi handle is
        // freed, so the captured pointer does not outlive what it points to.
        CancelToken::WakerScope waker(*cancel, [m = multi.get()] { curl_multi_wakeup(m); });
        bool done = false;
        // The token is tested before each round. A wakeup that arrives between this test and the
        // poll is not lost: libcurl lets the next poll return at once.
        while (!done && !cancel->cancelled()) {
            int running = 0;
            if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
                result = CURLE_RECV_ERROR;
                break;
            }
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
                if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
                    // The code is copied out here because the message belongs to the multi handle
                    // and does not survive removing the easy handle.
                    result = message->data.result;
                    done = true;
                }
            }
            if (done) break;
            // The 1000 ms are an upper bound: socket activity, libcurl's own timers or a wakeup
            // end the wait earlier.
            if (curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) {
                result = CURLE_RECV_ERROR;
                break;
            }
        }
    }
    // The easy handle belongs to the ApiClient and lives on, so it has to leave the multi handle
    // before that one is cleaned up.
    curl_multi_remove_handle(multi.get(), easy);
    return result;
}

}  // namespace

// Defined here so that the header needs no libcurl types.
struct ApiClient::Handle {
    EasyPtr easy;
};

ApiClient::ApiClient(std::unique_ptr<Handle> handle) : m_handle(std::move(handle)) {}
// The moves and the destructor are defaulted in this file because unique_ptr needs the complete
// Handle to delete it.
ApiClient::ApiClient(ApiClient&&) noexcept = default;
ApiClient& ApiClient::operator=(ApiClient&&) noexcept = default;
ApiClient::~ApiClient() = default;

// Takes the first embedded file. With none, the empty span makes build_api_client fail, so no
// client without roots comes about.
std::span<const std::uint8_t> embedded_roots() {
    const auto files = ca_roots::files();
    if (files.empty()) return {};
    return files.front().data;
}

Result<ApiClient> build_api_client(std::span<const std::uint8_t> roots_pem) {
    constexpr const char* cannot_build = "Unable to build HTTP client.";
    if (roots_pem.empty()) return fail(cannot_build);
    EasyPtr easy(curl_easy_init());
    if (!easy) return fail(cannot_build);
    CURL* h = easy.get();

    curl_blob roots{};
    roots.data = const_cast<std::uint8_t*>(roots_pem.data());  // curl's API is not const-correct
    roots.len = roots_pem.size();
    // libcurl keeps the pointer instead of copying the bytes, which is why the roots have to
    // outlive the client.
    roots.flags = CURL_BLOB_NOCOPY;

    // The chain stops at the first option libcurl refuses, and the half-configured handle is then
    // freed rather than returned. The connect limit is in seconds but kept in milliseconds inside
    // libcurl, hence the division: 2147483647 / 1000 gives 2147483 s, about 24 days.
    const bool configured =
        set(h, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1}) &&
        set(h, CURLOPT_PROTOCOLS_STR, "http,https") && set(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") &&
        // Only the roots we carry count.
        trust_only(h, &roots) && set(h, CURLOPT_SSL_VERIFYPEER, 1L) &&
        set(h, CURLOPT_SSL_VERIFYHOST, 2L) && set(h, CURLOPT_FOLLOWLOCATION, 1L) &&
        set(h, CURLOPT_MAXREDIRS, 10L) &&
        // Worker threads must not get signals from the resolver.
        set(h, CURLOPT_NOSIGNAL, 1L) &&
        // No time limits: libcurl's own 300 s connect limit is lifted to the
        // largest value it takes; the transfer itself has none by default.
        set(h, CURLOPT_CONNECTTIMEOUT, long{INT_MAX / 1000});
    if (!configured) return fail(cannot_build);
    auto handle = std::make_unique<ApiClient::Handle>();
    handle->easy = std::move(easy);
    return ApiClient(std::move(handle));
}

// Runs in three stages: validate the input and build the header list, set the per-request options
// on the handle, then transfer and sort the outcome. An HTTP error status still counts as success
// here; exchange is where it becomes a failure.
Result<HttpResponse> ApiClient::send(HttpMethod method, std::string_view url,
                                     std::span<const HttpHeader> headers,
                                     std::span<const std::uint8_t> body, const RequestControl& control) {
    // Everything that can be refused is refused before a byte goes out.
    for (const auto& header : headers) {
        if (!is_allowed_header_value(header.value)) return fail(builder_error);
    }
    auto target = parse_request_url(url);
    if (!target) return std::move(target).take_error();
    // The query is added after parse_request_url, which refuses URLs that bring one along. With
    // flags 0 libcurl takes the text as it is, so "cursor=a%2Fb" is not encoded a second time.
    if (!control.query.empty() &&
        curl_url_set(target->handle.get(), CURLUPART_QUERY, control.query.c_str(), 0) != CURLUE_OK) {
        return fail(with_url(builder_error, target->shown));
    }

    SlistPtr list;
    auto append = [&list](const std::string& line) {
        // On failure the old list is untouched and still owned by list. On success the result is
        // the head of the same, now longer list, so ownership is released before the reset; a
        // reset alone would free the nodes just extended.
        curl_slist* grown = curl_slist_append(list.get(), line.c_str());
        if (grown == nullptr) return false;
        (void)list.release();
        list.reset(grown);
        return true;
    };
    bool built = true;
    for (const auto& header : headers) {
        // "name:" alone would tell libcurl to drop the header; "name;" sends it empty.
        built = built && append(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
    }
    built = built && append("accept: */*");
    // Without this, libcurl holds back bodies from 1 MB up waiting for "100 Continue".
    if (method == HttpMethod::Post) built = built && append("Expect:");
    if (!built) return fail(builder_error);

    CURL* h = m_handle->easy.get();
    Exchange ex;
    // A null POSTFIELDS would make libcurl ask its read callback for the body, so an empty body
    // needs a pointer that is not null.
    static const char empty_body[] = "";
    bool configured = set(h, CURLOPT_CURLU, target->handle.get()) && set(h, CURLOPT_HTTPHEADER, list.get()) &&
                      set(h, CURLOPT_HEADERFUNCTION, &on_header) && set(h, CURLOPT_HEADERDATA, &ex) &&
                      set(h, CURLOPT_WRITEFUNCTION, &on_body) && set(h, CURLOPT_WRITEDATA, &ex);
    switch (method) {
        case HttpMethod::Get:
            configured = configured && set(h, CURLOPT_HTTPGET, 1L);
            break;
        case HttpMethod::Delete:
            // HTTPGET selects a request without a body, and CUSTOMREQUEST replaces just the method
            // word. The body argument is not sent for Get or Delete.
            configured = configured && set(h, CURLOPT_HTTPGET, 1L) && set(h, CURLOPT_CUSTOMREQUEST, "DELETE");
            break;
        case HttpMethod::Post:
            // The explicit size allows zero bytes inside the body, where libcurl would otherwise
            // measure it with strlen. The bytes are not copied and have to stay valid until
            // perform returns.
            configured = configured && set(h, CURLOPT_POST, 1L) &&
                         set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) &&
                         set(h, CURLOPT_POSTFIELDS,
                             body.empty() ? empty_body : reinterpret_cast<const char*>(body.data()));
            break;
    }
    if (!configured) return fail(builder_error);

    Progress progress{&control};
    // libcurl calls the progress function only while NOPROGRESS is 0, so without a callback it
    // stays off.
    if (control.on_progress) {
        configured = configured && set(h, CURLOPT_XFERINFOFUNCTION, &on_transfer_progress) &&
                     set(h, CURLOPT_XFERINFODATA, &progress) && set(h, CURLOPT_NOPROGRESS, 0L);
    }
    if (!configured) return fail(builder_error);

    const CURLcode code = perform(h, control.cancel);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // The handle must not keep pointers into this call's locals.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_CURLU, nullptr);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L);

    if (control.cancel != nullptr && control.cancel->cancelled()) return fail(std::string(request_cancelled_message));
    if (code == CURLE_OK) return HttpResponse{status, std::move(ex.body), std::move(ex.content_type), std::nullopt};
    // The head arrived but the body broke off. The answer is still returned, marked with
    // body_error, so the status is not lost: an upload answered with a cut-off 500 ends as "Upload
    // failed: Unknown upload error".
    if (ex.final_head_complete) {
        return HttpResponse{ex.head_status, std::move(ex.body), std::move(ex.content_type),
                            with_url("error reading response body", target->shown)};
    }
    return fail(describe_failure(code, ex, target->shown));
}

std::string api_url(std::string_view api_base, std::string_view path) {
    while (!api_base.empty() && api_base.back() == '/') api_base.remove_suffix(1);
    std::string url(api_base);
    url += path;
    return url;
}

std::string encode_image_key(std::string_view key) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // Room for the worst case, in which each byte turns into three characters.
    out.reserve(key.size() * 3);
    // The byte has to be unsigned: a negative char would give a negative index into hex. For "/"
    // (0x2F) the two halves are 2 and 15, giving "%2F".
    for (const unsigned char c : key) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

// For an HTML error page with status 502 the result is "HTTP 502: " and the readable text, or just
// "HTTP 502" when no text is left. Other bodies pass through utf8_lossy without the status.
std::string failure_text(const HttpResponse& response, std::string_view fallback) {
    if (response.body_error) return std::string(fallback);
    if (text::looks_like_html(response.content_type, response.body)) {
        constexpr std::size_t shown_bytes = 600;
        const std::string readable = text::html_to_text(response.body, shown_bytes);
        return "HTTP " + std::to_string(response.status) + (readable.empty() ? "" : ": " + readable);
    }
    return text::utf8_lossy(response.body);
}

// encode_image_key leaves dots as they are, so encoding could not defuse "." and "..". Longer
// names such as "..." are ordinary keys and pass.
Status check_image_key(std::string_view key) {
    if (key.empty() || key == "." || key == "..") {
        return fail(std::string(delete_texts.failure_prefix) +
                    "image key must not be empty, \".\" or \"..\"");
    }
    return {};
}

Result<UploadResponse> request_upload(ApiClient& client, std::string_view api_base, std::string_view token,
                                      const UploadBody& body, const RequestControl& control) {
    const HttpHeader headers[] = {
        {"authorization", bearer(token)},
        {"content-type", std::string(body.content_type)},
        {"x-image-width", std::to_string(body.width)},
        {"x-image-height", std::to_string(body.height)},
    };
    auto sent = exchange(client, upload_texts, HttpMethod::Post, api_url(api_base, "/v1/upload"), headers,
                         body.bytes, control);
    if (!sent) return std::move(sent).take_error();
    return decode(upload_texts, sent.value(), &read_upload_response);
}

Result<UploadResponse> request_upload(ApiClient& client, std::string_view api_base, std::string_view token,
                                      const CurrentCapture& capture, const RequestControl& control) {
    // UploadBody holds views into the capture, so the capture has to stay unchanged until the
    // request returns. Without pngBytes the request goes out with an empty body.
    UploadBody body{{}, capture.mimeType, capture.width, capture.height};
    if (capture.pngBytes) body.bytes = *capture.pngBytes;
    return request_upload(client, api_base, token, body, control);
}

std::string link_text(const UploadResponse& uploaded, std::string_view copy_format) {
    if (copy_format != "markdown") return uploaded.url;
    const auto type = media_type_from_mime(uploaded.contentType);
    // For a video, "![clip](u)" becomes "[clip](u)". With an unknown content type the Markdown is
    // left as the host wrote it.
    if (type && is_video(*type) && uploaded.markdown.starts_with("![")) return uploaded.markdown.substr(1);
    return uploaded.markdown;
}

// The control is taken by value because the cursor is written into its query, and the caller's
// copy must not change.
Result<ImageListResponse> request_image_list(ApiClient& client, std::string_view api_base,
                                             std::string_view token, RequestControl control,
                                             std::optional<std::string_view> cursor) {
    const HttpHeader headers[] = {{"authorization", bearer(token)}};
    // The cursor is the host's own text: sent back as one encoded query value.
    if (cursor) control.query = "cursor=" + encode_image_key(*cursor);
    auto sent =
        exchange(client, list_texts, HttpMethod::Get, api_url(api_base, "/v1/images"), headers, {}, control);
    if (!sent) return std::move(sent).take_error();
    return decode(list_texts, sent.value(), &read_image_list);
}

Status request_delete(ApiClient& client, std::string_view api_base, std::string_view token,
                      std::string_view key, const RequestControl& control) {
    // Has to come before the URL is built. The encoded key then stays a single segment: "a/b.png"
    // is requested as "/v1/images/a%2Fb.png".
    if (auto checked = check_image_key(key); !checked) return checked;
    const HttpHeader headers[] = {{"authorization", bearer(token)}};
    auto sent = exchange(client, delete_texts, HttpMethod::Delete,
                         api_url(api_base, "/v1/images/") + encode_image_key(key), headers, {}, control);
    if (!sent) return std::move(sent).take_error();
    // A success answer's body is not read.
    return {};
}

}  // namespace vorel
