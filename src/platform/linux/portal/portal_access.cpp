/*
 * Finds out whether the desktop will question the user about screenshots, and can put that
 * question itself. The earlier answer is read from the permission store, and a backend's bus name
 * from the installed .portal files. ask_and_keep_screenshot_permission calls the backend's access
 * dialog directly, runs the calling thread's main context until the reply comes, and writes a yes
 * or no to the table that stored_screenshot_permission reads. The lookups block under a time
 * limit, while the dialog call is asynchronous and has none of its own.
 */
#include "platform/linux/portal/portal_access.hpp"

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/linux/glib/gobject_ptr.hpp"
#include "platform/linux/portal/portal_request.hpp"

namespace vorel::linux_backend {
namespace {

constexpr const char* store_name = "org.freedesktop.impl.portal.PermissionStore";
constexpr const char* store_path = "/org/freedesktop/impl/portal/PermissionStore";
constexpr const char* table = "screenshot";
constexpr const char* screenshot_impl = "org.freedesktop.impl.portal.Screenshot";
constexpr const char* access_impl = "org.freedesktop.impl.portal.Access";
constexpr const char* request_impl = "org.freedesktop.impl.portal.Request";
constexpr const char* request_prefix = "/org/freedesktop/portal/desktop/request/";

// A backend that has shown its dialog keeps a request object for it; one that
// has none after this long shows no dialog, and nobody can answer.
constexpr auto dialog_limit = std::chrono::seconds(10);

// Ignores the case of ASCII letters whatever the locale. The sizes are compared first because
// std::equal reads as many characters from b as a has.
bool lower_equal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return g_ascii_tolower(x) == g_ascii_tolower(y);
           });
}

// Splits the variable at colons and drops empty parts: "ubuntu::GNOME" gives "ubuntu" and "GNOME".
// Unset, it gives an empty list, and portal_backend_for is left with its fallback.
std::vector<std::string> current_desktops() {
    std::vector<std::string> out;
    const char* value = std::getenv("XDG_CURRENT_DESKTOP");
    if (value == nullptr) return out;
    GStrv parts = g_strsplit(value, ":", -1);
    for (GStrv p = parts; *p != nullptr; ++p) {
        if (**p != '\0') out.emplace_back(*p);
    }
    g_strfreev(parts);
    return out;
}

// A missing key gives a null list and a count of 0, so the answer is false; g_strfreev accepts the
// null.
bool list_has(GKeyFile* file, const char* key, std::string_view wanted, bool any_case) {
    gsize count = 0;
    GStrv values = g_key_file_get_string_list(file, "portal", key, &count, nullptr);
    bool found = false;
    for (gsize i = 0; i < count && !found; ++i) {
        found = any_case ? lower_equal(values[i], wanted) : std::string_view(values[i]) == wanted;
    }
    g_strfreev(values);
    return found;
}

// Blocks until the reply or the time limit. A floating parameters value is consumed by the call,
// so callers pass g_variant_new results without freeing them. With a reply_type, a reply of
// another type becomes an error, which lets callers unpack without checking; null accepts whatever
// comes.
Result<VariantPtr> call(GDBusConnection* bus, const char* name, const char* path, const char* interface,
                        const char* method, GVariant* parameters, const char* reply_type, int timeout_ms) {
    GError* raw = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(bus, name, path, interface, method, parameters,
                                                 reply_type != nullptr ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                 G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &raw));
    GErrorPtr error(raw);
    if (!reply) return fail(error ? std::string(error->message) : std::string("no reply"));
    return reply;
}

// Has the backend describe the object at path and looks for the request interface in the XML,
// since a reply alone does not show that a request lives there. An error, or no answer within 2
// seconds, counts as no object.
bool request_object_exists(GDBusConnection* bus, const std::string& backend, const std::string& path) {
    auto xml = call(bus, backend.c_str(), path.c_str(), "org.freedesktop.DBus.Introspectable", "Introspect",
                    nullptr, "(s)", 2000);
    if (!xml) return false;
    const gchar* text = nullptr;
    g_variant_get(xml->get(), "(&s)", &text);
    return text != nullptr && std::string_view(text).find(request_impl) != std::string_view::npos;
}

// Filled in by the reply's callback. done is kept apart from reply because a failed call also ends
// the wait, and then reply is null.
struct Asking {
    bool done = false;
    VariantPtr reply;
    GErrorPtr error;
};

}  // namespace

ScreenshotPermission stored_screenshot_permission(GDBusConnection* bus) {
    auto reply = call(bus, store_name, store_path, store_name, "Lookup", g_variant_new("(ss)", table, table),
                      "(a{sas}v)", 5000);
    if (!reply) return ScreenshotPermission::Unset;  // the table does not exist before the first answer
    VariantPtr apps(g_variant_get_child_value(reply->get(), 0));
    VariantPtr answer(g_variant_lookup_value(apps.get(), "", G_VARIANT_TYPE("as")));
    // An entry without strings counts as no answer, as does a first string other than "yes" or
    // "no" further down.
    if (!answer || g_variant_n_children(answer.get()) == 0) return ScreenshotPermission::Unset;
    const gchar* first = nullptr;
    // The string is borrowed from answer, which has to stay alive through the comparisons below.
    g_variant_get_child(answer.get(), 0, "&s", &first);
    const std::string_view value = first != nullptr ? first : "";
    if (value == "yes") return ScreenshotPermission::Yes;
    if (value == "no") return ScreenshotPermission::No;
    return ScreenshotPermission::Unset;
}

std::optional<std::string> portal_backend_for(const std::string& impl_interface) {
    const char* dir_env = std::getenv("XDG_DESKTOP_PORTAL_DIR");
    const std::string dir =
        dir_env != nullptr && *dir_env != '\0' ? dir_env : "/usr/share/xdg-desktop-portal/portals";
    GDir* folder = g_dir_open(dir.c_str(), 0, nullptr);
    if (folder == nullptr) return std::nullopt;
    std::vector<std::string> names;
    while (const gchar* entry = g_dir_read_name(folder)) {
        if (g_str_has_suffix(entry, ".portal")) names.emplace_back(entry);
    }
    g_dir_close(folder);
    // A directory is read in no fixed order; sorting makes the choice below repeatable.
    std::sort(names.begin(), names.end());

    const auto desktops = current_desktops();
    std::optional<std::string> for_desktop;
    std::optional<std::string> any;
    for (const auto& name : names) {
        GKeyFile* file = g_key_file_new();
        const std::string path = dir + "/" + name;
        if (g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, nullptr) &&
            list_has(file, "Interfaces", impl_interface, false)) {
            GCharPtr bus_name(g_key_file_get_string(file, "portal", "DBusName", nullptr));
            if (bus_name && g_dbus_is_name(bus_name.get())) {
                // The first usable backend is the fallback. If a.portal is for KDE and b.portal
                // for GNOME, and both have the interface, GNOME gets the name in b.portal and an
                // unlisted desktop the one in a.portal.
                if (!any) any = bus_name.get();
                for (const auto& desktop : desktops) {
                    if (!for_desktop && list_has(file, "UseIn", desktop, true)) for_desktop = bus_name.get();
                }
            }
        }
        g_key_file_free(file);
    }
    return for_desktop ? for_desktop : any;
}

// Every step that fails, from finding the backend to reading its version, counts as "will not
// ask".
bool portal_will_ask_for_screenshots(GDBusConnection* bus) {
    if (stored_screenshot_permission(bus) != ScreenshotPermission::Unset) return false;
    const auto backend = portal_backend_for(screenshot_impl);
    if (!backend) return false;
    auto version = call(bus, backend->c_str(), portal_object_path, "org.freedesktop.DBus.Properties", "Get",
                        g_variant_new("(ss)", screenshot_impl, "version"), "(v)", 5000);
    if (!version) return false;
    VariantPtr boxed(g_variant_get_child_value(version->get(), 0));
    // The property comes as a variant inside the reply's tuple, so two layers are taken off. Its
    // type is checked before reading because g_variant_get_uint32 accepts nothing else.
    VariantPtr value(g_variant_get_variant(boxed.get()));
    return g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT32) && g_variant_get_uint32(value.get()) >= 2;
}

// Other sources of the thread's context are dispatched while this waits, so the caller's own
// handlers may run before it returns. False covers both a denial and a question closed without an
// answer; an error means that it could not be asked or the answer could not be kept.
Result<bool> ask_and_keep_screenshot_permission(GDBusConnection* bus, const std::string& backend,
                                                const std::string& token) {
    // For the unique name ":1.42" and the token "abc" this ends in "1_42/abc". The dialog is
    // looked for, and if need be closed, at this same path.
    const std::string handle =
        request_prefix + sender_part(g_dbus_connection_get_unique_name(bus)) + "/" + token;
    // The same words xdg-desktop-portal uses, so the question reads the same
    // whoever puts it.
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "deny_label", g_variant_new_string("Deny"));
    g_variant_builder_add(&options, "{sv}", "grant_label", g_variant_new_string("Allow"));
    g_variant_builder_add(&options, "{sv}", "icon", g_variant_new_string("applets-screenshooter-symbolic"));
    GVariant* parameters =
        g_variant_new("(osssssa{sv})", handle.c_str(), "", "", "Allow Applications to Take Screenshots?",
                      "An application wants to be able to take screenshots at any time.",
                      "This permission can be changed at any time from the privacy settings.", &options);

    // Answered while the main loop of this thread runs on: the program stays
    // usable while the question is up.
    GMainContext* context = g_main_context_get_thread_default();
    // GDBus delivers the reply to the context that is the thread's default when the call starts,
    // so the loop below must run this same one.
    if (context == nullptr) context = g_main_context_default();
    // Shared with the reply's callback, which may come after this returns.
    auto asking = std::make_shared<Asking>();
    // G_MAXINT turns the call's time limit off, so the user may take as long as they like over the
    // answer.
    g_dbus_connection_call(
        bus, backend.c_str(), portal_object_path, access_impl, "AccessDialog", parameters,
        G_VARIANT_TYPE("(ua{sv})"), G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            // Takes back the shared_ptr allocated for this call and frees it when the callback
            // ends. After an early return it is the last owner of the Asking.
            std::unique_ptr<std::shared_ptr<Asking>> a(static_cast<std::shared_ptr<Asking>*>(data));
            GError* raw = nullptr;
            (*a)->reply.reset(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw));
            (*a)->error.reset(raw);
            (*a)->done = true;
        },
        new std::shared_ptr<Asking>(asking));
    // Whether a dialog is up is checked until one is: a backend that shows
    // none would leave the question open for ever.
    bool dialog_seen = false;
    const auto started = std::chrono::steady_clock::now();
    // The iteration below sleeps until a source is ready. Waking it every 250 ms gets the dialog
    // and the limit checked even when nothing else happens.
    GSource* tick = g_timeout_source_new(250);
    g_source_set_callback(
        tick, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    g_source_attach(tick, context);
    while (!asking->done) {
        g_main_context_iteration(context, TRUE);
        // Once the dialog has been seen, the limit no longer applies and only the reply ends the
        // loop.
        if (asking->done || dialog_seen) continue;
        dialog_seen = request_object_exists(bus, backend, handle);
        if (!dialog_seen && std::chrono::steady_clock::now() - started > dialog_limit) break;
    }
    g_source_destroy(tick);
    g_source_unref(tick);
    if (!asking->done) {
        // Withdraws the question without waiting for a reply; NO_AUTO_START keeps this from
        // starting a backend just to close something.
        g_dbus_connection_call(bus, backend.c_str(), handle.c_str(), request_impl, "Close", nullptr, nullptr,
                               G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
        return fail("The desktop did not show its question whether programs may take screenshots.");
    }
    if (!asking->reply) {
        return fail(std::string("The desktop could not ask whether programs may take screenshots (") +
                    (asking->error ? asking->error->message : "no answer") + ").");
    }
    guint32 response = 2;
    g_variant_get(asking->reply.get(), "(u@a{sv})", &response, nullptr);
    const bool allowed = response == 0;
    // 0 is stored as "yes" and 1 as "no". A higher code, such as 2, is no decision: the store
    // stays untouched and the result is false.
    if (response <= 1) {
        const gchar* answers[] = {allowed ? "yes" : "no", nullptr};
        // TRUE lets the store create the table, which may not exist before the first answer. "^as"
        // reads answers up to its closing nullptr.
        auto stored = call(bus, store_name, store_path, store_name, "SetPermission",
                           g_variant_new("(sbss^as)", table, TRUE, table, "", answers), nullptr, 5000);
        if (!stored)
            return fail("Unable to keep the answer to the desktop's screenshot question: " + stored.error());
    }
    return allowed;
}

}  // namespace vorel::linux_backend
