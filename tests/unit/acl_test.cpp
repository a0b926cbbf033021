/*
 * Checks which window may run which operation, in two ways. A table asks the decision function
 * directly, and a second test sends calls through handle_page_call with a fake platform and a
 * shell that records what it is told to run. The table pins the answers, while the second test
 * shows that a refusal stops the call before the shell and comes back to the page as an error.
 */
#include <gtest/gtest.h>

#include "core/acl.hpp"
#include "core/page_calls.hpp"
#include "support/fakes.hpp"

namespace vorel {
namespace {

struct AclCase {
    const char* label;
    const char* operation;
    bool allowed;
};

class AclTable : public ::testing::TestWithParam<AclCase> {};

TEST_P(AclTable, Decides) {
    EXPECT_EQ(shell_operation_allowed(GetParam().label, GetParam().operation), GetParam().allowed);
}

// `Event|listen` differs from an allowed row only in its capital letter, so names are matched
// exactly. The window group is split: asking is_visible passes while show and hide are refused.
INSTANTIATE_TEST_SUITE_P(
    Acl, AclTable,
    ::testing::Values(AclCase{"main", "event|listen", true}, AclCase{"capture", "event|unlisten", true},
                      AclCase{"capture", "dialog|save", true}, AclCase{"main", "app|version", true},
                      AclCase{"main", "window|is_visible", true},
                      AclCase{"main", "window|internal_toggle_maximize", true},
                      AclCase{"main", "window|show", false}, AclCase{"main", "window|hide", false},
                      AclCase{"main", "window|set_position", false}, AclCase{"main", "window|set_size", false},
                      AclCase{"main", "window|close", false}, AclCase{"main", "window|create", false},
                      AclCase{"main", "dialog|open", false}, AclCase{"main", "dialog|message", false},
                      AclCase{"main", "fs|read_file", false}, AclCase{"main", "shell|open", false},
                      AclCase{"main", "http|fetch", false}, AclCase{"main", "menu|new", false},
                      AclCase{"main", "Event|listen", false},
                      // Only the program's two windows hold the capability.
                      AclCase{"other", "event|listen", false}, AclCase{"", "app|version", false}));

// Answers each operation with `null`, so a reply of `ok null` can be traced to the shell.
class RecordingShell final : public platform::PageShell {
public:
    void run_operation(std::string_view, std::string_view operation, const nlohmann::json&,
                       platform::ReplyFn reply) override {
        ran.emplace_back(operation);
        reply(true, "null");
    }
    std::vector<std::string> ran;
};

TEST(PageCalls, RefusedOperationsNeverReachTheShell) {
    testing::FakePlatform p;
    RecordingShell shell;
    std::string reply;
    handle_page_call(p.app, shell, "main", "window|show", nlohmann::json::object(),
                     [&](bool ok, std::string text) { reply = (ok ? "ok " : "err ") + text; });
    EXPECT_EQ(reply, R"(err "Command window|show not allowed by ACL")");
    EXPECT_TRUE(shell.ran.empty());

    handle_page_call(p.app, shell, "capture", "event|listen", nlohmann::json::object(),
                     [&](bool ok, std::string text) { reply = (ok ? "ok " : "err ") + text; });
    EXPECT_EQ(reply, "ok null");
    // The same shell served both calls, so a list of one entry also proves that window|show left
    // no trace.
    EXPECT_EQ(shell.ran, std::vector<std::string>{"event|listen"});

    // Names without a group are the program's commands, open to both windows.
    handle_page_call(p.app, shell, "capture", "has_api_token", nlohmann::json::object(),
                     [&](bool ok, std::string text) { reply = (ok ? "ok " : "err ") + text; });
    // `false` cannot have come from the shell, which replies `null`; the program answered this one
    // itself.
    EXPECT_EQ(reply, "ok false");
}

}  // namespace
}  // namespace vorel
