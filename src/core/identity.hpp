#pragma once

#include <string_view>

namespace vorel::identity {

inline constexpr std::string_view product_name = "Vorel Screenshot Uploader";
inline constexpr std::string_view version = "0.1.1";
inline constexpr std::string_view identifier = "app.vorel.ScreenshotUploader";
inline constexpr std::string_view main_window_title = "Vorel Screenshot Uploader 0.1.1";

}  // namespace vorel::identity
