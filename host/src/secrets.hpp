#pragma once

#include <string>
#include <string_view>

#include "support/result.hpp"

namespace vorel::host {

// A new API token: "vh_" and 256 random bits, base64url. Shown once, never stored.
Result<std::string> new_token();
// A new image key: 128 random bits, base64url without padding (22 characters),
// so it travels unchanged in a URL path and names its own file.
Result<std::string> new_image_key();
bool is_image_key(std::string_view text);

// SHA-256 as lower-case hex.
std::string sha256_hex(std::string_view bytes);
// Constant-time comparison of two digests of the same length.
bool same_digest(std::string_view a, std::string_view b);

}  // namespace vorel::host
