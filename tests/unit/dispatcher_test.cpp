#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "core/commands.hpp"
#include "support/fakes.hpp"

namespace vorel {
namespace {

struct Reply {
    bool ok = false;
    nlohmann::json value;
};

// Calls a command and waits for its one reply, whichever thread sends it.
Reply call(App& app, std::string_view name, const nlohmann::json& args) {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Reply> reply;
    int replies = 0;
    dispatch(app, name, args, [&](bool ok, std::string text) {
        std::lock_guard lock(m);
        ++replies;
        reply = Reply{ok, nlohmann::json::parse(text)};
        cv.notify_all();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return reply.has_value(); });
    EXPECT_EQ(replies, 1);
    return *reply;
}

struct DispatchCase {
    const char* name;
    const char* command;
    const char* args;
    bool ok;
    const char* expected;  // JSON of the reply value
};

class DispatchTable : public ::testing::TestWithParam<DispatchCase> {};

TEST_P(DispatchTable, RepliesAsExpected) {
    const auto& c = GetParam();
    testing::FakePlatform p;
    auto reply = call(p.app, c.command, nlohmann::json::parse(c.args));
    EXPECT_EQ(reply.ok, c.ok);
    EXPECT_EQ(reply.value, nlohmann::json::parse(c.expected)) << reply.value.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Dispatcher, DispatchTable,
    ::testing::Values(
        DispatchCase{"unknown", "no_such_command", "{}", false, R"("Command no_such_command not found")"},
        DispatchCase{"case_variant", "Has_Api_Token", "{}", false, R"("Command Has_Api_Token not found")"},
        DispatchCase{"missing_key", "set_api_token", "{}", false,
                     R"("invalid args `token` for command `set_api_token`: command set_api_token missing required key token")"},
        DispatchCase{"null_value", "set_api_token", R"({"token":null})", false,
                     R"("invalid args `token` for command `set_api_token`: invalid type: null, expected a string")"},
        DispatchCase{"number_value", "set_api_token", R"({"token":5})", false,
                     R"("invalid args `token` for command `set_api_token`: invalid type: integer `5`, expected a string")"},
        DispatchCase{"null_result", "set_api_token", R"({"token":"t","extra":[1,2]})", true, "null"},
        DispatchCase{"extra_keys_ignored", "has_api_token", R"({"unexpected":true})", true, "false"},
        DispatchCase{"args_null_for_no_arg_command", "has_api_token", "null", true, "false"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Dispatcher, ArgumentFailureLeavesStoreUntouched) {
    testing::FakePlatform p;
    (void)call(p.app, "set_api_token", nlohmann::json::parse(R"({"token":null})"));
    EXPECT_EQ(p.credentials.writes, 0);
    EXPECT_EQ(p.credentials.reads, 0);
}

}  // namespace
}  // namespace vorel
