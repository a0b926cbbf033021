#include "core/app_icon.hpp"

#include <array>
#include <cstddef>

// The icon is drawn by the compiler from a handful of shapes, so the program
// carries plain pixels and no image decoder. The shapes and coordinates are the
// ones in packaging/icons/app.vorel.ScreenshotUploader.svg, from which the
// installed icons are rendered; a desktop test compares the two.

namespace vorel {
namespace {

constexpr std::uint32_t icon_size = 32;
constexpr int samples_per_axis = 8;  // 64 coverage samples per pixel

struct Point {
    double x;
    double y;
};

struct Rgb {
    double r;
    double g;
    double b;
};

constexpr Rgb accent{0xc5, 0x4c, 0x2f};
constexpr Rgb white{0xff, 0xff, 0xff};

constexpr double max_of(double a, double b) {
    return a > b ? a : b;
}
constexpr double min_of(double a, double b) {
    return a < b ? a : b;
}
constexpr double abs_of(double a) {
    return a < 0 ? -a : a;
}

// Background: a square from (1,1) to (31,31) with corners of radius 7.
constexpr bool in_background(Point p) {
    constexpr double center = 16.0;
    constexpr double half = 15.0;
    constexpr double radius = 7.0;
    const double qx = abs_of(p.x - center) - (half - radius);
    const double qy = abs_of(p.y - center) - (half - radius);
    if (max_of(qx, qy) <= 0) return true;
    const double ox = max_of(qx, 0.0);
    const double oy = max_of(qy, 0.0);
    return ox * ox + oy * oy <= radius * radius;
}

struct Segment {
    Point a;
    Point b;
};

// The four corner brackets of a viewfinder: a stroke of width 2.5 with round
// caps and joins is every point within 1.25 of one of its segments.
constexpr double bracket_half_width = 1.25;
constexpr std::array<Segment, 8> brackets{{
    {{7, 13}, {7, 7}},
    {{7, 7}, {13, 7}},
    {{19, 7}, {25, 7}},
    {{25, 7}, {25, 13}},
    {{25, 19}, {25, 25}},
    {{25, 25}, {19, 25}},
    {{13, 25}, {7, 25}},
    {{7, 25}, {7, 19}},
}};

constexpr bool near_segment(Point p, const Segment& s) {
    const double dx = s.b.x - s.a.x;
    const double dy = s.b.y - s.a.y;
    double t = ((p.x - s.a.x) * dx + (p.y - s.a.y) * dy) / (dx * dx + dy * dy);
    t = min_of(max_of(t, 0.0), 1.0);
    const double ex = p.x - (s.a.x + t * dx);
    const double ey = p.y - (s.a.y + t * dy);
    return ex * ex + ey * ey <= bracket_half_width * bracket_half_width;
}

// Whether the stroke around s can touch the unit pixel at (px, py).
constexpr bool touches_pixel(const Segment& s, double px, double py) {
    return px + 1 >= min_of(s.a.x, s.b.x) - bracket_half_width &&
           px <= max_of(s.a.x, s.b.x) + bracket_half_width &&
           py + 1 >= min_of(s.a.y, s.b.y) - bracket_half_width &&
           py <= max_of(s.a.y, s.b.y) + bracket_half_width;
}

// The white mark's dot in the middle, radius 3.5.
constexpr bool in_dot(Point p) {
    const double dx = p.x - 16.0;
    const double dy = p.y - 16.0;
    return dx * dx + dy * dy <= 3.5 * 3.5;
}

// Every shape is convex: a pixel whose four corners lie inside is covered whole.
template <class Inside>
constexpr bool covers_pixel(Inside inside, double px, double py) {
    return inside(Point{px, py}) && inside(Point{px + 1, py}) && inside(Point{px, py + 1}) &&
           inside(Point{px + 1, py + 1});
}

constexpr std::uint8_t to_byte(double v) {
    const double clamped = min_of(max_of(v, 0.0), 255.0);
    return static_cast<std::uint8_t>(clamped + 0.5);
}

// Fraction of the pixel at (px, py) that inside() covers, from a grid of samples.
template <class Inside>
constexpr double coverage(Inside inside, double px, double py) {
    constexpr double per_sample = 1.0 / (samples_per_axis * samples_per_axis);
    double covered = 0;
    for (int sy = 0; sy < samples_per_axis; ++sy) {
        for (int sx = 0; sx < samples_per_axis; ++sx) {
            const Point p{px + (sx + 0.5) / samples_per_axis, py + (sy + 0.5) / samples_per_axis};
            if (inside(p)) covered += per_sample;
        }
    }
    return covered;
}

constexpr std::array<std::uint8_t, icon_size * icon_size * 4> draw_icon() {
    std::array<std::uint8_t, icon_size * icon_size * 4> out{};
    for (std::uint32_t iy = 0; iy < icon_size; ++iy) {
        for (std::uint32_t ix = 0; ix < icon_size; ++ix) {
            const double px = ix;
            const double py = iy;
            // Sampling is costly at compile time: only pixels on an edge get it.
            const double background =
                covers_pixel(in_background, px, py) ? 1.0 : coverage(in_background, px, py);

            std::array<const Segment*, brackets.size()> nearby{};
            std::size_t nearby_count = 0;
            bool mark_whole = covers_pixel(in_dot, px, py);
            for (const auto& s : brackets) {
                if (!touches_pixel(s, px, py)) continue;
                if (covers_pixel([&s](Point p) { return near_segment(p, s); }, px, py)) mark_whole = true;
                nearby[nearby_count++] = &s;
            }
            const bool dot_nearby = px + 1 >= 12.5 && px <= 19.5 && py + 1 >= 12.5 && py <= 19.5;
            double mark = 0;
            if (mark_whole) {
                mark = 1;
            } else if (nearby_count > 0 || dot_nearby) {
                mark = coverage(
                    [&](Point p) {
                        for (std::size_t i = 0; i < nearby_count; ++i) {
                            if (near_segment(p, *nearby[i])) return true;
                        }
                        return dot_nearby && in_dot(p);
                    },
                    px, py);
            }

            // The mark painted over the background, then un-premultiplied.
            const double alpha = mark + background * (1 - mark);
            const std::size_t at = (static_cast<std::size_t>(iy) * icon_size + ix) * 4;
            if (alpha > 0) {
                const double under = background * (1 - mark);
                out[at + 0] = to_byte((white.r * mark + accent.r * under) / alpha);
                out[at + 1] = to_byte((white.g * mark + accent.g * under) / alpha);
                out[at + 2] = to_byte((white.b * mark + accent.b * under) / alpha);
            }
            out[at + 3] = to_byte(alpha * 255);
        }
    }
    return out;
}

constexpr auto icon_pixels = draw_icon();
static_assert(icon_pixels.size() == 4096);

}  // namespace

std::optional<IconImage> default_window_icon() {
    return IconImage{icon_size, icon_size, std::span<const std::uint8_t>(icon_pixels)};
}

}  // namespace vorel
