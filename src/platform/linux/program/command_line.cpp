/*
 * Turns a list of arguments into ParsedOptions with GLib's option parser, working on its own copy
 * of the strings. The parser writes into local variables through their addresses, and the caller
 * sees their values only when the whole parse succeeded. Just the syntax is judged here: which
 * options go together, and what word follows --copy, is passed on unchecked.
 */
#include "platform/linux/program/command_line.hpp"

#include <glib.h>

#include "core/identity.hpp"
#include "platform/linux/glib/gobject_ptr.hpp"

namespace vorel::linux_backend {
namespace {

struct ContextFree {
    void operator()(GOptionContext* c) const { g_option_context_free(c); }
};

}  // namespace

Result<cli::ParsedOptions> parse_command_line(const std::vector<std::string>& arguments, HelpOption help) {
    gboolean capture = FALSE;
    gboolean settings = FALSE;
    gboolean upload = FALSE;
    gboolean version = FALSE;
    gchar* copy = nullptr;
    gchar** operands = nullptr;
    const GOptionEntry entries[] = {
        {"capture", 0, 0, G_OPTION_ARG_NONE, &capture,
         "Open the capture overlay in the running program, starting it if none runs", nullptr},
        {"settings", 0, 0, G_OPTION_ARG_NONE, &settings, "Show the main window", nullptr},
        {"upload", 0, 0, G_OPTION_ARG_NONE, &upload,
         "Upload each FILE, print one link per file and put the last one on the clipboard", nullptr},
        {"copy", 0, 0, G_OPTION_ARG_STRING, &copy,
         "With --upload: the URL or the Markdown (default: the format chosen in the settings)",
         "url|markdown"},
        {"version", 0, 0, G_OPTION_ARG_NONE, &version, "Show the program's name and version", nullptr},
        {G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &operands, nullptr, "[FILE…]"},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
    };
    std::unique_ptr<GOptionContext, ContextFree> context(g_option_context_new(nullptr));
    g_option_context_add_main_entries(context.get(), entries, nullptr);
    g_option_context_set_summary(context.get(),
                                 "Capture a region of the screen and upload it to your own image host.\n"
                                 "Without options: start the program, or show the main window of the one\n"
                                 "already running.");
    g_option_context_set_help_enabled(context.get(), help == HelpOption::Answer ? TRUE : FALSE);

    // The parser takes argv as C does, name first, and drops entries from it
    // as it goes; the strings themselves stay ours to free.
    std::vector<GCharPtr> strings;
    strings.emplace_back(g_strdup(std::string(cli::program_name).c_str()));
    for (const auto& a : arguments) strings.emplace_back(g_strdup(a.c_str()));
    std::vector<gchar*> argv;
    for (const auto& s : strings) argv.push_back(s.get());
    argv.push_back(nullptr);
    // The parser wants the address of an array pointer, which the vector cannot give, so it gets
    // this one.
    gchar** cursor = argv.data();
    // Counts the strings without the closing null: for the arguments --upload a.png that is 3,
    // while argv holds 4 pointers. The result then has upload set and a.png as its one operand.
    gint argc = static_cast<gint>(strings.size());

    GError* raw_error = nullptr;
    const gboolean parsed = g_option_context_parse(context.get(), &argc, &cursor, &raw_error);
    GErrorPtr error(raw_error);
    // The parser's string has an owner from here on, so both returns free it; copy itself stays
    // readable until the function ends.
    GCharPtr copy_owner(copy);
    cli::ParsedOptions out;
    // Null when no operands were given. They are collected and freed before the parse result is
    // checked, so a failure does not leak them.
    if (operands != nullptr) {
        for (gchar** p = operands; *p != nullptr; ++p) out.operands.emplace_back(*p);
        g_strfreev(operands);
    }
    if (!parsed) return fail(error ? error->message : "Unable to read the command line.");
    out.capture = capture != FALSE;
    out.settings = settings != FALSE;
    out.upload = upload != FALSE;
    out.version = version != FALSE;
    if (copy != nullptr) out.copy = std::string(copy);
    return out;
}

}  // namespace vorel::linux_backend
