// Ogg muxer: Vorbis, Opus, FLAC and Theora streams with their headers (tags rewritten as
// VorbisComment), packets paged through libogg with granule positions, every stream's
// first page before any other page, and the end of each stream marked.
#include <algorithm>
#include <cstring>
#include <new>

#include "flac_final_info.h"
#include "ogg.h"
#include "tqcodec/audio_frame_duration.h"
#include "tqutil/error.h"
#include "tqutil/mathematics.h"
#include "tqutil/mem.h"
#include "vorbiscomment.h"

namespace {

constexpr const char *kVendor = "tqformat";
constexpr int64_t kPageUs = 1000000;  // a page is closed once it spans this long (seeking granularity)

struct OggMuxStream {
    ogg_stream_state os{};
    OggKind kind = OGG_UNKNOWN;
    std::vector<std::string> headers;
    int theora_shift = 6;
    int64_t last_key = 0;          // Theora: frame number of the last key frame
    int64_t first_pts = NO_TIMESTAMP;
    int64_t samples = 0;           // audio: end of the last packet, in the time base
    int64_t packetno = 0;
    int64_t page_start_us = NO_TIMESTAMP;  // time of the first packet on the open page
    bool have_held = false;        // one packet is held back so that the last can carry EOS
    std::string held;
    int64_t held_granule = 0;
    int64_t held_short = 0;        // the held packet's end trimmed by its duration alone
    bool held_mismatch = false;    // the held packet's duration disagrees with its samples
    bool durations_rounded = false; // a packet before the last did so: durations are no trims
    TQVorbisParser vorbis{};
    bool vorbis_ready = false;
    // FLAC: the first page as written, rewritten at the end with the final STREAMINFO.
    int64_t first_page_pos = -1;
    std::string first_page;
    size_t first_header_len = 0;
    FlacFinalInfo flac{};
};

struct OggMux {
    std::vector<OggMuxStream> streams;
    ~OggMux()
    {
        for (OggMuxStream &o : streams)
            ogg_stream_clear(&o.os);
    }
};

struct OggMuxContext {
    const TQClass *tq_class;
    OggMux *ogg;
};

OggMux *state(TQFormatContext *s) { return static_cast<OggMuxContext *>(s->priv_data)->ogg; }

int ogg_query_codec(TQCodecID id, int std_compliance)
{
    (void)std_compliance;
    return id == TQ_CODEC_ID_VORBIS || id == TQ_CODEC_ID_OPUS || id == TQ_CODEC_ID_FLAC || id == TQ_CODEC_ID_THEORA;
}

void write_pages(TQFormatContext *s, OggMuxStream *o, bool flush)
{
    ogg_page page;
    while (flush ? ogg_stream_flush(&o->os, &page) : ogg_stream_pageout(&o->os, &page)) {
        tqio_write(s->pb, page.header, (int)page.header_len);
        tqio_write(s->pb, page.body, (int)page.body_len);
    }
}

void packet_in(OggMuxStream *o, const std::string &data, int64_t granule, bool bos, bool eos)
{
    ogg_packet p{};
    p.packet = reinterpret_cast<unsigned char *>(const_cast<char *>(data.data()));
    p.bytes = (long)data.size();
    p.b_o_s = bos;
    p.e_o_s = eos;
    p.granulepos = granule;
    p.packetno = o->packetno++;
    ogg_stream_packetin(&o->os, &p);
}

std::string tags_for(TQFormatContext *s, TQStream *st)
{
    TQDictionary *m = nullptr;
    tq_dict_copy(&m, s->metadata, 0);
    tq_dict_copy(&m, st->metadata, 0);
    tq_dict_set(&m, "language", nullptr, 0);
    std::string c = vorbiscomment_build(kVendor, m, false);
    tq_dict_free(&m);
    return c;
}

int xiph_headers(TQFormatContext *s, TQStream *st, OggMuxStream *o)
{
    const uint8_t *h[3];
    size_t n[3];
    const TQCodecParameters *par = st->codecpar;
    if (!par->extradata || tqcodec_split_xiph_headers(par->extradata, (size_t)par->extradata_size, h, n) < 0) {
        tq_log(s, LOG_LEVEL_ERROR, "Stream %d: the codec headers are missing or damaged\n", st->index);
        return TQERROR(EINVAL);
    }
    for (int i = 0; i < 3; i++)
        o->headers.emplace_back(reinterpret_cast<const char *>(h[i]), n[i]);
    // The comment header is written anew from the stream's tags.
    bool vorbis = o->kind == OGG_VORBIS;
    std::string comment = std::string(1, vorbis ? 3 : (char)0x81) + (vorbis ? "vorbis" : "theora");
    std::string tags = tags_for(s, st);
    o->headers[1] = comment + tags + (vorbis ? std::string(1, 1) : std::string());
    if (!vorbis && o->headers[0].size() >= 42)
        o->theora_shift = ((uint8_t)o->headers[0][40] & 0x03) << 3 | (uint8_t)o->headers[0][41] >> 5;
    return 0;
}

std::string opus_head(const TQCodecParameters *par)
{
    if (par->extradata_size >= 19 && !std::memcmp(par->extradata, "OpusHead", 8))
        return std::string(reinterpret_cast<const char *>(par->extradata), (size_t)par->extradata_size);
    std::string h = "OpusHead";
    int pre = std::max(par->initial_padding, 0);
    h += std::string{1, (char)par->ch_layout.nb_channels, (char)(pre & 0xFF), (char)(pre >> 8)};
    uint32_t rate = par->sample_rate > 0 ? (uint32_t)par->sample_rate : 48000;
    for (int i = 0; i < 4; i++)
        h.push_back((char)(rate >> (8 * i)));
    h += std::string(3, '\0');  // gain 0, mapping family 0
    return h;
}

int flac_headers(TQFormatContext *s, TQStream *st, OggMuxStream *o)
{
    const TQCodecParameters *par = st->codecpar;
    const uint8_t *info = par->extradata;
    int n = par->extradata_size;
    if (n >= 42 && !std::memcmp(info, "fLaC", 4))
        info += 8, n -= 8;
    if (!info || n < 34) {
        tq_log(s, LOG_LEVEL_ERROR, "Stream %d: FLAC needs its STREAMINFO as codec headers\n", st->index);
        return TQERROR(EINVAL);
    }
    // Mapping 1.0 with one header packet (the comment block) after this one.
    std::string first = std::string("\x7f" "FLAC" "\x01\x00" "\x00\x01" "fLaC", 13);
    first += std::string{0, 0, 0, 34};
    first.append(reinterpret_cast<const char *>(info), 34);
    std::string tags = tags_for(s, st);
    std::string comment{(char)0x84, (char)(tags.size() >> 16), (char)(tags.size() >> 8), (char)tags.size()};
    o->headers = {first, comment + tags};
    flac_final_info_init(&o->flac, par);
    return 0;
}

// Granules count decoded samples, which only the setup header's block sizes give: copied
// durations (from a container counting milliseconds) are rounded.
int vorbis_timing(TQFormatContext *s, TQStream *st, OggMuxStream *o)
{
    const TQCodecParameters *par = st->codecpar;
    o->vorbis_ready = tqcodec_vorbis_parser_init(&o->vorbis, par->extradata, (size_t)par->extradata_size) == 0;
    if (!o->vorbis_ready)
        tq_log(s, LOG_LEVEL_WARNING, "Stream %d: Vorbis setup header not understood; granules follow the packet "
                                     "durations\n", st->index);
    return 0;
}

int ogg_init(TQFormatContext *s)
{
    OggMuxContext *ctx = static_cast<OggMuxContext *>(s->priv_data);
    ctx->ogg = new (std::nothrow) OggMux;
    if (!ctx->ogg)
        return TQERROR(ENOMEM);
    OggMux *ogg = ctx->ogg;
    int ret = 0;
    ogg->streams.resize(s->nb_streams);
    for (unsigned i = 0; i < s->nb_streams && ret >= 0; i++) {
        TQStream *st = s->streams[i];
        TQCodecParameters *par = st->codecpar;
        OggMuxStream *o = &ogg->streams[i];
        // Serial numbers only need to differ within the file.
        ogg_stream_init(&o->os, (int)(0x4B580000u + i));
        switch (par->codec_id) {
        case TQ_CODEC_ID_VORBIS:
            o->kind = OGG_VORBIS;
            ret = xiph_headers(s, st, o);
            if (ret >= 0)
                ret = vorbis_timing(s, st, o);
            tqformat_set_pts_info(st, 64, 1, (unsigned)par->sample_rate);
            break;
        case TQ_CODEC_ID_THEORA:
            o->kind = OGG_THEORA;
            ret = xiph_headers(s, st, o);
            break;
        case TQ_CODEC_ID_OPUS: {
            o->kind = OGG_OPUS;
            std::string head = opus_head(par);
            o->headers = {head, "OpusTags" + tags_for(s, st)};
            tqformat_set_pts_info(st, 64, 1, 48000);
            break;
        }
        case TQ_CODEC_ID_FLAC:
            o->kind = OGG_FLAC;
            ret = flac_headers(s, st, o);
            tqformat_set_pts_info(st, 64, 1, (unsigned)par->sample_rate);
            break;
        default:
            tq_log(s, LOG_LEVEL_ERROR, "Unsupported codec id in stream %d\n", st->index);
            ret = TQERROR(EINVAL);
        }
        if (ret >= 0 && par->codec_type == TQMEDIA_TYPE_AUDIO && par->sample_rate <= 0) {
            tq_log(s, LOG_LEVEL_ERROR, "Stream %d: no sample rate\n", st->index);
            ret = TQERROR(EINVAL);
        }
    }
    if (ret < 0) {
        // A failed init gets no deinit call.
        delete ogg;
        ctx->ogg = nullptr;
    }
    return ret;
}

int ogg_write_header(TQFormatContext *s)
{
    OggMux *ogg = state(s);
    // Every stream's first page comes before any other page of the file.
    for (OggMuxStream &o : ogg->streams) {
        packet_in(&o, o.headers[0], 0, true, false);
        if (o.kind == OGG_FLAC && s->pb->seekable) {
            ogg_page page;
            if (ogg_stream_flush(&o.os, &page)) {
                o.first_page_pos = tqio_tell(s->pb);
                o.first_page.assign(reinterpret_cast<const char *>(page.header), (size_t)page.header_len);
                o.first_page.append(reinterpret_cast<const char *>(page.body), (size_t)page.body_len);
                o.first_header_len = (size_t)page.header_len;
                tqio_write(s->pb, reinterpret_cast<const uint8_t *>(o.first_page.data()), (int)o.first_page.size());
            }
        }
        write_pages(s, &o, true);
    }
    for (OggMuxStream &o : ogg->streams) {
        for (size_t i = 1; i < o.headers.size(); i++)
            packet_in(&o, o.headers[i], 0, false, false);
        write_pages(s, &o, true);
    }
    return s->pb->error < 0 ? s->pb->error : 0;
}

// The samples a packet decodes to, from its own bytes: an Opus packet's table of contents,
// a Vorbis packet's block size and the one before (0 for the first, which only primes the
// overlap), a FLAC frame's header. -1 when the packet does not say.
int64_t coded_samples(OggMuxStream *o, const TQPacket *pkt)
{
    int n = -1;
    switch (o->kind) {
    case OGG_OPUS: n = tqcodec_opus_packet_samples(pkt->data, (size_t)pkt->size); break;
    case OGG_VORBIS:
        if (o->vorbis_ready)
            n = tqcodec_vorbis_packet_samples(&o->vorbis, pkt->data, (size_t)pkt->size);
        break;
    case OGG_FLAC: n = flac_frame_samples(pkt->data, (size_t)pkt->size); break;
    default: break;
    }
    if (o->kind == OGG_VORBIS)
        return n >= 0 ? n : -1;
    return n > 0 ? n : -1;
}

// Samples pkt plays, in the stream's time base (48 kHz for Opus, the sample rate otherwise).
// The packet's own count is taken over its duration, which a container counting whole
// milliseconds rounds; end padding marked on the packet is not played. -1 when neither the
// packet nor its duration says. *short_by gets how
// much less its duration says without marking padding: an end trim if it is the last packet
// and the durations before agreed with the samples. A FLAC frame is as long as it says.
int64_t played_samples(OggMuxStream *o, const TQPacket *pkt, int64_t *short_by)
{
    *short_by = 0;
    o->held_mismatch = false;
    const int64_t n = coded_samples(o, pkt);
    if (n < 0)
        return pkt->duration > 0 ? pkt->duration : -1;
    if (const uint32_t padding = mux_packet_padding(pkt))
        return std::max<int64_t>(n - padding, 0);
    o->held_mismatch = pkt->duration > 0 && pkt->duration != n;
    if (o->kind != OGG_FLAC && pkt->duration > 0)
        *short_by = std::max<int64_t>(n - pkt->duration, 0);
    return n;
}

// The granule position after pkt: the samples decoded up to its end, counted from the
// stream's first packet (whatever its timestamp: Opus streams start before zero by their
// pre-skip, or at zero after a transcoder moved them), or for Theora the last key frame and
// the pictures since.
int64_t granule_of(TQFormatContext *s, OggMuxStream *o, const TQPacket *pkt)
{
    TQStream *st = s->streams[pkt->stream_index];
    int64_t pts = pkt->pts != NO_TIMESTAMP ? pkt->pts : pkt->dts;
    if (o->kind == OGG_THEORA) {
        TQRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->codecpar->framerate;
        // Without a rate the time base is taken to count pictures.
        int64_t frame = rate.num > 0 && rate.den > 0 ? tq_rescale_q(pts, st->time_base, TQRational{rate.den, rate.num})
                                                     : pts;
        if (pkt->flags & TQ_PKT_FLAG_KEY)
            o->last_key = frame + 1;
        int64_t key = std::min(o->last_key, frame + 1);
        return key << o->theora_shift | (frame + 1 - key);
    }
    if (o->first_pts == NO_TIMESTAMP)
        o->first_pts = o->samples = pts;
    // Audio granules count samples: the packets' durations add up exactly where timestamps
    // rescaled from another time base may be a sample off, and the last packet's duration
    // ends where its input did.
    o->held_short = 0;
    const int64_t played = played_samples(o, pkt, &o->held_short);
    o->samples = played >= 0 ? o->samples + played : std::max(o->samples, pts);
    return o->samples - o->first_pts;
}

int ogg_write_packet(TQFormatContext *s, TQPacket *pkt)
{
    OggMux *ogg = state(s);
    if (pkt->stream_index < 0 || (size_t)pkt->stream_index >= ogg->streams.size())
        return TQERROR(EINVAL);
    OggMuxStream *o = &ogg->streams[pkt->stream_index];
    if (o->kind == OGG_FLAC)
        flac_final_info_add(&o->flac, pkt);
    if (o->have_held) {
        // The held packet was not the last, so a duration of it that disagreed with its
        // samples was rounded, and the last packet's duration is no trim either.
        o->durations_rounded = o->durations_rounded || o->held_mismatch;
        packet_in(o, o->held, o->held_granule, false, false);
        int64_t now = tq_rescale_q(pkt->dts != NO_TIMESTAMP ? pkt->dts : pkt->pts,
                                   s->streams[pkt->stream_index]->time_base, TQ_TIME_BASE_Q);
        if (o->page_start_us == NO_TIMESTAMP)
            o->page_start_us = now;
        bool full = now - o->page_start_us >= kPageUs;
        write_pages(s, o, full);
        if (full)
            o->page_start_us = NO_TIMESTAMP;
    }
    o->held.assign(reinterpret_cast<const char *>(pkt->data), (size_t)pkt->size);
    o->held_granule = granule_of(s, o, pkt);
    o->have_held = true;
    return s->pb->error < 0 ? s->pb->error : 0;
}

// The FLAC mapping's first packet holds STREAMINFO after 17 bytes; the page keeps its size,
// so only its checksum changes.
void rewrite_flac_first_page(TQFormatContext *s, OggMuxStream *o)
{
    constexpr size_t kInfoAt = 17;
    if (o->first_page_pos < 0 || o->first_page.size() < o->first_header_len + kInfoAt + 34)
        return;
    flac_final_info_finish(&o->flac);
    std::memcpy(&o->first_page[o->first_header_len + kInfoAt], o->flac.info, 34);
    ogg_page page{};
    page.header = reinterpret_cast<unsigned char *>(&o->first_page[0]);
    page.header_len = (long)o->first_header_len;
    page.body = page.header + o->first_header_len;
    page.body_len = (long)(o->first_page.size() - o->first_header_len);
    ogg_page_checksum_set(&page);
    int64_t end = tqio_tell(s->pb);
    tqio_seek(s->pb, o->first_page_pos, SEEK_SET);
    tqio_write(s->pb, page.header, (int)o->first_page.size());
    tqio_seek(s->pb, end, SEEK_SET);
}

int ogg_write_trailer(TQFormatContext *s)
{
    OggMux *ogg = state(s);
    for (OggMuxStream &o : ogg->streams) {
        if (o.have_held)
            packet_in(&o, o.held, o.held_granule - (o.durations_rounded ? 0 : o.held_short), false, true);
        else
            packet_in(&o, std::string(), 0, false, true);  // an empty stream still ends
        o.have_held = false;
        write_pages(s, &o, true);
    }
    for (OggMuxStream &o : ogg->streams)
        rewrite_flac_first_page(s, &o);
    tqio_flush(s->pb);
    return s->pb->error < 0 ? s->pb->error : 0;
}

void ogg_deinit(TQFormatContext *s)
{
    OggMuxContext *ctx = static_cast<OggMuxContext *>(s->priv_data);
    if (ctx) {
        delete ctx->ogg;
        ctx->ogg = nullptr;
    }
}

} // namespace

extern const TQOutputFormat tq_ogg_muxer = {
    "ogg", "Ogg", "application/ogg", "ogg,ogv", TQ_CODEC_ID_VORBIS, TQ_CODEC_ID_THEORA, TQ_CODEC_ID_NONE,
    TQ_CODEC_ID_NONE, TQFMT_TS_NONSTRICT | TQFMT_TS_NEGATIVE, nullptr, nullptr, sizeof(OggMuxContext),
    ogg_query_codec, ogg_init, ogg_write_header, ogg_write_packet, ogg_write_trailer, ogg_deinit,
};

extern const TQOutputFormat tq_opus_muxer = {
    "opus", "Ogg Opus", "audio/ogg", "opus", TQ_CODEC_ID_OPUS, TQ_CODEC_ID_NONE, TQ_CODEC_ID_NONE, TQ_CODEC_ID_NONE,
    TQFMT_TS_NONSTRICT | TQFMT_TS_NEGATIVE, nullptr, nullptr, sizeof(OggMuxContext), ogg_query_codec, ogg_init,
    ogg_write_header, ogg_write_packet, ogg_write_trailer, ogg_deinit,
};

extern const TQOutputFormat tq_oga_muxer = {
    "oga", "Ogg Audio", "audio/ogg", "oga", TQ_CODEC_ID_FLAC, TQ_CODEC_ID_NONE, TQ_CODEC_ID_NONE, TQ_CODEC_ID_NONE,
    TQFMT_TS_NONSTRICT | TQFMT_TS_NEGATIVE, nullptr, nullptr, sizeof(OggMuxContext), ogg_query_codec, ogg_init,
    ogg_write_header, ogg_write_packet, ogg_write_trailer, ogg_deinit,
};
