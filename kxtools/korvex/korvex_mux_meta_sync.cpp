// The sync queues of an output: one in front of its audio/video encoders and one in front
// of its muxer, so that -shortest and -frames end every stream at the same point.
#include "korvex/korvex_enc.h"
#include "korvex/korvex_mux.h"
#include "korvex/korvex_mux_init.h"
#include "korvex/korvex_sched.h"
#include "korvex/sync_queue.h"
#include "tqcodec/codec.h"
#include "tqcodec/packet.h"
#include "tqcodec/tqcodec.h"
#include "tqformat/tqformat.h"
#include "tqutil/error.h"

#include <cerrno>
#include <cstdint>

namespace {

bool is_interleaved(int type) { return type != TQMEDIA_TYPE_ATTACHMENT; }

bool is_encoded_audio_video(const OutputStream *ost)
{
    return ost->enc && (ost->type == TQMEDIA_TYPE_VIDEO || ost->type == TQMEDIA_TYPE_AUDIO);
}

// An audio encoder that must be fed frames of exactly its frame size.
bool needs_fixed_frames(const OutputStream *ost)
{
    if (!ost->enc || ost->type != TQMEDIA_TYPE_AUDIO || !ost->enc->enc_ctx)
        return false;
    const TQCodecContext *ctx = ost->enc->enc_ctx;
    return (ctx->codec && !(ctx->codec->capabilities & TQ_CODEC_CAP_VARIABLE_FRAME_SIZE)) ||
           (ctx->flags2 & TQ_CODEC_FLAG2_FIXED_FRAME_SIZE);
}

bool has_limit(const OutputStream *ost) { return ost->max_frames != INT64_MAX; }

int encoder_sync_queue_setup(OutputFile *of, int64_t buf_size_us, int shortest)
{
    int sq = scheduler_add_sync_queue(of->scheduler, buf_size_us, of);
    if (sq < 0)
        return sq;
    for (int i = 0; i < of->nb_streams; i++) {
        OutputStream *ost = of->streams[i];
        if (!is_encoded_audio_video(ost))
            continue;
        int ret = scheduler_sync_queue_add_encoder(of->scheduler, (unsigned)sq, (unsigned)ost->scheduler_encoder_index,
                                                   shortest || has_limit(ost), ost->max_frames);
        if (ret < 0)
            return ret;
    }
    return 0;
}

int muxer_sync_queue_setup(OutputFile *of, int64_t buf_size_us, int shortest)
{
    of->sync_queue = sync_queue_alloc(SYNC_QUEUE_PACKETS, buf_size_us, of);
    of->sync_packet = tq_packet_alloc();
    if (!of->sync_queue || !of->sync_packet)
        return TQERROR(ENOMEM);
    for (int i = 0; i < of->nb_streams; i++) {
        OutputStream *ost = of->streams[i];
        if (!is_interleaved(ost->type))
            continue;
        int idx = sync_queue_add_stream(of->sync_queue, shortest || has_limit(ost));
        if (idx < 0)
            return idx;
        ost->sync_queue_index = idx;
        if (has_limit(ost))
            sync_queue_limit_frames(of->sync_queue, (unsigned)idx, (uint64_t)ost->max_frames);
    }
    return 0;
}

}  // namespace

int output_sync_queues_setup(OutputFile *of, TQFormatContext *oc, int64_t buf_size_us, int shortest)
{
    (void)oc;  // the streams are the file's own records
    int nb_interleaved = 0, nb_encoded = 0, nb_audio_fixed = 0;
    bool limited = false, encoded_limited = false;
    for (int i = 0; i < of->nb_streams; i++) {
        OutputStream *ost = of->streams[i];
        ost->sync_queue_index = -1;
        nb_interleaved += is_interleaved(ost->type);
        nb_encoded += is_encoded_audio_video(ost);
        nb_audio_fixed += needs_fixed_frames(ost);
        limited |= has_limit(ost);
        encoded_limited |= is_encoded_audio_video(ost) && has_limit(ost);
    }
    if (!((shortest && nb_interleaved > 1) || (limited && nb_interleaved) || nb_audio_fixed))
        return 0;

    if ((shortest && nb_encoded > 1) || encoded_limited || nb_audio_fixed) {
        int ret = encoder_sync_queue_setup(of, buf_size_us, shortest);
        if (ret < 0)
            return ret;
    }
    // Copied streams (and subtitles) never pass an encoder queue: they are held back at
    // the muxer, together with the encoded ones so that all end at one point.
    if (nb_interleaved > nb_encoded)
        return muxer_sync_queue_setup(of, buf_size_us, shortest);
    return 0;
}
