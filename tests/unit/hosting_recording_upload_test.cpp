/*
 * Sends recordings from disk to a local HTTP server and checks what arrives, what lands on the
 * clipboard and what error comes back. RecordingUpload holds a fake platform, and its ready() must
 * run before an upload because the server's address is known only once it is up. Damaged, foreign,
 * empty and missing files have to fail before any request is made, while a refusal by the host
 * comes back as the host's own text. link_text, which picks the copied text, is also tested alone.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "hosting/api_client.hpp"
#include "hosting/media_file.hpp"
#include "hosting/upload.hpp"
#include "settings/token_store.hpp"
#include "support/fakes.hpp"
#include "support/http_test_server.hpp"

namespace vorel {
namespace {

using testing::HttpTestServer;
using testing::RecordedRequest;
using testing::ScriptedResponse;

// upload_recording takes a path, while the comparisons need bytes, hence one helper for each.
std::string fixture_path(const std::string& name) {
    return std::string(VOREL_SOURCE_DIR) + "/tests/fixtures/media/" + name;
}

std::string fixture(const std::string& name) {
    std::ifstream in(fixture_path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What a host answers for an upload of this type, with this Markdown.
ScriptedResponse answer(const std::string& type, const std::string& markdown) {
    // Key, URL and size are the same in every answer; only the type and the Markdown differ
    // between tests.
    nlohmann::json j{{"key", "k1"},          {"url", "https://img.example/k1"},
                     {"markdown", markdown}, {"width", 64},
                     {"height", 48},         {"contentType", type}};
    return ScriptedResponse::answer(200, j.dump(), "application/json");
}

struct LinkCase {
    const char* type;
    const char* markdown;
    const char* format;
    const char* copied;
};

class LinkText : public ::testing::TestWithParam<LinkCase> {};

TEST_P(LinkText, IsTheUrlOrTheMarkdownAndAVideoIsAlwaysALink) {
    // The fields go by position: key, URL, Markdown, width, height, content type.
    const UploadResponse r{"k1", "https://img.example/k1", GetParam().markdown, 64, 48, GetParam().type};
    EXPECT_EQ(link_text(r, GetParam().format), GetParam().copied);
}

// A video loses the leading "!", so "![clip](u)" becomes "[clip](u)", while Markdown that is
// already a link stays as it is and images keep theirs. The type is matched in any case, as
// "Video/WebM" shows, but the format is not: "Markdown" with a capital gives the plain URL.
INSTANTIATE_TEST_SUITE_P(
    Upload, LinkText,
    ::testing::Values(LinkCase{"image/gif", "![](u)", "markdown", "![](u)"},
                      LinkCase{"image/png", "![shot](u)", "markdown", "![shot](u)"},
                      LinkCase{"video/webm", "[k1.webm](u)", "markdown", "[k1.webm](u)"},
                      // A host that embeds a video as a picture: the embed would show nothing.
                      LinkCase{"video/mp4", "![](u)", "markdown", "[](u)"},
                      LinkCase{"Video/WebM", "![clip](u)", "markdown", "[clip](u)"},
                      LinkCase{"video/mp4", "![](u)", "url", "https://img.example/k1"},
                      LinkCase{"video/mp4", "![](u)", "Markdown", "https://img.example/k1"}));

class RecordingUpload : public ::testing::Test {
protected:
    // Changes one field of the current settings and leaves the others at their defaults, then puts
    // a token straight into the fake credential store.
    void ready(HttpTestServer& host) {
        auto s = p.app.state.settings.get();
        s.apiBaseUrl = host.url();
        p.app.state.settings.set(s);
        p.credentials.secrets[testing::FakeCredentials::key(token_service, token_user)] = "tok";
    }
    // GoogleTest builds a new fixture object for each test, so clipboard writes and stored secrets
    // do not carry over.
    testing::FakePlatform p;
};

struct RecordingCase {
    const char* file;
    const char* type;
    const char* markdown;  // what the host answers
    const char* copied;
};

// Adds the parameter through WithParamInterface because RecordingUpload already derives from Test;
// TestWithParam would bring in a second Test base.
class EachRecording : public RecordingUpload, public ::testing::WithParamInterface<RecordingCase> {};

TEST_P(EachRecording, GoesAsItIsWithItsTypeAndFrameSize) {
    const RecordingCase& c = GetParam();
    HttpTestServer host([&](const RecordedRequest&) { return answer(c.type, c.markdown); });
    ready(host);
    auto r = upload_recording(p.app, fixture_path(c.file), "markdown");
    ASSERT_TRUE(r) << r.error();
    // Has to hold before front() is read, and shows that one upload makes a single request.
    ASSERT_EQ(host.request_count(), 1u);
    const auto sent = host.requests().front();
    EXPECT_EQ(sent.header("content-type"), c.type);
    // The request leaves before the host has answered, so these sizes can come only from reading
    // the file, not from the answer's 64 and 48.
    EXPECT_EQ(sent.header("x-image-width"), "64");
    EXPECT_EQ(sent.header("x-image-height"), "48");
    // Compared inside EXPECT_TRUE so that a mismatch does not print two binary files.
    EXPECT_TRUE(sent.body == fixture(c.file)) << "body differs";
    EXPECT_EQ(r->contentType, c.type);
    // For the MP4 the host answers "![](u)" and the clipboard must hold "[](u)", the rule that
    // LinkText pins.
    EXPECT_EQ(p.clipboard.text, c.copied);
}

INSTANTIATE_TEST_SUITE_P(
    Files, EachRecording,
    ::testing::Values(RecordingCase{"clip.gif", "image/gif", "![](u)", "![](u)"},
                      RecordingCase{"clip.webm", "video/webm", "[k1.webm](u)", "[k1.webm](u)"},
                      RecordingCase{"clip-fragmented.mp4", "video/mp4", "![](u)", "[](u)"}),
    [](const auto& info) {
        std::string name = info.param.file;
        for (char& ch : name)
            if (ch == '.' || ch == '-') ch = '_';
        return name;
    });

TEST_F(RecordingUpload, FilesTheHostWouldRefuseAreNeverSent) {
    // The server would accept anything, so a file that slips through shows up both as a success
    // and in the request count.
    HttpTestServer host([](const RecordedRequest&) { return answer("video/webm", "[](u)"); });
    ready(host);
    // The process id keeps test processes that run at the same time out of each other's files.
    const auto dir =
        std::filesystem::temp_directory_path() / ("vorel-recording-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto write = [&](const std::string& name, const std::string& bytes) {
        // The stream is a temporary, closed at the end of this statement, so the bytes are on disk
        // before the path is handed on.
        std::ofstream(dir / name, std::ios::binary) << bytes;
        return (dir / name).string();
    };
    const std::string webm = fixture("clip.webm");
    // The files are written while this array is built, except missing.webm, which is only a path.
    // A cut file is named by its format, a Matroska or PNG file counts as no recording at all, and
    // a file that cannot be opened gives the system's message.
    const std::pair<std::string, std::string> cases[] = {
        {write("cut.webm", webm.substr(0, webm.size() - 100)), "The WebM video is damaged or incomplete."},
        {write("cut.mp4", fixture("clip.mp4").substr(0, 3000)), "The MP4 video is damaged or incomplete."},
        {write("clip.mkv", fixture("clip.mkv")), "File is not a GIF, WebM or MP4 recording."},
        {write("shot.png", "\x89PNG\r\n\x1a\n...."), "File is not a GIF, WebM or MP4 recording."},
        {write("empty.webm", ""), "File is empty."},
        {(dir / "missing.webm").string(), "Unable to read file: No such file or directory"},
    };
    for (const auto& [path, message] : cases) {
        auto r = upload_recording(p.app, path, "url");
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error(), message) << path;
    }
    std::filesystem::remove_all(dir);
    // Must be read before the last upload below, which does reach the server.
    EXPECT_EQ(host.request_count(), 0u);
    // A refused upload leaves the clipboard as the user had it.
    EXPECT_EQ(p.clipboard.writes, 0);
    // Nothing was left running: the next upload goes.
    EXPECT_TRUE(upload_recording(p.app, fixture_path("clip.webm"), "url"));
}

TEST_F(RecordingUpload, AHostThatRefusesTheTypeGivesItsOwnMessage) {
    // Plain text with status 415 rather than JSON: the body is expected word for word after
    // "Upload failed: ".
    HttpTestServer host([](const RecordedRequest&) {
        return ScriptedResponse::answer(415, "This host accepts PNG images only.",
                                        "text/plain; charset=utf-8");
    });
    ready(host);
    auto r = upload_recording(p.app, fixture_path("clip.mp4"), "url");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Upload failed: This host accepts PNG images only.");
    EXPECT_EQ(p.clipboard.writes, 0);
}

}  // namespace
}  // namespace vorel
