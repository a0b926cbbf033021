#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "support/result.hpp"

namespace vorel::linux_backend {

// A flat menu of plain, always enabled items exported over com.canonical.dbusmenu,
// the menu protocol that StatusNotifierItem hosts show. Items get the D-Bus ids
// 1..n in the order given; 0 is the root that holds them.
class DbusMenu {
public:
    DbusMenu(std::vector<std::string> labels, std::function<void(std::size_t index)> on_click);
    ~DbusMenu();
    DbusMenu(const DbusMenu&) = delete;
    DbusMenu& operator=(const DbusMenu&) = delete;

    Status export_on(GDBusConnection* connection, const char* object_path);

private:
    static void on_method_call(GDBusConnection* connection, const gchar* sender, const gchar* object_path,
                               const gchar* interface_name, const gchar* method_name, GVariant* parameters,
                               GDBusMethodInvocation* invocation, gpointer self);
    static GVariant* on_get_property(GDBusConnection* connection, const gchar* sender,
                                     const gchar* object_path, const gchar* interface_name,
                                     const gchar* property_name, GError** error, gpointer self);

    [[nodiscard]] bool is_item(gint32 id) const;
    [[nodiscard]] bool is_known(gint32 id) const { return id == 0 || is_item(id); }
    GVariant* properties_of(gint32 id, GVariant* wanted) const;
    GVariant* layout_of(gint32 id, gint32 depth, GVariant* wanted) const;
    void handle_event(gint32 id, const gchar* event_id) const;

    std::vector<std::string> m_labels;
    std::function<void(std::size_t)> m_on_click;
    GDBusConnection* m_connection = nullptr;
    guint m_registration = 0;
};

}  // namespace vorel::linux_backend
