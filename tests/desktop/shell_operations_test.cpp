/*
 * Checks the shell's permission table from both sides, through shell_operation_allowed. One test
 * runs a fixed list of window label, operation and expected answer, so that a grant that is too
 * wide shows up as well as a missing one. The other gathers the operation names written in the
 * bridge script and the page sources, then requires each to be granted to both windows. The names
 * are found by scanning text, not by running a page, so an operation name assembled at run time
 * would go unnoticed.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "app/acl.hpp"
#include "platform/linux/glib/gtk_event_loop.hpp"
#include "platform/linux/shell/bridge_runtime.hpp"
#include "platform/linux/shell/webkit_shell.hpp"

namespace vorel {
namespace {

// The grant is the real shell's table: no window is made, no page loaded.
class ShellOperations : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display"; }
    void SetUp() override {
        loop = std::make_unique<linux_backend::GtkEventLoop>();
        shell = std::make_unique<linux_backend::WebKitShell>(*loop);
    }
    // The shell is built on a reference to this loop, so the loop is declared first: members are
    // destroyed in reverse order, and the shell goes before it.
    std::unique_ptr<linux_backend::GtkEventLoop> loop;
    std::unique_ptr<linux_backend::WebKitShell> shell;
};

struct AclCase {
    const char* label;
    const char* operation;
    bool allowed;
};

TEST_F(ShellOperations, GrantedExactlyWhatTheShellImplementsToOurTwoWindows) {
    const AclCase cases[] = {{"main", "event|listen", true},
                             {"capture", "event|unlisten", true},
                             {"capture", "dialog|save", true},
                             {"main", "app|version", true},
                             {"main", "window|is_visible", true},
                             {"main", "window|internal_toggle_maximize", true},
                             // What the core alone may do with windows, and what no page may do at all.
                             {"main", "window|show", false},
                             {"main", "window|hide", false},
                             {"main", "window|set_position", false},
                             {"main", "window|set_size", false},
                             {"main", "window|close", false},
                             {"main", "window|create", false},
                             {"main", "dialog|open", false},
                             {"main", "dialog|message", false},
                             {"main", "fs|read_file", false},
                             {"main", "shell|open", false},
                             {"main", "http|fetch", false},
                             {"main", "menu|new", false},
                             {"main", "Event|listen", false},
                             // Granted once, never implemented: a grant must not outlive its operation.
                             {"main", "tray|set_icon", false},
                             {"main", "menu|popup", false},
                             {"main", "path|resolve", false},
                             // Only the program's two windows hold the capability.
                             {"other", "event|listen", false},
                             {"", "app|version", false}};
    for (const auto& c : cases) {
        // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed
        // label and operation tell which row failed.
        EXPECT_EQ(shell_operation_allowed(c.label, c.operation, *shell), c.allowed)
            << c.label << " " << c.operation;
    }
}

// A file that cannot be opened gives an empty string, not an error, so it would add no operations
// to the scan.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Every "group|operation" the page's runtime or the page's own code calls.
std::set<std::string> operations_called_in(const std::string& text) {
    // The name must fill the whole literal: 'event|listen' matches, while 'has_api_token' has no
    // bar and is passed over. The two quotes are not checked against each other.
    static const std::regex quoted(R"re(["'`]([a-z-]+\|[a-z_]+)["'`])re");
    std::set<std::string> out;
    // Group 1 is the name without its quotes; the set folds repeated calls into one entry.
    for (std::sregex_iterator it(text.begin(), text.end(), quoted), end; it != end; ++it)
        out.insert((*it)[1]);
    return out;
}

TEST_F(ShellOperations, EveryOperationThePagesCallIsGranted) {
    auto called = operations_called_in(linux_backend::bridge_runtime_script("main", "nonce"));
    const std::filesystem::path page_sources = std::filesystem::path(VOREL_SOURCE_DIR) / "ui" / "src";
    // Only the top level of the directory is read; sources in subdirectories are not scanned.
    for (const auto& entry : std::filesystem::directory_iterator(page_sources)) {
        const auto name = entry.path().filename().string();
        // The extension is just the last suffix, so "a.test.ts" also counts as ".ts" and needs the
        // second check to be left out.
        if (entry.path().extension() != ".ts" || name.find(".test.") != std::string::npos) continue;
        called.merge(operations_called_in(read_text(entry.path())));
    }
    // The runtime's listen, unlisten and saveDialog, and the page's own emit at least.
    for (const char* expected : {"event|listen", "event|unlisten", "dialog|save", "event|emit"}) {
        // Without this check a pattern that stopped matching would leave the set empty, and the
        // loop below would pass having tested nothing.
        EXPECT_EQ(called.count(expected), 1U) << expected << " no longer found: is the scan still right?";
    }
    for (const auto& operation : called) {
        EXPECT_TRUE(shell_operation_allowed("main", operation, *shell)) << operation;
        EXPECT_TRUE(shell_operation_allowed("capture", operation, *shell)) << operation;
    }
}

}  // namespace
}  // namespace vorel
