#pragma once

// The HTTP/1.1 front: a few event-loop threads (epoll) that hold every
// connection, parse and bound every request before anything is held for it,
// and hand the work that may block (storage) to a bounded pool of workers.
// Nothing here knows the API; server.cpp routes.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "storage.hpp"
#include "support/result.hpp"

namespace vorel::host::http {

struct Header {
    std::string name;  // lower case in requests; as written in responses
    std::string value;
};

struct Request {
    std::string method;
    std::string target;
    std::string path;   // the target up to '?', not decoded
    std::string query;  // after '?', not decoded
    int minor = 1;      // HTTP/1.<minor>
    std::vector<Header> headers;
    std::string remote;
    std::uint64_t content_length = 0;
    bool chunked = false;

    [[nodiscard]] bool has_body() const { return chunked || content_length > 0; }
    // The first header of this (lower-case) name.
    [[nodiscard]] const std::string* header(std::string_view name) const;
    [[nodiscard]] std::string header_or(std::string_view name, std::string fallback = {}) const;
};

struct BodyPart {
    std::string text;                    // when blob and source are both empty
    std::shared_ptr<const Blob> blob;    // or a slice of a blob
    std::shared_ptr<ByteSource> source;  // or a slice read in pieces on a worker
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

struct Response {
    int status = 200;
    std::vector<Header> headers;
    std::vector<BodyPart> body;
    bool close = false;
    std::string user;  // for the access log

    void set_header(std::string name, std::string value) { headers.push_back({std::move(name), std::move(value)}); }
    void set_text(int code, std::string text, std::string content_type);
    [[nodiscard]] std::uint64_t body_length() const;
};

// Receives an accepted request body. append runs on the loop thread (bytes go
// straight to a file); finish on a worker.
class BodySink {
public:
    virtual ~BodySink() = default;
    // false: stop reading (a storage error, which finish then reports).
    virtual bool append(std::string_view bytes) = 0;
    virtual Response finish() = 0;
};

using Accepted = std::variant<Response, std::shared_ptr<BodySink>>;

// What the router decides for one request, on the loop thread, without blocking.
struct Plan {
    std::optional<Response> answer;            // answered at once
    std::function<Response()> work;            // answered by a worker
    std::function<Accepted()> accept_body;     // a worker decides; then the body goes to the sink
};

struct Settings {
    std::size_t loops = 2;
    std::size_t workers = 32;
    std::size_t queue_limit = 512;
    std::size_t max_head_bytes = 16 * 1024;
    std::size_t max_request_line = 8 * 1024;
    std::size_t max_headers = 64;
    std::uint64_t max_body_bytes = 20 * 1024 * 1024;
    double head_seconds = 10;        // from the first byte of a request to the end of its head
    double idle_seconds = 5;         // keep-alive: between requests
    double tls_handshake_seconds = 5;
    double transfer_grace_seconds = 10;  // a body (or an answer) may take this long plus its size at the rate below
    double min_rate_bytes = 8 * 1024;
    double drain_seconds = 10;
    std::size_t max_connections = 20000;
    std::size_t max_per_client = 64;  // per IPv4 address, per IPv6 /64
};

struct Finished {
    const Request& request;
    const Response& response;
    std::uint64_t body_bytes;
    double seconds;
};

struct Callbacks {
    std::function<Plan(Request&)> route;
    std::function<std::string(int status)> text_for;  // the short text of a refusal the front makes
    std::function<void(const Finished&)> finished;    // once per answered request (loop thread)
};

struct Tls;  // an SSL_CTX, opaque here
struct TlsDeleter {
    void operator()(Tls*) const;
};
using TlsContext = std::unique_ptr<Tls, TlsDeleter>;
// TLS 1.2 and 1.3, forward-secret AEAD suites only (Mozilla's intermediate profile).
Result<TlsContext> tls_context(const std::string& cert_file, const std::string& key_file);

// Listens until one of `stop_signals` arrives (taken with sigwait), then
// drains: no new connections, idle ones closed, answers in flight get
// drain_seconds; then the rest are closed. `listening` is told the bound port.
Status run(const Settings& settings, const std::string& host, int port, Tls* tls, const Callbacks& callbacks,
           const std::function<void(int port)>& listening);

}  // namespace vorel::host::http
