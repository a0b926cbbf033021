#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hosting/api_client.hpp"
#include "support/captures.hpp"
#include "support/http_test_server.hpp"

namespace vorel {
namespace {

using testing::capture_of;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::HttpTestServer;
using ::testing::Not;
using testing::RecordedRequest;
using testing::ScriptedResponse;

constexpr const char* upload_json =
    R"j({"key":"k1","url":"https://img.example/k1.png","markdown":"![](https://img.example/k1.png)",)j"
    R"j("width":3,"height":2,"contentType":"image/png"})j";
constexpr const char* list_json =
    R"({"items":[{"key":"k1","url":"u1","width":3,"height":2,"contentType":"image/png","size":9,"uploadedAt":"t"}]})";

ScriptedResponse ok_for(const RecordedRequest& r) {
    if (r.method == "POST") return ScriptedResponse::answer(200, upload_json);
    if (r.method == "DELETE") return ScriptedResponse::answer(204, "");
    return ScriptedResponse::answer(200, list_json);
}

std::string random_bytes(std::size_t n) {
    std::mt19937 gen(42);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen() & 0xFF);
    return out;
}

// A port on loopback where nobody listens.
std::uint16_t closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

ApiClient client() {
    auto c = build_api_client();
    EXPECT_TRUE(c) << c.error();
    return std::move(c).value();
}

// Runs one operation against base and gives its message, or "ok".
enum class Op { Upload, List, Delete };
std::string run(Op op, const std::string& base, const std::string& token = "tok",
                const std::string& key = "k1") {
    auto c = client();
    const auto capture = capture_of("PNGDATA", 3, 2);
    switch (op) {
        case Op::Upload: {
            auto r = request_upload(c, base, token, capture);
            return r ? "ok" : r.error();
        }
        case Op::List: {
            auto r = request_image_list(c, base, token);
            return r ? "ok" : r.error();
        }
        case Op::Delete: {
            auto r = request_delete(c, base, token, key);
            return r ? "ok" : r.error();
        }
    }
    return "";
}

TEST(ApiClientRequest, UploadIsSentExactly) {
    HttpTestServer host(ok_for);
    // Large enough that libcurl would ask for "100 Continue" if we let it.
    const std::string png = random_bytes(3 * 1024 * 1024 + 17);
    auto c = client();
    auto r = request_upload(c, host.url(), " tok en ", capture_of(png, 1920, 1080));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->markdown, "![](https://img.example/k1.png)");

    ASSERT_EQ(host.request_count(), 1u);
    const auto req = host.requests().front();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/v1/upload");
    EXPECT_EQ(req.version, "HTTP/1.1");
    EXPECT_THAT(req.header_names(), ElementsAre("Host", "authorization", "content-type", "x-image-width",
                                                "x-image-height", "accept", "Content-Length"));
    EXPECT_EQ(req.header("authorization"), "Bearer  tok en ");
    EXPECT_EQ(req.header("content-type"), "image/png");
    EXPECT_EQ(req.header("x-image-width"), "1920");
    EXPECT_EQ(req.header("x-image-height"), "1080");
    EXPECT_EQ(req.header("accept"), "*/*");
    EXPECT_EQ(req.header("content-length"), std::to_string(png.size()));
    EXPECT_EQ(req.header("host"), "127.0.0.1:" + std::to_string(host.port()));
    EXPECT_TRUE(req.body == png) << "body differs";
}

TEST(ApiClientRequest, ListAndDeleteCarryOnlyTheirHeaders) {
    HttpTestServer host(ok_for);
    EXPECT_EQ(run(Op::List, host.url()), "ok");
    EXPECT_EQ(run(Op::Delete, host.url(), "tok", "k1"), "ok");
    const auto reqs = host.requests();
    ASSERT_EQ(reqs.size(), 2u);
    for (const auto& req : reqs) {
        EXPECT_EQ(req.version, "HTTP/1.1");
        EXPECT_THAT(req.header_names(), ElementsAre("Host", "authorization", "accept")) << req.method;
        EXPECT_EQ(req.header("authorization"), "Bearer tok");
        EXPECT_EQ(req.body, "");
    }
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/v1/images");
    EXPECT_EQ(reqs[1].method, "DELETE");
    EXPECT_EQ(reqs[1].target, "/v1/images/k1");
}

struct BaseCase {
    const char* suffix;       // appended to the server's origin
    const char* path_prefix;  // what the request paths start with
};

class ApiClientBase : public ::testing::TestWithParam<BaseCase> {};

TEST_P(ApiClientBase, TrailingSlashesAreDroppedAndPrefixKept) {
    HttpTestServer host(ok_for);
    EXPECT_EQ(run(Op::List, host.url() + GetParam().suffix), "ok");
    EXPECT_EQ(run(Op::Upload, host.url() + GetParam().suffix), "ok");
    const auto reqs = host.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].target, std::string(GetParam().path_prefix) + "/v1/images");
    EXPECT_EQ(reqs[1].target, std::string(GetParam().path_prefix) + "/v1/upload");
}

INSTANTIATE_TEST_SUITE_P(ApiUrl, ApiClientBase,
                         ::testing::Values(BaseCase{"", ""}, BaseCase{"/", ""}, BaseCase{"///", ""},
                                           BaseCase{"/api", "/api"}, BaseCase{"/api//", "/api"}));

TEST(ApiUrl, RemovesOnlyTrailingSlashes) {
    EXPECT_EQ(api_url("https://h/api///", "/v1/upload"), "https://h/api/v1/upload");
    EXPECT_EQ(api_url("https://h/ ", "/v1/upload"), "https://h/ /v1/upload");
    EXPECT_EQ(api_url("", "/v1/upload"), "/v1/upload");
    EXPECT_EQ(api_url("///", "/v1/images"), "/v1/images");
}

TEST(EncodeImageKey, KeepsUnreservedAndEscapesEveryOtherByte) {
    const std::pair<const char*, const char*> cases[] = {
        {"abcXYZ019-._~", "abcXYZ019-._~"},
        {"a b/c", "a%20b%2Fc"},
        {"\xC3\xA9", "%C3%A9"},
        {"%2F+?#&=", "%252F%2B%3F%23%26%3D"},
        {"", ""},
    };
    for (const auto& [key, encoded] : cases) EXPECT_EQ(encode_image_key(key), encoded) << key;
}

TEST(ApiClientRequest, KeysTravelAsOneEncodedSegment) {
    HttpTestServer host(ok_for);
    for (const char* key : {"a b/c", "\xC3\xA9t\xC3\xA9.png", "..a", "%2e%2e"}) {
        EXPECT_EQ(run(Op::Delete, host.url(), "tok", key), "ok");
    }
    std::vector<std::string> targets;
    for (const auto& r : host.requests()) targets.push_back(r.target);
    EXPECT_THAT(targets, ElementsAre("/v1/images/a%20b%2Fc", "/v1/images/%C3%A9t%C3%A9.png", "/v1/images/..a",
                                     "/v1/images/%252e%252e"));
}

TEST(ApiClientRequest, DotKeysAreRefusedWithoutTraffic) {
    HttpTestServer host(ok_for);
    for (const char* key : {"", ".", ".."}) {
        EXPECT_EQ(run(Op::Delete, host.url(), "tok", key),
                  "Unable to delete image: image key must not be empty, \".\" or \"..\"");
    }
    EXPECT_EQ(host.request_count(), 0u);
}

// A chain of redirects: /v1/images -> /hop/1 -> ... -> /hop/hops, which answers.
ScriptedResponse hops(const RecordedRequest& r, int count) {
    int at = 0;
    if (r.target.starts_with("/hop/")) at = std::stoi(r.target.substr(5));
    if (at < count) return ScriptedResponse::redirect(302, "/hop/" + std::to_string(at + 1));
    return ScriptedResponse::answer(200, list_json);
}

TEST(ApiClientRedirects, TenAreFollowedTheEleventhFails) {
    HttpTestServer ten([](const RecordedRequest& r) { return hops(r, 10); });
    EXPECT_EQ(run(Op::List, ten.url()), "ok");
    EXPECT_EQ(ten.request_count(), 11u);
    EXPECT_EQ(ten.requests().back().header("authorization"), "Bearer tok");

    HttpTestServer eleven([](const RecordedRequest& r) { return hops(r, 11); });
    EXPECT_EQ(
        run(Op::List, eleven.url()),
        "Unable to load recent uploads: error following redirect for url (" + eleven.url() + "/v1/images)");
    EXPECT_EQ(eleven.request_count(), 11u);
}

TEST(ApiClientRedirects, TheTokenDoesNotFollowToAnotherHost) {
    HttpTestServer other(ok_for);
    HttpTestServer first(
        [&](const RecordedRequest&) { return ScriptedResponse::redirect(307, other.url() + "/moved"); });
    EXPECT_EQ(run(Op::List, first.url()), "ok");
    ASSERT_EQ(other.request_count(), 1u);
    EXPECT_EQ(other.requests().front().target, "/moved");
    EXPECT_EQ(other.requests().front().header("authorization"), std::nullopt);
}

TEST(ApiClientRedirects, ARedirectToAnotherSchemeIsNotFollowed) {
    HttpTestServer host(
        [](const RecordedRequest&) { return ScriptedResponse::redirect(302, "ftp://127.0.0.1/x"); });
    EXPECT_EQ(run(Op::List, host.url()), "Unable to load recent uploads: error following redirect for url (" +
                                             host.url() + "/v1/images)");
}

struct StatusCase {
    const char* name;
    Op op;
    ScriptedResponse response;
    const char* message;  // "ok" for success; "{url}" stands for the request URL
};

class ApiClientAnswers : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ApiClientAnswers, BecomeTheMessage) {
    const auto& c = GetParam();
    HttpTestServer host([&](const RecordedRequest&) { return c.response; });
    std::string expected = c.message;
    const auto at = expected.find("{url}");
    if (at != std::string::npos) expected.replace(at, 5, host.url() + "/v1/images");
    EXPECT_EQ(run(c.op, host.url()), expected);
}

const std::string error_object = R"({"error":"quota exceeded","code":413})";

INSTANTIATE_TEST_SUITE_P(
    Messages, ApiClientAnswers,
    ::testing::Values(
        StatusCase{"delete_204", Op::Delete, ScriptedResponse::answer(204, ""), "ok"},
        StatusCase{"delete_404", Op::Delete, ScriptedResponse::answer(404, "no such image", "text/plain"),
                   "Unable to delete image: no such image"},
        StatusCase{"delete_success_body_ignored", Op::Delete, ScriptedResponse::break_body(200, "{"), "ok"},
        StatusCase{"list_401_empty", Op::List, ScriptedResponse::answer(401, "", ""),
                   "Unable to load recent uploads: "},
        StatusCase{"upload_413_text", Op::Upload,
                   ScriptedResponse::answer(413, "  too large\n", "text/plain"),
                   "Upload failed:   too large\n"},
        StatusCase{"upload_json_error_whole", Op::Upload, ScriptedResponse::answer(500, error_object),
                   "Upload failed: {\"error\":\"quota exceeded\",\"code\":413}"},
        StatusCase{"list_not_utf8", Op::List,
                   ScriptedResponse::answer(500,
                                            "bad\xFF\xFE"
                                            "end\xC3",
                                            "text/plain"),
                   "Unable to load recent uploads: bad\xEF\xBF\xBD\xEF\xBF\xBD"
                   "end\xEF\xBF\xBD"},
        StatusCase{"status_299_is_success", Op::List, ScriptedResponse::answer(299, list_json), "ok"},
        StatusCase{"status_300_is_failure", Op::List, ScriptedResponse::answer(300, "multiple", "text/plain"),
                   "Unable to load recent uploads: multiple"},
        StatusCase{
            "upload_missing_markdown", Op::Upload,
            ScriptedResponse::answer(200, R"({"key":"k","url":"u","width":1,"height":1,"contentType":"c"})"),
            "Unable to decode upload response: error decoding response body"},
        StatusCase{
            "upload_width_fraction", Op::Upload,
            ScriptedResponse::answer(
                201, R"({"key":"k","url":"u","markdown":"m","width":1.5,"height":1,"contentType":"c"})"),
            "Unable to decode upload response: error decoding response body"},
        StatusCase{
            "upload_width_negative", Op::Upload,
            ScriptedResponse::answer(
                200, R"({"key":"k","url":"u","markdown":"m","width":-1,"height":1,"contentType":"c"})"),
            "Unable to decode upload response: error decoding response body"},
        StatusCase{"list_duplicate_key", Op::List,
                   ScriptedResponse::answer(200, R"({"items":[],"items":[]})"),
                   "Unable to decode image list: error decoding response body"},
        StatusCase{"list_item_without_size", Op::List,
                   ScriptedResponse::answer(200, R"({"items":[{"key":"k","url":"u","uploadedAt":"t"}]})"),
                   "Unable to decode image list: error decoding response body"},
        StatusCase{"upload_failure_body_breaks", Op::Upload, ScriptedResponse::break_body(500, "par"),
                   "Upload failed: Unknown upload error"},
        StatusCase{"delete_failure_body_breaks", Op::Delete, ScriptedResponse::break_body(404, "par"),
                   "Unable to delete image: Unknown delete error"},
        StatusCase{"list_success_body_breaks", Op::List, ScriptedResponse::break_body(200, "{\"items\":["),
                   "Unable to decode image list: error reading response body for url ({url})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ApiClientTransport, UnreachableHostNamesTheUrlAndNothingElse) {
    const std::string base = "http://127.0.0.1:" + std::to_string(closed_port());
    EXPECT_EQ(run(Op::Upload, base), "Upload failed: error sending request for url (" + base + "/v1/upload)");
    EXPECT_EQ(run(Op::Delete, base + "/", "tok", "a b"),
              "Unable to delete image: error sending request for url (" + base + "/v1/images/a%20b)");
}

TEST(ApiClientTransport, ConnectionClosedWithoutAnswerIsASendError) {
    HttpTestServer host([](const RecordedRequest&) { return ScriptedResponse::hang(); });
    std::string message;
    std::thread t([&] { message = run(Op::List, host.url()); });
    ASSERT_TRUE(host.wait_for_requests(1));
    host.release_hung();
    t.join();
    EXPECT_EQ(message,
              "Unable to load recent uploads: error sending request for url (" + host.url() + "/v1/images)");
}

TEST(ApiClientTransport, RequestsThatCannotBeFormedSendNothing) {
    HttpTestServer host(ok_for);
    const std::string origin = host.url();
    const std::string hostport = origin.substr(7);  // "127.0.0.1:PORT"
    struct Case {
        std::string base;
        std::string token;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"", "tok", "Unable to load recent uploads: builder error"},
        {"/", "tok", "Unable to load recent uploads: builder error"},
        {origin, "tok\r\nx-injected: 1", "Unable to load recent uploads: builder error"},
        {origin, "tok\n", "Unable to load recent uploads: builder error"},
        {origin, std::string("tok\0en", 6), "Unable to load recent uploads: builder error"},
        {origin, "tok\x7f", "Unable to load recent uploads: builder error"},
        {"file:///srv", "tok",
         "Unable to load recent uploads: builder error for url (file:///srv/v1/images)"},
        {"ftp://" + hostport, "tok",
         "Unable to load recent uploads: builder error for url (ftp://" + hostport + "/v1/images)"},
        // A query or fragment in the base would swallow the endpoint path.
        {origin + "/?x=1", "tok",
         "Unable to load recent uploads: builder error for url (" + origin + "/?x=1/v1/images)"},
        {origin + "/api#top", "tok",
         "Unable to load recent uploads: builder error for url (" + origin + "/api#top/v1/images)"},
        // Normalised: scheme and host in lower case, default port dropped, no credentials.
        {"HTTP://alice:s3cret@LOCALHOST:80/?q", "tok",
         "Unable to load recent uploads: builder error for url (http://localhost/?q/v1/images)"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(Op::List, c.base, c.token), c.message) << c.base;
    EXPECT_EQ(run(Op::Upload, ""), "Upload failed: builder error");
    EXPECT_EQ(run(Op::Delete, "", "tok", "k"), "Unable to delete image: builder error");
    EXPECT_EQ(host.request_count(), 0u);
}

TEST(ApiClientTransport, CredentialsInTheBaseNeverReachAMessage) {
    const std::string port = std::to_string(closed_port());
    const auto message = run(Op::List, "http://alice:s3cret@127.0.0.1:" + port + "/api/");
    EXPECT_EQ(message, "Unable to load recent uploads: error sending request for url (http://127.0.0.1:" +
                           port + "/api/v1/images)");

    // And the request itself carries the bearer token only.
    HttpTestServer host(ok_for);
    EXPECT_EQ(run(Op::List, "http://alice:s3cret@127.0.0.1:" + std::to_string(host.port())), "ok");
    ASSERT_EQ(host.request_count(), 1u);
    EXPECT_THAT(host.requests().front().header_names(), ElementsAre("Host", "authorization", "accept"));
    EXPECT_EQ(host.requests().front().header("authorization"), "Bearer tok");
}

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : m_name(name) {
        if (const char* old = std::getenv(name)) m_old = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (m_old) {
            ::setenv(m_name, m_old->c_str(), 1);
        } else {
            ::unsetenv(m_name);
        }
    }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

class ApiClientTls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_ca = testing::make_test_ca();
        ASSERT_TRUE(s_ca) << "openssl could not make the test authority";
    }
    static void TearDownTestSuite() {
        if (s_ca) std::filesystem::remove_all(s_ca->dir);
        s_ca.reset();
    }
    static inline std::optional<testing::TestCa> s_ca;
};

TEST_F(ApiClientTls, BuiltInRootsRejectATestAuthorityWhateverTheEnvironmentSays) {
    HttpTestServer host(ok_for, s_ca->server);
    ScopedEnv file("SSL_CERT_FILE", (s_ca->dir / "ca.pem").string());
    ScopedEnv dir("SSL_CERT_DIR", s_ca->dir.string());
    auto c = build_api_client();
    ASSERT_TRUE(c) << c.error();
    auto r = request_image_list(c.value(), host.url(), "tok");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "Unable to load recent uploads: error sending request for url (" + host.url() + "/v1/images)");
    EXPECT_EQ(host.request_count(), 0u);
}

TEST_F(ApiClientTls, TheRootsGivenToTheClientAreTrusted) {
    HttpTestServer host(ok_for, s_ca->server);
    const std::span<const std::uint8_t> roots(reinterpret_cast<const std::uint8_t*>(s_ca->ca_pem.data()),
                                              s_ca->ca_pem.size());
    for (const std::string origin : {host.url(), "https://localhost:" + std::to_string(host.port())}) {
        auto c = build_api_client(roots);
        ASSERT_TRUE(c) << c.error();
        auto r = request_image_list(c.value(), origin, "tok");
        EXPECT_TRUE(r) << r.error();
    }
    ASSERT_EQ(host.request_count(), 2u);
    EXPECT_EQ(host.requests().front().version, "HTTP/1.1");
    EXPECT_EQ(host.requests().front().header("authorization"), "Bearer tok");
}

TEST(ApiClientBuild, NeedsRoots) {
    auto c = build_api_client({});
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), "Unable to build HTTP client.");
    EXPECT_FALSE(embedded_roots().empty());
}

}  // namespace
}  // namespace vorel
