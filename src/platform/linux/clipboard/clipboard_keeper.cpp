#include "platform/linux/clipboard/clipboard_keeper.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <climits>
#include <string>

#include <gtk/gtk.h>
#include <wayland-client.h>

#include <cstdlib>
#include <string_view>

#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace vorel::linux_backend {
namespace {

constexpr char text_follows = 'T';
constexpr char png_follows = 'P';
constexpr char owned = '1';
constexpr char not_owned = '0';
// Opening the display and taking the selection takes milliseconds; a child
// that has not managed it by then will not.
constexpr int answer_limit_ms = 10000;

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string read_to_end(int fd) {
    std::string out;
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// What the child keeps: the bytes, and whether they are a PNG or text.
struct Kept {
    bool png = false;
    std::string bytes;
};

void serve(GtkClipboard* /*clipboard*/, GtkSelectionData* selection, guint /*info*/, gpointer data) {
    const auto* kept = static_cast<const Kept*>(data);
    if (kept->png) {
        gtk_selection_data_set(selection, gdk_atom_intern_static_string("image/png"), 8,
                               reinterpret_cast<const guchar*>(kept->bytes.data()),
                               static_cast<gint>(kept->bytes.size()));
    } else {
        gtk_selection_data_set_text(selection, kept->bytes.data(), static_cast<gint>(kept->bytes.size()));
    }
}

void on_taken(GtkClipboard* /*clipboard*/, gpointer /*data*/) {
    if (gtk_main_level() > 0) gtk_main_quit();
}

// A paste that does not read what it asked for is given up on after this long.
constexpr int paste_limit_ms = 5000;

// Writes to a paste's pipe without ever waiting on it for good.
void write_paste(int fd, std::string_view text) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    while (!text.empty()) {
        pollfd out{fd, POLLOUT, 0};
        const int ready = ::poll(&out, 1, paste_limit_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready != 1) break;
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
}

// On Wayland a client may set the clipboard only while a surface of its own
// has the keyboard, which a keeper never has. Compositors that offer wlroots'
// data-control protocol (sway and the other wlroots ones) let it set the
// selection without one, as clipboard tools do.
struct WaylandKeeping {
    const Kept* kept = nullptr;
    wl_seat* seat = nullptr;
    zwlr_data_control_manager_v1* manager = nullptr;
    bool cancelled = false;
};

void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
               std::uint32_t /*version*/) {
    auto* k = static_cast<WaylandKeeping*>(data);
    const std::string_view which(interface);
    if (which == wl_seat_interface.name && k->seat == nullptr) {
        k->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    } else if (which == zwlr_data_control_manager_v1_interface.name && k->manager == nullptr) {
        k->manager = static_cast<zwlr_data_control_manager_v1*>(
            wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 1));
    }
}

void on_global_remove(void* /*data*/, wl_registry* /*registry*/, std::uint32_t /*name*/) {}

constexpr wl_registry_listener registry_listener{on_global, on_global_remove};

void on_send(void* data, zwlr_data_control_source_v1* /*source*/, const char* /*mime_type*/, int32_t fd) {
    write_paste(fd, static_cast<WaylandKeeping*>(data)->kept->bytes);
}

void on_cancelled(void* data, zwlr_data_control_source_v1* /*source*/) {
    static_cast<WaylandKeeping*>(data)->cancelled = true;
}

constexpr zwlr_data_control_source_v1_listener source_listener{on_send, on_cancelled};

void on_data_offer(void* /*data*/, zwlr_data_control_device_v1* /*device*/,
                   zwlr_data_control_offer_v1* /*offer*/) {}

void on_selection(void* /*data*/, zwlr_data_control_device_v1* /*device*/,
                  zwlr_data_control_offer_v1* offer) {
    // Other clients' offers are of no interest here.
    if (offer != nullptr) zwlr_data_control_offer_v1_destroy(offer);
}

void on_finished(void* data, zwlr_data_control_device_v1* /*device*/) {
    static_cast<WaylandKeeping*>(data)->cancelled = true;
}

constexpr zwlr_data_control_device_v1_listener device_listener{on_data_offer, on_selection, on_finished};

bool wayland_wanted() {
    const char* socket = std::getenv("WAYLAND_DISPLAY");
    if (socket == nullptr || *socket == '\0') return false;
    // As GDK chooses: Wayland where the session has it, unless GDK_BACKEND says otherwise.
    const char* backend = std::getenv("GDK_BACKEND");
    return backend == nullptr || *backend == '\0' ||
           std::string_view(backend).find("wayland") != std::string_view::npos;
}

// Keeps the text or picture as the Wayland clipboard until another client
// takes it. False, with nothing answered, where this compositor cannot do that.
template <class Answer>
bool keep_on_wayland(const Kept& kept, const Answer& answer) {
    if (!wayland_wanted()) return false;
    wl_display* display = wl_display_connect(nullptr);
    if (display == nullptr) return false;
    WaylandKeeping k;
    k.kept = &kept;
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registry_listener, &k);
    if (wl_display_roundtrip(display) < 0 || k.seat == nullptr || k.manager == nullptr) {
        wl_display_disconnect(display);
        return false;
    }
    auto* source = zwlr_data_control_manager_v1_create_data_source(k.manager);
    zwlr_data_control_source_v1_add_listener(source, &source_listener, &k);
    if (kept.png) {
        zwlr_data_control_source_v1_offer(source, "image/png");
    } else {
        for (const char* type : {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "TEXT", "STRING"}) {
            zwlr_data_control_source_v1_offer(source, type);
        }
    }
    auto* device = zwlr_data_control_manager_v1_get_data_device(k.manager, k.seat);
    zwlr_data_control_device_v1_add_listener(device, &device_listener, &k);
    zwlr_data_control_device_v1_set_selection(device, source);
    if (wl_display_roundtrip(display) < 0 || k.cancelled) {
        answer(not_owned);
        ::_exit(1);
    }
    answer(owned);
    while (!k.cancelled && wl_display_dispatch(display) >= 0) {
    }
    ::_exit(0);
}

[[noreturn]] void keep(int from_parent, int to_parent) {
    // Out of the caller's way: no terminal, and no hold on the pipes that a
    // shell's $(...) reads to their end.
    ::setsid();
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
    }
    const std::string message = read_to_end(from_parent);
    ::close(from_parent);
    if (message.empty() || (message.front() != text_follows && message.front() != png_follows)) ::_exit(0);
    static const Kept kept{message.front() == png_follows, message.substr(1)};
    auto answer = [to_parent](char c) {
        (void)write_all(to_parent, &c, 1);
        ::close(to_parent);
    };
    if (kept.bytes.size() <= static_cast<std::size_t>(INT_MAX)) (void)keep_on_wayland(kept, answer);
    if (kept.bytes.size() > static_cast<std::size_t>(INT_MAX) || !gtk_init_check(nullptr, nullptr)) {
        answer(not_owned);
        ::_exit(1);
    }
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    if (kept.png) {
        gtk_target_list_add(list, gdk_atom_intern_static_string("image/png"), 0, 0);
    } else {
        gtk_target_list_add_text_targets(list, 0);
    }
    gint count = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
    gtk_target_list_unref(list);
    const bool taken = clipboard != nullptr &&
                       gtk_clipboard_set_with_data(clipboard, targets, static_cast<guint>(count), serve, on_taken,
                                                   const_cast<Kept*>(&kept));
    gtk_target_table_free(targets, count);
    if (!taken) {
        answer(not_owned);
        ::_exit(1);
    }
    gdk_display_flush(gdk_display_get_default());
    answer(owned);
    if (gdk_display_supports_clipboard_persistence(gdk_display_get_default())) {
        // A clipboard manager keeps it from here on.
        gtk_clipboard_set_can_store(clipboard, nullptr, 0);
        gtk_clipboard_store(clipboard);
        ::_exit(0);
    }
    gtk_main();
    ::_exit(0);
}

}  // namespace

ClipboardKeeper ClipboardKeeper::start() {
    ClipboardKeeper keeper;
    int down[2];
    int up[2];
    if (::pipe2(down, O_CLOEXEC) != 0) return keeper;
    if (::pipe2(up, O_CLOEXEC) != 0) {
        ::close(down[0]);
        ::close(down[1]);
        return keeper;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(down[1]);
        ::close(up[0]);
        keep(down[0], up[1]);
    }
    ::close(down[0]);
    ::close(up[1]);
    if (child < 0) {
        ::close(down[1]);
        ::close(up[0]);
        return keeper;
    }
    keeper.m_child = child;
    keeper.m_to_child = down[1];
    keeper.m_from_child = up[0];
    return keeper;
}

ClipboardKeeper::ClipboardKeeper(ClipboardKeeper&& other) noexcept
    : m_child(other.m_child), m_to_child(other.m_to_child), m_from_child(other.m_from_child) {
    other.m_child = -1;
    other.m_to_child = -1;
    other.m_from_child = -1;
}

ClipboardKeeper::~ClipboardKeeper() { dismiss(); }

Status ClipboardKeeper::hand_over(std::string_view text) { return send(text_follows, text); }

Status ClipboardKeeper::hand_over_png(std::string_view png) { return send(png_follows, png); }

Status ClipboardKeeper::send(char kind, std::string_view bytes) {
    constexpr const char* failed = "Unable to write to clipboard.";
    if (m_to_child < 0) return fail(failed);
    std::string message(1, kind);
    message.append(bytes);
    const bool sent = write_all(m_to_child, message.data(), message.size());
    ::close(m_to_child);
    m_to_child = -1;
    if (!sent) return fail(failed);
    pollfd wait{m_from_child, POLLIN, 0};
    char reply = not_owned;
    int ready = 0;
    do {
        ready = ::poll(&wait, 1, answer_limit_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready == 1 && ::read(m_from_child, &reply, 1) != 1) reply = not_owned;
    if (ready != 1) ::kill(m_child, SIGKILL);
    ::close(m_from_child);
    m_from_child = -1;
    return reply == owned ? Status{} : fail(failed);
}

void ClipboardKeeper::dismiss() {
    if (m_to_child >= 0) {
        // Told nothing, the child ends at once: it is gone when this returns.
        ::close(m_to_child);
        if (m_child > 0) {
            while (::waitpid(m_child, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
    if (m_from_child >= 0) ::close(m_from_child);
    m_to_child = -1;
    m_from_child = -1;
}

}  // namespace vorel::linux_backend
