#pragma once

// A real HTTP/1.1 server on 127.0.0.1 for tests of the image-host client. It
// records every request as it arrived on the wire and answers from a script;
// with certificate files it speaks TLS.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vorel::testing {

struct RecordedRequest {
    std::string method;
    std::string target;                                        // path as sent, query included
    std::string version;                                       // "HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> headers;  // names as sent, in order
    std::string body;

    // Header names in order, as sent.
    [[nodiscard]] std::vector<std::string> header_names() const;
    // The first header of that name, compared without case.
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

struct ScriptedResponse {
    enum class Kind {
        Answer,     // status, headers and body
        Hang,       // read the request, never answer until released
        BreakBody,  // announce more body than is sent, then close
    };
    Kind kind = Kind::Answer;
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    static ScriptedResponse answer(int status, std::string body,
                                   std::string content_type = "application/json");
    static ScriptedResponse redirect(int status, std::string location);
    static ScriptedResponse hang();
    static ScriptedResponse break_body(int status, std::string partial_body);
};

struct TlsFiles {
    std::filesystem::path certificate_chain;  // PEM
    std::filesystem::path private_key;        // PEM
};

class HttpTestServer {
public:
    using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

    explicit HttpTestServer(Handler handler, std::optional<TlsFiles> tls = std::nullopt);
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    [[nodiscard]] std::uint16_t port() const { return m_port; }
    // "http://127.0.0.1:PORT" (or https), without a trailing "/".
    [[nodiscard]] std::string url() const;

    [[nodiscard]] std::vector<RecordedRequest> requests() const;
    [[nodiscard]] std::size_t request_count() const;
    // Waits until at least n requests have been read in full.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Connections held by Hang answers are closed without an answer.
    void release_hung();

private:
    struct Connection;
    void accept_loop();
    void serve(int fd);
    void wait_until_released();

    Handler m_handler;
    struct TlsContext;
    std::unique_ptr<TlsContext> m_tls;
    int m_listen_fd = -1;
    std::uint16_t m_port = 0;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<RecordedRequest> m_requests;
    std::set<int> m_open_fds;
    bool m_released = false;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
    std::thread m_acceptor;
};

// A throwaway certificate authority and a server certificate it signed for
// 127.0.0.1 and localhost, made with the openssl tool in a fresh folder.
struct TestCa {
    std::filesystem::path dir;
    std::string ca_pem;  // the authority's certificate
    TlsFiles server;
};
std::optional<TestCa> make_test_ca();

}  // namespace vorel::testing
