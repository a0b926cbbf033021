#pragma once

#include <string_view>

#include "platform/page_bridge.hpp"

namespace vorel {

// Whether a page in the window labelled window_label may call the shell's own
// operation ("group|operation"): the program's two windows may call every
// operation the shell implements, and nothing else. The program's commands are
// not checked here: both windows may call all of them.
bool shell_operation_allowed(std::string_view window_label, std::string_view operation,
                             const platform::PageShell& shell);

}  // namespace vorel
