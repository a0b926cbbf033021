#pragma once

// Pictures for the reading tests, drawn with Pango and cairo the way a
// desktop draws its text, and the character error rate to judge a reading by.

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "reading/picture.hpp"

namespace vorel::testing {

struct Rgb {
    double r, g, b;
};

// A cairo image surface and what it holds, as the program would hand it over.
class Canvas {
public:
    Canvas(int width, int height)
        : m_surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height), cairo_surface_destroy),
          m_cairo(cairo_create(m_surface.get()), cairo_destroy) {}

    cairo_t* cr() { return m_cairo.get(); }

    void fill(Rgb colour) {
        cairo_set_source_rgb(cr(), colour.r, colour.g, colour.b);
        cairo_paint(cr());
    }

    // Lays out text in the font (a Pango description such as "DejaVu Serif")
    // at `px` pixels per em, with its top-left corner at (x, y).
    void text(const std::string& text, const std::string& font, int px, Rgb colour, double x, double y) {
        std::unique_ptr<PangoLayout, void (*)(gpointer)> layout(pango_cairo_create_layout(cr()),
                                                                g_object_unref);
        std::unique_ptr<PangoFontDescription, void (*)(PangoFontDescription*)> description(
            pango_font_description_from_string(font.c_str()), pango_font_description_free);
        pango_font_description_set_absolute_size(description.get(), px * PANGO_SCALE);
        pango_layout_set_font_description(layout.get(), description.get());
        pango_layout_set_text(layout.get(), text.c_str(), -1);
        cairo_set_source_rgb(cr(), colour.r, colour.g, colour.b);
        cairo_move_to(cr(), x, y);
        pango_cairo_show_layout(cr(), layout.get());
    }

    // The pixels as shared premultiplied ARGB32, the layout marks are painted in.
    reading::SharedPicture picture() {
        cairo_surface_flush(m_surface.get());
        const std::uint8_t* data = cairo_image_surface_get_data(m_surface.get());
        const int stride = cairo_image_surface_get_stride(m_surface.get());
        const int height = cairo_image_surface_get_height(m_surface.get());
        reading::SharedPicture picture;
        picture.bytes =
            std::make_shared<const std::vector<std::uint8_t>>(data, data + std::size_t(stride) * height);
        picture.stride = static_cast<std::size_t>(stride);
        picture.width = static_cast<std::uint32_t>(cairo_image_surface_get_width(m_surface.get()));
        picture.height = static_cast<std::uint32_t>(height);
        picture.format = reading::PixelFormat::Argb32Premultiplied;
        return picture;
    }

    void write_png(const std::string& path) { cairo_surface_write_to_png(m_surface.get(), path.c_str()); }

private:
    std::unique_ptr<cairo_surface_t, void (*)(cairo_surface_t*)> m_surface;
    std::unique_ptr<cairo_t, void (*)(cairo_t*)> m_cairo;
};

inline std::u32string code_points(const std::string& utf8) {
    std::u32string out;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        const int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t c = length == 1 ? lead : lead & (0x7F >> length);
        for (int k = 1; k < length && i + k < utf8.size(); ++k) c = c << 6 | (utf8[i + k] & 0x3F);
        out += c;
        i += length;
    }
    return out;
}

inline bool ideograph_or_cjk_punctuation(char32_t c) {
    return c >= 0x2E80;
}

// What copying text has to get right: line breaks count as spaces, a run of
// spaces as one, and no space is expected beside Chinese characters (Chinese
// is written without them, and the recogniser may put one between any two).
inline std::u32string comparable(const std::string& utf8) {
    std::u32string collapsed;
    for (char32_t c : code_points(utf8)) {
        if (c == U'\n' || c == U'\t' || c == U'\f' || c == U'\r') c = U' ';
        if (c == U' ' && (collapsed.empty() || collapsed.back() == U' ')) continue;
        collapsed += c;
    }
    while (!collapsed.empty() && collapsed.back() == U' ') collapsed.pop_back();
    std::u32string out;
    for (std::size_t i = 0; i < collapsed.size(); ++i) {
        const bool beside_cjk = (i > 0 && ideograph_or_cjk_punctuation(collapsed[i - 1])) ||
                                (i + 1 < collapsed.size() && ideograph_or_cjk_punctuation(collapsed[i + 1]));
        if (collapsed[i] == U' ' && beside_cjk) continue;
        out += collapsed[i];
    }
    return out;
}

inline std::size_t edit_distance(const std::u32string& a, const std::u32string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1] ? 1 : 0)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

struct ErrorCount {
    std::size_t edits = 0;
    std::size_t characters = 0;
    [[nodiscard]] double rate() const { return characters == 0 ? 0.0 : double(edits) / double(characters); }
};

// Insertions, deletions and substitutions that turn the reading into the
// expected text, over the expected text's length.
inline ErrorCount character_errors(const std::string& expected, const std::string& read) {
    const std::u32string want = comparable(expected);
    return {edit_distance(want, comparable(read)), want.size()};
}

}  // namespace vorel::testing
