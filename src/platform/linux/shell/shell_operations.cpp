/*
 * Answers the calls a page makes on its shell: a "group|operation" name is looked up in a fixed
 * table, and the entry's function reads the arguments and the view from the OperationCall. The
 * answer goes back through call.reply as a success flag with JSON text, by way of ok or failed.
 * All but the save dialog answer before they return; that one moves the reply into a record of its
 * own and answers from the dialog's response signal. The event operations work on the view's
 * listening set and its held event, so the order in which they change these matters.
 */
#include "platform/linux/shell/shell_operations.hpp"

#include <array>
#include <memory>
#include <optional>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/identity.hpp"
#include "platform/linux/glib/gobject_ptr.hpp"
#include "platform/linux/shell/view.hpp"
#include "platform/linux/shell/webkit_shell.hpp"

namespace vorel::linux_backend {
namespace {

// The replace handler swaps bytes that are not UTF-8 for U+FFFD. The default one would throw out
// of dump, and titles and file names can hold such bytes.
void ok(OperationCall& call, const nlohmann::json& value) {
    call.reply(true, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The page gets the message as a JSON string, quoted and escaped. This dump is the strict one, so
// the message has to be valid UTF-8.
void failed(OperationCall& call, const std::string& message) {
    call.reply(false, nlohmann::json(message).dump());
}

// The checks must come before the lookup: operator[] on const JSON has no defined result for a
// missing key.
std::optional<std::string> event_name(const nlohmann::json& args) {
    if (args.is_object() && args.contains("event") && args["event"].is_string()) {
        return args["event"].get<std::string>();
    }
    return std::nullopt;
}

GtkWindow* window_of(const OperationCall& call) {
    return GTK_WINDOW(call.view.window);
}

void listen(OperationCall& call) {
    auto event = event_name(call.args);
    if (!event) return failed(call, "invalid args `event` for command `" + std::string(call.operation) + "`");
    View& view = call.view;
    view.listening.insert(*event);
    // Set by a listen for whichever event, not just the one being held.
    view.page_ready = true;
    // A held event of another name stays where it is until the page listens for that one.
    if (view.held_event && view.held_event->first == *event) {
        // Moved out and the slot emptied before delivery, so the same event cannot be handed over
        // again by a later listen.
        auto held = std::move(*view.held_event);
        view.held_event.reset();
        // After this reply, so the page has its handler in place when the event arrives.
        ok(call, nullptr);
        call.shell.deliver_event(view, held.first, held.second);
        return;
    }
    ok(call, nullptr);
}

// Taking off a name that was not listened for changes nothing and still succeeds.
void unlisten(OperationCall& call) {
    auto event = event_name(call.args);
    if (!event) return failed(call, "invalid args `event` for command `" + std::string(call.operation) + "`");
    call.view.listening.erase(*event);
    ok(call, nullptr);
}

void emit(OperationCall& call) {
    auto event = event_name(call.args);
    if (!event) return failed(call, "invalid args `event` for command `event|emit`");
    // event_name has already shown that args is an object. A call without a payload sends null,
    // and the reply below is a success whatever the shell's emit returns.
    const nlohmann::json payload =
        call.args.contains("payload") ? call.args["payload"] : nlohmann::json(nullptr);
    (void)call.shell.emit(*event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    ok(call, nullptr);
}

// Replies with the chosen path, or with null when the dialog is dismissed; both count as success.
// Only the path is settled here, no file is written.
void save_dialog(OperationCall& call) {
    std::string default_path;
    const auto& args = call.args;
    if (args.is_object() && args.contains("defaultPath") && args["defaultPath"].is_string()) {
        default_path = args["defaultPath"].get<std::string>();
    }
    auto* dialog =
        gtk_file_chooser_native_new(nullptr, window_of(call), GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!default_path.empty()) {
        // An absolute path is split in two: "/home/a/shot.png" opens the folder "/home/a" with
        // "shot.png" filled in as the name.
        if (g_path_is_absolute(default_path.c_str())) {
            GCharPtr dir(g_path_get_dirname(default_path.c_str()));
            GCharPtr base(g_path_get_basename(default_path.c_str()));
            gtk_file_chooser_set_current_folder(chooser, dir.get());
            gtk_file_chooser_set_current_name(chooser, base.get());
        } else {
            // A bare name would land in whatever folder the program was started from.
            const char* pictures = g_get_user_special_dir(G_USER_DIRECTORY_PICTURES);
            // GLib may know no pictures folder, or name one that does not exist; the home folder
            // serves for both.
            const bool have_pictures = pictures != nullptr && g_file_test(pictures, G_FILE_TEST_IS_DIR);
            gtk_file_chooser_set_current_folder(chooser, have_pictures ? pictures : g_get_home_dir());
            gtk_file_chooser_set_current_name(chooser, default_path.c_str());
        }
    }
    call.shell.step_aside(call.view.label, true);
    // The dialog outlives this call, so nothing here may point into it: the label is copied and
    // the reply moved out, after which call.reply must not be used again.
    struct Pending {
        WebKitShell* shell;
        std::string label;
        platform::ReplyFn reply;
    };
    // The record lives as long as the dialog does, answered or not; the
    // shell holds the dialog until it is answered, and ends it with itself.
    call.shell.hold_dialog(GTK_NATIVE_DIALOG(dialog));
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
            auto* p = static_cast<Pending*>(data);
            nlohmann::json result = nullptr;
            if (response == GTK_RESPONSE_ACCEPT) {
                GCharPtr file(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d)));
                if (file) result = std::string(file.get());
            }
            // Pairs with the step_aside before the dialog, on dismissal as well as on a choice.
            p->shell->step_aside(p->label, false);
            p->reply(true, result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
            p->shell->let_go_of_dialog(d);  // last: it may end the dialog, and this record with it
        }),
        new Pending{&call.shell, call.view.label, std::move(call.reply)},
        +[](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, GConnectFlags{});
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    // Returns at once, so the response handler has to be connected by now.
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// GTK counts in logical pixels and the page is told device pixels: 800 x 600 at scale 2 is
// answered as 1600 x 1200. Inner and outer size both come from here.
void window_size(OperationCall& call) {
    int w = 0;
    int h = 0;
    gtk_window_get_size(window_of(call), &w, &h);
    const int scale = scale_of(call.view.window);
    ok(call, nlohmann::json{{"width", w * scale}, {"height", h * scale}});
}

// Scaled like the size: a window at 100, 50 on scale 2 is answered as 200, 100.
void window_position(OperationCall& call) {
    int x = 0;
    int y = 0;
    gtk_window_get_position(window_of(call), &x, &y);
    const int scale = scale_of(call.view.window);
    ok(call, nlohmann::json{{"x", x * scale}, {"y", y * scale}});
}

// The shell's figures are passed on unscaled, unlike the window's size and position above.
void available_monitors(OperationCall& call) {
    auto list = call.shell.monitors();
    if (!list) return failed(call, list.error());
    nlohmann::json out = nlohmann::json::array();
    for (const auto& m : list.value()) {
        // Nested pairs led by a string become JSON objects, so each monitor is an object with a
        // position and a size, not a list of lists.
        out.push_back(
            {{"position", {{"x", m.x}, {"y", m.y}}}, {"size", {{"width", m.width}, {"height", m.height}}}});
    }
    ok(call, out);
}

// An entry's function is a plain pointer, so a lambda here cannot capture; what it needs must come
// through the call.
constexpr std::array operations{
    ShellOperation{"event|listen", listen},
    ShellOperation{"event|unlisten", unlisten},
    ShellOperation{"event|emit", emit},
    ShellOperation{"dialog|save", save_dialog},
    ShellOperation{"app|version", [](OperationCall& c) { ok(c, std::string(identity::version)); }},
    ShellOperation{"app|name", [](OperationCall& c) { ok(c, std::string(identity::product_name)); }},
    ShellOperation{"app|identifier", [](OperationCall& c) { ok(c, std::string(identity::identifier)); }},
    ShellOperation{"app|shell_version",
                   [](OperationCall& c) {
                       // Asked of the library loaded at run time, which can be newer than the
                       // headers built against.
                       ok(c, std::to_string(webkit_get_major_version()) + "." +
                                 std::to_string(webkit_get_minor_version()) + "." +
                                 std::to_string(webkit_get_micro_version()));
                   }},
    ShellOperation{"window|is_visible",
                   [](OperationCall& c) { ok(c, gtk_widget_get_visible(c.view.window) != FALSE); }},
    ShellOperation{"window|is_minimized",
                   [](OperationCall& c) { ok(c, c.shell.is_minimized(c.view.public_label).value()); }},
    ShellOperation{"window|is_maximized",
                   [](OperationCall& c) { ok(c, gtk_window_is_maximized(window_of(c)) != FALSE); }},
    ShellOperation{"window|is_focused",
                   [](OperationCall& c) { ok(c, gtk_window_is_active(window_of(c)) != FALSE); }},
    ShellOperation{"window|is_decorated",
                   [](OperationCall& c) { ok(c, gtk_window_get_decorated(window_of(c)) != FALSE); }},
    ShellOperation{"window|is_resizable",
                   [](OperationCall& c) { ok(c, gtk_window_get_resizable(window_of(c)) != FALSE); }},
    ShellOperation{"window|title",
                   [](OperationCall& c) {
                       // GTK returns null for a window that was never given a title, and a
                       // std::string must not be built from null.
                       const char* title = gtk_window_get_title(window_of(c));
                       ok(c, std::string(title != nullptr ? title : ""));
                   }},
    ShellOperation{"window|scale_factor", [](OperationCall& c) { ok(c, scale_of(c.view.window)); }},
    ShellOperation{"window|inner_size", window_size},
    ShellOperation{"window|outer_size", window_size},
    ShellOperation{"window|inner_position", window_position},
    ShellOperation{"window|outer_position", window_position},
    ShellOperation{"window|available_monitors", available_monitors},
    ShellOperation{"window|internal_toggle_maximize",
                   [](OperationCall& c) {
                       // Maximizing is a request to the window manager, so the reply can reach the
                       // page before the window has changed.
                       if (gtk_window_is_maximized(window_of(c))) {
                           gtk_window_unmaximize(window_of(c));
                       } else {
                           gtk_window_maximize(window_of(c));
                       }
                       ok(c, nullptr);
                   }},
};

}  // namespace

// The name must match exactly, case included. The result points into the static table, so it stays
// valid and is not the caller's to free.
const ShellOperation* find_shell_operation(std::string_view name) {
    for (const auto& operation : operations) {
        if (operation.name == name) return &operation;
    }
    return nullptr;
}

}  // namespace vorel::linux_backend
