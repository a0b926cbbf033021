#include "core/acl.hpp"

#include <algorithm>
#include <array>

namespace vorel {
namespace {

// The groups the pages are granted, and within each the operations granted.
// Everything else — creating, moving, resizing, showing, hiding or closing
// windows, open-file and message dialogs, file system, process and network
// access — is refused.
constexpr std::array granted{
    // application information
    "app|version", "app|name", "app|shell_version", "app|identifier", "app|bundle_type",
    "app|listen", "app|unlisten",
    // events
    "event|emit", "event|emit_to", "event|listen", "event|unlisten",
    // save-file dialog
    "dialog|save",
    // global shortcut
    "global-shortcut|is_registered", "global-shortcut|register", "global-shortcut|unregister",
    // images
    "image|new", "image|from_bytes", "image|from_path", "image|rgba", "image|size",
    // menus
    "menu|new_default", "menu|append", "menu|prepend", "menu|insert", "menu|remove", "menu|remove_at",
    "menu|items", "menu|get", "menu|text", "menu|set_text", "menu|is_enabled", "menu|set_enabled",
    "menu|is_checked", "menu|set_checked", "menu|set_accelerator", "menu|set_icon", "menu|popup",
    "menu|set_as_app_menu", "menu|set_as_window_menu", "menu|set_as_help_menu_for_nsapp",
    "menu|set_as_windows_menu_for_nsapp",
    // paths
    "path|resolve_directory", "path|resolve", "path|normalize", "path|join", "path|dirname",
    "path|basename", "path|extname", "path|is_absolute",
    // resources
    "resources|close",
    // tray
    "tray|get_by_id", "tray|remove_by_id", "tray|set_icon", "tray|set_menu", "tray|set_tooltip",
    "tray|set_title", "tray|set_visible", "tray|set_temp_dir_path", "tray|set_icon_as_template",
    "tray|set_show_menu_on_left_click",
    // webviews
    "webview|get_all_webviews", "webview|webview_position", "webview|webview_size",
    "webview|internal_toggle_devtools",
    // windows: read-only queries, and toggling maximisation
    "window|get_all_windows", "window|scale_factor", "window|inner_position", "window|outer_position",
    "window|inner_size", "window|outer_size", "window|is_fullscreen", "window|is_minimized",
    "window|is_maximized", "window|is_focused", "window|is_decorated", "window|is_resizable",
    "window|is_maximizable", "window|is_minimizable", "window|is_closable", "window|is_visible",
    "window|is_enabled", "window|is_always_on_top", "window|current_monitor", "window|primary_monitor",
    "window|monitor_from_point", "window|available_monitors", "window|cursor_position", "window|theme",
    "window|title", "window|internal_toggle_maximize",
};

}  // namespace

bool shell_operation_allowed(std::string_view window_label, std::string_view operation) {
    if (window_label != "main" && window_label != "capture") return false;
    return std::find(granted.begin(), granted.end(), operation) != granted.end();
}

}  // namespace vorel
