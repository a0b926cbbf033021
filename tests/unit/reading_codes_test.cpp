/*
 * Draws QR codes and an EAN-13 barcode onto a canvas and checks that reading::read_codes finds
 * them with the right kind, content and order, and finds none in a picture of plain words. The
 * drawing helpers work from the content alone, so the string that was drawn is also the expected
 * answer. A separate table checks which decoded contents may_open_as_link accepts.
 */
#include <gtest/gtest.h>
#include <qrencode.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "reading/codes.hpp"
#include "support/named_cases.hpp"
#include "support/rendered_text.hpp"

namespace vorel {
namespace {

using reading::DecodedCode;
using testing::Canvas;
using testing::PrintTo;
using testing::Rgb;

// The library allocates the code and its data together, so they must go back through QRcode_free
// and not through delete.
struct QrDeleter {
    void operator()(QRcode* code) const { QRcode_free(code); }
};

// Draws the QR code libqrencode makes for content: `module` pixels per
// module, the standard four-module quiet zone, centred on (cx, cy) and
// turned by `degrees`.
void draw_qr(Canvas& canvas, const std::string& content, QRecLevel level, int module, double degrees,
             double cx, double cy, Rgb dark, Rgb light) {
    // Version 0 lets the library take the smallest size that fits. The 8-bit mode keeps the bytes
    // as they are, so UTF-8 text comes back unchanged.
    const std::unique_ptr<QRcode, QrDeleter> code(QRcode_encodeString8bit(content.c_str(), 0, level));
    // ASSERT needs a function that returns void, and it leaves just this function: the calling
    // test goes on and fails again when the code isn't found.
    ASSERT_TRUE(code) << "qrencode refused " << content;
    // Four quiet modules on either side make the 8: a code 25 modules wide at 4 pixels each gives
    // (25 + 8) * 4 = 132 pixels.
    const int side = (code->width + 8) * module;
    cairo_t* cr = canvas.cr();
    cairo_save(cr);
    // Cairo applies these to a point in reverse order: the code's centre moves to the origin, the
    // code turns about it, and the result moves to (cx, cy). In another order a turned code would
    // land elsewhere.
    cairo_translate(cr, cx, cy);
    cairo_rotate(cr, degrees * M_PI / 180);
    cairo_translate(cr, -side / 2.0, -side / 2.0);
    cairo_set_source_rgb(cr, light.r, light.g, light.b);
    cairo_rectangle(cr, 0, 0, side, side);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, dark.r, dark.g, dark.b);
    for (int y = 0; y < code->width; ++y) {
        for (int x = 0; x < code->width; ++x) {
            // The lowest bit says whether the module is dark; the other bits hold details of the
            // symbol's structure and must be masked off.
            if (code->data[y * code->width + x] & 1)
                cairo_rectangle(cr, (x + 4) * module, (y + 4) * module, module, module);
        }
    }
    cairo_fill(cr);
    // Takes back the move and the turn, so that what is drawn next on the same canvas starts from
    // plain pixel coordinates.
    cairo_restore(cr);
}

// EAN-13, drawn from the symbology's own tables: the bars a shop's product shows.
void draw_ean13(Canvas& canvas, const std::string& digits, int bar, double x0, double y0, double height) {
    // Seven modules per digit, 1 for a bar. The three tables depend on each other: r is l with
    // every bit inverted, and g is r read backwards, as in 0001101, 1110010 and 0100111 for the
    // digit 0.
    static const char* const l[] = {"0001101", "0011001", "0010011", "0111101", "0100011",
                                    "0110001", "0101111", "0111011", "0110111", "0001011"};
    static const char* const g[] = {"0100111", "0110011", "0011011", "0100001", "0011101",
                                    "0111001", "0000101", "0010001", "0001001", "0010111"};
    static const char* const r[] = {"1110010", "1100110", "1101100", "1000010", "1011100",
                                    "1001110", "1010000", "1000100", "1001000", "1110100"};
    // The first digit has no bars of its own: it picks which of the next six use l and which g.
    // For 4006381333931 the 4 gives LGLLGG, so the two zeros after it are drawn differently, as
    // 0001101 and 0100111.
    static const char* const parity[] = {"LLLLLL", "LLGLGG", "LLGGLG", "LLGGGL", "LGLLGG",
                                         "LGGLLG", "LGGGLG", "LGLGGL", "LGLGLG", "LGGLGL"};
    // Guards and digits add up to 3 + 42 + 5 + 42 + 3 = 95 modules, 285 pixels at a bar of 3.
    // `digits` must hold 13 digits, and the last is drawn as given, so the caller supplies the
    // correct check digit.
    std::string modules = "101";
    const int first = digits[0] - '0';
    for (int i = 1; i <= 6; ++i) modules += (parity[first][i - 1] == 'L' ? l : g)[digits[i] - '0'];
    modules += "01010";
    for (int i = 7; i <= 12; ++i) modules += r[digits[i] - '0'];
    modules += "101";
    cairo_t* cr = canvas.cr();
    // Just the bars are painted. The light spaces and the margins come from the canvas, which must
    // have been filled before.
    cairo_set_source_rgb(cr, 0, 0, 0);
    for (std::size_t i = 0; i < modules.size(); ++i) {
        if (modules[i] == '1') cairo_rectangle(cr, x0 + double(i) * bar, y0, bar, height);
    }
    cairo_fill(cr);
}

constexpr Rgb black{0, 0, 0};
constexpr Rgb white{1, 1, 1};

// Twelve pieces make 398 bytes, which forces a much larger symbol than the links do, above all at
// the highest error correction level.
const std::string long_text = [] {
    std::string text;
    for (int i = 0; i < 12; ++i) text += "Line " + std::to_string(i) + " of a note kept in a code; ";
    return text;
}();

struct QrCase {
    const char* name;
    std::string content;
    QRecLevel level;
    int module;
    double degrees;
    bool dark_theme;
};

class QrCodes : public ::testing::TestWithParam<QrCase> {};

TEST_P(QrCodes, AreDecodedExactly) {
    const QrCase& c = GetParam();
    Canvas canvas(900, 900);
    // On a dark theme the code is inverted: its dark modules are drawn light, and the quiet zone
    // has the same shade as the canvas. Otherwise a white quiet zone stands out slightly from the
    // grey.
    canvas.fill(c.dark_theme ? Rgb{0.12, 0.12, 0.13} : Rgb{0.95, 0.95, 0.95});
    draw_qr(canvas, c.content, c.level, c.module, c.degrees, 450, 450,
            c.dark_theme ? Rgb{0.9, 0.9, 0.9} : black, c.dark_theme ? Rgb{0.12, 0.12, 0.13} : white);
    const auto picture = canvas.picture();
    const Result<std::vector<DecodedCode>> codes = reading::read_codes(picture.view());
    ASSERT_TRUE(codes.ok()) << codes.error();
    ASSERT_EQ(codes->size(), 1u);
    EXPECT_EQ((*codes)[0].kind, "QR-Code");
    EXPECT_EQ((*codes)[0].content, c.content);
}

INSTANTIATE_TEST_SUITE_P(
    Reading, QrCodes,
    ::testing::Values(QrCase{"link_low_2px", "https://vorel.example/i/Ab3dE", QR_ECLEVEL_L, 2, 0, false},
                      QrCase{"link_medium_4px", "https://vorel.example/i/Ab3dE", QR_ECLEVEL_M, 4, 0, false},
                      QrCase{"wifi_quartile_6px", "WIFI:S:home;T:WPA;P:s3cr3t;;", QR_ECLEVEL_Q, 6, 0, false},
                      QrCase{"long_text_high_3px", long_text, QR_ECLEVEL_H, 3, 0, false},
                      QrCase{"utf8_text_medium", "Grüße aus Köln, 你好", QR_ECLEVEL_M, 5, 0, false},
                      QrCase{"rotated_30_degrees", "https://vorel.example/rotated", QR_ECLEVEL_M, 6, 30,
                             false},
                      QrCase{"light_on_dark_theme", "https://vorel.example/dark", QR_ECLEVEL_M, 5, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadingCodes, EveryCodeInThePictureInReadingOrder) {
    Canvas canvas(1000, 700);
    canvas.fill(white);
    // The right-hand code is drawn first, so the expected order can't come from the order of
    // drawing. It must follow position: the upper row from left to right, then the barcode that
    // starts at y = 450.
    draw_qr(canvas, "second", QR_ECLEVEL_M, 4, 0, 750, 150, black, white);
    draw_qr(canvas, "first", QR_ECLEVEL_M, 4, 0, 200, 150, black, white);
    draw_ean13(canvas, "4006381333931", 3, 200, 450, 150);
    const auto picture = canvas.picture();
    const Result<std::vector<DecodedCode>> codes = reading::read_codes(picture.view());
    ASSERT_TRUE(codes.ok()) << codes.error();
    ASSERT_EQ(codes->size(), 3u);
    EXPECT_EQ((*codes)[0].content, "first");
    EXPECT_EQ((*codes)[1].content, "second");
    EXPECT_EQ((*codes)[2].kind, "EAN-13");
    EXPECT_EQ((*codes)[2].content, "4006381333931");
}

TEST(ReadingCodes, PictureWithoutCodesGivesNone) {
    Canvas canvas(640, 400);
    canvas.fill(white);
    // The number is the one the barcode carries in the test above; as printed digits it must not
    // count as a code.
    canvas.text("No code here, only words: 4006381333931", "DejaVu Sans", 16, black, 20, 20);
    const auto picture = canvas.picture();
    const Result<std::vector<DecodedCode>> codes = reading::read_codes(picture.view());
    ASSERT_TRUE(codes.ok()) << codes.error();
    EXPECT_TRUE(codes->empty());
}

TEST(ReadingCodes, OnlyWebLinksMayBeOpened) {
    struct Case {
        const char* name;
        std::string content;
        bool may_open;
    };
    // A content passes with http or https in any case, a host, and if present a port. It is judged
    // as it stands: a space at either end refuses it and isn't trimmed. The NUL case gives its
    // length, 19 + 1 + 13 = 33, because a plain literal would end at the NUL and look like a good
    // link. After the right-to-left override, gpj.exe is displayed as exe.jpg.
    const std::vector<Case> cases = {
        {"https", "https://example.com", true},
        {"http with path, query and fragment", "http://example.com/a/b?q=1&r=2#top", true},
        {"scheme in capitals", "HTTPS://Example.COM/Page", true},
        {"scheme in mixed case", "HtTp://example.com", true},
        {"port", "https://example.com:8443/x", true},
        {"IPv6 literal", "http://[::1]:8080/", true},
        {"percent-encoded path", "https://example.com/%E4%BD%A0%E5%A5%BD", true},
        {"javascript", "javascript:alert(1)", false},
        {"javascript in mixed case", "JavaScript:alert(document.cookie)", false},
        {"javascript after a space", " javascript:alert(1)", false},
        {"javascript split by a tab", "java\tscript:alert(1)", false},
        {"file", "file:///etc/passwd", false},
        {"file in capitals", "FILE:///home/user/.ssh/id_rsa", false},
        {"data", "data:text/html,<script>alert(1)</script>", false},
        {"vbscript", "vbscript:msgbox(1)", false},
        {"mailto", "mailto:someone@example.com", false},
        {"other scheme", "ftp://example.com/file", false},
        {"browser page", "about:blank", false},
        {"leading space", " https://example.com", false},
        {"trailing space", "https://example.com ", false},
        {"leading newline", "\nhttps://example.com", false},
        {"control character inside", "https://example.com/\x01path", false},
        {"NUL inside", std::string("https://example.com\0.evil.example", 33), false},
        {"DEL inside", "https://example.com/\x7F", false},
        {"space in the host", "https://exa mple.com", false},
        {"right-to-left override", "https://example.com/\u202Egpj.exe", false},
        {"non-ASCII host", "https://exämple.com", false},
        {"no host", "https://", false},
        {"empty host then path", "https:///etc/passwd", false},
        {"no slashes", "https:example.com", false},
        {"one slash", "http:/example.com", false},
        {"user part that hides the real host", "https://bank.example@evil.example/", false},
        {"port too long", "https://example.com:123456/", false},
        {"port empty", "https://example.com:/", false},
        {"host missing before the port", "https://:443/", false},
        {"bare domain", "example.com", false},
        {"scheme-relative", "//example.com", false},
        {"empty", "", false},
        {"scheme as prefix of another", "httpsx://example.com", false},
    };
    for (const Case& c : cases) EXPECT_EQ(reading::may_open_as_link(c.content), c.may_open) << c.name;
}

}  // namespace
}  // namespace vorel
