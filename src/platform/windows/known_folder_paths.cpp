#include "platform/windows/known_folder_paths.hpp"

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include "core/identity.hpp"

namespace vorel::windows_backend {

std::optional<std::filesystem::path> KnownFolderPathService::app_config_dir() {
    wchar_t* folder = nullptr;
    const HRESULT result = SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &folder);
    // The buffer is the caller's to free even when the call fails.
    const std::wstring roaming =
        SUCCEEDED(result) && folder != nullptr ? std::wstring(folder) : std::wstring();
    CoTaskMemFree(folder);
    if (roaming.empty()) return std::nullopt;
    return std::filesystem::path(roaming) / std::string(identity::identifier);
}

}  // namespace vorel::windows_backend
