/*
 * Stores image records and access tokens in a SQLite database, and the images as plain files
 * beside it. An upload is written to a partial file, synced, renamed to its final name and only
 * then recorded, and a removal goes the other way round, so an interruption leaves a stray file
 * and not a record without one. Reads and writes use separate connections, each behind its own
 * mutex. Concurrent uploads share a transaction for their records, and images read once stay open
 * in a cache. When opened for serving, the folder is locked and stray files are swept before the
 * storage is handed out.
 */
#include "embedded_storage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <condition_variable>
#include <mutex>
#include <set>
#include <utility>

#include "fd.hpp"
#include "lru_cache.hpp"
#include "mapped_blob.hpp"
#include "secrets.hpp"

namespace vorel::host {
namespace {

// Reads errno, so it has to be called before anything else that may set it.
std::string errno_text(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// A rename changes the folder, not the file, so syncing the file alone does not make its new name
// durable. The folder is opened and synced for that.
Status fsync_dir(const std::string& path) {
    Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir || ::fsync(dir.get()) != 0) return fail(errno_text("fsync " + path));
    return {};
}

// Creates one level, so the parent must exist. A folder that is already there counts as success,
// which lets two uploads create the same shard at once.
Status make_dir(const std::string& path) {
    if (::mkdir(path.c_str(), 0750) != 0 && errno != EEXIST) return fail(errno_text("mkdir " + path));
    return {};
}

// Fails, with the reason, while images cannot be written into these folders:
// a full disk, a read-only file system or folder.
Status writable_folders(std::initializer_list<std::string> folders) {
    for (const std::string& dir : folders) {
        struct statvfs fs {};
        if (::statvfs(dir.c_str(), &fs) != 0) return fail(errno_text("storage: " + dir));
        if (fs.f_flag & ST_RDONLY) return fail("storage: " + dir + " is on a read-only file system");
        if (::access(dir.c_str(), W_OK) != 0) return fail(errno_text("storage: " + dir + " is not writable"));
        // f_bavail leaves out the blocks reserved for the superuser. With 4096-byte blocks, 255
        // free ones make 1,044,480 bytes and count as full, while 256 make exactly 1 MiB and pass.
        const unsigned long long free_bytes = static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
        if (free_bytes < 1024 * 1024)
            return fail("storage: the disk of " + dir + " is full (No space left on device: " +
                        std::to_string(free_bytes) + " bytes free)");
    }
    return {};
}

Result<std::shared_ptr<const Blob>> map_file(int fd, std::size_t size, const std::string& path) {
    // mmap refuses a length of zero, so an empty file becomes a blob with no mapping.
    if (size == 0) return std::shared_ptr<const Blob>(std::make_shared<MappedBlob>(nullptr, 0));
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) return fail(errno_text("mmap " + path));
    ::madvise(mapped, size, MADV_SEQUENTIAL);
    // The mapping stays valid after fd is closed, so the blob does not depend on the descriptor it
    // was made from.
    return std::shared_ptr<const Blob>(std::make_shared<MappedBlob>(mapped, size));
}

struct DbCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;

// One prepared statement, reset when it goes.
class Statement {
public:
    // A statement that fails to prepare stays null, and step() then returns SQLITE_ERROR. Callers
    // can therefore bind without a check and look only at the result of step().
    Statement(sqlite3* db, const char* sql) : m_db(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) != SQLITE_OK) m_stmt = nullptr;
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() { sqlite3_finalize(m_stmt); }

    [[nodiscard]] bool ok() const { return m_stmt != nullptr; }
    // Parameters count from 1, while the result columns below count from 0. SQLITE_TRANSIENT makes
    // SQLite copy the text, so the view may go away before step().
    Statement& bind(int i, std::string_view text) {
        sqlite3_bind_text(m_stmt, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& bind(int i, std::int64_t n) {
        sqlite3_bind_int64(m_stmt, i, n);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return m_stmt == nullptr ? SQLITE_ERROR : sqlite3_step(m_stmt); }
    std::int64_t integer(int column) { return sqlite3_column_int64(m_stmt, column); }
    // Copies at once, because SQLite's pointer is good only until the next step or the end of the
    // statement. NULL becomes an empty string, which list_tokens relies on.
    std::string text(int column) {
        const auto* p = sqlite3_column_text(m_stmt, column);
        return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p));
    }
    // This is the last error of the connection, not of this statement, so read it while still
    // holding the mutex that guards the connection.
    [[nodiscard]] std::string error() const { return sqlite3_errmsg(m_db); }

private:
    sqlite3* m_db;
    sqlite3_stmt* m_stmt = nullptr;
};

Status exec(sqlite3* db, const char* sql) {
    char* raw = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &raw);
    // SQLite allocates the message, so it must go back through sqlite3_free. It is null when there
    // was no error.
    const std::unique_ptr<char, decltype(&sqlite3_free)> message(raw, &sqlite3_free);
    if (rc != SQLITE_OK) return fail("database: " + std::string(message ? message.get() : "unknown error"));
    return {};
}

Result<Db> open_db(const std::string& file) {
    sqlite3* raw = nullptr;
    // NOMUTEX turns off SQLite's own lock on the connection, so two threads must not use one at
    // the same time. m_read_mutex and m_write_mutex see to that.
    const int rc = sqlite3_open_v2(file.c_str(), &raw,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    // SQLite usually hands back a handle even when the open fails. Taking ownership before the
    // check closes it on that path too, and raw can still be asked for the message.
    Db db(raw);
    if (rc != SQLITE_OK)
        return fail("cannot open " + file + ": " + (raw ? sqlite3_errmsg(raw) : "out of memory"));
    sqlite3_busy_timeout(db.get(), 10000);
    // FULL: a record acknowledged to the client survives a power cut too.
    if (auto s = exec(db.get(), "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;");
        !s)
        return std::move(s).take_error();
    return db;
}

// Runs at every open, so each statement must do nothing when its object exists. AUTOINCREMENT
// keeps the id of a deleted image from being given out again, so ids follow upload order for
// paging, and images_by_owner serves that query. tokens_active_name covers only rows that are not
// revoked, so a name can be issued again after its token is revoked.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS tokens(
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  sha256 TEXT NOT NULL UNIQUE,
  created_at INTEGER NOT NULL,
  revoked_at INTEGER);
CREATE UNIQUE INDEX IF NOT EXISTS tokens_active_name ON tokens(name) WHERE revoked_at IS NULL;
CREATE TABLE IF NOT EXISTS images(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  key TEXT NOT NULL UNIQUE,
  owner TEXT NOT NULL,
  width INTEGER NOT NULL,
  height INTEGER NOT NULL,
  content_type TEXT NOT NULL,
  size INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  uploaded_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS images_by_owner ON images(owner, id);
)sql";

std::int64_t now_seconds() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

// Has three mutexes with separate jobs. m_write_mutex guards m_writer, m_read_mutex guards
// m_reader, and m_group_mutex guards the queue, the leader flag and the done flags of the jobs. No
// method here holds two of them at once: the leader of a group lets go of m_group_mutex before
// run_group takes m_write_mutex.
class EmbeddedStorage final : public Storage {
public:
    EmbeddedStorage(std::string root, Db writer, Db reader, Fd lock)
        : m_root(std::move(root)),
          m_writer(std::move(writer)),
          m_reader(std::move(reader)),
          m_lock(std::move(lock)),
          m_hot(cache_file_slots(), UINT64_MAX, UINT64_MAX) {}

    Result<std::optional<std::string>> user_for_token(std::string_view token_sha256) override {
        // Declared before the statement, so it is destroyed after it: the statement is finalized
        // while the connection is still locked. The other methods rely on the same order.
        std::lock_guard guard(m_read_mutex);
        Statement q(m_reader.get(),
                    "SELECT name, sha256 FROM tokens WHERE sha256 = ? AND revoked_at IS NULL");
        q.bind(1, token_sha256);
        const int rc = q.step();
        if (rc == SQLITE_DONE) return std::optional<std::string>();
        if (rc != SQLITE_ROW) return fail("database: " + q.error());
        // The index found it; the comparison that decides is constant-time.
        if (!same_digest(q.text(1), token_sha256)) return std::optional<std::string>();
        return std::optional<std::string>(q.text(0));
    }

    Status add_token(std::string_view name, std::string_view token_sha256) override {
        std::lock_guard guard(m_write_mutex);
        Statement q(m_writer.get(), "INSERT INTO tokens(name, sha256, created_at) VALUES(?, ?, ?)");
        q.bind(1, name).bind(2, token_sha256).bind(3, now_seconds());
        const int rc = q.step();
        if (rc == SQLITE_CONSTRAINT)
            return fail("a token named \"" + std::string(name) + "\" is already active; revoke it first");
        if (rc != SQLITE_DONE) return fail("database: " + q.error());
        return {};
    }

    Result<Revocation> revoke_token(std::string_view name) override {
        std::lock_guard guard(m_write_mutex);
        Statement q(m_writer.get(), "UPDATE tokens SET revoked_at = ? WHERE name = ? AND revoked_at IS NULL");
        q.bind(1, now_seconds()).bind(2, name);
        if (q.step() != SQLITE_DONE) return fail("database: " + q.error());
        // sqlite3_changes reports on the latest write of the connection, so it must be read before
        // the mutex is released.
        return sqlite3_changes(m_writer.get()) > 0 ? Revocation::Revoked : Revocation::NotFound;
    }

    Result<std::vector<TokenInfo>> list_tokens() override {
        std::lock_guard guard(m_read_mutex);
        // Images are counted by owner name, so a revoked token and a later one with the same name
        // show the same count.
        Statement q(
            m_reader.get(),
            "SELECT t.name, t.created_at, t.revoked_at, "
            "(SELECT count(*) FROM images i WHERE i.owner = t.name) FROM tokens t ORDER BY t.name, t.id");
        std::vector<TokenInfo> out;
        int rc;
        while ((rc = q.step()) == SQLITE_ROW) {
            TokenInfo t{q.text(0), q.integer(1), std::nullopt, static_cast<std::uint64_t>(q.integer(3))};
            // NULL reads as empty text, while a stored time has at least one digit.
            if (!q.text(2).empty()) t.revoked_at = q.integer(2);
            out.push_back(std::move(t));
        }
        if (rc != SQLITE_DONE) return fail("database: " + q.error());
        return out;
    }

    Result<std::unique_ptr<PendingUpload>> begin_upload(std::string_view key) override;

    // The last step of an upload whose file is complete and durable under its
    // final name: the record. Concurrent uploads are grouped: one caller at a
    // time inserts the records of all that are waiting in one transaction
    // (one WAL fsync), and each returns only once its own record is durable.
    // On failure its file goes again.
    Status commit_group(const ImageRecord& r, const std::string& shard, const std::string& final_path) {
        // Lives on this caller's stack and points at its arguments. That holds because the caller
        // does not leave the loop below until its job is done.
        GroupJob job{&r, &shard, &final_path};
        std::unique_lock lock(m_group_mutex);
        m_group_queue.push_back(&job);
        // Whoever finds no leader becomes one. A job that is not done while nobody leads is still
        // in the queue, so the new leader's batch includes its own. If B and C arrive while A
        // commits, they wait, then one of them inserts both records while the other sleeps on.
        while (!job.done) {
            if (m_group_leader) {
                m_group_wake.wait(lock);
                continue;
            }
            m_group_leader = true;
            std::vector<GroupJob*> batch;
            batch.swap(m_group_queue);
            // Released during the database work, so that further uploads can queue up. They form
            // the next batch.
            lock.unlock();
            run_group(batch);
            lock.lock();
            // Set under the mutex and before leadership is given up. Otherwise a finished caller
            // could take the lead with its job already out of the queue.
            for (GroupJob* j : batch) j->done = true;
            m_group_leader = false;
            // Wakes all, because callers whose record is done and candidates for the next lead
            // wait on the same condition.
            m_group_wake.notify_all();
        }
        return std::move(job.result);
    }

    struct GroupJob {
        const ImageRecord* record;
        const std::string* shard;
        const std::string* final_path;
        Status result;
        bool done = false;
    };

    // Inserts the records of one batch and leaves the outcome in each job. Only the current leader
    // calls it, without m_group_mutex.
    void run_group(std::vector<GroupJob*>& batch) {
        std::vector<GroupJob*> ready(batch.begin(), batch.end());
        if (ready.empty()) return;
        std::lock_guard guard(m_write_mutex);
        // A single insert commits by itself, so it needs no explicit transaction. If BEGIN fails,
        // grouped is false and each insert likewise commits alone. IMMEDIATE takes the write lock
        // here, so a wait for another writer comes before the first insert.
        const bool grouped = ready.size() > 1 && exec(m_writer.get(), "BEGIN IMMEDIATE").ok();
        std::vector<GroupJob*> inserted;
        for (GroupJob* j : ready) {
            const ImageRecord& r = *j->record;
            Statement q(m_writer.get(),
                        "INSERT INTO images(key, owner, width, height, content_type, size, sha256, uploaded_at) "
                        "VALUES(?, ?, ?, ?, ?, ?, ?, ?)");
            q.bind(1, r.key).bind(2, r.owner).bind(3, std::int64_t{r.width}).bind(4, std::int64_t{r.height});
            q.bind(5, r.content_type)
                .bind(6, static_cast<std::int64_t>(r.size))
                .bind(7, r.sha256)
                .bind(8, r.uploaded_at);
            // A failed insert costs only its own upload: the file goes, the error stays in the
            // job, and the loop continues with the rest.
            if (q.step() != SQLITE_DONE) {
                j->result = fail("database: " + q.error());
                ::unlink(j->final_path->c_str());
                continue;
            }
            // Kept apart from the failed ones, so that a failing COMMIT changes the result only of
            // jobs that had succeeded until then.
            inserted.push_back(j);
        }
        if (grouped) {
            if (auto s = exec(m_writer.get(), "COMMIT"); !s) {
                (void)exec(m_writer.get(), "ROLLBACK");
                for (GroupJob* j : inserted) {
                    // The COMMIT covered the whole group, so none of its records can be reported
                    // as stored, and their files go as well.
                    j->result = fail(s.error());
                    ::unlink(j->final_path->c_str());
                }
            }
        }
    }

    std::string part_path(std::string_view key) const {
        return m_root + "/incoming/" + std::string(key) + ".part";
    }
    // Spreads the files over subfolders by the first two characters of the key: a key that starts
    // with "k3" lands in images/k3.
    std::string shard_dir(std::string_view key) const {
        return m_root + "/images/" + std::string(key.substr(0, 2));
    }
    std::string blob_path(std::string_view key, std::string_view content_type) const {
        return shard_dir(key) + "/" + stored_name(key, content_type);
    }

    Result<std::optional<ImagePage>> list_images(std::string_view owner,
                                                 std::optional<std::string_view> cursor,
                                                 std::size_t limit) override {
        // The cursor is the key of the last image of the previous page: one
        // of the caller's own, so it tells nothing about anyone else's.
        std::int64_t before = INT64_MAX;
        // Held over both queries, so the cursor lookup and the page use the connection without
        // another reader in between.
        std::lock_guard guard(m_read_mutex);
        if (cursor) {
            // A malformed cursor, an unknown key and another owner's key all give the same empty
            // optional, which differs from a page with no items.
            if (!is_image_key(*cursor)) return std::optional<ImagePage>();
            Statement at(m_reader.get(), "SELECT id FROM images WHERE key = ? AND owner = ?");
            at.bind(1, *cursor).bind(2, owner);
            const int rc = at.step();
            if (rc == SQLITE_DONE) return std::optional<ImagePage>();
            if (rc != SQLITE_ROW) return fail("database: " + at.error());
            before = at.integer(0);
        }
        Statement q(m_reader.get(),
                    "SELECT id, key, width, height, content_type, size, sha256, uploaded_at FROM images "
                    "WHERE owner = ? AND id < ? ORDER BY id DESC LIMIT ?");
        // Asks for one row more than fits, to learn whether another page exists. With limit 2 and
        // ids 9, 7 and 4, the page holds 9 and 7, the third row sets the cursor to the key of 7,
        // and the next call starts below 7 and finds 4.
        q.bind(1, owner).bind(2, before).bind(3, static_cast<std::int64_t>(limit) + 1);
        ImagePage page;
        int rc;
        while ((rc = q.step()) == SQLITE_ROW) {
            if (page.items.size() == limit) {
                page.cursor = page.items.back().key;
                break;
            }
            page.items.push_back(
                ImageRecord{q.text(1), std::string(owner), static_cast<std::uint32_t>(q.integer(2)),
                            static_cast<std::uint32_t>(q.integer(3)), q.text(4),
                            static_cast<std::uint64_t>(q.integer(5)), q.text(6), q.integer(7)});
        }
        // SQLITE_ROW is a normal end here too: the loop breaks on the extra row without stepping
        // past it.
        if (rc != SQLITE_DONE && rc != SQLITE_ROW) return fail("database: " + q.error());
        return std::optional<ImagePage>(std::move(page));
    }

    Result<Removal> remove_image(std::string_view owner, std::string_view key) override {
        // Saved from the record because the file name depends on it, and the record is gone by the
        // time the file is removed.
        std::string content_type;
        {
            // Held over the lookup and the delete, so the owner that was checked is still the
            // owner when the row goes.
            std::lock_guard guard(m_write_mutex);
            Statement find(m_writer.get(), "SELECT owner, content_type FROM images WHERE key = ?");
            find.bind(1, key);
            const int rc = find.step();
            if (rc == SQLITE_DONE) return Removal::NotFound;
            if (rc != SQLITE_ROW) return fail("database: " + find.error());
            if (find.text(0) != owner) return Removal::NotOwner;
            content_type = find.text(1);
            Statement drop(m_writer.get(), "DELETE FROM images WHERE key = ? AND owner = ?");
            drop.bind(1, key).bind(2, owner);
            if (drop.step() != SQLITE_DONE) return fail("database: " + drop.error());
        }
        // From here find_hot no longer offers the image. An answer that already holds the blob can
        // finish, since an open file stays readable after its name is removed.
        m_hot.invalidate(std::string(key));
        // The record went first: a crash now leaves an orphan file that the
        // next start sweeps, never a record without its file.
        ::unlink(blob_path(key, content_type).c_str());
        return Removal::Removed;
    }

    Result<std::optional<StoredImage>> read_image(std::string_view key) override {
        // Taken before the record is read and handed to put at the end, so the cache entry carries
        // the generation from before the lookup and not one from after a removal.
        const std::uint64_t generation = m_hot.generation();
        StoredImage image;
        {
            std::lock_guard guard(m_read_mutex);
            Statement q(m_reader.get(),
                        "SELECT owner, width, height, content_type, size, sha256, uploaded_at FROM images "
                        "WHERE key = ?");
            q.bind(1, key);
            const int rc = q.step();
            if (rc == SQLITE_DONE) return std::optional<StoredImage>();
            if (rc != SQLITE_ROW) return fail("database: " + q.error());
            image.record = ImageRecord{std::string(key),
                                       q.text(0),
                                       static_cast<std::uint32_t>(q.integer(1)),
                                       static_cast<std::uint32_t>(q.integer(2)),
                                       q.text(3),
                                       static_cast<std::uint64_t>(q.integer(4)),
                                       q.text(5),
                                       q.integer(6)};
        }
        const std::string path = blob_path(key, image.record.content_type);
        Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        // Deleted between the lookup and the open.
        if (!fd && errno == ENOENT) return std::optional<StoredImage>();
        if (!fd) return fail(errno_text("open " + path));
        struct stat st {};
        // Compares the file with its record before anything is sent, so a truncated file gives an
        // error and not a short answer.
        if (::fstat(fd.get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != image.record.size)
            return fail("the file of image " + std::string(key) + " does not have its recorded size");
        // Kept open, not read: the answer goes out with sendfile from the page cache.
        image.blob = std::make_shared<FileBlob>(std::move(fd), image.record.size);
        // Hot images keep their file open and are answered without a query.
        m_hot.put(image.record.key, std::make_shared<const StoredImage>(image), 1, generation);
        return std::optional<StoredImage>(std::move(image));
    }

    // Covers both halves of the storage: a query that must return a row, then the folders. The
    // query's lock is released before the file system is asked.
    Status check_health() override {
        {
            std::lock_guard guard(m_read_mutex);
            Statement q(m_reader.get(), "SELECT 1");
            if (q.step() != SQLITE_ROW) return fail("database: " + q.error());
        }
        return writable_folders({m_root + "/incoming", m_root + "/images", m_root});
    }

    // Only this process changes the data, so what it read stays true until
    // it deletes it itself.
    std::shared_ptr<const StoredImage> find_hot(const std::string& key) override {
        auto hit = m_hot.find(key);
        return hit ? *hit : nullptr;
    }

    // Run once before serving, with the folder locked: removes partial files
    // and files whose record never got written.
    Status sweep() {
        const std::string incoming = m_root + "/incoming";
        if (Dir d{::opendir(incoming.c_str())}) {
            while (dirent* e = ::readdir(d.get()))
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                    ::unlink((incoming + "/" + e->d_name).c_str());
        }
        // The file name each record points at.
        std::set<std::string> known;
        {
            std::lock_guard guard(m_read_mutex);
            Statement q(m_reader.get(), "SELECT key, content_type FROM images");
            int rc;
            while ((rc = q.step()) == SQLITE_ROW) known.insert(stored_name(q.text(0), q.text(1)));
            // Must come before any image file is removed: with a partly filled set, files that do
            // have a record would look like strays.
            if (rc != SQLITE_DONE) return fail("database: " + q.error());
        }
        const std::string images = m_root + "/images";
        const Dir top{::opendir(images.c_str())};
        // With no images folder there is nothing to sweep, so this counts as success. A shard that
        // cannot be opened is skipped in the same way.
        if (!top) return {};
        while (dirent* shard = ::readdir(top.get())) {
            if (shard->d_name[0] == '.') continue;
            const std::string dir = images + "/" + shard->d_name;
            const Dir d{::opendir(dir.c_str())};
            if (!d) continue;
            while (dirent* e = ::readdir(d.get())) {
                const std::string name = e->d_name;
                if (name == "." || name == "..") continue;
                // The full name has to match, as stored_name builds it from key and content type,
                // so a file under a known key but another name is removed too.
                if (known.count(name) == 0) ::unlink((dir + "/" + name).c_str());
            }
        }
        return {};
    }

private:
    std::string m_root;
    std::mutex m_write_mutex;
    std::mutex m_read_mutex;
    std::mutex m_group_mutex;
    std::condition_variable m_group_wake;
    std::vector<GroupJob*> m_group_queue;
    bool m_group_leader = false;
    Db m_writer;
    Db m_reader;
    // Holds the lock on serve.lock for the life of the storage. It is empty when the storage was
    // not opened for serving.
    Fd m_lock;
    // Its budget counts files, not bytes: read_image puts each entry with a weight of 1, because
    // an entry costs an open descriptor and not the image's memory.
    LruCache<std::shared_ptr<const StoredImage>> m_hot;
};

// Received into incoming/KEY.part; commit fsyncs it, renames it into
// images/, fsyncs that folder, and only then writes the record.
class EmbeddedUpload final : public PendingUpload {
public:
    // m_part is built from m_key, which works because m_key is declared first and members are
    // initialized in that order.
    EmbeddedUpload(EmbeddedStorage& storage, std::string key, Fd fd)
        : m_storage(storage), m_key(std::move(key)), m_part(storage.part_path(m_key)), m_fd(std::move(fd)) {}
    EmbeddedUpload(const EmbeddedUpload&) = delete;
    EmbeddedUpload& operator=(const EmbeddedUpload&) = delete;
    // An upload dropped before its rename takes its partial file with it. After the rename that
    // name no longer exists, and the later steps clean up the final one.
    ~EmbeddedUpload() override {
        if (!m_committed) ::unlink(m_part.c_str());
    }

    // write may take less than it was given: of 100 bytes it might store 60, and the loop goes on
    // with the other 40. m_size grows only by what was written, so it matches the file even after
    // a failure partway.
    Status append(std::string_view chunk) override {
        while (!chunk.empty()) {
            const ssize_t n = ::write(m_fd.get(), chunk.data(), chunk.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return fail(errno_text("write " + m_part));
            chunk.remove_prefix(static_cast<std::size_t>(n));
            m_size += static_cast<std::size_t>(n);
        }
        return {};
    }

    // Maps the bytes appended so far, which is why begin_upload opens the file for reading as well
    // as writing.
    Result<std::shared_ptr<const Blob>> received() override { return map_file(m_fd.get(), m_size, m_part); }

    // The order of the steps matters. The data is synced before the rename, so the final name does
    // not point at contents that are still only in memory.
    Status commit(const ImageRecord& record) override {
        // Each upload's own data on its own thread (the journal batches these).
        if (::fdatasync(m_fd.get()) != 0) return fail(errno_text("fsync " + m_part));
        const std::string shard = m_storage.shard_dir(m_key);
        const std::string final_path = m_storage.blob_path(m_key, record.content_type);
        if (auto s = make_dir(shard); !s) return s;
        if (::rename(m_part.c_str(), final_path.c_str()) != 0)
            return fail(errno_text("rename to " + final_path));
        // Set right after the rename, although the record is still to come: the partial file is
        // gone, and from here a failure removes final_path instead.
        m_committed = true;
        // The file must be durable under its name before a record points at
        // it: each upload fsyncs its own folder, in parallel with the others.
        if (auto s = fsync_dir(shard); !s) {
            ::unlink(final_path.c_str());
            return s;
        }
        return m_storage.commit_group(record, shard, final_path);
    }

private:
    EmbeddedStorage& m_storage;
    std::string m_key;
    std::string m_part;
    Fd m_fd;
    std::size_t m_size = 0;
    bool m_committed = false;
};

// O_EXCL makes a second upload under the same key fail, so two uploads cannot write into one
// partial file. It is defined down here because it needs the complete EmbeddedUpload.
Result<std::unique_ptr<PendingUpload>> EmbeddedStorage::begin_upload(std::string_view key) {
    const std::string part = part_path(key);
    Fd fd(::open(part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0640));
    if (!fd) return fail(errno_text("create " + part));
    return std::unique_ptr<PendingUpload>(
        std::make_unique<EmbeddedUpload>(*this, std::string(key), std::move(fd)));
}

}  // namespace

Result<std::unique_ptr<Storage>> open_embedded_storage(const std::string& data_dir, StorageUse use) {
    // The parent comes first, since make_dir creates one level at a time.
    for (const std::string& dir : {data_dir, data_dir + "/incoming", data_dir + "/images"})
        if (auto s = make_dir(dir); !s) return std::move(s).take_error();
    Fd lock;
    // Only serving takes the lock, so other uses can open the same folder beside a running server.
    // The system drops the lock when the descriptor closes, even after a crash, so a leftover
    // serve.lock file blocks nobody.
    if (use == StorageUse::Serve) {
        lock = Fd(::open((data_dir + "/serve.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640));
        if (!lock) return fail(errno_text("open " + data_dir + "/serve.lock"));
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0)
            return fail("another vorel-host is already serving " + data_dir);
    }
    auto writer = open_db(data_dir + "/vorel-host.sqlite3");
    if (!writer) return std::move(writer).take_error();
    if (auto s = exec(writer->get(), kSchema); !s) return std::move(s).take_error();
    // A second connection to the same file: in WAL mode, reads can go on while the writer commits.
    // It is opened after the schema exists, so its queries find their tables.
    auto reader = open_db(data_dir + "/vorel-host.sqlite3");
    if (!reader) return std::move(reader).take_error();
    auto storage =
        std::make_unique<EmbeddedStorage>(data_dir, std::move(*writer), std::move(*reader), std::move(lock));
    // The sweep deletes every partial file, so it runs only under the lock. In any other use it
    // could remove uploads that a running server is still receiving.
    if (use == StorageUse::Serve)
        if (auto s = storage->sweep(); !s) return std::move(s).take_error();
    return std::unique_ptr<Storage>(std::move(storage));
}

}  // namespace vorel::host
