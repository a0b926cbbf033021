#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vorel {

// A zlib stream made of one Huffman block whose only matches repeat the
// previous byte. On filtered screen pixels that catches the flat areas and
// repeated rows, and it runs several times faster than a general matcher;
// the files come out a little larger, which suits a picture shown once.
class RunLengthZlib {
public:
    // Reads data once to fit the Huffman code to it; data must stay unchanged until write().
    explicit RunLengthZlib(std::span<const std::uint8_t> data);

    // The exact length of the stream write() produces.
    [[nodiscard]] std::size_t size() const { return m_size; }
    // Writes size() bytes to out.
    void write(std::uint8_t* out) const;

private:
    std::span<const std::uint8_t> m_data;
    std::array<std::uint8_t, 286> m_lengths{};    // code lengths of literals, end of block, run lengths
    std::array<std::uint16_t, 286> m_codes{};     // the codes, bit-reversed for writing
    std::array<std::uint8_t, 19> m_cl_lengths{};  // the code that sends the code lengths
    std::array<std::uint16_t, 19> m_cl_codes{};
    unsigned m_literal_codes = 257;  // HLIT + 257
    unsigned m_cl_count = 4;         // HCLEN + 4
    std::size_t m_size = 0;
};

}  // namespace vorel
