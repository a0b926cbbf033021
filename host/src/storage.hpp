#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hosting/media_check.hpp"
#include "support/result.hpp"

namespace vorel::host {

struct ImageRecord {
    std::string key;
    std::string owner;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string content_type;
    std::uint64_t size = 0;
    std::string sha256;
    std::int64_t uploaded_at = 0;  // Unix seconds
};

struct ImagePage {
    std::vector<ImageRecord> items;
    std::optional<std::string> cursor;
};

// An image's bytes, held for as long as a response needs them (a mapped file,
// or a buffer fetched from object storage).
class Blob {
public:
    virtual ~Blob() = default;
    [[nodiscard]] virtual std::string_view bytes() const = 0;
    // A file descriptor holding the same bytes from offset 0, or -1.
    [[nodiscard]] virtual int fd() const { return -1; }
};

// Bytes read on demand, blocking: an object too large to hold in memory.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual Result<std::string> read(std::uint64_t offset, std::size_t length) = 0;
};

// Either a blob (held) or a source (read in pieces as the answer goes out).
struct StoredImage {
    ImageRecord record;
    std::shared_ptr<const Blob> blob;
    std::shared_ptr<ByteSource> source;
};

struct TokenInfo {
    std::string name;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> revoked_at;
    std::uint64_t images = 0;
};

// An upload being received. Bytes go straight to where the image will live;
// nothing is visible until commit, and dropping it uncommitted leaves nothing.
class PendingUpload {
public:
    virtual ~PendingUpload() = default;
    virtual Status append(std::string_view chunk) = 0;
    // Everything appended so far, to be checked before commit.
    virtual Result<std::shared_ptr<const Blob>> received() = 0;
    virtual Status commit(const ImageRecord& record) = 0;
};

enum class Removal { Removed, NotFound, NotOwner };
enum class Revocation { Revoked, NotFound };

// Records and blobs together. A record exists only once its blob is complete,
// so a reader never sees a half-written image, whatever stops the writer.
class Storage {
public:
    virtual ~Storage() = default;

    // The user whose active token has this SHA-256 (hex), if any.
    virtual Result<std::optional<std::string>> user_for_token(std::string_view token_sha256) = 0;
    virtual Status add_token(std::string_view name, std::string_view token_sha256) = 0;
    virtual Result<Revocation> revoke_token(std::string_view name) = 0;
    virtual Result<std::vector<TokenInfo>> list_tokens() = 0;

    virtual Result<std::unique_ptr<PendingUpload>> begin_upload(std::string_view key) = 0;
    // Newest first. `cursor` is a value an earlier page returned; nullopt when
    // it is not one this storage gave out to this owner.
    virtual Result<std::optional<ImagePage>> list_images(std::string_view owner,
                                                         std::optional<std::string_view> cursor,
                                                         std::size_t limit) = 0;
    virtual Result<Removal> remove_image(std::string_view owner, std::string_view key) = 0;
    virtual Result<std::optional<StoredImage>> read_image(std::string_view key) = 0;

    // Fails, naming the store and the reason, while requests cannot be
    // answered or data cannot be written.
    virtual Status check_health() = 0;
    // An image read recently and known to be still there, or nullptr. Never
    // blocks: it answers hot images on the connection's own thread.
    [[nodiscard]] virtual std::shared_ptr<const StoredImage> find_hot(const std::string& key) = 0;
};

// The name an image's bytes are kept under: its key and the extension of its
// type ("KEY.webm"), so the files and objects say what they hold. Images
// stored before other types were taken are PNGs and keep "KEY.png".
inline std::string stored_name(std::string_view key, std::string_view content_type) {
    const auto type = media_type_from_mime(content_type);
    return std::string(key) + "." + std::string(file_extension(type.value_or(MediaType::Png)));
}

// How a storage failure is answered: 507 for a full disk, 503 for a store
// that does not answer, 500 for the rest.
int failure_status(std::string_view error);

}  // namespace vorel::host
