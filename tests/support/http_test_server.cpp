/*
 * Answers HTTP/1.1 requests on a loopback socket from a test's handler, in plain text or TLS, and
 * makes the throwaway certificates the TLS case needs. The constructor starts an accepting thread,
 * which gives each connection a thread of its own to read, record and answer requests in turn.
 * Those threads share the request log, the set of open sockets and the stop and release flags
 * under one mutex, and a condition variable announces changes. Shutdown wakes whatever blocks and
 * joins the threads. Linking this code into a gtest binary also registers a set-up step for
 * libcurl and signals.
 */
#include "support/http_test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

namespace vorel::testing {
namespace {

// Folds ASCII letters and leaves other bytes alone, so the result does not depend on the process
// locale.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// A code without an entry, such as 304, gets a placeholder phrase, which keeps the status line
// well formed.
const char* reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 404:
            return "Not Found";
        case 413:
            return "Payload Too Large";
        case 500:
            return "Internal Server Error";
        default:
            return "Status";
    }
}

}  // namespace

std::vector<std::string> RecordedRequest::header_names() const {
    std::vector<std::string> names;
    for (const auto& [name, value] : headers) names.push_back(name);
    return names;
}

// An absent header gives nullopt, while one sent without a value gives an empty string, so tests
// can tell the two apart.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [n, value] : headers) {
        if (lower(n) == lower(name)) return value;
    }
    return std::nullopt;
}

// An empty content_type leaves the Content-Type header out altogether.
ScriptedResponse ScriptedResponse::answer(int status, std::string body, std::string content_type) {
    ScriptedResponse r;
    r.status = status;
    r.body = std::move(body);
    if (!content_type.empty()) r.headers.emplace_back("Content-Type", std::move(content_type));
    return r;
}

ScriptedResponse ScriptedResponse::redirect(int status, std::string location) {
    ScriptedResponse r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

ScriptedResponse ScriptedResponse::hang() {
    ScriptedResponse r;
    r.kind = Kind::Hang;
    return r;
}

ScriptedResponse ScriptedResponse::break_body(int status, std::string partial_body) {
    ScriptedResponse r;
    r.kind = Kind::BreakBody;
    r.status = status;
    r.body = std::move(partial_body);
    return r;
}

// Held by m_tls, which is destroyed after the server's destructor body has joined the connection
// threads, so the context outlasts their SSL objects.
struct HttpTestServer::TlsContext {
    SSL_CTX* ctx = nullptr;
    ~TlsContext() {
        if (ctx != nullptr) SSL_CTX_free(ctx);
    }
};

// One accepted socket, plain or TLS.
struct HttpTestServer::Connection {
    int fd = -1;
    SSL* ssl = nullptr;
    // Frees the TLS state and leaves the descriptor to serve(), which closes it under the server's
    // mutex.
    ~Connection() {
        if (ssl != nullptr) SSL_free(ssl);
    }
    // A result of zero or less means no more data, whether the peer closed or the read failed; the
    // caller treats both alike.
    long read_some(char* buffer, std::size_t size) {
        if (ssl != nullptr) {
            const int n = SSL_read(ssl, buffer, static_cast<int>(size));
            return n > 0 ? n : 0;
        }
        return ::recv(fd, buffer, size, 0);
    }
    // One send may take just part of the data, so the loop drops what was accepted and retries
    // with the rest. False means the peer got an unknown part of it.
    bool write_all(std::string_view data) {
        while (!data.empty()) {
            long n = 0;
            if (ssl != nullptr) {
                n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
            } else {
                n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            }
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
};

HttpTestServer::HttpTestServer(Handler handler, std::optional<TlsFiles> tls) : m_handler(std::move(handler)) {
    if (tls) {
        m_tls = std::make_unique<TlsContext>();
        m_tls->ctx = SSL_CTX_new(TLS_server_method());
        if (m_tls->ctx == nullptr ||
            SSL_CTX_use_certificate_chain_file(m_tls->ctx, tls->certificate_chain.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(m_tls->ctx, tls->private_key.c_str(), SSL_FILETYPE_PEM) != 1) {
            throw std::runtime_error("test server: cannot load the TLS certificate");
        }
    }
    m_listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, so servers in parallel tests do not collide;
    // getsockname below reads back the choice.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (m_listen_fd < 0 || ::bind(m_listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_listen_fd, 64) != 0 ||
        ::getsockname(m_listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("test server: cannot listen on 127.0.0.1");
    }
    m_port = ntohs(addr.sin_port);
    // Started last: the socket is already listening and m_port is set, so a client can connect as
    // soon as the constructor returns.
    m_acceptor = std::thread([this] { accept_loop(); });
}

HttpTestServer::~HttpTestServer() {
    {
        // Both flags go up before anything is woken: m_stopping makes the accept loop drop a late
        // connection, and m_released frees threads parked on a Hang answer.
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_released = true;
    }
    m_changed.notify_all();
    ::shutdown(m_listen_fd, SHUT_RDWR);
    // Once the acceptor has ended, nothing adds to m_open_fds or m_threads, so the steps below see
    // the final set of connections.
    m_acceptor.join();
    ::close(m_listen_fd);
    {
        std::lock_guard lock(m_mutex);
        // Wakes threads blocked reading from an idle client. The mutex ensures that each number in
        // the set still belongs to an open connection.
        for (const int fd : m_open_fds) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined without the mutex, because each connection thread needs it to finish.
    for (auto& t : m_threads) t.join();
}

std::string HttpTestServer::url() const {
    return std::string(m_tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port);
}

std::vector<RecordedRequest> HttpTestServer::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::size_t HttpTestServer::request_count() const {
    std::lock_guard lock(m_mutex);
    return m_requests.size();
}

// Counts from the server's start, not from this call, so it returns at once if n requests are
// already recorded. False means the time ran out.
bool HttpTestServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_requests.size() >= n; });
}

// The flag stays set, so a Hang answer given after this call closes its connection without
// waiting.
void HttpTestServer::release_hung() {
    {
        std::lock_guard lock(m_mutex);
        m_released = true;
    }
    m_changed.notify_all();
}

void HttpTestServer::wait_until_released() {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return m_released; });
}

void HttpTestServer::accept_loop() {
    for (;;) {
        const int fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        // Held while the descriptor is stored and the thread started, so the destructor sees both
        // or neither, and serve() cannot erase the descriptor before it is inserted.
        std::lock_guard lock(m_mutex);
        if (m_stopping) {
            ::close(fd);
            return;
        }
        m_open_fds.insert(fd);
        m_threads.emplace_back([this, fd] { serve(fd); });
    }
}

// Runs on the connection's own thread and loops for as long as the client keeps the connection
// open. A failed handshake skips the loop and goes straight to the clean-up.
void HttpTestServer::serve(int fd) {
    Connection conn;
    conn.fd = fd;
    bool usable = true;
    if (m_tls) {
        conn.ssl = SSL_new(m_tls->ctx);
        usable = conn.ssl != nullptr && SSL_set_fd(conn.ssl, fd) == 1 && SSL_accept(conn.ssl) == 1;
    }
    std::string buffer;
    char chunk[64 * 1024];
    // Appends whatever arrives, which may run past the current request. The surplus stays in
    // buffer for the next round.
    auto fill = [&]() {
        const long n = conn.read_some(chunk, sizeof chunk);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    };

    while (usable) {
        std::size_t head_end;
        while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) {
                usable = false;
                break;
            }
        }
        if (!usable) break;

        RecordedRequest request;
        std::istringstream head(buffer.substr(0, head_end));
        // Drops the head and its blank line. For "GET / HTTP/1.1\r\nHost: a\r\n\r\nXY" head_end is
        // 23, so 27 bytes go and "XY" stays as the start of the body.
        buffer.erase(0, head_end + 4);
        std::string line;
        std::getline(head, line);
        // getline splits at the newline and leaves the carriage return, which would otherwise end
        // up in the version or a header value.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::istringstream request_line(line);
        request_line >> request.method >> request.target >> request.version;
        std::size_t content_length = 0;
        while (std::getline(head, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string value = line.substr(colon + 1);
            // Leading white space separates; the rest of the value is kept as sent.
            value.erase(0, value.find_first_not_of(" \t") == std::string::npos
                               ? value.size()
                               : value.find_first_not_of(" \t"));
            std::string name = line.substr(0, colon);
            // Without this header the length stays 0 and the body is empty; chunked bodies are not
            // decoded.
            if (lower(name) == "content-length") content_length = std::stoul(value);
            request.headers.emplace_back(std::move(name), std::move(value));
        }
        while (buffer.size() < content_length) {
            if (!fill()) {
                usable = false;
                break;
            }
        }
        if (!usable) break;
        request.body = buffer.substr(0, content_length);
        buffer.erase(0, content_length);

        // Called without the mutex, so a handler may query the server, but handlers of different
        // connections can run at the same time. The current request is not yet in the log at this
        // point.
        const ScriptedResponse response = m_handler(request);
        {
            // Logged before any byte of the answer goes out, so a client that has its response can
            // rely on requests() containing the request.
            std::lock_guard lock(m_mutex);
            m_requests.push_back(std::move(request));
        }
        m_changed.notify_all();

        if (response.kind == ScriptedResponse::Kind::Hang) {
            wait_until_released();
            break;
        }
        std::string out =
            "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) + "\r\n";
        // A Content-Length set by the script wins over the computed one, which lets a test
        // announce a length of its own.
        bool has_length = false;
        for (const auto& [name, value] : response.headers) {
            has_length = has_length || lower(name) == "content-length";
            out += name + ": " + value + "\r\n";
        }
        const bool breaks = response.kind == ScriptedResponse::Kind::BreakBody;
        if (!has_length && response.status != 204 && response.status != 304) {
            // BreakBody announces 1000 bytes more than it sends: a 5-byte body goes out with
            // Content-Length 1005, and the close below leaves the client waiting for the rest.
            out += "Content-Length: " + std::to_string(response.body.size() + (breaks ? 1000 : 0)) + "\r\n";
        }
        out += "\r\n";
        out += response.body;
        if (!conn.write_all(out) || breaks) break;
    }

    // After a failed handshake or read there is no session left to end in order, so the TLS
    // closing message is skipped.
    if (conn.ssl != nullptr && usable) SSL_shutdown(conn.ssl);
    // Erasing and closing under one lock keeps the destructor from shutting down a number the
    // system has since given to another socket.
    std::lock_guard lock(m_mutex);
    m_open_fds.erase(fd);
    ::close(fd);
}

// Gives nullopt if the folder cannot be made or an openssl command fails. The folder is left in
// place, with its path in dir.
std::optional<TestCa> make_test_ca() {
    char pattern[] = "/tmp/vorel-test-ca.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return std::nullopt;
    TestCa ca;
    ca.dir = pattern;
    const std::string d = ca.dir.string();
    {
        // The enclosing block closes the stream, so the file is fully written before openssl reads
        // it.
        std::ofstream ext(ca.dir / "server.ext");
        ext << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
               "basicConstraints=CA:FALSE\n"
               "keyUsage=digitalSignature\n"
               "extendedKeyUsage=serverAuth\n";
    }
    // Shared by both key requests. -nodes leaves the keys without a passphrase, so the server can
    // load its key unattended.
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string commands =
        "cd '" + d +
        "' && "
        "openssl req -x509" +
        key +
        " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Vorel Test CA'"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign && "
        "openssl req" +
        key +
        " -keyout server.key -out server.csr -subj /CN=127.0.0.1 && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
        " -extfile server.ext -out server.pem";
    // The parentheses send the output of the whole chain to openssl.log, not just that of the last
    // command.
    if (std::system(("(" + commands + ") >'" + d + "/openssl.log' 2>&1").c_str()) != 0) return std::nullopt;
    std::ifstream pem(ca.dir / "ca.pem", std::ios::binary);
    ca.ca_pem.assign(std::istreambuf_iterator<char>(pem), {});
    ca.server = TlsFiles{ca.dir / "server.pem", ca.dir / "server.key"};
    return ca;
}

}  // namespace vorel::testing

namespace {

// What the program's main does before any thread starts: libcurl's global
// set-up. Writes to a peer that hung up must fail, not kill the test process.
class CurlEnvironment final : public ::testing::Environment {
public:
    void SetUp() override {
        // SSL_write has no counterpart to the MSG_NOSIGNAL flag used for plain sockets, so the
        // signal is ignored for the whole process.
        std::signal(SIGPIPE, SIG_IGN);
        ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
    }
};

// The initialiser registers the environment before main runs, and gtest takes ownership of the
// object, so nothing here deletes it.
[[maybe_unused]] ::testing::Environment* const curl_environment =
    ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

}  // namespace
