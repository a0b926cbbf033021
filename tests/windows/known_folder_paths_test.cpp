/*
 * Checks where the settings live on Windows and that they survive being saved there. The real path
 * service is used with fakes for the other services, so the save test writes to the current user's
 * own roaming folder and deletes any settings.json already in it. Each save is read back three
 * ways: as raw bytes, through the app and through the command line's loader.
 */
#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "cli/upload_files.hpp"
#include "platform/windows/known_folder_paths.hpp"
#include "settings/settings_file.hpp"
#include "settings/settings_store.hpp"
#include "support/fakes.hpp"
#include "support/file_io.hpp"

namespace vorel {
namespace {

namespace fs = std::filesystem;

fs::path roaming_app_data() {
    wchar_t* folder = nullptr;
    EXPECT_EQ(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &folder), S_OK);
    fs::path out(folder);
    // The shell allocated the string, so it is released here, after the path has taken its copy.
    CoTaskMemFree(folder);
    return out;
}

TEST(KnownFolderPaths, ConfigFolderIsTheIdentifierInRoamingAppData) {
    windows_backend::KnownFolderPathService paths;
    const auto dir = paths.app_config_dir();
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, roaming_app_data() / "app.vorel.ScreenshotUploader");
}

// Every save replaces the file the one before wrote: the step rename() cannot do on Windows.
TEST(KnownFolderPaths, EverySettingsSaveLandsThereAndIsReadBack) {
    testing::FakePlatform p;
    windows_backend::KnownFolderPathService paths;
    App app{Services{p.loop, p.windows, p.screen, p.credentials, p.clipboard, p.hotkeys, p.tray, paths,
                     p.painter}};
    const auto file = paths.app_config_dir().value() / "settings.json";
    // With the file gone, the first save has to create it and the next two replace it.
    fs::remove(file);

    DesktopSettings settings = default_settings();
    // The middle address has a non-ASCII letter and quotes, so encoding and escaping must survive
    // the round trip as well.
    for (const char* base :
         {"http://localhost:1", "https://h\xc3\xb6st.example/\"quoted\"", "http://localhost:3"}) {
        settings.apiBaseUrl = base;
        const auto saved = save_settings(app, settings);
        ASSERT_TRUE(saved.ok()) << saved.error();
        const auto on_disk = read_whole_file(file);
        ASSERT_TRUE(std::holds_alternative<std::vector<std::uint8_t>>(on_disk));
        const auto& bytes = std::get<std::vector<std::uint8_t>>(on_disk);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), settings_file_text(settings));
        EXPECT_EQ(load_settings(app).apiBaseUrl, base);
        EXPECT_EQ(cli::load_saved_settings(paths).value().apiBaseUrl, base);
    }
    // Nothing but the file is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
    fs::remove(file);
}

}  // namespace
}  // namespace vorel
