// The smallest asynchronous Boost.Beast server that serves one 500 KB body:
// the other side of the library choice (host/README.md).
#include <utility>  // Boost 1.74 under C++20 uses std::exchange without it

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Built before main runs and not changed afterwards, so both io threads can copy from it without a
// lock.
static const std::string g_body(500 * 1024, 'x');

// The handlers hold the shared_ptr that keeps a session alive. When one returns without starting
// another operation, the last reference goes and the socket closes with it.
class Session : public std::enable_shared_from_this<Session> {
public:
    explicit Session(tcp::socket s) : m_stream(std::move(s)) {}
    void read() {
        // Only the request is cleared. m_buf stays, because a read may already have taken in bytes
        // of the next request.
        m_req = {};
        http::async_read(
            m_stream, m_buf, m_req, [self = shared_from_this()](beast::error_code ec, std::size_t) {
                if (ec) return;
                self->m_res = {};
                self->m_res.result(self->m_req.target() == "/image.png" ? http::status::ok
                                                                        : http::status::not_found);
                self->m_res.version(11);
                self->m_res.set(http::field::content_type, "image/png");
                self->m_res.body() = g_body;
                self->m_res.keep_alive(self->m_req.keep_alive());
                // Derives Content-Length from the body, so it has to follow the assignment of the
                // body.
                self->m_res.prepare_payload();
                // async_write keeps a reference to m_res until its handler runs, which is why the
                // response is a member and not a local.
                http::async_write(self->m_stream, self->m_res, [self](beast::error_code ec2, std::size_t) {
                    if (!ec2) self->read();
                });
            });
    }

private:
    beast::tcp_stream m_stream;
    beast::flat_buffer m_buf;
    http::request<http::string_body> m_req;
    http::response<http::string_body> m_res;
};

static void accept(tcp::acceptor& a) {
    a.async_accept([&a](beast::error_code ec, tcp::socket s) {
        if (!ec) std::make_shared<Session>(std::move(s))->read();
        accept(a);
    });
}

int main(int argc, char** argv) {
    const unsigned short port = argc > 1 ? std::stoi(argv[1]) : 18082;
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), port});
    // Queued before the threads start: run() returns at once on a context that has no work.
    accept(acceptor);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
    for (auto& t : threads) t.join();
}
