/*
 * Lists and deletes stored images on the host. Listing and deleting each gather the host settings,
 * the API token and a client in that order, return the first failure, and then make one request
 * call tied to the request being served. Cancelling works by request kind, not by single call.
 */
#include "hosting/recent.hpp"

#include <optional>
#include <string_view>

#include "hosting/api_client.hpp"
#include "settings/settings_store.hpp"
#include "settings/token_store.hpp"

namespace vorel {

namespace {

// The control only borrows the token inside the current request's context, so it must not outlive
// that request. Outside a request, cancel keeps its default.
RequestControl control_of_this_request() {
    RequestControl control;
    if (const RequestContext* request = current_request()) control.cancel = &request->cancel;
    return control;
}

// Without a cursor it asks for the first page. A given cursor is only viewed, so the caller's
// string must last through the call.
Result<ImageListResponse> list_page(App& app, std::optional<std::string_view> cursor) {
    auto settings = settings_for_host(app);
    if (!settings) return std::move(settings).take_error();
    auto token = read_api_token(app.services.credentials);
    if (!token) return std::move(token).take_error();
    auto client = build_api_client();
    if (!client) return std::move(client).take_error();
    return request_image_list(client.value(), settings->apiBaseUrl, token.value(), control_of_this_request(),
                              cursor);
}

}  // namespace

Result<ImageListResponse> list_images(App& app) { return list_page(app, std::nullopt); }

Result<ImageListResponse> list_more_images(App& app, const std::string& cursor) {
    return list_page(app, cursor);
}

Status delete_image(App& app, const std::string& key) {
    // A key that cannot name one image is refused before the store or the
    // host is asked anything.
    if (auto checked = check_image_key(key); !checked) return checked;
    auto settings = settings_for_host(app);
    if (!settings) return std::move(settings).take_error();
    auto token = read_api_token(app.services.credentials);
    if (!token) return std::move(token).take_error();
    auto client = build_api_client();
    if (!client) return std::move(client).take_error();
    return request_delete(client.value(), settings->apiBaseUrl, token.value(), key, control_of_this_request());
}

Status cancel_image_requests(App& app) {
    app.requests.cancel(RequestKind::Images);
    return {};
}

}  // namespace vorel
