#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.hpp"

namespace vorel {

// The image host's records. Field names are the JSON keys, and their order is
// the order in which they are written back to the page.

struct UploadResponse {
    std::string key;
    std::string url;
    std::string markdown;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string contentType;
    bool operator==(const UploadResponse&) const = default;
};

struct ImageItem {
    std::string key;
    std::string url;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<std::string> contentType;
    std::uint64_t size = 0;
    std::string uploadedAt;
    bool operator==(const ImageItem&) const = default;
};

struct ImageListResponse {
    std::vector<ImageItem> items;
    std::optional<std::string> cursor;
    bool operator==(const ImageListResponse&) const = default;
};

// Read a whole response body. The error says what did not fit; it is for
// tests and debugging only, the user never sees it.
Result<UploadResponse> read_upload_response(std::string_view body);
Result<ImageListResponse> read_image_list(std::string_view body);

// Every key, in declaration order; an absent optional is written as null.
nlohmann::ordered_json to_json(const UploadResponse& r);
nlohmann::ordered_json to_json(const ImageItem& item);
nlohmann::ordered_json to_json(const ImageListResponse& list);

}  // namespace vorel
