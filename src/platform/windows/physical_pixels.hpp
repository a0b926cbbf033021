#pragma once

#include <windows.h>

namespace vorel::windows_backend {

// Coordinates in physical pixels for the calls this thread makes while it
// lives: a process that is not DPI-aware would otherwise see scaled monitors
// and grabs, and a window takes the DPI awareness of the thread that creates
// it (SetWindowPos that of the calling thread).
class PhysicalPixels {
public:
    PhysicalPixels() : m_previous(SetThreadDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2)) {}
    ~PhysicalPixels() {
        if (m_previous != nullptr) SetThreadDpiAwarenessContext(m_previous);
    }
    PhysicalPixels(const PhysicalPixels&) = delete;
    PhysicalPixels& operator=(const PhysicalPixels&) = delete;

private:
    DPI_AWARENESS_CONTEXT m_previous;
};

}  // namespace vorel::windows_backend
