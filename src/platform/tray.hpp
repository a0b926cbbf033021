/*
 * Interface to a tray icon: create takes the menu and the callbacks together, and clicks come back
 * through those callbacks.
 */
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace vorel::platform {

struct TrayMenuItem {
    std::string id;
    std::string label;
};

struct TrayHandlers {
    // Gets the id of a TrayMenuItem, not its label, so ids must differ within a menu.
    std::function<void(const std::string& item_id)> on_menu_item;
    std::function<void()> on_left_click;  // left button released on the icon
};

class TrayService {
public:
    virtual ~TrayService() = default;
    virtual Status create(std::vector<TrayMenuItem> menu, TrayHandlers handlers) = 0;
};

}  // namespace vorel::platform
