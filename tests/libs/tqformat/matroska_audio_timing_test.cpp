// Matroska audio whose frames the container does not time one by one: laced Opus and Vorbis
// blocks, Opus pre-skip, seek pre-roll and end padding, on read, on write and through a copy
// that an outside reader checks.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../../../libs/tqformat/src/ebml.h"
#include "../../../libs/tqformat/src/matroska.h"
#include "../tqcodec/vorbis_headers_fixture.h"
#include "format_test_support.h"
#include "matroska_support.h"
#include "tqcodec/packet.h"
#include "tqutil/coded_records.h"
#include "tqutil/error.h"
#include "tqutil/mathematics.h"

namespace {

class MatroskaAudioTiming : public testing::Test {
protected:
    static void SetUpTestSuite() { matroska_register_formats(); }
};

std::string opus_head()
{
    // Version 1, stereo, pre-skip 312, 48 kHz, gain 0, mapping family 0.
    return std::string("OpusHead\x01\x02\x38\x01\x80\xbb\x00\x00\x00\x00\x00", 19);
}

// Xiph lacing of frames into one block payload (lace count, sizes, frames).
std::string xiph_laced(const std::vector<std::string> &frames)
{
    std::string out(1, (char)(frames.size() - 1));
    for (size_t i = 0; i + 1 < frames.size(); i++) {
        size_t n = frames[i].size();
        for (; n >= 255; n -= 255)
            out += '\xff';
        out += (char)n;
    }
    for (const std::string &f : frames)
        out += f;
    return out;
}

// EBML lacing: first size as a number, then signed differences (one byte each here).
std::string ebml_laced(const std::vector<std::string> &frames)
{
    std::string out(1, (char)(frames.size() - 1));
    out += (char)(0x80 | frames[0].size());
    for (size_t i = 1; i + 1 < frames.size(); i++)
        out += (char)(0x80 | (int)(frames[i].size() - frames[i - 1].size() + 63));
    for (const std::string &f : frames)
        out += f;
    return out;
}

void put_audio_track(TQIOContext *e, const char *codec, const std::string &priv, double rate)
{
    ebml_put_uint(e, MKV_ID_TRACKNUMBER, 1);
    ebml_put_uint(e, MKV_ID_TRACKUID, 5);
    ebml_put_uint(e, MKV_ID_TRACKTYPE, MKV_TRACK_AUDIO);
    ebml_put_string(e, MKV_ID_CODECID, codec);
    ebml_put_binary(e, MKV_ID_CODECPRIVATE, priv.data(), priv.size());
    mkv_put(e, MKV_ID_AUDIO, [&](TQIOContext *a) {
        ebml_put_float(a, MKV_ID_SAMPLINGFREQUENCY, rate);
        ebml_put_uint(a, MKV_ID_CHANNELS, 2);
    });
}

// An Opus file as a muxer that laces writes it: no DefaultDuration, blocks of several
// packets of different lengths, pre-skip and pre-roll, and end padding on the last block.
std::string laced_opus_file(const std::string &lacing)
{
    // 20 ms, 10 ms, 60 ms (three 20 ms frames in a code-3 packet); then 20 ms and 2.5 ms.
    const std::vector<std::string> first = {std::string("\xfc\x01\x02", 3), std::string("\xf4\x11", 2),
                                            std::string("\xfb\x03\x21\x22\x23", 5)};
    const std::vector<std::string> second = {std::string("\xfc\x31\x32\x33", 4), std::string("\x84\x41", 2)};
    return mkv_file([&](TQIOContext *pb) {
        mkv_put(pb, MKV_ID_INFO, [](TQIOContext *b) { ebml_put_uint(b, MKV_ID_TIMESTAMPSCALE, 1000000); });
        mkv_put(pb, MKV_ID_TRACKS, [&](TQIOContext *t) {
            mkv_put(t, MKV_ID_TRACKENTRY, [&](TQIOContext *e) {
                put_audio_track(e, "A_OPUS", opus_head(), 48000);
                ebml_put_uint(e, MKV_ID_CODECDELAY, 6500000);   // 312 samples
                ebml_put_uint(e, MKV_ID_SEEKPREROLL, 80000000);  // 3840 samples
            });
        });
        mkv_put(pb, MKV_ID_CLUSTER, [&](TQIOContext *c) {
            ebml_put_uint(c, MKV_ID_CLUSTERTIMESTAMP, 0);
            int flags = 0x80 | (lacing == "ebml" ? 0x06 : 0x02);
            std::string body = lacing == "ebml" ? ebml_laced(first) : xiph_laced(first);
            std::string block = mkv_block(1, 0, flags, body);
            ebml_put_binary(c, MKV_ID_SIMPLEBLOCK, block.data(), block.size());
            mkv_put(c, MKV_ID_BLOCKGROUP, [&](TQIOContext *g) {
                std::string b = mkv_block(1, 90, 0x02, xiph_laced(second));
                ebml_put_binary(g, MKV_ID_BLOCK, b.data(), b.size());
                ebml_put_sint(g, MKV_ID_DISCARDPADDING, 1500000);  // 72 samples
            });
        });
    });
}

struct Timed {
    int64_t pts_ms, duration_ms;
};

// Reads every packet and its end padding (samples, from the skip-samples side data).
std::vector<Timed> read_timed(TQFormatContext *s, std::vector<uint32_t> *padding)
{
    std::vector<Timed> out;
    TQPacket *pkt = tq_packet_alloc();
    TQRational tb = s->streams[0]->time_base, ms{1, 1000};
    while (tq_read_frame(s, pkt) >= 0) {
        out.push_back(Timed{tq_rescale_q(pkt->pts, tb, ms), tq_rescale_q(pkt->duration, tb, ms)});
        size_t size = 0;
        const uint8_t *sd = tq_packet_get_side_data(pkt, TQ_PKT_DATA_SKIP_SAMPLES, &size);
        TQSkipSamples skip{};
        padding->push_back(sd && tq_skip_samples_read(&skip, sd, size) == 0 ? skip.discard_padding : 0);
        tq_packet_unref(pkt);
    }
    tq_packet_free(&pkt);
    return out;
}

void expect_opus_timing(TQFormatContext *s, const std::string &what)
{
    ASSERT_EQ(s->nb_streams, 1u) << what;
    const TQCodecParameters *par = s->streams[0]->codecpar;
    EXPECT_EQ(par->codec_id, TQ_CODEC_ID_OPUS) << what;
    EXPECT_EQ(par->initial_padding, 312) << what;
    EXPECT_EQ(par->seek_preroll, 3840) << what;
    std::vector<uint32_t> padding;
    std::vector<Timed> got = read_timed(s, &padding);
    // 2.5 ms rounds to 3 at the millisecond scale; the frame after it ends where the sum does.
    // The last frame lasts what it keeps: 3 ms less its 1.5 ms of padding (rounded down).
    const Timed want[] = {{0, 20}, {20, 10}, {30, 60}, {90, 20}, {110, 2}};
    ASSERT_EQ(got.size(), std::size(want)) << what;
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].pts_ms, want[i].pts_ms) << what << " frame " << i;
        EXPECT_EQ(got[i].duration_ms, want[i].duration_ms) << what << " frame " << i;
        EXPECT_EQ(padding[i], i + 1 == got.size() ? 72u : 0u) << what << " frame " << i;
    }
}

TEST_F(MatroskaAudioTiming, LacedOpusFramesTakeTheirOwnDurations)
{
    for (const char *lacing : {"xiph", "ebml"}) {
        MemInput in(laced_opus_file(lacing), "matroska");
        ASSERT_EQ(in.open_ret, 0) << lacing;
        expect_opus_timing(in.ctx, lacing);
    }
}

TEST_F(MatroskaAudioTiming, CopyKeepsTimesPreSkipPreRollAndPadding)
{
    MemInput in(laced_opus_file("xiph"), "matroska");
    ASSERT_EQ(in.open_ret, 0);
    int ret = 0;
    std::string copy = remux(in.ctx, "matroska", &ret);
    ASSERT_EQ(ret, 0);
    MemInput back(copy, "matroska");
    ASSERT_EQ(back.open_ret, 0);
    expect_opus_timing(back.ctx, "copy");
}

TEST_F(MatroskaAudioTiming, LacedVorbisFramesFollowTheirModes)
{
    // Block sizes 256 and 2048 at 48 kHz; mode 0 short, mode 1 long.
    std::string priv = vorbis_fixture::laced_extradata(vorbis_fixture::identification(8, 11),
                                                       vorbis_fixture::setup({0, 1}));
    auto packet = [](int mode) { return vorbis_fixture::audio_packet(mode, 2); };
    std::string file = mkv_file([&](TQIOContext *pb) {
        mkv_put(pb, MKV_ID_INFO, [](TQIOContext *b) { ebml_put_uint(b, MKV_ID_TIMESTAMPSCALE, 1000); });
        mkv_put(pb, MKV_ID_TRACKS, [&](TQIOContext *t) {
            mkv_put(t, MKV_ID_TRACKENTRY, [&](TQIOContext *e) { put_audio_track(e, "A_VORBIS", priv, 48000); });
        });
        mkv_put(pb, MKV_ID_CLUSTER, [&](TQIOContext *c) {
            ebml_put_uint(c, MKV_ID_CLUSTERTIMESTAMP, 0);
            std::string first = mkv_block(1, 0, 0x80, packet(1));
            ebml_put_binary(c, MKV_ID_SIMPLEBLOCK, first.data(), first.size());
            std::string laced = mkv_block(1, 10667, 0x82, xiph_laced({packet(1), packet(0), packet(0), packet(1)}));
            ebml_put_binary(c, MKV_ID_SIMPLEBLOCK, laced.data(), laced.size());
        });
    });
    MemInput in(file, "matroska");
    ASSERT_EQ(in.open_ret, 0);
    auto got = read_all(in.ctx);
    // Samples: 512 (the first packet: a quarter of its block, as Matroska muxers count it), then
    // 1024, 576, 128, 576; microseconds at 48 kHz from the running sum within the block.
    const int64_t pts_us[] = {0, 10667, 32000, 44000, 46667};
    const int64_t dur_us[] = {10667, 21333, 12000, 2667, 12000};
    ASSERT_EQ(got.size(), std::size(pts_us));
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].pts, pts_us[i]) << i;
        EXPECT_EQ(got[i].duration, dur_us[i]) << i;
    }
}

bool have_mkvtoolnix() { return std::system("mkvmerge --version > /dev/null 2>&1") == 0; }


TEST_F(MatroskaAudioTiming, OutsideReaderSeesTheCopiedOpusTrack)
{
    if (!have_mkvtoolnix())
        GTEST_SKIP() << "mkvtoolnix is not installed";
    MemInput in(laced_opus_file("ebml"), "matroska");
    ASSERT_EQ(in.open_ret, 0);
    int ret = 0;
    std::string copy = remux(in.ctx, "matroska", &ret);
    ASSERT_EQ(ret, 0);
    std::string path = temp_path("opus_copy.mka"), ogg = temp_path("opus_copy.opus");
    write_file(path, copy);
    int status = 0;
    std::string json = run_command("mkvmerge -J '" + path + "' | python3 -c 'import json,sys; d=json.load(sys.stdin); "
                           "t=d[\"tracks\"][0][\"properties\"]; print(d[\"tracks\"][0][\"codec\"], "
                           "t[\"codec_id\"], t.get(\"codec_delay\"), len(d[\"errors\"]))'",
                           &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(json, "Opus A_OPUS 6500000 0\n");
    // The extracted stream holds every packet: five, plus the two header packets of Ogg Opus.
    run_command("mkvextract '" + path + "' tracks 0:'" + ogg + "' > /dev/null 2>&1", &status);
    EXPECT_EQ(status, 0);
    std::string extracted = read_file(ogg);
    EXPECT_NE(extracted.find("OpusHead"), std::string::npos);
    EXPECT_NE(extracted.find(std::string("\x84\x41", 2)), std::string::npos);
    std::remove(path.c_str());
    std::remove(ogg.c_str());
}

} // namespace
