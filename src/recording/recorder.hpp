#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "recording/encoder.hpp"
#include "recording/frame_clock.hpp"
#include "recording/frame_pool.hpp"
#include "recording/frame_source.hpp"
#include "recording/recording_types.hpp"
#include "recording/temp_file.hpp"
#include "support/result.hpp"

namespace vorel::recording {

// A finished recording: the file now belongs to whoever received it.
struct Recording {
    std::filesystem::path file;
    Format format = Format::WebM;
    Region region;
    unsigned frame_rate = 0;
    StopReason reason = StopReason::Requested;
    RecordingStats stats;
};

// Records frames from a source into a temporary file in the background: a
// grabber thread takes a frame at each tick of the frame clock, a bounded
// pool carries them to an encoder thread, which writes them to the file as
// they come. start() returns once both run; stop() and cancel() return at
// once, and wait() hands over the file (or the reason there is none).
class Recorder {
public:
    // Called once on the encoder thread when the recording ended on its own or
    // was stopped (not when cancelled): post it to the UI thread from there.
    using Finished = std::function<void(StopReason)>;

    static Result<std::unique_ptr<Recorder>> start(std::unique_ptr<FrameSource> source,
                                                   const EncoderFactory& make_encoder,
                                                   const RecordSettings& settings,
                                                   const std::filesystem::path& folder,
                                                   Finished on_finished = {});
    ~Recorder();  // cancels a recording still running
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    void stop();
    // Stops and removes the file; wait() then reports the cancel.
    void cancel();
    // Waits for the file to be complete (at most `timeout`); call once.
    Result<Recording> wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

    [[nodiscard]] bool running() const { return !m_done.load(std::memory_order_acquire); }
    [[nodiscard]] RecordingStats stats() const;
    [[nodiscard]] const std::filesystem::path& file() const { return m_file.path(); }

private:
    Recorder(std::unique_ptr<FrameSource> source, std::unique_ptr<Encoder> encoder, TempFile file,
             const RecordSettings& settings, std::int64_t start_ns, Finished on_finished);
    void grab_loop();
    void encode_loop();
    void end_grabbing(StopReason reason, std::int64_t end_ns);
    void request_stop(StopReason reason);

    std::unique_ptr<FrameSource> m_source;
    std::unique_ptr<Encoder> m_encoder;
    TempFile m_file;
    RecordSettings m_settings;
    Region m_region;
    unsigned m_rate;
    std::int64_t m_start_ns;
    Finished m_on_finished;
    FramePool m_pool;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop_requested = false;
    bool m_cancelled = false;
    StopReason m_reason = StopReason::Requested;
    bool m_grabber_done = false;
    std::atomic<std::int64_t> m_end_ns{0};
    std::string m_error;

    std::atomic<std::uint64_t> m_ticks{0};
    std::atomic<std::uint64_t> m_grabbed{0};
    std::atomic<std::uint64_t> m_unchanged{0};
    std::atomic<std::uint64_t> m_dropped{0};
    std::atomic<std::uint64_t> m_encoded{0};
    std::atomic<bool> m_done{false};
    std::mutex m_done_mutex;
    std::condition_variable m_done_cv;
    bool m_waited = false;

    std::thread m_grabber;
    std::thread m_encoder_thread;
};

// The steady clock the sources stamp frames with (CLOCK_MONOTONIC), in nanoseconds.
std::int64_t steady_now_ns();

}  // namespace vorel::recording
