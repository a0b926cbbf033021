#include "app/acl.hpp"

namespace vorel {

// The grant is the shell's own table of page-callable operations: an operation
// the shell does not implement cannot be granted, and one added there is open
// to both pages. What the shell does for the core alone (creating, moving,
// showing, hiding or closing windows) is not in that table; neither is any
// file system, process or network access.
bool shell_operation_allowed(std::string_view window_label, std::string_view operation,
                             const platform::PageShell& shell) {
    if (window_label != "main" && window_label != "capture") return false;
    return shell.implements(operation);
}

}  // namespace vorel
