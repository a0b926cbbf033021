/*
 * Finds bar and QR codes in a picture with ZBar and decides whether a code's text may be offered
 * as a web link. Reading goes from a grey copy of the picture through ZBar's list of symbols to a
 * list without duplicates, sorted by position. The link test is separate and works on text alone:
 * it checks the characters, then the scheme, then the host part. It accepts only forms it knows,
 * so anything unexpected stays plain text.
 */
#include "reading/codes.hpp"

#include <zbar.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <tuple>

namespace vorel::reading {
// ZBar's header puts its C interface in this namespace when read as C++.
using namespace zbar;  // NOLINT(google-build-using-namespace)

namespace {

struct ScannerDeleter {
    void operator()(zbar_image_scanner_t* scanner) const { zbar_image_scanner_destroy(scanner); }
};
struct ImageDeleter {
    void operator()(zbar_image_t* image) const { zbar_image_destroy(image); }
};
using Scanner = std::unique_ptr<zbar_image_scanner_t, ScannerDeleter>;
using Image = std::unique_ptr<zbar_image_t, ImageDeleter>;

// Packs four characters with the first in the lowest byte, so 'Y', '8', '0', '0' gives 0x30303859.
// Going through unsigned char keeps a negative char from spreading its sign into the higher bytes.
constexpr unsigned long fourcc(char a, char b, char c, char d) {
    return static_cast<unsigned long>(static_cast<unsigned char>(a)) |
           static_cast<unsigned long>(static_cast<unsigned char>(b)) << 8 |
           static_cast<unsigned long>(static_cast<unsigned char>(c)) << 16 |
           static_cast<unsigned long>(static_cast<unsigned char>(d)) << 24;
}

// A code with its topmost and leftmost coordinates, needed only for removing duplicates and
// sorting.
struct Found {
    int top = 0;
    int left = 0;
    DecodedCode code;
};

// These helpers compare plain ASCII ranges, so the result does not depend on the process locale.
bool ascii_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool ascii_digit(char c) {
    return c >= '0' && c <= '9';
}
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// True for empty text, which is why host_name() and port() test for that themselves.
bool all_of(std::string_view text, bool (*accept)(char)) {
    return std::all_of(text.begin(), text.end(), accept);
}

bool host_name(std::string_view host) {
    return !host.empty() &&
           all_of(host, [](char c) { return ascii_alpha(c) || ascii_digit(c) || c == '-' || c == '.'; });
}

// One to five digits: "8443" passes, "" and "123456" do not.
bool port(std::string_view digits) {
    return !digits.empty() && digits.size() <= 5 && all_of(digits, ascii_digit);
}

// host, host:port, [v6], [v6]:port. No user part: "https://bank.example@evil.example"
// shows one site and opens another.
bool authority(std::string_view text) {
    if (text.starts_with('[')) {
        // In "[::1]:8080" the bracket closes at index 4, the address is "::1" and the rest is
        // ":8080". "[]" closes at index 1 and is refused as empty.
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos || close == 1) return false;
        const std::string_view address = text.substr(1, close - 1);
        if (!all_of(address, [](char c) {
                return ascii_digit(c) || (lower(c) >= 'a' && lower(c) <= 'f') || c == ':' || c == '.';
            })) {
            return false;
        }
        const std::string_view rest = text.substr(close + 1);
        return rest.empty() || (rest.starts_with(':') && port(rest.substr(1)));
    }
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return host_name(text);
    return host_name(text.substr(0, colon)) && port(text.substr(colon + 1));
}

}  // namespace

Result<std::vector<DecodedCode>> read_codes(const PixelView& view) {
    std::vector<DecodedCode> codes;
    // Tested before the null check, so an empty view without data gives an empty list and not an
    // error.
    if (view.width == 0 || view.height == 0) return codes;
    if (view.data == nullptr) return fail("There is no picture to read codes from.");
    GreyImage grey = to_grey(view);

    Scanner scanner(zbar_image_scanner_create());
    Image image(zbar_image_create());
    if (!scanner || !image) return fail("The code reader could not start (out of memory).");
    zbar_image_scanner_set_config(scanner.get(), ZBAR_NONE, ZBAR_CFG_ENABLE, 1);
    // Dark themes show codes light on dark.
    zbar_image_scanner_set_config(scanner.get(), ZBAR_NONE, ZBAR_CFG_TEST_INVERTED, 1);
    zbar_image_set_format(image.get(), fourcc('Y', '8', '0', '0'));
    zbar_image_set_size(image.get(), grey.width, grey.height);
    // ZBar reads the grey pixels in place, and the null handler means it does not free them. grey
    // is declared before image, so it is destroyed after it.
    zbar_image_set_data(image.get(), grey.pixels.data(), grey.pixels.size(), nullptr);
    if (zbar_scan_image(scanner.get(), image.get()) < 0)
        return fail("The codes in this picture could not be read.");

    std::vector<Found> found;
    for (const zbar_symbol_t* symbol = zbar_image_first_symbol(image.get()); symbol != nullptr;
         symbol = zbar_symbol_next(symbol)) {
        Found f;
        f.code.kind = zbar_get_symbol_name(zbar_symbol_get_type(symbol));
        // Copied by length, because the content may hold zero bytes.
        f.code.content.assign(zbar_symbol_get_data(symbol), zbar_symbol_get_data_length(symbol));
        // The smallest coordinates over all outline points count. A symbol without points keeps
        // INT_MAX and sorts to the end.
        f.top = INT_MAX;
        f.left = INT_MAX;
        for (unsigned i = 0, n = zbar_symbol_get_loc_size(symbol); i < n; ++i) {
            f.top = std::min(f.top, zbar_symbol_get_loc_y(symbol, i));
            f.left = std::min(f.left, zbar_symbol_get_loc_x(symbol, i));
        }
        // Kind and content must both match, so the same digits in two symbologies stay two
        // entries. The position reported first is kept.
        const bool seen = std::any_of(found.begin(), found.end(), [&](const Found& other) {
            return other.code.kind == f.code.kind && other.code.content == f.code.content;
        });
        if (!seen) found.push_back(std::move(f));
    }
    // Top decides and left only breaks ties: (top 40, left 10), (40, 300), (200, 0).
    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        return std::tie(a.top, a.left) < std::tie(b.top, b.left);
    });
    for (Found& f : found) codes.push_back(std::move(f.code));
    return codes;
}

bool may_open_as_link(std::string_view content) {
    // Printable ASCII only: no spaces or controls that hide what follows, no
    // look-alike or direction-changing characters.
    if (!all_of(content, [](char c) { return c > ' ' && c < 0x7F; })) return false;
    std::string_view rest;
    for (const std::string_view scheme : {std::string_view("https://"), std::string_view("http://")}) {
        // Only the content is lowered, so the schemes above must be written in lower case. The
        // size test comes first because std::equal reads scheme.size() characters of content.
        if (content.size() >= scheme.size() && std::equal(scheme.begin(), scheme.end(), content.begin(),
                                                          [](char s, char c) { return s == lower(c); })) {
            rest = content.substr(scheme.size());
            break;
        }
    }
    if (rest.empty()) return false;
    // The host ends at the first of these characters, or at the end of the text. A backslash
    // counts because browsers read it as a slash in http URLs.
    return authority(rest.substr(0, rest.find_first_of("/?#\\")));
}

}  // namespace vorel::reading
