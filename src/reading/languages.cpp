/*
 * Works out which Tesseract models to read text with, from the user's locale and the models on
 * disk. The locale is chosen from environment variables, reduced to a language code and mapped to
 * model names, with English last. That wish list is then compared with the models found in a
 * directory, which gives the usable names and a note for each missing one. Only the functions that
 * read the environment or list a directory depend on the system; the others work purely on their
 * arguments.
 */
#include "reading/languages.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace vorel::reading {
namespace {

// Locale language codes (ISO 639-1, or 639-2 where a locale has no shorter
// one) to the recogniser's model names. Only languages with a model appear.
constexpr std::pair<std::string_view, std::string_view> models_by_language[] = {
    {"af", "afr"},  {"am", "amh"},  {"ar", "ara"}, {"as", "asm"}, {"az", "aze"}, {"be", "bel"},
    {"bg", "bul"},  {"bn", "ben"},  {"bo", "bod"}, {"br", "bre"}, {"bs", "bos"}, {"ca", "cat"},
    {"ceb", "ceb"}, {"chr", "chr"}, {"co", "cos"}, {"cs", "ces"}, {"cy", "cym"}, {"da", "dan"},
    {"de", "deu"},  {"dv", "div"},  {"dz", "dzo"}, {"el", "ell"}, {"en", "eng"}, {"eo", "epo"},
    {"es", "spa"},  {"et", "est"},  {"eu", "eus"}, {"fa", "fas"}, {"fi", "fin"}, {"fil", "fil"},
    {"fo", "fao"},  {"fr", "fra"},  {"fy", "fry"}, {"ga", "gle"}, {"gd", "gla"}, {"gl", "glg"},
    {"gu", "guj"},  {"he", "heb"},  {"hi", "hin"}, {"hr", "hrv"}, {"ht", "hat"}, {"hu", "hun"},
    {"hy", "hye"},  {"id", "ind"},  {"is", "isl"}, {"it", "ita"}, {"iu", "iku"}, {"ja", "jpn"},
    {"jv", "jav"},  {"ka", "kat"},  {"kk", "kaz"}, {"km", "khm"}, {"kn", "kan"}, {"ko", "kor"},
    {"ku", "kmr"},  {"ky", "kir"},  {"la", "lat"}, {"lb", "ltz"}, {"lo", "lao"}, {"lt", "lit"},
    {"lv", "lav"},  {"mi", "mri"},  {"mk", "mkd"}, {"ml", "mal"}, {"mn", "mon"}, {"mr", "mar"},
    {"ms", "msa"},  {"mt", "mlt"},  {"my", "mya"}, {"nb", "nor"}, {"ne", "nep"}, {"nl", "nld"},
    {"nn", "nor"},  {"no", "nor"},  {"oc", "oci"}, {"or", "ori"}, {"pa", "pan"}, {"pl", "pol"},
    {"ps", "pus"},  {"pt", "por"},  {"qu", "que"}, {"ro", "ron"}, {"ru", "rus"}, {"sa", "san"},
    {"sd", "snd"},  {"si", "sin"},  {"sk", "slk"}, {"sl", "slv"}, {"sq", "sqi"}, {"sr", "srp"},
    {"su", "sun"},  {"sv", "swe"},  {"sw", "swa"}, {"ta", "tam"}, {"te", "tel"}, {"tg", "tgk"},
    {"th", "tha"},  {"ti", "tir"},  {"tl", "fil"}, {"to", "ton"}, {"tr", "tur"}, {"tt", "tat"},
    {"ug", "uig"},  {"uk", "ukr"},  {"ur", "urd"}, {"uz", "uzb"},
};
// Languages whose locales name a script with a modifier ("sr_RS@latin").
constexpr std::pair<std::string_view, std::string_view> models_by_modifier[] = {
    {"sr@latin", "srp_latn"},
    {"uz@cyrillic", "uzb_cyrl"},
    {"az@cyrillic", "aze_cyrl"},
};
// Ends every list that languages_for_locale() returns, so it is also what remains for a locale
// without a known model.
constexpr std::string_view english = "eng";
constexpr std::string_view simplified_chinese = "chi_sim";

constexpr std::string_view model_suffix = ".traineddata";

// An unset variable and an empty one look the same to the callers. The view points into the
// environment itself, so it must not be kept across a change to that variable.
std::string_view env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string_view(value) : std::string_view();
}

// True for locales that name no language, including forms with a codeset such as "C.UTF-8".
bool is_c_locale(std::string_view locale) {
    return locale.empty() || locale == "C" || locale == "POSIX" || locale.starts_with("C.");
}

}  // namespace

// Follows gettext's order: LC_ALL, then LC_MESSAGES, then LANG, the first one that is not empty.
// LANGUAGE overrides the result unless it is a C locale. LANGUAGE "de:fr" with LANG "en_US.UTF-8"
// gives "de", but with LC_ALL "C" the answer stays "C".
std::string pick_locale(std::string_view language, std::string_view lc_all, std::string_view lc_messages,
                        std::string_view lang) {
    std::string_view locale = !lc_all.empty() ? lc_all : !lc_messages.empty() ? lc_messages : lang;
    if (!is_c_locale(locale) && !language.empty()) {
        // Only the first entry of the colon-separated list is used. If it is empty, as in ":fr",
        // the locale found above stands.
        const std::string_view first = language.substr(0, language.find(':'));
        if (!first.empty()) locale = first;
    }
    return std::string(locale);
}

std::string desktop_locale() {
    return pick_locale(env("LANGUAGE"), env("LC_ALL"), env("LC_MESSAGES"), env("LANG"));
}

// Returns one or two model names, the locale's own first. "sr_RS.UTF-8@latin" splits into the
// language "sr" and the modifier "latin" and gives "srp_latn", "eng"; plain "sr_RS" gives "srp",
// "eng"; "en_GB" gives just "eng".
std::vector<std::string> languages_for_locale(std::string_view locale) {
    // language[_TERRITORY][.codeset][@modifier]
    const std::size_t at = locale.find('@');
    const std::string_view modifier =
        at == std::string_view::npos ? std::string_view() : locale.substr(at + 1);
    const std::string_view head = locale.substr(0, at);
    // Cuts at the territory or the codeset, whichever comes first; without either, the whole head
    // is the language.
    std::string language(head.substr(0, head.find_first_of("_.")));
    std::transform(language.begin(), language.end(), language.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });

    std::string_view model;
    if (language == "zh") {
        model = simplified_chinese;
    } else {
        const std::string with_modifier = language + "@" + std::string(modifier);
        // The modifier is tried before the plain language. One that is not in the table, as in
        // "de_DE@euro", leaves model empty, and the next loop finds "deu".
        for (const auto& [key, name] : models_by_modifier) {
            if (!modifier.empty() && key == with_modifier) model = name;
        }
        for (const auto& [code, name] : models_by_language) {
            // The test for an empty model keeps a match by modifier from being overwritten by the
            // language's default script.
            if (model.empty() && code == language) model = name;
        }
    }
    std::vector<std::string> languages;
    // English is added once below, so it is skipped here to avoid listing it twice.
    if (!model.empty() && model != english) languages.emplace_back(model);
    languages.emplace_back(english);
    return languages;
}

// Debian package names may not contain an underscore, so "chi_sim" becomes
// "tesseract-ocr-chi-sim".
std::string model_package(std::string_view language) {
    std::string package = "tesseract-ocr-";
    for (const char c : language) package += c == '_' ? '-' : c;
    return package;
}

std::filesystem::path system_model_dir() {
    const std::string_view prefix = env("TESSDATA_PREFIX");
    // A directory set by the user is taken as it is, even if it holds no models.
    if (!prefix.empty()) return std::filesystem::path(prefix);
    for (const char* dir : {"/usr/share/tesseract-ocr/5/tessdata", "/usr/share/tesseract-ocr/4.00/tessdata",
                            "/usr/share/tessdata", "/usr/local/share/tessdata"}) {
        // A directory counts only if it holds at least one model, so an empty leftover does not
        // hide a filled one further down the list.
        if (!installed_models(dir).empty()) return dir;
    }
    // With no models anywhere the caller still gets a path, for which installed_models() returns
    // an empty list.
    return "/usr/share/tesseract-ocr/5/tessdata";
}

// Lists model names by cutting the suffix off file names: "eng.traineddata" has 15 characters,
// less 12 leaves "eng". A missing or unreadable directory gives an empty list and no exception,
// because the iterator is given an error code to fill.
std::vector<std::string> installed_models(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        const std::string file = it->path().filename().string();
        // The size test leaves out a file named just ".traineddata", which would give an empty
        // name.
        if (file.size() > model_suffix.size() && file.ends_with(model_suffix)) {
            names.push_back(file.substr(0, file.size() - model_suffix.size()));
        }
    }
    // Directory order is unspecified; sorting makes the result repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

// Keeps the order of wanted and drops repeats of a language already chosen. With "deu", "eng"
// wanted and only "eng" installed, languages holds "eng" and notes holds one message naming
// tesseract-ocr-deu. If nothing wanted is installed, languages is empty, so callers must be ready
// for that.
LanguageChoice choose_languages(const std::vector<std::string>& wanted,
                                const std::vector<std::string>& installed) {
    LanguageChoice choice;
    for (const std::string& language : wanted) {
        if (std::find(choice.languages.begin(), choice.languages.end(), language) != choice.languages.end())
            continue;
        if (std::find(installed.begin(), installed.end(), language) != installed.end()) {
            choice.languages.push_back(language);
        } else {
            choice.notes.push_back(
                "The text model \"" + language + "\" is not installed (package " + model_package(language) +
                ")" + (language == english ? "." : ": text in that language is read as English."));
        }
    }
    return choice;
}

// Builds the form in which Tesseract takes several languages, such as "deu+eng"; an empty choice
// gives an empty string.
std::string LanguageChoice::joined() const {
    std::string out;
    for (const std::string& language : languages) {
        if (!out.empty()) out += '+';
        out += language;
    }
    return out;
}

}  // namespace vorel::reading
