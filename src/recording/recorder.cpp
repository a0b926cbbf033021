/*
 * Runs a recording on two threads that share a FramePool. start() checks the settings, creates the
 * file and encoder, then launches both loops. The grabber fills buffers until a stop, the time
 * limit or an error, then publishes the end time and closes the pool. The encoder drains the pool,
 * waits for that end time, finishes the file and sets m_done, after which wait() joins both
 * threads and hands the file over. m_mutex guards the stop state, reason and error; the counters
 * are atomics.
 */
#include "recording/recorder.hpp"

#include <algorithm>

namespace vorel::recording {
namespace {

// Enough frames to ride out an encoder's uneven pace (a key frame, a
// palette) without letting a slow one hold much memory, nor making the stop
// wait long for a backlog: about 24 MiB (3 frames of 1920x1080), never fewer
// than 3 frames nor more than 8.
std::size_t pool_capacity(const Region& region) {
    // 1920x1080 takes 8,294,400 bytes, so 25,165,824 / 8,294,400 gives 3 frames; 1280x720 gives 6;
    // 640x480 gives 20, cut to 8; 3840x2160 gives 0, raised to 3.
    const std::size_t frame_bytes = std::max<std::size_t>(1, std::size_t{region.width} * region.height * 4);
    return std::clamp<std::size_t>((std::size_t{24} << 20) / frame_bytes, 3, 8);
}

}  // namespace

std::int64_t steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

Result<std::unique_ptr<Recorder>> Recorder::start(std::unique_ptr<FrameSource> source,
                                                  const EncoderFactory& make_encoder,
                                                  const RecordSettings& settings,
                                                  const std::filesystem::path& folder, Finished on_finished) {
    if (!source) return fail("No screen to record from.");
    const Region region = source->region();
    if (region.width == 0 || region.height == 0) return fail("The region to record is empty.");
    if (settings.max_length <= std::chrono::milliseconds(0))
        return fail("The maximum length must be positive.");
    const unsigned rate = effective_frame_rate(settings);
    if (rate > 120) return fail("The frame rate must be 120 frames per second or less.");

    auto file = TempFile::create(folder, "vorel-recording-", format_extension(settings.format));
    if (!file) return std::move(file).take_error();
    EncoderConfig config{settings.format, region.width, region.height, rate};
    // If this fails, the local TempFile deletes the new file on return.
    auto encoder = make_encoder(file->path(), config);
    if (!encoder) return std::move(encoder).take_error();
    // Read after the encoder is built, so its setup time is not part of the recording. The encoder
    // and the frame clock share this one origin.
    const std::int64_t start_ns = steady_now_ns();
    (*encoder)->set_start(start_ns);

    std::unique_ptr<Recorder> recorder(new Recorder(std::move(source), std::move(*encoder), std::move(*file),
                                                    settings, start_ns, std::move(on_finished)));
    recorder->m_encoder_thread = std::thread([r = recorder.get()] { r->encode_loop(); });
    recorder->m_grabber = std::thread([r = recorder.get()] { r->grab_loop(); });
    return recorder;
}

// Members initialise in declaration order: m_region must read m_source, since the parameter is
// already moved from, and m_pool needs m_region, so keep both declared in that order.
Recorder::Recorder(std::unique_ptr<FrameSource> source, std::unique_ptr<Encoder> encoder, TempFile file,
                   const RecordSettings& settings, std::int64_t start_ns, Finished on_finished)
    : m_source(std::move(source)),
      m_encoder(std::move(encoder)),
      m_file(std::move(file)),
      m_settings(settings),
      m_region(m_source->region()),
      m_rate(effective_frame_rate(settings)),
      m_start_ns(start_ns),
      m_on_finished(std::move(on_finished)),
      m_pool(pool_capacity(m_region), m_region.width, m_region.height) {}

// Both threads hold a raw pointer to this object, so they are stopped and joined before any member
// goes. This must not run on the encoder thread, and so not inside the finished callback, because
// a thread cannot join itself.
Recorder::~Recorder() {
    cancel();
    if (m_grabber.joinable()) m_grabber.join();
    if (m_encoder_thread.joinable()) m_encoder_thread.join();
}

void Recorder::request_stop(StopReason reason) {
    {
        std::lock_guard lock(m_mutex);
        // The first request wins; later ones leave its reason alone.
        if (m_stop_requested) return;
        m_stop_requested = true;
        m_reason = reason;
    }
    m_wake.notify_all();
}

void Recorder::stop() {
    request_stop(StopReason::Requested);
}

void Recorder::cancel() {
    {
        std::lock_guard lock(m_mutex);
        // Set before the stop is requested, so an encoder woken by that stop already sees the
        // cancel and skips finish() and the callback.
        m_cancelled = true;
    }
    request_stop(StopReason::Requested);
    m_pool.close(FramePool::Pending::Discard);
}

void Recorder::grab_loop() {
    const FrameClock clock(m_start_ns, m_rate);
    const std::int64_t max_end =
        m_start_ns + std::chrono::duration_cast<std::chrono::nanoseconds>(m_settings.max_length).count();
    std::uint64_t tick = 0;
    for (;;) {
        // Capped so that the last wait ends at the time limit, not at a tick beyond it.
        const std::int64_t due = std::min(clock.due_ns(tick), max_end);
        {
            std::unique_lock lock(m_mutex);
            const auto wake_at = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(due));
            m_wake.wait_until(lock, wake_at, [&] { return m_stop_requested; });
            if (m_stop_requested) {
                // end_grabbing() locks m_mutex again, and std::mutex is not recursive.
                lock.unlock();
                return end_grabbing(m_reason, std::min(steady_now_ns(), max_end));
            }
        }
        if (due >= max_end) return end_grabbing(StopReason::MaxLength, max_end);
        // Each tick counted here ends up as grabbed, unchanged or dropped, except one whose grab
        // fails.
        m_ticks.fetch_add(1, std::memory_order_relaxed);
        if (const auto slot = m_pool.take_free()) {
            auto grabbed = m_source->grab(m_pool.frame(*slot));
            if (!grabbed) {
                m_pool.give_back_unused(*slot);
                {
                    std::lock_guard lock(m_mutex);
                    m_error = grabbed.error();
                    m_stop_requested = true;
                }
                return end_grabbing(StopReason::SourceFailed, std::min(steady_now_ns(), max_end));
            }
            if (*grabbed == Grab::Captured) {
                m_grabbed.fetch_add(1, std::memory_order_relaxed);
                m_pool.queue(*slot);
            } else {
                m_unchanged.fetch_add(1, std::memory_order_relaxed);
                m_pool.give_back_unused(*slot);
            }
        } else {
            m_dropped.fetch_add(1, std::memory_order_relaxed);
        }
        // Ticks that passed while this one was grabbed are lost, not made up
        // for: the file stays in step with the screen.
        const std::uint64_t next = std::max(tick + 1, clock.first_tick_at_or_after(steady_now_ns()));
        // If tick 4 was grabbed and the clock is now at tick 7, next is 7 and ticks 5 and 6 are
        // lost, adding 2 to both counters. The tick + 1 above keeps the same tick from being
        // grabbed twice.
        const std::uint64_t lost = next - tick - 1;
        if (lost > 0) {
            m_ticks.fetch_add(lost, std::memory_order_relaxed);
            m_dropped.fetch_add(lost, std::memory_order_relaxed);
        }
        tick = next;
    }
}

void Recorder::end_grabbing(StopReason reason, std::int64_t end_ns) {
    {
        std::lock_guard lock(m_mutex);
        m_stop_requested = true;
        // A specific reason such as MaxLength replaces a user's stop that arrived just before this
        // lock; a plain Requested never replaces a specific one.
        if (reason != StopReason::Requested || m_reason == StopReason::Requested) m_reason = reason;
        // Stored before m_grabber_done is set, because the encoder passes this value to finish()
        // as soon as it sees the flag.
        m_end_ns.store(end_ns, std::memory_order_release);
        m_grabber_done = true;
    }
    m_wake.notify_all();
    // Keep lets the encoder still write the frames queued before the stop.
    m_pool.close(FramePool::Pending::Keep);
}

void Recorder::encode_loop() {
    std::string error;
    for (;;) {
        const auto slot =
            m_pool.take_queued(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
        if (!slot) {
            // An empty result may only mean that 200 ms passed without a frame; the loop ends once
            // the pool is closed and empty.
            if (m_pool.drained()) break;
            continue;
        }
        auto written = m_encoder->write(m_pool.frame(*slot));
        // Given back even when the write failed. From here the grabber may overwrite the pixels,
        // so the encoder must not hold on to them after write() returns.
        m_pool.release(*slot);
        if (!written) {
            error = written.error();
            break;
        }
        if (*written) m_encoded.fetch_add(1, std::memory_order_relaxed);
    }
    if (!error.empty()) {
        {
            std::lock_guard lock(m_mutex);
            // An error the grabber already reported is kept, and the reason changes only if no
            // stop was under way.
            if (m_error.empty()) m_error = error;
            if (!m_stop_requested) m_reason = StopReason::EncoderFailed;
        }
        request_stop(StopReason::EncoderFailed);
        m_pool.close(FramePool::Pending::Discard);
    }
    bool cancelled = false;
    bool failed = false;
    {
        // The grabber sets the end time as the last thing it does.
        std::unique_lock lock(m_mutex);
        m_wake.wait(lock, [&] { return m_grabber_done; });
        cancelled = m_cancelled;
        failed = !m_error.empty();
    }
    // A cancelled or failed recording is not finished, as wait() or the destructor removes its
    // file.
    if (!cancelled && !failed) {
        auto finished = m_encoder->finish(m_end_ns.load(std::memory_order_acquire));
        if (!finished) {
            std::lock_guard lock(m_mutex);
            m_error = finished.error();
            m_reason = StopReason::EncoderFailed;
        }
    }
    // Closes the file before anyone removes or reads it.
    m_encoder.reset();
    StopReason reason;
    {
        // Read again because a cancel may have come during finish(), and a failed finish() changes
        // the reason.
        std::lock_guard lock(m_mutex);
        cancelled = m_cancelled;
        reason = m_reason;
    }
    {
        // The lock matters although m_done is atomic: without it, the store and notify could fall
        // between wait()'s check and its sleep, and the wake-up would be missed.
        std::lock_guard lock(m_done_mutex);
        m_done.store(true, std::memory_order_release);
    }
    m_done_cv.notify_all();
    // running() is already false here, but wait() joins this thread and so returns only after the
    // callback does. The callback must not call wait() itself.
    if (!cancelled && m_on_finished) m_on_finished(reason);
}

Result<Recording> Recorder::wait(std::chrono::milliseconds timeout) {
    {
        std::unique_lock lock(m_done_mutex);
        // A timeout leaves m_waited unset, so the caller may try again.
        if (!m_done_cv.wait_for(lock, timeout, [&] { return m_done.load(std::memory_order_acquire); })) {
            return fail("The recording did not finish in time.");
        }
        if (m_waited) return fail("The recording was already handed over.");
        m_waited = true;
    }
    if (m_grabber.joinable()) m_grabber.join();
    if (m_encoder_thread.joinable()) m_encoder_thread.join();
    std::lock_guard lock(m_mutex);
    // A cancel that arrives after the file was finished but before this point still removes it.
    if (m_cancelled) {
        m_file.remove();
        return fail("The recording was cancelled.");
    }
    if (!m_error.empty()) {
        m_file.remove();
        return fail(m_error);
    }
    Recording recording;
    recording.format = m_settings.format;
    recording.region = m_region;
    recording.frame_rate = m_rate;
    recording.reason = m_reason;
    // stats() does not take m_mutex, so it can be called while the lock is held.
    recording.stats = stats();
    // Empties m_file, so the destructor leaves the file in place and file() returns an empty path
    // from now on.
    recording.file = m_file.keep();
    return recording;
}

RecordingStats Recorder::stats() const {
    RecordingStats s;
    s.ticks = m_ticks.load(std::memory_order_relaxed);
    s.grabbed = m_grabbed.load(std::memory_order_relaxed);
    s.unchanged = m_unchanged.load(std::memory_order_relaxed);
    s.dropped = m_dropped.load(std::memory_order_relaxed);
    s.encoded = m_encoded.load(std::memory_order_relaxed);
    const std::int64_t end_ns = m_end_ns.load(std::memory_order_acquire);
    // Zero means the grabber has not ended yet, so the length runs up to now.
    const std::int64_t end = end_ns != 0 ? end_ns : steady_now_ns();
    s.length = std::chrono::nanoseconds(end - m_start_ns);
    return s;
}

}  // namespace vorel::recording
