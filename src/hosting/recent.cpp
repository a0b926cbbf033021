#include "hosting/recent.hpp"

#include "hosting/api_client.hpp"
#include "settings/token_store.hpp"

namespace vorel {

Result<ImageListResponse> list_images(App& app) {
    const DesktopSettings settings = app.state.settings.get();
    auto token = read_api_token(app.services.credentials);
    if (!token) return std::move(token).take_error();
    auto client = build_api_client();
    if (!client) return std::move(client).take_error();
    return request_image_list(client.value(), settings.apiBaseUrl, token.value());
}

Status delete_image(App& app, const std::string& key) {
    // A key that cannot name one image is refused before the store or the
    // host is asked anything.
    if (auto checked = check_image_key(key); !checked) return checked;
    const DesktopSettings settings = app.state.settings.get();
    auto token = read_api_token(app.services.credentials);
    if (!token) return std::move(token).take_error();
    auto client = build_api_client();
    if (!client) return std::move(client).take_error();
    return request_delete(client.value(), settings.apiBaseUrl, token.value(), key);
}

}  // namespace vorel
