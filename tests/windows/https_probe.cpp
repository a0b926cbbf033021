// One GET through the program's HTTP client, for the TLS tests of the Windows
// build: with a CA file, the client trusts exactly that root instead of the
// built-in ones.
//   https_probe URL [CA_PEM_FILE]
#include <cstdio>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "hosting/api_client.hpp"
#include "support/file_io.hpp"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: https_probe URL [CA_PEM_FILE]\n");
        return 2;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::vector<std::uint8_t> roots;
    if (argc == 3) {
        auto read = vorel::read_whole_file(argv[2]);
        if (auto* error = std::get_if<vorel::OsError>(&read)) {
            std::fprintf(stderr, "%s\n", vorel::describe(*error).c_str());
            return 2;
        }
        roots = std::get<std::vector<std::uint8_t>>(std::move(read));
    }
    auto client = argc == 3 ? vorel::build_api_client(roots) : vorel::build_api_client();
    if (!client) {
        std::printf("%s\n", client.error().c_str());
        return 1;
    }
    auto response = client->send(vorel::HttpMethod::Get, argv[1], {});
    if (!response) {
        std::printf("%s\n", response.error().c_str());
        return 1;
    }
    std::printf("%ld %s\n", response->status, response->body.c_str());
    return 0;
}
