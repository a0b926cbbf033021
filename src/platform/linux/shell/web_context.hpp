#pragma once

#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

namespace vorel::linux_backend {

// The scheme the program's page and pictures are served under.
inline constexpr std::string_view app_scheme = "vorel";
// What the scheme serves from: vorel://app/... is ours, any other host of the
// scheme gets nothing.
inline constexpr std::string_view scheme_origin = "vorel://app";
#ifdef VOREL_DEV_SERVER
// A developer build loads the page from the Vite dev server.
inline constexpr std::string_view app_origin = "http://localhost:1420";
inline constexpr std::string_view entry_uri = "http://localhost:1420/";
#else
inline constexpr std::string_view app_origin = scheme_origin;
inline constexpr std::string_view entry_uri = "vorel://app/index.html";
#endif

// GLIBC_TUNABLES for the web processes, from the program's own value: large
// blocks in huge pages, unless the user already chose about that.
std::string tunables_with_huge_pages(std::string_view current);

// Navigation the pages may make: our own origin, and the frames that inherit
// it; everything else is refused.
bool is_allowed_navigation(std::string_view uri);

// The web context every view of the program shares: our web-process extension,
// the desktop's languages, huge pages for the web processes, and the scheme,
// whose requests go to serve (which answers each exactly once).
using SchemeHandler = void (*)(WebKitURISchemeRequest* request, void* data);
WebKitWebContext* new_web_context(SchemeHandler serve, void* data);

// A new web view for a page of ours, under the navigation policy; the first
// one is made in context, each later one related to first so that every page
// lives in one web process.
WebKitWebView* new_page_view(WebKitWebContext* context, WebKitWebView* first,
                             WebKitUserContentManager* content);

// Answers a scheme request.
void finish_with_bytes(WebKitURISchemeRequest* request, GBytes* bytes, const std::string& content_type,
                       const char* cache_control);
void finish_not_found(WebKitURISchemeRequest* request);
// Whether the request is for vorel://app/... (in a dev build the page itself
// comes from the dev server, but its pictures still come through the scheme).
bool is_scheme_app_request(WebKitURISchemeRequest* request);
// Answers with the embedded page's file at the request's path.
void serve_asset(WebKitURISchemeRequest* request);

}  // namespace vorel::linux_backend
