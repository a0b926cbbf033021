#include "reading/text_reader.hpp"

#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <future>

#include "reading/languages.hpp"
#include "reading/screen_text.hpp"

namespace vorel::reading {
namespace {

// Pictures whose text lines are shorter than enlarge_below rows are enlarged
// until they are about wanted_line_height rows tall. Below that the recogniser
// loses the thin, anti-aliased strokes of screen fonts: rendered 12 px text
// read with up to 23 % errors instead of 1.5 %, and a real terminal's 11 pt
// text (lines 15 rows tall) with 3.8 % as it was, 2.1 % enlarged 1.33 times
// and 1.4 % enlarged 1.47 times. Taller text gains nothing and costs time.
constexpr std::uint32_t enlarge_below = 18;
constexpr double wanted_line_height = 22;
constexpr double max_scale = 3;
// Enlarging stops short of this many pixels: beyond it the time grows more
// than the reading improves.
constexpr std::uint64_t max_scaled_pixels = std::uint64_t{24} << 20;

// The resolution the layout analysis is told; it sizes its rules for specks,
// gaps and columns from it. Measured on rendered Latin and Chinese text of 12
// to 32 px: at 96 or less (a screen's true figure, or the recogniser's own
// estimate) tightly set Chinese lines of 20 to 32 px were split into columns
// and lost their ends (errors of 8 to 55 %); at 300 small monospaced and
// Chinese text lost characters (6 to 17 %); from 120 to 200 every case read
// as well as it can (at most one character in 65).
constexpr int layout_ppi = 150;
// Room left around the text when the rest of the picture is cut away: the
// layout analysis wants some paper around each line.
constexpr std::uint32_t crop_margin = 16;

struct TextDeleter {
    void operator()(char* text) const { delete[] text; }
};

void trim_trailing_space(std::string& text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\f'))
        text.pop_back();
}

}  // namespace

TextPreparation prepare_for_reading(const GreyImage& image) {
    TextPreparation prep;
    prep.inverted = has_dark_background(image);
    GreyImage probe;
    const GreyImage* dark_on_light = &image;
    if (prep.inverted) {
        probe = image;
        invert(probe);
        dark_on_light = &probe;
    }
    const std::uint32_t line = typical_line_height(*dark_on_light);
    if (line > 0 && line < enlarge_below) {
        const double pixels = double(image.width) * image.height;
        const double room = std::sqrt(double(max_scaled_pixels) / pixels);
        prep.scale = std::max(1.0, std::min({max_scale, wanted_line_height / line, room}));
    }
    return prep;
}

// The recogniser and its loaded model. Lives on the reader's thread.
class TextEngine {
public:
    explicit TextEngine(const TextReaderOptions& options) : m_options(options) {}
    ~TextEngine() {
        if (m_loaded) m_api.End();
    }

    Status load() {
        if (m_loaded) return {};
        LanguageChoice choice = choose_languages(m_options.languages, installed_models(m_options.model_dir));
        if (choice.languages.empty()) {
            return fail("No text model is installed in " + m_options.model_dir.string() +
                        " (the package tesseract-ocr-eng brings the English one).");
        }
        // Only the text model: the layout model is not needed for screens.
        if (m_api.Init(m_options.model_dir.string().c_str(), choice.joined().c_str(),
                       tesseract::OEM_LSTM_ONLY) != 0) {
            return fail("The text model " + choice.joined() + " in " + m_options.model_dir.string() +
                        " could not be loaded.");
        }
        // Its progress chatter goes nowhere; failures come back as values.
        m_api.SetVariable("debug_file", "/dev/null");
        m_api.SetPageSegMode(tesseract::PSM_AUTO);
        m_choice = std::move(choice);
        m_loaded = true;
        return {};
    }

    Result<TextReading> read(const PixelView& view, const CancelToken& token) {
        if (Status loaded = load(); !loaded) return std::move(loaded).take_error();
        if (token.cancelled()) return fail(TextReader::cancelled_message);
        TextReading reading;
        reading.languages = m_choice.joined();
        reading.notes = m_choice.notes;
        if (view.width == 0 || view.height == 0) return reading;

        GreyImage grey = to_grey(view);
        TextPreparation prep = prepare_for_reading(grey);
        if (!m_options.invert_dark) prep.inverted = false;
        if (!m_options.enlarge_small) prep.scale = 1.0;
        if (prep.inverted) invert(grey);
        // Only the part that holds text goes on: screenshots are mostly
        // margins, panels and pictures, which the layout analysis (and the
        // enlarging before it) would otherwise pay for in full.
        // With no strokes found, the recogniser still looks at the whole:
        // text of low contrast, or lighter than a page that was not inverted
        // (a dark wallpaper around a light window), has none.
        const InkBounds text_area = ink_bounds(grey, crop_margin);
        if (text_area.width > 0 && (text_area.width < grey.width || text_area.height < grey.height)) {
            grey = cropped(grey, text_area);
        }
        if (prep.scale > 1.0) grey = upscaled(grey, prep.scale);
        if (token.cancelled()) return fail(TextReader::cancelled_message);

        m_api.SetImage(grey.pixels.data(), static_cast<int>(grey.width), static_cast<int>(grey.height), 1,
                       static_cast<int>(grey.width));
        m_api.SetSourceResolution(layout_ppi);
        tesseract::ETEXT_DESC monitor;
        monitor.cancel = [](void* token, int) { return static_cast<const CancelToken*>(token)->cancelled(); };
        CancelToken watched = token;
        monitor.cancel_this = &watched;
        const int status = m_api.Recognize(&monitor);
        if (token.cancelled()) {
            m_api.Clear();
            return fail(TextReader::cancelled_message);
        }
        if (status != 0) {
            m_api.Clear();
            return fail("The text could not be read from this picture.");
        }
        const std::unique_ptr<char[], TextDeleter> text(m_api.GetUTF8Text());
        m_api.Clear();
        if (text) reading.text = text.get();
        trim_trailing_space(reading.text);
        return reading;
    }

private:
    TextReaderOptions m_options;
    tesseract::TessBaseAPI m_api;
    LanguageChoice m_choice;
    bool m_loaded = false;
};

TextReader::TextReader(TextReaderOptions options)
    : m_options(std::move(options)),
      m_engine(std::make_unique<TextEngine>(m_options)),
      m_thread([this] { run(); }) {}

TextReader::~TextReader() {
    std::deque<Job> left;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        if (m_running) m_running->cancel();
        left.swap(m_jobs);
    }
    m_wake.notify_all();
    m_thread.join();
    for (Job& job : left) {
        if (job.done) job.done(fail(cancelled_message));
    }
}

void TextReader::load_model() {
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(Job{std::nullopt, CancelToken(), nullptr});
    }
    m_wake.notify_one();
}

void TextReader::read(SharedPicture picture, CancelToken token, Done done) {
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(Job{std::move(picture), std::move(token), std::move(done)});
    }
    m_wake.notify_one();
}

Result<TextReading> TextReader::read_and_wait(SharedPicture picture, const CancelToken& token) {
    auto answer = std::make_shared<std::promise<Result<TextReading>>>();
    std::future<Result<TextReading>> future = answer->get_future();
    read(std::move(picture), token,
         [answer](Result<TextReading> result) { answer->set_value(std::move(result)); });
    return future.get();
}

void TextReader::run() {
    // The recogniser splits its work across OpenMP threads, a fixed four per
    // step. On a busy machine those threads wait on one another for cores and
    // a reading took twice as long as on one thread (measured on two cores
    // under load); dynamic teams shrink with the load average.
    omp_set_dynamic(1);
    for (;;) {
        Job job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
            if (m_stopping) return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
            m_running = job.token;
        }
        if (!job.picture) {
            (void)m_engine->load();
        } else if (job.token.cancelled()) {
            job.done(fail(cancelled_message));
        } else if (!plausible(job.picture->view(), job.picture->bytes ? job.picture->bytes->size() : 0)) {
            job.done(fail("The picture to read is damaged (its rows do not fit its pixels)."));
        } else {
            job.done(m_engine->read(job.picture->view(), job.token));
        }
        std::lock_guard lock(m_mutex);
        m_running.reset();
    }
}

}  // namespace vorel::reading
