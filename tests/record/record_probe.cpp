// Records a region of the X screen with the recorder as the program will,
// for the recording tests and the benchmark; prints what happened as JSON.
//
//   vorel-record-probe --region X,Y,W,H [--format webm|mp4|gif] [--fps N]
//       [--seconds S | --cancel-after S] [--max S] [--pointer drawn|hidden] [--folder DIR]
// Without --seconds or --cancel-after it records until the maximum length.
//
//   vorel-record-probe --encode RAW --size WxH --fps N --format F --out FILE
// encodes a clip of raw B,G,R,X frames instead (frame n at n / N seconds), so
// that the benchmark can give our encoder and ffmpeg the very same clip.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/record/av_encoder.hpp"
#include "platform/linux/record/x11_frame_source.hpp"
#include "recording/recorder.hpp"

namespace {

using namespace vorel;
using namespace std::chrono;

// Finds the resident memory figure in the kernel's own report on this process. stol skips the
// blanks after the colon and stops at the unit, so "VmRSS:   5124 kB" gives 5124. Without such a
// line the result is -1.
long rss_kb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// Adds user and system time for the whole process, so work done on other threads counts too. The
// figure grows from process start, which is why callers subtract an earlier reading. Seconds and
// microseconds are summed apart: 1 s + 2 s and 600000 + 700000 µs give 4.3.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string_view reason_name(recording::StopReason reason) {
    switch (reason) {
        case recording::StopReason::Requested:
            return "stopped";
        case recording::StopReason::MaxLength:
            return "max_length";
        case recording::StopReason::SourceFailed:
            return "source_failed";
        case recording::StopReason::EncoderFailed:
            return "encoder_failed";
    }
    return "?";
}

// Returns the exit status for a wrong command line, 2, so that callers can return it directly;
// failures at run time exit with 1.
int usage() {
    std::cerr
        << "usage: vorel-record-probe --region X,Y,W,H [--format webm|mp4|gif] [--fps N]\n"
           "       [--seconds S | --cancel-after S] [--max S] [--pointer drawn|hidden] [--folder DIR]\n";
    return 2;
}

// Reads its options in pairs from the first argument on, since --encode with its path is itself a
// pair, then feeds the clip to the encoder as fast as it takes frames.
int encode_raw(int argc, char** argv) {
    std::string raw;
    std::string out;
    recording::EncoderConfig config;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const std::string value = argv[i + 1];
        if (key == "--encode") {
            raw = value;
        } else if (key == "--out") {
            out = value;
        } else if (key == "--size") {
            // "640x480" is cut at the x into 640 and 480.
            const auto x = value.find('x');
            if (x == std::string::npos) return usage();
            config.width = static_cast<std::uint32_t>(std::stoul(value.substr(0, x)));
            config.height = static_cast<std::uint32_t>(std::stoul(value.substr(x + 1)));
        } else if (key == "--fps") {
            config.frame_rate = static_cast<unsigned>(std::stoul(value));
        } else if (key == "--format") {
            const auto format = recording::format_from_name(value);
            if (!format) return usage();
            config.format = *format;
        } else {
            return usage();
        }
    }
    // A frame rate of zero has to be turned away here because the frame times below are divided by
    // it.
    if (raw.empty() || out.empty() || config.width == 0 || config.height == 0 || config.frame_rate == 0)
        return usage();
    std::ifstream in(raw, std::ios::binary);
    if (!in) {
        std::cerr << "cannot read " << raw << "\n";
        return 1;
    }
    // Read before the encoder is made and again after finish, so the figure includes setting up,
    // reading the clip and flushing.
    const double cpu_before = cpu_seconds();
    auto encoder = linux_backend::make_av_encoder(out, config);
    if (!encoder) {
        std::cerr << encoder.error() << "\n";
        return 1;
    }
    (*encoder)->set_start(0);
    recording::Frame frame;
    frame.allocate(config.width, config.height);
    std::int64_t n = 0;
    std::uint64_t written = 0;
    // Fills the same buffer each time. A read that gets less than a whole frame fails the stream,
    // so an incomplete frame at the end of the clip is not encoded.
    while (in.read(reinterpret_cast<char*>(frame.pixels.data()),
                   static_cast<std::streamsize>(frame.pixels.size()))) {
        // Worked out from the frame number, not by adding a rounded step, so errors do not pile
        // up: at 30 fps frame 1 is at 33,333,333 ns and frame 3 at exactly 100,000,000 ns.
        frame.captured_ns = n * 1'000'000'000 / config.frame_rate;
        auto w = (*encoder)->write(frame);
        if (!w) {
            std::cerr << w.error() << "\n";
            return 1;
        }
        // A successful write may still answer false, so "written" can be lower than "frames".
        written += *w ? 1 : 0;
        ++n;
    }
    // The end is the time the next frame would have had, which gives the last one its full
    // duration: 60 frames at 30 fps end at 2 s.
    if (auto done = (*encoder)->finish(n * 1'000'000'000 / config.frame_rate); !done) {
        std::cerr << done.error() << "\n";
        return 1;
    }
    std::cout << "{\"frames\": " << n << ", \"written\": " << written
              << ", \"cpu_s\": " << cpu_seconds() - cpu_before << "}" << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--encode") return encode_raw(argc, argv);
    recording::RecordSettings settings;
    recording::Region region;
    bool have_region = false;
    // Negative means not given, so that zero remains a usable time for both options.
    double seconds = -1;
    double cancel_after = -1;
    std::filesystem::path folder = recording::default_recording_folder();
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const std::string value = argv[i + 1];
        if (key == "--region") {
            char c1 = 0, c2 = 0, c3 = 0;
            std::istringstream in(value);
            in >> region.x >> c1 >> region.y >> c2 >> region.width >> c3 >> region.height;
            have_region = !in.fail() && c1 == ',' && c2 == ',' && c3 == ',';
        } else if (key == "--format") {
            const auto format = recording::format_from_name(value);
            if (!format) return usage();
            settings.format = *format;
        } else if (key == "--fps") {
            settings.frame_rate = static_cast<unsigned>(std::stoul(value));
        } else if (key == "--seconds") {
            seconds = std::stod(value);
        } else if (key == "--cancel-after") {
            cancel_after = std::stod(value);
        } else if (key == "--max") {
            // Goes through floating-point seconds so that fractions work: 1.5 becomes 1500 ms.
            settings.max_length = duration_cast<milliseconds>(duration<double>(std::stod(value)));
        } else if (key == "--pointer") {
            settings.pointer = value == "hidden" ? recording::Pointer::Hidden : recording::Pointer::Drawn;
        } else if (key == "--folder") {
            folder = value;
        } else {
            return usage();
        }
    }
    // argc includes the program's name, so complete pairs make it odd: --region with its value
    // gives 3. An even count means a last option without a value, which the loop above passes
    // over.
    if (!have_region || (argc % 2) != 1) return usage();

    auto source = linux_backend::X11FrameSource::create(region, settings.pointer);
    if (!source) {
        std::cerr << source.error() << "\n";
        return 1;
    }
    // Both answers must be fetched now, because the source is moved into the recorder below.
    const bool damage = (*source)->damage_driven();
    const bool shm = (*source)->shared_memory();
    const double cpu_before = cpu_seconds();
    auto recorder =
        recording::Recorder::start(std::move(*source), linux_backend::make_av_encoder, settings, folder);
    if (!recorder) {
        std::cerr << recorder.error() << "\n";
        return 1;
    }
    const std::filesystem::path file = (*recorder)->file();

    // Memory while recording, twice a second.
    std::vector<long> rss;
    const auto started = steady_clock::now();
    // --cancel-after wins over --seconds. With neither, this stays negative and the loop runs
    // until the recorder ends by itself.
    const double until = cancel_after >= 0 ? cancel_after : seconds;
    while ((*recorder)->running()) {
        // Looked at once per half-second round, so the stop can come late: with --seconds 1.2 it
        // falls at about 1.5 s.
        if (until >= 0 && duration<double>(steady_clock::now() - started).count() >= until) break;
        rss.push_back(rss_kb());
        std::this_thread::sleep_for(milliseconds(500));
        // A way out if the recorder still reports running a minute past its maximum length;
        // otherwise the probe would hang.
        if (steady_clock::now() - started > settings.max_length + std::chrono::seconds(60)) break;
    }
    const auto stop_at = steady_clock::now();
    if (cancel_after >= 0) {
        (*recorder)->cancel();
    } else {
        (*recorder)->stop();
    }
    auto result = (*recorder)->wait(std::chrono::seconds(60));
    const double stop_to_file_ms = duration<double, std::milli>(steady_clock::now() - stop_at).count();
    const double cpu = cpu_seconds() - cpu_before;

    std::ostringstream json;
    json << "{\"file\": \"" << file.string() << "\", \"damage\": " << (damage ? "true" : "false")
         << ", \"shm\": " << (shm ? "true" : "false") << ", \"cpu_s\": " << cpu
         << ", \"stop_to_file_ms\": " << stop_to_file_ms << ", \"rss_kb\": [";
    for (std::size_t i = 0; i < rss.size(); ++i) json << (i ? ", " : "") << rss[i];
    json << "]";
    if (!result) {
        json << ", \"error\": \"" << result.error() << "\"}";
        std::cout << json.str() << std::endl;
        // After a cancel an error in place of a file is the expected outcome, so it counts as
        // success.
        return cancel_after >= 0 ? 0 : 1;
    }
    const auto& s = result->stats;
    json << ", \"reason\": \"" << reason_name(result->reason) << "\", \"ticks\": " << s.ticks
         << ", \"grabbed\": " << s.grabbed << ", \"unchanged\": " << s.unchanged
         << ", \"dropped\": " << s.dropped << ", \"encoded\": " << s.encoded
         << ", \"length_s\": " << duration<double>(s.length).count() << "}";
    std::cout << json.str() << std::endl;
    return 0;
}
