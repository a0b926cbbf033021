#pragma once

#include <filesystem>
#include <optional>

namespace vorel::platform {

class PathService {
public:
    virtual ~PathService() = default;
    // The per-user configuration folder of this application (not created here).
    virtual std::optional<std::filesystem::path> app_config_dir() = 0;
};

}  // namespace vorel::platform
