#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/page_bridge.hpp"

namespace vorel::linux_backend {

class WebKitShell;
struct View;

// One page call of a shell operation, on the page's own surface.
struct OperationCall {
    WebKitShell& shell;
    View& view;
    std::string_view operation;
    const nlohmann::json& args;
    platform::ReplyFn& reply;
};

// The shell's page-callable operations, one entry each. The pages are granted
// exactly these (the permission check asks the shell), so an entry added here
// is open to both of the program's pages.
struct ShellOperation {
    std::string_view name;  // "group|operation"
    void (*run)(OperationCall& call);
};

// The operation named so, or null.
const ShellOperation* find_shell_operation(std::string_view name);

}  // namespace vorel::linux_backend
