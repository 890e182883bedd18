/*
 * Checks how a decoder settles on its output, both in choosing between hardware and software
 * formats and in selecting views of a multiview stream. An emulated backend stands in for the
 * device, so no real hardware is needed. The format callback is the point where the caller
 * decides: it can refuse every format or set the wanted views before frames come out. Pictures are
 * a single row of four pixels, which makes their contents easy to compare.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "codec_fixture.h"
#include "tqutil/error.h"
#include "tqutil/hwcontext_emulated.h"
#include "tqutil/opt.h"
#include "tqutil/pixdesc.h"

namespace {

void setup_gray4(TQCodecContext *c)
{
    c->pix_fmt = TQ_PIX_FMT_GRAY8;
    c->width = 4;
    c->height = 1;
}

TEST(HardwareDecoding, DeviceGivesHardwareFramesThatDownloadExactly)
{
    // Must come before the device is created, because the emulated backend is what answers for
    // this device type. It is removed at the end so that later tests do not find it.
    ASSERT_EQ(tq_hwdevice_install_emulated_backend("vaapi"), 0);
    TQBufferRef *dev = nullptr;
    ASSERT_EQ(tq_hwdevice_ctx_create(&dev, TQ_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0), 0);
    const TQCodec *codec = tqcodec_find_decoder_by_name("rawvideo_hwtest");
    TQCodecContext *c = tqcodec_alloc_context3(codec);
    setup_gray4(c);
    // The context gets a reference of its own, so the test still has to release dev separately.
    c->hw_device_ctx = tq_buffer_ref(dev);
    ASSERT_EQ(tqcodec_open2(c, codec, nullptr), 0);
    std::vector<TQPacket *> pkts = {packet_of({10, 20, 30, 40}, 0)};
    std::vector<TQFrame *> frames;
    EXPECT_EQ(decode_all(c, pkts, &frames), ERRTAG_EOF);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]->format, TQ_PIX_FMT_VAAPI);
    EXPECT_NE(frames[0]->hw_frames_ctx, nullptr);
    // The frame's own format only names the hardware surface; this field tells which pixel layout
    // lies behind it.
    EXPECT_EQ(c->sw_pix_fmt, TQ_PIX_FMT_GRAY8);
    TQFrame *sw = tq_frame_alloc();
    // The target frame starts out blank, and the transfer gives it both its format and its data.
    ASSERT_EQ(tq_hwframe_transfer_data(sw, frames[0], 0), 0);
    EXPECT_EQ(sw->format, TQ_PIX_FMT_GRAY8);
    // The hex bytes are 10, 20, 30 and 40, the payload that was sent. With a single row, no line
    // padding gets into the comparison.
    EXPECT_EQ(memcmp(sw->data[0], "\x0a\x14\x1e\x28", 4), 0);
    tq_frame_free(&sw);
    free_frames(&frames);
    free_packets(&pkts);
    tqcodec_free_context(&c);
    tq_buffer_unref(&dev);
    tq_hwdevice_remove_all_backends();
}

// The same decoder as above is opened without a device and must fall back to plain gray frames
// instead of failing.
TEST(HardwareDecoding, WithoutDeviceTheSoftwareFormatIsChosen)
{
    TQCodecContext *c = open_codec("rawvideo_hwtest", false, setup_gray4);
    std::vector<TQPacket *> pkts = {packet_of({1, 2, 3, 4}, 0)};
    std::vector<TQFrame *> frames;
    EXPECT_EQ(decode_all(c, pkts, &frames), ERRTAG_EOF);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]->format, TQ_PIX_FMT_GRAY8);
    free_frames(&frames);
    free_packets(&pkts);
    tqcodec_free_context(&c);
}

// Walks to the end of the list and returns the terminator, which tells the decoder that no offered
// format is acceptable.
int refuse_all(TQCodecContext *, const int *fmts)
{
    while (*fmts != TQ_PIX_FMT_NONE)
        fmts++;
    return *fmts;  // the terminating none value
}

TEST(HardwareDecoding, FormatCallbackAnsweringNoneFailsTheDecode)
{
    TQCodecContext *c = open_codec("rawvideo", false, [](TQCodecContext *ctx) {
        setup_gray4(ctx);
        ctx->get_format = refuse_all;
    });
    TQPacket *p = packet_of({1, 2, 3, 4}, 0);
    // The error already comes from the send, so the format is negotiated there and not at the
    // first receive.
    EXPECT_EQ(tqcodec_send_packet(c, p), TQERROR(EINVAL));
    tq_packet_free(&p);
    tqcodec_free_context(&c);
}

// The caller picks views in its format callback, as the transcoder does.
int pick_views(TQCodecContext *s, const int *fmts)
{
    unsigned n = 0;
    // The option belongs to the decoder's private part, so it is found only when the search
    // includes child objects.
    EXPECT_EQ(tq_opt_get_array_size(s, "view_ids_available", TQ_OPT_SEARCH_CHILDREN, &n), 0);
    EXPECT_EQ(n, 2u);
    int pos[2] = {0, 0};
    EXPECT_EQ(tq_opt_get_array(s, "view_pos_available", TQ_OPT_SEARCH_CHILDREN, 0, 2, TQ_OPT_TYPE_INT, pos), 0);
    EXPECT_EQ(pos[0], 1);
    EXPECT_EQ(pos[1], 2);
    const int *wanted = (const int *)s->opaque;
    // Stores one view id, read through the opaque pointer. It has to be set here, once the
    // available views are known.
    EXPECT_EQ(tq_opt_set_array(s, "view_ids", TQ_OPT_SEARCH_CHILDREN, 0, 1, TQ_OPT_TYPE_INT, wanted), 0);
    return fmts[0];
}

TEST(MultiviewDecoding, SelectedViewsComeOutWithTheirIds)
{
    struct Case {
        int wanted;
        std::vector<int> ids;
    };
    // The wanted value -1 selects all views and gives ids 0 and 1, while 1 selects only that view.
    for (const Case &k : {Case{-1, {0, 1}}, Case{1, {1}}}) {
        TQCodecContext *c = open_codec("tqtestmultiview", false, [](TQCodecContext *ctx) {
            setup_gray4(ctx);
            ctx->get_format = pick_views;
        });
        c->opaque = (void *)&k.wanted;
        // Each view takes four of the eight bytes, so view 0 starts with 1 and view 1 with 5.
        // Frames from this one packet share its pts of 3.
        std::vector<TQPacket *> pkts = {packet_of({1, 2, 3, 4, 5, 6, 7, 8}, 3)};
        std::vector<TQFrame *> frames;
        EXPECT_EQ(decode_all(c, pkts, &frames), ERRTAG_EOF);
        ASSERT_EQ(frames.size(), k.ids.size());
        for (size_t i = 0; i < frames.size(); i++) {
            const TQFrameSideData *sd = tq_frame_get_side_data(frames[i], TQ_FRAME_DATA_VIEW_ID);
            ASSERT_NE(sd, nullptr);
            int32_t id;
            // Copied out because the side data is a plain byte array, which should not be read
            // through an integer pointer.
            memcpy(&id, sd->data, 4);
            EXPECT_EQ(id, k.ids[i]);
            EXPECT_EQ(frames[i]->data[0][0], 1 + 4 * id);  // each view has its own half of the payload
            EXPECT_EQ(frames[i]->pts, 3);
        }
        free_frames(&frames);
        free_packets(&pkts);
        tqcodec_free_context(&c);
    }
}

} // namespace
