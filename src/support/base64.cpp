/*
 * Encodes bytes as Base64 text with '=' padding, three bytes to four characters, through a table
 * built at compile time. append makes room in the string and encode_to fills it in place.
 */
#include "support/base64.hpp"

#include <array>

namespace vorel::base64 {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters per table entry: one lookup per 12 input bits.
constexpr std::array<std::array<char, 2>, 4096> make_pairs() {
    std::array<std::array<char, 2>, 4096> t{};
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = {alphabet[i >> 6], alphabet[i & 63]};
    return t;
}
constexpr auto pairs = make_pairs();

}  // namespace

// The caller provides four characters for every started group of three bytes; no NUL is written,
// and empty input writes nothing.
void encode_to(std::span<const std::uint8_t> bytes, char* out) {
    const std::uint8_t* in = bytes.data();
    std::size_t n = bytes.size();
    while (n >= 3) {
        // The bytes of "Man" make 0x4D616E: 0x4D6 looks up "TW" and 0x16E "Fu".
        const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
        const auto& hi = pairs[v >> 12];
        const auto& lo = pairs[v & 0xFFF];
        out[0] = hi[0];
        out[1] = hi[1];
        out[2] = lo[0];
        out[3] = lo[1];
        in += 3;
        n -= 3;
        out += 4;
    }
    if (n == 1) {
        // A lone "M" becomes "TQ==": its last two bits are shifted up and filled with zeros.
        out[0] = alphabet[in[0] >> 2];
        out[1] = alphabet[(in[0] & 0x03) << 4];
        out[2] = '=';
        out[3] = '=';
    } else if (n == 2) {
        out[0] = alphabet[in[0] >> 2];
        out[1] = alphabet[((in[0] & 0x03) << 4) | (in[1] >> 4)];
        out[2] = alphabet[(in[1] & 0x0F) << 2];
        out[3] = '=';
    }
}

void append(std::string& out, std::span<const std::uint8_t> bytes) {
    // An offset, since resize may move the buffer.
    const std::size_t at = out.size();
    out.resize(at + encoded_size(bytes.size()));
    encode_to(bytes, out.data() + at);
}

}  // namespace vorel::base64
