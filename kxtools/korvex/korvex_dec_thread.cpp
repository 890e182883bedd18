// The decoder thread: packets in, frames out to every output that asked for them, and the
// end-of-stream report with the decode error rate.
#include <cstdio>
#include <cstring>
#include <pthread.h>

#include "korvex/korvex_dec.h"

#include "korvex/korvex.h"
#include "korvex/korvex_progress.h"

#include "tqcodec/tqcodec.h"
#include "tqutil/checked_math.h"
#include "tqutil/error.h"
#include "tqutil/frame.h"
#include "tqutil/log.h"
#include "tqutil/media_names.h"
#include "tqutil/mem.h"
#include "tqutil/time.h"

namespace {

// Runs one decoder from its first packet to its end-of-stream frame. decoder_thread_main owns the
// packet and frame that decode_loop reuses on each turn: receive, open a loopback codec if need
// be, decode, then send. Audio and video go through submit_packet and then process_frame for each
// frame received, while subtitles take their own path. A flush drains and resets the codec and the
// loop goes on; the end of input drains it and leads to finish. Last timestamps and the frame and
// error counters live in Decoder and feed the end timestamp and the error rate.
void name_thread(const Decoder *d)
{
    // Linux limits thread names to 16 bytes with the terminator; snprintf cuts a longer one.
    char name[16];
    const TQCodec *codec = d->dec_ctx && tqcodec_is_open(d->dec_ctx) ? d->dec_ctx->codec : nullptr;
    if (d->index >= 0)
        snprintf(name, sizeof(name), "dec%d%s%s", d->index, codec ? ":" : "", codec ? codec->name : "");
    else
        snprintf(name, sizeof(name), "dec%s%s%s", d->parent_name ? d->parent_name : "", codec ? ":" : "",
                 codec ? codec->name : "");
    pthread_setname_np(pthread_self(), name);
}

// Marker packets carry no payload but must reach the decoder. A packet with none of these is a
// flush request, and a negative ret means the input ended.
bool packet_has_data(int ret, const TQPacket *pkt)
{
    return ret >= 0 && (pkt->data || pkt->side_data_elems || pkt->opaque == PKT_OPAQUE_SUB_HEARTBEAT ||
                        pkt->opaque == PKT_OPAQUE_FIX_SUB_DURATION);
}

// Sends frame to every output of mask, lowest first; the frame is consumed.
int send_to_outputs(Decoder *d, TQFrame *frame, uint64_t mask)
{
    while (mask) {
        // Takes the lowest set bit: mask 0b101 sends to output 0, then to output 2.
        const unsigned out = (unsigned)__builtin_ctzll(mask);
        mask &= mask - 1;
        TQFrame *to_send = frame;
        // While outputs remain, a reference goes out and frame is kept; the last output gets frame
        // itself, which saves a reference.
        if (mask) {
            if (!d->frame_tmp_ref && !(d->frame_tmp_ref = tq_frame_alloc()))
                return TQERROR(ENOMEM);
            int ret = tq_frame_ref(d->frame_tmp_ref, frame);
            if (ret < 0)
                return ret;
            to_send = d->frame_tmp_ref;
        }
        const int ret = scheduler_dec_send(d->sch, d->sch_idx, out, to_send);
        if (ret < 0) {
            tq_frame_unref(to_send);
            return ret == ERRTAG_EOF ? ERRTAG_EXIT : ret;
        }
    }
    return 0;
}

int fill_private_data(Decoder *d, TQFrame *frame)
{
    FramePrivateData *fd = frame_private_data_writable(frame);
    if (!fd)
        return TQERROR(ENOMEM);
    // The codec's own timestamp must be kept now, since the timestamp steps that follow overwrite
    // frame->pts.
    fd->decoder_pts = frame->pts;
    fd->decoder_time_base = d->dec_ctx->pkt_timebase;
    // frame_num already counts this frame, so a count of 1 becomes index 0.
    fd->decoder_frame_index = d->dec_ctx->frame_num - 1;
    fd->bits_per_raw_sample = d->dec_ctx->bits_per_raw_sample;
    fd->wallclock[LATENCY_DEC_OUT] = tq_gettime_relative();
    return 0;
}

int submit_packet(Decoder *d, TQPacket *pkt)
{
    const int ret = tqcodec_send_packet(d->dec_ctx, pkt);
    // A codec already being drained may answer another null packet with ERRTAG_EOF, which is no
    // error.
    if (ret >= 0 || (ret == ERRTAG_EOF && !pkt))
        return 0;
    // decode_audio_video receives until the codec asks for input, so a codec that refuses a packet
    // here breaks that rule.
    if (ret == TQERROR(EAGAIN)) {
        tq_log(d, LOG_LEVEL_FATAL, "A decoder returned an unexpected error code. This is a bug, please report it.\n");
        return ERRTAG_BUG;
    }
    char e[TQ_ERROR_MAX_STRING_SIZE];
    tq_log(d, LOG_LEVEL_ERROR, "Error submitting %s to decoder: %s\n", pkt ? "packet" : "EOF", tq_err2str(ret, e));
    if (ret == ERRTAG_EOF)
        return ret;
    d->decode_errors++;
    // Tolerated errors still let the frames decoded so far out.
    return runtime_settings.xerror ? ret : 0;
}

// The steps after a frame came out of the codec; the frame is consumed.
int process_frame(Decoder *d, TQFrame *frame)
{
    if (frame->decode_error_flags || (frame->flags & TQ_FRAME_FLAG_CORRUPT)) {
        tq_log(d, runtime_settings.xerror ? LOG_LEVEL_FATAL : LOG_LEVEL_WARNING, "corrupt decoded frame\n");
        if (runtime_settings.xerror)
            return ERRTAG_INVALID_DATA;
    }
    int ret = fill_private_data(d, frame);
    if (ret < 0)
        return ret;
    // Both timestamp helpers read this base, so it is set before them.
    frame->time_base = d->dec_ctx->pkt_timebase;
    uint64_t mask = 1;
    if (d->type == TQMEDIA_TYPE_AUDIO) {
        d->samples_decoded += (uint64_t)frame->nb_samples;
        decoder_audio_timestamps(d, frame);
    } else {
        if ((ret = decoder_video_timestamps(d, frame)) < 0) {
            tq_log(d, LOG_LEVEL_FATAL, "Error while processing the decoded data\n");
            return ret;
        }
        // decoder_get_buffer stored the output mask here if a view map exists; otherwise output 0
        // is used.
        if (frame->opaque)
            mask = (uint64_t)frame->opaque;
        // The mask was only for this step: downstream reads the field as a frame marker.
        frame->opaque = 0;
    }
    d->frames_decoded++;
    return send_to_outputs(d, frame, mask);
}

int decode_audio_video(Decoder *d, TQPacket *pkt, TQFrame *frame)
{
    // A packet that counts as data only for side data or a marker holds nothing to decode;
    // returning 0 lets the loop fetch the next.
    if (pkt && !pkt->size)
        return 0;
    if (pkt && (d->flags & DECODER_FLAG_TS_UNRELIABLE))
        pkt->pts = pkt->dts = NO_TIMESTAMP;
    if (pkt) {
        FramePrivateData *fd = packet_private_data_writable(pkt);
        if (!fd)
            return TQERROR(ENOMEM);
        fd->wallclock[LATENCY_DEC_IN] = tq_gettime_relative();
    }
    int ret = submit_packet(d, pkt);
    // The codec keeps its own reference to what it still needs. Ours would keep the
    // payload alive while a picture's send below waits for room downstream: for raw video
    // one more picture in memory.
    if (pkt)
        tq_packet_unref(pkt);
    if (ret < 0)
        return ret;
    // Only the first receive after a packet carries the flag; a tolerated error also moves on with
    // flags 0.
    for (unsigned flags = TQ_CODEC_RECEIVE_FRAME_FLAG_SYNCHRONOUS;; flags = 0) {
        benchmark_checkpoint(nullptr);
        ret = tqcodec_receive_frame_flags(d->dec_ctx, frame, flags);
        benchmark_checkpoint("decode_%s %s", tq_get_media_type_string(d->type), d->parent_name);
        // pkt is emptied by now, but the pointer still tells a normal packet from a drain. A
        // draining codec must deliver frames or ERRTAG_EOF, never ask for input.
        if (ret == TQERROR(EAGAIN))
            return pkt ? 0 : ERRTAG_BUG;
        if (ret == ERRTAG_EOF)
            return ret;
        if (ret < 0) {
            char e[TQ_ERROR_MAX_STRING_SIZE];
            tq_log(d, LOG_LEVEL_ERROR, "Decoding error: %s\n", tq_err2str(ret, e));
            d->decode_errors++;
            if (runtime_settings.xerror)
                return ret;
            continue;
        }
        ret = process_frame(d, frame);
        tq_frame_unref(frame);
        if (ret < 0)
            return ret;
    }
}

// Opens a loopback decoder from the parameters its encoder attached to the first packet.
int open_loopback_codec(Decoder *d, TQPacket *pkt)
{
    const FramePrivateData *fd = pkt->opaque_ref ? packet_private_data(pkt) : nullptr;
    if (!fd || !fd->encoder_parameters)
        return ERRTAG_BUG;
    const TQCodecParameters *par = fd->encoder_parameters;
    const TQCodec *codec = d->standalone_codec ? d->standalone_codec : tqcodec_find_decoder(par->codec_id);
    if (!codec) {
        const TQCodecDescriptor *desc = tqcodec_descriptor_get(par->codec_id);
        tq_log(d, LOG_LEVEL_ERROR, "Cannot find a decoder for codec ID '%s'\n", desc ? desc->name : "?");
        return ERRTAG_DECODER_NOT_FOUND;
    }
    char name[16];
    snprintf(name, sizeof(name), "dec%d", d->index);
    DecoderOptions o = {};
    o.name = name;
    o.codec = codec;
    o.par = par;
    o.time_base = pkt->time_base;
    o.hwaccel_output_format = -1;
    const int ret = decoder_open_codec(d, &d->standalone_opts, &o, nullptr);
    // The codec is known only now, so the name can change from dec2 to dec2:h264, say.
    name_thread(d);
    return ret;
}

// Writes the audio end timestamp where the scheduler picks it up on the next receive.
void put_end_timestamp(Decoder *d, TQPacket *pkt)
{
    if (d->type != TQMEDIA_TYPE_AUDIO)
        return;
    // The end is the last frame's start plus its duration: 48000 plus 1024 gives 49024 in the same
    // base.
    pkt->pts = d->last_frame_pts == NO_TIMESTAMP ? NO_TIMESTAMP : tq_ts_sat_add(d->last_frame_pts, d->last_frame_duration_est);
    pkt->time_base = d->last_frame_tb;
}

// *abandon is set when the thread is to end without the end-of-stream report.
int decode_loop(Decoder *d, TQPacket *pkt, TQFrame *frame, bool *abandon)
{
    for (;;) {
        int ret = scheduler_dec_receive(d->sch, d->sch_idx, pkt);
        const bool have_data = packet_has_data(ret, pkt);
        const bool flush = !have_data && ret >= 0;
        if (!have_data)
            tq_log(d, LOG_LEVEL_VERBOSE, "Decoder thread received %s packet\n", flush ? "flush" : "EOF");

        // An index of 0 or more marks a loopback decoder, whose codec waits for the first packet.
        // Until then a flush has nothing to reset, and an end of input leaves no parameters to
        // open with.
        if (d->index >= 0 && (!d->dec_ctx || !tqcodec_is_open(d->dec_ctx))) {
            if (flush)
                continue;
            if (!have_data) {
                tq_log(d, LOG_LEVEL_ERROR, "Cannot initialize a standalone decoder\n");
                *abandon = true;
                return ret;
            }
            if ((ret = open_loopback_codec(d, pkt)) < 0)
                return ret;
        }

        if (d->type == TQMEDIA_TYPE_SUBTITLE)
            ret = decoder_decode_subtitle(d, have_data ? pkt : nullptr, frame);
        else
            ret = decode_audio_video(d, have_data ? pkt : nullptr, frame);
        tq_packet_unref(pkt);
        tq_frame_unref(frame);

        if (ret == ERRTAG_EOF || ret == ERRTAG_EXIT) {
            // Only ERRTAG_EOF in answer to a flush keeps the thread going; ERRTAG_EXIT means a
            // receiver is done, and it ends the loop even during a flush.
            const bool reset = flush && ret == ERRTAG_EOF;
            tq_log(d, LOG_LEVEL_VERBOSE, "Decoder returned EOF, %s\n", reset ? "resetting" : "finishing");
            if (!reset)
                return 0;
            // This must follow the unref above, which would clear the timestamp. A drained codec
            // takes no more packets until its buffers are flushed.
            put_end_timestamp(d, pkt);
            tqcodec_flush_buffers(d->dec_ctx);
        } else if (ret < 0) {
            char e[TQ_ERROR_MAX_STRING_SIZE];
            tq_log(d, LOG_LEVEL_ERROR, "Error processing packet in decoder: %s\n", tq_err2str(ret, e));
            return ret;
        }
    }
}

// The end-of-stream frame and the error-rate check after the loop; ret is the loop's result.
int finish(Decoder *d, int ret, TQFrame *frame)
{
    if (ret == ERRTAG_EOF)
        ret = 0;
    if (ret < 0)
        return ret;
    tq_frame_unref(frame);
    frame->opaque = FRAME_OPAQUE_EOF;
    frame->pts = d->last_frame_pts == NO_TIMESTAMP ? NO_TIMESTAMP : tq_ts_sat_add(d->last_frame_pts, d->last_frame_duration_est);
    frame->time_base = d->last_frame_tb;
    ret = scheduler_dec_send(d->sch, d->sch_idx, 0, frame);
    // ERRTAG_EOF means the receiver has already finished, so the error rate is still checked.
    if (ret < 0 && ret != ERRTAG_EOF) {
        char e[TQ_ERROR_MAX_STRING_SIZE];
        tq_log(d, LOG_LEVEL_FATAL, "Error signalling EOF timestamp: %s\n", tq_err2str(ret, e));
        tq_frame_unref(frame);
        return ret;
    }
    tq_frame_unref(frame);
    // With 97 frames and 3 errors the rate is 0.03; no frames and no errors give 0 without
    // dividing by zero.
    const uint64_t total = d->frames_decoded + d->decode_errors;
    const float rate = total ? (float)d->decode_errors / (float)total : 0.0f;
    if (rate > runtime_settings.max_error_rate) {
        tq_log(d, LOG_LEVEL_FATAL, "Decode error rate %g exceeds maximum %g\n", rate,
               runtime_settings.max_error_rate);
        return ERRTAG_ERROR_RATE;
    }
    if (rate)
        tq_log(d, LOG_LEVEL_VERBOSE, "Decode error rate %g\n", rate);
    return 0;
}

}  // namespace

int decoder_thread_main(void *ctx)
{
    auto *d = static_cast<Decoder *>(ctx);
    TQFrame *frame = tq_frame_alloc();
    TQPacket *pkt = tq_packet_alloc();
    int ret = 0;
    if (!frame || !pkt)
        ret = TQERROR(ENOMEM);
    if (ret >= 0) {
        name_thread(d);
        bool abandon = false;
        ret = decode_loop(d, pkt, frame, &abandon);
        // An abandoned thread never opened its codec, so it has no end time or rate to report.
        if (!abandon)
            ret = finish(d, ret, frame);
    }
    tq_frame_free(&frame);
    tq_packet_free(&pkt);
    tqcodec_free_context(&d->dec_ctx);
    return ret;
}
