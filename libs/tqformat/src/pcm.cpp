// Plain PCM payloads in files: reading whole blocks and seeking to an exact sample.
#include <climits>

#include "internal.h"
#include "tqutil/error.h"

namespace {

// Reads PCM as packets of whole blocks and seeks by block number. A packet's timestamp is the
// number of blocks between data_offset and its file position, so a seek only has to move that
// position and the next read derives its timestamps from there. pcm_read_seek turns the data range
// into a block count and leaves the rest to fixed_frame_seek, which works for any constant frame
// size.
constexpr int kSamplesPerPacket = 4096;

} // namespace

int pcm_read_packet(TQFormatContext *s, TQPacket *pkt, int64_t data_end)
{
    TQStream *st = s->streams[0];
    int block_align = st->codecpar->block_align;
    if (block_align <= 0)
        return ERRTAG_INVALID_DATA;
    int64_t pos = tqio_tell(s->pb);
    if (pos < 0)
        return (int)pos;
    int64_t data_offset = s->internal->data_offset;
    // Keep packets on the block grid even after a byte seek into the middle of a block.
    int64_t misalign = (pos - data_offset) % block_align;
    // With 4-byte blocks and data from offset 44, position 50 is 2 bytes into a block: 2 more are
    // skipped, and the packet starts at 52 with pts 2.
    if (misalign) {
        if (tqio_skip(s->pb, block_align - misalign) < 0)
            return ERRTAG_EOF;
        pos += block_align - misalign;
    }
    int64_t full = (int64_t)kSamplesPerPacket * block_align;
    // Sizes are passed on as int, so blocks too large for 4096 of them to fit are read one per
    // packet.
    if (full > INT_MAX / 2)
        full = block_align;
    int64_t size = full;
    // A data_end of zero or less means no known end; reading then goes on until the input itself
    // stops.
    if (data_end > 0) {
        if (pos >= data_end)
            return ERRTAG_EOF;
        if (size > data_end - pos)
            size = data_end - pos;
    }
    int n = demux_read_pooled_payload(s, pkt, (int)size, (int)full);
    if (n < 0)
        return n;
    // Drop a partial block at a truncated end: it holds no whole sample.
    int whole = n - n % block_align;
    if (whole < n)
        tq_log(s, LOG_LEVEL_WARNING,
               "the last packet is short: %d bytes at offset %lld are less than one %d-byte sample frame "
               "and are dropped\n",
               n - whole, static_cast<long long>(pos + whole), block_align);
    if (whole <= 0) {
        tq_packet_unref(pkt);
        return ERRTAG_EOF;
    }
    if (whole < n)
        tq_shrink_packet(pkt, whole);
    pkt->flags &= ~TQ_PKT_FLAG_CORRUPT;
    pkt->flags |= TQ_PKT_FLAG_KEY;
    pkt->stream_index = 0;
    pkt->pts = pkt->dts = (pos - data_offset) / block_align;
    pkt->duration = whole / block_align;
    return 0;
}

int fixed_frame_seek(TQFormatContext *s, int stream_index, int64_t min_ts, int64_t ts, int64_t max_ts, int flags,
                     int64_t data_offset, int64_t frame_size, int64_t nb_frames)
{
    if (!s->pb || frame_size <= 0)
        return TQERROR(ENOSYS);
    if (flags & TQSEEK_FLAG_BYTE) {
        // Bytes: the frame that contains the byte, kept inside the bounds.
        int64_t frame = ts <= data_offset ? 0 : (ts - data_offset) / frame_size;
        int64_t pos = data_offset + frame * frame_size;
        // Here the bounds are byte offsets. With data at 44, 4-byte frames and ts and min_ts both
        // 50, the containing frame starts at 48, below the minimum, so 52 is tried instead.
        if (pos < min_ts)
            pos += frame_size;
        if (pos < min_ts || pos > max_ts)
            return TQERROR(ERANGE);
        return tqio_seek(s->pb, pos, SEEK_SET) < 0 ? TQERROR(EIO) : 0;
    }
    if (stream_index < 0 || stream_index >= (int)s->nb_streams)
        return TQERROR(EINVAL);
    int64_t target = ts < 0 ? 0 : ts;
    // A target equal to nb_frames is allowed and lands just past the last frame. The clamp comes
    // before the range check, so the clamped value must still lie within min_ts and max_ts.
    if (nb_frames >= 0 && target > nb_frames)
        target = nb_frames;
    if (target < min_ts || target > max_ts)
        return TQERROR(ERANGE);
    if (tqio_seek(s->pb, data_offset + target * frame_size, SEEK_SET) < 0)
        return TQERROR(EIO);
    return 0;
}

int pcm_read_seek(TQFormatContext *s, int stream_index, int64_t min_ts, int64_t ts, int64_t max_ts, int flags,
                  int64_t data_offset, int64_t data_end)
{
    TQStream *st = s->streams[0];
    int block_align = st->codecpar->block_align;
    // The -1 stands for an unknown length and turns off the upper clamp in fixed_frame_seek.
    int64_t nb = data_end > data_offset && block_align > 0 ? (data_end - data_offset) / block_align : -1;
    return fixed_frame_seek(s, stream_index, min_ts, ts, max_ts, flags, data_offset, block_align, nb);
}
