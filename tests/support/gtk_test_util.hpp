#pragma once

// Helpers for tests that drive real GTK windows and WebKit views in-process.

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/linux/glib/gdk_monitors.hpp"

namespace vorel::testing {

// True inside `scripts/wayland-session --compositor name`: a Wayland display,
// and the compositor the session says it started.
inline bool in_compositor_session(const std::string& name) {
    const char* compositor = std::getenv("VOREL_COMPOSITOR");
    return linux_backend::display_kind(gdk_display_get_default()) == linux_backend::DisplayKind::Wayland &&
           compositor != nullptr && compositor == name;
}

// Iterates the default main context until done() holds or the time runs out.
inline bool spin_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        g_main_context_iteration(nullptr, FALSE);
        if (!g_main_context_pending(nullptr)) g_usleep(1000);
    }
    return true;
}

inline void spin_for(std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    spin_until([&] { return std::chrono::steady_clock::now() > end; }, span + std::chrono::seconds(1));
}

// The top-level window whose title is exactly title, or null.
inline GtkWindow* window_titled(const std::string& title) {
    GList* all = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* l = all; l != nullptr; l = l->next) {
        const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
        if (t != nullptr && title == t) found = GTK_WINDOW(l->data);
    }
    g_list_free(all);
    return found;
}

inline WebKitWebView* web_view_of(GtkWindow* window) {
    if (window == nullptr) return nullptr;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
    return child != nullptr && WEBKIT_IS_WEB_VIEW(child) ? WEBKIT_WEB_VIEW(child) : nullptr;
}

// Runs body as an async function in the page and returns its result as JSON
// text (or "!error: ..." when it throws).
inline std::string run_js(WebKitWebView* view, const std::string& body) {
    struct State {
        bool done = false;
        std::string out;
    } state;
    const std::string wrapped = "try { const __r = await (async () => { " + body +
                                " })(); return JSON.stringify(__r === undefined ? null : __r); } "
                                "catch (e) { return '!error: ' + String(e); }";
    webkit_web_view_call_async_javascript_function(
        view, wrapped.c_str(), static_cast<gssize>(wrapped.size()), nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            auto* s = static_cast<State*>(data);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value == nullptr) {
                s->out = std::string("!js: ") + (error != nullptr ? error->message : "?");
                if (error != nullptr) g_error_free(error);
            } else {
                char* text = jsc_value_to_string(value);
                s->out = text != nullptr ? text : "";
                g_free(text);
                g_object_unref(value);
            }
            s->done = true;
        },
        &state);
    if (!spin_until([&] { return state.done; })) return "!timeout";
    return state.out;
}

// Waits until the page in view has finished loading and its runtime is there.
inline bool wait_for_page(WebKitWebView* view) {
    return spin_until([&] {
        return !webkit_web_view_is_loading(view) && run_js(view, "return typeof window.__VOREL__;") == "\"object\"";
    });
}

}  // namespace vorel::testing
