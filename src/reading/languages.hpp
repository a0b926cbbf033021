#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vorel::reading {

// The locale that names the desktop's language, as gettext picks it: the
// first of LC_ALL, LC_MESSAGES and LANG that is set, unless LANGUAGE's first
// entry overrides it (LANGUAGE counts only outside the C locale).
std::string desktop_locale();
// The same from given values, for callers that read them elsewhere.
std::string pick_locale(std::string_view language, std::string_view lc_all, std::string_view lc_messages,
                        std::string_view lang);

// The recogniser's language models for a locale ("de_DE.UTF-8" -> deu, eng):
// the locale's own language first, then English, which screens show
// everywhere. Every Chinese locale reads simplified Chinese. A locale with no
// model of its own (or C, POSIX) gives English alone.
std::vector<std::string> languages_for_locale(std::string_view locale);

// The Debian package that carries a model ("chi_sim" -> "tesseract-ocr-chi-sim").
std::string model_package(std::string_view language);

// Where the system's models are: TESSDATA_PREFIX when set (as the recogniser
// itself reads it), else the first of the usual folders that holds any model.
std::filesystem::path system_model_dir();

// The models (*.traineddata) a folder holds, by name.
std::vector<std::string> installed_models(const std::filesystem::path& dir);

// The wanted models that are installed, in the wanted order, and a note for
// the user about each one that is missing.
struct LanguageChoice {
    std::vector<std::string> languages;
    std::vector<std::string> notes;

    // "chi_sim+eng": the form the recogniser takes.
    [[nodiscard]] std::string joined() const;
};
LanguageChoice choose_languages(const std::vector<std::string>& wanted,
                                const std::vector<std::string>& installed);

}  // namespace vorel::reading
