#pragma once

#include "config.hpp"
#include "storage.hpp"
#include "support/result.hpp"

namespace vorel::host {

// Serves the API and the public images until SIGTERM or SIGINT, then stops
// taking connections and returns once the requests in flight are answered.
// The caller blocks those signals in every thread before calling.
Status serve(const HostConfig& config, Storage& storage);

}  // namespace vorel::host
