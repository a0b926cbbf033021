#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace vorel {

struct Asset {
    std::string_view content_type;
    std::shared_ptr<const std::string> bytes;  // decompressed
};

// The page's files as carried in the program. A path that names none of them
// is answered with the entry page, so that the page's own routes still load.
Asset lookup_asset(std::string_view path);

std::string_view content_type_for(std::string_view path);

}  // namespace vorel
