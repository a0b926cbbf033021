/*
 * Turns the bytes of an encoded image into tightly packed 8-bit RGBA by way of a gdk-pixbuf
 * loader. The loader is fed and closed, then the picture is turned upright, its layout checked and
 * its rows copied out. A failure at one of these steps ends the decode with a message instead of
 * an image.
 */
#include "platform/linux/imaging/pixbuf_decoder.hpp"

#include <cstring>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "platform/linux/glib/gobject_ptr.hpp"

namespace vorel::linux_backend {

Result<platform::DecodedImage> PixbufDecoder::decode(std::span<const std::uint8_t> bytes) {
    GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
    GError* raw = nullptr;
    const bool written = gdk_pixbuf_loader_write(loader.get(), bytes.data(), bytes.size(), &raw);
    GErrorPtr write_error(raw);
    // GLib expects an empty error slot, and write_error already owns the first error.
    raw = nullptr;
    // Closing is required even after a failed write; it also reports truncated files.
    const bool closed = gdk_pixbuf_loader_close(loader.get(), written ? &raw : nullptr);
    GErrorPtr close_error(raw);
    if (!written) return fail(write_error ? write_error->message : "unreadable image");
    if (!closed) return fail(close_error ? close_error->message : "incomplete image");

    // The loader keeps ownership of this pixbuf, so it is not wrapped; the upright one is a
    // reference of our own.
    GdkPixbuf* loaded = gdk_pixbuf_loader_get_pixbuf(loader.get());
    if (loaded == nullptr) return fail("no image");
    // Photos often store their rotation beside the pixels; the PNG keeps no such tag.
    GObjectPtr<GdkPixbuf> upright(gdk_pixbuf_apply_embedded_orientation(loaded));
    if (!upright) return fail("no image");
    GdkPixbuf* p = upright.get();
    if (gdk_pixbuf_get_colorspace(p) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(p) != 8) {
        return fail("unsupported pixel format");
    }
    const int width = gdk_pixbuf_get_width(p);
    const int height = gdk_pixbuf_get_height(p);
    const int channels = gdk_pixbuf_get_n_channels(p);
    const bool alpha = gdk_pixbuf_get_has_alpha(p);
    // Tying alpha to four channels lets the copy below choose between RGBA and RGB rows by alpha
    // alone.
    if (width <= 0 || height <= 0 || (channels != 3 && channels != 4) || alpha != (channels == 4)) {
        return fail("unsupported pixel format");
    }
    const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(p));
    const std::uint8_t* pixels = gdk_pixbuf_read_pixels(p);

    platform::DecodedImage image;
    image.width = static_cast<std::uint32_t>(width);
    image.height = static_cast<std::uint32_t>(height);
    // Widened before multiplying: 40000 x 30000 x 4 is 4.8 billion, more than 32 bits hold.
    image.rgba.resize(std::size_t{image.width} * image.height * 4);
    std::uint8_t* out = image.rgba.data();
    for (std::uint32_t y = 0; y < image.height; ++y) {
        // Rows may end in padding: 3 RGB pixels take 9 bytes but may have a stride of 12. The
        // output has none.
        const std::uint8_t* row = pixels + y * stride;
        if (alpha) {
            std::memcpy(out, row, std::size_t{image.width} * 4);
            out += std::size_t{image.width} * 4;
            continue;
        }
        for (std::uint32_t x = 0; x < image.width; ++x) {
            *out++ = row[x * 3];
            *out++ = row[x * 3 + 1];
            *out++ = row[x * 3 + 2];
            *out++ = 0xff;
        }
    }
    return image;
}

}  // namespace vorel::linux_backend
