#pragma once

#include <string_view>

#include "platform/clipboard.hpp"
#include "platform/event_loop.hpp"

namespace vorel::linux_backend {

// The CLIPBOARD selection through GTK. GTK is single-threaded, so a write
// from another thread is handed to the UI thread and waited for. The text is
// served for as long as the program owns the selection; store_on_exit hands
// it to a clipboard manager, where one runs, so that it survives the program.
class GtkClipboardWriter final : public platform::Clipboard {
public:
    explicit GtkClipboardWriter(platform::EventLoop& loop) : m_loop(loop) {}

    Status write_text(std::string_view text) override;
    Status write_png(std::shared_ptr<const std::vector<std::uint8_t>> png) override;

    // Call once before the process exits. Returns at once when no clipboard
    // manager runs or the program does not own the clipboard.
    void store_on_exit();

private:
    platform::EventLoop& m_loop;
};

}  // namespace vorel::linux_backend
