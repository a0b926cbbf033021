#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage.hpp"

namespace vorel::host {

// What a deletion watch tells, from a thread of its own.
struct DeletionEvents {
    std::function<void()> listening;                   // every deletion from now on will be heard
    std::function<void(std::string_view key)> deleted;  // an image record was deleted, by any instance
    std::function<void()> lost;                        // deletions may go unheard until the next `listening`
};

// Stops watching when destroyed.
class DeletionWatch {
public:
    virtual ~DeletionWatch() = default;
};

// Tokens and image records in PostgreSQL, shared by every vorel-host of one
// deployment. Connections come from a small pool (one per busy thread), each
// with its statements prepared once.
class PostgresRecords {
public:
    // Connects, and creates the tables if they are missing, under an advisory
    // lock so that instances starting together do not race.
    // Every statement waits at most `timeout_seconds` for its answer; the
    // connection gets the same connect and statement timeouts, and TCP keepalives.
    static Result<std::unique_ptr<PostgresRecords>> open(const std::string& conninfo, double timeout_seconds = 5);
    virtual ~PostgresRecords() = default;

    virtual Result<std::optional<std::string>> user_for_token(std::string_view token_sha256) = 0;
    virtual Status add_token(std::string_view name, std::string_view token_sha256) = 0;
    virtual Result<Revocation> revoke_token(std::string_view name) = 0;
    virtual Result<std::vector<TokenInfo>> list_tokens() = 0;

    virtual Status insert_image(const ImageRecord& record) = 0;
    virtual Result<std::optional<ImagePage>> list_images(std::string_view owner,
                                                         std::optional<std::string_view> cursor,
                                                         std::size_t limit) = 0;
    // With the removed record's content type, which names its object.
    struct Removed {
        Removal outcome = Removal::NotFound;
        std::string content_type;
    };
    virtual Result<Removed> remove_image(std::string_view owner, std::string_view key) = 0;
    virtual Result<std::optional<ImageRecord>> find_image(std::string_view key) = 0;
    // Which of `keys` have a record.
    virtual Result<std::vector<std::string>> existing(const std::vector<std::string>& keys) = 0;
    virtual Status check_health() = 0;

    // Hears every image record deletion committed by any instance (a trigger
    // notifies at commit) on a connection of its own. That connection is
    // checked every second; one that gives no answer within two, or breaks,
    // counts as lost and is made again.
    virtual std::unique_ptr<DeletionWatch> watch_deletions(DeletionEvents events) = 0;

    // Runs `work` only if no other instance holds the sweep lock; false when
    // one did.
    virtual Result<bool> with_sweep_lock(const std::function<Status()>& work) = 0;
};

}  // namespace vorel::host
