// Reading the text of a screenshot, for bench/compare_reading.sh.
//
//   reading_bench compare FILE.png RUNS LANGUAGES RECORDS SIZE CASE
//       Run after run in turn (A B C, C B A, ...), on the pixels of FILE.png:
//       ours         a reader whose model is already loaded, reading the
//                    picture for the first time (what "Copy text" costs once
//                    the panel has loaded the model);
//       ours-second  the same reader reading again;
//       ours-plain   the same with the screen-text preparations off;
//       tesseract    `tesseract FILE.png - -l LANGUAGES`, the whole process.
//       Records go to RECORDS as bench/lib.sh writes them (size, case, tool,
//       run, status, ms, bytes, note; bytes is the text's length).
//   reading_bench read FILE.png LANGUAGES
//       Prints what ours reads, and how the picture was prepared.
//
// LANGUAGES is the recogniser's form ("eng", "chi_sim+eng"). Each run has a
// deadline (BENCH_RUN_TIMEOUT seconds, default 60); one that misses it is
// recorded as a timeout and the runs go on.

#include <cairo.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "reading/languages.hpp"
#include "reading/screen_text.hpp"
#include "reading/text_reader.hpp"

extern char** environ;

using Clock = std::chrono::steady_clock;
using vorel::CancelToken;
using vorel::Result;
using vorel::reading::SharedPicture;
using vorel::reading::TextReader;
using vorel::reading::TextReaderOptions;
using vorel::reading::TextReading;

namespace {

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int die(const std::string& message) {
    std::fprintf(stderr, "reading_bench: %s\n", message.c_str());
    return 1;
}

std::chrono::seconds run_deadline() {
    const char* value = std::getenv("BENCH_RUN_TIMEOUT");
    const int seconds = value != nullptr ? std::atoi(value) : 0;
    return std::chrono::seconds(seconds > 0 ? seconds : 60);
}

// The picture as the program holds a selection: premultiplied ARGB32 words.
bool load_png(const char* path, SharedPicture& picture) {
    std::unique_ptr<cairo_surface_t, void (*)(cairo_surface_t*)> surface(
        cairo_image_surface_create_from_png(path), cairo_surface_destroy);
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return false;
    cairo_surface_flush(surface.get());
    const int stride = cairo_image_surface_get_stride(surface.get());
    const int height = cairo_image_surface_get_height(surface.get());
    const std::uint8_t* data = cairo_image_surface_get_data(surface.get());
    picture.bytes =
        std::make_shared<const std::vector<std::uint8_t>>(data, data + std::size_t(stride) * height);
    picture.stride = std::size_t(stride);
    picture.width = std::uint32_t(cairo_image_surface_get_width(surface.get()));
    picture.height = std::uint32_t(height);
    picture.format = vorel::reading::PixelFormat::Argb32Premultiplied;
    return true;
}

std::vector<std::string> split_languages(const std::string& joined) {
    std::vector<std::string> languages;
    std::size_t start = 0;
    while (start <= joined.size()) {
        const std::size_t plus = joined.find('+', start);
        languages.push_back(
            joined.substr(start, plus == std::string::npos ? std::string::npos : plus - start));
        if (plus == std::string::npos) break;
        start = plus + 1;
    }
    return languages;
}

struct Outcome {
    std::string status = "ok";
    double ms = 0;
    std::size_t bytes = 0;
    std::string note;
};

Outcome timed_read(TextReader& reader, const SharedPicture& picture) {
    Outcome outcome;
    CancelToken token;
    std::promise<Result<TextReading>> answer;
    std::future<Result<TextReading>> future = answer.get_future();
    const auto start = Clock::now();
    reader.read(picture, token, [&answer](Result<TextReading> r) { answer.set_value(std::move(r)); });
    if (future.wait_for(run_deadline()) != std::future_status::ready) {
        token.cancel();
        future.wait();
        outcome.status = "timeout";
        outcome.ms = ms_since(start);
        outcome.note = "no result within the deadline";
        return outcome;
    }
    outcome.ms = ms_since(start);
    const Result<TextReading> read = future.get();
    if (!read.ok()) {
        outcome.status = "fail";
        outcome.note = read.error();
    } else if (read->text.empty()) {
        outcome.status = "fail";
        outcome.note = "read no text";
    } else {
        outcome.bytes = read->text.size();
    }
    return outcome;
}

// The command line tool as a user runs it, its text to a file that is sized after.
Outcome timed_cli(const std::string& png, const std::string& languages, const std::string& out) {
    Outcome outcome;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {"tesseract", png, "-", "-l", languages};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const auto start = Clock::now();
    const int spawned = posix_spawnp(&pid, "tesseract", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return {"fail", 0, 0, "could not start tesseract"};
    const auto deadline = start + run_deadline();
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (Clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return {"timeout", ms_since(start), 0, "no result within the deadline"};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    outcome.ms = ms_since(start);
    std::ifstream text(out, std::ios::binary | std::ios::ate);
    outcome.bytes = text ? std::size_t(text.tellg()) : 0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        outcome.status = "fail";
        outcome.note = "exit status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    } else if (outcome.bytes == 0) {
        outcome.status = "fail";
        outcome.note = "read no text";
    }
    return outcome;
}

TextReaderOptions options(const std::string& languages, bool prepared) {
    TextReaderOptions o{split_languages(languages), vorel::reading::system_model_dir()};
    o.invert_dark = prepared;
    o.enlarge_small = prepared;
    return o;
}

// Loads the model before the clock starts, as the panel does when it opens.
void load_model(TextReader& reader) {
    (void)reader.read_and_wait(SharedPicture{}, CancelToken());
}

int compare(const char* png, int runs, const std::string& languages, const char* records_path,
            const char* size, const char* case_name) {
    SharedPicture picture;
    if (!load_png(png, picture)) return die(std::string("cannot read ") + png);
    std::FILE* records = std::fopen(records_path, "a");
    if (records == nullptr) return die(std::string("cannot write ") + records_path);
    const std::string cli_out = std::string(records_path) + ".tesseract.txt";
    const auto record = [&](const char* tool, int run, const Outcome& o) {
        std::fprintf(records, "%s\t%s\t%s\t%d\t%s\t%.1f\t%zu\t%s\n", size, case_name, tool, run,
                     o.status.c_str(), o.ms, o.bytes, o.note.c_str());
        std::fflush(records);
        if (o.status != "ok")
            std::fprintf(stderr, "%s: %s run %d %s (%s)\n", case_name, tool, run, o.status.c_str(),
                         o.note.c_str());
    };
    // One unrecorded run of each, so that neither pays for a cold page cache.
    {
        TextReader warm(options(languages, true));
        load_model(warm);
        (void)timed_read(warm, picture);
        (void)timed_cli(png, languages, cli_out);
    }
    TextReader plain(options(languages, false));
    load_model(plain);
    for (int run = 1; run <= runs; ++run) {
        // A fresh reader each run: its first reading is the one users wait for.
        const auto ours = [&] {
            TextReader reader(options(languages, true));
            load_model(reader);
            record("ours", run, timed_read(reader, picture));
            record("ours-second", run, timed_read(reader, picture));
        };
        const auto peer = [&] { record("tesseract", run, timed_cli(png, languages, cli_out)); };
        const auto unprepared = [&] { record("ours-plain", run, timed_read(plain, picture)); };
        if (run % 2 == 1) {
            ours();
            peer();
            unprepared();
        } else {
            unprepared();
            peer();
            ours();
        }
    }
    std::fclose(records);
    std::remove(cli_out.c_str());
    return 0;
}

int read_once(const char* png, const std::string& languages) {
    SharedPicture picture;
    if (!load_png(png, picture)) return die(std::string("cannot read ") + png);
    vorel::reading::GreyImage grey = vorel::reading::to_grey(picture.view());
    const vorel::reading::TextPreparation prep = vorel::reading::prepare_for_reading(grey);
    TextReader reader(options(languages, true));
    const Result<TextReading> read = reader.read_and_wait(picture, CancelToken());
    if (!read.ok()) return die(read.error());
    std::fprintf(stderr, "inverted %s, enlarged %.2fx, languages %s\n", prep.inverted ? "yes" : "no",
                 prep.scale, read->languages.c_str());
    for (const std::string& note : read->notes) std::fprintf(stderr, "note: %s\n", note.c_str());
    std::printf("%s\n", read->text.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "compare" && argc == 8)
        return compare(argv[2], std::atoi(argv[3]), argv[4], argv[5], argv[6], argv[7]);
    if (mode == "read" && argc == 4) return read_once(argv[2], argv[3]);
    std::fprintf(stderr,
                 "usage: reading_bench compare FILE.png RUNS LANGUAGES RECORDS SIZE CASE\n"
                 "       reading_bench read FILE.png LANGUAGES\n");
    return 2;
}
