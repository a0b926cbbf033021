#include "platform/linux/hotkeys/x11_hotkeys.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

// Xlib defines Status as a macro, which would rewrite our own Status type.
#undef Status

#include <algorithm>
#include <array>

namespace vorel::linux_backend {
namespace {

using platform::HotkeyKey;
using platform::KeyCombination;
using platform::KeyState;

// How often a held combination's key is looked at until it comes up.
constexpr guint release_poll_ms = 30;

// The eight modifier bits of a key event's state; the rest are pointer buttons.
constexpr unsigned all_modifier_bits =
    ShiftMask | LockMask | ControlMask | Mod1Mask | Mod2Mask | Mod3Mask | Mod4Mask | Mod5Mask;

struct ModifierMapDeleter {
    void operator()(XModifierKeymap* map) const {
        if (map != nullptr) XFreeModifiermap(map);
    }
};

struct NamedKey {
    HotkeyKey key;
    KeySym sym;
};

constexpr std::array<NamedKey, 8> named_keysyms{{
    {HotkeyKey::PrintScreen, XK_Print},
    {HotkeyKey::Pause, XK_Pause},
    {HotkeyKey::Insert, XK_Insert},
    {HotkeyKey::Space, XK_space},
    {HotkeyKey::ArrowUp, XK_Up},
    {HotkeyKey::ArrowDown, XK_Down},
    {HotkeyKey::ArrowLeft, XK_Left},
    {HotkeyKey::ArrowRight, XK_Right},
}};

// The symbol on the key's first level; the grab then takes its key code.
KeySym keysym_of(HotkeyKey key) {
    const auto from = [key](HotkeyKey first) { return static_cast<int>(key) - static_cast<int>(first); };
    if (key >= HotkeyKey::Digit0 && key <= HotkeyKey::Digit9) return XK_0 + from(HotkeyKey::Digit0);
    if (key >= HotkeyKey::KeyA && key <= HotkeyKey::KeyZ) return XK_a + from(HotkeyKey::KeyA);
    // XK_F1 to XK_F35 are consecutive.
    if (key >= HotkeyKey::F1 && key <= HotkeyKey::F24) return XK_F1 + from(HotkeyKey::F1);
    for (const auto& entry : named_keysyms) {
        if (entry.key == key) return entry.sym;
    }
    return NoSymbol;
}

}  // namespace

Result<std::unique_ptr<X11HotkeyService>> X11HotkeyService::create() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) {
        return fail("Global shortcuts need an X11 display.");
    }
    return std::unique_ptr<X11HotkeyService>(new X11HotkeyService(display, GDK_DISPLAY_XDISPLAY(display)));
}

X11HotkeyService::X11HotkeyService(GdkDisplay* display, Display* xdisplay)
    : m_display(display), m_xdisplay(xdisplay), m_root(DefaultRootWindow(xdisplay)) {
    read_modifier_map();
    // A filter without a window sees every event of the connection: the release
    // of a grabbed key goes to whichever of our windows holds the keyboard by
    // then (the overlay grabs it when it opens), not necessarily to the root.
    gdk_window_add_filter(nullptr, &X11HotkeyService::filter, this);
    m_keys_changed = g_signal_connect(gdk_keymap_get_for_display(display), "keys-changed",
                                      G_CALLBACK(&X11HotkeyService::on_keys_changed), this);
}

X11HotkeyService::~X11HotkeyService() {
    if (m_release_watch != 0) g_source_remove(m_release_watch);
    g_signal_handler_disconnect(gdk_keymap_get_for_display(m_display), m_keys_changed);
    gdk_window_remove_filter(nullptr, &X11HotkeyService::filter, this);
    for (const auto& binding : m_bindings) ungrab(binding.grab, m_masks);
}

void X11HotkeyService::read_modifier_map() {
    m_masks = Masks{};
    std::unique_ptr<XModifierKeymap, ModifierMapDeleter> map(XGetModifierMapping(m_xdisplay));
    if (map) {
        const auto holds = [&](int modifier_index, std::initializer_list<KeySym> wanted) {
            for (int k = 0; k < map->max_keypermod; ++k) {
                const KeyCode code = map->modifiermap[modifier_index * map->max_keypermod + k];
                if (code == 0) continue;
                for (int level = 0; level < 2; ++level) {
                    const KeySym sym = XkbKeycodeToKeysym(m_xdisplay, code, 0, level);
                    if (std::find(wanted.begin(), wanted.end(), sym) != wanted.end()) return true;
                }
            }
            return false;
        };
        // Shift, Lock and Control have fixed bits; the others can sit on any of Mod1 to Mod5.
        for (int index = Mod1MapIndex; index <= Mod5MapIndex; ++index) {
            const unsigned bit = 1U << index;
            if (m_masks.num_lock == 0 && holds(index, {XK_Num_Lock})) m_masks.num_lock = bit;
            if (m_masks.super == 0 && holds(index, {XK_Super_L, XK_Super_R})) m_masks.super = bit;
            if (m_masks.alt == 0 && holds(index, {XK_Alt_L, XK_Alt_R})) m_masks.alt = bit;
        }
    }
    // The usual places, for a map that does not say.
    if (m_masks.alt == 0) m_masks.alt = Mod1Mask;
    if (m_masks.super == 0) m_masks.super = Mod4Mask;
}

X11HotkeyService::Grab X11HotkeyService::grab_for(const KeyCombination& combination) const {
    Grab grab;
    const KeySym sym = keysym_of(combination.key);
    grab.keycode = sym == NoSymbol ? 0 : XKeysymToKeycode(m_xdisplay, sym);
    if (combination.modifiers & platform::ModAlt) grab.modifiers |= m_masks.alt;
    if (combination.modifiers & platform::ModControl) grab.modifiers |= ControlMask;
    if (combination.modifiers & platform::ModShift) grab.modifiers |= ShiftMask;
    if (combination.modifiers & platform::ModSuper) grab.modifiers |= m_masks.super;
    return grab;
}

std::vector<unsigned> X11HotkeyService::lock_variants(const Masks& masks) {
    std::vector<unsigned> variants{0, LockMask};
    if (masks.num_lock != 0) {
        variants.push_back(masks.num_lock);
        variants.push_back(masks.num_lock | LockMask);
    }
    return variants;
}

bool X11HotkeyService::grab(const Grab& grab) {
    if (grab.keycode == 0) return false;
    gdk_x11_display_error_trap_push(m_display);
    for (const unsigned locks : lock_variants(m_masks)) {
        XGrabKey(m_xdisplay, static_cast<int>(grab.keycode), grab.modifiers | locks, m_root, False,
                 GrabModeAsync, GrabModeAsync);
    }
    // The pop waits for the server's answers. Any refusal (BadAccess: another
    // client holds one of the variants) undoes the variants that did succeed;
    // ungrabbing one we never got leaves the other client's grab alone.
    if (gdk_x11_display_error_trap_pop(m_display) == 0) return true;
    ungrab(grab, m_masks);
    return false;
}

void X11HotkeyService::ungrab(const Grab& grab, const Masks& masks) {
    if (grab.keycode == 0) return;
    gdk_x11_display_error_trap_push(m_display);
    for (const unsigned locks : lock_variants(masks)) {
        XUngrabKey(m_xdisplay, static_cast<int>(grab.keycode), grab.modifiers | locks, m_root);
    }
    // A variant we did not hold is no error worth a word. The pop waits for
    // the server, so the release has taken effect on return.
    [[maybe_unused]] const gint error = gdk_x11_display_error_trap_pop(m_display);
}

Status X11HotkeyService::register_combination(const KeyCombination& combination,
                                              std::function<void(KeyState)> handler) {
    const Grab wanted = grab_for(combination);
    if (wanted.keycode == 0) return fail("The key has no key code in the current keyboard layout.");
    for (const auto& binding : m_bindings) {
        // Grabbing again from the same connection would silently succeed.
        if (binding.combination == combination || binding.grab == wanted) {
            return fail("The combination is registered already.");
        }
    }
    if (!grab(wanted)) return fail("The combination is held by another program.");
    m_bindings.push_back(Binding{combination, std::move(handler), wanted, false});
    return {};
}

Status X11HotkeyService::unregister_combination(const KeyCombination& combination) {
    const auto it = std::find_if(m_bindings.begin(), m_bindings.end(),
                                 [&](const Binding& b) { return b.combination == combination; });
    if (it == m_bindings.end()) return fail("The combination is not registered.");
    ungrab(it->grab, m_masks);
    m_bindings.erase(it);
    return {};
}

bool X11HotkeyService::is_active(const KeyCombination& combination) const {
    return std::any_of(m_bindings.begin(), m_bindings.end(),
                       [&](const Binding& b) { return b.combination == combination && b.grab.keycode != 0; });
}

void X11HotkeyService::regrab_all() {
    const Masks old_masks = m_masks;
    read_modifier_map();
    for (auto& binding : m_bindings) {
        const Grab wanted = grab_for(binding.combination);
        if (wanted == binding.grab && m_masks == old_masks) continue;  // a change elsewhere
        ungrab(binding.grab, old_masks);
        if (wanted.keycode != binding.grab.keycode) binding.held = false;
        // A key that left the layout, or a combination someone else took in the
        // meantime, stays registered but inactive until the next change.
        binding.grab = grab(wanted) ? wanted : Grab{};
    }
}

GdkFilterReturn X11HotkeyService::on_x_event(const XEvent& event) {
    if (event.type == MappingNotify) {
        XMappingEvent mapping = event.xmapping;
        if (mapping.request != MappingPointer) {
            XRefreshKeyboardMapping(&mapping);
            regrab_all();
        }
        return GDK_FILTER_CONTINUE;
    }
    if ((event.type != KeyPress && event.type != KeyRelease) || event.xkey.send_event) {
        return GDK_FILTER_CONTINUE;
    }
    const XKeyEvent& key = event.xkey;
    const unsigned modifiers = key.state & all_modifier_bits & ~(LockMask | m_masks.num_lock);
    for (auto& binding : m_bindings) {
        if (binding.grab.keycode == 0 || key.keycode != binding.grab.keycode) continue;
        if (event.type == KeyRelease) {
            // The modifiers may already be up; the key itself says it is ours.
            if (!binding.held) continue;
            binding.held = false;
            const auto handler = binding.handler;  // it may unregister, which moves the bindings
            handler(KeyState::Released);
            return GDK_FILTER_REMOVE;
        }
        if (modifiers != binding.grab.modifiers) continue;
        // Auto-repeat comes as further presses without releases.
        if (binding.held) return GDK_FILTER_REMOVE;
        binding.held = true;
        // The grab's activation took the whole keyboard until the key comes up.
        // Give it back now, or the window the handler opens could not take the
        // keyboard itself (a grab of this kind blocks every other one). The
        // release may then go to any window, so it is watched for instead.
        XUngrabKeyboard(m_xdisplay, key.time);
        watch_for_releases();
        const auto handler = binding.handler;
        handler(KeyState::Pressed);
        return GDK_FILTER_REMOVE;
    }
    return GDK_FILTER_CONTINUE;
}

void X11HotkeyService::watch_for_releases() {
    if (m_release_watch == 0) {
        m_release_watch = g_timeout_add(release_poll_ms, &X11HotkeyService::poll_releases, this);
    }
}

gboolean X11HotkeyService::poll_releases(gpointer self_pointer) {
    auto* self = static_cast<X11HotkeyService*>(self_pointer);
    std::array<char, 32> keys{};
    XQueryKeymap(self->m_xdisplay, keys.data());
    const auto is_down = [&](unsigned code) { return (keys[code / 8] >> (code % 8)) & 1; };
    std::vector<std::function<void(KeyState)>> released;
    bool still_held = false;
    for (auto& binding : self->m_bindings) {
        if (!binding.held) continue;
        if (is_down(binding.grab.keycode)) {
            still_held = true;
        } else {
            binding.held = false;
            released.push_back(binding.handler);
        }
    }
    if (!still_held) self->m_release_watch = 0;
    for (const auto& handler : released) handler(KeyState::Released);
    return still_held ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

GdkFilterReturn X11HotkeyService::filter(GdkXEvent* xevent, GdkEvent* /*event*/, gpointer self) {
    return static_cast<X11HotkeyService*>(self)->on_x_event(*static_cast<XEvent*>(xevent));
}

void X11HotkeyService::on_keys_changed(GdkKeymap* /*keymap*/, gpointer self) {
    static_cast<X11HotkeyService*>(self)->regrab_all();
}

}  // namespace vorel::linux_backend
