/*
 * Runs parse_page_message over a table of messages and page addresses. A call is taken when the
 * message is a well-formed object within the size limit, with the expected nonce, a usable id and
 * a command in text, and the page belongs to the given origin; otherwise the result is empty.
 * Accepted cases all carry id 7 and get_settings, so one test body checks them all.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "platform/linux/shell/page_message.hpp"
#include "support/named_cases.hpp"

namespace vorel::linux_backend {
namespace {

using vorel::testing::PrintTo;

constexpr std::string_view nonce = "n0nce";
constexpr std::string_view app = "vorel://app";
constexpr std::string_view dev = "http://localhost:1420";
// Used where the page address alone decides the outcome.
const std::string good = R"({"nonce":"n0nce","id":7,"cmd":"get_settings","args":{"a":1}})";

struct MessageCase {
    const char* name;
    std::string text;
    std::string page_uri;
    std::string_view origin;
    // Whether a call must come back; when false, the test ends after checking that none did.
    bool answered;
};

class PageMessages : public ::testing::TestWithParam<MessageCase> {};

TEST_P(PageMessages, OnlyOurRuntimesCallsAreTaken) {
    const auto& c = GetParam();
    const auto call = parse_page_message(c.text, nonce, c.page_uri, c.origin);
    ASSERT_EQ(call.has_value(), c.answered);
    if (!call) return;
    EXPECT_EQ(call->id, 7u);
    EXPECT_EQ(call->command, "get_settings");
}

INSTANTIATE_TEST_SUITE_P(
    Table, PageMessages,
    ::testing::Values(
        MessageCase{"our page", good, "vorel://app/index.html", app, true},
        // A dev build's page comes from the dev server, and its calls count.
        MessageCase{"the dev server's page in a dev build", good, "http://localhost:1420/", dev, true},
        MessageCase{"the dev server's page in a release build", good, "http://localhost:1420/", app, false},
        MessageCase{"another host of our scheme", good, "vorel://application/index.html", app, false},
        MessageCase{"another port", good, "http://localhost:14200/", dev, false},
        MessageCase{"no page address", good, "", app, false},
        MessageCase{"wrong nonce", R"({"nonce":"other","id":7,"cmd":"get_settings"})", "vorel://app/", app, false},
        MessageCase{"no nonce", R"({"id":7,"cmd":"get_settings"})", "vorel://app/", app, false},
        MessageCase{"malformed JSON", R"({"nonce":"n0nce","id":7,"cmd":)", "vorel://app/", app, false},
        MessageCase{"not an object", R"(["n0nce",7,"get_settings"])", "vorel://app/", app, false},
        MessageCase{"negative id", R"({"nonce":"n0nce","id":-7,"cmd":"get_settings"})", "vorel://app/", app, false},
        MessageCase{"command not text", R"({"nonce":"n0nce","id":7,"cmd":5})", "vorel://app/", app, false},
        MessageCase{"no arguments", R"({"nonce":"n0nce","id":7,"cmd":"get_settings"})", "vorel://app/", app, true},
        MessageCase{"oversized",
                    R"({"nonce":"n0nce","id":7,"cmd":"get_settings","args":{"pad":")" +
                        std::string(max_page_message_bytes, 'x') + R"("}})",
                    "vorel://app/", app, false}),
    [](const auto& info) {
        // GoogleTest allows letters, digits and underscores here, so other characters become
        // underscores: "no nonce" turns into no_nonce. Two names must not become the same.
        std::string name = info.param.name;
        for (auto& ch : name) {
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return name;
    });

}  // namespace
}  // namespace vorel::linux_backend
