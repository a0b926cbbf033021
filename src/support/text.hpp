#pragma once

#include <string>
#include <string_view>

namespace vorel::text {

// True for the characters of the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// Removes leading and trailing Unicode White_Space. Input that is not valid
// UTF-8 is trimmed only of the valid white space around it.
std::string trim_unicode(std::string_view s);

bool is_valid_utf8(std::string_view s);

// Replaces every invalid UTF-8 sequence with U+FFFD, the way a lossy decoder does.
std::string utf8_lossy(std::string_view s);

std::string ascii_lower(std::string_view s);

// Appends the UTF-8 form of one code point (which must be a valid scalar value).
void append_utf8(std::string& out, char32_t cp);

}  // namespace vorel::text
