#include "platform/linux/program/xdg_paths.hpp"

#include <glib.h>

#include "core/identity.hpp"

namespace vorel::linux_backend {

std::optional<std::filesystem::path> XdgPathService::app_config_dir() {
    // Read the environment every time: GLib caches its answer for the process,
    // and tests point XDG_CONFIG_HOME elsewhere.
    const char* xdg = g_getenv("XDG_CONFIG_HOME");
    std::filesystem::path base;
    if (xdg != nullptr && xdg[0] == '/') {
        base = xdg;
    } else {
        const char* home = g_get_home_dir();
        if (home == nullptr || home[0] != '/') return std::nullopt;
        base = std::filesystem::path(home) / ".config";
    }
    return base / std::string(identity::identifier);
}

}  // namespace vorel::linux_backend
