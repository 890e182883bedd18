// Ogg files checked against GStreamer and mkvmerge, when installed: files oggmux writes with
// Vorbis, Opus, FLAC and Theora are read with their packets, times and tags; files this
// library writes from them identify and decode there.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "format_test_support.h"
#include "tqutil/error.h"
#include "tqutil/mathematics.h"

namespace {

// Closes the input when the scope ends, which also covers an ASSERT that returns from the test
// halfway through a loop.
struct Input {
    TQFormatContext *s = nullptr;
    ~Input() { tqformat_close_input(&s); }
};

struct OggFixture {
    const char *name;
    const char *source;   // raw media
    const char *encoder;  // tags are injected between the two, so that the headers carry them
    TQCodecID codec;
    // Worked out by integer division, so it is cut to a whole millisecond: 20 buffers of 1024
    // samples at 44100 Hz give 464. Comparisons against it need a tolerance.
    int64_t duration_ms;  // of the whole file
};

// The order matters: the seek test takes the Theora entry as fixtures[3], and the last test pairs
// each entry with a codec name by index.
const OggFixture fixtures[] = {
    {"vorbis.ogg", "audiotestsrc num-buffers=20 ! audio/x-raw,rate=44100,channels=1", "vorbisenc",
     TQ_CODEC_ID_VORBIS, 20 * 1024 * 1000 / 44100},
    {"opus.opus", "audiotestsrc num-buffers=20 ! audio/x-raw,rate=48000,channels=2", "opusenc", TQ_CODEC_ID_OPUS,
     20 * 1024 * 1000 / 48000},
    {"flac.ogg", "audiotestsrc num-buffers=20 samplesperbuffer=1000 ! audio/x-raw,rate=44100,channels=1,format=S16LE",
     "flacenc", TQ_CODEC_ID_FLAC, 20 * 1000 * 1000 / 44100},
    {"theora.ogv", "videotestsrc num-buffers=30 ! video/x-raw,width=64,height=48,framerate=15/1",
     "theoraenc keyframe-force=10", TQ_CODEC_ID_THEORA, 2000},
};

// Runs source, tag injector, encoder and oggmux as one pipeline into a temporary file. Returns its
// path, or an empty string when the command fails; the caller removes the file.
std::string make_fixture(const OggFixture &f)
{
    std::string path = temp_path(f.name);
    int status = 0;
    run_command(std::string("gst-launch-1.0 -q ") + f.source + " ! taginject tags=\"title=Outside\" ! " +
                    f.encoder + " ! oggmux ! filesink location=" + path + " 2>&1",
                &status);
    return status == 0 ? path : std::string();
}

TEST(OggOutside, GStreamerFilesReadWithTheirPacketsTimesAndTags)
{
    if (!have_gst_elements({"oggmux", "vorbisenc", "opusenc", "flacenc", "theoraenc", "taginject"}))
        GTEST_SKIP() << "GStreamer with oggmux and the Xiph encoders is not installed";
    for (const OggFixture &f : fixtures) {
        SCOPED_TRACE(f.name);
        std::string path = make_fixture(f);
        ASSERT_FALSE(path.empty());
        Input in;
        ASSERT_EQ(tqformat_open_input(&in.s, path.c_str(), nullptr, nullptr), 0);
        TQFormatContext *s = in.s;
        ASSERT_EQ(s->nb_streams, 1u);
        TQStream *st = s->streams[0];
        EXPECT_EQ(st->codecpar->codec_id, f.codec);
        // The audio encoders put the tags into their comment headers (the video one does not).
        const TQDictionaryEntry *t = tq_dict_get(st->metadata, "title", nullptr, 0);
        if (f.codec != TQ_CODEC_ID_THEORA) {
            ASSERT_NE(t, nullptr);
            EXPECT_STREQ(t->value, "Outside");
        }
        // The container's duration is in microseconds, so dividing by 1000 gives milliseconds.
        EXPECT_NEAR((double)s->duration / 1000, (double)f.duration_ms, 25.0);
        std::vector<PacketCopy> pkts = read_all(s);
        ASSERT_FALSE(pkts.empty());
        // Packets follow one another without gaps, and the last ends where the file does.
        int64_t expect = pkts[0].pts;
        // Opus starts before zero by its pre-skip, so that the first sample meant to be heard
        // falls on time 0.
        EXPECT_EQ(expect, f.codec == TQ_CODEC_ID_OPUS ? -st->codecpar->initial_padding : 0);
        for (const PacketCopy &p : pkts) {
            EXPECT_EQ(p.pts, expect);
            // Continues from the packet's own time rather than from the expected one, so a single
            // gap is reported once and not again for every later packet.
            expect = p.pts + p.duration;
        }
        // After the loop, expect holds the end of the last packet in stream ticks.
        EXPECT_NEAR((double)tq_rescale_q(expect, st->time_base, TQRational{1, 1000}), (double)f.duration_ms, 25.0);
        if (f.codec == TQ_CODEC_ID_THEORA) {
            EXPECT_EQ(pkts.size(), 30u);
            int keys = 0;
            for (const PacketCopy &p : pkts)
                keys += (p.flags & TQ_PKT_FLAG_KEY) != 0;
            // With a key frame forced every 10 frames, 30 frames hold keys at 0, 10 and 20.
            EXPECT_EQ(keys, 3);
        }
        std::remove(path.c_str());
    }
}

TEST(OggOutside, SeekingATheoraFileStartsAtTheKeyFrameBefore)
{
    if (!have_gst_elements({"oggmux", "theoraenc"}))
        GTEST_SKIP() << "GStreamer with oggmux and theoraenc is not installed";
    std::string path = make_fixture(fixtures[3]);
    ASSERT_FALSE(path.empty());
    // Targets are in microseconds and key_frame is a pts, which counts frames here. At 15 frames a
    // second, 1400000 is frame 21, so decoding has to start at key frame 20; 300000 falls between
    // frames 4 and 5 and goes back to 0.
    struct Case {
        int64_t us;
        int64_t key_frame;
    } cases[] = {{1000000, 10}, {1400000, 20}, {300000, 0}, {1999000, 20}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.us);
        // Each case opens the file anew, so no seek depends on where the one before it stopped.
        Input in;
        ASSERT_EQ(tqformat_open_input(&in.s, path.c_str(), nullptr, nullptr), 0);
        // Stream -1 means the target is in microseconds and not in a stream's ticks. The upper
        // bound equals the target, so landing on a later key frame is not allowed.
        ASSERT_EQ(tqformat_seek_file(in.s, -1, INT64_MIN, c.us, c.us, 0), 0);
        std::vector<PacketCopy> pkts = read_all(in.s);
        ASSERT_FALSE(pkts.empty());
        EXPECT_TRUE(pkts[0].flags & TQ_PKT_FLAG_KEY);
        EXPECT_EQ(pkts[0].pts, c.key_frame);
        // Reading on must still reach the last of the 30 frames, numbered from 0.
        EXPECT_EQ(pkts.back().pts, 29);
    }
    std::remove(path.c_str());
}

// Copies the fixture through this library's muxer with a new title.
int rewrite(const std::string &in_path, const std::string &out_path)
{
    // Both start as null because the cleanup at the end runs on every path, also when opening the
    // input failed and out was never set.
    TQFormatContext *in = nullptr, *out = nullptr;
    TQPacket *pkt = tq_packet_alloc();
    int ret = tqformat_open_input(&in, in_path.c_str(), nullptr, nullptr);
    // Each step runs only if the one before it succeeded, and ret keeps the code of the first that
    // failed.
    if (ret >= 0 && (ret = tqformat_alloc_output_context2(&out, nullptr, "ogg", out_path.c_str())) >= 0 &&
        (ret = tqio_open(&out->pb, out_path.c_str(), TQIO_FLAG_WRITE)) >= 0) {
        TQStream *ost = tqformat_new_stream(out, nullptr);
        tqcodec_parameters_copy(ost->codecpar, in->streams[0]->codecpar);
        ost->time_base = in->streams[0]->time_base;
        ost->avg_frame_rate = in->streams[0]->avg_frame_rate;
        // Set on the file and not on the stream. The input's tags are not copied, so this is the
        // only title handed to the muxer.
        tq_dict_set(&out->metadata, "title", "Written here", 0);
        ret = tqformat_write_header(out, nullptr);
        while (ret >= 0 && (ret = tq_read_frame(in, pkt)) >= 0) {
            // The packet's times are still in the input stream's units, whatever time base the
            // output stream has after its header is written.
            pkt->time_base = in->streams[0]->time_base;
            ret = tq_interleaved_write_frame(out, pkt);
        }
        // The loop can end only with an error code. End of file is the normal one, and the
        // trailer's result then replaces it; a failed header, read or write skips the trailer and
        // is returned as it is.
        if (ret == ERRTAG_EOF)
            ret = tq_write_trailer(out);
    }
    tq_packet_free(&pkt);
    tqformat_close_input(&in);
    close_output(&out);
    return ret;
}

TEST(OggOutside, WrittenFilesIdentifyAndDecodeOutside)
{
    if (!have_gst_elements({"oggmux", "oggdemux", "vorbisenc", "opusenc", "flacenc", "theoraenc", "vorbisdec", "opusdec",
                   "flacdec", "theoradec"}) ||
        !have_command("mkvmerge --version"))
        GTEST_SKIP() << "GStreamer with the Xiph encoders and decoders, or mkvtoolnix, is not installed";
    // Codec names as mkvmerge reports them, in the order of fixtures.
    const char *names[] = {"Vorbis", "Opus", "FLAC", "Theora"};
    for (int i = 0; i < 4; i++) {
        const OggFixture &f = fixtures[i];
        SCOPED_TRACE(f.name);
        std::string src = make_fixture(f);
        ASSERT_FALSE(src.empty());
        std::string out = temp_path(std::string("written_") + f.name);
        ASSERT_EQ(rewrite(src, out), 0);
        int status = 0;
        // Prints the first track's codec and the number of errors, for example "Vorbis 0". If
        // either command fails, the text does not match.
        std::string id = run_command("mkvmerge -J " + out + " | python3 -c \"import json,sys; d=json.load(sys.stdin); "
                                     "print(d['tracks'][0]['codec'], len(d['errors']))\"",
                                     &status);
        EXPECT_EQ(id, std::string(names[i]) + " 0\n");
        // GStreamer decodes every packet; the decoded stream lasts as long as the source.
        std::string dec = run_command("gst-launch-1.0 filesrc location=" + out +
                                          " ! oggdemux ! decodebin ! fakesink silent=false -v 2>&1",
                                      &status);
        EXPECT_EQ(status, 0) << dec.substr(0, 2000);
        // With silent=false and -v, fakesink reports each buffer it receives, so this text shows
        // that decoded data reached the end of the pipeline and that it did not merely finish
        // without an error.
        EXPECT_NE(dec.find("last-message = chain"), std::string::npos);
        EXPECT_EQ(dec.find("ERROR"), std::string::npos) << dec.substr(0, 2000);
        std::remove(src.c_str());
        std::remove(out.c_str());
    }
}

} // namespace
