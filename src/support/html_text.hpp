#pragma once

#include <string>
#include <string_view>

namespace vorel::text {

// Whether a body is an HTML document rather than a plain sentence: by its
// media type, or by how it starts when the type is missing or generic.
bool looks_like_html(std::string_view content_type, std::string_view body);

// The readable text of an HTML document: the title and the body's text,
// without markup, scripts or styles, entities decoded, white space folded to
// single spaces, at most max_bytes long (cut on a character boundary, "…" added).
std::string html_to_text(std::string_view html, std::size_t max_bytes);

}  // namespace vorel::text
