// The smallest libmicrohttpd server that serves one body of SIZE bytes (epoll,
// a pool of 2 threads): a side of the HTTP front choice (host/README.md).
// g++ -O2 choice_mhd.cpp -lmicrohttpd; usage: PORT SIZE
#include <microhttpd.h>

#include <string>
#include <thread>

static std::string body;

static MHD_Result answer(void*, MHD_Connection* c, const char*, const char*, const char*, const char*, size_t*,
                         void**) {
    MHD_Response* r = MHD_create_response_from_buffer(body.size(), body.data(), MHD_RESPMEM_PERSISTENT);
    MHD_add_response_header(r, "Content-Type", "image/png");
    const MHD_Result ok = MHD_queue_response(c, MHD_HTTP_OK, r);
    MHD_destroy_response(r);
    return ok;
}

int main(int argc, char** argv) {
    body.assign(std::stoul(argv[2]), 'x');
    MHD_Daemon* d = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL, std::stoi(argv[1]), nullptr,
                                     nullptr, &answer, nullptr, MHD_OPTION_THREAD_POOL_SIZE, 2u,
                                     MHD_OPTION_CONNECTION_LIMIT, 4096u, MHD_OPTION_END);
    if (!d) return 1;
    while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}
