#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "core/app_icon.hpp"
#include "platform/linux/tray/dbus_menu.hpp"
#include "support/result.hpp"

namespace vorel::linux_backend {

// A StatusNotifierItem: the tray icon of current Linux desktops, drawn by a host
// that learns of the item through the org.kde.StatusNotifierWatcher. The item
// owns org.kde.StatusNotifierItem-<pid>-<n>, exports itself at
// /StatusNotifierItem and its menu at /MenuBar, and registers with every
// watcher that appears, so a restarted panel picks it up again.
class StatusNotifierItem {
public:
    struct Callbacks {
        std::function<void()> on_activate;                    // the host's primary action: a left click
        std::function<void(std::size_t index)> on_menu_item;  // an item of the menu was clicked
        // Whether a watcher now lists the item; false also when none runs.
        std::function<void(bool registered)> on_registration;
    };

    // Exports the item on connection and starts looking for a watcher; all
    // callbacks come later, from the thread-default main context.
    static Result<std::unique_ptr<StatusNotifierItem>> create(GDBusConnection* connection,
                                                              std::vector<std::string> labels,
                                                              std::optional<IconImage> icon,
                                                              Callbacks callbacks);
    ~StatusNotifierItem();
    StatusNotifierItem(const StatusNotifierItem&) = delete;
    StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

    [[nodiscard]] const std::string& bus_name() const { return m_bus_name; }
    [[nodiscard]] bool registered() const { return m_registered; }

    // The icon as the protocol carries it: ARGB32 rows in network byte order.
    static std::vector<std::uint8_t> to_argb32_network(const IconImage& icon);

private:
    StatusNotifierItem(GDBusConnection* connection, std::vector<std::string> labels,
                       std::optional<IconImage> icon, Callbacks callbacks);
    Status start();

    static void on_method_call(GDBusConnection* connection, const gchar* sender, const gchar* object_path,
                               const gchar* interface_name, const gchar* method_name, GVariant* parameters,
                               GDBusMethodInvocation* invocation, gpointer self);
    static GVariant* on_get_property(GDBusConnection* connection, const gchar* sender,
                                     const gchar* object_path, const gchar* interface_name,
                                     const gchar* property_name, GError** error, gpointer self);
    static void on_name_acquired(GDBusConnection* connection, const gchar* name, gpointer self);
    static void on_name_lost(GDBusConnection* connection, const gchar* name, gpointer self);
    static void on_watcher_appeared(GDBusConnection* connection, const gchar* name, const gchar* owner,
                                    gpointer self);
    static void on_watcher_vanished(GDBusConnection* connection, const gchar* name, gpointer self);
    static void on_register_reply(GObject* source, GAsyncResult* result, gpointer self);

    void register_with_watcher();
    void set_registered(bool registered);
    GVariant* icon_pixmap() const;

    GDBusConnection* m_connection;
    DbusMenu m_menu;
    std::optional<IconImage> m_icon;
    Callbacks m_callbacks;
    std::string m_bus_name;
    guint m_registration = 0;
    guint m_name_owner = 0;
    guint m_watcher_watch = 0;
    bool m_owns_name = false;
    bool m_watcher_present = false;
    bool m_registered = false;
    GCancellable* m_cancellable;
};

}  // namespace vorel::linux_backend
