#pragma once

#include <string_view>

#include "core/version.hpp"  // product_name, version, main_window_title: made from the project's version

namespace vorel::identity {

inline constexpr std::string_view identifier = "app.vorel.ScreenshotUploader";

}  // namespace vorel::identity
