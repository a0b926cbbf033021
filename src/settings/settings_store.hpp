#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/app.hpp"
#include "core/command_args.hpp"
#include "settings/desktop_settings.hpp"
#include "settings/settings_file.hpp"
#include "support/result.hpp"

namespace vorel {

// The full path of settings.json; creates the configuration folder on the way.
Result<std::filesystem::path> settings_file_path(App& app);

// The saved record, or the defaults when the file is missing, unreadable or
// not exactly in the written form's grammar. Never fails, never writes the file.
DesktopSettings load_settings(App& app);

// Start-up: loads the file into the settings slot.
Status install_saved_settings(App& app);

DesktopSettings get_settings(App& app);

// Rebinds the shortcut, then writes the file, then swaps the record in; the
// first failing step stops the rest.
Status save_settings(App& app, const DesktopSettings& next);

// The page's `settings` argument.
template <>
inline Result<DesktopSettings> decode_arg<DesktopSettings>(const nlohmann::json& value) {
    return settings_from_json(value);
}

}  // namespace vorel
