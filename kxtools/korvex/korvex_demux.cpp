// The demuxer thread of one input file: reads packets, repairs their timestamps, paces
// reading, loops the file, runs the bitstream filters and hands packets to the scheduler.
// Also the closing of an input file with its statistics.
#include <pthread.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "korvex/korvex.h"
#include "korvex/korvex_dec.h"
#include "korvex/korvex_input.h"
#include "korvex/korvex_opt.h"
#include "korvex/korvex_sched_internal.h"

#include "tqcodec/bsf.h"
#include "tqcodec/codec_par.h"
#include "tqcodec/packet.h"
#include "tqformat/tqformat.h"
#include "tqutil/error.h"
#include "tqutil/mathematics.h"
#include "tqutil/media_names.h"
#include "tqutil/time.h"

namespace {

// Drives one input from a single thread. demuxer_thread_main sets up two reusable packets, and
// read_loop takes each packet through process_packet, an optional pacing wait and
// demuxer_send_packet, which goes to the scheduler directly or through the stream's bitstream
// filter. When reading ends, end_of_pass drains the filters and either ends the thread or has
// restart_loop seek back for another pass. A stream whose consumers are done is marked finished
// and its packets are dropped from then on. input_file_close reports the counters gathered on the
// way and then frees the decoders.
struct ErrText {
    char buf[TQ_ERROR_MAX_STRING_SIZE];
};
// The text lives in a temporary that dies with the full expression, so the result can be an
// argument of a log call but must not be kept in a variable.
const char *err_str(int e, ErrText &&t = ErrText{}) { return tq_err2str(e, t.buf); }

// Long pacing waits are cut into slices so that "q" and signals are noticed in time.
constexpr int64_t pacing_slice_us = 100000;

// Both packets are reused for the whole run; the destructor releases them on every return from
// demuxer_thread_main, even when an error leaves one filled.
struct DemuxThreadState {
    TQPacket *pkt = nullptr;           // the packet read
    TQPacket *pkt_filtered = nullptr;  // bitstream filter output
    ~DemuxThreadState()
    {
        tq_packet_free(&pkt);
        tq_packet_free(&pkt_filtered);
    }
};

int format_flags(const InputFile *f)
{
    return f->ctx && f->ctx->iformat ? f->ctx->iformat->flags : 0;
}

void name_thread(const InputFile *f)
{
    // A Linux thread name holds 15 characters and the terminator, and snprintf cuts the rest. With
    // index 12, "dmx12:" leaves 9 characters for the format name.
    char name[16];
    snprintf(name, sizeof(name), "dmx%d:%s", f->index, f->ctx->iformat ? f->ctx->iformat->name : "?");
    pthread_setname_np(pthread_self(), name);
}

// A group is read as soon as one of its streams is used.
void update_stream_group_discard(InputFile *f)
{
    for (unsigned i = 0; i < f->ctx->nb_stream_groups; i++) {
        TQStreamGroup *stg = f->ctx->stream_groups[i];
        stg->discard = TQDISCARD_ALL;
        for (unsigned j = 0; j < stg->nb_streams; j++) {
            const int idx = stg->streams[j]->index;
            // A member whose index is at or past f->nb_streams counts as unused, which also keeps
            // the lookup inside f->streams.
            if (idx < f->nb_streams && !f->streams[idx]->discard) {
                stg->discard = TQDISCARD_NONE;
                break;
            }
        }
    }
}

// One -debug_ts line; with_offset adds the file's offset (the last line of a packet).
void log_debug_ts(const InputFile *f, const InputStream *ist, const TQPacket *pkt, const char *tag,
                  bool with_offset = false)
{
    // Every string needs its own buffer because all are alive in the one log call: 0 to 5 for the
    // packet, 6 and 7 for the offset.
    char b[8][TQ_TS_MAX_STRING_SIZE];
    char off[2 * TQ_TS_MAX_STRING_SIZE + 16] = "";
    if (with_offset)
        snprintf(off, sizeof(off), " off:%s off_time:%s", tq_ts_make_string(b[6], f->ts_offset),
                 tq_ts_make_time_string(b[7], f->ts_offset, TQ_TIME_BASE_Q));
    tq_log(nullptr, LOG_LEVEL_INFO,
           "%s -> ist_index:%d:%d type:%s pkt_pts:%s pkt_pts_time:%s pkt_dts:%s pkt_dts_time:%s duration:%s "
           "duration_time:%s%s\n",
           tag, f->index, ist->index, tq_get_media_type_string(ist->st->codecpar->codec_type),
           tq_ts_make_string(b[0], pkt->pts), tq_ts_make_time_string(b[1], pkt->pts, pkt->time_base),
           tq_ts_make_string(b[2], pkt->dts), tq_ts_make_time_string(b[3], pkt->dts, pkt->time_base),
           tq_ts_make_string(b[4], pkt->duration), tq_ts_make_time_string(b[5], pkt->duration, pkt->time_base), off);
}

bool sleep_interrupted(const InputFile *f)
{
    return interrupt_requested(nullptr) || (f->sch && f->sch->terminate.load());
}

// An interrupted wait returns early without telling the caller. A wait of 250000 is slept as
// 100000, 100000 and 50000, with the stop check before each slice; zero or less returns at once.
void pacing_sleep(const InputFile *f, int64_t us)
{
    while (us > 0 && !sleep_interrupted(f)) {
        const int64_t slice = us < pacing_slice_us ? us : pacing_slice_us;
        tq_usleep((unsigned)slice);
        us -= slice;
    }
}

int process_packet(InputFile *f, InputStream *ist, TQPacket *pkt, unsigned *send_flags)
{
    const TranscodeSettings &s = transcode_settings;
    FramePrivateData *fd = packet_private_data_writable(pkt);
    if (!fd)
        return TQERROR(ENOMEM);
    DemuxStreamFacts facts;
    demux_stream_facts_from(ist->st, &facts);
    pkt->time_base = facts.time_base;
    if (s.debug_ts)
        log_debug_ts(f, ist, pkt, "demuxer");
    // The order counts: wrap correction gets the container's own timestamps, offset and scale
    // follow, and the loop shift is applied before the discontinuity check, which thus sees a
    // later pass already moved behind the earlier ones.
    ts_wrap_correct(f, ist, facts, pkt);
    ts_apply_offset_and_scale(f, ist, pkt);
    ts_apply_loop_shift(f, pkt);
    if (s.debug_ts)
        log_debug_ts(f, ist, pkt, "demuxer+tsfixup");
    ts_fix_discontinuity(f, ist, facts, !!(format_flags(f) & TQFMT_TS_DISCONT), s, pkt);
    ts_predict_dts(ist, facts, pkt);
    fd->dts_estimate = ist->dts;

    // Reaching the limit does not stop the thread here; read_loop hands the flag on together with
    // this packet.
    if (demux_reached_recording_time(f, ist, s))
        *send_flags |= DEMUX_SEND_STREAMCOPY_EOF;
    ist->nb_packets++;
    ist->data_size += pkt->size;
    fd->wallclock[LATENCY_DEMUX] = tq_gettime_relative();
    if (s.debug_ts)
        log_debug_ts(f, ist, pkt, "demuxer+korvex", true);
    return 0;
}

// Learns the end of the pass from the decoders, seeks back and lengthens the shift of the
// next pass.
int restart_loop(InputFile *f, TQPacket *pkt)
{
    tq_packet_unref(pkt);
    // Index -1 marks a packet that belongs to no stream and asks for the end of the pass. The
    // answer comes back in its pts and time_base, which have to be copied before the next unref.
    pkt->stream_index = -1;
    int ret = scheduler_demux_send(f->sch, f->index, pkt, 0);
    if (ret < 0)
        return ret;
    const TimestampTb end = {pkt->pts, pkt->time_base};
    tq_packet_unref(pkt);
    ret = tqformat_seek_file(f->ctx, -1, INT64_MIN, f->ctx->start_time, f->ctx->start_time, 0);
    if (ret < 0) {
        tq_log(f, LOG_LEVEL_ERROR, "Seek to start failed: %s\n", err_str(ret));
        return ret;
    }
    if (end.ts != NO_TIMESTAMP &&
        (f->max_pts.ts == NO_TIMESTAMP || tq_compare_ts(f->max_pts.ts, f->max_pts.tb, end.ts, end.tb) < 0))
        f->max_pts = end;
    if (f->max_pts.ts != NO_TIMESTAMP) {
        // An unknown start counts as 0. With passes of 10 s starting at 0, the first end is 10 and
        // the second, already shifted, is 20, so the duration grows from 10 to 20 and the third
        // pass begins at 20.
        const int64_t min = f->min_pts.ts == NO_TIMESTAMP ? 0 : tq_rescale_q(f->min_pts.ts, f->min_pts.tb, f->max_pts.tb);
        // Both ends are in shifted timestamps, so this is the length of every pass so far.
        int64_t d;
        if (__builtin_sub_overflow(f->max_pts.ts, min, &d) || d == NO_TIMESTAMP) {
            tq_log(f, LOG_LEVEL_WARNING, "Loop duration out of range, not shifting later passes\n");
            d = 0;
        }
        f->duration.ts = d;
    }
    f->duration.tb = f->max_pts.tb;
    // A negative count is left alone and so never reaches 0. A count of 2 gives three passes,
    // because end_of_pass stops only when it finds 0.
    if (f->loop > 0)
        f->loop--;
    return 0;
}

int flush_bitstream_filters(InputFile *f, DemuxThreadState *t)
{
    for (int i = 0; i < f->nb_streams; i++) {
        InputStream *ist = f->streams[i];
        if (!ist->bsf)
            continue;
        // A null packet tells the filter that its input is over, and it must then drain to
        // ERRTAG_EOF. A result of 0 would mean that it still asks for input, which is reported as
        // ERRTAG_BUG.
        int ret = demuxer_send_packet(f, t->pkt_filtered, ist, nullptr, 0);
        if (ret != ERRTAG_EOF) {
            if (ret >= 0)
                ret = ERRTAG_BUG;
            tq_log(ist, LOG_LEVEL_ERROR, "Error flushing BSFs: %s\n", err_str(ret));
            return ret;
        }
        // Clears the filter's end state so that it accepts packets again in the next pass.
        tq_bsf_flush(ist->bsf);
    }
    return 0;
}

// Handles the end of one pass. 1 to read on, 0 or an error to end the thread.
int end_of_pass(InputFile *f, DemuxThreadState *t, int read_ret, bool pass_had_packets)
{
    if (read_ret == ERRTAG_EOF) {
        tq_log(f, LOG_LEVEL_VERBOSE, "EOF while reading input\n");
    } else {
        tq_log(f, LOG_LEVEL_ERROR, "Error during demuxing: %s\n", err_str(read_ret));
        // Without xerror a read error is treated like the end of the file.
        if (!transcode_settings.xerror)
            read_ret = 0;
    }
    if (read_ret == ERRTAG_EOF)
        read_ret = 0;
    const int flush_ret = flush_bitstream_filters(f, t);
    if (f->loop == 0)
        return read_ret < 0 ? read_ret : flush_ret;
    // An empty or failing file would otherwise be reopened for ever.
    if (!pass_had_packets) {
        tq_log(f, LOG_LEVEL_ERROR, "No packets read in a whole pass; stopping the loop\n");
        return read_ret < 0 ? read_ret : TQERROR(EIO);
    }
    const int ret = restart_loop(f, t->pkt);
    return ret < 0 ? ret : 1;
}

// The container stream of a packet, or null when its index names none.
const TQStream *container_stream(const InputFile *f, const TQPacket *pkt)
{
    const int idx = pkt->stream_index;
    return idx >= 0 && idx < (int)f->ctx->nb_streams ? f->ctx->streams[idx] : nullptr;
}

// The stream of a packet if it is to be processed, else null (new streams are reported).
InputStream *packet_stream(InputFile *f, const TQPacket *pkt)
{
    const int idx = pkt->stream_index;
    // Each new index is reported once. With nb_streams_warn at 2, a packet of stream 4 warns and
    // raises it to 5, after which streams 3 and 4 stay silent.
    if (idx >= f->nb_streams_warn) {
        const TQStream *st = container_stream(f, pkt);
        char buf[TQ_TS_MAX_STRING_SIZE];
        tq_log(f, LOG_LEVEL_WARNING, "New %s stream with index %d at pos:%" PRId64 " and DTS:%ss\n",
               st ? tq_get_media_type_string(st->codecpar->codec_type) : "unknown", idx, pkt->pos,
               tq_ts_make_time_string(buf, pkt->dts, st ? st->time_base : pkt->time_base));
        f->nb_streams_warn = idx + 1;
    }
    if (idx < 0 || idx >= f->nb_streams)
        return nullptr;
    InputStream *ist = f->streams[idx];
    return ist->discard || ist->finished ? nullptr : ist;
}

int read_loop(InputFile *f, DemuxThreadState *t)
{
    bool pass_had_packets = false;
    for (;;) {
        scheduler_demux_wait_for_room(f->sch, f->index);
        int ret = tq_read_frame(f->ctx, t->pkt);
        if (ret == TQERROR(EAGAIN)) {
            // a live source that stays silent must not hold up the end of the run
            if (sleep_interrupted(f))
                return ERRTAG_EXIT;
            // EAGAIN is not the end of a pass, so the read is simply tried again after 10 ms and
            // pass_had_packets keeps its value.
            tq_usleep(10000);
            continue;
        }
        if (ret < 0) {
            ret = end_of_pass(f, t, ret, pass_had_packets);
            if (ret <= 0)
                return ret;
            pass_had_packets = false;
            continue;
        }
        // Set before the stream is looked up, so a pass with packets of unused streams only still
        // counts as one with packets.
        pass_had_packets = true;
        if (transcode_settings.dump)
            tq_pkt_dump_log2(nullptr, LOG_LEVEL_INFO, t->pkt, transcode_settings.hex, container_stream(f, t->pkt));
        InputStream *ist = packet_stream(f, t->pkt);
        if (!ist) {
            tq_packet_unref(t->pkt);
            continue;
        }
        if (t->pkt->flags & TQ_PKT_FLAG_CORRUPT) {
            tq_log(f, transcode_settings.xerror ? LOG_LEVEL_FATAL : LOG_LEVEL_WARNING,
                   "corrupt input packet in stream %d\n", t->pkt->stream_index);
            if (transcode_settings.xerror) {
                tq_packet_unref(t->pkt);
                return ERRTAG_INVALID_DATA;
            }
        }
        unsigned flags = 0;
        ret = process_packet(f, ist, t->pkt, &flags);
        if (ret < 0)
            return ret;
        if (f->readrate)
            pacing_sleep(f, readrate_wait_us(f, tq_gettime_relative(), transcode_settings));
        ret = demuxer_send_packet(f, t->pkt_filtered, ist, t->pkt, flags);
        if (ret < 0)
            return ret;
    }
}

// Tells each unfinished sub2video stream how far the input has come, even while no subtitle
// arrives. The heartbeat carries just the timestamp and time base of the current packet and is
// marked through opaque, so that a receiver can tell it from a real subtitle. A flush or a packet
// without pts has no time to pass on and sends none.
int send_heartbeats(InputFile *f, const TQPacket *pkt)
{
    if (!pkt || !f->heartbeat_pkt || pkt->pts == NO_TIMESTAMP)
        return 0;
    for (int i = 0; i < f->nb_streams; i++) {
        InputStream *ist = f->streams[i];
        if (ist->finished || !ist->have_sub2video)
            continue;
        tq_packet_unref(f->heartbeat_pkt);
        f->heartbeat_pkt->pts = pkt->pts;
        f->heartbeat_pkt->time_base = pkt->time_base;
        f->heartbeat_pkt->opaque = PKT_OPAQUE_SUB_HEARTBEAT;
        const int ret = demuxer_send_to_consumers(f, ist, f->heartbeat_pkt, 0, "heartbeat");
        if (ret < 0)
            return ret;
    }
    return 0;
}

// Submits one packet, or null for the end, and forwards whatever the filter then yields, which may
// be nothing or several packets. 0 means that the filter wants more input. ERRTAG_EOF means that
// it is drained or that no consumer of the file is left; flush_bitstream_filters accepts both.
int send_through_bsf(InputFile *f, TQPacket *out, InputStream *ist, TQPacket *pkt)
{
    if (pkt)
        tq_packet_rescale_ts(pkt, pkt->time_base, ist->bsf->time_base_in);
    int ret = tq_bsf_send_packet(ist->bsf, pkt);
    if (ret < 0) {
        if (pkt)
            tq_packet_unref(pkt);
        tq_log(ist, LOG_LEVEL_ERROR, "Error submitting a packet for filtering: %s\n", err_str(ret));
        return ret;
    }
    for (;;) {
        ret = tq_bsf_receive_packet(ist->bsf, out);
        if (ret == TQERROR(EAGAIN))
            return 0;
        if (ret < 0) {
            if (ret != ERRTAG_EOF)
                tq_log(ist, LOG_LEVEL_ERROR, "Error applying bitstream filters to a packet: %s\n", err_str(ret));
            return ret;
        }
        // The filter may work in another time base than the input, and consumers take the time
        // base from the packet.
        out->time_base = ist->bsf->time_base_out;
        ret = demuxer_send_to_consumers(f, ist, out, 0, "filtered");
        if (ret < 0)
            return ret;
    }
}

}  // namespace

// Turns the end of one stream into the end of the file only when it is the last. With two used
// streams, the first ERRTAG_EOF from the scheduler marks its stream finished and returns 0, so
// reading goes on for the other; the second returns ERRTAG_EOF and ends read_loop. ERRTAG_EXIT is
// an ordered stop and passes without an error message.
int demuxer_send_to_consumers(InputFile *f, InputStream *ist, TQPacket *pkt, unsigned flags, const char *kind)
{
    pkt->stream_index = ist->sched_idx_stream;
    const int ret = scheduler_demux_send(f->sch, f->index, pkt, flags);
    if (ret == ERRTAG_EOF) {
        tq_packet_unref(pkt);
        tq_log(ist, LOG_LEVEL_VERBOSE, "All consumers of this stream are done\n");
        ist->finished = 1;
        if (++f->nb_streams_finished == f->nb_streams_used) {
            tq_log(f, LOG_LEVEL_VERBOSE, "All consumers are done\n");
            return ERRTAG_EOF;
        }
        return 0;
    }
    if (ret < 0 && ret != ERRTAG_EXIT)
        tq_log(f, LOG_LEVEL_ERROR, "Unable to send %s packet to consumers: %s\n", kind, err_str(ret));
    return ret;
}

int demuxer_send_packet(InputFile *f, TQPacket *filtered, InputStream *ist, TQPacket *pkt, unsigned flags)
{
    int ret = send_heartbeats(f, pkt);
    if (ret < 0)
        return ret;
    if (!ist->bsf) {
        // Only a filter has anything to drain, so a null packet is an error for a stream without
        // one.
        if (!pkt)
            return TQERROR(EINVAL);
        return demuxer_send_to_consumers(f, ist, pkt, flags, "demuxed");
    }
    return send_through_bsf(f, filtered, ist, pkt);
}

int demuxer_thread_main(void *arg)
{
    InputFile *f = static_cast<InputFile *>(arg);
    DemuxThreadState t;
    t.pkt = tq_packet_alloc();
    t.pkt_filtered = tq_packet_alloc();
    if (!t.pkt || !t.pkt_filtered)
        return TQERROR(ENOMEM);
    name_thread(f);
    update_stream_group_discard(f);
    f->read_started = 1;
    f->wallclock_start = tq_gettime_relative();
    const int ret = read_loop(f, &t);
    return ret == ERRTAG_EXIT || ret == ERRTAG_EOF ? 0 : ret;
}

static void print_stream_stats(InputFile *f, const InputStream *ist, uint64_t *packets, uint64_t *bytes)
{
    const int type = ist->st ? ist->st->codecpar->codec_type : TQMEDIA_TYPE_UNKNOWN;
    if (ist->discard || type == TQMEDIA_TYPE_ATTACHMENT)
        return;
    tq_log(f, LOG_LEVEL_VERBOSE, "  Input stream #%d:%d (%s): ", f->index, ist->index, tq_get_media_type_string(type));
    tq_log(f, LOG_LEVEL_VERBOSE, "%" PRIu64 " packets read (%" PRIu64 " bytes); ", ist->nb_packets, ist->data_size);
    if (const Decoder *d = ist->decoder) {
        tq_log(f, LOG_LEVEL_VERBOSE, "%" PRIu64 " frames decoded; %" PRIu64 " decode errors", d->frames_decoded,
               d->decode_errors);
        if (type == TQMEDIA_TYPE_AUDIO)
            tq_log(f, LOG_LEVEL_VERBOSE, " (%" PRIu64 " samples)", d->samples_decoded);
        tq_log(f, LOG_LEVEL_VERBOSE, "; ");
    }
    tq_log(f, LOG_LEVEL_VERBOSE, "\n");
    *packets += ist->nb_packets;
    *bytes += ist->data_size;
}

void input_file_close(InputFile **pf)
{
    InputFile *f = *pf;
    if (!f)
        return;
    // read_started is set once the thread has its packets, so a file that was never read prints no
    // statistics.
    if (f->read_started) {
        uint64_t packets = 0, bytes = 0;
        tq_log(f, LOG_LEVEL_VERBOSE, "Input file #%d (%s):\n", f->index, f->ctx && f->ctx->url ? f->ctx->url : "");
        for (int i = 0; i < f->nb_streams; i++)
            print_stream_stats(f, f->streams[i], &packets, &bytes);
        tq_log(f, LOG_LEVEL_VERBOSE, "  Total: %" PRIu64 " packets (%" PRIu64 " bytes) demuxed\n", packets, bytes);
    }
    // The decoders go after the statistics, which read their counters, and before the file that
    // holds the streams is released.
    for (int i = 0; i < f->nb_streams; i++)
        decoder_free(&f->streams[i]->decoder);
    input_file_release(pf);
}
