// Sets or reads the API token the way the program stores it, for the tests
// of the Windows program: there is no window to paste it into yet.
//   credential_tool set TOKEN | get | delete
#include <windows.h>

#include <wincred.h>

#include <cstdio>
#include <string>

#include "platform/windows/credential_manager.hpp"
#include "settings/token_store.hpp"

int main(int argc, char** argv) {
    vorel::windows_backend::CredentialManagerStore store;
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "set" && argc == 3) {
        auto written = store.write(vorel::token_service, vorel::token_user, argv[2]);
        if (auto* error = std::get_if<vorel::platform::CredentialError>(&written)) {
            std::fprintf(stderr, "%s\n", error->description.c_str());
            return 1;
        }
        return 0;
    }
    if (command == "get" && argc == 2) {
        auto token = vorel::read_api_token(store);
        if (!token) {
            std::fprintf(stderr, "%s\n", token.error().c_str());
            return 1;
        }
        std::fwrite(token->data(), 1, token->size(), stdout);
        return 0;
    }
    if (command == "delete" && argc == 2) {
        const auto target =
            vorel::windows_backend::credential_target(vorel::token_service, vorel::token_user);
        return CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0) || GetLastError() == ERROR_NOT_FOUND ? 0 : 1;
    }
    std::fprintf(stderr, "usage: credential_tool set TOKEN | get | delete\n");
    return 2;
}
