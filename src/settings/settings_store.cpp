/*
 * Keeps the desktop settings on disk and in two slots of the app state: the record in use, and the
 * reason the file was refused, if it was. At start-up install_saved_settings reads the file into
 * both slots; from then on the getters answer from the slots without touching the disk. While a
 * reason is set, settings_for_host fails with it instead of handing out the record. save_settings
 * checks the base URLs, moves the shortcut, writes the file and changes the slots last, so a
 * failed step leaves the record in use as it was.
 */
#include "settings/settings_store.hpp"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <curl/curl.h>

#include "settings/shortcut.hpp"
#include "support/file_io.hpp"
#include "support/text.hpp"

namespace vorel {
namespace {

constexpr const char* file_name = "settings.json";

// Handles and strings from curl must go back through curl's own functions, so each gets a deleter
// for unique_ptr.
struct UrlCleanup {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
    void operator()(char* s) const { curl_free(s); }
};

// "http://" or "https://", then a host, optionally a port, path and the rest.
// The parser that later builds the requests must take it as well, so that a
// saved base URL cannot turn into a failed upload.
bool is_http_url_with_host(std::string_view text) {
    // c_str() below ends at the first NUL, so curl would judge only part of the text that gets
    // saved.
    if (text.find('\0') != std::string_view::npos) return false;
    const auto separator = text.find("://");
    if (separator == std::string_view::npos) return false;
    const std::string scheme = text::ascii_lower(text.substr(0, separator));
    if (scheme != "http" && scheme != "https") return false;
    const std::string_view rest = text.substr(separator + 3);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    const auto at = authority.rfind('@');
    const std::string_view host_and_port =
        at == std::string_view::npos ? authority : authority.substr(at + 1);
    // ":8080" has a port but no host.
    if (host_and_port.empty() || host_and_port.front() == ':') return false;

    std::unique_ptr<CURLU, UrlCleanup> url(curl_url());
    // A string_view need not end in NUL, which curl's C interface relies on.
    const std::string owned(text);
    // With these flags curl takes spaces and encodes them instead of refusing the text.
    if (!url || curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_ALLOW_SPACE | CURLU_URLENCODE) !=
                    CURLUE_OK) {
        return false;
    }
    // On success curl allocates this string for the caller; owned_host frees it after the return
    // value has been worked out.
    char* host = nullptr;
    if (curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) return false;
    const std::unique_ptr<char, CurlFree> owned_host(host);
    return *host != '\0';
}

struct BaseUrlField {
    std::string DesktopSettings::*field;
    const char* message;
};

// In the order the page shows the fields, named as it labels them.
constexpr std::array<BaseUrlField, 2> base_url_fields{{
    {&DesktopSettings::apiBaseUrl, "API Base URL must be an absolute http or https URL with a host."},
    {&DesktopSettings::publicBaseUrl, "Public Base URL must be an absolute http or https URL with a host."},
}};

// Stops at the first bad field, so when both are wrong only the API one is reported.
Status check_base_urls(const DesktopSettings& settings) {
    for (const auto& entry : base_url_fields) {
        if (!is_http_url_with_host(settings.*entry.field)) return fail(entry.message);
    }
    return {};
}

std::string problem_text(const std::filesystem::path& file, const std::string& detail) {
    return "The settings file " + file.string() + " is invalid (" + detail +
           "). Nothing is sent to an image host until the settings are saved.";
}

// The first name beside the file that is free, so an earlier kept copy is
// never overwritten.
std::optional<std::filesystem::path> backup_path(const std::filesystem::path& file) {
    // The names run from settings.json.bak through settings.json.bak.2 to settings.json.bak.100.
    // When none is free the save fails and the refused file stays where it is.
    constexpr int max_copies = 100;
    for (int n = 1; n <= max_copies; ++n) {
        auto candidate = file;
        candidate += n == 1 ? std::string(".bak") : ".bak." + std::to_string(n);
        std::error_code error;
        // exists also returns false when the check itself fails; such a name is not known to be
        // free and is skipped.
        if (!std::filesystem::exists(candidate, error) && !error) return candidate;
    }
    return std::nullopt;
}

// A file the program cannot read as settings is the user's work (a hand edit
// with one comma too many): it stays, under a new name, before a save
// replaces it.
Status keep_unreadable_file(const std::filesystem::path& file) {
    std::error_code error;
    if (!std::filesystem::exists(file, error)) return {};
    // Judges the file as it is now with the same loader as start-up, so a hand edit made while the
    // program runs is noticed too. A file that loads gets no copy.
    if (!load_settings_file(file).problem) return {};
    const auto backup = backup_path(file);
    if (!backup) return fail("Unable to keep a copy of the invalid settings file.");
    // The raw bytes are copied, not decoded text, so even a file that is not UTF-8 is kept
    // exactly. One that cannot be read ends the save here.
    auto read = read_whole_file(file);
    const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&read);
    if (bytes == nullptr) return fail("Unable to keep a copy of the invalid settings file.");
    if (!replace_file(*backup, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())))
        return fail("Unable to keep a copy of the invalid settings file.");
    return {};
}

}  // namespace

Result<std::filesystem::path> settings_file_path(App& app) {
    const auto dir = app.services.paths.app_config_dir();
    if (!dir || dir->empty()) return fail("Unable to resolve app config directory.");
    std::error_code error;
    // An existing folder is no error here, so this runs on every call.
    std::filesystem::create_directories(*dir, error);
    if (error || !std::filesystem::is_directory(*dir, error)) {
        return fail("Unable to create app config directory.");
    }
    return *dir / file_name;
}

SettingsLoad load_settings_file(const std::filesystem::path& file) {
    std::error_code error;
    // Only a definite "not there" counts as a first start. If the check fails, the read below goes
    // ahead and reports what is wrong.
    if (!std::filesystem::exists(file, error) && !error) return {default_settings(), std::nullopt};
    auto read = read_whole_file(file);
    if (const auto* os_error = std::get_if<OsError>(&read)) {
        return {default_settings(), problem_text(file, "it cannot be read: " + describe(*os_error))};
    }
    const auto& bytes = std::get<std::vector<std::uint8_t>>(read);
    const std::string text(bytes.begin(), bytes.end());
    // Checked before parsing so that the user is told about the encoding rather than a syntax
    // error.
    if (!text::is_valid_utf8(text)) return {default_settings(), problem_text(file, "it is not UTF-8 text")};
    auto parsed = read_settings_text(text);
    if (!parsed) return {default_settings(), problem_text(file, parsed.error())};
    return {std::move(parsed).value(), std::nullopt};
}

DesktopSettings load_settings(App& app) {
    const auto path = settings_file_path(app);
    // The reason for a refusal is dropped here; load_settings_file is the call that gives it.
    if (!path) return default_settings();
    return load_settings_file(path.value()).settings;
}

Status install_saved_settings(App& app) {
    const auto path = settings_file_path(app);
    SettingsLoad loaded = path ? load_settings_file(path.value()) : SettingsLoad{default_settings(), std::nullopt};
    // Both slots are set from the same load, so the reason always belongs to the record beside it.
    app.state.settings.set(std::move(loaded.settings));
    app.state.settings_problem.set(std::move(loaded.problem));
    return {};
}

Result<DesktopSettings> settings_for_host(App& app) {
    if (auto problem = app.state.settings_problem.get()) return fail(std::move(*problem));
    return app.state.settings.get();
}

nlohmann::ordered_json to_json(const SettingsProblem& problem) {
    return problem.message ? nlohmann::ordered_json(*problem.message) : nlohmann::ordered_json(nullptr);
}

Result<SettingsProblem> get_settings_problem(App& app) {
    return SettingsProblem{app.state.settings_problem.get()};
}

DesktopSettings get_settings(App& app) {
    return app.state.settings.get();
}

namespace {

Status write_settings_file(App& app, const DesktopSettings& settings) {
    auto path = settings_file_path(app);
    if (!path) return std::move(path).take_error();
    // Must come before replace_file, which would destroy the only copy of the user's text. If the
    // copy cannot be made, the save stops with the file untouched.
    if (auto kept = keep_unreadable_file(path.value()); !kept) return kept;
    if (!replace_file(path.value(), settings_file_text(settings)))
        return fail("Unable to write settings file.");
    return {};
}

}  // namespace

Status save_settings(App& app, const DesktopSettings& next) {
    // Everything that can be checked is checked before the shortcut moves.
    if (auto checked = check_base_urls(next); !checked) return checked;
    // Taken before anything moves: the failure path below needs the old shortcut text to bind it
    // again.
    const DesktopSettings current = app.state.settings.get();
    // Comes before the write because a combination may be taken by another program; a refusal then
    // leaves file and slots unchanged.
    if (auto bound = rebind_capture_shortcut(app, current.shortcut, next.shortcut); !bound) return bound;
    if (auto written = write_settings_file(app, next); !written) {
        // The record stays the old one, so does the shortcut that works.
        (void)rebind_capture_shortcut(app, next.shortcut, current.shortcut);
        return written;
    }
    // By now the file holds this same record. Clearing the reason afterwards lets
    // settings_for_host hand out settings again.
    app.state.settings.set(next);
    app.state.settings_problem.set(std::nullopt);
    return {};
}

}  // namespace vorel
