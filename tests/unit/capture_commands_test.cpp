/*
 * Drives the capture commands against a fake platform whose windows, displays and failures the
 * tests set. A usual test serves some monitors, opens the overlay, cuts a selection and then saves
 * or closes, looking at the reply, the log of window calls, the events and the state. Opening
 * freezes a picture of the whole desktop and stores its origin; selections are taken relative to
 * that origin and fill the current capture slot, which saving reads and closing or opening again
 * empties. Pictures come back as data URLs, so helpers decode them with libpng before pixels are
 * compared.
 */
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include "capture/overlay.hpp"
#include "core/commands.hpp"
#include "support/command_call.hpp"
#include "support/fakes.hpp"
#include "support/named_cases.hpp"
#include "support/png_decode.hpp"

namespace vorel {
namespace {

using testing::PrintTo;

namespace fs = std::filesystem;
using platform::DisplayRect;
using platform::MonitorRect;
using platform::RgbaImage;

using testing::call;
using testing::Reply;

// EVP_DecodeBlock yields three bytes for every four characters and counts the bytes that `=`
// stands in for, so those are taken off afterwards. `QUJDRA==` has 8 characters and two signs: it
// decodes to 6 bytes, and 6 - 2 leaves the 4 of `ABCD`. Without this the PNG would end in stray
// zero bytes and differ from the stored one.
std::vector<std::uint8_t> png_of_data_url(const std::string& url) {
    const std::string prefix = "data:image/png;base64,";
    EXPECT_EQ(url.rfind(prefix, 0), 0u);
    const std::string text = url.substr(prefix.size());
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 1);
    int len = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                              static_cast<int>(text.size()));
    EXPECT_GE(len, 0);
    len -= static_cast<int>(std::count(text.begin(), text.end(), '='));
    // A failed decode returns -1, which would turn into a huge size if cast directly. Held at 0 it
    // gives an empty file, which libpng then rejects.
    out.resize(static_cast<std::size_t>(std::max(len, 0)));
    return out;
}

// Arguments as the page's JSON text gives them (numbers typed as the parser types them).
nlohmann::json rect_args(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) {
    return nlohmann::json::parse(R"({"rect":[)" + std::to_string(x) + "," + std::to_string(y) + "," +
                                 std::to_string(w) + "," + std::to_string(h) + "]}");
}

// The keys come out in the order they were written because ordered_json keeps it; plain
// nlohmann::json would sort them and hide a change of order.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : object.items()) keys.push_back(k);
    return keys;
}

// Each display shows one flat colour that `seed` changes, opaque.
void serve(testing::FakePlatform& p, std::vector<MonitorRect> monitors, std::uint8_t seed = 1) {
    p.windows.monitor_list = monitors;
    p.screen.displays.clear();
    for (const auto& m : monitors) p.screen.displays.push_back({m.x, m.y, m.width, m.height});
    // An empty list stands for a system that names no monitors; a display is still there to be
    // grabbed, and the overlay takes its size from it.
    if (monitors.empty()) p.screen.displays.push_back({0, 0, 1280, 720});
    // The seed is captured by value, since the function outlives this call. Calling serve again
    // replaces the function, which is how a test changes what the screen shows.
    p.screen.capture = [seed](std::size_t i, std::int32_t x, std::int32_t, std::uint32_t w,
                              std::uint32_t h) -> Result<RgbaImage> {
        RgbaImage image{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
        for (std::size_t k = 0; k < image.pixels.size(); k += 4) {
            // Red tells the seed and the display: seed 1 on display 1 gives 41, seed 3 on display
            // 0 gives 120.
            image.pixels[k] = static_cast<std::uint8_t>(seed * 40 + i);
            // Green counts columns from x and wraps at 256, so column 300 of a grab at x = 0 has
            // 44. It lets a test see where a cut began.
            image.pixels[k + 1] = static_cast<std::uint8_t>(x + (k / 4) % w);
            image.pixels[k + 3] = 255;
        }
        return image;
    };
}

// The second monitor lies to the left of the first, so the desktop starts at x = -1920 and display
// 1 fills the left half of its picture. Coordinates that ignored the origin would land on the
// wrong monitor.
const std::vector<MonitorRect> side_by_side{{0, 0, 1920, 1080}, {-1920, 0, 1920, 1080}};

struct DesktopCase {
    const char* name;
    std::vector<MonitorRect> monitors;
    CaptureOrigin origin;
    std::uint32_t width, height;
};

class OpenOverlay : public ::testing::TestWithParam<DesktopCase> {};

TEST_P(OpenOverlay, CoversTheDesktopAndSendsItsPicture) {
    const auto& c = GetParam();
    testing::FakePlatform p;
    serve(p, c.monitors);
    ASSERT_TRUE(ensure_capture_window(p.app));  // as start-up does
    const auto& wanted = p.windows.get(capture_label).wanted;
    EXPECT_EQ(wanted.title, "Capture Overlay");
    EXPECT_EQ(wanted.kind, platform::WindowKind::Overlay);
    EXPECT_FALSE(wanted.resizable);
    EXPECT_TRUE(wanted.transparent_background);
    EXPECT_TRUE(wanted.use_default_icon);
    EXPECT_FALSE(p.windows.get(capture_label).visible);

    auto reply = call(p.app, "open_capture_overlay");
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_TRUE(reply.value.is_null());

    // The one create comes from the start-up call above, because opening reuses a window that
    // exists. The picture is handed over before the window is placed and shown, and focus comes
    // last.
    EXPECT_EQ(p.windows.calls, (std::vector<std::string>{"create capture", "backdrop capture", "move capture", "resize capture",
                                                         "show capture", "focus capture"}));
    const auto& w = p.windows.get(capture_label);
    EXPECT_EQ(std::tie(w.x, w.y, w.width, w.height), std::tie(c.origin.x, c.origin.y, c.width, c.height));
    EXPECT_TRUE(w.visible && w.focused);
    // Selections arrive in the picture's pixels, so the origin must be kept to turn them back into
    // desktop coordinates.
    const auto origin = p.app.state.capture_origin.get();
    EXPECT_EQ(std::tie(origin.x, origin.y), std::tie(c.origin.x, c.origin.y));

    ASSERT_EQ(p.windows.events.size(), 1u);
    EXPECT_EQ(p.windows.events[0].first, "capture://started");
    const auto payload = nlohmann::ordered_json::parse(p.windows.events[0].second);
    EXPECT_EQ(keys_of(payload), (std::vector<std::string>{"background", "monitors", "pointer", "windows"}));
    const auto& background = payload["background"];
    EXPECT_EQ(keys_of(background), (std::vector<std::string>{"dataUrl", "width", "height"}));
    EXPECT_EQ(background["width"], c.width);
    EXPECT_EQ(background["height"], c.height);
    auto png = testing::decode_png(png_of_data_url(background["dataUrl"].get<std::string>()));
    ASSERT_TRUE(png);
    EXPECT_EQ(std::tie(png->width, png->height), std::tie(c.width, c.height));
    // The window was handed the same picture to show before the page has it.
    EXPECT_TRUE(w.backdrop == png->rgba) << "the window's picture differs from the page's";
    EXPECT_EQ(png->pixel(0, 0)[3], 255);
    // Two monitors and a height of 1440 pick out the different_heights case. Its right monitor
    // starts at y = 360, so the top right corner of the picture belongs to no monitor and stays
    // transparent.
    EXPECT_EQ(png->pixel(c.width - 1, 0)[3], c.monitors.size() == 2 && c.height == 1440 ? 0 : 255);
    // The background picture is not kept as the capture.
    EXPECT_FALSE(p.app.state.current_capture.get().has_value());
}

// The enclosing rectangle for different_heights runs to 2560 + 1920 = 4480 across and to the
// larger of 1440 and 360 + 1080 = 1440 down. With no monitors listed, the size is that of the
// fake's 1280 by 720 display.
INSTANTIATE_TEST_SUITE_P(
    Capture, OpenOverlay,
    ::testing::Values(
        DesktopCase{"left_monitor", side_by_side, {-1920, 0}, 3840, 1080},
        DesktopCase{"different_heights", {{0, 0, 2560, 1440}, {2560, 360, 1920, 1080}}, {0, 0}, 4480, 1440},
        DesktopCase{"no_monitors_listed", {}, {0, 0}, 1280, 720}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OpenOverlay, WhereTheWindowServesThePicturesPixelsTheEventNamesThemInsteadOfAPng) {
    testing::FakePlatform p;
    serve(p, side_by_side);
    p.windows.pixels_url = "vorel://app/capture/picture-1.rgba";
    auto reply = call(p.app, "open_capture_overlay");
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    ASSERT_EQ(p.windows.events.size(), 1u);
    const auto payload = nlohmann::ordered_json::parse(p.windows.events[0].second);
    EXPECT_EQ(keys_of(payload), (std::vector<std::string>{"background", "monitors", "pointer", "windows"}));
    const auto& background = payload["background"];
    EXPECT_EQ(keys_of(background), (std::vector<std::string>{"dataUrl", "width", "height", "pixelsUrl"}));
    EXPECT_EQ(background["dataUrl"], "");
    EXPECT_EQ(background["pixelsUrl"], "vorel://app/capture/picture-1.rgba");
    EXPECT_EQ(background["width"], 3840);
    EXPECT_EQ(background["height"], 1080);
    EXPECT_EQ(p.windows.get(capture_label).backdrop.size(), std::size_t{3840} * 1080 * 4);
}

struct OpenFailure {
    const char* name;
    std::function<void(testing::FakePlatform&)> setup;
    const char* message;
    std::vector<std::string> calls;  // window calls made before it stopped
};

class OpenOverlayFailure : public ::testing::TestWithParam<OpenFailure> {};

TEST_P(OpenOverlayFailure, StopsWithItsMessage) {
    const auto& c = GetParam();
    testing::FakePlatform p;
    serve(p, side_by_side);
    c.setup(p);
    auto reply = call(p.app, "open_capture_overlay");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, c.message);
    EXPECT_EQ(p.windows.calls, c.calls);
    // The page must not hear of a capture that did not open, even when sending the event is the
    // step that failed.
    EXPECT_TRUE(p.windows.events.empty());
}

const std::vector<std::string> created{"create capture"};

// The fake logs an action only once it has worked, so each list ends just before the step that
// fails: a failing move leaves create and backdrop. The monitors and grab rows stop with the
// window made but not yet touched.
INSTANTIATE_TEST_SUITE_P(
    Capture, OpenOverlayFailure,
    ::testing::Values(
        OpenFailure{
            "create", [](auto& p) { p.windows.fail_create = true; }, "Unable to create capture window.", {}},
        OpenFailure{"monitors", [](auto& p) { p.windows.fail_monitors = true; },
                    "Unable to read monitor information.", created},
        OpenFailure{"grab", [](auto& p) { p.screen.fail_list = true; }, "Unable to enumerate displays.",
                    created},
        OpenFailure{"move", [](auto& p) { p.windows.fail_action = "move"; }, "move failed",
                    {"create capture", "backdrop capture"}},
        OpenFailure{"show",
                    [](auto& p) { p.windows.fail_action = "show"; },
                    "show failed",
                    {"create capture", "backdrop capture", "move capture", "resize capture"}},
        OpenFailure{"focus",
                    [](auto& p) { p.windows.fail_action = "focus"; },
                    "focus failed",
                    {"create capture", "backdrop capture", "move capture", "resize capture", "show capture"}},
        OpenFailure{"emit",
                    [](auto& p) { p.windows.fail_action = "emit"; },
                    "emit failed",
                    {"create capture", "backdrop capture", "move capture", "resize capture", "show capture", "focus capture"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The page places its help line and panel on a monitor, so it is told where
// they are in the picture's own pixels, with the pointer.
TEST(CaptureCommands, StartedEventTellsMonitorsPointerAndWindowsRelativeToThePicture) {
    testing::FakePlatform p;
    serve(p, {{0, 0, 1920, 1080, true}, {-1280, 200, 1280, 720, false}});
    p.windows.pointer = platform::PointerPosition{-100, 300};
    // Topmost first, as the window system gives them; one reaches past the desktop's left edge.
    p.windows.frames = {{100, 50, 640, 480}, {-1300, 190, 400, 300}};
    ASSERT_TRUE(call(p.app, "open_capture_overlay").ok);
    const auto payload = nlohmann::json::parse(p.windows.events.at(0).second);
    // The desktop starts at (-1280, 0), so 1280 is added to each x and y stays as it is: the
    // monitor at 0 moves to 1280, the pointer at -100 to 1180 and the first window at 100 to 1380.
    // The window at -1300 becomes -20, neither clipped nor dropped.
    EXPECT_EQ(payload["monitors"], nlohmann::json::parse(R"([
        {"x":1280,"y":0,"width":1920,"height":1080,"primary":true},
        {"x":0,"y":200,"width":1280,"height":720,"primary":false}])"));
    EXPECT_EQ(payload["pointer"], nlohmann::json::parse(R"({"x":1180,"y":300})"));
    EXPECT_EQ(payload["windows"], nlohmann::json::parse(R"([
        {"x":1380,"y":50,"width":640,"height":480},
        {"x":-20,"y":190,"width":400,"height":300}])"));

    // With no pointer position there are no coordinates to send, and the page reads null. The
    // event is looked up at index 1 because the fake keeps those of earlier opens.
    p.windows.pointer.reset();
    ASSERT_TRUE(call(p.app, "open_capture_overlay").ok);
    EXPECT_TRUE(nlohmann::json::parse(p.windows.events.at(1).second)["pointer"].is_null());
}

// A capture started from the settings window must not picture that window:
// it is hidden before the grab and comes back when the session ends.
TEST(CaptureCommands, CaptureFromTheMainWindowHidesItUntilTheOverlayCloses) {
    testing::FakePlatform p;
    serve(p, side_by_side);
    ASSERT_TRUE(p.windows.create(platform::WindowSpec{"main", "Main"}));
    ASSERT_TRUE(p.windows.show("main"));
    // Starts as true so that the check fails if the grab never runs.
    bool main_visible_at_grab = true;
    auto grab = p.screen.capture;
    p.screen.capture = [&](std::size_t i, std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) {
        main_visible_at_grab = p.windows.get("main").visible;
        return grab(i, x, y, w, h);
    };
    std::optional<Status> opened;
    open_capture_overlay_when_settled(p.app, CaptureTrigger::MainWindow, [&](Status s) { opened = std::move(s); });
    ASSERT_TRUE(opened.has_value() && *opened);
    EXPECT_FALSE(main_visible_at_grab);
    EXPECT_TRUE(p.windows.get(capture_label).visible);
    ASSERT_TRUE(call(p.app, "close_capture_overlay").ok);
    EXPECT_TRUE(p.windows.get("main").visible);

    // A session that fails to open gives the window back at once; a hidden
    // main window stays hidden after a session that did not hide it.
    p.screen.fail_list = true;
    open_capture_overlay_when_settled(p.app, CaptureTrigger::MainWindow, [&](Status s) { opened = std::move(s); });
    // `opened` still held the success of the first session, so a failure here also proves that the
    // callback ran a second time.
    EXPECT_FALSE(*opened);
    EXPECT_TRUE(p.windows.get("main").visible);
    p.screen.fail_list = false;
    ASSERT_TRUE(p.windows.hide("main"));
    open_capture_overlay_when_settled(p.app, CaptureTrigger::TrayMenu, nullptr);
    ASSERT_TRUE(call(p.app, "close_capture_overlay").ok);
    EXPECT_FALSE(p.windows.get("main").visible);
}

TEST(CaptureCommands, OpenDropsTheCaptureBeforeGrabbingEvenWhenTheGrabFails) {
    testing::FakePlatform p;
    serve(p, side_by_side);
    ASSERT_TRUE(call(p.app, "open_capture_overlay").ok);
    ASSERT_TRUE(call(p.app, "complete_capture_selection", rect_args(0, 0, 10, 10)).ok);
    p.screen.fail_list = true;
    EXPECT_FALSE(call(p.app, "open_capture_overlay").ok);
    // If the slot were emptied only by a successful open, the old capture would survive here and
    // could still be saved.
    EXPECT_FALSE(p.app.state.current_capture.get().has_value());
}

// Red channel of the selection's pixels at (x, y), from the command's reply.
int red_at(const Reply& reply, std::uint32_t x, std::uint32_t y) {
    auto png = testing::decode_png(png_of_data_url(reply.value["dataUrl"].get<std::string>()));
    EXPECT_TRUE(png);
    // -1 is outside the range of a channel, so an undecodable picture fails the caller's
    // comparison instead of being read through an empty optional.
    return png ? int{png->pixel(x, y)[0]} : -1;
}

int alpha_at(const Reply& reply, std::uint32_t x, std::uint32_t y) {
    auto png = testing::decode_png(png_of_data_url(reply.value["dataUrl"].get<std::string>()));
    return png ? int{png->pixel(x, y)[3]} : -1;
}

// By the time a selection is made the screen shows our own overlay (and, in
// some rendering modes of the web view, not even the picture): the selection
// comes from the picture the overlay froze, and the screen is not read again.
// Only while that session is open, and never from a failed open.
TEST(CaptureCommands, TheSelectionIsCutFromTheOverlaysPictureNotTheScreen) {
    testing::FakePlatform p;
    p.screen.direct = true;
    serve(p, side_by_side, 1);  // red 40 on the first monitor, 41 on the second
    ASSERT_TRUE(call(p.app, "open_capture_overlay").ok);
    // From here a fresh grab would give red 120 or 121, so the 40 and 41 expected below can only
    // come from the frozen picture.
    serve(p, side_by_side, 3);  // what the screen shows from now on
    const auto grabs = p.screen.requests.size();

    // Across both monitors (the origin is the left one's corner) and past the desktop's bottom edge.
    auto cut = call(p.app, "complete_capture_selection", rect_args(1910, 1070, 20, 20));
    ASSERT_TRUE(cut.ok) << cut.value.dump();
    EXPECT_EQ(p.screen.requests.size(), grabs) << "the screen was read again";
    // The cut covers picture columns 1910 to 1929. The left monitor, display 1, ends at column
    // 1919, so column 0 of the cut has red 41 and column 19 lies on display 0 with 40. Its rows
    // run from 1070 to 1089 and the desktop ends at 1079, which leaves row 19 transparent.
    EXPECT_EQ(red_at(cut, 0, 0), 41);
    EXPECT_EQ(red_at(cut, 19, 0), 40);
    EXPECT_EQ(alpha_at(cut, 0, 19), 0) << "beyond the desktop stays transparent";

    ASSERT_TRUE(call(p.app, "close_capture_overlay").ok);
    auto live = call(p.app, "complete_capture_selection", rect_args(1910, 0, 20, 20));
    ASSERT_TRUE(live.ok) << live.value.dump();
    // Column 19 is 1929 in the picture, on display 0, where seed 3 gives 3 * 40 + 0 = 120. The
    // stored origin still applies after closing: without it, x = 1929 would lie beyond the right
    // edge of the desktop.
    EXPECT_EQ(red_at(live, 19, 0), 120) << "no session: the screen as it is";

    ASSERT_TRUE(call(p.app, "open_capture_overlay").ok);
    p.screen.fail_list = true;
    EXPECT_FALSE(call(p.app, "open_capture_overlay").ok);
    p.screen.fail_list = false;
    auto after_failed = call(p.app, "complete_capture_selection", rect_args(1910, 0, 20, 20));
    ASSERT_TRUE(after_failed.ok) << after_failed.value.dump();
    EXPECT_EQ(red_at(after_failed, 19, 0), 120) << "a failed open keeps no picture";
    EXPECT_EQ(p.screen.grabs_begun, p.screen.grabs_ended);
}

TEST(CaptureCommands, OverlayClosedByTheUserIsMadeAgainHidden) {
    testing::FakePlatform p;
    serve(p, side_by_side);
    ASSERT_TRUE(call(p.app, "open_capture_overlay").ok);
    p.windows.windows.erase("capture");  // Alt+F4
    // Clears the log so that the list below holds the second open alone; its create shows that the
    // missing window was noticed.
    p.windows.calls.clear();
    ASSERT_TRUE(call(p.app, "open_capture_overlay").ok);
    EXPECT_EQ(p.windows.calls, (std::vector<std::string>{"create capture", "backdrop capture", "move capture", "resize capture",
                                                         "show capture", "focus capture"}));
}

TEST(CaptureCommands, CloseHidesAndDropsTheCapture) {
    testing::FakePlatform p;
    serve(p, side_by_side);
    ASSERT_TRUE(call(p.app, "open_capture_overlay").ok);
    ASSERT_TRUE(call(p.app, "complete_capture_selection", rect_args(0, 0, 10, 10)).ok);
    auto reply = call(p.app, "close_capture_overlay");
    EXPECT_TRUE(reply.ok);
    EXPECT_TRUE(reply.value.is_null());
    EXPECT_FALSE(p.windows.get(capture_label).visible);
    EXPECT_FALSE(p.app.state.current_capture.get().has_value());

    // Without a window it still empties the slot.
    testing::FakePlatform q;
    q.app.state.current_capture.set(CurrentCapture{});
    reply = call(q.app, "close_capture_overlay");
    EXPECT_TRUE(reply.ok);
    EXPECT_TRUE(reply.value.is_null());
    EXPECT_FALSE(q.app.state.current_capture.get().has_value());
    EXPECT_TRUE(q.windows.calls.empty());

    // The window from the first part still exists, hidden, so closing tries to hide it again and
    // passes the failure on.
    p.windows.fail_action = "hide";
    reply = call(p.app, "close_capture_overlay");
    EXPECT_EQ(reply.value, "hide failed");
}

TEST(CaptureCommands, SelectionIsGrabbedRelativeToTheOriginAndReplacesTheLastOne) {
    testing::FakePlatform p;
    serve(p, side_by_side, 1);
    ASSERT_TRUE(call(p.app, "open_capture_overlay").ok);

    auto first = call(p.app, "complete_capture_selection",
                      nlohmann::json::parse(R"({"rect":{"x":15,"y":30,"width":152,"height":50}})"));
    ASSERT_TRUE(first.ok) << first.value.dump();
    EXPECT_EQ(keys_of(first.value), (std::vector<std::string>{"dataUrl", "width", "height"}));
    EXPECT_EQ(first.value["width"], 152);
    EXPECT_EQ(first.value["height"], 50);
    const auto first_png = png_of_data_url(first.value["dataUrl"].get<std::string>());
    auto decoded = testing::decode_png(first_png);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::tie(decoded->width, decoded->height), std::make_tuple(152u, 50u));
    // (-1905, 30) lies on the left monitor, 15 pixels from its left edge.
    EXPECT_EQ(int{decoded->pixel(0, 0)[0]}, 41);
    EXPECT_EQ(int{decoded->pixel(0, 0)[1]}, 15);
    // Green carries the column: 15 + 151 = 166 at the right edge shows that the cut is neither
    // shifted nor scaled.
    EXPECT_EQ(int{decoded->pixel(151, 49)[1]}, 166);
    // The slot holds the very bytes the page was sent, so a saved file matches what was shown.
    EXPECT_EQ(*p.app.state.current_capture.get()->pngBytes, first_png);

    // One column further right changes the green of every pixel in the cut, so the two files must
    // differ.
    auto second = call(p.app, "complete_capture_selection", rect_args(16, 30, 152, 50));
    ASSERT_TRUE(second.ok);
    const auto second_png = png_of_data_url(second.value["dataUrl"].get<std::string>());
    EXPECT_NE(second_png, first_png);
    EXPECT_EQ(*p.app.state.current_capture.get()->pngBytes, second_png);

    // A failed selection leaves the slot as it was.
    EXPECT_FALSE(call(p.app, "complete_capture_selection", rect_args(0, 0, 0, 5)).ok);
    EXPECT_EQ(*p.app.state.current_capture.get()->pngBytes, second_png);
}

// Each test starts with the overlay open and a 64 by 32 capture in the slot. The folder has a
// random name so that runs side by side do not write into one another, and it is removed with its
// content afterwards. If an ASSERT in SetUp fails, GoogleTest skips the test body but still runs
// TearDown.
class SaveCapture : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("vorel-save-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir);
        serve(p, side_by_side);
        ASSERT_TRUE(call(p.app, "open_capture_overlay").ok);
        ASSERT_TRUE(call(p.app, "complete_capture_selection", rect_args(0, 0, 64, 32)).ok);
    }
    void TearDown() override { fs::remove_all(dir); }

    static std::vector<std::uint8_t> read_file(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    testing::FakePlatform p;
    fs::path dir;
};

TEST_F(SaveCapture, WritesTheStoredBytesEveryTime) {
    const auto stored = *p.app.state.current_capture.get()->pngBytes;
    // Both files must end up with the same PNG bytes; the .jpeg ending does not select another
    // format.
    const fs::path a = dir / "a.png", b = dir / "b.jpeg";
    {
        // The temporary stream closes at the end of the statement, so the old content is in the
        // file before the save begins.
        std::ofstream(b) << std::string(100000, 'x');  // longer than the PNG: must be cut
    }
    for (const auto& path : {a, b}) {
        auto reply = call(p.app, "save_current_capture", {{"filePath", path.string()}});
        EXPECT_TRUE(reply.ok) << reply.value.dump();
        EXPECT_TRUE(reply.value.is_null());
        EXPECT_EQ(read_file(path), stored) << path;
    }
    EXPECT_TRUE(p.app.state.current_capture.get().has_value());
}

TEST_F(SaveCapture, PassesOnTheOsErrorAndMakesNoFolder) {
    const fs::path missing = dir / "no-such-folder";
    struct Case {
        fs::path path;
        const char* message;
    };
    // The texts are those of Linux for errno 2 and 21. The second row names the folder itself as
    // the file to write.
    for (const auto& c : {Case{missing / "shot.png", "No such file or directory (os error 2)"},
                          Case{dir, "Is a directory (os error 21)"}}) {
        auto reply = call(p.app, "save_current_capture", {{"filePath", c.path.string()}});
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.value, c.message);
    }
    EXPECT_FALSE(fs::exists(missing));
}

TEST_F(SaveCapture, NothingToSaveAfterTheCaptureIsGone) {
    // Opening is among the commands that empty the slot, because a new session drops the old
    // capture. Each round needs a fresh selection, since the one before was emptied; the second
    // and third are cut from the live screen, as closing ended the session.
    for (const char* emptying : {"close_capture_overlay", "clear_current_capture", "open_capture_overlay"}) {
        ASSERT_TRUE(call(p.app, "complete_capture_selection", rect_args(0, 0, 8, 8)).ok);
        ASSERT_TRUE(call(p.app, emptying).ok) << emptying;
        const fs::path path = dir / "after.png";
        auto reply = call(p.app, "save_current_capture", {{"filePath", path.string()}});
        EXPECT_FALSE(reply.ok) << emptying;
        EXPECT_EQ(reply.value, "No capture is currently available.") << emptying;
        EXPECT_FALSE(fs::exists(path));
    }
    auto reply = call(p.app, "clear_current_capture");  // already empty
    EXPECT_TRUE(reply.ok);
    EXPECT_TRUE(reply.value.is_null());
}

struct RectCase {
    const char* name;
    const char* args;
    const char* error;  // nullptr: accepted
    std::uint32_t width = 0, height = 0;
};

class SelectionRectArgument : public ::testing::TestWithParam<RectCase> {};

// No overlay is opened here, so an accepted rectangle is taken from the screen, while a refused
// one must be stopped before anything is requested from it.
TEST_P(SelectionRectArgument, IsCheckedByTheCommandInterface) {
    const auto& c = GetParam();
    testing::FakePlatform p;
    serve(p, side_by_side);
    auto reply = call(p.app, "complete_capture_selection", nlohmann::json::parse(c.args));
    if (c.error == nullptr) {
        ASSERT_TRUE(reply.ok) << reply.value.dump();
        EXPECT_EQ(reply.value["width"], c.width);
        EXPECT_EQ(reply.value["height"], c.height);
    } else {
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.value,
                  std::string("invalid args `rect` for command `complete_capture_selection`: ") + c.error);
        EXPECT_TRUE(p.screen.requests.empty());
    }
}

// Positions must fit a signed and sizes an unsigned 32-bit integer: 2147483647 passes and
// 2147483648 is refused as a position, and 4294967296 is one more than the largest size. A number
// written as 3.0 is refused although its value is whole. Array elements are x, y, width, height in
// that order, so [1,2,3,4] gives 3 by 4. The extreme_values row lies far outside the desktop yet
// is accepted.
INSTANTIATE_TEST_SUITE_P(
    Capture, SelectionRectArgument,
    ::testing::Values(
        RectCase{"object", R"({"rect":{"x":-5,"y":7,"width":3,"height":2}})", nullptr, 3, 2},
        RectCase{"array", R"({"rect":[1,2,3,4]})", nullptr, 3, 4},
        RectCase{"extreme_values", R"({"rect":{"x":-2147483648,"y":2147483647,"width":1,"height":1}})",
                 nullptr, 1, 1},
        RectCase{"fraction", R"({"rect":{"x":1.5,"y":0,"width":3,"height":2}})",
                 "invalid type: floating point `1.5`, expected i32"},
        RectCase{"whole_number_written_as_float", R"({"rect":[0,0,3.0,2]})",
                 "invalid type: floating point `3.0`, expected u32"},
        RectCase{"negative_width", R"({"rect":{"x":0,"y":0,"width":-3,"height":2}})",
                 "invalid value: integer `-3`, expected u32"},
        RectCase{"height_out_of_range", R"({"rect":[0,0,1,4294967296]})",
                 "invalid value: integer `4294967296`, expected u32"},
        RectCase{"x_out_of_range", R"({"rect":{"x":2147483648,"y":0,"width":1,"height":1}})",
                 "invalid value: integer `2147483648`, expected i32"},
        RectCase{"y_below_range", R"({"rect":[0,-2147483649,1,1]})",
                 "invalid value: integer `-2147483649`, expected i32"},
        RectCase{"string_value", R"({"rect":{"x":"1","y":0,"width":1,"height":1}})",
                 "invalid type: string \"1\", expected i32"},
        RectCase{"missing_key", R"({"rect":{"x":0,"y":0,"width":1}})", "missing field `height`"},
        RectCase{"short_array", R"({"rect":[0,0,1]})",
                 "invalid length 3, expected struct SelectionRect with 4 elements"},
        RectCase{"long_array", R"({"rect":[0,0,1,1,1]})",
                 "invalid length 5, expected fewer elements in array"},
        RectCase{"not_a_rect", R"({"rect":"0,0,1,1"})",
                 "invalid type: string \"0,0,1,1\", expected struct SelectionRect"},
        RectCase{"null", R"({"rect":null})", "invalid type: null, expected struct SelectionRect"},
        RectCase{"absent", R"({})", "command complete_capture_selection missing required key rect"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorel
