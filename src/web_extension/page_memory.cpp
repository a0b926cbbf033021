// Loaded by WebKit into the web process that runs our pages. The overlay's
// pictures (megabytes each) become garbage when it closes, but JavaScriptCore
// collects only when the page allocates again, and a hidden page does not: a
// tray program would carry every session's pictures for days. Every render of
// the overlay also replaces its markup, and an element the page's script has
// touched (a button given its click handler) keeps its whole old tree alive
// until a collection: tens of kilobytes a render that the collector, which
// sees only the small script objects, has no reason to come for. On our
// message, as the overlay hides, the page's garbage is collected there and then.
//
// It also takes the overlay's picture as raw pixels (a memory file), sent just
// before the event that shows it, and leaves it for the page as a typed array:
// the page copies it into a canvas in a few milliseconds, where decoding a
// desktop-sized PNG takes most of a second.

#include <cstdint>
#include <cstring>

#include <dlfcn.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <JavaScriptCore/JSBase.h>
#include <gio/gunixfdlist.h>
#include <webkit2/webkit-web-extension.h>

#include "web_extension/page_messages.hpp"

namespace {

using vorel::page_messages::picture;
using vorel::page_messages::release_memory;

// window.__vorel_picture__ = {url, pixels}; the page takes it and deletes it.
void leave_picture(WebKitWebPage* page, WebKitUserMessage* message) {
    GVariant* parameters = webkit_user_message_get_parameters(message);
    GUnixFDList* fds = webkit_user_message_get_fd_list(message);
    if (parameters == nullptr || fds == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sth)"))) {
        return;
    }
    const char* url = nullptr;
    guint64 size = 0;
    gint32 handle = 0;
    g_variant_get(parameters, "(&sth)", &url, &size, &handle);
    const int fd = g_unix_fd_list_get(fds, handle, nullptr);
    if (fd < 0) return;
    struct stat file {};
    void* mapped = MAP_FAILED;
    if (size > 0 && fstat(fd, &file) == 0 && static_cast<guint64>(file.st_size) == size) {
        mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    }
    close(fd);
    if (mapped == MAP_FAILED) return;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    WebKitFrame* frame = webkit_web_page_get_main_frame(page);
    JSCContext* context = frame != nullptr ? webkit_frame_get_js_context(frame) : nullptr;
    G_GNUC_END_IGNORE_DEPRECATIONS
    // Copied into memory of the script engine's own: it refuses buffers over
    // outside memory in the web process.
    JSCValue* pixels = context != nullptr ? jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8_CLAMPED, size)
                                          : nullptr;
    gsize room = 0;
    void* into = pixels != nullptr ? jsc_value_typed_array_get_data(pixels, &room) : nullptr;
    if (into != nullptr && room == size) {
        // Huge pages where the system has them: the array's memory is fresh,
        // and at 4K a fault for each 4 KiB page written cost more than the copy.
        constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
        const auto first = (reinterpret_cast<std::uintptr_t>(into) + huge - 1) & ~(huge - 1);
        const auto last = (reinterpret_cast<std::uintptr_t>(into) + size) & ~(huge - 1);
        if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
        std::memcpy(into, mapped, size);
        JSCValue* handed = jsc_value_new_object(context, nullptr, nullptr);
        JSCValue* where = jsc_value_new_string(context, url);
        jsc_value_object_set_property(handed, "url", where);
        jsc_value_object_set_property(handed, "pixels", pixels);
        jsc_context_set_value(context, "__vorel_picture__", handed);
        g_object_unref(where);
        g_object_unref(handed);
    }
    munmap(mapped, size);
    if (pixels != nullptr) g_object_unref(pixels);
    if (context != nullptr) g_object_unref(context);
}

// JSGarbageCollect, the public call, only reports the garbage abandoned: the
// collector runs whenever it next sees fit, which for a page that allocates
// little may be never (measured in a bare view: every old render stayed). The
// engine exports a synchronous full collection under a debugging name; it is
// looked up at run time, so that an engine without it still gets the hint.
using CollectNow = void (*)(JSContextRef);
CollectNow collect_now() {
    static const auto found = reinterpret_cast<CollectNow>(dlsym(RTLD_DEFAULT, "JSSynchronousGarbageCollectForDebugging"));
    return found;
}

gboolean on_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer /*data*/) {
    if (g_strcmp0(webkit_user_message_get_name(message), picture) == 0) {
        leave_picture(page, message);
        return TRUE;
    }
    if (g_strcmp0(webkit_user_message_get_name(message), release_memory) != 0) return FALSE;
    // The only public way to the collector is the C API, which wants the main
    // frame's global context; the calls that give it are marked deprecated.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    WebKitFrame* frame = webkit_web_page_get_main_frame(page);
    JSGlobalContextRef context = frame != nullptr ? webkit_frame_get_javascript_global_context(frame) : nullptr;
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (context != nullptr) {
        if (const auto collect = collect_now()) collect(context);
        else JSGarbageCollect(context);
    }
    // Sent once the collection is done (where the engine has the synchronous one).
    webkit_user_message_send_reply(message, webkit_user_message_new(release_memory, nullptr));
    return TRUE;
}

void on_page_created(WebKitWebExtension* /*extension*/, WebKitWebPage* page, gpointer /*data*/) {
    g_signal_connect(page, "user-message-received", G_CALLBACK(on_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    // A capture's pictures are blocks of megabytes (the canvas, decoded
    // images) allocated with malloc. glibc raises its mmap threshold each time
    // such a block is freed, so the next ones come from the heap, where the
    // holes they leave are seldom given back. A fixed threshold keeps every
    // block of a megabyte or more in its own mapping, returned when freed.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
