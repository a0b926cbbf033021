// What `vorel-uploader` runs first. The program itself loads the web engine
// and GTK, which takes a good part of a second before main; a desktop shortcut
// bound to `vorel-uploader --capture` would pay that on every press just to
// hand its request to the program already running. This launcher loads only
// GIO: when the program is running and the request is one it takes over, it
// hands it over; in every other case it becomes the program (exec, same
// process), which then does exactly what it would have done when run directly.
#include <gio/gio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/identity.hpp"

#ifndef VOREL_PROGRAM_SUBPATH
#define VOREL_PROGRAM_SUBPATH "lib/vorel-uploader/vorel-uploader"
#endif

namespace {

// The requests the running program answers for another process: start (show
// its window), --capture and --settings, each alone. Anything else (an upload,
// the version, a usage error) is the program's own to answer.
bool handed_over(int argc, char** argv) {
    if (argc == 1) return true;
    if (argc != 2) return false;
    const std::string_view option(argv[1]);
    return option == "--capture" || option == "--settings";
}

bool program_running() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        g_clear_error(&error);
        return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", std::string(vorel::identity::identifier).c_str()), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    gboolean owned = FALSE;
    if (reply != nullptr) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    g_clear_error(&error);
    g_object_unref(bus);
    return owned != FALSE;
}

// Beside the launcher in the build tree (program/), else where it is installed,
// relative to the launcher's own prefix, so any install prefix works.
std::filesystem::path program_path() {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    const auto here = self.parent_path();
    for (const auto& candidate : {here / "program" / self.filename(), here.parent_path() / VOREL_PROGRAM_SUBPATH}) {
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    if (handed_over(argc, argv) && program_running()) {
        // The same application as the program's, which hands this command line
        // to the running one and returns what it answered.
        GApplication* app = g_application_new(std::string(vorel::identity::identifier).c_str(),
                                              G_APPLICATION_HANDLES_COMMAND_LINE);
        GError* error = nullptr;
        if (g_application_register(app, nullptr, &error) && g_application_get_is_remote(app)) {
            const int status = g_application_run(app, argc, argv);
            g_object_unref(app);
            return status;
        }
        // It went away meanwhile: this process becomes the program.
        g_clear_error(&error);
        g_object_unref(app);
    }
    const auto program = program_path();
    if (!program.empty()) {
        argv[0] = const_cast<char*>(program.c_str());
        execv(program.c_str(), argv);
    }
    std::fprintf(stderr, "vorel-uploader: cannot run the program %s: %s\n",
                 program.empty() ? "(not found beside this launcher)" : program.c_str(), std::strerror(errno));
    return 1;
}
