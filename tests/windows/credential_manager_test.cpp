/*
 * Runs the credential store against the current user's real Windows Credential Manager, both
 * directly and through read_api_token and api_token_missing. The tests share one system entry,
 * named by token_service and token_user, so the fixture deletes it before and after each of them;
 * a token kept there under that name is lost by a run. Two tests go round the store, one with
 * CredReadW to check the stored form and one with CredWriteW to plant a blob that is not whole
 * UTF-16.
 */
#include <windows.h>

#include <wincred.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/windows/credential_manager.hpp"
#include "settings/token_store.hpp"

namespace vorel {
namespace {

using windows_backend::credential_target;
using windows_backend::CredentialManagerStore;

// Each test starts without the entry, as on a fresh system.
class CredentialManager : public ::testing::Test {
protected:
    void SetUp() override { remove_entry(); }
    void TearDown() override { remove_entry(); }
    static void remove_entry() {
        // The result is ignored because the entry is often absent here, and the call then just
        // fails.
        CredDeleteW(credential_target(token_service, token_user).c_str(), CRED_TYPE_GENERIC, 0);
    }

    CredentialManagerStore store;
};

TEST_F(CredentialManager, MissingEntryIsToldApart) {
    auto read = store.read(token_service, token_user);
    const auto* error = std::get_if<platform::CredentialError>(&read);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->kind, platform::CredentialFailure::NoEntry);
    EXPECT_EQ(error->description, "No matching entry found in secure storage");

    const auto token = read_api_token(store);
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(token.error(), "Unable to read API token: No matching entry found in secure storage");
    EXPECT_TRUE(api_token_missing(store));
}

TEST_F(CredentialManager, SecretsComeBackExactlyAndTheLastWriteWins) {
    // Nothing is deleted between turns, so each write after the first has to replace a longer or
    // shorter secret. The run of x is exactly at the limit.
    for (const std::string& secret : std::vector<std::string>{
             "tok-1", "  spaced token\t", "\xc3\xa9t\xc3\xa9 \xe4\xbb\xa4\xe7\x89\x8c \xf0\x9f\x94\x91",
             std::string(windows_backend::max_secret_units, 'x'), ""}) {
        auto written = store.write(token_service, token_user, secret);
        ASSERT_TRUE(std::holds_alternative<std::monostate>(written))
            << std::get<platform::CredentialError>(written).description;
        const auto token = read_api_token(store);
        ASSERT_TRUE(token.ok()) << token.error();
        EXPECT_EQ(token.value(), secret);
        // A blank token counts as missing although reading it succeeds: "" gives true, while the
        // spaced token gives false and keeps its blanks.
        EXPECT_EQ(api_token_missing(store), secret.find_first_not_of(" \t") == std::string::npos);
    }
}

TEST_F(CredentialManager, EntryIsAGenericCredentialOfTheUserWithTheTokenAsUtf16) {
    ASSERT_TRUE(std::holds_alternative<std::monostate>(store.write(token_service, token_user, "ab\xc3\xa9")));
    CREDENTIALW* raw = nullptr;
    // The target is spelled out instead of built with credential_target, so a changed name, which
    // would orphan saved tokens, fails here.
    ASSERT_TRUE(CredReadW(L"api-token.Vorel-screenshot", CRED_TYPE_GENERIC, 0, &raw));
    EXPECT_EQ(std::wstring(raw->UserName), L"api-token");
    // Three UTF-16 units of two bytes make 6, so no terminator is stored and the text below needs
    // its explicit length of 3.
    ASSERT_EQ(raw->CredentialBlobSize, 6u);
    EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(raw->CredentialBlob), 3), L"ab\u00e9");
    CredFree(raw);
}

TEST_F(CredentialManager, OverLongTokenIsRefusedWithAClearMessageAndTheOldOneStays) {
    ASSERT_TRUE(std::holds_alternative<std::monostate>(store.write(token_service, token_user, "old")));
    struct Case {
        const char* what;
        std::string secret;
    };
    // 1281 code units: as ASCII, and as 640 characters outside the BMP (two units each) plus one.
    std::string astral;
    // A limit counted in characters would see only 641 here and let the token through.
    for (int i = 0; i < 640; ++i) astral += "\xf0\x9f\x94\x91";
    for (const auto& c : {Case{"ascii", std::string(windows_backend::max_secret_units + 1, 'x')},
                          Case{"surrogate pairs", astral + "x"}}) {
        auto written = store.write(token_service, token_user, c.secret);
        const auto* error = std::get_if<platform::CredentialError>(&written);
        ASSERT_NE(error, nullptr) << c.what;
        EXPECT_EQ(error->description, "Attribute 'password' is longer than platform limit of 1280 chars")
            << c.what;
    }
    const auto token = read_api_token(store);
    ASSERT_TRUE(token.ok());
    EXPECT_EQ(token.value(), "old");
}

TEST_F(CredentialManager, StoredBytesThatAreNoTextAreReportedAsSuch) {
    std::wstring target = credential_target(token_service, token_user);
    std::wstring user = L"api-token";
    // Three bytes cannot be split into two-byte units.
    BYTE odd[3] = {'a', 0, 'b'};
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target.data();
    credential.UserName = user.data();
    credential.CredentialBlobSize = sizeof odd;
    credential.CredentialBlob = odd;
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    ASSERT_TRUE(CredWriteW(&credential, 0));

    const auto token = read_api_token(store);
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(token.error(), "Unable to read API token: Data is not UTF-8 encoded");
    // An entry that exists but cannot be read counts as missing too.
    EXPECT_TRUE(api_token_missing(store));
}

}  // namespace
}  // namespace vorel
