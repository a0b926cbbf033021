/*
 * Turns a recording, from memory or from disk, into a checked MediaFile. The leading bytes pick a
 * type, the checker for that type walks the structure, and the frame size it finds travels with
 * the bytes. The disk path adds limits on size and emptiness, then hands its buffer to the same
 * check.
 */
#include "hosting/media_file.hpp"

#include <string>
#include <system_error>

#include "support/file_io.hpp"

namespace vorel {

Result<MediaFile> media_for_upload(std::vector<std::uint8_t> bytes) {
    const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const auto type = sniff_media_type(view);
    if (!type || *type == MediaType::Png) return fail("File is not a GIF, WebM or MP4 recording.");
    // The host sets the pixel limit; here only the structure counts.
    constexpr std::uint64_t any_size = UINT64_MAX;
    MediaCheck checked;
    switch (*type) {
        case MediaType::Gif:
            checked = check_gif(view, any_size);
            break;
        case MediaType::WebM:
            checked = check_webm(view, any_size);
            break;
        // Only MP4 reaches this branch, because PNG was turned away above.
        default:
            checked = check_mp4(view, any_size);
            break;
    }
    if (checked.shape == MediaShape::NotThisType) return fail("File is not a GIF, WebM or MP4 recording.");
    if (checked.shape != MediaShape::Valid)
        return fail("The " + std::string(media_noun(*type)) + " is damaged or incomplete.");
    return MediaFile{std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)), *type,
                     checked.width, checked.height};
}

Result<MediaFile> read_media_file(const std::filesystem::path& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    // On failure file_size returns the largest value of its type, so without the ec test a missing
    // file would be called too large.
    if (!ec && size > largest_media_file) return fail("File is too large to upload.");
    auto read = read_whole_file(path);
    if (auto* error = std::get_if<OsError>(&read)) return fail("Unable to read file: " + error->text);
    auto& bytes = std::get<std::vector<std::uint8_t>>(read);
    if (bytes.empty()) return fail("File is empty.");
    return media_for_upload(std::move(bytes));
}

}  // namespace vorel
