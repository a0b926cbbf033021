#include "hosting/tls_roots.hpp"

namespace vorel {

bool trust_only(CURL* handle, curl_blob* roots) {
    // OpenSSL: the blob replaces only the CA file; Debian's libcurl also has a
    // built-in CA folder, which must go too.
    return curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, roots) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_CAINFO, static_cast<char*>(nullptr)) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_CAPATH, static_cast<char*>(nullptr)) == CURLE_OK;
}

}  // namespace vorel
