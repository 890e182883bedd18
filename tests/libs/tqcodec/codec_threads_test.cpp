#include <gtest/gtest.h>

#include <cstring>
#include <latch>
#include <thread>
#include <vector>

#include "tqcodec/bsf.h"
#include "tqcodec/tqcodec.h"
#include "tqutil/error.h"
#include "tqutil/mem.h"
#include "tqutil/pixdesc.h"
#include "tqutil/samplefmt.h"

namespace {

// One decoder per thread, as the transcoder runs them: the codecs share no state, so
// concurrent streams give the same results as one alone (and ThreadSanitizer stays quiet).
int decode_stream(const char *name, int seed)
{
    const TQCodec *c = tqcodec_find_decoder_by_name(name);
    TQCodecContext *ctx = tqcodec_alloc_context3(c);
    ctx->pix_fmt = TQ_PIX_FMT_YUV420P;
    ctx->width = ctx->height = 4;
    ctx->sample_rate = 8000;
    tq_channel_layout_default(&ctx->ch_layout, 2);
    TQDictionary *opts = nullptr;
    if (!strcmp(name, "tqtestvideo"))
        tq_dict_set(&opts, "delay", "3", 0);
    int sum = 0;
    if (tqcodec_open2(ctx, c, &opts) < 0) {
        sum = -1;
        goto done;
    }
    for (int i = 0; i < 200; i++) {
        TQPacket *pkt = tq_packet_alloc();
        tq_new_packet(pkt, 24);
        for (int k = 0; k < 24; k++)
            pkt->data[k] = (uint8_t)(seed + i + k);
        pkt->pts = i;
        int ret = tqcodec_send_packet(ctx, i == 199 ? nullptr : pkt);
        tq_packet_free(&pkt);
        if (ret < 0) {
            sum = -1;
            break;
        }
        TQFrame *f = tq_frame_alloc();
        while (tqcodec_receive_frame(ctx, f) == 0) {
            sum += f->data[0][0];
            tq_frame_unref(f);
        }
        tq_frame_free(&f);
    }
done:
    tq_dict_free(&opts);
    tqcodec_free_context(&ctx);
    return sum;
}

TEST(CodecThreads, ConcurrentDecodersMatchSequentialRuns)
{
    const char *names[] = {"rawvideo", "pcm_s16le", "tqtestvideo", "pcm_alaw"};
    int expect[4];
    for (int i = 0; i < 4; i++)
        expect[i] = decode_stream(names[i], i);
    int got[4] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++)
        threads.emplace_back([&, i] { got[i] = decode_stream(names[i], i); });
    for (auto &t : threads)
        t.join();
    for (int i = 0; i < 4; i++) {
        EXPECT_GT(expect[i], 0) << names[i];
        EXPECT_EQ(got[i], expect[i]) << names[i];
    }
}

// Encodes three 32x32 pictures with libtheora and decodes them again; returns the sum of the
// decoded luma, or a negative error.
int theora_round_trip()
{
    const TQCodec *ec = tqcodec_find_encoder_by_name("libtheora");
    TQCodecContext *enc = tqcodec_alloc_context3(ec);
    enc->width = enc->height = 32;
    enc->pix_fmt = TQ_PIX_FMT_YUV420P;
    enc->time_base = TQRational{1, 25};
    enc->framerate = TQRational{25, 1};
    std::vector<TQPacket *> packets;
    TQCodecContext *dec = nullptr;
    TQFrame *f = tq_frame_alloc();
    int ret = tqcodec_open2(enc, ec, nullptr), sum = 0;
    for (int i = 0; i < 3 && ret >= 0; i++) {
        f->format = TQ_PIX_FMT_YUV420P;
        f->width = f->height = 32;
        f->pts = i;
        if ((ret = tq_frame_get_buffer(f, 0)) < 0)
            break;
        for (int p = 0; p < 3; p++)
            for (int y = 0; y < (p ? 16 : 32); y++)
                memset(f->data[p] + y * f->linesize[p], p ? 128 : 40 + 8 * i + y, p ? 16 : 32);
        ret = tqcodec_send_frame(enc, f);
        tq_frame_unref(f);
        while (ret >= 0) {
            TQPacket *pkt = tq_packet_alloc();
            if (tqcodec_receive_packet(enc, pkt) < 0) {
                tq_packet_free(&pkt);
                break;
            }
            packets.push_back(pkt);
        }
    }
    if (ret >= 0) {
        const TQCodec *dc = tqcodec_find_decoder_by_name("libtheora");
        dec = tqcodec_alloc_context3(dc);
        dec->extradata = (uint8_t *)tq_mallocz((size_t)enc->extradata_size + TQ_INPUT_BUFFER_PADDING_SIZE);
        memcpy(dec->extradata, enc->extradata, (size_t)enc->extradata_size);
        dec->extradata_size = enc->extradata_size;
        ret = tqcodec_open2(dec, dc, nullptr);
    }
    for (size_t i = 0; i <= packets.size() && ret >= 0; i++) {
        if ((ret = tqcodec_send_packet(dec, i < packets.size() ? packets[i] : nullptr)) < 0)
            break;
        while (tqcodec_receive_frame(dec, f) == 0) {
            for (int y = 0; y < 32; y++)
                for (int x = 0; x < 32; x++)
                    sum += f->data[0][y * f->linesize[0] + x];
            tq_frame_unref(f);
        }
    }
    for (TQPacket *&pkt : packets)
        tq_packet_free(&pkt);
    tq_frame_free(&f);
    tqcodec_free_context(&dec);
    tqcodec_free_context(&enc);
    return ret < 0 ? ret : sum;
}

// A decoder without headers: the library is loaded first, then the missing headers refused.
int theora_open_headerless_decoder()
{
    const TQCodec *dc = tqcodec_find_decoder_by_name("libtheora");
    TQCodecContext *dec = tqcodec_alloc_context3(dc);
    int ret = tqcodec_open2(dec, dc, nullptr);
    tqcodec_free_context(&dec);
    return ret;
}

// The Theora libraries are opened by whichever coder opens first; coders opening at once
// on several threads (the first ones of the process, as each test runs alone) must all get
// the same working entry points.
TEST(CodecThreads, TheoraCodersOpeningAtOnceAllWork)
{
    if (!tqcodec_find_encoder_by_name("libtheora") || !tqcodec_find_decoder_by_name("libtheora"))
        GTEST_SKIP() << "libtheora is not in this build";
    constexpr int kThreads = 8;
    int got[kThreads] = {};
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            got[i] = i % 2 ? theora_open_headerless_decoder() : theora_round_trip();
        });
    for (auto &t : threads)
        t.join();
    const int expect = theora_round_trip();
    EXPECT_GT(expect, 0);
    for (int i = 0; i < kThreads; i++)
        EXPECT_EQ(got[i], i % 2 ? ERRTAG_INVALID_DATA : expect) << "thread " << i;
}

} // namespace
