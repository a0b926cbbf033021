#pragma once

#include <string>
#include <string_view>

namespace vorel::windows_text {

// UTF-8 and UTF-16 as Windows APIs take them. Invalid input converts with
// U+FFFD in place of each bad sequence.
std::wstring to_wide(std::string_view utf8);
std::string to_utf8(std::wstring_view wide);

// The system's text for an error code from GetLastError, without its line end.
std::string system_error_text(unsigned long code);

}  // namespace vorel::windows_text
