#include "hosting/tls_roots.hpp"

namespace vorel {

bool trust_only(CURL* handle, curl_blob* roots) {
    // Schannel has no CA folder (it refuses CURLOPT_CAPATH); given a CA blob it
    // builds the chain in an engine whose only roots are the blob's, so the
    // Windows store does not count.
    return curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, roots) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_CAINFO, static_cast<char*>(nullptr)) == CURLE_OK;
}

}  // namespace vorel
