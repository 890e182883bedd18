// Muxing: output contexts, header, packet writing (direct and interleaved), trailer.
#include <climits>
#include <cstring>

#include "internal.h"
#include "tqcodec/codec_desc.h"
#include "tqutil/error.h"
#include "tqutil/mathematics.h"
#include "tqutil/media_names.h"
#include "tqutil/mem.h"
#include "tqutil/opt.h"

namespace {

void log_error(TQFormatContext *s, const char *what, int err)
{
    char buf[TQ_ERROR_MAX_STRING_SIZE];
    tq_log(s, LOG_LEVEL_ERROR, "%s: %s\n", what, tq_err2str(err, buf));
}

// One tag may stand for several codecs (WAV's 1 is every integer PCM), so the pair is checked.
// Attached pictures and attachments carry one packet (or none) for the whole file, so
// interleaving must not wait for them.
bool stream_is_interleaved(const TQStream *st)
{
    // run_init counts the streams that pass this test and interleave_ready looks for their packets
    // in the queue, so both have to use the same rule for the two numbers to be comparable.
    return !(st->disposition & TQ_DISPOSITION_ATTACHED_PIC) && st->codecpar->codec_type != TQMEDIA_TYPE_ATTACHMENT;
}

// The id and the tag have to match in the same entry. The outer list ends with a null pointer and
// each table with an entry whose id is TQ_CODEC_ID_NONE; without those ends the loops would not
// stop.
bool tag_pair_known(const TQCodecTag *const *tables, TQCodecID id, unsigned tag)
{
    for (int i = 0; tables[i]; i++)
        for (const TQCodecTag *t = tables[i]; t->id != TQ_CODEC_ID_NONE; t++)
            if (t->id == id && t->tag == tag)
                return true;
    return false;
}

// Gives a stream the defaults every muxer relies on. Returns 0 or EINVAL.
int init_stream(TQFormatContext *s, TQStream *st)
{
    TQCodecParameters *par = st->codecpar;
    // run_init calls this for each stream before the muxer's init, and write_to_muxer calls it
    // again for each packet. The flag makes the later calls return at once, so they leave alone
    // what the muxer's init has set since. It is set only at the end, so a stream that was refused
    // is checked again next time.
    if (st->internal->mux_initialized)
        return 0;
    // A valid time base from the caller is kept. Otherwise audio counts in samples, so 48000 Hz
    // gives 1/48000, and the rest gets 1/90000. Audio without a rate also lands on 1/90000 here,
    // but the next check refuses it.
    if (st->time_base.num <= 0 || st->time_base.den <= 0) {
        if (par->codec_type == TQMEDIA_TYPE_AUDIO && par->sample_rate > 0)
            tqformat_set_pts_info(st, 64, 1, par->sample_rate);
        else
            tqformat_set_pts_info(st, 33, 1, 90000);
    }
    if (par->codec_type == TQMEDIA_TYPE_AUDIO && par->sample_rate <= 0) {
        tq_log(s, LOG_LEVEL_ERROR, "sample rate not set for output stream #%d\n", st->index);
        return TQERROR(EINVAL);
    }
    if (par->codec_type == TQMEDIA_TYPE_VIDEO && (par->width <= 0 || par->height <= 0) &&
        !(s->oformat->flags & TQFMT_NODIMENSIONS)) {
        tq_log(s, LOG_LEVEL_ERROR, "dimensions not set for output stream #%d\n", st->index);
        return TQERROR(EINVAL);
    }
    const TQCodecTag *const *tags = s->oformat->codec_tag;
    if (tags) {
        // A tag set by the caller is accepted only if the format's tables pair it with this codec;
        // zero means that the tables choose. A format without tables leaves the tag as the caller
        // gave it, unchecked.
        if (par->codec_tag) {
            if (!tag_pair_known(tags, par->codec_id, par->codec_tag)) {
                char fourcc[TQ_FOURCC_MAX_STRING_SIZE];
                tq_log(s, LOG_LEVEL_ERROR, "Tag %s incompatible with output codec id '%d'\n",
                       tq_fourcc_make_string(fourcc, par->codec_tag), (int)par->codec_id);
                return TQERROR(EINVAL);
            }
        } else {
            par->codec_tag = tq_codec_get_tag(tags, par->codec_id);
        }
    }
    st->internal->mux_initialized = 1;
    return 0;
}

// Works on a copy of the caller's options: first the general context, then the muxer's private
// data, if it has a class, gets the same dictionary. On success the copy, as these calls left it,
// replaces the caller's dictionary; when setting an option fails, the caller's dictionary stays as
// it was.
int apply_muxer_options(TQFormatContext *s, TQDictionary **options)
{
    TQDictionary *tmp = nullptr;
    int ret = 0;
    if (options && *options && (ret = tq_dict_copy(&tmp, *options, 0)) < 0)
        return ret;
    if ((ret = tq_opt_set_dict(s, &tmp)) < 0 ||
        (s->priv_data && s->oformat->priv_class && (ret = tq_opt_set_dict(s->priv_data, &tmp)) < 0)) {
        tq_dict_free(&tmp);
        return ret;
    }
    if (options) {
        tq_dict_free(options);
        *options = tmp;
    } else {
        tq_dict_free(&tmp);
    }
    return 0;
}

// The stream values that run_init saves before the muxer's init and report_changes compares
// afterwards. Of the extradata only the size is kept, so new content of the same length does not
// count as a change.
struct StreamSnapshot {
    TQRational time_base;
    uint32_t codec_tag;
    int64_t bit_rate;
    int extradata_size;
};

// Logs what the muxer's init changed in the streams; returns whether anything did.
bool report_changes(TQFormatContext *s, const StreamSnapshot *before, unsigned n)
{
    bool changed = false;
    // Both bounds are needed because the muxer's init could alter the number of streams: only
    // indexes that have a snapshot and still exist are compared.
    for (unsigned i = 0; i < n && i < s->nb_streams; i++) {
        const TQStream *st = s->streams[i];
        const StreamSnapshot &b = before[i];
        if (tq_cmp_q(b.time_base, st->time_base)) {
            tq_log(s, LOG_LEVEL_VERBOSE, "Stream #%u: time base changed by the muxer from %d/%d to %d/%d\n", i,
                   b.time_base.num, b.time_base.den, st->time_base.num, st->time_base.den);
            changed = true;
        }
        if (b.codec_tag != st->codecpar->codec_tag || b.bit_rate != st->codecpar->bit_rate ||
            b.extradata_size != st->codecpar->extradata_size) {
            tq_log(s, LOG_LEVEL_VERBOSE, "Stream #%u: codec parameters changed by the muxer\n", i);
            changed = true;
        }
    }
    return changed;
}

int run_init(TQFormatContext *s)
{
    if (!s->nb_streams && !(s->oformat->flags & TQFMT_NOSTREAMS)) {
        tq_log(s, LOG_LEVEL_ERROR, "No streams to mux were specified\n");
        return TQERROR(EINVAL);
    }
    int ret;
    // All streams get their defaults before the muxer's init runs, so that init can rely on a
    // valid time base and, for audio, a positive sample rate.
    for (unsigned i = 0; i < s->nb_streams; i++)
        if ((ret = init_stream(s, s->streams[i])) < 0)
            return ret;
    if (!s->pb && !(s->oformat->flags & TQFMT_NOFILE)) {
        tq_log(s, LOG_LEVEL_ERROR, "The muxer needs an opened output (pb) for '%s'\n", s->url ? s->url : "");
        return TQERROR(EINVAL);
    }
    // Taken after init_stream, so the default time bases and looked-up tags are not reported as
    // the muxer's changes. If the caller set 1/1000 on a 44100 Hz stream and the MP3 init makes it
    // 1/44100, that is one. At least one element is requested, because an allocation of zero may
    // return null, which would pass for lack of memory in a format without streams.
    StreamSnapshot *snap = static_cast<StreamSnapshot *>(tq_calloc(s->nb_streams ? s->nb_streams : 1, sizeof(*snap)));
    if (!snap)
        return TQERROR(ENOMEM);
    for (unsigned i = 0; i < s->nb_streams; i++)
        snap[i] = {s->streams[i]->time_base, s->streams[i]->codecpar->codec_tag, s->streams[i]->codecpar->bit_rate,
                   s->streams[i]->codecpar->extradata_size};
    ret = s->oformat->init ? s->oformat->init(s) : 0;
    // The muxer can also announce a change itself by returning a positive value. After a failed
    // init nothing is compared.
    bool changed = ret >= 0 && (report_changes(s, snap, s->nb_streams) || ret > 0);
    tq_free(snap);
    if (ret < 0)
        return ret;
    s->internal->initialized = 1;
    s->internal->streams_changed = changed;
    for (unsigned i = 0; i < s->nb_streams; i++)
        if (stream_is_interleaved(s->streams[i]))
            s->internal->nb_interleaved_streams++;
    return 0;
}

// Combines which call did the initialisation with whether the muxer altered the streams. The
// second part is stored in the context, so a later call reports it again.
int init_result(TQFormatContext *s, int where)
{
    return where | (s->internal->streams_changed ? TQFMT_INIT_CHANGED_PARAMS : 0);
}

// Shifts timestamps so that the output starts where avoid_negative_ts asks.
void apply_ts_offset(TQFormatContext *s, TQStream *st, TQPacket *pkt)
{
    TQFormatInternal *fi = s->internal;
    int64_t first = pkt->dts != NO_TIMESTAMP ? pkt->dts : pkt->pts;
    // Decided once, by the first packet with a timestamp to reach the muxer from whichever stream.
    // The offset is kept with that stream's time base and rescaled for the others, so all move by
    // the same time and stay in sync. A first dts of -1024 at 1/48000 gives an offset of 1024,
    // which is 1920 in a 1/90000 stream.
    if (!fi->avoid_negative_done && first != NO_TIMESTAMP) {
        fi->avoid_negative_done = 1;
        int mode = s->avoid_negative_ts;
        // In automatic mode, formats that accept negative timestamps, or carry none, are left
        // unshifted; for the others only a negative start is moved.
        if (mode == TQFMT_AVOID_NEG_TS_AUTO)
            mode = (s->oformat->flags & (TQFMT_TS_NEGATIVE | TQFMT_NOTIMESTAMPS))
                       ? TQFMT_AVOID_NEG_TS_DISABLED
                       : TQFMT_AVOID_NEG_TS_MAKE_NON_NEGATIVE;
        // MAKE_ZERO also moves a positive start: 500 gives an offset of -500. INT64_MIN is
        // excluded because its negation does not fit in 64 bits.
        if (((mode == TQFMT_AVOID_NEG_TS_MAKE_NON_NEGATIVE && first < 0) || mode == TQFMT_AVOID_NEG_TS_MAKE_ZERO) &&
            first != INT64_MIN) {
            fi->avoid_negative_offset = -first;
            fi->avoid_negative_offset_tb = st->time_base;
        }
    }
    // An offset this stream's time base cannot hold is not applied (the rescale gives INT64_MIN).
    int64_t offset = 0;
    int64_t user = s->output_ts_offset ? tq_rescale_q(s->output_ts_offset, TQ_TIME_BASE_Q, st->time_base) : 0;
    int64_t shift = fi->avoid_negative_offset
                        ? tq_rescale_q(fi->avoid_negative_offset, fi->avoid_negative_offset_tb, st->time_base)
                        : 0;
    if (user != INT64_MIN)
        offset = user;
    // The builtin stores the wrapped sum even when it reports an overflow, so offset has to be set
    // again, to the user's part alone or to zero.
    if (shift != INT64_MIN && __builtin_add_overflow(offset, shift, &offset))
        offset = user != INT64_MIN ? user : 0;
    if (!offset)
        return;
    // A shift that would overflow leaves the timestamp alone; the checks that follow see it.
    int64_t v;
    if (pkt->pts != NO_TIMESTAMP && !__builtin_add_overflow(pkt->pts, offset, &v))
        pkt->pts = v;
    if (pkt->dts != NO_TIMESTAMP && !__builtin_add_overflow(pkt->dts, offset, &v))
        pkt->dts = v;
}

// Completes and checks a packet's timestamps against what this stream wrote before.
int check_packet(TQFormatContext *s, TQPacket *pkt)
{
    TQStream *st = format_stream(s, pkt->stream_index);
    if (!st) {
        tq_log(s, LOG_LEVEL_ERROR, "Invalid packet stream index: %d\n", pkt->stream_index);
        return TQERROR(EINVAL);
    }
    // A packet with a valid time base of its own is converted to the stream's, so the comparisons
    // below and the stored cur_dts share one unit. Without one, its timestamps are taken to be in
    // the stream's units already.
    if (pkt->time_base.num > 0 && pkt->time_base.den > 0 && tq_cmp_q(pkt->time_base, st->time_base)) {
        tq_packet_rescale_ts(pkt, pkt->time_base, st->time_base);
        pkt->time_base = st->time_base;
    }
    // Only a stream without reordering delay can take its pts as dts. With a delay the two may
    // differ, so the dts stays unset and the checks that need it are skipped.
    if (pkt->dts == NO_TIMESTAMP && pkt->pts != NO_TIMESTAMP && st->codecpar->video_delay == 0)
        pkt->dts = pkt->pts;
    if (s->oformat->flags & TQFMT_NOTIMESTAMPS)
        return 0;
    int64_t last = st->internal->cur_dts;
    // Compared within one stream only. After a dts of 1000, another 1000 is refused, unless the
    // format has TQFMT_TS_NONSTRICT, which refuses only 999 and below.
    if (pkt->dts != NO_TIMESTAMP && last != NO_TIMESTAMP) {
        bool bad = (s->oformat->flags & TQFMT_TS_NONSTRICT) ? pkt->dts < last : pkt->dts <= last;
        if (bad) {
            tq_log(s, LOG_LEVEL_ERROR,
                   "Application provided invalid, non monotonically increasing dts to muxer in stream %d: "
                   "%lld >= %lld\n",
                   st->index, (long long)last, (long long)pkt->dts);
            return TQERROR(EINVAL);
        }
    }
    if (pkt->pts != NO_TIMESTAMP && pkt->dts != NO_TIMESTAMP && pkt->pts < pkt->dts) {
        tq_log(s, LOG_LEVEL_ERROR, "pts (%lld) < dts (%lld) in stream %d\n", (long long)pkt->pts,
               (long long)pkt->dts, st->index);
        return TQERROR(EINVAL);
    }
    // Checked against what was accepted last, queued or written, so interleaving cannot hide
    // a step backwards.
    if (pkt->dts != NO_TIMESTAMP)
        st->internal->cur_dts = pkt->dts;
    return 0;
}

// Both the direct and the interleaved path end here. The caller keeps ownership of the packet and
// releases it whatever the result, but its timestamps may be changed.
int write_to_muxer(TQFormatContext *s, TQPacket *pkt)
{
    TQStream *st = s->streams[pkt->stream_index];
    int ret = init_stream(s, st);
    if (ret < 0)
        return ret;
    // The shift comes after check_packet and after sorting in the queue, so cur_dts and the queue
    // hold unshifted times, while last_pts_muxed and the muxer see shifted ones. Shifting earlier
    // would let the first packet to arrive, not the first in output order, set the offset.
    apply_ts_offset(s, st, pkt);
    st->internal->last_pts_muxed = pkt->pts;
    ret = s->oformat->write_packet(s, pkt);
    if (s->pb && ret >= 0) {
        if (s->flush_packets > 0 || (s->flags & TQFMT_FLAG_FLUSH_PACKETS))
            tqio_flush(s->pb);
        // The muxer may report success although the output has failed, so the error kept in pb is
        // read as well.
        if (s->pb->error < 0)
            ret = s->pb->error;
    }
    return ret < 0 ? ret : 0;
}

// Times are compared across time bases: 3000 at 1/90000 equals 1600 at 1/48000, and the lower
// stream index then goes first. Two packets of one stream with equal times give false both ways,
// which keeps their arrival order.
bool before_in_dts(const TQFormatContext *s, const TQPacket *a, const TQPacket *b)
{
    const TQStream *sa = s->streams[a->stream_index];
    const TQStream *sb = s->streams[b->stream_index];
    int64_t ta = a->dts != NO_TIMESTAMP ? a->dts : a->pts;
    int64_t tb = b->dts != NO_TIMESTAMP ? b->dts : b->pts;
    if (ta == NO_TIMESTAMP || tb == NO_TIMESTAMP)
        return false;  // untimed packets keep their arrival order
    int c = tq_compare_ts(ta, sa->time_base, tb, sb->time_base);
    return c < 0 || (c == 0 && a->stream_index < b->stream_index);
}

int interleave_insert(TQFormatContext *s, TQPacket *pkt)
{
    PacketList *list = &s->internal->packet_buffer;
    auto *e = static_cast<PacketListEntry *>(tq_mallocz(sizeof(PacketListEntry)));
    // Nothing has been moved yet, so the packet still belongs to the caller, which releases it.
    // After the move below, the queue entry owns it.
    if (!e)
        return TQERROR(ENOMEM);
    tq_packet_move_ref(&e->pkt, pkt);
    // link points at the pointer to be changed, the head or some entry's next, so inserting at the
    // front, in the middle or at the end needs no separate cases.
    PacketListEntry **link = &list->head;
    // Walk past every queued packet that does not come after the new one.
    while (*link && !before_in_dts(s, &e->pkt, &(*link)->pkt))
        link = &(*link)->next;
    e->next = *link;
    *link = e;
    // The tail has to stay right because interleave_ready measures the span of the queue up to it.
    if (!e->next)
        list->tail = e;
    s->streams[e->pkt.stream_index]->internal->interleave_seen = 1;
    return 0;
}

// True when the head of the queue may be written: every interleaved stream has a packet
// queued, or the queue spans more than max_interleave_delta.
bool interleave_ready(TQFormatContext *s, bool flush)
{
    PacketList *list = &s->internal->packet_buffer;
    if (!list->head)
        return false;
    if (flush)
        return true;
    // Counts streams with something queued, not packets. With video, audio and an attached picture
    // two are enough. Until each has one, a packet with an earlier time could still arrive from
    // the missing stream.
    unsigned present = 0;
    for (unsigned i = 0; i < s->nb_streams; i++) {
        if (!stream_is_interleaved(s->streams[i]))
            continue;
        for (PacketListEntry *e = list->head; e; e = e->next)
            if (e->pkt.stream_index == (int)i) {
                present++;
                break;
            }
    }
    if (present >= (unsigned)s->internal->nb_interleaved_streams || present >= s->nb_streams)
        return true;
    // Keeps a stream that stays silent from holding back the others until the trailer. With a
    // limit worth 10 seconds, a queue from 0 to 12 seconds releases its head, while one of exactly
    // 10 waits. A limit of zero or less turns this off.
    if (s->max_interleave_delta > 0 && list->tail != list->head) {
        const TQPacket *a = &list->head->pkt, *b = &list->tail->pkt;
        int64_t ta = a->dts != NO_TIMESTAMP ? a->dts : a->pts;
        int64_t tb = b->dts != NO_TIMESTAMP ? b->dts : b->pts;
        if (ta != NO_TIMESTAMP && tb != NO_TIMESTAMP) {
            int64_t span = tq_rescale_q(tb, s->streams[b->stream_index]->time_base, TQ_TIME_BASE_Q) -
                           tq_rescale_q(ta, s->streams[a->stream_index]->time_base, TQ_TIME_BASE_Q);
            if (span > s->max_interleave_delta)
                return true;
        }
    }
    return false;
}

// Readiness is tested again before each packet, because writing one may take the last queued
// packet of its stream. On failure the packet in hand is dropped and the rest stays queued.
int interleave_drain(TQFormatContext *s, bool flush)
{
    int ret = 0;
    while (interleave_ready(s, flush)) {
        TQPacket pkt;
        std::memset(&pkt, 0, sizeof(pkt));
        packet_list_get(&s->internal->packet_buffer, &pkt);
        ret = write_to_muxer(s, &pkt);
        tq_packet_unref(&pkt);
        if (ret < 0)
            return ret;
    }
    return 0;
}

int ensure_header(TQFormatContext *s)
{
    if (!s || !s->oformat)
        return TQERROR(EINVAL);
    if (!s->internal->header_written) {
        tq_log(s, LOG_LEVEL_ERROR, "Packets written before the header\n");
        return TQERROR(EINVAL);
    }
    return 0;
}

} // namespace

int tqformat_alloc_output_context2(TQFormatContext **ctx, const TQOutputFormat *oformat, const char *format_name,
                                   const char *filename)
{
    if (!ctx)
        return TQERROR(EINVAL);
    *ctx = nullptr;
    if (!oformat) {
        // A format given by name has to exist; there is no fallback to the filename's extension.
        if (format_name) {
            oformat = tq_guess_format(format_name, nullptr, nullptr);
            if (!oformat) {
                tq_log(nullptr, LOG_LEVEL_ERROR, "Requested output format '%s' is not known.\n", format_name);
                return ERRTAG_MUXER_NOT_FOUND;
            }
        } else {
            oformat = tq_guess_format(nullptr, filename, nullptr);
            if (!oformat) {
                if (const char *missing = unavailable_format_for_filename(filename))
                    tq_log(nullptr, LOG_LEVEL_ERROR,
                           "The output format '%s' that the extension of '%s' names is not available in this "
                           "build; see -formats for the formats it has.\n",
                           missing, filename);
                else
                    tq_log(nullptr, LOG_LEVEL_ERROR,
                           "Unable to choose an output format for '%s'; use a standard extension for the filename "
                           "or specify the format manually.\n",
                           filename ? filename : "");
                return ERRTAG_MUXER_NOT_FOUND;
            }
        }
    }
    TQFormatContext *s = tqformat_alloc_context();
    if (!s)
        return TQERROR(ENOMEM);
    s->oformat = oformat;
    // From here on a failure goes through tqformat_free_context, which releases the partly built
    // context. The caller's pointer is set only on full success and is null after a failure.
    // Without a filename, url becomes an empty string.
    int ret = format_alloc_priv_data(&s->priv_data, oformat->priv_data_size, oformat->priv_class);
    if (ret >= 0 && !(s->url = tq_strdup(filename ? filename : "")))
        ret = TQERROR(ENOMEM);
    if (ret < 0) {
        tqformat_free_context(s);
        return ret;
    }
    *ctx = s;
    return 0;
}

int tqformat_init_output(TQFormatContext *s, TQDictionary **options)
{
    if (!s || !s->oformat)
        return TQERROR(EINVAL);
    // A second call changes nothing: it repeats the stored result and does not look at the
    // options.
    if (s->internal->initialized)
        return init_result(s, TQSTREAM_INIT_IN_INIT_OUTPUT);
    // Options go in before run_init, so the muxer's init already sees their values.
    int ret = apply_muxer_options(s, options);
    if (ret < 0 || (ret = run_init(s)) < 0) {
        log_error(s, "Could not initialise the muxer", ret);
        return ret;
    }
    return init_result(s, TQSTREAM_INIT_IN_INIT_OUTPUT);
}

int tqformat_write_header(TQFormatContext *s, TQDictionary **options)
{
    if (!s || !s->oformat)
        return TQERROR(EINVAL);
    if (s->internal->header_written)
        return TQERROR(EINVAL);
    // Assumes that tqformat_init_output was called before; if not, the initialisation is done here
    // and the result says so.
    int where = TQSTREAM_INIT_IN_INIT_OUTPUT;
    int ret;
    if (!s->internal->initialized) {
        where = TQSTREAM_INIT_IN_WRITE_HEADER;
        if ((ret = tqformat_init_output(s, options)) < 0)
            return ret;
    } else if (options && *options && (ret = apply_muxer_options(s, options)) < 0) {
        return ret;
    }
    if (s->oformat->write_header && (ret = s->oformat->write_header(s)) < 0) {
        log_error(s, "Could not write header", ret);
        // What a refused header put in the buffer must not make a file.
        tqio_drop_unwritten(s->pb);
        return ret;
    }
    // The header is pushed out and the output's error read before header_written is set, because
    // that flag is what lets packets in through ensure_header.
    if (s->pb) {
        if ((ret = tqio_commit(s->pb)) < 0)
            return ret;
        tqio_flush(s->pb);
        if (s->pb->error < 0)
            return s->pb->error;
    }
    s->internal->header_written = 1;
    return init_result(s, where);
}

// The direct path, which bypasses the queue, so the caller is responsible for the order between
// streams. A null packet asks the muxer to flush; the result is 1 if the format does not support
// that.
int tq_write_frame(TQFormatContext *s, TQPacket *pkt)
{
    int ret = ensure_header(s);
    if (ret < 0)
        return ret;
    if (!pkt) {
        if (!(s->oformat->flags & TQFMT_ALLOW_FLUSH))
            return 1;
        ret = s->oformat->write_packet(s, nullptr);
        if (s->pb)
            tqio_flush(s->pb);
        return ret;
    }
    // Works on a reference of its own, so that rescaling, the filled-in dts and the shift do not
    // alter the caller's packet, which the caller still has to release.
    TQPacket tmp;
    std::memset(&tmp, 0, sizeof(tmp));
    if ((ret = tq_packet_ref(&tmp, pkt)) < 0)
        return ret;
    if ((ret = check_packet(s, &tmp)) >= 0)
        ret = write_to_muxer(s, &tmp);
    tq_packet_unref(&tmp);
    return ret;
}

// Takes over the packet on success and on failure alike, unlike tq_write_frame. A null packet
// writes out everything queued, without waiting for missing streams.
int tq_interleaved_write_frame(TQFormatContext *s, TQPacket *pkt)
{
    int ret = ensure_header(s);
    if (ret < 0) {
        if (pkt)
            tq_packet_unref(pkt);
        return ret;
    }
    if (!pkt)
        return interleave_drain(s, true);
    // The packet may stay queued long after this call returns, so its data must be held by a
    // reference and not merely borrowed from the caller.
    if ((ret = check_packet(s, pkt)) < 0 || (ret = tq_packet_make_refcounted(pkt)) < 0) {
        tq_packet_unref(pkt);
        return ret;
    }
    if ((ret = interleave_insert(s, pkt)) < 0) {
        tq_packet_unref(pkt);
        return ret;
    }
    // This may write several packets or none, so an error returned here can concern a packet from
    // an earlier call.
    return interleave_drain(s, false);
}

int tq_write_trailer(TQFormatContext *s)
{
    int ret = ensure_header(s);
    if (ret < 0)
        return ret;
    if (s->internal->trailer_written)
        return TQERROR(EINVAL);
    // An error here does not stop the rest: the muxer's trailer and deinit still run, and the
    // first error is the one returned.
    ret = interleave_drain(s, true);
    if (s->oformat->write_trailer) {
        int r = s->oformat->write_trailer(s);
        if (ret >= 0)
            ret = r;
    }
    if (s->pb) {
        tqio_flush(s->pb);
        if (ret >= 0 && s->pb->error < 0)
            ret = s->pb->error;
    }
    // Must follow write_trailer, which still needs the private state: the MP3 muxer, for one,
    // fills in its Info frame there and frees its state in deinit. The trailer_written flag set
    // below keeps a second call from reaching that freed state.
    if (s->oformat->deinit)
        s->oformat->deinit(s);
    s->internal->initialized = 0;
    s->internal->trailer_written = 1;
    return ret < 0 ? ret : 0;
}

// For muxers that hold a single stream. The count is tested first, so that streams[0] exists when
// its type is read, and the codec check can then use index 0.
int mux_check_single_stream(TQFormatContext *s, TQMediaType type, const TQCodecID *allowed)
{
    if (s->nb_streams != 1 || s->streams[0]->codecpar->codec_type != type) {
        tq_log(s, LOG_LEVEL_ERROR, "%s files have exactly one %s stream\n", s->oformat->name,
               type == TQMEDIA_TYPE_VIDEO ? "video" : type == TQMEDIA_TYPE_AUDIO ? "audio" : "subtitle");
        return TQERROR(EINVAL);
    }
    return mux_check_stream_codec(s, 0, allowed);
}

// A null list allows any codec. Otherwise the list ends at TQ_CODEC_ID_NONE, which is never
// compared, so a stream whose codec is unset is refused. The index must be that of an existing
// stream.
int mux_check_stream_codec(TQFormatContext *s, unsigned index, const TQCodecID *allowed)
{
    if (!allowed)
        return 0;
    const TQCodecID codec = s->streams[index]->codecpar->codec_id;
    for (const TQCodecID *id = allowed; *id != TQ_CODEC_ID_NONE; id++)
        if (*id == codec)
            return 0;
    tq_log(s, LOG_LEVEL_ERROR, "%s cannot carry codec %s\n", s->oformat->name, tqcodec_get_name(codec));
    return TQERROR(EINVAL);
}
