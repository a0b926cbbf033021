#pragma once

#include <cstdint>
#include <string>

#include "config.hpp"
#include "storage.hpp"
#include "support/result.hpp"

namespace vorel::host {

// Serves the API and the public images until SIGTERM or SIGINT, then stops
// taking connections and returns once the requests in flight are answered.
// The caller blocks those signals in every thread before calling.
Status serve(const HostConfig& config, Storage& storage);

// Seconds since the epoch as RFC 3339 UTC ("2026-12-16T08:33:05Z").
std::string rfc3339(std::int64_t seconds);

}  // namespace vorel::host
