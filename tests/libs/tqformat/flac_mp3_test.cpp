// Native FLAC and MP3 files: frames made here go through the muxers and come back whole and
// timed, with their tags; damage between frames and frame-like bytes inside them do not cut
// them wrongly; files made by GStreamer are read with their frame counts and tags.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "format_test_support.h"
#include "tqutil/channel_layout.h"
#include "tqutil/error.h"
#include "tqutil/mem.h"

namespace {

// CRC-8 with polynomial 0x07, start value 0 and the high bit first, as FLAC uses to close a frame
// header. flac_frame appends it so that its real headers pass a check that look-alike bytes fail.
uint8_t crc8(const std::string &s)
{
    uint8_t crc = 0;
    for (unsigned char c : s) {
        crc ^= c;
        for (int k = 0; k < 8; k++)
            crc = (uint8_t)(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

// A FLAC frame of 4096 samples (44.1 kHz, mono, 16 bits) numbered n, whose body holds bytes
// that look like the start of a frame header.
std::string flac_frame(int n)
{
    // The frame number takes a single byte here, which FLAC's number coding allows only below 128;
    // the tests go no higher than 39.
    std::string h = std::string("\xff\xf8\xc9\x08", 4) + std::string(1, (char)n);
    h += (char)crc8(h);
    // Length and fill byte change with n, so a wrong cut or a swapped frame shows in a comparison.
    // The false header inside would need the CRC-8 0x95, but the byte after it is 't' (0x74), so
    // checking the CRC rejects it. The explicit length 5 keeps its final zero byte in the string.
    std::string body = std::string(30 + n, (char)(n * 13)) + std::string("\xff\xf8\xc9\x08\x00", 5) + "tail";
    return h + body;
}

// An MPEG-1 layer III frame at 128 kb/s, 44.1 kHz, joint stereo: 417 bytes.
std::string mp3_frame(int n) { return std::string("\xff\xfb\x90\x64", 4) + std::string(413, (char)(n * 7 + 1)); }

// Muxes frames from the given builder into memory and returns the file's bytes. Failures are
// reported with EXPECT because ASSERT works only in functions that return void; without a muxer
// the caller gets an empty string.
std::string write_audio(const char *format, TQCodecID codec, int frames, std::string (*frame)(int))
{
    TQFormatContext *s = mem_output_open(format);
    EXPECT_NE(s, nullptr);
    if (!s)
        return {};
    // The FLAC sample count is known only once the last frame is written, so the muxer must be
    // able to go back to the header. The duration check in the round-trip test depends on this.
    s->pb->seekable = TQIO_SEEKABLE_NORMAL;
    TQStream *st = tqformat_new_stream(s, nullptr);
    TQCodecParameters *par = st->codecpar;
    par->codec_type = TQMEDIA_TYPE_AUDIO;
    par->codec_id = codec;
    par->sample_rate = 44100;
    tq_channel_layout_default(&par->ch_layout, codec == TQ_CODEC_ID_FLAC ? 1 : 2);
    if (codec == TQ_CODEC_ID_FLAC) {
        // A STREAMINFO block: smallest and largest block size 0x1000 = 4096, frame sizes 0 for
        // unknown, then 0x0AC44 = 44100 Hz in 20 bits, channels minus one in 3 bits (0, mono) and
        // sample bits minus one in 5 bits (15, so 16). The total sample count stays 0, meaning
        // unknown, until the trailer.
        const uint8_t info[34] = {0x10, 0x00, 0x10, 0x00, 0, 0, 0, 0, 0, 0, 0x0A, 0xC4, 0x40, 0xF0};
        par->extradata = static_cast<uint8_t *>(tq_mallocz(34 + TQ_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(par->extradata, info, 34);
        par->extradata_size = 34;
    }
    // One tick is one sample, so timestamps below are plain sample counts: MP3 frame 3 starts at 3
    // * 1152 = 3456.
    st->time_base = TQRational{1, 44100};
    tq_dict_set(&s->metadata, "title", "Frames", 0);
    tq_dict_set(&s->metadata, "artist", "Maker", 0);
    EXPECT_EQ(tqformat_write_header(s, nullptr), 0);
    TQPacket *pkt = tq_packet_alloc();
    int spf = codec == TQ_CODEC_ID_FLAC ? 4096 : 1152;
    for (int n = 0; n < frames; n++) {
        std::string f = frame(n);
        tq_new_packet(pkt, (int)f.size());
        std::memcpy(pkt->data, f.data(), f.size());
        pkt->pts = pkt->dts = (int64_t)n * spf;
        pkt->duration = spf;
        EXPECT_EQ(tq_write_frame(s, pkt), 0);
        tq_packet_unref(pkt);
    }
    tq_packet_free(&pkt);
    EXPECT_EQ(tq_write_trailer(s), 0);
    return mem_output_close(&s);
}

// One format under test. samples must agree with the spf that write_audio picks for the codec,
// since expected timestamps are computed from it; format names the muxer and is also the name the
// demuxer has to report.
struct AudioCase {
    const char *format;
    TQCodecID codec;
    std::string (*frame)(int);
    int samples;
};

const AudioCase audio_cases[] = {
    {"flac", TQ_CODEC_ID_FLAC, flac_frame, 4096},
    {"mp3", TQ_CODEC_ID_MP3, mp3_frame, 1152},
};

TEST(FlacMp3, FramesComeBackWholeTimedAndTagged)
{
    for (const AudioCase &c : audio_cases) {
        SCOPED_TRACE(c.format);
        std::string file = write_audio(c.format, c.codec, 12, c.frame);
        // No format is named, so the demuxer has to be found from the bytes, and the name check
        // below covers probing too.
        MemInput in(file, nullptr);
        ASSERT_EQ(in.open_ret, 0);
        EXPECT_STREQ(in.ctx->iformat->name, c.format);
        ASSERT_EQ(in.ctx->nb_streams, 1u);
        EXPECT_EQ(in.ctx->streams[0]->codecpar->codec_id, c.codec);
        EXPECT_EQ(in.ctx->streams[0]->codecpar->sample_rate, 44100);
        const TQDictionaryEntry *t = tq_dict_get(in.ctx->metadata, "title", nullptr, 0);
        const TQDictionaryEntry *a = tq_dict_get(in.ctx->metadata, "artist", nullptr, 0);
        ASSERT_TRUE(t && a);
        EXPECT_STREQ(t->value, "Frames");
        EXPECT_STREQ(a->value, "Maker");
        std::vector<PacketCopy> pkts = read_all(in.ctx);
        // A false header taken for a real one would split a FLAC frame and raise this count.
        ASSERT_EQ(pkts.size(), 12u);
        for (int n = 0; n < 12; n++) {
            EXPECT_TRUE(pkts[n].data == c.frame(n)) << n;
            EXPECT_EQ(pkts[n].pts, (int64_t)n * c.samples) << n;
        }
        if (c.codec == TQ_CODEC_ID_FLAC) {  // the sample count is written back at the end
            EXPECT_EQ(in.ctx->streams[0]->duration, 12 * 4096);
        }
    }
}

// Junk between MP3 frames is skipped; an ID3v1 tag at the end gives tags and no audio.
TEST(FlacMp3, Mp3ResyncsAfterDamageAndReadsTheVersion1Tag)
{
    std::string file;
    for (int n = 0; n < 6; n++)
        file += mp3_frame(n) + (n == 2 ? std::string(37, 'x') : std::string());
    // An ID3v1.1 tag: the 3-byte mark, title, artist and album padded to 30 bytes each, a 4-byte
    // year, then 28 comment bytes. The zero after the comment marks the next byte, 7, as a track
    // number; the genre byte comes last.
    std::string v1 = "TAG" + std::string("Old title") + std::string(21, '\0') + std::string("Old artist") +
                     std::string(20, '\0') + std::string(30, '\0') + "1999" + std::string(28, '\0') +
                     std::string(1, '\0') + std::string(1, 7) + std::string(1, '\0');
    ASSERT_EQ(v1.size(), 128u);
    MemInput in(file + v1, "mp3");
    ASSERT_EQ(in.open_ret, 0);
    std::vector<PacketCopy> pkts = read_all(in.ctx);
    // Six packets mean that neither the 37 junk bytes nor the 128-byte tag was returned as audio.
    ASSERT_EQ(pkts.size(), 6u);
    EXPECT_TRUE(pkts[3].data == mp3_frame(3));
    const TQDictionaryEntry *t = tq_dict_get(in.ctx->metadata, "title", nullptr, 0);
    const TQDictionaryEntry *tr = tq_dict_get(in.ctx->metadata, "track", nullptr, 0);
    ASSERT_TRUE(t && tr);
    EXPECT_STREQ(t->value, "Old title");
    EXPECT_STREQ(tr->value, "7");
}

TEST(FlacMp3, SeekLandsOnTheFrameOfTheTime)
{
    for (const AudioCase &c : audio_cases) {
        SCOPED_TRACE(c.format);
        std::string file = write_audio(c.format, c.codec, 40, c.frame);
        MemInput in(file, c.format);
        ASSERT_EQ(in.open_ret, 0);
        int64_t target = (int64_t)17 * c.samples + 10;  // inside frame 17
        // The target is also the upper limit, so landing on frame 18 is not allowed. For FLAC the
        // target is 17 * 4096 + 10 = 69642 and the packet expected first starts at 69632.
        ASSERT_EQ(tqformat_seek_file(in.ctx, 0, INT64_MIN, target, target, 0), 0);
        std::vector<PacketCopy> pkts = read_all(in.ctx);
        ASSERT_FALSE(pkts.empty());
        EXPECT_EQ(pkts[0].pts, (int64_t)17 * c.samples);
        EXPECT_TRUE(pkts[0].data == c.frame(17));
    }
}

TEST(FlacMp3, DamagedFilesFailCleanly)
{
    // The count only shows that the inputs were run; what is really tested is that none of the 300
    // damaged copies crashes the reader.
    for (const AudioCase &c : audio_cases)
        EXPECT_GT(fuzz_demuxer(write_audio(c.format, c.codec, 8, c.frame), c.format, 300), 0);
}

TEST(FlacMp3Outside, GStreamerFilesReadWithTheirFramesAndTags)
{
    if (!have_gst_elements({"flacenc", "lamemp3enc", "xingmux", "id3v2mux", "taginject"}))
        GTEST_SKIP() << "GStreamer with flacenc, lamemp3enc, xingmux and id3v2mux is not installed";
    struct Case {
        const char *name;
        const char *encode;
        TQCodecID codec;
    } cases[] = {
        {"g.flac", "flacenc", TQ_CODEC_ID_FLAC},
        {"g.mp3", "lamemp3enc ! xingmux ! id3v2mux", TQ_CODEC_ID_MP3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = temp_path(c.name);
        int status = 0;
        // 20 buffers of 1152 samples give 23040 samples, the figure that the end time is compared
        // with.
        run_command(std::string("gst-launch-1.0 -q audiotestsrc num-buffers=20 samplesperbuffer=1152 ! "
                                "audio/x-raw,rate=44100,channels=2,format=S16LE ! taginject tags=\"title=Outside\" ! ") +
                        c.encode + " ! filesink location=" + path + " 2>&1",
                    &status);
        ASSERT_EQ(status, 0);
        TQFormatContext *s = nullptr;
        ASSERT_EQ(tqformat_open_input(&s, path.c_str(), nullptr, nullptr), 0);
        EXPECT_EQ(s->streams[0]->codecpar->codec_id, c.codec);
        const TQDictionaryEntry *t = tq_dict_get(s->metadata, "title", nullptr, 0);
        EXPECT_TRUE(t && !std::strcmp(t->value, "Outside"));
        std::vector<PacketCopy> pkts = read_all(s);
        int64_t end = pkts.empty() ? 0 : pkts.back().pts + pkts.back().duration;
        // Every sample is there (an MP3 encoder adds its delay and a padded last frame).
        EXPECT_GE(end, 20 * 1152);
        // FLAC must end exactly at 23040, while MP3 may run up to three frames longer, to 26496.
        EXPECT_LE(end, 20 * 1152 + (c.codec == TQ_CODEC_ID_MP3 ? 3 * 1152 : 0));
        int64_t expect = 0;
        // Packets must follow each other from 0 with no gap or overlap, each starting where the
        // one before it ended.
        for (const PacketCopy &p : pkts) {
            EXPECT_EQ(p.pts, expect);
            expect = p.pts + p.duration;
        }
        if (c.codec == TQ_CODEC_ID_MP3) {
            // The Xing header's count (some writers count the Xing frame itself).
            EXPECT_GE(s->streams[0]->nb_frames, (int64_t)pkts.size());
            EXPECT_LE(s->streams[0]->nb_frames, (int64_t)pkts.size() + 1);
        }
        // What this library writes from it decodes in GStreamer and keeps its tags.
        ASSERT_EQ(tqformat_seek_file(s, -1, INT64_MIN, 0, 0, 0), 0);
        // The reads above used up the input, so the seek back to the start is what gives remux
        // packets to copy.
        int ret = 0;
        std::string copy = remux(s, c.codec == TQ_CODEC_ID_FLAC ? "flac" : "mp3", &ret);
        ASSERT_EQ(ret, 0);
        std::string out = temp_path(std::string("written_") + c.name);
        write_file(out, copy);
        // With silent=false and -v, fakesink's messages are printed, which puts both the tags and
        // the arrival of buffers into the text searched below.
        std::string dec = run_command("gst-launch-1.0 filesrc location=" + out + " ! decodebin ! fakesink silent=false -v 2>&1",
                                      &status);
        EXPECT_EQ(status, 0);
        EXPECT_NE(dec.find("title\\=\\(string\\)Outside"), std::string::npos);  // escaped in the log
        // This message appears when a buffer reaches the sink, so it proves that decoded data
        // flowed, which exit status 0 alone does not.
        EXPECT_NE(dec.find("last-message = chain"), std::string::npos);
        tqformat_close_input(&s);
        std::remove(path.c_str());
        std::remove(out.c_str());
    }
}

} // namespace
