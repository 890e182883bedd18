// The muxer's callbacks and the end of an output file: stream parameters, the header,
// the SDP description, the trailer with its statistics, and freeing.
#include <cinttypes>
#include <cmath>
#include <cerrno>
#include <cstring>
#include <new>

#include "korvex/korvex.h"
#include "korvex/korvex_enc.h"
#include "korvex/korvex_mux.h"
#include "korvex/sync_queue.h"
#include "tqcodec/bsf.h"
#include "tqcodec/codec_par.h"
#include "tqcodec/tqcodec.h"
#include "tqformat/tqformat.h"
#include "tqutil/dict.h"
#include "tqutil/error.h"
#include "tqutil/eval.h"
#include "tqutil/log.h"
#include "tqutil/mathematics.h"
#include "tqutil/media_names.h"
#include "tqutil/mem.h"

namespace {

// Creates the records of an output file and its streams, carries them through the header and
// trailer, and frees them. Each stream's parameters are settled first and the scheduler is told;
// the header callback then records success or refusal in the file. Those two flags steer
// output_file_write_trailer, which finishes and closes the file, then logs totals from the
// counters kept while muxing. Freeing comes last and also copes with files whose header was never
// written.
constexpr int SDP_MAX_SIZE = 16384;

const char *err_text(int err)
{
    // Each thread has its own buffer, so messages from different threads cannot overwrite each
    // other. A second call on the same thread replaces the first text, so one log statement can
    // use only one result.
    static thread_local char buf[TQ_ERROR_MAX_STRING_SIZE];
    return tq_err2str(err, buf);
}

const TQClass output_file_cls = {
    "OutputFile", output_file_log_name, nullptr, 0, 0, 0, TQ_CLASS_CATEGORY_MUXER, nullptr, nullptr, nullptr,
};
const TQClass output_stream_cls = {
    "OutputStream", output_stream_log_name, nullptr, 0, 0, 0, TQ_CLASS_CATEGORY_MUXER, nullptr, nullptr, nullptr,
};

// Formats flagged TQFMT_NOFILE do not use a byte stream opened for them here, so ctx->pb is closed
// only when this holds.
bool has_own_file(const TQFormatContext *ctx)
{
    return ctx && ctx->oformat && !(ctx->oformat->flags & TQFMT_NOFILE);
}

int init_bitstream_filter(OutputStream *ost)
{
    TQBSFContext *bsf = ost->bsf;
    // The filter sits between the encoder (or the copied stream) and the muxer: its input is what
    // the stream holds now, so codecpar and time_base must be final before this runs.
    int ret = tqcodec_parameters_copy(bsf->par_in, ost->st->codecpar);
    if (ret < 0)
        return ret;
    bsf->time_base_in = ost->st->time_base;
    if ((ret = tq_bsf_init(bsf)) < 0) {
        tq_log(ost, LOG_LEVEL_ERROR, "Error initializing bitstream filter: %s\n", bsf->filter->name);
        return ret;
    }
    // The filter may change the parameters or the time base. Both go back into the stream, so that
    // the header describes the packets that come out of the filter.
    if ((ret = tqcodec_parameters_copy(ost->st->codecpar, bsf->par_out)) < 0)
        return ret;
    ost->st->time_base = bsf->time_base_out;
    if (!ost->bsf_packet && !(ost->bsf_packet = tq_packet_alloc()))
        return TQERROR(ENOMEM);
    return 0;
}

void print_file_statistics(OutputFile *of)
{
    uint64_t total_packets = 0, total_bytes = 0;
    tq_log(of, LOG_LEVEL_VERBOSE, "Output file #%d (%s):\n", of->index, of->url);
    for (int i = 0; i < of->nb_streams; i++) {
        const OutputStream *ost = of->streams[i];
        tq_log(of, LOG_LEVEL_VERBOSE, "  Output stream #%d:%d (%s): ", of->index, i,
               tq_get_media_type_string(ost->type));
        // Copied streams have no encoder, so only their packet counts are printed.
        if (ost->enc) {
            tq_log(of, LOG_LEVEL_VERBOSE, "%" PRIu64 " frames encoded", ost->enc->frames_encoded.load());
            if (ost->type == TQMEDIA_TYPE_AUDIO)
                tq_log(of, LOG_LEVEL_VERBOSE, " (%" PRIu64 " samples)", ost->enc->samples_encoded.load());
            tq_log(of, LOG_LEVEL_VERBOSE, "; ");
        }
        uint64_t packets = (uint64_t)ost->packets_muxed.load();
        tq_log(of, LOG_LEVEL_VERBOSE, "%" PRIu64 " packets muxed (%" PRIu64 " bytes); ", packets,
               (uint64_t)ost->bytes_muxed);
        tq_log(of, LOG_LEVEL_VERBOSE, "\n");
        total_packets += packets;
        total_bytes += (uint64_t)ost->bytes_muxed;
    }
    tq_log(of, LOG_LEVEL_VERBOSE, "  Total: %" PRIu64 " packets (%" PRIu64 " bytes) muxed\n", total_packets,
           total_bytes);
}

void print_final_sizes(const OutputFile *of)
{
    int64_t video = 0, audio = 0, subtitle = 0, other = 0, extradata = 0;
    for (int i = 0; i < of->nb_streams; i++) {
        const OutputStream *ost = of->streams[i];
        switch (ost->type) {
        case TQMEDIA_TYPE_VIDEO: video += ost->bytes_muxed; break;
        case TQMEDIA_TYPE_AUDIO: audio += ost->bytes_muxed; break;
        case TQMEDIA_TYPE_SUBTITLE: subtitle += ost->bytes_muxed; break;
        default: other += ost->bytes_muxed; break;
        }
        // Extradata is codec setup data stored apart from the packets. It counts as payload here,
        // so the overhead below covers only what the container itself adds.
        if (ost->st && ost->st->codecpar)
            extradata += ost->st->codecpar->extradata_size;
    }
    int64_t total = video + audio + subtitle + other + extradata;
    int64_t file_size = of->bytes_written.load();
    char overhead[64] = "unknown";
    // Overhead is the file's excess over the payload: 1000 payload bytes in a 1100-byte file give
    // 10%. It stays "unknown" when there is no payload, when the size is unknown (-1), or when the
    // file is smaller than its payload.
    if (total && file_size > 0 && file_size >= total)
        snprintf(overhead, sizeof(overhead), "%f%%", (file_size - total) * 100.0 / total);
    tq_log(nullptr, LOG_LEVEL_INFO,
           "video:%1.0fKiB audio:%1.0fKiB subtitle:%1.0fKiB other streams:%1.0fKiB global headers:%1.0fKiB "
           "muxing overhead: %s\n",
           video / 1024.0, audio / 1024.0, subtitle / 1024.0, other / 1024.0, extradata / 1024.0, overhead);
}

// The -abort_on rules for streams or files that received nothing. 0 or EINVAL.
int check_empty_output(OutputFile *of)
{
    int ret = 0, encoded = 0;
    int64_t packets = 0;
    for (int i = 0; i < of->nb_streams; i++) {
        const OutputStream *ost = of->streams[i];
        int64_t n = ost->packets_muxed.load();
        packets += n;
        // A first-pass encode writes a statistics log, so it does not count as encoding for the
        // hint about -ss, -t and -frames below.
        if (ost->enc && !ost->pass1_log)
            encoded = 1;
        // The loop goes on after a failure, so every empty stream is named before the error is
        // returned.
        if (!n && (runtime_settings.abort_on & ABORT_ON_EMPTY_OUTPUT_STREAM)) {
            tq_log((void *)ost, LOG_LEVEL_FATAL, "Empty output stream\n");
            ret = TQERROR(EINVAL);
        }
    }
    // One packet in any stream is enough for the file not to be empty. Without the abort flag an
    // empty file is only a warning and ret keeps the result of the per-stream check.
    if (!packets) {
        int fatal = runtime_settings.abort_on & ABORT_ON_EMPTY_OUTPUT;
        tq_log(of, fatal ? LOG_LEVEL_FATAL : LOG_LEVEL_WARNING, "Output file is empty, nothing was encoded%s\n",
               encoded ? "(check -ss / -t / -frames parameters if used)" : "");
        if (fatal)
            ret = TQERROR(EINVAL);
    }
    return ret;
}

void output_stream_free(OutputStream **post)
{
    OutputStream *ost = *post;
    if (!ost)
        return;
    encoder_free(&ost->enc);
    filtergraph_free(&ost->simple_filtergraph);
    tq_freep(&ost->keyframes.times);
    tq_expr_free(&ost->keyframes.expression);
    // fclose flushes what is still buffered, so a full disk may show up only here. The log call
    // needs ost, which is deleted further down.
    if (ost->pass1_log && fclose(ost->pass1_log))
        tq_log(ost, LOG_LEVEL_ERROR, "Error closing logfile, loss of information possible: %s\n", strerror(errno));
    ost->pass1_log = nullptr;
    tqcodec_parameters_free(&ost->copy_parameters);
    tq_bsf_free(&ost->bsf);
    tq_packet_free(&ost->bsf_packet);
    tq_freep(&ost->attachment_filename);
    tq_freep(&ost->passlogfile);
    stats_format_uninit(&ost->stats_enc_pre);
    stats_format_uninit(&ost->stats_enc_post);
    stats_format_uninit(&ost->stats_mux_pre);
    delete ost;
    *post = nullptr;
}

} // namespace

const char *output_file_log_name(void *ctx) { return ((OutputFile *)ctx)->log_name; }
const char *output_stream_log_name(void *ctx) { return ((OutputStream *)ctx)->log_name; }

OutputFile *output_file_new(int index)
{
    // The parentheses zero the plain fields; only defaults other than zero are set below.
    OutputFile *of = new (std::nothrow) OutputFile();
    if (!of)
        return nullptr;
    of->cls = &output_file_cls;
    of->index = index;
    of->recording_time = INT64_MAX;
    of->start_time = NO_TIMESTAMP;
    of->size_limit = INT64_MAX;
    // -1 means the size is not known, which is different from an empty file; print_final_sizes
    // then reports the overhead as unknown.
    of->bytes_written = -1;
    of->scheduler_index = -1;
    snprintf(of->log_name, sizeof(of->log_name), "out#%d", index);
    return of;
}

OutputStream *output_stream_new(OutputFile *of, int type)
{
    OutputStream *ost = new (std::nothrow) OutputStream();
    if (!ost)
        return nullptr;
    ost->cls = &output_stream_cls;
    ost->type = type;
    ost->file = of;
    // The index is the array position the stream gets below, so it must be read before nb_streams
    // is increased.
    ost->index = of->nb_streams;
    ost->scheduler_stream_index = -1;
    ost->scheduler_encoder_index = -1;
    ost->scheduler_source_index = -1;
    ost->sync_queue_index = -1;
    ost->max_frames = INT64_MAX;
    ost->copypriorss = -1;
    ost->pcm_next_sample = NO_TIMESTAMP;
    ost->last_mux_dts = NO_TIMESTAMP;
    ost->audio_rescale_remainder = NO_TIMESTAMP;
    ost->keyframes.reference_pts = NO_TIMESTAMP;
    // NaN cannot be mistaken for a real frame number or time, as zero could, while no key frame
    // has been forced yet.
    ost->keyframes.expression_values[KF_VAR_PREV_FORCED_N] = NAN;
    ost->keyframes.expression_values[KF_VAR_PREV_FORCED_T] = NAN;
    const char *type_name = tq_get_media_type_string(type);
    // The third stream of file 0, if audio, is named aost#0:2; a type without a name gives '?'.
    snprintf(ost->log_name, sizeof(ost->log_name), "%cost#%d:%d", type_name ? type_name[0] : '?', of->index,
             ost->index);
    // The stream joins the list only after the array has grown. On failure nb_streams is unchanged
    // and ost, which nothing else refers to, is deleted.
    if (tq_grow_array(&of->streams, of->nb_streams, sizeof(*of->streams)) < 0) {
        delete ost;
        return nullptr;
    }
    of->streams[of->nb_streams++] = ost;
    return ost;
}

int muxer_write_header(void *ctx)
{
    OutputFile *of = (OutputFile *)ctx;
    int ret = tqformat_write_header(of->muxer_context, &of->muxer_options);
    if (ret < 0) {
        tq_log(of, LOG_LEVEL_ERROR, "Could not write header (incorrect codec parameters ?): %s\n", err_text(ret));
        // Tells the trailer that the cause is already logged, so it does not blame a stream
        // without packets.
        of->header_failed = 1;
        return ret;
    }
    of->header_written = 1;
    tq_dump_format(of->muxer_context, of->index, of->url, 1);
    // Counted only after success, so a refused header is not reported as written.
    nb_output_headers_written.fetch_add(1);
    return 0;
}

int output_stream_init_params(OutputFile *of, OutputStream *ost, const TQCodecContext *enc_ctx)
{
    TQStream *st = ost->st;
    int ret;
    if (enc_ctx) {
        // A time base already set on the stream takes precedence; the encoder's is used only when
        // the stream has no valid one.
        if (st->time_base.num <= 0 || st->time_base.den <= 0) {
            TQRational tb = enc_ctx->time_base;
            tq_reduce(&tb.num, &tb.den, tb.num, tb.den, INT32_MAX);
            st->time_base = tb;
        }
        st->avg_frame_rate = enc_ctx->framerate;
        st->sample_aspect_ratio = enc_ctx->sample_aspect_ratio;
        if ((ret = tqcodec_parameters_from_context(st->codecpar, enc_ctx)) < 0) {
            tq_log(ost, LOG_LEVEL_FATAL, "Error initializing the output stream codec parameters.\n");
            return ret;
        }
    }
    // The filter copies the stream's parameters as its input, so it must run after the encoder's
    // have been stored.
    if (ost->bsf && (ret = init_bitstream_filter(ost)) < 0)
        return ret;
    // The duration is converted after the filter, which may have replaced the time base. For
    // example, 5000 in 1/1000 becomes 450000 in 1/90000.
    if (ost->source_duration > 0 && ost->source_duration_tb.den > 0 && st->time_base.num > 0 && st->time_base.den > 0)
        st->duration = tq_rescale_q(ost->source_duration, ost->source_duration_tb, st->time_base);
    // This must stay the last step: once the scheduler counts the stream as ready, the header may
    // be written from these parameters. Attachments have no scheduler stream and skip it.
    if (ost->scheduler_stream_index >= 0)
        return scheduler_mux_stream_ready(of->scheduler, (unsigned)of->index, (unsigned)ost->scheduler_stream_index);
    return 0;
}

int sdp_print(void *, const char *filename)
{
    // At least one element is requested, because a zero-sized allocation may return null and would
    // look like a lack of memory.
    TQFormatContext **ctxs = (TQFormatContext **)tq_malloc_array(nb_output_files > 0 ? nb_output_files : 1,
                                                                 sizeof(*ctxs));
    char *sdp = (char *)tq_mallocz(SDP_MAX_SIZE);
    int n = 0, ret = 0;
    if (!ctxs || !sdp) {
        ret = TQERROR(ENOMEM);
        goto end;
    }
    for (int i = 0; i < nb_output_files; i++) {
        TQFormatContext *ctx = output_files[i]->muxer_context;
        // Only RTP outputs are described; ctxs borrows their contexts, so only the array itself is
        // freed at the end.
        if (ctx && ctx->oformat && !strcmp(ctx->oformat->name, "rtp"))
            ctxs[n++] = ctx;
    }
    if (!n) {
        tq_log(nullptr, LOG_LEVEL_ERROR, "No output streams in the SDP.\n");
        ret = TQERROR(EINVAL);
        goto end;
    }
    if ((ret = tq_sdp_create(ctxs, n, sdp, SDP_MAX_SIZE)) < 0)
        goto end;
    // A description that filled the whole buffer may have been cut: never hand out a
    // truncated SDP as if it were complete.
    if (strnlen(sdp, SDP_MAX_SIZE) >= (size_t)SDP_MAX_SIZE - 1) {
        tq_log(nullptr, LOG_LEVEL_ERROR, "The SDP description does not fit in %d bytes.\n", SDP_MAX_SIZE);
        ret = TQERROR(ENOSPC);
        goto end;
    }
    if (filename) {
        TQIOContext *io = nullptr;
        if ((ret = tqio_open2(&io, filename, TQIO_FLAG_WRITE, &korvex_interrupt_cb, nullptr)) < 0) {
            tq_log(nullptr, LOG_LEVEL_ERROR, "Failed to open sdp file '%s'\n", filename);
            goto end;
        }
        tqio_print_string(io, sdp);
        // The close result is returned, since buffered text may reach the file only now.
        ret = tqio_closep(&io);
    } else {
        printf("SDP:\n%s\n", sdp);
        fflush(stdout);
    }
end:
    tq_free(ctxs);
    tq_free(sdp);
    return ret;
}

// An encoder that never opened has logged why; its stream's missing packets follow from that.
static bool has_unopened_encoder(const OutputFile *of)
{
    // A null enc is a stream copy, which has no encoder that could fail to open.
    for (int i = 0; i < of->nb_streams; i++)
        if (of->streams[i]->enc && !of->streams[i]->enc->opened)
            return true;
    return false;
}

int output_file_write_trailer(OutputFile *of)
{
    if (!of->header_written) {
        // The header waits for a packet of every stream; that is the cause only when the muxer
        // did not refuse the header and no encoder failed before sending anything.
        if (!of->header_failed && !has_unopened_encoder(of))
            tq_log(of, LOG_LEVEL_ERROR,
                   "Nothing was written into output file, because at least one of its streams received no packets.\n");
        return TQERROR(EINVAL);
    }
    TQFormatContext *ctx = of->muxer_context;
    int ret = tq_write_trailer(ctx);
    if (ret < 0)
        tq_log(of, LOG_LEVEL_ERROR, "Error writing trailer: %s\n", err_text(ret));
    // The size is read after the trailer, so that it is included, and before the close below takes
    // the byte stream away. print_final_sizes relies on it.
    output_file_update_size(of);
    if (has_own_file(ctx) && ctx->pb) {
        int closed = tqio_closep(&ctx->pb);
        if (closed < 0) {
            tq_log(of, LOG_LEVEL_ERROR, "Error closing file: %s\n", err_text(closed));
            // A trailer error came first and is kept; the close error is returned only when the
            // trailer succeeded.
            if (ret >= 0)
                ret = closed;
        }
    }
    print_file_statistics(of);
    print_final_sizes(of);
    int empty = check_empty_output(of);
    // A real write error wins over the empty-output check. ERRTAG_EOF gives way to it: with an
    // empty output under -abort_on the result is EINVAL, otherwise ERRTAG_EOF itself is returned.
    if (ret < 0 && !(ret == ERRTAG_EOF && empty < 0))
        return ret;
    return empty;
}

void output_file_free(OutputFile **pof)
{
    OutputFile *of = *pof;
    if (!of)
        return;
    sync_queue_free(&of->sync_queue);
    tq_packet_free(&of->sync_packet);
    // Streams go before the muxer context, which owns the container streams their st fields point
    // to.
    for (int i = 0; i < of->nb_streams; i++)
        output_stream_free(&of->streams[i]);
    tq_freep(&of->streams);
    tq_freep(&of->scheduler_stream_map);
    tq_dict_free(&of->muxer_options);
    tq_dict_free(&of->encoder_options_used);
    TQFormatContext *ctx = of->muxer_context;
    if (ctx) {
        // Closes the output when the trailer step did not, as when it returned early for a missing
        // header. It must come before the context that holds pb is freed.
        if (has_own_file(ctx))
            tqio_closep(&ctx->pb);
        tqformat_free_context(ctx);
    }
    tq_freep(&of->url);
    delete of;
    *pof = nullptr;
}
