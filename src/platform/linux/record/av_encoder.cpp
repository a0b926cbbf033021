#include "platform/linux/record/av_encoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <array>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace vorel::linux_backend {
namespace {

using recording::EncoderConfig;
using recording::Format;
using recording::Frame;

std::string av_message(int code) {
    std::array<char, AV_ERROR_MAX_STRING_SIZE> text{};
    av_strerror(code, text.data(), text.size());
    return text.data();
}

struct FormatContextFree {
    void operator()(AVFormatContext* c) const {
        if (c->pb != nullptr) avio_closep(&c->pb);
        avformat_free_context(c);
    }
};
struct CodecContextFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsFree {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};
struct GraphFree {
    void operator()(AVFilterGraph* g) const { avfilter_graph_free(&g); }
};
struct DictionaryFree {
    void operator()(AVDictionary* d) const { av_dict_free(&d); }
};

using FormatContextPtr = std::unique_ptr<AVFormatContext, FormatContextFree>;
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using SwsPtr = std::unique_ptr<SwsContext, SwsFree>;
using GraphPtr = std::unique_ptr<AVFilterGraph, GraphFree>;

// One row per format: container, codec and the encoder's own options, given
// by the names ffmpeg's command line uses for them, so that the benchmark can
// run ffmpeg with the very same settings.
struct Profile {
    Format format;
    const char* muxer;
    const char* codec;
    AVRational time_base;
    std::vector<std::pair<const char*, const char*>> options;
};

const std::vector<Profile>& profiles() {
    // VP9 in realtime mode at speed 8 with row threading, constrained
    // quality (VP8's realtime mode costs about eight times its CPU time here,
    // see bench/README.md), timed in frame slots of the frame clock: libvpx
    // budgets a realtime frame by its duration, and with millisecond
    // timestamps it spent about a fifth more per frame. H.264 with x264's
    // ultrafast preset. GIF in centiseconds, the unit of its frame delays.
    static const std::vector<Profile> table{
        {Format::WebM,
         "webm",
         "libvpx-vp9",
         {0, 0},  // 1 / frame rate
         {{"deadline", "realtime"},
          {"cpu-used", "8"},
          {"row-mt", "1"},
          {"crf", "30"},
          {"b", "6M"},
          {"lag-in-frames", "0"},
          {"threads", "2"}}},
        {Format::Mp4, "mp4", "libx264", {1, 90000}, {{"preset", "ultrafast"}, {"crf", "23"}}},
        {Format::Gif, "gif", "gif", {1, 100}, {}},
    };
    return table;
}

const Profile& profile_of(Format format) {
    for (const auto& p : profiles()) {
        if (p.format == format) return p;
    }
    return profiles().front();
}

class AvEncoder final : public recording::Encoder {
public:
    static Result<std::unique_ptr<recording::Encoder>> create(const std::filesystem::path& path,
                                                              const EncoderConfig& config) {
        std::unique_ptr<AvEncoder> encoder(new AvEncoder(config));
        if (auto opened = encoder->open(path); !opened) return std::move(opened).take_error();
        return std::unique_ptr<recording::Encoder>(std::move(encoder));
    }

    void set_start(std::int64_t start_ns) override { m_start_ns = start_ns; }

    Result<bool> write(const Frame& frame) override {
        // The first picture is the screen as the recording started: it opens
        // the file at zero whatever it took to grab it (a GIF has no start
        // time of its own and would lose the difference).
        const std::int64_t pts = m_have_last ? pts_of(frame.captured_ns) : 0;
        if (pts <= m_last_pts) return false;
        if (m_config.format == Format::Gif) {
            // A static stretch becomes one frame shown for longer.
            if (m_have_last && same_picture(frame)) return false;
            remember(frame);
        }
        if (auto sent = send_picture(frame.pixels.data(), frame.stride, pts); !sent) {
            return std::move(sent).take_error();
        }
        m_last_pts = pts;
        m_have_last = true;
        return true;
    }

    Status finish(std::int64_t end_ns) override {
        // The last picture again, one frame before the end, so that the file
        // lasts until the recording stopped even after a still stretch.
        const std::int64_t end_pts = pts_of(end_ns);
        const std::int64_t frame_pts =
            av_rescale_q(1, AVRational{1, static_cast<int>(m_config.frame_rate)}, m_time_base);
        const std::int64_t hold_pts = end_pts - std::max<std::int64_t>(1, frame_pts);
        if (m_have_last && hold_pts > m_last_pts) {
            Status sent = m_config.format == Format::Gif
                              ? send_picture(m_last_picture.data(), std::size_t{m_config.width} * 4, hold_pts)
                              : send_converted(hold_pts);
            if (!sent) return sent;
            m_last_pts = hold_pts;
        }
        if (m_use_graph) {
            if (int rc = av_buffersrc_add_frame(m_source, nullptr); rc < 0)
                return av_fail("ending the palette", rc);
            if (auto drained = drain_graph(); !drained) return drained;
        }
        if (auto flushed = encode(nullptr); !flushed) return flushed;
        if (int rc = av_write_trailer(m_format.get()); rc < 0) return av_fail("finishing the file", rc);
        if (int rc = avio_closep(&m_format->pb); rc < 0) return av_fail("closing the file", rc);
        return {};
    }

private:
    explicit AvEncoder(const EncoderConfig& config)
        : m_config(config), m_time_base(profile_of(config.format).time_base) {
        if (m_time_base.num == 0) m_time_base = AVRational{1, static_cast<int>(config.frame_rate)};
    }

    static Error av_fail(const std::string& what, int code) {
        return fail("The recording could not be written (" + what + ": " + av_message(code) + ").");
    }

    std::int64_t pts_of(std::int64_t ns) const {
        return av_rescale_q_rnd(ns - m_start_ns, AVRational{1, 1'000'000'000}, m_time_base,
                                static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
    }

    Status open(const std::filesystem::path& path) {
        const Profile& profile = profile_of(m_config.format);
        if (m_config.format == Format::Mp4 && (m_config.width % 2 != 0 || m_config.height % 2 != 0)) {
            return fail("MP4 recordings need a region of even width and height.");
        }
        AVFormatContext* format = nullptr;
        int rc = avformat_alloc_output_context2(&format, nullptr, profile.muxer, path.c_str());
        if (rc < 0 || format == nullptr) return av_fail("choosing the container", rc);
        m_format.reset(format);

        const AVCodec* codec = avcodec_find_encoder_by_name(profile.codec);
        if (codec == nullptr) return fail(std::string("The encoder ") + profile.codec + " is not installed.");
        m_codec.reset(avcodec_alloc_context3(codec));
        if (!m_codec) return fail("Out of memory.");
        m_codec->width = static_cast<int>(m_config.width);
        m_codec->height = static_cast<int>(m_config.height);
        m_codec->time_base = m_time_base;
        m_codec->framerate = AVRational{static_cast<int>(m_config.frame_rate), 1};
        m_codec->pix_fmt = m_config.format == Format::Gif ? AV_PIX_FMT_PAL8 : AV_PIX_FMT_YUV420P;
        // A key frame every two seconds: the preview and the browser can seek.
        m_codec->gop_size = static_cast<int>(m_config.frame_rate) * 2;
        if ((m_format->oformat->flags & AVFMT_GLOBALHEADER) != 0)
            m_codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

        AVDictionary* options = nullptr;
        for (const auto& [key, value] : profile.options) av_dict_set(&options, key, value, 0);
        rc = avcodec_open2(m_codec.get(), codec, &options);
        std::unique_ptr<AVDictionary, DictionaryFree> left(options);
        if (rc < 0) return av_fail("starting the encoder", rc);
        // An option the encoder did not take would silently change what the
        // benchmark compares: refuse to go on without it.
        if (const AVDictionaryEntry* unused = av_dict_get(left.get(), "", nullptr, AV_DICT_IGNORE_SUFFIX)) {
            return fail(std::string("The encoder ") + profile.codec + " has no option " + unused->key + ".");
        }

        m_stream = avformat_new_stream(m_format.get(), nullptr);
        if (m_stream == nullptr) return fail("Out of memory.");
        m_stream->time_base = m_time_base;
        rc = avcodec_parameters_from_context(m_stream->codecpar, m_codec.get());
        if (rc < 0) return av_fail("describing the stream", rc);

        rc = avio_open(&m_format->pb, path.c_str(), AVIO_FLAG_WRITE);
        if (rc < 0) return av_fail("opening " + path.string(), rc);
        AVDictionary* muxer_options = nullptr;
        if (m_config.format == Format::Gif) {
            // The last frame's delay, which the muxer cannot know: one frame,
            // the held picture having been sent one frame before the end.
            const auto centiseconds = (100 + m_config.frame_rate / 2) / m_config.frame_rate;
            av_dict_set(&muxer_options, "final_delay", std::to_string(centiseconds).c_str(), 0);
        }
        rc = avformat_write_header(m_format.get(), &muxer_options);
        std::unique_ptr<AVDictionary, DictionaryFree> muxer_left(muxer_options);
        if (rc < 0) return av_fail("starting the file", rc);

        m_packet.reset(av_packet_alloc());
        m_frame.reset(av_frame_alloc());
        if (!m_packet || !m_frame) return fail("Out of memory.");
        return m_config.format == Format::Gif ? open_palette_graph() : open_converter();
    }

    Status open_converter() {
        m_frame->format = AV_PIX_FMT_YUV420P;
        m_frame->width = static_cast<int>(m_config.width);
        m_frame->height = static_cast<int>(m_config.height);
        if (int rc = av_frame_get_buffer(m_frame.get(), 0); rc < 0) return av_fail("allocating a frame", rc);
        // The scaler ffmpeg's command line puts in front of an encoder by
        // default (bicubic), so that both pay the same conversion.
        m_scaler.reset(sws_getContext(m_codec->width, m_codec->height, AV_PIX_FMT_BGR0, m_codec->width,
                                      m_codec->height, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr,
                                      nullptr));
        if (!m_scaler) return fail("The picture converter could not be set up.");
        return {};
    }

    // GIF frames are written as they come, so there is no second pass for
    // one palette over the whole clip. Instead a palette made from one frame
    // serves the frames after it for as long as their colours are its own,
    // and a new one is made when too many are not. A steady palette keeps
    // the still parts of the picture the same from frame to frame, which is
    // what lets the encoder write only the changed rectangle; dithering is
    // limited to that rectangle for the same reason.
    Status open_palette_graph() {
        m_last_picture.resize(std::size_t{m_config.width} * m_config.height * 4);
        m_palette_cells.assign(cell_count, false);
        return {};
    }

    static constexpr std::size_t cell_count = std::size_t{1} << 15;  // 5 bits per channel
    static std::size_t cell_of(const std::uint8_t* bgrx) {
        return (std::size_t{bgrx[2]} >> 3) << 10 | (std::size_t{bgrx[1]} >> 3) << 5 |
               (std::size_t{bgrx[0]} >> 3);
    }

    // The share of a sample of the picture whose colours the palette's frame did not have.
    bool palette_still_fits(const std::uint8_t* pixels, std::size_t stride) const {
        if (!m_use_graph) return false;
        std::size_t sampled = 0;
        std::size_t strangers = 0;
        for (std::uint32_t y = 0; y < m_config.height; y += 4) {
            const std::uint8_t* row = pixels + y * stride;
            for (std::uint32_t x = 0; x < m_config.width; x += 4) {
                ++sampled;
                if (!m_palette_cells[cell_of(row + std::size_t{x} * 4)]) ++strangers;
            }
        }
        return strangers * 200 <= sampled;  // at most 0.5 %
    }

    // The palette is made from this frame together with the one the last
    // palette was made from: colours that come and go between neighbouring
    // frames (a band scrolling in and out) do not make a new palette each time.
    Status new_palette(const AVFrame& picture) {
        FramePtr basis(av_frame_alloc());
        if (!basis) return fail("Out of memory.");
        const bool with_previous = m_palette_source != nullptr;
        basis->format = AV_PIX_FMT_BGR0;
        basis->width = picture.width;
        basis->height = picture.height * (with_previous ? 2 : 1);
        if (int rc = av_frame_get_buffer(basis.get(), 0); rc < 0) return av_fail("allocating a frame", rc);
        av_image_copy_plane(basis->data[0], basis->linesize[0], picture.data[0], picture.linesize[0],
                            picture.width * 4, picture.height);
        if (with_previous) {
            av_image_copy_plane(
                basis->data[0] + static_cast<std::ptrdiff_t>(picture.height) * basis->linesize[0],
                basis->linesize[0], m_palette_source->data[0], m_palette_source->linesize[0],
                picture.width * 4, picture.height);
        }
        GraphPtr gen(avfilter_graph_alloc());
        if (!gen) return fail("Out of memory.");
        AVFilterContext* source = nullptr;
        AVFilterContext* sink = nullptr;
        if (auto made = make_graph(gen.get(), "[in]palettegen=stats_mode=full:max_colors=256[out]", {&source},
                                   {"in"}, sink, nullptr, basis->height);
            !made) {
            return made;
        }
        basis->pts = 0;
        if (int rc = av_buffersrc_add_frame(source, basis.get()); rc < 0)
            return av_fail("making a palette", rc);
        if (int rc = av_buffersrc_add_frame(source, nullptr); rc < 0) return av_fail("making a palette", rc);
        FramePtr palette(av_frame_alloc());
        if (!palette) return fail("Out of memory.");
        if (int rc = av_buffersink_get_frame(sink, palette.get()); rc < 0)
            return av_fail("making a palette", rc);

        m_use_graph.reset(avfilter_graph_alloc());
        if (!m_use_graph) return fail("Out of memory.");
        AVFilterContext* palette_source = nullptr;
        if (auto made = make_graph(m_use_graph.get(),
                                   "[in][pal]paletteuse=dither=sierra2_4a:diff_mode=rectangle:new=0[out]",
                                   {&m_source, &palette_source}, {"in", "pal"}, m_sink, palette.get());
            !made) {
            return made;
        }
        palette->pts = 0;
        if (int rc = av_buffersrc_add_frame(palette_source, palette.get()); rc < 0)
            return av_fail("using a palette", rc);
        if (int rc = av_buffersrc_add_frame(palette_source, nullptr); rc < 0)
            return av_fail("using a palette", rc);

        std::fill(m_palette_cells.begin(), m_palette_cells.end(), false);
        for (const AVFrame* frame : {&picture, static_cast<const AVFrame*>(m_palette_source.get())}) {
            if (frame == nullptr) continue;
            for (int y = 0; y < frame->height; ++y) {
                const std::uint8_t* row =
                    frame->data[0] + static_cast<std::ptrdiff_t>(y) * frame->linesize[0];
                for (int x = 0; x < frame->width; ++x)
                    m_palette_cells[cell_of(row + std::ptrdiff_t{x} * 4)] = true;
            }
        }
        m_palette_source.reset(av_frame_clone(&picture));
        if (!m_palette_source) return fail("Out of memory.");
        return {};
    }

    // Builds `description` between buffer sources named `names` (the first
    // takes our frames, a second the palette `palette` describes) and one sink.
    Status make_graph(AVFilterGraph* graph, const char* description, std::vector<AVFilterContext**> sources,
                      std::vector<const char*> names, AVFilterContext*& sink,
                      const AVFrame* palette = nullptr, int height = 0) {
        AVFilterInOut* outputs = nullptr;
        for (std::size_t i = sources.size(); i-- > 0;) {
            std::string args;
            if (i == 0) {
                args = "video_size=" + std::to_string(m_config.width) + "x" +
                       std::to_string(height != 0 ? height : static_cast<int>(m_config.height)) +
                       ":pix_fmt=" + std::to_string(AV_PIX_FMT_BGR0);
            } else {
                args = "video_size=" + std::to_string(palette->width) + "x" +
                       std::to_string(palette->height) + ":pix_fmt=" + std::to_string(palette->format);
            }
            args += ":time_base=" + std::to_string(m_time_base.num) + "/" + std::to_string(m_time_base.den);
            int rc = avfilter_graph_create_filter(sources[i], avfilter_get_by_name("buffer"), names[i],
                                                  args.c_str(), nullptr, graph);
            if (rc < 0) return av_fail("setting up the palette", rc);
            AVFilterInOut* link = avfilter_inout_alloc();
            if (link == nullptr) return fail("Out of memory.");
            link->name = av_strdup(names[i]);
            link->filter_ctx = *sources[i];
            link->next = outputs;
            outputs = link;
        }
        int rc = avfilter_graph_create_filter(&sink, avfilter_get_by_name("buffersink"), "out", nullptr,
                                              nullptr, graph);
        if (rc < 0) {
            avfilter_inout_free(&outputs);
            return av_fail("setting up the palette", rc);
        }
        AVFilterInOut* inputs = avfilter_inout_alloc();
        if (inputs == nullptr) {
            avfilter_inout_free(&outputs);
            return fail("Out of memory.");
        }
        inputs->name = av_strdup("out");
        inputs->filter_ctx = sink;
        rc = avfilter_graph_parse_ptr(graph, description, &inputs, &outputs, nullptr);
        avfilter_inout_free(&inputs);
        avfilter_inout_free(&outputs);
        if (rc < 0) return av_fail("setting up the palette", rc);
        rc = avfilter_graph_config(graph, nullptr);
        if (rc < 0) return av_fail("setting up the palette", rc);
        return {};
    }

    bool same_picture(const Frame& frame) const {
        const std::size_t row = std::size_t{m_config.width} * 4;
        for (std::uint32_t y = 0; y < m_config.height; ++y) {
            if (std::memcmp(frame.pixels.data() + y * frame.stride, m_last_picture.data() + y * row, row) !=
                0) {
                return false;
            }
        }
        return true;
    }

    void remember(const Frame& frame) {
        const std::size_t row = std::size_t{m_config.width} * 4;
        for (std::uint32_t y = 0; y < m_config.height; ++y) {
            std::memcpy(m_last_picture.data() + y * row, frame.pixels.data() + y * frame.stride, row);
        }
    }

    Status send_picture(const std::uint8_t* pixels, std::size_t stride, std::int64_t pts) {
        if (m_config.format == Format::Gif) {
            FramePtr input(av_frame_alloc());
            if (!input) return fail("Out of memory.");
            input->format = AV_PIX_FMT_BGR0;
            input->width = static_cast<int>(m_config.width);
            input->height = static_cast<int>(m_config.height);
            if (int rc = av_frame_get_buffer(input.get(), 0); rc < 0)
                return av_fail("allocating a frame", rc);
            av_image_copy_plane(input->data[0], input->linesize[0], pixels, static_cast<int>(stride),
                                static_cast<int>(m_config.width) * 4, static_cast<int>(m_config.height));
            input->pts = pts;
            if (!palette_still_fits(pixels, stride)) {
                // Frames still inside the old palette's graph come out first.
                if (m_use_graph) {
                    if (int rc = av_buffersrc_add_frame(m_source, nullptr); rc < 0)
                        return av_fail("ending a palette", rc);
                    if (auto drained = drain_graph(); !drained) return drained;
                }
                if (auto made = new_palette(*input); !made) return made;
            }
            if (int rc = av_buffersrc_add_frame(m_source, input.get()); rc < 0)
                return av_fail("using a palette", rc);
            return drain_graph();
        }
        if (int rc = av_frame_make_writable(m_frame.get()); rc < 0) return av_fail("allocating a frame", rc);
        const std::array<const std::uint8_t*, 1> planes{pixels};
        const std::array<int, 1> strides{static_cast<int>(stride)};
        sws_scale(m_scaler.get(), planes.data(), strides.data(), 0, static_cast<int>(m_config.height),
                  m_frame->data, m_frame->linesize);
        return send_converted(pts);
    }

    Status send_converted(std::int64_t pts) {
        m_frame->pts = pts;
        return encode(m_frame.get());
    }

    Status drain_graph() {
        for (;;) {
            FramePtr out(av_frame_alloc());
            if (!out) return fail("Out of memory.");
            const int rc = av_buffersink_get_frame(m_sink, out.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
            if (rc < 0) return av_fail("applying the palette", rc);
            if (auto encoded = encode(out.get()); !encoded) return encoded;
        }
    }

    Status encode(const AVFrame* frame) {
        int rc = avcodec_send_frame(m_codec.get(), frame);
        if (rc < 0 && rc != AVERROR_EOF) return av_fail("encoding", rc);
        for (;;) {
            rc = avcodec_receive_packet(m_codec.get(), m_packet.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
            if (rc < 0) return av_fail("encoding", rc);
            av_packet_rescale_ts(m_packet.get(), m_codec->time_base, m_stream->time_base);
            m_packet->stream_index = m_stream->index;
            rc = av_interleaved_write_frame(m_format.get(), m_packet.get());
            if (rc < 0) return av_fail("writing", rc);
        }
    }

    EncoderConfig m_config;
    AVRational m_time_base;
    FormatContextPtr m_format;
    CodecContextPtr m_codec;
    AVStream* m_stream = nullptr;
    PacketPtr m_packet;
    FramePtr m_frame;
    SwsPtr m_scaler;
    GraphPtr m_use_graph;
    std::vector<bool> m_palette_cells;
    FramePtr m_palette_source;
    AVFilterContext* m_source = nullptr;
    AVFilterContext* m_sink = nullptr;
    std::vector<std::uint8_t> m_last_picture;
    std::int64_t m_start_ns = 0;
    std::int64_t m_last_pts = -1;
    bool m_have_last = false;
};

}  // namespace

Result<std::unique_ptr<recording::Encoder>> make_av_encoder(const std::filesystem::path& path,
                                                            const EncoderConfig& config) {
    // The libraries report every palette and encoder start on standard error;
    // only their errors belong in the program's log.
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_ERROR); });
    return AvEncoder::create(path, config);
}

}  // namespace vorel::linux_backend
