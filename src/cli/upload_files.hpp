#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/capture_types.hpp"
#include "cli/options.hpp"
#include "platform/credentials.hpp"
#include "platform/image_decoder.hpp"
#include "platform/notifier.hpp"
#include "platform/paths.hpp"
#include "core/desktop_settings.hpp"
#include "support/result.hpp"

namespace vorel::cli {

// What the host gets for one file: a PNG file's or a recording's (GIF, WebM,
// MP4) own bytes, any other image decoded and encoded as PNG. Fails with a
// message for the user; nothing of a failed file is ever sent.
Result<CurrentCapture> image_for_upload(const std::string& path, platform::ImageDecoder& decoder);

struct FileOutcome {
    std::string file;  // as given; empty for a failure that stops every upload (the token)
    bool uploaded = false;
    std::string text;  // the link or Markdown printed, or the message
};

struct UploadSetup {
    std::string api_base;
    std::string copy_format;  // exactly "markdown" prints and copies the Markdown, anything else the URL
    platform::CredentialStore& credentials;
    platform::ImageDecoder& decoder;
};

struct UploadReport {
    std::vector<FileOutcome> outcomes;  // in the order of the files
    std::optional<std::string> last_link;  // what goes on the clipboard
    [[nodiscard]] bool all_uploaded() const;
};

// Uploads the files one after another, each with its own client, as the
// overlay's upload does; on_outcome hears of each file as soon as it is done.
// The token is read once, when the first good file is ready.
UploadReport upload_files(const std::vector<std::string>& files, const UploadSetup& setup,
                          const std::function<void(const FileOutcome&)>& on_outcome);

// The saved settings, or the defaults when there is no file, by the same
// rules as at start-up. A file that is there but refused fails with the
// reason: the defaults are no host the user chose to send the token to.
Result<DesktopSettings> load_saved_settings(platform::PathService& paths);

// --copy when given, else the default copy format of the settings.
std::string copy_format_for(const Request& request, const DesktopSettings& settings);

// Standard output: the link. Standard error: the message, naming the file.
std::string stdout_line(const FileOutcome& outcome);
std::string stderr_line(const FileOutcome& outcome);
std::string stderr_line(std::string_view message);

// What the desktop shows when the uploads are done; clipboard is how putting
// the last link there went.
platform::Notification notification_for(const UploadReport& report, std::string_view copy_format,
                                        const Status& clipboard);

// 0 when every file went up and its link reached the clipboard, else 1.
int exit_status(const UploadReport& report, const Status& clipboard);

}  // namespace vorel::cli
