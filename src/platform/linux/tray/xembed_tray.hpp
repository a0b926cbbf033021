#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "core/app_icon.hpp"

namespace vorel::linux_backend {

// The older tray of X11 panels: an icon window embedded into the panel's
// notification area (the XEmbed system tray protocol). A left-button release
// is the click; the right button opens a menu of our own. It starts hidden.
class XembedTray {
public:
    struct Callbacks {
        std::function<void()> on_left_click;
        std::function<void(std::size_t index)> on_menu_item;
    };

    XembedTray(const std::vector<std::string>& labels, const std::optional<IconImage>& icon,
               Callbacks callbacks);
    ~XembedTray();
    XembedTray(const XembedTray&) = delete;
    XembedTray& operator=(const XembedTray&) = delete;

    // Shown, the icon docks into a notification area as soon as one exists.
    void set_visible(bool visible);
    [[nodiscard]] bool visible() const;
    [[nodiscard]] bool embedded() const;

private:
    static gboolean on_button_release(GtkStatusIcon* icon, GdkEventButton* event, gpointer self);
    static void on_popup_menu(GtkStatusIcon* icon, guint button, guint activate_time, gpointer self);
    static void on_item_activate(GtkMenuItem* item, gpointer self);

    Callbacks m_callbacks;
    GtkStatusIcon* m_icon = nullptr;
    GtkWidget* m_menu = nullptr;
};

}  // namespace vorel::linux_backend
