#include "hosting/upload.hpp"

#include "hosting/api_client.hpp"
#include "settings/token_store.hpp"

namespace vorel {

Status write_clipboard_text(platform::Clipboard& clipboard, std::string_view text) {
    // The backend's own reason stays inside: the user gets one sentence.
    if (!clipboard.write_text(text)) return fail("Unable to write to clipboard.");
    return {};
}

Result<UploadResponse> upload_current_capture(App& app, const std::string& copy_format) {
    // Copies, one lock at a time: nothing shared is held while the request runs,
    // and a capture replaced meanwhile does not change what this upload sends.
    const DesktopSettings settings = app.state.settings.get();
    const auto capture = app.state.current_capture.get();
    if (!capture) return fail("No capture is currently available.");

    auto token = read_api_token(app.services.credentials);
    if (!token) return std::move(token).take_error();
    auto client = build_api_client();
    if (!client) return std::move(client).take_error();

    auto uploaded = request_upload(client.value(), settings.apiBaseUrl, token.value(), *capture);
    if (!uploaded) return uploaded;

    const std::string& text = copy_format == "markdown" ? uploaded->markdown : uploaded->url;
    if (auto copied = write_clipboard_text(app.services.clipboard, text); !copied) {
        // The image is stored on the host by now; the page still gets the failure.
        return std::move(copied).take_error();
    }
    return uploaded;
}

Status copy_text(App& app, const std::string& value) {
    return write_clipboard_text(app.services.clipboard, value);
}

}  // namespace vorel
