// Global shortcuts under Wine: presses come through SendInput as from the
// keyboard, and another process holds a combination for the duplicate case.
#include "platform/windows/win32_hotkeys.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "settings/shortcut.hpp"
#include "support/fakes.hpp"

namespace {

using vorel::platform::HotkeyKey;
using vorel::platform::KeyCombination;
using vorel::platform::KeyState;
using namespace vorel::platform;
using vorel::windows_backend::Win32HotkeyService;

}  // namespace

namespace vorel::platform {
// GoogleTest finds this overload by argument-dependent lookup, so it has to sit in the namespace
// of KeyState. Failed comparisons of recorded states then print words. Anything but Pressed prints
// as Released.
void PrintTo(KeyState state, std::ostream* out) {
    *out << (state == KeyState::Pressed ? "Pressed" : "Released");
}
}  // namespace vorel::platform

namespace {

// One keyboard event. The order within a vector is the order in which the events are sent.
struct Stroke {
    WORD key;
    bool down;
};

void send(const std::vector<Stroke>& strokes) {
    for (const auto& stroke : strokes) {
        // Each stroke goes out in its own SendInput call. ASSERT_EQ leaves only this function when
        // it fails, so the remaining strokes are dropped while the calling test carries on.
        INPUT input{};
        input.type = INPUT_KEYBOARD;
        input.ki.wVk = stroke.key;
        // The scan code goes along as a real keyboard would supply it, but without
        // KEYEVENTF_SCANCODE the virtual key still decides which key is meant.
        input.ki.wScan = static_cast<WORD>(MapVirtualKeyW(stroke.key, MAPVK_VK_TO_VSC));
        input.ki.dwFlags = stroke.down ? 0 : KEYEVENTF_KEYUP;
        ASSERT_EQ(SendInput(1, &input, sizeof(input)), 1U);
    }
}

// Runs the thread's message loop, as the UI thread does, until `done` or the time is up.
template <class Done>
void pump(Done done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
        // Wakes early when a message arrives. The 20 ms timeout makes sure that `done` and the
        // time limit are checked again even if the queue stays quiet.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
        MSG message;
        // Empties the queue before the next wait, because MsgWaitForMultipleObjects wakes for new
        // input and not for messages it has already reported. `done` is only asked between such
        // rounds.
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }
}

std::wstring beside_this_program(const wchar_t* name) {
    std::wstring path(MAX_PATH, L'\0');
    // The call returns the length without the terminator, so the resize cuts off the unused part
    // of the MAX_PATH buffer.
    path.resize(GetModuleFileNameW(nullptr, path.data(), MAX_PATH));
    // The + 1 keeps the backslash: C:\t\a.exe with the name b.exe gives C:\t\b.exe.
    return path.substr(0, path.find_last_of(L'\\') + 1) + name;
}

// The strokes up to the press and those after it: the release must come from
// watching the keyboard, as the key is still down when the press is handled.
struct PressCase {
    // Becomes the last part of the test's name, so it may hold only letters and digits.
    const char* name;
    KeyCombination combination;
    std::vector<Stroke> press;
    std::vector<Stroke> release;
    // False means that neither the press nor the release may reach the handler.
    bool fires;
};

void PrintTo(const PressCase& c, std::ostream* out) {
    *out << c.name;
}

class HotkeyPresses : public testing::TestWithParam<PressCase> {};

TEST_P(HotkeyPresses, HandlerSeesThePressWhileHeldAndTheReleaseOnce) {
    const auto& c = GetParam();
    auto service = Win32HotkeyService::create();
    ASSERT_TRUE(service) << service.error();
    std::vector<KeyState> seen;
    ASSERT_TRUE((*service)->register_combination(c.combination, [&](KeyState s) { seen.push_back(s); }));
    EXPECT_TRUE((*service)->is_active(c.combination));
    // `count` is the total recorded since the start, not the number of new calls. A case that must
    // not fire never reaches it and so waits out the full 1500 ms.
    const auto wait_for = [&](std::size_t count) {
        pump([&] { return seen.size() >= count; }, std::chrono::milliseconds(c.fires ? 4000 : 1500));
        // A little longer: nothing more may come.
        pump([] { return false; }, std::chrono::milliseconds(300));
    };
    // Nothing in `press` lets the main key go, so it is still down throughout the wait that
    // follows.
    send(c.press);
    wait_for(1);
    const std::vector<KeyState> pressed{KeyState::Pressed};
    const std::vector<KeyState> released{KeyState::Pressed, KeyState::Released};
    // Comparing the whole list also catches a Released that comes too early, which a check for the
    // presence of Pressed would miss.
    EXPECT_EQ(seen, c.fires ? pressed : std::vector<KeyState>{});
    send(c.release);
    wait_for(2);
    // Exactly one of each, in this order: repeated key-downs in `release` must not add a second
    // Pressed.
    EXPECT_EQ(seen, c.fires ? released : std::vector<KeyState>{});
}

const WORD control = VK_CONTROL, alt = VK_MENU, shift = VK_SHIFT;
INSTANTIATE_TEST_SUITE_P(
    Win32, HotkeyPresses,
    testing::Values(PressCase{"PressAndRelease",
                              {HotkeyKey::F9, ModControl | ModAlt},
                              {{control, true}, {alt, true}, {VK_F9, true}},
                              {{VK_F9, false}, {alt, false}, {control, false}},
                              true},
                    // Held down, the keyboard repeats the key: still one press.
                    PressCase{"AutoRepeat",
                              {HotkeyKey::KeyK, ModControl | ModShift},
                              {{control, true}, {shift, true}, {'K', true}},
                              {{'K', true}, {'K', true}, {'K', false}, {shift, false}, {control, false}},
                              true},
                    // The release belongs to the key, whatever the modifiers did meanwhile.
                    PressCase{"ModifierUpFirst",
                              {HotkeyKey::Digit5, ModAlt},
                              {{alt, true}, {'5', true}},
                              {{alt, false}, {'5', false}},
                              true},
                    PressCase{"ExtraModifierIsAnotherCombination",
                              {HotkeyKey::F10, ModControl},
                              {{control, true}, {shift, true}, {VK_F10, true}},
                              {{VK_F10, false}, {shift, false}, {control, false}},
                              false}),
    [](const testing::TestParamInfo<PressCase>& info) { return std::string(info.param.name); });

TEST(Win32Hotkeys, UnregisteredCombinationNoLongerFires) {
    auto service = Win32HotkeyService::create();
    ASSERT_TRUE(service) << service.error();
    const KeyCombination combination{HotkeyKey::F11, ModControl | ModAlt};
    int calls = 0;
    ASSERT_TRUE((*service)->register_combination(combination, [&](KeyState) { ++calls; }));
    // The same service refuses a second handler for a combination it already has, with a different
    // message from the one for a combination held by another process.
    const auto again = (*service)->register_combination(combination, [](KeyState) {});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "The combination is registered already.");
    ASSERT_TRUE((*service)->unregister_combination(combination));
    EXPECT_FALSE((*service)->is_active(combination));
    // The strokes include every key-up, so no key stays down to disturb a later test.
    send({{control, true}, {alt, true}, {VK_F11, true}, {VK_F11, false}, {alt, false}, {control, false}});
    // Ends at the first unwanted call; when all is well it takes the full 1500 ms.
    pump([&] { return calls > 0; }, std::chrono::milliseconds(1500));
    EXPECT_EQ(calls, 0);
    EXPECT_EQ((*service)->unregister_combination(combination).error(), "The combination is not registered.");
}

TEST(Win32Hotkeys, CombinationHeldByAnotherProcessIsRefusedUntilItLetsGo) {
    // Both events are manual-reset and start unsignalled, so once set they stay set. Their names
    // are repeated in the command line below and must match it.
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, L"VorelHotkeyHolderReady");
    HANDLE quit = CreateEventW(nullptr, TRUE, FALSE, L"VorelHotkeyHolderQuit");
    ASSERT_NE(ready, nullptr);
    ASSERT_NE(quit, nullptr);
    // The quotes keep a path with spaces together as one argument. The string is not const because
    // CreateProcessW may write into the command line buffer.
    std::wstring command = L"\"" + beside_this_program(L"hotkey_holder.exe") +
                           L"\" VorelHotkeyHolderReady VorelHotkeyHolderQuit";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &startup, &process));
    // Waiting on the process as well ends the wait at once if the holder exits early. The event is
    // index 0, so only its signal gives WAIT_OBJECT_0; an exit alone gives WAIT_OBJECT_0 + 1 and
    // fails the assertion.
    HANDLE started[] = {ready, process.hProcess};
    ASSERT_EQ(WaitForMultipleObjects(2, started, FALSE, 30000), WAIT_OBJECT_0)
        << "the holder did not register";

    auto service = Win32HotkeyService::create();
    ASSERT_TRUE(service) << service.error();
    const KeyCombination combination{HotkeyKey::F7, ModControl | ModAlt};
    const auto taken = (*service)->register_combination(combination, [](KeyState) {});
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), "The combination is held by another program.");
    EXPECT_FALSE((*service)->is_active(combination));
    // What the settings tell the user then.
    vorel::testing::FakePlatform p;
    // Everything is faked except the hotkey service, so the refusal below comes from the real
    // registration while the holder still runs.
    vorel::App app{vorel::Services{p.loop, p.windows, p.screen, p.credentials, p.clipboard, **service, p.tray,
                                   p.paths, p.painter}};
    EXPECT_EQ(vorel::bind_capture_shortcut(app, "Ctrl+Alt+F7").error(),
              "Unable to register global shortcut.");

    // Windows frees a process's hotkeys when it ends, so waiting for the exit, and not just
    // signalling it, is what makes the next registration dependable.
    SetEvent(quit);
    ASSERT_EQ(WaitForSingleObject(process.hProcess, 30000), WAIT_OBJECT_0);
    EXPECT_TRUE((*service)->register_combination(combination, [](KeyState) {}));
    for (HANDLE h : {process.hProcess, process.hThread, ready, quit}) CloseHandle(h);
}

}  // namespace
