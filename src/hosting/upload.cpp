#include "hosting/upload.hpp"

#include "capture/overlay.hpp"
#include "hosting/api_client.hpp"
#include "hosting/media_file.hpp"
#include "settings/settings_store.hpp"
#include "settings/token_store.hpp"
#include "support/file_io.hpp"

namespace vorel {
namespace {

constexpr std::string_view progress_event = "capture://progress";
constexpr std::string_view upload_cancelled = "Upload cancelled.";
constexpr std::string_view upload_already_running = "An upload is already running; wait for its link.";

// Tells listening pages how much of the body is out. Sent from the request's
// thread through the UI thread, where the window system lives.
void report_progress(App& app, std::uint64_t sent, std::uint64_t total) {
    std::string payload = R"({"sent":)" + std::to_string(sent) + R"(,"total":)" + std::to_string(total) + "}";
    app.services.loop.post([&app, payload = std::move(payload)]() mutable {
        (void)app.services.windows.emit(progress_event, std::move(payload));
    });
}

// A locked keyring asks the user through a prompt of its own, which must not
// open under the overlay, above every window and holding the keyboard: the
// overlay steps aside while the prompt is up.
Result<std::string> read_token_for_upload(App& app) {
    auto& store = app.services.credentials;
    auto quick = read_api_token_if_unlocked(store);
    if (!quick) return std::move(quick).take_error();
    if (quick->has_value()) return std::move(**quick);
    auto& windows = app.services.windows;
    app.services.loop.post_and_wait([&windows] { windows.step_aside(capture_label, true); });
    auto token = read_api_token(store);
    app.services.loop.post([&windows] { windows.step_aside(capture_label, false); });
    return token;
}

}  // namespace

void announce_new_upload(App& app) {
    app.services.loop.post([&app] { (void)app.services.windows.emit(uploads_changed_event, "null"); });
}

Status write_clipboard_text(platform::Clipboard& clipboard, std::string_view text) {
    // The backend's own reason stays inside: the user gets one sentence.
    if (!clipboard.write_text(text)) return fail("Unable to write to clipboard.");
    return {};
}

namespace {

// Lets the next upload start, whichever way this one ends.
struct EndOfUpload {
    std::atomic<bool>& running;
    ~EndOfUpload() { running.store(false); }
};

// Sends one body and puts its link on the clipboard; the caller holds the
// upload_running flag.
Result<UploadResponse> send_and_copy(App& app, const DesktopSettings& settings, const UploadBody& body,
                                     const std::string& copy_format);

}  // namespace

Result<UploadResponse> upload_current_capture(App& app, const std::string& copy_format) {
    // Copies, one lock at a time: nothing shared is held while the request runs,
    // and a capture replaced meanwhile does not change what this upload sends.
    auto host_settings = settings_for_host(app);
    const auto capture = app.state.current_capture.get();
    if (!capture) return fail("No capture is currently available.");
    if (!host_settings) return std::move(host_settings).take_error();
    const DesktopSettings settings = std::move(host_settings).value();
    if (app.upload_running.exchange(true)) return fail(std::string(upload_already_running));
    const EndOfUpload end_of_upload{app.upload_running};
    UploadBody body{{}, capture->mimeType, capture->width, capture->height};
    if (capture->pngBytes) body.bytes = *capture->pngBytes;
    return send_and_copy(app, settings, body, copy_format);
}

Result<UploadResponse> upload_recording(App& app, const std::string& file_path,
                                        const std::string& copy_format) {
    auto host_settings = settings_for_host(app);
    if (!host_settings) return std::move(host_settings).take_error();
    const DesktopSettings settings = std::move(host_settings).value();
    if (app.upload_running.exchange(true)) return fail(std::string(upload_already_running));
    const EndOfUpload end_of_upload{app.upload_running};

    auto media = read_media_file(path_from_utf8(file_path));
    if (!media) return std::move(media).take_error();
    const UploadBody body{*media->bytes, mime_type(media->type), media->width, media->height};
    return send_and_copy(app, settings, body, copy_format);
}

namespace {

Result<UploadResponse> send_and_copy(App& app, const DesktopSettings& settings, const UploadBody& body,
                                     const std::string& copy_format) {
    const RequestContext* request = current_request();
    const CancelToken* cancel = request != nullptr ? &request->cancel : nullptr;
    auto cancelled = [cancel] { return cancel != nullptr && cancel->cancelled(); };

    auto token = read_token_for_upload(app);
    if (!token) return std::move(token).take_error();
    if (cancelled()) return fail(std::string(upload_cancelled));
    auto client = build_api_client();
    if (!client) return std::move(client).take_error();

    RequestControl control;
    control.cancel = cancel;
    control.on_progress = [&app](std::uint64_t sent, std::uint64_t total) { report_progress(app, sent, total); };
    auto uploaded = request_upload(client.value(), settings.apiBaseUrl, token.value(), body, control);
    if (!uploaded) return uploaded;

    const std::string text = link_text(uploaded.value(), copy_format);
    // The session's end cancels on the UI thread; deciding there too means a
    // link never lands on the clipboard after its capture was dismissed.
    Status copied;
    bool dropped = false;
    app.services.loop.post_and_wait([&] {
        if (cancelled()) {
            dropped = true;
            return;
        }
        copied = write_clipboard_text(app.services.clipboard, text);
    });
    if (dropped) return fail(std::string(upload_cancelled));
    // Stored on the host either way: the main window's list shows it.
    announce_new_upload(app);
    if (!copied) {
        // The image is stored on the host by now; the page still gets the failure.
        return std::move(copied).take_error();
    }
    return uploaded;
}

}  // namespace

Status copy_text(App& app, const std::string& value) {
    return write_clipboard_text(app.services.clipboard, value);
}

Status cancel_upload(App& app) {
    app.requests.cancel(RequestKind::Upload);
    return {};
}

}  // namespace vorel
