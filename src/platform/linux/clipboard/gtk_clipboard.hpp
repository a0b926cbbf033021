#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/clipboard.hpp"
#include "platform/event_loop.hpp"

namespace vorel::linux_backend {

// The CLIPBOARD selection through GTK. GTK is single-threaded, so a write
// from another thread is handed to the UI thread and waited for. The text is
// served for as long as the program owns the selection; on exit it goes to a
// clipboard manager where one runs, else the caller hands it to a keeper
// (clipboard_keeper.hpp), so that it survives the program either way.
class GtkClipboardWriter final : public platform::Clipboard {
public:
    explicit GtkClipboardWriter(platform::EventLoop& loop) : m_loop(loop) {}

    Status write_text(std::string_view text) override;
    Status write_png(std::shared_ptr<const std::vector<std::uint8_t>> png) override;

    // What the program still owns as the clipboard when it exits.
    struct Leftover {
        bool png = false;  // else text
        std::string bytes;
    };
    // Call once before the process exits, on the UI thread. A clipboard
    // manager, where one runs, takes what the program still owns; where none
    // does, it is returned for a keeper to take over (none when the program
    // owns nothing).
    std::optional<Leftover> store_on_exit();

private:
    platform::EventLoop& m_loop;
};

}  // namespace vorel::linux_backend
