// Test codecs of the framed test format. Payload bytes become frames deterministically:
// a video payload is a packed picture and an audio payload a block of samples, both
// repeated cyclically when shorter than the frame; subtitles are plain text. Decoders can
// hold frames back ("delay"), copy packet tags into frame metadata and log one line per
// frame ("log_frames"); encoders write the exact inverse.
#include <cstddef>
#include <cstring>
#include <vector>

#include "codec_internal.h"
#include "codec_list.h"
#include "tqutil/dict.h"
#include "tqutil/error.h"
#include "tqutil/imgutils.h"
#include "tqutil/media_names.h"
#include "tqutil/mem.h"
#include "tqutil/opt.h"
#include "tqutil/pixdesc.h"
#include "tqutil/samplefmt.h"

namespace {

// Runs the test decoders and encoders through small first-in, first-out queues, so that delay,
// draining and flushing can be exercised with predictable data. A decoding call builds frames from
// the packet, appends them to the queue and lets test_output release at most one; the encoders do
// the same with packets in delayed_encode. Draining calls add nothing and empty the queue one
// entry at a time, while flush and close drop what is still held. The subtitle pair has no queue
// and converts directly. Option tables write into the contexts by offset, and the codec records at
// the end tie the callbacks together.
#define MAX_DELAY 16
// With one entry added per call, a queue holds at most the delay plus the new entry before one is
// released: 17 at the largest delay, within the 18 places.
#define MAX_QUEUE (MAX_DELAY + 2)

// One context serves all four decoders, and each option table exposes just part of it: the
// subtitle decoder has no delay, and the multiview decoder offers neither delay nor log_frames.
struct TestDecContext {
    const TQClass *tq_class;
    int delay;
    int log_frames;
    int *view_ids;  // multiview only
    unsigned nb_view_ids;
    int *view_ids_available;
    unsigned nb_view_ids_available;
    int *view_pos_available;
    unsigned nb_view_pos_available;
    // The first `queued` entries are owned frames, oldest first; later ones may hold leftover
    // pointers and must not be read.
    TQFrame *queue[MAX_QUEUE];
    int queued;
};

// ---- the frame queue that makes the delay ----
int queue_push(TestDecContext *s, TQFrame *f)
{
    // The queue takes ownership of f even when it is full, so callers must not free the frame
    // after an error.
    if (s->queued >= MAX_QUEUE) {
        tq_frame_free(&f);
        return ERRTAG_BUG;
    }
    s->queue[s->queued++] = f;
    return 0;
}

void queue_pop(TestDecContext *s, TQFrame *out)
{
    // Needs at least one queued frame, which test_output checks before calling.
    TQFrame *f = s->queue[0];
    memmove(s->queue, s->queue + 1, (s->queued - 1) * sizeof(*s->queue));
    s->queued--;
    // The contents move to out, so what is freed next is an empty shell.
    tq_frame_move_ref(out, f);
    tq_frame_free(&f);
}

void queue_clear(TestDecContext *s)
{
    while (s->queued)
        tq_frame_free(&s->queue[--s->queued]);
}

void test_flush(TQCodecContext *cctx)
{
    queue_clear((TestDecContext *)cctx->priv_data);
}

int test_close(TQCodecContext *cctx)
{
    queue_clear((TestDecContext *)cctx->priv_data);
    return 0;
}

// Hands out the oldest frame once more than `delay` are held (all of them while draining).
int test_output(TQCodecContext *cctx, TQFrame *frame, int *got_frame, int delay)
{
    TestDecContext *s = (TestDecContext *)cctx->priv_data;
    // With a delay of 2, the third packet releases the first frame. While draining, the limit is
    // 0, so each call releases one frame until the queue is empty; after that *got_frame is left
    // alone.
    if (s->queued > (tqcodec_is_draining(cctx) ? 0 : delay)) {
        queue_pop(s, frame);
        *got_frame = 1;
    }
    return 0;
}

bool is_real_packet(const TQPacket *pkt)
{
    // A packet with side data but no payload still makes a frame, filled with zeros. One with none
    // of the three merely asks for queued output.
    return pkt->data || pkt->size || pkt->side_data_elems;
}

// Packet tags, the per-frame log line.
int finish_test_frame(TQCodecContext *cctx, TQFrame *f, const TQPacket *pkt)
{
    size_t size = 0;
    const uint8_t *tags = tq_packet_get_side_data(pkt, TQ_PKT_DATA_STRINGS_METADATA, &size);
    if (tags) {
        int ret = tq_packet_unpack_dictionary(tags, size, &f->metadata);
        if (ret < 0)
            return ret;
    }
    TestDecContext *s = (TestDecContext *)cctx->priv_data;
    // This frame is not queued yet, so adding s->queued counts the frames still waiting ahead of
    // it: with frame_num at 5 and two held, the line says 7.
    if (s->log_frames)
        tq_log(cctx, LOG_LEVEL_INFO, "frame %lld: pts %s, %d bytes\n", (long long)cctx->frame_num + s->queued,
               tq_ts2str(f->pts).str, pkt->size);
    return 0;
}

// Fills n bytes from the payload, repeated cyclically (zeros for an empty payload).
void fill_cyclic(uint8_t *dst, size_t n, const TQPacket *pkt, size_t start)
{
    // A 3-byte payload read from start 4 gives its bytes 1, 2, 0, 1 and so on. The size test also
    // keeps the remainder from dividing by zero.
    for (size_t i = 0; i < n; i++)
        dst[i] = pkt->size > 0 ? pkt->data[(start + i) % (size_t)pkt->size] : 0;
}

// ---- video ----
int video_defaults(TQCodecContext *cctx)
{
    // Runs as the init callback of both video codecs and from multiview_init, so later size
    // calculations can count on a software format and a checked size.
    if (cctx->pix_fmt < 0)
        cctx->pix_fmt = TQ_PIX_FMT_GRAY8;
    // The default size applies when both sides are missing. If just one is zero, it is kept and
    // goes to tq_image_check_size below.
    if (!cctx->width && !cctx->height) {
        cctx->width = 16;
        cctx->height = 16;
    }
    const TQPixFmtDescriptor *d = tq_pix_fmt_desc_get(cctx->pix_fmt);
    if (!d || (d->flags & TQ_PIX_FMT_FLAG_HWACCEL) || tq_image_check_size(cctx->width, cctx->height) < 0) {
        tq_log(cctx, LOG_LEVEL_ERROR, "The test video codec needs a software format and a valid size\n");
        return TQERROR(EINVAL);
    }
    return 0;
}

// Fills a frame (with buffers) from the packed picture at offset `start` of the payload.
int fill_picture(TQCodecContext *cctx, TQFrame *f, const TQPacket *pkt, size_t start)
{
    // Alignment 1 means rows without padding, so the payload layout does not depend on the frame's
    // line sizes; tq_image_copy below bridges the two.
    int size = tq_image_get_buffer_size(cctx->pix_fmt, cctx->width, cctx->height, 1);
    if (size < 0)
        return size;
    std::vector<uint8_t> packed(size);
    fill_cyclic(packed.data(), packed.size(), pkt, start);
    uint8_t *src[4];
    int lines[4];
    int ret = tq_image_fill_arrays(src, lines, packed.data(), cctx->pix_fmt, cctx->width, cctx->height, 1);
    if (ret < 0)
        return ret;
    tq_image_copy(f->data, f->linesize, src, lines, cctx->pix_fmt, cctx->width, cctx->height);
    return size;
}

// view_id -1: a single-view stream. The view id is on the frame before its buffer is
// requested, so that the caller's buffer callback can route the view.
TQFrame *new_video_frame(TQCodecContext *cctx, const TQPacket *pkt, size_t start, int view_id, int *err)
{
    TQFrame *f = tq_frame_alloc();
    if (!f) {
        *err = TQERROR(ENOMEM);
        return nullptr;
    }
    // Each step runs only if those before it succeeded, so one block below frees the frame for
    // every later failure. The buffer must exist before fill_picture writes to it.
    int ret = 0;
    if (view_id >= 0) {
        TQFrameSideData *sd = tq_frame_new_side_data(f, TQ_FRAME_DATA_VIEW_ID, sizeof(int32_t));
        if (!sd)
            ret = TQERROR(ENOMEM);
        else
            memcpy(sd->data, &view_id, sizeof(int32_t));
    }
    if (ret >= 0)
        ret = tqcodec_get_buffer(cctx, f, 0);
    if (ret >= 0)
        ret = fill_picture(cctx, f, pkt, start);
    if (ret >= 0)
        ret = finish_test_frame(cctx, f, pkt);
    if (ret < 0) {
        tq_frame_free(&f);
        *err = ret;
        return nullptr;
    }
    f->pict_type = (f->flags & TQ_FRAME_FLAG_KEY) ? TQ_PICTURE_TYPE_I : TQ_PICTURE_TYPE_P;
    return f;
}

int video_decode(TQCodecContext *cctx, TQFrame *frame, int *got_frame, const TQPacket *pkt)
{
    TestDecContext *s = (TestDecContext *)cctx->priv_data;
    // The new frame is queued before output is considered, so with a delay of 0 it comes back in
    // the same call.
    if (is_real_packet(pkt)) {
        int err = 0;
        TQFrame *f = new_video_frame(cctx, pkt, 0, -1, &err);
        if (!f)
            return err;
        int ret = queue_push(s, f);
        if (ret < 0)
            return ret;
    }
    int ret = test_output(cctx, frame, got_frame, s->delay);
    return ret < 0 ? ret : pkt->size;
}

int video_fill_packet(TQCodecContext *cctx, TQPacket *pkt, const TQFrame *frame)
{
    // Sized from the frame, not the context, and without row padding: a 16x16 GRAY8 frame gives
    // 256 bytes, in the layout fill_picture reads.
    int size = tq_image_get_buffer_size(frame->format, frame->width, frame->height, 1);
    if (size < 0)
        return size;
    int ret = tqcodec_alloc_packet(cctx, pkt, size);
    if (ret >= 0)
        ret = tq_image_copy_to_buffer(pkt->data, pkt->size, frame->data, frame->linesize, frame->format,
                                      frame->width, frame->height, 1);
    if (ret < 0)
        return ret;
    tqcodec_set_packet_props(cctx, pkt, frame);
    if (cctx->frame_num == 1)
        pkt->flags |= TQ_PKT_FLAG_KEY;
    return 0;
}

// ---- audio ----
int audio_defaults(TQCodecContext *cctx)
{
    if (cctx->sample_fmt < 0)
        cctx->sample_fmt = TQ_SAMPLE_FMT_S16;
    if (!cctx->ch_layout.nb_channels)
        tq_channel_layout_default(&cctx->ch_layout, 1);
    if (!cctx->sample_rate)
        cctx->sample_rate = 48000;
    // audio_decode divides by bytes per sample times channels, so both must be nonzero from here
    // on.
    if (!tq_get_bytes_per_sample(cctx->sample_fmt) || cctx->ch_layout.nb_channels <= 0)
        return TQERROR(EINVAL);
    return 0;
}

int audio_decode(TQCodecContext *cctx, TQFrame *frame, int *got_frame, const TQPacket *pkt)
{
    TestDecContext *s = (TestDecContext *)cctx->priv_data;
    if (is_real_packet(pkt)) {
        const int channels = cctx->ch_layout.nb_channels;
        const int bps = tq_get_bytes_per_sample(cctx->sample_fmt);
        // A fixed frame_size wins, and the payload is then cut or repeated to fit. Otherwise the
        // payload sets the length: 4800 bytes of 16-bit stereo give 4800 / (2 * 2) = 1200 samples.
        int n = cctx->frame_size > 0 ? cctx->frame_size : pkt->size / (bps * channels);
        if (n <= 0)
            n = 1;
        TQFrame *f = tq_frame_alloc();
        if (!f)
            return TQERROR(ENOMEM);
        f->nb_samples = n;
        int ret = tqcodec_get_buffer(cctx, f, 0);
        if (ret >= 0) {
            bool planar = tq_sample_fmt_is_planar(cctx->sample_fmt);
            // Planar payloads hold one whole channel after another, so channel p starts at p *
            // plane; interleaved ones are a single plane covering all channels. With 1200 planar
            // 16-bit samples, the second channel starts at byte 2400.
            size_t plane = (size_t)n * bps * (planar ? 1 : channels);
            for (int p = 0; p < (planar ? channels : 1); p++)
                fill_cyclic(f->extended_data[p], plane, pkt, p * plane);
            ret = finish_test_frame(cctx, f, pkt);
        }
        // Up to here the frame belongs to this function; queue_push below takes it over and frees
        // it itself on failure.
        if (ret < 0) {
            tq_frame_free(&f);
            return ret;
        }
        ret = queue_push(s, f);
        if (ret < 0)
            return ret;
    }
    int ret = test_output(cctx, frame, got_frame, s->delay);
    return ret < 0 ? ret : pkt->size;
}

int audio_fill_packet(TQCodecContext *cctx, TQPacket *pkt, const TQFrame *frame)
{
    const int channels = cctx->ch_layout.nb_channels;
    const int bps = tq_get_bytes_per_sample(cctx->sample_fmt);
    bool planar = tq_sample_fmt_is_planar(cctx->sample_fmt);
    size_t plane = (size_t)frame->nb_samples * bps * (planar ? 1 : channels);
    int ret = tqcodec_alloc_packet(cctx, pkt, (int64_t)plane * (planar ? channels : 1));
    if (ret < 0)
        return ret;
    for (int p = 0; p < (planar ? channels : 1); p++)
        memcpy(pkt->data + p * plane, frame->extended_data[p], plane);
    tqcodec_set_packet_props(cctx, pkt, frame);
    return 0;
}


// ---- encoders that can hold packets back ("delay"), to test draining and opaque values ----
struct TestEncContext {
    const TQClass *tq_class;
    int delay;
    TQPacket *queue[MAX_QUEUE];
    int queued;
};

// Packets still held are discarded, so a caller that wants them must drain before flushing or
// closing.
void enc_queue_clear(TestEncContext *s)
{
    while (s->queued)
        tq_packet_free(&s->queue[--s->queued]);
}

int test_enc_close(TQCodecContext *cctx)
{
    enc_queue_clear((TestEncContext *)cctx->priv_data);
    return 0;
}

void test_enc_flush(TQCodecContext *cctx)
{
    enc_queue_clear((TestEncContext *)cctx->priv_data);
}

// frame null: drain. Hands out the oldest packet once more than `delay` are held.
int delayed_encode(TQCodecContext *cctx, TQPacket *pkt, const TQFrame *frame, int *got_packet,
                   int (*fill)(TQCodecContext *, TQPacket *, const TQFrame *))
{
    TestEncContext *s = (TestEncContext *)cctx->priv_data;
    if (frame) {
        if (s->queued >= MAX_QUEUE)
            return ERRTAG_BUG;
        TQPacket *p = tq_packet_alloc();
        if (!p)
            return TQERROR(ENOMEM);
        // fill works on a packet of its own instead of pkt, because the packet that leaves this
        // call may be an older one.
        int ret = fill(cctx, p, frame);
        if (ret < 0) {
            tq_packet_free(&p);
            return ret;
        }
        s->queue[s->queued++] = p;
    }
    // With a delay of 2, the first two frames return no packet and the third returns the first
    // one. A null frame lowers the limit to 0, so draining releases one packet per call.
    if (s->queued > (frame ? s->delay : 0)) {
        TQPacket *p = s->queue[0];
        memmove(s->queue, s->queue + 1, (s->queued - 1) * sizeof(*s->queue));
        s->queued--;
        tq_packet_move_ref(pkt, p);
        tq_packet_free(&p);
        *got_packet = 1;
    }
    return 0;
}

int video_encode(TQCodecContext *cctx, TQPacket *pkt, const TQFrame *frame, int *got_packet)
{
    return delayed_encode(cctx, pkt, frame, got_packet, video_fill_packet);
}

int audio_encode(TQCodecContext *cctx, TQPacket *pkt, const TQFrame *frame, int *got_packet)
{
    return delayed_encode(cctx, pkt, frame, got_packet, audio_fill_packet);
}

// ---- subtitles ----
int sub_decode(TQCodecContext *cctx, TQSubtitle *sub, int *got_sub, const TQPacket *pkt)
{
    int len = pkt->size;
    while (len > 0 && (pkt->data[len - 1] == '\n' || pkt->data[len - 1] == '\r'))
        len--;
    sub->format = 1;
    // A payload of line breaks alone yields a subtitle without rectangles, which still counts as
    // output because *got_sub is set in either case.
    if (len > 0) {
        TQSubtitleRect *r = tq_subtitle_add_rect(sub);
        // If the text cannot be copied, the rectangle stays in sub, and tqcodec_decode_subtitle2
        // frees it on the error.
        if (!r || !(r->text = tq_strndup((const char *)pkt->data, len)))
            return TQERROR(ENOMEM);
        r->type = TQ_SUBTITLE_TEXT;
    }
    TestDecContext *s = (TestDecContext *)cctx->priv_data;
    if (s->log_frames)
        tq_log(cctx, LOG_LEVEL_INFO, "subtitle %lld: %u rects\n", (long long)cctx->frame_num, sub->num_rects);
    *got_sub = 1;
    return pkt->size;
}

int sub_encode(TQCodecContext *cctx, uint8_t *buf, int buf_size, const TQSubtitle *sub)
{
    int len = 0;
    for (unsigned i = 0; i < sub->num_rects; i++) {
        const TQSubtitleRect *r = sub->rects[i];
        const char *t = r->type == TQ_SUBTITLE_TEXT ? r->text : tqcodec_ass_dialog_text(r->ass);
        if (!t) {
            tq_log(cctx, LOG_LEVEL_ERROR, "The test subtitle encoder takes text rectangles\n");
            return TQERROR(EINVAL);
        }
        // The separator is counted before anything of this rectangle is written. "ab" and "cd"
        // need 2 and then 3 bytes, 5 in all, with no terminating zero.
        int n = (int)strlen(t) + (i ? 1 : 0);
        if (len + n > buf_size)
            return TQERROR(EINVAL);
        if (i)
            buf[len++] = '\n';
        memcpy(buf + len, t, strlen(t));
        len += (int)strlen(t);
    }
    return len;
}

// ---- two views in one packet ----
int multiview_init(TQCodecContext *cctx)
{
    TestDecContext *s = (TestDecContext *)cctx->priv_data;
    int ret = video_defaults(cctx);
    if (ret < 0)
        return ret;
    tq_freep(&s->view_ids_available);
    tq_freep(&s->view_pos_available);
    s->view_ids_available = (int *)tq_malloc(2 * sizeof(int));
    s->view_pos_available = (int *)tq_malloc(2 * sizeof(int));
    if (!s->view_ids_available || !s->view_pos_available)
        return TQERROR(ENOMEM);
    // View 0 is the left eye, view 1 the right one.
    s->view_ids_available[0] = 0;
    s->view_ids_available[1] = 1;
    s->view_pos_available[0] = 1;
    s->view_pos_available[1] = 2;
    s->nb_view_ids_available = s->nb_view_pos_available = 2;
    return 0;
}

bool view_wanted(const TestDecContext *s, int id)
{
    if (!s->nb_view_ids)
        return id == 0;  // the base view only
    // An entry of -1 selects all views, wherever it stands in the list.
    for (unsigned i = 0; i < s->nb_view_ids; i++)
        if (s->view_ids[i] == id || s->view_ids[i] == -1)
            return true;
    return false;
}

int multiview_decode(TQCodecContext *cctx, TQFrame *frame, int *got_frame, const TQPacket *pkt)
{
    TestDecContext *s = (TestDecContext *)cctx->priv_data;
    if (is_real_packet(pkt)) {
        if (!cctx->internal->format_negotiated) {
            // The caller picks its views while negotiating; read them afterwards.
            const int fmts[] = {cctx->pix_fmt, TQ_PIX_FMT_NONE};
            int ret = tqcodec_negotiate_format(cctx, fmts);
            if (ret < 0)
                return ret;
        }
        // The payload holds view 0 and then view 1. For 16x16 GRAY8, view 1 starts at byte 256; a
        // payload of just 256 bytes wraps around and gives both views the same picture.
        size_t view_size = (size_t)tq_image_get_buffer_size(cctx->pix_fmt, cctx->width, cctx->height, 1);
        for (int id = 0; id < 2; id++) {
            if (!view_wanted(s, id))
                continue;
            int err = 0;
            TQFrame *f = new_video_frame(cctx, pkt, id * view_size, id, &err);
            if (!f)
                return err;
            int ret = queue_push(s, f);
            if (ret < 0)
                return ret;
        }
    }
    // This decoder has no delay option, so the limit is 0. When both views are wanted, view 0 was
    // queued first and comes out first.
    int ret = test_output(cctx, frame, got_frame, 0);
    return ret < 0 ? ret : pkt->size;
}

#define OFF(f) (int)offsetof(TestDecContext, f)
#define VD (TQ_OPT_FLAG_VIDEO_PARAM | TQ_OPT_FLAG_DECODING_PARAM)
#define AD (TQ_OPT_FLAG_AUDIO_PARAM | TQ_OPT_FLAG_DECODING_PARAM)
#define SD (TQ_OPT_FLAG_SUBTITLE_PARAM | TQ_OPT_FLAG_DECODING_PARAM)
// The expansion ends with a comma, so a table can put its empty terminating entry directly behind
// it. MAX_DELAY as the upper bound keeps the delay within the queue.
#define TEST_OPTIONS(F)                                                                                       \
    {"delay", "frames to hold back before output", OFF(delay), TQ_OPT_TYPE_INT, {.i64 = 0}, 0, MAX_DELAY, F,   \
     nullptr},                                                                                                \
    {"log_frames", "log one line per decoded frame", OFF(log_frames), TQ_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, F,   \
     nullptr},

const TQOption video_options[] = {TEST_OPTIONS(VD){}};
const TQOption audio_options[] = {TEST_OPTIONS(AD){}};
const TQOption sub_options[] = {
    {"log_frames", "log one line per decoded subtitle", OFF(log_frames), TQ_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, SD,
     nullptr},
    {},
};
#define ENC_OFF(f) (int)offsetof(TestEncContext, f)
const TQOption enc_video_options[] = {
    {"delay", "packets to hold back before output", ENC_OFF(delay), TQ_OPT_TYPE_INT, {.i64 = 0}, 0, MAX_DELAY,
     TQ_OPT_FLAG_VIDEO_PARAM | TQ_OPT_FLAG_ENCODING_PARAM, nullptr},
    {},
};
const TQOption enc_audio_options[] = {
    {"delay", "packets to hold back before output", ENC_OFF(delay), TQ_OPT_TYPE_INT, {.i64 = 0}, 0, MAX_DELAY,
     TQ_OPT_FLAG_AUDIO_PARAM | TQ_OPT_FLAG_ENCODING_PARAM, nullptr},
    {},
};
const TQClass enc_video_class = {"tqtestvideo encoder", nullptr, enc_video_options, 0, 0, 0,
                                 TQ_CLASS_CATEGORY_ENCODER, nullptr, nullptr, nullptr};
const TQClass enc_audio_class = {"tqtestaudio encoder", nullptr, enc_audio_options, 0, 0, 0,
                                 TQ_CLASS_CATEGORY_ENCODER, nullptr, nullptr, nullptr};
const TQOptionArrayDef view_ids_def = {nullptr, 0, 0, ','};
// view_ids is the caller's choice and accepts -1 besides the ids 0 and 1. The other two are
// read-only exports that multiview_init fills.
const TQOption multiview_options[] = {
    {"view_ids", "views to output (-1: all)", OFF(view_ids), TQ_OPT_TYPE_INT | TQ_OPT_TYPE_FLAG_ARRAY,
     {.arr = &view_ids_def}, -1, 1, VD, nullptr},
    {"view_ids_available", "view ids in the stream", OFF(view_ids_available),
     TQ_OPT_TYPE_INT | TQ_OPT_TYPE_FLAG_ARRAY, {.arr = &view_ids_def}, 0, 1,
     VD | TQ_OPT_FLAG_EXPORT | TQ_OPT_FLAG_READONLY, nullptr},
    {"view_pos_available", "view positions in the stream", OFF(view_pos_available),
     TQ_OPT_TYPE_INT | TQ_OPT_TYPE_FLAG_ARRAY, {.arr = &view_ids_def}, 0, 3,
     VD | TQ_OPT_FLAG_EXPORT | TQ_OPT_FLAG_READONLY, nullptr},
    {},
};

const TQClass video_class = {"tqtestvideo", nullptr, video_options, 0, 0, 0, TQ_CLASS_CATEGORY_DECODER, nullptr,
                             nullptr, nullptr};
const TQClass audio_class = {"tqtestaudio", nullptr, audio_options, 0, 0, 0, TQ_CLASS_CATEGORY_DECODER, nullptr,
                             nullptr, nullptr};
const TQClass sub_class = {"tqtestsub", nullptr, sub_options, 0, 0, 0, TQ_CLASS_CATEGORY_DECODER, nullptr, nullptr,
                           nullptr};
const TQClass multiview_class = {"tqtestmultiview", nullptr, multiview_options, 0, 0, 0, TQ_CLASS_CATEGORY_DECODER,
                                 nullptr, nullptr, nullptr};

const int test_audio_sample_fmts[] = {TQ_SAMPLE_FMT_U8,  TQ_SAMPLE_FMT_S16,  TQ_SAMPLE_FMT_S32, TQ_SAMPLE_FMT_FLT,
                                      TQ_SAMPLE_FMT_DBL, TQ_SAMPLE_FMT_S16P, TQ_SAMPLE_FMT_FLTP, TQ_SAMPLE_FMT_NONE};

// The delay capability is declared even though the delay option defaults to 0, because frames can
// remain queued after the last real packet.
#define DEC_CAPS (TQ_CODEC_CAP_DR1 | TQ_CODEC_CAP_DELAY)
} // namespace

const TQCodec tq_tqtestvideo_decoder = {
    "tqtestvideo", "framed test video", TQMEDIA_TYPE_VIDEO, TQ_CODEC_ID_TQTESTVIDEO, DEC_CAPS, 0, &video_class,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    0, (int)sizeof(TestDecContext), video_defaults, test_close, test_flush, video_decode, nullptr, nullptr, nullptr,
};
const TQCodec tq_tqtestvideo_encoder = {
    "tqtestvideo", "framed test video", TQMEDIA_TYPE_VIDEO, TQ_CODEC_ID_TQTESTVIDEO,
    TQ_CODEC_CAP_DR1 | TQ_CODEC_CAP_DELAY | TQ_CODEC_CAP_ENCODER_REORDERED_OPAQUE, 0, &enc_video_class,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    1, (int)sizeof(TestEncContext), video_defaults, test_enc_close, test_enc_flush, nullptr, nullptr, video_encode,
    nullptr,
};
const TQCodec tq_tqtestaudio_decoder = {
    "tqtestaudio", "framed test audio", TQMEDIA_TYPE_AUDIO, TQ_CODEC_ID_TQTESTAUDIO, DEC_CAPS, 0, &audio_class,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, test_audio_sample_fmts, nullptr, nullptr, nullptr, nullptr,
    0, (int)sizeof(TestDecContext), audio_defaults, test_close, test_flush, audio_decode, nullptr, nullptr, nullptr,
};
const TQCodec tq_tqtestaudio_encoder = {
    "tqtestaudio", "framed test audio", TQMEDIA_TYPE_AUDIO, TQ_CODEC_ID_TQTESTAUDIO,
    TQ_CODEC_CAP_DR1 | TQ_CODEC_CAP_DELAY | TQ_CODEC_CAP_VARIABLE_FRAME_SIZE | TQ_CODEC_CAP_ENCODER_REORDERED_OPAQUE,
    0, &enc_audio_class, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, test_audio_sample_fmts, nullptr,
    nullptr, nullptr, nullptr, 1, (int)sizeof(TestEncContext), audio_defaults, test_enc_close, test_enc_flush,
    nullptr, nullptr, audio_encode, nullptr,
};
// No close or flush callback is set, as sub_decode holds nothing between calls.
const TQCodec tq_tqtestsub_decoder = {
    "tqtestsub", "framed test subtitle", TQMEDIA_TYPE_SUBTITLE, TQ_CODEC_ID_TQTESTSUB, 0, 0, &sub_class, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    0, (int)sizeof(TestDecContext), nullptr, nullptr, nullptr, nullptr, sub_decode, nullptr, nullptr,
};
// The private context size is 0, so sub_encode must not use priv_data.
const TQCodec tq_tqtestsub_encoder = {
    "tqtestsub", "framed test subtitle", TQMEDIA_TYPE_SUBTITLE, TQ_CODEC_ID_TQTESTSUB, 0, 0, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    1, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, sub_encode,
};
const TQCodec tq_tqtestmultiview_decoder = {
    "tqtestmultiview", "framed test two-view video", TQMEDIA_TYPE_VIDEO, TQ_CODEC_ID_TQTESTMULTIVIEW, DEC_CAPS, 0,
    &multiview_class, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, 0, (int)sizeof(TestDecContext), multiview_init, test_close, test_flush, multiview_decode, nullptr,
    nullptr, nullptr,
};
