// A window whose picture is a known function of a frame number: flat colour
// bands that shift every frame, a square that moves, and the frame number
// itself in a row of black and white blocks. Recording tests read the number
// back from a decoded frame and compare the frame with render(number).
//
//   vorel-record-pattern window X Y W H FPS SECONDS   shows it (frame n at start + n / FPS);
//                                                     prints "ready", then each n it showed
//   vorel-record-pattern render W H N OUT.ppm         writes frame n as a binary PPM
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Rgb {
    std::uint8_t r, g, b;
};

constexpr std::array<Rgb, 8> band_colours{{{230, 25, 75},
                                           {60, 180, 75},
                                           {255, 225, 25},
                                           {0, 130, 200},
                                           {245, 130, 48},
                                           {145, 30, 180},
                                           {70, 240, 240},
                                           {240, 50, 230}}};
constexpr int number_bits = 16;

// Blocks are whole multiples of 16 pixels so that block edges fall on codec
// macroblock edges; the bands too.
int block_size(int width) {
    return std::max(16, (width / number_bits) / 16 * 16);
}

// BGRX, as the X server takes it.
void render(int width, int height, std::uint32_t n, std::uint8_t* out, std::size_t stride) {
    const int bs = block_size(width);
    const int bands = 8;
    const int band_w = std::max(16, (width / bands + 15) / 16 * 16);
    const int square_x = static_cast<int>((n * 16) % static_cast<std::uint32_t>(std::max(16, width - bs)));
    const int square_y = std::min(height - bs, 2 * bs);
    for (int y = 0; y < height; ++y) {
        auto* row = out + static_cast<std::size_t>(y) * stride;
        for (int x = 0; x < width; ++x) {
            Rgb c;
            if (y < bs && x < bs * number_bits) {
                const bool bit = ((n >> (number_bits - 1 - x / bs)) & 1U) != 0;
                c = bit ? Rgb{255, 255, 255} : Rgb{0, 0, 0};
            } else if (y >= square_y && y < square_y + bs && x >= square_x && x < square_x + bs) {
                c = {128, 128, 128};
            } else {
                c = band_colours[(static_cast<std::size_t>(x / band_w) + n) % band_colours.size()];
            }
            row[4 * x + 0] = c.b;
            row[4 * x + 1] = c.g;
            row[4 * x + 2] = c.r;
            row[4 * x + 3] = 0;
        }
    }
}

int write_ppm(int width, int height, std::uint32_t n, const char* path) {
    std::vector<std::uint8_t> bgrx(static_cast<std::size_t>(width) * height * 4);
    render(width, height, n, bgrx.data(), static_cast<std::size_t>(width) * 4);
    FILE* f = std::fopen(path, "wb");
    if (f == nullptr) return 1;
    std::fprintf(f, "P6\n%d %d\n255\n", width, height);
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
    for (std::size_t i = 0; i < static_cast<std::size_t>(width) * height; ++i) {
        rgb[3 * i + 0] = bgrx[4 * i + 2];
        rgb[3 * i + 1] = bgrx[4 * i + 1];
        rgb[3 * i + 2] = bgrx[4 * i + 0];
    }
    const bool ok = std::fwrite(rgb.data(), 1, rgb.size(), f) == rgb.size();
    return (std::fclose(f) == 0 && ok) ? 0 : 1;
}

std::int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int show(int x, int y, int width, int height, int fps, double seconds) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "pattern: no X display\n");
        return 1;
    }
    const int screen = DefaultScreen(display);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;  // exactly where asked, whatever the window manager
    attrs.background_pixel = BlackPixel(display, screen);
    attrs.event_mask = ExposureMask;
    const Window window =
        XCreateWindow(display, RootWindow(display, screen), x, y, width, height, 0, CopyFromParent,
                      InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &attrs);
    XMapRaised(display, window);
    const GC gc = XCreateGC(display, window, 0, nullptr);

    XShmSegmentInfo shm{};
    XImage* image = XShmCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen),
                                    ZPixmap, nullptr, &shm, width, height);
    if (image == nullptr) {
        std::fprintf(stderr, "pattern: no shared memory image\n");
        return 1;
    }
    shm.shmid =
        shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * height, IPC_CREAT | 0600);
    shm.shmaddr = image->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
    shm.readOnly = False;
    XShmAttach(display, &shm);
    XSync(display, False);
    shmctl(shm.shmid, IPC_RMID, nullptr);

    // Waits for the map so that frame 0 is the first frame anyone can see.
    for (XEvent event; XNextEvent(display, &event) == 0 && event.type != Expose;) {
    }
    const std::int64_t period = 1000000000LL / fps;
    const std::int64_t start = now_ns();
    const std::int64_t end = start + static_cast<std::int64_t>(seconds * 1e9);
    std::printf("ready\n");
    std::fflush(stdout);
    for (std::int64_t due = start; due < end;) {
        const auto n = static_cast<std::uint32_t>((due - start) / period);
        render(width, height, n, reinterpret_cast<std::uint8_t*>(image->data),
               static_cast<std::size_t>(image->bytes_per_line));
        XShmPutImage(display, window, gc, image, 0, 0, 0, 0, width, height, False);
        XSync(display, False);
        // Which pictures were shown: a busy machine may make this window skip some.
        std::printf("%u\n", n);
        std::fflush(stdout);
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
        }
        // The next frame on the clock, skipping any this process was too late for.
        const std::int64_t now = now_ns();
        due = start + ((now - start) / period + 1) * period;
        const timespec wake{static_cast<time_t>(due / 1000000000), static_cast<long>(due % 1000000000)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr);
    }
    XShmDetach(display, &shm);
    shmdt(shm.shmaddr);
    XCloseDisplay(display);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "window" && argc == 8) {
        return show(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]),
                    std::max(1, std::atoi(argv[6])), std::atof(argv[7]));
    }
    if (mode == "render" && argc == 6) {
        return write_ppm(std::atoi(argv[2]), std::atoi(argv[3]),
                         static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10)), argv[5]);
    }
    std::fprintf(stderr,
                 "usage: vorel-record-pattern window X Y W H FPS SECONDS\n"
                 "       vorel-record-pattern render W H N OUT.ppm\n");
    return 2;
}
