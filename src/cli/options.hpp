#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace vorel::cli {

inline constexpr std::string_view program_name = "vorel-uploader";
// Wrong options or a wrong combination of them, as for every command-line tool.
inline constexpr int exit_usage = 2;

// What the option parser found, before the combination is checked.
struct ParsedOptions {
    bool capture = false;
    bool settings = false;
    bool upload = false;
    bool version = false;
    std::optional<std::string> copy;
    std::vector<std::string> operands;  // arguments that are not options
};

enum class Action {
    Start,     // no option: start, or show the running program's main window
    Capture,   // open the capture overlay
    Settings,  // show the main window
    Upload,    // upload files from this process
    Version,
};

struct Request {
    Action action = Action::Start;
    std::vector<std::string> files;          // Upload only
    std::optional<std::string> copy_format;  // "url" or "markdown"; absent: the saved default
};

// The request the options make, or the usage message when they make none.
Result<Request> interpret(const ParsedOptions& options);

// "Vorel Screenshot Uploader 0.1.1"
std::string version_line();

// What a usage error prints on standard error, line ends included.
std::string usage_error_text(std::string_view message);

}  // namespace vorel::cli
