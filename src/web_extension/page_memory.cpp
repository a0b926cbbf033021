// Loaded by WebKit into the web process that runs our pages. The overlay's
// pictures (megabytes each) become garbage when it closes, but JavaScriptCore
// collects only when the page allocates again, and a hidden page does not: a
// tray program would carry every session's pictures for days. On our message
// the page's garbage is reported abandoned, which has the collector run soon.

#include <JavaScriptCore/JSBase.h>
#include <webkit2/webkit-web-extension.h>

namespace {

constexpr const char* release_memory = "vorel.release-memory";

gboolean on_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer /*data*/) {
    if (g_strcmp0(webkit_user_message_get_name(message), release_memory) != 0) return FALSE;
    // The only public way to the collector is the C API, which wants the main
    // frame's global context; the calls that give it are marked deprecated.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    WebKitFrame* frame = webkit_web_page_get_main_frame(page);
    JSGlobalContextRef context = frame != nullptr ? webkit_frame_get_javascript_global_context(frame) : nullptr;
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (context != nullptr) JSGarbageCollect(context);
    // The reply says the message arrived; the collection itself runs later.
    webkit_user_message_send_reply(message, webkit_user_message_new(release_memory, nullptr));
    return TRUE;
}

void on_page_created(WebKitWebExtension* /*extension*/, WebKitWebPage* page, gpointer /*data*/) {
    g_signal_connect(page, "user-message-received", G_CALLBACK(on_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
