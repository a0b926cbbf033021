#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "reading/picture.hpp"
#include "support/cancel_token.hpp"
#include "support/result.hpp"

namespace vorel::reading {

struct TextReaderOptions {
    // Models in order of preference (languages_for_locale(desktop_locale())).
    std::vector<std::string> languages;
    // Where the models are (system_model_dir()).
    std::filesystem::path model_dir;
    // The preparations screen text gets; the benchmark turns each off to
    // show what it is worth.
    bool invert_dark = true;
    bool enlarge_small = true;
};

struct TextReading {
    // UTF-8, one line of the picture per line. Empty when the picture shows
    // no text: that is an answer, not a failure.
    std::string text;
    // The models that read it, "chi_sim+eng".
    std::string languages;
    // What the user should know, such as a language whose model is missing.
    std::vector<std::string> notes;
};

// How the recogniser sees a picture, decided per picture before it runs.
struct TextPreparation {
    bool inverted = false;
    double scale = 1.0;
};

class TextEngine;

// Reads the text in pictures on a thread of its own, so that neither loading
// the model (a fraction of a second, several for some languages) nor reading
// holds up whoever asks. The model is loaded once, at the first request or
// when load_model() asks ahead, and kept while the reader lives. Requests run
// one after the other; a cancelled one stops at the recogniser's next word.
class TextReader {
public:
    using Done = std::function<void(Result<TextReading>)>;

    explicit TextReader(TextReaderOptions options);
    // Cancels the request that runs, fails the waiting ones and waits for the
    // thread, which is at most the rest of one word or a model's loading.
    ~TextReader();
    TextReader(const TextReader&) = delete;
    TextReader& operator=(const TextReader&) = delete;

    // Loads the model now, in the background, so that the first reading
    // does not pay for it.
    void load_model();

    // Reads the picture; done runs on the reader's thread with the text, or
    // with the failure (a cancelled request fails with cancelled_message).
    // Requests still waiting when the reader ends are failed on the thread
    // that ends it.
    void read(SharedPicture picture, CancelToken token, Done done);

    // The same, waiting for the answer. Never call it from a thread that must
    // stay responsive.
    Result<TextReading> read_and_wait(SharedPicture picture, const CancelToken& token);

    static constexpr const char* cancelled_message = "Reading the text was cancelled.";

private:
    struct Job {
        std::optional<SharedPicture> picture;  // none: load the model only
        CancelToken token;
        Done done;
    };

    void run();

    TextReaderOptions m_options;
    std::unique_ptr<TextEngine> m_engine;  // used on m_thread only
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    std::optional<CancelToken> m_running;
    bool m_stopping = false;
    std::thread m_thread;
};

// How a picture would be prepared, for tests and measurements.
TextPreparation prepare_for_reading(const GreyImage& image);

}  // namespace vorel::reading
