#pragma once

#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/app.hpp"
#include "platform/page_bridge.hpp"
#include "support/result.hpp"

namespace vorel {

using ReplyJson = nlohmann::ordered_json;

enum class Runs { Sync, Async };

struct CommandSpec {
    std::string_view name;
    std::string_view arg_key;  // empty when the command takes no argument
    Runs runs;
    // Takes the argument out of args, decodes it, runs the body and turns the
    // outcome into the reply value or the message.
    Result<ReplyJson> (*invoke)(App& app, const nlohmann::json& args);
    // For Async commands: which cancel reaches them.
    RequestKind request_kind = RequestKind::Images;
};

std::span<const CommandSpec> command_table();

// Routes one command call: not-found reply, sync on this thread, async on a
// thread of its own (owned by app.requests) so that a request that never
// answers blocks nobody.
void dispatch(App& app, std::string_view name, const nlohmann::json& args,
              const platform::ReplyFn& reply);

}  // namespace vorel
