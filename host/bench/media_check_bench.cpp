// The structure checks alone, on files given on the command line (the type
// from each file's own bytes): the median of 21 runs each, and the rate.
// host/bench/media_upload.py runs it on the recordings it makes.
//
// usage: media_check_bench FILE...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "hosting/media_check.hpp"
#include "png_check.hpp"

int main(int argc, char** argv) {
    using vorel::MediaType;
    for (int i = 1; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        // The whole file is in memory before the clock starts, so the times hold no disk reads.
        const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        const auto type = vorel::sniff_media_type(bytes);
        if (!type) {
            std::fprintf(stderr, "%s: not a type the host takes\n", argv[i]);
            return 1;
        }
        constexpr std::uint64_t limit = std::uint64_t{1} << 28;
        // Png leaves the switch for the return below it, since its check has its own result and
        // shape types. The lambda yields a plain bool for all four.
        const auto check = [&] {
            switch (*type) {
                case MediaType::Gif:
                    return vorel::check_gif(bytes, limit).shape == vorel::MediaShape::Valid;
                case MediaType::WebM:
                    return vorel::check_webm(bytes, limit).shape == vorel::MediaShape::Valid;
                case MediaType::Mp4:
                    return vorel::check_mp4(bytes, limit).shape == vorel::MediaShape::Valid;
                case MediaType::Png:
                    break;
            }
            return vorel::host::check_png(bytes, limit).shape == vorel::host::PngShape::Valid;
        };
        std::vector<double> runs;
        for (int run = 0; run < 21; ++run) {
            const auto start = std::chrono::steady_clock::now();
            // The verdict is tested inside the timed span, and a refusal ends the program, so
            // files after this one are not measured.
            if (!check()) {
                std::fprintf(stderr, "%s: refused by its check\n", argv[i]);
                return 1;
            }
            runs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        std::sort(runs.begin(), runs.end());
        // With 21 sorted runs this is index 10, with ten runs on either side, so a few slow runs
        // do not move it.
        const double median = runs[runs.size() / 2];
        // The median is in seconds: 5,000,000 bytes in 0.002 s prints as 5.00 MB, 2000.0 us and
        // 2500 MB/s.
        std::printf("%-10s %8.2f MB %10.1f us %10.0f MB/s\n", std::string(vorel::mime_type(*type)).c_str(),
                    static_cast<double>(bytes.size()) / 1e6, median * 1e6,
                    static_cast<double>(bytes.size()) / 1e6 / median);
    }
    return 0;
}
