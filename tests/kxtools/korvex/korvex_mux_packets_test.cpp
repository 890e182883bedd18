// The muxer's packet path: timestamp repair, the stream-copy rules, the latency text and
// muxer_write_packet into a real tqtest file.
#include <gtest/gtest.h>

#include <string>

#include "korvex_mux_fixture.h"
#include "tqutil/error.h"
#include "tqutil/mathematics.h"

namespace {

// Tests the muxer's packet path from the inside out: mux_fix_timestamps on single packets,
// mux_streamcopy_filter on an output built by hand, then write_packet into a tqtest file that is
// read back as text. The first two run from tables whose packet times are in MS. File tests that
// check written lines go through open_and_write_header, write_packet and output_file_write_trailer
// in that order before reading. The log callback and runtime_settings.abort_on are shared by the
// whole process, so tests that change them put them back.
constexpr TQRational MS = {1, 1000};

// The field last is the dts of the previous packet, or NO_TIMESTAMP before the first one, and the
// call updates it. With xerror set, a dts that goes back returns an error and last keeps its old
// value, so that row expects 12.
struct DtsCase {
    const char *name;
    int media_type;
    int format_flags;
    int xerror;
    int64_t last, pts, dts;
    int expect_ret;
    int64_t expect_pts, expect_dts, expect_last;
    const char *expect_log;  // substring, or "" for no warning-level output
    int expect_level;        // the level of the non-monotonic line, or -1
};

// In a strict format the lowest dts allowed is last+1. With last 12 and dts 10, dts becomes 13 and
// pts 20 stays, being high enough; with last 10 and both at 9, both rise to 11. A dts above pts is
// replaced by the median of pts, dts and last+1: for 5, 7 and 4 that is 5. For audio, a gap of two
// to the allowed value is logged at debug level only, while the last row, 11 short, gets a
// warning.
const DtsCase dts_cases[] = {
    {"behind last: raised to last+1", TQMEDIA_TYPE_VIDEO, 0, 0, 12, 20, 10, 0, 20, 13, 13,
     "Non-monotonic DTS; previous: 12, current: 10; changing to 13.", LOG_LEVEL_WARNING},
    {"behind last with -xerror", TQMEDIA_TYPE_VIDEO, 0, 1, 12, 20, 10, TQERROR(EINVAL), 20, 10, 12,
     "Non-monotonic DTS; previous: 12, current: 10; ", LOG_LEVEL_ERROR},
    {"dts above pts: median", TQMEDIA_TYPE_VIDEO, 0, 0, 3, 5, 7, 0, 5, 5, 5,
     "Invalid DTS: 7 PTS: 5, replacing by guess", -1},
    {"audio two below: debug level", TQMEDIA_TYPE_AUDIO, 0, 0, 10, 9, 9, 0, 11, 11, 11, "changing to 11", LOG_LEVEL_DEBUG},
    {"video two below: warning", TQMEDIA_TYPE_VIDEO, 0, 0, 10, 9, 9, 0, 11, 11, 11, "changing to 11", LOG_LEVEL_WARNING},
    {"non-strict format allows equal", TQMEDIA_TYPE_VIDEO, TQFMT_TS_NONSTRICT, 0, 10, 10, 10, 0, 10, 10, 10, "", -1},
    {"non-strict format: M is last", TQMEDIA_TYPE_VIDEO, TQFMT_TS_NONSTRICT, 0, 10, 12, 8, 0, 12, 10, 10,
     "changing to 10", LOG_LEVEL_WARNING},
    {"no-timestamps format: only last", TQMEDIA_TYPE_VIDEO, TQFMT_NOTIMESTAMPS, 1, 12, 5, 10, 0, 5, 10, 10, "", -1},
    {"data streams are not checked", TQMEDIA_TYPE_DATA, 0, 1, 12, 10, 10, 0, 10, 10, 10, "", -1},
    {"first packet", TQMEDIA_TYPE_VIDEO, 0, 0, NO_TIMESTAMP, 4, 2, 0, 4, 2, 2, "", -1},
    {"first packet with dts above pts", TQMEDIA_TYPE_VIDEO, 0, 0, NO_TIMESTAMP, 4, 6, 0, 4, 4, 4, "Invalid DTS", -1},
    {"pts below old dts is kept", TQMEDIA_TYPE_AUDIO, 0, 0, 20, NO_TIMESTAMP, 10, 0, NO_TIMESTAMP, 21, 21,
     "changing to 21", LOG_LEVEL_WARNING},
};

// A global, because the log callback is a plain function that cannot capture a local variable.
int last_level;
void level_callback(void *, int level, const char *fmt, va_list)
{
    // Only the format string is searched, so the arguments need no expanding. Rows that log just
    // "Invalid DTS" therefore leave the level at -1.
    if (strstr(fmt, "Non-monotonic"))
        last_level = level;
}

TEST(MuxTimestamps, RepairTable)
{
    for (const DtsCase &c : dts_cases) {
        // Each row is run on two equal packets, since the capture supplies the text and
        // level_callback the level.
        TQPacket *pkt = make_packet(c.pts, c.dts, MS, 1);
        int64_t last = c.last;
        DtsRepairInput in{c.media_type, c.format_flags, c.xerror};
        std::string log;
        {
            // The inner block ends this capture before level_callback is installed for the second
            // run.
            MuxLogCapture cap;
            EXPECT_EQ(mux_fix_timestamps(nullptr, &in, &last, pkt), c.expect_ret) << c.name;
            log = cap.str();
        }
        last_level = -1;
        tq_log_set_callback(level_callback);
        // The second run needs its own copy of the start value, as the first call has already
        // changed last.
        int64_t last2 = c.last;
        TQPacket *again = make_packet(c.pts, c.dts, MS, 1);
        mux_fix_timestamps(nullptr, &in, &last2, again);
        // The default callback goes back before any check, so later messages do not reach
        // level_callback.
        tq_log_set_callback(tq_log_default_callback);
        tq_packet_free(&again);

        // A failed repair is judged by its return value and by last, which is compared for every
        // row.
        if (c.expect_ret == 0) {
            EXPECT_EQ(pkt->pts, c.expect_pts) << c.name;
            EXPECT_EQ(pkt->dts, c.expect_dts) << c.name;
        }
        EXPECT_EQ(last, c.expect_last) << c.name;
        if (*c.expect_log)
            EXPECT_NE(log.find(c.expect_log), std::string::npos) << c.name << ": " << log;
        else
            EXPECT_EQ(log, "") << c.name;
        EXPECT_EQ(last_level, c.expect_level) << c.name;
        tq_packet_free(&pkt);
    }
}

// Packet times are in milliseconds but the estimate is in microseconds. The expected times count
// only for STREAMCOPY_WRITE; for dropped or ending packets the zeros are fillers.
struct CopyPacket {
    int64_t pts, dts, estimate_us;  // estimate NO_TIMESTAMP: no private data
    int key;
    StreamCopyVerdict expect;
    int64_t expect_pts, expect_dts;
};

// The packets of one case go through the same stream in order, so state carries over: in the first
// case the packet at 80 has no key flag and is written only because the key packet at 40 started
// the copy.
struct CopyCase {
    const char *name;
    int type;
    int64_t start_time, recording_time, copy_start_time;
    int copyinkf, copypriorss;
    std::vector<CopyPacket> packets;
};

// Start, length and copy start are in microseconds, so 1000000 is 1000 in packet time. With that
// start, pts 1040 and dts 1000 become 40 and 0, while for audio 1050 and 1020 both become 20. A
// length of 5000000 ends the copy at 1000+5000: 5999 is written as 4999 and 6000 already ends it.
// With -copypriorss 0 a packet exactly at the copy start, 100, is kept.
const CopyCase copy_cases[] = {
    {"starts at the first key packet", TQMEDIA_TYPE_VIDEO, NO_TIMESTAMP, INT64_MAX, 0, 0, -1,
     {{0, 0, 0, 0, STREAMCOPY_DROP, 0, 0}, {40, 40, 40000, 1, STREAMCOPY_WRITE, 40, 40},
      {80, 80, 80000, 0, STREAMCOPY_WRITE, 80, 80}}},
    {"-copyinkf takes the first packet", TQMEDIA_TYPE_VIDEO, NO_TIMESTAMP, INT64_MAX, 0, 1, -1,
     {{0, 0, 0, 0, STREAMCOPY_WRITE, 0, 0}}},
    {"-copypriorss 0 drops before the copy start", TQMEDIA_TYPE_VIDEO, NO_TIMESTAMP, INT64_MAX, 100000, 0, 0,
     {{40, 40, 40000, 1, STREAMCOPY_DROP, 0, 0}, {100, 100, 100000, 1, STREAMCOPY_WRITE, 100, 100}}},
    {"-copypriorss 0 without pts uses the estimate", TQMEDIA_TYPE_VIDEO, NO_TIMESTAMP, INT64_MAX, 100000, 0, 0,
     {{NO_TIMESTAMP, 40, 40000, 1, STREAMCOPY_DROP, 0, 0},
      {NO_TIMESTAMP, 120, 120000, 1, STREAMCOPY_WRITE, NO_TIMESTAMP, 120}}},
    {"default -copypriorss keeps early packets", TQMEDIA_TYPE_VIDEO, NO_TIMESTAMP, INT64_MAX, 100000, 0, -1,
     {{40, 40, 40000, 1, STREAMCOPY_WRITE, 40, 40}}},
    {"-ss shifts by the start", TQMEDIA_TYPE_VIDEO, 1000000, INT64_MAX, 0, 0, -1,
     {{900, 900, 900000, 1, STREAMCOPY_DROP, 0, 0}, {1040, 1000, 1000000, 1, STREAMCOPY_WRITE, 40, 0}}},
    {"-ss on audio: pts follows dts", TQMEDIA_TYPE_AUDIO, 1000000, INT64_MAX, 0, 0, -1,
     {{1050, 1020, 1020000, 1, STREAMCOPY_WRITE, 20, 20}}},
    {"-t ends at start + t", TQMEDIA_TYPE_AUDIO, 1000000, 5000000, 0, 0, -1,
     {{5999, 5999, 5999000, 1, STREAMCOPY_WRITE, 4999, 4999}, {6000, 6000, 6000000, 1, STREAMCOPY_END, 0, 0}}},
    {"missing dts comes from the estimate", TQMEDIA_TYPE_VIDEO, NO_TIMESTAMP, INT64_MAX, 0, 0, -1,
     {{NO_TIMESTAMP, NO_TIMESTAMP, 80000, 1, STREAMCOPY_WRITE, NO_TIMESTAMP, 80}}},
    {"no estimate: no -t end", TQMEDIA_TYPE_VIDEO, NO_TIMESTAMP, 1000, 0, 0, -1,
     {{5000, 5000, NO_TIMESTAMP, 1, STREAMCOPY_WRITE, 5000, 5000}}},
};

TEST(MuxStreamCopy, StartAndDurationRules)
{
    for (const CopyCase &c : copy_cases) {
        // A new file and stream for each case, since whether the copy has started is remembered
        // between packets.
        OutputFile *of = output_file_new(0);
        OutputStream *ost = output_stream_new(of, c.type);
        of->start_time = c.start_time;
        of->recording_time = c.recording_time;
        ost->copy_start_time = c.copy_start_time;
        ost->copyinkf = c.copyinkf;
        ost->copypriorss = c.copypriorss;
        for (size_t i = 0; i < c.packets.size(); i++) {
            const CopyPacket &p = c.packets[i];
            TQPacket *pkt = make_packet(p.pts, p.dts, MS, 1, p.key ? TQ_PKT_FLAG_KEY : 0);
            // Leaving the estimate off is a case of its own: in the last row the limit is 1 ms,
            // yet the packet at 5000 is still written.
            if (p.estimate_us != NO_TIMESTAMP)
                set_dts_estimate(pkt, p.estimate_us);
            EXPECT_EQ(mux_streamcopy_filter(of, ost, pkt), p.expect) << c.name << " #" << i;
            if (p.expect == STREAMCOPY_WRITE) {
                EXPECT_EQ(pkt->pts, p.expect_pts) << c.name << " #" << i;
                EXPECT_EQ(pkt->dts, p.expect_dts) << c.name << " #" << i;
            }
            tq_packet_free(&pkt);
        }
        output_file_free(&of);
        EXPECT_EQ(of, nullptr);
    }
}

TEST(MuxLatency, ReportsSlowStepsAndMergesLabels)
{
    int64_t none[LATENCY_NB];
    for (int64_t &w : none)
        w = NO_TIMESTAMP;
    char buf[256];
    // The buffer is not initialised, so the comparison also proves that an empty, terminated
    // string is written when no step has a time.
    mux_latency_text(buf, sizeof(buf), none, 1000);
    EXPECT_STREQ(buf, "");

    // demux at 0, decoder in at 1 ms, decoder out at 9 ms, muxed at 10 ms: the 1 ms steps
    // are 10 %, the decoder step 80 % with equal labels, so it is named once.
    int64_t w[LATENCY_NB];
    for (int64_t &x : w)
        x = NO_TIMESTAMP;
    // Times are in microseconds, and the last argument of the call is the moment of muxing. Steps
    // left at NO_TIMESTAMP are skipped, so the time from decoder to muxer counts as one step.
    w[LATENCY_DEMUX] = 0;
    w[LATENCY_DEC_IN] = 1000;
    w[LATENCY_DEC_OUT] = 9000;
    mux_latency_text(buf, sizeof(buf), w, 10000);
    EXPECT_STREQ(buf, "total:10ms, demux-decode: 1ms/10%, decode 8ms/80%, decode-mux: 1ms/10%");

    // A step of at most 5 % is left out.
    w[LATENCY_DEC_OUT] = 9600;
    // The decoder step is now 8600 of 10000, or 86 %, and the final step 400, or 4 %, so it
    // vanishes from the text while the total stays at 10 ms.
    mux_latency_text(buf, sizeof(buf), w, 10000);
    EXPECT_STREQ(buf, "total:10ms, demux-decode: 1ms/10%, decode 8.6ms/86%");
}

// Lines of a tqtest file that describe packets.
std::vector<std::string> packet_lines(const std::string &path)
{
    std::vector<std::string> out;
    std::istringstream in(read_whole_file(path));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("packet ", 0) == 0)
            out.push_back(line);
    return out;
}

TEST(MuxWritePacket, RescalesRepairsCountsAndWrites)
{
    std::string path = temp_path("mux_write.tqt");
    // The stream's time base is 1/100 while the packets arrive in milliseconds, so every timestamp
    // has to be rescaled before it is repaired.
    MuxFixture fx("tqtest", path, {{TQMEDIA_TYPE_VIDEO, TQ_CODEC_ID_TQTESTVIDEO, {1, 100}}});
    ASSERT_EQ(fx.open_and_write_header(), 0);
    OutputStream *ost = fx.ost(0);
    // 0 ms, 20 ms, then a packet that goes back in time.
    const int64_t dts_ms[] = {0, 20, 10};
    for (int64_t d : dts_ms)
        ASSERT_EQ(write_packet(fx.of, ost, d, d, MS, 3), 0);
    // The repaired packet counts like the others: three packets of 3 bytes make 9.
    EXPECT_EQ(ost->packets_muxed.load(), 3);
    EXPECT_EQ(ost->bytes_muxed, 9);
    // In 1/100: 0, 2, then 1 raised past the last dts (to it, for a non-strict muxer).
    const int64_t raised = (fx.of->muxer_context->oformat->flags & TQFMT_TS_NONSTRICT) ? 2 : 3;
    EXPECT_EQ(ost->last_mux_dts, raised);
    ASSERT_EQ(output_file_write_trailer(fx.of), 0);
    EXPECT_GT(output_file_size(fx.of), 0);
    std::vector<std::string> lines = packet_lines(path);
    ASSERT_EQ(lines.size(), 3u);
    // The space after the number matters: without it "dts=2" would also match a value such as 20.
    EXPECT_NE(lines[1].find("dts=2 "), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("dts=" + std::to_string(raised) + " "), std::string::npos) << lines[2];
    unlink(path.c_str());
}

TEST(MuxWritePacket, CopiedAudioKeepsSamplePositions)
{
    // 1024-sample packets of 16-bit stereo at 44.1 kHz, timed in whole milliseconds (0,
    // 23, 46, 70, ...), into a 1/44100 stream: a plain rescale would write 1014, 2029, ...;
    // the running sample position gives exactly 1024 per packet.
    std::string path = temp_path("mux_audio.tqt");
    MuxFixture fx("tqtest", path, {{TQMEDIA_TYPE_AUDIO, TQ_CODEC_ID_PCM_S16LE, {1, 44100}, 44100, 2}});
    ASSERT_EQ(fx.open_and_write_header(), 0);
    OutputStream *ost = fx.ost(0);
    for (int i = 0; i < 8; i++) {
        // Rounding to milliseconds loses the sample position: packet 1 starts at 23.22 ms and
        // arrives as 23, which alone would give 1014 and not 1024.
        int64_t ms = tq_rescale_q(1024 * i, {1, 44100}, MS);
        // The size is 1024 samples times two channels times two bytes, so it agrees with the
        // duration the timestamps stand for.
        ASSERT_EQ(write_packet(fx.of, ost, ms, ms, MS, 1024 * 4), 0);
    }
    ASSERT_EQ(output_file_write_trailer(fx.of), 0);
    std::vector<std::string> lines = packet_lines(path);
    ASSERT_EQ(lines.size(), 8u);
    for (int i = 0; i < 8; i++)
        EXPECT_NE(lines[i].find(" dts=" + std::to_string(1024 * i) + " "), std::string::npos) << lines[i];
    unlink(path.c_str());
}

TEST(MuxWritePacket, SizeLimitEndsTheFile)
{
    std::string path = temp_path("mux_fs.tqt");
    MuxFixture fx("tqtest", path, {{TQMEDIA_TYPE_VIDEO, TQ_CODEC_ID_TQTESTVIDEO, {1, 1000}}});
    ASSERT_EQ(fx.open_and_write_header(), 0);
    fx.of->size_limit = 1;  // the header alone reaches it
    // Pushes the buffered header out before the limit is tested.
    tqio_flush(fx.of->muxer_context->pb);
    // Reaching the limit is reported as end of file, and the refused packet is not counted.
    EXPECT_EQ(write_packet(fx.of, fx.ost(0), 0, 0, MS, 3), ERRTAG_EOF);
    EXPECT_EQ(fx.ost(0)->packets_muxed.load(), 0);
    EXPECT_GE(output_file_size(fx.of), 1);
    unlink(path.c_str());
}

TEST(MuxWritePacket, StatsMuxPreLinePerPacket)
{
    std::string path = temp_path("mux_stats.tqt");
    std::string stats = temp_path("mux_stats.txt");
    {
        MuxFixture fx("tqtest", path, {{TQMEDIA_TYPE_VIDEO, TQ_CODEC_ID_TQTESTVIDEO, {1, 1000}}});
        // The format is attached to the stream before the header is written, so the first packet
        // already gets its line.
        ASSERT_EQ(stats_format_parse(fx.ost(0), &fx.ost(0)->stats_mux_pre, 0, stats.c_str(),
                                     "{fidx}:{sidx} n={n} dts={dts} size={size} {key}"),
                  0);
        ASSERT_EQ(fx.open_and_write_header(), 0);
        ASSERT_EQ(write_packet(fx.of, fx.ost(0), 0, 0, MS, 3), 0);
        // The final 0 clears the packet flags, so {key} prints N here, where the call above prints
        // K by default.
        ASSERT_EQ(write_packet(fx.of, fx.ost(0), 40, 40, MS, 5, 0), 0);
        ASSERT_EQ(output_file_write_trailer(fx.of), 0);
    }
    // The statistics file is closed before it is read, so that buffered lines are in it.
    stats_files_close();
    EXPECT_EQ(read_whole_file(stats), "0:0 n=0 dts=0 size=3 K\n0:0 n=1 dts=40 size=5 N\n");
    unlink(path.c_str());
    unlink(stats.c_str());
}

TEST(MuxTrailer, EmptyOutputRules)
{
    struct Case {
        const char *name;
        int write_header;
        int abort_on;
        int expect;
        const char *expect_log;
    };
    // An empty file is only a warning by default and the trailer still succeeds; the abort flags
    // turn the same state into an error, for the whole output or for a single stream. Without a
    // header the trailer is refused whatever the flags are.
    const Case cases[] = {
        {"no header", 0, 0, TQERROR(EINVAL), "Nothing was written into output file"},
        {"no packets: warning", 1, 0, 0, "Output file is empty, nothing was encoded\n"},
        {"no packets with -abort_on empty_output", 1, ABORT_ON_EMPTY_OUTPUT, TQERROR(EINVAL),
         "Output file is empty, nothing was encoded"},
        {"empty stream with -abort_on empty_output_stream", 1, ABORT_ON_EMPTY_OUTPUT_STREAM, TQERROR(EINVAL),
         "Empty output stream"},
    };
    for (const Case &c : cases) {
        std::string path = temp_path("mux_trailer.tqt");
        MuxFixture fx("tqtest", path, {{TQMEDIA_TYPE_VIDEO, TQ_CODEC_ID_TQTESTVIDEO, {1, 1000}}});
        if (c.write_header) {
            ASSERT_EQ(fx.open_and_write_header(), 0) << c.name;
        }
        // This setting is global, so it is set after the header is written and cleared at the end
        // of the row.
        runtime_settings.abort_on = c.abort_on;
        MuxLogCapture cap;
        EXPECT_EQ(output_file_write_trailer(fx.of), c.expect) << c.name;
        EXPECT_NE(cap.str().find(c.expect_log), std::string::npos) << c.name << ": " << cap.str();
        runtime_settings.abort_on = 0;
        unlink(path.c_str());
    }
}

TEST(MuxTrailer, FinalSizesLine)
{
    std::string path = temp_path("mux_sizes.tqt");
    MuxFixture fx("tqtest", path,
                  {{TQMEDIA_TYPE_VIDEO, TQ_CODEC_ID_TQTESTVIDEO, {1, 1000}},
                   {TQMEDIA_TYPE_AUDIO, TQ_CODEC_ID_TQTESTAUDIO, {1, 1000}, 48000, 1}});
    ASSERT_EQ(fx.open_and_write_header(), 0);
    ASSERT_EQ(write_packet(fx.of, fx.ost(0), 0, 0, MS, 2048), 0);
    ASSERT_EQ(write_packet(fx.of, fx.ost(1), 0, 0, MS, 1024), 0);
    // The capture starts after the packets are written, so it holds only what the trailer logs.
    MuxLogCapture cap;
    ASSERT_EQ(output_file_write_trailer(fx.of), 0);
    // Sizes are grouped by media type and given in KiB: 2048 bytes of video make 2 and 1024 bytes
    // of audio make 1. The overhead figure depends on the container text, so only its label is
    // compared.
    EXPECT_NE(cap.str().find("video:2KiB audio:1KiB subtitle:0KiB other streams:0KiB global headers:0KiB "
                             "muxing overhead: "),
              std::string::npos)
        << cap.str();
    // The overhead must come out as a number, so the word "unknown" may not appear anywhere in the
    // text.
    EXPECT_EQ(cap.str().find("unknown"), std::string::npos) << cap.str();
    unlink(path.c_str());
}

TEST(MuxSdp, NoRtpOutputIsAnError)
{
    MuxLogCapture cap;
    // Without an RTP output there is nothing to describe, and the call must fail with a message
    // instead of returning success.
    EXPECT_EQ(sdp_print(nullptr, nullptr), TQERROR(EINVAL));
    EXPECT_NE(cap.str().find("No output streams in the SDP."), std::string::npos);
}

} // namespace
