// The smallest libevent evhttp server that serves one body of SIZE bytes (one
// event loop thread): a side of the HTTP front choice (host/README.md).
// g++ -O2 choice_evhttp.cpp -levent; usage: PORT SIZE
#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>

#include <string>

static std::string body;

int main(int argc, char** argv) {
    body.assign(std::stoul(argv[2]), 'x');
    event_base* base = event_base_new();
    evhttp* http = evhttp_new(base);
    evhttp_set_gencb(
        http,
        [](evhttp_request* req, void*) {
            evbuffer* out = evbuffer_new();
            evbuffer_add_reference(out, body.data(), body.size(), nullptr, nullptr);
            evhttp_add_header(evhttp_request_get_output_headers(req), "Content-Type", "image/png");
            evhttp_send_reply(req, 200, "OK", out);
            evbuffer_free(out);
        },
        nullptr);
    if (evhttp_bind_socket(http, "127.0.0.1", static_cast<unsigned short>(std::stoi(argv[1]))) != 0) return 1;
    event_base_dispatch(base);
}
