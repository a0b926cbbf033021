#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.hpp"

namespace vorel::host {

// AWS Signature Version 4, kept apart from the transport so that it can be
// checked against the published example requests.
struct SigningRequest {
    std::string_view method;
    std::string_view canonical_uri;                            // already URI-encoded
    std::string_view canonical_query;                          // already encoded and sorted
    std::vector<std::pair<std::string, std::string>> headers;  // every header to sign, any case
    std::string_view payload_sha256;                           // hex, or "UNSIGNED-PAYLOAD"
    std::string_view amz_date;                                 // 20130524T000000Z
    std::string_view region;
    std::string_view access_key;
    std::string_view secret_key;
};
std::string canonical_request(const SigningRequest& r);
// The value of the Authorization header.
std::string sigv4_authorization(const SigningRequest& r);

// RFC 3986 unreserved characters stay; everything else becomes %XX.
std::string uri_encode(std::string_view text, bool keep_slash);
// Encoded and sorted by name, as the canonical request wants them.
std::string canonical_query_string(std::vector<std::pair<std::string, std::string>> params);

struct S3Settings {
    std::string endpoint;  // http(s)://host[:port], path-style requests
    std::string bucket;
    std::string region = "us-east-1";
    std::string access_key;
    std::string secret_key;
    // Connecting, and any stretch without a byte moving, may take this long.
    double timeout_seconds = 5;
};

struct S3Object {
    std::string name;
    std::int64_t last_modified = 0;  // Unix seconds
    std::uint64_t size = 0;
};

struct S3Listing {
    std::vector<S3Object> objects;
    std::optional<std::string> continuation;
};

// Parses a ListObjectsV2 answer.
Result<S3Listing> parse_listing(std::string_view xml);

// A client for one bucket; safe to use from many threads (each request takes
// a connection handle from a small pool, so connections are kept alive).
class S3Client {
public:
    static Result<std::unique_ptr<S3Client>> create(S3Settings settings);
    virtual ~S3Client() = default;

    virtual Status put(std::string_view name, std::string_view body, std::string_view body_sha256,
                       std::string_view content_type) = 0;
    // nullopt: there is no such object.
    virtual Result<std::optional<std::string>> get(std::string_view name) = 0;
    // The whole object written to `fd` as it arrives, never held in memory;
    // more than `max_bytes` is refused.
    enum class Copy { Done, NotFound, NotWritten };  // NotWritten: `fd` would not take the bytes
    virtual Result<Copy> get_into(std::string_view name, int fd, std::uint64_t max_bytes) = 0;
    // `length` bytes from `offset` (which the caller knows to be inside the object).
    virtual Result<std::optional<std::string>> get_range(std::string_view name, std::uint64_t offset,
                                                         std::size_t length) = 0;
    // Succeeds also when the object was already gone.
    virtual Status remove(std::string_view name) = 0;
    virtual Result<S3Listing> list(std::string_view prefix, std::optional<std::string_view> continuation) = 0;
    virtual Status check_bucket() = 0;
};

}  // namespace vorel::host
