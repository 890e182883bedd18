// Encoding one video or audio frame (or flushing): forced key frames, the statistics
// lines, and every packet the codec hands back sent on to the muxer.
#include <cinttypes>
#include <cstdio>

#include "korvex/korvex.h"
#include "korvex/korvex_enc.h"
#include "korvex/korvex_enc_internal.h"
#include "korvex/korvex_mux.h"
#include "korvex/korvex_progress.h"
#include "korvex/korvex_stats.h"
#include "tqcodec/tqcodec.h"
#include "tqutil/common.h"
#include "tqutil/error.h"
#include "tqutil/frame.h"
#include "tqutil/log.h"
#include "tqutil/mathematics.h"
#include "tqutil/media_names.h"
#include "tqutil/side_data.h"
#include "tqutil/time.h"

namespace {

// The codec flag that asks the encoder for PSNR error sums.
constexpr int CODEC_FLAG_PSNR = 0x8000;

// Takes one frame through the codec and sends on each packet that comes out. encoder_encode_frame
// has prepare_frame check, stamp and count the frame, submits it, and then receives packets until
// the codec wants more input or is drained. send_packet adds timing and statistics to each packet
// before passing it to the scheduler. The Encoder's counters link the two halves: statistics lines
// read them before they are raised, so the order of these steps shapes the output.
struct QualityStats {
    int quality = -1;  // -1: the packet carries none
    int pict_type = TQ_PICTURE_TYPE_NONE;
    int nb_error = 0;
    uint64_t error0 = 0;
};

// Starts at the highest byte and shifts down to the first, so the result does not depend on the
// host's byte order. The bytes 10 27 00 00 (hex) give 0x2710, which is 10000.
uint64_t read_le(const uint8_t *p, int bytes)
{
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

// Quality statistics side data: quality (32 bits), picture type, error count, two
// reserved bytes, then 64-bit error sums, all little-endian.
QualityStats packet_quality(const TQPacket *pkt)
{
    QualityStats q;
    size_t size = 0;
    const uint8_t *sd = tq_packet_get_side_data(pkt, TQ_PKT_DATA_QUALITY_STATS, &size);
    // Six bytes reach as far as the error count. The first error sum ends at byte 16, so with
    // shorter data the count is taken as 0 and no sum is read.
    if (!sd || size < 6)
        return q;
    q.quality = (int)read_le(sd, 4);
    q.pict_type = sd[4];
    q.nb_error = size >= 16 ? sd[5] : 0;
    if (q.nb_error)
        q.error0 = read_le(sd + 8, 8);
    return q;
}

int write_vstats(const Encoder *e, const TQPacket *pkt, const QualityStats &q)
{
    const TQCodecContext *enc_ctx = e->enc_ctx;
    VstatsValues v{};
    v.version = runtime_settings.vstats_version;
    v.file_index = e->ost->file->index;
    v.stream_index = e->ost->index;
    // The packet being described is not yet in either counter: the first line has frame number 0
    // and 0 bytes before it.
    v.frame_number = (int64_t)e->packets_encoded.load();
    v.quality = q.quality;
    v.psnr_flag = (enc_ctx->flags & CODEC_FLAG_PSNR) != 0;
    v.nb_error = q.nb_error;
    v.error0 = q.error0;
    v.width = enc_ctx->width;
    v.height = enc_ctx->height;
    v.size = pkt->size;
    v.bytes_before = (int64_t)e->bytes_encoded.load();
    v.dts_seconds = pkt->dts == NO_TIMESTAMP ? 0.0 : pkt->dts * tq_q2d(pkt->time_base);
    v.codec_tb_seconds = tq_q2d(enc_ctx->time_base);
    v.pict_type = tq_get_picture_type_char(q.pict_type);
    return vstats_write_line(runtime_settings.vstats_path, &v);
}

int attach_encoder_parameters(const Encoder *e, FramePrivateData *fd)
{
    fd->encoder_parameters = tqcodec_parameters_alloc();
    if (!fd->encoder_parameters)
        return TQERROR(ENOMEM);
    return tqcodec_parameters_from_context(fd->encoder_parameters, e->enc_ctx);
}

// Everything that happens to an encoded packet before it leaves the encoder.
int send_packet(OutputStream *ost, TQPacket *pkt)
{
    Encoder *e = ost->enc;
    FramePrivateData *fd = packet_private_data_writable(pkt);
    if (!fd)
        return TQERROR(ENOMEM);
    fd->wallclock[LATENCY_ENC_OUT] = tq_gettime_relative();
    // Drops parameters that the private data may already hold, so that only the attachment below
    // can put some on the packet.
    tqcodec_parameters_free(&fd->encoder_parameters);
    int ret;
    // A loopback decoder learns the codec from the first packet it reads.
    if (e->attach_par && !e->packets_encoded && (ret = attach_encoder_parameters(e, fd)) < 0)
        return ret;
    pkt->flags |= TQ_PKT_FLAG_TRUSTED;
    if (ost->type == TQMEDIA_TYPE_VIDEO) {
        QualityStats q = packet_quality(pkt);
        ost->last_packet_quality = q.quality;
        if (runtime_settings.vstats_path && (ret = write_vstats(e, pkt, q)) < 0)
            return ret;
    }
    if (ost->stats_enc_post.file &&
        (ret = stats_line_write(ost, &ost->stats_enc_post, nullptr, pkt, e->packets_encoded)) < 0)
        return ret;
    if (runtime_settings.debug_ts)
        tq_log(e, LOG_LEVEL_INFO,
               "encoder -> type:%s pkt_pts:%s pkt_pts_time:%s pkt_dts:%s pkt_dts_time:%s duration:%s "
               "duration_time:%s\n",
               tq_get_media_type_string(ost->type), tq_ts2str(pkt->pts).str,
               tq_ts2timestr(pkt->pts, pkt->time_base).str, tq_ts2str(pkt->dts).str,
               tq_ts2timestr(pkt->dts, pkt->time_base).str, tq_ts2str(pkt->duration).str,
               tq_ts2timestr(pkt->duration, pkt->time_base).str);
    // Raised only after the statistics and the parameter check, which need the count without this
    // packet, and before the send, after which pkt may no longer hold its data.
    e->packets_encoded++;
    e->bytes_encoded += (uint64_t)pkt->size;
    return scheduler_enc_send(e->sch, e->sch_idx, pkt);
}

// Frame bookkeeping before submission. 1 to submit, 0 to drop, ERRTAG_EOF or an error.
int prepare_frame(OutputStream *ost, TQFrame *frame)
{
    Encoder *e = ost->enc;
    TQCodecContext *enc_ctx = e->enc_ctx;
    const OutputFile *of = ost->file;
    // The limit itself is excluded. With a recording time of 5 s and a time base of 1/25, pts 124
    // (4.96 s) is encoded and pts 125 (5 s) ends the stream. A frame without pts is not checked.
    if (of->recording_time != INT64_MAX && frame->pts != NO_TIMESTAMP &&
        tq_compare_ts(frame->pts, frame->time_base, of->recording_time, TQ_TIME_BASE_Q) >= 0)
        return ERRTAG_EOF;
    if (ost->type == TQMEDIA_TYPE_AUDIO && !(enc_ctx->codec->capabilities & TQ_CODEC_CAP_PARAM_CHANGE) &&
        frame->ch_layout.nb_channels != enc_ctx->ch_layout.nb_channels) {
        tq_log(e, LOG_LEVEL_ERROR,
               "Audio channel count changed and encoder does not support parameter changes\n");
        // Drops this frame alone: it is not counted, and encoding goes on with the next one.
        return 0;
    }
    if (ost->type == TQMEDIA_TYPE_VIDEO) {
        frame->quality = enc_ctx->global_quality;
        // Replaces the picture type the frame arrived with, so that it cannot steer the encoder;
        // only a forced key frame asks for a type.
        frame->pict_type = encoder_keyframe_forced(ost, frame) ? TQ_PICTURE_TYPE_I : TQ_PICTURE_TYPE_NONE;
    }
    FramePrivateData *fd = frame_private_data_writable(frame);
    if (!fd)
        return TQERROR(ENOMEM);
    fd->wallclock[LATENCY_ENC_IN] = tq_gettime_relative();
    int ret;
    if (ost->stats_enc_pre.file &&
        (ret = stats_line_write(ost, &ost->stats_enc_pre, frame, nullptr, e->frames_encoded)) < 0)
        return ret;
    // Counted after the statistics line, which therefore numbers frames from 0.
    e->samples_encoded += (uint64_t)frame->nb_samples;
    e->frames_encoded++;
    if (runtime_settings.debug_ts)
        tq_log(e, LOG_LEVEL_INFO, "encoder <- type:%s frame_pts:%s frame_pts_time:%s time_base:%d/%d\n",
               tq_get_media_type_string(ost->type), tq_ts2str(frame->pts).str,
               tq_ts2timestr(frame->pts, frame->time_base).str, enc_ctx->time_base.num, enc_ctx->time_base.den);
    // The frame's aspect ratio applies only when the output stream has none set of its own.
    if (frame->sample_aspect_ratio.num && !ost->frame_aspect_ratio.num)
        enc_ctx->sample_aspect_ratio = frame->sample_aspect_ratio;
    return 1;
}

} // namespace

int encoder_encode_frame(OutputStream *ost, TQFrame *frame, TQPacket *pkt)
{
    if (ost->type == TQMEDIA_TYPE_SUBTITLE)
        return encoder_encode_subtitle(ost, frame, pkt);
    Encoder *e = ost->enc;
    TQCodecContext *enc_ctx = e->enc_ctx;
    const char *type_desc = tq_get_media_type_string(enc_ctx->codec_type);
    int ret;
    // Both a dropped frame (0) and the end or an error (negative) leave here before the codec sees
    // the frame.
    if (frame && (ret = prepare_frame(ost, frame)) <= 0)
        return ret;

    benchmark_checkpoint(nullptr);
    ret = tqcodec_send_frame(enc_ctx, frame);
    // The codec keeps what it needs of the picture; holding it here too would keep it in
    // memory while a packet's send below waits for room at the muxer.
    const bool flushing = !frame;
    if (frame)
        tq_frame_unref(frame);
    // While flushing, ERRTAG_EOF from the submission only says that the codec already knows its
    // input is over; packets may still be waiting, so the receive loop runs anyway.
    if (ret < 0 && !(ret == ERRTAG_EOF && flushing)) {
        tq_log(e, LOG_LEVEL_ERROR, "Error submitting %s frame to the encoder\n", type_desc);
        return ret;
    }
    for (;;) {
        ret = tqcodec_receive_packet(enc_ctx, pkt);
        benchmark_checkpoint("%s_%s %d.%d", flushing ? "flush" : "encode", type_desc, ost->file->index, ost->index);
        // The time base has to be on the packet before send_packet, where the statistics and debug
        // lines convert its timestamps to seconds.
        pkt->time_base = enc_ctx->time_base;
        // Pass-one statistics are complete once a packet or the end came out.
        if ((ret >= 0 || ret == ERRTAG_EOF) && ost->pass1_log && enc_ctx->stats_out)
            fprintf(ost->pass1_log, "%s", enc_ctx->stats_out);
        // EAGAIN is the normal way out after a frame: the codec wants more input. During a flush
        // no more will come, so there it falls through and is reported as a failure, and only
        // ERRTAG_EOF ends the loop quietly.
        if (ret == TQERROR(EAGAIN) && !flushing)
            return 0;
        if (ret < 0) {
            if (ret != ERRTAG_EOF)
                tq_log(e, LOG_LEVEL_ERROR, "%s encoding failed\n", type_desc);
            return ret;
        }
        if ((ret = send_packet(ost, pkt)) < 0)
            return ret;
    }
}
