/*
 * Checks the lookup of page files against the build's ui-dist directory on disk: bytes and type
 * must match for each regular file there, and a path with no file behind it must give the entry
 * page. The types come from content_type_for, which is also tested by itself.
 */
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/linux/shell/assets.hpp"

namespace vorel {
namespace {

// Binary mode keeps the bytes as they are on disk; a file that cannot be opened reads as empty
// text.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(Assets, EveryBuiltFileIsServedByteIdenticalWithItsType) {
    const std::filesystem::path dist = std::filesystem::path(VOREL_BINARY_DIR) / "ui-dist";
    int files = 0;
    bool saw_script = false;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dist)) {
        if (!entry.is_regular_file()) continue;
        const std::string path = "/" + std::filesystem::relative(entry.path(), dist).generic_string();
        const auto asset = lookup_asset(path);
        EXPECT_EQ(*asset.bytes, read_file(entry.path())) << path;
        EXPECT_EQ(asset.content_type, content_type_for(path)) << path;
        saw_script = saw_script || asset.content_type == "text/javascript";
        ++files;
    }
    // An empty ui-dist would skip the loop and pass, so at least two files and one script must
    // have been seen.
    EXPECT_GE(files, 2);
    EXPECT_TRUE(saw_script);
}

TEST(Assets, UnknownPathsGetTheEntryPage) {
    const auto entry = lookup_asset("/index.html");
    EXPECT_EQ(entry.content_type, "text/html");
    EXPECT_NE(entry.bytes->find("<div id=\"app\"></div>"), std::string::npos);
    for (const char* path : {"/", "/settings", "/assets/missing.js", "/../etc/passwd", ""}) {
        EXPECT_EQ(*lookup_asset(path).bytes, *entry.bytes) << path;
        EXPECT_EQ(lookup_asset(path).content_type, "text/html") << path;
    }
}

TEST(Assets, ContentTypesByExtension) {
    EXPECT_EQ(content_type_for("/index.html"), "text/html");
    EXPECT_EQ(content_type_for("/assets/index-abc.css"), "text/css");
    EXPECT_EQ(content_type_for("/assets/index-abc.js"), "text/javascript");
}

}  // namespace
}  // namespace vorel
