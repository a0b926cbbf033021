#include "platform/linux/shell/assets.hpp"

#include <map>
#include <mutex>
#include <span>

#include <brotli/decode.h>

#include "support/embedded.hpp"

namespace vorel::page_assets {
std::span<const EmbeddedFile> files();
}

namespace vorel {
namespace {

struct Decompressed {
    std::map<std::string, Asset, std::less<>> by_path;
};

std::shared_ptr<const std::string> decompress(const EmbeddedFile& file) {
    std::string out(file.original_size, '\0');
    std::size_t size = out.size();
    const auto rc = BrotliDecoderDecompress(file.data.size(), file.data.data(), &size,
                                            reinterpret_cast<std::uint8_t*>(out.data()));
    // The bytes were compressed by our own build; a mismatch means a broken build.
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || size != file.original_size) std::abort();
    return std::make_shared<const std::string>(std::move(out));
}

const Decompressed& all_assets() {
    // Decompressed once, on first use: about 10 KB of page, cheaper than
    // decompressing on each request and off the start-up path until the page loads.
    static const Decompressed assets = [] {
        Decompressed d;
        for (const auto& file : page_assets::files()) {
            d.by_path.emplace(std::string(file.path), Asset{content_type_for(file.path), decompress(file)});
        }
        return d;
    }();
    return assets;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string_view content_type_for(std::string_view path) {
    if (ends_with(path, ".html")) return "text/html";
    if (ends_with(path, ".css")) return "text/css";
    if (ends_with(path, ".js") || ends_with(path, ".mjs")) return "text/javascript";
    if (ends_with(path, ".svg")) return "image/svg+xml";
    if (ends_with(path, ".png")) return "image/png";
    if (ends_with(path, ".json")) return "application/json";
    if (ends_with(path, ".woff2")) return "font/woff2";
    return "application/octet-stream";
}

Asset lookup_asset(std::string_view path) {
    const auto& assets = all_assets();
    if (auto it = assets.by_path.find(path); it != assets.by_path.end()) return it->second;
    return assets.by_path.at("/index.html");
}

}  // namespace vorel
