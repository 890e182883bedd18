// Matroska and WebM demuxer: header, clusters and blocks (with lacing), seeking by cues or
// by a scan of the clusters when there are none.
#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <new>

#include "matroska_dec.h"
#include "tqutil/coded_records.h"
#include "tqutil/error.h"
#include "tqutil/mathematics.h"
#include "tqutil/mem.h"

namespace {

constexpr uint64_t kMaxHeaderElement = 64u << 20;  // Info, Tracks, Tags, Cues, ...
constexpr uint64_t kMaxAttachments = 512u << 20;
constexpr uint64_t kMaxBlock = 256u << 20;
constexpr int64_t kMaxResync = 16 << 20;          // bytes searched for a cluster after damage
constexpr int kMaxLaces = 256;

bool is_level1(uint32_t id)
{
    switch (id) {
    case MKV_ID_CLUSTER:
    case MKV_ID_CUES:
    case MKV_ID_TAGS:
    case MKV_ID_CHAPTERS:
    case MKV_ID_ATTACHMENTS:
    case MKV_ID_SEEKHEAD:
    case MKV_ID_INFO:
    case MKV_ID_TRACKS:
    case MKV_ID_SEGMENT:
    case EBML_ID_HEADER: return true;
    default: return false;
    }
}

MkvDemux *state(TQFormatContext *s) { return static_cast<MatroskaDemuxContext *>(s->priv_data)->mkv; }

int matroska_probe(const TQProbeData *p)
{
    if (p->buf_size < 8 || p->buf[0] != 0x1A || p->buf[1] != 0x45 || p->buf[2] != 0xDF || p->buf[3] != 0xA3)
        return 0;
    uint64_t size;
    int len;
    if (ebml_parse_varint(p->buf + 4, (size_t)p->buf_size - 4, 8, &size, &len) < 0)
        return 0;
    size_t end = size == EBML_UNKNOWN_SIZE || size > (uint64_t)p->buf_size ? (size_t)p->buf_size : 4 + len + size;
    for (const char *doctype : {"matroska", "webm"}) {
        size_t n = std::strlen(doctype);
        for (size_t i = 4 + len; i + n <= end; i++)
            if (!std::memcmp(p->buf + i, doctype, n))
                return TQPROBE_SCORE_MAX;
    }
    // EBML of a document type that is not ours: perhaps a relative, never certain.
    return TQPROBE_SCORE_EXTENSION;
}

int read_ebml_header(TQFormatContext *s)
{
    EbmlHeader h;
    std::vector<uint8_t> body;
    if (ebml_read_header(s->pb, -1, &h) < 0 || h.id != EBML_ID_HEADER ||
        ebml_read_body(s->pb, h.size, 4096, &body) < 0) {
        tq_log(s, LOG_LEVEL_ERROR, "No EBML header\n");
        return ERRTAG_INVALID_DATA;
    }
    std::string doctype = "matroska";
    uint64_t read_version = 1, max_id = 4, max_size = 8, doc_read_version = 1;
    EbmlReader r = ebml_reader(body.data(), body.size());
    EbmlElement e;
    int ret;
    while ((ret = ebml_next(&r, &e)) > 0) {
        switch (e.id) {
        case EBML_ID_DOCTYPE: doctype = ebml_get_string(e); break;
        case EBML_ID_READVERSION: ebml_get_uint(e, &read_version); break;
        case EBML_ID_MAXIDLENGTH: ebml_get_uint(e, &max_id); break;
        case EBML_ID_MAXSIZELENGTH: ebml_get_uint(e, &max_size); break;
        case EBML_ID_DOCTYPEREADVERSION: ebml_get_uint(e, &doc_read_version); break;
        default: break;
        }
    }
    if (ret < 0 || read_version > 1 || max_id > 4 || max_size > 8) {
        tq_log(s, LOG_LEVEL_ERROR, "Unsupported EBML header\n");
        return ERRTAG_INVALID_DATA;
    }
    if (doctype != "matroska" && doctype != "webm") {
        tq_log(s, LOG_LEVEL_ERROR, "Unknown EBML document type \"%s\"\n", doctype.c_str());
        return ERRTAG_INVALID_DATA;
    }
    if (doc_read_version > 4)
        tq_log(s, LOG_LEVEL_WARNING, "Document read version %" PRIu64 " is newer than this reader\n",
               doc_read_version);
    return 0;
}

int find_segment(TQFormatContext *s, MkvDemux *mkv)
{
    int64_t file_size = tqio_size(s->pb);
    mkv->file_size = file_size > 0 ? file_size : -1;
    for (int i = 0; i < 64; i++) {
        EbmlHeader h;
        if (ebml_read_header(s->pb, -1, &h) < 0)
            break;
        if (h.id == MKV_ID_SEGMENT) {
            mkv->segment_start = h.data_pos;
            mkv->segment_end = h.size == EBML_UNKNOWN_SIZE ? -1 : h.data_pos + (int64_t)h.size;
            if (file_size > 0 && (mkv->segment_end < 0 || mkv->segment_end > file_size)) {
                if (mkv->segment_end > file_size)
                    tq_log(s, LOG_LEVEL_WARNING, "The file is shorter than its segment; it may be cut\n");
                mkv->segment_end = file_size;
            }
            return 0;
        }
        if (h.size == EBML_UNKNOWN_SIZE || tqio_seek(s->pb, h.data_pos + (int64_t)h.size, SEEK_SET) < 0)
            break;
    }
    tq_log(s, LOG_LEVEL_ERROR, "No Matroska segment\n");
    return ERRTAG_INVALID_DATA;
}

bool already_parsed(const MkvDemux *mkv, uint32_t id)
{
    return std::find(mkv->parsed.begin(), mkv->parsed.end(), id) != mkv->parsed.end();
}

// Reads the header of a child of an element that ends at parent_end. A body that runs past
// parent_end is damage, unless the file stops first: then the file was cut inside the
// element (or inside the header itself), and *cut is set with the header's error kept; the
// caller decides what of a cut element can still be used.
int read_child_header(TQIOContext *pb, const MkvDemux *mkv, int64_t parent_end, EbmlHeader *h, bool *cut)
{
    *cut = false;
    h->size = 0;
    h->data_pos = -1;
    int ret = ebml_read_header(pb, parent_end, h);
    if (ret != ERRTAG_INVALID_DATA || mkv->file_size < 0)
        return ret;
    bool header_cut = h->data_pos < 0 && tqio_feof(pb);
    bool body_cut = h->data_pos >= 0 && h->size != EBML_UNKNOWN_SIZE && h->size <= (uint64_t)INT64_MAX &&
                    (int64_t)h->size > mkv->file_size - h->data_pos;
    *cut = header_cut || body_cut;
    return ret;
}

// After a cut: the element's body ends where the file does.
void clamp_to_file(const MkvDemux *mkv, EbmlHeader *h)
{
    h->size = h->data_pos >= 0 && h->data_pos < mkv->file_size ? (uint64_t)(mkv->file_size - h->data_pos) : 0;
}

// Reads and parses one level-1 element whose header was just read. Damage in the optional
// elements costs only them; the Info and Tracks must be sound.
int parse_level1(TQFormatContext *s, MkvDemux *mkv, const EbmlHeader &h)
{
    bool essential = h.id == MKV_ID_INFO || h.id == MKV_ID_TRACKS;
    bool known = essential || h.id == MKV_ID_SEEKHEAD || h.id == MKV_ID_CUES || h.id == MKV_ID_CHAPTERS ||
                 h.id == MKV_ID_ATTACHMENTS || h.id == MKV_ID_TAGS;
    if (h.size == EBML_UNKNOWN_SIZE) {
        tq_log(s, LOG_LEVEL_ERROR, "Level-1 element 0x%X of unknown size\n", h.id);
        return ERRTAG_INVALID_DATA;
    }
    if (!known || (already_parsed(mkv, h.id) && (h.id == MKV_ID_INFO || h.id == MKV_ID_TRACKS)))
        return tqio_seek(s->pb, h.data_pos + (int64_t)h.size, SEEK_SET) < 0 ? ERRTAG_INVALID_DATA : 0;
    std::vector<uint8_t> body;
    int ret = ebml_read_body(s->pb, h.size, h.id == MKV_ID_ATTACHMENTS ? kMaxAttachments : kMaxHeaderElement, &body);
    if (ret >= 0 && ebml_check_crc32(body.data(), body.size()) < 0)
        tq_log(s, LOG_LEVEL_WARNING, "CRC-32 mismatch in element 0x%X\n", h.id);
    if (ret >= 0 && !mkv->streams_created && (h.id == MKV_ID_ATTACHMENTS || h.id == MKV_ID_TAGS)) {
        mkv->deferred.emplace_back(h.id, std::move(body));
        return 0;
    }
    if (ret >= 0) {
        mkv->parsed.push_back(h.id);
        switch (h.id) {
        case MKV_ID_INFO: ret = mkv_parse_info(s, mkv, body.data(), body.size()); break;
        case MKV_ID_TRACKS: ret = mkv_parse_tracks(s, mkv, body.data(), body.size()); break;
        case MKV_ID_SEEKHEAD: ret = mkv_parse_seekhead(mkv, body.data(), body.size()); break;
        case MKV_ID_CUES: ret = mkv_parse_cues(mkv, body.data(), body.size()); break;
        case MKV_ID_CHAPTERS: ret = mkv_parse_chapters(s, mkv, body.data(), body.size()); break;
        case MKV_ID_ATTACHMENTS: ret = mkv_parse_attachments(s, mkv, body.data(), body.size()); break;
        case MKV_ID_TAGS: ret = mkv_parse_tags(s, mkv, body.data(), body.size()); break;
        default: break;
        }
    }
    if (ret == TQERROR(ENOMEM) || (ret < 0 && essential))
        return ret;
    if (ret < 0)
        tq_log(s, LOG_LEVEL_WARNING, "Damaged element 0x%X ignored\n", h.id);
    return 0;
}

// Elements the SeekHead points to beyond the first cluster (Cues, Tags, ... at the end).
int read_indexed_elements(TQFormatContext *s, MkvDemux *mkv)
{
    if (!s->pb->seekable)
        return 0;
    for (size_t i = 0; i < mkv->seeks.size() && i < 64; i++) {
        MkvSeekEntry entry = mkv->seeks[i];
        // Everything before the first cluster was read on the way there.
        bool seen = false;
        for (size_t j = 0; j < i; j++)
            seen = seen || mkv->seeks[j].pos == entry.pos;
        if (entry.id == MKV_ID_CLUSTER || entry.id == MKV_ID_SEEKHEAD || entry.id == MKV_ID_INFO ||
            entry.id == MKV_ID_TRACKS || entry.pos < mkv->first_cluster || seen)
            continue;
        if (tqio_seek(s->pb, entry.pos, SEEK_SET) < 0)
            continue;
        EbmlHeader h;
        if (ebml_read_header(s->pb, mkv->segment_end, &h) < 0 || h.id != entry.id) {
            tq_log(s, LOG_LEVEL_WARNING, "SeekHead entry for 0x%X points to nothing\n", entry.id);
            continue;
        }
        // Tracks found only here would be created after the streams of the tags' targets.
        int ret = parse_level1(s, mkv, h);
        if (ret < 0)
            return ret;
    }
    return 0;
}

int matroska_read_header(TQFormatContext *s)
{
    MatroskaDemuxContext *ctx = static_cast<MatroskaDemuxContext *>(s->priv_data);
    ctx->mkv = new (std::nothrow) MkvDemux;
    if (!ctx->mkv)
        return TQERROR(ENOMEM);
    MkvDemux *mkv = ctx->mkv;
    int ret;
    if ((ret = read_ebml_header(s)) < 0 || (ret = find_segment(s, mkv)) < 0)
        return ret;
    for (;;) {
        EbmlHeader h;
        bool cut;
        ret = read_child_header(s->pb, mkv, mkv->segment_end, &h, &cut);
        if (ret == ERRTAG_EOF)
            break;
        if (ret < 0 && cut && h.data_pos >= 0 && h.id == MKV_ID_CLUSTER) {
            // The blocks the cut left whole are read as the file's end comes.
            mkv->first_cluster = h.pos;
            break;
        }
        if (ret < 0 && cut && already_parsed(mkv, MKV_ID_TRACKS) && !(h.data_pos >= 0 && h.id == MKV_ID_TRACKS)) {
            tq_log(s, LOG_LEVEL_WARNING, "The file ends inside the element at %" PRId64 ", before any cluster\n",
                   h.pos);
            mkv->first_cluster = mkv->file_size;
            break;
        }
        if (ret < 0) {
            if (cut)
                tq_log(s, LOG_LEVEL_ERROR, "The file ends at %" PRId64 ", before its track list is whole\n",
                       mkv->file_size);
            else
                tq_log(s, LOG_LEVEL_ERROR, "Invalid element in the segment\n");
            return ret;
        }
        if (h.id == MKV_ID_CLUSTER) {
            mkv->first_cluster = h.pos;
            break;
        }
        if ((ret = parse_level1(s, mkv, h)) < 0)
            return ret;
    }
    if (mkv->first_cluster < 0)
        mkv->first_cluster = tqio_tell(s->pb);
    if (!already_parsed(mkv, MKV_ID_TRACKS) && s->pb->seekable)
        for (const MkvSeekEntry &e : mkv->seeks)
            if (e.id == MKV_ID_TRACKS && tqio_seek(s->pb, e.pos, SEEK_SET) >= 0) {
                EbmlHeader h;
                if (ebml_read_header(s->pb, mkv->segment_end, &h) >= 0 && h.id == MKV_ID_TRACKS &&
                    (ret = parse_level1(s, mkv, h)) < 0)
                    return ret;
                break;
            }
    if (mkv->tracks.empty()) {
        tq_log(s, LOG_LEVEL_ERROR, "The segment has no tracks\n");
        return ERRTAG_INVALID_DATA;
    }
    if ((ret = mkv_create_streams(s, mkv)) < 0)
        return ret;
    mkv->streams_created = true;
    // Attachments first: tags may name them.
    for (int pass = 0; pass < 2; pass++)
        for (const auto &[id, body] : mkv->deferred) {
            if ((pass == 0) != (id == MKV_ID_ATTACHMENTS))
                continue;
            mkv->parsed.push_back(id);
            ret = id == MKV_ID_ATTACHMENTS ? mkv_parse_attachments(s, mkv, body.data(), body.size())
                                           : mkv_parse_tags(s, mkv, body.data(), body.size());
            if (ret == TQERROR(ENOMEM))
                return ret;
            if (ret < 0)
                tq_log(s, LOG_LEVEL_WARNING, "Damaged element 0x%X ignored\n", id);
        }
    mkv->deferred.clear();
    if ((ret = read_indexed_elements(s, mkv)) < 0)
        return ret;
    if (tqio_seek(s->pb, mkv->first_cluster, SEEK_SET) < 0)
        return ERRTAG_INVALID_DATA;
    std::stable_sort(mkv->index.begin(), mkv->index.end(),
                     [](const MkvIndexEntry &a, const MkvIndexEntry &b) { return a.ts < b.ts; });
    s->internal->data_offset = mkv->first_cluster;
    return 0;
}

// ---- blocks ----

struct Lace {
    size_t offset;
    size_t size;
};

// Splits the laced payload after the header byte that holds the lace count.
int split_laces(const uint8_t *p, size_t size, int lacing, std::vector<Lace> *laces)
{
    laces->clear();
    if (!lacing) {
        laces->push_back(Lace{0, size});
        return 0;
    }
    if (size < 1)
        return ERRTAG_INVALID_DATA;
    int count = p[0] + 1;
    size_t pos = 1;
    std::vector<size_t> sizes;
    size_t total = 0;
    if (lacing == 1) {  // Xiph: sizes as runs of 255 plus a final byte
        for (int i = 0; i < count - 1; i++) {
            size_t n = 0;
            for (;;) {
                if (pos >= size)
                    return ERRTAG_INVALID_DATA;
                uint8_t b = p[pos++];
                n += b;
                if (b != 255)
                    break;
            }
            sizes.push_back(n);
            total += n;
        }
    } else if (lacing == 3) {  // EBML: a size, then signed differences
        uint64_t first;
        int len;
        if (count > 1) {
            if (ebml_parse_varint(p + pos, size - pos, 8, &first, &len) < 0 || first > size)
                return ERRTAG_INVALID_DATA;
            pos += (size_t)len;
            sizes.push_back((size_t)first);
            total = (size_t)first;
            int64_t prev = (int64_t)first;
            for (int i = 1; i < count - 1; i++) {
                int64_t delta;
                if (ebml_parse_svarint(p + pos, size - pos, &delta, &len) < 0)
                    return ERRTAG_INVALID_DATA;
                pos += (size_t)len;
                prev += delta;
                if (prev < 0 || (uint64_t)prev > size)
                    return ERRTAG_INVALID_DATA;
                sizes.push_back((size_t)prev);
                total += (size_t)prev;
            }
        }
    } else {  // fixed: equal parts
        size_t rest = size - pos;
        if (rest % (size_t)count)
            return ERRTAG_INVALID_DATA;
        for (int i = 0; i < count - 1; i++)
            sizes.push_back(rest / (size_t)count);
        total = rest / (size_t)count * (size_t)(count - 1);
    }
    if (total > size - pos)
        return ERRTAG_INVALID_DATA;
    sizes.push_back(size - pos - total);
    for (size_t n : sizes) {
        laces->push_back(Lace{pos, n});
        pos += n;
    }
    return 0;
}

struct BlockInfo {
    const uint8_t *data;
    size_t size;
    int64_t pos;
    bool simple;
    bool has_reference;
    int64_t duration;  // timestamp units, -1 when absent
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> additions;
    int64_t discard_padding = 0;  // nanoseconds of the last frame's end to drop
    // The buffer data lies in, when TQ_INPUT_BUFFER_PADDING_SIZE zeroes follow the block
    // there: its last frame becomes a packet's payload without a copy.
    const TQBufferRef *buf = nullptr;
};

bool video_has_dts_equal_pts(TQCodecID id)
{
    return id == TQ_CODEC_ID_RAWVIDEO || id == TQ_CODEC_ID_MJPEG || id == TQ_CODEC_ID_PNG ||
           id == TQ_CODEC_ID_TQTESTVIDEO || id == TQ_CODEC_ID_TQTESTMULTIVIEW || id == TQ_CODEC_ID_VP8;
}

// Cuts the first line off text (the rest stays); the line without its end.
std::string take_line(std::string *text)
{
    size_t nl = text->find('\n');
    std::string line = text->substr(0, nl);
    text->erase(0, nl == std::string::npos ? text->size() : nl + 1);
    return line;
}

// A WebVTT cue's identifier and settings, which the two mappings keep apart from the text:
// WebM as the first two lines of the frame, Matroska as a block addition holding the
// settings line and the identifier line. They become side data; *frame keeps the text.
// True when the block additions were used up this way.
bool split_webvtt_cue(const MkvTrack &t, const BlockInfo &b, std::vector<uint8_t> *frame, std::string *id,
                      std::string *settings)
{
    if (t.codec_id.rfind("D_WEBVTT/", 0) == 0) {
        std::string text(frame->begin(), frame->end());
        *id = take_line(&text);
        *settings = take_line(&text);
        frame->assign(text.begin(), text.end());
        return false;
    }
    for (const auto &add : b.additions)
        if (add.first == 1) {
            std::string text(add.second.begin(), add.second.end());
            *settings = take_line(&text);
            *id = take_line(&text);
            return true;
        }
    return false;
}

int add_block_additions(TQPacket *pkt, const BlockInfo &b)
{
    for (const auto &add : b.additions) {
        // Layout of the side data: the BlockAddID as a big-endian 64-bit number, then the bytes.
        uint8_t *sd = tq_packet_new_side_data(pkt, TQ_PKT_DATA_MATROSKA_BLOCKADDITIONAL, 8 + add.second.size());
        if (!sd)
            return TQERROR(ENOMEM);
        for (int i = 0; i < 8; i++)
            sd[i] = (uint8_t)(add.first >> (56 - 8 * i));
        if (!add.second.empty())
            std::memcpy(sd + 8, add.second.data(), add.second.size());
    }
    return 0;
}

// Marks the samples that are not played: the codec's delay at the start of the track (on
// its first frame) and the padding at the end of a frame (a DiscardPadding).
int add_sample_skips(TQPacket *pkt, const TQCodecParameters *par, uint64_t delay_ns, int64_t padding_ns)
{
    const int rate = par->sample_rate;
    if (par->codec_type != TQMEDIA_TYPE_AUDIO || rate <= 0)
        return 0;
    auto samples = [&](int64_t ns) {
        return (uint32_t)std::clamp<int64_t>(tq_rescale(ns, rate, 1000000000), 0, UINT32_MAX);
    };
    return tq_packet_set_skip_samples(pkt, samples((int64_t)(delay_ns & INT64_MAX)),
                                      padding_ns > 0 ? samples(padding_ns) : 0);
}

int64_t ns_to_units(const MkvDemux *mkv, uint64_t ns);

// What a frame carries besides its bytes: WebVTT cue parts taken out of it, and whether the
// block additions went into them.
struct FrameText {
    std::string cue_id, cue_settings;
    bool additions_used = false;
};

int queue_bytes(TQFormatContext *s, MkvDemux *mkv, const MkvTrack &t, const BlockInfo &b, const uint8_t *data,
                size_t size, const FrameText &text, int64_t ts, int64_t duration, int flags, bool last)
{
    TQStream *st = s->streams[t.stream_index];
    const std::string &cue_id = text.cue_id, &cue_settings = text.cue_settings;
    const bool additions_used = text.additions_used;
    if (size > (size_t)INT32_MAX - TQ_INPUT_BUFFER_PADDING_SIZE)
        return ERRTAG_INVALID_DATA;
    TQPacket pkt;
    std::memset(&pkt, 0, sizeof pkt);
    tq_packet_init_props(&pkt);
    int ret = 0;
    if (b.buf && data + size == b.data + b.size) {
        pkt.buf = tq_buffer_ref(b.buf);
        if (!pkt.buf)
            return TQERROR(ENOMEM);
        pkt.data = const_cast<uint8_t *>(data);
        pkt.size = (int)size;
    } else if ((ret = tq_new_packet(&pkt, (int)size)) < 0) {
        return ret;
    } else if (size) {
        std::memcpy(pkt.data, data, size);
    }
    pkt.stream_index = t.stream_index;
    pkt.pts = ts;
    if (st->codecpar->codec_type != TQMEDIA_TYPE_VIDEO || video_has_dts_equal_pts(st->codecpar->codec_id))
        pkt.dts = ts;
    pkt.duration = duration > 0 ? duration : 0;
    // A packet lasts as long as the samples it keeps: its end padding is not played. Halves
    // round down, as the muxer rounds them when it adds the padding back.
    if (last && b.discard_padding > 0) {
        const int64_t scale = (int64_t)mkv->timescale;
        const int64_t padding = (std::min(b.discard_padding, INT64_MAX - scale) + scale / 2 - 1) / scale;
        pkt.duration = std::max<int64_t>(pkt.duration - padding, 0);
    }
    pkt.flags = flags;
    pkt.pos = b.pos;
    if ((!additions_used && (ret = add_block_additions(&pkt, b)) < 0) ||
        (ret = packet_add_text_side_data(&pkt, TQ_PKT_DATA_WEBVTT_IDENTIFIER, cue_id)) < 0 ||
        (ret = packet_add_text_side_data(&pkt, TQ_PKT_DATA_WEBVTT_SETTINGS, cue_settings)) < 0 ||
        (ret = add_sample_skips(&pkt, st->codecpar, ts == 0 ? t.codec_delay : 0, last ? b.discard_padding : 0)) < 0 ||
        (ret = packet_list_put(&mkv->pending, &pkt)) < 0) {
        tq_packet_unref(&pkt);
        return ret;
    }
    return 0;
}

bool skipped(const MkvDemux *mkv, int64_t ts)
{
    return mkv->skip_until != NO_TIMESTAMP && ts != NO_TIMESTAMP && ts < mkv->skip_until;
}

int queue_frame(TQFormatContext *s, MkvDemux *mkv, const MkvTrack &t, const BlockInfo &b,
                std::vector<uint8_t> &&frame, int64_t ts, int64_t duration, int flags, bool last)
{
    if (skipped(mkv, ts))
        return 0;
    FrameText text;
    text.additions_used = s->streams[t.stream_index]->codecpar->codec_id == TQ_CODEC_ID_WEBVTT &&
                          split_webvtt_cue(t, b, &frame, &text.cue_id, &text.cue_settings);
    return queue_bytes(s, mkv, t, b, frame.data(), frame.size(), text, ts, duration, flags, last);
}

// Samples of one frame as its own header tells (Opus at 48 kHz, Vorbis at the track's
// rate), or -1 when the codec does not say. *rate gets the rate they count at.
int64_t frame_samples(MkvTrack *t, const TQCodecParameters *par, const uint8_t *data, size_t size, int *rate)
{
    int n = -1;
    if (par->codec_id == TQ_CODEC_ID_OPUS) {
        *rate = 48000;
        n = tqcodec_opus_packet_samples(data, size);
    } else if (par->codec_id == TQ_CODEC_ID_VORBIS && t->vorbis_ready && par->sample_rate > 0) {
        *rate = par->sample_rate;
        n = tqcodec_vorbis_packet_samples(&t->vorbis, data, size);
        // The first audio packet completes no samples, but Matroska muxers give it a quarter
        // of its own block, so that it has a time of its own and the blocks they write start
        // where these frames end.
        if (n == 0 && size && !(data[0] & 1))
            n = t->vorbis.previous_blocksize / 4;
    }
    return n < 0 ? -1 : n;
}

// Timestamp units of a duration given in nanoseconds (rounded).
int64_t ns_to_units(const MkvDemux *mkv, uint64_t ns)
{
    return tq_rescale((int64_t)(ns & INT64_MAX), 1, (int64_t)mkv->timescale);
}

// The frames of a laced block each get their own time: the block's time plus the length
// of the frames before them, from the frames' own headers where the codec has them, else
// from the track's default duration, else from an even share of the block's duration.
int parse_block(TQFormatContext *s, MkvDemux *mkv, const BlockInfo &b)
{
    uint64_t number;
    int len;
    if (ebml_parse_varint(b.data, b.size, 8, &number, &len) < 0 || b.size < (size_t)len + 3)
        return ERRTAG_INVALID_DATA;
    MkvTrack *t = mkv_find_track(mkv, number);
    if (!t || t->stream_index < 0 || s->streams[t->stream_index]->discard >= TQDISCARD_ALL)
        return 0;
    const uint8_t *p = b.data + len;
    int16_t rel = (int16_t)(p[0] << 8 | p[1]);
    uint8_t bflags = p[2];
    const uint8_t *payload = p + 3;
    size_t payload_size = b.size - (size_t)len - 3;
    std::vector<Lace> laces;
    int lacing = (bflags >> 1) & 3;
    if (split_laces(payload, payload_size, lacing, &laces) < 0 || laces.size() > (size_t)kMaxLaces) {
        tq_log(s, LOG_LEVEL_WARNING, "Invalid lacing in a block of track %" PRIu64 "\n", number);
        return 0;
    }
    TQStream *st = s->streams[t->stream_index];
    bool key = b.simple ? (bflags & 0x80) != 0 : !b.has_reference;
    if (st->codecpar->codec_type != TQMEDIA_TYPE_VIDEO)
        key = true;
    int flags = (key ? TQ_PKT_FLAG_KEY : 0) | (b.simple && (bflags & 1) ? TQ_PKT_FLAG_DISPOSABLE : 0);
    int64_t ts = mkv->cluster_ts + rel;
    int64_t default_units = t->default_duration ? ns_to_units(mkv, t->default_duration) : 0;
    int64_t share = b.duration > 0 ? b.duration / (int64_t)laces.size() : 0;
    int64_t offset_samples = 0, offset_units = 0;
    bool timed = true;  // every frame so far had a known length
    // Frames stored as they are go from the block straight into their packets; only those
    // with content encodings or cue text to take apart pass through a frame of their own.
    const bool plain = st->codecpar->codec_id != TQ_CODEC_ID_WEBVTT &&
                       std::none_of(t->encodings.begin(), t->encodings.end(),
                                    [](const MkvEncoding &e) { return (e.scope & 1) != 0; });
    for (size_t i = 0; i < laces.size(); i++) {
        std::vector<uint8_t> frame;
        const uint8_t *data = payload + laces[i].offset;
        size_t size = laces[i].size;
        if (!plain) {
            int ret = mkv_decode_content(s, *t, 1, data, size, &frame);
            if (ret < 0)
                return ret;
            data = frame.data();
            size = frame.size();
        }
        int rate = 0;
        int64_t samples = frame_samples(t, st->codecpar, data, size, &rate);
        int64_t lace_ts = i == 0 ? ts : timed ? ts + offset_units : NO_TIMESTAMP;
        int64_t duration;
        if (samples >= 0) {
            // From the sum, so that rounding does not drift over many frames.
            offset_samples += samples;
            int64_t end = tq_rescale(offset_samples, 1000000000, (int64_t)rate * (int64_t)mkv->timescale);
            duration = end - offset_units;
            offset_units = end;
        } else {
            duration = default_units ? default_units : share;
            offset_units += duration;
            timed = timed && duration > 0;
        }
        if (laces.size() == 1 && b.duration >= 0)
            duration = b.duration;
        const int lace_flags = i == 0 ? flags : flags & ~TQ_PKT_FLAG_DISPOSABLE;
        int ret = plain ? (skipped(mkv, lace_ts) ? 0
                                                 : queue_bytes(s, mkv, *t, b, data, size, FrameText{}, lace_ts, duration,
                                                               lace_flags, i + 1 == laces.size()))
                        : queue_frame(s, mkv, *t, b, std::move(frame), lace_ts, duration, lace_flags,
                                      i + 1 == laces.size());
        if (ret < 0)
            return ret;
    }
    return 0;
}

// body may be in a padded buffer (buf, else null) that this may change after the block.
int parse_block_group(TQFormatContext *s, MkvDemux *mkv, uint8_t *body, size_t size, int64_t pos,
                      const TQBufferRef *buf)
{
    BlockInfo b{nullptr, 0, pos, false, false, -1, {}};
    EbmlReader r = ebml_reader(body, size);
    EbmlElement e;
    int ret;
    while ((ret = ebml_next(&r, &e)) > 0) {
        switch (e.id) {
        case MKV_ID_BLOCK: b.data = e.data; b.size = e.size; break;
        case MKV_ID_REFERENCEBLOCK: b.has_reference = true; break;
        case MKV_ID_DISCARDPADDING: {
            int64_t ns;
            if (ebml_get_sint(e, &ns) >= 0 && ns > 0)
                b.discard_padding = ns;
            break;
        }
        case MKV_ID_BLOCKDURATION: {
            uint64_t d;
            if (ebml_get_uint(e, &d) >= 0 && d < (uint64_t)INT64_MAX)
                b.duration = (int64_t)d;
            break;
        }
        case MKV_ID_BLOCKADDITIONS: {
            EbmlReader ra = ebml_children(e);
            EbmlElement more;
            while (ebml_next(&ra, &more) > 0) {
                if (more.id != MKV_ID_BLOCKMORE)
                    continue;
                uint64_t add_id = 1;
                std::vector<uint8_t> data;
                EbmlReader rm = ebml_children(more);
                EbmlElement c;
                while (ebml_next(&rm, &c) > 0) {
                    if (c.id == MKV_ID_BLOCKADDID)
                        ebml_get_uint(c, &add_id);
                    else if (c.id == MKV_ID_BLOCKADDITIONAL)
                        data.assign(c.data, c.data + c.size);
                }
                b.additions.emplace_back(add_id, std::move(data));
            }
            break;
        }
        default: break;
        }
    }
    if (ret < 0 || !b.data)
        return ERRTAG_INVALID_DATA;
    if (buf) {
        // What follows the block in the group has been read into b by now: zeroes in its
        // place make the block end like the body does, in padding.
        uint8_t *end = body + (b.data + b.size - body);
        std::memset(end, 0, std::min<size_t>(TQ_INPUT_BUFFER_PADDING_SIZE, (size_t)(body + size - end)));
        b.buf = buf;
    }
    return parse_block(s, mkv, b);
}

// After damage: the next cluster start within reach, or an error.
int resync(TQFormatContext *s, MkvDemux *mkv, int64_t from)
{
    TQIOContext *pb = s->pb;
    if (tqio_seek(pb, from, SEEK_SET) < 0)
        return ERRTAG_EOF;
    uint32_t window = 0;
    for (int64_t n = 0; n < kMaxResync; n++) {
        int b = tqio_r8(pb);
        if (tqio_feof(pb))
            return ERRTAG_EOF;
        window = window << 8 | (uint32_t)b;
        if (window == MKV_ID_CLUSTER) {
            tqio_seek(pb, tqio_tell(pb) - 4, SEEK_SET);
            mkv->in_cluster = false;
            return 0;
        }
    }
    return ERRTAG_INVALID_DATA;
}

TQBufferRef *body_buffer(void *pools, size_t size) { return payload_pools_get(static_cast<PayloadPools *>(pools), size); }

int read_cluster_child(TQFormatContext *s, MkvDemux *mkv)
{
    TQIOContext *pb = s->pb;
    if (mkv->cluster_end >= 0 && tqio_tell(pb) >= mkv->cluster_end) {
        mkv->in_cluster = false;
        return 0;
    }
    EbmlHeader h;
    bool cut;
    int ret = read_child_header(pb, mkv, mkv->cluster_end >= 0 ? mkv->cluster_end : mkv->segment_end, &h, &cut);
    if (ret == ERRTAG_EOF) {
        mkv->in_cluster = false;
        return mkv->cluster_end >= 0 ? 0 : ERRTAG_EOF;
    }
    if (ret < 0 && cut) {
        tq_log(s, LOG_LEVEL_WARNING,
               "The file ends inside the element at %" PRId64 " of the cluster at %" PRId64
               "; it is cut short there\n",
               h.pos, mkv->cluster_pos);
        mkv->in_cluster = false;
        return ERRTAG_EOF;
    }
    if (ret < 0) {
        tq_log(s, LOG_LEVEL_WARNING, "Damaged cluster at %" PRId64 "; looking for the next one\n", mkv->cluster_pos);
        return resync(s, mkv, h.pos + 1);
    }
    if (mkv->cluster_end < 0 && is_level1(h.id)) {
        // The end of a cluster of unknown size.
        mkv->in_cluster = false;
        return tqio_seek(pb, h.pos, SEEK_SET) < 0 ? ERRTAG_INVALID_DATA : 0;
    }
    if (h.id == MKV_ID_CLUSTERTIMESTAMP || h.id == MKV_ID_SIMPLEBLOCK || h.id == MKV_ID_BLOCKGROUP) {
        // The body's buffer may become the payload of the packet of the block's last
        // frame; this reference goes when the block has been parsed.
        TQBufferRef *body = nullptr;
        ret = ebml_read_body_padded(pb, h.size, h.id == MKV_ID_CLUSTERTIMESTAMP ? 8 : kMaxBlock, body_buffer,
                                    &mkv->body_pools, &body);
        if (ret == TQERROR(ENOMEM))
            return ret;
        if (ret < 0)
            return resync(s, mkv, h.pos + 1);
        std::unique_ptr<TQBufferRef *, void (*)(TQBufferRef **)> body_guard(&body, tq_buffer_unref);
        const size_t size = (size_t)h.size;
        if (h.id == MKV_ID_CLUSTERTIMESTAMP) {
            uint64_t ts;
            ebml_get_uint(EbmlElement{h.id, body->data, size}, &ts);
            mkv->cluster_ts = (int64_t)(ts & (INT64_MAX >> 1));
            return 0;
        }
        BlockInfo simple{body->data, size, h.pos, true, false, -1, {}};
        simple.buf = body;
        ret = h.id == MKV_ID_SIMPLEBLOCK ? parse_block(s, mkv, simple)
                                         : parse_block_group(s, mkv, body->data, size, h.pos, body);
        if (ret == ERRTAG_INVALID_DATA) {
            tq_log(s, LOG_LEVEL_WARNING, "Invalid block at %" PRId64 " skipped\n", h.pos);
            return 0;
        }
        return ret;
    }
    if (h.size == EBML_UNKNOWN_SIZE)
        return resync(s, mkv, h.pos + 1);
    return tqio_seek(pb, h.data_pos + (int64_t)h.size, SEEK_SET) < 0 ? ERRTAG_EOF : 0;
}

int read_segment_child(TQFormatContext *s, MkvDemux *mkv)
{
    EbmlHeader h;
    bool cut;
    int ret = read_child_header(s->pb, mkv, mkv->segment_end, &h, &cut);
    if (ret == ERRTAG_EOF)
        return ret;
    if (ret < 0 && cut && h.data_pos >= 0 && h.id == MKV_ID_CLUSTER) {
        tq_log(s, LOG_LEVEL_WARNING,
               "The cluster at %" PRId64 " runs past the end of the file; reading the blocks before the cut\n",
               h.pos);
        clamp_to_file(mkv, &h);
        ret = 0;
    } else if (ret < 0 && cut) {
        tq_log(s, LOG_LEVEL_WARNING, "The file ends inside the element at %" PRId64 "; it is cut short there\n",
               h.pos);
        return ERRTAG_EOF;
    }
    if (ret < 0) {
        if (tqio_feof(s->pb))
            return ERRTAG_EOF;
        return resync(s, mkv, h.pos + 1);
    }
    if (h.id == MKV_ID_CLUSTER) {
        mkv->in_cluster = true;
        mkv->cluster_pos = h.pos;
        mkv->cluster_end = h.size == EBML_UNKNOWN_SIZE ? -1 : h.data_pos + (int64_t)h.size;
        mkv->cluster_ts = 0;
        return 0;
    }
    if (h.size == EBML_UNKNOWN_SIZE)
        return ERRTAG_EOF;
    return tqio_seek(s->pb, h.data_pos + (int64_t)h.size, SEEK_SET) < 0 ? ERRTAG_EOF : 0;
}

int matroska_read_packet(TQFormatContext *s, TQPacket *pkt)
{
    MkvDemux *mkv = state(s);
    for (;;) {
        if (packet_list_get(&mkv->pending, pkt) >= 0) {
            mkv->skip_until = NO_TIMESTAMP;
            return 0;
        }
        if (s->pb->error < 0)
            return s->pb->error;
        int ret = mkv->in_cluster ? read_cluster_child(s, mkv) : read_segment_child(s, mkv);
        if (ret < 0)
            return ret;
    }
}

// ---- seeking ----

// Collects the key frames of every cluster: the index when the file has no cues.
void scan_clusters(TQFormatContext *s, MkvDemux *mkv)
{
    TQIOContext *pb = s->pb;
    if (tqio_seek(pb, mkv->first_cluster, SEEK_SET) < 0)
        return;
    int64_t cluster_ts = 0, cluster_pos = -1, cluster_end = -1;
    for (;;) {
        EbmlHeader h;
        int64_t parent_end = cluster_pos >= 0 && cluster_end >= 0 ? cluster_end : mkv->segment_end;
        if (cluster_pos >= 0 && cluster_end >= 0 && tqio_tell(pb) >= cluster_end) {
            cluster_pos = -1;
            continue;
        }
        if (ebml_read_header(pb, parent_end, &h) < 0)
            break;
        if (h.id == MKV_ID_CLUSTER) {
            cluster_pos = h.pos;
            cluster_end = h.size == EBML_UNKNOWN_SIZE ? -1 : h.data_pos + (int64_t)h.size;
            cluster_ts = 0;
            continue;
        }
        if (h.size == EBML_UNKNOWN_SIZE)
            break;
        if (cluster_pos >= 0 && (h.id == MKV_ID_CLUSTERTIMESTAMP || h.id == MKV_ID_SIMPLEBLOCK ||
                                 h.id == MKV_ID_BLOCKGROUP)) {
            std::vector<uint8_t> body;
            if (ebml_read_body(pb, h.size, kMaxBlock, &body) < 0)
                break;
            EbmlElement e{h.id, body.data(), body.size()};
            if (h.id == MKV_ID_CLUSTERTIMESTAMP) {
                uint64_t ts = 0;
                ebml_get_uint(e, &ts);
                cluster_ts = (int64_t)(ts & (INT64_MAX >> 1));
                continue;
            }
            const uint8_t *block = body.data();
            size_t block_size = body.size();
            bool key = false;
            if (h.id == MKV_ID_BLOCKGROUP) {
                EbmlReader r = ebml_children(e);
                EbmlElement c;
                bool ref = false;
                block = nullptr;
                while (ebml_next(&r, &c) > 0) {
                    if (c.id == MKV_ID_BLOCK) {
                        block = c.data;
                        block_size = c.size;
                    } else if (c.id == MKV_ID_REFERENCEBLOCK) {
                        ref = true;
                    }
                }
                key = !ref;
            }
            uint64_t track;
            int len;
            if (!block || ebml_parse_varint(block, block_size, 8, &track, &len) < 0 || block_size < (size_t)len + 3)
                continue;
            if (h.id == MKV_ID_SIMPLEBLOCK)
                key = (block[len + 2] & 0x80) != 0;
            int64_t ts = cluster_ts + (int16_t)(block[len] << 8 | block[len + 1]);
            if (key && mkv->index.size() < (4u << 20))
                mkv->index.push_back(MkvIndexEntry{ts, track, cluster_pos});
            continue;
        }
        if (tqio_seek(pb, h.data_pos + (int64_t)h.size, SEEK_SET) < 0)
            break;
    }
    tqio_clear_eof(pb);
    std::stable_sort(mkv->index.begin(), mkv->index.end(),
                     [](const MkvIndexEntry &a, const MkvIndexEntry &b) { return a.ts < b.ts; });
}

int matroska_read_seek(TQFormatContext *s, int stream_index, int64_t min_ts, int64_t ts, int64_t max_ts, int flags)
{
    MkvDemux *mkv = state(s);
    if ((flags & TQSEEK_FLAG_BYTE) || stream_index < 0 || stream_index >= (int)s->nb_streams)
        return TQERROR(ENOSYS);
    if (!s->pb->seekable)
        return TQERROR(ESPIPE);
    if (mkv->index.empty() && !mkv->index_scanned) {
        mkv->index_scanned = true;
        scan_clusters(s, mkv);
    }
    uint64_t track = (uint64_t)s->streams[stream_index]->id;
    bool track_indexed = std::any_of(mkv->index.begin(), mkv->index.end(),
                                     [&](const MkvIndexEntry &e) { return e.track == track; });
    const MkvIndexEntry *best = nullptr;
    for (const MkvIndexEntry &e : mkv->index) {
        if ((track_indexed && e.track != track) || e.ts < min_ts || e.ts > max_ts)
            continue;
        // The last entry at or before ts; failing that, the first after it.
        if (e.ts <= ts ? (!best || best->ts > ts || e.ts >= best->ts) : (!best))
            best = &e;
    }
    if (!best && min_ts <= 0 && max_ts >= 0 && mkv->first_cluster >= 0) {
        static const MkvIndexEntry start{0, 0, 0};
        best = &start;
    }
    if (!best)
        return TQERROR(ERANGE);
    int64_t pos = best == nullptr ? mkv->first_cluster : best->pos ? best->pos : mkv->first_cluster;
    if (tqio_seek(s->pb, pos, SEEK_SET) < 0)
        return ERRTAG_INVALID_DATA;
    packet_list_free(&mkv->pending);
    for (MkvTrack &t : mkv->tracks)
        tqcodec_vorbis_parser_reset(&t.vorbis);
    mkv->in_cluster = false;
    mkv->skip_until = (flags & TQSEEK_FLAG_ANY) ? ts : best->ts;
    return 0;
}

int matroska_read_close(TQFormatContext *s)
{
    MatroskaDemuxContext *ctx = static_cast<MatroskaDemuxContext *>(s->priv_data);
    if (ctx && ctx->mkv) {
        packet_list_free(&ctx->mkv->pending);
        payload_pools_uninit(&ctx->mkv->body_pools);
        delete ctx->mkv;
        ctx->mkv = nullptr;
    }
    return 0;
}

} // namespace

extern const TQInputFormat tq_matroska_demuxer = {
    "matroska,webm", "Matroska / WebM", TQFMT_SHOW_IDS, "mkv,mk3d,mka,mks,webm", nullptr, nullptr,
    "audio/webm,audio/x-matroska,video/webm,video/x-matroska", TQ_CODEC_ID_NONE, sizeof(MatroskaDemuxContext),
    matroska_probe, matroska_read_header, matroska_read_packet, matroska_read_close, matroska_read_seek, nullptr,
    nullptr,
};
