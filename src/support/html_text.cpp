/*
 * Recognises HTML bodies and boils them down to one line of text. html_to_text makes a single pass
 * over the markup, sending the title to one string and the other visible text to another, with
 * decode_entity handling each '&' in both. The two are then folded, joined with a dash without
 * repeating the title, passed through utf8_lossy and cut to size. Unfinished markup is no error:
 * the result is built from what was gathered.
 */
#include "support/html_text.hpp"

#include <array>
#include <cstdint>

#include "support/text.hpp"

namespace vorel::text {
namespace {

// Only s is lowered, so prefix must be given in lower case.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && ascii_lower(s.substr(0, prefix.size())) == prefix;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Entities may name anything; what is not a character becomes U+FFFD.
void append_code_point(std::string& out, std::uint32_t cp) {
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    append_utf8(out, static_cast<char32_t>(cp));
}

struct NamedEntity {
    std::string_view name;
    std::uint32_t code_point;
};
// Names match by exact case. nbsp becomes a plain space, so folding merges it with its neighbours.
constexpr std::array<NamedEntity, 8> named_entities{{
    {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}, {"nbsp", ' '},
    {"copy", 0xA9}, {"mdash", 0x2014},
}};

// Decodes the entity at text[i] == '&' into out; returns the characters used.
std::size_t decode_entity(std::string_view text, std::size_t i, std::string& out) {
    const auto semicolon = text.find(';', i);
    // A '&' with no ';' within 10 characters is plain text: one character is used and the rest is
    // read as usual.
    if (semicolon == std::string_view::npos || semicolon - i > 10) {
        out += '&';
        return 1;
    }
    const std::string_view name = text.substr(i + 1, semicolon - i - 1);
    if (name.size() >= 2 && name[0] == '#') {
        std::uint32_t cp = 0;
        const bool hex = name[1] == 'x' || name[1] == 'X';
        bool ok = name.size() > (hex ? 2U : 1U);
        for (const char c : name.substr(hex ? 2 : 1)) {
            int digit = -1;
            if (c >= '0' && c <= '9') digit = c - '0';
            if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
            if (hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
            // Testing cp before it grows keeps the product within 32 bits: at most 0x10FFFF * 16 +
            // 15. For "&#x41;" cp goes 4, then 4 * 16 + 1 = 65, 'A', and 6 characters are used.
            if (digit < 0 || cp > 0x10FFFF) {
                ok = false;
                break;
            }
            cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
        }
        if (ok) {
            append_code_point(out, cp);
            return semicolon - i + 1;
        }
    }
    for (const auto& entity : named_entities) {
        if (entity.name == name) {
            append_code_point(out, entity.code_point);
            return semicolon - i + 1;
        }
    }
    out += '&';
    return 1;
}

// Elements whose content is not text a reader sees.
constexpr std::array<std::string_view, 3> hidden_elements{"script", "style", "noscript"};

}  // namespace

bool looks_like_html(std::string_view content_type, std::string_view body) {
    // Parameters such as "; charset=utf-8" are cut off; with no ';' find gives npos and substr
    // keeps the whole type.
    const std::string type = ascii_lower(content_type.substr(0, content_type.find(';')));
    if (trim_unicode(type) == "text/html" || trim_unicode(type) == "application/xhtml+xml") return true;
    std::size_t start = 0;
    while (start < body.size() && is_space(body[start])) ++start;
    const std::string_view head = body.substr(start);
    return starts_with_ci(head, "<!doctype html") || starts_with_ci(head, "<html") ||
           starts_with_ci(head, "<head") || starts_with_ci(head, "<body");
}

std::string html_to_text(std::string_view html, std::size_t max_bytes) {
    std::string raw;
    raw.reserve(html.size() / 2);
    std::string title;
    std::size_t i = 0;
    while (i < html.size()) {
        const char c = html[i];
        if (c == '<') {
            // A comment leaves no space behind, so "a<!-- x -->b" reads "ab"; an unclosed one
            // swallows the rest.
            if (html.substr(i, 4) == "<!--") {
                const auto end = html.find("-->", i + 4);
                i = end == std::string_view::npos ? html.size() : end + 3;
                continue;
            }
            const auto close = html.find('>', i);
            if (close == std::string_view::npos) break;
            std::string_view tag = html.substr(i + 1, close - i - 1);
            const bool closing = !tag.empty() && tag[0] == '/';
            if (closing) tag.remove_prefix(1);
            std::size_t name_end = 0;
            while (name_end < tag.size() && !is_space(tag[name_end]) && tag[name_end] != '/') ++name_end;
            const std::string name = ascii_lower(tag.substr(0, name_end));
            i = close + 1;
            if (!closing && name == "title") {
                // The position found in the lower-case copy is used on html, so ascii_lower must
                // keep the length. Without an end tag the rest of the document becomes title.
                const auto end = ascii_lower(html.substr(i)).find("</title");
                const std::string_view inner = html.substr(i, end == std::string::npos ? html.size() - i : end);
                for (std::size_t k = 0; k < inner.size();) {
                    if (inner[k] == '&') {
                        k += decode_entity(inner, k, title);
                    } else {
                        title += inner[k++];
                    }
                }
                // The title is said once, in front; its text is not body text.
                i += inner.size();
                continue;
            }
            bool hidden = false;
            for (const auto hidden_name : hidden_elements) hidden = hidden || name == hidden_name;
            if (!closing && hidden) {
                // Markup inside these elements is not parsed: the search goes straight to the end
                // tag, and without one the rest is dropped.
                const auto end = ascii_lower(html.substr(i)).find("</" + name);
                if (end == std::string::npos) break;
                i += end;
                const auto after = html.find('>', i);
                i = after == std::string_view::npos ? html.size() : after + 1;
            }
            // Tags separate words: "<td>a</td><td>b</td>" reads "a b".
            raw += ' ';
            continue;
        }
        if (c == '&') {
            i += decode_entity(html, i, raw);
            continue;
        }
        raw += c;
        ++i;
    }

    auto fold = [](std::string_view s) {
        std::string out;
        bool pending_space = false;
        for (const char c : s) {
            if (is_space(c)) {
                // A space is written only once a further character follows, and never first, so
                // both ends come out trimmed.
                pending_space = !out.empty();
                continue;
            }
            if (pending_space) out += ' ';
            pending_space = false;
            out += c;
        }
        return out;
    };
    // Folding first makes the comparison ignore spacing: title "404 Not Found" and body "404  Not
    // Found Try later" give "404 Not Found — Try later".
    const std::string folded_title = fold(title);
    std::string body = fold(raw);
    // Error pages repeat their title as the first heading.
    if (!folded_title.empty() && body.starts_with(folded_title)) body = fold(body.substr(folded_title.size()));
    std::string out = folded_title;
    if (!body.empty()) out += out.empty() ? body : " — " + body;
    out = utf8_lossy(out);
    if (out.size() <= max_bytes) return out;
    // Steps back while the first byte to go is a UTF-8 continuation byte. For "abcdéf" and a limit
    // of 5, out[5] is the second byte of é, so cut becomes 4 and the result is "abcd…".
    std::size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    out += "…";
    return out;
}

}  // namespace vorel::text
