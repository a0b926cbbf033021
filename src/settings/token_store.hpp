#pragma once

#include <optional>
#include <string>

#include "core/app.hpp"
#include "support/result.hpp"

namespace vorel {

inline constexpr std::string_view token_service = "Vorel-screenshot";
inline constexpr std::string_view token_user = "api-token";

Result<bool> has_api_token(App& app);
Status set_api_token(App& app, const std::string& token);
// The token exactly as stored, for one request to the image host.
Result<std::string> read_api_token(platform::CredentialStore& store);
// The token if it can be read without the keyring asking the user to unlock
// it; nullopt when it would have to ask.
Result<std::optional<std::string>> read_api_token_if_unlocked(platform::CredentialStore& store);
// True unless a non-blank token can be read; never fails.
bool api_token_missing(platform::CredentialStore& store);

}  // namespace vorel
