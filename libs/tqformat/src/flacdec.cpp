// Native FLAC demuxer: the metadata blocks (STREAMINFO, VORBIS_COMMENT, SEEKTABLE, PICTURE), then
// frames found by their sync code and header CRC, timed from the numbers in their headers.
#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <vector>

#include "cover_art.h"
#include "internal.h"
#include "tqutil/error.h"
#include "tqutil/mathematics.h"
#include "vorbiscomment.h"

namespace {

constexpr int kReadSize = 1 << 16;
constexpr size_t kMaxFrame = 1 << 24;  // a frame longer than this is damage
constexpr uint32_t kMaxBlock = 1 << 24;

struct SeekPoint {
    int64_t sample;
    int64_t offset;  // from the first frame
};

struct FlacDemux {
    FlacStreamInfo info{};
    int64_t data_start = 0;
    std::vector<uint8_t> buf;  // input from buf_pos on
    int64_t buf_pos = 0;
    bool eof = false;
    std::vector<SeekPoint> seekpoints;
    int64_t next_sample = 0;   // for frames whose header number cannot be read
};

struct FlacDemuxContext {
    const TQClass *tq_class;
    FlacDemux *flac;
};

uint8_t crc8(const uint8_t *p, size_t n)
{
    uint8_t crc = 0;
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int k = 0; k < 8; k++)
            crc = (uint8_t)(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

// The length of a frame header at p (CRC included) when it is a valid one, else 0;
// *number gets the frame or sample number and *variable whether it counts samples.
size_t frame_header(const uint8_t *p, size_t n, uint64_t *number, bool *variable)
{
    if (n < 6 || p[0] != 0xFF || (p[1] & 0xFE) != 0xF8)
        return 0;
    int bs = p[2] >> 4, sr = p[2] & 0x0F, ch = p[3] >> 4, bps = (p[3] >> 1) & 7;
    if (bs == 0 || sr == 15 || ch > 10 || bps == 3 || (p[3] & 1))
        return 0;
    size_t at = 4;
    int lead = p[at];
    int extra = lead < 0x80 ? 0 : (lead & 0xE0) == 0xC0 ? 1 : (lead & 0xF0) == 0xE0 ? 2 : (lead & 0xF8) == 0xF0 ? 3
                : (lead & 0xFC) == 0xF8 ? 4 : (lead & 0xFE) == 0xFC ? 5 : lead == 0xFE ? 6 : -1;
    if (extra < 0 || at + 1 + extra > n)
        return 0;
    uint64_t v = extra ? (uint64_t)(lead & (0x3F >> extra)) : (uint64_t)lead;
    for (int i = 1; i <= extra; i++) {
        if ((p[at + i] & 0xC0) != 0x80)
            return 0;
        v = v << 6 | (p[at + i] & 0x3F);
    }
    at += 1 + extra;
    at += bs == 6 ? 1 : bs == 7 ? 2 : 0;
    at += sr == 12 ? 1 : sr == 13 || sr == 14 ? 2 : 0;
    if (at >= n || crc8(p, at) != p[at])
        return 0;
    *number = v;
    *variable = p[1] & 1;
    return at + 1;
}

int flac_probe(const TQProbeData *p)
{
    const uint8_t *b = p->buf;
    int n = p->buf_size;
    if (n >= 10 && !std::memcmp(b, "ID3", 3)) {
        int size = (b[6] & 0x7F) << 21 | (b[7] & 0x7F) << 14 | (b[8] & 0x7F) << 7 | (b[9] & 0x7F);
        if (10 + size + 4 > n)
            return p->filename && tq_match_ext(p->filename, "flac") ? TQPROBE_SCORE_EXTENSION : 0;
        b += 10 + size, n -= 10 + size;
    }
    if (n >= 8 && !std::memcmp(b, "fLaC", 4) && (b[4] & 0x7F) == 0)
        return TQPROBE_SCORE_MAX;
    return 0;
}

// Makes at least want bytes from offset `at` of the buffer available. False at the end.
bool fill(TQFormatContext *s, FlacDemux *f, size_t at, size_t want)
{
    while (f->buf.size() < at + want && !f->eof) {
        size_t old = f->buf.size();
        f->buf.resize(old + kReadSize);
        int n = tqio_read_partial(s->pb, f->buf.data() + old, kReadSize);
        f->buf.resize(old + (n > 0 ? (size_t)n : 0));
        if (n <= 0)
            f->eof = true;
    }
    return f->buf.size() >= at + want;
}

void read_seektable(FlacDemux *f, const std::vector<uint8_t> &b)
{
    for (size_t at = 0; at + 18 <= b.size(); at += 18) {
        uint64_t sample = 0, off = 0;
        for (int i = 0; i < 8; i++)
            sample = sample << 8 | b[at + i], off = off << 8 | b[at + 8 + i];
        if (sample == UINT64_MAX)
            continue;  // a placeholder
        f->seekpoints.push_back({(int64_t)sample, (int64_t)off});
    }
}

uint32_t rb32_at(const std::vector<uint8_t> &b, size_t at)
{
    return (uint32_t)b[at] << 24 | (uint32_t)b[at + 1] << 16 | (uint32_t)b[at + 2] << 8 | b[at + 3];
}

// A PICTURE block: type, MIME type, description, four numbers the picture itself holds
// (width, height, depth, colours), then the picture. A block whose lengths run past its
// end is damage and is skipped.
int read_picture(TQFormatContext *s, const std::vector<uint8_t> &b)
{
    size_t at = 0;
    auto field = [&](std::string *text) {
        if (b.size() - at < 4)
            return false;
        uint32_t n = rb32_at(b, at);
        at += 4;
        if (n > b.size() - at)
            return false;
        if (text)
            text->assign(reinterpret_cast<const char *>(b.data() + at), n);
        at += n;
        return true;
    };
    if (b.size() < 4) {
        tq_log(s, LOG_LEVEL_WARNING, "Damaged PICTURE block skipped\n");
        return 0;
    }
    uint32_t type = rb32_at(b, 0);
    at = 4;
    std::string mime, description;
    if (!field(&mime) || !field(&description) || b.size() - at < 20) {
        tq_log(s, LOG_LEVEL_WARNING, "Damaged PICTURE block skipped\n");
        return 0;
    }
    at += 16;
    uint32_t size = rb32_at(b, at);
    at += 4;
    if (size > b.size() - at) {
        tq_log(s, LOG_LEVEL_WARNING, "Damaged PICTURE block skipped\n");
        return 0;
    }
    CoverInfo info;
    info.description = description.c_str();
    info.type_name = cover_type_name(type);
    info.codec = cover_codec_of_mime(mime.c_str());
    return cover_add_stream(s, b.data() + at, size, info);
}

int flac_read_header(TQFormatContext *s)
{
    FlacDemuxContext *ctx = static_cast<FlacDemuxContext *>(s->priv_data);
    ctx->flac = new (std::nothrow) FlacDemux;
    if (!ctx->flac)
        return TQERROR(ENOMEM);
    FlacDemux *f = ctx->flac;
    TQIOContext *pb = s->pb;
    uint8_t head[10];
    if (tqio_read(pb, head, 4) != 4)
        return ERRTAG_INVALID_DATA;
    if (!std::memcmp(head, "ID3", 3)) {
        if (tqio_read(pb, head + 4, 6) != 6)
            return ERRTAG_INVALID_DATA;
        int size = (head[6] & 0x7F) << 21 | (head[7] & 0x7F) << 14 | (head[8] & 0x7F) << 7 | (head[9] & 0x7F);
        tqio_skip(pb, size);
        if (tqio_read(pb, head, 4) != 4)
            return ERRTAG_INVALID_DATA;
    }
    if (std::memcmp(head, "fLaC", 4)) {
        tq_log(s, LOG_LEVEL_ERROR, "Not a FLAC file\n");
        return ERRTAG_INVALID_DATA;
    }
    TQStream *st = tqformat_new_stream(s, nullptr);
    if (!st)
        return TQERROR(ENOMEM);
    bool have_info = false;
    for (bool last = false; !last;) {
        uint32_t h = tqio_rb32(pb);
        if (tqio_feof(pb)) {
            if (!have_info)
                return ERRTAG_INVALID_DATA;
            tq_log(s, LOG_LEVEL_WARNING, "The FLAC file ends inside its metadata, before any frame\n");
            break;
        }
        last = h >> 31;
        int type = (int)(h >> 24 & 0x7F);
        uint32_t len = h & 0xFFFFFF;
        std::vector<uint8_t> b(len);
        int got = len ? tqio_read(pb, b.data(), (int)len) : 0;
        if (got != (int)len) {
            // A cut file keeps what came before the cut: with STREAMINFO read, it opens with
            // the frames that are there, which are none.
            if (!have_info)
                return ERRTAG_INVALID_DATA;
            tq_log(s, LOG_LEVEL_WARNING,
                   "The FLAC file ends inside metadata block %d (%d of %u bytes), before any frame\n", type,
                   std::max(got, 0), len);
            break;
        }
        int ret = 0;
        if (type == 0) {
            if ((ret = flac_set_parameters(st->codecpar, b.data(), b.size())) < 0)
                return ret;
            flac_parse_streaminfo(b.data(), b.size(), &f->info);
            have_info = true;
        } else if (type == 4) {
            vorbiscomment_parse(b.data(), b.size(), &s->metadata);
        } else if (type == 3) {
            read_seektable(f, b);
        } else if (type == 6 && (ret = read_picture(s, b)) < 0) {
            return ret;
        }
    }
    if (!have_info) {
        tq_log(s, LOG_LEVEL_ERROR, "FLAC file without STREAMINFO\n");
        return ERRTAG_INVALID_DATA;
    }
    tqformat_set_pts_info(st, 64, 1, (unsigned)f->info.sample_rate);
    st->start_time = 0;
    if (f->info.total_samples) {
        st->duration = f->info.total_samples;
        s->duration = tq_rescale(f->info.total_samples, MICROSECONDS_PER_SECOND, f->info.sample_rate);
    }
    f->data_start = f->buf_pos = tqio_tell(pb);
    return 0;
}

// The next frame header at or after `from` in the buffer, or SIZE_MAX.
size_t find_frame(TQFormatContext *s, FlacDemux *f, size_t from, uint64_t *number, bool *variable)
{
    for (size_t at = from;; at++) {
        if (!fill(s, f, at, 16))
            return SIZE_MAX;
        if (f->buf[at] != 0xFF)
            continue;
        size_t n = std::min<size_t>(16, f->buf.size() - at);
        if (frame_header(f->buf.data() + at, n, number, variable))
            return at;
    }
}

int flac_read_packet(TQFormatContext *s, TQPacket *pkt)
{
    FlacDemux *f = static_cast<FlacDemuxContext *>(s->priv_data)->flac;
    uint64_t number, next_number;
    bool variable, next_variable;
    size_t start = find_frame(s, f, 0, &number, &variable);
    if (start == SIZE_MAX)
        return ERRTAG_EOF;
    // The frame ends where the next valid header starts (or at the end of the input). A
    // header's CRC can match by chance inside frame data, so its number must follow on too.
    int samples = flac_frame_samples(f->buf.data() + start, f->buf.size() - start);
    uint64_t expect = variable ? number + (uint64_t)std::max(samples, 0) : number + 1;
    size_t end = start + 2;
    for (;;) {
        end = find_frame(s, f, end, &next_number, &next_variable);
        if (end == SIZE_MAX || next_number == expect) {
            if (end == SIZE_MAX)
                end = f->buf.size();
            break;
        }
        if (end - start > kMaxFrame)
            break;
        end += 2;
    }
    if (end - start > kMaxFrame)
        return ERRTAG_INVALID_DATA;
    int ret = tq_new_packet(pkt, (int)(end - start));
    if (ret < 0)
        return ret;
    std::memcpy(pkt->data, f->buf.data() + start, end - start);
    pkt->pos = f->buf_pos + (int64_t)start;
    int64_t ts = variable ? (int64_t)number : (int64_t)number * (f->info.min_block ? f->info.min_block : samples);
    if (samples <= 0 || (uint32_t)samples > kMaxBlock)
        ts = f->next_sample;
    pkt->pts = pkt->dts = ts;
    pkt->duration = samples > 0 ? samples : 0;
    pkt->flags |= TQ_PKT_FLAG_KEY;
    f->next_sample = ts + pkt->duration;
    f->buf.erase(f->buf.begin(), f->buf.begin() + (std::ptrdiff_t)end);
    f->buf_pos += (int64_t)end;
    return 0;
}

int flac_read_seek(TQFormatContext *s, int stream_index, int64_t min_ts, int64_t ts, int64_t max_ts, int flags)
{
    FlacDemux *f = static_cast<FlacDemuxContext *>(s->priv_data)->flac;
    (void)min_ts, (void)max_ts, (void)flags;
    TQStream *st = s->streams[0];
    // A seek may name a picture stream, whose times count in a base of their own.
    TQRational tb = stream_index >= 0 && stream_index < (int)s->nb_streams ? s->streams[stream_index]->time_base
                                                                          : TQ_TIME_BASE_Q;
    int64_t sample = tq_rescale_q(ts, tb, st->time_base);
    // The last seek point at or before the target; without one, the first frame.
    int64_t offset = 0;
    for (const SeekPoint &p : f->seekpoints)
        if (p.sample <= sample)
            offset = std::max(offset, p.offset);
    if (tqio_seek(s->pb, f->data_start + offset, SEEK_SET) < 0)
        return ERRTAG_INVALID_DATA;
    f->buf.clear();
    f->buf_pos = f->data_start + offset;
    f->eof = false;
    // Frames before the target are skipped here, so that the next packet holds it.
    TQPacket *pkt = tq_packet_alloc();
    if (!pkt)
        return TQERROR(ENOMEM);
    int ret = 0;
    for (;;) {
        uint64_t number;
        bool variable;
        size_t start = find_frame(s, f, 0, &number, &variable);
        if (start == SIZE_MAX)
            break;
        int samples = flac_frame_samples(f->buf.data() + start, f->buf.size() - start);
        int64_t t = variable ? (int64_t)number : (int64_t)number * (f->info.min_block ? f->info.min_block : samples);
        if (t + samples > sample || samples <= 0)
            break;
        if ((ret = flac_read_packet(s, pkt)) < 0)
            break;
        tq_packet_unref(pkt);
    }
    tq_packet_free(&pkt);
    return ret == ERRTAG_EOF ? 0 : ret;
}

int flac_read_close(TQFormatContext *s)
{
    FlacDemuxContext *ctx = static_cast<FlacDemuxContext *>(s->priv_data);
    if (ctx) {
        delete ctx->flac;
        ctx->flac = nullptr;
    }
    return 0;
}

} // namespace

extern const TQInputFormat tq_flac_demuxer = {
    "flac", "raw FLAC", TQFMT_GENERIC_INDEX, "flac", nullptr, nullptr, "audio/flac", TQ_CODEC_ID_FLAC,
    sizeof(FlacDemuxContext), flac_probe, flac_read_header, flac_read_packet, flac_read_close, flac_read_seek,
    nullptr, nullptr,
};
