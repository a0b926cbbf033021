// The recorder's threads and bookkeeping with a source and an encoder made
// for the purpose (the real ones run in test_record_x11.py): every frame's
// picture says when it was taken, and the encoder writes what it receives to
// the real file, so that timing, drops, the file's fate and memory can be read.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "recording/recorder.hpp"

namespace vorel::recording {
namespace {

using namespace std::chrono_literals;

// Writes the time of each grab into the first eight bytes of the picture as well as into
// captured_ns, so that LogEncoder can compare the two.
class ClockSource final : public FrameSource {
public:
    explicit ClockSource(int changes_every = 1) : m_changes_every(changes_every) {}
    [[nodiscard]] Region region() const override { return {0, 0, 64, 32}; }
    Result<Grab> grab(Frame& into) override {
        // The first call always captures, then every m_changes_every-th: with 6, calls 0, 6 and 12
        // do and the rest report no change. The value must not be zero, as it is the divisor.
        if (m_calls++ % m_changes_every != 0) return Grab::Unchanged;
        into.captured_ns = steady_now_ns();
        std::memcpy(into.pixels.data(), &into.captured_ns, sizeof into.captured_ns);
        return Grab::Captured;
    }

private:
    int m_changes_every;
    int m_calls = 0;
};

// What the encoder saw, kept outside it because the recorder owns the encoder. The test reads it
// from its own thread, hence the mutex.
struct EncoderLog {
    std::mutex mutex;
    std::vector<std::int64_t> stamps;
    std::set<const std::uint8_t*> buffers;
    std::int64_t end_ns = 0;
    bool finished = false;
};

// Writes eight bytes per frame, so the size of the file tells how many frames reached it.
class LogEncoder final : public Encoder {
public:
    LogEncoder(const std::filesystem::path& path, std::shared_ptr<EncoderLog> log,
               std::chrono::milliseconds pace)
        : m_out(path, std::ios::binary | std::ios::trunc), m_log(std::move(log)), m_pace(pace) {}
    void set_start(std::int64_t) override {}
    Result<bool> write(const Frame& frame) override {
        // Stands for the cost of encoding: 50 ms allows at most 20 frames a second. It sleeps
        // before taking the lock, so the log stays readable meanwhile.
        std::this_thread::sleep_for(m_pace);
        std::int64_t stamp = 0;
        std::memcpy(&stamp, frame.pixels.data(), sizeof stamp);
        // Catches a buffer whose pixels and time come from different grabs, as when one is
        // refilled while still waiting to be encoded.
        if (stamp != frame.captured_ns) return fail("the picture is not the one taken at that time");
        m_out.write(reinterpret_cast<const char*>(&stamp), sizeof stamp);
        std::lock_guard lock(m_log->mutex);
        m_log->stamps.push_back(stamp);
        // The address of the pixels identifies the buffer, so the size of the set is the number of
        // different buffers used.
        m_log->buffers.insert(frame.pixels.data());
        return true;
    }
    Status finish(std::int64_t end_ns) override {
        std::lock_guard lock(m_log->mutex);
        m_log->end_ns = end_ns;
        m_log->finished = true;
        // Flushed before the stream is tested, so that an error in buffered output shows up in the
        // returned status.
        m_out.flush();
        return m_out ? Status{} : fail("write failed");
    }

private:
    std::ofstream m_out;
    std::shared_ptr<EncoderLog> m_log;
    std::chrono::milliseconds m_pace;
};

class RecorderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep tests that run at the same time out of each
        // other's folders, which files_left depends on.
        m_folder = std::filesystem::temp_directory_path() /
                   ("vorel-recorder-test-" + std::to_string(::getpid()) + "-" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(m_folder);
    }
    void TearDown() override { std::filesystem::remove_all(m_folder); }

    Result<std::unique_ptr<Recorder>> start(const RecordSettings& settings, std::chrono::milliseconds pace,
                                            int changes_every = 1) {
        // The factory captures this copy of the pointer instead of the fixture, so the log lives
        // as long as the encoder needs it.
        auto log = m_log;
        return Recorder::start(
            std::make_unique<ClockSource>(changes_every),
            [log, pace](const std::filesystem::path& path,
                        const EncoderConfig&) -> Result<std::unique_ptr<Encoder>> {
                return std::unique_ptr<Encoder>(std::make_unique<LogEncoder>(path, log, pace));
            },
            settings, m_folder);
    }
    // Counts the folder's entries; the empty braces make the end iterator.
    std::size_t files_left() const {
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(m_folder), {}));
    }

    std::filesystem::path m_folder;
    std::shared_ptr<EncoderLog> m_log = std::make_shared<EncoderLog>();
};

TEST_F(RecorderTest, StopsAtTheMaximumLengthWithFramesOnTheClock) {
    RecordSettings settings;
    settings.frame_rate = 30;
    settings.max_length = 1s;
    auto recorder = start(settings, 0ms);
    ASSERT_TRUE(recorder) << recorder.error();
    const auto result = (*recorder)->wait(10s);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->reason, StopReason::MaxLength);
    EXPECT_EQ(result->stats.length, 1s);
    EXPECT_EQ(result->stats.ticks, 30u);
    // This source changes on every call, so no tick can be unchanged and the two counts must cover
    // all 30.
    EXPECT_EQ(result->stats.encoded + result->stats.dropped, 30u);
    // Leaves room for ten ticks lost on a busy machine.
    EXPECT_GE(result->stats.encoded, 20u);
    EXPECT_EQ(std::filesystem::file_size(result->file), result->stats.encoded * 8);
    std::lock_guard lock(m_log->mutex);
    ASSERT_TRUE(m_log->finished);
    // Each frame in a tick of its own, taken once its tick was due: the
    // n-th tick is due at start + n/30 s, whatever came before it.
    const std::int64_t start_ns = m_log->end_ns - 1'000'000'000;
    // Below the first tick, so that a frame in tick 0 passes the check.
    std::int64_t previous_tick = -1;
    for (const std::int64_t stamp : m_log->stamps) {
        ASSERT_GE(stamp, start_ns);
        // Integer division gives the tick in which the frame was taken: 50 ms after the start is
        // 1.5 ticks, so tick 1.
        const auto tick = static_cast<std::int64_t>((stamp - start_ns) * 30 / 1'000'000'000);
        EXPECT_GT(tick, previous_tick) << "two frames for one tick";
        previous_tick = tick;
    }
    std::filesystem::remove(result->file);
}

TEST_F(RecorderTest, ASlowEncoderLosesFramesNotMemory) {
    RecordSettings settings;
    settings.frame_rate = 60;
    auto recorder = start(settings, 50ms);  // 20 frames a second for 60 offered
    ASSERT_TRUE(recorder) << recorder.error();
    std::this_thread::sleep_for(1500ms);
    (*recorder)->stop();
    const auto result = (*recorder)->wait(10s);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->reason, StopReason::Requested);
    const auto& s = result->stats;
    // In 1.5 s about 90 ticks are due and about 30 frames can be encoded, so some 60 are dropped,
    // well above half.
    EXPECT_GT(s.dropped, s.ticks / 2) << "two thirds of the frames cannot be encoded in time";
    // Each tick ends in exactly one of the three counts.
    EXPECT_EQ(s.grabbed + s.dropped + s.unchanged, s.ticks);
    EXPECT_EQ(s.encoded, s.grabbed) << "every frame taken is written, none lost silently";
    std::lock_guard lock(m_log->mutex);
    EXPECT_LE(m_log->buffers.size(), 8u) << "frames pass through a fixed pool of buffers";
    std::filesystem::remove(result->file);
}

TEST_F(RecorderTest, UnchangedTicksAddNoFramesYetTheFileLastsUntilTheStop) {
    RecordSettings settings;
    settings.frame_rate = 30;
    settings.max_length = 600ms;
    auto recorder = start(settings, 0ms, 6);
    ASSERT_TRUE(recorder) << recorder.error();
    const auto result = (*recorder)->wait(10s);
    ASSERT_TRUE(result) << result.error();
    const auto& stats = result->stats;
    // 0.6 s at 30 frames a second.
    EXPECT_EQ(stats.ticks, 18u);
    EXPECT_EQ(stats.grabbed + stats.unchanged + stats.dropped, stats.ticks);
    // The source changes at every sixth tick it is asked about (fewer when a
    // busy machine made the grabber skip ticks).
    EXPECT_GE(stats.grabbed, 2u);
    // Eighteen calls at most reach the source, and of those only calls 0, 6 and 12 capture.
    EXPECT_LE(stats.grabbed, 3u);
    // A full run leaves 15 unchanged; the lower bound allows for skipped ticks.
    EXPECT_GE(stats.unchanged, 10u);
    EXPECT_EQ(stats.length, 600ms);
    std::lock_guard lock(m_log->mutex);
    EXPECT_EQ(m_log->stamps.size(), stats.grabbed);
    // The encoder is told where the file ends: 200 ms after the last change.
    EXPECT_GT(m_log->end_ns - m_log->stamps.back(), 150'000'000);
    std::filesystem::remove(result->file);
}

TEST_F(RecorderTest, CancelLeavesNoFileAtAnyMoment) {
    // Zero cancels right after the start, perhaps before any frame; after 300 ms the encoder has
    // had time to write several.
    for (const auto after : {0ms, 300ms}) {
        RecordSettings settings;
        auto recorder = start(settings, 20ms);
        ASSERT_TRUE(recorder) << recorder.error();
        // Shows that the file exists from the start, so that finding none below means it was
        // removed.
        EXPECT_EQ(files_left(), 1u);
        std::this_thread::sleep_for(after);
        (*recorder)->cancel();
        const auto result = (*recorder)->wait(10s);
        EXPECT_FALSE(result);
        EXPECT_EQ(files_left(), 0u) << "cancelled after " << after.count() << " ms";
        std::lock_guard lock(m_log->mutex);
        // A cancelled recording must not be finished. The log is shared by both rounds, so a
        // finish in either would show.
        EXPECT_FALSE(m_log->finished);
    }
}

TEST_F(RecorderTest, DroppingTheRecorderCancelsIt) {
    {
        auto recorder = start(RecordSettings{}, 0ms);
        ASSERT_TRUE(recorder) << recorder.error();
        std::this_thread::sleep_for(100ms);
    }
    // Checked after the inner scope has destroyed the recorder, with neither stop nor cancel
    // called.
    EXPECT_EQ(files_left(), 0u);
}

TEST_F(RecorderTest, AFailingEncoderEndsTheRecordingWithItsMessage) {
    auto recorder = Recorder::start(
        std::make_unique<ClockSource>(),
        [](const std::filesystem::path&, const EncoderConfig&) -> Result<std::unique_ptr<Encoder>> {
            struct Failing final : Encoder {
                void set_start(std::int64_t) override {}
                // Only writing fails; creating and finishing succeed, so the error can come from
                // nowhere else.
                Result<bool> write(const Frame&) override { return fail("disk full"); }
                Status finish(std::int64_t) override { return {}; }
            };
            return std::unique_ptr<Encoder>(std::make_unique<Failing>());
        },
        RecordSettings{}, m_folder);
    ASSERT_TRUE(recorder) << recorder.error();
    const auto start = std::chrono::steady_clock::now();
    // Waits without calling stop, as the point is that the failure alone ends the recording. Five
    // seconds bound the wait if it does not.
    while ((*recorder)->running() && std::chrono::steady_clock::now() - start < 5s)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE((*recorder)->running()) << "the recording ends by itself";
    const auto result = (*recorder)->wait(1s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "disk full");
    EXPECT_EQ(files_left(), 0u);
}

TEST_F(RecorderTest, RefusesWhatCannotBeRecorded) {
    RecordSettings zero_length;
    zero_length.max_length = 0ms;
    RecordSettings too_fast;
    too_fast.frame_rate = 1000;
    for (const auto& settings : {zero_length, too_fast}) {
        auto recorder = start(settings, 0ms);
        EXPECT_FALSE(recorder);
    }
    // A refused start must not leave an empty file behind either.
    EXPECT_EQ(files_left(), 0u);
}

}  // namespace
}  // namespace vorel::recording
