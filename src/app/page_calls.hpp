#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "core/app.hpp"
#include "platform/page_bridge.hpp"

namespace vorel {

// Every call a page makes arrives here: the shell's own operations (named
// "group|operation") pass the permission check and go to the shell; all other
// names are the program's commands.
void handle_page_call(App& app, platform::PageShell& shell, const platform::PageCaller& caller,
                      std::string_view name, const nlohmann::json& args, const platform::ReplyFn& reply);

}  // namespace vorel
