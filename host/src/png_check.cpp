#include "png_check.hpp"

#include <libdeflate.h>

namespace vorel::host {
namespace {

constexpr std::string_view kSignature{"\x89PNG\r\n\x1a\n", 8};

std::uint32_t be32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) | u[3];
}

}  // namespace

PngCheck check_png(std::string_view bytes) {
    PngCheck result;
    if (bytes.substr(0, kSignature.size()) != kSignature) return result;
    result.shape = PngShape::Damaged;
    std::size_t at = kSignature.size();
    bool first = true;
    while (true) {
        if (bytes.size() - at < 12) return result;
        const std::uint32_t length = be32(bytes.data() + at);
        if (length > 0x7fffffffu || bytes.size() - at - 12 < length) return result;
        const std::string_view type = bytes.substr(at + 4, 4);
        const std::string_view data = bytes.substr(at + 8, length);
        const std::uint32_t crc = be32(bytes.data() + at + 8 + length);
        if (libdeflate_crc32(0, bytes.data() + at + 4, 4 + length) != crc) return result;
        if (first) {
            if (type != "IHDR" || length != 13) return result;
            result.width = be32(data.data());
            result.height = be32(data.data() + 4);
            if (result.width == 0 || result.height == 0 || result.width > 0x7fffffffu ||
                result.height > 0x7fffffffu)
                return result;
            first = false;
        }
        at += 12 + length;
        if (type == "IEND") {
            if (at != bytes.size() || length != 0) return result;
            result.shape = PngShape::Valid;
            return result;
        }
    }
}

}  // namespace vorel::host
