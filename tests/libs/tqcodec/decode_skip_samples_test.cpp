// Audio decoders drop the samples packets mark as delay at the start (which may span
// several packets) and as padding at the end, and forget a pending start skip on a flush.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "codec_fixture.h"
#include "tqutil/coded_records.h"
#include "tqutil/error.h"
#include "tqutil/samplefmt.h"

namespace {

int pcm_channels = 1;

void setup_pcm(TQCodecContext *c)
{
    c->sample_rate = 8000;
    tq_channel_layout_default(&c->ch_layout, pcm_channels);
}

// A 16-bit packet of n samples per channel; sample k of channel c holds first + k + 1000 c.
// Planar packets hold each channel's block in turn.
TQPacket *counting_packet(int first, int n, uint32_t skip, uint32_t discard, bool planar = false)
{
    std::vector<uint8_t> bytes;
    for (int i = 0; i < n * pcm_channels; i++) {
        const int k = planar ? i % n : i / pcm_channels, c = planar ? i / n : i % pcm_channels;
        const int v = first + k + 1000 * c;
        bytes.push_back((uint8_t)v);
        bytes.push_back((uint8_t)(v >> 8));
    }
    TQPacket *pkt = packet_of(bytes, first);
    if (skip || discard) {
        TQSkipSamples s{skip, discard, 0, 0};
        tq_skip_samples_write(tq_packet_new_side_data(pkt, TQ_PKT_DATA_SKIP_SAMPLES, TQ_SKIP_SAMPLES_SIZE), &s);
    }
    return pkt;
}

// The samples of every channel the frames give, in order (planar or packed alike).
std::vector<std::vector<int>> decoded(const char *codec, const std::vector<TQPacket *> &packets)
{
    TQCodecContext *d = open_codec(codec, false, setup_pcm);
    EXPECT_NE(d, nullptr);
    std::vector<std::vector<int>> out(pcm_channels);
    if (!d)
        return out;
    std::vector<TQFrame *> frames;
    EXPECT_EQ(decode_all(d, packets, &frames), ERRTAG_EOF);
    const bool planar = tq_sample_fmt_is_planar(d->sample_fmt);
    for (const TQFrame *f : frames)
        for (int c = 0; c < pcm_channels; c++)
            for (int k = 0; k < f->nb_samples; k++) {
                const int16_t *p = (const int16_t *)f->extended_data[planar ? c : 0];
                out[c].push_back(planar ? p[k] : p[k * pcm_channels + c]);
            }
    free_frames(&frames);
    tqcodec_free_context(&d);
    return out;
}

std::vector<int> counting(int from, int to, int offset = 0)
{
    std::vector<int> v;
    for (int i = from; i < to; i++)
        v.push_back(i + offset);
    return v;
}

struct SkipCase {
    const char *what;
    struct Packet {
        int n;
        uint32_t skip, discard;
    } packets[3];
    int keep_from, keep_to;  // the samples left, by their running number
};

const SkipCase skip_cases[] = {
    {"nothing marked", {{10, 0, 0}, {10, 0, 0}, {10, 0, 0}}, 0, 30},
    {"delay inside the first packet", {{10, 4, 0}, {10, 0, 0}, {10, 0, 0}}, 4, 30},
    {"delay longer than the first packet", {{10, 14, 0}, {10, 0, 0}, {10, 0, 0}}, 14, 30},
    {"padding of the last packet", {{10, 0, 0}, {10, 0, 0}, {10, 0, 7}}, 0, 23},
    {"a packet all padding", {{10, 0, 0}, {10, 0, 0}, {10, 0, 10}}, 0, 20},
    {"delay and padding", {{10, 3, 0}, {10, 0, 0}, {10, 0, 2}}, 3, 28},
};

TEST(DecodeSkipSamples, MarkedDelayAndPaddingAreDropped)
{
    for (const char *codec : {"pcm_s16le", "pcm_s16le_planar"})
        for (int channels : {1, 2}) {
            pcm_channels = channels;
            for (const SkipCase &c : skip_cases) {
                std::vector<TQPacket *> packets;
                int first = 0;
                for (const SkipCase::Packet &p : c.packets) {
                    packets.push_back(counting_packet(first, p.n, p.skip, p.discard, std::strstr(codec, "planar")));
                    first += p.n;
                }
                std::vector<std::vector<int>> got = decoded(codec, packets);
                for (int ch = 0; ch < channels; ch++)
                    EXPECT_EQ(got[ch], counting(c.keep_from, c.keep_to, 1000 * ch))
                        << codec << " " << channels << " channels: " << c.what;
                free_packets(&packets);
            }
        }
    pcm_channels = 1;
}

// A frame that lost its first samples starts at the first one kept: packet times count the
// delay before zero, so the first sample played is at zero and the frames follow on.
TEST(DecodeSkipSamples, FrameTimeMovesToTheFirstSampleKept)
{
    TQCodecContext *d = open_codec("pcm_s16le", false, [](TQCodecContext *c) {
        setup_pcm(c);
        c->pkt_timebase = TQRational{1, 8000};
    });
    ASSERT_NE(d, nullptr);
    std::vector<TQPacket *> packets = {counting_packet(-6, 10, 6, 0), counting_packet(4, 10, 0, 0)};
    std::vector<TQFrame *> frames;
    EXPECT_EQ(decode_all(d, packets, &frames), ERRTAG_EOF);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0]->pts, 0);
    EXPECT_EQ(frames[0]->nb_samples, 4);
    EXPECT_EQ(frames[1]->pts, 4);
    free_frames(&frames);
    free_packets(&packets);
    tqcodec_free_context(&d);
}

TEST(DecodeSkipSamples, FlushForgetsTheDelayStillToDrop)
{
    TQCodecContext *d = open_codec("pcm_s16le", false, setup_pcm);
    ASSERT_NE(d, nullptr);
    TQPacket *start = counting_packet(0, 4, 10, 0);
    TQPacket *later = counting_packet(100, 4, 0, 0);
    TQFrame *f = tq_frame_alloc();
    ASSERT_EQ(tqcodec_send_packet(d, start), 0);
    EXPECT_EQ(tqcodec_receive_frame(d, f), TQERROR(EAGAIN));  // all four were delay
    // A seek: the rest of the delay belonged to the old position.
    tqcodec_flush_buffers(d);
    ASSERT_EQ(tqcodec_send_packet(d, later), 0);
    ASSERT_EQ(tqcodec_receive_frame(d, f), 0);
    EXPECT_EQ(f->nb_samples, 4);
    EXPECT_EQ(((const int16_t *)f->data[0])[0], 100);
    tq_frame_free(&f);
    tq_packet_free(&start);
    tq_packet_free(&later);
    tqcodec_free_context(&d);
}

} // namespace
