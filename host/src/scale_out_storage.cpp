#include "scale_out_storage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "fd.hpp"
#include "lru_cache.hpp"
#include "mapped_blob.hpp"
#include "postgres_records.hpp"
#include "secrets.hpp"

namespace vorel::host {
namespace {

constexpr std::string_view kSpoolPrefix = "upload-";

constexpr std::string_view kPrefix = "images/";

std::string object_name(std::string_view key, std::string_view content_type) {
    return std::string(kPrefix) + stored_name(key, content_type);
}

// The key an object name of ours carries, or empty for anything else in the bucket.
std::string_view key_of(std::string_view name) {
    if (name.substr(0, kPrefix.size()) != kPrefix) return {};
    name.remove_prefix(kPrefix.size());
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || !media_type_from_extension(name.substr(dot + 1))) return {};
    const std::string_view key = name.substr(0, dot);
    return is_image_key(key) ? key : std::string_view();
}

std::string errno_text(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

class StringBlob final : public Blob {
public:
    explicit StringBlob(std::string bytes) : m_bytes(std::move(bytes)) {}
    [[nodiscard]] std::string_view bytes() const override { return m_bytes; }

private:
    std::string m_bytes;
};

// A large object, read in ranges as the answer goes out: never whole in memory.
class ObjectSource final : public ByteSource {
public:
    ObjectSource(S3Client& s3, std::string name) : m_s3(s3), m_name(std::move(name)) {}
    Result<std::string> read(std::uint64_t offset, std::size_t length) override {
        auto got = m_s3.get_range(m_name, offset, length);
        if (!got) return std::move(got).take_error();
        if (!*got) return fail("object storage: " + m_name + " is gone");
        return std::move(**got);
    }

private:
    S3Client& m_s3;
    std::string m_name;
};

// The body waits in an unlinked file: whatever ends the process, nothing of
// it is left behind.
class SpooledUpload final : public PendingUpload {
public:
    SpooledUpload(PostgresRecords& records, S3Client& s3, std::string key, Fd fd)
        : m_records(records), m_s3(s3), m_key(std::move(key)), m_fd(std::move(fd)) {}

    Status append(std::string_view chunk) override {
        while (!chunk.empty()) {
            const ssize_t n = ::write(m_fd.get(), chunk.data(), chunk.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return fail(errno_text("write the upload spool"));
            chunk.remove_prefix(static_cast<std::size_t>(n));
            m_size += static_cast<std::size_t>(n);
        }
        return {};
    }

    Result<std::shared_ptr<const Blob>> received() override {
        if (m_size == 0) return std::shared_ptr<const Blob>(std::make_shared<StringBlob>(std::string()));
        void* mapped = ::mmap(nullptr, m_size, PROT_READ, MAP_SHARED, m_fd.get(), 0);
        if (mapped == MAP_FAILED) return fail(errno_text("map the upload spool"));
        auto blob = std::make_shared<MappedBlob>(mapped, m_size);
        m_blob = blob;
        return std::shared_ptr<const Blob>(blob);
    }

    Status commit(const ImageRecord& record) override {
        if (!m_blob) {
            auto blob = received();
            if (!blob) return std::move(blob).take_error();
        }
        const std::string name = object_name(m_key, record.content_type);
        // An S3 PUT is atomic: the object is whole or absent. Only then the record.
        if (auto s = m_s3.put(name, m_blob->bytes(), record.sha256, record.content_type); !s) return s;
        if (auto s = m_records.insert_image(record); !s) {
            // A crash here instead leaves the object to the sweep.
            (void)m_s3.remove(name);
            return s;
        }
        return {};
    }

private:
    PostgresRecords& m_records;
    S3Client& m_s3;
    std::string m_key;
    Fd m_fd;
    std::size_t m_size = 0;
    std::shared_ptr<const MappedBlob> m_blob;
};

class ScaleOut final : public ScaleOutStorage {
public:
    ScaleOut(ScaleOutSettings settings, std::unique_ptr<PostgresRecords> records,
             std::unique_ptr<S3Client> s3)
        : m_settings(std::move(settings)),
          m_records(std::move(records)),
          m_s3(std::move(s3)),
          m_hot(cache_file_slots(), m_settings.cache_bytes, m_settings.cache_bytes / 8) {
        // Other instances delete too: hot images are kept only while their
        // deletions are heard (see PostgresRecords::watch_deletions).
        m_hot.suspend();
    }
    ScaleOut(const ScaleOut&) = delete;
    ScaleOut& operator=(const ScaleOut&) = delete;
    // The watch calls into the cache: it stops first.
    ~ScaleOut() override { m_watch.reset(); }

    Result<std::optional<std::string>> user_for_token(std::string_view token_sha256) override {
        return m_records->user_for_token(token_sha256);
    }
    Status add_token(std::string_view name, std::string_view token_sha256) override {
        return m_records->add_token(name, token_sha256);
    }
    Result<Revocation> revoke_token(std::string_view name) override { return m_records->revoke_token(name); }
    Result<std::vector<TokenInfo>> list_tokens() override { return m_records->list_tokens(); }

    Result<std::unique_ptr<PendingUpload>> begin_upload(std::string_view key) override {
        // A file without a name: a crash at any moment leaves nothing behind.
        Fd fd(::open(m_settings.spool_dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        if (!fd && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
            // A file system without unnamed files: named for an instant; a
            // crash in that instant leaves one for the next start to remove.
            std::string path = m_settings.spool_dir + "/" + std::string(kSpoolPrefix) + "XXXXXX";
            fd = Fd(::mkostemp(path.data(), O_CLOEXEC));
            if (fd) ::unlink(path.c_str());
        }
        if (!fd) return fail(errno_text("create a spool file in " + m_settings.spool_dir));
        return std::unique_ptr<PendingUpload>(
            std::make_unique<SpooledUpload>(*m_records, *m_s3, std::string(key), std::move(fd)));
    }

    Result<std::optional<ImagePage>> list_images(std::string_view owner,
                                                 std::optional<std::string_view> cursor,
                                                 std::size_t limit) override {
        return m_records->list_images(owner, cursor, limit);
    }

    Result<Removal> remove_image(std::string_view owner, std::string_view key) override {
        auto removed = m_records->remove_image(owner, key);
        if (!removed) return std::move(removed).take_error();
        if (removed->outcome != Removal::Removed) return removed->outcome;
        // At once here; other instances hear of it from the database.
        m_hot.invalidate(std::string(key));
        // The record went first; if this fails the object is an orphan for the sweep.
        (void)m_s3->remove(object_name(key, removed->content_type));
        return Removal::Removed;
    }

    std::shared_ptr<const StoredImage> find_hot(const std::string& key) override {
        auto hit = m_hot.find(key);
        return hit ? *hit : nullptr;
    }

    Result<std::optional<StoredImage>> read_image(std::string_view key) override {
        // Before the record is read: a deletion heard after this keeps what
        // is read now out of the cache.
        const std::uint64_t generation = m_hot.generation();
        // Only a serving instance reads images: the command-line ones never watch.
        std::call_once(m_watch_started, [this] {
            if (m_hot.would_keep(1))
                m_watch = m_records->watch_deletions(
                    DeletionEvents{[this] { m_hot.resume(); },
                                   [this](std::string_view key) { m_hot.invalidate(std::string(key)); },
                                   [this] { m_hot.suspend(); }});
        });
        auto record = m_records->find_image(key);
        if (!record) return std::move(record).take_error();
        if (!*record) return std::optional<StoredImage>();
        const std::uint64_t size = (*record)->size;
        const std::string name = object_name(key, (*record)->content_type);
        const auto streamed = [&] {
            StoredImage image{std::move(**record), nullptr, std::make_shared<ObjectSource>(*m_s3, name)};
            return std::optional<StoredImage>(std::move(image));
        };
        if (!m_hot.would_keep(size)) return streamed();
        // Straight from the store into the file it will be sent from, never
        // whole in memory. An unnamed file in the spool folder first: its page
        // cache is reclaimable and sends in large folios, where a memfd went
        // page by page (measured: about a third more CPU per 500 KB GET). A
        // crash leaves nothing of either.
        for (const bool in_spool : {true, false}) {
            Fd fd(in_spool ? ::open(m_settings.spool_dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)
                           : ::memfd_create("vorel-hot-image", MFD_CLOEXEC));
            if (!fd) continue;
            auto copied = m_s3->get_into(name, fd.get(), size);
            if (!copied) return std::move(copied).take_error();
            // Deleted between the two reads.
            if (*copied == S3Client::Copy::NotFound) return std::optional<StoredImage>();
            // That disk is full: the next place, or none.
            if (*copied == S3Client::Copy::NotWritten) continue;
            struct stat st {};
            if (::fstat(fd.get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != size)
                return fail("the object of image " + std::string(key) + " does not have its recorded size");
            StoredImage image{std::move(**record), std::make_shared<FileBlob>(std::move(fd), size), nullptr};
            m_hot.put(image.record.key, std::make_shared<const StoredImage>(image), size, generation);
            return std::optional<StoredImage>(std::move(image));
        }
        // No file could hold it: sent from the store as it is read, uncached.
        return streamed();
    }

    // Names the store that fails: the records, the objects, or the spool disk.
    Status check_health() override {
        if (auto s = m_records->check_health(); !s) return fail("records (PostgreSQL): " + s.error());
        if (auto s = m_s3->check_bucket(); !s) return fail("images (S3): " + s.error());
        struct statvfs fs {};
        const std::string& dir = m_settings.spool_dir;
        if (::statvfs(dir.c_str(), &fs) != 0) return fail(errno_text("spool " + dir));
        if (fs.f_flag & ST_RDONLY) return fail("spool: " + dir + " is on a read-only file system");
        if (static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize < 1024 * 1024)
            return fail("spool: the disk of " + dir + " is full (No space left on device)");
        return {};
    }

    Result<SweepReport> sweep() override {
        SweepReport report;
        const std::int64_t older_than =
            static_cast<std::int64_t>(std::time(nullptr)) - m_settings.sweep_grace_seconds;
        auto ran = m_records->with_sweep_lock([&]() -> Status {
            std::optional<std::string> continuation;
            do {
                auto page = m_s3->list(kPrefix, continuation);
                if (!page) return std::move(page).take_error();
                std::vector<std::string> candidates;
                std::vector<std::string> names;
                for (const S3Object& o : page->objects) {
                    const std::string_view key = key_of(o.name);
                    // Only old enough objects: a younger one may still be getting its record.
                    if (!key.empty() && o.last_modified <= older_than) {
                        candidates.emplace_back(key);
                        names.push_back(o.name);
                    }
                }
                if (!candidates.empty()) {
                    auto known = m_records->existing(candidates);
                    if (!known) return std::move(known).take_error();
                    for (std::size_t i = 0; i < candidates.size(); ++i) {
                        if (std::find(known->begin(), known->end(), candidates[i]) != known->end()) continue;
                        if (auto s = m_s3->remove(names[i]); !s) return s;
                        ++report.removed;
                    }
                }
                continuation = std::move(page->continuation);
            } while (continuation);
            return {};
        });
        if (!ran) return std::move(ran).take_error();
        report.ran = *ran;
        return report;
    }

private:
    ScaleOutSettings m_settings;
    std::unique_ptr<PostgresRecords> m_records;
    std::unique_ptr<S3Client> m_s3;
    LruCache<std::shared_ptr<const StoredImage>> m_hot;
    std::once_flag m_watch_started;
    std::unique_ptr<DeletionWatch> m_watch;
};

// Spool files that still have a name were left by a crash (a live one loses
// its name as soon as it is made).
void remove_spool_leftovers(const std::string& spool_dir) {
    const Dir dir{::opendir(spool_dir.c_str())};
    if (!dir) return;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name.size() == kSpoolPrefix.size() + 6 && name.substr(0, kSpoolPrefix.size()) == kSpoolPrefix)
            ::unlinkat(::dirfd(dir.get()), entry->d_name, 0);
    }
}

}  // namespace

Result<std::unique_ptr<ScaleOutStorage>> open_scale_out_storage(const ScaleOutSettings& settings) {
    if (::mkdir(settings.spool_dir.c_str(), 0750) != 0 && errno != EEXIST)
        return fail(errno_text("mkdir " + settings.spool_dir));
    remove_spool_leftovers(settings.spool_dir);
    auto s3 = S3Client::create(settings.s3);
    if (!s3) return std::move(s3).take_error();
    auto records = PostgresRecords::open(settings.postgres, settings.store_timeout_seconds);
    if (!records) return std::move(records).take_error();
    if (auto s = (*s3)->check_bucket(); !s) return std::move(s).take_error();
    return std::unique_ptr<ScaleOutStorage>(
        std::make_unique<ScaleOut>(settings, std::move(*records), std::move(*s3)));
}

}  // namespace vorel::host
