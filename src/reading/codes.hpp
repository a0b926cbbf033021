#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "reading/picture.hpp"
#include "support/result.hpp"

namespace vorel::reading {

struct DecodedCode {
    // "QR-Code", "EAN-13", "CODE-128", ...: the symbology as users know it.
    std::string kind;
    // The bytes the code carries, unchanged (UTF-8 for text, but a code may
    // carry anything).
    std::string content;
};

// Every QR and bar code in the picture, each once, in reading order. No code
// is an empty list, not a failure. A screenful takes a tenth of a second or
// more: call it off the UI thread.
Result<std::vector<DecodedCode>> read_codes(const PixelView& view);

// Whether content may be offered as a link to open: an absolute http or https
// URL with a host, nothing before the scheme, and no spaces or control
// characters anywhere. Anything else (javascript:, file:, data:, a scheme in
// disguise) is offered as text only.
bool may_open_as_link(std::string_view content);

}  // namespace vorel::reading
