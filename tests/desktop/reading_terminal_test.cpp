/*
 * Measures how well the text reader recovers known terminal text from a real screen. The test
 * writes fixed lines to a temporary file, shows them in xterm once per colour theme, and polls the
 * screen over Xlib until the window holds still and shows enough ink. That last grab goes to the
 * reader as an RGBA picture. Its answer and the original are evened out for white space and
 * compared by edit distance, with at most 2 % of the length allowed as errors.
 */
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "reading/languages.hpp"
#include "reading/text_reader.hpp"

// Last: Xlib's macros (None, Status, Bool) collide with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace vorel {
namespace {

using namespace std::chrono_literals;

// What a user copies out of a terminal: a build's output, paths and numbers.
const std::vector<std::string> terminal_lines = {
    "$ make -C build install",
    "[ 42%] Building CXX object src/CMakeFiles/app.dir/main.cpp.o",
    "warning: unused parameter 'argc' [-Wunused-parameter]",
    "Install the project...",
    "-- Installing: /usr/local/bin/vorel-uploader",
    "$ ls -l /var/log/syslog",
    "-rw-r----- 1 root adm 183204 Dec 18 09:14 /var/log/syslog",
};

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// A real xterm showing a file, as on a user's desktop.
class Terminal {
public:
    // The window has 80 columns and 10 rows, so the seven lines, the longest of 60 characters,
    // neither wrap nor scroll away. The sleep keeps the shell alive after cat, because xterm
    // closes its window when its command ends.
    Terminal(const std::string& file, const char* foreground, const char* background) {
        // The cursor hidden: its block after the prompt is no text.
        const std::string command = "printf '\\033[?25l'; cat " + file + "; sleep 60";
        const gchar* argv[] = {"xterm",         "-geometry", "80x10+0+0", "-fa",      "DejaVu Sans Mono",
                               "-fs",           "11",        "-fg",       foreground, "-bg",
                               background,      "+sb",       "-e",        "sh",       "-c",
                               command.c_str(), nullptr};
        GError* error = nullptr;
        if (!g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                           &m_pid, &error)) {
            ADD_FAILURE() << "xterm did not start: " << error->message;
            g_error_free(error);
        }
    }
    ~Terminal() {
        // m_pid stays 0 when the spawn failed, and kill with pid 0 would signal the test's own
        // process group.
        if (m_pid != 0) {
            kill(m_pid, SIGTERM);
            g_spawn_close_pid(m_pid);
        }
    }

private:
    GPid m_pid = 0;
};

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

struct Area {
    int x = 0;
    int y = 0;
    unsigned width = 0;
    unsigned height = 0;
};

// The largest window shown on the bare session's screen: the terminal.
Area shown_window(Display* display) {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    Area largest;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0)
        return largest;
    // The tree also lists unmapped windows, so those not viewable are passed over. With none left,
    // the result keeps width 0, which the polling loop takes as not ready.
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        if (XGetWindowAttributes(display, children[i], &attributes) == 0 ||
            attributes.map_state != IsViewable)
            continue;
        if (unsigned(attributes.width) * unsigned(attributes.height) > largest.width * largest.height) {
            largest = {attributes.x, attributes.y, unsigned(attributes.width), unsigned(attributes.height)};
        }
    }
    if (children != nullptr) XFree(children);
    return largest;
}

// An area of the screen as R, G, B, A rows, as the program grabs it.
std::vector<std::uint8_t> grab(Display* display, const Area& area) {
    const unsigned width = area.width;
    const unsigned height = area.height;
    // The buffer starts zeroed and goes back that way when there is no image. distinct_pixels then
    // counts 0, so the caller polls again.
    std::vector<std::uint8_t> rgba(std::size_t(width) * height * 4);
    if (width == 0 || height == 0) return rgba;
    XImage* image =
        XGetImage(display, DefaultRootWindow(display), area.x, area.y, width, height, AllPlanes, ZPixmap);
    if (image == nullptr) return rgba;
    for (unsigned y = 0; y < height; ++y) {
        for (unsigned x = 0; x < width; ++x) {
            // The shifts expect red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7: a pixel
            // of 0x102030 becomes 0x10, 0x20, 0x30, 255.
            const unsigned long pixel = XGetPixel(image, int(x), int(y));
            std::uint8_t* p = &rgba[(std::size_t(y) * width + x) * 4];
            p[0] = std::uint8_t(pixel >> 16);
            p[1] = std::uint8_t(pixel >> 8);
            p[2] = std::uint8_t(pixel);
            p[3] = 255;
        }
    }
    XDestroyImage(image);
    return rgba;
}

// Counts the pixels whose red byte differs from the first pixel's. Red alone separates text from
// background in both themes: 0x00 on 0xff, and 0xd0 on 0x1e. An empty buffer skips the loop, so
// rgba[0] is not read.
std::size_t distinct_pixels(const std::vector<std::uint8_t>& rgba) {
    std::size_t differing = 0;
    for (std::size_t i = 4; i < rgba.size(); i += 4) differing += rgba[i] != rgba[0];
    return differing;
}

// Levenshtein distance over bytes, keeping one row of the table; diagonal saves the upper-left
// value before it is overwritten. For "abc" and "adc" the row goes from 0 1 2 3 to 1 0 1 2, then 2
// 1 1 2, then 3 2 2 1, so the distance is 1.
std::size_t edit_distance(const std::string& a, const std::string& b) {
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

// Blank lines and runs of spaces do not count; every other character does.
std::string comparable(const std::string& text) {
    std::string out;
    for (const char c : text) {
        const char d = c == '\n' ? ' ' : c;
        if (d == ' ' && (out.empty() || out.back() == ' ')) continue;
        out += d;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

TEST(ReadingTerminal, TextOfARealTerminalWindow) {
    std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
    ASSERT_TRUE(display) << "no X display";
    const std::string file =
        std::string(g_get_tmp_dir()) + "/vorel-terminal-" + std::to_string(getpid()) + ".txt";
    std::ofstream(file) << joined(terminal_lines);
    reading::TextReader reader({reading::languages_for_locale("en_US.UTF-8"), reading::system_model_dir()});

    struct Theme {
        const char* name;
        const char* foreground;
        const char* background;
    };
    for (const Theme& theme : {Theme{"light", "black", "white"}, Theme{"dark", "#d0d0d0", "#1e1e1e"}}) {
        Terminal terminal(file, theme.foreground, theme.background);
        // Its text is drawn once two grabs a moment apart agree and show ink.
        std::vector<std::uint8_t> pixels;
        Area window;
        bool settled = false;
        for (const auto deadline = std::chrono::steady_clock::now() + 20s;
             std::chrono::steady_clock::now() < deadline;) {
            const Area now = shown_window(display.get());
            std::vector<std::uint8_t> next = grab(display.get(), now);
            // Compared before window and pixels are replaced, so each pass is held against the one
            // before. The first pass cannot settle, because window still has width 0. The ink
            // count keeps two equal grabs of a still blank window from passing.
            settled = now.width > 0 && now.width == window.width && now.height == window.height &&
                      next == pixels && distinct_pixels(next) > 1000;
            window = now;
            pixels = std::move(next);
            if (settled) break;
            std::this_thread::sleep_for(300ms);
        }
        ASSERT_TRUE(settled) << theme.name << ": the terminal did not show its text";

        reading::SharedPicture picture{std::make_shared<const std::vector<std::uint8_t>>(std::move(pixels)),
                                       window.width * 4, window.width, window.height,
                                       reading::PixelFormat::Rgba};
        const Result<reading::TextReading> read = reader.read_and_wait(picture, CancelToken());
        ASSERT_TRUE(read.ok()) << read.error();
        const std::string want = comparable(joined(terminal_lines));
        // The expected text is 288 characters once its line ends are spaces, so 5 edits (1.7 %)
        // pass and 6 (2.1 %) fail.
        const double rate = double(edit_distance(want, comparable(read->text))) / double(want.size());
        std::printf("%s terminal: CER %.2f %%\n", theme.name, 100 * rate);
        EXPECT_LE(rate, 0.02) << theme.name << " terminal, read:\n" << read->text;
    }
    std::remove(file.c_str());
}

}  // namespace
}  // namespace vorel
