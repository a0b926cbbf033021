#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "capture/overlay.hpp"
#include "platform/linux/shell/assets.hpp"
#include "core/identity.hpp"
#include "core/main_window.hpp"
#include "app/page_calls.hpp"
#include "platform/linux/glib/gtk_event_loop.hpp"
#include "platform/linux/shell/web_context.hpp"
#include "platform/linux/shell/webkit_shell.hpp"
#include "support/base64.hpp"
#include "support/fakes.hpp"
#include "support/png.hpp"
// Last: Xlib's macros (None, Status) would rewrite names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#undef Status
#include "support/gtk_test_util.hpp"

namespace vorel {
namespace {

using testing::run_js;

// A real shell with real windows and web views; the services the shell does
// not own are fakes.
class ShellTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display"; }

    void SetUp() override {
        loop = std::make_unique<linux_backend::GtkEventLoop>();
        shell = std::make_unique<linux_backend::WebKitShell>(*loop);
        app = std::make_unique<App>(Services{*loop, *shell, fakes.screen, fakes.credentials, fakes.clipboard,
                                             fakes.hotkeys, fakes.tray, fakes.paths, fakes.painter});
        shell->set_page_call_handler([this](const platform::PageCaller& caller, std::string_view name,
                                            const nlohmann::json& args, const platform::ReplyFn& reply) {
            handle_page_call(*app, *shell, caller, name, args, reply);
        });
        ASSERT_TRUE(create_main_window(*app));
        window = testing::window_titled(std::string(identity::main_window_title));
        ASSERT_NE(window, nullptr);
        view = testing::web_view_of(window);
        ASSERT_NE(view, nullptr);
        ASSERT_TRUE(testing::wait_for_page(view));
    }

    void TearDown() override {
        app.reset();
        shell.reset();
        testing::spin_for(std::chrono::milliseconds(50));
    }

    testing::FakePlatform fakes;
    std::unique_ptr<linux_backend::GtkEventLoop> loop;
    std::unique_ptr<linux_backend::WebKitShell> shell;
    std::unique_ptr<App> app;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
};

TEST_F(ShellTest, MainWindowIsCreatedHiddenWithItsAttributes) {
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window)));
    EXPECT_TRUE(gtk_window_get_resizable(window));
    int w = 0;
    int h = 0;
    gtk_window_get_default_size(window, &w, &h);
    EXPECT_EQ(w, 1180);
    EXPECT_EQ(h, 820);
    EXPECT_EQ(run_js(view, "return window.__VOREL__.windowLabel();"), "\"main\"");
}

// A window the size the page asks for would hide its bottom on a smaller
// screen: it opens within the monitor's work area.
TEST_F(ShellTest, AWindowLargerThanTheScreenOpensWithinItsWorkArea) {
    ASSERT_TRUE(shell->create(platform::WindowSpec{.label = "large", .title = "Large", .logical_width = 5000,
                                                   .logical_height = 4000}));
    GtkWindow* large = testing::window_titled("Large");
    ASSERT_NE(large, nullptr);
    GdkRectangle area{};
    gdk_monitor_get_workarea(gdk_display_get_monitor(gdk_display_get_default(), 0), &area);
    int w = 0;
    int h = 0;
    gtk_window_get_default_size(large, &w, &h);
    EXPECT_GT(w, 0);
    EXPECT_GT(h, 0);
    EXPECT_LE(w, area.width);
    EXPECT_LE(h, area.height);
}

TEST_F(ShellTest, CommandsRoundTripThroughTheBridge) {
    EXPECT_EQ(run_js(view, "return await window.__VOREL__.invoke('has_api_token');"), "false");
    EXPECT_EQ(run_js(view, "return await window.__VOREL__.invoke('set_api_token', {token: 'tok'});"), "null");
    EXPECT_EQ(run_js(view, "return await window.__VOREL__.invoke('has_api_token', {});"), "true");
    EXPECT_EQ(run_js(view, "try { await window.__VOREL__.invoke('nope'); } catch (e) { return 'rejected: ' + e; }"),
              "\"rejected: Command nope not found\"");
    EXPECT_EQ(run_js(view, "return await window.__VOREL__.invoke('app|version');"),
              "\"" + std::string(identity::version) + "\"");
}

// The pages' web process carries our extension, which has its collector take a
// closed overlay's pictures and old renders; the reply shows it was loaded and
// heard us. The collection is done by then: a mere hint to the collector (the
// public call) leaves a page that allocates little holding all of it.
TEST_F(ShellTest, PagesWebProcessCollectsThePagesGarbageOnTheMemoryReleaseMessage) {
    // Elements no longer reachable, watched through weak references; the job that made them is over
    // by the time the message arrives, so nothing but the collector keeps them.
    ASSERT_EQ(run_js(view,
                     "window.__probes = Array.from({length: 50}, () => new WeakRef(document.createElement('div')));"
                     " return window.__probes.length;"),
              "50");
    struct Outcome {
        bool done = false;
        std::string reply;
    } outcome;
    webkit_web_view_send_message_to_page(
        view, webkit_user_message_new("vorel.release-memory", nullptr), nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            auto* out = static_cast<Outcome*>(data);
            GError* error = nullptr;
            WebKitUserMessage* reply =
                webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (reply != nullptr) {
                out->reply = webkit_user_message_get_name(reply);
                g_object_unref(reply);
            }
            if (error != nullptr) {
                out->reply = std::string("error: ") + error->message;
                g_error_free(error);
            }
            out->done = true;
        },
        &outcome);
    ASSERT_TRUE(testing::spin_until([&] { return outcome.done; }));
    EXPECT_EQ(outcome.reply, "vorel.release-memory");
    // A stray word on the collector's stack may keep one or two alive.
    const auto alive = run_js(view, "return window.__probes.filter((probe) => probe.deref() !== undefined).length;");
    EXPECT_LE(std::stoi(alive), 2) << alive << " of 50 unreachable elements survived";
}

// The web processes this test started.
std::vector<int> web_processes_of_this_test() {
    std::vector<int> found;
    const std::string me = std::to_string(getpid());
    DIR* proc = opendir("/proc");
    while (dirent* entry = readdir(proc)) {
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string pid;
        std::string comm;
        std::string state;
        std::string ppid;
        if (stat >> pid >> comm >> state >> ppid && ppid == me && comm.find("WebKitWebProces") != std::string::npos) {
            found.push_back(std::stoi(pid));
        }
    }
    closedir(proc);
    return found;
}

TEST(WebProcessTunables, HugePagesAreAddedUnlessTheUserChose) {
    struct Case {
        const char* current;
        const char* wanted;
    };
    for (const Case& c : {Case{"", "glibc.malloc.hugetlb=1"},
                          Case{"glibc.malloc.arena_max=2", "glibc.malloc.arena_max=2:glibc.malloc.hugetlb=1"},
                          Case{"glibc.malloc.hugetlb=0", "glibc.malloc.hugetlb=0"}}) {
        EXPECT_EQ(linux_backend::tunables_with_huge_pages(c.current), c.wanted) << c.current;
    }
}

// A capture's canvas is a new desktop-sized block in the page's web process;
// in 4 KiB pages, the faults of its first write took most of its drawing time.
TEST_F(ShellTest, PagesWebProcessStartsWithLargeBlocksInHugePages) {
    const auto processes = web_processes_of_this_test();
    ASSERT_FALSE(processes.empty()) << "no web process found under this test";
    for (const int pid : processes) {
        std::ifstream file("/proc/" + std::to_string(pid) + "/environ");
        std::string environ((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        std::string tunables;
        for (std::size_t at = 0; at < environ.size();) {
            const auto end = environ.find('\0', at);
            const std::string entry = environ.substr(at, end - at);
            if (entry.rfind("GLIBC_TUNABLES=", 0) == 0) tunables = entry.substr(15);
            if (end == std::string::npos) break;
            at = end + 1;
        }
        EXPECT_NE(tunables.find("glibc.malloc.hugetlb=1"), std::string::npos) << "web process " << pid << ": " << tunables;
    }
}

// The save dialog a page opened, still showing.
GtkWidget* open_save_dialog() {
    GtkWidget* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr; w = w->next) {
        auto* widget = static_cast<GtkWidget*>(w->data);
        if (GTK_IS_FILE_CHOOSER_DIALOG(widget) && gtk_widget_get_visible(widget)) found = widget;
    }
    g_list_free(windows);
    return found;
}

// A dialog left unanswered must not outlive the shell: its answer would go to
// a shell that is gone.
TEST_F(ShellTest, UnansweredSaveDialogEndsWithTheShell) {
    ASSERT_TRUE(show_main_window(*app));
    EXPECT_EQ(run_js(view, "window.__VOREL__.saveDialog({defaultPath: 'kept.png'}); return 1;"), "1");
    ASSERT_TRUE(testing::spin_until([] { return open_save_dialog() != nullptr; })) << "no dialog came up";
    app.reset();
    shell.reset();
    testing::spin_for(std::chrono::milliseconds(200));
    EXPECT_EQ(open_save_dialog(), nullptr);
}

TEST_F(ShellTest, RefusedShellOperationsChangeNothing) {
    ASSERT_TRUE(show_main_window(*app));
    ASSERT_TRUE(testing::spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)) != FALSE; }));
    int x0 = 0;
    int y0 = 0;
    gtk_window_get_position(window, &x0, &y0);
    for (const char* op : {"window|hide", "window|close", "window|set_position", "window|set_size",
                           "window|create", "dialog|open", "fs|read_file", "shell|open"}) {
        const std::string script = "try { await window.__VOREL__.invoke('" + std::string(op) +
                                   "', {x: 5, y: 5, width: 10, height: 10}); return 'allowed'; }"
                                   " catch (e) { return String(e); }";
        EXPECT_EQ(run_js(view, script), "\"Command " + std::string(op) + " not allowed by ACL\"") << op;
    }
    testing::spin_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window)));
    int x1 = 0;
    int y1 = 0;
    gtk_window_get_position(window, &x1, &y1);
    EXPECT_EQ(x0, x1);
    EXPECT_EQ(y0, y1);
}

// The screen's pixels in a rectangle, each 0xRRGGBB, read from the X server.
std::vector<std::uint32_t> screen_pixels(int x, int y, int w, int h) {
    Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    XSync(display, False);
    XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, static_cast<unsigned>(w),
                              static_cast<unsigned>(h), AllPlanes, ZPixmap);
    std::vector<std::uint32_t> out;
    if (image == nullptr) return out;
    for (int j = 0; j < h; ++j) {
        for (int i = 0; i < w; ++i) out.push_back(static_cast<std::uint32_t>(XGetPixel(image, i, j) & 0xFFFFFF));
    }
    XDestroyImage(image);
    return out;
}

TEST_F(ShellTest, OverlayShowsItsPictureUntilThePageHasDrawnItsOwn) {
    ASSERT_TRUE(ensure_capture_window(*app));
    auto* overlay = testing::web_view_of(testing::window_titled("Capture Overlay"));
    ASSERT_TRUE(testing::wait_for_page(overlay));
    ASSERT_TRUE(testing::spin_until(
        [&] { return run_js(overlay, "return document.querySelector('.capture-root') !== null;") == "true"; }));

    constexpr int x = 300, y = 200, w = 200, h = 150;
    std::vector<std::uint8_t> rgba;
    std::vector<std::uint32_t> expected;
    for (int j = 0; j < h; ++j) {
        for (int i = 0; i < w; ++i) {
            rgba.insert(rgba.end(), {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(j), 77, 255});
            expected.push_back(static_cast<std::uint32_t>(i) << 16 | static_cast<std::uint32_t>(j) << 8 | 77);
        }
    }
    const platform::PixelRows picture{rgba.data(), std::size_t{w} * 4, w, h};
    ASSERT_TRUE(shell->set_position("capture", x, y));
    ASSERT_TRUE(shell->set_size("capture", w, h));

    // Shown with a picture: the screen holds exactly that picture before the
    // page has been told anything.
    ASSERT_TRUE(shell->set_backdrop("capture", picture));
    ASSERT_TRUE(shell->show("capture"));
    EXPECT_TRUE(testing::spin_until([&] { return screen_pixels(x, y, w, h) == expected; }));

    // Once the page has drawn a picture of its own (solid red here), the
    // window's copy is gone. The help line covers the top, so look low.
    const std::vector<std::uint8_t> red = {255, 0, 0, 255};
    auto png = encode_png(red, 1, 1, png_tuning(PngPreset::Background));
    ASSERT_TRUE(png);
    std::string started = R"({"background":{"dataUrl":"data:image/png;base64,)";
    base64::append(started, *png);
    started += R"(","width":200,"height":150}})";
    const auto low_corner = [&] { return screen_pixels(x + w - 3, y + h - 3, 1, 1); };
    ASSERT_TRUE(shell->emit("capture://started", started));
    EXPECT_TRUE(testing::spin_until([&] { return low_corner() == std::vector<std::uint32_t>{0xFF0000}; }));

    // An event the page does not listen to draws nothing new: not kept waiting.
    ASSERT_TRUE(shell->set_backdrop("capture", picture));
    ASSERT_TRUE(testing::spin_until([&] { return screen_pixels(x, y, w, h) == expected; }));
    ASSERT_TRUE(shell->emit("nobody://listens", "null"));
    EXPECT_TRUE(testing::spin_until([&] { return low_corner() == std::vector<std::uint32_t>{0xFF0000}; }));

    // Hiding lets the picture go; the next showing does not bring it back.
    ASSERT_TRUE(shell->set_backdrop("capture", picture));
    ASSERT_TRUE(shell->hide("capture"));
    ASSERT_TRUE(shell->show("capture"));
    testing::spin_for(std::chrono::milliseconds(300));
    EXPECT_EQ(low_corner(), std::vector<std::uint32_t>{0xFF0000});
    ASSERT_TRUE(shell->hide("capture"));
}

// Where the overlay's page gets its picture: handed by the web process
// extension before the event, or read from the shell's URL; only by the
// overlay's own page, and only while the window holds the picture.
TEST_F(ShellTest, OverlaysPageGetsThePicturesExactPixelsOnlyWhileItIsHeld) {
    ASSERT_TRUE(ensure_capture_window(*app));
    auto* overlay = testing::web_view_of(testing::window_titled("Capture Overlay"));
    ASSERT_TRUE(testing::wait_for_page(overlay));
    ASSERT_TRUE(testing::spin_until(
        [&] { return run_js(overlay, "return document.querySelector('.capture-root') !== null;") == "true"; }));

    constexpr std::uint32_t w = 203, h = 150;  // rows of an odd number of pixels
    std::vector<std::uint8_t> rgba;
    for (std::uint32_t j = 0; j < h; ++j) {
        for (std::uint32_t i = 0; i < w; ++i) {
            rgba.insert(rgba.end(), {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(j),
                                     static_cast<std::uint8_t>((i * 7 + j * 3) & 0xFF), 255});
        }
        rgba.insert(rgba.end(), {1, 2, 3, 4});  // stride padding, not part of the picture
    }
    const platform::PixelRows picture{rgba.data(), std::size_t{w} * 4 + 4, w, h};
    // -1 when every pixel is the one put in, else the index of the first byte that is not.
    const std::string first_wrong =
        "const at = (k) => { const p = k >> 2, i = p % 203, j = (p - i) / 203;"
        " return [i & 255, j & 255, (i * 7 + j * 3) & 255, 255][k & 3]; };"
        " if (px.length !== 203 * 150 * 4) return 'length ' + px.length;"
        " for (let k = 0; k < px.length; k++) if (px[k] !== at(k)) return k; return -1;";

    EXPECT_EQ(shell->backdrop_pixels_url("capture"), "");
    ASSERT_TRUE(shell->set_backdrop("capture", picture));
    const std::string url = shell->backdrop_pixels_url("capture");
    ASSERT_EQ(url.rfind("vorel://app/capture/", 0), 0u) << url;
    const std::string quoted = nlohmann::json(url).dump();

    ASSERT_TRUE(testing::spin_until(
        [&] { return run_js(overlay, "return window.__vorel_picture__?.url ?? null;") == quoted; }));
    EXPECT_EQ(run_js(overlay, "const px = window.__vorel_picture__.pixels; " + first_wrong), "-1");
    EXPECT_EQ(run_js(overlay, "const px = new Uint8Array(await (await fetch(" + quoted + ")).arrayBuffer()); " +
                                  first_wrong),
              "-1");
    // The main window's page is not the one holding the picture.
    EXPECT_EQ(run_js(view, "try { await (await fetch(" + quoted + ")).arrayBuffer(); return 'read'; }"
                           " catch { return 'refused'; }"),
              "\"refused\"");

    // The event names the picture; the page draws it into its canvas unchanged.
    const std::string started = R"({"background":{"dataUrl":"","width":203,"height":150,"pixelsUrl":)" + quoted +
                                "}}";
    ASSERT_TRUE(shell->show("capture"));
    ASSERT_TRUE(shell->emit("capture://started", started));
    ASSERT_TRUE(testing::spin_until([&] {
        return run_js(overlay, "const c = document.querySelector('canvas.capture-backdrop');"
                               " return !!c && !c.hasAttribute('data-drawing');") == "true";
    }));
    EXPECT_EQ(run_js(overlay, "const px = document.querySelector('canvas.capture-backdrop')"
                              ".getContext('2d').getImageData(0, 0, 203, 150).data; " +
                                  first_wrong),
              "-1");
    EXPECT_EQ(run_js(overlay, "return window.__vorel_picture__ === undefined;"), "true");

    // Hidden, the window lets go of it: the URL answers nothing any more.
    ASSERT_TRUE(shell->hide("capture"));
    EXPECT_EQ(shell->backdrop_pixels_url("capture"), "");
    EXPECT_EQ(run_js(overlay, "try { await (await fetch(" + quoted + ")).arrayBuffer(); return 'read'; }"
                              " catch { return 'refused'; }"),
              "\"refused\"");
}

TEST_F(ShellTest, EventsReachOnlyPagesThatListen) {
    ASSERT_TRUE(shell->create(platform::WindowSpec{.label = "other", .title = "Other"}));
    auto* other = testing::web_view_of(testing::window_titled("Other"));
    ASSERT_TRUE(testing::wait_for_page(other));
    EXPECT_EQ(run_js(view, "window.__got = []; await window.__VOREL__.listen('demo://x', p => window.__got.push(p));"
                           " return true;"),
              "true");
    EXPECT_EQ(run_js(other, "window.__got = []; return true;"), "true");
    ASSERT_TRUE(shell->emit("demo://x", R"({"a":1,"text":"\u2028<\/script>"})"));
    ASSERT_TRUE(testing::spin_until([&] { return run_js(view, "return window.__got.length;") == "1"; }));
    EXPECT_EQ(nlohmann::json::parse(run_js(view, "return window.__got[0];")),
              nlohmann::json::parse(R"({"a":1,"text":"\u2028</script>"})"));
    EXPECT_EQ(run_js(other, "return window.__got.length;"), "0");

    // After the last handler stops listening the page gets nothing more.
    EXPECT_EQ(run_js(view, "const stop = await window.__VOREL__.listen('demo://y', p => window.__got.push(p));"
                           " stop(); return true;"),
              "true");
    testing::spin_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(shell->emit("demo://y", "2"));
    testing::spin_for(std::chrono::milliseconds(200));
    EXPECT_EQ(run_js(view, "return window.__got.length;"), "1");
}

TEST_F(ShellTest, MessagesWithoutTheRuntimeAreIgnored) {
    // A script that posts to the channel directly, as a frame without the
    // runtime would, is not answered and reaches no command.
    run_js(view,
           "window.webkit.messageHandlers.vorel.postMessage(JSON.stringify("
           "{id: 1, cmd: 'set_api_token', args: {token: 'forged'}}));"
           "window.webkit.messageHandlers.vorel.postMessage(JSON.stringify("
           "{nonce: 'guess', id: 2, cmd: 'set_api_token', args: {token: 'forged'}}));");
    testing::spin_for(std::chrono::milliseconds(300));
    EXPECT_EQ(fakes.credentials.writes, 0);
}

// A loopback listener that counts the connections made to it.
class CountingListener {
public:
    CountingListener() {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(m_fd, 16);
        socklen_t len = sizeof addr;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
    }
    ~CountingListener() { close(m_fd); }
    int connections() {
        int n = 0;
        while (true) {
            const int c = accept(m_fd, nullptr, nullptr);
            if (c < 0) break;
            close(c);
            ++n;
        }
        return n;
    }
    [[nodiscard]] int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

TEST_F(ShellTest, ForeignOriginsCannotLoad) {
    // Navigation away from the app's origin is refused, in the page and in frames:
    // nothing of another origin is ever fetched, so nothing of it can call in.
    CountingListener foreign;
    const std::string url = "http://127.0.0.1:" + std::to_string(foreign.port());
    run_js(view, "const f = document.createElement('iframe'); f.src = '" + url +
                     "/frame'; document.body.appendChild(f);");
    run_js(view, "window.open('" + url + "/popup');");
    run_js(view, "window.location.href = '" + url + "/elsewhere';");
    testing::spin_for(std::chrono::milliseconds(700));
    EXPECT_EQ(foreign.connections(), 0);
    EXPECT_EQ(std::string(webkit_web_view_get_uri(view)), "vorel://app/index.html");
    EXPECT_EQ(run_js(view, "return typeof window.__VOREL__.invoke;"), "\"function\"");
}

TEST_F(ShellTest, CloseRequestHidesAndKeepsThePage) {
    ASSERT_TRUE(show_main_window(*app));
    run_js(view, "window.__kept = 42;");
    gtk_window_close(window);
    ASSERT_TRUE(testing::spin_until([&] { return gtk_widget_get_visible(GTK_WIDGET(window)) == FALSE; }));
    EXPECT_TRUE(shell->exists("main"));
    ASSERT_TRUE(show_main_window(*app));
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window)));
    EXPECT_EQ(run_js(view, "return window.__kept;"), "42");
}

TEST_F(ShellTest, AssetsServedWithTheirTypesAndUnknownPathsGetTheEntryPage) {
    const std::string entry = *lookup_asset("/index.html").bytes;
    EXPECT_EQ(run_js(view, "const r = await fetch('/no/such/page'); return [r.headers.get('content-type'),"
                           " await r.text()];"),
              nlohmann::json({"text/html", entry}).dump());
    const auto scripts = run_js(view, "return Array.from(document.scripts).map(s => s.src).filter(Boolean);");
    for (const auto& src : nlohmann::json::parse(scripts)) {
        const std::string path = src.get<std::string>().substr(std::string("vorel://app").size());
        EXPECT_EQ(run_js(view, "const r = await fetch('" + path + "'); return r.headers.get('content-type');"),
                  "\"text/javascript\"");
    }
}

TEST_F(ShellTest, BothWindowsShareOneWebProcess) {
    ASSERT_TRUE(shell->create(platform::WindowSpec{.label = "capture", .title = "Capture Overlay",
                                                   .kind = platform::WindowKind::Overlay,
                                                   .resizable = false,
                                                   .transparent_background = true}));
    auto* overlay = testing::web_view_of(testing::window_titled("Capture Overlay"));
    ASSERT_TRUE(testing::wait_for_page(overlay));
    EXPECT_EQ(run_js(overlay, "return window.__VOREL__.windowLabel();"), "\"capture\"");
    EXPECT_EQ(web_processes_of_this_test().size(), 1U);
}

}  // namespace
}  // namespace vorel
