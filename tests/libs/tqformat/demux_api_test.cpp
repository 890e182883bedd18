/*
 * Exercises the public demuxing calls, from opening an input and its failures to stream choice,
 * stream specifiers, discarding, rate guesses, dumping and input that cannot seek. Many cases read
 * the text script in kStreams through the tqtest demuxer, so the stream indexes they expect are
 * positions in that script. The log level and log callback are global, so the tests that change
 * them set them back before they end.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "format_test_support.h"
#include "tqcodec/codec.h"
#include "tqutil/error.h"
#include "tqutil/media_names.h"
#include "tqutil/opt.h"

namespace {

// By index: 0 is an attached picture, 1 the real video, 2 stereo audio for the hearing impaired, 3
// French mono audio and 4 a data stream. Program 5 holds streams 1 and 3, the tile group streams 0
// and 1. A full read gives seven packets: the six listed and the attached picture. Adding or
// moving a stream changes the expected values in many tests below.
const char kStreams[] =
    "tqtest 1\n"
    "stream type=video codec=tqtestvideo tb=1/90000 disposition=attached_pic width=2 height=2 format=gray "
    "attached_pic=aa\n"
    "stream type=video codec=tqtestvideo tb=1/25 id=0x100 width=8 height=8 format=yuv420p tag:language=eng\n"
    "stream type=audio codec=tqtestaudio tb=1/48000 id=0x101 sample_rate=48000 ch_layout=stereo format=s16 "
    "disposition=default+hearing_impaired\n"
    "stream type=audio codec=tqtestaudio tb=1/48000 id=0x102 sample_rate=48000 ch_layout=mono format=s16 "
    "disposition=default tag:language=fra\n"
    "stream type=data codec_id=106499 tb=1/1000\n"
    "program id=5 streams=1,3\n"
    "group type=tile_grid id=7 streams=0,1 tiles=0:0:0,1:2:0 coded_width=10 coded_height=8 width=10 height=8\n"
    "packet stream=1 pts=0 dts=0 duration=1 flags=K data=00\n"
    "packet stream=2 pts=0 dts=0 duration=1024 flags=K data=01\n"
    "packet stream=1 pts=1 dts=1 duration=1 flags=K data=02\n"
    "packet stream=3 pts=0 dts=0 duration=1024 flags=K data=03\n"
    "packet stream=1 pts=2 dts=2 duration=1 flags=_ data=04\n"
    "packet stream=1 pts=3 dts=3 duration=1 flags=K data=05\n";

// Taken by capture_log for each append. The dump test clears and reads captured without it, which
// works because it does so before its callback is set and after it is removed.
std::mutex log_lock;
std::string captured;

void capture_log(void *, int level, const char *fmt, va_list vl)
{
    // Larger level numbers are more verbose, so this keeps messages at info level and the more
    // severe ones.
    if (level > LOG_LEVEL_INFO)
        return;
    std::string line(1024, '\0');
    int n = vsnprintf(line.data(), line.size(), fmt, vl);
    // vsnprintf returns the length the whole message needs, which can be more than the buffer, or
    // a negative value on error. The result is cut to at most 1023 characters, without the
    // terminating zero.
    line.resize(n < 0 ? 0 : std::min<size_t>(n, line.size() - 1));
    std::lock_guard<std::mutex> g(log_lock);
    captured += line;
}

// A nonzero answer asks for the blocking call to be given up, so with this callback an open ends
// with ERRTAG_EXIT.
int always_interrupt(void *) { return 1; }

} // namespace

TEST(DemuxApi, OpenRemovesExactlyTheOptionsItUsed)
{
    TQDictionary *opts = nullptr;
    tq_dict_set(&opts, "sample_rate", "8000", 0);        // private option of the raw PCM demuxer
    tq_dict_set(&opts, "ch_layout", "stereo", 0);
    tq_dict_set(&opts, "probesize", "4096", 0);          // generic container option
    tq_dict_set(&opts, "scan_all_pmts", "1", 0);         // accepted by every format
    tq_dict_set(&opts, "no_such_option", "1", 0);
    MemInput in(std::string(4000, '\0'), "s16le", &opts);
    ASSERT_EQ(in.open_ret, 0);
    // Options that were used are taken out of the dictionary, so what is left tells the caller
    // which names nobody knew. The caller still owns the rest and frees it.
    ASSERT_EQ(tq_dict_count(opts), 1);
    EXPECT_NE(tq_dict_get(opts, "no_such_option", nullptr, 0), nullptr);
    tq_dict_free(&opts);
    const TQCodecParameters *par = in.ctx->streams[0]->codecpar;
    EXPECT_EQ(par->sample_rate, 8000);
    EXPECT_EQ(par->ch_layout.nb_channels, 2);
    EXPECT_EQ(in.ctx->probesize, 4096);
    // 4000 bytes at 2 channels of 2 bytes each make 1000 sample frames. This holds only if
    // ch_layout reached the demuxer.
    EXPECT_EQ(in.ctx->streams[0]->duration, 1000);
}

TEST(DemuxApi, OpenFailuresAreCleanAndTagged)
{
    tq_log_set_level(LOG_LEVEL_QUIET);
    TQFormatContext *s = nullptr;
    EXPECT_EQ(tqformat_open_input(&s, "nosuch://host/file", nullptr, nullptr), ERRTAG_PROTOCOL_NOT_FOUND);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(tqformat_open_input(&s, "/nonexistent/dir/file.wav", nullptr, nullptr), TQERROR(ENOENT));
    std::string path = temp_path("interrupt.tqt");
    write_file(path, kStreams);
    // Here the caller allocates the context, since the callback has to be in place before the open
    // starts. The failed open leaves s null, so there is nothing to close afterwards.
    s = tqformat_alloc_context();
    s->interrupt_callback = {always_interrupt, nullptr};
    EXPECT_EQ(tqformat_open_input(&s, path.c_str(), nullptr, nullptr), ERRTAG_EXIT);
    EXPECT_EQ(s, nullptr);
    // Content no demuxer knows.
    std::string junk = temp_path("junk.bin");
    // 3000 equal bytes give the probe plenty of data but no signature to match.
    write_file(junk, std::string(3000, '\x42'));
    EXPECT_LT(tqformat_open_input(&s, junk.c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(s, nullptr);
    // Opening a real file by path works and reads the same packets as from memory.
    ASSERT_EQ(tqformat_open_input(&s, path.c_str(), nullptr, nullptr), 0);
    EXPECT_STREQ(s->url, path.c_str());
    EXPECT_GT(tqio_size(s->pb), 0);
    // The six packet lines and the attached picture of stream 0.
    EXPECT_EQ(read_all(s).size(), 7u);
    tqformat_close_input(&s);
    EXPECT_EQ(s, nullptr);
    std::remove(path.c_str());
    std::remove(junk.c_str());
    tq_log_set_level(LOG_LEVEL_INFO);
}

TEST(DemuxApi, FindBestStream)
{
    MemInput in(kStreams, nullptr);
    ASSERT_EQ(in.open_ret, 0);
    TQFormatContext *s = in.ctx;
    // -1 in wanted or related means no preference. expect holds a stream index or a negative
    // error, as the function returns both in one int.
    struct Case {
        TQMediaType type;
        int wanted, related;
        int expect;
    };
    const Case cases[] = {
        {TQMEDIA_TYPE_VIDEO, -1, -1, 1},                           // not the attached picture
        {TQMEDIA_TYPE_AUDIO, -1, -1, 3},                           // default and not for the hearing impaired
        {TQMEDIA_TYPE_AUDIO, 2, -1, 2},                            // the wanted one
        {TQMEDIA_TYPE_AUDIO, 9, -1, ERRTAG_STREAM_NOT_FOUND},      // a wanted stream that does not exist
        {TQMEDIA_TYPE_VIDEO, 2, -1, ERRTAG_STREAM_NOT_FOUND},      // ... or is of another type
        {TQMEDIA_TYPE_SUBTITLE, -1, -1, ERRTAG_STREAM_NOT_FOUND},
        {TQMEDIA_TYPE_AUDIO, -1, 1, 3},                            // from the program of stream 1
    };
    for (const Case &c : cases)
        EXPECT_EQ(tq_find_best_stream(s, c.type, c.wanted, c.related, nullptr, 0), c.expect)
            << c.type << " " << c.wanted;
    const TQCodec *dec = nullptr;
    // The data stream exists but its codec has no decoder, which is reported differently from
    // having no such stream. It is asking for a decoder through dec that makes this matter.
    EXPECT_EQ(tq_find_best_stream(s, TQMEDIA_TYPE_DATA, -1, -1, &dec, 0), ERRTAG_DECODER_NOT_FOUND);
    EXPECT_EQ(tq_find_best_stream(s, TQMEDIA_TYPE_VIDEO, -1, -1, &dec, 0), 1);
    ASSERT_NE(dec, nullptr);
    EXPECT_EQ(dec->id, TQ_CODEC_ID_TQTESTVIDEO);
}

TEST(DemuxApi, FindBestStreamTakesAnAttachedPictureWhenItIsTheOnlyVideo)
{
    // An audio file with a cover: the picture is the video to show.
    MemInput in("tqtest 1\n"
                "stream type=audio codec=tqtestaudio tb=1/48000 sample_rate=48000 ch_layout=mono format=s16\n"
                "stream type=video codec=tqtestvideo tb=1/90000 disposition=attached_pic width=2 height=2 "
                "format=gray attached_pic=aa\n"
                "packet stream=0 pts=0 dts=0 duration=1024 flags=K data=01\n",
                nullptr);
    ASSERT_EQ(in.open_ret, 0);
    EXPECT_EQ(tq_find_best_stream(in.ctx, TQMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0), 1);
    // This script has no program, so naming a related stream must not stop the picture from being
    // found.
    EXPECT_EQ(tq_find_best_stream(in.ctx, TQMEDIA_TYPE_VIDEO, -1, 0, nullptr, 0), 1);
}

TEST(DemuxApi, StreamSpecifiers)
{
    MemInput in(kStreams, nullptr);
    ASSERT_EQ(in.open_ret, 0);
    TQFormatContext *s = in.ctx;
    struct Case {
        const char *spec;
        const char *matches;  // one character per stream, '1' for a match
    };
    // Capital V leaves out attached pictures, and a number after a type counts within that type,
    // so a:1 is stream 3. Numbers after a program or group count inside it: g:#7:v:1 is the second
    // video of the group with id 7, while g:0 picks the group by index. Stream ids may be hex or
    // decimal (258 is 0x102), and dispositions joined by + must all be set.
    const Case cases[] = {
        {"", "11111"},          {"v", "11000"},          {"V", "01000"},      {"a", "00110"},
        {"a:1", "00010"},       {"1", "01000"},          {"d", "00001"},      {"s", "00000"},
        {"p:5", "01010"},       {"p:5:a", "00010"},      {"p:5:a:0", "00010"}, {"p:6", "00000"},
        {"#0x101", "00100"},    {"i:258", "00010"},      {"m:language", "01010"}, {"m:language:fra", "00010"},
        {"disp:default", "00110"}, {"disp:default+hearing_impaired", "00100"}, {"g:0", "11000"},
        {"g:#7:v:1", "01000"},  {"u", "11111"},
    };
    for (const Case &c : cases) {
        std::string got;
        // A positive result is a match and 0 is none. A negative one, for a bad specifier, would
        // also show as '0' here, so the malformed ones are checked on their own below.
        for (unsigned i = 0; i < s->nb_streams; i++)
            got += tqformat_match_stream_specifier(s, s->streams[i], c.spec) > 0 ? '1' : '0';
        EXPECT_EQ(got, c.matches) << c.spec;
    }
    tq_log_set_level(LOG_LEVEL_QUIET);
    for (const char *bad : {"vv", "a:a", "p:1:#2", "disp:nosuch", "x"})
        EXPECT_LT(tqformat_match_stream_specifier(s, s->streams[0], bad), 0) << bad;
    tq_log_set_level(LOG_LEVEL_INFO);
}

TEST(DemuxApi, DiscardedStreamsAreNotRead)
{
    MemInput in(kStreams, nullptr);
    ASSERT_EQ(in.open_ret, 0);
    // Set by option name here and through the field for stream 3, so both ways are covered.
    ASSERT_EQ(tq_opt_set(in.ctx->streams[1], "discard", "all", 0), 0);
    EXPECT_EQ(in.ctx->streams[1]->discard, TQDISCARD_ALL);
    // The one packet of stream 3 is a key packet, so it still arrives; all five packets of stream
    // 1 are dropped.
    in.ctx->streams[3]->discard = TQDISCARD_NONKEY;
    auto pkts = read_all(in.ctx);
    for (const auto &p : pkts)
        EXPECT_NE(p.stream_index, 1);
    EXPECT_EQ(pkts.size(), 3u);  // attached picture, stream 2, stream 3 (key)
    EXPECT_TRUE(in.ctx->streams[2]->event_flags & TQSTREAM_EVENT_FLAG_NEW_PACKETS);
}

TEST(DemuxApi, FindStreamInfoGuessesRatesAndKeepsThePackets)
{
    // The script states no frame rate. Thirty packets 40 ticks apart at 1/1000 s must lead to 1000
    // / 40 = 25 frames per second. Each packet has 32 hex digits, the 16 bytes of a 4x4 gray
    // picture.
    std::string f = "tqtest 1\nstream type=video codec=tqtestvideo tb=1/1000 width=4 height=4 format=gray\n";
    for (int i = 0; i < 30; i++)
        f += "packet stream=0 pts=" + std::to_string(1000 + i * 40) + " dts=" + std::to_string(1000 + i * 40) +
             " duration=40 flags=K data=" + std::string(32, '0') + "\n";
    MemInput in(f, nullptr);
    ASSERT_EQ(in.open_ret, 0);
    // One dictionary for each stream, by index, so the array must be as long as the stream list.
    // Used options are removed from it just as in the open call.
    TQDictionary *per_stream[1] = {nullptr};
    tq_dict_set(&per_stream[0], "log_frames", "0", 0);   // a private option of the test decoder
    tq_dict_set(&per_stream[0], "not_a_codec_option", "1", 0);
    ASSERT_EQ(tqformat_find_stream_info(in.ctx, per_stream), 0);
    EXPECT_EQ(tq_dict_count(per_stream[0]), 1);
    EXPECT_NE(tq_dict_get(per_stream[0], "not_a_codec_option", nullptr, 0), nullptr);
    tq_dict_free(&per_stream[0]);
    TQStream *st = in.ctx->streams[0];
    EXPECT_EQ(st->avg_frame_rate.num, 25);
    EXPECT_EQ(st->avg_frame_rate.den, 1);
    EXPECT_EQ(st->r_frame_rate.num, 25);
    TQRational guess = tq_guess_frame_rate(in.ctx, st, nullptr);
    // Multiplied out, so the guess may come back with any denominator as long as it equals 25.
    EXPECT_EQ(guess.num * 1, 25 * guess.den);
    EXPECT_EQ(st->start_time, 1000);
    // The stream's start is in its own time base, the container's in microseconds: 1000 / 1000 s
    // is 1000000.
    EXPECT_EQ(in.ctx->start_time, 1000000);
    // The packets read ahead are not lost.
    auto pkts = read_all(in.ctx);
    ASSERT_EQ(pkts.size(), 30u);
    EXPECT_EQ(pkts[0].pts, 1000);
    EXPECT_EQ(pkts[29].pts, 1000 + 29 * 40);
}

TEST(DemuxApi, PlayPauseAnswerEnosysWithoutANetworkSource)
{
    MemInput in(kStreams, nullptr);
    ASSERT_EQ(in.open_ret, 0);
    EXPECT_EQ(tq_read_pause(in.ctx), TQERROR(ENOSYS));
    EXPECT_EQ(tq_read_play(in.ctx), TQERROR(ENOSYS));
    EXPECT_EQ(tqformat_seek_file(in.ctx, 0, 10, 5, 20, 0), TQERROR(EINVAL));  // ts below min
}

TEST(DemuxApi, SampleAspectRatioGuessPrefersTheStream)
{
    // Stream 0 has both ratios and its sar of 3/1 must win; stream 1 has just par_sar, so the
    // guess falls back to 2/1.
    MemInput in("tqtest 1\nstream codec=tqtestvideo width=4 height=4 format=gray par_sar=2/1 sar=3/1\n"
                "stream codec=tqtestvideo width=4 height=4 format=gray par_sar=2/1\n",
                nullptr);
    ASSERT_EQ(in.open_ret, 0);
    TQRational a = tq_guess_sample_aspect_ratio(in.ctx, in.ctx->streams[0], nullptr);
    TQRational b = tq_guess_sample_aspect_ratio(in.ctx, in.ctx->streams[1], nullptr);
    EXPECT_EQ(a.num, 3);
    EXPECT_EQ(b.num, 2);
}

TEST(DemuxApi, DumpDescribesStreamsProgramsAndGroups)
{
    MemInput in(kStreams, nullptr);
    ASSERT_EQ(in.open_ret, 0);
    // The string is global and would otherwise keep text from an earlier capture.
    captured.clear();
    tq_log_set_callback(capture_log);
    tq_dump_format(in.ctx, 0, "fixture.tqt", 0);
    // Put back before the checks, so nothing logged later ends up in captured.
    tq_log_set_callback(tq_log_default_callback);
    EXPECT_NE(captured.find("Input #0, tqtest, from 'fixture.tqt':"), std::string::npos) << captured;
    EXPECT_NE(captured.find("Program 5"), std::string::npos);
    EXPECT_NE(captured.find("Stream group #0:0[0x7]: Tile Grid"), std::string::npos);
    EXPECT_NE(captured.find("Stream #0:1[0x100](eng): Video: tqtestvideo"), std::string::npos) << captured;
    EXPECT_NE(captured.find("48000 Hz, stereo, s16"), std::string::npos);
    EXPECT_NE(captured.find("(attached pic)"), std::string::npos);
}

TEST(DemuxApi, ProbesAndReadsAnInputThatCannotSeek)
{
    // The probe's bytes must be read again from the start of a pipe.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string data = kStreams;
    // The whole script is written before anyone reads, so it has to fit in the pipe's buffer; a
    // much larger one would block here for good.
    ASSERT_EQ(write(fds[1], data.data(), data.size()), (ssize_t)data.size());
    // Closing the write end is what gives the reader an end of file; with it open, read_all would
    // wait for more data.
    close(fds[1]);
    std::string url = "fd:" + std::to_string(fds[0]);
    TQFormatContext *s = nullptr;
    ASSERT_EQ(tqformat_open_input(&s, url.c_str(), nullptr, nullptr), 0);
    EXPECT_STREQ(s->iformat->name, "tqtest");
    EXPECT_EQ(s->nb_streams, 5u);
    auto pkts = read_all(s);
    ASSERT_EQ(pkts.size(), 7u);
    // The data field is hex, so "05" on the last packet line is a single byte. Getting it shows
    // that the script was read to its end after the probe.
    EXPECT_EQ(pkts.back().data, "\x05");
    EXPECT_LT(tqformat_seek_file(s, 1, 0, 0, 0, 0), 0);  // no seeking on a pipe
    tqformat_close_input(&s);
    close(fds[0]);
}
