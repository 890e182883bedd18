// ISO base media demuxer (MP4, QuickTime, 3GP): walks the boxes, turns each track into a
// stream, and reads samples in decoding-time order across tracks.
#include <algorithm>
#include <climits>
#include <cstring>

#include "mov_dec.h"
#include "tqutil/channel_layout.h"
#include "tqutil/coded_records.h"
#include "tqutil/error.h"
#include "tqutil/mathematics.h"
#include "tqutil/mem.h"
#include "tqutil/pixdesc.h"
#include "tqutil/samplefmt.h"

namespace {

// Upper bound on streams, checked in read_trak() before each new one is made.
constexpr int kMaxStreams = 1024;

// The types mov_probe() accepts at the top level. One that is not listed ends its walk, so this
// list decides how far a probe gets.
bool is_known_top_box(uint32_t t)
{
    static const uint32_t tops[] = {mov_tag("ftyp"), mov_tag("moov"), mov_tag("mdat"), mov_tag("free"),
                                    mov_tag("skip"), mov_tag("wide"), mov_tag("moof"), mov_tag("pnot"),
                                    mov_tag("styp"), mov_tag("sidx"), mov_tag("uuid")};
    return std::find(std::begin(tops), std::end(tops), t) != std::end(tops);
}

// Hops from box to box by their sizes. One ftyp, moov or moof is enough for the full score;
// without them two known boxes are needed. A buffer with an 8-byte "wide" followed by "mdat"
// counts two and scores as high as a matching file extension.
int mov_probe(const TQProbeData *p)
{
    // Top-level boxes must follow one another with plausible sizes.
    int64_t off = 0;
    int good = 0;
    bool strong = false;
    while (off + 8 <= p->buf_size) {
        const uint8_t *b = p->buf + off;
        uint64_t size = (uint64_t)b[0] << 24 | b[1] << 16 | b[2] << 8 | b[3];
        uint32_t type = (uint32_t)b[4] << 24 | b[5] << 16 | b[6] << 8 | b[7];
        if (!is_known_top_box(type))
            break;
        if (type == mov_tag("ftyp") || type == mov_tag("moov") || type == mov_tag("moof"))
            strong = true;
        good++;
        // Size 1 means that the real size is in the eight bytes after the type, and it includes
        // the 16-byte header.
        if (size == 1 && off + 16 <= p->buf_size) {
            size = 0;
            for (int i = 8; i < 16; i++)
                size = size << 8 | b[i];
            if (size < 16)
                break;
        } else if (size < 8) {
            // Size 0 means the box runs to the end of the file, so nothing can follow it; 2 to 7
            // cannot even hold the header. The box has been counted by now either way.
            break;
        }
        // Capping the step keeps a huge 64-bit size from turning negative in the cast. A box
        // longer than the buffer simply ends the loop.
        off += (int64_t)std::min<uint64_t>(size, INT_MAX);
    }
    if (strong)
        return TQPROBE_SCORE_MAX;
    if (good >= 2)
        return TQPROBE_SCORE_EXTENSION;
    return 0;
}

// Version 1 stores the two dates and the duration in 64 bits, version 0 in 32, hence the different
// skips before the time scale.
int read_mvhd(MovDemux *mov, TQIOContext *pb)
{
    int version;
    mov_read_version_flags(pb, &version);
    if (version == 1) {
        tqio_skip(pb, 16);
        mov->movie_timescale = tqio_rb32(pb);
        mov->movie_duration = (int64_t)tqio_rb64(pb);
    } else {
        tqio_skip(pb, 8);
        mov->movie_timescale = tqio_rb32(pb);
        mov->movie_duration = tqio_rb32(pb);
    }
    if (!mov->movie_timescale)
        mov->movie_timescale = 1000;  // a zero scale would make every duration meaningless
    return 0;
}

// Takes the enabled flag, the track id and the matrix. The skips step over the dates, a reserved
// word, the duration and the layer, group and volume fields, and they must add up exactly or the
// matrix is read from the wrong bytes.
int read_tkhd(MovTrack *trk, TQIOContext *pb)
{
    int version;
    uint32_t flags = mov_read_version_flags(pb, &version);
    trk->enabled = flags & 1;
    tqio_skip(pb, version == 1 ? 16 : 8);
    trk->id = tqio_rb32(pb);
    tqio_skip(pb, 4);
    tqio_skip(pb, version == 1 ? 8 : 4);
    tqio_skip(pb, 8 + 2 + 2 + 2 + 2);
    for (int i = 0; i < 9; i++)
        trk->matrix[i] = (int32_t)tqio_rb32(pb);
    return 0;
}

// Reads the track's time scale and duration, whose width depends on the version, then the language
// and the creation date. A zero time scale is left as it is here; read_trak() replaces it.
int read_mdhd(MovTrack *trk, TQIOContext *pb, TQStream *st)
{
    int version;
    mov_read_version_flags(pb, &version);
    uint64_t created;
    if (version == 1) {
        created = tqio_rb64(pb);
        tqio_skip(pb, 8);
        trk->timescale = tqio_rb32(pb);
        trk->media_duration = (int64_t)tqio_rb64(pb);
    } else {
        created = tqio_rb32(pb);
        tqio_skip(pb, 4);
        trk->timescale = tqio_rb32(pb);
        trk->media_duration = tqio_rb32(pb);
    }
    char lang[4];
    // An extended language box says more than these three letters, wherever it stands.
    if (mov_lang_unpack(tqio_rb16(pb), lang) && std::strcmp(lang, "und"))
        tq_dict_set(&st->metadata, "language", lang, TQ_DICT_DONT_OVERWRITE);
    mov_set_creation_time(&st->metadata, created);
    return 0;
}

// The BCP 47 tag of the extended language box: a string that ends with the box or a null.
int read_elng(TQIOContext *pb, const MovBox &box, TQStream *st)
{
    int version;
    mov_read_version_flags(pb, &version);
    int64_t left = box.end - tqio_tell(pb);
    // The limit of 256 leaves the last byte of tag as the terminator, since the box need not hold
    // one.
    if (version != 0 || left <= 0 || left > 256)
        return 0;
    char tag[257] = {};
    if (tqio_read(pb, reinterpret_cast<uint8_t *>(tag), (int)left) != (int)left)
        return 0;
    if (tag[0] && std::strcmp(tag, "und"))
        return tq_dict_set(&st->metadata, "language", tag, 0);
    return 0;
}

// Records the handler type of the track and keeps its name as metadata. A later handler box in the
// same track is ignored once a nonzero type has been stored.
int read_hdlr(MovTrack *trk, TQIOContext *pb, const MovBox &box, TQStream *st)
{
    int version;
    mov_read_version_flags(pb, &version);
    uint32_t component = tqio_rb32(pb);
    uint32_t handler = tqio_rb32(pb);
    tqio_skip(pb, 12);
    // QuickTime puts a second, data-reference handler in minf; the media's comes first.
    if (component == mov_tag("dhlr") || (trk && trk->handler))
        return 0;
    if (trk)
        trk->handler = handler;
    int64_t len = box.end - tqio_tell(pb);
    if (!st || len <= 0 || len > 1024)
        return 0;
    std::string name((size_t)len, '\0');
    if (tqio_read(pb, reinterpret_cast<uint8_t *>(name.data()), (int)len) != (int)len)
        return 0;
    // QuickTime writes a counted string, the ISO form a terminated one.
    if (component == mov_tag("mhlr") && (uint8_t)name[0] == len - 1)
        name = name.substr(1);
    // Cuts the name at its first null, so the terminator and whatever follows it do not reach the
    // metadata.
    name = name.c_str();
    if (!name.empty())
        tq_dict_set(&st->metadata, "handler_name", name.c_str(), 0);
    return 0;
}

// Loads one sample table into the track as stored, without combining it with the others;
// mov_build_index() is called once the whole track has been read. Boxes of other types are left
// alone.
int read_table_box(TQFormatContext *s, MovTrack *trk, const MovBox &b)
{
    TQIOContext *pb = s->pb;
    int version;
    mov_read_version_flags(pb, &version);
    int64_t room = b.end - tqio_tell(pb);
    auto count_ok = [&](uint32_t n, int entry_size) {
        // The product is taken in 64 bits so that a large count cannot wrap, and 4 bytes go to the
        // count itself. With room for 20 bytes an stts of two entries (16) fits and one of three
        // does not. The check comes before resize(), which would otherwise allocate whatever the
        // file asks for.
        if ((int64_t)n * entry_size > room - 4) {
            tq_log(s, LOG_LEVEL_ERROR, "Sample table of %u entries does not fit its box\n", n);
            return false;
        }
        return true;
    };
    switch (b.type) {
    case mov_tag("stts"): {
        uint32_t n = tqio_rb32(pb);
        if (!count_ok(n, 8))
            return ERRTAG_INVALID_DATA;
        trk->stts.resize(n);
        // The comma operator fixes the order of the two reads; as arguments of one call they could
        // be evaluated in either order.
        for (auto &e : trk->stts)
            e.count = tqio_rb32(pb), e.delta = tqio_rb32(pb);
        return 0;
    }
    case mov_tag("ctts"): {
        uint32_t n = tqio_rb32(pb);
        if (!count_ok(n, 8))
            return ERRTAG_INVALID_DATA;
        trk->ctts.resize(n);
        // The offset is taken as signed whatever the version, so 0xFFFFFFFF is -1 and a sample may
        // be presented before its decoding time.
        for (auto &e : trk->ctts)
            e.count = tqio_rb32(pb), e.offset = (int32_t)tqio_rb32(pb);
        return 0;
    }
    case mov_tag("stsc"): {
        uint32_t n = tqio_rb32(pb);
        if (!count_ok(n, 12))
            return ERRTAG_INVALID_DATA;
        trk->stsc.resize(n);
        for (auto &e : trk->stsc)
            e.first = tqio_rb32(pb), e.count = tqio_rb32(pb), e.desc = tqio_rb32(pb);
        return 0;
    }
    case mov_tag("stsz"): {
        trk->constant_size = tqio_rb32(pb);
        trk->sample_count = tqio_rb32(pb);
        // A nonzero constant size applies to every sample, no table follows, and sizes stays
        // empty. Only a zero here means that each sample has its own entry.
        if (!trk->constant_size) {
            if (!count_ok(trk->sample_count, 4))
                return ERRTAG_INVALID_DATA;
            trk->sizes.resize(trk->sample_count);
            for (auto &v : trk->sizes)
                v = tqio_rb32(pb);
        }
        return 0;
    }
    case mov_tag("stco"):
    case mov_tag("co64"): {
        uint32_t n = tqio_rb32(pb);
        // Both forms fill the same 64-bit vector, so later code need not know which box the file
        // used.
        bool wide = b.type == mov_tag("co64");
        if (!count_ok(n, wide ? 8 : 4))
            return ERRTAG_INVALID_DATA;
        trk->chunk_offsets.resize(n);
        for (auto &v : trk->chunk_offsets)
            v = wide ? (int64_t)tqio_rb64(pb) : (int64_t)tqio_rb32(pb);
        return 0;
    }
    case mov_tag("stss"): {
        uint32_t n = tqio_rb32(pb);
        if (!count_ok(n, 4))
            return ERRTAG_INVALID_DATA;
        // Remembers that the box was there even if it is empty: by the standard a missing stss
        // makes every sample a sync sample, while an empty one makes none so.
        trk->has_stss = true;
        trk->sync.resize(n);
        for (auto &v : trk->sync)
            v = tqio_rb32(pb);
        return 0;
    }
    default:
        return 0;
    }
}

// An entry takes 20 bytes in version 1 (8 + 8 + 4) and 12 in version 0 (4 + 4 + 4). Should a track
// hold a second list, it replaces the first.
int read_elst(TQFormatContext *s, MovTrack *trk, const MovBox &b)
{
    TQIOContext *pb = s->pb;
    int version;
    mov_read_version_flags(pb, &version);
    uint32_t n = tqio_rb32(pb);
    if ((int64_t)n * (version == 1 ? 20 : 12) > b.end - tqio_tell(pb))
        return ERRTAG_INVALID_DATA;
    trk->edits.clear();
    for (uint32_t i = 0; i < n; i++) {
        MovEdit e;
        if (version == 1) {
            e.duration = (int64_t)tqio_rb64(pb);
            e.media_time = (int64_t)tqio_rb64(pb);
        } else {
            e.duration = tqio_rb32(pb);
            // Signed, because a media time of -1 marks an empty edit, which shows nothing for its
            // duration. The cast keeps the 32-bit form equal to the 64-bit one.
            e.media_time = (int32_t)tqio_rb32(pb);
        }
        // The playback rate of the edit is not used.
        tqio_skip(pb, 4);
        trk->edits.push_back(e);
    }
    return 0;
}

// Walks the boxes of a track; the sample description needs the handler, so it is read in
// the order boxes appear (hdlr precedes minf in every writer).
int read_trak_children(TQFormatContext *s, MovDemux *mov, MovTrack *trk, TQStream *st, int64_t end)
{
    TQIOContext *pb = s->pb;
    // The pure containers recurse with the same track and stream, so the handler, the tables and
    // the edits all collect in one MovTrack however deep they are nested. A type not named here
    // goes to read_table_box().
    return mov_walk_children(s, mov, end, false, [&](const MovBox &b) {
        switch (b.type) {
        case mov_tag("mdia"):
        case mov_tag("minf"):
        case mov_tag("stbl"):
        case mov_tag("edts"):
        case mov_tag("tref"):
            return read_trak_children(s, mov, trk, st, b.end);
        case mov_tag("tkhd"): return read_tkhd(trk, pb);
        case mov_tag("mdhd"): return read_mdhd(trk, pb, st);
        case mov_tag("elng"): return read_elng(pb, b, st);
        case mov_tag("hdlr"): return read_hdlr(trk, pb, b, st);
        case mov_tag("stsd"): return mov_read_stsd(s, mov, trk, st, b.end);
        case mov_tag("elst"): return read_elst(s, trk, b);
        // Only the first track id of the reference is kept.
        case mov_tag("chap"): trk->chapter_track = tqio_rb32(pb); return 0;
        case mov_tag("udta"): return mov_read_udta(s, mov, b, &st->metadata);
        case mov_tag("meta"): return mov_read_meta(s, mov, b, &st->metadata);
        default: return read_table_box(s, trk, b);
        }
    });
}

void set_display_matrix(MovTrack *trk, TQStream *st)
{
    // The first two columns are 16.16 fixed point, where 0x10000 is one, and the last is 2.30,
    // where 0x40000000 is one. A track with exactly this matrix gets no side data.
    static const int32_t identity[9] = {0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000};
    if (!std::memcmp(trk->matrix, identity, sizeof identity))
        return;
    int32_t *m = static_cast<int32_t *>(tq_malloc(sizeof trk->matrix));
    if (!m)
        return;
    std::memcpy(m, trk->matrix, sizeof trk->matrix);
    // On success the side data takes over the buffer; on failure it is still ours to free.
    if (!tqcodec_parameters_add_side_data(st->codecpar, TQ_PKT_DATA_DISPLAYMATRIX, reinterpret_cast<uint8_t *>(m),
                                          sizeof trk->matrix))
        tq_free(m);
}

// Makes the stream and its MovTrack together and links them by stream_index, then fills both from
// the child boxes. The sample index is built last because it needs the complete tables, in
// whatever order they came.
int read_trak(TQFormatContext *s, MovDemux *mov, const MovBox &b)
{
    if (s->nb_streams >= kMaxStreams)
        return ERRTAG_INVALID_DATA;
    TQStream *st = tqformat_new_stream(s, nullptr);
    if (!st)
        return TQERROR(ENOMEM);
    mov->tracks.emplace_back();
    MovTrack *trk = &mov->tracks.back();
    trk->stream_index = st->index;
    int ret = read_trak_children(s, mov, trk, st, b.end);
    if (ret < 0)
        return ret;
    // This must come before tqformat_set_pts_info(), which would otherwise get a zero denominator
    // for the time base.
    if (!trk->timescale) {
        tq_log(s, LOG_LEVEL_WARNING, "Track %u has no media time scale; assuming 1/1000\n", trk->id);
        trk->timescale = 1000;
    }
    st->id = (int)trk->id;
    tqformat_set_pts_info(st, 64, 1, trk->timescale);
    if (trk->enabled)
        st->disposition |= TQ_DISPOSITION_DEFAULT;
    set_display_matrix(trk, st);
    return mov_build_index(s, trk);
}

// Stores the defaults that fragments fall back on. They go to tracks that have already been read,
// so an id matching none of them is dropped.
int read_trex(MovDemux *mov, TQIOContext *pb)
{
    tqio_skip(pb, 4);
    uint32_t id = tqio_rb32(pb);
    tqio_skip(pb, 4);
    // Each initialiser finishes before the next begins, so the three reads follow the order of the
    // file.
    uint32_t dur = tqio_rb32(pb), size = tqio_rb32(pb), flags = tqio_rb32(pb);
    for (MovTrack &t : mov->tracks)
        if (t.id == id)
            t.trex_duration = dur, t.trex_size = size, t.trex_flags = flags;
    return 0;
}

// Also serves mvex, whose trex boxes are handled by the same switch.
int read_moov_children(TQFormatContext *s, MovDemux *mov, int64_t end)
{
    TQIOContext *pb = s->pb;
    return mov_walk_children(s, mov, end, false, [&](const MovBox &b) {
        switch (b.type) {
        case mov_tag("mvhd"): return read_mvhd(mov, pb);
        case mov_tag("trak"): return read_trak(s, mov, b);
        case mov_tag("mvex"): return read_moov_children(s, mov, b.end);
        case mov_tag("trex"): return read_trex(mov, pb);
        case mov_tag("udta"): return mov_read_udta(s, mov, b, &s->metadata);
        case mov_tag("meta"): return mov_read_meta(s, mov, b, &s->metadata);
        default: return 0;
        }
    });
}

void read_ftyp(TQFormatContext *s, MovDemux *mov, const MovBox &b)
{
    TQIOContext *pb = s->pb;
    uint32_t major = tqio_rb32(pb);
    uint32_t minor = tqio_rb32(pb);
    char text[5] = {(char)(major >> 24), (char)(major >> 16), (char)(major >> 8), (char)major, 0};
    mov->is_quicktime = major == mov_tag("qt  ");
    tq_dict_set(&s->metadata, "major_brand", text, 0);
    tq_dict_set_int(&s->metadata, "minor_version", minor, 0);
    std::string compat;
    // Joins the brands without separators, four characters each, and stops at 256 characters,
    // which is 64 brands. Zero entries are padding and are skipped.
    for (int64_t at = tqio_tell(pb); at + 4 <= b.end && compat.size() < 256; at += 4) {
        uint32_t c = tqio_rb32(pb);
        if (!c)
            continue;
        compat += std::string{(char)(c >> 24), (char)(c >> 16), (char)(c >> 8), (char)c};
    }
    if (!compat.empty())
        tq_dict_set(&s->metadata, "compatible_brands", compat.c_str(), 0);
}

// Fills in what needs the whole index: frame counts, bit rates, frame rates and the length of the
// file. It runs once after the top-level scan, so samples from fragments are counted too.
void finish_streams(TQFormatContext *s, MovDemux *mov)
{
    for (MovTrack &trk : mov->tracks) {
        TQStream *st = s->streams[trk.stream_index];
        mov_apply_edits(mov, &trk, st);
        int64_t bytes = 0;
        for (const MovSample &smp : trk.samples)
            bytes += smp.size;
        st->nb_frames = trk.pcm ? 0 : (int64_t)trk.samples.size();
        // For PCM the frame count is the time span of the index, not its number of entries: two
        // entries of 1024 units starting at 0 and 1024 give 2048.
        if (trk.pcm && !trk.samples.empty()) {
            const MovSample &last = trk.samples.back();
            st->nb_frames = last.dts + last.duration - trk.samples.front().dts;
        }
        // Bits divided by seconds, and only if no rate is known yet. With a time base of 1/1000,
        // 1,000,000 bytes over 8000 units give 1,000,000 bits per second.
        if (st->duration > 0 && st->codecpar->bit_rate <= 0)
            st->codecpar->bit_rate = tq_rescale(bytes * 8, st->time_base.den, st->duration * st->time_base.num);
        if (st->codecpar->codec_type == TQMEDIA_TYPE_VIDEO && st->duration > 0 && trk.samples.size() > 1) {
            // The average over the whole track: 250 samples lasting 128000 units of 1/12800 s give
            // 25 frames per second.
            st->avg_frame_rate = tq_d2q((double)trk.samples.size() * st->time_base.den /
                                            ((double)st->duration * st->time_base.num),
                                        60000);
            st->r_frame_rate = st->avg_frame_rate;
        }
    }
    if (mov->movie_duration > 0)
        s->duration = tq_rescale(mov->movie_duration, MICROSECONDS_PER_SECOND, mov->movie_timescale);
    // The file lasts at least as long as its longest stream, even where the movie header declares
    // less or nothing.
    for (unsigned i = 0; i < s->nb_streams; i++) {
        TQStream *st = s->streams[i];
        if (st->duration > 0) {
            int64_t d = tq_rescale_q(st->duration, st->time_base, TQ_TIME_BASE_Q);
            if (s->duration == NO_TIMESTAMP || d > s->duration)
                s->duration = d;
        }
    }
}

int mov_read_header(TQFormatContext *s)
{
    MovDemuxContext *ctx = static_cast<MovDemuxContext *>(s->priv_data);
    // The context owns this object until mov_read_close(). The nothrow form returns null on
    // failure, which the next line turns into an error code.
    ctx->mov = new (std::nothrow) MovDemux;
    if (!ctx->mov)
        return TQERROR(ENOMEM);
    MovDemux *mov = ctx->mov;
    TQIOContext *pb = s->pb;
    // An unknown size becomes INT64_MAX, which mov_read_box_header() takes to mean that there is
    // no end to check against.
    int64_t file_end = tqio_size(pb);
    if (file_end <= 0)
        file_end = INT64_MAX;
    int ret = 0;
    // Fragmented files keep their samples in moof boxes after the moov; all of them are
    // read here so that the index covers the whole file.
    while (tqio_tell(pb) + 8 <= file_end) {
        MovBox b;
        ret = mov_read_box_header(pb, file_end, &b);
        // A bad header only ends the scan. If the moov has been read by then, the file still opens
        // with what was found.
        if (ret < 0)
            break;
        if (++mov->boxes_read > MOV_MAX_BOXES) {
            ret = ERRTAG_INVALID_DATA;
            break;
        }
        if (b.type == mov_tag("ftyp"))
            read_ftyp(s, mov, b);
        else if (b.type == mov_tag("moov")) {
            if (mov->found_moov) {
                tq_log(s, LOG_LEVEL_WARNING, "Ignoring a second moov box\n");
            } else {
                mov->found_moov = true;
                if ((ret = read_moov_children(s, mov, b.end)) < 0)
                    return ret;
            }
        } else if (b.type == mov_tag("moof")) {
            // A fragment refers to tracks that the moov declares, so it cannot be interpreted
            // before them.
            if (!mov->found_moov) {
                tq_log(s, LOG_LEVEL_ERROR, "A moof box comes before the moov box\n");
                return ERRTAG_INVALID_DATA;
            }
            if ((ret = mov_read_moof(s, mov, b)) < 0)
                return ret;
        }
        // On input that cannot seek, the scan stops as soon as the moov is read, since going
        // further would run past the sample data that follows. Fragments after that point are not
        // indexed in this case.
        if (b.end >= file_end || (!pb->seekable && mov->found_moov)) {
            if (b.end > file_end && b.type != mov_tag("mdat"))
                tq_log(s, LOG_LEVEL_WARNING, "Box '%.4s' is cut short by the end of the file\n",
                       reinterpret_cast<const char *>(&b.type));
            break;
        }
        // Moves to the next box by its declared end, however much of this one was consumed, so a
        // reader may stop early.
        if (tqio_seek(pb, b.end, SEEK_SET) < 0)
            break;
        ret = 0;
    }
    if (!mov->found_moov) {
        // The index is written last unless the file is fragmented, so a recording that stopped
        // early has its samples but nothing that says where they are.
        tq_log(s, LOG_LEVEL_ERROR, "the file has no index (moov box); it was probably not finished\n");
        return ERRTAG_INVALID_DATA;
    }
    finish_streams(s, mov);
    if ((ret = mov_add_covers(s, mov)) < 0)
        return ret;
    mov_read_chapters(s, mov);
    return 0;
}

// The track whose next sample comes first in decoding time (position breaks ties).
MovTrack *next_track(TQFormatContext *s, MovDemux *mov)
{
    MovTrack *best = nullptr;
    int64_t best_ts = 0;
    TQRational best_tb = {1, 1};
    for (MovTrack &t : mov->tracks) {
        if (t.next >= t.samples.size() || s->streams[t.stream_index]->discard >= TQDISCARD_ALL)
            continue;
        const MovSample &smp = t.samples[t.next];
        int64_t ts = smp.dts + t.time_offset;
        TQRational tb = s->streams[t.stream_index]->time_base;
        if (!best) {
            best = &t, best_ts = ts, best_tb = tb;
            continue;
        }
        int c = tq_compare_ts(ts, tb, best_ts, best_tb);
        if (c < 0 || (c == 0 && smp.pos < best->samples[best->next].pos))
            best = &t, best_ts = ts, best_tb = tb;
    }
    return best;
}

// Audio the edit list leaves out at the start (encoder priming) and at the end (padding of
// the last frame) is marked on the packets holding it; a packet lasts as long as it plays.
int mark_edit_trims(const TQStream *st, const MovTrack &t, const MovSample &smp, TQPacket *pkt)
{
    const TQCodecParameters *par = st->codecpar;
    if (par->codec_type != TQMEDIA_TYPE_AUDIO || par->sample_rate <= 0 || !t.timescale || smp.duration <= 0)
        return 0;
    // Times from a hostile file may be anywhere: a sum that overflows marks nothing.
    int64_t start, end, before, after = 0;
    // Finds how much of the packet lies before play_start and after play_end, in track units. A
    // negative play_end means no end, and after stays 0.
    if (__builtin_add_overflow(smp.dts, smp.cts, &start) || __builtin_add_overflow(start, smp.duration, &end) ||
        __builtin_sub_overflow(t.play_start, start, &before) ||
        (t.play_end >= 0 && __builtin_sub_overflow(end, t.play_end, &after)))
        return 0;
    // With play_start 2112 and packets of 1024, the packet at 0 is skipped whole, as is the one at
    // 1024, and the one at 2048 loses 64. The back is clamped to what the front leaves, so the two
    // never exceed the packet.
    const int64_t front = std::clamp<int64_t>(before, 0, smp.duration);
    const int64_t back = std::clamp<int64_t>(after, 0, smp.duration - front);
    if (!front && !back)
        return 0;
    // The edit list counts in track units but the packet is marked in audio samples: at a time
    // scale of 90000 and a rate of 48000, 1800 units are 960 samples.
    auto samples = [&](int64_t units) { return (uint32_t)tq_rescale(units, par->sample_rate, t.timescale); };
    int ret = tq_packet_set_skip_samples(pkt, samples(front), samples(back));
    if (ret < 0)
        return ret;
    // With play_end 10000, a packet covering 9216 to 10240 has 240 units cut off its end and lasts
    // 784.
    pkt->duration -= back;
    return 0;
}

int mov_read_packet(TQFormatContext *s, TQPacket *pkt)
{
    MovDemux *mov = static_cast<MovDemuxContext *>(s->priv_data)->mov;
    MovTrack *t = next_track(s, mov);
    if (!t)
        return ERRTAG_EOF;
    // The position advances before the read, so after a failure the next call goes on with the
    // following sample instead of repeating this one.
    const MovSample &smp = t->samples[t->next++];
    if (tqio_seek(s->pb, smp.pos, SEEK_SET) < 0)
        return ERRTAG_INVALID_DATA;
    if (smp.size > INT_MAX - TQ_INPUT_BUFFER_PADDING_SIZE)
        return ERRTAG_INVALID_DATA;
    int ret = demux_read_sized_payload(s, pkt, (int)smp.size);
    // The index promised these bytes, so running out of them is damaged data; passing on the
    // end-of-file code would look like a normal finish.
    if (ret < 0)
        return ret == ERRTAG_EOF ? ERRTAG_INVALID_DATA : ret;
    pkt->stream_index = t->stream_index;
    pkt->dts = smp.dts + t->time_offset;
    pkt->pts = smp.dts + smp.cts + t->time_offset;
    pkt->duration = smp.duration;
    pkt->pos = smp.pos;
    if (smp.key)
        pkt->flags |= TQ_PKT_FLAG_KEY;
    // Comes last because it shortens the duration set above.
    return mark_edit_trims(s->streams[t->stream_index], *t, smp, pkt);
}

// Index of the last key sample of t presented at or before ts (the first key sample when
// none is), in the track's time base.
size_t find_seek_sample(const MovTrack &t, int64_t ts, bool any)
{
    size_t found = SIZE_MAX;
    for (size_t i = 0; i < t.samples.size(); i++) {
        const MovSample &smp = t.samples[i];
        if (!smp.key && !any)
            continue;
        if (smp.dts + smp.cts + t.time_offset <= ts)
            found = i;
        else if (found == SIZE_MAX)
            return i;
        else if (smp.dts + t.time_offset > ts)
            break;  // every later sample is presented later still
    }
    return found == SIZE_MAX ? t.samples.size() : found;
}

// The time given is in the time base of the chosen stream, or in TQ_TIME_BASE_Q when stream_index
// is negative. No data is read here: seeking only sets the next sample of each track, and
// mov_read_packet() moves the file position.
int mov_read_seek(TQFormatContext *s, int stream_index, int64_t min_ts, int64_t ts, int64_t max_ts, int flags)
{
    MovDemux *mov = static_cast<MovDemuxContext *>(s->priv_data)->mov;
    (void)min_ts;
    (void)max_ts;
    TQRational ts_tb = TQ_TIME_BASE_Q;
    if (stream_index >= 0) {
        if ((unsigned)stream_index >= s->nb_streams)
            return TQERROR(EINVAL);
        ts_tb = s->streams[stream_index]->time_base;
    }
    // The reference track (the video one when seeking by time) decides where every other
    // track starts, so that all resume together.
    MovTrack *ref = nullptr;
    for (MovTrack &t : mov->tracks) {
        if (stream_index >= 0 ? t.stream_index == stream_index
                              : s->streams[t.stream_index]->codecpar->codec_type == TQMEDIA_TYPE_VIDEO)
            ref = &t;
        if (ref)
            break;
    }
    // A stream without a track of its own, or a file without video, falls back to the first track.
    if (!ref && !mov->tracks.empty())
        ref = &mov->tracks[0];
    if (!ref)
        return TQERROR(EINVAL);
    TQRational ref_tb = s->streams[ref->stream_index]->time_base;
    size_t i = find_seek_sample(*ref, tq_rescale_q(ts, ts_tb, ref_tb), flags & TQSEEK_FLAG_ANY);
    int64_t start_us = ts;
    // The others line up with the presentation time of the sample found, not with the time asked
    // for. If 5.0 s is requested and the key frame is at 4.2 s, audio resumes from the sample at
    // or before 4.2 s.
    if (i < ref->samples.size()) {
        const MovSample &smp = ref->samples[i];
        start_us = tq_rescale_q(smp.dts + smp.cts + ref->time_offset, ref_tb, TQ_TIME_BASE_Q);
    } else if (stream_index < 0) {
        start_us = tq_rescale_q(ts, ts_tb, TQ_TIME_BASE_Q);
    }
    for (MovTrack &t : mov->tracks) {
        if (&t == ref) {
            t.next = i;
            continue;
        }
        TQRational tb = s->streams[t.stream_index]->time_base;
        // The request to land on any sample applies to the reference track alone; the rest always
        // start on a key sample.
        t.next = find_seek_sample(t, tq_rescale_q(start_us, TQ_TIME_BASE_Q, tb), false);
    }
    return 0;
}

int mov_read_close(TQFormatContext *s)
{
    MovDemuxContext *ctx = static_cast<MovDemuxContext *>(s->priv_data);
    if (ctx) {
        delete ctx->mov;
        ctx->mov = nullptr;
    }
    return 0;
}

} // namespace

// Reads the header and leaves the input at the first byte of the body. start, body and end are
// absolute file positions, and size includes the header.
int mov_read_box_header(TQIOContext *pb, int64_t parent_end, MovBox *box)
{
    box->start = tqio_tell(pb);
    uint64_t size = tqio_rb32(pb);
    box->type = tqio_rb32(pb);
    if (tqio_feof(pb))
        return ERRTAG_EOF;
    int64_t header = 8;
    // Size 1 announces a 64-bit size after the type, which makes the header 16 bytes long. Size 0
    // stretches the box to the end of its parent.
    if (size == 1) {
        size = tqio_rb64(pb);
        header = 16;
        if (tqio_feof(pb))
            return ERRTAG_EOF;
    } else if (size == 0) {
        size = (uint64_t)(parent_end - box->start);
    }
    // A size smaller than its own header would keep a walk from advancing. The upper limit leaves
    // headroom so that adding the start position does not overflow.
    if (size < (uint64_t)header || size > (uint64_t)INT64_MAX / 2)
        return ERRTAG_INVALID_DATA;
    box->size = (int64_t)size;
    box->body = box->start + header;
    box->end = box->start + box->size;
    // The top level may run past the end (a cut mdat); nested boxes must fit.
    if (box->end > parent_end && parent_end != INT64_MAX && box->type != mov_tag("mdat"))
        return ERRTAG_INVALID_DATA;
    return 0;
}

// The initialisers are positional and must follow the field order of TQInputFormat. The private
// data size has to be that of MovDemuxContext, since the callbacks cast priv_data to it. A const
// object at namespace scope has internal linkage by default in C++, which extern overrides.
extern const TQInputFormat tq_mov_demuxer = {
    "mov,mp4,m4a,3gp,3g2,mj2", "QuickTime / MOV", TQFMT_SHOW_IDS | TQFMT_NO_BYTE_SEEK | TQFMT_SEEK_TO_PTS, "mov,mp4,m4a,3gp,3g2,mj2,psp,m4b,ism,ismv,isma,f4v,avif,heic,heif,m4v",
    mov_codec_tags, nullptr, "video/mp4,video/quicktime,audio/mp4", TQ_CODEC_ID_NONE, sizeof(MovDemuxContext),
    mov_probe, mov_read_header, mov_read_packet, mov_read_close, mov_read_seek, nullptr, nullptr,
};
