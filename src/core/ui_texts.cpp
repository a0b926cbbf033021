/*
 * Chooses between Chinese and English from the locale variables and looks up user-visible texts in
 * an embedded JSON table. The lookup goes first to the member named after the language, then to
 * the key inside it. The table is parsed on first use and kept for the life of the process, so no
 * set-up call is needed.
 */
#include "core/ui_texts.hpp"

#include <cstdlib>
#include <span>

#include <nlohmann/json.hpp>

#include "support/embedded.hpp"

namespace vorel {
namespace ui_messages {
std::span<const EmbeddedFile> files();
}  // namespace ui_messages

namespace {

std::string_view env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string_view(value) : std::string_view();
}

// A prefix test: "zh", "zh_TW" and "zh_CN.UTF-8" all give Chinese, an empty locale English.
UiLanguage language_of(std::string_view locale) {
    return locale.starts_with("zh") ? UiLanguage::Chinese : UiLanguage::English;
}

const nlohmann::json& table() {
    static const nlohmann::json parsed = [] {
        for (const auto& file : ui_messages::files()) {
            if (file.path != "/messages.json") continue;
            const std::string_view text(reinterpret_cast<const char*>(file.data.data()), file.original_size);
            // With exceptions switched off, malformed JSON yields a discarded value, which is not
            // an object, so the table ends up empty and lookups return their keys.
            auto value = nlohmann::json::parse(text, nullptr, false);
            if (value.is_object()) return value;
        }
        return nlohmann::json::object();
    }();
    return parsed;
}

}  // namespace

UiLanguage ui_language_from(std::string_view language_list, std::string_view lc_all, std::string_view lc_messages,
                            std::string_view lang) {
    std::string_view locale = !lc_all.empty() ? lc_all : !lc_messages.empty() ? lc_messages : lang;
    const bool plain_c = locale.empty() || locale == "C" || locale.starts_with("C.") || locale == "POSIX";
    // With lang "en_US.UTF-8", a list of "zh_CN:en" is cut to "zh_CN" and gives Chinese.
    if (!plain_c && !language_list.empty()) return language_of(language_list.substr(0, language_list.find(':')));
    return language_of(locale);
}

UiLanguage current_ui_language() {
    return ui_language_from(env("LANGUAGE"), env("LC_ALL"), env("LC_MESSAGES"), env("LANG"));
}

std::string ui_text(UiLanguage language, std::string_view key) {
    const char* code = language == UiLanguage::Chinese ? "zh" : "en";
    const auto& all = table();
    auto lang = all.find(code);
    if (lang != all.end() && lang->is_object()) {
        auto text = lang->find(std::string(key));
        if (text != lang->end() && text->is_string()) return text->get<std::string>();
    }
    return std::string(key);
}

}  // namespace vorel
