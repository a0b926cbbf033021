#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "core/app_icon.hpp"

namespace vorel {
namespace {

// The icon the program carries and the drawing the installed icons are
// rendered from are kept by hand in step: render the drawing at 32 px as the
// build does and compare, pixel by pixel, with colour weighted by coverage.
TEST(AppIcon, MatchesTheInstalledDrawing) {
    auto icon = default_window_icon();
    ASSERT_TRUE(icon.has_value());
    ASSERT_EQ(icon->width, 32u);
    ASSERT_EQ(icon->height, 32u);
    ASSERT_EQ(icon->rgba.size(), 4096u);

    gchar* dir = g_dir_make_tmp("vorel-icon-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    const std::string png = std::string(dir) + "/icon.png";
    const std::string svg =
        std::string(VOREL_SOURCE_DIR) + "/packaging/icons/app.vorel.ScreenshotUploader.svg";
    const char* argv[] = {"rsvg-convert", "--width=32", "--height=32", "--output",
                          png.c_str(),    svg.c_str(),  nullptr};
    gint status = 0;
    ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                             nullptr, nullptr, nullptr, &status, nullptr));
    ASSERT_TRUE(g_spawn_check_wait_status(status, nullptr));

    GdkPixbuf* rendered = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
    g_unlink(png.c_str());
    g_rmdir(dir);
    g_free(dir);
    ASSERT_NE(rendered, nullptr);
    ASSERT_EQ(gdk_pixbuf_get_width(rendered), 32);
    ASSERT_EQ(gdk_pixbuf_get_n_channels(rendered), 4);
    const int stride = gdk_pixbuf_get_rowstride(rendered);
    const guint8* theirs = gdk_pixbuf_read_pixels(rendered);

    double total = 0;
    int worst = 0;
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            const auto* a = &icon->rgba[static_cast<std::size_t>(y * 32 + x) * 4];
            const auto* b = theirs + y * stride + x * 4;
            for (int c = 0; c < 4; ++c) {
                const int ours = c < 3 ? a[c] * a[3] / 255 : a[3];
                const int ref = c < 3 ? b[c] * b[3] / 255 : b[3];
                const int diff = std::abs(ours - ref);
                total += diff;
                worst = std::max(worst, diff);
            }
        }
    }
    g_object_unref(rendered);
    // Both anti-alias the same shapes, by different means: edges differ a little,
    // a moved or recoloured shape differs a lot.
    EXPECT_LT(total / 4096, 2.0);
    EXPECT_LT(worst, 48);
}

}  // namespace
}  // namespace vorel
