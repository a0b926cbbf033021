/*
 * Compresses bytes into a zlib stream of one final deflate block with its own Huffman codes, whose
 * only matches are runs at distance 1. The constructor walks the data to count symbols, builds the
 * codes from the counts and works out the exact stream size. write() then walks the same data
 * again and puts out the bits, with no bounds check on the output. The data must not change
 * between the two passes: a symbol that was never counted has a code of length 0 and would vanish
 * from the stream.
 */
#include "support/run_length_deflate.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <queue>
#include <vector>

namespace vorel {
namespace {

constexpr unsigned end_of_block = 256;
constexpr unsigned min_run = 3;
constexpr unsigned max_run = 258;

// Length symbols 257..285: the first length each stands for and its extra bits.
constexpr std::array<std::uint16_t, 29> length_base{3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                    15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                    67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<std::uint8_t, 29> length_extra{0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                    2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};

struct LengthCode {
    std::uint16_t symbol = 0;
    std::uint8_t extra_bits = 0;
    std::uint16_t extra = 0;
};

// Lets each run length be coded with one table lookup. Entries 0 to 2 stay zero and are not looked
// up, as tokenize reports no run shorter than 3.
constexpr std::array<LengthCode, max_run + 1> make_length_codes() {
    std::array<LengthCode, max_run + 1> t{};
    for (unsigned len = min_run; len <= max_run; ++len) {
        unsigned k = 0;
        while (k + 1 < length_base.size() && length_base[k + 1] <= len) ++k;
        // Length 20 stops at base 19 (k = 12), giving symbol 269 with 2 extra bits holding 1.
        // Length 258 has symbol 285 to itself, while 257 is symbol 284 with extra value 30.
        t[len] = {static_cast<std::uint16_t>(257 + k), length_extra[k],
                  static_cast<std::uint16_t>(len - length_base[k])};
    }
    return t;
}
constexpr auto length_codes = make_length_codes();

// The order in which the code-length code's own lengths are sent.
constexpr std::array<std::uint8_t, 19> cl_order{16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                11, 4,  12, 3, 13, 2, 14, 1, 15};

// Walks data as literals and runs of the byte before. Both passes use it, so
// they see the same tokens.
template <class Literal, class Run>
void tokenize(std::span<const std::uint8_t> data, Literal&& literal, Run&& run) {
    const std::uint8_t* p = data.data();
    const std::size_t n = data.size();
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t b = p[i];
        // The literal comes first because a run at distance 1 copies the byte before it. Four
        // equal bytes thus become one literal and a run of 3.
        literal(b);
        ++i;
        if (i + min_run > n || p[i] != b || p[i + 1] != b || p[i + 2] != b) continue;
        std::size_t r = min_run;
        // All eight bytes of the pattern are b, so the comparison holds in either byte order.
        std::uint64_t pattern = 0x0101010101010101ULL * b;
        while (i + r + 8 <= n) {
            std::uint64_t next = 0;
            std::memcpy(&next, p + i + r, 8);
            if (next != pattern) break;
            r += 8;
        }
        while (i + r < n && p[i + r] == b) ++r;
        i += r;
        while (r >= min_run) {
            std::size_t len = std::min<std::size_t>(r, max_run);
            // A run of 260 is split into 257 and 3, since 258 would leave 2, too few for a match.
            if (r - len != 0 && r - len < min_run) len = r - min_run;  // leave a run, not a stub
            run(static_cast<unsigned>(len));
            r -= len;
        }
        for (; r > 0; --r) literal(b);
    }
}

// Huffman code lengths for the given frequencies, none longer than max_length.
template <std::size_t N>
std::array<std::uint8_t, N> code_lengths(const std::array<std::uint64_t, N>& freq, unsigned max_length) {
    std::array<std::uint8_t, N> lengths{};
    std::vector<unsigned> used;
    for (unsigned s = 0; s < N; ++s) {
        if (freq[s] != 0) used.push_back(s);
    }
    if (used.empty()) return lengths;
    // A lone symbol would sit at the root with depth 0, but length 0 marks a symbol as unused, so
    // it gets one bit.
    if (used.size() == 1) {
        lengths[used[0]] = 1;
        return lengths;
    }
    // Plain Huffman first: depth of every leaf.
    struct Node {
        std::uint64_t weight;
        int left, right;
    };
    std::vector<Node> nodes;
    using Item = std::pair<std::uint64_t, int>;
    // Smallest weight on top; equal weights come out in order of node index, which keeps the
    // result deterministic.
    std::priority_queue<Item, std::vector<Item>, std::greater<>> queue;
    for (unsigned s : used) {
        nodes.push_back({freq[s], -1, -1});
        queue.emplace(freq[s], static_cast<int>(nodes.size() - 1));
    }
    while (queue.size() > 1) {
        auto [wa, a] = queue.top();
        queue.pop();
        auto [wb, b] = queue.top();
        queue.pop();
        nodes.push_back({wa + wb, a, b});
        queue.emplace(wa + wb, static_cast<int>(nodes.size() - 1));
    }
    std::vector<unsigned> depth(nodes.size(), 0);
    std::vector<unsigned> count_at(64, 0);
    // A parent is appended after its children, so going from the last node, the root, downwards
    // sets each depth before it is read.
    for (int i = static_cast<int>(nodes.size()) - 1; i >= 0; --i) {
        if (nodes[i].left >= 0) {
            depth[nodes[i].left] = depth[nodes[i].right] = depth[i] + 1;
        } else {
            ++count_at[std::min(depth[i], 63u)];
        }
    }
    // Fold codes that are too long into the longest allowed length, then
    // lengthen shorter ones until the lengths describe a complete code.
    for (unsigned d = max_length + 1; d < count_at.size(); ++d) {
        count_at[max_length] += count_at[d];
        count_at[d] = 0;
    }
    // Kraft sum in units of the longest code: length d takes up 2^(max_length - d) of
    // 2^max_length. Folding makes deep leaves count for more than they did, so the sum can
    // overshoot. The limit must leave room for every used symbol, as 15 bits do for 286 and 7 bits
    // for 19.
    std::uint64_t kraft = 0;
    for (unsigned d = 1; d <= max_length; ++d) kraft += std::uint64_t{count_at[d]} << (max_length - d);
    while (kraft > (std::uint64_t{1} << max_length)) {
        // Takes one longest code away and turns a code of length d into two of length d + 1, which
        // keeps the number of codes and lowers the sum by exactly 1. With a limit of 3, depths 1,
        // 2, 3, 4, 4 fold to 1, 2, 3, 3, 3 with sum 9; one turn gives 1, 3, 3, 3, 3 with sum 8, a
        // complete code.
        --count_at[max_length];
        for (unsigned d = max_length - 1; d > 0; --d) {
            if (count_at[d] != 0) {
                --count_at[d];
                count_at[d + 1] += 2;
                break;
            }
        }
        --kraft;
    }
    // Shortest codes to the most frequent symbols.
    std::stable_sort(used.begin(), used.end(), [&](unsigned a, unsigned b) { return freq[a] > freq[b]; });
    std::size_t next = 0;
    for (unsigned d = 1; d <= max_length; ++d) {
        for (unsigned k = 0; k < count_at[d]; ++k) lengths[used[next++]] = static_cast<std::uint8_t>(d);
    }
    return lengths;
}

// Canonical codes for the lengths, bit-reversed because deflate sends codes
// from their top bit but packs bits from the bottom.
template <std::size_t N>
std::array<std::uint16_t, N> canonical_codes(const std::array<std::uint8_t, N>& lengths) {
    std::array<unsigned, 17> count{};
    for (auto l : lengths) ++count[l];
    // Unused symbols take no code; counting them would shift the first code of every length.
    count[0] = 0;
    std::array<unsigned, 17> next{};
    unsigned code = 0;
    for (unsigned bits = 1; bits <= 16; ++bits) {
        // First code of each length. Lengths 1, 2, 2 give 0, 10 and 11, and a decoder rebuilds the
        // same codes from the lengths alone.
        code = (code + count[bits - 1]) << 1;
        next[bits] = code;
    }
    std::array<std::uint16_t, N> codes{};
    for (std::size_t s = 0; s < N; ++s) {
        const unsigned len = lengths[s];
        if (len == 0) continue;
        unsigned c = next[len]++;
        unsigned reversed = 0;
        for (unsigned i = 0; i < len; ++i) {
            // The code 110 of length 3 is stored as 011.
            reversed = (reversed << 1) | (c & 1);
            c >>= 1;
        }
        codes[s] = static_cast<std::uint16_t>(reversed);
    }
    return codes;
}

class BitWriter {
public:
    explicit BitWriter(std::uint8_t* out) : m_out(out) {}
    // Fewer than 32 bits are pending on entry, so up to 32 more fit the accumulator. Bits above
    // count must be zero, or they would mix with the next value.
    void put(std::uint32_t bits, unsigned count) {
        m_acc |= std::uint64_t{bits} << m_count;
        m_count += count;
        if (m_count >= 32) {
            const auto word = static_cast<std::uint32_t>(m_acc);
            // Split by shifts so that the low byte goes first on any host.
            const std::uint8_t bytes[4] = {
                static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
                static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 24)};
            std::memcpy(m_out, bytes, 4);
            m_out += 4;
            m_acc >>= 32;
            m_count -= 32;
        }
    }
    // Pads to a whole byte and returns where the next byte goes.
    std::uint8_t* finish() {
        while (m_count > 0) {
            *m_out++ = static_cast<std::uint8_t>(m_acc);
            m_acc >>= 8;
            m_count = m_count > 8 ? m_count - 8 : 0;
        }
        return m_out;
    }

private:
    std::uint8_t* m_out;
    std::uint64_t m_acc = 0;
    unsigned m_count = 0;
};

}  // namespace

RunLengthZlib::RunLengthZlib(std::span<const std::uint8_t> data) : m_data(data) {
    std::array<std::uint64_t, 286> freq{};
    std::uint64_t extra_bits = 0;
    tokenize(
        data, [&](std::uint8_t b) { ++freq[b]; },
        [&](unsigned len) {
            const auto& lc = length_codes[len];
            ++freq[lc.symbol];
            extra_bits += lc.extra_bits + 1;  // and the one-bit code of distance 1
        });
    // The block ends with this symbol even when the data is empty, so it always needs a code.
    freq[end_of_block] = 1;
    m_lengths = code_lengths(freq, 15);
    m_codes = canonical_codes(m_lengths);
    // Trailing unused symbols are not sent. At least 257 remain, as the header stores the count
    // less 257.
    m_literal_codes = 286;
    while (m_literal_codes > 257 && m_lengths[m_literal_codes - 1] == 0) --m_literal_codes;

    // The code lengths go out as plain symbols 0..15 of their own code; the
    // one distance code (distance 1) has length 1.
    std::array<std::uint64_t, 19> cl_freq{};
    for (unsigned s = 0; s < m_literal_codes; ++s) ++cl_freq[m_lengths[s]];
    // The distance code's length is sent with the same code, so it must be counted too.
    ++cl_freq[1];
    // Each of these lengths is sent in 3 bits, hence the limit of 7.
    m_cl_lengths = code_lengths(cl_freq, 7);
    m_cl_codes = canonical_codes(m_cl_lengths);
    m_cl_count = 19;
    while (m_cl_count > 4 && m_cl_lengths[cl_order[m_cl_count - 1]] == 0) --m_cl_count;

    // Must add up just what write() puts out, as the size is known before anything is written. For
    // empty data: 17 + 3 * 18 header bits, 257 + 1 for the code lengths and 1 for the end symbol
    // make 330 bits, or 42 bytes, and 48 with the zlib header and checksum.
    std::uint64_t bits = 3 + 5 + 5 + 4 + 3 * std::uint64_t{m_cl_count};
    for (unsigned s = 0; s < m_literal_codes; ++s) bits += m_cl_lengths[m_lengths[s]];
    bits += m_cl_lengths[1];
    for (unsigned s = 0; s < freq.size(); ++s) bits += freq[s] * m_lengths[s];
    bits += extra_bits;
    m_size = 2 + (bits + 7) / 8 + 4;
}

void RunLengthZlib::write(std::uint8_t* out) const {
    out[0] = 0x78;  // deflate, 32 KiB window
    out[1] = 0x01;  // no dictionary, header check bits
    BitWriter w(out + 2);
    w.put(1, 1);  // the last block
    w.put(2, 2);  // with its own Huffman codes
    w.put(m_literal_codes - 257, 5);
    w.put(0, 5);  // one distance code
    w.put(m_cl_count - 4, 4);
    // Sent in cl_order, so that the lengths trimmed from the end are those the decoder takes as
    // zero.
    for (unsigned i = 0; i < m_cl_count; ++i) w.put(m_cl_lengths[cl_order[i]], 3);
    for (unsigned s = 0; s < m_literal_codes; ++s)
        w.put(m_cl_codes[m_lengths[s]], m_cl_lengths[m_lengths[s]]);
    w.put(m_cl_codes[1], m_cl_lengths[1]);

    tokenize(
        m_data, [&](std::uint8_t b) { w.put(m_codes[b], m_lengths[b]); },
        [&](unsigned len) {
            const auto& lc = length_codes[len];
            w.put(m_codes[lc.symbol], m_lengths[lc.symbol]);
            w.put(lc.extra, lc.extra_bits);
            w.put(0, 1);  // distance 1
        });
    w.put(m_codes[end_of_block], m_lengths[end_of_block]);
    std::uint8_t* end = w.finish();
    // The checksum covers the uncompressed data and goes out high byte first, unlike the deflate
    // bits, from the byte boundary finish() reached.
    const auto adler = static_cast<std::uint32_t>(libdeflate_adler32(1, m_data.data(), m_data.size()));
    end[0] = static_cast<std::uint8_t>(adler >> 24);
    end[1] = static_cast<std::uint8_t>(adler >> 16);
    end[2] = static_cast<std::uint8_t>(adler >> 8);
    end[3] = static_cast<std::uint8_t>(adler);
}

}  // namespace vorel
