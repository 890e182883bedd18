// Statistics writers: the format parser, the values of every directive, and vstats lines.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "korvex/korvex_enc.h"
#include "korvex_mux_fixture.h"
#include "korvex/korvex_stats.h"
#include "tqcodec/tqcodec.h"
#include "tqutil/error.h"
#include "tqutil/frame.h"

namespace {

// Checks statistics output in three steps: parsing a format string into one of a stream's formats,
// writing lines through it, and laying out a vstats line in a plain buffer. The format tests build
// a fixture, parse, set encoder counters where a directive needs them, and write. They then close
// the stats files and compare the whole file with a literal. Open stats files are state that lives
// outside the fixture and is shared by path, so the destructor closes them and deletes the file
// before the next test starts.
struct StatsFixture {
    // File number 2 differs from both stream indexes, 0 and 1, so a line that swaps file and
    // stream cannot pass.
    OutputFile *of = output_file_new(2);
    OutputStream *ost = output_stream_new(of, TQMEDIA_TYPE_AUDIO);
    std::string path = temp_path("stats_format.txt");
    StatsFixture() { output_stream_new(of, TQMEDIA_TYPE_AUDIO); }
    ~StatsFixture()
    {
        output_file_free(&of);
        // Some tests have already closed the files by now, so a second close has to be harmless.
        // It is still needed for tests that return early or never close.
        stats_files_close();
        unlink(path.c_str());
    }
    OutputStream *second() { return of->streams[1]; }
    // The counters the directives read live in the stream's encoder.
    Encoder *encoder(OutputStream *o)
    {
        // The encoder is made on the first request and reused afterwards, so a counter set through
        // one call is still there when a line is written.
        if (!o->enc) {
            EXPECT_EQ(encoder_alloc(&o->enc, tqcodec_find_encoder_by_name("pcm_s16le"), nullptr, 0, o), 0);
        }
        return o->enc;
    }
};

struct ParseCase {
    const char *format;
    int frames;
    int expect;
    const char *expect_log;  // a part of what is logged; "": nothing is
};

const ParseCase parse_cases[] = {
    {"{fidx", 0, TQERROR(EINVAL), "Missing closing brace in: {fidx\n"},
    {"a {} b", 0, TQERROR(EINVAL), "Empty formatting directive in: a {} b\n"},
    {"{frame}", 0, TQERROR(EINVAL), "Invalid format directive: frame\n"},
    {"{size}", 1, TQERROR(EINVAL), "Format directive 'size' may only be used post-encoding\n"},
    {"{samp}", 0, TQERROR(EINVAL), "Format directive 'samp' may only be used pre-encoding\n"},
    {"{key}", 1, TQERROR(EINVAL), "may only be used post-encoding"},
    {"{ni}", 0, 0,
     "Format directive 'ni' is unavailable, because this output stream has no associated input stream\n"},
    {"{sn} {samp}", 1, 0, ""},
};

TEST(StatsFormatParse, ErrorsAndRestrictions)
{
    for (const ParseCase &c : parse_cases) {
        // A fresh fixture and log capture for each row keep one format's components and messages
        // out of the next row's checks.
        StatsFixture fx;
        MuxLogCapture cap;
        EXPECT_EQ(stats_format_parse(fx.ost, &fx.ost->stats_enc_post, c.frames, fx.path.c_str(), c.format), c.expect)
            << c.format;
        EXPECT_TRUE(logged_as_expected(cap, c.expect_log)) << c.format;
        // A failed parse has to leave the format empty, with neither an open file nor the
        // components read before the error, as in "a {} b", where literal text comes first.
        if (c.expect < 0) {
            EXPECT_EQ(fx.ost->stats_enc_post.file, nullptr) << c.format;
            EXPECT_EQ(fx.ost->stats_enc_post.nb_components, 0) << c.format;
        }
    }
}

TEST(StatsFormatParse, UnopenablePathFails)
{
    StatsFixture fx;
    MuxLogCapture cap;
    // The format is null here, and the call still has to get as far as opening the file, because
    // the log is searched for the open error.
    EXPECT_LT(stats_format_parse(fx.ost, &fx.ost->stats_mux_pre, 0, "/nonexistent-dir/x/stats.txt", nullptr), 0);
    EXPECT_NE(cap.str().find("Error opening stats file '/nonexistent-dir/x/stats.txt'"), std::string::npos);
}

// Writes one line for the second stream and returns the file's text. The text is read before the
// fixture's destructor deletes the file. Checks are EXPECT because gtest's ASSERT macros need a
// function that returns void.
std::string write_packet_line(const char *format, TQPacket *pkt, uint64_t n, uint64_t bytes_encoded = 0)
{
    StatsFixture fx;
    OutputStream *ost = fx.second();
    fx.encoder(ost)->bytes_encoded = bytes_encoded;
    EXPECT_EQ(stats_format_parse(ost, &ost->stats_enc_post, 0, fx.path.c_str(), format), 0) << format;
    EXPECT_EQ(stats_line_write(ost, &ost->stats_enc_post, nullptr, pkt, n), 0) << format;
    stats_files_close();
    return read_whole_file(fx.path);
}

TEST(StatsLine, PacketDirectives)
{
    // The fixture adds file 2 and stream 1, and the loop passes 7 as the line number. The default
    // format therefore gives "2 1 7 2.5", where 2500 ticks of 1/1000 s make 2.5.
    struct Case {
        const char *format;
        int64_t pts, dts, duration;
        TQRational tb;
        int size, flags;
        int with_private;
        uint64_t bytes_encoded;
        const char *expect;
    };
    const Case cases[] = {
        {STATS_DEFAULT_FORMAT, 2500, 2500, 0, {1, 1000}, 4, 1, 0, 0, "2 1 7 2.5\n"},
        {"\\{literal\\} {pts}\\", 10, 10, 0, {1, 1000}, 4, 1, 0, 0, "{literal} 10\\\n"},
        {"{tb} {dts} {dt} {size} {key}", 20, 10, 0, {1, 100}, 4, 0, 0, 0, "1/100 10 0.1 4 N\n"},
        {"{br}", 0, 0, 2, {1, 10}, 100, 1, 0, 0, "4000\n"},      // 800 bits over 0.2 s
        {"{br}", 0, 0, 0, {1, 10}, 100, 1, 0, 0, "8000\n"},      // a zero duration counts as 1
        {"{abr}", 0, 0, 0, {1, 10}, 1, 1, 0, 500, "-1\n"},       // not positive dts
        {"{abr}", 0, 20, 0, {1, 10}, 1, 1, 0, 500, "2000\n"},    // 4000 bits over 2 s
        {"{ni} {tbi} {ptsi} {ti}", 0, 0, 0, {1, 10}, 1, 1, 0, 0,
         "18446744073709551615 0/1 9223372036854775807 inf\n"},
        {"{ni} {tbi} {ptsi} {ti}", 0, 0, 0, {1, 10}, 1, 1, 1, 0, "5 1/50 100 2\n"},
    };
    for (const Case &c : cases) {
        TQPacket *pkt = make_packet(c.pts, c.dts, c.tb, c.size, c.flags, c.duration);
        // Without this data the input directives print their "unknown" values, such as inf for
        // {ti}. With it, 100 ticks of 1/50 s make {ti} print 2.
        if (c.with_private) {
            FramePrivateData *fd = packet_private_data_writable(pkt);
            fd->decoder_frame_index = 5;
            fd->decoder_time_base = {1, 50};
            fd->decoder_pts = 100;
        }
        EXPECT_EQ(write_packet_line(c.format, pkt, 7, c.bytes_encoded), c.expect) << c.format;
        tq_packet_free(&pkt);
    }
}

TEST(StatsLine, FrameDirectives)
{
    StatsFixture fx;
    fx.encoder(fx.ost)->samples_encoded = 4096;
    // The 1 selects frame directives, without which {samp} is refused. The line expected below is
    // number 3, 48000/48000 = 1 s, 1024 samples in the frame and 4096 counted by the encoder.
    ASSERT_EQ(stats_format_parse(fx.ost, &fx.ost->stats_enc_pre, 1, fx.path.c_str(), "{n} {t} {samp} {sn}"), 0);
    TQFrame *frame = tq_frame_alloc();
    frame->pts = 48000;
    frame->time_base = {1, 48000};
    frame->nb_samples = 1024;
    ASSERT_EQ(stats_line_write(fx.ost, &fx.ost->stats_enc_pre, frame, nullptr, 3), 0);
    // With neither a frame nor a packet the write is refused, and the file check below shows that
    // it adds no partial line.
    EXPECT_EQ(stats_line_write(fx.ost, &fx.ost->stats_enc_pre, nullptr, nullptr, 3), TQERROR(EINVAL));
    tq_frame_free(&frame);
    stats_files_close();
    EXPECT_EQ(read_whole_file(fx.path), "3 1 1024 4096\n");
}

TEST(StatsFiles, SamePathSharesOneFile)
{
    StatsFixture fx;
    ASSERT_EQ(stats_format_parse(fx.ost, &fx.ost->stats_enc_post, 0, fx.path.c_str(), "a{sidx}"), 0);
    // The second parse of the same path must reuse the open file. Writes through both formats then
    // land in call order, giving a0, b1, a0.
    ASSERT_EQ(stats_format_parse(fx.second(), &fx.second()->stats_mux_pre, 0, fx.path.c_str(), "b{sidx}"), 0);
    EXPECT_EQ(fx.ost->stats_enc_post.file, fx.second()->stats_mux_pre.file);
    TQPacket *pkt = make_packet(0, 0, {1, 1}, 1);
    ASSERT_EQ(stats_line_write(fx.ost, &fx.ost->stats_enc_post, nullptr, pkt, 0), 0);
    ASSERT_EQ(stats_line_write(fx.second(), &fx.second()->stats_mux_pre, nullptr, pkt, 0), 0);
    ASSERT_EQ(stats_line_write(fx.ost, &fx.ost->stats_enc_post, nullptr, pkt, 1), 0);
    tq_packet_free(&pkt);
    stats_files_close();
    EXPECT_EQ(read_whole_file(fx.path), "a0\nb1\na0\n");
}

TEST(Vstats, LineForms)
{
    // One set of values is changed step by step through the test, so later checks still carry the
    // earlier settings, such as version 1 and quality -1.
    VstatsValues v{};
    v.version = 2;
    v.file_index = 0;
    v.stream_index = 1;
    v.frame_number = 7;
    // Quality is printed divided by 118, so this shows as 2.0.
    v.quality = 2 * 118;
    v.width = 16;
    v.height = 16;
    v.size = 1000;
    // The average rate covers these bytes without the current 1000: 2048 * 8 bits over 2 s is 8.2
    // kbits/s. The current rate is 1000 * 8 bits over 0.04 s, or 200 kbits/s.
    v.bytes_before = 2048;
    v.dts_seconds = 2.0;
    v.codec_tb_seconds = 0.04;
    v.pict_type = 'I';
    char buf[512];
    vstats_format_line(buf, sizeof(buf), &v);
    EXPECT_STREQ(buf, "out=  0 st=  1 frame=     7 q= 2.0 f_size=   1000 s_size=        2KiB time= 2.000 "
                      "br=   200.0kbits/s avg_br=     8.2kbits/s type= I\n");

    v.version = 1;
    // A negative quality is printed as -1.0, not divided by 118. Version 1 also drops the "out="
    // and "st=" fields, so the line starts at "frame=".
    v.quality = -1;
    v.dts_seconds = 0;  // the time never goes below 10 ms
    vstats_format_line(buf, sizeof(buf), &v);
    EXPECT_EQ(strncmp(buf, "frame=     7 q= -1.0 f_size=", 28), 0) << buf;
    EXPECT_NE(strstr(buf, "time= 0.010 "), nullptr) << buf;

    // PSNR only with the flag and an error sum that makes 0 <= e <= 1.
    v.psnr_flag = 1;
    v.nb_error = 1;
    // The error sum is divided by width * height * 255 * 255, and the result is -10 * log10(e).
    v.error0 = 16 * 16 * 255 * 255 / 100;  // e = 0.01 → 20 dB
    vstats_format_line(buf, sizeof(buf), &v);
    EXPECT_NE(strstr(buf, "PSNR=  20.00 "), nullptr) << buf;
    v.error0 = 16ull * 16 * 255 * 255 * 2;  // e = 2
    vstats_format_line(buf, sizeof(buf), &v);
    EXPECT_EQ(strstr(buf, "PSNR="), nullptr) << buf;
}

} // namespace
