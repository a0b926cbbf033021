// Uploads one PNG file to an image host through the program's own client, the
// way the upload command does, so that scripts can time it against curl.
//
//   upload_bench upload BASE_URL FILE.png   one upload; exit status 0 on success
//   upload_bench serve PORT_FILE            a loopback host that takes uploads
//                                           and answers like an image host

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "hosting/api_client.hpp"

namespace {

// Joins four bytes with the most significant first, as PNG stores its integers: 00 00 07 80 gives
// 1920. The caller makes sure that at + 3 is inside the vector.
std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
           std::uint32_t{b[at + 3]};
}

int upload(const char* base, const char* path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    // The stream was opened at its end, so tellg gives the file size. A file that cannot be opened
    // gives -1, which becomes 0 and is turned away by the length check below.
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(
        static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    // The height ends at byte 24: 8 bytes of signature, 4 of chunk length, 4 of chunk type, then 4
    // each for width and height.
    if (bytes->size() < 24) {
        std::cerr << "not a PNG: " << path << "\n";
        return 2;
    }
    vorel::CurrentCapture capture;
    capture.width = be32(*bytes, 16);  // IHDR
    capture.height = be32(*bytes, 20);
    // Moved only after both sizes are read, since bytes is null from here on.
    capture.pngBytes = std::move(bytes);

    auto client = vorel::build_api_client();
    if (!client) {
        std::cerr << client.error() << "\n";
        return 1;
    }
    auto uploaded = vorel::request_upload(client.value(), base, "bench-token", capture);
    if (!uploaded) {
        std::cerr << uploaded.error() << "\n";
        return 1;
    }
    return 0;
}

// Returns true once the head and the whole body have arrived, false if the peer closes or recv
// fails first. The body is counted and thrown away, not stored.
bool read_request(int fd, std::string& buffer) {
    char chunk[256 * 1024];
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        const auto n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    std::size_t length = 0;
    std::string head = buffer.substr(0, head_end);
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The leading newline ties the match to the start of a header line. The match is 16 characters
    // long, and stoul skips the space after it and stops at the line's end. Without this header
    // the length stays 0 and no body is awaited.
    const auto at = head.find("\ncontent-length:");
    if (at != std::string::npos) length = std::stoul(head.substr(at + 16));
    // Body bytes that came in with the head count too: 1000 bytes buffered with head_end at 100
    // leave 896.
    std::size_t have = buffer.size() - head_end - 4;
    buffer.clear();
    while (have < length) {
        const auto n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        have += static_cast<std::size_t>(n);
    }
    return true;
}

int serve(const char* port_file) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    // The port stays 0, so the kernel picks a free one and getsockname reads it back into addr.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 16) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::perror("listen");
        return 1;
    }
    // Written only once the socket listens, so a script that reads the port can connect at once.
    // The temporary stream is flushed and closed at the end of the statement.
    std::ofstream(port_file) << ntohs(addr.sin_port) << "\n";
    const std::string body =
        R"j({"key":"k","url":"http://127.0.0.1/k.png","markdown":"![](http://127.0.0.1/k.png)",)j"
        R"j("width":1,"height":1,"contentType":"image/png"})j";
    const std::string response = "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " +
                                 std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n" + body;
    for (;;) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        std::string buffer;
        // MSG_NOSIGNAL turns a client that has already gone into a failed send; SIGPIPE would end
        // the server.
        if (read_request(fd, buffer)) (void)::send(fd, response.data(), response.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        // Reads on until the client closes its side, because closing a socket with unread input
        // can reset the connection and lose the reply on its way.
        char drain[512];
        while (::recv(fd, drain, sizeof drain, 0) > 0) {
        }
        ::close(fd);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "upload") == 0) {
        // Sets up libcurl's global state before the client is built and while the program has a
        // single thread.
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return upload(argv[2], argv[3]);
    }
    if (argc == 3 && std::strcmp(argv[1], "serve") == 0) return serve(argv[2]);
    std::cerr << "usage: upload_bench upload BASE_URL FILE.png | upload_bench serve PORT_FILE\n";
    return 2;
}
