#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "cli/upload_files.hpp"
#include "platform/windows/known_folder_paths.hpp"
#include "settings/settings_file.hpp"
#include "support/file_io.hpp"

namespace vorel {
namespace {

namespace fs = std::filesystem;

fs::path roaming_app_data() {
    wchar_t* folder = nullptr;
    EXPECT_EQ(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &folder), S_OK);
    fs::path out(folder);
    CoTaskMemFree(folder);
    return out;
}

TEST(KnownFolderPaths, ConfigFolderIsTheIdentifierInRoamingAppData) {
    windows_backend::KnownFolderPathService paths;
    const auto dir = paths.app_config_dir();
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, roaming_app_data() / "app.vorel.ScreenshotUploader");
}

TEST(KnownFolderPaths, SettingsSavedThereAreReadBackAgainAndAgain) {
    windows_backend::KnownFolderPathService paths;
    const auto dir = paths.app_config_dir().value();
    fs::create_directories(dir);
    DesktopSettings settings = default_settings();
    for (const char* base : {"http://localhost:1", "https://h\xc3\xb6st.example/\"quoted\""}) {
        settings.apiBaseUrl = base;
        ASSERT_TRUE(replace_file(dir / "settings.json", settings_file_text(settings)).ok());
        EXPECT_EQ(cli::load_saved_settings(paths).apiBaseUrl, base);
    }
    fs::remove(dir / "settings.json");
    EXPECT_EQ(cli::load_saved_settings(paths).apiBaseUrl, default_settings().apiBaseUrl);
}

}  // namespace
}  // namespace vorel
