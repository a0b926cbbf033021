/*
 * Reads and writes secrets as generic credentials of the Windows Credential Manager, converting
 * between the callers' UTF-8 and the stored UTF-16. Reading and writing build the target name in
 * the same way, so what was written for a service and user is found again for that pair.
 * Conversion of the secret is strict in both directions: malformed text becomes an error instead
 * of an altered secret. The local UTF-16 copies of a secret are wiped before the methods return.
 */
#include "platform/windows/credential_manager.hpp"

#include <windows.h>

#include <wincred.h>

#include <cstring>
#include <memory>
#include <vector>

#include "support/file_io.hpp"
#include "support/windows_text.hpp"

namespace vorel::windows_backend {
namespace {

using platform::CredentialError;
using platform::CredentialFailure;

// Lets unique_ptr give back the block that CredReadW allocates, which has to go through CredFree
// and not delete.
struct CredentialFree {
    void operator()(CREDENTIALW* c) const { CredFree(c); }
};

// NoEntry stays apart from Other so that a caller can tell an absent secret from a store that
// failed.
CredentialError store_error(DWORD code) {
    if (code == ERROR_NOT_FOUND)
        return {CredentialFailure::NoEntry, "No matching entry found in secure storage"};
    const std::string text = windows_text::system_error_text(code);
    // No logon session: the store itself cannot be reached (a service account, say).
    if (code == ERROR_NO_SUCH_LOGON_SESSION) {
        return {CredentialFailure::Other, "Couldn't access platform secure storage: " + text};
    }
    return {CredentialFailure::Other, "Platform secure storage failure: " + text};
}

CredentialError not_text() {
    return {CredentialFailure::Other, "Data is not UTF-8 encoded"};
}

// UTF-8 in, UTF-16 out, refusing what is not UTF-8 instead of replacing it.
bool strict_to_wide(std::string_view utf8, std::wstring& out) {
    out.clear();
    // The conversion call returns 0 for empty input just as it does for an error, so empty text is
    // settled first.
    if (utf8.empty()) return true;
    const int size = static_cast<int>(utf8.size());
    // Without a buffer the call only validates and measures: the two bytes of "é" count as one
    // unit. The second call then fills exactly that many units, with no terminator because the
    // input length is given.
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, nullptr, 0);
    if (length <= 0) return false;
    out.resize(static_cast<std::size_t>(length));
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, out.data(), length);
    return true;
}

// The way back. An unpaired surrogate makes this return false, where without WC_ERR_INVALID_CHARS
// it would turn into a replacement character.
bool strict_to_utf8(std::wstring_view wide, std::string& out) {
    out.clear();
    if (wide.empty()) return true;
    const int size = static_cast<int>(wide.size());
    const int length =
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), size, nullptr, 0, nullptr, nullptr);
    if (length <= 0) return false;
    out.resize(static_cast<std::size_t>(length));
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), size, out.data(), length, nullptr,
                        nullptr);
    return true;
}

}  // namespace

// User "alice" and service "uploads" give "alice.uploads". A change to the order or the dot would
// leave the entries already stored unreachable.
std::wstring credential_target(std::string_view service, std::string_view user) {
    return windows_text::to_wide(user) + L"." + windows_text::to_wide(service);
}

bool CredentialManagerStore::can_open(std::string_view service, std::string_view user) {
    // The system reads the target as a null-terminated string, so an embedded null would cut the
    // name short and different pairs could land on the same entry.
    return !service.empty() && !user.empty() && service.find('\0') == std::string_view::npos &&
           user.find('\0') == std::string_view::npos;
}

std::variant<std::string, CredentialError> CredentialManagerStore::read(std::string_view service,
                                                                        std::string_view user) {
    const std::wstring target = credential_target(service, user);
    CREDENTIALW* raw = nullptr;
    if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &raw)) return store_error(GetLastError());
    const std::unique_ptr<CREDENTIALW, CredentialFree> credential(raw);
    const DWORD size = credential->CredentialBlobSize;
    // Someone else's tool may have stored bytes that are no UTF-16 text.
    if (size % 2 != 0) return not_text();
    // The blob is counted in bytes and carries no terminator: 10 bytes make 5 units.
    std::wstring wide(size / 2, L'\0');
    if (size != 0) std::memcpy(wide.data(), credential->CredentialBlob, size);
    std::string secret;
    // The result is kept rather than tested at once, so that the wide copy is wiped on failure
    // too.
    const bool converted = strict_to_utf8(wide, secret);
    wipe_secret(wide.data(), wide.size() * sizeof(wchar_t));
    if (!converted) return not_text();
    return secret;
}

std::variant<std::monostate, CredentialError> CredentialManagerStore::write(std::string_view service,
                                                                            std::string_view user,
                                                                            std::string_view secret) {
    std::wstring wide;
    if (!strict_to_wide(secret, wide)) {
        return CredentialError{CredentialFailure::Other, "Attribute password is invalid: not UTF-8 text"};
    }
    // The system's limit, checked here so that the message says which one.
    if (wide.size() > max_secret_units) {
        wipe_secret(wide.data(), wide.size() * sizeof(wchar_t));
        return CredentialError{CredentialFailure::Other,
                               "Attribute 'password' is longer than platform limit of " +
                                   std::to_string(max_secret_units) + " chars"};
    }
    // The credential only points into these strings and into the wide secret, so all of them must
    // live until CredWriteW has returned.
    std::wstring target = credential_target(service, user);
    std::wstring user_name = windows_text::to_wide(user);
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target.data();
    credential.UserName = user_name.data();
    credential.CredentialBlobSize = static_cast<DWORD>(wide.size() * sizeof(wchar_t));
    credential.CredentialBlob = reinterpret_cast<BYTE*>(wide.data());
    // Roams with the profile, as the settings folder does.
    credential.Persist = CRED_PERSIST_ENTERPRISE;
    // An entry that already exists under this target and type is replaced.
    const BOOL written = CredWriteW(&credential, 0);
    // Fetched before the wipe, since a later call may overwrite the thread's last error.
    const DWORD code = GetLastError();
    wipe_secret(wide.data(), wide.size() * sizeof(wchar_t));
    if (!written) return store_error(code);
    return std::monostate{};
}

}  // namespace vorel::windows_backend
