// The muxer thread: stream-copy rules, heartbeats, bitstream filters, the muxer sync
// queue, timestamp repair and the interleaved write of every packet of one output file.
#include "korvex/korvex_mux.h"

#include <pthread.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "korvex/korvex.h"
#include "korvex/korvex_input.h"
#include "korvex/sync_queue.h"
#include "tqcodec/bsf.h"
#include "tqcodec/codec_id.h"
#include "tqcodec/packet.h"
#include "tqformat/tqformat.h"
#include "tqutil/checked_math.h"
#include "tqutil/buffer.h"
#include "tqutil/error.h"
#include "tqutil/log.h"
#include "tqutil/mathematics.h"
#include "tqutil/media_names.h"
#include "tqutil/time.h"

namespace {

constexpr TQRational MICROSECONDS = {1, 1000000};

// The text lives in one buffer per thread and is overwritten by that thread's next call, so use it
// at once and not twice in one log line.
const char *err_text(int err)
{
    static thread_local char buf[TQ_ERROR_MAX_STRING_SIZE];
    return tq_err2str(err, buf);
}

// Returns the middle value. For 12, 10, 11 the inner results are 10 and 11, and the larger, 11, is
// the median.
int64_t median3(int64_t a, int64_t b, int64_t c)
{
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// Samples in one packet of a constant-rate audio codec, or 0 when the size says nothing.
int audio_packet_samples(const TQCodecParameters *par, int size)
{
    int bits = tq_get_exact_bits_per_sample(par->codec_id);
    int channels = par->ch_layout.nb_channels;
    // Example: 4096 bytes of 16-bit stereo are 4096 * 8 / 32 = 1024 samples. The product is formed
    // in 64 bits because size * 8 can exceed an int.
    if (bits > 0 && channels > 0)
        return (int)((int64_t)size * 8 / ((int64_t)bits * channels));
    return 0;
}

// The result points into the packet's own buffer, so it must not be used once the packet is
// unreferenced.
const FramePrivateData *private_data_of(const TQPacket *pkt)
{
    return pkt->opaque_ref ? (const FramePrivateData *)pkt->opaque_ref->data : nullptr;
}

void name_thread(const OutputFile *of)
{
    // Linux limits a thread name to 15 characters and the terminator, so longer format names are
    // cut: "mux0:matroska,webm" becomes "mux0:matroska,w".
    char name[16];
    const TQFormatContext *ctx = of->muxer_context;
    snprintf(name, sizeof(name), "mux%d:%s", of->index, ctx && ctx->oformat ? ctx->oformat->name : "?");
    pthread_setname_np(pthread_self(), name);
}

void log_debug_ts(OutputStream *ost, const TQPacket *pkt)
{
    char latency[256];
    const FramePrivateData *fd = private_data_of(pkt);
    latency[0] = 0;
    if (fd)
        mux_latency_text(latency, sizeof(latency), fd->wallclock, tq_gettime_relative());
    // Called after rescale_to_stream, so the packet's timestamps are already in this time base.
    TQRational tb = ost->st->time_base;
    tq_log(ost, LOG_LEVEL_INFO,
           "muxer <- pts:%s pts_time:%s dts:%s dts_time:%s duration:%s duration_time:%s size:%d latency(%s)\n",
           tq_ts2str(pkt->pts).str, tq_ts2timestr(pkt->pts, tb).str, tq_ts2str(pkt->dts).str,
           tq_ts2timestr(pkt->dts, tb).str, tq_ts2str(pkt->duration).str, tq_ts2timestr(pkt->duration, tb).str,
           pkt->size, latency[0] ? latency : "N/A");
}

// Moves pkt's timestamps into the container stream's time base.
void rescale_to_stream(OutputStream *ost, TQPacket *pkt)
{
    TQStream *st = ost->st;
    const TQCodecParameters *par = st->codecpar;
    if (!ost->enc && ost->type == TQMEDIA_TYPE_AUDIO && pkt->dts != NO_TIMESTAMP && par->sample_rate > 0) {
        // Copied audio keeps a sample-exact running position, whatever the rounding of
        // the container's time base.
        int duration = audio_packet_samples(par, pkt->size);
        // Codecs without a fixed sample size fall back to the frame size declared in the
        // parameters.
        if (!duration)
            duration = par->frame_size;
        // The remainder carries the position from packet to packet and so must be kept per stream.
        // Both timestamps get the same value, since copied audio is treated as having no
        // reordering.
        pkt->dts = pkt->pts = tq_rescale_delta(pkt->time_base, pkt->dts, tq_make_q(1, par->sample_rate), duration,
                                               &ost->audio_rescale_remainder, st->time_base);
        pkt->duration = tq_rescale_q(pkt->duration, pkt->time_base, st->time_base);
    } else {
        tq_packet_rescale_ts(pkt, pkt->time_base, st->time_base);
    }
    // Set after the conversion, which still needs the old time base as its source.
    pkt->time_base = st->time_base;
}

} // namespace

std::atomic<int> nb_output_headers_written;

int mux_fix_timestamps(void *logctx, const DtsRepairInput *in, int64_t *last_mux_dts, TQPacket *pkt)
{
    // Such a format stores no timestamps, so nothing is repaired and the dts is just noted.
    if (in->format_flags & TQFMT_NOTIMESTAMPS) {
        *last_mux_dts = pkt->dts;
        return 0;
    }
    const int64_t last = *last_mux_dts;
    // A frame cannot be decoded after it is shown, so both values are replaced by one guess. With
    // pts 100, dts 105 and a last dts of 101 the median of 100, 105 and 102 makes both 102.
    if (pkt->pts != NO_TIMESTAMP && pkt->dts != NO_TIMESTAMP && pkt->dts > pkt->pts) {
        tq_log(logctx, LOG_LEVEL_WARNING, "Invalid DTS: %" PRId64 " PTS: %" PRId64 ", replacing by guess\n",
               pkt->dts, pkt->pts);
        // Before the first muxed packet the third value is the smallest there is, so the
        // guess is the smaller timestamp.
        pkt->pts = pkt->dts = median3(pkt->pts, pkt->dts, last == NO_TIMESTAMP ? last : last + 1);
    }
    const bool checked = in->media_type == TQMEDIA_TYPE_VIDEO || in->media_type == TQMEDIA_TYPE_AUDIO ||
                         in->media_type == TQMEDIA_TYPE_SUBTITLE;
    // Needs a dts on this packet and on the one before; a packet without dts is noted as such
    // below, so its successor is not compared either.
    if (checked && pkt->dts != NO_TIMESTAMP && last != NO_TIMESTAMP) {
        // The smallest dts allowed: one past the last, or equal to it when the format accepts
        // repeated timestamps.
        int64_t max = last + !(in->format_flags & TQFMT_TS_NONSTRICT);
        if (pkt->dts < max) {
            // Outside video, a slip of one or two ticks is usual rounding and is logged at debug
            // level only; with xerror any slip is an error and ends in EINVAL.
            int level = in->xerror ? LOG_LEVEL_ERROR
                        : in->media_type != TQMEDIA_TYPE_VIDEO && max - pkt->dts < 3 ? LOG_LEVEL_DEBUG
                                                                                     : LOG_LEVEL_WARNING;
            tq_log(logctx, level, "Non-monotonic DTS; previous: %" PRId64 ", current: %" PRId64 "; ", last, pkt->dts);
            if (in->xerror)
                return TQERROR(EINVAL);
            tq_log(logctx, level,
                   "changing to %" PRId64 ". This may result in incorrect timestamps in the output file.\n", max);
            // Lifts pts along with dts so that it does not fall behind. After a last dts of 100 in
            // a strict format, dts 98 with pts 99 becomes 101 for both, while a pts of 120 stays.
            if (pkt->pts != NO_TIMESTAMP && pkt->pts >= pkt->dts)
                pkt->pts = std::max(pkt->pts, max);
            pkt->dts = max;
        }
    }
    *last_mux_dts = pkt->dts;
    return 0;
}

// Decides whether a copied packet is written, dropped or ends its stream, and moves a written
// packet's timestamps to the output's start. Start conditions apply until the first packet is
// written; the end condition applies to each packet that carries an estimate.
StreamCopyVerdict mux_streamcopy_filter(OutputFile *of, OutputStream *ost, TQPacket *pkt)
{
    if (StreamCopyVerdict cut = mux_pcm_copy_cut(of, ost, pkt); cut != STREAMCOPY_WRITE)
        return cut;
    const FramePrivateData *fd = private_data_of(pkt);
    const int64_t t = fd ? fd->dts_estimate : NO_TIMESTAMP;
    const int64_t start = of->start_time == NO_TIMESTAMP ? 0 : of->start_time;

    // Both times are in microseconds: with a start of 5 s and a recording time of 10 s, an
    // estimate of 15 s or more ends the stream.
    if (of->recording_time != INT64_MAX && t != NO_TIMESTAMP && t >= start + of->recording_time)
        return STREAMCOPY_END;

    if (!ost->streamcopy_started) {
        // Without a key packet first, a decoder of the copy would lack its reference frames;
        // copyinkf waives this.
        if (!(pkt->flags & TQ_PKT_FLAG_KEY) && !ost->copyinkf)
            return STREAMCOPY_DROP;
        if (ost->copypriorss == 0) {
            // The packet's own pts decides when there is one, otherwise the estimate does.
            bool early = pkt->pts != NO_TIMESTAMP
                             ? pkt->pts < tq_rescale_q(ost->copy_start_time, MICROSECONDS, pkt->time_base)
                             : t < ost->copy_start_time;
            if (early)
                return STREAMCOPY_DROP;
        }
        // A missing estimate is the lowest int64, so with a start time set such a packet is
        // dropped here as too early.
        if (of->start_time != NO_TIMESTAMP && t < of->start_time)
            return STREAMCOPY_DROP;
    }

    const int64_t offset = tq_rescale_q(start, MICROSECONDS, pkt->time_base);
    if (pkt->pts != NO_TIMESTAMP)
        pkt->pts = tq_ts_sat_sub(pkt->pts, offset);
    if (pkt->dts == NO_TIMESTAMP) {
        // The estimate fills a missing dts before the offset is taken off, so it is shifted like a
        // dts that came with the packet.
        if (t != NO_TIMESTAMP)
            pkt->dts = tq_rescale_q(t, MICROSECONDS, pkt->time_base);
    } else if (ost->type == TQMEDIA_TYPE_AUDIO) {
        // Audio takes its pts from dts. This has to use the dts from before the subtraction below,
        // or the offset would be removed twice.
        pkt->pts = tq_ts_sat_sub(pkt->dts, offset);
    }
    if (pkt->dts != NO_TIMESTAMP)
        pkt->dts = tq_ts_sat_sub(pkt->dts, offset);
    ost->streamcopy_started = 1;
    return STREAMCOPY_WRITE;
}

// Writes the total time since the first stamped stage, then the stages that took a notable share
// of it. Nothing stamped leaves an empty string.
void mux_latency_text(char *buf, size_t size, const int64_t *wallclock, int64_t now)
{
    // One label more than there are stamps: the last one names the present moment, which has no
    // entry in wallclock.
    static const char *const labels[LATENCY_NB + 1] = {"demux", "decode", "decode", "filter", "filter",
                                                       "encode", "encode", "mux"};
    size_t len = 0;
    auto put = [&](int n) {
        // snprintf returns the length it wanted, not the length written. Holding len at size - 1
        // keeps buf + len and size - len valid once the text is cut.
        if (n > 0)
            len = std::min(size ? size - 1 : 0, len + (size_t)n);
    };
    if (size)
        buf[0] = 0;
    int64_t total = -1;
    int i = 0;
    while (i < LATENCY_NB && wallclock[i] == NO_TIMESTAMP)
        i++;
    while (i < LATENCY_NB) {
        if (total < 0) {
            total = now - wallclock[i];
            put(snprintf(buf + len, size - len, "total:%gms", total / 1000.0));
        }
        // Stages without a stamp are skipped, and their time goes to the step between the stamped
        // neighbours.
        int j = i + 1;
        while (j < LATENCY_NB && wallclock[j] == NO_TIMESTAMP)
            j++;
        int64_t point = j < LATENCY_NB ? wallclock[j] : now;
        int64_t step = point - wallclock[i];
        // Steps of 5 percent or less are left out. Of a total of 50000 us, a step of 20000 us
        // inside decoding prints ", decode 20ms/40%".
        if (100 * step > 5 * total) {
            put(snprintf(buf + len, size - len, ", "));
            if (!strcmp(labels[i], labels[j]))
                put(snprintf(buf + len, size - len, "%s", labels[i]));
            else
                put(snprintf(buf + len, size - len, "%s-%s:", labels[i], labels[j]));
            put(snprintf(buf + len, size - len, " %gms/%d%%", step / 1000.0, total ? (int)(100 * step / total) : 0));
        }
        i = j;
    }
}

// Returns what output_file_update_size last stored, by an atomic load and without touching the
// muxer's I/O context.
int64_t output_file_size(const OutputFile *of) { return of->bytes_written.load(); }

int64_t output_file_update_size(OutputFile *of)
{
    const TQFormatContext *ctx = of->muxer_context;
    int64_t size = -1;
    if (ctx && ctx->pb) {
        size = tqio_size(ctx->pb);
        // An output that cannot report its size, such as a pipe, is measured by the write
        // position. Without an I/O context the result is -1.
        if (size <= 0)
            size = tqio_tell(ctx->pb);
    }
    of->bytes_written = size;
    return size;
}

// Consumes pkt: its reference is released on every path, success or failure, so callers must not
// use or release its data afterwards.
int muxer_write_packet(OutputFile *of, OutputStream *ost, TQPacket *pkt)
{
    TQFormatContext *ctx = of->muxer_context;
    // The limit is tested before writing, so the packet that crosses it still goes out and the
    // next one gets ERRTAG_EOF, which muxer_loop takes as a normal end.
    if (output_file_update_size(of) >= of->size_limit) {
        tq_packet_unref(pkt);
        return ERRTAG_EOF;
    }

    // Has to come before the repair, because last_mux_dts is held in the stream's time base.
    rescale_to_stream(ost, pkt);
    DtsRepairInput in{ost->type, ctx->oformat->flags, runtime_settings.xerror};
    int ret = mux_fix_timestamps(ost, &in, &ost->last_mux_dts, pkt);
    if (ret < 0) {
        tq_packet_unref(pkt);
        return ret;
    }
    if (runtime_settings.debug_ts)
        log_debug_ts(ost, pkt);

    ost->bytes_muxed += pkt->size;
    // fetch_add returns the count before this packet, so the statistics line numbers packets from
    // 0. Size and statistics are taken here because the packet's contents are gone after the
    // write.
    int64_t before = ost->packets_muxed.fetch_add(1);
    pkt->stream_index = ost->index;
    if (ost->stats_mux_pre.file)
        stats_line_write(ost, &ost->stats_mux_pre, nullptr, pkt, (uint64_t)before);

    ret = tq_interleaved_write_frame(ctx, pkt);
    tq_packet_unref(pkt);
    if (ret < 0)
        tq_log(ost, LOG_LEVEL_ERROR, "Error submitting a packet to the muxer: %s\n", err_text(ret));
    return ret;
}

namespace {

const char *const STEP_MUXER = "submitting a packet to the muxer";
const char *const STEP_BSF = "submitting a packet for bitstream filtering";
const char *const STEP_HEARTBEAT = "sending a subtitle heartbeat";

// Filled in while a packet travels, so that muxer_loop can name the step that failed and learn
// that a stream ended even when the call itself returned 0.
struct MuxStep {
    const char *what = STEP_MUXER;
    int stream_ended = 0;  // the filter or the sync queue finished the stream
};

// Turns the queue's stream number back into the output stream; null means no stream has that
// number, which the caller reports as a bug.
OutputStream *stream_of_sync_queue(OutputFile *of, int sq_index)
{
    for (int i = 0; i < of->nb_streams; i++)
        if (of->streams[i]->sync_queue_index == sq_index)
            return of->streams[i];
    return nullptr;
}

// Hands pkt (null: the stream ended) to the muxer, through the sync queue when the stream
// is in it; writes whatever the queue releases.
int sync_and_write(OutputFile *of, OutputStream *ost, TQPacket *pkt, MuxStep *step)
{
    step->what = STEP_MUXER;
    // A negative index means the stream bypasses the queue, and its end then needs no action here.
    if (ost->sync_queue_index < 0)
        return pkt ? muxer_write_packet(of, ost, pkt) : 0;
    int ret = sync_queue_send(of->sync_queue, (unsigned)ost->sync_queue_index, pkt);
    // The queue takes no more from this stream, for instance because another one ended. That
    // finishes the stream but is no error, so the file goes on with the rest.
    if (ret == ERRTAG_EOF) {
        if (pkt)
            tq_packet_unref(pkt);
        step->stream_ended = 1;
        return 0;
    }
    if (ret < 0) {
        if (pkt)
            tq_packet_unref(pkt);
        return ret;
    }
    for (;;) {
        // The -1 asks for a packet of any stream: sending on one stream can release packets held
        // back for others. The return value is the stream number, so each packet is written to the
        // stream it belongs to.
        ret = sync_queue_receive(of->sync_queue, -1, of->sync_packet);
        if (ret == TQERROR(EAGAIN))
            return 0;
        if (ret < 0)
            return ret;  // ERRTAG_EOF: every stream of the queue is done
        OutputStream *out = stream_of_sync_queue(of, ret);
        if (!out) {
            tq_packet_unref(of->sync_packet);
            return ERRTAG_BUG;
        }
        if ((ret = muxer_write_packet(of, out, of->sync_packet)) < 0)
            return ret;
    }
}

// Runs pkt (null: end of stream) through the stream's bitstream filter, then on.
int route_packet(OutputFile *of, OutputStream *ost, TQPacket *pkt, MuxStep *step)
{
    TQBSFContext *bsf = ost->bsf;
    if (!bsf)
        return sync_and_write(of, ost, pkt, step);
    step->what = STEP_BSF;
    if (pkt) {
        // The filter counts in its own input time base, so the packet is converted before it is
        // sent.
        tq_packet_rescale_ts(pkt, pkt->time_base, bsf->time_base_in);
        pkt->time_base = bsf->time_base_in;
    }
    int ret = tq_bsf_send_packet(bsf, pkt);
    if (ret < 0) {
        if (pkt)
            tq_packet_unref(pkt);
        return ret;
    }
    // One packet in may give none, one or several out, so the filter is drained until it asks for
    // more input or reports its end.
    for (;;) {
        ret = tq_bsf_receive_packet(bsf, ost->bsf_packet);
        if (ret == TQERROR(EAGAIN))
            return 0;
        if (ret == ERRTAG_EOF) {
            step->stream_ended = 1;
            // The end is passed on only after the filter has given out its last packets, so the
            // sync queue sees them before the null.
            return sync_and_write(of, ost, nullptr, step);
        }
        // Without xerror a failed output packet is logged and skipped, and draining continues.
        if (ret < 0) {
            tq_log(ost, LOG_LEVEL_ERROR, "Error applying bitstream filters to a packet: %s", err_text(ret));
            if (runtime_settings.xerror)
                return ret;
            continue;
        }
        ost->bsf_packet->time_base = bsf->time_base_out;
        if ((ret = sync_and_write(of, ost, ost->bsf_packet, step)) < 0)
            return ret;
        // sync_and_write has set the step to the muxer; put it back so that a later filter error
        // is reported under the right name.
        step->what = STEP_BSF;
    }
}

int send_heartbeat(OutputFile *of, OutputStream *ost, const TQPacket *pkt, TQPacket *hb)
{
    // The same packet is reused for each heartbeat, so what the last one left is cleared first. It
    // carries a pts and time base but no data.
    tq_packet_unref(hb);
    // Key packets tell subtitle decoders where to split a subtitle for -fix_sub_duration;
    // this is not the canvas-refresh heartbeat the demuxer sends.
    hb->opaque = PKT_OPAQUE_FIX_SUB_DURATION;
    hb->pts = pkt->pts;
    hb->time_base = pkt->time_base;
    return scheduler_mux_send_heartbeat(of->scheduler, (unsigned)of->index, (unsigned)ost->scheduler_stream_index, hb);
}

// One received packet: the stream-copy rules, the heartbeat, then the route to the muxer.
int process_packet(OutputFile *of, OutputStream *ost, TQPacket *pkt, TQPacket *hb, MuxStep *step)
{
    if (!ost->enc) {
        // Taken before the filter, which rewrites the packet's timestamps.
        StreamCopyProbe probe = mux_copy_probe(ost, pkt);
        StreamCopyVerdict v = mux_streamcopy_filter(of, ost, pkt);
        mux_copy_note(of, ost, probe, v);
        if (v != STREAMCOPY_WRITE) {
            tq_packet_unref(pkt);
            if (v == STREAMCOPY_END) {
                mux_copy_note_end(of, ost);
                step->stream_ended = 1;
                // The null packet makes the bitstream filter give out what it still holds, so the
                // copy's last packets are not lost.
                return route_packet(of, ost, nullptr, step);
            }
            return 0;
        }
    }
    // Sent ahead of the packet itself, because route_packet converts the timestamps and consumes
    // the packet.
    if (pkt->flags & TQ_PKT_FLAG_KEY) {
        int ret = send_heartbeat(of, ost, pkt, hb);
        if (ret < 0) {
            step->what = STEP_HEARTBEAT;
            tq_packet_unref(pkt);
            return ret;
        }
    }
    return route_packet(of, ost, pkt, step);
}

// Receives packets of all the file's streams until the scheduler reports the end, an error occurs
// or the output is full. The end of one stream leaves the loop running for the others.
int muxer_loop(OutputFile *of, TQPacket *pkt, TQPacket *hb)
{
    for (;;) {
        int ret = scheduler_mux_receive(of->scheduler, (unsigned)of->index, pkt);
        // The stream number is meaningful even when ret is ERRTAG_EOF: it tells which stream
        // ended, and a negative one means all have.
        int sched_stream = pkt->stream_index;
        if (sched_stream < 0) {
            tq_log(of, LOG_LEVEL_VERBOSE, "All streams finished\n");
            return 0;
        }
        if (sched_stream >= of->nb_scheduler_streams) {
            tq_packet_unref(pkt);
            return ERRTAG_BUG;
        }
        OutputStream *ost = of->streams[of->scheduler_stream_map[sched_stream]];
        MuxStep step;
        if (ost->mux_finished) {
            // Packets already queued when this stream was ended here.
            tq_packet_unref(pkt);
            continue;
        }
        if (ret == ERRTAG_EOF) {
            if (!ost->enc)
                mux_copy_note_end(of, ost);
            // The end of a stream takes the same route as a packet, which flushes the filter and
            // tells the sync queue.
            ret = route_packet(of, ost, nullptr, &step);
        } else {
            // From here on the packet carries the output file's stream index instead of the
            // scheduler's.
            pkt->stream_index = ost->index;
            pkt->flags &= ~TQ_PKT_FLAG_TRUSTED;
            ret = process_packet(of, ost, pkt, hb, &step);
        }
        // Handled before ret is examined, so the scheduler learns that the stream takes no more
        // packets even if the same call also failed or ended the file.
        if (step.stream_ended) {
            ost->mux_finished = 1;
            scheduler_mux_receive_finish(of->scheduler, (unsigned)of->index, (unsigned)sched_stream);
        }
        // Reached when the size limit is hit or all streams of the sync queue are done; this ends
        // the file normally, hence the 0.
        if (ret == ERRTAG_EOF) {
            tq_log(of, LOG_LEVEL_VERBOSE, "Muxer returned EOF\n");
            return 0;
        }
        if (ret < 0) {
            tq_log(ost, LOG_LEVEL_ERROR, "Error %s: %s\n", step.what, err_text(ret));
            tq_log(of, LOG_LEVEL_ERROR, "Error muxing a packet\n");
            return ret;
        }
    }
}

} // namespace

// Thread entry; ctx must be the OutputFile. The two packets belong to this thread and are reused
// for the whole run, and ret stays ENOMEM unless both were allocated.
int muxer_thread_main(void *ctx)
{
    OutputFile *of = (OutputFile *)ctx;
    TQPacket *pkt = tq_packet_alloc();
    TQPacket *hb = tq_packet_alloc();
    int ret = TQERROR(ENOMEM);
    if (pkt && hb) {
        name_thread(of);
        ret = muxer_loop(of, pkt, hb);
    }
    tq_packet_free(&pkt);
    tq_packet_free(&hb);
    return ret;
}
