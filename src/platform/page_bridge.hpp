#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vorel::platform {

// Answers one page call exactly once: ok with JSON text of the value, or not ok
// with JSON text of the message string. Callable from any thread.
using ReplyFn = std::function<void(bool ok, std::string json_text)>;

// Receives every call a page makes, with the label of the calling window.
using PageCallHandler = std::function<void(std::string_view window_label, std::string_view name,
                                           const nlohmann::json& args, ReplyFn reply)>;

// The shell's own page-callable operations ("event|listen", "dialog|save",
// "app|version", "window|is_visible", ...). Only reached after the permission check.
class PageShell {
public:
    virtual ~PageShell() = default;
    virtual void run_operation(std::string_view window_label, std::string_view operation,
                               const nlohmann::json& args, ReplyFn reply) = 0;
};

}  // namespace vorel::platform
