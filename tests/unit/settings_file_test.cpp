#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "settings/settings_file.hpp"
#include "support/named_cases.hpp"

namespace vorel {
namespace {

using testing::PrintTo;

const DesktopSettings saved{"https://api.test", "https://img.test", "Alt+K", "markdown"};

// What the four keys look like in a file that holds `saved`.
const std::string fields =
    R"("apiBaseUrl":"https://api.test","publicBaseUrl":"https://img.test","shortcut":"Alt+K","defaultCopyFormat":"markdown")";

struct FileCase {
    const char* name;
    std::string text;
    bool loads;  // true: `saved`, false: nothing (the caller falls back to the defaults)
};

class SettingsFileGrammar : public ::testing::TestWithParam<FileCase> {};

TEST_P(SettingsFileGrammar, AcceptsExactlyTheWrittenGrammar) {
    const auto parsed = parse_settings_file(GetParam().text);
    if (GetParam().loads) {
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(*parsed, saved);
    } else {
        EXPECT_FALSE(parsed.has_value()) << parsed->apiBaseUrl;
    }
}

INSTANTIATE_TEST_SUITE_P(
    SettingsFile, SettingsFileGrammar,
    ::testing::Values(
        FileCase{"compact_object", "{" + fields + "}", true},
        FileCase{"written_form", settings_file_text(saved), true},
        FileCase{
            "keys_in_another_order",
            R"({"defaultCopyFormat":"markdown","shortcut":"Alt+K","publicBaseUrl":"https://img.test","apiBaseUrl":"https://api.test"})",
            true},
        FileCase{"all_four_white_spaces_around_tokens",
                 " \t\r\n{ \"apiBaseUrl\"\t:\r\n\"https://api.test\" ," +
                     fields.substr(fields.find("\"publicBaseUrl")) + "\n}",
                 true},
        FileCase{"trailing_spaces_and_line_ends", "{" + fields + "}  \r\n\n\t ", true},
        FileCase{"fifth_key_with_any_value", "{" + fields + R"(,"theme":{"dark":[1,2.5e3,null,true]}})",
                 true},
        FileCase{"unknown_key_twice", R"({"x":1,"x":2,)" + fields + "}", true},
        FileCase{"unknown_key_repeating_inside_its_value", R"({"x":{"a":1,"a":2},)" + fields + "}", true},
        FileCase{"array_of_four", R"(["https://api.test","https://img.test","Alt+K","markdown"])", true},

        FileCase{"missing_key",
                 R"({"apiBaseUrl":"https://api.test","publicBaseUrl":"https://img.test","shortcut":"Alt+K"})",
                 false},
        FileCase{"byte_order_mark", "\xEF\xBB\xBF{" + fields + "}", false},
        FileCase{
            "null_value",
            R"({"apiBaseUrl":null,"publicBaseUrl":"https://img.test","shortcut":"Alt+K","defaultCopyFormat":"markdown"})",
            false},
        FileCase{
            "number_value",
            R"({"apiBaseUrl":"https://api.test","publicBaseUrl":"https://img.test","shortcut":4,"defaultCopyFormat":"markdown"})",
            false},
        FileCase{"repeated_key", "{" + fields + R"(,"shortcut":"Alt+K"})", false},
        FileCase{"text_after_the_end", "{" + fields + "} x", false},
        FileCase{"second_value_after_the_end", "{" + fields + "}{}", false},
        FileCase{"form_feed_after_the_end", "{" + fields + "}\f", false},
        FileCase{"non_breaking_space_before", "\xC2\xA0{" + fields + "}", false},
        FileCase{"comment", "// settings\n{" + fields + "}", false},
        FileCase{"trailing_comma", "{" + fields + ",}", false},
        FileCase{"differently_cased_key_is_unknown", "{" + fields + R"(,"ShortCut":"x"})", true},
        FileCase{
            "wrongly_cased_key_only",
            R"({"ApiBaseUrl":"https://api.test","publicBaseUrl":"https://img.test","shortcut":"Alt+K","defaultCopyFormat":"markdown"})",
            false},
        FileCase{"array_of_three", R"(["https://api.test","https://img.test","Alt+K"])", false},
        FileCase{"array_of_five", R"(["https://api.test","https://img.test","Alt+K","markdown","x"])", false},
        FileCase{"array_with_a_number", R"(["https://api.test","https://img.test",4,"markdown"])", false},
        FileCase{"top_level_null", "null", false},
        FileCase{"top_level_string", R"("https://api.test")", false}, FileCase{"empty", "", false},
        FileCase{"white_space_only", " \n", false},
        FileCase{"truncated", ("{" + fields + "}").substr(0, 40), false},
        FileCase{"invalid_utf8_in_a_value", "{" + fields.substr(0, 14) + "\xFF" + fields.substr(14) + "}",
                 false}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
    const char* name;
    std::string text;
    std::string message_start;
};

class SettingsFileRefusal : public ::testing::TestWithParam<RefusalCase> {};

// A user who mends the file by hand needs to know where it is broken.
TEST_P(SettingsFileRefusal, SaysWhereAndWhat) {
    const auto read = read_settings_text(GetParam().text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().substr(0, GetParam().message_start.size()), GetParam().message_start) << read.error();
}

std::string with_trailing_comma() {
    std::string text = settings_file_text(saved);
    text.insert(text.rfind('\n'), ",");
    return text;
}

INSTANTIATE_TEST_SUITE_P(
    SettingsFile, SettingsFileRefusal,
    ::testing::Values(
        RefusalCase{"trailing_comma_names_its_line", with_trailing_comma(), "line 6, column 1: syntax error"},
        RefusalCase{"text_after_the_end", settings_file_text(saved) + "\nx", "line 7, column 1: syntax error"},
        RefusalCase{"byte_order_mark", "\xEF\xBB\xBF" + settings_file_text(saved), "line 1: the file starts with a byte-order mark"},
        RefusalCase{"repeated_key", "{" + fields + R"(,"shortcut":"Alt+K"})", "the key \"shortcut\" appears twice"},
        RefusalCase{"missing_key", R"({"apiBaseUrl":"a","publicBaseUrl":"b","shortcut":"c"})",
                    "missing field `defaultCopyFormat`"},
        RefusalCase{"wrong_type", R"({"apiBaseUrl":null,"publicBaseUrl":"b","shortcut":"c","defaultCopyFormat":"d"})",
                    "invalid type: null, expected a string"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SettingsFile, WrittenFormIsExactToTheByte) {
    const DesktopSettings record{
        "https://api.例え.jp/\"q\"",
        "C:\\Users\\Ünïcødé 📷",
        "Ctrl+Shift+4\n\t\r\b\f",
        std::string("\x01\x1f\x7f", 3) + std::string(1, '\0') + "/",
    };
    const std::string expected =
        "{\n"
        "  \"apiBaseUrl\": \"https://api.例え.jp/\\\"q\\\"\",\n"
        "  \"publicBaseUrl\": \"C:\\\\Users\\\\Ünïcødé 📷\",\n"
        "  \"shortcut\": \"Ctrl+Shift+4\\n\\t\\r\\b\\f\",\n"
        "  \"defaultCopyFormat\": \"\\u0001\\u001f\x7f\\u0000/\"\n"
        "}";
    EXPECT_EQ(settings_file_text(record), expected);
    EXPECT_EQ(parse_settings_file(expected), record);
}

TEST(SettingsFile, EveryCharacterSurvivesWritingAndReading) {
    std::string all;
    for (int c = 1; c < 0x80; ++c) all += static_cast<char>(c);
    all += std::string(1, '\0') + "é€𝄞\u2028";
    const DesktopSettings record{all, "", " ", all + all};
    EXPECT_EQ(parse_settings_file(settings_file_text(record)), record);
}

struct ArgCase {
    const char* name;
    const char* json;
    const char* error;  // nullptr: decodes to `saved`
};

class SettingsArgument : public ::testing::TestWithParam<ArgCase> {};

TEST_P(SettingsArgument, DecodesOrSaysWhatIsWrong) {
    const auto decoded = settings_from_json(nlohmann::json::parse(GetParam().json));
    if (GetParam().error == nullptr) {
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(decoded.value(), saved);
    } else {
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error(), GetParam().error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    SettingsFile, SettingsArgument,
    ::testing::Values(
        ArgCase{
            "object_with_extra_keys",
            R"({"shortcut":"Alt+K","defaultCopyFormat":"markdown","apiBaseUrl":"https://api.test","publicBaseUrl":"https://img.test","more":null})",
            nullptr},
        ArgCase{
            "missing_key",
            R"({"apiBaseUrl":"https://api.test","publicBaseUrl":"https://img.test","defaultCopyFormat":"markdown"})",
            "missing field `shortcut`"},
        ArgCase{"null_value",
                R"({"apiBaseUrl":"a","publicBaseUrl":"b","shortcut":null,"defaultCopyFormat":"c"})",
                "invalid type: null, expected a string"},
        ArgCase{"wrong_type_wins_over_missing_key", R"({"shortcut":7})",
                "invalid type: integer `7`, expected a string"},
        ArgCase{"not_a_record", R"("Alt+K")",
                "invalid type: string \"Alt+K\", expected struct DesktopSettings"},
        ArgCase{"null_record", "null", "invalid type: null, expected struct DesktopSettings"},
        ArgCase{"short_array", R"(["a","b"])",
                "invalid length 2, expected struct DesktopSettings with 4 elements"},
        ArgCase{"long_array", R"(["a","b","c","d","e"])",
                "invalid length 5, expected fewer elements in array"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SettingsFile, PageSeesTheKeysInFieldOrder) {
    EXPECT_EQ(
        to_json(saved).dump(),
        R"({"apiBaseUrl":"https://api.test","publicBaseUrl":"https://img.test","shortcut":"Alt+K","defaultCopyFormat":"markdown"})");
}

}  // namespace
}  // namespace vorel
