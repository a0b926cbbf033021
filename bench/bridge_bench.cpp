// How long a 5 MB event takes to reach the page, against evaluating a plain
// 5 MB string literal in the same web view, in the same run.
//
//   scripts/desktop-session -- build/release/bench/bridge_bench [runs]
//
// Each figure is the time from the call to the completion of a trailing
// evaluation, which WebKit runs only after the one before it.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#undef Status

#include "app/page_calls.hpp"
#include "platform/linux/glib/gtk_event_loop.hpp"
#include "platform/linux/shell/webkit_shell.hpp"
#include "../tests/support/fakes.hpp"
#include "../tests/support/gtk_test_util.hpp"

using Clock = std::chrono::steady_clock;

namespace {

// Queues a trivial script behind whatever the view already has to run and turns the main loop
// until its callback sets done. The callback writes into this stack frame through a raw pointer,
// so the wait has to stay in the same function as the flag.
void wait_for_idle_page(WebKitWebView* view) {
    bool done = false;
    webkit_web_view_evaluate_javascript(
        view, "1", -1, nullptr, nullptr, nullptr,
        +[](GObject*, GAsyncResult*, gpointer data) { *static_cast<bool*>(data) = true; }, &done);
    vorel::testing::spin_until([&] { return done; }, std::chrono::seconds(60));
}

// Takes its own copy, so the caller's samples keep their run order. The list must not be empty;
// with an even count the upper of the two middle values is taken, so 1, 2, 3, 4 gives index 2,
// which is 3.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    // Read before gtk_init, which removes the options it knows from argv. The default is odd, so
    // the median is a true middle sample.
    const int runs = argc > 1 ? std::atoi(argv[1]) : 15;
    gtk_init(&argc, &argv);
    vorel::testing::FakePlatform fakes;
    vorel::linux_backend::GtkEventLoop loop;
    vorel::linux_backend::WebKitShell shell(loop);
    vorel::App app(vorel::Services{loop, shell, fakes.screen, fakes.credentials, fakes.clipboard, fakes.hotkeys,
                                   fakes.tray, fakes.paths, fakes.painter});
    // Set before the window is created, so that calls the page makes while it loads already find
    // the app behind them.
    shell.set_page_call_handler([&](const vorel::platform::PageCaller& caller, std::string_view name,
                                    const nlohmann::json& args, const vorel::platform::ReplyFn& reply) {
        vorel::handle_page_call(app, shell, caller, name, args, reply);
    });
    if (!shell.create(vorel::platform::WindowSpec{.label = "capture", .title = "bench"})) return 1;
    auto* view = vorel::testing::web_view_of(vorel::testing::window_titled("bench"));
    vorel::testing::wait_for_page(view);
    // The script awaits listen, so the subscription stands before the first timed event. The
    // listener adds up string lengths in __n, which forces the page to take the payload apart and
    // shows at the end how much arrived.
    vorel::testing::run_js(view, "window.__n = 0; await window.__VOREL__.listen('capture://started', p => {"
                                 " window.__n += p.background.dataUrl.length; }); return 1;");

    const std::size_t size = 5 * 1024 * 1024;
    std::string base64(size, 'A');
    // Breaks up the run of equal letters. Steps of 7 taken modulo 8 visit all eight letters: i =
    // 0, 7, 14 pick Q, z, 9. They all belong to the Base64 alphabet, so neither the JSON nor the
    // script literal needs escapes.
    for (std::size_t i = 0; i < size; i += 7) base64[i] = "QUJD+/9z"[i % 8];
    const std::string payload = R"({"background":{"dataUrl":"data:image/png;base64,)" + base64 +
                                R"(","width":3840,"height":2160}})";
    const std::string literal = "window.__s = \"" + base64 + "\"; window.__n += window.__s.length;";

    std::vector<double> event_ms;
    std::vector<double> literal_ms;
    for (int i = 0; i < runs; ++i) {
        auto t0 = Clock::now();
        (void)shell.emit("capture://started", payload);
        wait_for_idle_page(view);
        event_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());

        t0 = Clock::now();
        // Started without a callback; the wait that follows marks its end, just as it does for the
        // event, so both figures carry the same extra evaluation.
        webkit_web_view_evaluate_javascript(view, literal.data(), static_cast<gssize>(literal.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
        wait_for_idle_page(view);
        literal_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    // Each run should add 5242880 characters for the literal and 22 more than that for the event,
    // whose data URL has a 22-character prefix: 10485782 in all.
    const auto delivered = vorel::testing::run_js(view, "return window.__n;");
    const double e = median(event_ms);
    const double l = median(literal_ms);
    std::printf("5 MB event to page: median %.1f ms; 5 MB string literal: median %.1f ms; ratio %.2f"
                " (%d runs, %s characters seen)\n",
                e, l, e / l, runs, delivered.c_str());
    return 0;
}
