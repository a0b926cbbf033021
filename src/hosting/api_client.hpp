#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/capture_types.hpp"
#include "hosting/records.hpp"
#include "support/cancel_token.hpp"
#include "support/result.hpp"

namespace vorel {

enum class HttpMethod { Get, Post, Delete };

struct HttpHeader {
    std::string name;  // lower case, sent as written
    std::string value;
};

// The final answer to one request.
struct HttpResponse {
    long status = 0;
    std::string body;
    std::string content_type;  // of the final answer, as sent
    // Set when the head arrived but the body broke off: the body is then
    // incomplete and must not be used. Holds the client's failure description.
    std::optional<std::string> body_error;
};

// What the caller of one request can watch and stop. The progress callback runs
// on the sending thread with the bytes of the body sent so far and in all.
struct RequestControl {
    const CancelToken* cancel = nullptr;
    std::function<void(std::uint64_t sent, std::uint64_t total)> on_progress;
    // Sent after the path, already percent-encoded. The URL itself may hold
    // no query: in a base URL one would move the endpoint path.
    std::string query;
};

// What send() fails with when its cancel token stopped it.
inline constexpr std::string_view request_cancelled_message = "Request cancelled.";

// One HTTP client, good for one request. Nothing is shared between clients:
// no connection, no cookie, no DNS cache.
class ApiClient {
public:
    ApiClient(ApiClient&&) noexcept;
    ApiClient& operator=(ApiClient&&) noexcept;
    ~ApiClient();

    // Sends one request and waits as long as it takes, or until it is
    // cancelled. On failure, the client's failure description ("error sending
    // request for url (...)"), or request_cancelled_message.
    Result<HttpResponse> send(HttpMethod method, std::string_view url, std::span<const HttpHeader> headers,
                              std::span<const std::uint8_t> body = {}, const RequestControl& control = {});

private:
    friend Result<ApiClient> build_api_client(std::span<const std::uint8_t> roots_pem);
    struct Handle;
    explicit ApiClient(std::unique_ptr<Handle> handle);
    std::unique_ptr<Handle> m_handle;
};

// The root certificates built into the program (PEM).
std::span<const std::uint8_t> embedded_roots();

// A client that trusts exactly the PEM roots given, never the system's store.
// The roots must outlive the client.
Result<ApiClient> build_api_client(std::span<const std::uint8_t> roots_pem = embedded_roots());

// apiBaseUrl without its trailing "/" characters, followed by path.
std::string api_url(std::string_view api_base, std::string_view path);

// The key as one path segment: unreserved ASCII kept, every other byte as %XX.
std::string encode_image_key(std::string_view key);

// The body of a non-success answer as text, or fallback when it could not be
// read. An HTML error page (a proxy's, typically) becomes its readable text,
// led by the status, so that a message never shows markup.
std::string failure_text(const HttpResponse& response, std::string_view fallback);

// What one upload sends: the bytes as they are, their media type and the
// picture's (or a video frame's) size for the size headers.
struct UploadBody {
    std::span<const std::uint8_t> bytes;
    std::string_view content_type;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The three requests, with their messages composed for the page.
Result<UploadResponse> request_upload(ApiClient& client, std::string_view api_base, std::string_view token,
                                      const UploadBody& body, const RequestControl& control = {});
Result<UploadResponse> request_upload(ApiClient& client, std::string_view api_base, std::string_view token,
                                      const CurrentCapture& capture, const RequestControl& control = {});

// The text an upload puts on the clipboard: the URL, or the host's Markdown
// when copy_format is exactly "markdown". A video's Markdown is a link: an
// image embed of a video shows nothing, so a host that wrote one for a
// video gets its "!" dropped.
std::string link_text(const UploadResponse& uploaded, std::string_view copy_format);
// With a cursor: the page after the one that gave it.
Result<ImageListResponse> request_image_list(ApiClient& client, std::string_view api_base,
                                             std::string_view token, RequestControl control = {},
                                             std::optional<std::string_view> cursor = std::nullopt);
Status request_delete(ApiClient& client, std::string_view api_base, std::string_view token,
                      std::string_view key, const RequestControl& control = {});

// Empty, "." and ".." would address the collection or a path above it once the
// URL's dot segments are resolved, so they are refused before anything is sent.
Status check_image_key(std::string_view key);

}  // namespace vorel
