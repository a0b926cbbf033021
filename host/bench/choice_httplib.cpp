// The smallest cpp-httplib server that serves one 500 KB body: a side of the
// HTTP front choice (host/README.md). The host no longer uses the library, so
// the bootstrap does not install it: apt-get install libcpp-httplib-dev.
// g++ -O2 choice_httplib.cpp -lcpp-httplib; usage: PORT
#include <httplib.h>

#include <string>

int main(int argc, char** argv) {
    const int port = argc > 1 ? std::stoi(argv[1]) : 18081;
    const std::string body(500 * 1024, 'x');
    httplib::Server server;
    server.new_task_queue = [] { return new httplib::ThreadPool(32); };
    server.Get("/image.png",
               [&](const httplib::Request&, httplib::Response& res) { res.set_content(body, "image/png"); });
    server.listen("127.0.0.1", port);
}
