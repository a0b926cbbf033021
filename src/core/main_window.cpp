/*
 * Creates, shows, hides and toggles the main window through the window system service. No window
 * state is kept here: each function first asks whether the window exists, queries what else it
 * needs, and hands a failed query or step straight back to its caller. Toggling either hides the
 * window or falls through to show_main_window.
 */
#include "core/main_window.hpp"

#include "core/identity.hpp"

namespace vorel {

Status create_main_window(App& app) {
    auto& windows = app.services.windows;
    // An existing window counts as success, so a repeated call makes no second one.
    if (windows.exists(main_label)) return {};
    platform::WindowSpec wanted;
    wanted.label = std::string(main_label);
    wanted.title = std::string(identity::main_window_title);
    wanted.kind = platform::WindowKind::Normal;
    // The page's own size; the window system makes it smaller where the
    // screen's work area is (a 1280 x 800 laptop, or scale 2).
    wanted.logical_width = 1180;
    wanted.logical_height = 820;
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
    // Restoring, showing and focusing run in this order, and a failure in one skips the rest.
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
    // A missing window has nothing to hide, so this succeeds where showing would fail.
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
    // A window can be visible yet minimized; that one is restored and focused, not hidden.
    if (visible.value()) {
        auto minimized = windows.is_minimized(main_label);
        if (!minimized) return std::move(minimized).take_error();
        if (!minimized.value()) return windows.hide(main_label);
    }
    return show_main_window(app);
}

}  // namespace vorel
