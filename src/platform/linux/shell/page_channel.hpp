#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "platform/event_loop.hpp"
#include "platform/page_bridge.hpp"

namespace vorel::linux_backend {

// The bridge between the core and the pages: calls come in as script
// messages carrying the nonce the page's runtime was given; replies and events
// go out as arguments of one fixed script. A page is named by its surface's
// label and its load's generation: whatever is meant for a page that has gone
// or loaded again since is dropped.
class PageChannel {
public:
    // The page of a surface, while it is still the same load; else null.
    using FindPage = std::function<WebKitWebView*(std::string_view surface, std::uint64_t generation)>;

    PageChannel(platform::EventLoop& loop, FindPage find_page);

    // What the page's runtime must send with each call.
    [[nodiscard]] const std::string& nonce() const { return m_nonce; }
    void set_handler(platform::PageCallHandler handler) { m_on_call = std::move(handler); }

    // A script message from the page of caller, showing page at generation.
    void on_message(const platform::PageCaller& caller, WebKitWebView* page, std::uint64_t generation,
                    const std::string& text);
    // Hands an event to the page; payload is JSON text.
    void send_event(const std::string& surface, std::uint64_t generation, const std::string& event,
                    const std::string& payload);
    // Answers call_id of the page, from any thread.
    platform::ReplyFn reply_to(const std::string& surface, std::uint64_t generation, std::uint64_t call_id);

private:
    void deliver(const std::string& surface, std::uint64_t generation, const char* body, GVariant* arguments);

    platform::EventLoop& m_loop;
    FindPage m_find_page;
    platform::PageCallHandler m_on_call;
    std::string m_nonce;
};

}  // namespace vorel::linux_backend
