/*
 * Fills the tray menu from a fixed table and turns clicks into actions on the app. build_tray
 * hands the tray service two handlers, which forward to the functions here for menu items and left
 * clicks.
 */
#include "core/tray.hpp"

#include <array>

#include "capture/overlay.hpp"
#include "core/main_window.hpp"

namespace vorel {
namespace {

// The ids must match those compared in on_tray_menu_item; an id without a branch there does
// nothing.
constexpr std::array menu{
    TrayItem{"show_settings", "打开设置"},
    TrayItem{"start_capture", "立即截图"},
    TrayItem{"quit", "退出"},
};

}  // namespace

std::span<const TrayItem> tray_menu() {
    return menu;
}

void on_tray_menu_item(App& app, std::string_view item_id) {
    // Nobody is there to read a failure from the tray: the user sees nothing happen.
    if (item_id == "quit") {
        app.services.loop.request_exit(0);
    } else if (item_id == "show_settings") {
        (void)show_main_window(app);
    } else if (item_id == "start_capture") {
        (void)open_capture_overlay(app);
    }
}

void on_tray_left_click(App& app) {
    (void)toggle_main_window(app);
}

Status build_tray(App& app) {
    std::vector<platform::TrayMenuItem> items;
    items.reserve(menu.size());
    for (const auto& item : menu) items.push_back({std::string(item.id), std::string(item.label)});

    platform::TrayHandlers handlers;
    // Both handlers keep a reference to app, so it must outlive the tray's use of them.
    handlers.on_menu_item = [&app](const std::string& id) { on_tray_menu_item(app, id); };
    handlers.on_left_click = [&app] { on_tray_left_click(app); };

    if (!app.services.tray.create(std::move(items), std::move(handlers))) {
        return fail("Unable to create tray icon.");
    }
    return {};
}

}  // namespace vorel
