// MPEG audio (MP3, MP2) demuxer: ID3v2 and ID3v1 tags, frames found by their headers, the
// Xing/Info header for the frame count, duration, encoder delay and seeking table.
#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <vector>

#include "cover_art.h"
#include "id3.h"
#include "internal.h"
#include "tqcodec/mpegaudio_header.h"
#include "tqutil/channel_layout.h"
#include "tqutil/coded_records.h"
#include "tqutil/error.h"
#include "tqutil/mathematics.h"

namespace {

constexpr int kMaxResync = 1 << 16;  // bytes searched for the next frame before giving up
constexpr int kDecoderDelay = 529;   // samples a layer III decoder's output lags its input

int mp3_probe(const TQProbeData *p)
{
    const uint8_t *b = p->buf;
    size_t n = (size_t)p->buf_size;
    size_t id3 = id3v2_tag_size(b, n);
    if (id3 && id3 + 4 > n)
        return p->filename && tq_match_ext(p->filename, "mp3") ? TQPROBE_SCORE_EXTENSION : TQPROBE_SCORE_EXTENSION / 2;
    // Several frames in a row, each where the one before says it ends.
    int best = 0;
    for (size_t start = id3; start + 4 <= n && start < id3 + 4096; start++) {
        int frames = 0;
        size_t at = start;
        MpaFrameInfo h;
        while (at + 4 <= n && mpa_read_header(b + at, &h)) {
            frames++;
            at += (size_t)h.frame_size;
        }
        best = std::max(best, frames);
        if (frames >= 4)
            break;
    }
    if (best >= 4)
        return TQPROBE_SCORE_EXTENSION + 1;  // above the extension alone, below real magic
    if (best >= 2 && id3)
        return TQPROBE_SCORE_EXTENSION;
    if (best >= 1 && p->filename && tq_match_ext(p->filename, "mp3,mp2"))
        return TQPROBE_SCORE_EXTENSION / 2;
    return 0;
}

struct Mp3Demux {
    MpaFrameInfo first{};
    int64_t data_start = 0;
    int64_t info_start = 0;    // the Xing/Info frame, where its byte count and table start
    int64_t data_end = -1;     // before an ID3v1 tag
    uint32_t xing_frames = 0;
    uint32_t xing_bytes = 0;
    uint8_t toc[100] = {};
    bool has_toc = false;
    int64_t next_ts = 0;
};

struct Mp3DemuxContext {
    const TQClass *tq_class;
    Mp3Demux *mp3;
};

// The Xing or Info header in the first frame (after the side information).
bool read_xing(Mp3Demux *m, const uint8_t *f, size_t n, TQCodecParameters *par)
{
    const MpaFrameInfo &h = m->first;
    size_t off = 4 + (h.version == 1 ? (h.channels == 1 ? 17 : 32) : (h.channels == 1 ? 9 : 17));
    if (off + 8 > n || (std::memcmp(f + off, "Xing", 4) && std::memcmp(f + off, "Info", 4)))
        return false;
    const uint8_t *p = f + off + 4;
    uint32_t flags = (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3];
    size_t at = 4;
    auto rb32 = [&](size_t i) { return (uint32_t)p[i] << 24 | p[i + 1] << 16 | p[i + 2] << 8 | p[i + 3]; };
    if ((flags & 1) && off + 4 + at + 4 <= n)
        m->xing_frames = rb32(at), at += 4;
    if ((flags & 2) && off + 4 + at + 4 <= n)
        m->xing_bytes = rb32(at), at += 4;
    if ((flags & 4) && off + 4 + at + 100 <= n) {
        std::memcpy(m->toc, p + at, 100);
        m->has_toc = true;
        at += 100;
    }
    if (flags & 8)
        at += 4;
    // The encoder's tag: its delay and padding in samples.
    if (off + 4 + at + 24 <= n) {
        const uint8_t *lame = p + at;
        int delay = lame[21] << 4 | lame[22] >> 4;
        int padding = (lame[22] & 0x0F) << 8 | lame[23];
        // Both count the decoder's own delay as part of the padding at the end; a decoder
        // drops it at the start.
        if (!std::memcmp(lame, "LAME", 4) || !std::memcmp(lame, "Lavc", 4) || !std::memcmp(lame, "Lavf", 4)) {
            par->initial_padding = delay + kDecoderDelay;
            par->trailing_padding = std::max(padding - kDecoderDelay, 0);
        }
    }
    return true;
}

int mp3_read_header(TQFormatContext *s)
{
    Mp3DemuxContext *ctx = static_cast<Mp3DemuxContext *>(s->priv_data);
    ctx->mp3 = new (std::nothrow) Mp3Demux;
    if (!ctx->mp3)
        return TQERROR(ENOMEM);
    Mp3Demux *m = ctx->mp3;
    TQIOContext *pb = s->pb;
    uint8_t head[10];
    int64_t start = tqio_tell(pb);
    std::vector<Id3Picture> pictures;
    if (tqio_read(pb, head, 10) == 10 && id3v2_tag_size(head, 10)) {
        size_t size = id3v2_tag_size(head, 10);
        if (size <= (1 << 24)) {
            std::vector<uint8_t> tag(size);
            std::memcpy(tag.data(), head, 10);
            if (tqio_read(pb, tag.data() + 10, (int)size - 10) == (int)size - 10)
                id3v2_parse(tag.data(), size, &s->metadata, &pictures);
        }
        start += (int64_t)size;
    }
    int64_t file_size = tqio_size(pb);
    if (pb->seekable && file_size >= 128) {
        uint8_t v1[128];
        if (tqio_seek(pb, file_size - 128, SEEK_SET) >= 0 && tqio_read(pb, v1, 128) == 128 &&
            id3v1_parse(v1, &s->metadata))
            m->data_end = file_size - 128;
    }
    // The first frame, a few bytes of junk allowed before it.
    uint8_t f[4096];
    for (int skip = 0;; skip++) {
        if (skip > kMaxResync || tqio_seek(pb, start + skip, SEEK_SET) < 0) {
            tq_log(s, LOG_LEVEL_ERROR, "No MPEG audio frame found\n");
            return ERRTAG_INVALID_DATA;
        }
        int n = tqio_read(pb, f, 4);
        if (n != 4)
            return ERRTAG_INVALID_DATA;
        if (mpa_read_header(f, &m->first)) {
            start += skip;
            break;
        }
    }
    TQStream *st = tqformat_new_stream(s, nullptr);
    if (!st)
        return TQERROR(ENOMEM);
    TQCodecParameters *par = st->codecpar;
    par->codec_type = TQMEDIA_TYPE_AUDIO;
    par->codec_id = m->first.layer == 3 ? TQ_CODEC_ID_MP3 : TQ_CODEC_ID_MP2;
    par->sample_rate = m->first.sample_rate;
    tq_channel_layout_default(&par->ch_layout, m->first.channels);
    par->bit_rate = m->first.bit_rate;
    par->frame_size = m->first.samples;
    tqformat_set_pts_info(st, 64, 1, (unsigned)par->sample_rate);
    // The pictures follow the audio stream, which stays stream 0.
    for (const Id3Picture &pic : pictures) {
        CoverInfo info;
        info.description = pic.description.c_str();
        info.type_name = cover_type_name(pic.type);
        info.codec = cover_codec_of_mime(pic.mime.c_str());
        int ret = cover_add_stream(s, pic.data.data(), pic.data.size(), info);
        if (ret < 0)
            return ret;
    }
    tqio_seek(pb, start, SEEK_SET);
    int n = tqio_read(pb, f, std::min(m->first.frame_size, (int)sizeof f));
    m->data_start = start;
    // The Xing frame is silence that only describes the file: not a packet.
    m->info_start = start;
    if (n > 0 && read_xing(m, f, (size_t)n, par))
        m->data_start = start + m->first.frame_size;
    int64_t end = m->data_end > 0 ? m->data_end : file_size;
    st->start_time = 0;
    if (m->xing_frames) {
        st->duration = (int64_t)m->xing_frames * m->first.samples;
        // The delay and padding are not played.
        if (st->duration > par->initial_padding + par->trailing_padding)
            st->duration -= par->initial_padding + par->trailing_padding;
        else
            par->initial_padding = par->trailing_padding = 0;
        st->nb_frames = m->xing_frames;
        if (m->xing_bytes)
            par->bit_rate = tq_rescale(m->xing_bytes, 8LL * par->sample_rate, st->duration);
    } else if (end > m->data_start && m->first.bit_rate) {
        st->duration = tq_rescale(end - m->data_start, 8LL * par->sample_rate, m->first.bit_rate);  // constant rate
    }
    if (st->duration > 0)
        s->duration = tq_rescale_q(st->duration, st->time_base, TQ_TIME_BASE_Q);
    tqio_seek(pb, m->data_start, SEEK_SET);
    return 0;
}

// The first frame names the samples of the delay, the last (by the Info frame's count) its
// padding, for the decoder to drop; the last one lasts only as long as it plays.
int mark_skips(const TQCodecParameters *par, const Mp3Demux *m, TQPacket *pkt, int64_t index, int samples)
{
    const uint32_t skip_start = index == 0 ? (uint32_t)par->initial_padding : 0;
    const uint32_t discard_end =
        m->xing_frames && index + 1 == m->xing_frames ? (uint32_t)std::min(par->trailing_padding, samples) : 0;
    int ret = tq_packet_set_skip_samples(pkt, skip_start, discard_end);
    if (ret < 0)
        return ret;
    pkt->duration -= discard_end;
    return 0;
}

int mp3_read_packet(TQFormatContext *s, TQPacket *pkt)
{
    Mp3Demux *m = static_cast<Mp3DemuxContext *>(s->priv_data)->mp3;
    TQIOContext *pb = s->pb;
    uint8_t b[4];
    MpaFrameInfo h;
    for (int skipped = 0;; skipped++) {
        int64_t pos = tqio_tell(pb);
        if (m->data_end > 0 && pos + 4 > m->data_end)
            return ERRTAG_EOF;
        if (tqio_read(pb, b, 4) != 4)
            return ERRTAG_EOF;
        // A frame with the stream's own rate and layer; anything else is damage to skip.
        if (mpa_read_header(b, &h) && h.sample_rate == m->first.sample_rate && h.layer == m->first.layer) {
            tqio_seek(pb, pos, SEEK_SET);
            break;
        }
        if (skipped >= kMaxResync)
            return ERRTAG_EOF;
        tqio_seek(pb, pos + 1, SEEK_SET);
    }
    int ret = tqformat_read_payload(pb, pkt, h.frame_size);
    if (ret < 0)
        return ret;
    pkt->stream_index = 0;
    // Times count from the first sample played: the encoder's delay comes before zero.
    const TQCodecParameters *par = s->streams[0]->codecpar;
    const int64_t index = m->next_ts / h.samples;
    pkt->pts = pkt->dts = m->next_ts - par->initial_padding;
    pkt->duration = h.samples;
    pkt->flags |= TQ_PKT_FLAG_KEY;
    m->next_ts += h.samples;
    return mark_skips(par, m, pkt, index, h.samples);
}

int mp3_read_seek(TQFormatContext *s, int stream_index, int64_t min_ts, int64_t ts, int64_t max_ts, int flags)
{
    Mp3Demux *m = static_cast<Mp3DemuxContext *>(s->priv_data)->mp3;
    (void)min_ts, (void)max_ts, (void)flags;
    TQStream *st = s->streams[0];
    // A seek may name a picture stream, whose times count in a base of their own.
    TQRational tb = stream_index >= 0 && stream_index < (int)s->nb_streams ? s->streams[stream_index]->time_base
                                                                          : TQ_TIME_BASE_Q;
    int64_t sample = tq_rescale_q(ts, tb, st->time_base);
    int64_t frame = std::max<int64_t>((sample + st->codecpar->initial_padding) / m->first.samples, 0);
    int64_t end = m->data_end > 0 ? m->data_end : tqio_size(s->pb);
    int64_t pos;
    if (m->has_toc && m->xing_frames && m->xing_bytes) {
        // The table maps a percentage of the duration to a 256th of the byte count, both
        // counted from the Info frame.
        double pct = std::min(99.0, 100.0 * (double)frame / m->xing_frames);
        int i = (int)pct;
        double a = m->toc[i], b = i < 99 ? m->toc[i + 1] : 256.0;
        pos = m->info_start + (int64_t)((a + (b - a) * (pct - i)) / 256.0 * m->xing_bytes);
    } else {
        pos = m->data_start + frame * m->first.frame_size;  // constant frame size
    }
    pos = std::min(std::max(pos, m->data_start), std::max(end, m->data_start));
    if (tqio_seek(s->pb, pos, SEEK_SET) < 0)
        return ERRTAG_INVALID_DATA;
    m->next_ts = frame * m->first.samples;
    return 0;
}

int mp3_read_close(TQFormatContext *s)
{
    Mp3DemuxContext *ctx = static_cast<Mp3DemuxContext *>(s->priv_data);
    if (ctx) {
        delete ctx->mp3;
        ctx->mp3 = nullptr;
    }
    return 0;
}

} // namespace

extern const TQInputFormat tq_mp3_demuxer = {
    "mp3", "MP2/3 (MPEG audio layer 2/3)", TQFMT_GENERIC_INDEX, "mp2,mp3,m2a,mpa", nullptr, nullptr, "audio/mpeg",
    TQ_CODEC_ID_NONE, sizeof(Mp3DemuxContext), mp3_probe, mp3_read_header, mp3_read_packet, mp3_read_close,
    mp3_read_seek, nullptr, nullptr,
};
