#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/app.hpp"
#include "core/command_args.hpp"
#include "core/desktop_settings.hpp"
#include "settings/settings_file.hpp"
#include "support/result.hpp"

namespace vorel {

// The full path of settings.json; creates the configuration folder on the way.
Result<std::filesystem::path> settings_file_path(App& app);

// What reading settings.json gave: the record, or the defaults with the
// reason the file was refused. A missing file is no problem: that is a first
// start.
struct SettingsLoad {
    DesktopSettings settings;
    std::optional<std::string> problem;
};
SettingsLoad load_settings_file(const std::filesystem::path& file);

// The saved record, or the defaults when the file is missing, unreadable or
// not exactly in the written form's grammar. Never fails, never writes the file.
DesktopSettings load_settings(App& app);

// Start-up: loads the file into the settings slot, and remembers why a file
// that is there was refused.
Status install_saved_settings(App& app);

// The settings a request to the image host may use. While the file on disk
// was refused, the record in use is only the defaults, not a host the user
// chose: nothing goes out, the stored token least of all, until a save.
Result<DesktopSettings> settings_for_host(App& app);

// Command body: why settings.json was refused, or null once it is fine.
struct SettingsProblem {
    std::optional<std::string> message;
};
nlohmann::ordered_json to_json(const SettingsProblem& problem);
Result<SettingsProblem> get_settings_problem(App& app);

DesktopSettings get_settings(App& app);

// Rebinds the shortcut, then writes the file, then swaps the record in; the
// first failing step stops the rest. A file on disk that does not read as
// settings is kept beside it (settings.json.bak) before it is replaced.
Status save_settings(App& app, const DesktopSettings& next);

// The page's `settings` argument.
template <>
inline Result<DesktopSettings> decode_arg<DesktopSettings>(const nlohmann::json& value) {
    return settings_from_json(value);
}

}  // namespace vorel
