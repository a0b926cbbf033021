#pragma once

#include <memory>

#include "platform/screen.hpp"

namespace vorel::linux_backend {

enum class SharedMemory {
    Auto,   // MIT-SHM where the server offers it, XGetImage otherwise
    Never,  // always XGetImage
};

// Reads the screen of the X server named by $DISPLAY over a connection of its
// own, so that it works with or without GTK running. Monitors come from XRandR
// in its order; pixels come through a MIT-SHM segment kept from one grab to the
// next. Use from one thread; the connection opens on first use.
class X11ScreenCapture final : public platform::ScreenCapture {
public:
    explicit X11ScreenCapture(SharedMemory shm = SharedMemory::Auto);
    ~X11ScreenCapture() override;
    X11ScreenCapture(const X11ScreenCapture&) = delete;
    X11ScreenCapture& operator=(const X11ScreenCapture&) = delete;

    Result<std::vector<platform::DisplayRect>> list_displays() override;
    Result<platform::RgbaImage> capture_area(std::size_t display_index, std::int32_t x, std::int32_t y,
                                             std::uint32_t width, std::uint32_t height) override;
    Result<bool> capture_area_into(std::size_t display_index, std::int32_t x, std::int32_t y,
                                   std::uint32_t width, std::uint32_t height, std::uint8_t* into,
                                   std::size_t stride) override;

    // Whether the last grab went through shared memory (for tests and benchmarks).
    [[nodiscard]] bool last_grab_used_shm() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace vorel::linux_backend
