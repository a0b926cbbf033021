// The icon handle the tray and windows get: read back through GDI, its colour
// bitmap must hold the program's icon pixel for pixel, translucent edges included.
#include "platform/windows/win32_icon.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using vorel::IconImage;
using vorel::windows_backend::icon_from_rgba;

// RGBA rows of the icon's colour bitmap as GDI hands them out.
std::vector<std::uint8_t> read_back(HICON icon, std::uint32_t width, std::uint32_t height) {
    ICONINFO parts{};
    // GetIconInfo hands over copies of both bitmaps, which belong to the caller and are deleted
    // below.
    if (!GetIconInfo(icon, &parts)) return {};
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = static_cast<LONG>(width);
    // A negative height asks for rows from the top down, the order of the icon's own pixels; a
    // positive one would turn the picture upside down.
    info.bmiHeader.biHeight = -static_cast<LONG>(height);
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    std::vector<std::uint8_t> bgra(std::size_t{width} * height * 4);
    HDC dc = GetDC(nullptr);
    const int rows = GetDIBits(dc, parts.hbmColor, 0, height, bgra.data(), &info, DIB_RGB_COLORS);
    ReleaseDC(nullptr, dc);
    DeleteObject(parts.hbmColor);
    DeleteObject(parts.hbmMask);
    // GetDIBits returns the number of rows copied. Any shortfall gives an empty result, which the
    // caller's size check reports.
    if (rows != static_cast<int>(height)) return {};
    // GDI delivers blue first, so swapping bytes 0 and 2 of each pixel gives RGBA.
    for (std::size_t i = 0; i < bgra.size(); i += 4) std::swap(bgra[i], bgra[i + 2]);
    return bgra;
}

TEST(Win32Icon, HoldsTheProgramsIconPixelForPixel) {
    const auto image = vorel::default_window_icon();
    ASSERT_TRUE(image);
    const std::vector<std::uint8_t> want(image->rgba.begin(), image->rgba.end());
    std::size_t translucent = 0;
    // Alpha is every fourth byte, starting at index 3.
    for (std::size_t i = 3; i < want.size(); i += 4) translucent += want[i] != 0 && want[i] != 255 ? 1 : 0;
    ASSERT_GT(translucent, 0U) << "the icon should have soft edges for this test to see the alpha";

    HICON icon = icon_from_rgba(*image);
    ASSERT_NE(icon, nullptr);
    const auto got = read_back(icon, image->width, image->height);
    DestroyIcon(icon);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); i += 4) {
        // Byte offset to position: at a width of 32, i = 132 is pixel 33, printed as 1,1.
        ASSERT_TRUE(std::equal(want.begin() + i, want.begin() + i + 4, got.begin() + i))
            << "pixel " << i / 4 % image->width << "," << i / 4 / image->width << ": got " << int{got[i]} << ","
            << int{got[i + 1]} << "," << int{got[i + 2]} << "," << int{got[i + 3]} << " want " << int{want[i]}
            << "," << int{want[i + 1]} << "," << int{want[i + 2]} << "," << int{want[i + 3]};
    }
}

TEST(Win32Icon, NoIconFromPixelsThatDoNotFitTheSize) {
    // 60 bytes make 15 pixels, one short of the 16 that a 4 by 4 icon needs.
    const std::vector<std::uint8_t> rgba(4 * 4 * 4 - 4, 255);
    EXPECT_EQ(icon_from_rgba(IconImage{4, 4, rgba}), nullptr);
    // Here the byte count does agree with the size, 0 for 0 by 0, so the empty size has to be
    // refused for itself.
    EXPECT_EQ(icon_from_rgba(IconImage{0, 0, {}}), nullptr);
}

}  // namespace
