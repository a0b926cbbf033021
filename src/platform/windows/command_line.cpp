/*
 * Turns the program's arguments into a CommandLine in one pass from left to right, and supplies
 * the usage text. Switches without a value are looked up in a table of member pointers, while
 * help, --copy and the "--" separator are handled before that lookup. The first argument that fits
 * nowhere ends the parse with an error, so a caller gets either the complete result or a message.
 * Whether the options make sense together is not checked here.
 */
#include "platform/windows/command_line.hpp"

#include <array>
#include <utility>

namespace vorel::windows_backend {
namespace {

struct Flag {
    std::string_view name;
    bool cli::ParsedOptions::*field;
};

// A further switch without a value needs only a row here, since the parser sets whichever member
// the row points to.
constexpr std::array<Flag, 4> flags{{
    {"--capture", &cli::ParsedOptions::capture},
    {"--settings", &cli::ParsedOptions::settings},
    {"--upload", &cli::ParsedOptions::upload},
    {"--version", &cli::ParsedOptions::version},
}};

}  // namespace

std::string help_text() {
    return "Usage:\n"
           "  vorel-uploader [OPTION…] [FILE…]\n"
           "\n"
           "Capture a region of the screen and upload it to your own image host.\n"
           "\n"
           "Options:\n"
           "  -h, --help             Show help options\n"
           "  --upload               Upload each FILE, print one link per file and put the last one on the "
           "clipboard\n"
           "  --copy=url|markdown    With --upload: the URL or the Markdown (default: the format chosen in "
           "the "
           "settings)\n"
           "  --version              Show the program's name and version\n"
           "\n"
           "The capture overlay, the tray and the main window are not available in this build.\n";
}

Result<CommandLine> parse_command_line(const std::vector<std::string>& arguments) {
    CommandLine out;
    bool options_end = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // A lone "-" is an operand, and after "--" so is everything else: "-- --upload" yields the
        // operand "--upload".
        if (options_end || argument == "-" || !argument.starts_with("-")) {
            out.options.operands.push_back(argument);
            continue;
        }
        if (argument == "--") {
            options_end = true;
            continue;
        }
        if (argument == "-h" || argument == "--help" || argument == "-?") {
            out.help = true;
            continue;
        }
        if (argument == "--copy") {
            if (i + 1 >= arguments.size()) return fail("Missing argument for --copy");
            // The next argument is taken whatever it looks like, and the increment keeps the loop
            // from seeing it again: "--copy --upload" sets copy to "--upload" and leaves the
            // upload switch off.
            out.options.copy = arguments[++i];
            continue;
        }
        if (argument.starts_with("--copy=")) {
            // 7 is the length of "--copy=", so "--copy=url" gives "url" and "--copy=" gives an
            // empty value.
            out.options.copy = argument.substr(7);
            continue;
        }
        bool known = false;
        for (const auto& flag : flags) {
            if (argument == flag.name) {
                out.options.*flag.field = true;
                known = true;
            }
        }
        if (!known) return fail("Unknown option " + argument);
    }
    return out;
}

}  // namespace vorel::windows_backend
