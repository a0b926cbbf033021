#pragma once

// A capture as the program holds one once a region is chosen, for the tests of
// what is done with it afterwards (upload, copy).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/capture_types.hpp"

namespace vorel::testing {

inline CurrentCapture capture_of(const std::string& bytes, std::uint32_t w, std::uint32_t h) {
    CurrentCapture c;
    c.pngBytes = std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
    c.width = w;
    c.height = h;
    return c;
}

}  // namespace vorel::testing
