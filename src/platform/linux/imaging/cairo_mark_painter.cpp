/*
 * Draws outlines, arrows and text into an RGBA pixel buffer in place. A first pass over the marks
 * lays out the text and measures the area all shapes may reach; that area, clipped to the buffer,
 * is copied into a cairo surface, a second pass draws the marks there in order, and the result is
 * copied back. Both passes must meet the text marks in the same order, since layouts are matched
 * by position. The buffer is written only by the final copy, so an earlier failure leaves it
 * unchanged.
 */
#include "platform/linux/imaging/cairo_mark_painter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include <cairo.h>
#include <pango/pangocairo.h>

#include "support/argb32.hpp"

namespace vorel::linux_backend {
namespace {

// These deleters let unique_ptr release the C libraries' objects on every return path. Layouts,
// font maps and contexts are GObjects, so theirs drop a reference.
struct SurfaceFree {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextFree {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
};
struct LayoutFree {
    void operator()(PangoLayout* l) const { g_object_unref(l); }
};
struct FontMapFree {
    void operator()(PangoFontMap* m) const { g_object_unref(m); }
};
struct PangoContextFree {
    void operator()(PangoContext* c) const { g_object_unref(c); }
};
struct FontFree {
    void operator()(PangoFontDescription* d) const { pango_font_description_free(d); }
};

// Everything a shape may cover, in the marks' coordinates.
struct Box {
    // The box starts inside out, so the first point added sets all four edges.
    double x0 = std::numeric_limits<double>::max();
    double y0 = std::numeric_limits<double>::max();
    double x1 = std::numeric_limits<double>::lowest();
    double y1 = std::numeric_limits<double>::lowest();
    void add(double x, double y, double margin) {
        x0 = std::min(x0, x - margin);
        y0 = std::min(y0, y - margin);
        x1 = std::max(x1, x + margin);
        y1 = std::max(y1, y + margin);
    }
};

struct ArrowShape {
    double head_length = 0;
    double head_half_width = 0;
};

// The head grows with the line, and never outgrows the arrow itself.
ArrowShape arrow_shape(const platform::PaintedMark& m) {
    const double length = std::hypot(static_cast<double>(m.x2) - m.x1, static_cast<double>(m.y2) - m.y1);
    // Four line widths, at least 12, at most the arrow's length: on a long arrow a line of 2 gives
    // 12 and a line of 5 gives 20, while an arrow 8 long gets a head of 8.
    const double head = std::min(std::max(4.0 * m.line_width, 12.0), length);
    return {head, head * 0.55};
}

// Red sits in bits 16 to 23, green in 8 to 15 and blue in the lowest eight; higher bits are
// ignored and the colour is opaque.
void set_colour(cairo_t* cr, std::uint32_t rgb) {
    cairo_set_source_rgb(cr, ((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0);
}

void draw_outline(cairo_t* cr, const platform::PaintedMark& m) {
    const double w = m.width;
    const double h = m.height;
    const double line = m.line_width;
    if (w <= 0 || h <= 0) return;
    // Inside the rectangle, so the mark covers exactly the pixels the user framed.
    if (w <= 2 * line || h <= 2 * line) {
        // The edges meet and leave no interior, as with a line of 4 in a frame 8 wide, so the
        // frame is filled.
        cairo_rectangle(cr, m.x, m.y, w, h);
        cairo_fill(cr);
        return;
    }
    cairo_set_line_width(cr, line);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
    cairo_rectangle(cr, m.x + line / 2, m.y + line / 2, w - line, h - line);
    cairo_stroke(cr);
}

void draw_arrow(cairo_t* cr, const platform::PaintedMark& m) {
    const double dx = static_cast<double>(m.x2) - m.x1;
    const double dy = static_cast<double>(m.y2) - m.y1;
    const double length = std::hypot(dx, dy);
    // Too short to have a direction; this also keeps the divisions below away from zero.
    if (length < 1) return;
    const double ux = dx / length;
    const double uy = dy / length;
    const ArrowShape shape = arrow_shape(m);
    // Pixel centres, so that a one-pixel line lies on one row of pixels.
    const double tip_x = m.x2 + 0.5;
    const double tip_y = m.y2 + 0.5;
    const double base_x = tip_x - ux * shape.head_length;
    const double base_y = tip_y - uy * shape.head_length;
    cairo_set_line_width(cr, m.line_width);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_move_to(cr, m.x1 + 0.5, m.y1 + 0.5);
    // The shaft ends inside the head, so no gap shows at its base.
    cairo_line_to(cr, base_x + ux * shape.head_length * 0.3, base_y + uy * shape.head_length * 0.3);
    cairo_stroke(cr);
    cairo_move_to(cr, tip_x, tip_y);
    // The direction turned by a quarter, (-uy, ux), leads from the base's middle to its corners.
    // For an arrow pointing right they lie straight below and above that middle.
    cairo_line_to(cr, base_x - uy * shape.head_half_width, base_y + ux * shape.head_half_width);
    cairo_line_to(cr, base_x + uy * shape.head_half_width, base_y - ux * shape.head_half_width);
    cairo_close_path(cr);
    cairo_fill(cr);
}

std::unique_ptr<PangoLayout, LayoutFree> text_layout(PangoContext* context, const platform::PaintedMark& m) {
    std::unique_ptr<PangoLayout, LayoutFree> layout(pango_layout_new(context));
    std::unique_ptr<PangoFontDescription, FontFree> font(pango_font_description_from_string("Sans Bold"));
    // An absolute size is in device units times PANGO_SCALE, so the font size counts pixels and no
    // screen resolution enters.
    pango_font_description_set_absolute_size(font.get(), static_cast<double>(m.font_size) * PANGO_SCALE);
    pango_layout_set_font_description(layout.get(), font.get());
    pango_layout_set_text(layout.get(), m.text.c_str(), static_cast<int>(m.text.size()));
    return layout;
}

}  // namespace

Status CairoMarkPainter::paint(const platform::MutableRgba& pixels, std::span<const platform::PaintedMark> marks) {
    constexpr const char* failed = "Unable to draw the marks.";
    if (marks.empty() || pixels.width == 0 || pixels.height == 0) return {};
    // Cairo takes sizes and the row stride as int, and a row needs four bytes per pixel.
    if (pixels.width > static_cast<std::uint32_t>(std::numeric_limits<int>::max() / 4) ||
        pixels.height > static_cast<std::uint32_t>(std::numeric_limits<int>::max())) {
        return fail(failed);
    }

    // Text is measured with the fonts it will be drawn with; a font map of our
    // own keeps the result apart from the screen's font settings.
    std::unique_ptr<PangoFontMap, FontMapFree> font_map(pango_cairo_font_map_new());
    std::unique_ptr<PangoContext, PangoContextFree> context(pango_font_map_create_context(font_map.get()));
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    // Keeps text metrics from being rounded to whole pixels.
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    pango_cairo_context_set_font_options(context.get(), options);
    // The context keeps its own copy of the options.
    cairo_font_options_destroy(options);

    std::vector<std::unique_ptr<PangoLayout, LayoutFree>> layouts;
    Box box;
    for (const auto& m : marks) {
        using Kind = platform::PaintedMark::Kind;
        if (m.kind == Kind::Outline) {
            box.add(m.x, m.y, 1);
            box.add(static_cast<double>(m.x) + m.width, static_cast<double>(m.y) + m.height, 1);
        } else if (m.kind == Kind::Arrow) {
            // The head's corners stand out sideways by its half width; the rest leaves room for
            // the line's round cap and the half-pixel shift. A long arrow with a line of 5 gets 11
            // + 5 + 2 = 18.
            const double margin = arrow_shape(m).head_half_width + m.line_width + 2;
            box.add(m.x1, m.y1, margin);
            box.add(m.x2, m.y2, margin);
        } else {
            layouts.push_back(text_layout(context.get(), m));
            PangoRectangle ink{};
            PangoRectangle logical{};
            pango_layout_get_pixel_extents(layouts.back().get(), &ink, &logical);
            // Glyphs can reach past their logical box, so the area takes in both rectangles.
            box.add(static_cast<double>(m.x) + std::min(ink.x, logical.x), static_cast<double>(m.y) + std::min(ink.y, logical.y), 2);
            box.add(static_cast<double>(m.x) + std::max(ink.x + ink.width, logical.x + logical.width),
                    static_cast<double>(m.y) + std::max(ink.y + ink.height, logical.y + logical.height), 2);
        }
    }

    // Only the pixels the shapes can reach go through the 2D library's format.
    const double left = std::max(std::floor(box.x0), static_cast<double>(pixels.origin_x));
    const double top = std::max(std::floor(box.y0), static_cast<double>(pixels.origin_y));
    const double right = std::min(std::ceil(box.x1), static_cast<double>(pixels.origin_x) + pixels.width);
    const double bottom = std::min(std::ceil(box.y1), static_cast<double>(pixels.origin_y) + pixels.height);
    // No mark reaches the buffer, which counts as success.
    if (right <= left || bottom <= top) return {};
    // Clipping to the origin keeps these from being negative. With origin 100, a buffer 50 wide
    // and a box from 90.4 to 120.2, left is 100 and right 121, giving column 0 and width 21.
    const auto x0 = static_cast<std::uint32_t>(left - pixels.origin_x);
    const auto y0 = static_cast<std::uint32_t>(top - pixels.origin_y);
    const auto width = static_cast<std::uint32_t>(right - left);
    const auto height = static_cast<std::uint32_t>(bottom - top);

    std::unique_ptr<cairo_surface_t, SurfaceFree> surface(
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(width), static_cast<int>(height)));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return fail(failed);
    std::uint8_t* data = cairo_image_surface_get_data(surface.get());
    const auto stride = static_cast<std::size_t>(cairo_image_surface_get_stride(surface.get()));
    std::uint8_t* first = pixels.first + y0 * pixels.stride + std::size_t{x0} * 4;
    // Direct access to the surface's memory needs a flush before it and mark_dirty after it, so
    // that cairo does not go on with stale contents.
    cairo_surface_flush(surface.get());
    rgba_to_argb32_premultiplied(first, pixels.stride, data, stride, width, height);
    cairo_surface_mark_dirty(surface.get());

    std::unique_ptr<cairo_t, ContextFree> cr(cairo_create(surface.get()));
    // The marks keep their own coordinates; the area's top left corner lands on the surface's
    // origin.
    cairo_translate(cr.get(), -left, -top);
    std::size_t next_layout = 0;
    for (const auto& m : marks) {
        set_colour(cr.get(), m.rgb);
        switch (m.kind) {
            case platform::PaintedMark::Kind::Outline:
                draw_outline(cr.get(), m);
                break;
            case platform::PaintedMark::Kind::Arrow:
                draw_arrow(cr.get(), m);
                break;
            case platform::PaintedMark::Kind::Text:
                // The point is the layout's top left corner, not the baseline, which matches how
                // the text was measured.
                cairo_move_to(cr.get(), m.x, m.y);
                pango_cairo_show_layout(cr.get(), layouts[next_layout++].get());
                break;
        }
    }
    // A cairo context keeps its first error and ignores later drawing, so one check covers all
    // marks.
    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return fail(failed);
    cairo_surface_flush(surface.get());
    argb32_premultiplied_to_rgba(data, stride, first, pixels.stride, width, height);
    return {};
}

}  // namespace vorel::linux_backend
