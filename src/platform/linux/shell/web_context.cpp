#include "platform/linux/shell/web_context.hpp"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "platform/linux/glib/gobject_ptr.hpp"
#include "platform/linux/shell/assets.hpp"
#include "platform/linux/shell/page_message.hpp"

namespace vorel::linux_backend {
namespace {

// Our page's own address: vorel://app, or the dev server in a dev build.
bool is_app_uri(std::string_view uri) {
    return is_within_origin(uri, app_origin);
}

// Wraps the shared, immutable bytes without a copy; the shared_ptr handed to
// the free function keeps them alive until WebKit is done.
BytesPtr shared_bytes(const std::shared_ptr<const std::string>& bytes) {
    auto* keep = new std::shared_ptr<const std::string>(bytes);
    return BytesPtr(g_bytes_new_with_free_func(
        bytes->data(), bytes->size(),
        [](gpointer p) { delete static_cast<std::shared_ptr<const std::string>*>(p); }, keep));
}

gboolean on_decide_policy(WebKitWebView* /*view*/, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer /*data*/) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    auto* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri != nullptr && is_allowed_navigation(uri)) {
        webkit_policy_decision_use(decision);
    } else {
        webkit_policy_decision_ignore(decision);
    }
    return TRUE;
}

GtkWidget* refuse_new_window(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;
}

// The desktop's languages as web language tags: "zh_CN.UTF-8" gives "zh-CN";
// the C locale and encoding or modifier variants are left out.
std::vector<std::string> preferred_languages() {
    std::vector<std::string> out;
    for (const char* const* name = g_get_language_names(); name != nullptr && *name != nullptr; ++name) {
        std::string tag(*name);
        if (tag.empty() || tag == "C" || tag == "POSIX" || tag.find_first_of(".@") != std::string::npos)
            continue;
        for (char& c : tag) c = c == '_' ? '-' : c;
        if (std::find(out.begin(), out.end(), tag) == out.end()) out.push_back(tag);
    }
    return out;
}

#ifndef VOREL_WEB_EXTENSIONS_SUBDIR
#define VOREL_WEB_EXTENSIONS_SUBDIR "lib/vorel-uploader/web-extensions"
#endif

// Our web-process extension: web-extensions/ beside the program in the build
// tree (also found from the tests' folder below it), else where the package
// puts it, relative to the program so that any install prefix works.
std::string web_extensions_dir() {
    std::error_code error;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    const auto here = exe.parent_path();
    for (const auto& dir : {here / "web-extensions", here.parent_path() / "web-extensions",
                            here.parent_path() / VOREL_WEB_EXTENSIONS_SUBDIR}) {
        if (std::filesystem::exists(dir / "libvorel-page-extension.so", error)) return dir.string();
    }
    return {};
}

}  // namespace

std::string tunables_with_huge_pages(std::string_view current) {
    constexpr std::string_view huge = "glibc.malloc.hugetlb=1";
    if (current.empty()) return std::string(huge);
    if (current.find("glibc.malloc.hugetlb=") != std::string_view::npos) return std::string(current);
    return std::string(current) + ":" + std::string(huge);
}

// Frames that inherit the page's own origin are harmless; everything else is refused.
bool is_allowed_navigation(std::string_view uri) {
    return is_app_uri(uri) || uri == "about:blank" || uri == "about:srcdoc";
}

WebKitWebContext* new_web_context(SchemeHandler serve, void* data) {
    // Each capture gives the web process new desktop-sized blocks (the page's
    // canvas), and each 4 KiB page of one costs a fault when first written: at
    // 4K, filling the canvas took 25 ms, 7 ms in 2 MiB pages. glibc puts its
    // large blocks in those when GLIBC_TUNABLES says so, read as a process
    // starts; this process is running already, so only the web processes
    // started from here on take it (the program starts no other).
    const char* tunables = g_getenv("GLIBC_TUNABLES");
    g_setenv("GLIBC_TUNABLES", tunables_with_huge_pages(tunables != nullptr ? tunables : "").c_str(), TRUE);
    WebKitWebContext* context = webkit_web_context_new();
    if (const auto extensions = web_extensions_dir(); !extensions.empty()) {
        webkit_web_context_set_web_extensions_directory(context, extensions.c_str());
    }
    webkit_web_context_register_uri_scheme(context, std::string(app_scheme).c_str(), serve, data, nullptr);
    auto* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(app_scheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(app_scheme).c_str());
    // Two small windows of our own: one web process serves both.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // The page picks its texts by navigator.language, which WebKit takes from
    // its own list, not from the locale.
    const auto languages = preferred_languages();
    if (!languages.empty()) {
        std::vector<const char*> list;
        for (const auto& language : languages) list.push_back(language.c_str());
        list.push_back(nullptr);
        webkit_web_context_set_preferred_languages(context, list.data());
    }
    return context;
}

WebKitWebView* new_page_view(WebKitWebContext* context, WebKitWebView* first,
                             WebKitUserContentManager* content) {
    GObjectPtr<WebKitSettings> settings(webkit_settings_new());
    webkit_settings_set_enable_developer_extras(
        settings.get(), g_getenv("WEBKIT_INSPECTOR_HTTP_SERVER") != nullptr
#ifdef VOREL_DEV_SERVER
                            || true
#endif
    );
    webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
    // Both pages are flat 2D documents that gain nothing from GL composition,
    // and without a GPU (virtual machines, remote desktops) its software path
    // paints a window white, or the overlay dark once a blurred panel shows.
    // Keeping to the plain path also keeps the GL stack's memory out of the
    // web process.
    webkit_settings_set_hardware_acceleration_policy(settings.get(),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    WebKitWebView* view = nullptr;
    if (first != nullptr) {
        view =
            WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first, "user-content-manager",
                                         content, "settings", settings.get(), nullptr));
    } else {
        view =
            WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                         content, "settings", settings.get(), nullptr));
    }
    if (view == nullptr) return nullptr;
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(refuse_new_window), nullptr);
    // A crashed web process would leave a blank window for the rest of the run.
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView* wv, WebKitWebProcessTerminationReason, gpointer) {
                         webkit_web_view_load_uri(wv, std::string(entry_uri).c_str());
                     }),
                     nullptr);
    return view;
}

void finish_with_bytes(WebKitURISchemeRequest* request, GBytes* bytes, const std::string& content_type,
                       const char* cache_control) {
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes))));
    webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
    // Without explicit headers, fetch() from the page sees no content type.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", content_type.c_str());
    soup_message_headers_append(headers, "Cache-Control", cache_control);
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
    webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void finish_not_found(WebKitURISchemeRequest* request) {
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found"));
    webkit_uri_scheme_request_finish_error(request, error.get());
}

bool is_scheme_app_request(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    return uri != nullptr && is_within_origin(uri, scheme_origin);
}

void serve_asset(WebKitURISchemeRequest* request) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (!is_scheme_app_request(request)) return finish_not_found(request);
    const auto asset = lookup_asset(path == nullptr || path[0] == '\0' ? "/" : path);
    const BytesPtr bytes = shared_bytes(asset.bytes);
    finish_with_bytes(request, bytes.get(), std::string(asset.content_type), "no-cache");
}

}  // namespace vorel::linux_backend
