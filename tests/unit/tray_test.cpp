/*
 * Checks the tray icon's menu, its language and what its clicks do, along with the tray's place in
 * the start-up order and the size of the window icon. build_tray leaves its menu and handlers in
 * the fake tray, and the tests call those handlers as the desktop would. Results are read from the
 * fake windows, their call log and the event loop's exit code. The locale comes from process-wide
 * environment variables, so it has to be set before the tray is built.
 */
#include <algorithm>
#include <array>
#include <cstdlib>

#include <gtest/gtest.h>

#include "capture/overlay.hpp"
#include "core/app_icon.hpp"
#include "core/main_window.hpp"
#include "app/startup.hpp"
#include "app/tray.hpp"
#include "core/ui_texts.hpp"
#include "support/fakes.hpp"

namespace vorel {
namespace {

using testing::FakePlatform;

// A platform whose main window exists and whose tray has been built.
// The locale the tray's texts follow, set for one test.
void use_locale(const char* lang) {
    // These variables outrank LANG, so a value inherited from the machine running the tests would
    // otherwise decide the language.
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"}) unsetenv(name);
    // The final 1 overwrites an existing LANG. The change outlives the test, so a test that
    // depends on the texts has to choose its own locale.
    setenv("LANG", lang, 1);
}

struct TrayFixture : ::testing::Test {
    void SetUp() override {
        use_locale("zh_CN.UTF-8");
        ASSERT_TRUE(create_main_window(p.app));
        ASSERT_TRUE(build_tray(p.app));
        // Drops the calls made during set-up, so a test that expects an empty log sees only what
        // its own click caused.
        p.windows.calls.clear();
    }
    testing::FakeWindow& main() { return p.windows.get("main"); }
    // Goes through the handler that build_tray installed, so the routing from item id to action is
    // tested too.
    void click_item(const std::string& id) { p.tray.handlers.on_menu_item(id); }
    void left_click() { p.tray.handlers.on_left_click(); }
    FakePlatform p;
};

struct MenuLanguageCase {
    const char* lang;
    // In menu order: settings, capture, quit.
    std::array<const char*, 3> labels;
};

class TrayMenuLanguage : public ::testing::TestWithParam<MenuLanguageCase> {};

TEST_P(TrayMenuLanguage, HoldsTheThreeItemsInOrderInTheDesktopsLanguage) {
    use_locale(GetParam().lang);
    FakePlatform p;
    ASSERT_TRUE(build_tray(p.app));
    // Stops the test on a wrong count, since the loop below indexes three entries.
    ASSERT_EQ(p.tray.menu.size(), 3u);
    // The ids stay the same in every language because clicks are matched by id, not by label.
    const char* ids[] = {"show_settings", "start_capture", "quit"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(p.tray.menu[i].id, ids[i]);
        EXPECT_EQ(p.tray.menu[i].label, GetParam().labels[i]);
    }
}

// Any Chinese locale here gets the same labels, zh_TW included, and a language without texts of
// its own, such as de_DE, falls back to English.
INSTANTIATE_TEST_SUITE_P(Tray, TrayMenuLanguage,
                         ::testing::Values(MenuLanguageCase{"zh_CN.UTF-8", {"打开设置", "立即截图", "退出"}},
                                           MenuLanguageCase{"zh_TW.UTF-8", {"打开设置", "立即截图", "退出"}},
                                           MenuLanguageCase{"en_US.UTF-8", {"Open settings", "Capture now", "Quit"}},
                                           MenuLanguageCase{"de_DE.UTF-8", {"Open settings", "Capture now", "Quit"}},
                                           MenuLanguageCase{"", {"Open settings", "Capture now", "Quit"}}));

struct LanguageCase {
    const char* language;
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    UiLanguage expected;
};

class UiLanguageChoice : public ::testing::TestWithParam<LanguageCase> {};

TEST_P(UiLanguageChoice, FollowsTheLocaleVariablesInTheirOrder) {
    const auto& c = GetParam();
    // The values are passed as arguments, so this test neither reads nor changes the environment.
    EXPECT_EQ(ui_language_from(c.language, c.lc_all, c.lc_messages, c.lang), c.expected);
}

// LC_ALL and LC_MESSAGES each win over LANG: en_GB in LC_ALL gives English despite a Chinese LANG.
// LANGUAGE may hold a list, and "zh_CN:en" beats a French LANG through its first entry.
INSTANTIATE_TEST_SUITE_P(
    Tray, UiLanguageChoice,
    ::testing::Values(LanguageCase{"", "", "", "zh_CN.UTF-8", UiLanguage::Chinese},
                      LanguageCase{"", "en_GB.UTF-8", "", "zh_CN.UTF-8", UiLanguage::English},
                      LanguageCase{"", "", "zh_CN.UTF-8", "en_US.UTF-8", UiLanguage::Chinese},
                      LanguageCase{"zh_CN:en", "", "", "fr_FR.UTF-8", UiLanguage::Chinese},
                      // LANGUAGE is ignored under the plain C locale, as gettext does.
                      LanguageCase{"zh_CN", "", "", "C.UTF-8", UiLanguage::English},
                      LanguageCase{"", "", "", "", UiLanguage::English}));

// Serves both as the state a test sets up and as the one it expects after the click.
struct WindowState {
    bool visible;
    bool minimized;
    bool focused;
};

struct ClickCase {
    const char* name;
    const char* item;  // nullptr: left click on the icon
    WindowState before;
    WindowState after;
};

// TrayFixture already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class TrayClicks : public TrayFixture, public ::testing::WithParamInterface<ClickCase> {};

TEST_P(TrayClicks, ChangeTheMainWindowAsExpected) {
    const auto& c = GetParam();
    main().visible = c.before.visible;
    main().minimized = c.before.minimized;
    main().focused = c.before.focused;
    if (c.item) {
        click_item(c.item);
    } else {
        left_click();
    }
    EXPECT_EQ(main().visible, c.after.visible);
    EXPECT_EQ(main().minimized, c.after.minimized);
    EXPECT_EQ(main().focused, c.after.focused);
    // None of the clicks in this table may end the program, not even one with an unknown id.
    EXPECT_FALSE(p.loop.exit_code.has_value());
}

// A left click toggles the window, but a minimised one counts as not shown even though visible is
// true: {true, true, false} becomes {true, false, true} instead of being hidden. The settings item
// never hides. Ids are case-sensitive, so "Show_Settings" is unknown and changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Tray, TrayClicks,
    ::testing::Values(
        ClickCase{"left_click_shows_hidden", nullptr, {false, false, false}, {true, false, true}},
        ClickCase{"left_click_hides_shown", nullptr, {true, false, true}, {false, false, false}},
        ClickCase{"left_click_restores_minimised", nullptr, {true, true, false}, {true, false, true}},
        ClickCase{"settings_shows_hidden", "show_settings", {false, false, false}, {true, false, true}},
        ClickCase{"settings_keeps_shown", "show_settings", {true, false, true}, {true, false, true}},
        ClickCase{"settings_restores_minimised", "show_settings", {true, true, false}, {true, false, true}},
        ClickCase{"unknown_item_does_nothing", "no_such_item", {false, false, false}, {false, false, false}},
        ClickCase{"unknown_item_keeps_shown", "Show_Settings", {true, false, true}, {true, false, true}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TrayFixture, QuitRequestsExitWithZeroAndTouchesNoWindow) {
    // Written straight to the fake's field, which logs no call, so the empty log below speaks for
    // the quit item alone.
    main().visible = true;
    click_item("quit");
    EXPECT_EQ(p.loop.exit_code, 0);
    EXPECT_TRUE(p.windows.calls.empty());
}

TEST_F(TrayFixture, StartCaptureOpensTheOverlay) {
    // SetUp creates only the main window, and the overlay needs its own window before it can open.
    ASSERT_TRUE(ensure_capture_window(p.app));
    p.screen.displays = {{0, 0, 4, 2}};
    p.screen.capture = [](std::size_t, std::int32_t, std::int32_t, std::uint32_t w, std::uint32_t h) {
        return Result<platform::RgbaImage>(
            platform::RgbaImage{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, 0x80)});
    };
    click_item("start_capture");
    ASSERT_EQ(p.windows.events.size(), 1u);
    EXPECT_EQ(p.windows.events[0].first, "capture://started");
    EXPECT_TRUE(p.windows.get("capture").visible);
    EXPECT_FALSE(main().visible);
}

TEST_F(TrayFixture, StartCaptureDropsTheOverlaysFailure) {
    // No display can be listed: the open fails, and nothing reaches the user.
    p.screen.fail_list = true;
    click_item("start_capture");
    EXPECT_TRUE(p.windows.events.empty());
    EXPECT_FALSE(p.loop.exit_code.has_value());
    // The failure must not bring up the main window as a way of reporting it either.
    EXPECT_FALSE(main().visible);
}

TEST(Tray, FailuresOfTheWindowOperationsAreDropped) {
    FakePlatform p;  // no main window: every main-window operation fails
    ASSERT_TRUE(build_tray(p.app));
    p.tray.handlers.on_left_click();
    p.tray.handlers.on_menu_item("show_settings");
    // The lookups fail before any window call is made, and both handlers return normally.
    EXPECT_TRUE(p.windows.calls.empty());
    EXPECT_FALSE(p.loop.exit_code.has_value());
}

TEST(Tray, RefusedIconFailsWithTheFixedMessage) {
    FakePlatform p;
    p.tray.fail_create = true;
    auto status = build_tray(p.app);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "Unable to create tray icon.");
}

TEST(Tray, StartupBuildsTheTrayAfterBothWindowsAndBeforeShowing) {
    std::vector<std::string_view> names;
    for (const auto& step : startup_steps()) names.push_back(step.name);
    // Gives a step's position, or names.size() when the name is absent. A missing window step
    // would thus land after the tray and fail its comparison, while the tray's own presence needs
    // the assertion below.
    auto at = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
    ASSERT_LT(at("build tray"), static_cast<long>(names.size()));
    EXPECT_LT(at("create main window"), at("build tray"));
    EXPECT_LT(at("create capture window"), at("build tray"));
    // Stricter than the checks above: no step may come between these two.
    EXPECT_EQ(at("build tray") + 1, at("show main window when no token"));
}

TEST(AppIcon, IsThirtyTwoSquareRgba) {
    auto icon = default_window_icon();
    ASSERT_TRUE(icon.has_value());
    EXPECT_EQ(icon->width, 32u);
    EXPECT_EQ(icon->height, 32u);
    // 32 * 32 pixels at 4 bytes each make 4096.
    EXPECT_EQ(icon->rgba.size(), 4096u);
}

}  // namespace
}  // namespace vorel
