/*
 * Reads annotation marks from JSON and draws them on the current capture. marks_from_json checks
 * the whole list before anything is drawn. draw_marks then works through it in order, changing
 * pixels itself for pixelate, box and highlight and handing rect, arrow and text to the platform's
 * painter. apply_capture_marks starts from the stored unmarked pixels each time, so a new list
 * replaces the earlier marks instead of adding to them, and it stores the result as the current
 * capture.
 */
#include "capture/marks.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <optional>
#include <utility>

#include "capture/desktop_capture.hpp"
#include "support/strict_json.hpp"

namespace vorel {
namespace {

constexpr std::uint32_t max_block = 512;
constexpr std::uint32_t max_line_width = 200;
constexpr std::uint32_t min_font_size = 4;
constexpr std::uint32_t max_font_size = 1000;

struct ToolName {
    std::string_view name;
    MarkTool tool;
};
// Names are matched exactly, case included. A new tool needs an entry here, a case in read_mark, a
// branch in draw_marks or is_painted, and its name in the message for unknown tools.
constexpr std::array<ToolName, 6> tool_names{{{"pixelate", MarkTool::Pixelate},
                                              {"box", MarkTool::Box},
                                              {"rect", MarkTool::Rect},
                                              {"arrow", MarkTool::Arrow},
                                              {"text", MarkTool::Text},
                                              {"highlight", MarkTool::Highlight}}};

// Reads the fields of one mark; every message names the mark and the field.
class MarkReader {
public:
    // Keeps a reference to the object, which must outlive the reader. The index counts from zero.
    MarkReader(const nlohmann::json& object, std::size_t index)
        : m_object(object), m_prefix("mark " + std::to_string(index) + ": ") {}

    // Like the other readers here, writes `into` only when the value is accepted.
    Status i32(std::string_view key, std::int32_t& into) const {
        auto value = read(key, json::as_i32);
        if (!value) return std::move(value).take_error();
        into = value.value();
        return {};
    }

    Status u32(std::string_view key, std::uint32_t& into, std::uint32_t low, std::uint32_t high) const {
        auto value = read(key, json::as_u32);
        if (!value) return std::move(value).take_error();
        // Both limits are allowed values. A lineWidth of 201 in the third mark reads "mark 2:
        // invalid `lineWidth`: `201` is out of range 1 to 200".
        if (value.value() < low || value.value() > high) {
            std::string why = "`";
            why += std::to_string(value.value());
            why += "` is out of range ";
            why += std::to_string(low);
            why += " to ";
            why += std::to_string(high);
            return invalid(key, why);
        }
        into = value.value();
        return {};
    }

    // A size may be zero or negative in a drag's raw terms; only non-negative
    // sizes are marks, and they are kept in 31 bits for the arithmetic below.
    Status size(std::string_view key, std::int32_t& into) const {
        // The upper limit is the largest 32-bit signed value, so the cast below cannot change the
        // number.
        std::uint32_t value = 0;
        if (auto read = u32(key, value, 0, 0x7fffffff); !read) return read;
        into = static_cast<std::int32_t>(value);
        return {};
    }

    Status color(std::uint32_t& into) const {
        auto text = read("color", json::as_string);
        if (!text) return std::move(text).take_error();
        const std::string& s = text.value();
        std::uint32_t rgb = 0;
        const char* digits = s.data() + 1;
        const char* end = s.data() + s.size();
        // The length test comes first, so the later tests never look past a short string. Parsing
        // has to reach the end: "#ff8000" gives 0xff8000, while "#ff80g0" stops at the g and is
        // refused. The unsigned cast matters because isxdigit must not be given a negative value.
        const bool ok = s.size() == 7 && s[0] == '#' && std::isxdigit(static_cast<unsigned char>(s[1])) &&
                        std::from_chars(digits, end, rgb, 16).ptr == end;
        if (!ok) {
            std::string why = "`";
            // Quotes at most 40 bytes, so a huge value cannot swell the message.
            why.append(s, 0, 40);
            why += "`, expected #rrggbb";
            return invalid("color", why);
        }
        into = rgb;
        return {};
    }

    Status text(std::string& into) const {
        auto value = read("text", json::as_string);
        if (!value) return std::move(value).take_error();
        // The limit counts bytes, so text outside ASCII reaches it with fewer characters.
        if (value.value().size() > max_mark_text_bytes) {
            return invalid("text", "longer than " + std::to_string(max_mark_text_bytes) + " bytes");
        }
        into = std::move(value).value();
        return {};
    }

    [[nodiscard]] Error failure(const std::string& message) const { return fail(m_prefix + message); }

private:
    // The field read by `reader`, with the message naming the mark and the field.
    template <class T>
    Result<T> read(std::string_view key, Result<T> (*reader)(const nlohmann::json&)) const {
        // An absent key and an unreadable value get different messages, both starting with the
        // mark's index.
        auto it = m_object.find(std::string(key));
        if (it == m_object.end()) return fail(m_prefix + "missing field `" + std::string(key) + "`");
        auto value = reader(*it);
        if (!value) return invalid(key, value.error());
        return value;
    }
    [[nodiscard]] Error invalid(std::string_view key, const std::string& why) const {
        return fail(m_prefix + "invalid `" + std::string(key) + "`: " + why);
    }

    const nlohmann::json& m_object;
    std::string m_prefix;
};

Status read_rect(const MarkReader& r, CaptureMark& m) {
    // All four are read before the first is checked, and the first failure in this order is
    // returned. The mark may be half filled by then, so callers must drop it on error.
    for (const Status& s : {r.i32("x", m.x), r.i32("y", m.y), r.size("width", m.width), r.size("height", m.height)}) {
        if (!s) return s;
    }
    return {};
}

// The tool is settled first because it decides which other fields are required. Fields the tool
// does not use are ignored, and the matching members keep their defaults.
Result<CaptureMark> read_mark(const nlohmann::json& value, std::size_t index) {
    if (!value.is_object()) {
        return fail("mark " + std::to_string(index) + ": invalid type: " + json::describe(value) + ", expected map");
    }
    MarkReader r(value, index);
    auto tool_field = value.find("tool");
    if (tool_field == value.end()) return r.failure("missing field `tool`");
    auto tool_name = json::as_string(*tool_field);
    if (!tool_name) return r.failure("invalid `tool`: " + tool_name.error());
    const auto known = std::find_if(tool_names.begin(), tool_names.end(),
                                    [&](const ToolName& t) { return t.name == tool_name.value(); });
    if (known == tool_names.end()) {
        return r.failure("unknown tool `" + tool_name.value().substr(0, 40) +
                         "`, expected pixelate, box, rect, arrow, text or highlight");
    }
    CaptureMark m;
    m.tool = known->tool;
    Status read;
    // `read` carries the first failure out of the switch to the single check after it.
    switch (m.tool) {
        case MarkTool::Pixelate:
            if (!(read = read_rect(r, m))) break;
            // Smaller blocks are raised rather than refused: the page asks for
            // what looks right, the floor is what keeps text unreadable.
            if (!(read = r.u32("block", m.block, 1, max_block))) break;
            // A block of 0 never gets here, since the range check above refuses it; that keeps the
            // block usable as a divisor in pixelate.
            m.block = std::max(m.block, min_pixelate_block);
            break;
        case MarkTool::Box:
        case MarkTool::Highlight:
            if (!(read = read_rect(r, m))) break;
            read = r.color(m.rgb);
            break;
        case MarkTool::Rect:
            if (!(read = read_rect(r, m))) break;
            if (!(read = r.color(m.rgb))) break;
            read = r.u32("lineWidth", m.line_width, 1, max_line_width);
            break;
        case MarkTool::Arrow:
            for (const Status& s : {r.i32("x1", m.x1), r.i32("y1", m.y1), r.i32("x2", m.x2), r.i32("y2", m.y2),
                                    r.color(m.rgb), r.u32("lineWidth", m.line_width, 1, max_line_width)}) {
                // This break leaves only the loop; the one after the loop leaves the switch.
                if (!s) {
                    read = s;
                    break;
                }
            }
            break;
        case MarkTool::Text:
            for (const Status& s : {r.i32("x", m.x), r.i32("y", m.y), r.text(m.text), r.color(m.rgb),
                                    r.u32("fontSize", m.font_size, min_font_size, max_font_size)}) {
                if (!s) {
                    read = s;
                    break;
                }
            }
            break;
    }
    if (!read) return std::move(read).take_error();
    return m;
}

// The part of [x, x + w) x [y, y + h) inside the canvas; empty when none is.
struct Span {
    // The far edges are exclusive, so equal edges mean there is nothing to draw.
    std::uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    [[nodiscard]] bool empty() const { return x0 >= x1 || y0 >= y1; }
};

// Takes 64-bit values so that a position plus a size, each up to 31 bits, cannot wrap. On a canvas
// 100 wide, x -20 with width 50 gives 0 to 30; x 150 with width 10 gives 100 to 100, which is
// empty.
Span clip(const PngCanvas& canvas, std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h) {
    const std::int64_t x0 = std::clamp<std::int64_t>(x, 0, canvas.width());
    const std::int64_t y0 = std::clamp<std::int64_t>(y, 0, canvas.height());
    const std::int64_t x1 = std::clamp<std::int64_t>(x + w, 0, canvas.width());
    const std::int64_t y1 = std::clamp<std::int64_t>(y + h, 0, canvas.height());
    return {static_cast<std::uint32_t>(x0), static_cast<std::uint32_t>(y0), static_cast<std::uint32_t>(x1),
            static_cast<std::uint32_t>(y1)};
}

// Every block takes the average of the pixels it covers, so nothing of what
// was under it can be read back. Blocks start at the mark's own corner, so
// the pattern does not depend on where the picture is cut.
void pixelate(PngCanvas& canvas, const CaptureMark& m) {
    const Span area = clip(canvas, m.x, m.y, m.width, m.height);
    if (area.empty()) return;
    const std::int64_t block = m.block;
    // First block edge at or before the visible area, on the mark's grid.
    auto grid_start = [block](std::int64_t origin, std::uint32_t visible) {
        // The visible edge is never before the mark's origin, so the remainder is not negative.
        // With the origin at -20 and blocks of 16, visible column 0 gives 20 % 16 = 4 and a first
        // block at -4, in step with -20.
        const std::int64_t offset = (std::int64_t{visible} - origin) % block;
        return std::int64_t{visible} - offset;
    };
    for (std::int64_t by = grid_start(m.y, area.y0); by < area.y1; by += block) {
        // A block cut off by the canvas or by the mark's far edge averages only the pixels that
        // remain.
        const auto y0 = static_cast<std::uint32_t>(std::max<std::int64_t>(by, area.y0));
        const auto y1 = static_cast<std::uint32_t>(std::min<std::int64_t>(by + block, area.y1));
        for (std::int64_t bx = grid_start(m.x, area.x0); bx < area.x1; bx += block) {
            const auto x0 = static_cast<std::uint32_t>(std::max<std::int64_t>(bx, area.x0));
            const auto x1 = static_cast<std::uint32_t>(std::min<std::int64_t>(bx + block, area.x1));
            // The sums are complete before any pixel of the block is written; writing earlier
            // would feed averaged values back into the mean. Alpha is averaged along with the
            // colours.
            std::array<std::uint64_t, 4> sum{};
            for (std::uint32_t y = y0; y < y1; ++y) {
                const std::uint8_t* p = canvas.row(y) + std::size_t{x0} * 4;
                for (std::uint32_t x = x0; x < x1; ++x, p += 4) {
                    for (std::size_t c = 0; c < 4; ++c) sum[c] += p[c];
                }
            }
            // At least 1, since each block visited reaches into the visible area, so the division
            // below is defined.
            const std::uint64_t count = std::uint64_t{x1 - x0} * (y1 - y0);
            std::array<std::uint8_t, 4> mean{};
            // Adding half the count rounds to nearest: a sum of 10 over 4 pixels gives (10 + 2) /
            // 4 = 3.
            for (std::size_t c = 0; c < 4; ++c) mean[c] = static_cast<std::uint8_t>((sum[c] + count / 2) / count);
            for (std::uint32_t y = y0; y < y1; ++y) {
                std::uint8_t* p = canvas.row(y) + std::size_t{x0} * 4;
                for (std::uint32_t x = x0; x < x1; ++x, p += 4) std::memcpy(p, mean.data(), 4);
            }
        }
    }
}

// Solid (share 5 of 5) or the highlighter's 2 of 5 of the colour over the pixels.
void fill(PngCanvas& canvas, const CaptureMark& m, std::uint32_t share) {
    const Span area = clip(canvas, m.x, m.y, m.width, m.height);
    if (area.empty()) return;
    // Red, green and blue in the canvas's byte order: 0xff8000 becomes 255, 128, 0.
    const std::array<std::uint32_t, 3> colour{(m.rgb >> 16) & 0xff, (m.rgb >> 8) & 0xff, m.rgb & 0xff};
    for (std::uint32_t y = area.y0; y < area.y1; ++y) {
        std::uint8_t* p = canvas.row(y) + std::size_t{area.x0} * 4;
        for (std::uint32_t x = area.x0; x < area.x1; ++x, p += 4) {
            for (std::size_t c = 0; c < 3; ++c) {
                // The 2 rounds to nearest. At share 2, black over white gives (255 * 3 + 0 + 2) /
                // 5 = 153; at share 5 the old pixel drops out and the colour comes through
                // exactly. A share above 5 would wrap the unsigned subtraction.
                p[c] = static_cast<std::uint8_t>((p[c] * (5 - share) + colour[c] * share + 2) / 5);
            }
            // The covered area becomes opaque, even where no display had supplied pixels.
            p[3] = 255;
        }
    }
}

platform::PaintedMark painted(const CaptureMark& m) {
    platform::PaintedMark out;
    // A tool that is neither arrow nor text becomes an outline, so this is meant only for marks
    // that is_painted accepts.
    out.kind = m.tool == MarkTool::Arrow  ? platform::PaintedMark::Kind::Arrow
               : m.tool == MarkTool::Text ? platform::PaintedMark::Kind::Text
                                          : platform::PaintedMark::Kind::Outline;
    out.x = m.x;
    out.y = m.y;
    out.width = m.width;
    out.height = m.height;
    out.x1 = m.x1;
    out.y1 = m.y1;
    out.x2 = m.x2;
    out.y2 = m.y2;
    out.rgb = m.rgb;
    out.line_width = m.line_width;
    out.font_size = m.font_size;
    out.text = m.text;
    return out;
}

// Divides the work in draw_marks. A tool that is neither listed here nor handled by a branch there
// would be skipped without an error.
bool is_painted(const CaptureMark& m) {
    return m.tool == MarkTool::Rect || m.tool == MarkTool::Arrow || m.tool == MarkTool::Text;
}

}  // namespace

// One bad mark refuses the whole list. An empty array is valid and, once applied, takes the marks
// off.
Result<CaptureMarks> marks_from_json(const nlohmann::json& value) {
    if (!value.is_array()) return fail("invalid type: " + json::describe(value) + ", expected a sequence of marks");
    // Checked before reserving memory or reading any mark.
    if (value.size() > max_marks) return fail("more than " + std::to_string(max_marks) + " marks");
    CaptureMarks out;
    out.marks.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        auto mark = read_mark(value[i], i);
        if (!mark) return std::move(mark).take_error();
        out.marks.push_back(std::move(mark).value());
    }
    return out;
}

// Order matters: a later mark covers earlier ones, and a pixelate mark also blurs the shapes drawn
// before it. If the painter fails, the canvas keeps what was drawn so far, so the caller has to
// discard it.
Status draw_marks(PngCanvas& canvas, std::span<const CaptureMark> marks, platform::MarkPainter& painter) {
    std::size_t i = 0;
    while (i < marks.size()) {
        const CaptureMark& m = marks[i];
        if (!is_painted(m)) {
            if (m.tool == MarkTool::Pixelate) pixelate(canvas, m);
            if (m.tool == MarkTool::Box) fill(canvas, m, 5);
            if (m.tool == MarkTool::Highlight) fill(canvas, m, 2);
            ++i;
            continue;
        }
        // Consecutive shapes go to the painter in one call, in their order.
        std::vector<platform::PaintedMark> run;
        while (i < marks.size() && is_painted(marks[i])) run.push_back(painted(marks[i++]));
        const platform::MutableRgba pixels{canvas.row(0), canvas.stride(), canvas.width(), canvas.height(), 0, 0};
        if (auto done = painter.paint(pixels, run); !done) return done;
    }
    return {};
}

// The stored capture is replaced only after drawing and encoding succeed; a failure leaves it with
// the marks it had.
Result<CapturePreview> apply_capture_marks(App& app, const CaptureMarks& marks) {
    const auto capture = app.state.current_capture.get();
    if (!capture || !capture->pngBytes || !capture->unmarkedRgba) {
        return fail("No capture is currently available.");
    }
    const std::vector<std::uint8_t>& base = *capture->unmarkedRgba;
    // The copy carries the size and the unmarked pixels and PNG along, so the next call can start
    // from them again.
    CurrentCapture next = *capture;
    if (marks.marks.empty()) {
        // No marks means the original PNG is put back, with no drawing or encoding.
        next.pngBytes = capture->unmarkedPng;
    } else {
        auto canvas = PngCanvas::create(capture->width, capture->height);
        if (!canvas) return fail("Not enough memory for a capture of this size.");
        const std::size_t row_bytes = std::size_t{capture->width} * 4;
        // The row copies below read this many bytes, so a shorter buffer is refused first.
        if (base.size() < row_bytes * capture->height) return fail("No capture is currently available.");
        for (std::uint32_t y = 0; y < capture->height; ++y) {
            std::memcpy(canvas->row(y), base.data() + y * row_bytes, row_bytes);
        }
        if (auto drawn = draw_marks(*canvas, marks.marks, app.services.painter); !drawn) {
            return std::move(drawn).take_error();
        }
        auto encoded = encode_capture(std::move(canvas).value(), PngPreset::Selection);
        if (!encoded) return std::move(encoded).take_error();
        // Only the PNG is taken over. Storing `encoded` itself would lose the unmarked pixels and
        // PNG, which encode_capture does not set.
        next.pngBytes = encoded->pngBytes;
    }
    // Built while `next` still holds its data; the line below moves it into the state.
    CapturePreview preview = make_capture_preview(next);
    app.state.current_capture.set(std::move(next));
    return preview;
}

// Copies the stored PNG, so marks applied earlier are part of what lands on the clipboard.
Status copy_capture_image(App& app) {
    const auto capture = app.state.current_capture.get();
    if (!capture || !capture->pngBytes) return fail("No capture is currently available.");
    return app.services.clipboard.write_png(capture->pngBytes);
}

}  // namespace vorel
