#pragma once

#include <gdk/gdk.h>

#include <functional>
#include <memory>
#include <vector>

#include "platform/hotkeys.hpp"

// Xlib stays out of this header: it defines Status as a macro.
struct _XDisplay;  // NOLINT(bugprone-reserved-identifier): Xlib's own names
union _XEvent;     // NOLINT(bugprone-reserved-identifier)

namespace vorel::linux_backend {

// Global shortcuts as passive key grabs on the root window. Each combination
// is grabbed once per lock-key state (none, CapsLock, NumLock, both) so that
// it works however those keys stand, and either all of those grabs are held
// or none. Lives on the UI thread, after gtk_init.
class X11HotkeyService final : public platform::HotkeyService {
public:
    // Fails when GDK does not run on an X11 display.
    static Result<std::unique_ptr<X11HotkeyService>> create();
    ~X11HotkeyService() override;
    X11HotkeyService(const X11HotkeyService&) = delete;
    X11HotkeyService& operator=(const X11HotkeyService&) = delete;

    // Fails when the combination is registered here already, when the key has
    // no key code in the current layout, or when another client holds it.
    Status register_combination(const platform::KeyCombination& combination,
                                std::function<void(platform::KeyState)> handler) override;
    Status unregister_combination(const platform::KeyCombination& combination) override;
    [[nodiscard]] bool is_active(const platform::KeyCombination& combination) const override;

private:
    // X modifier bits of the four modifiers and of NumLock, from the modifier map.
    struct Masks {
        unsigned alt = 0;
        unsigned super = 0;
        unsigned num_lock = 0;
        bool operator==(const Masks&) const = default;
    };
    // One combination in X terms; keycode 0 means nothing is grabbed.
    struct Grab {
        unsigned keycode = 0;
        unsigned modifiers = 0;
        bool operator==(const Grab&) const = default;
    };
    struct Binding {
        platform::KeyCombination combination;
        std::function<void(platform::KeyState)> handler;
        Grab grab;
        bool held = false;  // from a press until its key is up; repeats are dropped
    };

    X11HotkeyService(GdkDisplay* display, _XDisplay* xdisplay);

    void read_modifier_map();
    [[nodiscard]] Grab grab_for(const platform::KeyCombination& combination) const;
    [[nodiscard]] static std::vector<unsigned> lock_variants(const Masks& masks);
    bool grab(const Grab& grab);
    void ungrab(const Grab& grab, const Masks& masks);
    void regrab_all();
    GdkFilterReturn on_x_event(const _XEvent& event);
    void watch_for_releases();

    static gboolean poll_releases(gpointer self);

    static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent* event, gpointer self);
    static void on_keys_changed(GdkKeymap* keymap, gpointer self);

    GdkDisplay* m_display;
    _XDisplay* m_xdisplay;
    unsigned long m_root;  // Window
    Masks m_masks;
    std::vector<Binding> m_bindings;
    gulong m_keys_changed = 0;
    guint m_release_watch = 0;  // timeout source while a combination is held
};

}  // namespace vorel::linux_backend
