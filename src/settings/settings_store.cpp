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
    if (host_and_port.empty() || host_and_port.front() == ':') return false;

    std::unique_ptr<CURLU, UrlCleanup> url(curl_url());
    const std::string owned(text);
    if (!url || curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_ALLOW_SPACE | CURLU_URLENCODE) !=
                    CURLUE_OK) {
        return false;
    }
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

Status check_base_urls(const DesktopSettings& settings) {
    for (const auto& entry : base_url_fields) {
        if (!is_http_url_with_host(settings.*entry.field)) return fail(entry.message);
    }
    return {};
}

// The whole file, or nothing when it cannot be read (missing, a folder, no access).
std::optional<std::string> read_file(const std::filesystem::path& path) {
    auto read = read_whole_file(path);
    const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&read);
    if (bytes == nullptr) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

}  // namespace

Result<std::filesystem::path> settings_file_path(App& app) {
    const auto dir = app.services.paths.app_config_dir();
    if (!dir || dir->empty()) return fail("Unable to resolve app config directory.");
    std::error_code error;
    std::filesystem::create_directories(*dir, error);
    if (error || !std::filesystem::is_directory(*dir, error)) {
        return fail("Unable to create app config directory.");
    }
    return *dir / file_name;
}

DesktopSettings load_settings(App& app) {
    const auto path = settings_file_path(app);
    if (!path) return default_settings();
    const auto text = read_file(path.value());
    if (!text || !text::is_valid_utf8(*text)) return default_settings();
    auto parsed = parse_settings_file(*text);
    if (!parsed) return default_settings();
    return std::move(*parsed);
}

Status install_saved_settings(App& app) {
    app.state.settings.set(load_settings(app));
    return {};
}

DesktopSettings get_settings(App& app) {
    return app.state.settings.get();
}

namespace {

Status write_settings_file(App& app, const DesktopSettings& settings) {
    auto path = settings_file_path(app);
    if (!path) return std::move(path).take_error();
    if (!replace_file(path.value(), settings_file_text(settings)))
        return fail("Unable to write settings file.");
    return {};
}

}  // namespace

Status save_settings(App& app, const DesktopSettings& next) {
    // Everything that can be checked is checked before the shortcut moves.
    if (auto checked = check_base_urls(next); !checked) return checked;
    const DesktopSettings current = app.state.settings.get();
    if (auto bound = rebind_capture_shortcut(app, current.shortcut, next.shortcut); !bound) return bound;
    if (auto written = write_settings_file(app, next); !written) {
        // The record stays the old one, so does the shortcut that works.
        (void)rebind_capture_shortcut(app, next.shortcut, current.shortcut);
        return written;
    }
    app.state.settings.set(next);
    return {};
}

}  // namespace vorel
