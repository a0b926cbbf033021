#include <exception>

#include "core/commands.hpp"

namespace vorel {
namespace {

void run_and_reply(App& app, const CommandSpec& entry, const nlohmann::json& args,
                   const platform::ReplyFn& reply) {
    // The one catch-all: an unexpected throw in a body becomes a failure reply.
    try {
        auto result = entry.invoke(app, args);
        if (result) {
            reply(true, result.value().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        } else {
            reply(false, nlohmann::json(result.error())
                             .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        }
    } catch (const std::exception& e) {
        reply(false, nlohmann::json(std::string("Internal error: ") + e.what())
                         .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    } catch (...) {
        reply(false, nlohmann::json("Internal error.").dump());
    }
}

}  // namespace

void dispatch(App& app, std::string_view name, const nlohmann::json& args,
              const platform::ReplyFn& reply) {
    for (const auto& entry : command_table()) {
        if (entry.name != name) continue;
        if (entry.runs == Runs::Async) {
            // One thread per call: a host that never answers holds only its own
            // thread, never a slot that other calls wait for.
            const bool started = app.requests.start(
                entry.request_kind, [&app, &entry, args, reply] { run_and_reply(app, entry, args, reply); });
            if (!started) reply(false, nlohmann::json("The program is shutting down.").dump());
        } else {
            run_and_reply(app, entry, args, reply);
        }
        return;
    }
    reply(false, nlohmann::json("Command " + std::string(name) + " not found")
                     .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace vorel
