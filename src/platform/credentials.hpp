#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "support/result.hpp"

namespace vorel::platform {

enum class CredentialFailure {
    NoEntry,        // "No matching entry found in secure storage"
    Locked,         // the entry is there, in a locked keyring that was not to be unlocked
    Other,          // any other failure; description says what
};

struct CredentialError {
    CredentialFailure kind = CredentialFailure::Other;
    std::string description;  // the store's description, as shown to the user
};

// One read or write of a secret addressed by service and user name.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // Opens a handle for the pair. Fails only when the pair cannot name an entry.
    virtual bool can_open(std::string_view service, std::string_view user) = 0;
    // The secret as UTF-8 text, or why not.
    virtual std::variant<std::string, CredentialError> read(std::string_view service,
                                                             std::string_view user) = 0;
    // The same, except that an entry in a locked keyring is not unlocked (no
    // prompt, nothing waits for the user): it answers Locked instead. For
    // questions asked in passing, such as whether a token is stored at all.
    virtual std::variant<std::string, CredentialError> read_if_unlocked(std::string_view service,
                                                                         std::string_view user) {
        return read(service, user);
    }
    // Creates or replaces the secret. On failure, the store's description.
    virtual std::variant<std::monostate, CredentialError> write(std::string_view service,
                                                                 std::string_view user,
                                                                 std::string_view secret) = 0;
};

}  // namespace vorel::platform
