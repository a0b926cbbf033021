#pragma once

#include <string>

#include "platform/credentials.hpp"

namespace vorel::windows_backend {

// Generic credentials of the signed-in user in the Credential Manager. The
// entry for a service and a user is the target "<user>.<service>" with that
// user name; the secret is stored as UTF-16 text, as Windows' own credential
// tools show it.
class CredentialManagerStore final : public platform::CredentialStore {
public:
    bool can_open(std::string_view service, std::string_view user) override;
    std::variant<std::string, platform::CredentialError> read(std::string_view service,
                                                              std::string_view user) override;
    std::variant<std::monostate, platform::CredentialError> write(std::string_view service,
                                                                  std::string_view user,
                                                                  std::string_view secret) override;
};

// The target name an entry is stored under.
std::wstring credential_target(std::string_view service, std::string_view user);

// A credential blob holds at most 2560 bytes: 1280 UTF-16 code units.
inline constexpr std::size_t max_secret_units = 1280;

}  // namespace vorel::windows_backend
