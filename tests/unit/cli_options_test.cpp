#include <gtest/gtest.h>

#include "cli/options.hpp"
#include "core/identity.hpp"

namespace vorel::cli {
namespace {

struct Case {
    const char* name;
    ParsedOptions given;
    // Either the request...
    Action action = Action::Start;
    std::vector<std::string> files;
    std::optional<std::string> copy_format;
    // ...or the usage message.
    const char* message = nullptr;
};

ParsedOptions with(bool capture, bool settings, bool upload, bool version, std::optional<std::string> copy = {},
                   std::vector<std::string> operands = {}) {
    return ParsedOptions{capture, settings, upload, version, std::move(copy), std::move(operands)};
}

TEST(CliOptions, EachCommandLineMakesOneRequestOrOneMessage) {
    const std::vector<Case> cases{
        {"nothing", with(false, false, false, false), Action::Start},
        {"capture", with(true, false, false, false), Action::Capture},
        {"settings", with(false, true, false, false), Action::Settings},
        {"version", with(false, false, false, true), Action::Version},
        {"upload", with(false, false, true, false, {}, {"a.png", "b.jpg"}), Action::Upload, {"a.png", "b.jpg"}},
        {"upload markdown", with(false, false, true, false, "markdown", {"a.png"}), Action::Upload, {"a.png"},
         "markdown"},
        {"upload url", with(false, false, true, false, "url", {"a.png"}), Action::Upload, {"a.png"}, "url"},
        {"upload nothing", with(false, false, true, false), {}, {}, {}, "Option --upload needs at least one file."},
        {"copy alone", with(false, false, false, false, "url"), {}, {}, {},
         "Option --copy is only valid with --upload."},
        {"copy with capture", with(true, false, false, false, "url"), {}, {}, {},
         "Option --copy is only valid with --upload."},
        // Only the two exact words: the page's rule ("Markdown" copies the URL) would surprise here.
        {"copy spelled otherwise", with(false, false, true, false, "Markdown", {"a.png"}), {}, {}, {},
         "Option --copy takes url or markdown, not \"Markdown\"."},
        {"copy empty", with(false, false, true, false, "", {"a.png"}), {}, {}, {},
         "Option --copy takes url or markdown, not \"\"."},
        {"two actions", with(true, true, false, false), {}, {}, {},
         "Options --capture and --settings cannot be used together."},
        {"upload and version", with(false, false, true, true, {}, {"a.png"}), {}, {}, {},
         "Options --upload and --version cannot be used together."},
        {"operand without upload", with(false, false, false, false, {}, {"a.png"}), {}, {}, {},
         "Unexpected argument: a.png"},
        {"operand with capture", with(true, false, false, false, {}, {"x"}), {}, {}, {}, "Unexpected argument: x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = interpret(c.given);
        if (c.message != nullptr) {
            ASSERT_FALSE(request);
            EXPECT_EQ(request.error(), c.message);
            continue;
        }
        ASSERT_TRUE(request) << request.error();
        EXPECT_EQ(request->action, c.action);
        EXPECT_EQ(request->files, c.files);
        EXPECT_EQ(request->copy_format, c.copy_format);
    }
}

TEST(CliOptions, UsageErrorPointsToHelp) {
    EXPECT_EQ(usage_error_text("Unknown option --x"),
              "vorel-uploader: Unknown option --x\n"
              "Run 'vorel-uploader --help' to see a full list of available command line options.\n");
    EXPECT_EQ(version_line(), "Vorel Screenshot Uploader " + std::string(identity::version));
}

}  // namespace
}  // namespace vorel::cli
