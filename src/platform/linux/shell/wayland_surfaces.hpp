#pragma once

#include <string>

#include "platform/window_system.hpp"

namespace vorel::linux_backend {

// An event's object for a surface that shows part of the desktop: the same
// object with that part added as "viewport", and the address of the
// surface's own pixels, which are that part only.
std::string with_viewport(const std::string& payload, const platform::MonitorRect& area,
                          const std::string& pixels_url);

}  // namespace vorel::linux_backend
