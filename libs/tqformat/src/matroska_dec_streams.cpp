// Matroska demuxer: streams from track entries (codec parameters, dispositions, languages,
// video and colour properties as coded side data).
#include <cinttypes>
#include <cmath>
#include <cstring>

#include "matroska_dec.h"
#include "riff.h"
#include "tqutil/display.h"
#include "tqutil/error.h"
#include "tqutil/mastering_display.h"
#include "tqutil/mathematics.h"
#include "tqutil/media_names.h"
#include "tqutil/mem.h"
#include "tqutil/pixdesc.h"
#include "tqutil/samplefmt.h"
#include "tqutil/spherical.h"

namespace {

// Sides up to and including 65536 pass setup_video. The bound also keeps its aspect products in
// range: a display side below 2^31 times a picture side of at most 2^16 stays below 2^47, far
// inside int64_t.
constexpr uint64_t kMaxDimension = 1 << 16;
constexpr uint64_t kMaxChannels = 1024;

// Three track types fold into one data type. Anything outside the list becomes UNKNOWN, on which
// create_stream skips the track with a warning and lets the rest of the file open.
TQMediaType media_type_of(uint64_t track_type)
{
    switch (track_type) {
    case MKV_TRACK_VIDEO: return TQMEDIA_TYPE_VIDEO;
    case MKV_TRACK_AUDIO: return TQMEDIA_TYPE_AUDIO;
    case MKV_TRACK_SUBTITLE: return TQMEDIA_TYPE_SUBTITLE;
    case MKV_TRACK_COMPLEX:
    case MKV_TRACK_CONTROL:
    case MKV_TRACK_METADATA: return TQMEDIA_TYPE_DATA;
    default: return TQMEDIA_TYPE_UNKNOWN;
    }
}

// The result is not simply the stored width: 24-bit samples map to the 32-bit format, for example.
// An id outside the list gives NONE, which setup_audio stores as it is.
int pcm_sample_format(TQCodecID id)
{
    switch (id) {
    case TQ_CODEC_ID_PCM_U8: return TQ_SAMPLE_FMT_U8;
    case TQ_CODEC_ID_PCM_S8:
    case TQ_CODEC_ID_PCM_S16LE:
    case TQ_CODEC_ID_PCM_S16BE: return TQ_SAMPLE_FMT_S16;
    case TQ_CODEC_ID_PCM_S24LE:
    case TQ_CODEC_ID_PCM_S24BE:
    case TQ_CODEC_ID_PCM_S32LE:
    case TQ_CODEC_ID_PCM_S32BE: return TQ_SAMPLE_FMT_S32;
    case TQ_CODEC_ID_PCM_S64LE:
    case TQ_CODEC_ID_PCM_S64BE: return TQ_SAMPLE_FMT_S64;
    case TQ_CODEC_ID_PCM_F32LE: return TQ_SAMPLE_FMT_FLT;
    case TQ_CODEC_ID_PCM_F64LE: return TQ_SAMPLE_FMT_DBL;
    default: return TQ_SAMPLE_FMT_NONE;
    }
}

// Copies the bytes into a zero-filled buffer that is longer by the input padding, while
// extradata_size counts the real bytes alone. Empty input succeeds and leaves the parameters
// untouched.
int set_extradata(TQCodecParameters *par, const std::vector<uint8_t> &data)
{
    if (data.empty())
        return 0;
    // Keeps both the padded allocation and the later cast of the size to int within INT32_MAX.
    if (data.size() > (size_t)INT32_MAX - TQ_INPUT_BUFFER_PADDING_SIZE)
        return ERRTAG_INVALID_DATA;
    par->extradata = static_cast<uint8_t *>(tq_mallocz(data.size() + TQ_INPUT_BUFFER_PADDING_SIZE));
    if (!par->extradata)
        return TQERROR(ENOMEM);
    std::memcpy(par->extradata, data.data(), data.size());
    par->extradata_size = (int)data.size();
    return 0;
}

// Takes over data in every case: it is attached to par, or freed when attaching fails, so callers
// must not touch it afterwards. A null data counts as the caller's failed allocation, which lets
// callers pass the result of an allocation straight in.
int add_side_data(TQCodecParameters *par, TQPacketSideDataType type, void *data, size_t size)
{
    if (!data)
        return TQERROR(ENOMEM);
    if (!tqcodec_parameters_add_side_data(par, type, static_cast<uint8_t *>(data), size)) {
        tq_free(data);
        return TQERROR(ENOMEM);
    }
    return 0;
}

// Only the four combinations of 1 and 2 have a location. Others, such as an absent value beside a
// present one, give UNSPECIFIED. put_colour in the muxer writes these same pairs, so the two must
// change together.
TQChromaLocation chroma_location(uint64_t h, uint64_t v)
{
    // Siting values: 1 = left/top collocated, 2 = half.
    if (h == 1 && v == 1)
        return TQCHROMA_LOC_TOPLEFT;
    if (h == 1 && v == 2)
        return TQCHROMA_LOC_LEFT;
    if (h == 2 && v == 1)
        return TQCHROMA_LOC_TOP;
    if (h == 2 && v == 2)
        return TQCHROMA_LOC_CENTER;
    return TQCHROMA_LOC_UNSPECIFIED;
}

int set_colour(TQCodecParameters *par, const MkvTrack &t)
{
    const MkvColour &c = t.colour;
    // These three codes are cast to the enums without translation, so the enum values have to
    // equal the numbers stored in the file. A value of 256 or more leaves the field as it was.
    if (c.matrix < 256)
        par->color_space = (TQColorSpace)c.matrix;
    if (c.primaries < 256)
        par->color_primaries = (TQColorPrimaries)c.primaries;
    if (c.transfer < 256)
        par->color_trc = (TQColorTransferCharacteristic)c.transfer;
    par->color_range = c.range == 1 ? TQCOL_RANGE_MPEG : c.range == 2 ? TQCOL_RANGE_JPEG : TQCOL_RANGE_UNSPECIFIED;
    par->chroma_location = chroma_location(c.siting_h, c.siting_v);
    // A depth of 0 or above 32 is ignored rather than rejected, since the rest of the colour
    // description is still usable.
    if (c.bits && c.bits <= 32)
        par->bits_per_raw_sample = (int)c.bits;
    int ret = 0;
    if (c.has_light) {
        size_t size;
        TQContentLightMetadata *light = tq_content_light_metadata_alloc(&size);
        if (light) {
            // The file's values are 64 bits wide and the side data's are unsigned int, so larger
            // ones are clamped to UINT32_MAX instead of wrapping to a small light level.
            light->MaxCLL = (unsigned)(c.max_cll > UINT32_MAX ? UINT32_MAX : c.max_cll);
            light->MaxFALL = (unsigned)(c.max_fall > UINT32_MAX ? UINT32_MAX : c.max_fall);
        }
        if ((ret = add_side_data(par, TQ_PKT_DATA_CONTENT_LIGHT_LEVEL, light, size)) < 0)
            return ret;
    }
    if (c.has_primaries || c.has_luminance) {
        size_t size;
        TQMasteringDisplayMetadata *m = tq_mastering_display_metadata_alloc_size(&size);
        if (m) {
            // Chromaticities to 1/50000 and luminance to 1/10000, the usual precision.
            auto q = [](double v, int den) { return TQRational{(int)std::lround(v * den), den}; };
            // mastering holds x and y of the three primaries in slots 0 to 5, the white point in 6
            // and 7, then the highest and lowest luminance in 8 and 9. An x of 0.708 becomes
            // 35400/50000.
            for (int i = 0; i < 3; i++) {
                m->display_primaries[i][0] = q(c.mastering[2 * i], 50000);
                m->display_primaries[i][1] = q(c.mastering[2 * i + 1], 50000);
            }
            m->white_point[0] = q(c.mastering[6], 50000);
            m->white_point[1] = q(c.mastering[7], 50000);
            m->max_luminance = q(c.mastering[8], 10000);
            m->min_luminance = q(c.mastering[9], 10000);
            // All the values are filled in whichever half the file had, so these two flags are
            // what tells a reader which of them mean anything. put_colour checks them before
            // writing.
            m->has_primaries = c.has_primaries;
            m->has_luminance = c.has_luminance;
        }
        if ((ret = add_side_data(par, TQ_PKT_DATA_MASTERING_DISPLAY_METADATA, m, size)) < 0)
            return ret;
    }
    return 0;
}

// Yaw and roll may reach 180 degrees either way and pitch 90; NaN and infinity fail. With these
// limits the 16.16 conversion in set_projection cannot overflow, as 180 * 65536 is 11796480.
bool pose_in_range(const double pose[3])
{
    return std::isfinite(pose[0]) && std::isfinite(pose[1]) && std::isfinite(pose[2]) && std::fabs(pose[0]) <= 180 &&
           std::fabs(pose[1]) <= 90 && std::fabs(pose[2]) <= 180;
}

// Attaches at most one piece of side data: a display matrix for a flat picture with a roll, or a
// spherical mapping for types 1 and 2. An impossible pose or an unknown type counts as no
// projection, not as an error.
int set_projection(TQFormatContext *s, TQCodecParameters *par, const MkvTrack &t)
{
    if (!pose_in_range(t.pose))
        return 0;
    if (t.projection_type == 0) {
        // A flat picture whose roll turns it: a display matrix.
        if (t.pose[2] == 0)
            return 0;
        int32_t *matrix = static_cast<int32_t *>(tq_mallocz(9 * sizeof(int32_t)));
        if (matrix)
            tq_display_rotation_set(matrix, -t.pose[2]);
        return add_side_data(par, TQ_PKT_DATA_DISPLAYMATRIX, matrix, 9 * sizeof(int32_t));
    }
    size_t size;
    TQSphericalMapping *map = tq_spherical_alloc(&size);
    if (!map)
        return TQERROR(ENOMEM);
    const std::vector<uint8_t> &p = t.projection_private;
    // Reads a big-endian 32-bit value without a bounds check, so each use below comes after a test
    // of the exact size of p.
    auto rb32 = [&](size_t at) {
        return (uint32_t)p[at] << 24 | (uint32_t)p[at + 1] << 16 | (uint32_t)p[at + 2] << 8 | p[at + 3];
    };
    if (t.projection_type == 1) {
        map->projection = TQ_SPHERICAL_EQUIRECTANGULAR;
        // The first four of the 20 bytes are not read here, and put_projection leaves them zero. A
        // private block of another size is ignored, which leaves a plain equirectangular picture.
        if (p.size() == 20) {
            map->bound_top = rb32(4);
            map->bound_bottom = rb32(8);
            map->bound_left = rb32(12);
            map->bound_right = rb32(16);
            // Four zero bounds mean that nothing is cut off, so only a nonzero one turns the full
            // picture into a tile.
            if (map->bound_top || map->bound_bottom || map->bound_left || map->bound_right)
                map->projection = TQ_SPHERICAL_EQUIRECTANGULAR_TILE;
        }
    } else if (t.projection_type == 2) {
        map->projection = TQ_SPHERICAL_CUBEMAP;
        if (p.size() == 12)
            map->padding = rb32(8);
    } else {
        tq_log(s, LOG_LEVEL_WARNING, "Unknown projection type %" PRIu64 " ignored\n", t.projection_type);
        // The mapping has not been passed to add_side_data yet, so this path has to free it
        // itself.
        tq_free(map);
        return 0;
    }
    // Angles are kept as 16.16 fixed point: 90 degrees becomes 5898240. put_projection divides by
    // 65536 to get them back.
    map->yaw = (int32_t)std::lround(t.pose[0] * 65536);
    map->pitch = (int32_t)std::lround(t.pose[1] * 65536);
    map->roll = (int32_t)std::lround(t.pose[2] * 65536);
    return add_side_data(par, TQ_PKT_DATA_SPHERICAL, map, size);
}

// Runs after setup_vfw for tracks of that kind, so the size checked here may come from the bitmap
// header instead of the track entry.
int setup_video(TQFormatContext *s, TQStream *st, const MkvTrack &t)
{
    TQCodecParameters *par = st->codecpar;
    if (t.width > kMaxDimension || t.height > kMaxDimension) {
        tq_log(s, LOG_LEVEL_ERROR, "Track %" PRIu64 ": invalid size %" PRIu64 "x%" PRIu64 "\n", t.number, t.width,
               t.height);
        return ERRTAG_INVALID_DATA;
    }
    par->width = (int)t.width;
    par->height = (int)t.height;
    // The colour space code is held with its first character in the top byte and codec_tag with it
    // in the lowest, hence the swap. VFW tracks are left out because setup_vfw has already set
    // their tag and format.
    if (par->codec_id == TQ_CODEC_ID_RAWVIDEO && t.codec_id != MKV_VFW_CODEC_ID) {
        par->codec_tag = __builtin_bswap32(t.colour_fourcc);
        par->format = matroska_raw_pix_fmt(t.colour_fourcc);
        if (par->format < 0) {
            char buf[TQ_FOURCC_MAX_STRING_SIZE];
            tq_log(s, LOG_LEVEL_WARNING, "Track %" PRIu64 ": unknown raw colour space %s\n", t.number,
                   tq_fourcc_make_string(buf, t.colour_fourcc));
        }
    }
    // Display sizes are used only when their unit is 0 and no side is zero. The pixel aspect is
    // display width * height over display height * width: 1440x1080 shown as 1920x1080 gives
    // 2073600/1555200, reduced to 4/3.
    if (t.display_unit == 0 && t.display_width && t.display_height && t.width && t.height &&
        t.display_width <= (uint64_t)INT32_MAX && t.display_height <= (uint64_t)INT32_MAX) {
        tq_reduce(&st->sample_aspect_ratio.num, &st->sample_aspect_ratio.den, (int64_t)(t.display_width * t.height),
                  (int64_t)(t.display_height * t.width), INT32_MAX);
        // Square pixels are stored as 0/1, the same as a track that gives no aspect at all.
        if (st->sample_aspect_ratio.num == st->sample_aspect_ratio.den)
            st->sample_aspect_ratio = TQRational{0, 1};
        par->sample_aspect_ratio = st->sample_aspect_ratio;
    }
    if (t.interlaced == 2)
        par->field_order = TQ_FIELD_PROGRESSIVE;
    else if (t.interlaced == 1)
        switch (t.field_order) {
        case 1: par->field_order = TQ_FIELD_TT; break;
        case 6: par->field_order = TQ_FIELD_BB; break;
        case 9: par->field_order = TQ_FIELD_TB; break;
        case 14: par->field_order = TQ_FIELD_BT; break;
        default: break;
        }
    // A frame duration in nanoseconds becomes a rate: 40000000 gives 25/1. Zero and durations of
    // 1000 seconds or more are passed over, leaving the rates unset.
    if (t.default_duration && t.default_duration < 1000000000000ull) {
        tq_reduce(&st->avg_frame_rate.num, &st->avg_frame_rate.den, 1000000000, (int64_t)t.default_duration,
                  INT32_MAX);
        st->r_frame_rate = st->avg_frame_rate;
    }
    int ret = 0;
    if (t.crop[0] || t.crop[1] || t.crop[2] || t.crop[3]) {
        uint8_t *crop = static_cast<uint8_t *>(tq_mallocz(16));
        // Four 32-bit little-endian values, in the order top, bottom, left, right that put_video
        // reads them in. After a failed allocation the loop does nothing and add_side_data reports
        // ENOMEM.
        for (int i = 0; crop && i < 4; i++) {
            uint32_t v = (uint32_t)(t.crop[i] > UINT32_MAX ? UINT32_MAX : t.crop[i]);
            crop[4 * i] = (uint8_t)v;
            crop[4 * i + 1] = (uint8_t)(v >> 8);
            crop[4 * i + 2] = (uint8_t)(v >> 16);
            crop[4 * i + 3] = (uint8_t)(v >> 24);
        }
        if ((ret = add_side_data(par, TQ_PKT_DATA_FRAME_CROPPING, crop, 16)) < 0)
            return ret;
    }
    if (t.has_colour && (ret = set_colour(par, t)) < 0)
        return ret;
    return set_projection(s, par, t);
}

// Assembles a little-endian value byte by byte, so neither alignment nor the host's byte order
// matters. The last byte is widened first because shifting it by 24 as an int could overflow.
uint32_t rl32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

// V_MS/VFW/FOURCC: the codec and the picture come from the BITMAPINFOHEADER in CodecPrivate,
// which stays the extradata: raw pictures are laid out as it says (rows padded to four
// bytes, bottom row first for uncompressed RGB), and a copy writes it back.
void setup_vfw(TQFormatContext *s, TQCodecParameters *par, MkvTrack *t)
{
    // This test guards the fixed offsets below, which reach byte 19. When it fails the track goes
    // on with the codec and size it already has.
    if (!matroska_is_bitmapinfoheader(par->extradata, par->extradata_size)) {
        tq_log(s, LOG_LEVEL_WARNING, "Track %" PRIu64 ": %s without a BITMAPINFOHEADER\n", t->number,
               MKV_VFW_CODEC_ID);
        return;
    }
    const uint8_t *h = par->extradata;
    uint32_t compression = rl32(h + 16);
    int bits = h[14] | h[15] << 8;
    int32_t height = (int32_t)rl32(h + 8);
    // A size given by the track entry wins; the header only fills in what is zero.
    if (!t->width)
        t->width = rl32(h + 4);
    // A negative height marks rows stored from the top down, so its magnitude is the picture's
    // height: -480 gives 480. INT32_MIN is left out because negating it overflows.
    if (!t->height && height != INT32_MIN)
        t->height = (uint64_t)(height < 0 ? -height : height);
    par->bits_per_coded_sample = bits;
    par->codec_tag = compression;
    riff_bitmap_codec(compression, bits, par);
    char buf[TQ_FOURCC_MAX_STRING_SIZE];
    if (par->codec_id == TQ_CODEC_ID_NONE)
        tq_log(s, LOG_LEVEL_INFO, "Track %" PRIu64 ": unknown video compression %s\n", t->number,
               tq_fourcc_make_string(buf, compression));
    else if (par->codec_id == TQ_CODEC_ID_RAWVIDEO && par->format == TQ_PIX_FMT_NONE)
        tq_log(s, LOG_LEVEL_WARNING, "Track %" PRIu64 ": uncompressed RGB of %d bits per pixel not supported\n",
               t->number, bits);
}

int setup_audio(TQFormatContext *s, TQStream *st, const MkvTrack &t)
{
    TQCodecParameters *par = st->codecpar;
    // Written as a negated range so that a NaN rate is refused too. The upper limit keeps the
    // rounded rate well inside int.
    if (!(t.sample_rate > 0 && t.sample_rate < 1e7) || !t.channels || t.channels > kMaxChannels) {
        tq_log(s, LOG_LEVEL_ERROR, "Track %" PRIu64 ": invalid audio parameters\n", t.number);
        return ERRTAG_INVALID_DATA;
    }
    par->sample_rate = (int)std::lround(t.sample_rate);
    // The old layout is released before the default one for this channel count takes its place.
    tq_channel_layout_uninit(&par->ch_layout);
    tq_channel_layout_default(&par->ch_layout, (int)t.channels);
    par->bits_per_coded_sample = (int)(t.bit_depth <= 64 ? t.bit_depth : 0);
    int bits = tq_get_exact_bits_per_sample(par->codec_id);
    // Nonzero only for codecs with a fixed sample width, and that width overrides the track's bit
    // depth. Stereo 16-bit at 48000 Hz gives a block of 2 * 16 / 8 = 4 bytes and 1536000 bits per
    // second.
    if (bits) {
        par->format = pcm_sample_format(par->codec_id);
        par->block_align = (int)t.channels * bits / 8;
        par->bits_per_coded_sample = bits;
        par->bits_per_raw_sample = bits;
        par->bit_rate = (int64_t)par->sample_rate * par->block_align * 8;
    }
    // Nanoseconds become samples: 6500000 at 48000 Hz gives 312. The mask clears the top bit, so
    // the value cannot turn negative in the signed cast.
    if (t.codec_delay)
        par->initial_padding = (int)tq_rescale((int64_t)(t.codec_delay & INT64_MAX), par->sample_rate, 1000000000);
    if (t.seek_preroll)
        par->seek_preroll = (int)tq_rescale((int64_t)(t.seek_preroll & INT64_MAX), par->sample_rate, 1000000000);
    return 0;
}

void set_language(TQStream *st, const MkvTrack &t)
{
    // The BCP 47 tag wins over the older field when both are present. "und" is treated like no
    // language, so no metadata entry is made for it.
    const std::string &lang = !t.language_bcp47.empty() ? t.language_bcp47 : t.language;
    if (!lang.empty() && lang != "und")
        tq_dict_set(&st->metadata, "language", lang.c_str(), 0);
}

// Makes the stream for one track and records its index in the track. Returning 0 does not promise
// a stream, because a track of unknown type is skipped that way. An unknown codec id still gets a
// stream, with codec id NONE.
int create_stream(TQFormatContext *s, MkvDemux *mkv, MkvTrack *t)
{
    TQMediaType type = media_type_of(t->type);
    if (type == TQMEDIA_TYPE_UNKNOWN) {
        tq_log(s, LOG_LEVEL_WARNING, "Track %" PRIu64 " of unknown type %" PRIu64 " ignored\n", t->number, t->type);
        return 0;
    }
    TQCodecID id = matroska_codec_from_name(t->codec_id.c_str(), (int)t->bit_depth);
    if (id == TQ_CODEC_ID_NONE)
        tq_log(s, LOG_LEVEL_INFO, "Track %" PRIu64 ": unknown codec id \"%s\"\n", t->number, t->codec_id.c_str());
    if (id == TQ_CODEC_ID_WEBVTT)
        type = TQMEDIA_TYPE_SUBTITLE;  // WebM's metadata kind too
    TQStream *st = tqformat_new_stream(s, nullptr);
    if (!st)
        return TQERROR(ENOMEM);
    t->stream_index = st->index;
    // The track number is 64 bits wide and the id an int; the mask keeps the low 31 bits so that
    // it is never negative.
    st->id = (int)(t->number & 0x7FFFFFFF);
    TQCodecParameters *par = st->codecpar;
    par->codec_type = type;
    par->codec_id = id;
    // One tick lasts timescale nanoseconds: a timescale of 1000000 makes the time base
    // 1000000/1000000000, or one millisecond.
    tqformat_set_pts_info(st, 64, (unsigned)mkv->timescale, 1000000000);
    std::vector<uint8_t> priv;
    // The private data has to be decoded and stored before the steps below, as setup_vfw and the
    // Vorbis parser both read it from par->extradata.
    int ret = mkv_decode_content(s, *t, 2, t->codec_private.data(), t->codec_private.size(), &priv);
    if (ret < 0 || (ret = set_extradata(par, priv)) < 0)
        return ret;
    if (!t->name.empty())
        tq_dict_set(&st->metadata, "title", t->name.c_str(), 0);
    set_language(st, *t);
    st->disposition = t->disposition | (t->flag_default ? TQ_DISPOSITION_DEFAULT : 0);
    if (t->codec_id == "D_WEBVTT/CAPTIONS")
        st->disposition |= TQ_DISPOSITION_CAPTIONS;
    else if (t->codec_id == "D_WEBVTT/DESCRIPTIONS")
        st->disposition |= TQ_DISPOSITION_DESCRIPTIONS;
    else if (t->codec_id == "D_WEBVTT/METADATA")
        st->disposition |= TQ_DISPOSITION_METADATA;
    if (type == TQMEDIA_TYPE_VIDEO) {
        // Has to come before setup_video, which validates and copies the width and height that
        // this call may fill in on the track.
        if (t->codec_id == MKV_VFW_CODEC_ID)
            setup_vfw(s, par, t);
        return setup_video(s, st, *t);
    }
    if (type == TQMEDIA_TYPE_AUDIO) {
        // Unreadable headers are not fatal: the stream stays usable, and vorbis_ready remembers
        // that the parser cannot be used for the track.
        if (id == TQ_CODEC_ID_VORBIS) {
            t->vorbis_ready = tqcodec_vorbis_parser_init(&t->vorbis, par->extradata, (size_t)par->extradata_size) >= 0;
            if (!t->vorbis_ready)
                tq_log(s, LOG_LEVEL_WARNING, "Track %" PRIu64 ": Vorbis headers unreadable; laced frames untimed\n",
                       t->number);
        }
        return setup_audio(s, st, *t);
    }
    return 0;
}

} // namespace

// Stops at the first track that fails. Streams made before it stay in the context.
int mkv_create_streams(TQFormatContext *s, MkvDemux *mkv)
{
    for (MkvTrack &t : mkv->tracks) {
        int ret = create_stream(s, mkv, &t);
        if (ret < 0)
            return ret;
    }
    // The duration is in ticks of timescale nanoseconds, so 60000 ticks of 1000000 ns give
    // 60000000 microseconds. NaN, infinity, zero and values near the int64_t limit leave the
    // stream duration unset.
    if (mkv->duration > 0 && std::isfinite(mkv->duration)) {
        double us = mkv->duration * (double)mkv->timescale / 1000.0;
        if (us < 9e18)
            s->duration = (int64_t)us;
    }
    return 0;
}
