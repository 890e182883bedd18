// Matroska tables: CodecID strings, raw-video FourCCs, attachment media types and the track
// flags.
#include <cstring>
#include <strings.h>

#include "matroska.h"
#include "tqutil/media_names.h"
#include "tqutil/pixdesc.h"

namespace {

// Rows of one codec id are in order of preference: the muxer writes the first.
constexpr MatroskaCodecRow codec_rows[] = {
    // Video.
    {"V_UNCOMPRESSED", TQ_CODEC_ID_RAWVIDEO, 0},
    {"V_MPEG4/ISO/AVC", TQ_CODEC_ID_H264, 0},
    {"V_MPEGH/ISO/HEVC", TQ_CODEC_ID_HEVC, 0},
    {"V_VP8", TQ_CODEC_ID_VP8, 0},
    {"V_VP9", TQ_CODEC_ID_VP9, 0},
    {"V_AV1", TQ_CODEC_ID_AV1, 0},
    {"V_MJPEG", TQ_CODEC_ID_MJPEG, 0},
    {"V_THEORA", TQ_CODEC_ID_THEORA, 0},
    {"V_MPEG1", TQ_CODEC_ID_MPEG1VIDEO, 0},
    {"V_MPEG2", TQ_CODEC_ID_MPEG2VIDEO, 0},
    {"V_MPEG4/ISO/ASP", TQ_CODEC_ID_MPEG4, 0},
    {"V_MPEG4/ISO/SP", TQ_CODEC_ID_MPEG4, 0},
    {"V_MPEG4/ISO/AP", TQ_CODEC_ID_MPEG4, 0},
    {"V_PNG", TQ_CODEC_ID_PNG, 0},
    // Audio: PCM chooses its codec by BitDepth.
    {"A_PCM/INT/LIT", TQ_CODEC_ID_PCM_S16LE, 16},
    {"A_PCM/INT/LIT", TQ_CODEC_ID_PCM_U8, 8},
    {"A_PCM/INT/LIT", TQ_CODEC_ID_PCM_S24LE, 24},
    {"A_PCM/INT/LIT", TQ_CODEC_ID_PCM_S32LE, 32},
    {"A_PCM/INT/LIT", TQ_CODEC_ID_PCM_S64LE, 64},
    {"A_PCM/INT/BIG", TQ_CODEC_ID_PCM_S16BE, 16},
    {"A_PCM/INT/BIG", TQ_CODEC_ID_PCM_S8, 8},
    {"A_PCM/INT/BIG", TQ_CODEC_ID_PCM_S24BE, 24},
    {"A_PCM/INT/BIG", TQ_CODEC_ID_PCM_S32BE, 32},
    {"A_PCM/INT/BIG", TQ_CODEC_ID_PCM_S64BE, 64},
    {"A_PCM/FLOAT/IEEE", TQ_CODEC_ID_PCM_F32LE, 32},
    {"A_PCM/FLOAT/IEEE", TQ_CODEC_ID_PCM_F64LE, 64},
    {"A_MPEG/L3", TQ_CODEC_ID_MP3, 0},
    {"A_MPEG/L2", TQ_CODEC_ID_MP2, 0},
    {"A_AAC", TQ_CODEC_ID_AAC, 0},
    {"A_AC3", TQ_CODEC_ID_AC3, 0},
    {"A_EAC3", TQ_CODEC_ID_EAC3, 0},
    {"A_VORBIS", TQ_CODEC_ID_VORBIS, 0},
    {"A_FLAC", TQ_CODEC_ID_FLAC, 0},
    {"A_OPUS", TQ_CODEC_ID_OPUS, 0},
    // Subtitles.
    {"S_TEXT/UTF8", TQ_CODEC_ID_SUBRIP, 0},
    {"S_TEXT/ASCII", TQ_CODEC_ID_TEXT, 0},
    {"S_TEXT/ASS", TQ_CODEC_ID_ASS, 0},
    {"S_ASS", TQ_CODEC_ID_ASS, 0},
    {"S_TEXT/SSA", TQ_CODEC_ID_ASS, 0},
    {"S_SSA", TQ_CODEC_ID_ASS, 0},
    {"S_TEXT/WEBVTT", TQ_CODEC_ID_WEBVTT, 0},
    {"D_WEBVTT/SUBTITLES", TQ_CODEC_ID_WEBVTT, 0},  // WebM names its WebVTT tracks by kind
    {"D_WEBVTT/CAPTIONS", TQ_CODEC_ID_WEBVTT, 0},
    {"D_WEBVTT/DESCRIPTIONS", TQ_CODEC_ID_WEBVTT, 0},
    {"D_WEBVTT/METADATA", TQ_CODEC_ID_WEBVTT, 0},
    {"S_VOBSUB", TQ_CODEC_ID_DVD_SUBTITLE, 0},
    {"S_HDMV/PGS", TQ_CODEC_ID_HDMV_PGS_SUBTITLE, 0},
    {"S_DVBSUB", TQ_CODEC_ID_DVB_SUBTITLE, 0},
    // The framed test codecs, under ids of this project's own.
    {"V_TQTEST", TQ_CODEC_ID_TQTESTVIDEO, 0},
    {"V_TQTEST/MULTIVIEW", TQ_CODEC_ID_TQTESTMULTIVIEW, 0},
    {"A_TQTEST", TQ_CODEC_ID_TQTESTAUDIO, 0},
    {"S_TQTEST", TQ_CODEC_ID_TQTESTSUB, 0},
    {"D_TQTEST", TQ_CODEC_ID_TQTESTDATA, 0},
    {nullptr, TQ_CODEC_ID_NONE, 0},
};

// Ties a pixel format to one code that can stand for it. Several rows may share a pixel format,
// and their order decides which code is written.
struct FourccRow {
    int pix_fmt;
    uint32_t fourcc;  // as the four bytes read big-endian
    // The bytes are not that pixel format's own layout (planes swapped, packed samples):
    // the raw decoder rearranges them by the codec tag, and only a stream tagged so is
    // written with this colour space.
    bool tag_only = false;
};

// The array reference of length 5 accepts only four characters plus the terminator, so a literal
// of another length fails to compile. Going through uint8_t keeps a negative char from smearing
// sign bits over the other bytes. "I420" gives 0x49343230.
constexpr uint32_t fourcc(const char (&s)[5])
{
    return (uint32_t)(uint8_t)s[0] << 24 | (uint32_t)(uint8_t)s[1] << 16 | (uint32_t)(uint8_t)s[2] << 8 |
           (uint8_t)s[3];
}

// Order matters among rows of one pixel format that are not tag_only: matroska_raw_fourcc()
// returns the first, so YUV420P is written as I420 and GRAY8 as Y800, while IYUV and GREY are
// still recognised on reading. A new alias belongs below the preferred row.
constexpr FourccRow fourcc_rows[] = {
    {TQ_PIX_FMT_YUV420P, fourcc("I420")}, {TQ_PIX_FMT_YUV420P, fourcc("IYUV")},
    {TQ_PIX_FMT_YUYV422, fourcc("YUY2")}, {TQ_PIX_FMT_UYVY422, fourcc("UYVY")},
    {TQ_PIX_FMT_YUV422P, fourcc("Y42B")}, {TQ_PIX_FMT_YUV444P, fourcc("444P")},
    {TQ_PIX_FMT_GRAY8, fourcc("Y800")},   {TQ_PIX_FMT_GRAY8, fourcc("GREY")},
    {TQ_PIX_FMT_NV12, fourcc("NV12")},    {TQ_PIX_FMT_NV21, fourcc("NV21")},
    {TQ_PIX_FMT_RGB24, fourcc("RGB\x18")}, {TQ_PIX_FMT_BGR24, fourcc("BGR\x18")},
    {TQ_PIX_FMT_RGBA, fourcc("RGBA")},    {TQ_PIX_FMT_BGRA, fourcc("BGRA")},
    {TQ_PIX_FMT_ARGB, fourcc("ARGB")},    {TQ_PIX_FMT_ABGR, fourcc("ABGR")},
    {TQ_PIX_FMT_YUVA420P, fourcc("Y4A0")}, {TQ_PIX_FMT_YUV410P, fourcc("YUV9")},
    {TQ_PIX_FMT_YUV411P, fourcc("Y41B")},
    {TQ_PIX_FMT_YUV420P, fourcc("YV12"), true}, {TQ_PIX_FMT_YUVA444P, fourcc("AYUV"), true},
};

// Pairs each flag element with the disposition bit it stands for. There is no end row; the length
// goes out through matroska_flag_table().
constexpr MatroskaFlagRow flag_rows[] = {
    {MKV_ID_FLAGDEFAULT, TQ_DISPOSITION_DEFAULT},
    {MKV_ID_FLAGFORCED, TQ_DISPOSITION_FORCED},
    {MKV_ID_FLAGHEARINGIMPAIRED, TQ_DISPOSITION_HEARING_IMPAIRED},
    {MKV_ID_FLAGVISUALIMPAIRED, TQ_DISPOSITION_VISUAL_IMPAIRED},
    {MKV_ID_FLAGTEXTDESCRIPTIONS, TQ_DISPOSITION_DESCRIPTIONS},
    {MKV_ID_FLAGORIGINAL, TQ_DISPOSITION_ORIGINAL},
    {MKV_ID_FLAGCOMMENTARY, TQ_DISPOSITION_COMMENT},
};

// One media type and the codec id it maps to. Both directions of the lookup scan the same rows.
struct AttachmentRow {
    const char *mime;
    TQCodecID id;
};

// The first row of a codec is the type the muxer writes.
constexpr AttachmentRow attachment_rows[] = {
    {"font/ttf", TQ_CODEC_ID_TTF},
    {"font/sfnt", TQ_CODEC_ID_TTF},
    {"font/collection", TQ_CODEC_ID_TTF},
    {"application/x-truetype-font", TQ_CODEC_ID_TTF},
    {"application/x-font-ttf", TQ_CODEC_ID_TTF},
    {"application/x-font", TQ_CODEC_ID_TTF},
    {"application/font-sfnt", TQ_CODEC_ID_TTF},
    {"font/otf", TQ_CODEC_ID_OTF},
    {"application/vnd.ms-opentype", TQ_CODEC_ID_OTF},
    {"application/x-font-opentype", TQ_CODEC_ID_OTF},
    {"image/png", TQ_CODEC_ID_PNG},
    {"image/jpeg", TQ_CODEC_ID_MJPEG},
    {"image/jpg", TQ_CODEC_ID_MJPEG},
    {"image/gif", TQ_CODEC_ID_GIF},
    {"image/bmp", TQ_CODEC_ID_BMP},
    {"image/x-ms-bmp", TQ_CODEC_ID_BMP},
    {"image/tiff", TQ_CODEC_ID_TIFF},
    {"image/webp", TQ_CODEC_ID_WEBP},
    {"text/plain", TQ_CODEC_ID_TEXT},
    {"application/octet-stream", TQ_CODEC_ID_BIN_DATA},
};

// Exact, case-sensitive comparison, except that A_AAC also accepts a suffix.
bool name_matches(const char *row, const char *name)
{
    if (!std::strcmp(row, name))
        return true;
    // "A_AAC/MPEG4/LC" and similar older forms name a profile after the base id.
    size_t n = std::strlen(row);
    // For "A_AAC/MPEG4/LC" n is 5 and name[5] is the slash, so it matches; "A_AACX" does not.
    // Reading name[n] stays within the string because strncmp has already matched n characters.
    return !std::strcmp(row, "A_AAC") && !std::strncmp(name, row, n) && name[n] == '/';
}

} // namespace

// Turns a CodecID string, with the BitDepth or 0 when the track gives none, into a codec id.
// "A_PCM/INT/LIT" with 24 passes over the 16 and 8 rows and returns PCM_S24LE; with 20 no row fits
// and the result is TQ_CODEC_ID_NONE.
TQCodecID matroska_codec_from_name(const char *name, int bit_depth)
{
    if (!name)
        return TQ_CODEC_ID_NONE;
    TQCodecID any = TQ_CODEC_ID_NONE;
    for (const MatroskaCodecRow *r = codec_rows; r->name; r++) {
        if (!name_matches(r->name, name))
            continue;
        // A row with 0 bits takes whatever depth the track declares; a row with a depth needs that
        // exact one.
        if (!r->bits || r->bits == bit_depth)
            return r->id;
        // The fallback is kept only when the depth is absent. A declared depth that no row lists
        // is not replaced by a guess. For "A_PCM/FLOAT/IEEE" the first row makes the default 32
        // bits.
        if (any == TQ_CODEC_ID_NONE && !bit_depth)
            any = r->id;  // PCM without BitDepth: the first row (16 bits) is the default
    }
    return any;
}

// The first row of the id wins, so MPEG4 gives "V_MPEG4/ISO/ASP". The name alone does not identify
// a PCM codec: S16LE and S24LE both give "A_PCM/INT/LIT", and only the depth tells them apart. An
// id without a row gives null.
const char *matroska_codec_name(TQCodecID id)
{
    for (const MatroskaCodecRow *r = codec_rows; r->name; r++)
        if (r->id == id)
            return r->name;
    return nullptr;
}

// The table has static storage and ends with a row whose name is null; callers loop until they
// meet it.
const MatroskaCodecRow *matroska_codec_table(void) { return codec_rows; }

// Media types compare without regard to case, and the whole string must match. A null type gives
// TQ_CODEC_ID_NONE.
TQCodecID matroska_attachment_codec(const char *mime)
{
    for (const AttachmentRow &r : attachment_rows)
        if (mime && !strcasecmp(r.mime, mime))
            return r.id;
    return TQ_CODEC_ID_NONE;
}

// Returns the first type listed for the codec, so MJPEG gives "image/jpeg" and not "image/jpg", or
// null when the codec has no row.
const char *matroska_attachment_mime(TQCodecID id)
{
    for (const AttachmentRow &r : attachment_rows)
        if (r.id == id)
            return r.mime;
    return nullptr;
}

// Skips tag_only rows, because their code promises another byte arrangement than the pixel
// format's own. YUVA444P has only such a row and therefore gives 0.
uint32_t matroska_raw_fourcc(int pix_fmt)
{
    for (const FourccRow &r : fourcc_rows)
        if (r.pix_fmt == pix_fmt && !r.tag_only)
            return r.fourcc;
    return 0;
}

// Chooses the code to write for a raw stream: its own tag if the table maps that tag to the same
// pixel format, otherwise the preferred code, or 0 if there is none. This is how a YV12 stream
// keeps its tag instead of being labelled I420.
uint32_t matroska_raw_colour_space(int pix_fmt, uint32_t codec_tag)
{
    // A codec tag holds its first character in the lowest byte, the table in the highest. "YV12"
    // arrives as 0x32315659 and becomes 0x59563132.
    uint32_t tagged = __builtin_bswap32(codec_tag);
    if (codec_tag && matroska_raw_pix_fmt(tagged) == pix_fmt)
        return tagged;
    return matroska_raw_fourcc(pix_fmt);
}

// The reading direction takes every row, tag_only ones included, so YV12 gives YUV420P just as
// I420 does. The pixel format alone no longer tells the two apart.
int matroska_raw_pix_fmt(uint32_t tag)
{
    for (const FourccRow &r : fourcc_rows)
        if (r.fourcc == tag)
            return r.pix_fmt;
    return TQ_PIX_FMT_NONE;
}

const MatroskaFlagRow *matroska_flag_table(int *count)
{
    *count = (int)(sizeof flag_rows / sizeof flag_rows[0]);
    return flag_rows;
}

// Tells whether the data can begin with a bitmap info header, judging by the length stored in its
// first four bytes: at least MKV_BIH_SIZE and no more than the data at hand.
bool matroska_is_bitmapinfoheader(const uint8_t *data, int size)
{
    if (!data || size < MKV_BIH_SIZE)
        return false;
    // Little-endian. The top byte is cast before the shift since a value of 128 or more would not
    // fit a signed int.
    uint32_t declared = data[0] | data[1] << 8 | data[2] << 16 | (uint32_t)data[3] << 24;
    return declared >= (uint32_t)MKV_BIH_SIZE && declared <= (uint32_t)size;
}
