/*
 * Sends page calls through handle_page_call with a shell that records what it is asked to run. A
 * refused operation must answer with an error and leave the record empty, an allowed one must
 * reach the shell, and a program command is answered without it.
 */
#include <gtest/gtest.h>

#include "app/page_calls.hpp"
#include "support/fakes.hpp"

namespace vorel {
namespace {

// A shell that has event|listen alone, and records what reaches it.
class RecordingShell final : public platform::PageShell {
public:
    // Claims a single operation, so any other name that arrived in ran would have got past this
    // answer.
    [[nodiscard]] bool implements(std::string_view operation) const override { return operation == "event|listen"; }
    void run_operation(const platform::PageCaller&, std::string_view operation, const nlohmann::json&,
                       platform::ReplyFn reply) override {
        ran.emplace_back(operation);
        // The reply text is JSON, which is why the refusal below is expected inside its own
        // quotes.
        reply(true, "null");
    }
    std::vector<std::string> ran;
};

TEST(PageCalls, RefusedOperationsNeverReachTheShell) {
    testing::FakePlatform p;
    RecordingShell shell;
    std::string reply;
    handle_page_call(p.app, shell, {"main", "main"}, "window|show", nlohmann::json::object(),
                     [&](bool ok, std::string text) { reply = (ok ? "ok " : "err ") + text; });
    EXPECT_EQ(reply, R"(err "Command window|show not allowed by ACL")");
    EXPECT_TRUE(shell.ran.empty());

    handle_page_call(p.app, shell, {"capture", "capture"}, "event|listen", nlohmann::json::object(),
                     [&](bool ok, std::string text) { reply = (ok ? "ok " : "err ") + text; });
    EXPECT_EQ(reply, "ok null");
    EXPECT_EQ(shell.ran, std::vector<std::string>{"event|listen"});

    // Names without a group are the program's commands, open to both windows.
    handle_page_call(p.app, shell, {"capture", "capture"}, "has_api_token", nlohmann::json::object(),
                     [&](bool ok, std::string text) { reply = (ok ? "ok " : "err ") + text; });
    // The fake platform starts without a stored token, hence false.
    EXPECT_EQ(reply, "ok false");
}

}  // namespace
}  // namespace vorel
