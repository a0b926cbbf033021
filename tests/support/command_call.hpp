#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/app.hpp"
#include "core/commands.hpp"

namespace vorel::testing {

struct Reply {
    bool ok = false;
    nlohmann::ordered_json value;
};

// Calls a command as the page does and waits for its reply, whichever thread sends it.
inline Reply call(App& app, std::string_view name, const nlohmann::json& args = nlohmann::json::object()) {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Reply> reply;
    dispatch(app, name, args, [&](bool ok, std::string text) {
        std::lock_guard lock(m);
        reply = Reply{ok, nlohmann::ordered_json::parse(text)};
        cv.notify_all();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return reply.has_value(); });
    return *reply;
}

}  // namespace vorel::testing
