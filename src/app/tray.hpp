#pragma once

#include <span>
#include <string_view>

#include "core/app.hpp"
#include "support/result.hpp"

namespace vorel {

struct TrayItem {
    std::string_view id;
    std::string_view label_key;  // in the page's message table
};

// The tray menu, top to bottom.
std::span<const TrayItem> tray_menu();

// Builds the menu and the icon with its handlers and hands them to the tray
// service, which owns them from then on.
Status build_tray(App& app);

// What the tray's handlers do; failures of the operations they run are dropped.
void on_tray_menu_item(App& app, std::string_view item_id);
void on_tray_left_click(App& app);

}  // namespace vorel
