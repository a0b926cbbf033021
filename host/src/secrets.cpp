/*
 * Makes random tokens and image keys and turns bytes into hex digests. Tokens and keys take the
 * same path: random_bytes fills a fixed array from the kernel, base64url turns it into text fit
 * for a URL, and a failed read comes back as an error instead of a weaker value. The functions
 * share no state, so they can be called in any order.
 */
#include "secrets.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace vorel::host {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

template <std::size_t N>
Result<std::array<std::uint8_t, N>> random_bytes() {
    std::array<std::uint8_t, N> out{};
    std::size_t got = 0;
    // getrandom may be interrupted by a signal or return fewer bytes than asked for, so the loop
    // goes on from what it already has.
    while (got < N) {
        const ssize_t n = getrandom(out.data() + got, N - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("the system's random source failed");
        }
        got += static_cast<std::size_t>(n);
    }
    return out;
}

template <std::size_t N>
std::string base64url(const std::array<std::uint8_t, N>& bytes) {
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    // Leftover bits wait in acc until there are six: 16 bytes give 21 characters and 2 spare bits,
    // which are padded with zeros into the 22nd.
    for (std::uint8_t b : bytes) {
        acc = (acc << 8) | b;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += kAlphabet[(acc >> bits) & 0x3f];
        }
    }
    if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 0x3f];
    return out;
}

bool in_alphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

Result<std::string> new_token() {
    auto bytes = random_bytes<32>();
    if (!bytes) return std::move(bytes).take_error();
    return "vh_" + base64url(*bytes);
}

Result<std::string> new_image_key() {
    auto bytes = random_bytes<16>();
    if (!bytes) return std::move(bytes).take_error();
    return base64url(*bytes);
}

bool is_image_key(std::string_view text) {
    if (text.size() != 22) return false;
    for (char c : text)
        if (!in_alphabet(c)) return false;
    return true;
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(std::size_t{length} * 2);
    for (unsigned int i = 0; i < length; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0xf];
    }
    return out;
}

bool same_digest(std::string_view a, std::string_view b) {
    // The size test must come first, because CRYPTO_memcmp reads a.size() bytes from both.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vorel::host
