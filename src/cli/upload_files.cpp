/*
 * Uploads the files named on the command line and words the results for the terminal, the desktop
 * and the exit status. upload_files passes each path through image_for_upload, which reads and
 * checks the file and re-encodes it where needed, then sends the result and records one outcome. A
 * bad file does not stop the ones after it, but a missing token does. The finished report,
 * together with the clipboard's status, decides the notification and the exit status.
 */
#include "cli/upload_files.hpp"

#include <cstring>
#include <memory>

#include <libdeflate.h>

#include "hosting/api_client.hpp"
#include "hosting/media_file.hpp"
#include "settings/settings_file.hpp"
#include "settings/settings_store.hpp"
#include "settings/token_store.hpp"
#include "support/file_io.hpp"
#include "support/png.hpp"
#include "support/text.hpp"

namespace vorel::cli {
namespace {

Result<std::vector<std::uint8_t>> read_file(const std::string& path) {
    auto read = read_whole_file(path_from_utf8(path));
    if (auto* error = std::get_if<OsError>(&read)) return fail("Unable to read file: " + error->text);
    return std::get<std::vector<std::uint8_t>>(std::move(read));
}

constexpr std::uint8_t png_signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// The length is tested first, so the comparison cannot read past the end of a shorter file.
bool is_png(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= sizeof png_signature && std::memcmp(bytes.data(), png_signature, sizeof png_signature) == 0;
}

// Each shifted byte is widened to unsigned 32 bits first, since a byte of 0x80 or more moved up 24
// places would not fit a signed int. The bytes 00 00 01 00 give 256.
std::uint32_t big_endian_u32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Width and height as the file's header gives them: the host reads the same header.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_header_size(std::span<const std::uint8_t> bytes) {
    // The signature takes bytes 0 to 7, the first chunk's length 8 to 11 and its type 12 to 15;
    // width and height follow at 16 and 20, so 24 bytes are enough.
    if (bytes.size() < 24 || std::memcmp(bytes.data() + 12, "IHDR", 4) != 0) return std::nullopt;
    return std::pair{big_endian_u32(bytes.data() + 16), big_endian_u32(bytes.data() + 20)};
}

// Every chunk whole with its checksum, up to the end chunk: a file cut short
// still shows its first rows, and the host would store it broken.
bool png_chunks_whole(std::span<const std::uint8_t> bytes) {
    // The caller must have checked the signature: with fewer than 8 bytes the unsigned subtraction
    // below would wrap around.
    std::size_t at = sizeof png_signature;
    // A chunk without data still takes 12 bytes: length, type and checksum, 4 each.
    while (bytes.size() - at >= 12) {
        const std::uint32_t length = big_endian_u32(bytes.data() + at);
        // Compared by subtraction, so a huge length cannot overflow a sum. With 30 bytes left, up
        // to 18 may be data. This also keeps the position within the file after each step.
        if (length > bytes.size() - at - 12) return false;
        const std::uint8_t* type = bytes.data() + at + 4;
        // The checksum covers the type and the data but not the length field, and is stored right
        // after the data.
        if (libdeflate_crc32(0, type, std::size_t{length} + 4) != big_endian_u32(type + 4 + length)) return false;
        at += std::size_t{length} + 12;
        // Bytes after the end chunk are not looked at. Running out of chunks before reaching it
        // counts as broken.
        if (std::memcmp(type, "IEND", 4) == 0) return true;
    }
    return false;
}

constexpr const char* not_an_image = "File is not an image in a supported format.";

}  // namespace

Result<CurrentCapture> image_for_upload(const std::string& path, platform::ImageDecoder& decoder) {
    auto bytes = read_file(path);
    if (!bytes) return std::move(bytes).take_error();
    if (bytes->empty()) return fail("File is empty.");

    // A recording goes up as it is, animation and all.
    if (const auto type = sniff_media_type({reinterpret_cast<const char*>(bytes->data()), bytes->size()});
        type && *type != MediaType::Png) {
        auto media = media_for_upload(std::move(bytes).value());
        if (!media) return std::move(media).take_error();
        return CurrentCapture{
            media->bytes, std::string(mime_type(media->type)), media->width, media->height, {}, {}};
    }
    // Decoding a PNG as well proves it whole before a byte of it goes out.
    auto decoded = decoder.decode(bytes.value());
    // A picture with a zero side is refused with the same message as one that cannot be decoded.
    if (!decoded || decoded->width == 0 || decoded->height == 0) return fail(not_an_image);

    CurrentCapture image;
    if (is_png(bytes.value())) {
        const auto size = png_header_size(bytes.value());
        if (!size || !png_chunks_whole(bytes.value())) return fail(not_an_image);
        // For a PNG the decoded pixels serve only as a check; the size comes from the header and
        // the file's bytes are kept unchanged.
        image.width = size->first;
        image.height = size->second;
        image.pngBytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes).value());
        return image;
    }
    auto png = encode_png(decoded->rgba, decoded->width, decoded->height, png_tuning(PngPreset::Selection));
    if (!png) return fail("Unable to encode image as PNG.");
    image.width = decoded->width;
    image.height = decoded->height;
    image.pngBytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(png).value());
    return image;
}

// True for an empty report too, so exit_status tests for that case itself.
bool UploadReport::all_uploaded() const {
    for (const auto& outcome : outcomes) {
        if (!outcome.uploaded) return false;
    }
    return true;
}

UploadReport upload_files(const std::vector<std::string>& files, const UploadSetup& setup,
                          const std::function<void(const FileOutcome&)>& on_outcome) {
    UploadReport report;
    auto record = [&](FileOutcome outcome) {
        // The callback runs before the move, which would leave it an emptied outcome. It must hold
        // a callable, as it is called without a test.
        on_outcome(outcome);
        report.outcomes.push_back(std::move(outcome));
    };
    std::optional<std::string> token;
    for (const auto& file : files) {
        auto image = image_for_upload(file, setup.decoder);
        if (!image) {
            record({file, false, image.error()});
            continue;
        }
        if (!token) {
            auto read = read_api_token(setup.credentials);
            if (!read) {
                // Without a token nothing can go up: one message, and no file is tried.
                record({"", false, read.error()});
                // Outcomes recorded earlier stay in the report. With files a, b and c, where a is
                // unreadable and the token fails at b, it holds a's failure and the nameless one,
                // and nothing for b or c.
                return report;
            }
            token = std::move(read).value();
        }
        auto client = build_api_client();
        if (!client) {
            record({file, false, client.error()});
            continue;
        }
        auto uploaded = request_upload(client.value(), setup.api_base, *token, image.value());
        if (!uploaded) {
            record({file, false, uploaded.error()});
            continue;
        }
        std::string link = link_text(uploaded.value(), setup.copy_format);
        // Copied before the link is moved into its outcome. A later failure leaves it alone: if a
        // uploads and b fails, it is still a's link.
        report.last_link = link;
        record({file, true, std::move(link)});
    }
    return report;
}

Result<DesktopSettings> load_saved_settings(platform::PathService& paths) {
    const auto dir = paths.app_config_dir();
    if (!dir) return default_settings();
    // Having no configuration directory counts as having no saved settings, but a problem reported
    // by the loader is passed on as a failure.
    auto loaded = load_settings_file(*dir / "settings.json");
    if (loaded.problem) return fail(std::move(*loaded.problem));
    return std::move(loaded.settings);
}

std::string copy_format_for(const Request& request, const DesktopSettings& settings) {
    return request.copy_format.value_or(settings.defaultCopyFormat);
}

std::string stdout_line(const FileOutcome& outcome) {
    return outcome.text + "\n";
}

std::string stderr_line(const FileOutcome& outcome) {
    // A failure that belongs to no file leaves out the name and its colon; otherwise a line reads
    // "vorel-uploader: a.png: File is empty."
    if (outcome.file.empty()) return stderr_line(outcome.text);
    return std::string(program_name) + ": " + outcome.file + ": " + outcome.text + "\n";
}

std::string stderr_line(std::string_view message) {
    return std::string(program_name) + ": " + std::string(message) + "\n";
}

platform::Notification notification_for(const UploadReport& report, std::string_view copy_format,
                                        const Status& clipboard) {
    platform::Notification n;
    const bool ok = report.all_uploaded() && clipboard.ok();
    if (ok) {
        // The page's own words for a finished upload.
        n.summary = copy_format == "markdown" ? "上传成功，Markdown 已复制。" : "上传成功，链接已复制。";
    } else {
        // One failed file or a failed clipboard is enough for this title, even when other files
        // went up; the body still lists their links.
        n.summary = "上传失败";
    }
    for (const auto& outcome : report.outcomes) {
        // Separates entries without a leading line break. Uploaded files show just their text,
        // failed ones their name first.
        if (!n.body.empty()) n.body += "\n";
        // File names need not be UTF-8; the notification must be.
        if (!outcome.uploaded && !outcome.file.empty()) n.body += text::utf8_lossy(outcome.file) + ": ";
        n.body += outcome.text;
    }
    if (!clipboard) n.body += "\n" + clipboard.error();
    return n;
}

int exit_status(const UploadReport& report, const Status& clipboard) {
    // The test for outcomes makes a run that recorded nothing end with 1, although all_uploaded
    // holds for it.
    return report.all_uploaded() && clipboard.ok() && !report.outcomes.empty() ? 0 : 1;
}

}  // namespace vorel::cli
