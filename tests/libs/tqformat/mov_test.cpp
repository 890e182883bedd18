// The ISO base media muxer and demuxer against each other: every variant and layout keeps
// the packets, their timing, the tags, chapters, languages and rotation; damaged files fail
// cleanly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

#include "mov_support.h"
#include "tqutil/display.h"
#include "tqutil/error.h"
#include "tqutil/mathematics.h"
#include "tqutil/pixdesc.h"

namespace {

const char *tag(const TQDictionary *d, const char *key)
{
    const TQDictionaryEntry *e = tq_dict_get(d, key, nullptr, 0);
    return e ? e->value : "";
}

std::map<int, std::vector<PacketCopy>> by_stream(const std::vector<PacketCopy> &pkts)
{
    std::map<int, std::vector<PacketCopy>> out;
    for (const PacketCopy &p : pkts)
        out[p.stream_index].push_back(p);
    return out;
}

struct LayoutCase {
    const char *format;
    const char *movflags;
    const char *boxes;  // the top-level layout written
};

const LayoutCase layouts[] = {
    {"mp4", nullptr, "ftyp free mdat moov"},
    {"mp4", "faststart", "ftyp moov free mdat"},
    {"mov", nullptr, "ftyp free mdat moov"},
    {"3gp", nullptr, "ftyp free mdat moov"},
    {"ipod", "faststart", "ftyp moov free mdat"},
    {"mp4", "frag_keyframe+empty_moov", "ftyp moov moof mdat moof mdat moof mdat"},
};

TEST(Mov, EveryLayoutKeepsPacketsTimingTagsChaptersAndRotation)
{
    for (const LayoutCase &c : layouts) {
        SCOPED_TRACE(std::string(c.format) + " " + (c.movflags ? c.movflags : "-"));
        std::string path = temp_path(std::string("layout.") + c.format);
        MovWriteSpec spec;
        spec.format = c.format;
        spec.movflags = c.movflags;
        spec.video_frames = 25;  // one second: three fragments when fragmenting every key frame
        spec.audio_packets = 10;
        MovWritten w = write_mov_file(path, spec);
        ASSERT_EQ(w.ret, 0);
        std::string bytes = read_file(path);
        if (std::string(c.boxes).find("moof") != std::string::npos)
            EXPECT_EQ(top_level_boxes(bytes).substr(0, 19), "ftyp moov moof mdat");
        else
            EXPECT_EQ(top_level_boxes(bytes), c.boxes);

        MovReadBack r;
        read_mov_file(path, &r);
        ASSERT_EQ(r.open_ret, 0);
        ASSERT_EQ(r.ctx->nb_streams, 2u);
        const TQCodecParameters *v = r.ctx->streams[0]->codecpar;
        const TQCodecParameters *a = r.ctx->streams[1]->codecpar;
        EXPECT_EQ(v->codec_id, TQ_CODEC_ID_RAWVIDEO);
        EXPECT_EQ(v->format, TQ_PIX_FMT_YUV420P);
        EXPECT_EQ(v->width, 16);
        EXPECT_EQ(v->height, 8);
        EXPECT_EQ(a->codec_id, TQ_CODEC_ID_PCM_S16LE);
        EXPECT_EQ(a->sample_rate, 8000);
        EXPECT_EQ(a->ch_layout.nb_channels, 2);
        EXPECT_STREQ(tag(r.ctx->metadata, "title"), "Round trip");
        EXPECT_STREQ(tag(r.ctx->metadata, "artist"), "Tester");
        EXPECT_STREQ(tag(r.ctx->metadata, "track"), "3/9");
        EXPECT_STREQ(tag(r.ctx->streams[1]->metadata, "language"), "fra");
        const TQPacketSideData *sd = tqcodec_parameters_get_side_data(v, TQ_PKT_DATA_DISPLAYMATRIX);
        ASSERT_NE(sd, nullptr);
        ASSERT_EQ(sd->size, 9 * sizeof(int32_t));
        int32_t rotated[9];
        tq_display_rotation_set(rotated, 90);
        EXPECT_EQ(std::memcmp(sd->data, rotated, sizeof rotated), 0);
        ASSERT_EQ(r.ctx->nb_chapters, 2u);
        EXPECT_STREQ(tag(r.ctx->chapters[1]->metadata, "title"), "Middle");
        EXPECT_EQ(tq_rescale_q(r.ctx->chapters[1]->start, r.ctx->chapters[1]->time_base, TQRational{1, 1000}), 200);
        EXPECT_NEAR((double)r.ctx->duration, 1000000.0, 1000.0);
        EXPECT_EQ(r.ctx->streams[0]->nb_frames, 25);
        EXPECT_EQ(r.ctx->streams[1]->nb_frames, 8000);

        auto want = by_stream(w.packets), got = by_stream(r.packets);
        ASSERT_EQ(got[0].size(), want[0].size());
        for (size_t i = 0; i < want[0].size(); i++) {
            EXPECT_EQ(got[0][i].pts, want[0][i].pts) << "video " << i;
            EXPECT_EQ(got[0][i].data, want[0][i].data) << "video " << i;
            EXPECT_TRUE(got[0][i].flags & TQ_PKT_FLAG_KEY);
        }
        // Audio may come back in other packet sizes; the samples and their times must not change.
        std::string want_pcm, got_pcm;
        for (const PacketCopy &p : want[1])
            want_pcm += p.data;
        int64_t expect_pts = 0;
        for (const PacketCopy &p : got[1]) {
            EXPECT_EQ(p.pts, expect_pts);
            expect_pts += (int64_t)p.data.size() / 4 * 1000000 / 8000;
            got_pcm += p.data;
        }
        EXPECT_TRUE(got_pcm == want_pcm);
        std::remove(path.c_str());
    }
}

// Pictures decoded before they are shown: the composition offsets and the edit list must
// give back the exact presentation and decoding times, in start-code form too.
TEST(Mov, ReorderedPicturesKeepTheirTimestamps)
{
    struct Case {
        const char *movflags;
        bool annexb;
    } cases[] = {{nullptr, false}, {"faststart", true}, {"frag_keyframe", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.movflags ? c.movflags : "-") + (c.annexb ? " annexb" : ""));
        std::string path = temp_path("reordered.mp4");
        MovWriteSpec spec;
        spec.movflags = c.movflags;
        spec.reordered = true;
        spec.annexb = c.annexb;
        spec.tags = false;
        MovWritten w = write_mov_file(path, spec);
        ASSERT_EQ(w.ret, 0);
        MovReadBack r;
        read_mov_file(path, &r);
        ASSERT_EQ(r.open_ret, 0);
        ASSERT_EQ(r.ctx->nb_streams, 3u);
        const TQCodecParameters *h = r.ctx->streams[2]->codecpar;
        EXPECT_EQ(h->codec_id, TQ_CODEC_ID_H264);
        ASSERT_GT(h->extradata_size, 6);
        EXPECT_EQ(h->extradata[0], 1);     // an avcC record even from start-code input
        EXPECT_EQ(h->extradata[1], 0x64);  // the profile of the SPS
        auto want = by_stream(w.packets)[2], got = by_stream(r.packets)[2];
        ASSERT_EQ(got.size(), want.size());
        // Fragments carry no edit list, so their times start at zero decoding time.
        int64_t shift = c.movflags && std::strstr(c.movflags, "frag") ? -want[0].dts : 0;
        for (size_t i = 0; i < want.size(); i++) {
            EXPECT_EQ(got[i].pts, want[i].pts + shift) << i;
            EXPECT_EQ(got[i].dts, want[i].dts + shift) << i;
            EXPECT_EQ(got[i].flags & TQ_PKT_FLAG_KEY, want[i].flags & TQ_PKT_FLAG_KEY) << i;
            // Start codes become 4-byte lengths.
            std::string nal = want[i].data.substr(4);
            std::string want_data = std::string{0, 0, 0, (char)nal.size()} + nal;
            EXPECT_EQ(got[i].data, want_data) << i;
        }
        if (!shift) {
            EXPECT_EQ(r.ctx->streams[2]->start_time, 0);
        }
        std::remove(path.c_str());
    }
}

// Seeking by time lands on the picture shown at that time (every raw picture is a key
// frame), and every stream resumes there.
TEST(Mov, SeekLandsOnThePictureOfTheRequestedTime)
{
    std::string path = temp_path("seek.mp4");
    MovWriteSpec spec;
    spec.video_frames = 50;
    spec.audio_packets = 20;
    spec.reordered = true;
    ASSERT_EQ(write_mov_file(path, spec).ret, 0);
    struct Case {
        int64_t us;
        int64_t video_pts_us;  // raw pictures: the frame shown at that time
        int64_t h264_pts_us;   // reordered stream: its key frame at or before the picture
    } cases[] = {{520000, 520000, 360000}, {0, 0, 0}, {300000, 280000, 240000}, {100000, 80000, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.us);
        MovReadBack r;
        r.open_ret = tqformat_open_input(&r.ctx, path.c_str(), nullptr, nullptr);
        ASSERT_EQ(r.open_ret, 0);
        ASSERT_EQ(tqformat_seek_file(r.ctx, -1, INT64_MIN, c.us, c.us, 0), 0);
        std::vector<PacketCopy> pkts = read_all(r.ctx);
        std::map<int, int64_t> first;
        for (const PacketCopy &p : pkts)
            if (!first.count(p.stream_index))
                first[p.stream_index] = tq_rescale_q(p.pts, r.ctx->streams[p.stream_index]->time_base, TQ_TIME_BASE_Q);
        EXPECT_EQ(first[0], c.video_pts_us);
        // Audio resumes with the packet that holds the picture's time.
        EXPECT_LE(first[1], first[0]);
        EXPECT_GT(first[1] + 100000, first[0]);
        EXPECT_EQ(first[2], c.h264_pts_us);
    }
    std::remove(path.c_str());
}

TEST(Mov, MuxerRefusesWhatItCannotStore)
{
    struct Case {
        TQMediaType type;
        TQCodecID id;
        const char *movflags;
        bool pipe;
    } cases[] = {
        {TQMEDIA_TYPE_SUBTITLE, TQ_CODEC_ID_SUBRIP, nullptr, false},   // no sample entry for it
        {TQMEDIA_TYPE_VIDEO, TQ_CODEC_ID_H264, nullptr, false},        // no parameter sets
        {TQMEDIA_TYPE_AUDIO, TQ_CODEC_ID_PCM_S16LE, nullptr, true},    // a plain file needs seeking
    };
    for (const Case &c : cases) {
        TQFormatContext *s = mem_output_open("mp4");
        ASSERT_NE(s, nullptr);
        s->pb->seekable = c.pipe ? 0 : TQIO_SEEKABLE_NORMAL;
        TQStream *st = tqformat_new_stream(s, nullptr);
        st->codecpar->codec_type = c.type;
        st->codecpar->codec_id = c.id;
        st->codecpar->width = 16, st->codecpar->height = 8;
        st->codecpar->sample_rate = 8000;
        tq_channel_layout_default(&st->codecpar->ch_layout, 1);
        st->time_base = TQRational{1, 8000};
        EXPECT_LT(tqformat_write_header(s, nullptr), 0) << tqcodec_get_name(c.id);
        mem_output_close(&s);
    }
}

TEST(Mov, DamagedFilesFailCleanly)
{
    std::string path = temp_path("fuzz.mp4");
    MovWriteSpec spec;
    spec.movflags = "faststart";  // the boxes near the start, where the damage is aimed
    spec.reordered = true;
    ASSERT_EQ(write_mov_file(path, spec).ret, 0);
    std::string plain = read_file(path);
    spec.movflags = "frag_keyframe+empty_moov";
    ASSERT_EQ(write_mov_file(path, spec).ret, 0);
    std::string fragmented = read_file(path);
    std::remove(path.c_str());
    EXPECT_GT(fuzz_demuxer(plain, "mov", 600), 0);
    EXPECT_GT(fuzz_demuxer(fragmented, "mov", 600), 0);

    // No moov at all, and a moov whose sample table claims more than its box holds.
    MemInput none(std::string("\0\0\0\x10" "ftypisom\0\0\0\0", 16) + std::string("\0\0\0\x08mdat", 8), "mov");
    EXPECT_EQ(none.open_ret, ERRTAG_INVALID_DATA);
    std::string bad = plain;
    size_t stsz = bad.find("stsz");
    ASSERT_NE(stsz, std::string::npos);
    bad[stsz + 12] = bad[stsz + 13] = '\x7f';  // the sample count
    bad[stsz + 8] = bad[stsz + 9] = bad[stsz + 10] = bad[stsz + 11] = 0;
    MemInput overrun(bad, "mov");
    EXPECT_EQ(overrun.open_ret, ERRTAG_INVALID_DATA);
}

// PCM stored frame by frame counts one sample per audio frame, so a long recording holds more
// samples than any track of pictures: 2^26 frames and more (23 minutes at 48 kHz) must open.
TEST(Mov, LongPcmTrackOpens)
{
    std::string path = temp_path("long_pcm.mov");
    MovWriteSpec spec;
    spec.format = "mov";
    spec.video_frames = 1;
    spec.tags = false;
    ASSERT_EQ(write_mov_file(path, spec).ret, 0);
    std::string bytes = read_file(path);
    std::remove(path.c_str());
    auto get32 = [&](size_t at) {
        return uint32_t(uint8_t(bytes[at])) << 24 | uint32_t(uint8_t(bytes[at + 1])) << 16 |
               uint32_t(uint8_t(bytes[at + 2])) << 8 | uint32_t(uint8_t(bytes[at + 3]));
    };
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; i++)
            bytes[at + i] = char(v >> (24 - 8 * i));
    };
    // Stretch the tables: the chunks of the last sample-to-chunk entry each take `grow` more
    // frames (their data lies past the end of the file, which opening does not read).
    const size_t sound = bytes.find("soun");  // the audio track's handler; its tables follow
    ASSERT_NE(sound, std::string::npos);
    size_t stsc = bytes.find("stsc", sound), stco = bytes.find("stco", sound), stts = bytes.find("stts", sound),
           stsz = bytes.find("stsz", sound);
    ASSERT_NE(stsc, std::string::npos);
    ASSERT_NE(stco, std::string::npos);
    ASSERT_NE(stts, std::string::npos);
    ASSERT_NE(stsz, std::string::npos);
    ASSERT_GE(get32(stsz + 8), 1u) << "frames stored with a constant size";
    const uint32_t entries = get32(stsc + 8), chunks = get32(stco + 8);
    const size_t last = stsc + 12 + (entries - 1) * 12;
    const uint32_t tail_chunks = chunks - get32(last) + 1;
    const uint32_t grow = ((1u << 26) + tail_chunks - 1) / tail_chunks;
    const uint32_t frames = get32(stsz + 12) + grow * tail_chunks;
    put32(last + 4, get32(last + 4) + grow);
    put32(stsz + 12, frames);
    const size_t last_run = stts + 12 + (get32(stts + 8) - 1) * 8;
    ASSERT_EQ(get32(last_run + 4), 1u) << "one time unit per frame";
    put32(last_run, get32(last_run) + grow * tail_chunks);
    const size_t mdhd = bytes.rfind("mdhd", sound);  // the media header, just before the handler
    ASSERT_NE(mdhd, std::string::npos);
    ASSERT_EQ(bytes[mdhd + 4], 0) << "a version 0 header";
    ASSERT_EQ(get32(mdhd + 16), 8000u) << "the media time scale is the sample rate";
    put32(mdhd + 20, get32(mdhd + 20) + grow * tail_chunks);

    MemInput in(bytes, "mov");
    ASSERT_EQ(in.open_ret, 0);
    ASSERT_EQ(in.ctx->nb_streams, 2u);
    const TQStream *st = in.ctx->streams[1];
    EXPECT_EQ(tq_rescale_q(st->duration, st->time_base, TQRational{1, st->codecpar->sample_rate}), (int64_t)frames);
}

TEST(Mov, ProbeKnowsTheBoxesFromOtherData)
{
    struct Case {
        std::string head;
        bool is_mov;
    } cases[] = {
        {std::string("\0\0\0\x18" "ftypmp42", 12) + std::string(12, '\0'), true},
        {std::string("\0\0\0\x08" "free\0\0\0\x10moov", 16) + std::string(8, '\0'), true},
        {"RIFF\x24\0\0\0WAVEfmt ", false},
        {std::string("\0\0\0\x18" "ftzpmp42", 12) + std::string(12, '\0'), false},
    };
    const TQInputFormat *mov = tq_find_input_format("mov");
    ASSERT_NE(mov, nullptr);
    for (const Case &c : cases) {
        std::string buf = c.head + std::string(TQPROBE_PADDING_SIZE, '\0');
        TQProbeData pd = {"x", reinterpret_cast<uint8_t *>(buf.data()), (int)c.head.size(), nullptr};
        EXPECT_EQ(mov->read_probe(&pd) == TQPROBE_SCORE_MAX, c.is_mov) << c.head.substr(4, 4);
    }
}

} // namespace
