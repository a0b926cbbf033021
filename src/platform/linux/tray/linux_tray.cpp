#include "platform/linux/tray/linux_tray.hpp"

#include <gtk/gtk.h>

#include <utility>

#include "platform/linux/glib/gdk_monitors.hpp"

namespace vorel::linux_backend {

// What the icons' events reach: the menu's ids and the program's handlers.
struct TrayTargets {
    std::vector<platform::TrayMenuItem> menu;
    platform::TrayHandlers handlers;
};

namespace {

// The program's handlers run from the main loop, never from inside a D-Bus
// dispatch or a GTK signal: the quit item ends the process, and that must not
// happen under the feet of the code that called us. A tray destroyed in the
// meantime drops the event.
template <class F>
void run_soon(std::weak_ptr<TrayTargets> weak, F action) {
    struct Task {
        std::weak_ptr<TrayTargets> weak;
        F action;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
            auto* task = static_cast<Task*>(data);
            if (auto targets = task->weak.lock()) task->action(*targets);
            return G_SOURCE_REMOVE;
        },
        new Task{std::move(weak), std::move(action)},
        +[](gpointer data) { delete static_cast<Task*>(data); });
}

}  // namespace

LinuxTray::LinuxTray(std::optional<IconImage> icon) : m_icon(icon) {}

LinuxTray::~LinuxTray() {
    // The item first: losing its bus name tells the watcher the icon is gone.
    m_sni.reset();
    m_xembed.reset();
}

Status LinuxTray::create(std::vector<platform::TrayMenuItem> menu, platform::TrayHandlers handlers) {
    if (m_targets) return fail("The tray icon exists already.");
    std::vector<std::string> labels;
    labels.reserve(menu.size());
    for (const auto& item : menu) labels.push_back(item.label);
    m_targets = std::make_shared<TrayTargets>(TrayTargets{std::move(menu), std::move(handlers)});
    std::weak_ptr<TrayTargets> weak = m_targets;

    auto left_click = [weak] {
        run_soon(weak, [](TrayTargets& t) {
            if (t.handlers.on_left_click) t.handlers.on_left_click();
        });
    };
    auto menu_item = [weak](std::size_t index) {
        run_soon(weak, [index](TrayTargets& t) {
            if (index < t.menu.size() && t.handlers.on_menu_item) t.handlers.on_menu_item(t.menu[index].id);
        });
    };

    // XEmbed icons live on X11 panels only; a Wayland bar hosts the item alone.
    if (display_kind(gdk_display_get_default()) == DisplayKind::X11) {
        m_xembed = std::make_unique<XembedTray>(labels, m_icon, XembedTray::Callbacks{left_click, menu_item});
    }

    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus != nullptr) {
        // The XEmbed icon stands in until a watcher has listed the item, and
        // again whenever the watcher goes away.
        XembedTray* xembed = m_xembed.get();
        auto registration = [xembed](bool registered) {
            if (xembed != nullptr) xembed->set_visible(!registered);
        };
        auto sni = StatusNotifierItem::create(
            bus, labels, m_icon, StatusNotifierItem::Callbacks{left_click, menu_item, registration});
        g_object_unref(bus);
        if (sni) m_sni = std::move(sni).value();
    } else {
        g_error_free(error);
    }
    if (!m_sni && m_xembed) m_xembed->set_visible(true);
    if (!m_sni && !m_xembed) {
        m_targets.reset();
        return fail("Unable to create tray icon.");
    }
    return {};
}

LinuxTray::Shown LinuxTray::shown() const {
    if (m_sni && m_sni->registered()) return Shown::StatusNotifierItem;
    if (m_xembed && m_xembed->visible()) return Shown::XEmbedIcon;
    return Shown::Nothing;
}

}  // namespace vorel::linux_backend
