#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cli/upload_files.hpp"
#include "settings/token_store.hpp"
#include "support/fakes.hpp"
#include "support/http_test_server.hpp"
#include "support/png.hpp"
#include "support/png_decode.hpp"

namespace vorel::cli {
namespace {

using testing::HttpTestServer;
using testing::RecordedRequest;
using testing::ScriptedResponse;

std::vector<std::uint8_t> photo_pixels() {
    // 3 x 2, every channel different, alpha opaque as a photo's.
    return {10, 20, 30, 255, 40, 50, 60, 255, 70, 80, 90, 255, 1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255};
}

// Stands in for the desktop's image loaders: PNG through libpng, one made-up
// "photo" format, nothing else. The real loaders are driven end to end.
class TestDecoder final : public platform::ImageDecoder {
public:
    Result<platform::DecodedImage> decode(std::span<const std::uint8_t> bytes) override {
        ++calls;
        const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (text == "PHOTO") return platform::DecodedImage{3, 2, photo_pixels()};
        auto png = testing::decode_png(bytes);
        if (!png) return fail("not an image");
        return platform::DecodedImage{png->width, png->height, png->rgba};
    }
    std::atomic<int> calls{0};
};

ScriptedResponse host_answer(const RecordedRequest& r) {
    static std::atomic<int> n{0};
    const auto key = "k" + std::to_string(++n);
    const auto url = "https://img.example/" + key;
    (void)r;
    return ScriptedResponse::answer(200, R"({"key":")" + key + R"(","url":")" + url + R"(","markdown":"![)" + key +
                                             "](" + url + R"j()","width":1,"height":1,"contentType":"image/png"})j");
}

class CliUpload : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("vorel-cli-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
        (void)credentials.write(token_service, token_user, "tok");
        credentials.reads = 0;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string file(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        const auto path = dir / name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        return path.string();
    }
    std::string png_file(const std::string& name, std::uint32_t w, std::uint32_t h) {
        std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4, 0x7f);
        return file(name, encode_png(rgba, w, h, png_tuning(PngPreset::Background)).value());
    }
    UploadReport upload(const std::vector<std::string>& files, const std::string& format = "url") {
        const UploadSetup setup{server.url(), format, credentials, decoder};
        return upload_files(files, setup, [this](const FileOutcome& o) { heard.push_back(o.file); });
    }

    std::filesystem::path dir;
    HttpTestServer server{&host_answer};
    testing::FakeCredentials credentials;
    TestDecoder decoder;
    std::vector<std::string> heard;
};

TEST_F(CliUpload, PngGoesAsItIsAndOtherImagesAsPngOfTheirPixels) {
    const auto png = png_file("a.png", 5, 4);
    const auto photo = file("b.jpg", {'P', 'H', 'O', 'T', 'O'});

    const auto report = upload({png, photo}, "markdown");

    ASSERT_TRUE(report.all_uploaded());
    const auto sent = server.requests();
    ASSERT_EQ(sent.size(), 2u);
    std::ifstream in(png, std::ios::binary);
    const std::string png_bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(sent[0].body, png_bytes);
    EXPECT_EQ(sent[0].header("x-image-width"), "5");
    EXPECT_EQ(sent[0].header("x-image-height"), "4");

    EXPECT_EQ(sent[1].header("content-type"), "image/png");
    EXPECT_EQ(sent[1].header("x-image-width"), "3");
    EXPECT_EQ(sent[1].header("x-image-height"), "2");
    const auto body = std::span(reinterpret_cast<const std::uint8_t*>(sent[1].body.data()), sent[1].body.size());
    const auto decoded = testing::decode_png(body);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->rgba, photo_pixels());

    ASSERT_EQ(report.outcomes.size(), 2u);
    EXPECT_EQ(report.outcomes[1].text.rfind("![", 0), 0u);  // the Markdown, as asked
    EXPECT_EQ(report.last_link, report.outcomes[1].text);
    EXPECT_EQ(heard, (std::vector<std::string>{png, photo}));
    EXPECT_EQ(credentials.reads, 1);  // once for all files
}

TEST_F(CliUpload, BadFilesAreNamedAndNeverSent) {
    const auto missing = (dir / "missing.png").string();
    const auto empty = file("empty.png", {});
    const auto text = file("text.png", {'h', 'i', '\n'});
    std::vector<std::uint8_t> broken = [&] {
        std::ifstream in(png_file("whole.png", 30, 30), std::ios::binary);
        return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), {});
    }();
    broken.resize(broken.size() - 20);
    const auto cut = file("cut.png", broken);

    const auto report = upload({missing, empty, text, cut, dir.string()});

    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_EQ(credentials.reads, 0);  // nothing to send, so the store is not asked
    EXPECT_FALSE(report.last_link);
    const std::vector<std::pair<std::string, std::string>> expected{
        {missing, "Unable to read file: No such file or directory"},
        {empty, "File is empty."},
        {text, "File is not an image in a supported format."},
        {cut, "File is not an image in a supported format."},
        {dir.string(), "Unable to read file: Is a directory"},
    };
    ASSERT_EQ(report.outcomes.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_FALSE(report.outcomes[i].uploaded);
        EXPECT_EQ(report.outcomes[i].file, expected[i].first);
        EXPECT_EQ(report.outcomes[i].text, expected[i].second);
    }
    EXPECT_EQ(stderr_line(report.outcomes[1]), "vorel-uploader: " + empty + ": File is empty.\n");
    EXPECT_EQ(exit_status(report, {}), 1);
}

// A GIF keeps its animation and a video goes at all: each as its own bytes,
// with its own type and frame size; a cut one is named and never sent.
TEST_F(CliUpload, RecordingsGoAsTheyAreAndACutOneIsRefused) {
    const auto media = [](const std::string& name) {
        std::ifstream in(std::string(VOREL_SOURCE_DIR) + "/tests/fixtures/media/" + name, std::ios::binary);
        return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), {});
    };
    const auto gif = media("clip.gif");
    const auto webm = media("clip.webm");
    auto cut_mp4 = media("clip.mp4");
    cut_mp4.resize(cut_mp4.size() - 10);

    const auto report = upload({file("a.gif", gif), file("b.webm", webm), file("c.mp4", cut_mp4)});

    const auto sent = server.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].header("content-type"), "image/gif");
    EXPECT_EQ(sent[1].header("content-type"), "video/webm");
    for (const auto& request : sent) {
        EXPECT_EQ(request.header("x-image-width"), "64");
        EXPECT_EQ(request.header("x-image-height"), "48");
    }
    EXPECT_TRUE(sent[0].body == std::string(gif.begin(), gif.end()));
    EXPECT_TRUE(sent[1].body == std::string(webm.begin(), webm.end()));
    EXPECT_EQ(decoder.calls, 0);  // never decoded: the host stores the file itself
    ASSERT_EQ(report.outcomes.size(), 3u);
    EXPECT_EQ(report.outcomes[2].text, "The MP4 video is damaged or incomplete.");
}

TEST_F(CliUpload, WithoutATokenNothingGoesUpAndTheRestIsNotTried) {
    credentials.secrets.clear();
    const auto first = png_file("a.png", 2, 2);
    const auto second = png_file("b.png", 2, 2);

    const auto report = upload({first, second});

    EXPECT_EQ(server.request_count(), 0u);
    ASSERT_EQ(report.outcomes.size(), 1u);
    EXPECT_EQ(report.outcomes[0].file, "");
    EXPECT_EQ(report.outcomes[0].text, "Unable to read API token: No matching entry found in secure storage");
    EXPECT_EQ(stderr_line(report.outcomes[0]),
              "vorel-uploader: Unable to read API token: No matching entry found in secure storage\n");
    EXPECT_EQ(decoder.calls, 1);
}

TEST_F(CliUpload, HostFailureKeepsTheOtherFilesGoing) {
    HttpTestServer refusing([](const RecordedRequest& r) {
        if (r.header("x-image-width") == "7") return ScriptedResponse::answer(413, "too big", "text/plain");
        return host_answer(r);
    });
    const auto big = png_file("big.png", 7, 1);
    const auto small = png_file("small.png", 1, 1);
    const UploadSetup setup{refusing.url(), "url", credentials, decoder};

    const auto report = upload_files({small, big}, setup, [](const FileOutcome&) {});

    ASSERT_EQ(report.outcomes.size(), 2u);
    EXPECT_TRUE(report.outcomes[0].uploaded);
    EXPECT_EQ(report.outcomes[1].text, "Upload failed: too big");
    // The last link that exists, not the last file's.
    EXPECT_EQ(report.last_link, report.outcomes[0].text);
    EXPECT_EQ(exit_status(report, {}), 1);

    const auto shown = notification_for(report, "url", {});
    EXPECT_EQ(shown.summary, "上传失败");
    EXPECT_EQ(shown.body, report.outcomes[0].text + "\n" + big + ": Upload failed: too big");
}

TEST(CliNotification, SaysWhatWasCopiedAndWhatWentWrong) {
    UploadReport ok;
    ok.outcomes.push_back({"a.png", true, "https://img.example/a"});
    ok.last_link = "https://img.example/a";
    EXPECT_EQ(notification_for(ok, "url", {}).summary, "上传成功，链接已复制。");
    EXPECT_EQ(notification_for(ok, "markdown", {}).summary, "上传成功，Markdown 已复制。");
    EXPECT_EQ(notification_for(ok, "url", {}).body, "https://img.example/a");
    EXPECT_EQ(exit_status(ok, {}), 0);

    const Status clipboard = fail("Unable to write to clipboard.");
    const auto shown = notification_for(ok, "url", clipboard);
    EXPECT_EQ(shown.summary, "上传失败");
    EXPECT_EQ(shown.body, "https://img.example/a\nUnable to write to clipboard.");
    EXPECT_EQ(exit_status(ok, clipboard), 1);

    UploadReport odd_name;
    odd_name.outcomes.push_back({"bad\xff.png", false, "File is empty."});
    EXPECT_EQ(notification_for(odd_name, "url", {}).body, "bad\xEF\xBF\xBD.png: File is empty.");
}

TEST(CliSettings, SavedDefaultsAndCopyFormat) {
    testing::FakePaths paths;
    paths.dir = std::filesystem::temp_directory_path() / ("vorel-cli-settings-" + std::to_string(::getpid()));
    std::filesystem::create_directories(*paths.dir);
    EXPECT_EQ(load_saved_settings(paths).value(), default_settings());
    std::ofstream(*paths.dir / "settings.json")
        << R"({"apiBaseUrl":"http://h","publicBaseUrl":"p","shortcut":"Ctrl+Shift+4","defaultCopyFormat":"markdown"})";
    const auto saved = load_saved_settings(paths).value();
    EXPECT_EQ(saved.apiBaseUrl, "http://h");
    EXPECT_EQ(copy_format_for(Request{Action::Upload, {"a"}, std::nullopt}, saved), "markdown");
    EXPECT_EQ(copy_format_for(Request{Action::Upload, {"a"}, "url"}, saved), "url");
    // A file that is there but broken is no licence to send the token to the default host.
    std::ofstream(*paths.dir / "settings.json") << "{\n\"apiBaseUrl\": \"http://h\",\n}";
    const auto broken = load_saved_settings(paths);
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().find("line 3, column 1"), std::string::npos) << broken.error();
    std::filesystem::remove_all(*paths.dir);
}

}  // namespace
}  // namespace vorel::cli
