#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/commands.hpp"
#include "core/startup.hpp"
#include "settings/settings_store.hpp"
#include "settings/shortcut.hpp"
#include "support/fakes.hpp"

namespace vorel {
namespace {

namespace fs = std::filesystem;
using platform::HotkeyKey;
using platform::KeyCombination;

const DesktopSettings old_record{"https://api.old", "https://img.old", "Ctrl+Shift+4", "url"};
const DesktopSettings new_record{"", "https://img.new/\"x\"", "Alt+K", "html"};
const KeyCombination ctrl_shift_4{HotkeyKey::Digit4, platform::ModControl | platform::ModShift};
const KeyCombination alt_k{HotkeyKey::KeyK, platform::ModAlt};

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.good()) << path;
}

std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    return names;
}

std::vector<KeyCombination> bound(const testing::FakeHotkeys& hotkeys) {
    std::vector<KeyCombination> out;
    for (const auto& [combination, handler] : hotkeys.bound) out.push_back(combination);
    return out;
}

// Calls a command through the dispatcher and waits for its one reply, as text.
std::pair<bool, std::string> call(App& app, std::string_view name, const nlohmann::json& args) {
    std::mutex m;
    std::condition_variable cv;
    std::optional<std::pair<bool, std::string>> reply;
    dispatch(app, name, args, [&](bool ok, std::string text) {
        std::lock_guard lock(m);
        reply.emplace(ok, std::move(text));
        cv.notify_all();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return reply.has_value(); });
    return *reply;
}

class SettingsStore : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vorel-settings-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_root = pattern;
        fs::permissions(m_root, fs::perms(0755));  // reachable for the unprivileged user below
        p.paths.dir = dir();
    }
    void TearDown() override {
        std::error_code ignored;
        fs::permissions(dir(), fs::perms(0755), ignored);
        fs::remove_all(m_root, ignored);
    }

    [[nodiscard]] fs::path dir() const { return m_root / "config" / "app.vorel.ScreenshotUploader"; }
    [[nodiscard]] fs::path file() const { return dir() / "settings.json"; }

    // A running program whose settings and file hold old_record, its shortcut bound.
    void start_with_old_record() {
        fs::create_directories(dir());
        write_file(file(), settings_file_text(old_record));
        ASSERT_TRUE(run_startup(p.app));
        ASSERT_EQ(get_settings(p.app), old_record);
        ASSERT_EQ(bound(p.hotkeys), std::vector{ctrl_shift_4});
    }

    // What must hold after a save that failed at the file: the new shortcut
    // works, while the slot and the file still say the old record.
    void expect_failed_write_kept_old_record(const Status& saved, const std::string& message) {
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error(), message);
        EXPECT_EQ(get_settings(p.app), old_record);
        EXPECT_EQ(bound(p.hotkeys), std::vector{alt_k});
        EXPECT_EQ(read_file(file()), settings_file_text(old_record));
        EXPECT_EQ(entries(dir()), std::vector<std::string>{"settings.json"});
    }

    fs::path m_root;
    testing::FakePlatform p;
};

TEST_F(SettingsStore, WithoutAFileTheDefaultsLoadAndOnlyTheFolderIsCreated) {
    EXPECT_EQ(load_settings(p.app), default_settings());
    EXPECT_TRUE(fs::is_directory(dir()));
    EXPECT_TRUE(entries(dir()).empty());
}

struct UnreadableCase {
    const char* name;
    std::function<void(const fs::path& dir, testing::FakePaths& paths)> arrange;
};
void PrintTo(const UnreadableCase& c, std::ostream* os) {
    *os << c.name;
}

class SettingsStoreUnreadable : public SettingsStore, public ::testing::WithParamInterface<UnreadableCase> {};

TEST_P(SettingsStoreUnreadable, FallsBackToTheDefaultsAndWritesNothing) {
    fs::create_directories(dir());
    GetParam().arrange(dir(), p.paths);
    const auto before = read_file(file());
    EXPECT_EQ(load_settings(p.app), default_settings());
    EXPECT_EQ(read_file(file()), before);
}

INSTANTIATE_TEST_SUITE_P(
    SettingsStore, SettingsStoreUnreadable,
    ::testing::Values(UnreadableCase{"malformed_file",
                                     [](const fs::path& d, testing::FakePaths&) {
                                         write_file(d / "settings.json", "{\"api");
                                     }},
                      UnreadableCase{"invalid_utf8_outside_any_string",
                                     [](const fs::path& d, testing::FakePaths&) {
                                         write_file(d / "settings.json",
                                                    settings_file_text(old_record) + " \xC3");
                                     }},
                      UnreadableCase{"settings_json_is_a_folder",
                                     [](const fs::path& d, testing::FakePaths&) {
                                         fs::create_directory(d / "settings.json");
                                     }},
                      UnreadableCase{"config_folder_is_a_file",
                                     [](const fs::path& d, testing::FakePaths& paths) {
                                         write_file(d / "plain", "x");
                                         paths.dir = d / "plain";
                                     }},
                      UnreadableCase{"no_config_folder",
                                     [](const fs::path&, testing::FakePaths& paths) { paths.dir.reset(); }}),
    [](const auto& info) { return std::string(info.param.name); });

struct RewriteCase {
    const char* name;
    std::string before;
};
void PrintTo(const RewriteCase& c, std::ostream* os) {
    *os << c.name;
}

class SettingsStoreRewrite : public SettingsStore, public ::testing::WithParamInterface<RewriteCase> {};

TEST_P(SettingsStoreRewrite, SaveWritesOnlyTheWrittenForm) {
    fs::create_directories(dir());
    write_file(file(), GetParam().before);
    p.app.state.settings.set(load_settings(p.app));
    ASSERT_EQ(get_settings(p.app), old_record);

    ASSERT_TRUE(save_settings(p.app, old_record));
    EXPECT_EQ(read_file(file()), settings_file_text(old_record));
}

INSTANTIATE_TEST_SUITE_P(
    SettingsStore, SettingsStoreRewrite,
    ::testing::Values(
        RewriteCase{
            "fifth_key_disappears",
            R"({"apiBaseUrl":"https://api.old","theme":"dark","publicBaseUrl":"https://img.old","shortcut":"Ctrl+Shift+4","defaultCopyFormat":"url"})"},
        RewriteCase{"array_becomes_an_object",
                    R"(["https://api.old","https://img.old","Ctrl+Shift+4","url"])"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsStore, ASavedRecordComesBackAfterARestart) {
    start_with_old_record();
    ASSERT_TRUE(save_settings(p.app, new_record));
    EXPECT_EQ(get_settings(p.app), new_record);
    EXPECT_EQ(bound(p.hotkeys), std::vector{alt_k});
    EXPECT_EQ(read_file(file()), settings_file_text(new_record));

    testing::FakePlatform restarted;
    restarted.paths.dir = dir();
    ASSERT_TRUE(run_startup(restarted.app));
    EXPECT_EQ(get_settings(restarted.app), new_record);
    EXPECT_EQ(bound(restarted.hotkeys), std::vector{alt_k});
}

TEST_F(SettingsStore, SavingTheBoundShortcutAgainSucceeds) {
    start_with_old_record();
    DesktopSettings same_keys = old_record;
    same_keys.shortcut = " control + SHIFT + 4 ";
    ASSERT_TRUE(save_settings(p.app, same_keys));
    EXPECT_EQ(bound(p.hotkeys), std::vector{ctrl_shift_4});
    EXPECT_EQ(get_settings(p.app).shortcut, " control + SHIFT + 4 ");
}

// The rows where the shortcut step fails: nothing is written or swapped in,
// and the old shortcut, released first, stays released.
struct ShortcutFailure {
    const char* name;
    const char* shortcut;
    bool refuse;
    const char* message;
};
void PrintTo(const ShortcutFailure& c, std::ostream* os) {
    *os << c.name;
}

class SettingsStoreShortcutFailure : public SettingsStore,
                                     public ::testing::WithParamInterface<ShortcutFailure> {};

TEST_P(SettingsStoreShortcutFailure, LeavesFileAndRecordAndBindsNothing) {
    start_with_old_record();
    p.hotkeys.refuse = GetParam().refuse;
    DesktopSettings next = new_record;
    next.shortcut = GetParam().shortcut;
    const auto saved = save_settings(p.app, next);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), GetParam().message);
    EXPECT_EQ(get_settings(p.app), old_record);
    EXPECT_TRUE(p.hotkeys.bound.empty());
    EXPECT_EQ(read_file(file()), settings_file_text(old_record));
}

INSTANTIATE_TEST_SUITE_P(SettingsStore, SettingsStoreShortcutFailure,
                         ::testing::Values(ShortcutFailure{"modifiers_only", "Ctrl+Shift", false,
                                                           "Shortcut must include a non-modifier key."},
                                           ShortcutFailure{"unsupported_key", "Ctrl+F5", false,
                                                           "Unsupported shortcut segment: f5"},
                                           ShortcutFailure{"refused_by_the_system", "Alt+K", true,
                                                           "Unable to register global shortcut."}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsStore, AFolderThatCannotBeNamedOrMadeKeepsTheOldRecordButTheNewShortcut) {
    start_with_old_record();
    p.paths.dir.reset();
    auto saved = save_settings(p.app, new_record);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Unable to resolve app config directory.");
    EXPECT_EQ(get_settings(p.app), old_record);
    EXPECT_EQ(bound(p.hotkeys), std::vector{alt_k});

    write_file(m_root / "a-file", "");
    p.paths.dir = m_root / "a-file" / "app";
    saved = save_settings(p.app, new_record);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Unable to create app config directory.");
    EXPECT_EQ(get_settings(p.app), old_record);
    EXPECT_EQ(bound(p.hotkeys), std::vector{alt_k});
    EXPECT_EQ(read_file(file()), settings_file_text(old_record));
}

TEST_F(SettingsStore, AReadOnlyFolderFailsTheWriteAndKeepsTheOldFile) {
    start_with_old_record();
    fs::permissions(dir(), fs::perms(0555));
    // Root writes through mode bits; act as an unprivileged user meanwhile.
    const bool as_root = ::geteuid() == 0;
    if (as_root) ASSERT_EQ(::seteuid(65534), 0);
    const auto saved = save_settings(p.app, new_record);
    if (as_root) ASSERT_EQ(::seteuid(0), 0);
    fs::permissions(dir(), fs::perms(0755));
    expect_failed_write_kept_old_record(saved, "Unable to write settings file.");
}

TEST_F(SettingsStore, RetryingASaveThatFailedAfterItsShortcutSucceedsOnceTheFolderIsBack) {
    start_with_old_record();
    fs::remove_all(dir());
    write_file(dir(), "not a folder");
    ASSERT_FALSE(save_settings(p.app, new_record));
    EXPECT_EQ(bound(p.hotkeys), std::vector{alt_k});

    // The program holds the new combination while the record still names the
    // old one; saving the same record again must not trip over that.
    fs::remove(dir());
    ASSERT_TRUE(save_settings(p.app, new_record));
    EXPECT_EQ(bound(p.hotkeys), std::vector{alt_k});
    EXPECT_EQ(get_settings(p.app), new_record);
    EXPECT_EQ(read_file(file()), settings_file_text(new_record));
}

TEST_F(SettingsStore, AWriteThatFailsPartWayKeepsTheOldFileWhole) {
    start_with_old_record();
    // The disk "fills up" after a few bytes of the new file.
    struct rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct rlimit small = old_limit;
    small.rlim_cur = 16;
    auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto saved = save_settings(p.app, new_record);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
    ::signal(SIGXFSZ, old_handler);
    expect_failed_write_kept_old_record(saved, "Unable to write settings file.");
}

TEST_F(SettingsStore, AProcessKilledPartWayThroughASaveLeavesTheOldFileWhole) {
    start_with_old_record();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The default action of SIGXFSZ ends the process in the middle of the write.
        struct rlimit none {};
        ::setrlimit(RLIMIT_CORE, &none);
        struct rlimit small {};
        small.rlim_cur = small.rlim_max = 16;
        ::setrlimit(RLIMIT_FSIZE, &small);
        (void)save_settings(p.app, new_record);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    EXPECT_EQ(read_file(file()), settings_file_text(old_record));
    // Whatever the dead process left beside it, a restart reads the old record.
    testing::FakePlatform restarted;
    restarted.paths.dir = dir();
    EXPECT_EQ(load_settings(restarted.app), old_record);
}

TEST_F(SettingsStore, ThePageReadsAndSavesThroughTheCommands) {
    start_with_old_record();
    auto [ok, value] = call(p.app, "get_settings", nlohmann::json::object());
    ASSERT_TRUE(ok);
    EXPECT_EQ(nlohmann::ordered_json::parse(value).dump(), to_json(old_record).dump());

    std::tie(ok, value) =
        call(p.app, "save_settings",
             {{"settings", {{"apiBaseUrl", "a"}, {"publicBaseUrl", "b"}, {"defaultCopyFormat", "c"}}}});
    EXPECT_FALSE(ok);
    EXPECT_EQ(nlohmann::json::parse(value),
              "invalid args `settings` for command `save_settings`: missing field `shortcut`");
    EXPECT_EQ(bound(p.hotkeys), std::vector{ctrl_shift_4});
    EXPECT_EQ(read_file(file()), settings_file_text(old_record));

    nlohmann::json next = to_json(new_record);
    next["unknown"] = {1, 2};
    std::tie(ok, value) = call(p.app, "save_settings", {{"settings", next}});
    ASSERT_TRUE(ok) << value;
    EXPECT_EQ(value, "null");
    std::tie(ok, value) = call(p.app, "get_settings", nlohmann::json::object());
    EXPECT_EQ(nlohmann::ordered_json::parse(value).dump(), to_json(new_record).dump());
}

TEST_F(SettingsStore, StartUpStopsBeforeAnyWindowWhenTheSavedShortcutCannotBeBound) {
    fs::create_directories(dir());
    DesktopSettings unusable = old_record;
    unusable.shortcut = "Ctrl+Shift";
    write_file(file(), settings_file_text(unusable));
    auto started = run_startup(p.app);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "Shortcut must include a non-modifier key.");
    EXPECT_EQ(get_settings(p.app), unusable);

    testing::FakePlatform taken;
    taken.paths.dir = dir();
    taken.hotkeys.refuse = true;
    write_file(file(), settings_file_text(old_record));
    started = run_startup(taken.app);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "Unable to register global shortcut.");

    EXPECT_TRUE(p.windows.windows.empty());
    EXPECT_TRUE(taken.windows.windows.empty());
}

}  // namespace
}  // namespace vorel
