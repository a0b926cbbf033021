#include "settings/settings_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

#include "settings/file_replace.hpp"
#include "settings/shortcut.hpp"
#include "support/text.hpp"

namespace vorel {
namespace {

constexpr const char* file_name = "settings.json";

// The whole file, or nothing when it cannot be read (missing, a folder, no access).
std::optional<std::string> read_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string content;
    char buffer[4096];
    bool ok = true;
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!ok) return std::nullopt;
    return content;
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

Status save_settings(App& app, const DesktopSettings& next) {
    const DesktopSettings current = app.state.settings.get();
    if (auto bound = rebind_capture_shortcut(app, current.shortcut, next.shortcut); !bound) return bound;
    auto path = settings_file_path(app);
    if (!path) return std::move(path).take_error();
    if (!replace_file(path.value(), settings_file_text(next))) return fail("Unable to write settings file.");
    app.state.settings.set(next);
    return {};
}

}  // namespace vorel
