/*
 * Stores tokens and image records in PostgreSQL through libpq. Opening the store runs the schema
 * first, on a connection without prepared statements; after that a record operation hands text
 * parameters to run(), which takes a pooled connection, sends one prepared statement, waits for
 * the answer under a deadline and returns the connection. The pool of idle connections, behind a
 * mutex, is the state that calling threads share. The deletion watch is a thread with a connection
 * outside the pool that turns the trigger's notifications into callbacks; it borrows the store's
 * connect() and wait_result(), so the store must outlive it. The sweep lock belongs to one
 * database session and is therefore taken and released on the same connection.
 */
#include "postgres_records.hpp"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <charconv>
#include <cmath>
#include <ctime>
#include <mutex>
#include <thread>

#include "fd.hpp"

#include "secrets.hpp"

namespace vorel::host {
namespace {

// Advisory lock numbers of this program ("vorel" and a purpose).
constexpr const char* kSchemaLock = "7600829773001";
// Must differ from the schema lock: single-key advisory locks share one number space per database,
// so an equal number would make a starting instance wait for a running sweep.
constexpr const char* kSweepLock = "7600829773002";

// Runs in full at every start, so its statements must tolerate objects that exist already. IF NOT
// EXISTS does not alter a table, so a changed column would need a statement of its own. The
// partial index makes a token name unique only while active: a revoked row stays and its name can
// be used again, whereas a sha256 stays taken for good.
constexpr const char* kSchema = R"sql(
SET client_min_messages = warning;
CREATE TABLE IF NOT EXISTS tokens(
  id BIGSERIAL PRIMARY KEY,
  name TEXT NOT NULL,
  sha256 TEXT NOT NULL UNIQUE,
  created_at BIGINT NOT NULL,
  revoked_at BIGINT);
CREATE UNIQUE INDEX IF NOT EXISTS tokens_active_name ON tokens(name) WHERE revoked_at IS NULL;
CREATE TABLE IF NOT EXISTS images(
  id BIGSERIAL PRIMARY KEY,
  key TEXT NOT NULL UNIQUE,
  owner TEXT NOT NULL,
  width INTEGER NOT NULL,
  height INTEGER NOT NULL,
  content_type TEXT NOT NULL,
  size BIGINT NOT NULL,
  sha256 TEXT NOT NULL,
  uploaded_at BIGINT NOT NULL);
CREATE INDEX IF NOT EXISTS images_by_owner ON images(owner, id);
-- Every instance may hold a deleted image in memory: each deletion is
-- announced at its commit, however it was made.
CREATE OR REPLACE FUNCTION vorel_image_deleted() RETURNS trigger LANGUAGE plpgsql AS $f$
BEGIN
  PERFORM pg_notify('vorel_image_deleted', OLD.key);
  RETURN NULL;
END $f$;
DO $d$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_trigger WHERE tgname = 'images_deleted' AND tgrelid = 'images'::regclass) THEN
    CREATE TRIGGER images_deleted AFTER DELETE ON images FOR EACH ROW EXECUTE FUNCTION vorel_image_deleted();
  END IF;
END $d$;
)sql";

// SQLSTATE of a statement that broke a UNIQUE constraint.
constexpr std::string_view kUniqueViolation = "23505";

// The channel must be spelled as in the trigger function's pg_notify call; with two different
// names the watch would listen without hearing anything.
constexpr const char* kListenDeletions = "LISTEN vorel_image_deleted";

// The name is what run() is called with, and it exists on the server separately for each
// connection that prepared it.
struct Prepared {
    const char* name;
    const char* sql;
};
// A pooled connection prepares the whole table when it is made, so a mistake in one statement
// makes connect() fail, not just the method that uses it. The methods read columns by number, so a
// changed SELECT list must be matched there.
constexpr Prepared kStatements[] = {
    {"user_for_token", "SELECT name, sha256 FROM tokens WHERE sha256 = $1 AND revoked_at IS NULL"},
    {"add_token", "INSERT INTO tokens(name, sha256, created_at) VALUES($1, $2, $3)"},
    {"revoke_token", "UPDATE tokens SET revoked_at = $1 WHERE name = $2 AND revoked_at IS NULL"},
    {"list_tokens",
     "SELECT t.name, t.created_at, t.revoked_at, (SELECT count(*) FROM images i WHERE i.owner = t.name) "
     "FROM tokens t ORDER BY t.name, t.id"},
    {"insert_image",
     "INSERT INTO images(key, owner, width, height, content_type, size, sha256, uploaded_at) "
     "VALUES($1, $2, $3, $4, $5, $6, $7, $8)"},
    {"list_images",
     "SELECT id, key, width, height, content_type, size, sha256, uploaded_at FROM images "
     "WHERE owner = $1 AND id < $2 ORDER BY id DESC LIMIT $3"},
    {"cursor_id", "SELECT id FROM images WHERE key = $1 AND owner = $2"},
    {"delete_image", "DELETE FROM images WHERE key = $1 AND owner = $2 RETURNING content_type"},
    {"image_owner", "SELECT owner FROM images WHERE key = $1"},
    {"find_image",
     "SELECT owner, width, height, content_type, size, sha256, uploaded_at FROM images WHERE key = $1"},
    {"existing", "SELECT key FROM images WHERE key = ANY($1::text[])"},
    {"health", "SELECT 1"},
};

// Closing the connection also ends its server session, so dropping a Conn is enough to roll back
// an open transaction and free session locks.
struct ConnCloser {
    void operator()(PGconn* c) const { PQfinish(c); }
};
using Conn = std::unique_ptr<PGconn, ConnCloser>;

// Text from PQgetvalue lies inside the result, so it must be copied out before the Rows that owns
// it goes away.
struct ResultClearer {
    void operator()(PGresult* r) const { PQclear(r); }
};
using Rows = std::unique_ptr<PGresult, ResultClearer>;

// The payload shares the allocation of the PGnotify, so n->extra can be read only while its
// Notification lives.
struct NotifyFreer {
    void operator()(PGnotify* n) const { PQfreemem(n); }
};
using Notification = std::unique_ptr<PGnotify, NotifyFreer>;

// Reads the connection's latest error, so it must be called before anything else uses that
// connection. libpq ends its messages with a newline, which would break up the message built here.
std::string conn_error(PGconn* c) {
    std::string text = PQerrorMessage(c);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return "database: " + text;
}

// The SQLSTATE of a failed statement's result; empty for a success.
std::string_view sql_state(const PGresult* r) {
    // Null when the result carries no such field, as for a success. The view points into the
    // result and must not outlive it.
    const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    return state != nullptr ? state : "";
}

// libpq gives a SQL NULL as an empty text, which leaves n at 0. Where NULL has a meaning of its
// own, the caller must test PQgetisnull first.
std::int64_t as_int(PGresult* r, int row, int column) {
    const char* v = PQgetvalue(r, row, column);
    std::int64_t n = 0;
    std::from_chars(v, v + PQgetlength(r, row, column), n);
    return n;
}

// A copy, so it outlives the result. A NULL column comes out as an empty string.
std::string as_text(PGresult* r, int row, int column) {
    return std::string(PQgetvalue(r, row, column), static_cast<std::size_t>(PQgetlength(r, row, column)));
}

// Unix seconds by this host's clock, not the database server's; created_at and revoked_at are
// stored in this unit.
std::int64_t now_seconds() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

// Several threads may call one instance. A connection belongs to a single caller from take() until
// give_back(), so the mutex has to cover the idle list and not the queries.
class PgRecords final : public PostgresRecords {
public:
    // Does not connect: the first connection is made by create_schema(), later ones when take()
    // finds the pool empty.
    PgRecords(std::string conninfo, double timeout) : m_conninfo(std::move(conninfo)), m_timeout(timeout) {}

    // `name`, if given, names the connection in pg_stat_activity.
    Result<Conn> connect(bool prepare = true, const char* name = nullptr) {
        // The caller's connection string first; then the timeouts, which win.
        const std::string connect_timeout = std::to_string(std::max(2L, std::lround(std::ceil(m_timeout))));
        // The connect timeout is rounded up to whole seconds and is at least 2: 0.5 gives 2 and
        // 2.3 gives 3. A 0 would make libpq wait without limit.
        const char* keys[] = {"dbname",         "connect_timeout",     "keepalives",
                              "keepalives_idle", "keepalives_interval", "keepalives_count",
                              "application_name", nullptr};
        // Entries pair with keys by position. With these keepalives a silent peer is probed after
        // 30 s and then every 10 s, and 3 missed probes end the connection, about 60 s in all.
        const char* values[] = {m_conninfo.c_str(), connect_timeout.c_str(), "1", "30", "10", "3", name, nullptr};
        // Without a name, the list ends before application_name.
        if (name == nullptr) keys[6] = nullptr;
        // The final 1 makes libpq expand dbname as a whole connection string; with 0 the text
        // would be taken for a plain database name.
        Conn c(PQconnectdbParams(keys, values, 1));
        if (!c) return fail("database: out of memory");
        // A failed attempt still returns an object, which holds the error text, so null alone does
        // not show failure.
        if (PQstatus(c.get()) != CONNECTION_OK) return fail(conn_error(c.get()));
        // Set here, not in `options`, which the caller's connection string may use.
        const std::string timeout = "SET statement_timeout = " + std::to_string(std::lround(m_timeout * 1000));
        // The setting is in milliseconds: a timeout of 5 sends 5000. It makes the server cancel a
        // slow statement itself, while wait_result() only stops waiting for it.
        if (!PQsendQuery(c.get(), timeout.c_str())) return fail(conn_error(c.get()));
        if (auto r = wait_result(c.get()); !r) return std::move(r).take_error();
        // Schema creation and the deletion watch stop here, as neither uses a statement of
        // kStatements.
        if (!prepare) return c;
        for (const Prepared& p : kStatements) {
            // libpq accepts no new command until the previous one's results are read to the end,
            // which wait_result() does; so the statements go out one by one.
            if (!PQsendPrepare(c.get(), p.name, p.sql, 0, nullptr)) return fail(conn_error(c.get()));
            auto r = wait_result(c.get());
            if (!r) return std::move(r).take_error();
            // A statement the server rejected still arrives as a result, so its status must be
            // tested. A connection without its full set must not reach the pool, where run() would
            // fail on the missing name.
            if (PQresultStatus(r->get()) != PGRES_COMMAND_OK) return fail(conn_error(c.get()));
        }
        return c;
    }

    // Takes the connection given back last, and makes a new one only when none is left.
    Result<Conn> take() {
        {
            std::lock_guard guard(m_mutex);
            while (!m_idle.empty()) {
                Conn c = std::move(m_idle.back());
                m_idle.pop_back();
                // PQstatus tells what libpq last noticed and asks the server nothing, so a
                // connection that was dropped while idle can still pass. Ones known to be broken
                // are closed as c goes out of scope.
                if (PQstatus(c.get()) == CONNECTION_OK) return c;
            }
        }
        // The guard's block has ended, so a slow connection attempt does not keep other threads
        // from the pool.
        return connect();
    }

    // Only a working connection with no open transaction and no query under way is kept. Any other
    // is closed here, as is one that finds 64 already idle.
    void give_back(Conn c) {
        if (PQstatus(c.get()) != CONNECTION_OK || PQtransactionStatus(c.get()) != PQTRANS_IDLE) return;
        std::lock_guard guard(m_mutex);
        if (m_idle.size() < 64) m_idle.push_back(std::move(c));
    }

    // The result of the query just sent, waiting at most the store timeout: a
    // server that stopped answering must not hold the request (nor the thread).
    Result<Rows> wait_result(PGconn* c) {
        // One deadline for the whole answer, not one per read, so a server that sends a little at
        // a time cannot stretch the wait. The steady clock keeps it free of changes to the system
        // time.
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::milliseconds(static_cast<long>(m_timeout * 1000));
        Rows last;
        // PQgetResult must be called until it gives null before the connection takes another
        // command. The last result is kept, and a statement the server rejected counts as one too.
        while (true) {
            // While PQisBusy is true, PQgetResult would block without a time limit, so input is
            // awaited here with poll.
            while (PQisBusy(c)) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count();
                pollfd p{PQsocket(c), POLLIN, 0};
                // An interrupted poll returns -1 and goes on to PQconsumeInput, after which the
                // loop works out the remaining time anew.
                if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) == 0)
                    return fail("database: no answer within " + std::to_string(std::lround(m_timeout)) +
                                " s (PostgreSQL is not answering)");
                if (!PQconsumeInput(c)) return fail(conn_error(c));
            }
            PGresult* r = PQgetResult(c);
            if (r == nullptr) break;
            last.reset(r);
        }
        if (!last) return fail(conn_error(c));
        return last;
    }

    // One prepared statement. A connection the server dropped (a restart, an
    // idle timeout) is replaced once before the error counts. A failure whose
    // SQLSTATE is `expected` comes back as rows, for the caller to tell apart
    // by its code (sql_state).
    Result<Rows> run(const char* statement, const std::vector<std::string>& params,
                     std::string_view expected = {}) {
        // Pointers into the strings of params, in the order of $1, $2 and so on.
        std::vector<const char*> values;
        values.reserve(params.size());
        for (const std::string& p : params) values.push_back(p.c_str());
        // At most two passes: only attempt 0 can reach a continue, and attempt 1 returns on every
        // path.
        for (int attempt = 0;; ++attempt) {
            auto conn = take();
            if (!conn) return std::move(conn).take_error();
            // The null lengths and formats mark the parameters as text, and the final 0 asks for
            // text results, which as_int() and as_text() rely on.
            if (!PQsendQueryPrepared(conn->get(), statement, static_cast<int>(values.size()), values.data(), nullptr,
                                     nullptr, 0)) {
                // The failed connection is closed as this pass ends, since it was not given back.
                if (attempt == 0) continue;
                return fail(conn_error(conn->get()));
            }
            auto waited = wait_result(conn->get());
            // Timed out: the connection is dropped with its unfinished query.
            if (!waited) return std::move(waited).take_error();
            Rows r = std::move(*waited);
            const auto status = PQresultStatus(r.get());
            // COMMAND_OK is a statement without rows, TUPLES_OK one that can return rows, even if
            // it found none.
            if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
                give_back(std::move(*conn));
                return r;
            }
            if (PQstatus(conn->get()) != CONNECTION_OK && attempt == 0) continue;
            // A single statement outside a transaction block is undone by its own failure, so the
            // connection is idle again and can go back to the pool.
            if (!expected.empty() && r && sql_state(r.get()) == expected) {
                give_back(std::move(*conn));
                return r;
            }
            // The message must be read before give_back(): afterwards another thread may be using
            // the connection.
            Error e = fail(conn_error(conn->get()));
            give_back(std::move(*conn));
            return e;
        }
    }

    // On a connection of its own: the pooled ones prepare statements on
    // tables that may not exist yet.
    Status create_schema() {
        auto conn = connect(false);
        if (!conn) return std::move(conn).take_error();
        // One transaction, with a lock that ends at its commit: a session-level
        // unlock would come before the commit, and the next instance would
        // not yet see the tables it must not create again.
        const std::string sql =
            std::string("BEGIN; SELECT pg_advisory_xact_lock(") + kSchemaLock + ");" + kSchema + "COMMIT;";
        // PQexec accepts several statements in one string, which a prepared statement does not. It
        // stops at the first failure and returns the last result, so COMMAND_OK means that the
        // COMMIT was reached. After a failure, closing the connection rolls the transaction back.
        Rows r(PQexec(conn->get(), sql.c_str()));
        if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) return fail(conn_error(conn->get()));
        return {};
    }

    // An empty optional means that no active token has this digest; an error means that the
    // database could not tell. Callers must keep the two apart.
    Result<std::optional<std::string>> user_for_token(std::string_view token_sha256) override {
        auto r = run("user_for_token", {std::string(token_sha256)});
        if (!r) return std::move(r).take_error();
        if (PQntuples(r->get()) == 0) return std::optional<std::string>();
        // The digest in the row is compared again with the one asked for, and a difference counts
        // as an unknown token, not as an error.
        if (!same_digest(as_text(r->get(), 0, 1), token_sha256)) return std::optional<std::string>();
        return std::optional<std::string>(as_text(r->get(), 0, 0));
    }

    // There is no lookup for the name beforehand: two instances adding the same name at once would
    // both find it free. The unique index lets only one insert through.
    Status add_token(std::string_view name, std::string_view token_sha256) override {
        auto r =
            run("add_token", {std::string(name), std::string(token_sha256), std::to_string(now_seconds())},
                kUniqueViolation);
        if (!r) return std::move(r).take_error();
        // run() was told to expect this code, so the refused insert arrives here as rows and not
        // as an error.
        if (sql_state(r->get()) == kUniqueViolation)
            return fail("a token named \"" + std::string(name) + "\" is already active; revoke it first");
        return {};
    }

    // The row is kept with its time of revocation. Revoking the same name again matches no active
    // row and gives NotFound.
    Result<Revocation> revoke_token(std::string_view name) override {
        auto r = run("revoke_token", {std::to_string(now_seconds()), std::string(name)});
        if (!r) return std::move(r).take_error();
        // PQcmdTuples gives the number of changed rows as text. It is 0 or 1, as the partial index
        // allows one active row per name.
        return std::string_view(PQcmdTuples(r->get())) == "0" ? Revocation::NotFound : Revocation::Revoked;
    }

    // Revoked tokens are listed too, so a name can appear more than once. Images are counted by
    // owner name: a revoked and an active token of one name with 3 images both show 3.
    Result<std::vector<TokenInfo>> list_tokens() override {
        auto r = run("list_tokens", {});
        if (!r) return std::move(r).take_error();
        std::vector<TokenInfo> out;
        for (int i = 0; i < PQntuples(r->get()); ++i) {
            TokenInfo t{as_text(r->get(), i, 0), as_int(r->get(), i, 1), std::nullopt,
                        static_cast<std::uint64_t>(as_int(r->get(), i, 3))};
            // as_int() would turn NULL into 0, and an active token would look revoked in 1970.
            if (!PQgetisnull(r->get(), i, 2)) t.revoked_at = as_int(r->get(), i, 2);
            out.push_back(std::move(t));
        }
        return out;
    }

    // The values must follow the column order of insert_image. No failure is expected here, so a
    // key that exists already is returned as an error.
    Status insert_image(const ImageRecord& x) override {
        auto r = run("insert_image",
                     {x.key, x.owner, std::to_string(x.width), std::to_string(x.height), x.content_type,
                      std::to_string(x.size), x.sha256, std::to_string(x.uploaded_at)});
        if (!r) return std::move(r).take_error();
        return {};
    }

    // Pages run from the newest id down. An empty optional means that the cursor is not valid; an
    // owner without images gets a page without items.
    Result<std::optional<ImagePage>> list_images(std::string_view owner,
                                                 std::optional<std::string_view> cursor,
                                                 std::size_t limit) override {
        // The cursor is the key of the last image of the previous page: one
        // of the caller's own, so it tells nothing about anyone else's.
        std::int64_t before = INT64_MAX;
        if (cursor) {
            // A malformed cursor is turned down without asking the database.
            if (!is_image_key(*cursor)) return std::optional<ImagePage>();
            auto at = run("cursor_id", {std::string(*cursor), std::string(owner)});
            if (!at) return std::move(at).take_error();
            if (PQntuples(at->get()) == 0) return std::optional<ImagePage>();
            // The next page holds ids below this one. The cursor's record must still exist to give
            // its id, so a cursor ends with its image.
            before = as_int(at->get(), 0, 0);
        }
        // One row more than asked for shows whether another page follows. With limit 2 and ids 9,
        // 7, 4, three rows come back, 9 and 7 are returned and the cursor is the key of 7; the
        // next call finds 4 alone and sets no cursor.
        auto r = run("list_images", {std::string(owner), std::to_string(before), std::to_string(limit + 1)});
        if (!r) return std::move(r).take_error();
        PGresult* rows = r->get();
        ImagePage page;
        const int n = PQntuples(rows);
        for (int i = 0; i < n; ++i) {
            if (page.items.size() == limit) {
                page.cursor = page.items.back().key;
                break;
            }
            // Column 0 is the id, which the record does not carry, so reading starts at 1. The
            // owner is not selected, as the query already filters by it.
            page.items.push_back(ImageRecord{
                as_text(rows, i, 1), std::string(owner), static_cast<std::uint32_t>(as_int(rows, i, 2)),
                static_cast<std::uint32_t>(as_int(rows, i, 3)), as_text(rows, i, 4),
                static_cast<std::uint64_t>(as_int(rows, i, 5)), as_text(rows, i, 6), as_int(rows, i, 7)});
        }
        return std::optional<ImagePage>(std::move(page));
    }

    // Ownership is tested inside the DELETE itself, so nothing can change between the test and the
    // removal.
    Result<Removed> remove_image(std::string_view owner, std::string_view key) override {
        auto r = run("delete_image", {std::string(key), std::string(owner)});
        if (!r) return std::move(r).take_error();
        if (PQntuples(r->get()) > 0) return Removed{Removal::Removed, as_text(r->get(), 0, 0)};
        // Asked only to explain why no row was deleted. If another instance removes the image in
        // between, the answer is NotFound, which is true by then.
        auto who = run("image_owner", {std::string(key)});
        if (!who) return std::move(who).take_error();
        return Removed{PQntuples(who->get()) == 0 ? Removal::NotFound : Removal::NotOwner, {}};
    }

    // Any owner's image can be found here. The key is UNIQUE, so there is at most one row.
    Result<std::optional<ImageRecord>> find_image(std::string_view key) override {
        auto r = run("find_image", {std::string(key)});
        if (!r) return std::move(r).take_error();
        PGresult* rows = r->get();
        if (PQntuples(rows) == 0) return std::optional<ImageRecord>();
        return std::optional<ImageRecord>(ImageRecord{
            std::string(key), as_text(rows, 0, 0), static_cast<std::uint32_t>(as_int(rows, 0, 1)),
            static_cast<std::uint32_t>(as_int(rows, 0, 2)), as_text(rows, 0, 3),
            static_cast<std::uint64_t>(as_int(rows, 0, 4)), as_text(rows, 0, 5), as_int(rows, 0, 6)});
    }

    Result<std::vector<std::string>> existing(const std::vector<std::string>& keys) override {
        // Keys are checked base64url before they get here; quoted all the same.
        std::string array = "{";
        // Builds an array literal, so one prepared statement serves a list of any length: keys a
        // and b give {"a","b"}. No keys give {}, which matches no row.
        for (const std::string& k : keys) {
            if (array.size() > 1) array += ',';
            array += '"';
            for (char c : k) {
                if (c == '"' || c == '\\') array += '\\';
                array += c;
            }
            array += '"';
        }
        array += '}';
        auto r = run("existing", {array});
        if (!r) return std::move(r).take_error();
        std::vector<std::string> out;
        // The query sets no order, so the result need not follow the order of keys.
        for (int i = 0; i < PQntuples(r->get()); ++i) out.push_back(as_text(r->get(), i, 0));
        return out;
    }

    // Goes through the pool like any other statement, so it also fails when a connection is needed
    // and cannot be made or prepared.
    Status check_health() override {
        auto r = run("health", {});
        if (!r) return std::move(r).take_error();
        return {};
    }

    std::unique_ptr<DeletionWatch> watch_deletions(DeletionEvents events) override;

    Result<bool> with_sweep_lock(const std::function<Status()>& work) override {
        // The lock lives as long as this connection's session: a process that
        // dies while sweeping frees it.
        auto conn = take();
        if (!conn) return std::move(conn).take_error();
        const std::string lock = std::string("SELECT pg_try_advisory_lock(") + kSweepLock + ")";
        // Not sent through run(), which would give the connection back at once; the lock must stay
        // with a connection this method holds. The try form returns immediately instead of waiting
        // for the holder.
        Rows r(PQexec(conn->get(), lock.c_str()));
        if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return fail(conn_error(conn->get()));
        // In text format a boolean is t or f. On f nothing was locked, so the connection can go
        // straight back.
        if (std::string_view(PQgetvalue(r.get(), 0, 0)) != "t") {
            give_back(std::move(*conn));
            return false;
        }
        // The connection stays out of the pool meanwhile, so queries made by the work run on
        // others. If the work throws, conn is closed on the way out and the lock ends with its
        // session.
        Status done = work();
        const std::string unlock = std::string("SELECT pg_advisory_unlock(") + kSweepLock + ")";
        // Must come before give_back(): a pooled connection keeps its session, and the lock with
        // it.
        Rows u(PQexec(conn->get(), unlock.c_str()));
        give_back(std::move(*conn));
        // The outcome of the work is reported only now, so that a failed sweep gives up the lock
        // as well.
        if (!done) return std::move(done).take_error();
        return true;
    }

private:
    std::string m_conninfo;
    // In seconds. Limits connecting, the server's statements and the wait for an answer.
    double m_timeout;
    // Guards m_idle alone and is not held while connecting or waiting for an answer.
    std::mutex m_mutex;
    // Used as a stack of at most 64 connections, each outside a transaction when it was put in.
    std::vector<Conn> m_idle;
};

// The callbacks run on the watch's own thread. The watch must not be destroyed from inside one,
// since the destructor joins that thread.
class PgDeletionWatch final : public DeletionWatch {
public:
    PgDeletionWatch(PgRecords& records, DeletionEvents events)
        : m_records(records), m_events(std::move(events)), m_stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        // Started in the body, when the members that run() uses are built.
        m_thread = std::thread([this] { run(); });
    }
    // The thread holds a pointer to this object, so it must stay where it is.
    PgDeletionWatch(const PgDeletionWatch&) = delete;
    PgDeletionWatch& operator=(const PgDeletionWatch&) = delete;
    // The write makes m_stop readable, which wakes either poll. A connection attempt under way is
    // finished first, so the join can take that long.
    ~PgDeletionWatch() override {
        const std::uint64_t one = 1;
        (void)!::write(m_stop.get(), &one, sizeof one);
        m_thread.join();
    }

private:
    // Also the pause before connecting again after a failure or a loss.
    static constexpr std::chrono::seconds kPingEvery{1};
    static constexpr std::chrono::seconds kPingAnswer{2};

    void run() {
        std::chrono::milliseconds pause{0};
        // The first pause is 0, so the watch connects at once; each later pass waits a second,
        // which spares a server that is down a stream of attempts.
        for (; !stop_within(pause); pause = kPingEvery) {
            // Not from the pool: LISTEN belongs to the session, and a pooled connection would go
            // on collecting notifications for whoever took it next.
            auto conn = m_records.connect(false, "vorel-host deletions");
            if (!conn) continue;
            if (!PQsendQuery(conn->get(), kListenDeletions)) continue;
            auto r = m_records.wait_result(conn->get());
            if (!r || PQresultStatus(r->get()) != PGRES_COMMAND_OK) continue;
            // Called only once the server has confirmed LISTEN, since a deletion committed before
            // that is not heard.
            m_events.listening();
            const bool stopped = listen(conn->get());
            // Follows each call of listening(), also when the watch is being stopped, so the two
            // come in pairs.
            m_events.lost();
            if (stopped) return;
        }
    }

    // Doubles as the sleep between attempts. An interrupted poll counts as not stopped and merely
    // shortens the pause.
    bool stop_within(std::chrono::milliseconds wait) const {
        pollfd p{m_stop.get(), POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
    }

    // PQnotifies hands out what libpq has already read and does not read the socket, so
    // PQconsumeInput must come first.
    void deliver(PGconn* c) {
        while (Notification n{PQnotifies(c)}) m_events.deleted(n->extra);
    }

    // Passes notifications on until the connection fails or stops answering
    // the pings (false), or the watch ends (true).
    bool listen(PGconn* c) {
        using Clock = std::chrono::steady_clock;
        auto next_ping = Clock::now() + kPingEvery;
        // While a ping is out: when its answer is due.
        bool pinged = false;
        Clock::time_point answer_by{};
        // Notifications that came in with the answer to LISTEN are already in libpq's buffer, and
        // poll would not wake for them.
        deliver(c);
        while (true) {
            const auto wake = pinged ? answer_by : next_ping;
            const auto wait =
                std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now()).count();
            pollfd fds[2] = {{PQsocket(c), POLLIN, 0}, {m_stop.get(), POLLIN, 0}};
            // A time already past is raised to 0, because a negative timeout would make poll wait
            // without end.
            const int n = ::poll(fds, 2, static_cast<int>(std::max<long long>(0, wait)));
            if (n < 0 && errno != EINTR) return false;
            // Looked at before the socket, so a steady flow of notifications cannot delay the
            // stop.
            if (fds[1].revents != 0) return true;
            if (n > 0 && fds[0].revents != 0) {
                if (!PQconsumeInput(c) || PQstatus(c) != CONNECTION_OK) return false;
                deliver(c);
                // A ping ends only when PQgetResult gives null after its row; until then libpq
                // would refuse the next one. PQisBusy keeps the call from blocking on half an
                // answer.
                while (pinged && !PQisBusy(c)) {
                    Rows r(PQgetResult(c));
                    if (!r) {
                        pinged = false;
                        next_ping = Clock::now() + kPingEvery;
                    } else if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
                        return false;
                    }
                }
                // Reading the ping's answer can bring up notifications that stood behind it in the
                // buffer.
                deliver(c);
                // Deadlines are checked only on a pass without input; input itself shows that the
                // server is alive.
                continue;
            }
            const auto now = Clock::now();
            // A ping sent 1 s after the start and left unanswered ends the connection at 3 s.
            if (pinged && now >= answer_by) return false;
            if (!pinged && now >= next_ping) {
                // Plain SQL, since this connection was made without prepared statements.
                if (!PQsendQuery(c, "SELECT 1")) return false;
                pinged = true;
                answer_by = now + kPingAnswer;
            }
        }
    }

    PgRecords& m_records;
    DeletionEvents m_events;
    // Never read after the destructor's write, so it stays readable and a later poll sees the stop
    // as well.
    Fd m_stop;
    std::thread m_thread;
};

// Defined down here because make_unique needs the complete PgDeletionWatch, which in turn uses
// PgRecords.
std::unique_ptr<DeletionWatch> PgRecords::watch_deletions(DeletionEvents events) {
    return std::make_unique<PgDeletionWatch>(*this, std::move(events));
}

}  // namespace

Result<std::unique_ptr<PostgresRecords>> PostgresRecords::open(const std::string& conninfo, double timeout_seconds) {
    // libpq would fill in an empty string from its defaults and the environment, and might reach a
    // database nobody named.
    if (conninfo.empty()) return fail("postgres must name the database (a libpq connection string)");
    auto records = std::make_unique<PgRecords>(conninfo, timeout_seconds);
    // Must come before any pooled connection, whose statements can be prepared only once the
    // tables exist.
    if (auto s = records->create_schema(); !s) return std::move(s).take_error();
    return std::unique_ptr<PostgresRecords>(std::move(records));
}

}  // namespace vorel::host
