#pragma once

#include <cstdint>
#include <memory>

#include "recording/frame.hpp"
#include "recording/recording_types.hpp"
#include "support/result.hpp"

namespace vorel::recording {

enum class Grab {
    Captured,   // the frame holds a new picture and its capture time
    Unchanged,  // nothing in the region changed since the last picture
};

// Where frames come from. The recorder asks at each tick of its frame clock;
// a source that is told of changes (X damage) answers Unchanged when there
// were none, and a source whose frames arrive on their own (a PipeWire stream
// of the ScreenCast portal) hands over the newest one it received since the
// last call, with that frame's own timestamp, cropped to the region.
// Called from the recorder's grabber thread only.
class FrameSource {
public:
    virtual ~FrameSource() = default;

    // The region as the source will deliver it: frames are exactly this size.
    [[nodiscard]] virtual Region region() const = 0;
    // Fills `into` (already sized to the region) with the newest picture.
    // Timestamps are on the steady clock (CLOCK_MONOTONIC), in nanoseconds.
    virtual Result<Grab> grab(Frame& into) = 0;
};

}  // namespace vorel::recording
