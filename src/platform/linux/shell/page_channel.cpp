#include "platform/linux/shell/page_channel.hpp"

#include <array>
#include <cstdio>
#include <random>

#include "platform/linux/glib/gobject_ptr.hpp"
#include "platform/linux/shell/page_message.hpp"
#include "platform/linux/shell/web_context.hpp"

namespace vorel::linux_backend {
namespace {

std::string random_nonce() {
    std::random_device rd;
    std::array<std::uint32_t, 4> words{rd(), rd(), rd(), rd()};
    std::string out;
    for (auto w : words) {
        char buf[9];
        std::snprintf(buf, sizeof buf, "%08x", w);
        out += buf;
    }
    return out;
}

// JSON text as a GVariant string. Our serializer writes UTF-8; should a byte
// sequence ever be invalid, it becomes U+FFFD rather than losing the message.
GVariant* text_argument(std::string_view json) {
    if (g_utf8_validate(json.data(), static_cast<gssize>(json.size()), nullptr)) {
        return g_variant_new_string(std::string(json).c_str());
    }
    GCharPtr valid(g_utf8_make_valid(json.data(), static_cast<gssize>(json.size())));
    return g_variant_new_string(valid.get());
}

}  // namespace

PageChannel::PageChannel(platform::EventLoop& loop, FindPage find_page)
    : m_loop(loop), m_find_page(std::move(find_page)), m_nonce(random_nonce()) {}

void PageChannel::on_message(const platform::PageCaller& caller, WebKitWebView* page,
                             std::uint64_t generation, const std::string& text) {
    // The runtime is injected into our own top-level page only; a frame of
    // another origin has neither the runtime nor its nonce, and a page that
    // somehow left our origin is not answered at all.
    const char* current = webkit_web_view_get_uri(page);
    auto call = parse_page_message(text, m_nonce, current != nullptr ? current : "", app_origin);
    if (!call) return;
    auto reply = reply_to(std::string(caller.surface), generation, call->id);
    if (!m_on_call) {
        reply(false, nlohmann::json("The program is not ready.").dump());
        return;
    }
    m_on_call(caller, call->command, call->args, reply);
}

void PageChannel::send_event(const std::string& surface, std::uint64_t generation, const std::string& event,
                             const std::string& payload) {
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&arguments, "{sv}", "name", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&arguments, "{sv}", "payload", text_argument(payload));
    deliver(surface, generation, "__vorel_event__(name, payload);", g_variant_builder_end(&arguments));
}

// The data goes as arguments of one fixed script, never into a script's text:
// the engine keeps compiled scripts by their source, so a script carrying a
// picture would be kept, picture and all, long after the page let go of it.
void PageChannel::deliver(const std::string& surface, std::uint64_t generation, const char* body,
                          GVariant* arguments) {
    VariantPtr owned(g_variant_ref_sink(arguments));
    WebKitWebView* page = m_find_page(surface, generation);
    if (page == nullptr) return;
    webkit_web_view_call_async_javascript_function(page, body, -1, owned.get(), nullptr, nullptr, nullptr,
                                                   nullptr, nullptr);
}

platform::ReplyFn PageChannel::reply_to(const std::string& surface, std::uint64_t generation,
                                        std::uint64_t call_id) {
    return [this, surface, generation, call_id](bool ok, std::string json_text) {
        auto send = [this, surface, generation, call_id, ok, json_text = std::move(json_text)]() mutable {
            GVariantBuilder arguments;
            g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&arguments, "{sv}", "id",
                                  g_variant_new_double(static_cast<double>(call_id)));
            // Numbers, strings and dictionaries only: no booleans.
            g_variant_builder_add(&arguments, "{sv}", "ok", g_variant_new_double(ok ? 1 : 0));
            g_variant_builder_add(&arguments, "{sv}", "payload", text_argument(json_text));
            deliver(surface, generation, "__vorel_reply__(id, ok === 1, payload);",
                    g_variant_builder_end(&arguments));
        };
        if (m_loop.on_ui_thread()) {
            send();
        } else {
            m_loop.post(std::move(send));
        }
    };
}

}  // namespace vorel::linux_backend
