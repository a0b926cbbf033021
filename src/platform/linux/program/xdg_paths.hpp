#pragma once

#include "platform/paths.hpp"

namespace vorel::linux_backend {

// $XDG_CONFIG_HOME/<identifier>, falling back to ~/.config as GLib does.
class XdgPathService final : public platform::PathService {
public:
    std::optional<std::filesystem::path> app_config_dir() override;
};

}  // namespace vorel::linux_backend
