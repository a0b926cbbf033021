// Screen capture and PNG figures, for bench/compare_capture.sh.
//
//   capture_bench show-scene FILE.png        put a picture on the root window and keep it there
//   capture_bench desktop OUT.png            grab the whole desktop, write the overlay's background PNG
//   capture_bench select X Y W H OUT.png [ours|libpng]
//                                            grab a rectangle and write it with our upload preset,
//                                            or with libpng at its defaults
//   capture_bench compare X Y W H [runs]     grab once, then time both encoders on the same pixels,
//                                            run after run in alternating order
//   capture_bench compare-file FILE.png [runs]
//                                            the same on the pixels of a picture file
//   capture_bench sweep X Y W H [runs]       our encoder at many levels and filters, against libpng
//   capture_bench profile [runs]             the steps of one overlay open, in one warm process,
//                                            each on the same path as the open itself
//   capture_bench marks-file FILE.png [runs] a selection's PNG as the upload makes it, against the
//                                            same with a pixelate mark (and with one mark of each
//                                            kind) drawn first, run after run in turn
//
// Run inside an X session (scripts/desktop-session). Times are medians.

#include <png.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/desktop_capture.hpp"
#include "capture/marks.hpp"
#include "platform/linux/imaging/cairo_mark_painter.hpp"
#include "platform/linux/screen/x11_screen.hpp"
#include "support/base64.hpp"
#include "support/png.hpp"

// Last: Xlib's macros collide with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using Clock = std::chrono::steady_clock;
using vorel::PngFilter;
using vorel::PngTuning;

namespace {

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Returns 1 so that a caller can report and leave in one statement with the process's exit status.
int die(const std::string& message) {
    std::fprintf(stderr, "capture_bench: %s\n", message.c_str());
    return 1;
}

// A failed open leaves the stream in a failed state and the write then does nothing, so the one
// test at the end covers both steps.
bool write_file(const char* path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// libpng with nothing set but the image format: its default level, strategy and filters.
std::vector<std::uint8_t> libpng_default(const std::vector<std::uint8_t>& rgba, std::uint32_t w,
                                         std::uint32_t h) {
    std::vector<std::uint8_t> out;
    // The null error handlers select libpng's own, which print the message and jump back to the
    // setjmp point below.
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // Returns here a second time when libpng reports an error. The caller then gets an empty
    // vector, which shows as a size of 0.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    // Output goes to memory, so disk speed stays out of the timing. The io pointer carries the
    // vector to the write callback; the flush callback has nothing to do, as no bytes are held
    // back.
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t n) {
            auto* v = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(p));
            v->insert(v->end(), data, data + n);
        },
        [](png_structp) {});
    png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Widening y first keeps the offset out of 32-bit arithmetic. At a width of 3840, row 1 starts
    // at byte 15360.
    for (std::uint32_t y = 0; y < h; ++y) png_write_row(png, rgba.data() + std::size_t{y} * w * 4);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

// The position is signed because a display may lie left of or above the desktop's origin; the size
// is not.
struct Region {
    std::int32_t x = 0, y = 0;
    std::uint32_t w = 0, h = 0;
};

// The rectangle of the whole desktop, as the overlay's open works it out.
vorel::Result<Region> whole_desktop(vorel::platform::ScreenCapture& screen) {
    auto displays = screen.list_displays();
    if (!displays) return std::move(displays).take_error();
    // Starting from the opposite extremes lets the first display set all four edges. The sums are
    // 64-bit so that position plus size cannot overflow. Displays of 1920x1080 at 0,0 and
    // 2560x1440 at -2560,0 give edges -2560, 0, 1920, 1440 and so a region of 4480x1440 at
    // -2560,0.
    std::int64_t x0 = INT64_MAX, y0 = INT64_MAX, x1 = INT64_MIN, y1 = INT64_MIN;
    for (const auto& d : *displays) {
        x0 = std::min<std::int64_t>(x0, d.x);
        y0 = std::min<std::int64_t>(y0, d.y);
        x1 = std::max<std::int64_t>(x1, std::int64_t{d.x} + d.width);
        y1 = std::max<std::int64_t>(y1, std::int64_t{d.y} + d.height);
    }
    return Region{static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0),
                  static_cast<std::uint32_t>(x1 - x0), static_cast<std::uint32_t>(y1 - y0)};
}

// Grabs a rectangle of display 0 as tightly packed RGBA.
vorel::Result<std::vector<std::uint8_t>> grab_pixels(vorel::platform::ScreenCapture& screen,
                                                     const Region& r) {
    auto displays = screen.list_displays();
    if (!displays) return std::move(displays).take_error();
    auto image = screen.capture_area(0, r.x, r.y, r.w, r.h);
    if (!image) return std::move(image).take_error();
    // Moves the buffer out of the capture, as a full desktop is many megabytes.
    return std::move(image->pixels);
}

// Reads four consecutive arguments without looking at argc; main checks the count before it calls
// this.
Region region_from(char** argv) {
    return {std::atoi(argv[0]), std::atoi(argv[1]), static_cast<std::uint32_t>(std::atoi(argv[2])),
            static_cast<std::uint32_t>(std::atoi(argv[3]))};
}

int show_scene(const char* file) {
    // libpng's simplified API wants the structure zeroed and the version set before the first
    // call.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, file)) return die("cannot read " + std::string(file));
    // Has to be set between begin and finish: it asks libpng to convert whatever the file holds to
    // four bytes per pixel, and PNG_IMAGE_SIZE below is computed from it.
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr))
        return die("cannot decode the scene");

    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return die("no X display");
    const int screen = DefaultScreen(display);
    Visual* visual = DefaultVisual(display, screen);
    const auto depth = static_cast<unsigned>(DefaultDepth(display, screen));
    const Window root = RootWindow(display, screen);
    // A line length of 0 lets Xlib work out the stride, so the image is made without data first
    // and the buffer is sized from bytes_per_line afterwards.
    XImage* ximage =
        XCreateImage(display, visual, depth, ZPixmap, 0, nullptr, image.width, image.height, 32, 0);
    // Comes from malloc because XDestroyImage releases the data together with the image.
    ximage->data = static_cast<char*>(std::malloc(std::size_t(ximage->bytes_per_line) * image.height));
    // Moves an 8-bit channel to where the visual keeps it, the shift being the number of zero bits
    // below the mask. With mask 0xff0000 the shift is 16, so 0x80 becomes 0x800000. This fits
    // visuals with eight bits per channel.
    auto place = [](std::uint8_t v, unsigned long mask) {
        const int shift = __builtin_ctzl(mask);
        return (static_cast<unsigned long>(v) << shift) & mask;
    };
    for (std::uint32_t y = 0; y < image.height; ++y) {
        for (std::uint32_t x = 0; x < image.width; ++x) {
            const std::uint8_t* p = &rgba[(std::size_t{y} * image.width + x) * 4];
            // XPutPixel takes care of the image's byte order and pixel size. The fourth byte,
            // alpha, is left out, as the root window has no use for it.
            XPutPixel(ximage, static_cast<int>(x), static_cast<int>(y),
                      place(p[0], visual->red_mask) | place(p[1], visual->green_mask) |
                          place(p[2], visual->blue_mask));
        }
    }
    const Pixmap pixmap = XCreatePixmap(display, root, image.width, image.height, depth);
    GC gc = XCreateGC(display, pixmap, 0, nullptr);
    XPutImage(display, pixmap, gc, ximage, 0, 0, 0, 0, image.width, image.height);
    // Setting the background does not repaint anything by itself; the clear after it makes the
    // server draw the pixmap. A picture smaller than the root window is repeated as tiles.
    XSetWindowBackgroundPixmap(display, root, pixmap);
    XClearWindow(display, root);
    XFreeGC(display, gc);
    XDestroyImage(ximage);
    // The pixmap must outlive this process.
    XSetCloseDownMode(display, RetainPermanent);
    // Waits until the server has handled every request, so the scene is up by the time the command
    // returns to the script.
    XSync(display, False);
    XCloseDisplay(display);
    return 0;
}

int desktop(const char* out) {
    vorel::linux_backend::X11ScreenCapture screen;
    auto region = whole_desktop(screen);
    if (!region) return die(region.error());
    // The rectangle is relative to the origin passed before it, so the whole desktop is 0,0 plus
    // its size even when its left edge is at -2560. select does the reverse, with origin 0,0 and
    // the position in the rectangle.
    auto capture = vorel::capture_screen_region(screen, {region->x, region->y}, {0, 0, region->w, region->h},
                                                vorel::PngPreset::Background);
    if (!capture) return die(capture.error());
    return write_file(out, *capture->pngBytes) ? 0 : die("cannot write " + std::string(out));
}

int select(const Region& r, const char* out, const std::string& encoder) {
    vorel::linux_backend::X11ScreenCapture screen;
    // Matched exactly; other text takes the path through our own preset.
    if (encoder == "libpng") {
        auto pixels = grab_pixels(screen, r);
        if (!pixels) return die(pixels.error());
        return write_file(out, libpng_default(*pixels, r.w, r.h)) ? 0 : die("cannot write");
    }
    auto capture =
        vorel::capture_screen_region(screen, {0, 0}, {r.x, r.y, r.w, r.h}, vorel::PngPreset::Selection);
    if (!capture) return die(capture.error());
    return write_file(out, *capture->pngBytes) ? 0 : die("cannot write");
}

// The first field of /proc/loadavg, the one-minute average, or 0 when it cannot be read. It is
// printed from before and after the runs so that a reader can tell figures taken on a busy
// machine.
double load_average() {
    double load = 0;
    std::FILE* f = std::fopen("/proc/loadavg", "r");
    if (f != nullptr) {
        if (std::fscanf(f, "%lf", &load) != 1) load = 0;
        std::fclose(f);
    }
    return load;
}

// Times libpng and our tunings on the same pixels, alternating the order run
// by run, and prints medians with min-max and the median of the per-run ratios.
int compare_pixels(const std::vector<std::uint8_t>& pixels, std::uint32_t w, std::uint32_t h, int runs,
                   bool sweep) {
    struct Named {
        std::string name;
        PngTuning tuning;
    };
    std::vector<Named> tunings{{"ours: selection", vorel::png_tuning(vorel::PngPreset::Selection)},
                               {"ours: background", vorel::png_tuning(vorel::PngPreset::Background)}};
    if (sweep) {
        // The position in this list is cast to PngFilter below, so the names must stay in the
        // order of that enum. A sweep adds 7 filters at 7 levels, 49 entries, to the two presets
        // above.
        const char* filter_names[] = {"none", "sub", "up", "average", "paeth", "adaptive", "by content"};
        for (int f = 0; f < 7; ++f) {
            for (int level : {1, 2, 4, 6, 7, 8, 10}) {
                tunings.push_back({std::string(filter_names[f]) + " L" + std::to_string(level),
                                   {level, static_cast<PngFilter>(f)}});
            }
        }
    }
    const std::size_t n = tunings.size() + 1;  // 0 is libpng
    std::vector<std::vector<double>> times(n);
    std::vector<std::size_t> sizes(n, 0);
    const double load_before = load_average();
    for (int run = 0; run < runs; ++run) {
        for (std::size_t i = 0; i < n; ++i) {
            // Odd runs go backwards: with three encoders the order is 0, 1, 2 and then 2, 1, 0. A
            // slow drift, such as a warming processor, then does not always fall on the same
            // encoder.
            const std::size_t k = run % 2 == 0 ? i : n - 1 - i;
            const auto start = Clock::now();
            if (k == 0) {
                sizes[0] = libpng_default(pixels, w, h).size();
            } else {
                // The result lives only inside this block, so freeing it counts in the time, as it
                // does for libpng's temporary above. A failed encoding is recorded as size 0.
                auto png = vorel::encode_png(pixels, w, h, tunings[k - 1].tuning);
                sizes[k] = png ? png->size() : 0;
            }
            times[k].push_back(ms_since(start));
        }
    }
    std::printf("%ux%u pixels, %d runs each in alternating order, load average %.2f -> %.2f\n", w, h, runs,
                load_before, load_average());
    std::printf("%-20s %9s %19s %10s %11s %10s\n", "", "median", "min-max", "bytes", "time ratio", "size ratio");
    for (std::size_t k = 0; k < n; ++k) {
        std::vector<double> ratios;
        // Each time is divided by libpng's from the same run, so a disturbance that slows a whole
        // run largely cancels out. The printed figure is the median of these ratios, which can
        // differ from the ratio of the two medians.
        for (int run = 0; run < runs; ++run) ratios.push_back(times[k][run] / times[0][run]);
        std::sort(ratios.begin(), ratios.end());
        // Sorted as a copy, because times[0] must keep its run order: the later rows still divide
        // by it run by run.
        std::vector<double> t = times[k];
        std::sort(t.begin(), t.end());
        std::printf("%-20s %6.1f ms %8.1f-%6.1f ms %10zu %11.3f %10.4f\n",
                    k == 0 ? "libpng defaults" : tunings[k - 1].name.c_str(), t[t.size() / 2], t.front(),
                    t.back(), sizes[k], ratios[ratios.size() / 2],
                    static_cast<double>(sizes[k]) / static_cast<double>(sizes[0]));
    }
    return 0;
}

// The connection to the screen and the grab lie outside the timed part.
int compare(const Region& r, int runs, bool sweep) {
    vorel::linux_backend::X11ScreenCapture screen;
    auto pixels = grab_pixels(screen, r);
    if (!pixels) return die(pixels.error());
    return compare_pixels(*pixels, r.w, r.h, runs, sweep);
}

// Rows are tightly packed, so rgba holds width * height * 4 bytes.
struct FilePixels {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// A picture file's pixels as RGBA rows, decoded by libpng; prints why not.
std::optional<FilePixels> read_png_file(const char* file) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, file)) {
        die("cannot read " + std::string(file));
        return std::nullopt;
    }
    image.format = PNG_FORMAT_RGBA;
    // The size is known once the header has been read and the format set, so the buffer is made
    // here and filled by the finish call.
    FilePixels out{std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image)), image.width, image.height};
    if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
        die("cannot decode " + std::string(file));
        return std::nullopt;
    }
    return out;
}

int compare_file(const char* file, int runs) {
    const auto pixels = read_png_file(file);
    if (!pixels) return 1;
    // Ends without a line break on purpose: the summary line of compare_pixels continues it.
    std::printf("%s: ", file);
    return compare_pixels(pixels->rgba, pixels->width, pixels->height, runs, false);
}

// The whole open and its parts, each part on the same path as the whole
// (a fresh canvas grabbed into, then encoded in place), run after run in turn.
int profile(int runs) {
    vorel::linux_backend::X11ScreenCapture screen;
    auto region = whole_desktop(screen);
    if (!region) return die(region.error());
    const vorel::CaptureOrigin origin{region->x, region->y};
    const vorel::SelectionRect whole{0, 0, region->w, region->h};
    std::vector<double> open_ms, grab_ms, encode_ms, base64_ms;
    std::shared_ptr<const std::vector<std::uint8_t>> png;
    std::string text;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        // The whole open comes first in each run, then its parts, so all the figures are gathered
        // under the same conditions.
        auto c = vorel::capture_screen_region(screen, origin, whole, vorel::PngPreset::Background);
        open_ms.push_back(ms_since(start));
        // Checked after the time is taken, here and below, so the error handling stays out of the
        // figure.
        if (!c) return die(c.error());

        start = Clock::now();
        auto canvas = vorel::grab_screen_region(screen, origin, whole);
        grab_ms.push_back(ms_since(start));
        if (!canvas) return die(canvas.error());
        start = Clock::now();
        // The encoder takes over the canvas, which is why every run has to grab a new one.
        auto encoded = vorel::encode_capture(std::move(canvas).value(), vorel::PngPreset::Background);
        encode_ms.push_back(ms_since(start));
        if (!encoded) return die(encoded.error());
        // Shares ownership of the bytes, so they outlive this run's result and the last size can
        // be printed after the loop.
        png = encoded->pngBytes;

        start = Clock::now();
        // Emptied rather than made anew: the string normally keeps its memory, so from the second
        // run on the figure is the encoding without the growth of the buffer.
        text.clear();
        vorel::base64::append(text, *png);
        base64_ms.push_back(ms_since(start));
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::printf("desktop %ux%u, warm process, %d runs, medians\n", region->w, region->h, runs);
    std::printf("  grab + stitch + background PNG  %7.1f ms  (%zu B)\n", median(open_ms), png->size());
    std::printf("  grab + stitch alone             %7.1f ms\n", median(grab_ms));
    std::printf("  background PNG alone            %7.1f ms\n", median(encode_ms));
    std::printf("  Base64 of the PNG               %7.1f ms  (%zu chars)\n", median(base64_ms), text.size());
    return 0;
}

// What the marks add to the PNG the upload needs: a fresh canvas from the
// unmarked pixels, the marks, then the same encoding.
int marks_file(const char* file, int runs) {
    const auto pixels = read_png_file(file);
    if (!pixels) return 1;
    const std::vector<std::uint8_t>& rgba = pixels->rgba;
    const std::uint32_t w = pixels->width;
    const std::uint32_t h = pixels->height;
    const auto wi = static_cast<std::int32_t>(w);
    const auto hi = static_cast<std::int32_t>(h);

    // Covers a quarter of the width and an eighth of the height, 1/32 of the picture. At 1920x1080
    // that is 480x135 at 480,270.
    vorel::CaptureMark pixelate;
    pixelate.tool = vorel::MarkTool::Pixelate;
    pixelate.x = wi / 4;
    pixelate.y = hi / 4;
    pixelate.width = wi / 4;
    pixelate.height = hi / 8;
    pixelate.block = 10;
    std::vector<vorel::CaptureMark> one{pixelate};
    std::vector<vorel::CaptureMark> each{pixelate};
    // Fills in both the rectangle and the end points, so one helper serves box-like and line-like
    // tools alike. At 1920x1080 the arrow runs from 640,540 to 1024,694.
    auto add = [&](vorel::MarkTool tool, std::int32_t x, std::int32_t y) {
        vorel::CaptureMark m;
        m.tool = tool;
        m.x = x;
        m.y = y;
        m.width = wi / 6;
        m.height = hi / 10;
        m.x1 = x;
        m.y1 = y;
        m.x2 = x + wi / 5;
        m.y2 = y + hi / 7;
        m.rgb = 0xE5484D;
        m.line_width = 4;
        m.font_size = 28;
        m.text = "Ship it 好";
        each.push_back(m);
    };
    add(vorel::MarkTool::Box, wi / 10, hi / 10);
    add(vorel::MarkTool::Rect, wi / 2, hi / 2);
    add(vorel::MarkTool::Arrow, wi / 3, hi / 2);
    add(vorel::MarkTool::Text, wi / 2, hi / 5);
    add(vorel::MarkTool::Highlight, wi / 6, hi / 2);

    vorel::linux_backend::CairoMarkPainter painter;
    const std::size_t row_bytes = std::size_t{w} * 4;
    // Builds one complete PNG and returns its size, with 0 standing for a failure in any step. A
    // null list skips the drawing and gives the baseline. The canvas cannot be reused between
    // calls: the marks change its pixels and the encoder consumes it.
    auto encode = [&](const std::vector<vorel::CaptureMark>* marks) -> std::size_t {
        auto canvas = vorel::PngCanvas::create(w, h);
        if (!canvas) return 0;
        // Copies through row(y), so nothing is assumed about how the canvas lays out its rows.
        // This copy is in the time of all three cases, which pulls the ratios a little towards 1.
        for (std::uint32_t y = 0; y < h; ++y) std::memcpy(canvas->row(y), rgba.data() + y * row_bytes, row_bytes);
        if (marks != nullptr && !vorel::draw_marks(*canvas, *marks, painter)) return 0;
        auto png = vorel::encode_png(std::move(canvas).value(), vorel::PngPreset::Selection);
        return png ? png->size() : 0;
    };
    // The unmarked case must stay first, since the ratios below divide by times[0], and the names
    // must keep the same order.
    const std::vector<const std::vector<vorel::CaptureMark>*> cases{nullptr, &one, &each};
    const char* names[] = {"unmarked", "one pixelate mark", "one mark of each kind"};
    std::vector<std::vector<double>> times(cases.size());
    std::vector<std::size_t> sizes(cases.size());
    const double load_before = load_average();
    for (int run = 0; run < runs; ++run) {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            // The order is 0, 1, 2 in even runs and 2, 1, 0 in odd ones, so the baseline and the
            // fullest case take turns at going first.
            const std::size_t k = run % 2 == 0 ? i : cases.size() - 1 - i;
            const auto start = Clock::now();
            sizes[k] = encode(cases[k]);
            times[k].push_back(ms_since(start));
            // Stops at the first failure, since a case that broke off early would look fast.
            if (sizes[k] == 0) return die("encoding failed");
        }
    }
    std::printf("%s: %ux%u pixels, %d runs each in alternating order, load average %.2f -> %.2f\n", file, w, h,
                runs, load_before, load_average());
    for (std::size_t k = 0; k < cases.size(); ++k) {
        std::vector<double> ratios;
        for (int run = 0; run < runs; ++run) ratios.push_back(times[k][run] / times[0][run]);
        std::sort(ratios.begin(), ratios.end());
        std::vector<double> t = times[k];
        std::sort(t.begin(), t.end());
        // The verdict is given for the single pixelate mark alone and judges the median of the
        // per-run ratios: 1.25 meets the target, 1.31 misses it.
        std::printf("  %-24s %7.1f ms (%.1f-%.1f) %9zu B   time / unmarked %.3f%s\n", names[k], t[t.size() / 2],
                    t.front(), t.back(), sizes[k], ratios[ratios.size() / 2],
                    k == 1 ? (ratios[ratios.size() / 2] <= 1.3 ? "  (target <= 1.3: met)" : "  (target <= 1.3: missed)")
                           : "");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Without arguments the mode is empty, matches nothing below and ends at the usage message.
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "show-scene" && argc == 3) return show_scene(argv[2]);
    if (mode == "desktop" && argc == 3) return desktop(argv[2]);
    // Seven arguments are the program, the mode, four numbers and the output file; an eighth names
    // the encoder. argv + 2 points at X.
    if (mode == "select" && (argc == 7 || argc == 8))
        return select(region_from(argv + 2), argv[6], argc == 8 ? argv[7] : "ours");
    // The two modes differ just in the sweep flag, which adds the grid of filters and levels.
    if ((mode == "compare" || mode == "sweep") && (argc == 6 || argc == 7)) {
        return compare(region_from(argv + 2), argc == 7 ? std::atoi(argv[6]) : 5, mode == "sweep");
    }
    if (mode == "compare-file" && (argc == 3 || argc == 4))
        return compare_file(argv[2], argc == 4 ? std::atoi(argv[3]) : 5);
    if (mode == "profile") return profile(argc > 2 ? std::atoi(argv[2]) : 5);
    if (mode == "marks-file" && (argc == 3 || argc == 4))
        return marks_file(argv[2], argc == 4 ? std::atoi(argv[3]) : 11);
    std::fprintf(stderr, "usage: see the comment at the top of bench/capture_bench.cpp\n");
    // A status of 2 tells wrong usage apart from the 1 that die returns for a failed run.
    return 2;
}
