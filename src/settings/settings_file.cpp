#include "settings/settings_file.hpp"

#include <array>
#include <cstddef>

#include "support/strict_json.hpp"

namespace vorel {
namespace {

struct Field {
    std::string_view key;
    std::string DesktopSettings::*member;
};

// The four fields in the order they are written and read by position.
constexpr std::array<Field, 4> fields{{
    {"apiBaseUrl", &DesktopSettings::apiBaseUrl},
    {"publicBaseUrl", &DesktopSettings::publicBaseUrl},
    {"shortcut", &DesktopSettings::shortcut},
    {"defaultCopyFormat", &DesktopSettings::defaultCopyFormat},
}};

constexpr std::string_view record_name = "struct DesktopSettings";

void append_json_string(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (const char ch : s) {
        const auto byte = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (byte < 0x20) {
                    out += "\\u00";
                    out += hex[byte >> 4];
                    out += hex[byte & 0x0F];
                } else {
                    out += ch;  // everything else, DEL and non-ASCII included, as it is
                }
        }
    }
    out += '"';
}

std::optional<std::size_t> field_index(std::string_view key) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key == key) return i;
    }
    return std::nullopt;
}

Result<DesktopSettings> settings_from_object(const nlohmann::json& object) {
    DesktopSettings out;
    std::array<bool, fields.size()> seen{};
    // Wrong types are met while walking the entries; missing keys only after.
    for (const auto& [key, value] : object.items()) {
        const auto index = field_index(key);
        if (!index) continue;
        auto text = json::as_string(value);
        if (!text) return std::move(text).take_error();
        out.*fields[*index].member = std::move(text).value();
        seen[*index] = true;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!seen[i]) return fail("missing field `" + std::string(fields[i].key) + "`");
    }
    return out;
}

Result<DesktopSettings> settings_from_array(const nlohmann::json& array) {
    DesktopSettings out;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i >= array.size()) {
            return fail("invalid length " + std::to_string(array.size()) + ", expected " +
                        std::string(record_name) + " with 4 elements");
        }
        auto text = json::as_string(array[i]);
        if (!text) return std::move(text).take_error();
        out.*fields[i].member = std::move(text).value();
    }
    if (array.size() > fields.size()) {
        return fail("invalid length " + std::to_string(array.size()) + ", expected fewer elements in array");
    }
    return out;
}

}  // namespace

std::string settings_file_text(const DesktopSettings& settings) {
    std::string out = "{\n";
    for (std::size_t i = 0; i < fields.size(); ++i) {
        out += "  ";
        append_json_string(out, fields[i].key);
        out += ": ";
        append_json_string(out, settings.*fields[i].member);
        out += i + 1 < fields.size() ? ",\n" : "\n";
    }
    out += "}";
    return out;
}

std::optional<DesktopSettings> parse_settings_file(std::string_view text) {
    auto record = read_settings_text(text);
    if (!record) return std::nullopt;
    return std::move(record).value();
}

Result<DesktopSettings> read_settings_text(std::string_view text) {
    // The stock parser skips a byte-order mark; the file must not have one.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") return fail("line 1: the file starts with a byte-order mark");

    // Only the record's own keys must not repeat at the top level; an unknown
    // key is skipped however often it comes and whatever its value holds.
    std::optional<std::string> repeated;
    std::array<int, fields.size()> seen{};
    auto on_event = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        if (event == nlohmann::json::parse_event_t::key && depth == 1) {
            const auto& key = parsed.get_ref<const std::string&>();
            if (const auto index = field_index(key)) {
                if (++seen[*index] > 1 && !repeated) repeated = key;
            }
        }
        return true;
    };
    // The stock parser's white space is exactly space, tab, LF and CR, and it
    // refuses anything but white space after the value. Its exception carries
    // the place of the fault, which the user needs to mend the file; it never
    // leaves this function.
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(text.begin(), text.end(), on_event, /*allow_exceptions=*/true,
                                      /*ignore_comments=*/false);
    } catch (const nlohmann::json::parse_error& error) {
        const std::string what = error.what();
        constexpr std::string_view at = "parse error at ";
        const auto where = what.find(at);
        return fail(where == std::string::npos ? what : what.substr(where + at.size()));
    }
    if (repeated) return fail("the key \"" + *repeated + "\" appears twice");
    if (value.is_object()) return settings_from_object(value);
    if (value.is_array()) return settings_from_array(value);
    return fail("invalid type: " + json::describe(value) + ", expected " + std::string(record_name));
}

Result<DesktopSettings> settings_from_json(const nlohmann::json& value) {
    if (value.is_object()) return settings_from_object(value);
    if (value.is_array()) return settings_from_array(value);
    return fail("invalid type: " + json::describe(value) + ", expected " + std::string(record_name));
}

nlohmann::ordered_json to_json(const DesktopSettings& settings) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& field : fields) out[std::string(field.key)] = settings.*field.member;
    return out;
}

}  // namespace vorel
