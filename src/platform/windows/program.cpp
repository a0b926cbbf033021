/*
 * Runs the command line program from the wide arguments to the exit status. The arguments become
 * UTF-8, are parsed and then interpreted as a request; an error in either step prints the usage
 * error and returns the usage status. Version and upload are carried out, while the actions that
 * need a window end in a message and status 1. An upload loads the saved settings, reports each
 * file as its outcome comes in, and then copies the last link.
 */
#include "platform/windows/program.hpp"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "cli/upload_files.hpp"
#include "platform/windows/command_line.hpp"
#include "platform/windows/credential_manager.hpp"
#include "platform/windows/known_folder_paths.hpp"
#include "platform/windows/wic_decoder.hpp"
#include "platform/windows/win32_clipboard.hpp"
#include "support/windows_text.hpp"

namespace vorel::windows_backend {
namespace {

// The length is passed, so null bytes do not cut the text. Flushing each time shows progress even
// when the output is redirected, and keeps the two streams in order.
void print_to(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

int run_upload(const cli::Request& request) {
    KnownFolderPathService paths;
    auto saved = cli::load_saved_settings(paths);
    if (!saved) {
        print_to(stderr, cli::stderr_line(saved.error()));
        return 1;
    }
    const DesktopSettings settings = std::move(saved).value();
    const std::string copy_format = cli::copy_format_for(request, settings);
    CredentialManagerStore credentials;
    WicDecoder decoder;
    const cli::UploadSetup setup{settings.apiBaseUrl, copy_format, credentials, decoder};
    // Successes go to stdout and failures to stderr, so a script can read the output without
    // filtering out errors.
    const auto report = cli::upload_files(request.files, setup, [](const cli::FileOutcome& outcome) {
        print_to(outcome.uploaded ? stdout : stderr,
                 outcome.uploaded ? cli::stdout_line(outcome) : cli::stderr_line(outcome));
    });
    // Keeps its default, which means success, when no file gave a link; exit_status then sees no
    // clipboard error.
    Status clipboard;
    if (report.last_link) {
        // The system keeps the text after this process ends.
        Win32Clipboard board;
        clipboard = board.write_text(*report.last_link);
        if (!clipboard) print_to(stderr, cli::stderr_line(clipboard.error()));
    }
    return cli::exit_status(report, clipboard);
}

}  // namespace

int run_program(int argc, wchar_t** argv) {
    // libcurl's global state must be set up before any thread exists.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Our texts are UTF-8 and lines end in "\n", as on every other system.
    SetConsoleOutputCP(CP_UTF8);
    // In text mode the C runtime would write each "\n" as "\r\n".
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);

    std::vector<std::string> arguments;
    // Starts at 1 because argv[0] is the program itself.
    for (int i = 1; i < argc; ++i) arguments.push_back(windows_text::to_utf8(argv[i]));
    auto parsed = parse_command_line(arguments);
    if (!parsed) {
        print_to(stderr, cli::usage_error_text(parsed.error()));
        return cli::exit_usage;
    }
    // Answered before the options are interpreted, so help wins over a combination that would be
    // refused there. A parse error still comes first: "--help --bogus" reports the unknown option.
    if (parsed->help) {
        print_to(stdout, help_text());
        return 0;
    }
    auto request = cli::interpret(parsed->options);
    if (!request) {
        print_to(stderr, cli::usage_error_text(request.error()));
        return cli::exit_usage;
    }
    switch (request->action) {
        case cli::Action::Version:
            print_to(stdout, cli::version_line() + "\n");
            return 0;
        case cli::Action::Upload:
            return run_upload(request.value());
        // Named one by one instead of under a default, so that a compiler which warns about
        // unhandled enumerators points here when an action is added.
        case cli::Action::Start:
        case cli::Action::Capture:
        case cli::Action::Settings:
            break;
    }
    print_to(stderr,
             cli::stderr_line("The windows of the program are not available in this build; use --upload."));
    return 1;
}

}  // namespace vorel::windows_backend
