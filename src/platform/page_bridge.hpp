#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vorel::platform {

// Answers one page call exactly once: ok with JSON text of the value, or not ok
// with JSON text of the message string. Callable from any thread.
using ReplyFn = std::function<void(bool ok, std::string json_text)>;

// The page that made a call: the label of its window, and which of that
// window's surfaces it is (a window shown on several monitors has a page on
// each). The surface is the shell's own name, handed back to it untouched.
struct PageCaller {
    std::string_view window_label;
    std::string_view surface;
};

// Receives every call a page makes, with the calling page.
using PageCallHandler =
    std::function<void(const PageCaller& caller, std::string_view name, const nlohmann::json& args, ReplyFn reply)>;

// The shell's own page-callable operations ("event|listen", "dialog|save",
// "app|version", "window|is_visible", ...). Only reached after the permission check.
class PageShell {
public:
    virtual ~PageShell() = default;
    // Whether the shell has the operation: the pages are granted exactly these.
    [[nodiscard]] virtual bool implements(std::string_view operation) const = 0;
    virtual void run_operation(const PageCaller& caller, std::string_view operation, const nlohmann::json& args,
                               ReplyFn reply) = 0;
};

}  // namespace vorel::platform
