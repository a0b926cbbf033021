#pragma once

#include "platform/paths.hpp"

namespace vorel::windows_backend {

// <roaming AppData>\<identifier>, the known folder of the signed-in user.
class KnownFolderPathService final : public platform::PathService {
public:
    std::optional<std::filesystem::path> app_config_dir() override;
};

}  // namespace vorel::windows_backend
