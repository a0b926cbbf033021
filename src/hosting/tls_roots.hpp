#pragma once

#include <curl/curl.h>

namespace vorel {

// Makes the handle trust exactly the roots in the blob and nothing of the
// system's. Which options that takes depends on libcurl's TLS backend.
bool trust_only(CURL* handle, curl_blob* roots);

}  // namespace vorel
