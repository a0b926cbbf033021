#include "core/main_window.hpp"

#include <algorithm>

#include "core/identity.hpp"

namespace vorel {

Status create_main_window(App& app) {
    auto& windows = app.services.windows;
    if (windows.exists(main_label)) return {};
    platform::WindowSpec wanted;
    wanted.label = std::string(main_label);
    wanted.title = std::string(identity::main_window_title);
    wanted.kind = platform::WindowKind::Normal;
    // The page's own size, made smaller where the screen is: a 1280 x 800
    // laptop leaves room for the panels and the title bar. The page lays
    // itself out for narrow windows.
    constexpr int preferred_width = 1180;
    constexpr int preferred_height = 820;
    wanted.logical_width = preferred_width;
    wanted.logical_height = preferred_height;
    if (auto monitors = windows.monitors(); monitors && !monitors->empty()) {
        const auto& all = monitors.value();
        const auto primary = std::find_if(all.begin(), all.end(), [](const auto& m) { return m.primary; });
        const auto& screen = primary != all.end() ? *primary : all.front();
        constexpr int min_width = 480;
        constexpr int min_height = 400;
        wanted.logical_width =
            std::clamp(static_cast<int>(screen.width) * 9 / 10, min_width, preferred_width);
        wanted.logical_height =
            std::clamp(static_cast<int>(screen.height) * 85 / 100, min_height, preferred_height);
    }
    wanted.resizable = true;
    wanted.use_default_icon = true;
    if (!windows.create(wanted)) return fail("Unable to create main window.");
    return {};
}

Status show_main_window(App& app) {
    auto& windows = app.services.windows;
    if (!windows.exists(main_label)) return fail("Main window is missing.");
    auto minimized = windows.is_minimized(main_label);
    if (!minimized) return std::move(minimized).take_error();
    if (minimized.value()) {
        if (auto s = windows.unminimize(main_label); !s) return s;
    }
    auto visible = windows.is_visible(main_label);
    if (!visible) return std::move(visible).take_error();
    if (!visible.value()) {
        if (auto s = windows.show(main_label); !s) return s;
    }
    return windows.focus(main_label);
}

Status hide_main_window(App& app) {
    auto& windows = app.services.windows;
    if (!windows.exists(main_label)) return {};
    auto visible = windows.is_visible(main_label);
    if (!visible) return std::move(visible).take_error();
    if (visible.value()) return windows.hide(main_label);
    return {};
}

Status toggle_main_window(App& app) {
    auto& windows = app.services.windows;
    if (!windows.exists(main_label)) return fail("Main window is missing.");
    auto visible = windows.is_visible(main_label);
    if (!visible) return std::move(visible).take_error();
    if (visible.value()) {
        auto minimized = windows.is_minimized(main_label);
        if (!minimized) return std::move(minimized).take_error();
        if (!minimized.value()) return windows.hide(main_label);
    }
    return show_main_window(app);
}

}  // namespace vorel
