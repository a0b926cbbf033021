#pragma once

#include <string>
#include <string_view>

#include "core/app.hpp"
#include "hosting/records.hpp"
#include "support/result.hpp"

namespace vorel {

// Sent to the pages whenever an image of ours went up (the overlay, or a
// command line handing its link to the running program), so the list of
// recent uploads can show it.
inline constexpr std::string_view uploads_changed_event = "uploads://changed";
void announce_new_upload(App& app);

// Posts the current capture to the image host and puts its URL, or its
// Markdown when copy_format is exactly "markdown", on the clipboard. One at a
// time: a second call while one runs is refused, so a double click never
// stores the picture twice.
Result<UploadResponse> upload_current_capture(App& app, const std::string& copy_format);

// Posts a recording's file (GIF, WebM or MP4, told by its own bytes) to the
// image host as it is, and copies its link like upload_current_capture. The
// file is checked first: a damaged one is refused without being sent. Shares
// upload_current_capture's one-at-a-time rule and its cancel.
Result<UploadResponse> upload_recording(App& app, const std::string& file_path,
                                        const std::string& copy_format);

// Stops every upload in flight: each fails with "Upload cancelled." and puts
// nothing on the clipboard.
Status cancel_upload(App& app);

// Puts value on the clipboard exactly as given.
Status copy_text(App& app, const std::string& value);

// The clipboard write behind both commands, with the one message the user sees.
Status write_clipboard_text(platform::Clipboard& clipboard, std::string_view text);

}  // namespace vorel
