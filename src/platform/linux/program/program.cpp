#include "platform/linux/program/program.hpp"

#include <unistd.h>

#include <clocale>
#include <memory>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
// Xlib's Status macro must not reach our own headers below.
#undef Status

#include "capture/overlay.hpp"
#include "cli/options.hpp"
#include "cli/upload_files.hpp"
#include "core/app.hpp"
#include "core/identity.hpp"
#include "core/main_window.hpp"
#include "app/page_calls.hpp"
#include "app/startup.hpp"
#include "hosting/upload.hpp"
#include "platform/linux/clipboard/clipboard_keeper.hpp"
#include "platform/linux/program/command_line.hpp"
#include "platform/linux/imaging/cairo_mark_painter.hpp"
#include "platform/linux/glib/gdk_monitors.hpp"
#include "platform/linux/clipboard/gtk_clipboard.hpp"
#include "platform/linux/glib/gtk_event_loop.hpp"
#include "platform/linux/screen/kwin_screenshot.hpp"
#include "platform/linux/tray/linux_tray.hpp"
#include "platform/linux/notifications/notifications.hpp"
#include "platform/linux/imaging/pixbuf_decoder.hpp"
#include "platform/linux/screen/portal_screen.hpp"
#include "platform/linux/screen/portal_screenshot.hpp"
#include "platform/linux/screen/wlr_screencopy.hpp"
#include "platform/linux/secrets/secret_store.hpp"
#include "platform/linux/program/single_instance.hpp"
#include "platform/linux/hotkeys/wayland_hotkeys.hpp"
#include "platform/linux/shell/webkit_shell.hpp"
#include "platform/linux/hotkeys/x11_hotkeys.hpp"
#include "platform/linux/screen/x11_screen.hpp"
#include "platform/linux/program/xdg_paths.hpp"

namespace vorel::linux_backend {
namespace {

constexpr const char* token_item_label = "Vorel Screenshot Uploader API token";

[[noreturn]] void end_process(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    // Requests may still be running on worker threads; running static
    // destructors under them could crash, and nothing of theirs needs saving.
    _exit(code);
}

void print_to(std::FILE* stream, const std::string& text) {
    std::fputs(text.c_str(), stream);
    std::fflush(stream);
}

// What a command line asks of the program that runs here; a failure is the
// message for whoever asked.
Status carry_out(App& app, cli::Action action) {
    switch (action) {
        case cli::Action::Start:
        case cli::Action::Settings:
            return show_main_window(app);
        case cli::Action::Capture:
            return open_capture_overlay(app);
        case cli::Action::Upload:
        case cli::Action::Version:
            break;
    }
    return fail("This request is carried out by the command line itself.");
}

// A later start's command line, handed over by it.
int answer_command_line(App& app, const std::vector<std::string>& arguments,
                        const std::function<void(std::string_view)>& print_error) {
    auto parsed = parse_command_line(arguments, HelpOption::Refuse);
    if (!parsed) {
        print_error(cli::usage_error_text(parsed.error()));
        return cli::exit_usage;
    }
    auto request = cli::interpret(parsed.value());
    if (!request) {
        print_error(cli::usage_error_text(request.error()));
        return cli::exit_usage;
    }
    if (auto done = carry_out(app, request->action); !done) {
        print_error(cli::stderr_line(done.error()));
        return 1;
    }
    return 0;
}

bool shows_a_window(App& app) {
    for (const auto label : {main_label, capture_label}) {
        auto visible = app.services.windows.is_visible(label);
        if (visible && visible.value()) return true;
    }
    return false;
}

int run_upload(const cli::Request& request) {
    // Forked before libsecret, GDBus or curl start any thread.
    ClipboardKeeper keeper = ClipboardKeeper::start();

    XdgPathService paths;
    auto saved = cli::load_saved_settings(paths);
    if (!saved) {
        print_to(stderr, cli::stderr_line(saved.error()));
        return 1;
    }
    const DesktopSettings settings = std::move(saved).value();
    const std::string copy_format = cli::copy_format_for(request, settings);
    SecretServiceStore credentials(token_item_label);
    PixbufDecoder decoder;
    const cli::UploadSetup setup{settings.apiBaseUrl, copy_format, credentials, decoder};
    const auto report = cli::upload_files(request.files, setup, [](const cli::FileOutcome& outcome) {
        if (outcome.uploaded) {
            print_to(stdout, cli::stdout_line(outcome));
        } else {
            print_to(stderr, cli::stderr_line(outcome));
        }
    });

    // A running program keeps the link as it keeps its own; else the keeper does.
    auto running = RunningInstance::find();
    Status clipboard;
    if (report.last_link) {
        bool handed = false;
        if (running) {
            switch (running->copy(*report.last_link)) {
                case RunningInstance::Handed::Done:
                    handed = true;
                    break;
                case RunningInstance::Handed::Failed:
                    clipboard = fail(running->error());
                    handed = true;
                    break;
                case RunningInstance::Handed::Gone:
                    running.reset();
                    break;
            }
        }
        if (!handed) clipboard = keeper.hand_over(*report.last_link);
        if (!clipboard) print_to(stderr, cli::stderr_line(clipboard.error()));
    }
    keeper.dismiss();

    const auto notification = cli::notification_for(report, copy_format, clipboard);
    if (!running || !running->notify(notification)) {
        DbusNotifier notifier;
        (void)notifier.notify(notification);
    }
    return cli::exit_status(report, clipboard);
}

// The services that differ between window systems, for the one GDK opened.
// On Wayland nothing goes through XWayland: the screen and the shortcut come
// from the desktop portal, or the shortcut is the desktop's to bind.
struct DisplayServices {
    std::unique_ptr<platform::ScreenCapture> screen;
    std::unique_ptr<platform::HotkeyService> hotkeys;
    std::shared_ptr<PortalScreenshot> portal;  // on Wayland
};

Result<DisplayServices> make_display_services() {
    GdkDisplay* display = gdk_display_get_default();
    if (display_kind(display) == DisplayKind::Wayland) {
        auto portal = std::make_shared<PortalScreenshot>();
        // The compositor's own copy where it has one (wlroots), which takes a
        // fraction of the portal's time; the portal wherever that fails.
        std::shared_ptr<WlrScreencopy> screencopy = WlrScreencopy::create(display);
        // KWin's own picture, without the pointer that KDE's portal leaves in.
        auto kwin = std::make_shared<KwinScreenshot>();
        return DisplayServices{
            std::make_unique<PictureScreenCapture>([] { return logical_monitors(gdk_display_get_default()); },
                                                   [portal, screencopy, kwin]() -> Result<DesktopPicture> {
                                                       if (screencopy) {
                                                           if (auto copied = screencopy->take()) return copied;
                                                       }
                                                       auto taken = kwin->take();
                                                       if (!taken) taken = portal->take();
                                                       if (!taken) return std::move(taken).take_error();
                                                       return DesktopPicture{std::move(taken).value(), {}};
                                                   }),
            make_wayland_hotkeys(display, std::string(identity::product_name)), portal};
    }
    auto hotkeys = X11HotkeyService::create();
    if (!hotkeys) return std::move(hotkeys).take_error();
    return DisplayServices{std::make_unique<X11ScreenCapture>(), std::move(hotkeys).value(), nullptr};
}

int run_desktop(int argc, char** argv, const cli::Request& request) {
    // Forked while the process has one thread: the link the program put on the
    // clipboard outlives it where no clipboard manager runs, as a command
    // line's does. A second start that hands its request over lets it go.
    ClipboardKeeper keeper = ClipboardKeeper::start();
    auto instance = SingleInstance::claim();
    if (instance->role() == SingleInstance::Role::Remote) return instance->forward(argc, argv);

    if (!gtk_init_check(&argc, &argv)) {
        std::fputs("Unable to open the X display.\n", stderr);
        return 1;
    }

    GtkEventLoop loop;
    WebKitShell windows(loop);
    auto backend = make_display_services();
    if (!backend) {
        std::fprintf(stderr, "%s\n", backend.error().c_str());
        return 1;
    }
    platform::ScreenCapture& screen = *backend->screen;
    SecretServiceStore credentials(token_item_label);
    GtkClipboardWriter clipboard(loop);
    auto& hotkeys = backend->hotkeys;
    auto tray = std::make_unique<LinuxTray>();
    XdgPathService paths;
    CairoMarkPainter painter;
    App app(Services{loop, windows, screen, credentials, clipboard, *hotkeys, *tray, paths, painter});
    static DbusNotifier notifier;
    if (backend->portal) {
        // What the desktop's first-use question waits for, and how it ended:
        // in the main window's status line where it shows, and as a
        // notification, since the question may come while none of ours does.
        // The service may be slow; the UI thread does not wait for it.
        backend->portal->set_teller(
            [&windows](const platform::Notification& n, PortalScreenshot::Tidings kind) {
                const nlohmann::json notice{{"text", n.body},
                                            {"error", kind == PortalScreenshot::Tidings::Failure}};
                (void)windows.emit("app://notice",
                                   notice.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
                std::thread([n] { (void)notifier.notify(n); }).detach();
            });
    }

    windows.set_page_call_handler([&app, &windows](const platform::PageCaller& caller, std::string_view name,
                                                   const nlohmann::json& args, const platform::ReplyFn& reply) {
        handle_page_call(app, windows, caller, name, args, reply);
    });
    instance->set_handlers(SingleInstance::Handlers{
        [&app](const std::vector<std::string>& arguments, const std::function<void(std::string_view)>& print_error) {
            return answer_command_line(app, arguments, print_error);
        },
        [&clipboard, &app](std::string_view text) {
            // A command line's upload went up: the list of recent uploads shows it.
            announce_new_upload(app);
            return write_clipboard_text(clipboard, text);
        },
        [&app](platform::Notification notification) {
            // A window of ours that shows already tells the user; the service
            // may be slow or absent, so the UI thread does not wait for it.
            if (shows_a_window(app)) return;
            std::thread([n = std::move(notification)] { (void)notifier.notify(n); }).detach();
        },
    });
    loop.set_exit_handler([&](int code) {
        windows.close_all();
        tray.reset();  // takes the icon off the panel
        if (auto left = clipboard.store_on_exit()) {
            (void)(left->png ? keeper.hand_over_png(left->bytes) : keeper.hand_over(left->bytes));
        } else {
            keeper.dismiss();
        }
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
        cli::Action action;
    } startup{&app, request.action};
    g_idle_add_full(
        G_PRIORITY_HIGH,
        +[](gpointer data) -> gboolean {
            auto* s = static_cast<Startup*>(data);
            if (auto status = run_startup(*s->app); !status) {
                std::fprintf(stderr, "%s\n", status.error().c_str());
                end_process(1);
            }
            // What this start was asked for beyond starting; the program runs on either way.
            if (s->action != cli::Action::Start) {
                if (auto done = carry_out(*s->app, s->action); !done) {
                    print_to(stderr, cli::stderr_line(done.error()));
                }
            }
            return G_SOURCE_REMOVE;
        },
        &startup, nullptr);
    gtk_main();
    end_process(0);
}

}  // namespace

int run_program(int argc, char** argv) {
    // libcurl's global state must be set up before any thread exists.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // A host that drops the connection mid-upload must fail that request, not end the program.
    std::signal(SIGPIPE, SIG_IGN);
    // As gtk_init would, but before the option parser prints anything.
    std::setlocale(LC_ALL, "");
    // Wayland where the session has it, X11 otherwise; GDK_BACKEND picks between the two.
    gdk_set_allowed_backends("wayland,x11");
    g_set_prgname(std::string(cli::program_name).c_str());
    g_set_application_name(std::string(identity::product_name).c_str());

    const std::vector<std::string> arguments(argv + 1, argv + argc);
    auto parsed = parse_command_line(arguments, HelpOption::Answer);
    if (!parsed) {
        print_to(stderr, cli::usage_error_text(parsed.error()));
        return cli::exit_usage;
    }
    auto request = cli::interpret(parsed.value());
    if (!request) {
        print_to(stderr, cli::usage_error_text(request.error()));
        return cli::exit_usage;
    }
    switch (request->action) {
        case cli::Action::Version:
            print_to(stdout, cli::version_line() + "\n");
            return 0;
        case cli::Action::Upload:
            end_process(run_upload(request.value()));
        case cli::Action::Start:
        case cli::Action::Capture:
        case cli::Action::Settings:
            break;
    }
    return run_desktop(argc, argv, request.value());
}

}  // namespace vorel::linux_backend
