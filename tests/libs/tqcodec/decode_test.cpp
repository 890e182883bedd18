/*
 * Checks the decoding side of the codec API by feeding small hand-made packets to decoders and
 * comparing what comes out. The state machine tests call send and receive one at a time, so each
 * return code shows which state the decoder is in. The frame tests mostly hand a packet list to
 * decode_all and then look at properties, side data, cropping and samples. Packets and frames stay
 * owned by the test, which frees them before the context.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec_fixture.h"
#include "tqutil/dict.h"
#include "tqutil/error.h"
#include "tqutil/mem.h"
#include "tqutil/samplefmt.h"
#include "tqutil/opt.h"
#include "tqutil/pixdesc.h"

namespace {

// A 2x2 gray picture needs just four bytes, so a whole frame can be written out as a packet
// payload. The 1/25 time base is what a later test expects to find on the decoded frame.
void setup_video(TQCodecContext *c)
{
    c->pix_fmt = TQ_PIX_FMT_GRAY8;
    c->width = 2;
    c->height = 2;
    c->pkt_timebase = TQRational{1, 25};
}

// Passes the options through a dictionary, from which opening removes the entries it recognises. A
// null dictionary afterwards therefore proves that "delay" and "flags" were really taken, and a
// misspelt option would show up here. The free only matters when entries are left over.
TQCodecContext *open_delayed(int delay, bool copy_opaque = false)
{
    TQDictionary *opts = nullptr;
    tq_dict_set_int(&opts, "delay", delay, 0);
    if (copy_opaque)
        tq_dict_set(&opts, "flags", "+copy_opaque", 0);
    TQCodecContext *c = open_codec("tqtestvideo", false, setup_video, &opts);
    EXPECT_EQ(opts, nullptr);
    tq_dict_free(&opts);
    return c;
}

// Makes one receive call with a temporary frame and hands back its return code. The pts is written
// only on success, so after EAGAIN or EOF the caller's variable still holds the previous value.
int receive(TQCodecContext *c, int64_t *pts = nullptr)
{
    TQFrame *f = tq_frame_alloc();
    int ret = tqcodec_receive_frame(c, f);
    if (ret == 0 && pts)
        *pts = f->pts;
    tq_frame_free(&f);
    return ret;
}

// The send/receive contract the transcoder and the player depend on.
TEST(DecodeStateMachine, AgainLaterDrainAndEndOfStream)
{
    TQCodecContext *c = open_delayed(2);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(receive(c), TQERROR(EAGAIN));  // nothing sent yet
    std::vector<TQPacket *> pkts;
    // The timestamps 0, 10, 20 and 30 identify the packets, so a frame's pts tells which packet it
    // came from.
    for (int i = 0; i < 4; i++)
        pkts.push_back(packet_of({(uint8_t)i}, i * 10));
    // Two frames are held back: the first two packets give nothing.
    EXPECT_EQ(tqcodec_send_packet(c, pkts[0]), 0);
    EXPECT_EQ(receive(c), TQERROR(EAGAIN));
    EXPECT_EQ(tqcodec_send_packet(c, pkts[1]), 0);
    EXPECT_EQ(receive(c), TQERROR(EAGAIN));
    // With a delay of 2, the third packet pushes out the first frame, pts 0, while 10 and 20 stay
    // held.
    EXPECT_EQ(tqcodec_send_packet(c, pkts[2]), 0);
    int64_t pts = -1;
    EXPECT_EQ(receive(c, &pts), 0);
    EXPECT_EQ(pts, 0);
    EXPECT_EQ(receive(c), TQERROR(EAGAIN));
    // With a frame pending, a second packet is accepted but a third must wait: never
    // both calls answer "again".
    EXPECT_EQ(tqcodec_send_packet(c, pkts[3]), 0);
    TQPacket *extra = packet_of({9}, 40);
    // At this point the frame with pts 10 has been released by the fourth packet but not
    // collected. Both acceptance and EAGAIN are allowed here, and the answer is kept because it
    // decides which frames are left for the drain.
    int first = tqcodec_send_packet(c, extra);
    if (first == TQERROR(EAGAIN)) {
        // Receiving takes the pts 10 frame out and makes room, so the same packet must then be
        // accepted. A refused packet is not consumed and can be sent again unchanged.
        EXPECT_EQ(receive(c, &pts), 0);
        EXPECT_EQ(tqcodec_send_packet(c, extra), 0);
    }
    // Drain: every held frame comes out in order, then EOF, and EOF again.
    EXPECT_EQ(tqcodec_send_packet(c, nullptr), 0);
    std::vector<int64_t> rest;
    int ret;
    // The loop stops at the first nonzero code, so the check after it tells a proper end of stream
    // from a decoding error.
    while ((ret = receive(c, &pts)) == 0)
        rest.push_back(pts);
    EXPECT_EQ(ret, ERRTAG_EOF);
    EXPECT_EQ(receive(c), ERRTAG_EOF);
    // If the fifth packet was refused at first, pts 10 was already received above and only 20, 30
    // and 40 remain. Otherwise 10 is still among the drained frames.
    std::vector<int64_t> want = first == TQERROR(EAGAIN) ? std::vector<int64_t>{20, 30, 40}
                                                           : std::vector<int64_t>{10, 20, 30, 40};
    EXPECT_EQ(rest, want);
    EXPECT_EQ(tqcodec_send_packet(c, pkts[0]), ERRTAG_EOF);  // no input after draining
    // Five packets were accepted, with pts 0 to 40, and each gave one frame. The total is the same
    // whichever way the fifth packet went.
    EXPECT_EQ(c->frame_num, 5);

    // After a flush the decoder waits for input again: EAGAIN, not EOF.
    tqcodec_flush_buffers(c);
    EXPECT_EQ(receive(c), TQERROR(EAGAIN));
    EXPECT_EQ(tqcodec_send_packet(c, pkts[0]), 0);
    // A delay of 2 would hold this single frame back, so the null packet is needed to release it.
    // This also shows that the flush cleared the earlier drained state.
    EXPECT_EQ(tqcodec_send_packet(c, nullptr), 0);
    EXPECT_EQ(receive(c, &pts), 0);
    EXPECT_EQ(pts, 0);
    EXPECT_EQ(receive(c), ERRTAG_EOF);
    tq_packet_free(&extra);
    free_packets(&pkts);
    tqcodec_free_context(&c);
}

// Draining without any input must not wait for a packet. Once it has begun, even a packet that
// carries no data gets EOF.
TEST(DecodeStateMachine, EmptyStreamDrainsToEofAtOnce)
{
    TQCodecContext *c = open_delayed(0);
    EXPECT_EQ(tqcodec_send_packet(c, nullptr), 0);
    EXPECT_EQ(receive(c), ERRTAG_EOF);
    TQPacket empty;
    memset(&empty, 0, sizeof(empty));
    EXPECT_EQ(tqcodec_send_packet(c, &empty), ERRTAG_EOF);
    tqcodec_free_context(&c);
}

TEST(DecodeStateMachine, WrongUseIsRejected)
{
    // The context is only allocated here and never opened, which is enough for a send to be
    // refused.
    TQCodecContext *c = tqcodec_alloc_context3(tqcodec_find_decoder_by_name("tqtestvideo"));
    TQPacket *pkt = packet_of({1});
    EXPECT_EQ(tqcodec_send_packet(c, pkt), TQERROR(EINVAL));  // not opened
    tqcodec_free_context(&c);
    TQCodecContext *sub = open_codec("subrip", false);
    // The packet refused by the first context is reused here, since a failed send leaves it with
    // the caller. It is freed once at the end.
    EXPECT_EQ(tqcodec_send_packet(sub, pkt), TQERROR(EINVAL));  // subtitles use decode_subtitle2
    tqcodec_free_context(&sub);
    tq_packet_free(&pkt);
}

// With delay, each frame must carry the opaque values of its own packet.
TEST(DecodeFrames, OpaqueValuesFollowTheirPacketThroughTheDelay)
{
    // Runs the same stream with and without the copy_opaque flag, so that the flag alone explains
    // the difference.
    for (bool copy : {true, false}) {
        TQCodecContext *c = open_delayed(2, copy);
        std::vector<TQPacket *> pkts;
        for (int i = 0; i < 5; i++) {
            TQPacket *p = packet_of({(uint8_t)i}, i);
            // Each packet gets its own number and its own buffer with a marker byte. If the delay
            // mixed up packets, frame 0 would show the values of packet 2, for example, instead of
            // 100 and 0.
            p->opaque = 100 + i;
            p->opaque_ref = tq_buffer_allocz(16);
            p->opaque_ref->data[0] = (uint8_t)i;
            pkts.push_back(p);
        }
        std::vector<TQFrame *> frames;
        // decode_all runs until EOF, so the two frames held by the delay are included and five
        // packets give five frames.
        EXPECT_EQ(decode_all(c, pkts, &frames), ERRTAG_EOF);
        ASSERT_EQ(frames.size(), 5u);
        for (int i = 0; i < 5; i++) {
            if (copy) {
                EXPECT_EQ(frames[i]->opaque, 100 + i);
                ASSERT_NE(frames[i]->opaque_ref, nullptr);
                EXPECT_EQ(frames[i]->opaque_ref->data[0], i);
            } else {
                // Without the flag the values stay behind on the packet and the frame keeps its
                // defaults, while the pts still follows.
                EXPECT_EQ(frames[i]->opaque, 0);
                EXPECT_EQ(frames[i]->opaque_ref, nullptr);
            }
            EXPECT_EQ(frames[i]->pts, i);
        }
        free_frames(&frames);
        free_packets(&pkts);
        tqcodec_free_context(&c);
    }
}

// Both callbacks append to this one list, which makes their relative order visible and not just
// their number. They reach it through the context's opaque pointer, so it must outlive the
// decoding.
struct CallbackLog {
    std::vector<std::string> calls;
};

// Counts the offered formats up to the terminating none value and picks the first. For a decoder
// offering one format the entry reads "format:1".
int logging_get_format(TQCodecContext *s, const int *fmts)
{
    CallbackLog *log = (CallbackLog *)s->opaque;
    int n = 0;
    while (fmts[n] != TQ_PIX_FMT_NONE)
        n++;
    log->calls.push_back("format:" + std::to_string(n));
    return fmts[0];
}

// Logs the pts found on the frame and then leaves the allocation to the default function. An entry
// "buffer:5" proves that the timestamp was set before the buffer was requested.
int logging_get_buffer(TQCodecContext *s, TQFrame *f, int flags)
{
    CallbackLog *log = (CallbackLog *)s->opaque;
    // The packet's properties are already on the frame.
    log->calls.push_back("buffer:" + std::to_string(f->pts));
    return tqcodec_default_get_buffer2(s, f, flags);
}

TEST(DecodeFrames, FormatCallbackBeforeOutputAndBufferCallbackAfterProps)
{
    CallbackLog log;
    TQCodecContext *c = open_codec("rawvideo", false, [](TQCodecContext *ctx) {
        setup_video(ctx);
        ctx->get_format = logging_get_format;
        ctx->get_buffer2 = logging_get_buffer;
    });
    // Set once the context is open, so the callbacks depend on first being called during decoding.
    // Called earlier, they would not find the log.
    c->opaque = &log;
    std::vector<TQPacket *> pkts = {packet_of({1, 2, 3, 4}, 5), packet_of({1, 2, 3, 4}, 6)};
    std::vector<TQFrame *> frames;
    EXPECT_EQ(decode_all(c, pkts, &frames), ERRTAG_EOF);
    // The format is negotiated once, since the second packet changes neither size nor format,
    // while a buffer is requested for each frame.
    EXPECT_EQ(log.calls, (std::vector<std::string>{"format:1", "buffer:5", "buffer:6"}));
    free_frames(&frames);
    free_packets(&pkts);
    tqcodec_free_context(&c);
}

// The first byte of each block tells its origin: 1 and 7 come from the stream, 2 and 9 from the
// packet. Both kinds exist at both levels, so the surviving byte shows which level won.
TEST(DecodeFrames, SideDataTagsAndStreamSideData)
{
    TQCodecContext *c = open_codec("tqtestvideo", false, [](TQCodecContext *ctx) {
        setup_video(ctx);
        // Stream-level display matrix and mastering data; the packet's display matrix wins
        // only because the caller prefers the packet for that kind.
        uint8_t *dm = (uint8_t *)tq_mallocz(36);
        dm[0] = 1;
        tq_packet_side_data_add(&ctx->coded_side_data, &ctx->nb_coded_side_data, TQ_PKT_DATA_DISPLAYMATRIX, dm, 36, 0);
        uint8_t *md = (uint8_t *)tq_mallocz(8);
        md[0] = 7;
        tq_packet_side_data_add(&ctx->coded_side_data, &ctx->nb_coded_side_data,
                                TQ_PKT_DATA_MASTERING_DISPLAY_METADATA, md, 8, 0);
        tq_opt_set(ctx, "side_data_prefer_packet", "displaymatrix", 0);
    });
    ASSERT_NE(c, nullptr);
    // Both stream entries are already converted when opening returns, before any packet is sent.
    EXPECT_EQ(c->nb_decoded_side_data, 2);
    TQPacket *p = packet_of({1}, 0);
    tq_packet_new_side_data(p, TQ_PKT_DATA_DISPLAYMATRIX, 36)[0] = 2;
    tq_packet_new_side_data(p, TQ_PKT_DATA_MASTERING_DISPLAY_METADATA, 8)[0] = 9;
    TQDictionary *tags = nullptr;
    tq_dict_set(&tags, "lang", "eng", 0);
    size_t size;
    // The dictionary travels as one packed block of packet side data and is expected back as
    // metadata on the frame. The test still owns the dictionary itself and frees it below.
    uint8_t *packed = tq_packet_pack_dictionary(tags, &size);
    tq_packet_add_side_data(p, TQ_PKT_DATA_STRINGS_METADATA, packed, size);
    std::vector<TQPacket *> pkts = {p};
    std::vector<TQFrame *> frames;
    EXPECT_EQ(decode_all(c, pkts, &frames), ERRTAG_EOF);
    ASSERT_EQ(frames.size(), 1u);
    const TQFrameSideData *dm = tq_frame_get_side_data(frames[0], TQ_FRAME_DATA_DISPLAYMATRIX);
    const TQFrameSideData *md = tq_frame_get_side_data(frames[0], TQ_FRAME_DATA_MASTERING_DISPLAY_METADATA);
    ASSERT_TRUE(dm && md);
    EXPECT_EQ(dm->data[0], 2);  // the packet's, preferred
    EXPECT_EQ(md->data[0], 7);  // the stream's
    ASSERT_NE(tq_dict_get(frames[0]->metadata, "lang", nullptr, 0), nullptr);
    EXPECT_STREQ(tq_dict_get(frames[0]->metadata, "lang", nullptr, 0)->value, "eng");
    tq_dict_free(&tags);
    free_frames(&frames);
    free_packets(&pkts);
    tqcodec_free_context(&c);
}

TEST(DecodeFrames, CroppingFromPacketIsAppliedUnlessTurnedOff)
{
    for (int apply : {1, 0}) {
        TQCodecContext *c = open_codec("tqtestvideo", false, [](TQCodecContext *ctx) {
            ctx->pix_fmt = TQ_PIX_FMT_GRAY8;
            ctx->width = ctx->height = 8;
        });
        c->apply_cropping = apply;
        TQPacket *p = packet_of({1}, 0);
        // The block has 16 bytes, with the top value starting at byte 0 and the right value at
        // byte 12. Only their first bytes are written, so the test relies on all others reading as
        // zero.
        uint8_t *crop = tq_packet_new_side_data(p, TQ_PKT_DATA_FRAME_CROPPING, 16);
        crop[0] = 2;  // top
        crop[12] = 4; // right
        std::vector<TQPacket *> pkts = {p};
        std::vector<TQFrame *> frames;
        EXPECT_EQ(decode_all(c, pkts, &frames), ERRTAG_EOF);
        ASSERT_EQ(frames.size(), 1u);
        if (apply) {
            // Of the 8x8 picture, 8 - 4 = 4 columns and 8 - 2 = 6 rows remain. The crop field goes
            // back to zero, otherwise a later user of the frame would crop a second time.
            EXPECT_EQ(frames[0]->width, 4);
            EXPECT_EQ(frames[0]->height, 6);
            EXPECT_EQ(frames[0]->crop_top, 0u);
        } else {
            // With cropping turned off the picture keeps its full size and the values are passed
            // on for the caller to apply.
            EXPECT_EQ(frames[0]->width, 8);
            EXPECT_EQ(frames[0]->crop_top, 2u);
            EXPECT_EQ(frames[0]->crop_right, 4u);
        }
        free_frames(&frames);
        free_packets(&pkts);
        tqcodec_free_context(&c);
    }
}

TEST(DecodeFrames, TestCodecsMapPayloadsAndLogOnRequest)
{
    // Created before the codec is opened, so that it is in place for everything the decoder logs.
    LogCapture log;
    TQDictionary *opts = nullptr;
    tq_dict_set(&opts, "log_frames", "1", 0);
    TQCodecContext *c = open_codec("tqtestvideo", false, setup_video, &opts);
    std::vector<TQPacket *> pkts = {packet_of({1, 2, 3}, 4, TQ_PKT_FLAG_KEY), packet_of({5}, 5),
                                    packet_of({9}, 6, TQ_PKT_FLAG_DISCARD)};
    std::vector<TQFrame *> frames;
    EXPECT_EQ(decode_all(c, pkts, &frames), ERRTAG_EOF);
    ASSERT_EQ(frames.size(), 2u);  // the discarded frame is not output
    // 2x2 gray from a 3-byte payload repeats it cyclically.
    EXPECT_EQ(frames[0]->data[0][0], 1);
    EXPECT_EQ(frames[0]->data[0][1], 2);
    // The second row starts at linesize, which may be larger than the width of 2. The rows hold 1,
    // 2 and then 3, 1, because the payload starts over after its third byte.
    EXPECT_EQ(frames[0]->data[0][frames[0]->linesize[0]], 3);
    EXPECT_EQ(frames[0]->data[0][frames[0]->linesize[0] + 1], 1);
    // The picture type follows the packet's key flag: the first packet has it and the second does
    // not.
    EXPECT_EQ(frames[0]->pict_type, TQ_PICTURE_TYPE_I);
    EXPECT_EQ(frames[1]->pict_type, TQ_PICTURE_TYPE_P);
    EXPECT_EQ(frames[0]->best_effort_timestamp, 4);
    EXPECT_EQ(frames[0]->time_base.den, 25);
    std::string text = log.text();
    // The logged size is that of the packet's payload, 3 bytes, and not the 4 bytes of the
    // picture.
    EXPECT_NE(text.find("frame 0: pts 4, 3 bytes"), std::string::npos) << text;
    EXPECT_NE(text.find("frame 1: pts 5, 1 bytes"), std::string::npos) << text;
    tq_dict_free(&opts);
    free_frames(&frames);
    free_packets(&pkts);
    tqcodec_free_context(&c);
}

TEST(DecodeFrames, TestAudioFramesFromPayload)
{
    TQCodecContext *c = open_codec("tqtestaudio", false, [](TQCodecContext *ctx) {
        ctx->sample_fmt = TQ_SAMPLE_FMT_S16P;
        ctx->sample_rate = 1000;
        tq_channel_layout_default(&ctx->ch_layout, 2);
    });
    // Eight bytes are divided among two channels of 16-bit samples, giving 8 / (2 * 2) = 2 samples
    // each. The planes follow one another, so the left one holds 1, 2 and the right one 3, 4.
    std::vector<TQPacket *> pkts = {packet_of({1, 0, 2, 0, 3, 0, 4, 0}, 0)};
    std::vector<TQFrame *> frames;
    EXPECT_EQ(decode_all(c, pkts, &frames), ERRTAG_EOF);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]->nb_samples, 2);
    EXPECT_EQ(frames[0]->sample_rate, 1000);
    EXPECT_EQ(((int16_t *)frames[0]->extended_data[0])[1], 2);
    EXPECT_EQ(((int16_t *)frames[0]->extended_data[1])[0], 3);
    free_frames(&frames);
    free_packets(&pkts);
    tqcodec_free_context(&c);
}

} // namespace

namespace {

TEST(DecodeFrames, FieldOrderOfTheStreamMarksRawFrames)
{
    struct Case {
        TQFieldOrder order;
        int flags;
    };
    // TT and TB both expect the top-field-first flag, BB only the interlaced one, and progressive
    // neither.
    const Case cases[] = {{TQ_FIELD_PROGRESSIVE, 0},
                          {TQ_FIELD_TT, TQ_FRAME_FLAG_INTERLACED | TQ_FRAME_FLAG_TOP_FIELD_FIRST},
                          {TQ_FIELD_BB, TQ_FRAME_FLAG_INTERLACED},
                          {TQ_FIELD_TB, TQ_FRAME_FLAG_INTERLACED | TQ_FRAME_FLAG_TOP_FIELD_FIRST}};
    for (const Case &c : cases) {
        const TQCodec *codec = tqcodec_find_decoder_by_name("rawvideo");
        TQCodecContext *ctx = tqcodec_alloc_context3(codec);
        setup_video(ctx);
        ctx->field_order = c.order;
        ASSERT_EQ(tqcodec_open2(ctx, codec, nullptr), 0);
        std::vector<TQPacket *> pkts = {packet_of({1, 2, 3, 4}, 0)};
        std::vector<TQFrame *> frames;
        EXPECT_EQ(decode_all(ctx, pkts, &frames), ERRTAG_EOF);
        ASSERT_EQ(frames.size(), 1u);
        // The mask limits the comparison to the two field flags, so other flags on the frame
        // cannot disturb it.
        EXPECT_EQ(frames[0]->flags & (TQ_FRAME_FLAG_INTERLACED | TQ_FRAME_FLAG_TOP_FIELD_FIRST), c.flags) << c.order;
        free_frames(&frames);
        free_packets(&pkts);
        tqcodec_free_context(&ctx);
    }
}

TEST(DecodeFrames, AudioFrameDurationFollowsTheSampleCount)
{
    TQCodecContext *c = open_codec("pcm_s16le", false, [](TQCodecContext *ctx) {
        ctx->sample_rate = 8000;
        tq_channel_layout_default(&ctx->ch_layout, 1);
        ctx->pkt_timebase = TQRational{1, 1000};
    });
    // One mono sample takes two bytes, so 160 bytes make 80 samples.
    std::vector<TQPacket *> pkts = {packet_of(std::vector<uint8_t>(160, 0), 0)};
    std::vector<TQFrame *> frames;
    EXPECT_EQ(decode_all(c, pkts, &frames), ERRTAG_EOF);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]->nb_samples, 80);
    EXPECT_EQ(frames[0]->duration, 10);  // 80 samples at 8 kHz in milliseconds
    free_frames(&frames);
    free_packets(&pkts);
    tqcodec_free_context(&c);
}

} // namespace
