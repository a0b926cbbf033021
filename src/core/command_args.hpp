#pragma once

// Helpers that turn a typed command body into a table entry: they take the
// argument out of the call's object, decode it, and shape the reply.

#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "core/app.hpp"
#include "core/commands.hpp"
#include "support/result.hpp"
#include "support/strict_json.hpp"

namespace vorel {

template <class T>
Result<T> decode_arg(const nlohmann::json& value);

template <>
inline Result<std::string> decode_arg<std::string>(const nlohmann::json& value) {
    return json::as_string(value);
}

inline std::string invalid_args_message(std::string_view key, std::string_view command,
                                        std::string_view reason) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: " + std::string(reason);
}

inline Result<ReplyJson> to_reply(Status status) {
    if (!status) return std::move(status).take_error();
    return ReplyJson(nullptr);
}

template <class T>
Result<ReplyJson> to_reply(Result<T> result) {
    if (!result) return std::move(result).take_error();
    if constexpr (std::is_same_v<T, bool>) {
        return ReplyJson(result.value());
    } else {
        return to_json(result.value());  // found by ADL next to the record
    }
}

// A command without argument: Result<T>(App&) or Status(App&).
template <auto Body>
Result<ReplyJson> invoke_without_arg(App& app, const nlohmann::json& /*args*/) {
    return to_reply(Body(app));
}

// A command with one argument under Key, decoded as Arg.
template <class Arg, auto Body, const char* Name, const char* Key>
Result<ReplyJson> invoke_with_arg(App& app, const nlohmann::json& args) {
    const nlohmann::json* raw = nullptr;
    if (args.is_object()) {
        auto it = args.find(Key);
        if (it != args.end()) raw = &*it;
    }
    if (raw == nullptr) {
        return fail(invalid_args_message(
            Key, Name, "command " + std::string(Name) + " missing required key " + Key));
    }
    auto decoded = decode_arg<Arg>(*raw);
    if (!decoded) return fail(invalid_args_message(Key, Name, decoded.error()));
    return to_reply(Body(app, decoded.value()));
}

}  // namespace vorel
