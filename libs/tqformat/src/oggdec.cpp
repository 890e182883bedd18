// Ogg demuxer: pages through libogg's sync and stream layers, streams identified by their
// first packet, packets timed from the granule positions of their pages, chained files
// continuing their streams, seeking through an index of the pages.
#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "ogg.h"
#include "tqutil/coded_records.h"
#include "tqutil/error.h"
#include "tqutil/mathematics.h"
#include "tqutil/mem.h"

namespace {

constexpr int kReadSize = 4096;
constexpr int kMaxStreams = 64;
constexpr int64_t kMaxHeaderBytes = 64 << 20;  // reading the headers gives up after this much
constexpr int64_t kTailScan = 256 * 1024;       // the end of the file searched for the last granules
constexpr int64_t kAudioPrerollUs = 80000;  // decoders need this much audio before the target

struct OggPageEntry {
    int64_t pos;
    uint32_t serial;
    int64_t granule;
    bool continued;  // the page starts with the rest of a packet from the page before
};

struct OggDemux {
    ogg_sync_state sync{};
    int64_t sync_pos = 0;        // file position of the next byte libogg has not handed out
    std::vector<OggStream> streams;
    PacketList queue;
    int64_t page_pos = 0;        // of the page being handled
    std::vector<OggPageEntry> index;
    bool indexed = false;
    bool gave_packet = false;    // a data packet has been returned since the headers
    ~OggDemux()
    {
        for (OggStream &o : streams)
            if (o.os_ready)
                ogg_stream_clear(&o.os);
        ogg_sync_clear(&sync);
        packet_list_free(&queue);
    }
};

struct OggDemuxContext {
    const TQClass *tq_class;
    OggDemux *ogg;
};

OggDemux *state(TQFormatContext *s) { return static_cast<OggDemuxContext *>(s->priv_data)->ogg; }

int ogg_probe(const TQProbeData *p)
{
    if (p->buf_size >= 27 && !std::memcmp(p->buf, "OggS", 4) && p->buf[4] == 0 && (p->buf[5] & 0x02))
        return TQPROBE_SCORE_MAX;
    return 0;
}

// The next page, reading more input as needed. 1, ERRTAG_EOF, or an error.
int next_page(TQFormatContext *s, OggDemux *ogg, ogg_page *page)
{
    for (;;) {
        long r = ogg_sync_pageseek(&ogg->sync, page);
        if (r > 0) {
            ogg->page_pos = ogg->sync_pos;
            ogg->sync_pos += r;
            return 1;
        }
        if (r < 0) {
            ogg->sync_pos += -r;  // bytes skipped while searching for a page
            continue;
        }
        char *buf = ogg_sync_buffer(&ogg->sync, kReadSize);
        if (!buf)
            return TQERROR(ENOMEM);
        int n = tqio_read_partial(s->pb, reinterpret_cast<uint8_t *>(buf), kReadSize);
        if (n <= 0)
            return n == 0 || n == ERRTAG_EOF ? ERRTAG_EOF : n;
        ogg_sync_wrote(&ogg->sync, n);
    }
}

OggStream *find_stream(OggDemux *ogg, uint32_t serial)
{
    for (OggStream &o : ogg->streams)
        if (o.serial == serial && o.os_ready)
            return &o;
    return nullptr;
}

// A stream of an earlier link that ended and has the same codec: a chained file carries on
// in it rather than adding a stream for every link.
OggStream *reusable_stream(TQFormatContext *s, OggDemux *ogg, const ogg_packet *p)
{
    for (OggStream &o : ogg->streams) {
        if (!o.ended)
            continue;
        OggStream probe;
        TQStream scratch{};
        TQCodecParameters *par = tqcodec_parameters_alloc();
        if (!par)
            return nullptr;
        scratch.codecpar = par;
        int saved = tq_log_get_level();
        tq_log_set_level(LOG_LEVEL_QUIET);
        bool same = ogg_identify(s, &probe, &scratch, p) == 0 && probe.kind == o.kind &&
                    par->codec_id == s->streams[o.stream_index]->codecpar->codec_id;
        tq_log_set_level(saved);
        tqcodec_parameters_free(&par);
        tq_dict_free(&scratch.metadata);
        if (same)
            return &o;
    }
    return nullptr;
}

int start_stream(TQFormatContext *s, OggDemux *ogg, ogg_page *page)
{
    uint32_t serial = (uint32_t)ogg_page_serialno(page);
    ogg_stream_state tmp;
    ogg_stream_init(&tmp, (int)serial);
    ogg_stream_pagein(&tmp, page);
    ogg_packet p;
    if (ogg_stream_packetpeek(&tmp, &p) != 1) {
        ogg_stream_clear(&tmp);
        tq_log(s, LOG_LEVEL_ERROR, "Ogg stream %u starts without a complete packet\n", serial);
        return ERRTAG_INVALID_DATA;
    }
    OggStream *o = reusable_stream(s, ogg, &p);
    TQStream *st;
    if (o) {
        // The chained link continues where the stream ended.
        TQStream *old = s->streams[o->stream_index];
        int64_t end = o->next_ts == NO_TIMESTAMP ? 0 : o->next_ts;
        int64_t offset = o->chain_offset + end - (o->kind == OGG_OPUS ? o->preskip : 0);
        ogg_stream_clear(&o->os);
        int index = o->stream_index;
        *o = OggStream();
        o->stream_index = index;
        o->chain_offset = offset;
        o->new_extradata = true;
        st = old;
        tq_dict_free(&st->metadata);
        st->event_flags |= TQSTREAM_EVENT_FLAG_METADATA_UPDATED;
    } else {
        if (ogg->streams.size() >= (size_t)kMaxStreams) {
            ogg_stream_clear(&tmp);
            return ERRTAG_INVALID_DATA;
        }
        st = tqformat_new_stream(s, nullptr);
        if (!st) {
            ogg_stream_clear(&tmp);
            return TQERROR(ENOMEM);
        }
        st->id = (int)serial;
        ogg->streams.emplace_back();
        o = &ogg->streams.back();
        o->stream_index = st->index;
    }
    o->serial = serial;
    o->os = tmp;
    o->os_ready = true;
    ogg_stream_packetout(&o->os, &p);
    return ogg_identify(s, o, st, &p);
}

// Times the data packets that complete on a page from its granule position and queues them.
int queue_page_packets(TQFormatContext *s, OggDemux *ogg, OggStream *o, std::vector<ogg_packet> &pkts,
                       std::vector<std::string> &data, int64_t granule, bool eos)
{
    TQStream *st = s->streams[o->stream_index];
    if (pkts.empty())
        return 0;  // header pages and pages that only continue a packet time nothing
    std::vector<int64_t> dur(pkts.size());
    int64_t total = 0;
    for (size_t i = 0; i < pkts.size(); i++)
        total += dur[i] = ogg_packet_duration(o, &pkts[i]);
    int64_t end = granule >= 0 ? ogg_granule_to_ts(o, granule) : NO_TIMESTAMP;
    int64_t ts = o->next_ts;
    // The first page's granule tells where the stream starts, except on a page that is also
    // the last one: that stream starts at zero and its end is trimmed.
    if (ts == NO_TIMESTAMP && end != NO_TIMESTAMP)
        ts = eos && end < total ? 0 : end - total;
    // The last page may end before its packets do: the samples past it are padding.
    int64_t trim = eos && end != NO_TIMESTAMP && ts != NO_TIMESTAMP && ts + total > end ? ts + total - end : 0;
    for (size_t i = 0; i < pkts.size(); i++) {
        if (o->need_key) {
            if (!ogg_packet_is_key(o, &pkts[i])) {
                if (ts != NO_TIMESTAMP)
                    ts += dur[i];
                continue;
            }
            o->need_key = false;
        }
        TQPacket pkt;
        std::memset(&pkt, 0, sizeof pkt);
        tq_packet_init_props(&pkt);
        int ret = tq_new_packet(&pkt, (int)data[i].size());
        if (ret < 0)
            return ret;
        std::memcpy(pkt.data, data[i].data(), data[i].size());
        pkt.stream_index = o->stream_index;
        pkt.pos = ogg->page_pos;
        pkt.flags = ogg_packet_is_key(o, &pkts[i]) ? TQ_PKT_FLAG_KEY : 0;
        if (ts != NO_TIMESTAMP) {
            // Timestamps are presentation times: Opus pre-skip samples come before zero (the
            // decoder drops them itself), so that a seek lands where it was asked to.
            pkt.pts = pkt.dts = ts + o->chain_offset - (o->kind == OGG_OPUS ? o->preskip : 0);
            pkt.duration = dur[i];
        }
        // The first packet of an Opus link names its pre-skip; the last one of a trimmed end
        // the samples past the end.
        uint32_t skip_start = o->kind == OGG_OPUS && ts == 0 ? (uint32_t)o->preskip : 0;
        uint32_t skip_end = i + 1 == pkts.size() && trim > 0 && trim <= dur[i] ? (uint32_t)trim : 0;
        if (skip_start || skip_end) {
            (void)tq_packet_set_skip_samples(&pkt, skip_start, skip_end);
            pkt.duration = dur[i] - skip_end;
        }
        if (o->new_extradata && st->codecpar->extradata_size > 0) {
            uint8_t *x = tq_packet_new_side_data(&pkt, TQ_PKT_DATA_NEW_EXTRADATA, (size_t)st->codecpar->extradata_size);
            if (x)
                std::memcpy(x, st->codecpar->extradata, (size_t)st->codecpar->extradata_size);
            o->new_extradata = false;
        }
        if (ts != NO_TIMESTAMP)
            ts += dur[i];
        if ((ret = packet_list_put(&ogg->queue, &pkt)) < 0) {
            tq_packet_unref(&pkt);
            return ret;
        }
    }
    if (ts != NO_TIMESTAMP)
        o->next_ts = ts;
    // The granule position is authoritative when the packets' own durations fall short, and
    // at the end of a stream, where a chained link carries on from it.
    if (end != NO_TIMESTAMP && (eos || o->next_ts == NO_TIMESTAMP || o->next_ts < end))
        o->next_ts = end;
    return 0;
}

// Feeds one page to its stream: header packets are read, data packets timed and queued.
int handle_page(TQFormatContext *s, OggDemux *ogg, ogg_page *page)
{
    uint32_t serial = (uint32_t)ogg_page_serialno(page);
    OggStream *o = find_stream(ogg, serial);
    // A chained link may reuse the serial number of the stream that just ended.
    if (ogg_page_bos(page) && (!o || o->ended)) {
        int ret = start_stream(s, ogg, page);
        if (ret < 0)
            return ret;
        return 0;
    }
    if (!o)
        return 0;  // a page of a stream whose start was never seen
    if (ogg_stream_pagein(&o->os, page) < 0)
        return 0;
    TQStream *st = s->streams[o->stream_index];
    std::vector<ogg_packet> pkts;
    std::vector<std::string> data;
    ogg_packet p;
    int r;
    while ((r = ogg_stream_packetout(&o->os, &p)) != 0) {
        if (r < 0)
            continue;  // a gap: libogg resynchronises on the next packet
        // FLAC metadata blocks never start with the frame sync byte, and some writers count
        // them wrongly, so the bytes decide.
        bool flac = o->kind == OGG_FLAC;
        bool header = flac ? p.bytes > 0 && p.packet[0] != 0xFF && o->headers_left != 0 : o->headers_left > 0;
        if (header) {
            int ret = ogg_read_header_packet(s, o, st, &p);
            if (ret < 0)
                return ret;
            if (o->headers_left > 0)
                o->headers_left--;
            continue;
        }
        if (flac)
            o->headers_left = 0;
        if (o->kind == OGG_UNKNOWN || !p.bytes)
            continue;
        pkts.push_back(p);
        data.emplace_back(reinterpret_cast<const char *>(p.packet), (size_t)p.bytes);
        pkts.back().packet = reinterpret_cast<unsigned char *>(data.back().data());
    }
    // The copies may have moved while growing; point the packets at their final place.
    for (size_t i = 0; i < pkts.size(); i++)
        pkts[i].packet = reinterpret_cast<unsigned char *>(data[i].data());
    bool eos = ogg_page_eos(page);
    int ret = queue_page_packets(s, ogg, o, pkts, data, ogg_page_granulepos(page), eos);
    if (eos)
        o->ended = true;
    return ret;
}

bool headers_complete(const OggDemux *ogg)
{
    if (ogg->streams.empty())
        return false;
    for (const OggStream &o : ogg->streams)
        if (o.headers_left > 0)
            return false;
    return true;
}

// The last granule position of each stream near the end of the file gives the durations.
void read_durations(TQFormatContext *s, OggDemux *ogg)
{
    TQIOContext *pb = s->pb;
    int64_t size = tqio_size(pb);
    if (!pb->seekable || size <= 0)
        return;
    int64_t start = std::max<int64_t>(0, size - kTailScan);
    std::vector<uint8_t> tail((size_t)(size - start));
    int64_t here = tqio_tell(pb);
    if (tqio_seek(pb, start, SEEK_SET) < 0 || tqio_read(pb, tail.data(), (int)tail.size()) != (int)tail.size()) {
        tqio_seek(pb, here, SEEK_SET);
        return;
    }
    tqio_seek(pb, here, SEEK_SET);
    for (size_t at = 0; at + 27 <= tail.size(); at++) {
        const uint8_t *h = tail.data() + at;
        if (std::memcmp(h, "OggS", 4) || h[4])
            continue;
        int64_t granule = 0;
        for (int i = 7; i >= 0; i--)
            granule = granule << 8 | h[6 + i];
        uint32_t serial = h[14] | h[15] << 8 | h[16] << 16 | (uint32_t)h[17] << 24;
        OggStream *o = find_stream(ogg, serial);
        if (!o || granule < 0)
            continue;
        TQStream *st = s->streams[o->stream_index];
        int64_t end = ogg_granule_to_ts(o, granule) - (o->kind == OGG_OPUS ? o->preskip : 0);
        if (end > 0)
            st->duration = end;
    }
    int64_t longest = 0;
    for (unsigned i = 0; i < s->nb_streams; i++) {
        TQStream *st = s->streams[i];
        if (st->duration > 0)
            longest = std::max(longest, tq_rescale_q(st->duration, st->time_base, TQ_TIME_BASE_Q));
    }
    if (longest > 0) {
        s->duration = longest;
        s->bit_rate = tq_rescale(size * 8, MICROSECONDS_PER_SECOND, longest);
    }
}

int ogg_read_header(TQFormatContext *s)
{
    OggDemuxContext *ctx = static_cast<OggDemuxContext *>(s->priv_data);
    ctx->ogg = new (std::nothrow) OggDemux;
    if (!ctx->ogg)
        return TQERROR(ENOMEM);
    OggDemux *ogg = ctx->ogg;
    ogg_sync_init(&ogg->sync);
    ogg->sync_pos = tqio_tell(s->pb);
    ogg_page page;
    while (!headers_complete(ogg)) {
        int ret = next_page(s, ogg, &page);
        if (ret < 0 || ogg->sync_pos > kMaxHeaderBytes) {
            tq_log(s, LOG_LEVEL_ERROR, ogg->streams.empty() ? "No Ogg stream found\n"
                                                            : "The Ogg stream headers are incomplete\n");
            return ERRTAG_INVALID_DATA;
        }
        if ((ret = handle_page(s, ogg, &page)) < 0)
            return ret;
    }
    s->ctx_flags |= TQFMTCTX_NOHEADER;  // a chained link may bring new streams
    for (OggStream &o : ogg->streams)
        s->streams[o.stream_index]->start_time = 0;  // after the Opus pre-skip
    read_durations(s, ogg);
    return 0;
}

// A file cut right after its headers has streams but nothing in them; without a word the
// reader would only see an empty output.
void warn_headers_only(TQFormatContext *s)
{
    bool audio = false;
    for (unsigned i = 0; i < s->nb_streams; i++)
        audio = audio || s->streams[i]->codecpar->codec_type == TQMEDIA_TYPE_AUDIO;
    tq_log(s, LOG_LEVEL_WARNING, "The input ends before its first %s page: it holds only the stream headers\n",
           audio ? "audio" : "data");
}

int ogg_read_packet(TQFormatContext *s, TQPacket *pkt)
{
    OggDemux *ogg = state(s);
    ogg_page page;
    while (packet_list_get(&ogg->queue, pkt) < 0) {
        int ret = next_page(s, ogg, &page);
        if (ret == ERRTAG_EOF && !ogg->gave_packet) {
            warn_headers_only(s);
            ogg->gave_packet = true;  // said once
        }
        if (ret < 0)
            return ret;
        if ((ret = handle_page(s, ogg, &page)) < 0)
            return ret;
    }
    ogg->gave_packet = true;
    return 0;
}

// Lists every page (position, stream, granule) by walking the page headers.
void build_index(TQFormatContext *s, OggDemux *ogg)
{
    TQIOContext *pb = s->pb;
    ogg->indexed = true;
    if (tqio_seek(pb, 0, SEEK_SET) < 0)
        return;
    uint8_t h[27 + 255];
    for (;;) {
        int64_t pos = tqio_tell(pb);
        if (tqio_read(pb, h, 27) != 27)
            break;
        if (std::memcmp(h, "OggS", 4)) {
            // Damage: look for the next capture pattern one byte on.
            if (tqio_seek(pb, pos + 1, SEEK_SET) < 0)
                break;
            continue;
        }
        int nseg = h[26];
        if (tqio_read(pb, h + 27, nseg) != nseg)
            break;
        int64_t body = 0;
        for (int i = 0; i < nseg; i++)
            body += h[27 + i];
        int64_t granule = 0;
        for (int i = 7; i >= 0; i--)
            granule = granule << 8 | h[6 + i];
        uint32_t serial = h[14] | h[15] << 8 | h[16] << 16 | (uint32_t)h[17] << 24;
        ogg->index.push_back({pos, serial, granule, (h[5] & 0x01) != 0});
        if (tqio_seek(pb, pos + 27 + nseg + body, SEEK_SET) < 0)
            break;
    }
}

// The position to read from so that stream o delivers its packet at ts (its time base):
// the first page that ends after ts, or the one before it when that page starts with the
// rest of a packet (pictures: the same, for the key frame they depend on).
int64_t seek_position(const OggDemux *ogg, const OggStream &o, int64_t ts)
{
    if (o.kind == OGG_THEORA) {
        // Granules name the key frame each page's last picture depends on; the latest one at
        // or before the target is the one to start from (numbered from 1 since 3.2.1).
        int64_t key = 0;
        for (const OggPageEntry &e : ogg->index) {
            if (e.serial != o.serial || e.granule < 0)
                continue;
            int64_t k = (e.granule >> o.theora_shift) - (o.theora_vrev >= 1 ? 1 : 0);
            if (k <= ts)
                key = std::max(key, k);
        }
        ts = key;
    }
    int64_t before = 0;  // the last page of the stream ending at or before ts
    for (const OggPageEntry &e : ogg->index) {
        if (e.serial != o.serial)
            continue;
        if (e.granule >= 0 && ogg_granule_to_ts(&o, e.granule) <= ts) {
            before = e.pos;
            continue;
        }
        if (e.granule >= 0 || e.continued)
            return e.continued ? before : e.pos;
    }
    return before;
}

int ogg_read_seek(TQFormatContext *s, int stream_index, int64_t min_ts, int64_t ts, int64_t max_ts, int flags)
{
    OggDemux *ogg = state(s);
    (void)min_ts, (void)max_ts, (void)flags;
    if (!s->pb->seekable)
        return TQERROR(ENOSYS);
    if (!ogg->indexed)
        build_index(s, ogg);
    int64_t us = stream_index >= 0 && (unsigned)stream_index < s->nb_streams
                     ? tq_rescale_q(ts, s->streams[stream_index]->time_base, TQ_TIME_BASE_Q)
                     : ts;
    int64_t pos = INT64_MAX;
    for (OggStream &o : ogg->streams) {
        TQStream *st = s->streams[o.stream_index];
        if (o.kind == OGG_UNKNOWN || o.chain_offset)
            continue;
        int64_t want = us - (st->codecpar->codec_type == TQMEDIA_TYPE_AUDIO ? kAudioPrerollUs : 0);
        int64_t t = tq_rescale_q(std::max<int64_t>(want, 0), TQ_TIME_BASE_Q, st->time_base);
        if (o.kind == OGG_OPUS)
            t += o.preskip;  // granules count the pre-skip samples too
        pos = std::min(pos, seek_position(ogg, o, t));
    }
    if (pos == INT64_MAX)
        pos = 0;
    if (tqio_seek(s->pb, pos, SEEK_SET) < 0)
        return ERRTAG_INVALID_DATA;
    ogg_sync_reset(&ogg->sync);
    ogg->sync_pos = pos;
    packet_list_free(&ogg->queue);
    for (OggStream &o : ogg->streams) {
        if (o.os_ready)
            ogg_stream_reset(&o.os);
        o.next_ts = NO_TIMESTAMP;
        o.ended = false;
        o.need_key = o.kind == OGG_THEORA;
        if (o.vorbis_ready)
            tqcodec_vorbis_parser_reset(&o.vorbis);
    }
    return 0;
}

int ogg_read_close(TQFormatContext *s)
{
    OggDemuxContext *ctx = static_cast<OggDemuxContext *>(s->priv_data);
    if (ctx) {
        delete ctx->ogg;
        ctx->ogg = nullptr;
    }
    return 0;
}

} // namespace

extern const TQInputFormat tq_ogg_demuxer = {
    "ogg", "Ogg", TQFMT_GENERIC_INDEX | TQFMT_TS_DISCONT | TQFMT_NOBINSEARCH, "ogg,oga,ogv,opus,spx",
    nullptr, nullptr, "application/ogg,audio/ogg,video/ogg,audio/opus", TQ_CODEC_ID_NONE, sizeof(OggDemuxContext),
    ogg_probe, ogg_read_header, ogg_read_packet, ogg_read_close, ogg_read_seek, nullptr, nullptr,
};
