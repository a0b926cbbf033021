/*
 * Walks a finished raw deflate stream block by block to learn where its last header and its final
 * bit lie, then edits those places so that more blocks can follow. For each block unseal_deflate
 * reads the header, then either steps over stored data by its length or builds two decode tables
 * and skips symbols up to the end-of-block code. One BitReader carries the position through it all
 * and has to be refilled before bits are taken. Nothing is decompressed, and the stream is written
 * only after the whole walk has succeeded.
 */
#include "support/deflate_join.hpp"

#include <array>
#include <cstring>
#include <optional>
#include <vector>

namespace vorel {
namespace {

constexpr unsigned max_code_bits = 15;
constexpr std::array<std::uint8_t, 19> cl_order{16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                11, 4,  12, 3, 13, 2, 14, 1, 15};
// Extra bits of length symbols 257..285 and of distance symbols 0..29.
constexpr std::array<std::uint8_t, 29> length_extra{0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                    2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint8_t, 30> distance_extra{0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                      6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Deflate packs bits from the low end of each byte, so bit 0 of m_bits is the next bit of the
// stream. peek, drop and take need n to be no more than m_count.
class BitReader {
public:
    BitReader(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

    // Makes at least 56 bits available; past the end they read as zeros.
    void refill() {
        if (m_next + 8 <= m_size) {
            std::uint64_t word = 0;
            std::memcpy(&word, m_data + m_next, 8);  // little-endian host, as everywhere we build
            // With 10 bits held, m_next moves by (63 - 10) >> 3 = 6 bytes and m_count becomes 10 |
            // 56 = 58. Higher bits of the word stay in m_bits uncounted; the next refill ORs the
            // same values over them, so they do no harm.
            m_bits |= word << m_count;
            m_next += (63 - m_count) >> 3;
            m_count |= 56;
            return;
        }
        while (m_count <= 56) {
            const std::uint64_t byte = m_next < m_size ? m_data[m_next] : 0;
            m_bits |= byte << m_count;
            // m_next moves on even past the end, so bit_position still counts each consumed bit
            // and overran can tell that made-up zeros were used.
            ++m_next;
            m_count += 8;
        }
    }
    [[nodiscard]] std::uint32_t peek(unsigned n) const {
        return static_cast<std::uint32_t>(m_bits & ((std::uint64_t{1} << n) - 1));
    }
    void drop(unsigned n) {
        m_bits >>= n;
        m_count -= n;
    }
    std::uint32_t take(unsigned n) {
        const std::uint32_t v = peek(n);
        drop(n);
        return v;
    }
    [[nodiscard]] std::size_t bit_position() const { return m_next * 8 - m_count; }
    void seek_byte(std::size_t byte) {
        m_next = byte;
        m_bits = 0;
        m_count = 0;
    }
    [[nodiscard]] bool overran() const { return bit_position() > m_size * 8; }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_next = 0;
    std::uint64_t m_bits = 0;
    unsigned m_count = 0;
};

// A lookup table indexed by the next `bits` bits of the stream; each entry
// holds symbol << 4 | code length, 0 where no code matches.
struct DecodeTable {
    std::vector<std::uint16_t> entries;
    unsigned bits = 0;

    // False if the lengths over-subscribe the code. Incomplete codes are
    // allowed (a block with one distance code has one).
    bool build(const std::uint8_t* lengths, unsigned count) {
        std::array<unsigned, max_code_bits + 1> per_length{};
        for (unsigned s = 0; s < count; ++s) ++per_length[lengths[s]];
        // Symbols of length 0 are unused and must not shift the codes assigned below.
        per_length[0] = 0;
        bits = 1;
        for (unsigned l = 1; l <= max_code_bits; ++l) {
            if (per_length[l] != 0) bits = l;
        }
        // left counts the codes still free at each length: three codes of length 1 give 1 * 2 - 3
        // = -1, more than fit.
        int left = 1;
        for (unsigned l = 1; l <= max_code_bits; ++l) {
            left = left * 2 - static_cast<int>(per_length[l]);
            if (left < 0) return false;
        }
        // Canonical codes: each length starts where the shorter one ended, doubled. Lengths {2, 1,
        // 2} give next[1] = 0 and next[2] = (0 + 1) << 1 = 2, so the symbols get 10, 0 and 11 in
        // binary.
        std::array<unsigned, max_code_bits + 2> next{};
        unsigned code = 0;
        for (unsigned l = 1; l <= max_code_bits; ++l) {
            code = (code + per_length[l - 1]) << 1;
            next[l] = code;
        }
        entries.assign(std::size_t{1} << bits, 0);
        for (unsigned s = 0; s < count; ++s) {
            const unsigned len = lengths[s];
            if (len == 0) continue;
            unsigned c = next[len]++;
            // Codes are stored top bit first but peek puts the first bit lowest, so the code is
            // mirrored. Every index whose low len bits equal it gets the entry: in the example
            // symbol 1 fills slots 0 and 2, symbol 0 slot 1 and symbol 2 slot 3.
            unsigned reversed = 0;
            for (unsigned i = 0; i < len; ++i) {
                reversed = (reversed << 1) | (c & 1);
                c >>= 1;
            }
            const auto entry = static_cast<std::uint16_t>(s << 4 | len);
            for (std::size_t i = reversed; i < entries.size(); i += std::size_t{1} << len) entries[i] = entry;
        }
        return true;
    }

    // The next symbol, or nothing where no code matches.
    std::optional<unsigned> decode(BitReader& in) const {
        const std::uint16_t e = entries[in.peek(bits)];
        if (e == 0) return std::nullopt;
        in.drop(e & 15U);
        return e >> 4;
    }
};

bool read_dynamic_codes(BitReader& in, DecodeTable& litlen, DecodeTable& dist) {
    in.refill();
    const unsigned hlit = in.take(5) + 257;
    const unsigned hdist = in.take(5) + 1;
    const unsigned hclen = in.take(4) + 4;
    // The fields can ask for up to 288 and 32 symbols; these limits also keep the writes below
    // inside lengths.
    if (hlit > 286 || hdist > 30) return false;
    std::array<std::uint8_t, 19> cl_lengths{};
    in.refill();
    for (unsigned i = 0; i < hclen; ++i) cl_lengths[cl_order[i]] = static_cast<std::uint8_t>(in.take(3));
    DecodeTable cl;
    if (!cl.build(cl_lengths.data(), 19)) return false;

    // One run of lengths covers both codes, so a repeat may cross from the first into the second.
    std::array<std::uint8_t, 286 + 30> lengths{};
    const unsigned total = hlit + hdist;
    unsigned i = 0;
    while (i < total) {
        in.refill();
        const auto sym = cl.decode(in);
        if (!sym) return false;
        if (*sym < 16) {
            lengths[i++] = static_cast<std::uint8_t>(*sym);
            continue;
        }
        std::uint8_t value = 0;
        unsigned repeat = 0;
        if (*sym == 16) {
            if (i == 0) return false;
            value = lengths[i - 1];
            repeat = 3 + in.take(2);
        } else if (*sym == 17) {
            repeat = 3 + in.take(3);
        } else {
            repeat = 11 + in.take(7);
        }
        if (repeat > total - i) return false;
        for (; repeat > 0; --repeat) lengths[i++] = value;
    }
    // Symbol 256 ends the block; without a code for it the block could not end.
    if (lengths[256] == 0) return false;
    return litlen.build(lengths.data(), hlit) && dist.build(lengths.data() + hlit, hdist);
}

void build_fixed_codes(DecodeTable& litlen, DecodeTable& dist) {
    std::array<std::uint8_t, 288> l{};
    for (unsigned s = 0; s < 288; ++s) l[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    litlen.build(l.data(), 288);
    // Only 30 of the 32 five-bit codes are given out; the other two hit an empty entry and fail in
    // decode.
    std::array<std::uint8_t, 30> d{};
    d.fill(5);
    dist.build(d.data(), 30);
}

// Reads symbols up to and including the end of the block.
bool skip_compressed_block(BitReader& in, const DecodeTable& litlen, const DecodeTable& dist) {
    for (;;) {
        // Past the end the bits read as zeros, which may well decode: a cut
        // stream must not run on forever.
        if (in.overran()) return false;
        in.refill();  // 56 bits: a length code, its extra bits, a distance code and its extra bits fit
        const auto sym = litlen.decode(in);
        if (!sym) return false;
        if (*sym < 256) continue;
        if (*sym == 256) return true;
        const unsigned l = *sym - 257;
        if (l >= length_extra.size()) return false;
        in.drop(length_extra[l]);
        const auto d = dist.decode(in);
        if (!d || *d >= distance_extra.size()) return false;
        in.drop(distance_extra[*d]);
    }
}

}  // namespace

std::size_t unseal_deflate(std::uint8_t* stream, std::size_t size) {
    BitReader in(stream, size);
    DecodeTable litlen;
    DecodeTable dist;
    std::size_t last_header = 0;
    for (;;) {
        in.refill();
        // Noted before the header bits are taken, because the final flag is the first of them.
        const std::size_t header = in.bit_position();
        const bool is_last = in.take(1) != 0;
        const unsigned type = in.take(2);
        if (type == 0) {
            // LEN starts at the next byte boundary: after a header at bits 8 to 10 the position is
            // 11 and (11 + 7) / 8 = 2.
            const std::size_t byte = (in.bit_position() + 7) / 8;
            if (byte + 4 > size) return 0;
            const unsigned len = stream[byte] | stream[byte + 1] << 8;
            const unsigned nlen = stream[byte + 2] | stream[byte + 3] << 8;
            if ((len ^ 0xFFFFU) != nlen || byte + 4 + len > size) return 0;
            in.seek_byte(byte + 4 + len);
        } else if (type == 1 || type == 2) {
            if (type == 1) {
                build_fixed_codes(litlen, dist);
            } else if (!read_dynamic_codes(in, litlen, dist)) {
                return 0;
            }
            if (!skip_compressed_block(in, litlen, dist)) return 0;
        } else {
            return 0;
        }
        if (in.overran()) return 0;
        if (is_last) {
            last_header = header;
            break;
        }
    }
    const std::size_t end = in.bit_position();
    // The last byte used must be the last one given. This is the final check, so every failure
    // comes before the first write.
    if ((end + 7) / 8 != size) return 0;

    stream[last_header / 8] &= static_cast<std::uint8_t>(~(1U << (last_header % 8)));
    // An empty stored block: three zero header bits, zeros to the byte boundary,
    // then LEN 0 and NLEN 0xFFFF.
    if (end % 8 != 0) stream[end / 8] &= static_cast<std::uint8_t>((1U << (end % 8)) - 1);
    // With size 10, an end at bit 75 leaves room for the header in byte 9 and aligned is 10. An
    // end at bit 78 gives 11: the header spills into byte 10, which is new and must be zeroed, and
    // the result is 15, the full size + 5.
    const std::size_t aligned = (end + 3 + 7) / 8;
    if (aligned > size) stream[size] = 0;
    const std::uint8_t empty_stored[4] = {0x00, 0x00, 0xFF, 0xFF};
    std::memcpy(stream + aligned, empty_stored, 4);
    return aligned + 4;
}

}  // namespace vorel
