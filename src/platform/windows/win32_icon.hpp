#pragma once

#include <windows.h>

#include "core/app_icon.hpp"

namespace vorel::windows_backend {

// An icon handle made from straight-alpha RGBA rows, as the shell and window
// classes take it; nullptr when the system refuses one. Destroyed with DestroyIcon.
HICON icon_from_rgba(const IconImage& image);

}  // namespace vorel::windows_backend
