#pragma once

#include <string>
#include <vector>

#include "cli/options.hpp"
#include "support/result.hpp"

namespace vorel::windows_backend {

// What --help prints.
std::string help_text();

// The options as the Linux program takes them: --name, --copy VALUE or
// --copy=VALUE, "--" ends the options. help is set for -h, --help and -?.
struct CommandLine {
    cli::ParsedOptions options;
    bool help = false;
};
Result<CommandLine> parse_command_line(const std::vector<std::string>& arguments);

}  // namespace vorel::windows_backend
