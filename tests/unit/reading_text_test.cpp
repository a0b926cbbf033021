/*
 * Checks TextReader on text drawn at known sizes and colours, on pictures without text, and on
 * readings that are cancelled or cut off by the reader's end. A reader is built from a list of
 * languages and a folder of models; readings are handed to it with a cancel token, and it answers
 * through a callback or, with read_and_wait, by returning the result. The cancel tests measure a
 * short reading first and derive their waits and limits from it, so they adapt to the speed of the
 * machine. The last tests cover how the locale and its languages are chosen.
 */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "reading/languages.hpp"
#include "reading/text_reader.hpp"
#include "support/named_cases.hpp"
#include "support/rendered_text.hpp"

namespace vorel {
namespace {

using namespace std::chrono_literals;
using reading::SharedPicture;
using reading::TextReader;
using reading::TextReaderOptions;
using testing::Canvas;
using testing::PrintTo;
using testing::Rgb;

constexpr Rgb paper{1, 1, 1};
constexpr Rgb ink{0.1, 0.1, 0.1};
// A dark theme's editor: light grey on near black.
constexpr Rgb dark_paper{0.12, 0.12, 0.13};
constexpr Rgb light_ink{0.85, 0.85, 0.85};

// The models come from the system's folder, so the tests that use this need the languages of their
// locale installed there.
TextReaderOptions options_for_locale(const char* locale) {
    return {reading::languages_for_locale(locale), reading::system_model_dir()};
}

// Text as screens show it: words, paths, numbers and punctuation.
const std::string english_text =
    "The quick brown fox jumps over the lazy dog.\n"
    "Error 0x80070005: access denied while opening /var/log/syslog\n"
    "Build finished in 12.4 s with 3 warnings and 0 errors.\n"
    "Please enter your password to continue, then press OK.";
const std::string chinese_text =
    "今天天气很好，我们去公园散步吧。\n"
    "文件保存失败：磁盘空间不足，请清理后重试。\n"
    "设置已更新，重新启动程序后生效。\n"
    "下载完成，共有三个文件。";

// The text is held by pointer, and several cases share one string; both strings live as long as
// the program.
struct TextCase {
    const char* name;
    const char* locale;
    const std::string* text;
    const char* font;
};

class RenderedText : public ::testing::TestWithParam<TextCase> {};

// Every size from 12 to 32 px, dark on light and light on dark. The error
// rate must stay within 2 % from 14 px up; 12 px is reported only.
TEST_P(RenderedText, IsReadWithFewCharacterErrors) {
    const TextCase& c = GetParam();
    TextReader reader(options_for_locale(c.locale));
    // Sorted by size, which gives the printed table its order. Light and dark backgrounds are
    // added up in one entry.
    std::map<int, testing::ErrorCount> by_size;
    for (const int px : {12, 14, 16, 20, 24, 32}) {
        for (const bool dark : {false, true}) {
            // The canvas grows with the font: 800 by 180 at 20 px. The longest English line has 61
            // characters, about 37 times the font size in the monospaced font, so it fits beside
            // the margin of one font size.
            Canvas canvas(px * 40, px * 9);
            canvas.fill(dark ? dark_paper : paper);
            canvas.text(*c.text, c.font, px, dark ? light_ink : ink, px, px);
            // The token is never cancelled, so a failure here is a real one.
            const Result<reading::TextReading> read = reader.read_and_wait(canvas.picture(), CancelToken());
            ASSERT_TRUE(read.ok()) << read.error();
            const testing::ErrorCount errors = testing::character_errors(*c.text, read->text);
            by_size[px].edits += errors.edits;
            by_size[px].characters += errors.characters;
            // The limit holds for each background by itself, not for the sum in the table: 2 edits
            // in 100 characters pass, 3 don't. A miss doesn't end the loop, so the table is still
            // completed.
            if (px >= 14) {
                EXPECT_LE(errors.rate(), 0.02)
                    << px << " px, " << (dark ? "dark" : "light") << " background, read:\n"
                    << read->text;
            }
        }
    }
    std::string table;
    for (const auto& [px, errors] : by_size) {
        char line[64];
        // The rate is a fraction, so 3 edits in 250 characters print as 1.20 %.
        std::snprintf(line, sizeof line, "%2d px: CER %.2f %% (%zu of %zu)\n", px, 100 * errors.rate(),
                      errors.edits, errors.characters);
        table += line;
    }
    std::printf("%s, %s\n%s", c.name, c.font, table.c_str());
    // Puts the table into the test report too, where the figures can be followed even while the
    // test passes.
    RecordProperty("cer_by_size", table);
}

// The zh_TW case is read with the simplified Chinese model, which LanguagesFollowTheDesktopsLocale
// expects for that locale, and so it is given the same simplified text.
INSTANTIATE_TEST_SUITE_P(
    Reading, RenderedText,
    ::testing::Values(TextCase{"english_sans", "en_GB.UTF-8", &english_text, "DejaVu Sans"},
                      TextCase{"english_serif", "en_GB.UTF-8", &english_text, "DejaVu Serif"},
                      TextCase{"english_mono", "en_GB.UTF-8", &english_text, "DejaVu Sans Mono"},
                      TextCase{"english_nimbus", "en_GB.UTF-8", &english_text, "Nimbus Sans"},
                      TextCase{"chinese_wenquanyi", "zh_CN.UTF-8", &chinese_text, "WenQuanYi Micro Hei"},
                      TextCase{"chinese_noto_sans", "zh_CN.UTF-8", &chinese_text, "Noto Sans CJK SC"},
                      TextCase{"chinese_noto_serif", "zh_TW.UTF-8", &chinese_text, "Noto Serif CJK SC"}),
    [](const auto& info) { return std::string(info.param.name); });

// Loads an image file as an RGBA picture of exactly the given size. On failure it records the
// error and returns an empty picture; ASSERT can't be used in a function that returns a value.
SharedPicture photo(const std::filesystem::path& path, int width, int height) {
    GError* error = nullptr;
    // FALSE gives up the proportions, so the result really is width by height. The loops below
    // count on that and would run past the pixels of a smaller image.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file_at_scale(path.c_str(), width, height, FALSE, &error);
    if (pixbuf == nullptr) {
        ADD_FAILURE() << path << ": " << (error != nullptr ? error->message : "unreadable");
        if (error != nullptr) g_error_free(error);
        return {};
    }
    // Packed R, G, B (no alpha) to R, G, B, A.
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    // Rows may be padded and pixels may have three or four bytes, so both steps come from the
    // pixbuf and aren't worked out from the width.
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    // Filled with 255 at the start: the loop writes just the first three bytes of each pixel, and
    // the alpha stays opaque. The cast keeps the product out of int arithmetic.
    auto rgba = std::make_shared<std::vector<std::uint8_t>>(std::size_t(width) * height * 4, 255);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int k = 0; k < 3; ++k)
                (*rgba)[(std::size_t(y) * width + x) * 4 + k] = pixels[y * stride + x * channels + k];
        }
    }
    // The pixels belong to the pixbuf, so it may be released only after the copy.
    g_object_unref(pixbuf);
    return {rgba, std::size_t(width) * 4, std::uint32_t(width), std::uint32_t(height),
            reading::PixelFormat::Rgba};
}

// An empty reading, not a failure and not noise read as letters.
TEST(ReadingText, PictureWithoutTextSaysSo) {
    struct Case {
        const char* name;
        SharedPicture picture;
    };
    std::vector<Case> cases;
    {
        Canvas blank(640, 400);
        blank.fill(paper);
        cases.push_back({"white", blank.picture()});
        // The same canvas is painted over after its picture was taken. The first case stays white
        // only if picture() hands out pixels that later drawing doesn't touch.
        blank.fill(dark_paper);
        cases.push_back({"dark theme's background", blank.picture()});
    }
    {
        Canvas gradient(640, 400);
        cairo_pattern_t* pattern = cairo_pattern_create_linear(0, 0, 640, 400);
        cairo_pattern_add_color_stop_rgb(pattern, 0, 0.1, 0.2, 0.5);
        cairo_pattern_add_color_stop_rgb(pattern, 1, 0.9, 0.6, 0.3);
        cairo_set_source(gradient.cr(), pattern);
        cairo_paint(gradient.cr());
        // The canvas's context holds its own reference to the pattern, and this drops ours.
        cairo_pattern_destroy(pattern);
        cases.push_back({"gradient wallpaper", gradient.picture()});
    }
    {
        // A dialog's frame, buttons and icons without their labels.
        Canvas shapes(640, 400);
        shapes.fill({0.94, 0.94, 0.94});
        cairo_t* cr = shapes.cr();
        cairo_set_source_rgb(cr, 0.6, 0.6, 0.6);
        cairo_set_line_width(cr, 1);
        cairo_rectangle(cr, 20.5, 20.5, 600, 360);
        cairo_stroke(cr);
        for (const double x : {380.0, 500.0}) {
            cairo_set_source_rgb(cr, 0.2, 0.45, 0.85);
            cairo_rectangle(cr, x, 320, 100, 32);
            cairo_fill(cr);
        }
        cairo_set_source_rgb(cr, 0.9, 0.3, 0.2);
        cairo_arc(cr, 80, 90, 30, 0, 2 * G_PI);
        cairo_fill(cr);
        cases.push_back({"dialog without labels", shapes.picture()});
    }
    // The two photographs are read from the system's backgrounds folder. If one is missing,
    // photo() has already failed the test by the time its empty picture gets here.
    cases.push_back({"photograph", photo("/usr/share/backgrounds/Bridge_by_Sander_Klootwijk.jpg", 960, 600)});
    cases.push_back(
        {"photograph of an insect", photo("/usr/share/backgrounds/Dragonfly_by_Bolly.jpg", 960, 600)});

    TextReader reader(options_for_locale("en_US.UTF-8"));
    for (const Case& c : cases) {
        const Result<reading::TextReading> read = reader.read_and_wait(c.picture, CancelToken());
        ASSERT_TRUE(read.ok()) << c.name << ": " << read.error();
        // An exact comparison: a single stray character read out of an edge or a texture fails the
        // case.
        EXPECT_EQ(read->text, "") << c.name;
    }
}

// Where the picture is mostly dark but the text sits dark on a light window,
// and the other way round: both must be found, whatever the page's shade.
TEST(ReadingText, TextOnWindowsOfEitherShadeOnADesktop) {
    struct Case {
        const char* name;
        Rgb desktop;
        Rgb window;
        Rgb text;
    };
    const std::vector<Case> cases = {
        {"light window on a dark wallpaper", {0.15, 0.2, 0.3}, paper, ink},
        {"dark window on a light wallpaper", {0.85, 0.88, 0.9}, dark_paper, light_ink},
    };
    TextReader reader(options_for_locale("en_US.UTF-8"));
    for (const Case& c : cases) {
        Canvas canvas(1000, 600);
        canvas.fill(c.desktop);
        cairo_set_source_rgb(canvas.cr(), c.window.r, c.window.g, c.window.b);
        // The window covers 460 * 90 of 1000 * 600 pixels, about 7 %, so the shade of the whole
        // picture is that of the desktop and says nothing about the text's own background.
        cairo_rectangle(canvas.cr(), 300, 200, 460, 90);
        cairo_fill(canvas.cr());
        canvas.text("Saved to /home/user/Pictures", "DejaVu Sans", 20, c.text, 320, 225);
        const Result<reading::TextReading> read = reader.read_and_wait(canvas.picture(), CancelToken());
        ASSERT_TRUE(read.ok()) << c.name << ": " << read.error();
        // The window's edge beside the text may come out as a bar; the text must be there.
        EXPECT_NE(read->text.find("Saved to /home/user/Pictures"), std::string::npos)
            << c.name << ": " << read->text;
    }
}

// Lines of terminal text: enough of them that a cancel that did not reach the
// recogniser would show. A cancel reaches it word by word; the page layout
// it finds first cannot be interrupted, and is a small part of the time.
Canvas screenful(int lines) {
    Canvas canvas(1400, 20 * lines + 32);
    canvas.fill(paper);
    // Lines that differ, as a terminal's do: words repeated at the same place
    // on every line (a line number in front) stack into a column, which the
    // layout then reads as a table, column after column.
    static const char* const sentences[] = {
        "make: Entering directory '/home/user/src/project/build'",
        "warning: unused variable 'count' [-Wunused-variable]",
        "Fetched 12.3 MB in 4s (3,075 kB/s)",
        "Reading package lists... Done",
        "drwxr-xr-x 2 user user 4096 Dec 18 12:04 Pictures",
        "Connection to example.org closed by remote host.",
        "All 214 tests passed; 3 skipped.",
    };
    std::string text;
    // The 7 is the number of sentences above and must change with them. The number at the end of
    // each line tells repeats of a sentence apart, and lets a test look for one particular line.
    for (int i = 0; i < lines; ++i) text += std::string(sentences[i % 7]) + " (" + std::to_string(i) + ")\n";
    canvas.text(text, "DejaVu Sans Mono", 16, ink, 16, 16);
    return canvas;
}

// Reads the picture to its end and returns the time that took on a clock that can't be set back.
// `text` is written only if the reading succeeds, so it keeps its old content after a failure.
std::chrono::milliseconds time_to_read(TextReader& reader, const SharedPicture& picture, std::string* text) {
    const auto start = std::chrono::steady_clock::now();
    const Result<reading::TextReading> read = reader.read_and_wait(picture, CancelToken());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(read.ok()) << read.error();
    if (read.ok()) *text = read->text;
    return std::chrono::duration_cast<std::chrono::milliseconds>(took);
}

TEST(ReadingText, CancelStopsAReadingAndTheReaderGoesOn) {
    TextReader reader(options_for_locale("en_US.UTF-8"));
    // A tenth of the screenful, read whole, to know what the whole would cost.
    Canvas small = screenful(6);
    std::string first;
    const auto small_took = time_to_read(reader, small.picture(), &first);
    EXPECT_NE(first.find("Connection to example.org closed by remote host. (5)"), std::string::npos) << first;

    Canvas large = screenful(60);
    CancelToken token;
    std::promise<Result<reading::TextReading>> answer;
    // read() returns without waiting for the result, which arrives through the callback; this lets
    // the test queue a second reading and cancel while the first one runs.
    reader.read(large.picture(), token,
                [&](Result<reading::TextReading> r) { answer.set_value(std::move(r)); });
    // Queued behind it: cancelled before it starts, it never runs.
    CancelToken queued_token;
    std::promise<Result<reading::TextReading>> queued;
    reader.read(large.picture(), queued_token,
                [&](Result<reading::TextReading> r) { queued.set_value(std::move(r)); });
    queued_token.cancel();

    // Long enough for the large reading to be under way, too short for it to finish. If the small
    // one took 300 ms, the cancel comes at 600 ms of about 3000, and the limit of 1200 ms below
    // ends well before the 2400 that a reading deaf to the cancel would still need.
    std::this_thread::sleep_for(small_took * 2);
    // Taken before the cancel, so the measured time includes the call itself.
    const auto cancelled_at = std::chrono::steady_clock::now();
    token.cancel();
    auto future = answer.get_future();
    // The whole screenful would take about ten times the small reading.
    ASSERT_EQ(future.wait_for(small_took * 4), std::future_status::ready)
        << "the cancel did not stop the reading";
    const auto stopped_after = std::chrono::steady_clock::now() - cancelled_at;
    const Result<reading::TextReading> cancelled = future.get();
    ASSERT_FALSE(cancelled.ok());
    EXPECT_EQ(cancelled.error(), TextReader::cancelled_message);
    // This waits for the callback, so a reading that is cancelled in the queue must still be
    // answered; without an answer the test would hang here.
    const Result<reading::TextReading> skipped = queued.get_future().get();
    ASSERT_FALSE(skipped.ok());
    EXPECT_EQ(skipped.error(), TextReader::cancelled_message);
    // The type behind count() differs between platforms, so it is cast to match the format.
    std::printf(
        "a tenth read in %lld ms; the whole, cancelled, ended %lld ms after the cancel\n",
        static_cast<long long>(small_took.count()),
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(stopped_after).count()));

    std::string again;
    (void)time_to_read(reader, small.picture(), &again);
    // The same reader must give the very same text as before, which shows that the cancelled
    // readings left nothing behind in it.
    EXPECT_EQ(again, first);
}

// Closing the program while a reading runs: the reader ends promptly and the
// caller hears that its reading was cancelled.
TEST(ReadingText, EndingTheReaderCancelsWhatRuns) {
    Canvas small = screenful(6);
    Canvas large = screenful(60);
    // Declared before the reader and so destroyed after it: the callback sets this promise while
    // the reader is being ended, and it must still exist then.
    std::promise<Result<reading::TextReading>> answer;
    std::chrono::steady_clock::duration ending{};
    std::chrono::milliseconds small_took{};
    // An optional lets the test end the reader at a moment of its choosing; in_place builds it
    // there without a move.
    std::optional<TextReader> reader(std::in_place, options_for_locale("en_US.UTF-8"));
    std::string text;
    small_took = time_to_read(*reader, small.picture(), &text);
    reader->read(large.picture(), CancelToken(),
                 [&](Result<reading::TextReading> r) { answer.set_value(std::move(r)); });
    // As in the cancel test: two small readings into one that would take about ten, so the reader
    // is ended in the middle of its work.
    std::this_thread::sleep_for(small_took * 2);
    const auto start = std::chrono::steady_clock::now();
    // Runs the reader's destructor. Nobody cancels the token passed above, so the stop has to come
    // from the reader itself.
    reader.reset();
    ending = std::chrono::steady_clock::now() - start;
    // The whole would take about ten times the small reading.
    EXPECT_LT(ending, small_took * 4);
    auto future = answer.get_future();
    // Waits no time at all: the answer must already have been given when the destructor returned,
    // since nothing is left to give it later.
    ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
    const Result<reading::TextReading> result = future.get();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), TextReader::cancelled_message);
}

// A folder holding only some models: the desktop's language is missing.
class ModelFolder {
public:
    // The object's address in the name keeps folders that exist at the same time apart, as the two
    // in the test below do.
    explicit ModelFolder(const std::vector<std::string>& models)
        : m_dir(std::filesystem::temp_directory_path() /
                ("vorel-models-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                 std::to_string(reinterpret_cast<std::uintptr_t>(this)))) {
        std::filesystem::create_directories(m_dir);
        for (const std::string& model : models) {
            // Links save copying the models. A link is made even if its target doesn't exist, and
            // naming a model twice would throw, as the link is already there.
            std::filesystem::create_symlink(reading::system_model_dir() / (model + ".traineddata"),
                                            m_dir / (model + ".traineddata"));
        }
    }
    // remove_all deletes the links themselves and doesn't follow them, so the system's models
    // stay.
    ~ModelFolder() { std::filesystem::remove_all(m_dir); }
    [[nodiscard]] const std::filesystem::path& path() const { return m_dir; }

private:
    std::filesystem::path m_dir;
};

TEST(ReadingText, MissingLanguageFallsBackToEnglishWithANote) {
    // Declared before the reader that uses its path, so the folder is removed only after that
    // reader is gone.
    ModelFolder english_only({"eng"});
    TextReader reader({reading::languages_for_locale("zh_CN.UTF-8"), english_only.path()});
    Canvas canvas(800, 120);
    canvas.fill(paper);
    canvas.text("Saved to /home/user/Pictures", "DejaVu Sans", 18, ink, 16, 16);
    const Result<reading::TextReading> read = reader.read_and_wait(canvas.picture(), CancelToken());
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->text, "Saved to /home/user/Pictures");
    // The locale asks for chi_sim and eng. The missing one is dropped, the reading still succeeds,
    // and one note names the package to install, with a hyphen where the model's name has an
    // underscore.
    EXPECT_EQ(read->languages, "eng");
    ASSERT_EQ(read->notes.size(), 1u);
    EXPECT_NE(read->notes[0].find("tesseract-ocr-chi-sim"), std::string::npos) << read->notes[0];

    // With no model at all there is nothing to fall back to. German and English are both asked
    // for, and the error must at least name the English package.
    ModelFolder none({});
    TextReader without_models({reading::languages_for_locale("de_DE.UTF-8"), none.path()});
    const Result<reading::TextReading> failed = without_models.read_and_wait(canvas.picture(), CancelToken());
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().find("tesseract-ocr-eng"), std::string::npos) << failed.error();
}

TEST(ReadingText, LanguagesFollowTheDesktopsLocale) {
    struct Case {
        const char* name;
        const char* locale;
        std::vector<std::string> languages;
    };
    // The locale's language comes first and English after it, except where English would appear
    // twice. Codeset and region may be absent, and the modifier counts: sr_RS with @latin gives
    // srp_latn, without it srp. A language that has no model, such as yue, leaves English alone.
    const std::vector<Case> cases = {
        {"German", "de_DE.UTF-8", {"deu", "eng"}},
        {"English alone once", "en_US.UTF-8", {"eng"}},
        {"C locale", "C.UTF-8", {"eng"}},
        {"POSIX", "POSIX", {"eng"}},
        {"unset", "", {"eng"}},
        {"mainland Chinese", "zh_CN.UTF-8", {"chi_sim", "eng"}},
        {"Taiwanese Chinese reads simplified too", "zh_TW.UTF-8", {"chi_sim", "eng"}},
        {"Hong Kong, no codeset", "zh_HK", {"chi_sim", "eng"}},
        {"Serbian in Latin script", "sr_RS.UTF-8@latin", {"srp_latn", "eng"}},
        {"Serbian in Cyrillic", "sr_RS.UTF-8", {"srp", "eng"}},
        {"Norwegian Bokmål", "nb_NO.UTF-8", {"nor", "eng"}},
        {"Filipino, a three-letter code", "fil_PH", {"fil", "eng"}},
        {"a language without a model", "yue_HK", {"eng"}},
        {"language alone", "fr", {"fra", "eng"}},
    };
    for (const Case& c : cases) EXPECT_EQ(reading::languages_for_locale(c.locale), c.languages) << c.name;
}

TEST(ReadingText, DesktopLocaleIsPickedAsGettextDoes) {
    struct Case {
        const char* name;
        const char* language;
        const char* lc_all;
        const char* lc_messages;
        const char* lang;
        const char* locale;
    };
    // An empty string stands for a variable that isn't set. LC_ALL wins over LC_MESSAGES, and that
    // over LANG. LANGUAGE then replaces the result with its first entry, so pt_BR:en gives pt_BR,
    // unless the locale found is C.
    const std::vector<Case> cases = {
        {"LANG alone", "", "", "", "de_DE.UTF-8", "de_DE.UTF-8"},
        {"LC_MESSAGES over LANG", "", "", "fr_FR.UTF-8", "de_DE.UTF-8", "fr_FR.UTF-8"},
        {"LC_ALL over both", "", "zh_CN.UTF-8", "fr_FR.UTF-8", "de_DE.UTF-8", "zh_CN.UTF-8"},
        {"LANGUAGE's first entry over the locale", "pt_BR:en", "", "", "de_DE.UTF-8", "pt_BR"},
        {"LANGUAGE ignored in the C locale", "pt_BR:en", "", "", "C.UTF-8", "C.UTF-8"},
        {"nothing set", "", "", "", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(reading::pick_locale(c.language, c.lc_all, c.lc_messages, c.lang), c.locale) << c.name;
    }
}

}  // namespace
}  // namespace vorel
