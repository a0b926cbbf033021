/*
 * Keeps text on the clipboard from a forked child process, so that the text can outlive the
 * program. start() makes two pipes and forks early; the child waits in keep() until the parent
 * either sends a message through hand_over() or closes its pipe through dismiss(). After a message
 * the child opens its own GTK display connection, claims the selection and answers with one byte.
 * It then passes the text to a clipboard manager or serves it until another owner takes the
 * selection. A keeper can hand over one text, because the end of the message is marked by closing
 * the pipe.
 */
#include "platform/linux/clipboard_keeper.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <climits>
#include <string>

#include <gtk/gtk.h>

namespace vorel::linux_backend {
namespace {

// The first byte sets a message apart from a plain close: handing over an empty text still sends
// 'T', while a dismissed child reads nothing at all.
constexpr char text_follows = 'T';
constexpr char owned = '1';
constexpr char not_owned = '0';
// Opening the display and taking the selection takes milliseconds; a child
// that has not managed it by then will not.
constexpr int answer_limit_ms = 10000;

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // A pipe may take only part of the data, so the loop moves on by what was written and
        // tries again when a signal interrupts it.
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Returns only once each write end of the pipe is closed, or on a read error, which ends the text
// at what has arrived so far.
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

void serve_text(GtkClipboard* /*clipboard*/, GtkSelectionData* selection, guint /*info*/, gpointer data) {
    const auto* text = static_cast<const std::string*>(data);
    gtk_selection_data_set_text(selection, text->data(), static_cast<gint>(text->size()));
}

void on_taken(GtkClipboard* /*clipboard*/, gpointer /*data*/) {
    // Losing the selection ends the gtk_main in keep(), and the child process with it.
    if (gtk_main_level() > 0) gtk_main_quit();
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
    // The parent closed its end without handing anything over, so the child leaves without
    // touching the display or answering.
    if (message.empty() || message.front() != text_follows) ::_exit(0);
    // GTK keeps only a pointer to this string and calls serve_text for each paste, so it has to
    // stay in place for as long as the selection is owned.
    static const std::string text = message.substr(1);
    auto answer = [to_parent](char c) {
        (void)write_all(to_parent, &c, 1);
        ::close(to_parent);
    };
    // GTK takes the text length as a gint, so a longer text is turned down before the cast in
    // serve_text could overflow.
    if (text.size() > static_cast<std::size_t>(INT_MAX) || !gtk_init_check(nullptr, nullptr)) {
        answer(not_owned);
        ::_exit(1);
    }
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_text_targets(list, 0);
    gint count = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
    gtk_target_list_unref(list);
    const bool taken = clipboard != nullptr &&
                       gtk_clipboard_set_with_data(clipboard, targets, static_cast<guint>(count), serve_text,
                                                   on_taken, const_cast<std::string*>(&text));
    gtk_target_table_free(targets, count);
    if (!taken) {
        answer(not_owned);
        ::_exit(1);
    }
    // The claim must leave this process before the answer does, since the parent may exit as soon
    // as it reads the reply.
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
    // The child never returns from keep(), so everything after this branch runs in the parent
    // alone.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(down[1]);
        ::close(up[0]);
        // The child has just closed its copy of the write end; with that copy open, read_to_end
        // would never see the end of the message.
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
    // Only one object may own the descriptors; the negative values turn the source's later
    // dismiss() into a no-op.
    other.m_child = -1;
    other.m_to_child = -1;
    other.m_from_child = -1;
}

ClipboardKeeper::~ClipboardKeeper() { dismiss(); }

Status ClipboardKeeper::hand_over(std::string_view text) {
    constexpr const char* failed = "Unable to write to clipboard.";
    // No pipe is left after a failed start, a move, a dismissal or an earlier hand-over.
    if (m_to_child < 0) return fail(failed);
    std::string message(1, text_follows);
    message.append(text);
    const bool sent = write_all(m_to_child, message.data(), message.size());
    ::close(m_to_child);
    // Closing is what lets the child's read_to_end finish. The field is cleared so that dismiss()
    // does not close the same number again.
    m_to_child = -1;
    if (!sent) return fail(failed);
    pollfd wait{m_from_child, POLLIN, 0};
    // Starts as a refusal, so a timeout, a failed read or a child that exits without answering all
    // count as failure.
    char reply = not_owned;
    int ready = 0;
    do {
        ready = ::poll(&wait, 1, answer_limit_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready == 1 && ::read(m_from_child, &reply, 1) != 1) reply = not_owned;
    // A child that has not answered in time is killed, so that it cannot take the clipboard after
    // the caller was told that the write failed.
    if (ready != 1) ::kill(m_child, SIGKILL);
    ::close(m_from_child);
    m_from_child = -1;
    return reply == owned ? Status{} : fail(failed);
}

// Closing the pipe unused gives the waiting child an empty message, on which it exits. After a
// successful hand_over both fields are negative already, so the child goes on serving.
void ClipboardKeeper::dismiss() {
    if (m_to_child >= 0) ::close(m_to_child);
    if (m_from_child >= 0) ::close(m_from_child);
    m_to_child = -1;
    m_from_child = -1;
}

}  // namespace vorel::linux_backend
