#include "platform/linux/notifications/notifications.hpp"

#include <optional>
#include <string>

#include <gio/gio.h>

#include "core/identity.hpp"
#include "platform/linux/glib/gobject_ptr.hpp"

namespace vorel::linux_backend {
namespace {

constexpr const char* service = "org.freedesktop.Notifications";
constexpr const char* object_path = "/org/freedesktop/Notifications";
// A service that does not answer must not hold up the caller for long.
constexpr int time_limit_ms = 5000;

VariantPtr call(GDBusConnection* bus, const char* method, GVariant* args, const GVariantType* reply) {
    GError* raw = nullptr;
    // Auto-start stays on: a desktop may start its notification daemon on demand.
    VariantPtr result(g_dbus_connection_call_sync(bus, service, object_path, service, method, args, reply,
                                                  G_DBUS_CALL_FLAGS_NONE, time_limit_ms, nullptr, &raw));
    GErrorPtr error(raw);
    return result;
}

// Empty when nobody answers: then nobody would show a notification either, and
// the caller is not kept waiting out the time limit a second time.
std::optional<bool> takes_markup(GDBusConnection* bus) {
    auto reply = call(bus, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"));
    if (!reply) return std::nullopt;
    GVariantIter* iter = nullptr;
    g_variant_get(reply.get(), "(as)", &iter);
    bool markup = false;
    const gchar* capability = nullptr;
    while (g_variant_iter_next(iter, "&s", &capability)) {
        if (std::string_view(capability) == "body-markup") markup = true;
    }
    g_variant_iter_free(iter);
    return markup;
}

}  // namespace

Status DbusNotifier::notify(const platform::Notification& notification) {
    GError* raw = nullptr;
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    GErrorPtr bus_error(raw);
    if (!bus) return fail("No session bus.");

    // Where the service reads markup, a link with "&" in it must still show as written.
    GCharPtr valid_body(g_utf8_make_valid(notification.body.c_str(), static_cast<gssize>(notification.body.size())));
    GCharPtr summary(g_utf8_make_valid(notification.summary.c_str(), static_cast<gssize>(notification.summary.size())));
    std::string body = valid_body.get();
    const auto markup = takes_markup(bus.get());
    if (!markup) return fail("No notification service.");
    if (*markup) {
        GCharPtr escaped(g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size())));
        body = escaped.get();
    }
    const std::string app_name(identity::product_name);
    const std::string app_id(identity::identifier);
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(app_id.c_str()));
    GVariant* args = g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0U, app_id.c_str(),
                                   summary.get(), body.c_str(), nullptr, &hints, -1);
    if (!call(bus.get(), "Notify", args, G_VARIANT_TYPE("(u)"))) return fail("No notification service.");
    return {};
}

}  // namespace vorel::linux_backend
