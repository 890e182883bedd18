// The encoder record and its thread: receive frames, encode them, flush at the end.
#include "korvex/korvex_enc.h"

#include <cstddef>
#include <cstdio>
#include <new>
#include <pthread.h>

#include "korvex/korvex.h"
#include "korvex/korvex_enc_internal.h"
#include "korvex/korvex_mux.h"
#include "tqcodec/tqcodec.h"
#include "tqutil/error.h"
#include "tqutil/frame.h"
#include "tqutil/log.h"
#include "tqutil/mem.h"

namespace {

// Creates, frees and drives one encoder. encoder_thread_main opens a subtitle encoder up front,
// then encode_all_frames passes each received frame to encoder_encode_frame until the scheduler or
// the encoder reports the end, and a last call with a null frame drains the codec. One frame and
// one packet, allocated at the start, serve the whole run.
const TQClass encoder_class = {
    "Encoder", encoder_log_name, nullptr, 0, 0, (int)offsetof(Encoder, ost), TQ_CLASS_CATEGORY_ENCODER,
    nullptr, nullptr, nullptr,
};

void name_thread(const OutputStream *ost)
{
    // The limit is 15 characters: with file 10 and stream 12, "enc10:12:" leaves 6 for the codec
    // name.
    char name[16];
    snprintf(name, sizeof(name), "enc%d:%d:%s", ost->file->index, ost->index, ost->enc->enc_ctx->codec->name);
    pthread_setname_np(pthread_self(), name);
}

// Encodes what arrives until the end or an error. 0 when the input ended (flush next).
int encode_all_frames(OutputStream *ost, TQFrame *frame, TQPacket *pkt)
{
    Encoder *e = ost->enc;
    for (int named = 0;; named = 1) {
        int ret = scheduler_enc_receive(e->sch, e->sch_idx, frame);
        if (ret == ERRTAG_EOF) {
            tq_log(e, LOG_LEVEL_VERBOSE, "Encoder thread received EOF\n");
            // The encoder opens on its first frame, so an input that ends without one leaves
            // nothing to flush and counts as an error.
            if (!e->opened) {
                tq_log(e, LOG_LEVEL_ERROR, "Could not open encoder before EOF\n");
                return TQERROR(EINVAL);
            }
            return 0;
        }
        if (ret < 0) {
            tq_log(e, LOG_LEVEL_ERROR, "Error receiving a frame for encoding: %s\n", encoder_err_text(ret));
            return ret;
        }
        if (!named)
            name_thread(ost);
        ret = encoder_encode_frame(ost, frame, pkt);
        // encoder_encode_frame returns early for a dropped frame or one past the recording time,
        // still holding its data; it must be released before the next receive.
        tq_frame_unref(frame);
        if (ret == ERRTAG_EOF) {
            tq_log(e, LOG_LEVEL_VERBOSE, "Encoder returned EOF, finishing\n");
            return 0;
        }
        if (ret < 0) {
            tq_log(e, LOG_LEVEL_ERROR, "Error encoding a frame: %s\n", encoder_err_text(ret));
            return ret;
        }
    }
}

} // namespace

const char *encoder_log_name(void *ctx) { return ((Encoder *)ctx)->name; }

const char *encoder_err_text(int err)
{
    // One buffer per thread: the text lasts until the next call on the same thread.
    static thread_local char buf[TQ_ERROR_MAX_STRING_SIZE];
    return tq_err2str(err, buf);
}

int encoder_alloc(Encoder **penc, const TQCodec *codec, Scheduler *sch, unsigned sch_idx, OutputStream *ost)
{
    *penc = nullptr;
    Encoder *e = new (std::nothrow) Encoder();
    if (!e)
        return TQERROR(ENOMEM);
    e->cls = &encoder_class;
    e->ost = ost;
    e->sch = sch;
    e->sch_idx = sch_idx;
    snprintf(e->name, sizeof(e->name), "enc:%s", codec ? codec->name : "?");
    e->enc_ctx = tqcodec_alloc_context3(codec);
    if (!e->enc_ctx) {
        delete e;
        return TQERROR(ENOMEM);
    }
    *penc = e;
    return 0;
}

void encoder_free(Encoder **penc)
{
    Encoder *e = *penc;
    if (!e)
        return;
    // stats_in is reached through the context, so it has to be freed first.
    if (e->enc_ctx)
        tq_freep(&e->enc_ctx->stats_in);
    tqcodec_free_context(&e->enc_ctx);
    delete e;
    *penc = nullptr;
}

// Must be called before the first packet leaves the encoder, because send_packet attaches the
// parameters only while packets_encoded is 0.
unsigned encoder_enable_loopback(Encoder *enc)
{
    enc->attach_par = 1;
    return enc->sch_idx;
}

int encoder_thread_main(void *ctx)
{
    OutputStream *ost = (OutputStream *)ctx;
    Encoder *e = ost->enc;
    TQFrame *frame = tq_frame_alloc();
    TQPacket *pkt = tq_packet_alloc();
    int ret = frame && pkt ? 0 : TQERROR(ENOMEM);
    // A subtitle encoder takes its parameters from the input stream, not from a frame.
    if (ret >= 0 && ost->type == TQMEDIA_TYPE_SUBTITLE)
        ret = encoder_open(ost, nullptr);
    if (ret >= 0)
        ret = encode_all_frames(ost, frame, pkt);
    // Reached both when the input ended and when the encoder finished early. A complete flush ends
    // with ERRTAG_EOF, which becomes 0 here.
    if (ret >= 0) {
        ret = encoder_encode_frame(ost, nullptr, pkt);
        if (ret < 0 && ret != ERRTAG_EOF)
            tq_log(e, LOG_LEVEL_ERROR, "Error flushing encoder: %s\n", encoder_err_text(ret));
        if (ret == ERRTAG_EOF)
            ret = 0;
    }
    tq_packet_free(&pkt);
    tq_frame_free(&frame);
    return ret;
}
