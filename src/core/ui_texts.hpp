#pragma once

#include <string>
#include <string_view>

namespace vorel {

// The language the program's own texts are shown in. The texts exist in
// Chinese (as first written) and English; every other language gets English.
enum class UiLanguage { Chinese, English };

// From the locale variables as the C library reads them: LC_ALL, then
// LC_MESSAGES, then LANG; LANGUAGE's first entry counts unless the locale is
// "C"/"POSIX". Unset or empty means English.
UiLanguage ui_language_from(std::string_view language_list, std::string_view lc_all,
                            std::string_view lc_messages, std::string_view lang);
UiLanguage current_ui_language();

// The text under key in the table the page and the tray share; the key itself
// when the table lacks it, so a missing text shows rather than vanishes.
std::string ui_text(UiLanguage language, std::string_view key);

}  // namespace vorel
