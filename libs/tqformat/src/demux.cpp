// Demuxing: opening an input, reading packets, seeking, closing.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "internal.h"
#include "payload_pools.h"
#include "tqutil/buffer.h"
#include "tqutil/error.h"
#include "tqutil/mathematics.h"
#include "tqutil/media_names.h"
#include "tqutil/mem.h"
#include "tqutil/opt.h"
#include "tqutil/time.h"

namespace {

// Leaves s->pb set for formats that read through it, and null when the format, given or found by
// name, opens its own files. The choice of format is finished later by probe_format.
int open_input_io(TQFormatContext *s, const char *url, TQDictionary **options)
{
    // Input supplied by the caller stays the caller's: the flag keeps both tqformat_close_input
    // and the failure path of tqformat_open_input from closing it.
    if (s->pb) {
        s->flags |= TQFMT_FLAG_CUSTOM_IO;
        return 0;
    }
    if (s->iformat && (s->iformat->flags & TQFMT_NOFILE))
        return 0;
    if (!s->iformat) {
        // A name only a format that opens its own files can read (a numbered file pattern)
        // is not opened here.
        TQProbeData pd = {url, nullptr, 0, nullptr};
        int score = 0;
        const TQInputFormat *f = tq_probe_input_format3(&pd, 0, &score);
        // Only a full score settles the format from the name alone. With anything lower the input
        // is opened and probe_format looks at its content.
        if (f && score >= TQPROBE_SCORE_MAX) {
            s->iformat = f;
            return 0;
        }
    }
    int ret = tqio_open2(&s->pb, url, TQIO_FLAG_READ, &s->interrupt_callback, options);
    if (ret < 0)
        return ret;
    // Marks the input as opened here, which is what the closing code checks before it closes
    // s->pb.
    s->internal->io_owned = 1;
    return 0;
}

int probe_format(TQFormatContext *s, const char *url)
{
    // A format forced by the caller or settled by name in open_input_io is not probed again and
    // counts as certain.
    if (s->iformat) {
        s->probe_score = TQPROBE_SCORE_MAX;
        return 0;
    }
    if (!s->pb) {
        // Formats that open nothing themselves can only be chosen by name.
        TQProbeData pd = {url, nullptr, 0, nullptr};
        int score = 0;
        s->iformat = tq_probe_input_format3(&pd, 0, &score);
        s->probe_score = score;
        return s->iformat ? 0 : ERRTAG_DEMUXER_NOT_FOUND;
    }
    // A result that is not negative is the score of the format found, so the one return value
    // carries both error and score. A probe size of 0 leaves the limit to the probing function.
    int ret = tq_probe_input_buffer2(s->pb, &s->iformat, url, s, (unsigned)s->skip_initial_bytes,
                                     s->format_probesize > 0 ? (unsigned)s->format_probesize : 0);
    if (ret < 0)
        return ret;
    s->probe_score = ret;
    return 0;
}

void log_open_error(TQFormatContext *s, const char *url, int err)
{
    char buf[TQ_ERROR_MAX_STRING_SIZE];
    tq_log(s, LOG_LEVEL_ERROR, "Could not open input '%s': %s\n", url ? url : "", tq_err2str(err, buf));
}

// Unwraps timestamps of formats whose counters are narrower than 64 bits.
int64_t unwrap_timestamp(TQFormatContext *s, TQStream *st, int64_t ts)
{
    // Counters of 63 bits or more are left alone, as their period would not fit a signed 64-bit
    // value.
    if (ts == NO_TIMESTAMP || st->pts_wrap_bits >= 63 || !s->correct_ts_overflow)
        return ts;
    int64_t period = (int64_t)1 << st->pts_wrap_bits;
    // The first timestamp seen becomes the reference that later ones are compared with.
    // read_packet_from_format passes pts before dts, so pts normally sets it.
    if (st->internal->pts_wrap_reference == NO_TIMESTAMP)
        st->internal->pts_wrap_reference = ts;
    int64_t low, wrapped;
    // A value more than half a period below the reference is taken to have wrapped. With 33 bits
    // the period is 8589934592; for a reference of 8589930000 the limit is 4294962704, so 1000
    // becomes 8589935592. If either sum would overflow, ts is returned unchanged.
    if (!__builtin_sub_overflow(st->internal->pts_wrap_reference, period / 2, &low) && ts < low &&
        !__builtin_add_overflow(ts, period, &wrapped))
        return wrapped;
    return ts;
}

bool packet_discarded(const TQFormatContext *s, const TQStream *st, const TQPacket *pkt)
{
    if (st->discard >= TQDISCARD_ALL)
        return true;
    // Discard levels are ordered, so this also holds for levels between NONKEY and ALL.
    if (st->discard >= TQDISCARD_NONKEY && !(pkt->flags & TQ_PKT_FLAG_KEY))
        return true;
    if ((s->flags & TQFMT_FLAG_DISCARD_CORRUPT) && (pkt->flags & TQ_PKT_FLAG_CORRUPT))
        return true;
    return false;
}

// Reads one packet from the format itself, with the stream index checked and the
// timestamps completed.
// A caller that forces a decoder per media type (the context's *_codec_id) decodes every
// stream of that type with it, whatever the file declares; streams that appear while
// reading get the same treatment.
void force_codec_id(const TQFormatContext *s, TQStream *st)
{
    // NONE stands for no override: streams of other media types, and types the caller did not
    // force, keep the declared codec.
    TQCodecID id = TQ_CODEC_ID_NONE;
    switch (st->codecpar->codec_type) {
    case TQMEDIA_TYPE_VIDEO: id = s->video_codec_id; break;
    case TQMEDIA_TYPE_AUDIO: id = s->audio_codec_id; break;
    case TQMEDIA_TYPE_SUBTITLE: id = s->subtitle_codec_id; break;
    case TQMEDIA_TYPE_DATA: id = s->data_codec_id; break;
    default: break;
    }
    if (id != TQ_CODEC_ID_NONE)
        st->codecpar->codec_id = id;
}

// Every failure path unreferences pkt before returning, so the caller has nothing to release. Both
// tq_read_frame and demux_read_ahead get their packets here.
int read_packet_from_format(TQFormatContext *s, TQPacket *pkt)
{
    for (;;) {
        int ret = s->iformat->read_packet(s, pkt);
        if (ret < 0) {
            tq_packet_unref(pkt);
            return ret;
        }
        // The index is checked here because tq_read_frame later uses it on s->streams without a
        // check of its own.
        TQStream *st = format_stream(s, pkt->stream_index);
        if (!st) {
            tq_log(s, LOG_LEVEL_ERROR, "Demuxer gave a packet of stream %d, which does not exist\n",
                   pkt->stream_index);
            tq_packet_unref(pkt);
            return ERRTAG_BUG;
        }
        // The packet must own its payload, since it may be kept after the format has moved on to
        // its next read.
        if ((ret = tq_packet_make_refcounted(pkt)) < 0) {
            tq_packet_unref(pkt);
            return ret;
        }
        // Repeated for each packet, as a stream may have been created by this very read and so
        // missed the pass in tqformat_open_input.
        force_codec_id(s, st);
        demux_read_codec_config(st, pkt);
        pkt->time_base = st->time_base;
        if (s->use_wallclock_as_timestamps) {
            // The clock counts microseconds and is converted to the stream's units: 5000000
            // becomes 450000 in a time base of 1/90000. Unwrapping is skipped because these values
            // do not come from the file's counter.
            pkt->pts = pkt->dts = tq_rescale_q(tq_gettime(), TQ_TIME_BASE_Q, st->time_base);
        } else {
            pkt->pts = unwrap_timestamp(s, st, pkt->pts);
            pkt->dts = unwrap_timestamp(s, st, pkt->dts);
        }
        // The dts is dropped only when there is a pts, so that the packet keeps at least one
        // timestamp to work from.
        if ((s->flags & TQFMT_FLAG_IGNDTS) && pkt->pts != NO_TIMESTAMP)
            pkt->dts = NO_TIMESTAMP;
        // Without reordering, pictures are shown in the order they are decoded, so dts can stand
        // in for pts. With a video delay the two differ and pts stays unset.
        if ((s->flags & TQFMT_FLAG_GENPTS) && pkt->pts == NO_TIMESTAMP && st->codecpar->video_delay == 0)
            pkt->pts = pkt->dts;
        // Must follow the IGNDTS step, whose dropped dts is worked out anew here.
        if (pkt->dts == NO_TIMESTAMP && pkt->pts != NO_TIMESTAMP)
            demux_complete_timestamps(s, st, pkt);
        if (pkt->dts != NO_TIMESTAMP)
            st->internal->cur_dts = pkt->dts;
        st->event_flags |= TQSTREAM_EVENT_FLAG_NEW_PACKETS;
        return 0;
    }
}

} // namespace

// Takes a context from the caller or makes one. Once options are being copied, a failure frees the
// context, even one passed in, and sets *ps to null, so the caller must not use its old pointer
// afterwards.
int tqformat_open_input(TQFormatContext **ps, const char *url, const TQInputFormat *fmt, TQDictionary **options)
{
    if (!ps)
        return TQERROR(EINVAL);
    TQFormatContext *s = *ps;
    if (!s && !(s = tqformat_alloc_context()))
        return TQERROR(ENOMEM);
    if (s->tq_class != tqformat_get_class()) {
        tq_log(nullptr, LOG_LEVEL_ERROR, "Input context not made by tqformat_alloc_context\n");
        return TQERROR(EINVAL);
    }
    // Options are worked on in a copy, which goes to the context, the input and the format's
    // private options in turn. The caller's dictionary is replaced only on success, by what is
    // left in the copy; after a failure it is as it was.
    TQDictionary *tmp = nullptr;
    int ret = 0;
    if (options && *options && (ret = tq_dict_copy(&tmp, *options, 0)) < 0)
        goto fail;
    if (fmt)
        s->iformat = fmt;
    // Comes before the input is opened, since options can set fields that opening and probing
    // read, such as format_probesize.
    if ((ret = tq_opt_set_dict(s, &tmp)) < 0)
        goto fail;
    if (!(s->url = tq_strdup(url ? url : ""))) {
        ret = TQERROR(ENOMEM);
        goto fail;
    }
    if ((ret = open_input_io(s, s->url, &tmp)) < 0)
        goto fail;
    if (s->pb && s->skip_initial_bytes > 0 && (ret = (int)tqio_skip(s->pb, s->skip_initial_bytes)) < 0)
        goto fail;
    if ((ret = probe_format(s, s->url)) < 0)
        goto fail;
    // Such a format opens its own files, so input opened just for probing is closed again.
    // Clearing io_owned keeps later cleanup from treating it as still open.
    if (s->iformat->flags & TQFMT_NOFILE) {
        if (s->internal->io_owned)
            tqio_closep(&s->pb);
        s->internal->io_owned = 0;
    }
    if ((ret = format_alloc_priv_data(&s->priv_data, s->iformat->priv_data_size, s->iformat->priv_class)) < 0)
        goto fail;
    // Possible only now: the private options belong to the format, which probing may have just
    // chosen, and need its private data allocated.
    if (s->iformat->priv_class && (ret = tq_opt_set_dict(s->priv_data, &tmp)) < 0)
        goto fail;
    // Gives the caller a last chance to stop before read_header, which may take long.
    if (s->interrupt_callback.callback && s->interrupt_callback.callback(s->interrupt_callback.opaque)) {
        ret = ERRTAG_EXIT;
        goto fail;
    }
    if (s->iformat->read_header && (ret = s->iformat->read_header(s)) < 0)
        goto fail;
    // No packet has been read yet, so null is passed; read_packet_from_format repeats the call
    // with each packet.
    for (unsigned i = 0; i < s->nb_streams; i++)
        demux_read_codec_config(s->streams[i], nullptr);
    // Where the header ended is taken as the start of the data, unless read_header has already
    // stored a position.
    if (s->pb && !s->internal->data_offset)
        s->internal->data_offset = tqio_tell(s->pb);
    s->internal->header_written = 1;
    // Runs after the loop above, which therefore still sees the codecs the file declares.
    for (unsigned i = 0; i < s->nb_streams; i++)
        force_codec_id(s, s->streams[i]);
    // Attached pictures come first, once, as ordinary packets.
    for (unsigned i = 0; i < s->nb_streams; i++) {
        TQStream *st = s->streams[i];
        if ((st->disposition & TQ_DISPOSITION_ATTACHED_PIC) && st->attached_pic.size > 0) {
            TQPacket copy;
            std::memset(&copy, 0, sizeof(copy));
            // The queue gets a reference of its own and attached_pic stays with the stream. On
            // failure copy is still ours; it was zeroed first, so it can be unreferenced even if
            // tq_packet_ref failed.
            if ((ret = tq_packet_ref(&copy, &st->attached_pic)) < 0 ||
                (ret = packet_list_put(&s->internal->packet_buffer, &copy)) < 0) {
                tq_packet_unref(&copy);
                goto fail;
            }
        }
    }
    if (options) {
        tq_dict_free(options);
        *options = tmp;
    } else {
        tq_dict_free(&tmp);
    }
    *ps = s;
    return 0;
fail:
    log_open_error(s, url, ret);
    tq_dict_free(&tmp);
    // Without private data read_header was never reached, so there is nothing for read_close to
    // undo.
    if (s->iformat && s->iformat->read_close && s->priv_data)
        s->iformat->read_close(s);
    if (s->internal->io_owned && !(s->flags & TQFMT_FLAG_CUSTOM_IO))
        tqio_closep(&s->pb);
    tqformat_free_context(s);
    *ps = nullptr;
    return ret;
}

void tqformat_close_input(TQFormatContext **ps)
{
    if (!ps || !*ps)
        return;
    TQFormatContext *s = *ps;
    // read_close runs first, while the input and the private data it may use still exist.
    if (s->iformat && s->iformat->read_close)
        s->iformat->read_close(s);
    if (s->internal->io_owned && !(s->flags & TQFMT_FLAG_CUSTOM_IO))
        tqio_closep(&s->pb);
    tqformat_free_context(s);
    *ps = nullptr;
}

int tq_read_frame(TQFormatContext *s, TQPacket *pkt)
{
    if (!s || !pkt || !s->iformat)
        return TQERROR(EINVAL);
    for (;;) {
        // Queued packets go out before anything new is read: attached pictures after opening, and
        // any others stored there. The interrupt callback is asked only once the queue is empty.
        int ret = packet_list_get(&s->internal->packet_buffer, pkt);
        if (ret < 0) {
            if (s->interrupt_callback.callback && s->interrupt_callback.callback(s->interrupt_callback.opaque))
                return ERRTAG_EXIT;
            if ((ret = read_packet_from_format(s, pkt)) < 0)
                return ret;
        }
        TQStream *st = s->streams[pkt->stream_index];
        // Applies to queued packets too, so a caller can drop the attached picture by setting
        // discard on its stream after opening.
        if (packet_discarded(s, st, pkt)) {
            tq_packet_unref(pkt);
            continue;
        }
        return 0;
    }
}

// Reads a packet for find_stream_info without the discard rules (they apply on output).
int demux_read_ahead(TQFormatContext *s, TQPacket *pkt) { return read_packet_from_format(s, pkt); }

int tqformat_seek_file(TQFormatContext *s, int stream_index, int64_t min_ts, int64_t ts, int64_t max_ts,
                       int flags)
{
    // The bounds are inclusive and ts must lie between them; equal values ask for one exact
    // position.
    if (!s || !s->iformat || min_ts > ts || max_ts < ts)
        return TQERROR(EINVAL);
    if (stream_index < -1 || stream_index >= (int)s->nb_streams)
        return TQERROR(EINVAL);
    if ((flags & TQSEEK_FLAG_BYTE) && (s->iformat->flags & TQFMT_NO_BYTE_SEEK))
        return TQERROR(ENOSYS);
    if (!s->iformat->read_seek) {
        tq_log(s, LOG_LEVEL_ERROR, "Format %s does not support seeking\n", s->iformat->name);
        return TQERROR(ENOSYS);
    }
    if (stream_index == -1 && !(flags & TQSEEK_FLAG_BYTE) && s->nb_streams > 0) {
        // Seek on the first stream, in its time base, without widening the bounds.
        stream_index = 0;
        TQRational tb = s->streams[0]->time_base;
        // Converts microseconds to the stream's units: with a time base of 1/90000, 1500000
        // becomes 135000. PASS_MINMAX keeps INT64_MIN and INT64_MAX as they are, so open bounds
        // stay open.
        auto rescale = [&](int64_t v, TQRounding r) {
            return tq_rescale_rnd(v, tb.den, (int64_t)tb.num * MICROSECONDS_PER_SECOND,
                                  (TQRounding)(r | TQ_ROUND_PASS_MINMAX));
        };
        min_ts = rescale(min_ts, TQ_ROUND_UP);
        ts = rescale(ts, TQ_ROUND_NEAR_INF);
        max_ts = rescale(max_ts, TQ_ROUND_DOWN);
        // Rounding to nearest can push ts outside the narrowed bounds. In a time base of one
        // second, min and ts of 1.4 s and max of 2.5 s give 2, 1 and 2, and ts is raised to 2.
        if (ts < min_ts)
            ts = min_ts;
        if (ts > max_ts)
            ts = max_ts;
        // The range may hold no whole unit at all: 1.4 s to 1.6 s in units of one second gives min
        // 2 and max 1.
        if (min_ts > max_ts)
            return TQERROR(ERANGE);
    }
    int ret = s->iformat->read_seek(s, stream_index, min_ts, ts, max_ts, flags);
    if (ret < 0)
        return ret;
    // Only after a successful seek: queued packets belong to the old position. A failed seek
    // leaves the queue and the timestamp state as they were. Attached pictures not yet read are
    // dropped as well.
    packet_list_free(&s->internal->packet_buffer);
    for (unsigned i = 0; i < s->nb_streams; i++) {
        // The old dts says nothing about the new position, so timestamps must not be continued
        // from it.
        s->streams[i]->internal->cur_dts = NO_TIMESTAMP;
        demux_reset_timestamps(s->streams[i]);
    }
    return 0;
}

int tq_read_play(TQFormatContext *s)
{
    if (!s || !s->iformat)
        return TQERROR(EINVAL);
    // Play and pause are optional for a format; one without them answers ENOSYS.
    return s->iformat->read_play ? s->iformat->read_play(s) : TQERROR(ENOSYS);
}

int tq_read_pause(TQFormatContext *s)
{
    if (!s || !s->iformat)
        return TQERROR(EINVAL);
    return s->iformat->read_pause ? s->iformat->read_pause(s) : TQERROR(ENOSYS);
}

// There is nothing to set up or tear down, so both calls simply succeed.
int tqformat_network_init(void) { return 0; }
int tqformat_network_deinit(void) { return 0; }

namespace {

// Reads size bytes from pb into pkt's payload, which has room for them and zeroed padding.
int fill_payload(TQIOContext *pb, TQPacket *pkt, int size, int64_t pos)
{
    // A size of 0 skips the read, so an empty packet is not mistaken for the end of the file.
    int n = size ? tqio_read(pb, pkt->data, size) : 0;
    if (n < 0) {
        tq_packet_unref(pkt);
        return n;
    }
    // A short read still gives a packet, cut to the bytes that came and marked corrupt; whether to
    // drop it is left to the discard rules.
    if (n < size) {
        tq_shrink_packet(pkt, n);
        pkt->flags |= TQ_PKT_FLAG_CORRUPT;
    }
    pkt->pos = pos;
    return n;
}

// Memory from posix_memalign has to go back through free, so the buffer gets this callback in
// place of the library's own release.
void free_aligned_payload(void *, uint8_t *data) { std::free(data); }

// Gives pkt the buffer buf (null: out of memory) holding size bytes and clears the padding
// after them: a recycled buffer still holds its last packet's bytes there.
int attach_padded_payload(TQPacket *pkt, TQBufferRef *buf, int size)
{
    if (!buf)
        return TQERROR(ENOMEM);
    // Requires a buffer of at least size plus padding bytes, which the callers in this file ask
    // their pools for.
    std::memset(buf->data + size, 0, TQ_INPUT_BUFFER_PADDING_SIZE);
    // Any buffer the packet already had is released before it is replaced.
    tq_buffer_unref(&pkt->buf);
    pkt->buf = buf;
    pkt->data = buf->data;
    pkt->size = size;
    return 0;
}

// Payloads start on the alignment of a frame's planes, so that a decoder of raw pictures
// can hand the packet's memory on as the frame.
TQBufferRef *alloc_aligned_payload(size_t size)
{
    constexpr size_t kAlign = 64;
    void *p = nullptr;
    if (size > INT32_MAX || posix_memalign(&p, kAlign, size) != 0)
        return nullptr;
    // The buffer takes over p only when it is created; otherwise p has to be freed here.
    TQBufferRef *ref = tq_buffer_create((uint8_t *)p, size, free_aligned_payload, nullptr, 0);
    if (!ref)
        std::free(p);
    return ref;
}

int new_pooled_payload(TQFormatInternal *in, TQPacket *pkt, int size, int pool_size)
{
    // One pool serves one size. Asking for another pool_size replaces it, so a caller should keep
    // pool_size steady and vary only size. If making the new pool fails, the missing pool makes
    // the next call try again.
    if (!in->payload_pool || in->payload_pool_size != pool_size) {
        tq_buffer_pool_uninit(&in->payload_pool);
        in->payload_pool = tq_buffer_pool_init((size_t)pool_size + TQ_INPUT_BUFFER_PADDING_SIZE, alloc_aligned_payload);
        if (!in->payload_pool)
            return TQERROR(ENOMEM);
        in->payload_pool_size = pool_size;
    }
    return attach_padded_payload(pkt, tq_buffer_pool_get(in->payload_pool), size);
}

} // namespace

namespace {

// A padded payload of size bytes from the pools (or the allocator without them).
int new_payload(PayloadPools *pools, TQPacket *pkt, int size)
{
    if (!pools)
        return tq_new_packet(pkt, size);
    // Keeps size plus padding below INT32_MAX, within what alloc_aligned_payload accepts.
    if (size < 0 || size >= INT32_MAX - TQ_INPUT_BUFFER_PADDING_SIZE)
        return TQERROR(EINVAL);
    return attach_padded_payload(pkt, payload_pools_get(pools, (size_t)size + TQ_INPUT_BUFFER_PADDING_SIZE), size);
}

int read_payload(TQIOContext *pb, PayloadPools *pools, TQPacket *pkt, int size)
{
    if (size < 0)
        return TQERROR(EINVAL);
    // Taken before reading, so that the packet records where its payload starts.
    int64_t pos = tqio_tell(pb);
    // A damaged index can claim gigabytes; what the file has left is all a read can give.
    int64_t total = tqio_size(pb);
    int want = size;
    // For 1000000 bytes claimed at position 900 of a 1000-byte file only 100 are allocated and
    // read. If the total size is unknown (negative), the claimed size is used as it is.
    if (total >= 0 && pos >= 0 && total - pos < size)
        want = total - pos > 0 ? (int)(total - pos) : 1;  // one byte still reads end of file
    int ret = new_payload(pools, pkt, want);
    if (ret < 0)
        return ret;
    ret = fill_payload(pb, pkt, want, pos);
    // fill_payload compares only with the reduced size and would see the 100 bytes above as
    // complete; measured against the size asked for, the packet is cut short and gets marked.
    if (ret >= 0 && ret < size)
        pkt->flags |= TQ_PKT_FLAG_CORRUPT;
    return ret;
}

} // namespace

int tqformat_read_payload(TQIOContext *pb, TQPacket *pkt, int size) { return read_payload(pb, nullptr, pkt, size); }

int demux_read_sized_payload(TQFormatContext *s, TQPacket *pkt, int size)
{
    TQFormatInternal *in = s->internal;
    // The pools are made on first use, so formats that never call this pay nothing. The nothrow
    // form turns a failed allocation into an error code rather than an exception.
    if (!in->sized_pools && !(in->sized_pools = new (std::nothrow) PayloadPools))
        return TQERROR(ENOMEM);
    return read_payload(s->pb, in->sized_pools, pkt, size);
}

void demux_free_sized_pools(TQFormatContext *s)
{
    if (!s->internal || !s->internal->sized_pools)
        return;
    payload_pools_uninit(s->internal->sized_pools);
    delete s->internal->sized_pools;
    // Reset so that a second call does nothing and a later read could make new pools.
    s->internal->sized_pools = nullptr;
}

int demux_read_pooled_payload(TQFormatContext *s, TQPacket *pkt, int size, int pool_size)
{
    // The buffers hold pool_size bytes plus padding, so a larger size would write past them. A
    // smaller one, such as a short last packet, still uses the same pool.
    if (size < 0 || size > pool_size || pool_size >= INT32_MAX - TQ_INPUT_BUFFER_PADDING_SIZE)
        return TQERROR(EINVAL);
    int64_t pos = tqio_tell(s->pb);
    int ret = new_pooled_payload(s->internal, pkt, size, pool_size);
    if (ret < 0)
        return ret;
    // Unlike read_payload, the size is not compared with what the file has left; a short read is
    // cut and marked in fill_payload.
    return fill_payload(s->pb, pkt, size, pos);
}
