#pragma once

#include <string>
#include <vector>

#include "cli/options.hpp"
#include "support/result.hpp"

namespace vorel::linux_backend {

enum class HelpOption {
    Answer,  // --help prints the help and ends the process with status 0
    Refuse,  // a command line handed over by another process: --help is just unknown here
};

// The arguments after the program's name, through the GLib option parser.
// Fails with the parser's message ("Unknown option --x").
Result<cli::ParsedOptions> parse_command_line(const std::vector<std::string>& arguments, HelpOption help);

}  // namespace vorel::linux_backend
