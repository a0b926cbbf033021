/*
 * Runs the image hosting commands through `dispatch` against fake platform services and a local
 * HTTP test server, then checks the reply text, the recorded requests, the clipboard and the
 * window events. Replies may come from another thread, so each command is wrapped in a `Pending`,
 * and `call` blocks on it when a test wants only the answer. Most tests start the server first,
 * because `ready` needs its URL, and then issue commands. Tests about timing hold the server's
 * answer or the token read at a known point and change state meanwhile. One test drives
 * `RequestRegistry` directly, without an `App`.
 */
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "core/commands.hpp"
#include "hosting/records.hpp"
#include "settings/token_store.hpp"
#include "support/captures.hpp"
#include "support/fakes.hpp"
#include "support/http_test_server.hpp"

namespace vorel {
namespace {

using namespace std::chrono_literals;
using testing::capture_of;
using testing::HttpTestServer;
using testing::RecordedRequest;
using testing::ScriptedResponse;

// The markdown and the plain url differ, so the clipboard content shows which of the two a command
// copied.
constexpr const char* upload_json =
    R"j({"key":"k1","url":"https://img.example/k1.png","markdown":"![shot](https://img.example/k1.png)",)j"
    R"j("width":3,"height":2,"contentType":"image/png","extra":"dropped"})j";
// Item b has a null width and lacks height and contentType altogether; the list test expects all
// three as explicit nulls in the reply.
constexpr const char* list_json =
    R"({"items":[{"key":"a","url":"ua","width":3,"height":2,"contentType":"image/png","size":9,"uploadedAt":"t1"},)"
    R"({"key":"b","url":"ub","width":null,"size":0,"uploadedAt":"t2"}],"cursor":"c2"})";

// Chooses by method alone, so any path gets an answer and whatever is neither POST nor DELETE
// receives the list. Tests that need to hold or vary one answer call this for the rest.
ScriptedResponse ok_for(const RecordedRequest& r) {
    if (r.method == "POST") return ScriptedResponse::answer(200, upload_json);
    if (r.method == "DELETE") return ScriptedResponse::answer(204, "");
    return ScriptedResponse::answer(200, list_json);
}

struct Reply {
    // False by default, so the empty Reply that `call` returns after a timeout also fails a check
    // for success.
    bool ok = false;
    std::string text;  // the JSON text as the page receives it
    [[nodiscard]] nlohmann::json value() const { return nlohmann::json::parse(text); }
};

// A command in flight; its one reply may come from any thread.
class Pending {
public:
    Pending(App& app, std::string_view name, const nlohmann::json& args)
        : m_state(std::make_shared<State>()) {
        // The callback holds the shared state, not `this`. A Pending can therefore be destroyed
        // after a timeout while its command still runs, and a late reply writes into live memory.
        dispatch(app, name, args, [state = m_state](bool ok, std::string text) {
            std::lock_guard lock(state->mutex);
            // Counted apart from the stored reply because a second answer would overwrite the
            // first and otherwise go unnoticed.
            ++state->replies;
            state->reply = Reply{ok, std::move(text)};
            state->cv.notify_all();
        });
    }
    // Returns nullopt on timeout without giving up the command, so it can be called again:
    // `wait(0ms)` only asks whether the reply is there yet. The predicate also covers a reply that
    // came before the wait began.
    std::optional<Reply> wait(std::chrono::milliseconds timeout = 20s) {
        std::unique_lock lock(m_state->mutex);
        if (!m_state->cv.wait_for(lock, timeout, [&] { return m_state->reply.has_value(); }))
            return std::nullopt;
        // Catches a command that answered twice, as far as the second answer has arrived by now.
        EXPECT_EQ(m_state->replies, 1);
        return m_state->reply;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        std::optional<Reply> reply;
        int replies = 0;
    };
    std::shared_ptr<State> m_state;
};

// Sends one command and blocks for up to the 20 s default of `wait`. On silence it records a test
// failure and returns an empty Reply, so the test goes on instead of hanging.
Reply call(App& app, std::string_view name, const nlohmann::json& args = nlohmann::json::object()) {
    auto reply = Pending(app, name, args).wait();
    if (!reply) {
        ADD_FAILURE() << name << " did not answer";
        return {};
    }
    return *reply;
}

// Errors reach the page as a JSON string, so the expected text includes the surrounding quotes,
// and quotes inside the message are escaped: a message of `x` is compared as `"x"`, three
// characters.
std::string failure(const std::string& message) {
    return nlohmann::json(message).dump();
}

// GoogleTest builds a new fixture for each test, so counters, secrets and settings do not carry
// over. A server declared in a test body is destroyed before `p`.
class HostingCommands : public ::testing::Test {
protected:
    // Copies the settings, changes one field and stores the whole copy back, so the other settings
    // survive. The app is a parameter because one test builds its own instead of using the
    // fixture's.
    void set_base(App& app, const std::string& base) {
        auto s = app.state.settings.get();
        s.apiBaseUrl = base;
        app.state.settings.set(s);
    }
    // Writes straight into the fake's map under the key built from service and user, bypassing the
    // store's write path. A second call replaces the token.
    void store_token(const std::string& token) {
        p.credentials.secrets[testing::FakeCredentials::key(token_service, token_user)] = token;
    }
    // Sets up what an upload needs: address, token and capture. The bytes are a PNG signature
    // followed by plain text, so they are no decodable picture; the size 3 by 2 is simply stated
    // and comes back in the request headers.
    void ready(HttpTestServer& host) {
        set_base(p.app, host.url());
        store_token("tok");
        p.app.state.current_capture.set(capture_of("\x89PNG\r\n\x1a\n-bytes", 3, 2));
    }
    testing::FakePlatform p;
};

// The token is missing here as well, so the message itself shows which check runs first: with the
// token read first, the reply would be the storage error.
TEST_F(HostingCommands, NoCaptureFailsBeforeTheTokenIsReadOrAnythingIsSent) {
    HttpTestServer host(ok_for);
    set_base(p.app, host.url());
    auto reply = call(p.app, "upload_current_capture", {{"copyFormat", "url"}});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text, failure("No capture is currently available."));
    EXPECT_EQ(p.credentials.reads, 0);
    EXPECT_EQ(host.request_count(), 0u);
}

TEST_F(HostingCommands, WithoutATokenNothingIsSent) {
    HttpTestServer host(ok_for);
    set_base(p.app, host.url());
    p.app.state.current_capture.set(capture_of("png", 1, 1));
    const std::string missing = "Unable to read API token: No matching entry found in secure storage";
    EXPECT_EQ(call(p.app, "upload_current_capture", {{"copyFormat", "url"}}).text, failure(missing));
    EXPECT_EQ(call(p.app, "list_images").text, failure(missing));
    EXPECT_EQ(call(p.app, "delete_image", {{"key", "k"}}).text, failure(missing));
    // A store that cannot be opened must give a different message from one that opens but holds no
    // entry.
    p.credentials.openable = false;
    EXPECT_EQ(call(p.app, "list_images").text, failure("Unable to open secure storage entry."));
    EXPECT_EQ(host.request_count(), 0u);
}

struct CopyCase {
    const char* format;
    const char* copied;
};

class CopyFormat : public HostingCommands, public ::testing::WithParamInterface<CopyCase> {};

// The comparison is exact: another case or a stray space falls back to the URL. The expected reply
// is the host's JSON passed through `read_upload_response` and `to_json`, so the page gets the
// parsed record and not the raw body.
TEST_P(CopyFormat, OnlyExactMarkdownCopiesTheMarkdown) {
    HttpTestServer host(ok_for);
    ready(host);
    auto reply = call(p.app, "upload_current_capture", {{"copyFormat", GetParam().format}});
    ASSERT_TRUE(reply.ok) << reply.text;
    EXPECT_EQ(reply.text, to_json(read_upload_response(upload_json).value()).dump());
    EXPECT_EQ(p.clipboard.text, GetParam().copied);
}

INSTANTIATE_TEST_SUITE_P(Upload, CopyFormat,
                         ::testing::Values(CopyCase{"markdown", "![shot](https://img.example/k1.png)"},
                                           CopyCase{"Markdown", "https://img.example/k1.png"},
                                           CopyCase{" markdown", "https://img.example/k1.png"},
                                           CopyCase{"markdown ", "https://img.example/k1.png"},
                                           CopyCase{"", "https://img.example/k1.png"},
                                           CopyCase{"url", "https://img.example/k1.png"}));

// The single recorded request shows that the picture did reach the host. The command still reports
// failure, because the user has no link to paste.
TEST_F(HostingCommands, ClipboardFailureAfterAStoredUploadIsReported) {
    HttpTestServer host(ok_for);
    ready(host);
    p.clipboard.fail_write = true;
    auto reply = call(p.app, "upload_current_capture", {{"copyFormat", "url"}});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text, failure("Unable to write to clipboard."));
    EXPECT_EQ(host.request_count(), 1u);
}

// The capture must survive a refused upload so that the user can try again.
TEST_F(HostingCommands, UploadFailureLeavesClipboardAndCaptureAlone) {
    HttpTestServer host(
        [](const RecordedRequest&) { return ScriptedResponse::answer(413, "too big", "text/plain"); });
    ready(host);
    EXPECT_EQ(call(p.app, "upload_current_capture", {{"copyFormat", "url"}}).text,
              failure("Upload failed: too big"));
    EXPECT_EQ(p.clipboard.writes, 0);
    EXPECT_TRUE(p.app.state.current_capture.get().has_value());
}

// A locked keyring's unlock prompt would open under the overlay, which is
// above every window and holds the keyboard: it steps aside while the token
// is read, and only then.
TEST_F(HostingCommands, TheOverlayStepsAsideOnlyForAKeyringThatMustAsk) {
    HttpTestServer host(ok_for);
    ready(host);
    // Keeps only the overlay calls, in the order they were made; `rfind(prefix, 0) == 0` is a
    // starts-with test. It reads the fake anew each time, so the list grows as the test proceeds.
    auto aside_calls = [&] {
        std::vector<std::string> out;
        for (const auto& c : p.windows.calls)
            if (c.rfind("aside ", 0) == 0 || c.rfind("back ", 0) == 0) out.push_back(c);
        return out;
    };
    // Control run with the keyring unlocked: the overlay must not move at all.
    ASSERT_TRUE(call(p.app, "upload_current_capture", {{"copyFormat", "url"}}).ok);
    EXPECT_TRUE(aside_calls().empty());
    EXPECT_EQ(p.credentials.unlock_prompts, 0);

    p.credentials.locked = true;
    ASSERT_TRUE(call(p.app, "upload_current_capture", {{"copyFormat", "url"}}).ok);
    EXPECT_EQ(p.credentials.unlock_prompts, 1);
    // Exact equality pins both the order and the count: one step aside, then one return.
    EXPECT_EQ(aside_calls(), (std::vector<std::string>{"aside capture", "back capture"}));
    EXPECT_EQ(host.request_count(), 2u);
}

TEST_F(HostingCommands, UploadingTwiceSendsTheSameRequestTwice) {
    HttpTestServer host(ok_for);
    ready(host);
    ASSERT_TRUE(call(p.app, "upload_current_capture", {{"copyFormat", "url"}}).ok);
    ASSERT_TRUE(call(p.app, "upload_current_capture", {{"copyFormat", "url"}}).ok);
    const auto reqs = host.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // Equal header sets mean that no header value may vary from one upload to the next, such as a
    // generated id.
    EXPECT_EQ(reqs[0].headers, reqs[1].headers);
    EXPECT_EQ(reqs[0].body, "\x89PNG\r\n\x1a\n-bytes");
    EXPECT_EQ(reqs[1].body, reqs[0].body);
    EXPECT_EQ(reqs[0].header("x-image-width"), "3");
}

// Covers empty text, outer spaces and multi-byte UTF-8, including a four-byte character: nothing
// may be trimmed, refused or re-encoded. Success without a value is answered with the JSON text
// null.
TEST_F(HostingCommands, CopyTextPutsTheValueAsGiven) {
    for (const char* value : {"", "  spaced  ", "\xC3\xA9\xE5\x9B\xBE \xF0\x9F\x93\xB7"}) {
        auto reply = call(p.app, "copy_text", {{"value", value}});
        EXPECT_TRUE(reply.ok);
        EXPECT_EQ(reply.text, "null");
        EXPECT_EQ(p.clipboard.text, value);
    }
    p.clipboard.fail_write = true;
    EXPECT_EQ(call(p.app, "copy_text", {{"value", "x"}}).text, failure("Unable to write to clipboard."));
}

TEST_F(HostingCommands, ListIsHandedOnWithEveryKey) {
    HttpTestServer host(ok_for);
    ready(host);
    auto reply = call(p.app, "list_images");
    ASSERT_TRUE(reply.ok) << reply.text;
    // Compares raw text instead of parsed JSON, so key order and the explicit nulls for absent
    // fields count too.
    EXPECT_EQ(
        reply.text,
        R"({"items":[{"key":"a","url":"ua","width":3,"height":2,"contentType":"image/png","size":9,"uploadedAt":"t1"},)"
        R"({"key":"b","url":"ub","width":null,"height":null,"contentType":null,"size":0,"uploadedAt":"t2"}],)"
        R"("cursor":"c2"})");
    ASSERT_EQ(host.request_count(), 1u);
    EXPECT_EQ(host.requests().front().target, "/v1/images");  // no cursor, no paging
}

TEST_F(HostingCommands, DeleteSendsTheEncodedKeyAndRefusesDotKeysFirst) {
    HttpTestServer host(ok_for);
    ready(host);
    auto reply = call(p.app, "delete_image", {{"key", "a b/c"}});
    EXPECT_TRUE(reply.ok) << reply.text;
    EXPECT_EQ(reply.text, "null");
    ASSERT_EQ(host.request_count(), 1u);
    // The slash becomes %2F, so the key stays a single path segment; left as it is, it would split
    // the path in two.
    EXPECT_EQ(host.requests().front().target, "/v1/images/a%20b%2Fc");

    // An unchanged read count shows that these keys are refused before the token is fetched. In a
    // URL, `.` and `..` are path steps that a client may resolve away, and an empty key would
    // leave no image named in the path.
    const int reads = p.credentials.reads;
    for (const char* key : {"", ".", ".."}) {
        EXPECT_EQ(call(p.app, "delete_image", {{"key", key}}).text,
                  failure("Unable to delete image: image key must not be empty, \".\" or \"..\""));
    }
    EXPECT_EQ(p.credentials.reads, reads);
    EXPECT_EQ(host.request_count(), 1u);
}

TEST_F(HostingCommands, AHungRequestDelaysNoOtherCommand) {
    // Atomic because requests may be handled on several threads. It is declared before the server,
    // whose handler refers to it, so it is destroyed later.
    std::atomic<int> seen{0};
    HttpTestServer host(
        [&](const RecordedRequest& r) { return seen++ == 0 ? ScriptedResponse::hang() : ok_for(r); });
    ready(host);
    Pending hung(p.app, "list_images", nlohmann::json::object());
    // Makes sure the hung request is the one that took number 0; without this wait, the second
    // list could arrive first and hang instead.
    ASSERT_TRUE(host.wait_for_requests(1));

    auto other = Pending(p.app, "list_images", nlohmann::json::object()).wait(10s);
    ASSERT_TRUE(other.has_value()) << "a second list waited for the hung one";
    EXPECT_TRUE(other->ok) << other->text;
    EXPECT_TRUE(call(p.app, "copy_text", {{"value", "x"}}).ok);
    // A zero wait is a plain check that the first list is still unanswered, so the commands above
    // really ran beside it.
    EXPECT_FALSE(hung.wait(0ms).has_value());

    host.release_hung();
    auto late = hung.wait();
    ASSERT_TRUE(late.has_value());
    EXPECT_EQ(late->text, failure("Unable to load recent uploads: error sending request for url (" +
                                  host.url() + "/v1/images)"));
}

// A second click on a slow host must not store the picture twice.
TEST_F(HostingCommands, ASecondUploadWhileOneRunsIsRefusedAndSendsNothing) {
    // Handshake with the server's handler: `arrived` tells the test that the upload is at the
    // host, `release` lets the answer go. All four are declared before the server so that they
    // outlive its handler.
    std::mutex m;
    std::condition_variable cv;
    bool arrived = false;
    bool release = false;
    HttpTestServer host([&](const RecordedRequest& r) {
        std::unique_lock lock(m);
        arrived = true;
        cv.notify_all();
        // The limit keeps the handler from blocking for good if an assertion ends the test early.
        // `release` stays true, so the later upload passes straight through.
        cv.wait_for(lock, 10s, [&] { return release; });
        return ok_for(r);
    });
    ready(host);
    Pending first(p.app, "upload_current_capture", {{"copyFormat", "url"}});
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return arrived; }));
    }
    // Uses another copy format than the first, so a refusal cannot depend on the arguments being
    // equal.
    const auto second = call(p.app, "upload_current_capture", {{"copyFormat", "markdown"}});
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.text, failure("An upload is already running; wait for its link."));
    {
        std::lock_guard lock(m);
        release = true;
        cv.notify_all();
    }
    auto a = first.wait();
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->ok) << a->text;
    EXPECT_EQ(host.request_count(), 1u);
    // One write, from the first upload alone; the refused one must not touch the clipboard.
    EXPECT_EQ(p.clipboard.writes, 1);
    // Once it is done, the same capture can go up again.
    EXPECT_TRUE(call(p.app, "upload_current_capture", {{"copyFormat", "url"}}).ok);
    EXPECT_EQ(host.request_count(), 2u);
}

// The main window's list follows our own uploads, and pages further with the host's cursor.
TEST_F(HostingCommands, UploadsAreAnnouncedAndTheListPagesOnWithTheCursor) {
    HttpTestServer host(ok_for);
    ready(host);
    auto announced = [&] {
        return std::count_if(p.windows.events.begin(), p.windows.events.end(),
                             [](const auto& event) { return event.first == "uploads://changed"; });
    };
    ASSERT_TRUE(call(p.app, "upload_current_capture", {{"copyFormat", "url"}}).ok);
    EXPECT_EQ(announced(), 1);
    // Without a capture the upload fails, and a failed upload must not announce a change.
    p.app.state.current_capture.set(std::nullopt);
    EXPECT_FALSE(call(p.app, "upload_current_capture", {{"copyFormat", "url"}}).ok);
    EXPECT_EQ(announced(), 1);

    const auto more = call(p.app, "list_more_images", {{"cursor", "c 2/&"}});
    ASSERT_TRUE(more.ok) << more.text;
    // One query value, percent-encoded (the hex digits in either case).
    std::string target = host.requests().back().target;
    // `tolower` is undefined for negative values other than EOF, hence the unsigned char
    // parameter.
    std::transform(target.begin(), target.end(), target.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_EQ(target, "/v1/images?cursor=c%202%2f%26");
}

// Holds the token read until the test lets it go, so the test can change the
// shared state while an upload is between its copies and its request.
class GatedCredentials final : public platform::CredentialStore {
public:
    bool can_open(std::string_view, std::string_view) override { return true; }
    // Reports that a read has begun, then blocks until `open`, with no time limit of its own. A
    // test that lets a read start must therefore open the gate before it can expect a reply.
    std::variant<std::string, platform::CredentialError> read(std::string_view, std::string_view) override {
        std::unique_lock lock(m_mutex);
        m_reading = true;
        m_cv.notify_all();
        m_cv.wait(lock, [&] { return m_open; });
        return std::string("tok");
    }
    std::variant<std::monostate, platform::CredentialError> write(std::string_view, std::string_view,
                                                                  std::string_view) override {
        return std::monostate{};
    }
    // Returns at once if a read has already begun, since the flag is never reset. False means that
    // none began within 10 s.
    bool wait_reading() {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, 10s, [&] { return m_reading; });
    }
    void open() {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_cv.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    // Both flags only ever go from false to true, so a notification sent before the other side
    // waits is not lost, and reads after `open` pass without blocking.
    bool m_reading = false;
    bool m_open = false;
};

TEST_F(HostingCommands, AnUploadSendsWhatItCopiedBeforeTheTokenRead) {
    HttpTestServer host(ok_for);
    // Declared before the app that uses it, so it is destroyed after the app.
    GatedCredentials gate;
    App app{testing::services_with(p, gate)};
    set_base(app, host.url());
    app.state.current_capture.set(capture_of("original", 640, 480));

    Pending upload(app, "upload_current_capture", {{"copyFormat", "url"}});
    ASSERT_TRUE(gate.wait_reading());
    // Sets the state directly instead of calling `clear_current_capture`, which would cancel the
    // upload. The original body, size and host in the recorded request then prove that the upload
    // worked from its own copies.
    app.state.current_capture.set(std::nullopt);
    set_base(app, "http://127.0.0.1:1");
    gate.open();

    auto reply = upload.wait();
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->ok) << reply->text;
    ASSERT_EQ(host.request_count(), 1u);
    const auto req = host.requests().front();
    EXPECT_EQ(req.body, "original");
    EXPECT_EQ(req.header("x-image-width"), "640");
    EXPECT_EQ(req.header("x-image-height"), "480");
}

TEST_F(HostingCommands, TheTokenAppearsInNoReply) {
    const std::string token = "SECRET-tok-9f2c";
    std::atomic<int> n{0};
    HttpTestServer host([&](const RecordedRequest& r) {
        // Four answers in rotation against three commands: at one request per call, the uploads
        // are requests 0, 3, 6 and 9 and so meet cases 0, 3, 2 and 1. Over 12 requests, each
        // command sees every kind of answer.
        switch (n++ % 4) {
            case 0:
                return ok_for(r);
            case 1:
                return ScriptedResponse::answer(401, "unauthorized", "text/plain");
            case 2:
                return ScriptedResponse::answer(200, "{\"items\":[{}]}");
            default:
                return ScriptedResponse::redirect(302, "/again");
        }
    });
    ready(host);
    std::vector<Reply> replies;
    // The second token contains a line break, which a header value cannot carry, so this round
    // covers errors about the token itself.
    for (const auto& t : {token, token + "\r\nx: y"}) {
        store_token(t);
        for (int i = 0; i < 4; ++i) {
            replies.push_back(call(p.app, "upload_current_capture", {{"copyFormat", "markdown"}}));
            replies.push_back(call(p.app, "list_images"));
            replies.push_back(call(p.app, "delete_image", {{"key", "k"}}));
        }
    }
    // Puts the token into the address as user name and password, because request errors quote the
    // URL.
    set_base(p.app, "http://" + token + ":" + token + "@127.0.0.1:1/");
    replies.push_back(call(p.app, "list_images"));
    // Looks for a fragment of the token, so a shortened or partly masked copy is caught too.
    for (const auto& r : replies) EXPECT_EQ(r.text.find("SECRET"), std::string::npos) << r.text;
    // Guards against passing merely because nothing was ever sent.
    EXPECT_GT(host.request_count(), 0u);
}

// Ending what a request belonged to stops it at once, with its own message,
// and an upload stopped this way never reaches the clipboard.
struct CancelCase {
    // `command` is the request left hanging, `cancel` the command that must end it, and `message`
    // the text its reply must then carry.
    const char* command;
    nlohmann::json args;
    const char* cancel;
    const char* message;
};

class CancelInFlight : public HostingCommands, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(CancelInFlight, EndsTheHungRequestWithoutTouchingTheClipboard) {
    const auto& c = GetParam();
    HttpTestServer host([](const RecordedRequest&) { return ScriptedResponse::hang(); });
    ready(host);
    Pending pending(p.app, c.command, c.args);
    // Cancelling earlier could hit the command before its request was out, which would not test
    // stopping one in flight.
    ASSERT_TRUE(host.wait_for_requests(1));
    EXPECT_TRUE(call(p.app, c.cancel).ok);
    // The host never answers here, so a reply within 3 s can only come from the cancellation.
    auto reply = pending.wait(3s);
    ASSERT_TRUE(reply.has_value()) << c.cancel << " did not stop " << c.command;
    EXPECT_EQ(reply->text, failure(c.message));
    EXPECT_EQ(p.clipboard.writes, 0);
    host.release_hung();
}

INSTANTIATE_TEST_SUITE_P(
    Hosting, CancelInFlight,
    ::testing::Values(
        CancelCase{"upload_current_capture", {{"copyFormat", "url"}}, "cancel_upload", "Upload cancelled."},
        CancelCase{"upload_current_capture", {{"copyFormat", "url"}}, "close_capture_overlay", "Upload cancelled."},
        CancelCase{"upload_current_capture", {{"copyFormat", "url"}}, "clear_current_capture", "Upload cancelled."},
        CancelCase{"list_images", nlohmann::json::object(), "cancel_image_requests", "Request cancelled."},
        CancelCase{"delete_image", {{"key", "k1"}}, "cancel_image_requests", "Request cancelled."}));

TEST_F(HostingCommands, CancellingUploadsLeavesHistoryRequestsRunning) {
    HttpTestServer host([](const RecordedRequest&) { return ScriptedResponse::hang(); });
    ready(host);
    Pending list(p.app, "list_images", nlohmann::json::object());
    ASSERT_TRUE(host.wait_for_requests(1));
    EXPECT_TRUE(call(p.app, "cancel_upload").ok);
    // A negative check needs a fixed pause: 300 ms without a reply, and one request still
    // registered, show that the list was left running.
    EXPECT_FALSE(list.wait(300ms).has_value());
    EXPECT_EQ(p.app.requests.running(), 1u);
    host.release_hung();
    ASSERT_TRUE(list.wait().has_value());
}

// A capture dismissed while its answer is on the way: the answer arrives, but
// the link must not replace what the user copied since.
TEST_F(HostingCommands, AnAnswerAfterTheSessionEndedLeavesTheClipboardAlone) {
    // Unlike the hung requests above, this host does send a full success answer, but only after
    // the overlay was closed. `arrived` and `dismissed` fix that order.
    std::mutex m;
    std::condition_variable cv;
    bool arrived = false;
    bool dismissed = false;
    HttpTestServer host([&](const RecordedRequest& r) {
        std::unique_lock lock(m);
        arrived = true;
        cv.notify_all();
        cv.wait_for(lock, 10s, [&] { return dismissed; });
        return ok_for(r);
    });
    ready(host);
    Pending upload(p.app, "upload_current_capture", {{"copyFormat", "url"}});
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return arrived; }));
    }
    EXPECT_TRUE(call(p.app, "close_capture_overlay").ok);
    {
        std::lock_guard lock(m);
        dismissed = true;
        cv.notify_all();
    }
    auto reply = upload.wait();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->text, failure("Upload cancelled."));
    EXPECT_EQ(p.clipboard.writes, 0);
}

TEST_F(HostingCommands, UploadProgressReachesThePageUpToTheWholeBody) {
    HttpTestServer host(ok_for);
    ready(host);
    // 3 MiB (3 * 1,048,576 = 3,145,728 bytes), far larger than the other captures, so that the
    // body takes time to send.
    const std::string big(3 << 20, 'x');
    p.app.state.current_capture.set(capture_of(big, 3, 2));
    ASSERT_TRUE(call(p.app, "upload_current_capture", {{"copyFormat", "url"}}).ok);
    std::uint64_t last = 0;
    int reports = 0;
    for (const auto& [event, payload] : p.windows.events) {
        if (event != "capture://progress") continue;
        const auto value = nlohmann::json::parse(payload);
        EXPECT_EQ(value.at("total").get<std::uint64_t>(), big.size());
        // Progress may repeat a value but not go back. The number of reports is left open; only
        // the last one has to equal the full size.
        EXPECT_GE(value.at("sent").get<std::uint64_t>(), last);
        last = value.at("sent").get<std::uint64_t>();
        ++reports;
    }
    EXPECT_GE(reports, 1);
    EXPECT_EQ(last, big.size());
}

// Starts one thread of each kind that ends only when its own request is cancelled.
// `current_request` is set inside such a thread and null on the test's own thread, so it belongs
// to the running thread.
TEST(RequestRegistry, ShutDownStopsAndJoinsEveryThreadAndRefusesNewOnes) {
    auto registry = std::make_unique<RequestRegistry>();
    std::atomic<int> ended{0};
    for (auto kind : {RequestKind::Upload, RequestKind::Images}) {
        ASSERT_TRUE(registry->start(kind, [&ended] {
            const auto* request = current_request();
            ASSERT_NE(request, nullptr);
            while (!request->cancel.cancelled()) std::this_thread::sleep_for(1ms);
            ++ended;
        }));
    }
    EXPECT_EQ(current_request(), nullptr);
    const auto started = std::chrono::steady_clock::now();
    registry->shut_down(5s);
    // Well below the 5 s allowance, so the shutdown returned because the threads ended and not
    // because its time ran out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(ended.load(), 2);
    EXPECT_FALSE(registry->start(RequestKind::Images, [] {}));
    EXPECT_EQ(registry->running(), 0u);
}

// An HTML error page (a proxy's 502) becomes its readable text with the
// status; plain answers stay exactly as the host wrote them.
struct FailureBodyCase {
    // Status, type and body are set independently, so a case can send HTML under a plain-text
    // type.
    int status;
    std::string content_type;
    std::string body;
    std::string message;
};

class FailureBody : public HostingCommands, public ::testing::WithParamInterface<FailureBodyCase> {};

TEST_P(FailureBody, IsShownAsReadableText) {
    const auto& c = GetParam();
    HttpTestServer host([&](const RecordedRequest&) { return ScriptedResponse::answer(c.status, c.body, c.content_type); });
    ready(host);
    EXPECT_EQ(call(p.app, "upload_current_capture", {{"copyFormat", "url"}}).text, failure(c.message));
}

// Holds what must vanish (style, script with a tag inside a string, comment, a long run of spaces)
// and what must be decoded: `&amp;` to `&` and `&#33;` to `!`. The title and the heading say the
// same, and the expected message shows it once.
const std::string proxy_page =
    "<!DOCTYPE html>\n<html><head><title>502 Bad Gateway</title><style>body{color:red}</style>"
    "<script>var a = '<b>';</script></head>\n<body>\n<center><h1>502 Bad Gateway</h1></center>\n"
    "<hr><center>nginx &amp; friends&#33;</center>\n<!-- a comment -->\n</body>\n</html>\n" +
    std::string(18000, ' ');

// HTML is recognised by its body even when sent as plain text, while angle brackets alone do not
// make a page. The status is put in front of text taken from a page, or stands alone for an empty
// body; plain answers go without it. Long page text is cut: 5000 letters become 600 and an
// ellipsis.
INSTANTIATE_TEST_SUITE_P(
    Hosting, FailureBody,
    ::testing::Values(
        FailureBodyCase{502, "text/html", proxy_page, "Upload failed: HTTP 502: 502 Bad Gateway — nginx & friends!"},
        FailureBodyCase{500, "text/plain", proxy_page, "Upload failed: HTTP 500: 502 Bad Gateway — nginx & friends!"},
        FailureBodyCase{413, "text/plain", "Image too large.", "Upload failed: Image too large."},
        FailureBodyCase{401, "text/plain", "<not html> token?", "Upload failed: <not html> token?"},
        FailureBodyCase{503, "text/html; charset=utf-8", "", "Upload failed: HTTP 503"},
        FailureBodyCase{502, "text/html", "<html><body>" + std::string(5000, 'a') + "</body></html>",
                        "Upload failed: HTTP 502: " + std::string(600, 'a') + "…"}));

}  // namespace
}  // namespace vorel
