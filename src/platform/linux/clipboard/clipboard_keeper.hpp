#pragma once

#include <string_view>

#include <sys/types.h>

#include "support/result.hpp"

namespace vorel::linux_backend {

// An X selection lives only as long as the program that owns it. A
// command-line upload that ends at once leaves its link (and the program, on
// Quit, its link or copied picture) with a child process that takes the
// CLIPBOARD selection and serves it until another program takes the
// clipboard, or hands it to a clipboard manager where one runs, as xclip
// does. The child is forked at start, while the process has one thread
// only, and waits to be told the text or to be let go.
class ClipboardKeeper {
public:
    // Call before any thread starts.
    static ClipboardKeeper start();
    ClipboardKeeper(ClipboardKeeper&& other) noexcept;
    ClipboardKeeper& operator=(ClipboardKeeper&&) = delete;
    ~ClipboardKeeper();

    // Returns once the child owns the clipboard with text on it.
    Status hand_over(std::string_view text);
    // The same with a PNG, served as image/png byte for byte.
    Status hand_over_png(std::string_view png);
    // Nothing to keep: the child ends.
    void dismiss();

private:
    ClipboardKeeper() = default;
    Status send(char kind, std::string_view bytes);
    pid_t m_child = -1;
    int m_to_child = -1;
    int m_from_child = -1;
};

}  // namespace vorel::linux_backend
