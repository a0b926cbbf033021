#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/desktop_settings.hpp"
#include "support/result.hpp"

namespace vorel {

// The exact bytes of settings.json: one key per line with a two-space indent,
// keys in field order, non-ASCII text as plain UTF-8, no line end after "}".
std::string settings_file_text(const DesktopSettings& settings);

// The record a settings file holds, or nothing when the text is not exactly
// one object with each of the four keys once as a string (other keys skipped)
// or one array of four strings. Loading is all or nothing.
std::optional<DesktopSettings> parse_settings_file(std::string_view text);

// The same reading, with what is wrong when it fails, in words that let the
// user find the fault in the file: "line 4, column 1: syntax error ...",
// "missing field `shortcut`", "the key \"shortcut\" appears twice".
Result<DesktopSettings> read_settings_text(std::string_view text);

// Reads the record from an already parsed JSON value, the way the page's
// argument is read. Failures describe the problem as a JSON reader would:
// "missing field `shortcut`", "invalid type: null, expected a string".
Result<DesktopSettings> settings_from_json(const nlohmann::json& value);

// The record as the page receives it: the four keys in field order.
nlohmann::ordered_json to_json(const DesktopSettings& settings);

}  // namespace vorel
