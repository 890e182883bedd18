// Opening inputs of several container formats: streams, start positions, offsets and the
// checks of taking a stream into use. The fixture files are written by the tests.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "cmdutils/cmdutils.h"
#include "korvex/korvex.h"
#include "korvex_demux_fixture.h"
#include "korvex/korvex_input.h"
#include "korvex/korvex_opt.h"

#include "tqcodec/codec.h"
#include "tqcodec/codec_par.h"
#include "tqcodec/packet.h"
#include "tqformat/tqformat.h"
#include "tqformat/tqio.h"
#include "tqutil/channel_layout.h"
#include "tqutil/dict.h"
#include "tqutil/display.h"
#include "tqutil/error.h"
#include "tqutil/hwcontext.h"
#include "tqutil/side_data.h"
#include "tqutil/mem.h"

namespace {

// Opens small media files with ifile_open and checks what it leaves behind: stream records, time
// offsets, side data, chosen decoders, log lines and error codes. The input bytes come from string
// builders and, for Matroska, from remuxing a text-format file. A test typically fills the
// fixture's o, directly or through opt, opens with the fixture's scheduler and reads the newest
// record with last(). Opened inputs stay in the process-wide list until TearDown, so file indexes
// grow within a test. Where one case would disturb the next, o is freed and reset and the captured
// lines are cleared in between.
void put_le(std::string &s, uint32_t v, int bytes)
{
    // Lowest byte first: v = 8000 (0x1F40) with bytes = 2 appends 0x40, then 0x1F. Bits above the
    // requested width are dropped.
    for (int i = 0; i < bytes; i++)
        s.push_back((char)(v >> (8 * i)));
}

// Mono 16-bit PCM at 8000 Hz; sample i holds the value i.
std::string wav_file(int nb_samples)
{
    std::string s = "RIFF";
    // The RIFF size leaves out its own 8-byte header: 36 bytes of remaining header plus the data.
    // For 800 samples that is 1636, with a data chunk of 1600.
    put_le(s, 36 + nb_samples * 2, 4);
    s += "WAVEfmt ";
    put_le(s, 16, 4);
    // Format tag 1 is PCM; the next fields are channels, sample rate, bytes per second (8000 * 2),
    // bytes per sample frame and bits per sample. They must agree with each other if one of them
    // is changed.
    put_le(s, 1, 2);
    put_le(s, 1, 2);
    put_le(s, 8000, 4);
    put_le(s, 16000, 4);
    put_le(s, 2, 2);
    put_le(s, 16, 2);
    s += "data";
    put_le(s, nb_samples * 2, 4);
    for (int i = 0; i < nb_samples; i++)
        put_le(s, (uint32_t)i, 2);
    return s;
}

// 4x4 4:2:0 frames at 25 fps; every byte of frame i is i.
std::string y4m_file(int nb_frames)
{
    std::string s = "YUV4MPEG2 W4 H4 F25:1 Ip A1:1 C420jpeg\n";
    // A 4x4 frame in 4:2:0 takes 16 luma bytes and two chroma planes of 4 bytes, hence 24. At 25
    // fps frame i starts at i * 40 ms.
    for (int i = 0; i < nb_frames; i++)
        s += "FRAME\n" + std::string(24, (char)i);
    return s;
}

// One stream of each type, with fixed indexes the tests rely on: 0 is video, 1 is audio, 2 is
// subtitle. The time base of 1/1000 makes every pts and duration a number of milliseconds.
const char *tqtest_file =
    "tqtest 1\n"
    "stream type=video codec=tqtestvideo tb=1/1000 width=2 height=2 format=gray\n"
    "stream type=audio codec=tqtestaudio tb=1/1000 sample_rate=1000 ch_layout=mono format=s16\n"
    "stream type=subtitle codec=tqtestsub tb=1/1000\n"
    "packet stream=0 pts=0 dts=0 duration=40 flags=K data=00112233\n"
    "packet stream=1 pts=0 dts=0 duration=40 flags=K data=0011\n"
    "packet stream=2 pts=0 dts=0 duration=40 flags=K text=hi\n"
    "packet stream=0 pts=40 dts=40 duration=40 flags=K data=00112233\n";

// Copies every stream and packet of in into a new file of format name at out.
int remux(const std::string &in, const std::string &out, const char *name)
{
    // Both contexts start as null so that the cleanup at the end works after a failure at any
    // step. From here on ret carries the first error, and every later step is skipped once it is
    // negative.
    TQFormatContext *ic = nullptr, *oc = nullptr;
    int ret = tqformat_open_input(&ic, in.c_str(), nullptr, nullptr);
    if (ret < 0)
        return ret;
    ret = tqformat_alloc_output_context2(&oc, nullptr, name, out.c_str());
    for (unsigned i = 0; ret >= 0 && i < ic->nb_streams; i++) {
        TQStream *st = tqformat_new_stream(oc, nullptr);
        ret = st ? tqcodec_parameters_copy(st->codecpar, ic->streams[i]->codecpar) : TQERROR(ENOMEM);
        if (st) {
            // The tag copied from the input belongs to the input's container. Zero leaves the
            // choice to the output format.
            st->codecpar->codec_tag = 0;
            st->time_base = ic->streams[i]->time_base;
        }
    }
    if (ret >= 0)
        ret = tqio_open(&oc->pb, out.c_str(), TQIO_FLAG_WRITE);
    if (ret >= 0)
        ret = tqformat_write_header(oc, nullptr);
    TQPacket *pkt = tq_packet_alloc();
    // The loop ends at the first failed read, which is normally the end of the file. A read error
    // therefore does not show in ret; only a write error does.
    while (ret >= 0 && tq_read_frame(ic, pkt) >= 0) {
        // Timestamps go from the input stream's time base to the one the output stream has after
        // the header was written, which need not be the one requested above.
        tq_packet_rescale_ts(pkt, ic->streams[pkt->stream_index]->time_base, oc->streams[pkt->stream_index]->time_base);
        ret = tq_interleaved_write_frame(oc, pkt);
    }
    tq_packet_free(&pkt);
    if (ret >= 0)
        ret = tq_write_trailer(oc);
    // The guard is needed because &oc->pb would dereference a null oc if its allocation failed.
    // The file is closed before the context that holds its handle is freed.
    if (oc)
        tqio_closep(&oc->pb);
    tqformat_free_context(oc);
    tqformat_close_input(&ic);
    return ret;
}

struct DemuxOpen : DemuxFileTest {
    // Sets one command-line option in o through the real option table. A failed ASSERT returns
    // only from this helper, so the calling test records the failure but carries on.
    void opt(const char *name, const char *arg)
    {
        ASSERT_GE(parse_one_option(&o, name, arg, korvex_option_table()), 0) << name;
    }
    // The first packet the opened container gives now.
    TQPacket first_packet(InputFile *f)
    {
        // Opening leaves the streams on TQDISCARD_ALL, so all of them are switched on before
        // reading. The call moves the demuxer on by one packet and leaves the streams enabled, so
        // it is meant for the end of a check.
        TQPacket *p = tq_packet_alloc();
        for (unsigned i = 0; i < f->ctx->nb_streams; i++)
            f->ctx->streams[i]->discard = TQDISCARD_NONE;
        EXPECT_EQ(tq_read_frame(f->ctx, p), 0);
        // The returned struct outlives the packet it was copied from. Its pointers are cleared
        // because tq_packet_free releases what they refer to; only plain values such as pts may be
        // used by the caller.
        TQPacket copy = *p;
        copy.buf = nullptr;
        copy.data = nullptr;
        copy.side_data = nullptr;
        copy.side_data_elems = 0;
        copy.opaque_ref = nullptr;
        tq_packet_free(&p);
        return copy;
    }
};

// Opens four containers one after another without closing any, so the table order fixes the file
// index in each expected name: the third row must be in#2 and its audio stream aist#2:1.
// Reordering the rows means renumbering them.
TEST_F(DemuxOpen, FormatsOpenWithTheirStreams)
{
    const std::string tqt = write("all.tqt", tqtest_file);
    const std::string mkv = (dir / "all.mkv").string();
    // The Matroska input is made before the table is run, from the same text file that the third
    // case opens, so both rows expect the same codecs.
    ASSERT_EQ(remux(tqt, mkv, "matroska"), 0);
    struct Case {
        std::string path;
        const char *log_name;
        std::vector<std::string> streams;
    } cases[] = {
        {write("a.wav", wav_file(800)), "in#0/wav", {"aist#0:0/pcm_s16le"}},
        {write("v.y4m", y4m_file(3)), "in#1/yuv4mpegpipe", {"vist#1:0/rawvideo"}},
        {tqt, "in#2/tqtest", {"vist#2:0/tqtestvideo", "aist#2:1/tqtestaudio", "sist#2:2/tqtestsub"}},
        {mkv, "in#3/matroska,webm", {"vist#3:0/tqtestvideo", "aist#3:1/tqtestaudio", "sist#3:2/tqtestsub"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_EQ(ifile_open(&o, c.path.c_str(), sch), 0) << log.all();
        InputFile *f = last();
        EXPECT_STREQ(f->log_name, c.log_name);
        ASSERT_EQ(f->nb_streams, (int)c.streams.size());
        for (int i = 0; i < f->nb_streams; i++) {
            EXPECT_EQ(f->streams[i]->log_name, c.streams[i]);
            EXPECT_EQ(f->streams[i]->st->discard, TQDISCARD_ALL);  // nothing is read until used
            EXPECT_NE(f->streams[i]->par, nullptr);
        }
    }
}

// Checks that a start position reaches the exact sample or frame. The WAV lasts 1 s: 0.25 s is
// sample 2000, and 0.25 s before the end is 0.75 s, sample 6000. In the Y4M file 0.2 s at 40 ms a
// frame is frame 5.
TEST_F(DemuxOpen, StartPositionLandsExactlyOnWavAndY4m)
{
    struct Case {
        const char *name;
        std::string content;
        int64_t ss, sseof;
        int64_t start, first_pts;
    } cases[] = {
        {"s.wav", wav_file(8000), 250000, NO_TIMESTAMP, 250000, 2000},
        {"e.wav", wav_file(8000), NO_TIMESTAMP, -250000, 750000, 6000},
        {"s.y4m", y4m_file(10), 200000, NO_TIMESTAMP, 200000, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both fields are written on each turn, with NO_TIMESTAMP for the one not given. Otherwise
        // the second case would still carry the start time of the first.
        o.start_time = c.ss;
        o.start_time_from_end = c.sseof;
        ASSERT_EQ(ifile_open(&o, write(c.name, c.content).c_str(), sch), 0) << log.all();
        InputFile *f = last();
        EXPECT_EQ(f->start_time, c.start);
        EXPECT_EQ(f->ts_offset, -c.start);  // the output starts at zero
        EXPECT_EQ(first_packet(f).pts, c.first_pts);
    }
}

// The two offsets are kept apart: input_ts_offset holds the plain -itsoffset value, while
// ts_offset also subtracts the start position, 1500000 - 100000 = 1400000.
TEST_F(DemuxOpen, OffsetsAndLoopAreRecorded)
{
    o.itsoffset = 1500000;
    o.stream_loop = 3;
    o.start_time = 100000;
    o.isync = 0;
    ASSERT_EQ(ifile_open(&o, write("o.wav", wav_file(8000)).c_str(), sch), 0) << log.all();
    InputFile *f = last();
    EXPECT_EQ(f->input_ts_offset, 1500000);
    EXPECT_EQ(f->ts_offset, 1400000);
    EXPECT_EQ(f->loop, 3);
    EXPECT_EQ(f->input_sync_ref, 0);
    EXPECT_EQ(f->nb_streams_warn, 1);
}

// Each row makes the open fail for one reason and expects both the error code and exactly one log
// line with the given text. NO_TIMESTAMP and INT64_MAX stand for a start and a stop time that were
// not given.
TEST_F(DemuxOpen, OpeningErrors)
{
    struct Case {
        const char *name;
        const char *format;
        int64_t ss, to;
        bool missing;
        int ret;
        const char *log;
    } cases[] = {
        {"unknown forced format", "nosuchformat", NO_TIMESTAMP, INT64_MAX, false, TQERROR(EINVAL),
         "Unknown input format: 'nosuchformat'"},
        {"-to before -ss", nullptr, 10000000, 5000000, false, TQERROR(EINVAL), "-to value smaller than -ss; aborting."},
        {"missing file", nullptr, NO_TIMESTAMP, INT64_MAX, true, TQERROR(ENOENT), "Error opening input: "},
        {"unknown protocol", nullptr, NO_TIMESTAMP, INT64_MAX, true, ERRTAG_PROTOCOL_NOT_FOUND,
         "Did you mean file:nosuchproto:x.wav?"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The capture lives as long as the test, so lines of earlier cases would otherwise be
        // counted again.
        log.lines.clear();
        // o owns the name as a heap string: the old one is freed before it is replaced, and the
        // new one is a copy made with tq_strdup. A forced name left over from the first case would
        // make the others fail for the wrong reason.
        tq_freep(&o.format_name);
        o.format_name = c.format ? tq_strdup(c.format) : nullptr;
        o.start_time = c.ss;
        o.stop_time = c.to;
        // Three kinds of path: an existing file, a name whose prefix before the colon is taken as
        // a protocol, or a file in the test folder that was never written.
        const std::string path = !c.missing ? write("x.wav", wav_file(10))
                                 : c.ret == ERRTAG_PROTOCOL_NOT_FOUND ? "nosuchproto:x.wav"
                                                                      : (dir / "none.wav").string();
        EXPECT_EQ(ifile_open(&o, path.c_str(), sch), c.ret);
        EXPECT_EQ(log.count(c.log), 1) << log.all();
    }
}

// A disabled stream still has a record, but it can neither be taken into use nor be found as
// unused. The enabled video stream of the same file is then used twice to show that the demuxer
// output is shared.
TEST_F(DemuxOpen, DisabledStreamCannotBeUsed)
{
    o.audio_disabled = 1;
    ASSERT_EQ(ifile_open(&o, write("av.tqt", tqtest_file).c_str(), sch), 0) << log.all();
    InputFile *f = last();
    SchNodeRef src;
    // The audio stream is refused before anything is taken into use, so the count checked further
    // down starts from zero.
    EXPECT_EQ(input_stream_use(f->streams[1], 0, nullptr, &src), TQERROR(EINVAL));
    EXPECT_EQ(log.count("Cannot streamcopy a disabled input stream"), 1) << log.all();
    EXPECT_EQ(input_stream_find_unused(TQMEDIA_TYPE_AUDIO), nullptr);

    EXPECT_EQ(input_stream_find_unused(TQMEDIA_TYPE_VIDEO), f->streams[0]);
    ASSERT_EQ(input_stream_use(f->streams[0], 0, nullptr, &src), 0);
    EXPECT_EQ(src.type, SCH_NODE_TYPE_DEMUX);
    // Taking the stream into use is what switches its packets on; until then it was on
    // TQDISCARD_ALL.
    EXPECT_EQ(f->streams[0]->st->discard, TQDISCARD_NONE);
    EXPECT_EQ(f->nb_streams_used, 1);
    // a second consumer reuses the same demuxer stream
    SchNodeRef again;
    ASSERT_EQ(input_stream_use(f->streams[0], 0, nullptr, &again), 0);
    EXPECT_EQ(again.idx_stream, src.idx_stream);
    // The count is of streams in use, not of consumers, so the second use leaves it at 1.
    EXPECT_EQ(f->nb_streams_used, 1);
    EXPECT_EQ(input_stream_find_unused(TQMEDIA_TYPE_VIDEO), nullptr);
}

// Opening by path leaves interactive_stdin at 1; opening through the pipe protocol sets it to 0,
// here even with a descriptor other than standard input. The setting is process-wide, and TearDown
// puts it back to 1.
TEST_F(DemuxOpen, PipeInputTurnsKeyboardCommandsOff)
{
    const std::string path = write("p.wav", wav_file(10));
    ASSERT_EQ(ifile_open(&o, path.c_str(), sch), 0) << log.all();
    EXPECT_EQ(runtime_settings.interactive_stdin, 1);
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // EXPECT rather than ASSERT, so that the descriptor is closed even when the open fails.
    EXPECT_EQ(ifile_open(&o, ("pipe:" + std::to_string(fd)).c_str(), sch), 0) << log.all();
    ::close(fd);
    EXPECT_EQ(runtime_settings.interactive_stdin, 0);
}

// Four options without a stream specifier end up as coded side data on the video stream, and the
// decoder options of that stream list the matching side data types as preferred from the packet.
TEST_F(DemuxOpen, DisplayAndLightOptionsBecomeSideDataPreferredByTheDecoder)
{
    opt("display_rotation", "90");
    opt("display_hflip", nullptr);
    opt("mastering_display", "G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,50)");
    opt("content_light", "1000,400");
    ASSERT_EQ(ifile_open(&o, write("sd.tqt", tqtest_file).c_str(), sch), 0) << log.all();
    InputFile *f = last();
    const TQCodecParameters *par = f->streams[0]->par;
    const TQPacketSideData *sd =
        tq_packet_side_data_get(par->coded_side_data, par->nb_coded_side_data, TQ_PKT_DATA_DISPLAYMATRIX);
    ASSERT_NE(sd, nullptr);
    int32_t expected[9];
    // The option's 90 corresponds to -90 here, because the two count the angle in opposite
    // directions. The flip is applied after the rotation; the other order would give a different
    // matrix.
    tq_display_rotation_set(expected, -90);
    tq_display_matrix_flip(expected, 1, 0);
    ASSERT_EQ(sd->size, sizeof(expected));
    EXPECT_EQ(memcmp(sd->data, expected, sizeof(expected)), 0);
    EXPECT_NE(tq_packet_side_data_get(par->coded_side_data, par->nb_coded_side_data, TQ_PKT_DATA_CONTENT_LIGHT_LEVEL),
              nullptr);
    const TQDictionaryEntry *e = tq_dict_get(f->streams[0]->decoder_opts, "side_data_prefer_packet", nullptr, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->value, "displaymatrix,mastering_display_metadata,content_light_level");
    // audio streams take none of it
    EXPECT_EQ(f->streams[1]->par->nb_coded_side_data, 0);
}

// The first text lacks the red, white point and luminance parts; the second has a light level
// above the 16-bit limit of 65535. Either one fails the whole open instead of being skipped.
TEST_F(DemuxOpen, BadSideDataTextFailsTheOpen)
{
    struct Case {
        const char *option, *value, *log;
    } cases[] = {
        {"mastering_display", "G(13250,34500)B(7500,3000)", "Failed to parse mastering display option"},
        {"content_light", "70000,1", "Failed to parse content light option"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.option);
        // Without the reset the bad mastering_display text would still be set in the second case
        // and cause the failure in place of content_light.
        options_free(&o);
        file_options_reset(&o, nullptr);
        log.lines.clear();
        opt(c.option, c.value);
        EXPECT_EQ(ifile_open(&o, write("bad.tqt", tqtest_file).c_str(), sch), TQERROR(EINVAL));
        EXPECT_EQ(log.count(c.log), 1) << log.all();
    }
}

// Raw samples have no header, so rate and channel count can come only from the options. The 400
// zero bytes make 100 stereo frames of 4 bytes.
TEST_F(DemuxOpen, RawFormatTakesRateAndChannelsOfTheCommandLine)
{
    o.format_name = tq_strdup("s16le");
    opt("ar", "8000");
    opt("ac", "2");
    ASSERT_EQ(ifile_open(&o, write("raw.pcm", std::string(400, '\0')).c_str(), sch), 0) << log.all();
    const TQCodecParameters *par = last()->streams[0]->par;
    EXPECT_EQ(par->sample_rate, 8000);
    EXPECT_EQ(par->ch_layout.nb_channels, 2);
}

// Option values that parse as text but do not suit the stream, or do not parse at all, must fail
// the open. A ret of -1 in the table means that any negative code is accepted, and a null log
// means that the message is not checked.
TEST_F(DemuxOpen, StreamOptionErrors)
{
    struct Case {
        const char *option, *value, *file;
        int ret;
        const char *log;
    } cases[] = {
        {"ch_layout", "stereo", "mono.wav", TQERROR(EINVAL),
         "Specified channel layout 'stereo' has 2 channels, but input has 1 channels."},
        {"ch_layout", "nonsense", "mono.wav", TQERROR(EINVAL), "Error parsing channel layout nonsense."},
        {"canvas_size", "huge", "all.tqt", TQERROR(EINVAL), "Invalid canvas size: huge."},
        {"r", "fast", "all.tqt", TQERROR(EINVAL), "Error parsing framerate fast."},
        {"apply_cropping", "sideways", "all.tqt", TQERROR(EINVAL), "Invalid apply_cropping value 'sideways'."},
        {"hwaccel", "warpdrive", "all.tqt", TQERROR(EINVAL), "Unrecognized hwaccel: warpdrive."},
        {"c:v", "nosuchdecoder", "all.tqt", -1, nullptr},
        {"bsf", "nosuchfilter", "all.tqt", -1, "Error parsing bitstream filter sequence 'nosuchfilter'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.option) + " " + c.value);
        options_free(&o);
        file_options_reset(&o, nullptr);
        log.lines.clear();
        opt(c.option, c.value);
        // The layout cases need a real one-channel input, since the mismatch is found by comparing
        // 'stereo' with the channel count of the file.
        const std::string path = !strcmp(c.file, "mono.wav") ? write(c.file, wav_file(10)) : write(c.file, tqtest_file);
        const int ret = ifile_open(&o, path.c_str(), sch);
        if (c.ret == -1) {
            EXPECT_LT(ret, 0);
        } else {
            EXPECT_EQ(ret, c.ret);
        }
        if (c.log) {
            EXPECT_EQ(log.count(c.log), 1) << log.all();
        }
    }
}

// Shows which stream each option reaches: the canvas size goes to the subtitle stream, the :v
// options to the video stream and the :a option to the audio stream. The checks on the other
// streams show that their defaults are kept.
TEST_F(DemuxOpen, StreamOptionsAreApplied)
{
    opt("canvas_size", "320x240");
    opt("itsscale:v", "2");
    opt("tag:v", "ab");
    opt("r", "30");
    opt("discard:a", "all");
    ASSERT_EQ(ifile_open(&o, write("opts.tqt", tqtest_file).c_str(), sch), 0) << log.all();
    InputFile *f = last();
    EXPECT_EQ(f->streams[2]->par->width, 320);
    EXPECT_EQ(f->streams[2]->par->height, 240);
    EXPECT_DOUBLE_EQ(f->streams[0]->ts_scale, 2.0);
    EXPECT_DOUBLE_EQ(f->streams[1]->ts_scale, 1.0);
    // Two characters fill the low bytes of the tag, first character lowest: 0x61 | 0x62 << 8 =
    // 0x6261.
    EXPECT_EQ(f->streams[0]->par->codec_tag, (uint32_t)('a' | 'b' << 8));
    EXPECT_EQ(f->streams[0]->framerate.num, 30);
    EXPECT_EQ(f->streams[1]->user_set_discard, TQDISCARD_ALL);
    EXPECT_EQ(f->streams[0]->user_set_discard, TQDISCARD_NONE);
}

// A layout that gives only a channel count is replaced by the usual one for that count, unless the
// count is above guess_layout_max. Two channels become stereo by default and stay unspecified with
// a limit of 1.
TEST_F(DemuxOpen, UnorderedLayoutIsGuessedUpToTheLimit)
{
    // Spaces separate the fields of a stream line, so the one inside the layout name is written as
    // %20.
    const std::string file = "tqtest 1\nstream type=audio codec=tqtestaudio tb=1/1000 sample_rate=1000 ch_layout=2%20channels format=s16\n";
    ASSERT_EQ(ifile_open(&o, write("u.tqt", file).c_str(), sch), 0) << log.all();
    EXPECT_EQ(last()->streams[0]->par->ch_layout.order, TQ_CHANNEL_ORDER_NATIVE);
    EXPECT_EQ(log.count("Guessed Channel Layout: stereo"), 1) << log.all();

    log.lines.clear();
    opt("guess_layout_max", "1");
    ASSERT_EQ(ifile_open(&o, write("u2.tqt", file).c_str(), sch), 0) << log.all();
    EXPECT_EQ(last()->streams[0]->par->ch_layout.order, TQ_CHANNEL_ORDER_UNSPEC);
    EXPECT_EQ(log.count("Guessed Channel Layout"), 0);
}

TEST_F(DemuxOpen, HardwareMethodPicksADecoderWithAMatchingConfiguration)
{
    // a second decoder of the test video codec that declares a CUDA configuration
    static const TQCodecHWConfig cuda = {-1, TQ_CODEC_HW_CONFIG_METHOD_AD_HOC, TQ_HWDEVICE_TYPE_CUDA};
    // The list ends with a null pointer, which is how a reader finds its end. It and the objects
    // below are static because the registry may refer to them long after this test has returned.
    static const TQCodecHWConfig *const configs[] = {&cuda, nullptr};
    static TQCodec hw_decoder = [] {
        TQCodec c{};
        c.name = "tqtestvideo_hwtest";
        c.type = TQMEDIA_TYPE_VIDEO;
        // The codec id is taken from the existing test decoder, so both decoders match the same
        // stream and the selection has a real choice to make.
        c.id = tqcodec_find_decoder_by_name("tqtestvideo")->id;
        c.hw_configs = configs;
        return c;
    }();
    // Static, so registration runs once per process even if the test is repeated. The decoder
    // stays registered for later tests, which is why the third case checks that a plain open still
    // picks tqtestvideo.
    static const int registered = tqcodec_register(&hw_decoder);
    ASSERT_TRUE(registered == 0 || registered == TQERROR(EEXIST));
    ASSERT_TRUE(tq_codec_is_decoder(&hw_decoder));

    struct Case {
        const char *hwaccel;
        const char *codec;  // -c:0
        const char *decoder;
        bool by_hwaccel;
    } cases[] = {
        {"cuda", nullptr, "tqtestvideo_hwtest", true},
        {"vdpau", nullptr, "tqtestvideo", false},
        {nullptr, nullptr, "tqtestvideo", false},
        {nullptr, "tqtestvideo_hwtest", "tqtestvideo_hwtest", false},  // a named decoder wins
        {"cuda", "tqtestvideo", "tqtestvideo", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.hwaccel ? c.hwaccel : "none") + "/" + (c.codec ? c.codec : "-"));
        options_free(&o);
        file_options_reset(&o, nullptr);
        log.lines.clear();
        if (c.hwaccel)
            opt("hwaccel", c.hwaccel);
        if (c.codec)
            opt("c:0", c.codec);
        ASSERT_EQ(ifile_open(&o, write("hw.tqt", tqtest_file).c_str(), sch), 0) << log.all();
        ASSERT_NE(last()->streams[0]->dec, nullptr);
        EXPECT_STREQ(last()->streams[0]->dec->name, c.decoder);
        EXPECT_EQ(log.count("because of requested hwaccel method"), c.by_hwaccel ? 1 : 0);
    }
}

// Builds two 64x48 streams and a tile grid over them with a coded size fixed at 128x48. A tile is
// written as stream:x:y, so 0:0:0,1:64:0 puts the second one to the right of the first. The
// background is RGBA in hex.
std::string grid_file(const std::string &tiles, int width, int height, int hoff, int voff)
{
    return "tqtest 1\n"
           "stream type=video codec=tqtestvideo tb=1/1000 width=64 height=48 format=gray\n"
           "stream type=video codec=tqtestvideo tb=1/1000 width=64 height=48 format=gray\n"
           "group type=tile_grid streams=0,1 tiles=" + tiles + " coded_width=128 coded_height=48 width=" +
           std::to_string(width) + " height=" + std::to_string(height) + " hoff=" + std::to_string(hoff) +
           " voff=" + std::to_string(voff) + " background=FF000080\n";
}

// The crop is what remains around the visible area, in the order top, bottom, left, right. For
// 120x40 at offset 4,2 in 128x48 that is 2, 48 - 40 - 2 = 6, 4 and 128 - 120 - 4 = 4. With offset
// 10,10 the right side would be -2, which is refused.
TEST_F(DemuxOpen, TileGridDescriptionAndCropTable)
{
    struct Case {
        const char *name;
        std::string file;
        int ret;
        const char *desc;
        TileGridCrop crop;
        unsigned poke_idx;  // non-zero: the second tile names this stream (a demuxer fault)
    } cases[] = {
        {"two tiles with a crop", grid_file("0:0:0,1:64:0", 120, 40, 4, 2), 0,
         "[2:g:0:0][2:g:0:1]xstack=inputs=2:layout=0_0|64_0:fill=0xFF0000@0x80[2:g:0]", {2, 6, 4, 4}, 0},
        {"no crop when the grid is the canvas", grid_file("0:0:0,1:64:0", 128, 48, 0, 0), 0,
         "[2:g:0:0][2:g:0:1]xstack=inputs=2:layout=0_0|64_0:fill=0xFF0000@0x80[2:g:0]", {0, 0, 0, 0}, 0},
        {"tile outside the group", grid_file("0:0:0,1:64:0", 128, 48, 0, 0), ERRTAG_INVALID_DATA, nullptr, {}, 5},
        {"crop would go negative", grid_file("0:0:0,1:64:0", 120, 40, 10, 10), ERRTAG_INVALID_DATA, nullptr, {}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TQFormatContext *ic = nullptr;
        const std::string path = write("grid.tqt", c.file);
        ASSERT_EQ(tqformat_open_input(&ic, path.c_str(), nullptr, nullptr), 0);
        ASSERT_EQ(ic->nb_stream_groups, 1u);
        // The index is changed after parsing, so the file itself stays valid and only
        // tile_grid_description meets a stream index beyond the two in the group.
        if (c.poke_idx)
            ic->stream_groups[0]->params.tile_grid->offsets[1].idx = c.poke_idx;
        std::string desc;
        TileGridCrop crop{};
        // The arguments 2 and 0 are the file and group index, and they come back in the labels:
        // [2:g:0:1] is the second tile and [2:g:0] the finished picture.
        EXPECT_EQ(tile_grid_description(2, 0, ic->stream_groups[0], &desc, &crop), c.ret);
        if (c.ret == 0) {
            EXPECT_EQ(desc, c.desc);
            EXPECT_EQ(crop.top, c.crop.top);
            EXPECT_EQ(crop.bottom, c.crop.bottom);
            EXPECT_EQ(crop.left, c.crop.left);
            EXPECT_EQ(crop.right, c.crop.right);
        }
        tqformat_close_input(&ic);
    }
}

TEST_F(DemuxOpen, StreamGroupsGetRecords)
{
    const std::string file = "tqtest 1\n"
                             "stream type=video codec=tqtestvideo tb=1/1000 width=64 height=48 format=gray\n"
                             "stream type=video codec=tqtestvideo tb=1/1000 width=64 height=48 format=gray\n"
                             "group type=tref streams=0,1\n";
    ASSERT_EQ(ifile_open(&o, write("g.tqt", file).c_str(), sch), 0) << log.all();
    ASSERT_EQ(last()->nb_stream_groups, 1);
    EXPECT_STREQ(last()->stream_groups[0]->log_name, "istg#0:0/TREF");
}

// One row of the attachment test. The expected log text must occur in exactly one captured line.
struct AttachmentCase {
    const char *name;
    const char *tag;       // the stream's filename tag, or null
    const char *given;     // -dump_attachment value
    bool existing;         // the target exists already; -n refuses
    int ret;
    const char *written;   // the file that must hold the data, or null
    const char *log;
};

TEST_F(DemuxOpen, AttachmentDumpChecksNamesFromTheFile)
{
    AttachmentCase cases[] = {
        {"tag name is used", "font-1.ttf", "", false, 0, "font-1.ttf", "Wrote attachment (3 bytes) to 'font-1.ttf'"},
        {"device name refused", "con.ttf", "", false, TQERROR(EINVAL), nullptr, "Filename con.ttf is unsafe"},
        {"path outside refused", "../up.ttf", "", false, TQERROR(EINVAL), nullptr, "Filename ../up.ttf is unsafe"},
        {"hidden name refused", ".hidden", "", false, TQERROR(EINVAL), nullptr, "is unsafe"},
        {"no tag", nullptr, "", false, TQERROR(EINVAL), nullptr, "No filename specified and no 'filename' tag"},
        {"user name is not checked", "con.ttf", "chosen.bin", false, 0, "chosen.bin", "Wrote attachment"},
        {"existing file is kept with -n", "font-2.ttf", "", true, OVERWRITE_REFUSED, nullptr, "already exists"},
    };
    // Attachments are written relative to the current folder, which belongs to the whole process.
    // It is saved here and restored in each turn before the results are checked.
    const auto cwd = std::filesystem::current_path();
    for (const AttachmentCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder for each case, so a file written by an earlier one can neither satisfy a
        // check nor trigger the overwrite refusal.
        std::filesystem::remove_all(dir / "att");
        std::filesystem::create_directories(dir / "att");
        std::filesystem::current_path(dir / "att");
        options_free(&o);
        file_options_reset(&o, nullptr);
        log.lines.clear();
        // The extradata is hex for the three bytes ABC, which is the content looked for in the
        // written file.
        std::string file = "tqtest 1\nstream type=attachment codec=ttf extradata=414243";
        // The slash of ../up.ttf is written as %2F in the text file, and the log shows the decoded
        // name.
        if (c.tag)
            file += std::string(" tag:filename=") + (c.tag[0] == '.' && c.tag[1] == '.' ? "..%2Fup.ttf" : c.tag);
        file += "\n";
        if (c.existing)
            std::ofstream("font-2.ttf") << "old";
        transcode_settings.overwrite_no = c.existing;
        opt("dump_attachment:t", c.given);
        const int ret = ifile_open(&o, write("att.tqt", file).c_str(), sch);
        // No ASSERT stands between changing the setting and the folder and restoring them, so a
        // failing open cannot leave either changed for the next case.
        transcode_settings.overwrite_no = 0;
        std::filesystem::current_path(cwd);
        EXPECT_EQ(ret, c.ret) << log.all();
        EXPECT_EQ(log.count(c.log), 1) << log.all();
        if (c.written) {
            std::ifstream in(dir / "att" / c.written, std::ios::binary);
            std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(data, "ABC");
        }
        // This is where ../up.ttf would land when resolved from the att folder.
        EXPECT_FALSE(std::filesystem::exists(dir / "up.ttf"));
        if (c.existing) {
            std::ifstream in(dir / "att" / "font-2.ttf");
            std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(data, "old");
        }
    }
}

}  // namespace
