// Encoded output streams: the encoder choice, the settings an encoder context receives,
// the pixel format and frame-rate mode decisions, and two-pass log files.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "korvex/korvex.h"
#include "korvex/korvex_enc.h"
#include "korvex/korvex_filter.h"
#include "korvex/korvex_input.h"
#include "korvex/korvex_mux.h"
#include "korvex/korvex_mux_enc.h"
#include "korvex/korvex_mux_init.h"
#include "korvex_opt_fixture.h"
#include "tqcodec/codec.h"
#include "tqcodec/tqcodec.h"
#include "tqformat/tqformat.h"
#include "tqutil/dict.h"
#include "tqutil/error.h"
#include "tqutil/mem.h"
#include "tqutil/pixdesc.h"

namespace {

// Adds streams to unopened output files from command-line words and checks the return code, the
// resulting stream and encoder context, and the log. ParsedOutput turns the words into options,
// EncodedOutput supplies a file with a muxer and scheduler, and its add() passes both to
// output_stream_add. The pixel format and frame-rate choices are called directly, without an
// output. The two-pass test also needs its files in the global output_files list, which
// RegisteredOutputs swaps in and restores.
constexpr int V = TQMEDIA_TYPE_VIDEO, A = TQMEDIA_TYPE_AUDIO, D = TQMEDIA_TYPE_DATA, S = TQMEDIA_TYPE_SUBTITLE,
              T = TQMEDIA_TYPE_ATTACHMENT;

// An output file with its own scheduler and muxer node, not yet opened.
struct EncodedOutput {
    Scheduler *sch = nullptr;
    OutputFile *of = nullptr;

    explicit EncodedOutput(const char *muxer, int index = 0)
    {
        sch = scheduler_alloc();
        of = output_file_new(index);
        of->url = tq_strdup("out.x");
        // A constructor cannot use ASSERT_GE, because a fatal assertion returns a value-less
        // statement from the function; a failure here is recorded and construction goes on.
        EXPECT_GE(tqformat_alloc_output_context2(&of->muxer_context, nullptr, muxer, "out.x"), 0) << muxer;
        of->scheduler = sch;
        // The callbacks are only registered; no test here starts the scheduler, so no muxing
        // thread is needed to inspect a stream.
        of->scheduler_index = scheduler_add_muxer(sch, muxer_thread_main, muxer_write_header, of, 0, 8);
    }
    ~EncodedOutput()
    {
        // The file goes before the scheduler because it holds a pointer to it.
        output_file_free(&of);
        scheduler_free(&sch);
    }
    // Passes no input stream, so a test that needs one calls output_stream_add itself. The two
    // expectations report words that did not parse, but do not stop the call.
    int add(ParsedOutput &p, int type, OutputStream **ost, OutputFilter *ofilter = nullptr)
    {
        EXPECT_NE(p.group, nullptr) << "the words must form one output group";
        EXPECT_EQ(p.apply_result, 0);
        return output_stream_add(of, &p.o, type, nullptr, ofilter, nullptr, ost);
    }
};

TEST(EncoderChoice, ByTypeAndName)
{
    struct Case {
        const char *name;
        int type;
        std::vector<std::string> words;
        const char *muxer;
        int ret;  // 1: any negative error
        // Also tells whether an encoder is expected: a suffix after the slash other than copy
        // means the stream is encoded.
        const char *log_name;
        // Null leaves the log unchecked.
        const char *message;
    };
    // In "vost#0:0/rawvideo" the numbers are the file and stream index and the suffix is the
    // encoder or copy. Rows that fail to get an encoder expect the name without a suffix. The webm
    // row is chosen at run time, so the table suits builds with and without a VP9 encoder.
    const Case cases[] = {
        {"data with an encoder", D, {"-c:d", "rawvideo"}, "tqtest", TQERROR(ENOSYS), "dost#0:0",
         "Encoder 'rawvideo' specified, but only '-codec copy' supported for data streams"},
        {"data copy", D, {"-c:d", "copy"}, "tqtest", 0, "dost#0:0/copy", nullptr},
        {"attachments are copied", T, {}, "matroska", 0, "aost#0:0/copy", nullptr},
        {"named encoder", V, {"-c:v", "rawvideo"}, "matroska", 0, "vost#0:0/rawvideo", nullptr},
        {"the muxer's default encoder", V, {}, "matroska", 0, "vost#0:0/rawvideo", nullptr},
        {"audio default", A, {}, "wav", 0, "aost#0:0/pcm_s16le", nullptr},
        {"subtitle encoder", S, {"-c:s", "subrip"}, "matroska", 0, "sost#0:0/subrip", nullptr},
        {"video copy", V, {"-c:v", "copy"}, "matroska", 0, "vost#0:0/copy", nullptr},
        // The default VP9 encoder exists only when the build found libvpx.
        tqcodec_find_encoder(TQ_CODEC_ID_VP9)
            ? Case{"the default codec's encoder", V, {}, "webm", 0, "vost#0:0/libvpx-vp9", nullptr}
            : Case{"no encoder for the default codec", V, {}, "webm", ERRTAG_ENCODER_NOT_FOUND, "vost#0:0",
                   "Automatic encoder selection failed Default encoder for format webm (codec vp9) is probably "
                   "disabled."},
        {"unknown encoder", V, {"-c:v", "nosuch"}, "matroska", 1, "vost#0:0", "Error selecting an encoder"},
    };
    for (const Case &c : cases) {
        ParsedOutput p(c.words);
        EncodedOutput out(c.muxer);
        // Created after the output, so messages from its setup are not mixed with those of the
        // stream.
        LogCapture log;
        OutputStream *ost = nullptr;
        int ret = out.add(p, c.type, &ost);
        if (c.ret == 1) {
            EXPECT_LT(ret, 0) << c.name;
        } else {
            EXPECT_EQ(ret, c.ret) << c.name << ": " << log.all();
        }
        // The stream stays in the file even when adding it fails, so it is read from there and not
        // through ost. This has to be fatal because streams[0] is used next.
        ASSERT_EQ(out.of->nb_streams, 1) << c.name;
        EXPECT_STREQ(out.of->streams[0]->log_name, c.log_name) << c.name;
        if (c.message) {
            EXPECT_TRUE(log.contains(c.message)) << c.name << ": " << log.all();
        }
        // "vost#0:0/rawvideo" gives true; "vost#0:0/copy" fails the second test and "dost#0:0" has
        // no slash at all.
        bool encoded = strchr(c.log_name, '/') && !strstr(c.log_name, "/copy");
        EXPECT_EQ(out.of->streams[0]->enc != nullptr, encoded) << c.name;
        const TQDictionaryEntry *tag = tq_dict_get(out.of->streams[0]->st->metadata, "encoder", nullptr, 0);
        EXPECT_EQ(tag != nullptr, encoded) << c.name << ": only encoded streams are tagged";
    }
}

TEST(EncoderChoice, CopyOfAGraphOutputIsRefused)
{
    ParsedOutput p({"-c:v", "copy"});
    EncodedOutput out("matroska");
    // Empty objects suffice, since the request has to be refused before the graph is put to use.
    FilterGraph fg{};
    OutputFilter ofilter{};
    ofilter.graph = &fg;
    ofilter.type = V;
    LogCapture log;
    OutputStream *ost = nullptr;
    EXPECT_EQ(out.add(p, V, &ost, &ofilter), TQERROR(EINVAL));
    EXPECT_TRUE(log.contains("Streamcopy requested for output stream fed from a complex filtergraph."));
    // A refused stream must not leave the filter output marked as bound.
    EXPECT_EQ(ofilter.bound, 0);
}

// One video stream of a Matroska output made from `words`: the result (1: any negative
// error), a message the log must hold, and what the stream must carry when it was made.
struct VideoStreamCase {
    const char *name;
    std::vector<std::string> words;
    int ret;
    // A plain function pointer, which the lambdas in the tables convert to because they capture
    // nothing. It runs only after success, and null means there is nothing further to check.
    void (*check)(const OutputStream *ost);
    const char *message = nullptr;
};

void run_video_stream_case(const VideoStreamCase &c)
{
    ParsedOutput p(c.words);
    // A fatal failure returns from this function only, so the caller's loop still runs its
    // remaining cases.
    ASSERT_EQ(p.split_result, 0) << c.name;
    EncodedOutput out("matroska");
    LogCapture log;
    OutputStream *ost = nullptr;
    int ret = out.add(p, V, &ost);
    if (c.ret == 1) {
        EXPECT_LT(ret, 0) << c.name;
    } else {
        EXPECT_EQ(ret, c.ret) << c.name << ": " << log.all();
    }
    if (c.message) {
        EXPECT_TRUE(log.contains(c.message)) << c.name << ": " << log.all();
    }
    // ost is read only when the call succeeded, as a failed one may not have set it.
    if (ret == 0 && c.check)
        c.check(ost);
}

TEST(EncodedStream, SettingsReachTheEncoder)
{
    // The two tag rows ask for one value in two spellings, "avc1" being 0x31637661 with its first
    // letter in the lowest byte. One reads it from the encoder context and the other from the
    // stream parameters, so both places must receive it. The rows expecting EINVAL cover options
    // that contradict each other, such as -r with vfr, and values that cannot be used, such as an
    // aspect of 0:1.
    const VideoStreamCase cases[] = {
        {"huge -q is clamped", {"-c:v", "rawvideo", "-q:v", "1e12"}, 0,
         [](const OutputStream *ost) {
             // 1e12 times 118 is far beyond an int, so the product has to be limited before it is
             // converted; an ordinary value of 2 gives 236.
             EXPECT_EQ(ost->enc->enc_ctx->global_quality, INT_MAX);
             EXPECT_TRUE(ost->enc->enc_ctx->flags & TQ_CODEC_FLAG_QSCALE);
         }},
        {"-q scales by 118", {"-c:v", "rawvideo", "-q:v", "2"}, 0,
         [](const OutputStream *ost) { EXPECT_EQ(ost->enc->enc_ctx->global_quality, 236); }},
        {"no -q: no fixed quality", {"-c:v", "rawvideo"}, 0,
         [](const OutputStream *ost) { EXPECT_FALSE(ost->enc->enc_ctx->flags & TQ_CODEC_FLAG_QSCALE); }},
        {"a four-character tag", {"-c:v", "rawvideo", "-tag:v", "avc1"}, 0,
         [](const OutputStream *ost) { EXPECT_EQ(ost->enc->enc_ctx->codec_tag, 0x31637661u); }},
        {"the same tag as a number", {"-c:v", "rawvideo", "-tag:v", "0x31637661"}, 0,
         [](const OutputStream *ost) { EXPECT_EQ(ost->st->codecpar->codec_tag, 0x31637661u); }},
        {"threads default to automatic", {"-c:v", "rawvideo"}, 0,
         [](const OutputStream *ost) { EXPECT_EQ(ost->enc->enc_ctx->thread_count, 0); }},
        {"threads given", {"-c:v", "rawvideo", "-threads", "3"}, 0,
         [](const OutputStream *ost) { EXPECT_EQ(ost->enc->enc_ctx->thread_count, 3); }},
        {"global header for matroska", {"-c:v", "rawvideo"}, 0,
         [](const OutputStream *ost) { EXPECT_TRUE(ost->enc->enc_ctx->flags & TQ_CODEC_FLAG_GLOBAL_HEADER); }},
        {"size and matrices", {"-c:v", "rawvideo", "-s", "320x240", "-inter_matrix", "1,2,3"}, TQERROR(EINVAL),
         nullptr},
        {"rate and maximum rate together", {"-c:v", "rawvideo", "-r", "25", "-fpsmax", "30"}, TQERROR(EINVAL),
         nullptr},
        {"-r with vfr", {"-c:v", "rawvideo", "-r", "30", "-fps_mode", "vfr"}, TQERROR(EINVAL), nullptr},
        {"bad aspect", {"-c:v", "rawvideo", "-aspect", "0:1"}, TQERROR(EINVAL), nullptr},
        {"bad -enc_time_base", {"-c:v", "rawvideo", "-enc_time_base", "-1"}, TQERROR(EINVAL), nullptr},
        {"rc_override", {"-c:v", "rawvideo", "-rc_override", "0,100,5/101,200,-50"}, 0,
         [](const OutputStream *ost) {
             // Fatal, because entry 1 is read next. Its third number, -50, is negative and so is
             // taken as a percentage: a quality factor of 0.5.
             ASSERT_EQ(ost->enc->enc_ctx->rc_override_count, 2);
             EXPECT_FLOAT_EQ(ost->enc->enc_ctx->rc_override[1].quality_factor, 0.5f);
         }},
        {"the size", {"-c:v", "rawvideo", "-s", "320x240"}, 0,
         [](const OutputStream *ost) {
             EXPECT_EQ(ost->enc->enc_ctx->width, 320);
             EXPECT_EQ(ost->enc->enc_ctx->height, 240);
         }},
        {"an encoder option the context refuses", {"-c:v", "rawvideo", "-threads", "many"}, 1, nullptr},
    };
    for (const VideoStreamCase &c : cases)
        run_video_stream_case(c);
}

TEST(EncodedStream, AudioSettings)
{
    ParsedOutput p({"-c:a", "pcm_s16le", "-ac", "3", "-ar", "22050", "-sample_fmt", "s16", "-apad", "whole_len=9"});
    EncodedOutput out("wav");
    OutputStream *ost = nullptr;
    ASSERT_EQ(out.add(p, A, &ost), 0);
    const TQCodecContext *ctx = ost->enc->enc_ctx;
    // -ac gives a number of channels and no layout, so three channels keep an unspecified order.
    EXPECT_EQ(ctx->ch_layout.order, TQ_CHANNEL_ORDER_UNSPEC);
    EXPECT_EQ(ctx->ch_layout.nb_channels, 3);
    EXPECT_EQ(ctx->sample_rate, 22050);
    // The padding options are kept as the text that was given.
    EXPECT_STREQ(ost->apad, "whole_len=9");

    ParsedOutput bad({"-c:a", "pcm_s16le", "-channel_layout", "nonsense"});
    // A second output keeps the refused stream apart from the one that was checked above.
    EncodedOutput out2("wav");
    LogCapture log;
    EXPECT_EQ(out2.add(bad, A, &ost), TQERROR(EINVAL));
    EXPECT_TRUE(log.contains("Unknown channel layout: nonsense"));
}

TEST(EncodedStream, PresetsAndStatisticsWriters)
{
    // The process id keeps runs in parallel from sharing a directory.
    std::string home = std::string(::testing::TempDir()) + "ost_home_" + std::to_string(getpid());
    mkdir(home.c_str(), 0700);
    mkdir((home + "/.tqconv").c_str(), 0700);
    // The file name joins the encoder and the preset, so "-pre two" with rawvideo finds
    // rawvideo-two.tqpreset. The temporary stream closes at the end of the statement, which puts
    // the text on disk before any case reads it.
    std::ofstream(home + "/.tqconv/rawvideo-two.tqpreset") << "# two threads\nthreads=2\n";
    std::string stats = home + "/stats.txt";
    // Copied into a string because the setenv call below may invalidate the pointer that getenv
    // returned.
    std::string saved_home = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", home.c_str(), 1);
    // Cleared so that a value from the caller's environment cannot influence the preset lookup.
    unsetenv("TQCONV_DATADIR");
    // The same {size} format is refused before encoding and accepted after it, when a packet
    // exists to measure.
    const VideoStreamCase cases[] = {
        {"a preset sets encoder options", {"-c:v", "rawvideo", "-pre", "two"}, 0,
         [](const OutputStream *ost) {
             EXPECT_EQ(ost->enc->enc_ctx->thread_count, 2) << "threads from a preset count as given";
         }},
        {"a missing preset", {"-c:v", "rawvideo", "-pre", "none"}, 1, nullptr,
         "Preset none specified, but could not be opened."},
        {"sizes are only known after encoding", {"-c:v", "rawvideo", "-stats_enc_pre", stats, "-stats_enc_pre_fmt", "{size}"},
         TQERROR(EINVAL), nullptr, "may only be used post-encoding"},
        {"post-encoding sizes", {"-c:v", "rawvideo", "-stats_enc_post", stats, "-stats_enc_post_fmt", "{size}"}, 0,
         [](const OutputStream *ost) { EXPECT_NE(ost->stats_enc_post.file, nullptr); }},
    };
    for (const VideoStreamCase &c : cases)
        run_video_stream_case(c);
    // The environment belongs to the whole process, so later tests would otherwise see the
    // temporary home.
    setenv("HOME", saved_home.c_str(), 1);
}

TEST(EncodedStream, SubtitleSettings)
{
    // A bitmap subtitle input cannot become a text subtitle.
    TQFormatContext *ic = tqformat_alloc_context();
    TQStream *in_st = tqformat_new_stream(ic, nullptr);
    in_st->codecpar->codec_type = TQMEDIA_TYPE_SUBTITLE;
    in_st->codecpar->codec_id = TQ_CODEC_ID_DVD_SUBTITLE;
    // Only the links between file, stream and parameters are filled in; the parameters stay owned
    // by ic.
    InputFile file{};
    InputStream ist{};
    ist.file = &file;
    ist.st = in_st;
    ist.par = in_st->codecpar;
    {
        // Each case has its own scope, so its output and log capture are gone before the next one
        // starts.
        ParsedOutput p({"-c:s", "subrip"});
        EncodedOutput out("matroska");
        LogCapture log;
        // Called directly because the input stream is what matters: its DVD subtitles are bitmaps
        // while subrip writes text.
        EXPECT_EQ(output_stream_add(out.of, &p.o, S, &ist, nullptr, nullptr, nullptr), TQERROR(EINVAL));
        EXPECT_TRUE(log.contains("Subtitle encoding currently only possible from text to text or bitmap to bitmap"));
    }
    {
        ParsedOutput p({"-c:s", "subrip", "-enc_time_base", "1:25"});
        EncodedOutput out("matroska");
        LogCapture log;
        // The unsupported option costs a warning, not the stream. No stream pointer is requested,
        // which the function has to accept.
        EXPECT_EQ(out.add(p, S, nullptr), 0);
        EXPECT_TRUE(log.contains("-enc_time_base not supported for subtitles, ignoring"));
    }
    // Released last, since ist borrows its stream and parameters from this context.
    tqformat_free_context(ic);
}

// Codecs that only exist for these tests: their supported formats are what matters.
TQCodec test_encoder(const char *name, const int *pix_fmts)
{
    TQCodec c{};
    c.name = name;
    c.type = TQMEDIA_TYPE_VIDEO;
    c.id = TQ_CODEC_ID_RAWVIDEO;
    c.is_encoder = 1;
    // Only the pointer is stored, so the list must outlive the codec; the callers use static
    // arrays. A null list stands for an encoder that states no restriction.
    c.pix_fmts = pix_fmts;
    return c;
}

TEST(PixelFormat, RequestAgainstTheEncoder)
{
    // Each list ends with TQ_PIX_FMT_NONE, which is how its length is known.
    static const int le_only[] = {TQ_PIX_FMT_YUV420P10LE, TQ_PIX_FMT_NONE};
    static const int yuv420_only[] = {TQ_PIX_FMT_YUV420P, TQ_PIX_FMT_NONE};
    static const int with_alpha[] = {TQ_PIX_FMT_YUV420P, TQ_PIX_FMT_RGBA, TQ_PIX_FMT_NONE};
    const TQCodec le = test_encoder("le_only", le_only);
    const TQCodec p420 = test_encoder("p420_only", yuv420_only);
    const TQCodec alpha = test_encoder("alpha_too", with_alpha);
    const TQCodec any = test_encoder("anything", nullptr);
    struct Case {
        const TQCodec *codec;
        const char *text;
        int ret, keep, fmt;
        const char *message;
    };
    // yuv420p10be differs from the supported format only in byte order, so it is mapped to the
    // little-endian one. yuva420p has alpha, so rgba is preferred to yuv420p, which would lose it.
    // A leading plus sets keep; alone it names no format and leaves fmt at -7, as does an unknown
    // name.
    const Case cases[] = {
        {&le, "yuv420p10be", 0, 0, TQ_PIX_FMT_YUV420P10LE, "Mapping pixel format yuv420p10be->yuv420p10le"},
        {&le, "yuv420p10le", 0, 0, TQ_PIX_FMT_YUV420P10LE, nullptr},
        {&p420, "yuv444p", 0, 0, TQ_PIX_FMT_YUV420P,
         "Incompatible pixel format 'yuv444p' for codec 'p420_only', auto-selecting format 'yuv420p'"},
        {&alpha, "rgba", 0, 0, TQ_PIX_FMT_RGBA, nullptr},
        {&alpha, "yuva420p", 0, 0, TQ_PIX_FMT_RGBA, "auto-selecting format 'rgba'"},
        {&any, "yuv444p", 0, 0, TQ_PIX_FMT_YUV444P, nullptr},
        {&p420, "+", 0, 1, -7, nullptr},
        {&p420, "+yuv420p", 0, 1, TQ_PIX_FMT_YUV420P, nullptr},
        {&p420, "nosuch", TQERROR(EINVAL), 0, -7, "Unknown pixel format requested: nosuch."},
    };
    for (const Case &c : cases) {
        // -7 matches no format used in the table, so it shows whether the function wrote a result.
        int keep = 0, fmt = -7;
        LogCapture log;
        EXPECT_EQ(encoder_pix_fmt_choose(nullptr, c.codec, c.text, &keep, &fmt), c.ret) << c.text;
        EXPECT_EQ(keep, c.keep) << c.text;
        EXPECT_EQ(fmt, c.fmt) << c.text << " on " << c.codec->name;
        if (c.message) {
            EXPECT_TRUE(log.contains(c.message)) << c.text << ": " << log.all();
        } else {
            // A format the encoder takes as it stands must be accepted without a message.
            EXPECT_EQ(log.all(), "") << c.text;
        }
    }
}

TEST(FrameRateMode, Decision)
{
    constexpr int AUTO = FRAME_RATE_MODE_AUTO, CFR = FRAME_RATE_MODE_CFR, VFR = FRAME_RATE_MODE_VFR,
                  PASS = FRAME_RATE_MODE_PASSTHROUGH, VSCFR = FRAME_RATE_MODE_VSCFR;
    struct Case {
        const char *name;
        // Filled by position: the requested mode, whether a rate was given, the muxer name, its
        // flags, whether the source has a single stream, and whether copyts is on.
        FrameRateModeInput in;
        int ret, mode;
    };
    // An automatic mode is settled first and may then be refined: yuv4mpegpipe has no flags and
    // gets CFR, and copyts turns that into VSCFR. An explicit CFR or VFR is not refined, even with
    // a single-stream source. avi gets VFR with no flags set, so its name alone decides.
    const Case cases[] = {
        {"-r 30 with vfr", {VFR, 1, "mp4", 0, 0, 0}, TQERROR(EINVAL), -9},
        {"-r 30 with passthrough", {PASS, 1, "mp4", 0, 0, 0}, TQERROR(EINVAL), -9},
        {"-r on mp4", {AUTO, 1, "mp4", 0, 0, 0}, 0, CFR},
        {"-r on mp4, single-stream source", {AUTO, 1, "mp4", 0, 1, 0}, 0, VSCFR},
        {"-r with explicit cfr stays cfr", {CFR, 1, "mp4", 0, 1, 0}, 0, CFR},
        {"avi without anything", {AUTO, 0, "avi", 0, 0, 0}, 0, VFR},
        {"variable-fps muxer", {AUTO, 0, "matroska", TQFMT_VARIABLE_FPS, 0, 0}, 0, VFR},
        {"variable fps, no timestamps", {AUTO, 0, "null", TQFMT_VARIABLE_FPS | TQFMT_NOTIMESTAMPS, 0, 0}, 0, PASS},
        {"other muxers", {AUTO, 0, "yuv4mpegpipe", 0, 0, 0}, 0, CFR},
        {"copyts makes it vscfr", {AUTO, 0, "yuv4mpegpipe", 0, 0, 1}, 0, VSCFR},
        {"an explicit mode stays", {VFR, 0, "yuv4mpegpipe", 0, 1, 0}, 0, VFR},
    };
    for (const Case &c : cases) {
        // The error rows expect -9 back, so a refused combination must leave the output value
        // untouched.
        int mode = -9;
        LogCapture log;
        EXPECT_EQ(frame_rate_mode_choose(nullptr, &c.in, &mode), c.ret) << c.name;
        EXPECT_EQ(mode, c.mode) << c.name;
        if (c.ret < 0) {
            EXPECT_TRUE(log.contains("One of -r/-fpsmax was specified together a non-CFR -vsync/-fps_mode.")) << c.name;
        }
    }
}

// Output files registered in output_files for the life of the object, as the driver does.
class RegisteredOutputs {
public:
    // The vector is moved into the object because output_files points straight at its storage,
    // which must last until the destructor runs.
    explicit RegisteredOutputs(std::vector<OutputFile *> files) : files_(std::move(files))
    {
        // The previous list is saved so that objects can nest; being destroyed in reverse order,
        // each puts back what the one before it installed.
        saved_ = output_files;
        saved_nb_ = nb_output_files;
        output_files = files_.data();
        nb_output_files = (int)files_.size();
    }
    ~RegisteredOutputs()
    {
        output_files = saved_;
        nb_output_files = saved_nb_;
    }

private:
    std::vector<OutputFile *> files_;
    OutputFile **saved_;
    int saved_nb_;
};

// Any failure of stat counts as absent, and any kind of entry counts as present.
bool file_exists(const std::string &path)
{
    struct stat sb;
    return stat(path.c_str(), &sb) == 0;
}

TEST(TwoPass, LogFilesAcrossOutputs)
{
    std::string prefix = std::string(::testing::TempDir()) + "pass_" + std::to_string(getpid());
    ParsedOutput p({"-c:v", "rawvideo", "-pass", "1", "-passlogfile", prefix});
    EncodedOutput first("matroska", 0), second("matroska", 1);
    // Log files are numbered across output_files, so both outputs have to be listed before a
    // stream is added. Declared after the outputs, this object is destroyed first and the global
    // list never refers to freed files.
    RegisteredOutputs reg({first.of, second.of});
    OutputStream *a = nullptr, *b = nullptr;
    ASSERT_EQ(first.add(p, V, &a), 0);
    ASSERT_EQ(second.add(p, V, &b), 0);
    EXPECT_TRUE(a->enc->enc_ctx->flags & TQ_CODEC_FLAG_PASS1);
    EXPECT_NE(a->pass1_log, nullptr);
    EXPECT_NE(b->pass1_log, nullptr);
    // Stream 0 of the first output gets number 0. Stream 0 of the second gets 1, because one
    // stream comes before it.
    EXPECT_TRUE(file_exists(prefix + "-0.log"));
    EXPECT_TRUE(file_exists(prefix + "-1.log")) << "the index counts the streams of every output";

    // No frame was encoded, so known text is written in place of real statistics.
    std::ofstream(prefix + "-0.log") << "stats of pass one";
    ParsedOutput p2({"-c:v", "rawvideo", "-pass", "2", "-passlogfile", prefix});
    EncodedOutput again("matroska", 0);
    // With this output alone in the list, numbering starts at 0 again and pass two looks for the
    // file just written.
    RegisteredOutputs reg2({again.of});
    OutputStream *c = nullptr;
    ASSERT_EQ(again.add(p2, V, &c), 0);
    // The whole log is handed to the encoder as one string.
    EXPECT_STREQ(c->enc->enc_ctx->stats_in, "stats of pass one");
    // The second pass only reads statistics, so no log is opened for writing.
    EXPECT_EQ(c->pass1_log, nullptr);
    unlink((prefix + "-0.log").c_str());
    unlink((prefix + "-1.log").c_str());

    // No first pass used this prefix, so there is no file to read and adding the stream has to
    // fail.
    ParsedOutput missing({"-c:v", "rawvideo", "-pass", "2", "-passlogfile", prefix + "_none"});
    EncodedOutput none("matroska", 0);
    RegisteredOutputs reg3({none.of});
    LogCapture log;
    EXPECT_EQ(none.add(missing, V, &c), TQERROR(EIO));
    EXPECT_TRUE(log.contains("for pass-2 encoding"));
}

}  // namespace
