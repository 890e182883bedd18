#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "tqcodec/bsf.h"
#include "tqcodec/tqcodec.h"
#include "tqutil/error.h"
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

} // namespace
