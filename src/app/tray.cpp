#include "app/tray.hpp"

#include <array>

#include "capture/overlay.hpp"
#include "core/main_window.hpp"
#include "core/ui_texts.hpp"

namespace vorel {
namespace {

constexpr std::array menu{
    TrayItem{"show_settings", "trayOpenSettings"},
    TrayItem{"start_capture", "trayCaptureNow"},
    TrayItem{"quit", "trayQuit"},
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
        open_capture_overlay_when_settled(app, CaptureTrigger::TrayMenu, nullptr);
    }
}

void on_tray_left_click(App& app) {
    (void)toggle_main_window(app);
}

Status build_tray(App& app) {
    std::vector<platform::TrayMenuItem> items;
    items.reserve(menu.size());
    const UiLanguage language = current_ui_language();
    for (const auto& item : menu) items.push_back({std::string(item.id), ui_text(language, item.label_key)});

    platform::TrayHandlers handlers;
    handlers.on_menu_item = [&app](const std::string& id) { on_tray_menu_item(app, id); };
    handlers.on_left_click = [&app] { on_tray_left_click(app); };

    if (!app.services.tray.create(std::move(items), std::move(handlers))) {
        return fail("Unable to create tray icon.");
    }
    return {};
}

}  // namespace vorel
