#pragma once

#include <memory>

#include "recording/frame_source.hpp"
#include "support/result.hpp"

namespace vorel::linux_backend {

// Frames of a region of the X screen: MIT-SHM grabs into a segment kept for
// the whole recording, only when the Damage extension says the region changed
// (or the pointer moved over it), with the pointer drawn in through XFixes.
// Opens its own connection to $DISPLAY; use from one thread at a time.
class X11FrameSource final : public recording::FrameSource {
public:
    static Result<std::unique_ptr<X11FrameSource>> create(const recording::Region& region,
                                                          recording::Pointer pointer);
    ~X11FrameSource() override;
    X11FrameSource(const X11FrameSource&) = delete;
    X11FrameSource& operator=(const X11FrameSource&) = delete;

    [[nodiscard]] recording::Region region() const override;
    Result<recording::Grab> grab(recording::Frame& into) override;

    // Whether grabs are told of changes (Damage) and go through shared memory.
    [[nodiscard]] bool damage_driven() const;
    [[nodiscard]] bool shared_memory() const;

private:
    struct State;
    explicit X11FrameSource(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

}  // namespace vorel::linux_backend
