// The moov box of the ISO base media muxer: movie and track headers, edit lists, sample
// descriptions with their codec configuration boxes, and the sample tables.
#include <algorithm>
#include <cstring>

#include "cover_art.h"
#include "language_codes.h"
#include "movenc.h"
#include "tqutil/error.h"
#include "tqutil/mathematics.h"
#include "tqutil/parseutils.h"
#include "tqutil/pixdesc.h"

namespace {

void put_bytes(TQIOContext *pb, const std::vector<uint8_t> &v) { tqio_write(pb, v.data(), (int)v.size()); }

// The result points into the dictionary entry, not to a copy, so it must not be freed and lasts no
// longer than the entry. Null means the tag is absent.
const char *meta_value(const TQDictionary *d, const char *key)
{
    const TQDictionaryEntry *e = tq_dict_get(d, key, nullptr, 0);
    return e ? e->value : nullptr;
}

// Seconds since 1904 of the "creation_time" tag; 0 when there is none.
uint64_t creation_time(const TQDictionary *d)
{
    const char *v = meta_value(d, "creation_time");
    int64_t us;
    // A tag that does not parse and a time below the parser's zero give the same 0 as a missing
    // tag, so a bad date never stops the file from being written.
    if (!v || tq_parse_time(&us, v, 0) < 0 || us < 0)
        return 0;
    return (uint64_t)(us / 1000000 + MOV_EPOCH_OFFSET);
}

// The media duration of a track: the span of its decoding times plus the last duration.
int64_t media_duration(const MovMuxTrack &t)
{
    // Without samples the timestamps still hold NO_TIMESTAMP and the sum below would be
    // meaningless. With samples at 0, 1024 and 2048 and a last duration of 1024, the result is
    // 2048 + 1024 - 0 = 3072.
    if (t.samples.empty())
        return 0;
    return t.last_dts + t.last_duration - t.first_dts;
}

// The edit that maps the track's media onto the movie timeline: an empty edit for a late
// start, then the media from the first presented sample (or from time zero when samples
// come before it, as encoder priming does).
struct TrackEdit {
    // The fields mix two time scales because the edit list does: segment lengths count in the
    // movie's units, the media position in the track's own. media_time is measured from the first
    // decoding time, which the sample table treats as zero.
    int64_t empty = 0;       // movie units
    int64_t media_time = 0;  // media units
    int64_t duration = 0;    // movie units
    bool needed = false;
};

// Audio samples an encoder's delay put before the first one played (its initial padding),
// in the track's units, unless the timestamps already count them before zero.
int64_t audio_priming(const MovMuxTrack &t, const TQCodecParameters *par)
{
    // A negative min_pts means the priming already lies before zero, and track_edit skips it
    // through media_time; adding the padding again would cut real audio. Otherwise 960 samples at
    // 48000 Hz in a 90000 time scale give 960 * 90000 / 48000 = 1800.
    if (par->codec_type != TQMEDIA_TYPE_AUDIO || par->initial_padding <= 0 || par->sample_rate <= 0 || t.min_pts < 0)
        return 0;
    return tq_rescale(par->initial_padding, t.timescale, par->sample_rate);
}

// Example with a 90000 track and a 1000 movie time scale: first_dts and min_pts at 45000 and
// end_pts at 135000 give media_time 0, an empty edit of 500 and a duration of 1000. With first_dts
// and min_pts at -1024 instead, start is 0 and media_time is 1024, so playback skips the first
// 1024 units.
TrackEdit track_edit(const MovMux *mov, const MovMuxTrack &t, const TQCodecParameters *par)
{
    TrackEdit e;
    if (t.samples.empty())
        return e;
    int64_t start = std::max<int64_t>(t.min_pts, 0) + audio_priming(t, par);
    e.media_time = start - t.first_dts;
    if (t.min_pts > 0)
        e.empty = tq_rescale(t.min_pts, mov->movie_timescale, t.timescale);
    e.duration = tq_rescale(std::max<int64_t>(t.end_pts - start, 0), mov->movie_timescale, t.timescale);
    // The duration alone does not call for an edit list. A track that starts at zero with nothing
    // to skip plays the same without one.
    e.needed = e.media_time != 0 || e.empty != 0;
    return e;
}

// The duration is in movie units. Version 1 of the box, with 64-bit times, is chosen as soon as
// either the duration or the creation time outgrows 32 bits; both fields change width together, so
// the two branches must stay in step with the version written.
void write_mvhd(TQIOContext *pb, const MovMux *mov, int64_t duration, uint32_t next_id, uint64_t created)
{
    int64_t box = mov_start_box(pb, "mvhd");
    bool wide = duration > 0xFFFFFFFFLL || created > 0xFFFFFFFFULL;
    mov_start_full_box(pb, wide, 0);
    if (wide) {
        tqio_wb64(pb, created), tqio_wb64(pb, created);
        tqio_wb32(pb, mov->movie_timescale);
        tqio_wb64(pb, (uint64_t)duration);
    } else {
        tqio_wb32(pb, (uint32_t)created), tqio_wb32(pb, (uint32_t)created);
        tqio_wb32(pb, mov->movie_timescale);
        tqio_wb32(pb, (uint32_t)duration);
    }
    tqio_wb32(pb, 0x00010000);  // rate 1.0
    tqio_wb16(pb, 0x0100);      // volume 1.0
    tqio_wb16(pb, 0);
    tqio_wb64(pb, 0);
    // The identity matrix in row order. The first two columns are 16.16 fixed point, the third is
    // 2.30, which is why its 1.0 is 0x40000000 and not 0x10000.
    static const uint32_t unity[9] = {0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000};
    for (uint32_t v : unity)
        tqio_wb32(pb, v);
    for (int i = 0; i < 6; i++)
        tqio_wb32(pb, 0);
    // This must be larger than any track id in use. Both callers pass the track count plus one,
    // which relies on the ids not exceeding the number of tracks.
    tqio_wb32(pb, next_id);
    mov_end_box(pb, box);
}

// The duration here is the presented one in movie units, with the empty edit included, unlike the
// one in the media header, which counts the track's own units.
void write_tkhd(TQIOContext *pb, const TQStream *st, const MovMuxTrack &t, int64_t duration, bool enabled,
                uint64_t created)
{
    const TQCodecParameters *par = st->codecpar;
    int64_t box = mov_start_box(pb, "tkhd");
    bool wide = duration > 0xFFFFFFFFLL || created > 0xFFFFFFFFULL;
    // Flag 1 marks the track as enabled and flag 2 as part of the presentation, so a track that is
    // not the preferred one of its type stays selectable but is off by default.
    mov_start_full_box(pb, wide, enabled ? 3 : 2);
    if (wide) {
        tqio_wb64(pb, created), tqio_wb64(pb, created);
        tqio_wb32(pb, t.id), tqio_wb32(pb, 0);
        tqio_wb64(pb, (uint64_t)duration);
    } else {
        tqio_wb32(pb, (uint32_t)created), tqio_wb32(pb, (uint32_t)created);
        tqio_wb32(pb, t.id), tqio_wb32(pb, 0);
        tqio_wb32(pb, (uint32_t)duration);
    }
    tqio_wb64(pb, 0);
    tqio_wb16(pb, 0);                                                   // layer
    tqio_wb16(pb, par->codec_type == TQMEDIA_TYPE_AUDIO ? 1 : 0);        // alternate group
    tqio_wb16(pb, par->codec_type == TQMEDIA_TYPE_AUDIO ? 0x0100 : 0);  // volume
    tqio_wb16(pb, 0);
    int32_t matrix[9] = {0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000};
    const TQPacketSideData *sd = tqcodec_parameters_get_side_data(par, TQ_PKT_DATA_DISPLAYMATRIX);
    // Side data too short for nine 32-bit values is ignored and the identity matrix stays. The
    // values are copied in host byte order and turned big-endian by the writes below.
    if (sd && sd->size >= sizeof matrix)
        std::memcpy(matrix, sd->data, sizeof matrix);
    for (int32_t v : matrix)
        tqio_wb32(pb, (uint32_t)v);
    if (par->codec_type == TQMEDIA_TYPE_VIDEO) {
        double sar = par->sample_aspect_ratio.num > 0 && par->sample_aspect_ratio.den > 0
                         ? (double)par->sample_aspect_ratio.num / par->sample_aspect_ratio.den
                         : 1.0;
        // The track header holds the display size in 16.16 fixed point, so the width is stretched
        // by the sample aspect ratio and the height kept. A 1440 wide picture with a 4:3 ratio
        // gives 1920, written as 0x07800000.
        tqio_wb32(pb, (uint32_t)(par->width * sar * 65536.0 + 0.5));
        tqio_wb32(pb, (uint32_t)par->height << 16);
    } else {
        tqio_wb32(pb, 0);
        tqio_wb32(pb, 0);
    }
    mov_end_box(pb, box);
}

void write_edts(TQIOContext *pb, const TrackEdit &e)
{
    int64_t edts = mov_start_box(pb, "edts");
    int64_t elst = mov_start_box(pb, "elst");
    // The media time is a signed field, so version 0 holds it only up to INT32_MAX, while the
    // durations are unsigned and may use all 32 bits. One value too large widens both entries,
    // since the version covers the whole box.
    bool wide = e.duration > 0xFFFFFFFFLL || e.empty > 0xFFFFFFFFLL || e.media_time > INT32_MAX;
    mov_start_full_box(pb, wide, 0);
    tqio_wb32(pb, e.empty ? 2 : 1);
    auto entry = [&](int64_t duration, int64_t media_time) {
        if (wide) {
            tqio_wb64(pb, (uint64_t)duration);
            tqio_wb64(pb, (uint64_t)media_time);
        } else {
            tqio_wb32(pb, (uint32_t)duration);
            tqio_wb32(pb, (uint32_t)(int32_t)media_time);
        }
        tqio_wb32(pb, 0x00010000);
    };
    // The empty edit has to come first, as entries play in order. Its media time of -1 is what
    // marks it as empty; in version 0 the cast through int32_t keeps that as 0xFFFFFFFF.
    if (e.empty)
        entry(e.empty, -1);
    entry(e.duration, e.media_time);
    mov_end_box(pb, elst);
    mov_end_box(pb, edts);
}

// Both the time scale and the duration are the track's own here, so the duration must come from
// media_duration and not from the edit, which is in movie units.
void write_mdhd(TQIOContext *pb, const TQStream *st, const MovMuxTrack &t, int64_t duration, uint64_t created)
{
    int64_t box = mov_start_box(pb, "mdhd");
    bool wide = duration > 0xFFFFFFFFLL || created > 0xFFFFFFFFULL;
    mov_start_full_box(pb, wide, 0);
    if (wide) {
        tqio_wb64(pb, created), tqio_wb64(pb, created);
        tqio_wb32(pb, t.timescale);
        tqio_wb64(pb, (uint64_t)duration);
    } else {
        tqio_wb32(pb, (uint32_t)created), tqio_wb32(pb, (uint32_t)created);
        tqio_wb32(pb, t.timescale);
        tqio_wb32(pb, (uint32_t)duration);
    }
    const char *lang = meta_value(st->metadata, "language");
    tqio_wb16(pb, mov_lang_pack(lang ? language_iso639_2t(lang).c_str() : nullptr));
    tqio_wb16(pb, 0);
    mov_end_box(pb, box);
}

// The extended language box keeps a BCP 47 tag whole where the media header can hold only
// its three-letter language ("fr-CA" beside "fra"); a plain three-letter code needs none.
void write_elng(TQIOContext *pb, const TQStream *st)
{
    const char *lang = meta_value(st->metadata, "language");
    // The box is left out for a missing or empty tag, for a code the media header already holds
    // whole, and for a tag that maps to no three-letter language.
    if (!lang || !*lang || language_is_iso639_2(lang) || language_iso639_2t(lang).empty())
        return;
    int64_t box = mov_start_box(pb, "elng");
    mov_start_full_box(pb, 0, 0);
    // The added one writes the string's terminating zero, which belongs to the box.
    tqio_write(pb, reinterpret_cast<const uint8_t *>(lang), (int)std::strlen(lang) + 1);
    mov_end_box(pb, box);
}

// WebVTT gets the text handler in each mode. Other subtitles get it only in QuickTime files and
// are marked sbtl elsewhere, and whatever is neither video, audio nor subtitle falls to meta.
uint32_t handler_of(const TQStream *st, MovMode mode)
{
    switch (st->codecpar->codec_type) {
    case TQMEDIA_TYPE_VIDEO: return mov_tag("vide");
    case TQMEDIA_TYPE_AUDIO: return mov_tag("soun");
    case TQMEDIA_TYPE_SUBTITLE:
        if (st->codecpar->codec_id == TQ_CODEC_ID_WEBVTT)
            return mov_tag("text");
        return mode == MOV_MODE_MOV ? mov_tag("text") : mov_tag("sbtl");
    default: return mov_tag("meta");
    }
}

void write_hdlr(TQIOContext *pb, uint32_t handler, const char *name, MovMode mode)
{
    int64_t box = mov_start_box(pb, "hdlr");
    mov_start_full_box(pb, 0, 0);
    tqio_wb32(pb, mode == MOV_MODE_MOV ? mov_tag("mhlr") : 0);
    tqio_wb32(pb, handler);
    tqio_wb32(pb, 0), tqio_wb32(pb, 0), tqio_wb32(pb, 0);
    // The QuickTime form stores the length in one byte, so the name is cut at 255 bytes. The cut
    // applies to the zero-terminated form of the other modes as well.
    size_t len = std::min<size_t>(std::strlen(name), 255);
    if (mode == MOV_MODE_MOV)
        tqio_w8(pb, (int)len);  // a counted string in QuickTime
    tqio_write(pb, reinterpret_cast<const uint8_t *>(name), (int)len);
    if (mode != MOV_MODE_MOV)
        tqio_w8(pb, 0);
    mov_end_box(pb, box);
}

void write_config_box(TQIOContext *pb, const char (&type)[5], const std::vector<uint8_t> &payload)
{
    int64_t box = mov_start_box(pb, type);
    put_bytes(pb, payload);
    mov_end_box(pb, box);
}

// The size is spread over four bytes of seven bits, with the top bit set on all but the last. 300
// becomes 80 80 82 2C, since 2 * 128 + 44 = 300. Short sizes are padded to the same four bytes, so
// a descriptor header is always 5 bytes, and write_esds counts on that.
void write_descr(TQIOContext *pb, int tag, uint32_t size)
{
    tqio_w8(pb, tag);
    tqio_w8(pb, 0x80 | (size >> 21 & 0x7F));
    tqio_w8(pb, 0x80 | (size >> 14 & 0x7F));
    tqio_w8(pb, 0x80 | (size >> 7 & 0x7F));
    tqio_w8(pb, size & 0x7F);
}

void write_esds(TQIOContext *pb, const TQStream *st, const MovMuxTrack &t)
{
    const TQCodecParameters *par = st->codecpar;
    // Descriptors state their size before their contents, so the sizes are summed up front. A
    // 2-byte AAC configuration gives dsi = 7, a decoder descriptor of 13 + 7 = 20 and an outer one
    // of 3 + 5 + 20 + 5 + 1 = 34. A field added below must be added to these sums too.
    uint32_t dsi = t.config.empty() ? 0 : (uint32_t)(5 + t.config.size());
    int64_t box = mov_start_box(pb, "esds");
    mov_start_full_box(pb, 0, 0);
    write_descr(pb, 0x03, 3 + 5 + 13 + dsi + 5 + 1);
    tqio_wb16(pb, t.id);
    tqio_w8(pb, 0);
    write_descr(pb, 0x04, 13 + dsi);
    tqio_w8(pb, (int)mov_object_type_of(par->codec_id));
    // The stream type sits in the upper six bits, 5 for audio and 4 for video, above a reserved
    // bit that is set.
    tqio_w8(pb, par->codec_type == TQMEDIA_TYPE_AUDIO ? 0x15 : 0x11);
    tqio_wb24(pb, 0);
    // A rate that is unknown or does not fit 32 bits is written as 0. The same number serves as
    // both the maximum and the average rate.
    uint32_t rate = par->bit_rate > 0 && par->bit_rate < UINT32_MAX ? (uint32_t)par->bit_rate : 0;
    tqio_wb32(pb, rate);
    tqio_wb32(pb, rate);
    if (dsi) {
        write_descr(pb, 0x05, (uint32_t)t.config.size());
        put_bytes(pb, t.config);
    }
    write_descr(pb, 0x06, 1);
    tqio_w8(pb, 0x02);
    mov_end_box(pb, box);
}

// The Ogg header is little-endian and this box big-endian, so the numbers are rebuilt byte by byte
// rather than copied: a pre-skip stored as 38 01 is 312 and goes out as 01 38. The version also
// differs and is 0 here.
void write_dops(TQIOContext *pb, const TQCodecParameters *par, const std::vector<uint8_t> &head)
{
    int64_t box = mov_start_box(pb, "dOps");
    if (head.size() >= 19 && !std::memcmp(head.data(), "OpusHead", 8)) {
        tqio_w8(pb, 0);
        tqio_w8(pb, head[9]);
        tqio_wb16(pb, head[10] | head[11] << 8);
        tqio_wb32(pb, head[12] | head[13] << 8 | head[14] << 16 | (uint32_t)head[15] << 24);
        tqio_wb16(pb, head[16] | head[17] << 8);
        tqio_w8(pb, head[18]);
        // A channel mapping table exists only for a non-zero mapping family: a stream count, a
        // coupled count and one byte per channel, hence 2 + head[9] bytes from offset 19.
        if (head[18] && head.size() >= 21u + head[9])
            tqio_write(pb, head.data() + 19, 2 + head[9]);
    } else {
        tqio_w8(pb, 0);
        tqio_w8(pb, par->ch_layout.nb_channels);
        tqio_wb16(pb, (unsigned)std::max(par->initial_padding, 0));
        tqio_wb32(pb, (uint32_t)par->sample_rate);
        tqio_wb16(pb, 0);
        tqio_w8(pb, 0);
    }
    mov_end_box(pb, box);
}

void write_dfla(TQIOContext *pb, const std::vector<uint8_t> &x)
{
    const uint8_t *info = x.data();
    size_t n = x.size();
    // The configuration may be the bare 34-byte STREAMINFO or a whole native header, where 4 bytes
    // of marker and 4 of block header come first, so 8 + 34 = 42 is the least it can be. With
    // fewer than 34 bytes left, no box is written.
    if (n >= 42 && !std::memcmp(info, "fLaC", 4))
        info += 8, n -= 8;
    if (n < 34)
        return;
    int64_t box = mov_start_box(pb, "dfLa");
    mov_start_full_box(pb, 0, 0);
    tqio_wb32(pb, 0x80000000u | 34);  // the last (and only) block: STREAMINFO
    tqio_write(pb, info, 34);
    mov_end_box(pb, box);
}

// chromaSubsampling of vpcC: 4:2:0 with chroma between the rows (0, the usual place) or on
// the top-left luma sample (1), 4:2:2 (2), 4:4:4 (3).
int vpcc_chroma_subsampling(const TQCodecParameters *par)
{
    // No vertical subsampling leaves 4:2:2 or 4:4:4, told apart by the horizontal one. A format
    // without a descriptor or with fewer than three components goes by the chroma location alone.
    const TQPixFmtDescriptor *d = tq_pix_fmt_desc_get(par->format);
    if (d && d->nb_components >= 3 && !d->log2_chroma_h)
        return d->log2_chroma_w ? 2 : 3;
    return par->chroma_location == TQCHROMA_LOC_TOPLEFT ? 1 : 0;
}

void write_vpcc(TQIOContext *pb, const TQCodecParameters *par)
{
    int64_t box = mov_start_box(pb, "vpcC");
    mov_start_full_box(pb, 1, 0);
    tqio_w8(pb, par->profile >= 0 && par->profile < 4 ? par->profile : 0);
    tqio_w8(pb, par->level > 0 && par->level < 256 ? par->level : 31);
    int depth = par->bits_per_raw_sample > 0 ? par->bits_per_raw_sample : 8;
    // Depth takes the top four bits, subsampling the next three and the full-range flag the last.
    // 8-bit 4:2:0 in limited range gives 0x80; 10-bit 4:4:4 in full range gives 10 << 4 | 3 << 1 |
    // 1 = 0xA7.
    tqio_w8(pb, depth << 4 | vpcc_chroma_subsampling(par) << 1 | (par->color_range == TQCOL_RANGE_JPEG));
    // An unset 0 is a reserved code point in these three fields, so it is replaced by 2,
    // unspecified. The final 16-bit zero says that no codec initialization data follows.
    tqio_w8(pb, par->color_primaries ? par->color_primaries : 2);
    tqio_w8(pb, par->color_trc ? par->color_trc : 2);
    tqio_w8(pb, par->color_space ? par->color_space : 2);
    tqio_wb16(pb, 0);
    mov_end_box(pb, box);
}

void write_av1c(TQIOContext *pb, const TQCodecParameters *par, const std::vector<uint8_t> &x)
{
    int64_t box = mov_start_box(pb, "av1C");
    // The top bit tells the two forms apart: a finished av1C record starts with a marker bit that
    // is set, while a bare OBU starts with a bit that must be zero. Bare OBUs get a four-byte
    // header built here and follow it unchanged.
    if (x.size() >= 4 && (x[0] & 0x80)) {
        put_bytes(pb, x);
    } else {
        int profile = par->profile >= 0 && par->profile < 3 ? par->profile : 0;
        int level = par->level >= 0 && par->level < 32 ? par->level : 31;
        tqio_w8(pb, 0x81);
        tqio_w8(pb, profile << 5 | level);
        tqio_w8(pb, 0x0C);  // 8-bit 4:2:0
        tqio_w8(pb, 0);
        put_bytes(pb, x);
    }
    mov_end_box(pb, box);
}

// The colour description as the codec's code points ("nclx"), when the stream states any
// of it; what it leaves unstated is written as unspecified (2).
void write_colr(TQIOContext *pb, const TQCodecParameters *par)
{
    // Values outside one byte count as unstated. A stream that states only BT.709 primaries is
    // written as 1, 2, 2; one that states only its range still gets the box, for the sake of the
    // range flag.
    auto stated = [](int v, int unspecified) { return v != unspecified && v >= 0 && v <= 255; };
    bool pri = stated(par->color_primaries, TQCOL_PRI_UNSPECIFIED), trc = stated(par->color_trc, TQCOL_TRC_UNSPECIFIED);
    bool spc = stated(par->color_space, TQCOL_SPC_UNSPECIFIED);
    if (!pri && !trc && !spc && par->color_range == TQCOL_RANGE_UNSPECIFIED)
        return;
    int64_t box = mov_start_box(pb, "colr");
    tqio_wb32(pb, mov_tag("nclx"));
    tqio_wb16(pb, pri ? par->color_primaries : TQCOL_PRI_UNSPECIFIED);
    tqio_wb16(pb, trc ? par->color_trc : TQCOL_TRC_UNSPECIFIED);
    tqio_wb16(pb, spc ? par->color_space : TQCOL_SPC_UNSPECIFIED);
    tqio_w8(pb, par->color_range == TQCOL_RANGE_JPEG ? 0x80 : 0);
    mov_end_box(pb, box);
}

// This continues the sample entry opened by write_stsd. The fixed fields must all be present, in
// this order and width, because readers look for the codec's boxes right after them.
void write_visual_entry(TQIOContext *pb, const TQStream *st, const MovMuxTrack &t)
{
    const TQCodecParameters *par = st->codecpar;
    tqio_wb16(pb, 0), tqio_wb16(pb, 0);
    for (int i = 0; i < 3; i++)
        tqio_wb32(pb, 0);
    tqio_wb16(pb, par->width);
    tqio_wb16(pb, par->height);
    // Both resolutions are 72 dpi in 16.16 fixed point. Below, the 1 is the frame count per
    // sample, and the 32 zero bytes are an empty compressor name.
    tqio_wb32(pb, 0x00480000), tqio_wb32(pb, 0x00480000);
    tqio_wb32(pb, 0);
    tqio_wb16(pb, 1);
    uint8_t name[32] = {};
    tqio_write(pb, name, 32);
    // 24 is the customary depth for colour without alpha. For raw video the pixel format decides,
    // through mov_raw_tag. The 0xFFFF that follows the depth is -1, meaning no colour table.
    int depth = 24;
    if (par->codec_id == TQ_CODEC_ID_RAWVIDEO)
        mov_raw_tag(par->format, &depth);
    tqio_wb16(pb, depth);
    tqio_wb16(pb, 0xFFFF);
    switch (par->codec_id) {
    case TQ_CODEC_ID_H264: write_config_box(pb, "avcC", t.config); break;
    case TQ_CODEC_ID_HEVC: write_config_box(pb, "hvcC", t.config); break;
    case TQ_CODEC_ID_AV1: write_av1c(pb, par, t.config); break;
    case TQ_CODEC_ID_VP9:
    case TQ_CODEC_ID_VP8: write_vpcc(pb, par); break;
    case TQ_CODEC_ID_MPEG4: write_esds(pb, st, t); break;
    default: break;
    }
    write_colr(pb, par);
    // A square ratio is written too: a copy of a file that stated one keeps it.
    if (par->sample_aspect_ratio.num > 0 && par->sample_aspect_ratio.den > 0) {
        int64_t box = mov_start_box(pb, "pasp");
        tqio_wb32(pb, (uint32_t)par->sample_aspect_ratio.num);
        tqio_wb32(pb, (uint32_t)par->sample_aspect_ratio.den);
        mov_end_box(pb, box);
    }
}

// Formats other than 8- and 16-bit integers need the version 2 description with flags.
uint32_t lpcm_flags(TQCodecID id)
{
    // The bits are 1 for float, 2 for big-endian, 4 for signed integer and 8 for packed.
    // Little-endian 24-bit integers thus give 4 | 8 = 12, and the default, signed big-endian,
    // gives 14.
    switch (id) {
    case TQ_CODEC_ID_PCM_F32LE: case TQ_CODEC_ID_PCM_F64LE: return 1 | 8;
    case TQ_CODEC_ID_PCM_F32BE: case TQ_CODEC_ID_PCM_F64BE: return 1 | 2 | 8;
    case TQ_CODEC_ID_PCM_S24LE: case TQ_CODEC_ID_PCM_S32LE: return 4 | 8;
    default: return 2 | 4 | 8;
    }
}

void write_sound_entry(TQIOContext *pb, const TQStream *st, const MovMuxTrack &t)
{
    const TQCodecParameters *par = st->codecpar;
    int channels = par->ch_layout.nb_channels;
    // The tag chosen for the track, not the codec id, selects the version 2 layout. Its old-style
    // fields hold fixed values (3, 16, -2, 0, 1.0), and the real rate, channel count and sample
    // format come after them, so this branch returns without adding the version 0 fields or a
    // codec box.
    if (t.tag == mov_codec_tag("lpcm")) {
        int bits = tq_get_exact_bits_per_sample(par->codec_id);
        tqio_wb16(pb, 2), tqio_wb16(pb, 0), tqio_wb32(pb, 0);
        tqio_wb16(pb, 3), tqio_wb16(pb, 16), tqio_wb16(pb, 0xFFFE), tqio_wb16(pb, 0);
        tqio_wb32(pb, 0x10000);
        tqio_wb32(pb, 72);
        double rate = par->sample_rate;
        uint64_t bits64;
        // The rate is stored as the bits of a 64-bit float. Copying them into an integer lets
        // tqio_wb64 put them out in big-endian order.
        std::memcpy(&bits64, &rate, sizeof bits64);
        tqio_wb64(pb, bits64);
        tqio_wb32(pb, (uint32_t)channels);
        tqio_wb32(pb, 0x7F000000);
        tqio_wb32(pb, (uint32_t)bits);
        tqio_wb32(pb, lpcm_flags(par->codec_id));
        tqio_wb32(pb, t.bytes_per_frame);
        tqio_wb32(pb, 1);
        return;
    }
    tqio_wb16(pb, 0), tqio_wb16(pb, 0), tqio_wb32(pb, 0);
    tqio_wb16(pb, channels);
    int bits = tq_get_exact_bits_per_sample(par->codec_id);
    tqio_wb16(pb, bits > 0 && bits <= 16 ? bits : 16);
    tqio_wb16(pb, 0), tqio_wb16(pb, 0);
    // The field is 16.16 fixed point: 44100 becomes 0xAC440000. A rate of 65536 or more would lose
    // its top bits in the shift, so 0 is written instead.
    tqio_wb32(pb, par->sample_rate < 65536 ? (uint32_t)par->sample_rate << 16 : 0);
    switch (par->codec_id) {
    case TQ_CODEC_ID_AAC:
    case TQ_CODEC_ID_MP3: write_esds(pb, st, t); break;
    case TQ_CODEC_ID_OPUS: write_dops(pb, par, t.config); break;
    case TQ_CODEC_ID_FLAC: write_dfla(pb, t.config); break;
    default: break;
    }
}

void write_text_entry(TQIOContext *pb, const TQStream *st, const MovMuxTrack &t)
{
    if (st->codecpar->codec_id == TQ_CODEC_ID_WEBVTT) {
        int64_t box = mov_start_box(pb, "vttC");
        if (t.config.empty())
            tqio_write(pb, reinterpret_cast<const uint8_t *>("WEBVTT"), 6);
        else
            put_bytes(pb, t.config);
        mov_end_box(pb, box);
        return;
    }
    // A configuration here is everything that follows the data reference index, so it is written
    // as it is, without a box around it.
    if (!t.config.empty()) {
        put_bytes(pb, t.config);
        return;
    }
    // A plain default style: centred at the bottom, white on transparent, one font.
    static const uint8_t entry[] = {
        0, 0, 0, 0, 0x01, 0xFF, 0, 0, 0, 0,           // display flags, justification, background
        0, 0, 0, 0, 0, 0, 0, 0,                       // text box
        0, 0, 0, 0, 0, 1, 0, 0x12, 0xFF, 0xFF, 0xFF, 0xFF,  // style record
        0, 0, 0, 0x12, 'f', 't', 'a', 'b', 0, 1, 0, 1, 5, 'S', 'e', 'r', 'i', 'f',
    };
    // The entry is 48 bytes: 10 of flags and colours, 8 of text box, 12 of style and an 18-byte
    // font table. The style refers to font 1, so the table must define a font with that id.
    tqio_write(pb, entry, sizeof entry);
}

void write_stsd(TQIOContext *pb, const TQStream *st, const MovMuxTrack &t)
{
    int64_t box = mov_start_box(pb, "stsd");
    mov_start_full_box(pb, 0, 0);
    tqio_wb32(pb, 1);
    // Exactly one description is written per track, so the chunk table and the trex defaults can
    // refer to it as number 1. The tag is swapped because the track keeps it in the other byte
    // order than mov_start_box_tag expects.
    int64_t entry = mov_start_box_tag(pb, mov_swap_tag(t.tag));
    for (int i = 0; i < 6; i++)
        tqio_w8(pb, 0);
    tqio_wb16(pb, 1);  // data reference index
    switch (st->codecpar->codec_type) {
    case TQMEDIA_TYPE_VIDEO: write_visual_entry(pb, st, t); break;
    case TQMEDIA_TYPE_AUDIO: write_sound_entry(pb, st, t); break;
    case TQMEDIA_TYPE_SUBTITLE: write_text_entry(pb, st, t); break;
    default: break;
    }
    mov_end_box(pb, entry);
    mov_end_box(pb, box);
}

// Decoding-time deltas; the last sample lasts its own packet duration.
void write_stts(TQIOContext *pb, const MovMuxTrack &t)
{
    // Equal neighbouring deltas are merged. Samples at 0, 1024 and 2048 with a last duration of
    // 1024 give one run of (3, 1024). For PCM each frame is a sample lasting one unit, so chunks
    // of 1024 and 512 frames give (1536, 1), which is right only if the time scale is the sample
    // rate.
    std::vector<std::pair<uint32_t, uint32_t>> runs;  // count, delta
    for (size_t i = 0; i < t.samples.size(); i++) {
        const MovMuxSample &smp = t.samples[i];
        uint32_t count = smp.frames, delta;
        if (t.pcm) {
            delta = 1;
        } else {
            int64_t next = i + 1 < t.samples.size() ? t.samples[i + 1].dts : t.last_dts + t.last_duration;
            // The field is unsigned, so a decoding time that runs backwards counts as 0 instead of
            // wrapping to a huge delta.
            delta = (uint32_t)std::max<int64_t>(next - smp.dts, 0);
        }
        if (!runs.empty() && runs.back().second == delta)
            runs.back().first += count;
        else
            runs.emplace_back(count, delta);
    }
    int64_t box = mov_start_box(pb, "stts");
    mov_start_full_box(pb, 0, 0);
    tqio_wb32(pb, (uint32_t)runs.size());
    for (const auto &r : runs)
        tqio_wb32(pb, r.first), tqio_wb32(pb, r.second);
    mov_end_box(pb, box);
}

// The box is left out when all offsets are zero, since readers then take presentation and decoding
// times as equal. Offsets 2, 2, 0 give the runs (2, 2) and (1, 0). A single negative offset calls
// for version 1, whose offsets are signed.
void write_ctts(TQIOContext *pb, const MovMuxTrack &t, int64_t shift)
{
    bool any = false, negative = false;
    for (const MovMuxSample &smp : t.samples) {
        any |= smp.cts - shift != 0;
        negative |= smp.cts - shift < 0;
    }
    if (!any || t.pcm)
        return;
    std::vector<std::pair<uint32_t, int32_t>> runs;
    for (const MovMuxSample &smp : t.samples) {
        int32_t off = (int32_t)(smp.cts - shift);
        if (!runs.empty() && runs.back().second == off)
            runs.back().first++;
        else
            runs.emplace_back(1, off);
    }
    int64_t box = mov_start_box(pb, "ctts");
    mov_start_full_box(pb, negative ? 1 : 0, 0);
    tqio_wb32(pb, (uint32_t)runs.size());
    for (const auto &r : runs)
        tqio_wb32(pb, r.first), tqio_wb32(pb, (uint32_t)r.second);
    mov_end_box(pb, box);
}

void write_stss(TQIOContext *pb, const MovMuxTrack &t)
{
    size_t keys = 0;
    for (const MovMuxSample &smp : t.samples)
        keys += smp.key;
    // A missing box means that all samples are sync samples, so it is skipped when they all are,
    // and for an empty track. When none is a key, the box is still written with a count of 0,
    // which says just that. Sample numbers start at 1: keys at indexes 0 and 30 are listed as 1
    // and 31.
    if (keys == t.samples.size() || t.pcm)
        return;
    int64_t box = mov_start_box(pb, "stss");
    mov_start_full_box(pb, 0, 0);
    tqio_wb32(pb, (uint32_t)keys);
    for (size_t i = 0; i < t.samples.size(); i++)
        if (t.samples[i].key)
            tqio_wb32(pb, (uint32_t)(i + 1));
    mov_end_box(pb, box);
}

// Chunks are runs of samples that lie back to back in the file.
struct Chunk {
    int64_t pos;
    uint32_t samples;
};

// Samples of 50 and 20 bytes at 100 and 150 followed by one at 400 give the chunks {100, 2} and
// {400, 1}: another track's data in between ends a run. PCM samples are never joined, as each
// already stands for a chunk of many frames.
std::vector<Chunk> chunks_of(const MovMuxTrack &t)
{
    std::vector<Chunk> chunks;
    int64_t end = -1;
    for (const MovMuxSample &smp : t.samples) {
        if (!chunks.empty() && smp.pos == end && !t.pcm)
            chunks.back().samples++;
        else
            chunks.push_back({smp.pos, smp.frames});
        end = smp.pos + smp.size;
    }
    return chunks;
}

void write_chunk_tables(TQIOContext *pb, const MovMuxTrack &t, int64_t shift)
{
    std::vector<Chunk> chunks = chunks_of(t);
    int64_t box = mov_start_box(pb, "stsc");
    mov_start_full_box(pb, 0, 0);
    // The number of entries is known only after the loop, so a zero holds its place and is patched
    // by seeking back. The output must therefore be seekable, and the position restored before the
    // box is closed.
    int64_t count_pos = tqio_tell(pb);
    tqio_wb32(pb, 0);
    uint32_t entries = 0, last = 0;
    for (size_t i = 0; i < chunks.size(); i++) {
        // An entry holds for all chunks up to the next entry, so only changes are listed. Chunks
        // of 2, 2 and 1 samples give (1, 2) and (3, 1), counting chunks from 1. The third number
        // is the sample description.
        if (i && chunks[i].samples == last)
            continue;
        tqio_wb32(pb, (uint32_t)(i + 1)), tqio_wb32(pb, chunks[i].samples), tqio_wb32(pb, 1);
        last = chunks[i].samples;
        entries++;
    }
    int64_t end = tqio_tell(pb);
    tqio_seek(pb, count_pos, SEEK_SET);
    tqio_wb32(pb, entries);
    tqio_seek(pb, end, SEEK_SET);
    mov_end_box(pb, box);

    // Only the last chunk is tested, which relies on positions rising through the file. The choice
    // depends on the shift, so a shift that carries the last offset past 32 bits also makes the
    // moov larger, by 4 bytes per chunk.
    bool wide = !chunks.empty() && chunks.back().pos + shift > 0xFFFFFFFFLL;
    box = mov_start_box(pb, wide ? "co64" : "stco");
    mov_start_full_box(pb, 0, 0);
    tqio_wb32(pb, (uint32_t)chunks.size());
    for (const Chunk &c : chunks) {
        if (wide)
            tqio_wb64(pb, (uint64_t)(c.pos + shift));
        else
            tqio_wb32(pb, (uint32_t)(c.pos + shift));
    }
    mov_end_box(pb, box);
}

// Readers of the QuickTime family take a constant sample size in an audio track as the size
// of one PCM frame (a version 0 sound description has no packet sizes), so compressed audio
// whose packets happen to be all one size (CBR MP3 at 48 kHz) still lists every size.
void write_stsz(TQIOContext *pb, const MovMuxTrack &t, TQMediaType type)
{
    int64_t box = mov_start_box(pb, "stsz");
    mov_start_full_box(pb, 0, 0);
    // Each PCM frame is a sample of constant size, so no table is needed. The frame total must
    // match the counts write_stts and chunks_of derive from the same samples.
    if (t.pcm) {
        uint64_t frames = 0;
        for (const MovMuxSample &smp : t.samples)
            frames += smp.frames;
        tqio_wb32(pb, t.bytes_per_frame);
        tqio_wb32(pb, (uint32_t)frames);
    } else {
        bool same = type != TQMEDIA_TYPE_AUDIO && !t.samples.empty() &&
                    std::all_of(t.samples.begin(), t.samples.end(),
                                [&](const MovMuxSample &smp) { return smp.size == t.samples[0].size; });
        // A size of 0 tells the reader that a table of sizes follows, so the table must be written
        // exactly when this is 0.
        tqio_wb32(pb, same ? t.samples[0].size : 0);
        tqio_wb32(pb, (uint32_t)t.samples.size());
        if (!same)
            for (const MovMuxSample &smp : t.samples)
                tqio_wb32(pb, smp.size);
    }
    mov_end_box(pb, box);
}

void write_media_header_box(TQIOContext *pb, TQMediaType type)
{
    if (type == TQMEDIA_TYPE_VIDEO) {
        int64_t box = mov_start_box(pb, "vmhd");
        mov_start_full_box(pb, 0, 1);
        tqio_wb64(pb, 0);
        mov_end_box(pb, box);
    } else if (type == TQMEDIA_TYPE_AUDIO) {
        int64_t box = mov_start_box(pb, "smhd");
        mov_start_full_box(pb, 0, 0);
        tqio_wb32(pb, 0);
        mov_end_box(pb, box);
    } else {
        int64_t box = mov_start_box(pb, "nmhd");
        mov_start_full_box(pb, 0, 0);
        mov_end_box(pb, box);
    }
    int64_t dinf = mov_start_box(pb, "dinf");
    int64_t dref = mov_start_box(pb, "dref");
    mov_start_full_box(pb, 0, 0);
    tqio_wb32(pb, 1);
    int64_t url = mov_start_box(pb, "url ");
    mov_start_full_box(pb, 0, 1);  // the data is in this file
    mov_end_box(pb, url);
    mov_end_box(pb, dref);
    mov_end_box(pb, dinf);
}

const char *default_handler_name(TQMediaType type)
{
    switch (type) {
    case TQMEDIA_TYPE_VIDEO: return "VideoHandler";
    case TQMEDIA_TYPE_AUDIO: return "SoundHandler";
    case TQMEDIA_TYPE_SUBTITLE: return "SubtitleHandler";
    default: return "DataHandler";
    }
}

// Whether st is the track players should pick: the default one of its type, or the
// first of its type when none is marked.
bool track_enabled(TQFormatContext *s, const TQStream *st)
{
    // Several streams of a type may be marked default, and then each of them is enabled.
    if (st->disposition & TQ_DISPOSITION_DEFAULT)
        return true;
    // Attached pictures are no tracks, so they neither hold nor take the choice.
    for (unsigned i = 0; i < s->nb_streams; i++) {
        const TQStream *o = s->streams[i];
        if (o->codecpar->codec_type == st->codecpar->codec_type && (o->disposition & TQ_DISPOSITION_DEFAULT) &&
            !cover_is_picture_stream(o))
            return false;
    }
    for (unsigned i = 0; i < s->nb_streams; i++)
        if (s->streams[i]->codecpar->codec_type == st->codecpar->codec_type && !cover_is_picture_stream(s->streams[i]))
            return s->streams[i] == st;
    // Reached only when no stream of this type is a real track, so st has nothing to compete with.
    return true;
}

void write_trak(TQFormatContext *s, MovMux *mov, TQIOContext *pb, const MovMuxTrack &t, int64_t shift,
                uint64_t created)
{
    const TQStream *st = s->streams[t.stream_index];
    TrackEdit edit = track_edit(mov, t, st->codecpar);
    // The empty edit counts towards the track's length: 500 of delay and 1000 of media make 1500.
    // mov_write_moov adds them the same way, so the movie is as long as its longest track.
    int64_t duration = edit.empty + edit.duration;
    int64_t trak = mov_start_box(pb, "trak");
    write_tkhd(pb, st, t, duration, track_enabled(s, st), created);
    if (edit.needed && !mov->fragmented)
        write_edts(pb, edit);
    int64_t mdia = mov_start_box(pb, "mdia");
    write_mdhd(pb, st, t, media_duration(t), created);
    write_elng(pb, st);
    const char *name = meta_value(st->metadata, "handler_name");
    write_hdlr(pb, handler_of(st, mov->mode), name ? name : default_handler_name(st->codecpar->codec_type),
               mov->mode);
    int64_t minf = mov_start_box(pb, "minf");
    write_media_header_box(pb, st->codecpar->codec_type);
    int64_t stbl = mov_start_box(pb, "stbl");
    write_stsd(pb, st, t);
    write_stts(pb, t);
    // With a shift of 0 the offsets go out as recorded. Any gap between the first decoding time
    // and the first presented one is left to the edit list.
    write_ctts(pb, t, 0);
    write_stss(pb, t);
    write_chunk_tables(pb, t, shift);
    write_stsz(pb, t, st->codecpar->codec_type);
    mov_end_box(pb, stbl);
    mov_end_box(pb, minf);
    mov_end_box(pb, mdia);
    mov_end_box(pb, trak);
}

} // namespace

// Callers need the sample lists and track timestamps to be complete, since all tables are built
// from them here. Single writes are not checked; pb->error is looked at once at the end.
int mov_write_moov(TQFormatContext *s, MovMux *mov, TQIOContext *pb, int64_t chunk_shift)
{
    uint64_t created = creation_time(s->metadata);
    int64_t duration = 0;
    for (const MovMuxTrack &t : mov->tracks) {
        TrackEdit e = track_edit(mov, t, s->streams[t.stream_index]->codecpar);
        duration = std::max(duration, e.empty + e.duration);
    }
    int64_t moov = mov_start_box(pb, "moov");
    write_mvhd(pb, mov, duration, (uint32_t)mov->tracks.size() + 1, created);
    for (const MovMuxTrack &t : mov->tracks)
        write_trak(s, mov, pb, t, chunk_shift, created);
    mov_write_udta(s, mov, pb);
    mov_end_box(pb, moov);
    return pb->error < 0 ? pb->error : 0;
}

int mov_write_empty_moov(TQFormatContext *s, MovMux *mov, TQIOContext *pb)
{
    uint64_t created = creation_time(s->metadata);
    int64_t moov = mov_start_box(pb, "moov");
    // The duration is 0 because nothing has been written yet; the samples arrive later in the
    // fragments. The traks keep their usual set of tables, which come out with no entries while
    // the sample lists are empty.
    write_mvhd(pb, mov, 0, (uint32_t)mov->tracks.size() + 1, created);
    for (const MovMuxTrack &t : mov->tracks)
        write_trak(s, mov, pb, t, 0, created);
    int64_t mvex = mov_start_box(pb, "mvex");
    // Each track needs its own trex, matched by id. The 1 is the default sample description;
    // duration, size and flags default to 0, so the fragments have to give the real values.
    for (const MovMuxTrack &t : mov->tracks) {
        int64_t trex = mov_start_box(pb, "trex");
        mov_start_full_box(pb, 0, 0);
        tqio_wb32(pb, t.id);
        tqio_wb32(pb, 1);
        tqio_wb32(pb, 0), tqio_wb32(pb, 0), tqio_wb32(pb, 0);
        mov_end_box(pb, trex);
    }
    mov_end_box(pb, mvex);
    mov_write_udta(s, mov, pb);
    mov_end_box(pb, moov);
    return pb->error < 0 ? pb->error : 0;
}
