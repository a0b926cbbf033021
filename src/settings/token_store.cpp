#include "settings/token_store.hpp"

#include "support/file_io.hpp"
#include "support/text.hpp"

namespace vorel {
namespace {

constexpr const char* open_failed = "Unable to open secure storage entry.";

bool is_blank(const std::string& s) { return text::trim_unicode(s).empty(); }

// Only the answer is needed here; wipe the copy of the token before it is freed.
bool wipe_and_judge_blank(std::string& secret) {
    const bool blank = is_blank(secret);
    wipe_secret(secret.data(), secret.size());
    return blank;
}

}  // namespace

Result<bool> has_api_token(App& app) {
    auto& store = app.services.credentials;
    if (!store.can_open(token_service, token_user)) return fail(open_failed);
    // Asked on the UI thread as the overlay opens: a keyring's unlock prompt
    // here would wait under the frozen screen with every window stopped. A
    // locked entry is a stored token; the keyring asks for it when it is used.
    auto read = store.read_if_unlocked(token_service, token_user);
    if (auto* secret = std::get_if<std::string>(&read)) return !wipe_and_judge_blank(*secret);
    const auto& error = std::get<platform::CredentialError>(read);
    if (error.kind == platform::CredentialFailure::Locked) return true;
    if (error.kind == platform::CredentialFailure::NoEntry) return false;
    return fail(error.description);
}

Status set_api_token(App& app, const std::string& token) {
    auto& store = app.services.credentials;
    if (!store.can_open(token_service, token_user)) return fail(open_failed);
    auto written = store.write(token_service, token_user, token);
    if (const auto* error = std::get_if<platform::CredentialError>(&written)) {
        return fail("Unable to save API token: " + error->description);
    }
    return {};
}

Result<std::string> read_api_token(platform::CredentialStore& store) {
    if (!store.can_open(token_service, token_user)) return fail(open_failed);
    auto read = store.read(token_service, token_user);
    if (auto* secret = std::get_if<std::string>(&read)) return std::move(*secret);
    return fail("Unable to read API token: " + std::get<platform::CredentialError>(read).description);
}

Result<std::optional<std::string>> read_api_token_if_unlocked(platform::CredentialStore& store) {
    if (!store.can_open(token_service, token_user)) return fail(open_failed);
    auto read = store.read_if_unlocked(token_service, token_user);
    if (auto* secret = std::get_if<std::string>(&read)) return std::optional<std::string>(std::move(*secret));
    const auto& error = std::get<platform::CredentialError>(read);
    if (error.kind == platform::CredentialFailure::Locked) return std::optional<std::string>();
    return fail("Unable to read API token: " + error.description);
}

bool api_token_missing(platform::CredentialStore& store) {
    if (!store.can_open(token_service, token_user)) return true;
    auto read = store.read(token_service, token_user);
    auto* secret = std::get_if<std::string>(&read);
    return secret == nullptr || wipe_and_judge_blank(*secret);
}

}  // namespace vorel
