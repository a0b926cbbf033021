/*
 * Turns the parsed options into one request, or into a usage message for the first rule they
 * break, and builds the version and usage texts. The rules run in a fixed order: conflicting
 * actions, then --copy, then operands. The later steps rely on the earlier ones.
 */
#include "cli/options.hpp"

#include <array>
#include <utility>

#include "core/identity.hpp"

namespace vorel::cli {

Result<Request> interpret(const ParsedOptions& options) {
    const std::array<std::pair<bool, std::string_view>, 4> actions{{
        {options.capture, "--capture"},
        {options.settings, "--settings"},
        {options.upload, "--upload"},
        {options.version, "--version"},
    }};
    // Holds the action already found, so a second one can be reported with it. Names follow the
    // table's order: "--version --capture" still yields "Options --capture and --version cannot be
    // used together."
    std::string first;
    for (const auto& [given, name] : actions) {
        if (!given) continue;
        if (!first.empty()) {
            return fail("Options " + first + " and " + std::string(name) + " cannot be used together.");
        }
        first = name;
    }

    Request request;
    if (options.copy) {
        if (!options.upload) return fail("Option --copy is only valid with --upload.");
        if (*options.copy != "url" && *options.copy != "markdown") {
            return fail("Option --copy takes url or markdown, not \"" + *options.copy + "\".");
        }
        request.copy_format = *options.copy;
    }
    if (options.upload) {
        if (options.operands.empty()) return fail("Option --upload needs at least one file.");
        request.action = Action::Upload;
        request.files = options.operands;
        return request;
    }
    // Uploads have returned by now, so an operand here belongs to no action.
    if (!options.operands.empty()) return fail("Unexpected argument: " + options.operands.front());
    // At most one of these three flags is set, so their order does not matter; with none, the
    // action stays Start.
    if (options.capture) request.action = Action::Capture;
    if (options.settings) request.action = Action::Settings;
    if (options.version) request.action = Action::Version;
    return request;
}

std::string version_line() {
    return std::string(identity::product_name) + " " + std::string(identity::version);
}

std::string usage_error_text(std::string_view message) {
    const std::string name(program_name);
    return name + ": " + std::string(message) + "\nRun '" + name +
           " --help' to see a full list of available command line options.\n";
}

}  // namespace vorel::cli
