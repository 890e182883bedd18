// The descriptor table and what is derived from codec ids alone.
#include <cstdio>
#include <cstring>

#include "tqcodec/codec_config.h"
#include "tqcodec/codec_desc.h"
#include "tqcodec/codec_id.h"
#include "tqcodec/codec_par.h"
#include "tqutil/error.h"
#include "tqutil/samplefmt.h"

// Answers questions about a codec id from static, read-only data: its name, media type,
// properties, profile names and sample width. Most id lookups go through one binary search over
// the descriptor table, so a row placed out of id order can make ids impossible to find. Lookup by
// name and stepping through the table read the same rows one after another. The PCM helpers use
// switches of their own instead, so a new PCM codec needs a row in the table and a case there. The
// one-letter media type macros live only until the table ends.
#define V TQMEDIA_TYPE_VIDEO
#define A TQMEDIA_TYPE_AUDIO
#define S TQMEDIA_TYPE_SUBTITLE
#define D TQMEDIA_TYPE_DATA
#define T TQMEDIA_TYPE_ATTACHMENT
// Shared by the PCM rows that store sample values unchanged. The mu-law and A-law rows spell out
// their flags instead, because companding loses precision and they must say lossy.
#define PCM_PROPS (TQ_CODEC_PROP_INTRA_ONLY | TQ_CODEC_PROP_LOSSLESS)

// A descriptor holds only a pointer to its list, with no count, so the closing nullptr must stay
// last.
static const char *const ttf_mimes[] = {"application/x-truetype-font", "application/x-font", "font/ttf", nullptr};
static const char *const otf_mimes[] = {"application/vnd.ms-opentype", "font/otf", nullptr};

// These numbers are the MPEG-4 audio object type minus one: LC is object type 2 and is listed as
// 1, HE-AACv2 is 29 and is listed as 28.
static const TQProfile aac_profiles[] = {
    {1, "LC"}, {0, "Main"}, {2, "SSR"}, {3, "LTP"}, {4, "HE-AAC"}, {28, "HE-AACv2"}, {22, "LD"}, {38, "ELD"},
    {TQ_PROFILE_UNKNOWN, nullptr}};
// profile_idc, with the constraint flags that narrow it (codec_config.h).
static const TQProfile h264_profiles[] = {
    {66, "Baseline"}, {578, "Constrained Baseline"}, {77, "Main"}, {88, "Extended"}, {100, "High"},
    {110, "High 10"}, {2158, "High 10 Intra"}, {122, "High 4:2:2"}, {2170, "High 4:2:2 Intra"},
    {144, "High 4:4:4"}, {244, "High 4:4:4 Predictive"}, {2292, "High 4:4:4 Intra"}, {44, "CAVLC 4:4:4"},
    {118, "Multiview High"}, {128, "Stereo High"}, {TQ_PROFILE_UNKNOWN, nullptr}};
static const TQProfile hevc_profiles[] = {
    {1, "Main"}, {2, "Main 10"}, {3, "Main Still Picture"}, {4, "Rext"}, {9, "SCC"}, {TQ_PROFILE_UNKNOWN, nullptr}};
// Zero is a real profile here, so it cannot mean "not set"; the end of the list is marked by
// TQ_PROFILE_UNKNOWN.
static const TQProfile vp9_profiles[] = {
    {0, "Profile 0"}, {1, "Profile 1"}, {2, "Profile 2"}, {3, "Profile 3"}, {TQ_PROFILE_UNKNOWN, nullptr}};
// The coding process: the frame header's marker.
static const TQProfile mjpeg_profiles[] = {
    {0xc0, "Baseline"}, {0xc1, "Sequential"}, {0xc2, "Progressive"}, {0xc3, "Lossless"}, {0xf7, "JPEG LS"},
    {TQ_PROFILE_UNKNOWN, nullptr}};
static const TQProfile av1_profiles[] = {
    {0, "Main"}, {1, "High"}, {2, "Professional"}, {TQ_PROFILE_UNKNOWN, nullptr}};
// Both the test video and the test audio row point here, so an edit changes the profile names of
// both.
static const TQProfile tqtest_profiles[] = {{0, "Plain"}, {1, "Extended"}, {TQ_PROFILE_UNKNOWN, nullptr}};

// Sorted by id (tqcodec_descriptor_next walks this order).
static const TQCodecDescriptor descriptors[] = {
    {TQ_CODEC_ID_MPEG1VIDEO, V, "mpeg1video", "MPEG-1 video", TQ_CODEC_PROP_LOSSY | TQ_CODEC_PROP_REORDER, nullptr, nullptr},
    {TQ_CODEC_ID_MPEG2VIDEO, V, "mpeg2video", "MPEG-2 video", TQ_CODEC_PROP_LOSSY | TQ_CODEC_PROP_REORDER | TQ_CODEC_PROP_FIELDS, nullptr, nullptr},
    {TQ_CODEC_ID_MJPEG, V, "mjpeg", "Motion JPEG", TQ_CODEC_PROP_INTRA_ONLY | TQ_CODEC_PROP_LOSSY, nullptr, mjpeg_profiles},
    {TQ_CODEC_ID_MPEG4, V, "mpeg4", "MPEG-4 part 2", TQ_CODEC_PROP_LOSSY | TQ_CODEC_PROP_REORDER, nullptr, nullptr},
    {TQ_CODEC_ID_RAWVIDEO, V, "rawvideo", "raw video", TQ_CODEC_PROP_INTRA_ONLY | TQ_CODEC_PROP_LOSSLESS, nullptr, nullptr},
    {TQ_CODEC_ID_H264, V, "h264", "H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10",
     TQ_CODEC_PROP_LOSSY | TQ_CODEC_PROP_LOSSLESS | TQ_CODEC_PROP_REORDER | TQ_CODEC_PROP_FIELDS, nullptr, h264_profiles},
    {TQ_CODEC_ID_THEORA, V, "theora", "Theora", TQ_CODEC_PROP_LOSSY, nullptr, nullptr},
    {TQ_CODEC_ID_PNG, V, "png", "PNG (Portable Network Graphics) image", TQ_CODEC_PROP_INTRA_ONLY | TQ_CODEC_PROP_LOSSLESS, nullptr, nullptr},
    {TQ_CODEC_ID_BMP, V, "bmp", "BMP (Windows and OS/2 bitmap)", TQ_CODEC_PROP_INTRA_ONLY | TQ_CODEC_PROP_LOSSLESS, nullptr, nullptr},
    {TQ_CODEC_ID_TIFF, V, "tiff", "TIFF image", TQ_CODEC_PROP_INTRA_ONLY | TQ_CODEC_PROP_LOSSLESS, nullptr, nullptr},
    {TQ_CODEC_ID_GIF, V, "gif", "GIF (Graphics Interchange Format)", TQ_CODEC_PROP_LOSSLESS, nullptr, nullptr},
    {TQ_CODEC_ID_VP8, V, "vp8", "On2 VP8", TQ_CODEC_PROP_LOSSY, nullptr, nullptr},
    {TQ_CODEC_ID_VP9, V, "vp9", "Google VP9", TQ_CODEC_PROP_LOSSY, nullptr, vp9_profiles},
    {TQ_CODEC_ID_WEBP, V, "webp", "WebP", TQ_CODEC_PROP_INTRA_ONLY | TQ_CODEC_PROP_LOSSY | TQ_CODEC_PROP_LOSSLESS, nullptr, nullptr},
    {TQ_CODEC_ID_HEVC, V, "hevc", "H.265 / HEVC (High Efficiency Video Coding)", TQ_CODEC_PROP_LOSSY | TQ_CODEC_PROP_REORDER, nullptr, hevc_profiles},
    {TQ_CODEC_ID_AV1, V, "av1", "Alliance for Open Media AV1", TQ_CODEC_PROP_LOSSY, nullptr, av1_profiles},

    {TQ_CODEC_ID_PCM_S16LE, A, "pcm_s16le", "PCM signed 16-bit little-endian", PCM_PROPS, nullptr, nullptr},
    {TQ_CODEC_ID_PCM_S16BE, A, "pcm_s16be", "PCM signed 16-bit big-endian", PCM_PROPS, nullptr, nullptr},
    {TQ_CODEC_ID_PCM_U16LE, A, "pcm_u16le", "PCM unsigned 16-bit little-endian", PCM_PROPS, nullptr, nullptr},
    {TQ_CODEC_ID_PCM_U16BE, A, "pcm_u16be", "PCM unsigned 16-bit big-endian", PCM_PROPS, nullptr, nullptr},
    {TQ_CODEC_ID_PCM_S8, A, "pcm_s8", "PCM signed 8-bit", PCM_PROPS, nullptr, nullptr},
    {TQ_CODEC_ID_PCM_U8, A, "pcm_u8", "PCM unsigned 8-bit", PCM_PROPS, nullptr, nullptr},
    {TQ_CODEC_ID_PCM_MULAW, A, "pcm_mulaw", "PCM mu-law / G.711 mu-law", TQ_CODEC_PROP_INTRA_ONLY | TQ_CODEC_PROP_LOSSY, nullptr, nullptr},
    {TQ_CODEC_ID_PCM_ALAW, A, "pcm_alaw", "PCM A-law / G.711 A-law", TQ_CODEC_PROP_INTRA_ONLY | TQ_CODEC_PROP_LOSSY, nullptr, nullptr},
    {TQ_CODEC_ID_PCM_S32LE, A, "pcm_s32le", "PCM signed 32-bit little-endian", PCM_PROPS, nullptr, nullptr},
    {TQ_CODEC_ID_PCM_S32BE, A, "pcm_s32be", "PCM signed 32-bit big-endian", PCM_PROPS, nullptr, nullptr},
    {TQ_CODEC_ID_PCM_U32LE, A, "pcm_u32le", "PCM unsigned 32-bit little-endian", PCM_PROPS, nullptr, nullptr},
    {TQ_CODEC_ID_PCM_U32BE, A, "pcm_u32be", "PCM unsigned 32-bit big-endian", PCM_PROPS, nullptr, nullptr},
    {TQ_CODEC_ID_PCM_S24LE, A, "pcm_s24le", "PCM signed 24-bit little-endian", PCM_PROPS, nullptr, nullptr},
    {TQ_CODEC_ID_PCM_S24BE, A, "pcm_s24be", "PCM signed 24-bit big-endian", PCM_PROPS, nullptr, nullptr},
    {TQ_CODEC_ID_PCM_U24LE, A, "pcm_u24le", "PCM unsigned 24-bit little-endian", PCM_PROPS, nullptr, nullptr},
    {TQ_CODEC_ID_PCM_U24BE, A, "pcm_u24be", "PCM unsigned 24-bit big-endian", PCM_PROPS, nullptr, nullptr},
    {TQ_CODEC_ID_PCM_S16LE_PLANAR, A, "pcm_s16le_planar", "PCM signed 16-bit little-endian planar", PCM_PROPS, nullptr, nullptr},
    {TQ_CODEC_ID_PCM_F32BE, A, "pcm_f32be", "PCM 32-bit floating point big-endian", PCM_PROPS, nullptr, nullptr},
    {TQ_CODEC_ID_PCM_F32LE, A, "pcm_f32le", "PCM 32-bit floating point little-endian", PCM_PROPS, nullptr, nullptr},
    {TQ_CODEC_ID_PCM_F64BE, A, "pcm_f64be", "PCM 64-bit floating point big-endian", PCM_PROPS, nullptr, nullptr},
    {TQ_CODEC_ID_PCM_F64LE, A, "pcm_f64le", "PCM 64-bit floating point little-endian", PCM_PROPS, nullptr, nullptr},
    {TQ_CODEC_ID_PCM_S8_PLANAR, A, "pcm_s8_planar", "PCM signed 8-bit planar", PCM_PROPS, nullptr, nullptr},
    {TQ_CODEC_ID_PCM_S24LE_PLANAR, A, "pcm_s24le_planar", "PCM signed 24-bit little-endian planar", PCM_PROPS, nullptr, nullptr},
    {TQ_CODEC_ID_PCM_S32LE_PLANAR, A, "pcm_s32le_planar", "PCM signed 32-bit little-endian planar", PCM_PROPS, nullptr, nullptr},
    {TQ_CODEC_ID_PCM_S16BE_PLANAR, A, "pcm_s16be_planar", "PCM signed 16-bit big-endian planar", PCM_PROPS, nullptr, nullptr},
    {TQ_CODEC_ID_PCM_S64LE, A, "pcm_s64le", "PCM signed 64-bit little-endian", PCM_PROPS, nullptr, nullptr},
    {TQ_CODEC_ID_PCM_S64BE, A, "pcm_s64be", "PCM signed 64-bit big-endian", PCM_PROPS, nullptr, nullptr},

    {TQ_CODEC_ID_MP2, A, "mp2", "MP2 (MPEG audio layer 2)", TQ_CODEC_PROP_INTRA_ONLY | TQ_CODEC_PROP_LOSSY, nullptr, nullptr},
    {TQ_CODEC_ID_MP3, A, "mp3", "MP3 (MPEG audio layer 3)", TQ_CODEC_PROP_INTRA_ONLY | TQ_CODEC_PROP_LOSSY, nullptr, nullptr},
    {TQ_CODEC_ID_AAC, A, "aac", "AAC (Advanced Audio Coding)", TQ_CODEC_PROP_INTRA_ONLY | TQ_CODEC_PROP_LOSSY, nullptr, aac_profiles},
    {TQ_CODEC_ID_AC3, A, "ac3", "ATSC A/52A (AC-3)", TQ_CODEC_PROP_INTRA_ONLY | TQ_CODEC_PROP_LOSSY, nullptr, nullptr},
    {TQ_CODEC_ID_VORBIS, A, "vorbis", "Vorbis", TQ_CODEC_PROP_INTRA_ONLY | TQ_CODEC_PROP_LOSSY, nullptr, nullptr},
    {TQ_CODEC_ID_FLAC, A, "flac", "FLAC (Free Lossless Audio Codec)", TQ_CODEC_PROP_INTRA_ONLY | TQ_CODEC_PROP_LOSSLESS, nullptr, nullptr},
    {TQ_CODEC_ID_EAC3, A, "eac3", "ATSC A/52B (AC-3, E-AC-3)", TQ_CODEC_PROP_INTRA_ONLY | TQ_CODEC_PROP_LOSSY, nullptr, nullptr},
    {TQ_CODEC_ID_OPUS, A, "opus", "Opus (Opus Interactive Audio Codec)", TQ_CODEC_PROP_INTRA_ONLY | TQ_CODEC_PROP_LOSSY, nullptr, nullptr},
    {TQ_CODEC_ID_CODEC2, A, "codec2", "codec2 (very low bitrate speech codec)", TQ_CODEC_PROP_INTRA_ONLY | TQ_CODEC_PROP_LOSSY, nullptr, nullptr},

    {TQ_CODEC_ID_DVD_SUBTITLE, S, "dvd_subtitle", "DVD subtitles", TQ_CODEC_PROP_BITMAP_SUB, nullptr, nullptr},
    {TQ_CODEC_ID_DVB_SUBTITLE, S, "dvb_subtitle", "DVB subtitles", TQ_CODEC_PROP_BITMAP_SUB, nullptr, nullptr},
    {TQ_CODEC_ID_TEXT, S, "text", "raw UTF-8 text", TQ_CODEC_PROP_TEXT_SUB, nullptr, nullptr},
    {TQ_CODEC_ID_SSA, S, "ssa", "SSA (SubStation Alpha) subtitle", TQ_CODEC_PROP_TEXT_SUB, nullptr, nullptr},
    {TQ_CODEC_ID_MOV_TEXT, S, "mov_text", "MOV text", TQ_CODEC_PROP_TEXT_SUB, nullptr, nullptr},
    {TQ_CODEC_ID_HDMV_PGS_SUBTITLE, S, "hdmv_pgs_subtitle", "HDMV Presentation Graphic Stream subtitles", TQ_CODEC_PROP_BITMAP_SUB, nullptr, nullptr},
    {TQ_CODEC_ID_DVB_TELETEXT, S, "dvb_teletext", "DVB teletext", 0, nullptr, nullptr},
    {TQ_CODEC_ID_SUBRIP, S, "subrip", "SubRip subtitle", TQ_CODEC_PROP_TEXT_SUB, nullptr, nullptr},
    {TQ_CODEC_ID_WEBVTT, S, "webvtt", "WebVTT subtitle", TQ_CODEC_PROP_TEXT_SUB, nullptr, nullptr},
    {TQ_CODEC_ID_ASS, S, "ass", "ASS (Advanced SSA) subtitle", TQ_CODEC_PROP_TEXT_SUB, nullptr, nullptr},

    {TQ_CODEC_ID_TTF, T, "ttf", "TrueType font", 0, ttf_mimes, nullptr},
    {TQ_CODEC_ID_BIN_DATA, D, "bin_data", "binary data", 0, nullptr, nullptr},
    {TQ_CODEC_ID_OTF, T, "otf", "OpenType font", 0, otf_mimes, nullptr},

    {TQ_CODEC_ID_TQTESTVIDEO, V, "tqtestvideo", "framed test video", TQ_CODEC_PROP_LOSSLESS | TQ_CODEC_PROP_REORDER, nullptr, tqtest_profiles},
    {TQ_CODEC_ID_TQTESTAUDIO, A, "tqtestaudio", "framed test audio", TQ_CODEC_PROP_INTRA_ONLY | TQ_CODEC_PROP_LOSSLESS, nullptr, tqtest_profiles},
    {TQ_CODEC_ID_TQTESTSUB, S, "tqtestsub", "framed test subtitle", TQ_CODEC_PROP_TEXT_SUB, nullptr, nullptr},
    {TQ_CODEC_ID_TQTESTDATA, D, "tqtestdata", "framed test data", 0, nullptr, nullptr},
    {TQ_CODEC_ID_TQTESTMULTIVIEW, V, "tqtestmultiview", "framed test two-view video", TQ_CODEC_PROP_INTRA_ONLY | TQ_CODEC_PROP_LOSSLESS, nullptr, nullptr},
};

#undef V
#undef A
#undef S
#undef D
#undef T

// Binary search by id; null when the table has no row for it, which includes TQ_CODEC_ID_NONE. The
// result points into the static table, so it stays valid for the whole run and must not be freed.
const TQCodecDescriptor *tqcodec_descriptor_get(TQCodecID id)
{
    // The range still to search is lo up to but not including hi, so hi starts one past the last
    // row and the loop ends when the two meet.
    size_t lo = 0, hi = TQ_ARRAY_ELEMS(descriptors);
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (descriptors[mid].id == id)
            return &descriptors[mid];
        // The row at mid is already ruled out, so lo moves past it, while hi may equal mid because
        // hi is exclusive. With 70 rows, H.264 at index 5 is found by probing 35, 17, 8, 4, 6 and
        // then 5.
        if (descriptors[mid].id < id)
            lo = mid + 1;
        else
            hi = mid;
    }
    return nullptr;
}

// A linear scan, since the rows are ordered by id and not by name. The match is exact and case
// sensitive: "h264" is found, "H264" gives null.
const TQCodecDescriptor *tqcodec_descriptor_get_by_name(const char *name)
{
    if (!name)
        return nullptr;
    for (const TQCodecDescriptor &d : descriptors)
        if (!strcmp(d.name, name))
            return &d;
    return nullptr;
}

// Start with null and pass each result back in until null comes out. prev must be a pointer this
// table handed out, not the address of a copied descriptor, because its position is computed from
// the address.
const TQCodecDescriptor *tqcodec_descriptor_next(const TQCodecDescriptor *prev)
{
    if (!prev)
        return &descriptors[0];
    // Subtracting the table's start gives the row's index, so no search is needed to find where
    // the walk stands.
    size_t idx = (size_t)(prev - descriptors) + 1;
    return idx < TQ_ARRAY_ELEMS(descriptors) ? &descriptors[idx] : nullptr;
}

// Gives a printable string for every id, so the result can go straight into a message. Neither
// fallback is the name of a row, so looking one up by name gives null.
const char *tqcodec_get_name(TQCodecID id)
{
    // NONE has no row, so without this test it would be reported as "unknown_codec".
    if (id == TQ_CODEC_ID_NONE)
        return "none";
    const TQCodecDescriptor *d = tqcodec_descriptor_get(id);
    return d ? d->name : "unknown_codec";
}

TQMediaType tqcodec_get_type(TQCodecID id)
{
    const TQCodecDescriptor *d = tqcodec_descriptor_get(id);
    return d ? d->type : TQMEDIA_TYPE_UNKNOWN;
}

// Profile numbers mean something only together with the codec: 1 is "LC" for AAC, "Main" for HEVC
// and "High" for AV1. Null covers an id without a row, a codec without a profile list and a number
// the list lacks, so callers must be ready for it.
const char *tqcodec_profile_name(TQCodecID id, int profile)
{
    const TQCodecDescriptor *d = tqcodec_descriptor_get(id);
    if (!d || !d->profiles || profile == TQ_PROFILE_UNKNOWN)
        return nullptr;
    // The list has no length, so its end marker is what stops the walk.
    for (const TQProfile *p = d->profiles; p->profile != TQ_PROFILE_UNKNOWN; p++)
        if (p->profile == profile)
            return p->name;
    return nullptr;
}

// The stored width of one sample of one channel, whatever the byte order or planar layout. For
// example, PCM_S24LE_PLANAR gives 24, so a sample takes 3 bytes and is not widened to 4.
int tq_get_exact_bits_per_sample(TQCodecID id)
{
    switch (id) {
    // The companded formats count by what they store, 8 bits, although they decode to a wider
    // range.
    case TQ_CODEC_ID_PCM_ALAW:
    case TQ_CODEC_ID_PCM_MULAW:
    case TQ_CODEC_ID_PCM_S8:
    case TQ_CODEC_ID_PCM_S8_PLANAR:
    case TQ_CODEC_ID_PCM_U8:
        return 8;
    case TQ_CODEC_ID_PCM_S16BE:
    case TQ_CODEC_ID_PCM_S16BE_PLANAR:
    case TQ_CODEC_ID_PCM_S16LE:
    case TQ_CODEC_ID_PCM_S16LE_PLANAR:
    case TQ_CODEC_ID_PCM_U16BE:
    case TQ_CODEC_ID_PCM_U16LE:
        return 16;
    case TQ_CODEC_ID_PCM_S24BE:
    case TQ_CODEC_ID_PCM_S24LE:
    case TQ_CODEC_ID_PCM_S24LE_PLANAR:
    case TQ_CODEC_ID_PCM_U24BE:
    case TQ_CODEC_ID_PCM_U24LE:
        return 24;
    case TQ_CODEC_ID_PCM_S32BE:
    case TQ_CODEC_ID_PCM_S32LE:
    case TQ_CODEC_ID_PCM_S32LE_PLANAR:
    case TQ_CODEC_ID_PCM_U32BE:
    case TQ_CODEC_ID_PCM_U32LE:
    case TQ_CODEC_ID_PCM_F32BE:
    case TQ_CODEC_ID_PCM_F32LE:
        return 32;
    case TQ_CODEC_ID_PCM_F64BE:
    case TQ_CODEC_ID_PCM_F64LE:
    case TQ_CODEC_ID_PCM_S64BE:
    case TQ_CODEC_ID_PCM_S64LE:
        return 64;
    // Everything without a fixed sample width lands here, FLAC and the video codecs included, so
    // test for 0 before dividing by the result.
    default:
        return 0;
    }
}

// The same answer as the exact version, so compressed codecs give 0 here too.
int tq_get_bits_per_sample(TQCodecID id)
{
    return tq_get_exact_bits_per_sample(id);
}

// be picks the byte order: 0 is little-endian, a positive value big-endian, a negative one the
// machine's own. Planar formats are first mapped to their packed form, so planar S16 with be 0
// gives PCM_S16LE and not PCM_S16LE_PLANAR.
TQCodecID tq_get_pcm_codec(int fmt, int be)
{
    if (be < 0)
        be = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
    switch (tq_get_packed_sample_fmt(fmt)) {
    // Single bytes have no order, so be is ignored.
    case TQ_SAMPLE_FMT_U8:
        return TQ_CODEC_ID_PCM_U8;
    case TQ_SAMPLE_FMT_S16:
        return be ? TQ_CODEC_ID_PCM_S16BE : TQ_CODEC_ID_PCM_S16LE;
    case TQ_SAMPLE_FMT_S32:
        return be ? TQ_CODEC_ID_PCM_S32BE : TQ_CODEC_ID_PCM_S32LE;
    case TQ_SAMPLE_FMT_FLT:
        return be ? TQ_CODEC_ID_PCM_F32BE : TQ_CODEC_ID_PCM_F32LE;
    case TQ_SAMPLE_FMT_DBL:
        return be ? TQ_CODEC_ID_PCM_F64BE : TQ_CODEC_ID_PCM_F64LE;
    case TQ_SAMPLE_FMT_S64:
        return be ? TQ_CODEC_ID_PCM_S64BE : TQ_CODEC_ID_PCM_S64LE;
    default:
        return TQ_CODEC_ID_NONE;
    }
}

// Writes the code's bytes lowest first: 0x31637661 becomes "avc1". Bytes outside the accepted
// characters appear as decimals in brackets, so a zero byte reads "[0]". buf must have room for
// TQ_FOURCC_MAX_STRING_SIZE bytes, and it is returned so that the call can sit inside a print
// argument list.
char *tq_fourcc_make_string(char *buf, uint32_t fourcc)
{
    char *p = buf;
    size_t left = TQ_FOURCC_MAX_STRING_SIZE;
    for (int i = 0; i < 4; i++) {
        int c = fourcc & 0xff;
        // Fixed ASCII ranges keep the result independent of the locale. The test of c before
        // strchr matters because strchr also matches the terminating zero, which would let a zero
        // byte through as printable and cut the string short.
        int printable = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c && strchr(". -_", c));
        int n = snprintf(p, left, printable ? "%c" : "[%d]", c);
        // snprintf returns the length it wanted, so a value of left or more means the text was
        // cut; stopping here keeps p and left inside the buffer.
        if (n < 0 || (size_t)n >= left)
            break;
        p += n;
        left -= n;
        fourcc >>= 8;
    }
    return buf;
}

int tqcodec_get_mime_codec_string(const TQCodecParameters *par, char *buf, int size)
{
    // Emptied before par is looked at, so a usable buffer holds a terminated string even when an
    // error is returned.
    if (buf && size > 0)
        buf[0] = 0;
    return par ? TQERROR(ENOSYS) : TQERROR(EINVAL);
}
