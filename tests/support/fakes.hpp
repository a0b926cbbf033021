/*
 * Lets an App run against plain data: FakePlatform owns one fake for each service and hands them
 * all to the App it builds last. A test sets public fields to choose answers and failures, drives
 * the app, then reads the stored values, call lists and counters. Tasks given to the loop run
 * inside the posting call, so their effects are visible as soon as it returns. The loop's lock
 * lets one thread's task run at a time; the credentials and the clipboard have locks of their own
 * because they are also reached from outside it.
 */
#pragma once

// In-memory stand-ins for the platform, for logic tests without a display.
// Each records what it was asked so that tests can check what did not happen.

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/app.hpp"

namespace vorel::testing {

class FakeLoop final : public platform::EventLoop {
public:
    // At once, but one task at a time, as on the one UI thread: tasks posted
    // from two request threads must not touch the fakes together.
    void post(std::function<void()> task) override { run(task); }
    void post_and_wait(std::function<void()> task) override { run(task); }
    // True on whatever thread asks, so code that tests for the UI thread takes that path
    // everywhere.
    [[nodiscard]] bool on_ui_thread() const override { return true; }
    // Only notes the code; nothing ends. An empty exit_code means no exit was requested.
    void request_exit(int code) override { exit_code = code; }
    std::optional<int> exit_code;

private:
    // A task posted by another thread waits until the running one returns. One posted from within
    // a task runs at once, in the middle of the outer task and not after it.
    void run(const std::function<void()>& task) {
        std::lock_guard lock(m_ui_thread);
        task();
    }
    std::recursive_mutex m_ui_thread;  // a task may post another
};

// A new window is hidden, at 0,0 and without size, whatever its specification asks for; that is
// kept unapplied in wanted.
struct FakeWindow {
    platform::WindowSpec wanted;
    bool visible = false;
    bool minimized = false;
    bool focused = false;
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> backdrop;  // tightly packed RGBA of the last picture handed over
};

// Windows are kept by label. The calls list holds actions of all windows in the order they
// happened, such as "create main" and then "show main", so tests can check sequences across
// windows.
class FakeWindows final : public platform::WindowSystem {
public:
    [[nodiscard]] bool exists(std::string_view label) const override {
        return windows.count(std::string(label)) != 0;
    }
    Status create(const platform::WindowSpec& wanted) override {
        if (fail_create) return fail("create failed");
        // An existing label is replaced by a fresh window, which loses its visibility, place and
        // backdrop.
        windows[wanted.label] = FakeWindow{wanted};
        calls.push_back("create " + wanted.label);
        return {};
    }
    Result<bool> is_visible(std::string_view l) override { return get(l).visible; }
    Result<bool> is_minimized(std::string_view l) override { return get(l).minimized; }
    Status show(std::string_view l) override { return act("show", l, [](FakeWindow& w) { w.visible = true; }); }
    Status hide(std::string_view l) override {
        // Hiding also takes the focus away; showing the window again does not bring it back.
        return act("hide", l, [](FakeWindow& w) { w.visible = false; w.focused = false; });
    }
    // Changes this window only: others keep their focus flag, and a hidden window stays hidden.
    Status focus(std::string_view l) override { return act("focus", l, [](FakeWindow& w) { w.focused = true; }); }
    Status unminimize(std::string_view l) override {
        return act("unminimize", l, [](FakeWindow& w) { w.minimized = false; });
    }
    Status set_position(std::string_view l, std::int32_t x, std::int32_t y) override {
        return act("move", l, [=](FakeWindow& w) { w.x = x; w.y = y; });
    }
    Status set_size(std::string_view l, std::uint32_t width, std::uint32_t height) override {
        return act("resize", l, [=](FakeWindow& w) { w.width = width; w.height = height; });
    }
    Result<std::vector<platform::MonitorRect>> monitors() override {
        if (fail_monitors) return fail("no monitors");
        return monitor_list;
    }
    Result<platform::PointerPosition> pointer_position() override {
        if (!pointer) return fail("no pointer");
        return *pointer;
    }
    std::vector<platform::WindowFrame> top_level_windows() override { return frames; }
    // Logged without looking the window up, so an unknown label is recorded too.
    void step_aside(std::string_view l, bool aside) override { calls.push_back((aside ? "aside " : "back ") + std::string(l)); }
    bool set_backdrop(std::string_view l, const platform::PixelRows& pixels,
                      const std::vector<platform::OwnPixels>& /*own*/ = {}) override {
        auto it = windows.find(std::string(l));
        if (it == windows.end()) return false;
        calls.push_back("backdrop " + std::string(l));
        auto& kept = it->second.backdrop;
        // Cleared before copying, so a call with a null first pixel takes the picture away and
        // still returns true. backdrop_pixels_url then answers with an empty string.
        kept.clear();
        for (std::uint32_t y = 0; pixels.first != nullptr && y < pixels.height; ++y) {
            const auto* row = pixels.first + y * pixels.stride;
            // Copies only the visible part of each row: with a width of 2 and a stride of 12, 8
            // bytes are kept and 4 of padding dropped.
            kept.insert(kept.end(), row, row + std::size_t{pixels.width} * 4);
        }
        return true;
    }
    // Answered while the window holds a picture, when set.
    std::string pixels_url;
    std::string backdrop_pixels_url(std::string_view l) override {
        auto it = windows.find(std::string(l));
        return it != windows.end() && !it->second.backdrop.empty() ? pixels_url : std::string();
    }
    Status emit(std::string_view event, std::string payload) override {
        // Tested here because an event belongs to no window and so does not pass through act.
        if (fail_action == "emit") return fail("emit failed");
        events.emplace_back(std::string(event), std::move(payload));
        return {};
    }

    // Throws std::out_of_range for an unknown label, and so do is_visible and is_minimized,
    // whereas the actions return an error. The reference holds until the entry is removed.
    FakeWindow& get(std::string_view l) { return windows.at(std::string(l)); }

    std::map<std::string, FakeWindow> windows;
    std::vector<platform::MonitorRect> monitor_list;
    std::optional<platform::PointerPosition> pointer;
    std::vector<platform::WindowFrame> frames;
    std::vector<std::pair<std::string, std::string>> events;
    std::vector<std::string> calls;
    bool fail_create = false;
    bool fail_monitors = false;
    std::string fail_action;  // "show", "move", ... or "emit": that call fails with "<what> failed"

private:
    // The shared path of the window actions. A missing window is reported first, then the failure
    // set by the test; only after both is the call logged and the change made, so calls lists just
    // the actions that took effect. The name given here is the one fail_action must match: "move"
    // for set_position, "resize" for set_size.
    template <class F>
    Status act(const char* what, std::string_view l, F f) {
        auto it = windows.find(std::string(l));
        if (it == windows.end()) return fail(std::string(what) + ": no window " + std::string(l));
        if (fail_action == what) return fail(std::string(what) + " failed");
        calls.push_back(std::string(what) + " " + std::string(l));
        f(it->second);
        return {};
    }
};

class FakeScreen final : public platform::ScreenCapture {
public:
    Status begin_grab() override {
        // Counted before the error is returned, so a refused grab shows as begun; end_grab has its
        // own count, which lets tests check that the two pair up.
        ++grabs_begun;
        if (begin_error) return fail(*begin_error);
        return {};
    }
    void end_grab() override { ++grabs_ended; }
    Result<std::vector<platform::DisplayRect>> list_displays() override {
        if (fail_list) return fail("list failed");
        return displays;
    }
    Result<platform::RgbaImage> capture_area(std::size_t index, std::int32_t x, std::int32_t y,
                                             std::uint32_t w, std::uint32_t h) override {
        // Logged before the outcome is known, so failed captures are listed too. Until a test sets
        // the capture function, all of them fail.
        requests.push_back({index, x, y, w, h});
        if (capture) return capture(index, x, y, w, h);
        return fail("capture failed");
    }
    // With `direct` set, serves the straight-into-canvas path from the same
    // images, when their size is the one asked for.
    Result<bool> capture_area_into(std::size_t index, std::int32_t x, std::int32_t y, std::uint32_t w,
                                   std::uint32_t h, std::uint8_t* into, std::size_t stride) override {
        // False is not an error: it says that this path did not deliver. No request is logged in
        // that case.
        if (!direct) return false;
        // Goes through capture_area, so this path adds to the same list of requests.
        auto image = capture_area(index, x, y, w, h);
        if (!image) return std::move(image).take_error();
        // Nothing has been written to the canvas yet when this refuses. The length check keeps the
        // copy inside the image: 2 by 2 pixels need 16 bytes.
        if (image->width != w || image->height != h || image->pixels.size() < std::size_t{w} * h * 4) return false;
        for (std::uint32_t k = 0; k < h; ++k) {
            // Source rows are packed while the canvas has its own stride: with a width of 2 and a
            // stride of 16, row 1 is read from byte 8 and written at byte 16.
            std::copy_n(image->pixels.data() + std::size_t{k} * w * 4, std::size_t{w} * 4, into + k * stride);
        }
        return true;
    }
    struct Request {
        std::size_t index;
        std::int32_t x, y;
        std::uint32_t w, h;
    };
    std::vector<platform::DisplayRect> displays;
    std::function<Result<platform::RgbaImage>(std::size_t, std::int32_t, std::int32_t, std::uint32_t,
                                              std::uint32_t)>
        capture;
    std::vector<Request> requests;
    bool fail_list = false;
    bool direct = false;
    std::optional<std::string> begin_error;
    int grabs_begun = 0;
    int grabs_ended = 0;
};

class FakeCredentials final : public platform::CredentialStore {
public:
    bool can_open(std::string_view, std::string_view) override { return openable; }
    std::variant<std::string, platform::CredentialError> read(std::string_view s, std::string_view u) override {
        std::lock_guard lock(mutex);  // async commands read from their own threads
        ++reads;
        // A locked store still answers this read, as if the user had agreed to unlock it; the
        // counter is what reveals that a prompt would have appeared.
        if (locked) ++unlock_prompts;
        if (read_error) return *read_error;
        auto it = secrets.find(key(s, u));
        if (it == secrets.end()) {
            return platform::CredentialError{platform::CredentialFailure::NoEntry,
                                             "No matching entry found in secure storage"};
        }
        return it->second;
    }
    std::variant<std::string, platform::CredentialError> read_if_unlocked(std::string_view s,
                                                                          std::string_view u) override {
        // Answers without counting a prompt, which is the difference from read. The lock is taken
        // only inside this branch: read takes the same mutex, which is not recursive, so holding
        // it across that call would deadlock.
        if (locked) {
            std::lock_guard lock(mutex);
            ++reads;
            return platform::CredentialError{platform::CredentialFailure::Locked, "the entry is locked"};
        }
        return read(s, u);
    }
    std::variant<std::monostate, platform::CredentialError> write(std::string_view s, std::string_view u,
                                                                   std::string_view secret) override {
        std::lock_guard lock(mutex);
        // Attempts are counted, failed ones included, unlike the clipboard's counter.
        ++writes;
        if (write_error) return *write_error;
        secrets[key(s, u)] = std::string(secret);
        return std::monostate{};
    }
    // The newline keeps pairs apart that would otherwise join to the same text, such as "a" with
    // "bc" and "ab" with "c". Public, so a test can fill or look up secrets directly.
    static std::string key(std::string_view s, std::string_view u) {
        return std::string(s) + "\n" + std::string(u);
    }
    std::map<std::string, std::string> secrets;
    std::optional<platform::CredentialError> read_error;
    bool locked = false;  // in a locked keyring: only a read that may unlock gets the secret
    int unlock_prompts = 0;  // reads that would have shown the keyring's unlock prompt
    std::optional<platform::CredentialError> write_error;
    bool openable = true;
    int reads = 0;
    int writes = 0;
    std::mutex mutex;
};

// Text and image are held separately, so writing one leaves the other in place. A failed write
// changes neither and is not counted.
class FakeClipboard final : public platform::Clipboard {
public:
    Status write_text(std::string_view t) override {
        std::lock_guard lock(mutex);  // uploads finish on their own threads
        if (fail_write) return fail("Unable to write to clipboard.");
        text = std::string(t);
        ++writes;
        return {};
    }
    Status write_png(std::shared_ptr<const std::vector<std::uint8_t>> png) override {
        std::lock_guard lock(mutex);
        if (fail_write) return fail("Unable to write to clipboard.");
        // Keeps the shared buffer itself, so a test can check that the very same bytes were handed
        // over.
        image = std::move(png);
        ++writes;
        return {};
    }
    std::optional<std::string> text;
    std::shared_ptr<const std::vector<std::uint8_t>> image;
    int writes = 0;
    bool fail_write = false;
    std::mutex mutex;
};

class FakeHotkeys final : public platform::HotkeyService {
public:
    Status register_combination(const platform::KeyCombination& c,
                                std::function<void(platform::KeyState)> handler) override {
        // A combination held elsewhere is refused before the program's own bindings are looked at.
        if (refuse || std::find(taken.begin(), taken.end(), c) != taken.end()) return fail("taken");
        for (auto& [combo, h] : bound) {
            // The first handler stays bound; a second registration does not replace it.
            if (combo == c) return fail("already registered");
        }
        bound.emplace_back(c, std::move(handler));
        return {};
    }
    Status unregister_combination(const platform::KeyCombination& c) override {
        for (auto it = bound.begin(); it != bound.end(); ++it) {
            if (it->first == c) {
                bound.erase(it);
                // Has to return straight after the erase, which invalidates the iterator the loop
                // would go on to use.
                return {};
            }
        }
        return fail("not registered");
    }
    [[nodiscard]] bool is_active(const platform::KeyCombination& c) const override {
        for (const auto& [combo, h] : bound) {
            if (combo == c) return true;
        }
        return false;
    }
    // Only reports the reason. Whether registering fails depends on refuse and taken, which a test
    // sets separately.
    [[nodiscard]] std::optional<std::string> unavailable_reason() const override { return unavailable; }
    // A test presses a key by calling the stored handler with the state it wants.
    std::vector<std::pair<platform::KeyCombination, std::function<void(platform::KeyState)>>> bound;
    bool refuse = false;
    std::optional<std::string> unavailable;  // a desktop that binds nothing for anyone
    std::vector<platform::KeyCombination> taken;  // held by another program
};

// Keeps the menu and the handlers so that a test can act as the user by calling them. A failed
// create leaves both as they were.
class FakeTray final : public platform::TrayService {
public:
    Status create(std::vector<platform::TrayMenuItem> m, platform::TrayHandlers h) override {
        if (fail_create) return fail("Unable to create tray icon.");
        menu = std::move(m);
        handlers = std::move(h);
        return {};
    }
    std::vector<platform::TrayMenuItem> menu;
    platform::TrayHandlers handlers;
    bool fail_create = false;
};

class FakePaths final : public platform::PathService {
public:
    std::optional<std::filesystem::path> app_config_dir() override { return dir; }
    // Empty until a test sets it, which means that there is no configuration folder.
    std::optional<std::filesystem::path> dir;
};

// Paints one pixel per shape, in the shape's colour, at its anchor (the
// rectangle's or text's corner, the arrow's head): enough to see which
// shapes arrived, where, and in which order against the core's own marks.
class FakePainter final : public platform::MarkPainter {
public:
    Status paint(const platform::MutableRgba& pixels, std::span<const platform::PaintedMark> marks) override {
        ++calls;
        if (fail_paint) return fail("Unable to draw the marks.");
        for (const auto& m : marks) {
            // Recorded before the bounds check, so marks that fall outside the pixels are listed
            // as well. The list grows over successive calls.
            received.push_back(m);
            const bool arrow = m.kind == platform::PaintedMark::Kind::Arrow;
            // Moves the anchor from the marks' coordinates into the buffer's: x 105 with an origin
            // of 100 is column 5. The 64-bit type keeps the subtraction from overflowing, and a
            // negative result is caught below.
            const std::int64_t x = std::int64_t{arrow ? m.x2 : m.x} - pixels.origin_x;
            const std::int64_t y = std::int64_t{arrow ? m.y2 : m.y} - pixels.origin_y;
            if (x < 0 || y < 0 || x >= pixels.width || y >= pixels.height) continue;
            std::uint8_t* p = pixels.first + static_cast<std::size_t>(y) * pixels.stride + static_cast<std::size_t>(x) * 4;
            // The colour holds red in its third-lowest byte, then green and blue: 0xFF8000 becomes
            // 255, 128, 0, stored opaque.
            p[0] = static_cast<std::uint8_t>(m.rgb >> 16);
            p[1] = static_cast<std::uint8_t>(m.rgb >> 8);
            p[2] = static_cast<std::uint8_t>(m.rgb);
            p[3] = 255;
        }
        return {};
    }
    std::vector<platform::PaintedMark> received;
    int calls = 0;
    bool fail_paint = false;
};

// A whole fake platform with an App on top of it.
struct FakePlatform {
    FakeLoop loop;
    FakeWindows windows;
    FakeScreen screen;
    FakeCredentials credentials;
    FakeClipboard clipboard;
    FakeHotkeys hotkeys;
    FakeTray tray;
    FakePaths paths;
    FakePainter painter;
    // Must stay the last member: members are built in order and destroyed in reverse, so the
    // services exist before the app and outlast it.
    App app{Services{loop, windows, screen, credentials, clipboard, hotkeys, tray, paths, painter}};
};

// The fake platform's services with a real credential store in place of the fake one.
inline Services services_with(FakePlatform& p, platform::CredentialStore& credentials) {
    // The fake store stays in use by the platform's own app. Both arguments must outlive whatever
    // uses the result, which refers to them and does not copy them.
    return Services{p.loop, p.windows, p.screen, credentials, p.clipboard, p.hotkeys, p.tray, p.paths, p.painter};
}

}  // namespace vorel::testing
