/*
 * Asks KWin over the session bus for a picture of the whole workspace and turns it into tightly
 * packed RGBA with straight alpha. The D-Bus reply carries only the size, stride and format; the
 * pixels come through a pipe whose writing end is passed along with the call. take() therefore
 * validates the reply first, then reads exactly stride * height bytes under a deadline, then
 * converts them row by row. A call that gets no reply sets m_refused, and later calls fail at once
 * without touching the bus.
 */
#include "platform/linux/screen/kwin_screenshot.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/linux/glib/gobject_ptr.hpp"

namespace vorel::linux_backend {
namespace {

constexpr const char* unavailable = "KWin's screenshot service is not available to this program.";
constexpr const char* unreadable = "Unable to read the picture KWin sent.";
// KWin answers at once and writes the picture right after; a whole desktop at
// 8K is about 130 MB, far above anything real, and bounds what is read.
constexpr auto read_limit = std::chrono::seconds(5);
// Works out to 1 GiB. The size is computed from numbers in the reply, so this caps the allocation
// made before the first byte arrives.
constexpr std::uint64_t largest_picture = 16384ull * 16384ull * 4ull;

// QImage's formats, as KWin names them in its answer.
constexpr std::uint32_t format_rgb32 = 4;
constexpr std::uint32_t format_argb32 = 5;
constexpr std::uint32_t format_argb32_premultiplied = 6;
constexpr std::uint32_t format_rgbx8888 = 16;
constexpr std::uint32_t format_rgba8888 = 17;
constexpr std::uint32_t format_rgba8888_premultiplied = 18;

// Sole owner of a file descriptor, with -1 for none. reset() may be called early and again by the
// destructor; the second call does nothing.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    void reset() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

// A missing key and one of another type both read as 0. take() rejects that for each value it
// looks up: zero width or height, a stride below width * 4, and a format that matches none of the
// constants.
std::uint32_t lookup_uint(GVariant* results, const char* key) {
    guint32 value = 0;
    if (!g_variant_lookup(results, key, "u", &value)) return 0;
    return value;
}

// Reads exactly size bytes, or fails, within the time limit.
bool read_exactly(int fd, std::uint8_t* into, std::uint64_t size) {
    // One deadline covers the whole picture. A limit per poll would let a slow writer stretch the
    // read without end by sending a few bytes at a time.
    const auto deadline = std::chrono::steady_clock::now() + read_limit;
    std::uint64_t got = 0;
    while (got < size) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The remainder is cut to whole milliseconds, so less than one left counts as expired.
        if (left.count() <= 0) return false;
        pollfd in{fd, POLLIN, 0};
        const int ready = ::poll(&in, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        // Zero means the time ran out, and a negative value here is an error other than an
        // interrupted wait.
        if (ready != 1) return false;
        const ssize_t n = ::read(fd, into + got, static_cast<std::size_t>(size - got));
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // Zero is the end of the pipe: the writer closed it before sending size bytes, and a
        // partial picture is refused.
        if (n <= 0) return false;
        got += static_cast<std::uint64_t>(n);
    }
    return true;
}

}  // namespace

Result<platform::DecodedImage> KwinScreenshot::take() {
    if (m_refused) return fail(unavailable);
    GError* raw = nullptr;
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    GErrorPtr bus_error(raw);
    if (!bus) return fail(unavailable);

    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return fail(unavailable);
    Fd reading(ends[0]);
    Fd writing(ends[1]);
    GObjectPtr<GUnixFDList> fds(g_unix_fd_list_new());
    // The list stores a duplicate of the descriptor. The "h" argument of the call carries this
    // index into the list, not the descriptor's number.
    const int index = g_unix_fd_list_append(fds.get(), writing.get(), nullptr);
    if (index < 0) return fail(unavailable);

    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "include-cursor", g_variant_new_boolean(FALSE));
    g_variant_builder_add(&options, "{sv}", "native-resolution", g_variant_new_boolean(TRUE));
    raw = nullptr;
    // Blocks for up to 5000 ms. NO_AUTO_START keeps the bus from launching a service just to
    // answer, and a reply of another type than (a{sv}) is reported as an error with no reply.
    VariantPtr reply(g_dbus_connection_call_with_unix_fd_list_sync(
        bus.get(), "org.kde.KWin", "/org/kde/KWin/ScreenShot2", "org.kde.KWin.ScreenShot2",
        "CaptureWorkspace", g_variant_new("(a{sv}h)", &options, index), G_VARIANT_TYPE("(a{sv})"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, fds.get(), nullptr, nullptr, &raw));
    GErrorPtr error(raw);
    // KWin holds its own copy of the writing end: ours goes, so that the end of
    // its writing is the end of the pipe.
    writing.reset();
    // The list's duplicate has to go as well. If either copy stayed open here, a picture cut short
    // would not end the pipe, and read_exactly() would wait out its whole limit.
    fds.reset();
    if (!reply) {
        // Not KWin, an older one, or one that does not serve this program:
        // the same answer next time.
        m_refused = true;
        return fail(unavailable);
    }
    VariantPtr results(g_variant_get_child_value(reply.get(), 0));
    const char* type = nullptr;
    // A reply without a type is accepted as raw; one that names something else is refused. "&s"
    // borrows the string, so it is valid only while results lives.
    if (g_variant_lookup(results.get(), "type", "&s", &type) && type != nullptr &&
        std::strcmp(type, "raw") != 0)
        return fail(unreadable);
    const std::uint32_t width = lookup_uint(results.get(), "width");
    const std::uint32_t height = lookup_uint(results.get(), "height");
    const std::uint32_t stride = lookup_uint(results.get(), "stride");
    const std::uint32_t format = lookup_uint(results.get(), "format");
    const std::uint64_t size = std::uint64_t{stride} * height;
    // A row may be padded but not short: 1920 pixels need a stride of at least 7680. As size is
    // then at least width * height * 4, the limit also bounds the converted image.
    if (width == 0 || height == 0 || stride < std::uint64_t{width} * 4 || size > largest_picture)
        return fail(unreadable);
    const bool bgra =
        format == format_rgb32 || format == format_argb32 || format == format_argb32_premultiplied;
    const bool rgba =
        format == format_rgbx8888 || format == format_rgba8888 || format == format_rgba8888_premultiplied;
    if (!bgra && !rgba) return fail(unreadable);
    // The fourth byte in these formats carries no alpha, so it is replaced by 255 below.
    const bool opaque = format == format_rgb32 || format == format_rgbx8888;
    const bool premultiplied =
        format == format_argb32_premultiplied || format == format_rgba8888_premultiplied;

    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    if (!read_exactly(reading.get(), bytes.data(), size)) return fail(unreadable);

    platform::DecodedImage image{width, height, {}};
    // The output has no row padding, which is why src and dst are computed afresh from their own
    // strides for each row.
    image.rgba.resize(std::size_t{width} * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* src = bytes.data() + std::size_t{y} * stride;
        std::uint8_t* dst = image.rgba.data() + std::size_t{y} * width * 4;
        for (std::uint32_t x = 0; x < width; ++x, src += 4, dst += 4) {
            // QImage's 32-bit ARGB formats are words 0xAARRGGBB: B, G, R, A in memory here.
            dst[0] = bgra ? src[2] : src[0];
            dst[1] = src[1];
            dst[2] = bgra ? src[0] : src[2];
            const std::uint8_t a = opaque ? 255 : src[3];
            dst[3] = a;
            // Undoes the premultiplication: a channel of 64 at alpha 128 becomes 64 * 255 / 128 =
            // 127. Alpha 0 would divide by zero and 255 changes nothing. The min holds a channel
            // larger than its alpha, such as 130 at 128, which would give 258.
            if (premultiplied && a != 0 && a != 255) {
                for (int c = 0; c < 3; ++c)
                    dst[c] = static_cast<std::uint8_t>(std::min(255, dst[c] * 255 / a));
            }
        }
    }
    return image;
}

}  // namespace vorel::linux_backend
