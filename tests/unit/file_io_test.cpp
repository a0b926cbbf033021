#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "support/file_io.hpp"

namespace vorel {
namespace {

namespace fs = std::filesystem;

class FileIo : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device random;
        dir = fs::temp_directory_path() / ("vorel-file-io-" + std::to_string(random()));
        fs::create_directories(dir);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    static std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }
    static std::vector<std::uint8_t> read_ok(const fs::path& path) {
        auto read = read_whole_file(path);
        EXPECT_TRUE(std::holds_alternative<std::vector<std::uint8_t>>(read)) << path;
        auto* bytes = std::get_if<std::vector<std::uint8_t>>(&read);
        return bytes != nullptr ? *bytes : std::vector<std::uint8_t>{};
    }

    fs::path dir;
};

// Line ends and the DOS end-of-file byte are where a text-mode file changes the bytes.
const std::string tricky_bytes =
    std::string("\x89PNG\r\n\x1a\n", 8) + "a\nb\r\nc\rd" + std::string(1, '\0') + "\x1a\xff";

TEST_F(FileIo, WritesAndReadsBackEveryByteAsItIs) {
    const auto path = dir / "shot.png";
    const auto written = write_whole_file(path, bytes_of(tricky_bytes));
    ASSERT_TRUE(std::holds_alternative<std::monostate>(written));
    EXPECT_EQ(fs::file_size(path), tricky_bytes.size());
    EXPECT_EQ(read_ok(path), bytes_of(tricky_bytes));

    // Writing again empties the file first.
    ASSERT_TRUE(std::holds_alternative<std::monostate>(write_whole_file(path, bytes_of("xy"))));
    EXPECT_EQ(read_ok(path), bytes_of("xy"));
}

TEST_F(FileIo, ReplaceWorksOverAnExistingFileAgainAndAgain) {
    const auto path = dir / "settings.json";
    for (const std::string& content : std::vector<std::string>{"first", tricky_bytes, "", "last"}) {
        const auto replaced = replace_file(path, content);
        ASSERT_TRUE(replaced.ok()) << replaced.error();
        EXPECT_EQ(read_ok(path), bytes_of(content));
    }
    // Nothing is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(FileIo, ReplaceIntoAMissingFolderFailsAndLeavesNothing) {
    const auto replaced = replace_file(dir / "gone" / "settings.json", "x");
    EXPECT_FALSE(replaced.ok());
    EXPECT_FALSE(replaced.error().empty());
    EXPECT_FALSE(fs::exists(dir / "gone"));
}

TEST_F(FileIo, NamesWithAnyCharacterAreTheNamesGiven) {
    const std::string name =
        "\xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb \xe5\x9b\xbe \xf0\x9f\x93\xb7.png";  // файл 图 📷
    const auto path = dir / path_from_utf8(name);
    ASSERT_TRUE(std::holds_alternative<std::monostate>(write_whole_file(path, bytes_of("png"))));
    std::vector<std::string> listed;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const auto u8 = entry.path().filename().u8string();
        listed.emplace_back(u8.begin(), u8.end());
    }
    EXPECT_EQ(listed, std::vector<std::string>{name});
    EXPECT_EQ(read_ok(path), bytes_of("png"));
}

TEST_F(FileIo, FailuresCarryTheSystemsTextAndCode) {
    struct Case {
        const char* what;
        fs::path path;
    };
    for (const auto& c : {Case{"missing file", dir / "none.png"},
                          Case{"missing folder", dir / "none" / "x.png"}, Case{"a folder", dir}}) {
        auto read = read_whole_file(c.path);
        const auto* error = std::get_if<OsError>(&read);
        ASSERT_NE(error, nullptr) << c.what;
        EXPECT_NE(error->code, 0u) << c.what;
        EXPECT_TRUE(std::regex_match(describe(*error), std::regex(".+[^ ] \\(os error [1-9][0-9]*\\)")))
            << describe(*error);
    }
    const auto written = write_whole_file(dir / "none" / "x.png", bytes_of("x"));
    ASSERT_TRUE(std::holds_alternative<OsError>(written));
    EXPECT_FALSE(fs::exists(dir / "none"));
}

}  // namespace
}  // namespace vorel
