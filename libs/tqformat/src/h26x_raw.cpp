// Raw H.264 and HEVC elementary streams (start-code form): the demuxers cut the stream into
// access units from the NAL unit types and number them at -framerate; the muxers write
// start-code form, turning length-prefixed packets and avcC/hvcC parameter sets back.
#include <climits>
#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

#include "internal.h"
#include "tqcodec/codec_config.h"
#include "tqutil/error.h"
#include "tqutil/opt.h"

namespace {

constexpr int kReadSize = 1 << 16;
constexpr size_t kMaxAccessUnit = 1 << 26;

struct RawCodec {
    bool hevc;
    // NAL type of the unit at p (after the start code).
    int type(const uint8_t *p) const { return hevc ? (p[0] >> 1) & 0x3F : p[0] & 0x1F; }
    bool vcl(int t) const { return hevc ? t < 32 : t >= 1 && t <= 5; }
    bool key(int t) const { return hevc ? t >= 16 && t <= 23 : t == 5; }
    // Units that can only start an access unit once pictures were seen (AUD, parameter sets, SEI).
    bool opens_unit(int t) const { return hevc ? (t >= 32 && t <= 35) || t == 39 : t == 9 || (t >= 6 && t <= 8) || (t >= 13 && t <= 18); }
    // The first slice of a picture: first_mb_in_slice 0, or first_slice_segment_in_pic_flag set.
    bool first_slice(const uint8_t *p, size_t n) const { return hevc ? n > 2 && (p[2] & 0x80) : n > 1 && (p[1] & 0x80); }
};

struct RawDemuxContext {
    const TQClass *tq_class;
    TQRational framerate;
    std::vector<uint8_t> *buf;
    int64_t buf_pos;
    int64_t frame;
    bool eof;
};

#define OFF(x) (int)offsetof(RawDemuxContext, x)
const TQOption raw_options[] = {
    {"framerate", "", OFF(framerate), TQ_OPT_TYPE_VIDEO_RATE, {.str = "25"}, 0, INT_MAX, TQ_OPT_FLAG_DECODING_PARAM,
     nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF
const TQClass h264_class = {"h264 demuxer", nullptr, raw_options, 0, 0, 0, TQ_CLASS_CATEGORY_DEMUXER, nullptr, nullptr, nullptr};
const TQClass hevc_class = {"hevc demuxer", nullptr, raw_options, 0, 0, 0, TQ_CLASS_CATEGORY_DEMUXER, nullptr, nullptr, nullptr};

// Offsets of the NAL units (just after each start code) in buf.
std::vector<size_t> nal_starts(const uint8_t *b, size_t n, size_t from = 0)
{
    std::vector<size_t> out;
    for (size_t i = from; i + 3 <= n; i++)
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            out.push_back(i + 3);
            i += 2;
        }
    return out;
}

int probe(const TQProbeData *p, const RawCodec &c)
{
    bool sps = false, pps = false, vps = !c.hevc, key = false;
    int bad = 0;
    for (size_t at : nal_starts(p->buf, (size_t)p->buf_size)) {
        if (at >= (size_t)p->buf_size)
            break;
        const uint8_t *u = p->buf + at;
        if (u[0] & 0x80) {  // forbidden bit
            bad++;
            continue;
        }
        int t = c.type(u);
        if (c.hevc) {
            vps |= t == 32, sps |= t == 33, pps |= t == 34;
            if (t > 40 && t < 48)
                bad++;
        } else {
            sps |= t == 7, pps |= t == 8;
            if (t == 0 || (t > 20 && t < 24))
                bad++;
        }
        key |= c.key(t) && sps && pps && vps;
    }
    if (sps && pps && vps && key && !bad)
        return TQPROBE_SCORE_EXTENSION + 1;
    if (sps && pps && vps && bad < 2)
        return TQPROBE_SCORE_EXTENSION / 2;
    return 0;
}

int h264_probe(const TQProbeData *p) { return probe(p, RawCodec{false}); }
int hevc_probe(const TQProbeData *p) { return probe(p, RawCodec{true}); }

int read_header(TQFormatContext *s, TQCodecID id)
{
    RawDemuxContext *c = static_cast<RawDemuxContext *>(s->priv_data);
    c->buf = new (std::nothrow) std::vector<uint8_t>;
    if (!c->buf)
        return TQERROR(ENOMEM);
    TQStream *st = tqformat_new_stream(s, nullptr);
    if (!st)
        return TQERROR(ENOMEM);
    st->codecpar->codec_type = TQMEDIA_TYPE_VIDEO;
    st->codecpar->codec_id = id;
    if (c->framerate.num <= 0 || c->framerate.den <= 0)
        c->framerate = TQRational{25, 1};
    st->avg_frame_rate = st->r_frame_rate = c->framerate;
    tqformat_set_pts_info(st, 64, (unsigned)c->framerate.den, (unsigned)c->framerate.num);
    c->buf_pos = tqio_tell(s->pb);
    // The picture size from the first sequence parameter set near the start.
    if (id == TQ_CODEC_ID_H264) {
        std::vector<uint8_t> head(kReadSize);
        int n = tqio_read_partial(s->pb, head.data(), kReadSize);
        head.resize(n > 0 ? (size_t)n : 0);
        c->buf->assign(head.begin(), head.end());
        c->buf_pos = tqio_tell(s->pb) - (int64_t)head.size();
        TQCodecStreamConfig cfg;
        tqcodec_config_init(&cfg);
        if (tqcodec_config_from_frame(TQ_CODEC_ID_H264, head.data(), (int)head.size(), &cfg) == 0)
            tqcodec_parameters_fill_from_config(st->codecpar, &cfg);
        if (n <= 0)
            c->eof = true;
    }
    return 0;
}

int h264_read_header(TQFormatContext *s) { return read_header(s, TQ_CODEC_ID_H264); }
int hevc_read_header(TQFormatContext *s) { return read_header(s, TQ_CODEC_ID_HEVC); }

// Where the access unit that starts at the first NAL unit of buf ends (the start code of the
// next one), or 0 when more input is needed to know. *key tells whether it holds a key picture.
size_t access_unit_end(const RawCodec &c, const std::vector<uint8_t> &b, bool eof, bool *key)
{
    std::vector<size_t> units = nal_starts(b.data(), b.size());
    bool seen_vcl = false;
    *key = false;
    for (size_t i = 0; i < units.size(); i++) {
        size_t at = units[i];
        size_t next = i + 1 < units.size() ? units[i + 1] - 3 : b.size();
        if (at + 3 > b.size())
            break;
        int t = c.type(&b[at]);
        bool starts = seen_vcl && (c.opens_unit(t) || (c.vcl(t) && c.first_slice(&b[at], next - at)));
        if (starts) {
            size_t end = at - 3;
            while (end > 0 && b[end - 1] == 0)
                end--;  // the zero byte of a 4-byte start code belongs to the next unit
            return end;
        }
        if (c.vcl(t))
            seen_vcl = true;
        *key |= c.key(t);
    }
    return eof && !b.empty() ? b.size() : 0;
}

int read_packet(TQFormatContext *s, TQPacket *pkt, const RawCodec &codec)
{
    RawDemuxContext *c = static_cast<RawDemuxContext *>(s->priv_data);
    std::vector<uint8_t> &b = *c->buf;
    bool key = false;
    size_t end;
    while (!(end = access_unit_end(codec, b, c->eof, &key))) {
        if (c->eof)
            return ERRTAG_EOF;
        if (b.size() > kMaxAccessUnit)
            return ERRTAG_INVALID_DATA;
        size_t old = b.size();
        b.resize(old + kReadSize);
        int n = tqio_read_partial(s->pb, b.data() + old, kReadSize);
        b.resize(old + (n > 0 ? (size_t)n : 0));
        if (n <= 0)
            c->eof = true;
    }
    int ret = tq_new_packet(pkt, (int)end);
    if (ret < 0)
        return ret;
    std::memcpy(pkt->data, b.data(), end);
    pkt->pos = c->buf_pos;
    // Pictures come in decoding order: their presentation order is the decoder's business.
    pkt->dts = c->frame++;
    pkt->pts = NO_TIMESTAMP;
    pkt->duration = 1;
    if (key)
        pkt->flags |= TQ_PKT_FLAG_KEY;
    b.erase(b.begin(), b.begin() + (std::ptrdiff_t)end);
    c->buf_pos += (int64_t)end;
    return 0;
}

int h264_read_packet(TQFormatContext *s, TQPacket *pkt) { return read_packet(s, pkt, RawCodec{false}); }
int hevc_read_packet(TQFormatContext *s, TQPacket *pkt) { return read_packet(s, pkt, RawCodec{true}); }

int raw_read_close(TQFormatContext *s)
{
    RawDemuxContext *c = static_cast<RawDemuxContext *>(s->priv_data);
    if (c) {
        delete c->buf;
        c->buf = nullptr;
    }
    return 0;
}

// ---- muxers ----

struct RawMuxContext {
    const TQClass *tq_class;
    int length_size;  // 0: packets are already in start-code form
    bool headers_written;
};

const uint8_t kStartCode[4] = {0, 0, 0, 1};

// The parameter sets of an avcC or hvcC record, each after a start code.
std::vector<uint8_t> parameter_sets(const TQCodecParameters *par, int *length_size)
{
    std::vector<uint8_t> out;
    const uint8_t *x = par->extradata;
    size_t n = (size_t)par->extradata_size;
    *length_size = 0;
    if (!x || n < 7 || x[0] != 1)
        return out;  // start-code extradata (or none) is written as it is by the caller
    // count units, each a 16-bit size and the unit, from *at; false when one is cut.
    auto put_units = [&](size_t *at, int count) {
        for (int i = 0; i < count && *at + 2 <= n; i++) {
            size_t len = (size_t)(x[*at] << 8 | x[*at + 1]);
            if (*at + 2 + len > n)
                return false;
            out.insert(out.end(), kStartCode, kStartCode + 4);
            out.insert(out.end(), x + *at + 2, x + *at + 2 + len);
            *at += 2 + len;
        }
        return true;
    };
    if (par->codec_id == TQ_CODEC_ID_H264) {
        *length_size = (x[4] & 3) + 1;
        size_t at = 5;
        for (int list = 0; list < 2 && at < n; list++) {
            int count = list ? x[at] : x[at] & 0x1F;
            at++;
            if (!put_units(&at, count))
                break;
        }
    } else if (n >= 23) {
        *length_size = (x[21] & 3) + 1;
        size_t at = 23;
        for (int a = 0; a < x[22] && at + 3 <= n; a++) {
            int count = x[at + 1] << 8 | x[at + 2];
            at += 3;
            if (!put_units(&at, count))
                break;
        }
    }
    return out;
}

int raw_init(TQFormatContext *s, TQCodecID id)
{
    const TQCodecID allowed[] = {id, TQ_CODEC_ID_NONE};
    return mux_check_single_stream(s, TQMEDIA_TYPE_VIDEO, allowed);
}

int h264_init(TQFormatContext *s) { return raw_init(s, TQ_CODEC_ID_H264); }
int hevc_init(TQFormatContext *s) { return raw_init(s, TQ_CODEC_ID_HEVC); }

int raw_write_packet(TQFormatContext *s, TQPacket *pkt)
{
    RawMuxContext *c = static_cast<RawMuxContext *>(s->priv_data);
    TQIOContext *pb = s->pb;
    const TQCodecParameters *par = s->streams[0]->codecpar;
    int length_size = 0;
    std::vector<uint8_t> sets = parameter_sets(par, &length_size);
    // Decoders joining at a key picture need the parameter sets in front of it.
    if ((!c->headers_written || (pkt->flags & TQ_PKT_FLAG_KEY)) && !sets.empty())
        tqio_write(pb, sets.data(), (int)sets.size());
    else if (!c->headers_written && !length_size && par->extradata_size > 0)
        tqio_write(pb, par->extradata, par->extradata_size);
    c->headers_written = true;
    if (!length_size) {
        tqio_write(pb, pkt->data, pkt->size);
        return pb->error < 0 ? pb->error : 0;
    }
    for (int at = 0; at + length_size <= pkt->size;) {
        uint32_t len = 0;
        for (int i = 0; i < length_size; i++)
            len = len << 8 | pkt->data[at + i];
        at += length_size;
        if (len > (uint32_t)(pkt->size - at)) {
            tq_log(s, LOG_LEVEL_ERROR, "A NAL unit runs past the end of its packet\n");
            return ERRTAG_INVALID_DATA;
        }
        tqio_write(pb, kStartCode, 4);
        tqio_write(pb, pkt->data + at, (int)len);
        at += (int)len;
    }
    return pb->error < 0 ? pb->error : 0;
}

} // namespace

extern const TQInputFormat tq_h264_demuxer = {
    "h264", "raw H.264 video", TQFMT_GENERIC_INDEX | TQFMT_NOTIMESTAMPS, "h26l,h264,264,avc", nullptr, &h264_class,
    nullptr, TQ_CODEC_ID_H264, sizeof(RawDemuxContext), h264_probe, h264_read_header, h264_read_packet, raw_read_close,
    nullptr, nullptr, nullptr,
};

extern const TQInputFormat tq_hevc_demuxer = {
    "hevc", "raw HEVC video", TQFMT_GENERIC_INDEX | TQFMT_NOTIMESTAMPS, "hevc,h265,265", nullptr, &hevc_class,
    nullptr, TQ_CODEC_ID_HEVC, sizeof(RawDemuxContext), hevc_probe, hevc_read_header, hevc_read_packet, raw_read_close,
    nullptr, nullptr, nullptr,
};

extern const TQOutputFormat tq_h264_muxer = {
    "h264", "raw H.264 video", nullptr, "h264,264", TQ_CODEC_ID_NONE, TQ_CODEC_ID_H264, TQ_CODEC_ID_NONE,
    TQ_CODEC_ID_NONE, TQFMT_NOTIMESTAMPS, nullptr, nullptr, sizeof(RawMuxContext), nullptr, h264_init, nullptr,
    raw_write_packet, nullptr, nullptr,
};

extern const TQOutputFormat tq_hevc_muxer = {
    "hevc", "raw HEVC video", nullptr, "hevc,h265", TQ_CODEC_ID_NONE, TQ_CODEC_ID_HEVC, TQ_CODEC_ID_NONE,
    TQ_CODEC_ID_NONE, TQFMT_NOTIMESTAMPS, nullptr, nullptr, sizeof(RawMuxContext), nullptr, hevc_init, nullptr,
    raw_write_packet, nullptr, nullptr,
};
