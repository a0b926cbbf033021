#include "platform/linux/program.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdio>

#include <curl/curl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
// Xlib's Status macro must not reach our own headers below.
#undef Status

#include "core/app.hpp"
#include "core/identity.hpp"
#include "core/page_calls.hpp"
#include "core/startup.hpp"
#include "platform/linux/gtk_clipboard.hpp"
#include "platform/linux/gtk_event_loop.hpp"
#include "platform/linux/secret_store.hpp"
#include "platform/linux/linux_tray.hpp"
#include "platform/linux/webkit_shell.hpp"
#include "platform/linux/x11_hotkeys.hpp"
#include "platform/linux/x11_screen.hpp"
#include "platform/linux/xdg_paths.hpp"

namespace vorel::linux_backend {
namespace {

[[noreturn]] void end_process(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    // Requests may still be running on worker threads; running static
    // destructors under them could crash, and nothing of theirs needs saving.
    _exit(code);
}

}  // namespace

int run_program(int argc, char** argv) {
    // libcurl's global state must be set up before any thread exists.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // A host that drops the connection mid-upload must fail that request, not end the program.
    std::signal(SIGPIPE, SIG_IGN);
    gdk_set_allowed_backends("x11");
    g_set_prgname("vorel-uploader");
    g_set_application_name(std::string(identity::product_name).c_str());
    if (!gtk_init_check(&argc, &argv)) {
        std::fputs("Unable to open the X display.\n", stderr);
        return 1;
    }

    GtkEventLoop loop;
    WebKitShell windows(loop);
    X11ScreenCapture screen;
    SecretServiceStore credentials("Vorel Screenshot Uploader API token");
    GtkClipboardWriter clipboard(loop);
    auto hotkeys = X11HotkeyService::create();
    if (!hotkeys) {
        std::fprintf(stderr, "%s\n", hotkeys.error().c_str());
        return 1;
    }
    auto tray = std::make_unique<LinuxTray>();
    XdgPathService paths;
    App app(Services{loop, windows, screen, credentials, clipboard, *hotkeys.value(), *tray, paths});

    windows.set_page_call_handler([&app, &windows](std::string_view label, std::string_view name,
                                                   const nlohmann::json& args, const platform::ReplyFn& reply) {
        handle_page_call(app, windows, label, name, args, reply);
    });
    loop.set_exit_handler([&](int code) {
        windows.close_all();
        tray.reset();  // takes the icon off the panel
        clipboard.store_on_exit();
        end_process(code);
    });
    auto on_signal = +[](gpointer data) -> gboolean {
        static_cast<GtkEventLoop*>(data)->request_exit(0);
        return G_SOURCE_REMOVE;
    };
    g_unix_signal_add(SIGINT, on_signal, &loop);
    g_unix_signal_add(SIGTERM, on_signal, &loop);

    struct Startup {
        App* app;
    } startup{&app};
    g_idle_add_full(
        G_PRIORITY_HIGH,
        +[](gpointer data) -> gboolean {
            auto* s = static_cast<Startup*>(data);
            if (auto status = run_startup(*s->app); !status) {
                std::fprintf(stderr, "%s\n", status.error().c_str());
                end_process(1);
            }
            return G_SOURCE_REMOVE;
        },
        &startup, nullptr);
    gtk_main();
    end_process(0);
}

}  // namespace vorel::linux_backend
