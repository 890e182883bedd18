// IVF demuxer and muxer: the 32-byte file header (codec tag, picture size, time base, frame
// count) and frames each with a 12-byte header (size, timestamp). Carries VP8, VP9 and AV1.
#include <cstring>

#include "internal.h"
#include "tqutil/error.h"
#include "tqutil/mathematics.h"

namespace {

constexpr uint32_t kMaxFrame = 1 << 26;

struct IvfCodec {
    char tag[5];
    TQCodecID id;
};
constexpr IvfCodec ivf_codecs[] = {{"VP80", TQ_CODEC_ID_VP8}, {"VP90", TQ_CODEC_ID_VP9}, {"AV01", TQ_CODEC_ID_AV1}};

uint32_t rl32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

int ivf_probe(const TQProbeData *p)
{
    if (p->buf_size >= 32 && !std::memcmp(p->buf, "DKIF", 4) && p->buf[4] == 0 && p->buf[5] == 0 &&
        (p->buf[6] | p->buf[7] << 8) == 32)
        return TQPROBE_SCORE_MAX - 2;
    return 0;
}

// The header's frame count times the step between the first two frames' timestamps (one
// tick when there is only one frame): most writers use the frame rate as the time base, but
// a step of 33 ticks at 1/1000 must not make a 30-frame file 30 ms long. NO_TIMESTAMP when
// the count is 0 (a writer that could not seek back), the input cannot seek, or it overflows.
int64_t ivf_duration(TQIOContext *pb, int64_t frames)
{
    if (frames <= 0 || !pb->seekable)
        return NO_TIMESTAMP;
    const int64_t start = tqio_tell(pb);
    uint8_t h[12];
    int64_t pts[2] = {0, 0};
    int got = 0;
    for (; got < 2 && tqio_read(pb, h, 12) == 12; got++) {
        pts[got] = (int64_t)((uint64_t)rl32(h + 4) | (uint64_t)rl32(h + 8) << 32);
        if (got == 0 && tqio_skip(pb, rl32(h)) < 0)
            break;
    }
    if (tqio_seek(pb, start, SEEK_SET) < 0 || got == 0)
        return NO_TIMESTAMP;
    int64_t step = 1, duration;
    if (got == 2 && pts[1] > pts[0] && __builtin_sub_overflow(pts[1], pts[0], &step))
        return NO_TIMESTAMP;
    if (__builtin_mul_overflow(frames, step, &duration))
        return NO_TIMESTAMP;
    return duration;
}

int ivf_read_header(TQFormatContext *s)
{
    uint8_t h[32];
    if (tqio_read(s->pb, h, 32) != 32 || std::memcmp(h, "DKIF", 4)) {
        tq_log(s, LOG_LEVEL_ERROR, "Not an IVF file\n");
        return ERRTAG_INVALID_DATA;
    }
    int header = h[6] | h[7] << 8;
    TQStream *st = tqformat_new_stream(s, nullptr);
    if (!st)
        return TQERROR(ENOMEM);
    TQCodecParameters *par = st->codecpar;
    par->codec_type = TQMEDIA_TYPE_VIDEO;
    par->codec_tag = rl32(h + 8);
    for (const IvfCodec &c : ivf_codecs)
        if (!std::memcmp(h + 8, c.tag, 4))
            par->codec_id = c.id;
    if (par->codec_id == TQ_CODEC_ID_NONE)
        tq_log(s, LOG_LEVEL_WARNING, "Unknown IVF codec tag '%.4s'\n", reinterpret_cast<const char *>(h + 8));
    par->width = h[12] | h[13] << 8;
    par->height = h[14] | h[15] << 8;
    uint32_t den = rl32(h + 16), num = rl32(h + 20);
    if (!den || !num) {
        tq_log(s, LOG_LEVEL_ERROR, "Invalid IVF time base %u/%u\n", num, den);
        return ERRTAG_INVALID_DATA;
    }
    tqformat_set_pts_info(st, 64, num, den);
    st->nb_frames = rl32(h + 24);
    if (header > 32)
        tqio_skip(s->pb, header - 32);
    st->duration = ivf_duration(s->pb, st->nb_frames);
    return 0;
}

// Whether a frame can be decoded on its own, from the codec's first bytes.
bool is_key(TQCodecID id, const uint8_t *d, int n)
{
    if (n < 1)
        return false;
    switch (id) {
    case TQ_CODEC_ID_VP8: return !(d[0] & 1);
    case TQ_CODEC_ID_VP9: {
        int profile = (d[0] >> 4 & 1) | (d[0] >> 4 & 2);
        int bit = profile == 3 ? 2 : 1;  // profile 3 has a reserved bit first
        if ((d[0] >> (4 - bit)) & 1)
            return false;  // shows an existing frame
        return !((d[0] >> (3 - bit)) & 1);
    }
    case TQ_CODEC_ID_AV1:
        // A temporal unit that starts a coded video sequence carries a sequence header.
        for (int i = 0; i < n;) {
            int type = (d[i] >> 3) & 0x0F;
            bool ext = d[i] & 4, has_size = d[i] & 2;
            i += 1 + ext;
            if (type == 1)
                return true;
            if (!has_size)
                return false;
            uint64_t len = 0;
            for (int k = 0; k < 8 && i < n; k++) {
                len |= (uint64_t)(d[i] & 0x7F) << (7 * k);
                if (!(d[i++] & 0x80))
                    break;
            }
            if (len > (uint64_t)(n - i))
                return false;
            i += (int)len;
        }
        return false;
    default: return true;
    }
}

int ivf_read_packet(TQFormatContext *s, TQPacket *pkt)
{
    uint8_t h[12];
    int n = tqio_read(s->pb, h, 12);
    if (n <= 0)
        return ERRTAG_EOF;
    if (n != 12)
        return ERRTAG_EOF;  // a cut frame header at the end
    uint32_t size = rl32(h);
    if (size > kMaxFrame)
        return ERRTAG_INVALID_DATA;
    int64_t pts = (int64_t)((uint64_t)rl32(h + 4) | (uint64_t)rl32(h + 8) << 32);
    int ret = tqformat_read_payload(s->pb, pkt, (int)size);
    if (ret < 0)
        return ret;
    pkt->pts = pkt->dts = pts;
    if (is_key(s->streams[0]->codecpar->codec_id, pkt->data, pkt->size))
        pkt->flags |= TQ_PKT_FLAG_KEY;
    return 0;
}

// ---- muxer ----

struct IvfMuxContext {
    const TQClass *tq_class;
    uint32_t frames;
    int64_t last_pts;
};

int ivf_init(TQFormatContext *s)
{
    static const TQCodecID allowed[] = {TQ_CODEC_ID_VP8, TQ_CODEC_ID_VP9, TQ_CODEC_ID_AV1, TQ_CODEC_ID_NONE};
    int ret = mux_check_single_stream(s, TQMEDIA_TYPE_VIDEO, allowed);
    if (ret < 0)
        return ret;
    TQStream *st = s->streams[0];
    if (st->time_base.num <= 0 || st->time_base.den <= 0)
        tqformat_set_pts_info(st, 64, 1, 1000);
    return 0;
}

int ivf_write_header(TQFormatContext *s)
{
    TQStream *st = s->streams[0];
    const char *tag = "VP80";
    for (const IvfCodec &c : ivf_codecs)
        if (c.id == st->codecpar->codec_id)
            tag = c.tag;
    TQIOContext *pb = s->pb;
    tqio_write(pb, reinterpret_cast<const uint8_t *>("DKIF"), 4);
    tqio_wl16(pb, 0);
    tqio_wl16(pb, 32);
    tqio_write(pb, reinterpret_cast<const uint8_t *>(tag), 4);
    tqio_wl16(pb, (unsigned)st->codecpar->width);
    tqio_wl16(pb, (unsigned)st->codecpar->height);
    tqio_wl32(pb, (unsigned)st->time_base.den);
    tqio_wl32(pb, (unsigned)st->time_base.num);
    tqio_wl32(pb, 0);  // frame count, patched at the end
    tqio_wl32(pb, 0);
    return pb->error < 0 ? pb->error : 0;
}

int ivf_write_packet(TQFormatContext *s, TQPacket *pkt)
{
    IvfMuxContext *c = static_cast<IvfMuxContext *>(s->priv_data);
    TQIOContext *pb = s->pb;
    tqio_wl32(pb, (unsigned)pkt->size);
    tqio_wl64(pb, (uint64_t)pkt->pts);
    tqio_write(pb, pkt->data, pkt->size);
    c->frames++;
    return pb->error < 0 ? pb->error : 0;
}

int ivf_write_trailer(TQFormatContext *s)
{
    IvfMuxContext *c = static_cast<IvfMuxContext *>(s->priv_data);
    TQIOContext *pb = s->pb;
    if (pb->seekable) {
        int64_t end = tqio_tell(pb);
        tqio_seek(pb, 24, SEEK_SET);
        tqio_wl32(pb, c->frames);
        tqio_seek(pb, end, SEEK_SET);
    }
    tqio_flush(pb);
    return pb->error < 0 ? pb->error : 0;
}

} // namespace

extern const TQInputFormat tq_ivf_demuxer = {
    "ivf", "On2 IVF", TQFMT_GENERIC_INDEX, "ivf", nullptr, nullptr, nullptr, TQ_CODEC_ID_NONE, 0, ivf_probe,
    ivf_read_header, ivf_read_packet, nullptr, nullptr, nullptr, nullptr,
};

extern const TQOutputFormat tq_ivf_muxer = {
    "ivf", "On2 IVF", nullptr, "ivf", TQ_CODEC_ID_NONE, TQ_CODEC_ID_VP8, TQ_CODEC_ID_NONE, TQ_CODEC_ID_NONE, 0,
    nullptr, nullptr, sizeof(IvfMuxContext), nullptr, ivf_init, ivf_write_header, ivf_write_packet,
    ivf_write_trailer, nullptr,
};
