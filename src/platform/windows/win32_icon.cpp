/*
 * Turns rows of RGBA bytes into a Windows icon by copying them into a 32-bit colour bitmap,
 * pairing that with an all-zero mask and handing both to CreateIconIndirect.
 */
#include "platform/windows/win32_icon.hpp"

#include <cstdint>
#include <vector>

namespace vorel::windows_backend {

HICON icon_from_rgba(const IconImage& image) {
    // The width is widened before multiplying, so the product is not cut to 32 bits. The buffer
    // must hold exactly four bytes per pixel, because the copy loop below runs for its whole
    // length.
    if (image.width == 0 || image.height == 0 || image.rgba.size() != std::size_t{image.width} * image.height * 4) {
        return nullptr;
    }
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = static_cast<LONG>(image.width);
    info.bmiHeader.biHeight = -static_cast<LONG>(image.height);  // negative: rows top to bottom
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP color = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (color == nullptr || bits == nullptr) return nullptr;
    auto* to = static_cast<std::uint8_t*>(bits);
    for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
        // The bitmap wants blue first, so red and blue change places: 10, 20, 30, 255 is stored as
        // 30, 20, 10, 255.
        to[i + 0] = image.rgba[i + 2];
        to[i + 1] = image.rgba[i + 1];
        to[i + 2] = image.rgba[i + 0];
        to[i + 3] = image.rgba[i + 3];
    }
    // With a 32-bit colour bitmap the alpha channel decides; the mask only has to exist.
    // Its rows are padded to 16 bits.
    const std::vector<std::uint8_t> clear(std::size_t{(image.width + 15) / 16 * 2} * image.height, 0);
    // A width of 20 needs (20 + 15) / 16 * 2 = 4 bytes for each mask row.
    HBITMAP mask = CreateBitmap(static_cast<int>(image.width), static_cast<int>(image.height), 1, 1, clear.data());
    HICON icon = nullptr;
    if (mask != nullptr) {
        ICONINFO parts{};
        parts.fIcon = TRUE;
        parts.hbmMask = mask;
        parts.hbmColor = color;
        icon = CreateIconIndirect(&parts);
        // CreateIconIndirect copies both bitmaps, so they are deleted here whether or not it made
        // an icon.
        DeleteObject(mask);
    }
    DeleteObject(color);
    return icon;
}

}  // namespace vorel::windows_backend
