// Presses key combinations on KWin as a keyboard would, through KWin's
// fake-input protocol (KWin accepts no virtual-keyboard client such as wtype).
//
// usage: kwin-keys COMBINATION...   e.g. kwin-keys ctrl+shift+4 Escape
//        kwin-keys move:X,Y        puts the pointer at X,Y on the desktop
// Each combination's keys go down in the order given and up in reverse.
#include <linux/input-event-codes.h>
#include <wayland-client.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fake-input-client-protocol.h"

namespace {

struct Named {
    std::string_view name;
    unsigned code;
};

// The keys the program's shortcuts can use, and Escape.
constexpr Named named_keys[] = {
    {"ctrl", KEY_LEFTCTRL}, {"shift", KEY_LEFTSHIFT}, {"alt", KEY_LEFTALT}, {"super", KEY_LEFTMETA},
    {"escape", KEY_ESC},    {"print", KEY_SYSRQ},     {"pause", KEY_PAUSE}, {"insert", KEY_INSERT},
    {"space", KEY_SPACE},   {"up", KEY_UP},           {"down", KEY_DOWN},   {"left", KEY_LEFT},
    {"right", KEY_RIGHT},   {"return", KEY_ENTER},
};

// Indexed by the digit itself. A table is needed because the kernel's codes follow the keyboard
// row, where 0 comes after 9, so KEY_0 plus the digit would be wrong.
constexpr unsigned digit_keys[] = {KEY_0, KEY_1, KEY_2, KEY_3, KEY_4, KEY_5, KEY_6, KEY_7, KEY_8, KEY_9};
// Indexed by distance from 'a'. The codes follow the rows of the keyboard, not the alphabet.
constexpr unsigned letter_keys[] = {KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I,
                                    KEY_J, KEY_K, KEY_L, KEY_M, KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R,
                                    KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z};
// Index 0 is F1. The codes have gaps, for example between F10 and F11, so they cannot be computed
// from KEY_F1.
constexpr unsigned function_keys[] = {KEY_F1,  KEY_F2,  KEY_F3,  KEY_F4,  KEY_F5,  KEY_F6,  KEY_F7,  KEY_F8,
                                      KEY_F9,  KEY_F10, KEY_F11, KEY_F12, KEY_F13, KEY_F14, KEY_F15, KEY_F16,
                                      KEY_F17, KEY_F18, KEY_F19, KEY_F20, KEY_F21, KEY_F22, KEY_F23, KEY_F24};

// Turns one word of a combination into a kernel key code, ignoring ASCII case; the word is taken
// by value because it is lowered in place. Single digits and letters are tried first, then
// function keys, then the named keys. An empty or unknown word gives nullopt.
std::optional<unsigned> code_of(std::string word) {
    for (char& c : word) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (word.size() == 1 && word[0] >= '0' && word[0] <= '9') return digit_keys[word[0] - '0'];
    if (word.size() == 1 && word[0] >= 'a' && word[0] <= 'z') return letter_keys[word[0] - 'a'];
    // A lone "f" was already taken as the letter above, so at least one more character follows
    // here.
    if (word.size() >= 2 && word[0] == 'f') {
        const int n = std::atoi(word.c_str() + 1);
        // atoi stops at the first character that is no digit, so "f5x" would pass as 5 without the
        // second check. "f25" fails the range, finds no named key either and ends as nullopt.
        if (n >= 1 && n <= 24 && word.find_first_not_of("0123456789", 1) == std::string::npos)
            return function_keys[n - 1];
    }
    for (const auto& entry : named_keys) {
        if (entry.name == word) return entry.code;
    }
    return std::nullopt;
}

// Set by on_global during the roundtrip in main; null afterwards means no suitable global was
// announced.
org_kde_kwin_fake_input* fake_input = nullptr;

void on_global(void* /*data*/, wl_registry* registry, uint32_t name, const char* interface,
               uint32_t version) {
    // The bind below asks for version 4, and asking for more than the compositor offers is a
    // protocol error, so lower versions are passed over.
    if (std::strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 && version >= 4) {
        fake_input = static_cast<org_kde_kwin_fake_input*>(
            wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 4));
    }
}

void on_global_remove(void* /*data*/, wl_registry* /*registry*/, uint32_t /*name*/) {}

constexpr wl_registry_listener registry_listener{on_global, on_global_remove};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: kwin-keys COMBINATION...\n", stderr);
        return 2;
    }
    // All arguments are parsed before the connection is made, so a typo in the last one ends the
    // program with no key pressed. An empty inner list stands for a move, whose target is the next
    // unused entry in moves.
    std::vector<std::vector<unsigned>> combinations;
    std::vector<std::pair<int, int>> moves;  // one per argument that is a move, in order
    for (int i = 1; i < argc; ++i) {
        std::vector<unsigned> keys;
        std::string rest = argv[i];
        int x = 0;
        int y = 0;
        // Both numbers must be read for a move. "move:10" yields one, falls through to the key
        // parser and is reported as an unknown key.
        if (std::sscanf(argv[i], "move:%d,%d", &x, &y) == 2) {
            moves.emplace_back(x, y);
            combinations.push_back({});
            continue;
        }
        // Takes one word off the front per round: "ctrl+shift+4" gives "ctrl", then "shift", then
        // "4", where no plus is left and substr takes the whole rest. A trailing plus leaves an
        // empty word, which is refused. So a list built here has at least one key and cannot be
        // mistaken for a move.
        while (true) {
            const auto plus = rest.find('+');
            const auto code = code_of(rest.substr(0, plus));
            if (!code) {
                std::fprintf(stderr, "kwin-keys: unknown key in '%s'\n", argv[i]);
                return 2;
            }
            keys.push_back(*code);
            if (plus == std::string::npos) break;
            rest.erase(0, plus + 1);
        }
        combinations.push_back(keys);
    }

    wl_display* display = wl_display_connect(nullptr);
    if (display == nullptr) {
        std::fputs("kwin-keys: no Wayland display\n", stderr);
        return 1;
    }
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registry_listener, nullptr);
    wl_display_roundtrip(display);
    if (fake_input == nullptr) {
        std::fputs("kwin-keys: the compositor offers no org_kde_kwin_fake_input version 4\n", stderr);
        return 1;
    }
    // The protocol has a client introduce itself before it sends input, so this comes ahead of the
    // first key or motion.
    org_kde_kwin_fake_input_authenticate(fake_input, "kwin-keys", "tests");
    std::size_t next_move = 0;
    for (const auto& keys : combinations) {
        if (keys.empty()) {
            const auto [x, y] = moves[next_move++];
            // The protocol takes 24.8 fixed-point numbers, so 10 travels as 2560.
            org_kde_kwin_fake_input_pointer_motion_absolute(fake_input, wl_fixed_from_int(x),
                                                            wl_fixed_from_int(y));
            wl_display_roundtrip(display);
            continue;
        }
        for (const unsigned code : keys) {
            org_kde_kwin_fake_input_keyboard_key(fake_input, code, WL_KEYBOARD_KEY_STATE_PRESSED);
            wl_display_roundtrip(display);
        }
        // Released last to first, so modifiers named first are still held when the main key goes
        // up. The roundtrip after each event makes KWin handle it before the next is sent.
        for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
            org_kde_kwin_fake_input_keyboard_key(fake_input, *it, WL_KEYBOARD_KEY_STATE_RELEASED);
            wl_display_roundtrip(display);
        }
    }
    org_kde_kwin_fake_input_destroy(fake_input);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return 0;
}
