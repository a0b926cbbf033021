/*
 * Tests the GTK clipboard writer on a real X display, reading back through other X clients. GTK
 * serves the clipboard's text from the main loop, so the test thread must keep iterating that loop
 * while xclip reads or a worker thread writes; iterate_until does this. The two tests of storing
 * at exit block in store_on_exit instead, so the fake manager answers from its own thread over its
 * own X connection.
 */
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "platform/linux/clipboard/gtk_clipboard.hpp"
#include "platform/linux/glib/gtk_event_loop.hpp"

// Last: Xlib's macros (None, Status, Bool) collide with names above.
#include <X11/Xlib.h>
#undef Status
#undef None
#undef Bool
constexpr Atom no_atom = 0L;

namespace vorel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs the UI thread's loop until done() or the time is up.
template <class Done>
bool iterate_until(Done done, std::chrono::milliseconds timeout = 10s) {
    // done() is asked before the clock, so a condition already met counts even when the time is
    // up. Each pass handles what is pending without blocking, then sleeps 1 ms so that waiting
    // does not spin.
    const auto end = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() > end) return false;
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

struct ChildOutput {
    int exit_status = -1;
    std::string out;
};

// Reads the clipboard the way a user's other program would: xclip in its own
// process, while this process keeps its loop running to serve the selection.
std::optional<ChildOutput> read_with_xclip() {
    const char* argv[] = {"xclip", "-o", "-selection", "clipboard", "-t", "UTF8_STRING", nullptr};
    GPid pid = 0;
    gint out_fd = -1;
    GError* error = nullptr;
    if (!g_spawn_async_with_pipes(nullptr, const_cast<gchar**>(argv), nullptr,
                                  static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                                  nullptr, nullptr, &pid, nullptr, &out_fd, nullptr, &error)) {
        ADD_FAILURE() << "cannot run xclip: " << error->message;
        g_error_free(error);
        return std::nullopt;
    }
    ::fcntl(out_fd, F_SETFL, ::fcntl(out_fd, F_GETFL) | O_NONBLOCK);
    ChildOutput result;
    bool exited = false;
    bool eof = false;
    // The watch needs G_SPAWN_DO_NOT_REAP_CHILD above, or GLib would reap the child itself. It
    // runs from the loop iterated below and writes through pointers to this function's locals; a
    // child ended by a signal leaves -1 as its status.
    g_child_watch_add(
        pid,
        [](GPid child, gint status, gpointer data) {
            auto* state = static_cast<std::pair<bool*, int*>*>(data);
            *state->first = true;
            *state->second = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            g_spawn_close_pid(child);
            delete state;
        },
        new std::pair<bool*, int*>(&exited, &result.exit_status));
    const bool finished = iterate_until([&] {
        char buffer[4096];
        for (;;) {
            // The pipe is non-blocking, so a read with no data fails at once and the loop goes on.
            // A blocking read would stop this process from serving the selection xclip is waiting
            // for, and neither would move.
            const auto n = ::read(out_fd, buffer, sizeof buffer);
            if (n > 0) {
                result.out.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0) eof = true;
            break;
        }
        // Exit and end of output come in either order, and the result needs both: the status from
        // the watch and the last bytes from the pipe.
        return exited && eof;
    });
    ::close(out_fd);
    if (!finished) {
        ::kill(pid, SIGKILL);
        // The watch still points at exited and result.exit_status, so the loop gets 2 s more to
        // run it after the kill.
        iterate_until([&] { return exited; }, 2s);
        ADD_FAILURE() << "xclip did not finish";
        return std::nullopt;
    }
    return result;
}

class GtkClipboardTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display"; }
    void SetUp() override {
        loop = std::make_unique<linux_backend::GtkEventLoop>();
        clipboard = std::make_unique<linux_backend::GtkClipboardWriter>(*loop);
    }
    // The writer is built on the loop; declared after it, it is destroyed first.
    std::unique_ptr<linux_backend::GtkEventLoop> loop;
    std::unique_ptr<linux_backend::GtkClipboardWriter> clipboard;
};

TEST_F(GtkClipboardTest, AnotherProgramReadsExactlyTheTextWritten) {
    // Each write replaces the one before; the empty text is a text too.
    for (const std::string text : {"https://img.example/k1.png", "",
                                   "\xC3\xA9t\xC3\xA9 \xE5\x9B\xBE\xE7\x89\x87 "
                                   "\xF0\x9F\x93\xB7\n![a](b)\t x  "}) {
        ASSERT_TRUE(clipboard->write_text(text));
        auto read = read_with_xclip();
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->exit_status, 0);
        EXPECT_EQ(read->out, text);
    }
}

TEST_F(GtkClipboardTest, AWriteFromAWorkerThreadIsDoneOnTheUiThread) {
    std::atomic<bool> done{false};
    // Starts as a failure, so a write that never reports cannot pass. The worker sets it before
    // done and the test reads it after the join, so it needs no lock.
    Status outcome = fail("not run");
    std::thread worker([&] {
        outcome = clipboard->write_text("from a worker");
        done = true;
    });
    // The worker waits for this loop: without it the write could not happen.
    ASSERT_TRUE(iterate_until([&] { return done.load(); }));
    worker.join();
    EXPECT_TRUE(outcome) << outcome.error();
    auto read = read_with_xclip();
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->out, "from a worker");
}

// A clipboard manager as freedesktop.org describes it, reduced to what the
// hand-over needs: it owns CLIPBOARD_MANAGER and, asked to SAVE_TARGETS,
// fetches the clipboard's text before it answers.
class FakeClipboardManager {
public:
    // Without a display the constructor stops early and running() stays false. The thread starts
    // after the set-up here and is joined before the clean-up, so one thread at a time uses the
    // connection.
    FakeClipboardManager() : m_display(XOpenDisplay(nullptr)) {
        if (m_display == nullptr) return;
        m_manager = XInternAtom(m_display, "CLIPBOARD_MANAGER", False);
        m_save_targets = XInternAtom(m_display, "SAVE_TARGETS", False);
        m_clipboard = XInternAtom(m_display, "CLIPBOARD", False);
        m_utf8 = XInternAtom(m_display, "UTF8_STRING", False);
        m_saved_property = XInternAtom(m_display, "VOREL_TEST_SAVED", False);
        m_window = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, 1, 1, 0, 0, 0);
        XSetSelectionOwner(m_display, m_manager, m_window, CurrentTime);
        XSync(m_display, False);
        m_owning = XGetSelectionOwner(m_display, m_manager) == m_window;
        m_thread = std::thread([this] { run(); });
    }
    ~FakeClipboardManager() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_display != nullptr) {
            XDestroyWindow(m_display, m_window);
            XCloseDisplay(m_display);
        }
    }
    [[nodiscard]] bool running() const { return m_owning; }
    std::optional<std::string> saved() {
        std::lock_guard lock(m_mutex);
        return m_saved;
    }

private:
    void run() {
        pollfd pfd{ConnectionNumber(m_display), POLLIN, 0};
        while (!m_stop) {
            // Xlib may already hold events it read from the socket, which poll() would not report,
            // so its queue is emptied before each wait. The 20 ms limit lets the thread notice
            // m_stop.
            while (XPending(m_display) > 0) {
                XEvent ev;
                XNextEvent(m_display, &ev);
                handle(ev);
            }
            ::poll(&pfd, 1, 20);
        }
    }

    // The hand-over takes two events. SAVE_TARGETS is kept in m_request while the clipboard's text
    // is asked for; when that text arrives as a SelectionNotify, it is saved and the kept request
    // answered.
    void handle(const XEvent& ev) {
        if (ev.type == SelectionRequest && ev.xselectionrequest.selection == m_manager &&
            ev.xselectionrequest.target == m_save_targets) {
            m_request = ev.xselectionrequest;
            XConvertSelection(m_display, m_clipboard, m_utf8, m_saved_property, m_window,
                              ev.xselectionrequest.time);
            XFlush(m_display);
        } else if (ev.type == SelectionNotify && ev.xselection.selection == m_clipboard && m_request) {
            // A missing property means the owner could not give the text; nothing is saved, but
            // the reply below still goes out so the requestor stops waiting.
            if (ev.xselection.property != no_atom) {
                Atom type = no_atom;
                int format = 0;
                unsigned long count = 0;
                unsigned long after = 0;
                unsigned char* data = nullptr;
                // The length is in units of four bytes and covers the whole property in one read;
                // True deletes the property afterwards.
                XGetWindowProperty(m_display, m_window, m_saved_property, 0, LONG_MAX / 4, True,
                                   AnyPropertyType, &type, &format, &count, &after, &data);
                std::lock_guard lock(m_mutex);
                m_saved = std::string(reinterpret_cast<const char*>(data), count);
                if (data != nullptr) XFree(data);
            }
            XEvent reply{};
            reply.xselection.type = SelectionNotify;
            reply.xselection.requestor = m_request->requestor;
            reply.xselection.selection = m_request->selection;
            reply.xselection.target = m_request->target;
            reply.xselection.property = m_request->property;
            reply.xselection.time = m_request->time;
            XSendEvent(m_display, m_request->requestor, False, NoEventMask, &reply);
            XFlush(m_display);
            m_request.reset();
        }
    }

    Display* m_display;
    Window m_window = 0;
    Atom m_manager = 0, m_save_targets = 0, m_clipboard = 0, m_utf8 = 0, m_saved_property = 0;
    bool m_owning = false;
    std::optional<XSelectionRequestEvent> m_request;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::optional<std::string> m_saved;
    std::thread m_thread;
};

TEST_F(GtkClipboardTest, WithoutAManagerStoringAtExitReturnsAtOnce) {
    ASSERT_TRUE(clipboard->write_text("kept while running"));
    const auto start = Clock::now();
    clipboard->store_on_exit();
    EXPECT_LT(Clock::now() - start, 2s);
}

TEST_F(GtkClipboardTest, AtExitTheTextIsHandedToTheClipboardManager) {
    FakeClipboardManager manager;
    ASSERT_TRUE(manager.running());
    const std::string text = "![shot](https://img.example/\xC3\xA9.png)";
    ASSERT_TRUE(clipboard->write_text(text));
    const auto start = Clock::now();
    clipboard->store_on_exit();
    // GTK gives up after 10 s without an answer; a hand-over answers long before.
    EXPECT_LT(Clock::now() - start, 5s);
    // The manager saves before it replies, so the text is there once the hand-over has returned.
    EXPECT_EQ(manager.saved(), text);
}

}  // namespace
}  // namespace vorel
