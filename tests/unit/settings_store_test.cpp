#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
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
#include "app/startup.hpp"
#include "settings/settings_store.hpp"
#include "settings/shortcut.hpp"
#include "settings/token_store.hpp"
#include "support/fakes.hpp"
#include "support/http_test_server.hpp"
#include "support/named_cases.hpp"

namespace vorel {
namespace {

using testing::PrintTo;

namespace fs = std::filesystem;
using platform::HotkeyKey;
using platform::KeyCombination;

const DesktopSettings old_record{"https://api.old", "https://img.old", "Ctrl+Shift+4", "url"};
const DesktopSettings new_record{"http://127.0.0.1:8080/api/", "https://img.new/\"x\"", "Alt+K", "html"};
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

    // What must hold after a save that failed at the file: the slot, the file
    // and the working shortcut all still say the old record.
    void expect_failed_write_kept_old_record(const Status& saved, const std::string& message) {
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error(), message);
        EXPECT_EQ(get_settings(p.app), old_record);
        EXPECT_EQ(bound(p.hotkeys), std::vector{ctrl_shift_4});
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

// Every refused save: nothing is written or swapped in, and the shortcut that
// worked before still works.
struct RefusedSave {
    const char* name;
    std::function<void(DesktopSettings& next, testing::FakeHotkeys& hotkeys)> arrange;
    const char* message;
};

class SettingsStoreRefusedSave : public SettingsStore, public ::testing::WithParamInterface<RefusedSave> {};

TEST_P(SettingsStoreRefusedSave, LeavesFileRecordAndTheWorkingShortcut) {
    start_with_old_record();
    DesktopSettings next = new_record;
    GetParam().arrange(next, p.hotkeys);
    const auto saved = save_settings(p.app, next);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), GetParam().message);
    EXPECT_EQ(get_settings(p.app), old_record);
    EXPECT_EQ(bound(p.hotkeys), std::vector{ctrl_shift_4});
    EXPECT_EQ(read_file(file()), settings_file_text(old_record));
    EXPECT_EQ(entries(dir()), std::vector<std::string>{"settings.json"});
}

RefusedSave shortcut(const char* name, const char* text, const char* message) {
    return {name, [text](DesktopSettings& next, testing::FakeHotkeys&) { next.shortcut = text; }, message};
}
RefusedSave url(const char* name, std::string DesktopSettings::*field, const char* text,
                const char* message) {
    return {name, [field, text](DesktopSettings& next, testing::FakeHotkeys&) { next.*field = text; },
            message};
}

constexpr const char* bad_api = "API Base URL must be an absolute http or https URL with a host.";
constexpr const char* bad_public = "Public Base URL must be an absolute http or https URL with a host.";

INSTANTIATE_TEST_SUITE_P(
    SettingsStore, SettingsStoreRefusedSave,
    ::testing::Values(
        shortcut("modifiers_only", "Ctrl+Shift", "Shortcut must include a non-modifier key."),
        shortcut("trailing_plus_only", "Ctrl+", "Shortcut must include a non-modifier key."),
        shortcut("unsupported_key", "Ctrl+Enter", "Unsupported shortcut segment: enter"),
        shortcut("digit_without_modifier", "4",
                 "Shortcut needs Ctrl, Alt or Super with a letter, a digit, Space or an arrow key."),
        RefusedSave{
            "refused_by_the_system",
            [](DesktopSettings& next, testing::FakeHotkeys& hotkeys) {
                next.shortcut = "Ctrl+Alt+F12";
                hotkeys.taken = {KeyCombination{HotkeyKey::F12, platform::ModControl | platform::ModAlt}};
            },
            "Unable to register global shortcut."},
        url("api_empty", &DesktopSettings::apiBaseUrl, "", bad_api),
        url("api_not_a_url", &DesktopSettings::apiBaseUrl, "not a url", bad_api),
        url("api_ftp", &DesktopSettings::apiBaseUrl, "ftp://files.example/up", bad_api),
        url("api_no_host", &DesktopSettings::apiBaseUrl, "https://", bad_api),
        url("api_empty_authority", &DesktopSettings::apiBaseUrl, "http:///upload", bad_api),
        url("api_only_user_and_port", &DesktopSettings::apiBaseUrl, "https://user@:443/", bad_api),
        url("api_one_slash", &DesktopSettings::apiBaseUrl, "https:/api.example", bad_api),
        url("api_no_scheme", &DesktopSettings::apiBaseUrl, "api.example.com", bad_api),
        url("api_space_in_host", &DesktopSettings::apiBaseUrl, "https://api example.com", bad_api),
        url("api_port_out_of_range", &DesktopSettings::apiBaseUrl, "https://api.example:70000", bad_api),
        url("public_relative", &DesktopSettings::publicBaseUrl, "/images", bad_public),
        url("public_javascript", &DesktopSettings::publicBaseUrl, "javascript:alert(1)", bad_public),
        // A bad URL is refused before the shortcut is even looked at.
        RefusedSave{"url_checked_before_the_shortcut_moves",
                    [](DesktopSettings& next, testing::FakeHotkeys& hotkeys) {
                        next.apiBaseUrl = "ftp://x";
                        hotkeys.refuse = true;
                    },
                    bad_api}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsStore, BaseUrlsAreTakenInAnyHttpForm) {
    start_with_old_record();
    for (const auto* accepted : {"HTTPS://Api.Example", "http://127.0.0.1:8080", "https://[::1]:9/base/",
                                 "http://user:secret@host.example/api", "https://img.example/a?b#c"}) {
        DesktopSettings next = old_record;
        next.apiBaseUrl = accepted;
        next.publicBaseUrl = accepted;
        const auto saved = save_settings(p.app, next);
        EXPECT_TRUE(saved) << accepted << ": " << saved.error();
        EXPECT_EQ(get_settings(p.app), next);
    }
}

TEST_F(SettingsStore, AFolderThatCannotBeNamedOrMadeKeepsTheOldRecordAndShortcut) {
    start_with_old_record();
    p.paths.dir.reset();
    auto saved = save_settings(p.app, new_record);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Unable to resolve app config directory.");
    EXPECT_EQ(get_settings(p.app), old_record);
    EXPECT_EQ(bound(p.hotkeys), std::vector{ctrl_shift_4});

    write_file(m_root / "a-file", "");
    p.paths.dir = m_root / "a-file" / "app";
    saved = save_settings(p.app, new_record);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Unable to create app config directory.");
    EXPECT_EQ(get_settings(p.app), old_record);
    EXPECT_EQ(bound(p.hotkeys), std::vector{ctrl_shift_4});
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

TEST_F(SettingsStore, RetryingASaveThatFailedAtTheFileSucceedsOnceTheFolderIsBack) {
    start_with_old_record();
    fs::remove_all(dir());
    write_file(dir(), "not a folder");
    ASSERT_FALSE(save_settings(p.app, new_record));
    EXPECT_EQ(bound(p.hotkeys), std::vector{ctrl_shift_4});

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

struct UnboundStart {
    const char* name;
    const char* shortcut;
    bool taken;
    const char* message;
};

class SettingsStoreUnboundStart : public SettingsStore, public ::testing::WithParamInterface<UnboundStart> {};

// The user must be able to reach the settings to pick another shortcut.
TEST_P(SettingsStoreUnboundStart, StartUpGoesOnAndShowsTheMainWindowWithTheReason) {
    p.credentials.secrets[testing::FakeCredentials::key(token_service, token_user)] = "token";
    fs::create_directories(dir());
    DesktopSettings saved = old_record;
    saved.shortcut = GetParam().shortcut;
    write_file(file(), settings_file_text(saved));
    p.hotkeys.refuse = GetParam().taken;

    ASSERT_TRUE(run_startup(p.app));
    EXPECT_EQ(get_settings(p.app), saved);
    EXPECT_TRUE(p.windows.get("main").visible);
    EXPECT_TRUE(p.windows.windows.count("capture"));
    EXPECT_EQ(to_json(get_shortcut_error(p.app).value()), GetParam().message);

    // Picking a shortcut that binds clears the reason.
    p.hotkeys.refuse = false;
    DesktopSettings next = saved;
    next.shortcut = "Alt+K";
    ASSERT_TRUE(save_settings(p.app, next));
    EXPECT_EQ(bound(p.hotkeys), std::vector{alt_k});
    EXPECT_EQ(to_json(get_shortcut_error(p.app).value()), nullptr);
}

INSTANTIATE_TEST_SUITE_P(SettingsStore, SettingsStoreUnboundStart,
                         ::testing::Values(UnboundStart{"unparsable", "Ctrl+Shift", false,
                                                        "Shortcut must include a non-modifier key."},
                                           UnboundStart{"taken", "Ctrl+Shift+4", true,
                                                        "Unable to register global shortcut."}),
                         [](const auto& info) { return std::string(info.param.name); });

// Wayland without a shortcut portal: the key is bound in the desktop's own
// settings, so neither start-up nor saving may stumble over it.
TEST_F(SettingsStore, ADesktopThatBindsNoShortcutsStillStartsAndSaves) {
    const std::string reason = "Bind it in the desktop's settings.";
    p.hotkeys.unavailable = reason;
    p.credentials.secrets[testing::FakeCredentials::key(token_service, token_user)] = "token";
    ASSERT_TRUE(run_startup(p.app));
    EXPECT_FALSE(p.windows.get("main").visible);
    EXPECT_EQ(to_json(get_shortcut_error(p.app).value()), reason);
    EXPECT_EQ(to_json(get_shortcut_binding(p.app).value()), "desktop");

    DesktopSettings next = get_settings(p.app);
    next.shortcut = "Alt+K";
    ASSERT_TRUE(save_settings(p.app, next));
    EXPECT_EQ(get_settings(p.app).shortcut, "Alt+K");
    EXPECT_EQ(to_json(get_shortcut_error(p.app).value()), reason);
    next.shortcut = "Ctrl+Shift";  // a text that can never work is still refused
    EXPECT_EQ(save_settings(p.app, next).error(), "Shortcut must include a non-modifier key.");
}

// A hand-edited file with one comma too many: the program must not fall back to
// the defaults and send the stored token there, and the user's file survives
// the save that replaces it.
TEST_F(SettingsStore, ARefusedFileSendsNothingUntilASaveAndIsKeptBesideIt) {
    std::atomic<int> requests{0};
    testing::HttpTestServer host([&](const testing::RecordedRequest&) {
        ++requests;
        return testing::ScriptedResponse::answer(200, R"({"items":[],"cursor":null})");
    });
    p.credentials.secrets[testing::FakeCredentials::key(token_service, token_user)] = "token";
    DesktopSettings mine = old_record;
    mine.apiBaseUrl = host.url();
    std::string broken = settings_file_text(mine);
    broken.insert(broken.rfind('\n'), ",");
    fs::create_directories(dir());
    write_file(file(), broken);

    ASSERT_TRUE(run_startup(p.app));
    const auto problem = to_json(get_settings_problem(p.app).value());
    ASSERT_TRUE(problem.is_string());
    const std::string message = problem.get<std::string>();
    EXPECT_NE(message.find(file().string()), std::string::npos) << message;
    EXPECT_NE(message.find("line 6"), std::string::npos) << message;
    // The window opens to say so, even with a token stored.
    EXPECT_TRUE(p.windows.get("main").visible);

    p.app.state.current_capture.set(CurrentCapture{});
    for (const auto& [name, args] : std::vector<std::pair<std::string, nlohmann::json>>{
             {"list_images", nlohmann::json::object()},
             {"delete_image", {{"key", "k"}}},
             {"upload_current_capture", {{"copyFormat", "url"}}}}) {
        const auto [ok, value] = call(p.app, name, args);
        EXPECT_FALSE(ok) << name;
        EXPECT_EQ(nlohmann::json::parse(value), message) << name;
    }
    EXPECT_EQ(p.credentials.reads, 0);
    EXPECT_EQ(requests.load(), 0);

    ASSERT_TRUE(save_settings(p.app, mine));
    EXPECT_EQ(read_file(dir() / "settings.json.bak"), broken);
    EXPECT_EQ(read_file(file()), settings_file_text(mine));
    EXPECT_EQ(to_json(get_settings_problem(p.app).value()), nullptr);
    EXPECT_TRUE(call(p.app, "list_images", nlohmann::json::object()).first);
    EXPECT_EQ(requests.load(), 1);

    // A second broken file later keeps its own copy; the first stays as it was.
    write_file(file(), "{");
    ASSERT_TRUE(save_settings(p.app, mine));
    EXPECT_EQ(read_file(dir() / "settings.json.bak"), broken);
    EXPECT_EQ(read_file(dir() / "settings.json.bak.2"), "{");
    // A good file is replaced without a copy.
    ASSERT_TRUE(save_settings(p.app, old_record));
    EXPECT_FALSE(fs::exists(dir() / "settings.json.bak.3"));
}

TEST_F(SettingsStore, WithATokenAndAWorkingShortcutStartUpStaysInTheTray) {
    p.credentials.secrets[testing::FakeCredentials::key(token_service, token_user)] = "token";
    ASSERT_TRUE(run_startup(p.app));
    EXPECT_FALSE(p.windows.get("main").visible);
    EXPECT_EQ(to_json(get_shortcut_error(p.app).value()), nullptr);
    EXPECT_EQ(to_json(get_shortcut_binding(p.app).value()), "program");
}

}  // namespace
}  // namespace vorel
