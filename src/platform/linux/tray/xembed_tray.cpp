#include "platform/linux/tray/xembed_tray.hpp"

#include <utility>

namespace vorel::linux_backend {
namespace {

constexpr const char* index_key = "vorel-tray-index";

}  // namespace

// GtkStatusIcon is deprecated in GTK 3 because Wayland shells dropped the XEmbed
// tray; on X11 panels without a StatusNotifierWatcher it is still the tray.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

XembedTray::XembedTray(const std::vector<std::string>& labels, const std::optional<IconImage>& icon,
                       Callbacks callbacks)
    : m_callbacks(std::move(callbacks)) {
    if (icon) {
        // The pixels live in the program for its whole life: no copy, no free.
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
            icon->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon->width),
            static_cast<int>(icon->height), static_cast<int>(icon->width * 4), nullptr, nullptr);
        m_icon = gtk_status_icon_new_from_pixbuf(pixbuf);
        g_object_unref(pixbuf);
    } else {
        m_icon = gtk_status_icon_new();
    }
    gtk_status_icon_set_visible(m_icon, FALSE);
    gtk_status_icon_set_has_tooltip(m_icon, FALSE);
    g_signal_connect(m_icon, "button-release-event", G_CALLBACK(&XembedTray::on_button_release), this);
    g_signal_connect(m_icon, "popup-menu", G_CALLBACK(&XembedTray::on_popup_menu), this);

    m_menu = gtk_menu_new();
    g_object_ref_sink(m_menu);
    for (std::size_t i = 0; i < labels.size(); ++i) {
        // Plain labels: no mnemonics, no accelerators.
        GtkWidget* item = gtk_menu_item_new_with_label(labels[i].c_str());
        g_object_set_data(G_OBJECT(item), index_key, GSIZE_TO_POINTER(i));
        g_signal_connect(item, "activate", G_CALLBACK(&XembedTray::on_item_activate), this);
        gtk_menu_shell_append(GTK_MENU_SHELL(m_menu), item);
        gtk_widget_show(item);
    }
}

XembedTray::~XembedTray() {
    g_signal_handlers_disconnect_by_data(m_icon, this);
    gtk_status_icon_set_visible(m_icon, FALSE);
    g_object_unref(m_icon);
    gtk_widget_destroy(m_menu);
    g_object_unref(m_menu);
}

void XembedTray::set_visible(bool visible) {
    gtk_status_icon_set_visible(m_icon, visible ? TRUE : FALSE);
}

bool XembedTray::visible() const {
    return gtk_status_icon_get_visible(m_icon) != FALSE;
}

bool XembedTray::embedded() const {
    return gtk_status_icon_is_embedded(m_icon) != FALSE;
}

gboolean XembedTray::on_button_release(GtkStatusIcon* /*icon*/, GdkEventButton* event, gpointer self) {
    auto* tray = static_cast<XembedTray*>(self);
    if (event->type == GDK_BUTTON_RELEASE && event->button == GDK_BUTTON_PRIMARY &&
        tray->m_callbacks.on_left_click) {
        tray->m_callbacks.on_left_click();
    }
    return FALSE;
}

void XembedTray::on_popup_menu(GtkStatusIcon* /*icon*/, guint /*button*/, guint /*activate_time*/,
                               gpointer self) {
    auto* tray = static_cast<XembedTray*>(self);
    // The triggering button press is the current event: the menu opens at the pointer.
    gtk_menu_popup_at_pointer(GTK_MENU(tray->m_menu), nullptr);
}

void XembedTray::on_item_activate(GtkMenuItem* item, gpointer self) {
    auto* tray = static_cast<XembedTray*>(self);
    const auto index = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(item), index_key));
    if (tray->m_callbacks.on_menu_item) tray->m_callbacks.on_menu_item(index);
}

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace vorel::linux_backend
