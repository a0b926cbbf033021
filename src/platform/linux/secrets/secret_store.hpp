#pragma once

#include <mutex>
#include <string>

#include "platform/credentials.hpp"

namespace vorel::linux_backend {

// Secrets kept by the Secret Service (gnome-keyring, KeePassXC, ...) through
// libsecret. An entry is the set of items carrying the attributes
// service=<service> and username=<user>, the pair `secret-tool store` writes,
// so a secret stored by hand with secret-tool under the same names is found.
//
// Every call opens its own session with the service and blocks until the
// service answers (or an unlock prompt is answered); calls may come from any
// thread, several at once.
class SecretServiceStore final : public platform::CredentialStore {
public:
    SecretServiceStore();
    // item_label: what keyring managers show for an item this store creates.
    explicit SecretServiceStore(std::string item_label);

    bool can_open(std::string_view service, std::string_view user) override;
    std::variant<std::string, platform::CredentialError> read(std::string_view service,
                                                              std::string_view user) override;
    std::variant<std::string, platform::CredentialError> read_if_unlocked(std::string_view service,
                                                                          std::string_view user) override;
    std::variant<std::monostate, platform::CredentialError> write(std::string_view service,
                                                                  std::string_view user,
                                                                  std::string_view secret) override;

private:
    std::string m_item_label;
    // Two writes racing from this process could each find no item and both
    // create one, leaving an entry that every later read finds ambiguous.
    std::mutex m_write_mutex;
};

}  // namespace vorel::linux_backend
