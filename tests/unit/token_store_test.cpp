/*
 * Checks how the API token is saved to and read from the platform's credential store, using the
 * fake store in FakePlatform. The same stored state is examined through has_api_token,
 * api_token_missing and read_api_token, which treat blank text, a locked keyring and store
 * failures differently. Tests steer the fake by setting its fields between calls.
 */
#include <gtest/gtest.h>

#include "settings/token_store.hpp"
#include "support/fakes.hpp"

namespace vorel {
namespace {

using platform::CredentialError;
using platform::CredentialFailure;

TEST(TokenStore, FreshStore) {
    testing::FakePlatform p;
    // A missing entry is an ordinary "no" here, while read_api_token below reports it as an error.
    EXPECT_EQ(has_api_token(p.app).value(), false);
    EXPECT_TRUE(api_token_missing(p.credentials));
    auto read = read_api_token(p.credentials);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "Unable to read API token: No matching entry found in secure storage");
}

struct BlankCase {
    const char* token;
    bool has;
};

class TokenBlankness : public ::testing::TestWithParam<BlankCase> {};

TEST_P(TokenBlankness, StoredUnchangedAndJudgedByTrimmedText) {
    testing::FakePlatform p;
    ASSERT_TRUE(set_api_token(p.app, GetParam().token));
    EXPECT_EQ(has_api_token(p.app).value(), GetParam().has);
    EXPECT_EQ(api_token_missing(p.credentials), !GetParam().has);
    // Trimming serves only the yes-or-no answers; the text comes back with its outer spaces
    // intact.
    EXPECT_EQ(read_api_token(p.credentials).value(), GetParam().token);
}

// Unicode spaces such as U+3000 and U+00A0 count as blank, just like a tab. A space inside the
// text does not matter: "  tok en  " still counts as a token.
INSTANTIATE_TEST_SUITE_P(TokenStore, TokenBlankness,
                         ::testing::Values(BlankCase{"", false}, BlankCase{"   ", false},
                                           BlankCase{"\t\u3000\u2028\u00a0", false},
                                           BlankCase{"  tok en  ", true}, BlankCase{"\u200btok", true}));

// Asked as the overlay opens, on the UI thread: a keyring's unlock prompt
// there waited under the frozen screen with the program stopped.
TEST(TokenStore, ATokenInALockedKeyringIsThereWithoutAskingToUnlock) {
    testing::FakePlatform p;
    ASSERT_TRUE(set_api_token(p.app, "tok"));
    // Locked only after saving, so the save itself plays no part in the prompt count.
    p.credentials.locked = true;
    EXPECT_EQ(has_api_token(p.app).value(), true);
    // Must be checked before the read below, which is allowed to ask for the unlock.
    EXPECT_EQ(p.credentials.unlock_prompts, 0);
    EXPECT_EQ(read_api_token(p.credentials).value(), "tok") << "an upload still asks for it";
}

TEST(TokenStore, FailuresCarryTheStoresDescription) {
    testing::FakePlatform p;
    p.credentials.read_error = CredentialError{CredentialFailure::Other, "Couldn't access platform secure storage: down"};
    // has_api_token passes the store's description on unchanged, whereas read_api_token puts its
    // own prefix before it.
    EXPECT_EQ(has_api_token(p.app).error(), "Couldn't access platform secure storage: down");
    EXPECT_EQ(read_api_token(p.credentials).error(),
              "Unable to read API token: Couldn't access platform secure storage: down");
    // A store that cannot be read counts as having no token, although has_api_token reports the
    // same state as an error.
    EXPECT_TRUE(api_token_missing(p.credentials));

    p.credentials.write_error = CredentialError{CredentialFailure::Other, "Platform secure storage failure: no"};
    EXPECT_EQ(set_api_token(p.app, "x").error(), "Unable to save API token: Platform secure storage failure: no");

    // The read and write errors set above are still in place, so these results also show that a
    // failure to open comes first and has one fixed message without a prefix.
    p.credentials.openable = false;
    EXPECT_EQ(has_api_token(p.app).error(), "Unable to open secure storage entry.");
    EXPECT_EQ(set_api_token(p.app, "x").error(), "Unable to open secure storage entry.");
    EXPECT_EQ(read_api_token(p.credentials).error(), "Unable to open secure storage entry.");
    EXPECT_TRUE(api_token_missing(p.credentials));
}

TEST(TokenStore, OverwriteKeepsOnlyTheNewToken) {
    testing::FakePlatform p;
    ASSERT_TRUE(set_api_token(p.app, "first"));
    ASSERT_TRUE(set_api_token(p.app, "second"));
    EXPECT_EQ(read_api_token(p.credentials).value(), "second");
}

}  // namespace
}  // namespace vorel
