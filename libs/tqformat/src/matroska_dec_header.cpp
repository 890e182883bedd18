// Matroska demuxer: the level-1 elements before and beside the clusters (Info, Tracks,
// SeekHead, Cues, Chapters, Attachments, Tags) and the streams made from them.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <zlib.h>

#include "cover_art.h"
#include "image_file.h"
#include "matroska_dec.h"
#include "tqutil/error.h"
#include "tqutil/mem.h"

namespace {

constexpr size_t kMaxInflated = 256u << 20;  // bounds a hostile compression ratio
// Atoms at depth 0 to 16 are parsed and a deeper one fails the whole chapter list. Since
// parse_atom calls itself, this bounds the stack a nested file can use. kMaxTagDepth does the same
// for parse_simple_tag.
constexpr int kMaxChapterDepth = 16;
constexpr int kMaxTagDepth = 8;
// 4194304 entries. Cue positions beyond this are dropped without an error, and parsing goes on.
constexpr size_t kMaxIndexEntries = 4u << 20;

// Calls fn for every child of a body; stops at the first negative answer or broken child.
template <typename Fn>
int for_each_child(const uint8_t *body, size_t size, Fn fn)
{
    EbmlReader r = ebml_reader(body, size);
    EbmlElement e;
    int ret;
    // A positive answer from fn does not stop the walk and is overwritten by the next ebml_next,
    // so the result is zero once the children run out and negative on failure. Callers can return
    // it directly from their own callbacks, which is how an error deep in a nested element climbs
    // to the level-1 parser.
    while ((ret = ebml_next(&r, &e)) > 0)
        if ((ret = fn(e)) < 0)
            return ret;
    return ret;
}

template <typename Fn>
int for_each_child(const EbmlElement &parent, Fn fn)
{
    return for_each_child(parent.data, parent.size, fn);
}

int get_uint(const EbmlElement &e, uint64_t *v) { return ebml_get_uint(e, v); }

// Any nonzero integer counts as true. When the read fails *v is left alone, so the caller's
// default survives.
int get_flag(const EbmlElement &e, bool *v)
{
    uint64_t u;
    int ret = ebml_get_uint(e, &u);
    if (ret >= 0)
        *v = u != 0;
    return ret;
}

// Children that are absent leave the MkvEncoding defaults in place: an empty ContentEncoding
// therefore means zlib compression of frames, with order 0.
int parse_encoding(const EbmlElement &parent, MkvEncoding *enc)
{
    return for_each_child(parent, [&](const EbmlElement &e) {
        switch (e.id) {
        case MKV_ID_CONTENTENCODINGORDER: return get_uint(e, &enc->order);
        case MKV_ID_CONTENTENCODINGSCOPE: return get_uint(e, &enc->scope);
        case MKV_ID_CONTENTENCODINGTYPE: return get_uint(e, &enc->type);
        // The element's presence alone sets the type. Its body is not read, because
        // mkv_decode_content refuses every nonzero type.
        case MKV_ID_CONTENTENCRYPTION: enc->type = 1; return 0;
        case MKV_ID_CONTENTCOMPRESSION:
            return for_each_child(e, [&](const EbmlElement &c) {
                if (c.id == MKV_ID_CONTENTCOMPALGO)
                    return get_uint(c, &enc->algo);
                // These bytes matter for header stripping, where mkv_decode_content puts them back
                // in front of the data.
                if (c.id == MKV_ID_CONTENTCOMPSETTINGS)
                    enc->settings.assign(c.data, c.data + c.size);
                return 0;
            });
        default: return 0;
        }
    });
}

int parse_colour(const EbmlElement &parent, MkvColour *c)
{
    return for_each_child(parent, [&](const EbmlElement &e) {
        switch (e.id) {
        case MKV_ID_MATRIXCOEFFICIENTS: return get_uint(e, &c->matrix);
        case MKV_ID_PRIMARIES: return get_uint(e, &c->primaries);
        case MKV_ID_TRANSFERCHARACTERISTICS: return get_uint(e, &c->transfer);
        case MKV_ID_RANGE: return get_uint(e, &c->range);
        case MKV_ID_BITSPERCHANNEL: return get_uint(e, &c->bits);
        case MKV_ID_CHROMASITINGHORZ: return get_uint(e, &c->siting_h);
        case MKV_ID_CHROMASITINGVERT: return get_uint(e, &c->siting_v);
        // The flag records that a light level was present, so a stored value of 0 can be told from
        // an absent element.
        case MKV_ID_MAXCLL: c->has_light = true; return get_uint(e, &c->max_cll);
        case MKV_ID_MAXFALL: c->has_light = true; return get_uint(e, &c->max_fall);
        case MKV_ID_MASTERINGMETADATA:
            return for_each_child(e, [&](const EbmlElement &m) {
                // The ten mastering IDs are consecutive and in the order of the mastering array,
                // so the distance from the first one is the array index: 0 to 7 are the
                // chromaticities, 8 and 9 the maximum and minimum luminance. Changing the array
                // order would break this mapping.
                if (m.id >= MKV_ID_PRIMARYRCHROMATICITYX && m.id <= MKV_ID_LUMINANCEMIN) {
                    int i = (int)(m.id - MKV_ID_PRIMARYRCHROMATICITYX);
                    if (i < 8)
                        c->has_primaries = true;
                    else
                        c->has_luminance = true;
                    return ebml_get_float(m, &c->mastering[i]);
                }
                return 0;
            });
        default: return 0;
        }
    });
}

int parse_video(const EbmlElement &parent, MkvTrack *t)
{
    return for_each_child(parent, [&](const EbmlElement &e) {
        switch (e.id) {
        case MKV_ID_PIXELWIDTH: return get_uint(e, &t->width);
        case MKV_ID_PIXELHEIGHT: return get_uint(e, &t->height);
        case MKV_ID_DISPLAYWIDTH: return get_uint(e, &t->display_width);
        case MKV_ID_DISPLAYHEIGHT: return get_uint(e, &t->display_height);
        case MKV_ID_DISPLAYUNIT: return get_uint(e, &t->display_unit);
        case MKV_ID_PIXELCROPTOP: return get_uint(e, &t->crop[0]);
        case MKV_ID_PIXELCROPBOTTOM: return get_uint(e, &t->crop[1]);
        case MKV_ID_PIXELCROPLEFT: return get_uint(e, &t->crop[2]);
        case MKV_ID_PIXELCROPRIGHT: return get_uint(e, &t->crop[3]);
        case MKV_ID_FLAGINTERLACED: return get_uint(e, &t->interlaced);
        case MKV_ID_FIELDORDER: return get_uint(e, &t->field_order);
        case MKV_ID_ALPHAMODE: return get_uint(e, &t->alpha_mode);
        case MKV_ID_COLOURSPACE:
            // The first byte lands in the top 8 bits, so the bytes "YUY2" give 0x59555932. With
            // another length the field keeps its value, 0 by default.
            if (e.size == 4)
                t->colour_fourcc = (uint32_t)e.data[0] << 24 | e.data[1] << 16 | e.data[2] << 8 | e.data[3];
            return 0;
        case MKV_ID_COLOUR: t->has_colour = true; return parse_colour(e, &t->colour);
        case MKV_ID_PROJECTION:
            return for_each_child(e, [&](const EbmlElement &p) {
                switch (p.id) {
                case MKV_ID_PROJECTIONTYPE: return get_uint(p, &t->projection_type);
                case MKV_ID_PROJECTIONPRIVATE: t->projection_private.assign(p.data, p.data + p.size); return 0;
                case MKV_ID_PROJECTIONPOSEYAW: return ebml_get_float(p, &t->pose[0]);
                case MKV_ID_PROJECTIONPOSEPITCH: return ebml_get_float(p, &t->pose[1]);
                case MKV_ID_PROJECTIONPOSEROLL: return ebml_get_float(p, &t->pose[2]);
                default: return 0;
                }
            });
        default: return 0;
        }
    });
}

int parse_audio(const EbmlElement &parent, MkvTrack *t)
{
    return for_each_child(parent, [&](const EbmlElement &e) {
        switch (e.id) {
        case MKV_ID_SAMPLINGFREQUENCY: return ebml_get_float(e, &t->sample_rate);
        case MKV_ID_CHANNELS: return get_uint(e, &t->channels);
        case MKV_ID_BITDEPTH: return get_uint(e, &t->bit_depth);
        default: return 0;
        }
    });
}

// Fills one track from its TrackEntry, with nested calls for video, audio and encodings. Fields
// without an element keep the MkvTrack defaults, and unknown elements are skipped. The first
// broken child ends the entry with an error.
int parse_track_entry(const EbmlElement &parent, MkvTrack *t)
{
    int nb_flags;
    const MatroskaFlagRow *flags = matroska_flag_table(&nb_flags);
    return for_each_child(parent, [&](const EbmlElement &e) {
        // Taken before the flag table because it is true when absent, unlike the disposition bits,
        // which start cleared and are only ever added. It is kept in its own field for that
        // reason.
        if (e.id == MKV_ID_FLAGDEFAULT)
            return get_flag(e, &t->flag_default);
        for (int i = 0; i < nb_flags; i++) {
            if (flags[i].id != e.id)
                continue;
            // A flag stored as 0 leaves the disposition untouched; it does not clear a bit that
            // another row has set.
            bool on = false;
            int ret = get_flag(e, &on);
            if (on)
                t->disposition |= flags[i].disposition;
            return ret;
        }
        switch (e.id) {
        case MKV_ID_TRACKNUMBER: return get_uint(e, &t->number);
        case MKV_ID_TRACKUID: return get_uint(e, &t->uid);
        case MKV_ID_TRACKTYPE: return get_uint(e, &t->type);
        case MKV_ID_CODECID: t->codec_id = ebml_get_string(e); return 0;
        case MKV_ID_CODECPRIVATE: t->codec_private.assign(e.data, e.data + e.size); return 0;
        case MKV_ID_NAME: t->name = ebml_get_string(e); return 0;
        case MKV_ID_LANGUAGE: t->language = ebml_get_string(e); return 0;
        case MKV_ID_LANGUAGEBCP47: t->language_bcp47 = ebml_get_string(e); return 0;
        case MKV_ID_DEFAULTDURATION: return get_uint(e, &t->default_duration);
        case MKV_ID_CODECDELAY: return get_uint(e, &t->codec_delay);
        case MKV_ID_SEEKPREROLL: return get_uint(e, &t->seek_preroll);
        case MKV_ID_VIDEO: return parse_video(e, t);
        case MKV_ID_AUDIO: return parse_audio(e, t);
        case MKV_ID_CONTENTENCODINGS:
            return for_each_child(e, [&](const EbmlElement &c) {
                if (c.id != MKV_ID_CONTENTENCODING)
                    return 0;
                MkvEncoding enc;
                int ret = parse_encoding(c, &enc);
                // Encodings are stored in file order; mkv_decode_content sorts them by their order
                // field when it undoes them.
                t->encodings.push_back(enc);
                return ret;
            });
        default: return 0;
        }
    });
}

} // namespace

// Linear search returning a pointer into mkv->tracks, which is invalid once a track is added to
// that vector. Zero is never the number of a stored track, as mkv_parse_tracks skips such entries.
MkvTrack *mkv_find_track(MkvDemux *mkv, uint64_t number)
{
    for (MkvTrack &t : mkv->tracks)
        if (t.number == number)
            return &t;
    return nullptr;
}

int mkv_parse_info(TQFormatContext *s, MkvDemux *mkv, const uint8_t *body, size_t size)
{
    return for_each_child(body, size, [&](const EbmlElement &e) {
        switch (e.id) {
        case MKV_ID_TIMESTAMPSCALE: {
            uint64_t v;
            int ret = get_uint(e, &v);
            // Zero would collapse every timestamp to 0, and the upper bound is 1000 seconds per
            // unit. Either one fails the whole Info element, since no time in the file could be
            // interpreted without a usable scale.
            if (ret < 0 || !v || v > 1000000000000ull) {
                tq_log(s, LOG_LEVEL_ERROR, "Invalid timestamp scale\n");
                return ERRTAG_INVALID_DATA;
            }
            mkv->timescale = v;
            return 0;
        }
        case MKV_ID_DURATION: return ebml_get_float(e, &mkv->duration);
        case MKV_ID_TITLE: return tq_dict_set(&s->metadata, "title", ebml_get_string(e).c_str(), 0);
        case MKV_ID_MUXINGAPP: return tq_dict_set(&s->metadata, "muxing_app", ebml_get_string(e).c_str(), 0);
        case MKV_ID_WRITINGAPP: return tq_dict_set(&s->metadata, "encoder", ebml_get_string(e).c_str(), 0);
        case MKV_ID_DATEUTC: {
            int64_t ns;
            int ret = ebml_get_sint(e, &ns);
            if (ret < 0)
                return ret;
            // Nanoseconds since 2001-01-01T00:00:00 UTC.
            time_t secs = (time_t)(978307200 + ns / 1000000000 - (ns % 1000000000 < 0));
            // Both lines round towards the past, as C++ division truncates towards zero. For ns =
            // -1 the quotient is 0 and the remainder -1, so secs becomes 978307199 and frac
            // 999999, which prints as 2000-12-31T23:59:59.999999Z.
            long frac = (long)(((ns % 1000000000) + 1000000000) % 1000000000 / 1000);
            struct tm tmv;
            char buf[64];
            // A date that the calendar conversion cannot represent is left out of the metadata
            // without failing the file.
            if (!gmtime_r(&secs, &tmv))
                return 0;
            size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tmv);
            snprintf(buf + n, sizeof buf - n, ".%06ldZ", frac);
            return tq_dict_set(&s->metadata, "creation_time", buf, 0);
        }
        default: return 0;
        }
    });
}

// Appends the usable tracks to mkv->tracks. A broken entry ends the list with an error, though the
// tracks read before it stay in the vector.
int mkv_parse_tracks(TQFormatContext *s, MkvDemux *mkv, const uint8_t *body, size_t size)
{
    int ret = for_each_child(body, size, [&](const EbmlElement &e) {
        if (e.id != MKV_ID_TRACKENTRY)
            return 0;
        MkvTrack t;
        int r = parse_track_entry(e, &t);
        if (r < 0)
            return r;
        // Tracks are looked up by number, so a second track with the same number could never be
        // found by mkv_find_track. The first one wins and the rest of the list is still read.
        if (!t.number || mkv_find_track(mkv, t.number)) {
            tq_log(s, LOG_LEVEL_WARNING, "Track with a missing or repeated number %" PRIu64 " skipped\n", t.number);
            return 0;
        }
        mkv->tracks.push_back(std::move(t));
        return 0;
    });
    if (ret < 0)
        tq_log(s, LOG_LEVEL_ERROR, "Invalid track list\n");
    return ret;
}

int mkv_parse_seekhead(MkvDemux *mkv, const uint8_t *body, size_t size)
{
    return for_each_child(body, size, [&](const EbmlElement &e) {
        if (e.id != MKV_ID_SEEK)
            return 0;
        // UINT64_MAX stands for a missing position and fails the range test below, just as id 0
        // stands for a missing ID. An incomplete Seek is thus skipped without an error.
        uint64_t id = 0, pos = UINT64_MAX;
        int ret = for_each_child(e, [&](const EbmlElement &c) {
            if (c.id == MKV_ID_SEEKID)
                return get_uint(c, &id);
            if (c.id == MKV_ID_SEEKPOSITION)
                return get_uint(c, &pos);
            return 0;
        });
        // Positions are relative to the segment's data, so they are stored as absolute offsets:
        // with segment_start 52, position 4000 becomes 4052. Limiting pos to half the int64 range
        // leaves room for that addition. At most 1024 entries are kept.
        if (ret >= 0 && id && pos < (uint64_t)INT64_MAX / 2 && mkv->seeks.size() < 1024)
            mkv->seeks.push_back(MkvSeekEntry{(uint32_t)id, mkv->segment_start + (int64_t)pos});
        return ret;
    });
}

int mkv_parse_cues(MkvDemux *mkv, const uint8_t *body, size_t size)
{
    int ret = for_each_child(body, size, [&](const EbmlElement &point) {
        if (point.id != MKV_ID_CUEPOINT)
            return 0;
        uint64_t time = 0;
        // Positions wait here until the whole point is read, because CueTime may come after them.
        // One point can name several tracks, and each gives an index entry with the same time.
        std::vector<std::pair<uint64_t, uint64_t>> positions;  // track, cluster position
        int r = for_each_child(point, [&](const EbmlElement &e) {
            if (e.id == MKV_ID_CUETIME)
                return get_uint(e, &time);
            if (e.id != MKV_ID_CUETRACKPOSITIONS)
                return 0;
            uint64_t track = 0, pos = UINT64_MAX;
            int rr = for_each_child(e, [&](const EbmlElement &c) {
                if (c.id == MKV_ID_CUETRACK)
                    return get_uint(c, &track);
                if (c.id == MKV_ID_CUECLUSTERPOSITION)
                    return get_uint(c, &pos);
                return 0;
            });
            // A missing cluster position is still UINT64_MAX and fails this test. A missing track
            // number is kept as 0.
            if (rr >= 0 && pos < (uint64_t)INT64_MAX / 2)
                positions.emplace_back(track, pos);
            return rr;
        });
        if (r < 0)
            return r;
        for (const auto &p : positions)
            if (time < (uint64_t)INT64_MAX && mkv->index.size() < kMaxIndexEntries)
                mkv->index.push_back(MkvIndexEntry{(int64_t)time, p.first, mkv->segment_start + (int64_t)p.second});
        return 0;
    });
    // Set even when a broken element cut the cues short: the entries gathered so far stay in use,
    // while the error is still returned.
    if (!mkv->index.empty())
        mkv->index_from_cues = true;
    return ret;
}

namespace {

// Times are in nanoseconds. An end of UINT64_MAX means the atom gave none, and chapter_end then
// works one out.
struct ChapterInfo {
    uint64_t uid = 0;
    uint64_t start = 0;
    uint64_t end = UINT64_MAX;
    bool enabled = true;
    std::string title;
    std::string language, language_bcp47;  // of the display the title comes from
};

// Flattens an atom and its nested atoms into out, each parent ahead of its children. A chapter A
// holding B, followed by C, gives A, B, C.
int parse_atom(const EbmlElement &atom, int depth, std::vector<ChapterInfo> *out)
{
    if (depth > kMaxChapterDepth)
        return ERRTAG_INVALID_DATA;
    ChapterInfo c;
    // The chapter is remembered by index, not by reference: nested atoms push onto the same vector
    // and may move its storage. For the same reason the callbacks look the entry up again on each
    // call.
    size_t self = out->size();
    out->push_back(c);
    int ret = for_each_child(atom, [&](const EbmlElement &e) {
        ChapterInfo &me = (*out)[self];
        switch (e.id) {
        case MKV_ID_CHAPTERUID: return get_uint(e, &me.uid);
        case MKV_ID_CHAPTERTIMESTART: return get_uint(e, &me.start);
        case MKV_ID_CHAPTERTIMEEND: return get_uint(e, &me.end);
        case MKV_ID_CHAPTERFLAGENABLED: return get_flag(e, &me.enabled);
        case MKV_ID_CHAPTERDISPLAY:
            // The first display with a non-empty title wins. With an English title followed by a
            // French one, the French display is skipped together with its language.
            if (!me.title.empty())
                return 0;
            return for_each_child(e, [&](const EbmlElement &d) {
                ChapterInfo &c = (*out)[self];
                if (d.id == MKV_ID_CHAPSTRING)
                    c.title = ebml_get_string(d);
                else if (d.id == MKV_ID_CHAPLANGUAGE && c.language.empty())
                    c.language = ebml_get_string(d);
                else if (d.id == MKV_ID_CHAPLANGUAGEBCP47 && c.language_bcp47.empty())
                    c.language_bcp47 = ebml_get_string(d);
                return 0;
            });
        case MKV_ID_CHAPTERATOM: return parse_atom(e, depth + 1, out);
        default: return 0;
        }
    });
    return ret;
}

} // namespace

namespace {

// A chapter without an end runs to the next chapter's start, or to the end of the file when
// none starts after it (or to its own start when the file's length is unknown too).
uint64_t chapter_end(const std::vector<ChapterInfo> &chapters, size_t i, const MkvDemux *mkv)
{
    const ChapterInfo &c = chapters[i];
    if (c.end != UINT64_MAX)
        return c.end;
    uint64_t next = UINT64_MAX;
    // Only a strictly later start counts, so chapters that share a start do not cut each other to
    // nothing. With starts of 0, 60 and 60 seconds, the first ends at 60 and the other two go on
    // to the file-end rule. Disabled chapters are ignored.
    for (const ChapterInfo &o : chapters)
        if (o.enabled && o.start > c.start && o.start < next)
            next = o.start;
    if (next != UINT64_MAX)
        return next;
    // Converts timestamp units to nanoseconds: a duration of 90000 at a scale of 1000000 gives
    // 9e10, or 90 seconds. An unknown duration is -1 and fails the next test, and the 9e18 bound
    // keeps the result inside int64.
    double file_end = mkv->duration * (double)mkv->timescale;
    if (mkv->duration > 0 && file_end < 9e18 && (uint64_t)file_end > c.start)
        return (uint64_t)file_end;
    return c.start;
}

} // namespace

// Works in two passes: the first picks one edition, the second parses only that edition's atoms
// and turns them into chapters. chapter_end needs the complete list, so no chapter is created
// until every atom has been read. Info should be parsed earlier, as its duration can supply the
// last chapter's end.
int mkv_parse_chapters(TQFormatContext *s, MkvDemux *mkv, const uint8_t *body, size_t size)
{
    // The default edition is the one a player shows; without one, the first.
    const uint8_t *chosen = nullptr;
    size_t chosen_size = 0;
    bool chosen_default = false;
    int ret = for_each_child(body, size, [&](const EbmlElement &ed) {
        if (ed.id != MKV_ID_EDITIONENTRY)
            return 0;
        bool is_default = false;
        int r = for_each_child(ed, [&](const EbmlElement &e) {
            return e.id == MKV_ID_EDITIONFLAGDEFAULT ? get_flag(e, &is_default) : 0;
        });
        if (r < 0)
            return r;
        // The first edition is taken provisionally and replaced only by the first default one. For
        // plain, default, default the second is chosen. chosen points into body, so nothing is
        // copied.
        if (!chosen || (is_default && !chosen_default)) {
            chosen = ed.data;
            chosen_size = ed.size;
            chosen_default = is_default;
        }
        return 0;
    });
    if (ret < 0 || !chosen)
        return ret;
    std::vector<ChapterInfo> chapters;
    ret = for_each_child(chosen, chosen_size, [&](const EbmlElement &e) {
        return e.id == MKV_ID_CHAPTERATOM ? parse_atom(e, 0, &chapters) : 0;
    });
    if (ret < 0)
        return ret;
    int64_t next_id = 1;
    for (size_t i = 0; i < chapters.size(); i++) {
        const ChapterInfo &c = chapters[i];
        if (!c.enabled || c.start > (uint64_t)INT64_MAX)
            continue;
        uint64_t stop = chapter_end(chapters, i, mkv);
        // An end before the start, or one too large for int64, yields a chapter of zero length
        // instead of a negative span.
        int64_t end = stop > (uint64_t)INT64_MAX || stop < c.start ? (int64_t)c.start : (int64_t)stop;
        // The UID becomes the chapter id because target_dict finds a tag's chapter by that id. A
        // missing or oversized UID falls back to the running number, which advances for every
        // chapter created: UIDs 7 and none give ids 7 and 2.
        int64_t id = c.uid && c.uid <= (uint64_t)INT64_MAX ? (int64_t)c.uid : next_id;
        next_id++;
        TQChapter *ch = tq_new_chapter(s, id, TQRational{1, 1000000000}, (int64_t)c.start, end, c.title.c_str());
        if (!ch)
            return TQERROR(ENOMEM);
        // The BCP 47 language takes precedence over the legacy one. "und" means undetermined, so
        // it is not worth recording.
        const std::string &lang = !c.language_bcp47.empty() ? c.language_bcp47 : c.language;
        if (!lang.empty() && lang != "und" && tq_dict_set(&ch->metadata, "language", lang.c_str(), 0) < 0)
            return TQERROR(ENOMEM);
    }
    return 0;
}

namespace {

// A PNG or JPEG attachment is a cover: a picture stream whose packet is the file. Every
// other attachment is an attachment stream whose codec headers hold the file.
int add_attachment_stream(TQFormatContext *s, const std::string &mime, const std::string &description,
                          const uint8_t *data, size_t size, TQStream **out)
{
    *out = nullptr;
    // The bytes decide between PNG and JPEG: a JPEG named image/png is still shown.
    TQCodecID codec = matroska_attachment_codec(mime.c_str());
    // Both the declared type and the actual bytes must name a cover format. Data declared as
    // image/png that is not recognised as a picture stays an ordinary attachment.
    if (cover_mime_of_codec(codec) && cover_mime_of_codec(image_codec_from_data(data, size))) {
        CoverInfo info;
        info.description = description.c_str();
        return cover_add_stream(s, data, size, info, out);
    }
    TQStream *st = tqformat_new_stream(s, nullptr);
    if (!st)
        return TQERROR(ENOMEM);
    TQCodecParameters *par = st->codecpar;
    par->codec_type = TQMEDIA_TYPE_ATTACHMENT;
    par->codec_id = codec;
    // The zeroed padding after the file lets readers run slightly past its end. The size cast
    // below fits an int because mkv_parse_attachments has already refused anything larger than
    // INT32_MAX less the padding.
    par->extradata = static_cast<uint8_t *>(tq_mallocz(size + TQ_INPUT_BUFFER_PADDING_SIZE));
    if (!par->extradata)
        return TQERROR(ENOMEM);
    std::memcpy(par->extradata, data, size);
    par->extradata_size = (int)size;
    *out = st;
    return 0;
}

} // namespace

int mkv_parse_attachments(TQFormatContext *s, MkvDemux *mkv, const uint8_t *body, size_t size)
{
    return for_each_child(body, size, [&](const EbmlElement &file) {
        if (file.id != MKV_ID_ATTACHEDFILE)
            return 0;
        std::string name, mime, description;
        // Points into body and is copied only when the stream is made, so body must outlive this
        // call.
        const uint8_t *data = nullptr;
        size_t data_size = 0;
        uint64_t uid = 0;
        int ret = for_each_child(file, [&](const EbmlElement &e) {
            switch (e.id) {
            case MKV_ID_FILENAME: name = ebml_get_string(e); return 0;
            case MKV_ID_FILEMEDIATYPE: mime = ebml_get_string(e); return 0;
            case MKV_ID_FILEDESCRIPTION: description = ebml_get_string(e); return 0;
            case MKV_ID_FILEUID: return get_uint(e, &uid);
            case MKV_ID_FILEDATA: data = e.data; data_size = e.size; return 0;
            default: return 0;
            }
        });
        if (ret < 0)
            return ret;
        if (name.empty() || mime.empty() || !data_size || data_size > INT32_MAX - TQ_INPUT_BUFFER_PADDING_SIZE) {
            tq_log(s, LOG_LEVEL_WARNING, "Attachment without name, type or data skipped\n");
            return 0;
        }
        TQStream *st = nullptr;
        // Success without a stream is possible too; there is then nothing to label, and the next
        // attachment is read.
        if ((ret = add_attachment_stream(s, mime, description, data, data_size, &st)) < 0 || !st)
            return ret;
        tq_dict_set(&st->metadata, "filename", name.c_str(), 0);
        tq_dict_set(&st->metadata, "mimetype", mime.c_str(), 0);
        if (!description.empty() && !tq_dict_get(st->metadata, "title", nullptr, 0))
            tq_dict_set(&st->metadata, "title", description.c_str(), 0);
        // The stream id keeps only the low 31 bits so that it is never negative: UID 0x180000005
        // becomes 5. The full UID goes into attachment_streams, where target_dict matches tags
        // against it.
        st->id = (int)(uid & 0x7FFFFFFF);
        mkv->attachment_streams.emplace_back(uid, st->index);
        return 0;
    });
}

namespace {

// Zero means the tag does not name that kind of target. When all four are zero the tag describes
// the whole file.
struct TagTarget {
    uint64_t track = 0, chapter = 0, attachment = 0, edition = 0;
};

// Writes one tag and its nested tags into dict under path-like keys: URL inside ARTIST becomes
// "ARTIST/URL". A language is appended to the tag's own key, as in "TITLE-fre", but not to the
// prefix its children get.
int parse_simple_tag(const EbmlElement &tag, const std::string &prefix, int depth, TQDictionary **dict)
{
    if (depth > kMaxTagDepth)
        return ERRTAG_INVALID_DATA;
    std::string name, value, lang;
    bool has_value = false;
    // Nested tags are held back because their keys need this tag's name, which may come later in
    // the element. The copied elements still refer to the body in memory.
    std::vector<EbmlElement> children;
    int ret = for_each_child(tag, [&](const EbmlElement &e) {
        switch (e.id) {
        case MKV_ID_TAGNAME: name = ebml_get_string(e); return 0;
        case MKV_ID_TAGSTRING: value = ebml_get_string(e); has_value = true; return 0;
        // The legacy language only fills an empty slot while the BCP 47 one always overwrites, so
        // the latter wins in either order.
        case MKV_ID_TAGLANGUAGE: if (lang.empty()) lang = ebml_get_string(e); return 0;
        case MKV_ID_TAGLANGUAGEBCP47: lang = ebml_get_string(e); return 0;
        case MKV_ID_SIMPLETAG: children.push_back(e); return 0;
        default: return 0;
        }
    });
    // A tag without a name is dropped along with everything nested in it, since there is no key to
    // build on.
    if (ret < 0 || name.empty())
        return ret;
    std::string key = prefix + name;
    if (has_value) {
        std::string full = key;
        if (!lang.empty() && lang != "und")
            full += "-" + lang;
        if ((ret = tq_dict_set(dict, full.c_str(), value.c_str(), 0)) < 0)
            return ret;
    }
    for (const EbmlElement &c : children)
        if ((ret = parse_simple_tag(c, key + "/", depth + 1, dict)) < 0)
            return ret;
    return 0;
}

// Finds the dictionary a tag belongs to, or null when its target is unknown and the tag is to be
// ignored. The order of the tests decides when several kinds are named: track, chapter,
// attachment, edition. Streams and chapters must exist by now, or their tags are lost.
TQDictionary **target_dict(TQFormatContext *s, MkvDemux *mkv, const TagTarget &t)
{
    if (t.track) {
        for (const MkvTrack &tr : mkv->tracks)
            if (tr.uid == t.track && tr.stream_index >= 0)
                return &s->streams[tr.stream_index]->metadata;
        return nullptr;
    }
    if (t.chapter) {
        for (unsigned i = 0; i < s->nb_chapters; i++)
            if ((uint64_t)s->chapters[i]->id == t.chapter)
                return &s->chapters[i]->metadata;
        return nullptr;
    }
    if (t.attachment) {
        for (const auto &a : mkv->attachment_streams)
            if (a.first == t.attachment)
                return &s->streams[a.second]->metadata;
        return nullptr;
    }
    // Editions have no dictionary here. Returning null keeps their tags from being mistaken for
    // tags of the whole file.
    if (t.edition)
        return nullptr;
    return &s->metadata;
}

} // namespace

int mkv_parse_tags(TQFormatContext *s, MkvDemux *mkv, const uint8_t *body, size_t size)
{
    // Each tag is walked twice, first for its targets and then for its values, so the values reach
    // the right dictionary even when Targets comes last.
    return for_each_child(body, size, [&](const EbmlElement &tag) {
        if (tag.id != MKV_ID_TAG)
            return 0;
        TagTarget target;
        int ret = for_each_child(tag, [&](const EbmlElement &e) {
            if (e.id != MKV_ID_TARGETS)
                return 0;
            return for_each_child(e, [&](const EbmlElement &c) {
                switch (c.id) {
                case MKV_ID_TAGTRACKUID: return get_uint(c, &target.track);
                case MKV_ID_TAGCHAPTERUID: return get_uint(c, &target.chapter);
                case MKV_ID_TAGATTACHMENTUID: return get_uint(c, &target.attachment);
                case MKV_ID_TAGEDITIONUID: return get_uint(c, &target.edition);
                default: return 0;
                }
            });
        });
        if (ret < 0)
            return ret;
        TQDictionary **dict = target_dict(s, mkv, target);
        if (!dict)
            return 0;
        return for_each_child(tag, [&](const EbmlElement &e) {
            return e.id == MKV_ID_SIMPLETAG ? parse_simple_tag(e, "", 0, dict) : 0;
        });
    });
}

namespace {

int inflate_frame(const uint8_t *data, size_t size, std::vector<uint8_t> *out)
{
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    if (inflateInit(&zs) != Z_OK)
        return TQERROR(ENOMEM);
    // A first guess of three times the input plus 64 bytes, capped at kMaxInflated: 100 bytes of
    // input start with a buffer of 364, which then doubles to 728 and 1456 as needed.
    out->resize(size * 3 + 64 < kMaxInflated ? size * 3 + 64 : kMaxInflated);
    zs.next_in = const_cast<uint8_t *>(data);
    zs.avail_in = (uInt)size;
    int zret;
    do {
        // total_out is also the write offset, so a full buffer is one where it equals the size.
        // Output that fills the cap without the stream ending is rejected.
        if (zs.total_out == out->size()) {
            if (out->size() >= kMaxInflated) {
                inflateEnd(&zs);
                return ERRTAG_INVALID_DATA;
            }
            out->resize(out->size() * 2 < kMaxInflated ? out->size() * 2 : kMaxInflated);
        }
        // Set again on every round, because the resize above may have moved the buffer.
        zs.next_out = out->data() + zs.total_out;
        zs.avail_out = (uInt)(out->size() - zs.total_out);
        zret = inflate(&zs, Z_NO_FLUSH);
    } while (zret == Z_OK);
    size_t produced = zs.total_out;
    inflateEnd(&zs);
    // The loop ends on anything but Z_OK. Truncated input stops making progress and gives
    // Z_BUF_ERROR, so it is refused here along with corrupt data; partial output is never returned
    // as a success.
    if (zret != Z_STREAM_END)
        return ERRTAG_INVALID_DATA;
    out->resize(produced);
    return 0;
}

} // namespace

int mkv_decode_content(TQFormatContext *s, const MkvTrack &t, uint64_t scope, const uint8_t *data, size_t size,
                       std::vector<uint8_t> *out)
{
    // Each stage below works on *out, starting from this copy. A track without encodings for this
    // scope gets its data back unchanged.
    out->assign(data, data + size);
    // Encodings were applied in ascending order, so they come off highest first.
    std::vector<const MkvEncoding *> order;
    for (const MkvEncoding &e : t.encodings)
        if (e.scope & scope)
            order.push_back(&e);
    // An insertion sort into descending order: 0, 1, 2 becomes 2, 1, 0. Encodings with equal order
    // values keep their file order.
    for (size_t i = 1; i < order.size(); i++)
        for (size_t j = i; j > 0 && order[j - 1]->order < order[j]->order; j--)
            std::swap(order[j - 1], order[j]);
    for (const MkvEncoding *e : order) {
        if (e->type != 0) {
            tq_log(s, LOG_LEVEL_ERROR, "Track %" PRIu64 " is encrypted; its content cannot be read\n", t.number);
            return ERRTAG_PATCHWELCOME;
        }
        if (e->algo == MKV_COMP_HEADERSTRIP) {
            // Header stripping removed bytes common to every frame, and they go back in front.
            // With settings 00 00 01 and data B6 10 the result is 00 00 01 B6 10.
            out->insert(out->begin(), e->settings.begin(), e->settings.end());
        } else if (e->algo == MKV_COMP_ZLIB) {
            std::vector<uint8_t> inflated;
            int ret = inflate_frame(out->data(), out->size(), &inflated);
            if (ret < 0) {
                tq_log(s, LOG_LEVEL_ERROR, "Invalid zlib data in track %" PRIu64 "\n", t.number);
                return ret;
            }
            out->swap(inflated);
        } else {
            tq_log(s, LOG_LEVEL_ERROR, "Unsupported content compression %" PRIu64 " in track %" PRIu64 "\n", e->algo,
                   t.number);
            return ERRTAG_PATCHWELCOME;
        }
    }
    return 0;
}
