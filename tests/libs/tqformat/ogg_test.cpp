// The Ogg muxer and demuxer against each other with Opus and FLAC packets made here: the
// packets, their times from the granule positions, the trimmed end, the tags, chained files,
// seeking and damaged files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "format_test_support.h"
#include "tqutil/channel_layout.h"
#include "tqutil/coded_records.h"
#include "tqutil/error.h"
#include "tqutil/mathematics.h"
#include "tqutil/mem.h"

namespace {

struct OggCase {
    const char *name;
    TQCodecID codec;
    int rate;
    int frame;       // samples per packet
    int packets;
    int last_frame;  // samples the last packet keeps (the end is trimmed to it)
};

const OggCase cases[] = {
    {"opus", TQ_CODEC_ID_OPUS, 48000, 960, 120, 500},
    {"flac", TQ_CODEC_ID_FLAC, 44100, 4096, 40, 4096},
};

// An Opus packet of one 20 ms CELT frame, or a FLAC frame of 4096 samples at 44.1 kHz.
std::string packet(const OggCase &c, int n)
{
    std::string p = c.codec == TQ_CODEC_ID_OPUS ? std::string(1, (char)0xF8)
                                                : std::string("\xff\xf8\xc9\x08", 4) + std::string(1, (char)(n & 0x7F));
    for (int i = 0; i < 40 + n % 17; i++)
        p.push_back((char)(n * 31 + i));
    return p;
}

std::string streaminfo()
{
    // 4096-sample blocks, 44100 Hz, mono, 16 bits.
    std::string si = {0x10, 0x00, 0x10, 0x00, 0, 0, 0, 0, 0, 0, 0x0A, (char)0xC4, 0x40, (char)0xF0};
    return si + std::string(34 - si.size(), '\0');
}

// late_packet, when not -1, gets a timestamp a tick early, as a rescaled time may be.
// padding, when not 0, marks that many samples of the last packet as padding and leaves its
// duration the whole frame's.
std::string write_ogg(const OggCase &c, const char *title, int first_packet = 0, int late_packet = -1,
                      uint32_t padding = 0)
{
    TQFormatContext *s = mem_output_open("ogg");
    EXPECT_NE(s, nullptr);
    if (!s)
        return {};
    TQStream *st = tqformat_new_stream(s, nullptr);
    TQCodecParameters *par = st->codecpar;
    par->codec_type = TQMEDIA_TYPE_AUDIO;
    par->codec_id = c.codec;
    par->sample_rate = c.rate;
    tq_channel_layout_default(&par->ch_layout, c.codec == TQ_CODEC_ID_OPUS ? 2 : 1);
    if (c.codec == TQ_CODEC_ID_OPUS) {
        par->initial_padding = 312;
    } else {
        std::string si = streaminfo();
        par->extradata = static_cast<uint8_t *>(tq_mallocz(si.size() + TQ_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(par->extradata, si.data(), si.size());
        par->extradata_size = (int)si.size();
    }
    st->time_base = TQRational{1, c.rate};
    tq_dict_set(&s->metadata, "title", title, 0);
    tq_dict_set(&st->metadata, "ARTIST", "Somebody", 0);
    EXPECT_EQ(tqformat_write_header(s, nullptr), 0);
    TQPacket *pkt = tq_packet_alloc();
    for (int n = first_packet; n < first_packet + c.packets; n++) {
        std::string p = packet(c, n);
        tq_new_packet(pkt, (int)p.size());
        std::memcpy(pkt->data, p.data(), p.size());
        pkt->stream_index = 0;
        pkt->pts = pkt->dts = tq_rescale_q((int64_t)n * c.frame, TQRational{1, c.rate}, st->time_base) -
                              (n == late_packet ? 1 : 0);
        const bool last = n == first_packet + c.packets - 1;
        pkt->duration = last && !padding ? c.last_frame : c.frame;
        if (last && padding) {
            TQSkipSamples skip{0, padding, 0, 0};
            tq_skip_samples_write(tq_packet_new_side_data(pkt, TQ_PKT_DATA_SKIP_SAMPLES, TQ_SKIP_SAMPLES_SIZE), &skip);
        }
        pkt->flags = TQ_PKT_FLAG_KEY;
        EXPECT_EQ(tq_write_frame(s, pkt), 0);
        tq_packet_unref(pkt);
    }
    tq_packet_free(&pkt);
    EXPECT_EQ(tq_write_trailer(s), 0);
    return mem_output_close(&s);
}

TEST(Ogg, PacketsTimesTagsAndTheTrimmedEndSurvive)
{
    for (const OggCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = write_ogg(c, "Ogg title");
        ASSERT_FALSE(file.empty());
        MemInput in(file, nullptr);
        ASSERT_EQ(in.open_ret, 0);
        EXPECT_STREQ(in.ctx->iformat->name, "ogg");
        ASSERT_EQ(in.ctx->nb_streams, 1u);
        TQStream *st = in.ctx->streams[0];
        EXPECT_EQ(st->codecpar->codec_id, c.codec);
        EXPECT_EQ(st->codecpar->sample_rate, c.codec == TQ_CODEC_ID_OPUS ? 48000 : c.rate);
        if (c.codec == TQ_CODEC_ID_OPUS)
            EXPECT_EQ(st->codecpar->initial_padding, 312);
        else
            EXPECT_EQ(st->codecpar->extradata_size, 34);
        const TQDictionaryEntry *t = tq_dict_get(st->metadata, "title", nullptr, 0);
        const TQDictionaryEntry *a = tq_dict_get(st->metadata, "artist", nullptr, 0);
        ASSERT_TRUE(t && a);
        EXPECT_STREQ(t->value, "Ogg title");
        EXPECT_STREQ(a->value, "Somebody");
        // Opus times are presentation times: the pre-skip samples come before zero.
        int64_t skip = c.codec == TQ_CODEC_ID_OPUS ? 312 : 0;
        int64_t total = (int64_t)(c.packets - 1) * c.frame + c.last_frame;
        EXPECT_EQ(st->duration, total - skip);
        std::vector<PacketCopy> pkts = read_all(in.ctx);
        ASSERT_EQ((int)pkts.size(), c.packets);
        for (int n = 0; n < c.packets; n++) {
            EXPECT_EQ(pkts[n].data, packet(c, n)) << n;
            EXPECT_EQ(pkts[n].pts, (int64_t)n * c.frame - skip) << n;
        }
        EXPECT_EQ(pkts.back().duration, c.last_frame);
    }
}

// The end of an Opus stream that ends mid-packet is marked so that decoders drop the rest.
TEST(Ogg, TrimmedEndCarriesTheDiscardedSamples)
{
    std::string file = write_ogg(cases[0], "t");
    MemInput in(file, "ogg");
    ASSERT_EQ(in.open_ret, 0);
    TQPacket *pkt = tq_packet_alloc();
    size_t size = 0;
    const uint8_t *sd = nullptr;
    TQSkipSamples skip{};
    while (tq_read_frame(in.ctx, pkt) >= 0) {
        sd = tq_packet_get_side_data(pkt, TQ_PKT_DATA_SKIP_SAMPLES, &size);
        if (sd)
            tq_skip_samples_read(&skip, sd, size);
        tq_packet_unref(pkt);
    }
    tq_packet_free(&pkt);
    EXPECT_EQ(skip.discard_padding, 960u - 500u);
}

// Granule positions count the packets' samples, not their timestamps: a timestamp a tick
// off does not move the end, and the padding an encoder marks on its last packet is where
// the stream ends, whatever that packet's duration (a copy from a container that counts
// milliseconds rounds it).
TEST(Ogg, GranulesCountSamplesAndEndBeforeMarkedPadding)
{
    const OggCase &c = cases[0];
    const int64_t played = (int64_t)(c.packets - 1) * c.frame + c.last_frame - 312;
    struct Variant {
        const char *what;
        int late_packet;
        uint32_t padding;
    } variants[] = {{"late last timestamp", c.packets - 1, 0},
                    {"marked padding", -1, 960 - 500},
                    {"both", c.packets - 1, 960 - 500}};
    for (const Variant &v : variants) {
        MemInput in(write_ogg(c, "t", 0, v.late_packet, v.padding), "ogg");
        ASSERT_EQ(in.open_ret, 0) << v.what;
        EXPECT_EQ(in.ctx->streams[0]->duration, played) << v.what;
        std::vector<PacketCopy> pkts = read_all(in.ctx);
        ASSERT_EQ((int)pkts.size(), c.packets) << v.what;
        EXPECT_EQ(pkts.back().pts + pkts.back().duration, played) << v.what;
    }
}

// Two files one after the other: the second link continues the stream where the first
// ended, with its new headers and tags.
TEST(Ogg, ChainedLinksContinueTheirStream)
{
    std::string file = write_ogg(cases[0], "first") + write_ogg(cases[0], "second");
    MemInput in(file, "ogg");
    ASSERT_EQ(in.open_ret, 0);
    TQPacket *pkt = tq_packet_alloc();
    std::vector<int64_t> pts;
    int new_extradata = 0;
    int64_t link_end = (int64_t)(cases[0].packets - 1) * 960 + 500 - 312;  // each link has its pre-skip
    while (tq_read_frame(in.ctx, pkt) >= 0) {
        pts.push_back(pkt->pts);
        new_extradata += tq_packet_get_side_data(pkt, TQ_PKT_DATA_NEW_EXTRADATA, nullptr) != nullptr;
        tq_packet_unref(pkt);
    }
    tq_packet_free(&pkt);
    EXPECT_EQ(in.ctx->nb_streams, 1u);
    ASSERT_EQ(pts.size(), 2u * cases[0].packets);
    EXPECT_EQ(pts[0], -312);
    // The second link's zero is where the first ended; its own pre-skip comes before that.
    EXPECT_EQ(pts[cases[0].packets], link_end - 312);
    EXPECT_EQ(pts.back(), link_end - 312 + (int64_t)(cases[0].packets - 1) * 960);
    EXPECT_EQ(new_extradata, 1);
    const TQDictionaryEntry *t = tq_dict_get(in.ctx->streams[0]->metadata, "title", nullptr, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->value, "second");
}

// Seeking starts early enough for the decoder's pre-roll but not far before the target.
TEST(Ogg, SeekStartsJustBeforeTheTarget)
{
    std::string path = temp_path("seek.opus");
    OggCase longer = cases[0];
    longer.packets = 500;  // ten seconds
    write_file(path, write_ogg(longer, "s"));
    for (int64_t target : {0LL, 2000000LL, 7340000LL}) {
        SCOPED_TRACE(target);
        TQFormatContext *s = nullptr;
        ASSERT_EQ(tqformat_open_input(&s, path.c_str(), nullptr, nullptr), 0);
        ASSERT_EQ(tqformat_seek_file(s, -1, INT64_MIN, target, target, 0), 0);
        TQPacket *pkt = tq_packet_alloc();
        ASSERT_EQ(tq_read_frame(s, pkt), 0);
        int64_t first_us = tq_rescale_q(pkt->pts, s->streams[0]->time_base, TQ_TIME_BASE_Q);
        EXPECT_LE(first_us, std::max<int64_t>(target - 80000, 0));
        EXPECT_GE(first_us, target - 80000 - 1100000);  // pages span about a second
        EXPECT_EQ((first_us + 6500) % 20000, 0);        // on a packet boundary (after the pre-skip)
        tq_packet_free(&pkt);
        tqformat_close_input(&s);
    }
    std::remove(path.c_str());
}

TEST(Ogg, DamagedFilesFailCleanly)
{
    for (const OggCase &c : cases)
        EXPECT_GT(fuzz_demuxer(write_ogg(c, "f"), "ogg", 400), 0);
    MemInput none(std::string("OggS\0\2", 6) + std::string(40, '\0'), "ogg");
    EXPECT_LT(none.open_ret, 0);
}

TEST(Ogg, MuxerRefusesCodecsItCannotCarry)
{
    TQFormatContext *s = mem_output_open("ogg");
    ASSERT_NE(s, nullptr);
    TQStream *st = tqformat_new_stream(s, nullptr);
    st->codecpar->codec_type = TQMEDIA_TYPE_AUDIO;
    st->codecpar->codec_id = TQ_CODEC_ID_PCM_S16LE;
    st->codecpar->sample_rate = 8000;
    tq_channel_layout_default(&st->codecpar->ch_layout, 1);
    st->time_base = TQRational{1, 8000};
    EXPECT_LT(tqformat_write_header(s, nullptr), 0);
    mem_output_close(&s);
}

} // namespace
