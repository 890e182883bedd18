// The tag tables of the ISO base media formats.
#include <cstring>

#include "isom.h"
#include "tqutil/pixdesc.h"

namespace {

// A codec may have several tags, and "raw " stands for both uncompressed video and 8-bit PCM, so a
// tag alone does not settle the codec; the kind of track is needed too. The closing
// TQ_CODEC_ID_NONE entry marks the end, since users get a bare pointer without a length.
const TQCodecTag mov_tags[] = {
    // Video.
    {TQ_CODEC_ID_H264, mov_codec_tag("avc1")},
    {TQ_CODEC_ID_H264, mov_codec_tag("avc3")},
    {TQ_CODEC_ID_HEVC, mov_codec_tag("hvc1")},
    {TQ_CODEC_ID_HEVC, mov_codec_tag("hev1")},
    {TQ_CODEC_ID_AV1, mov_codec_tag("av01")},
    {TQ_CODEC_ID_VP9, mov_codec_tag("vp09")},
    {TQ_CODEC_ID_VP8, mov_codec_tag("vp08")},
    {TQ_CODEC_ID_MPEG4, mov_codec_tag("mp4v")},
    {TQ_CODEC_ID_MJPEG, mov_codec_tag("jpeg")},
    {TQ_CODEC_ID_MJPEG, mov_codec_tag("mjpa")},
    {TQ_CODEC_ID_PNG, mov_codec_tag("png ")},
    {TQ_CODEC_ID_RAWVIDEO, mov_codec_tag("raw ")},
    {TQ_CODEC_ID_RAWVIDEO, mov_codec_tag("2vuy")},
    {TQ_CODEC_ID_RAWVIDEO, mov_codec_tag("yuvs")},
    {TQ_CODEC_ID_RAWVIDEO, mov_codec_tag("I420")},
    {TQ_CODEC_ID_RAWVIDEO, mov_codec_tag("Y42B")},
    {TQ_CODEC_ID_RAWVIDEO, mov_codec_tag("444P")},
    {TQ_CODEC_ID_RAWVIDEO, mov_codec_tag("NV12")},
    {TQ_CODEC_ID_RAWVIDEO, mov_codec_tag("Y800")},
    // Audio.
    {TQ_CODEC_ID_AAC, mov_codec_tag("mp4a")},
    {TQ_CODEC_ID_MP3, mov_codec_tag(".mp3")},
    {TQ_CODEC_ID_OPUS, mov_codec_tag("Opus")},
    {TQ_CODEC_ID_FLAC, mov_codec_tag("fLaC")},
    {TQ_CODEC_ID_AC3, mov_codec_tag("ac-3")},
    {TQ_CODEC_ID_EAC3, mov_codec_tag("ec-3")},
    {TQ_CODEC_ID_PCM_S16LE, mov_codec_tag("sowt")},
    {TQ_CODEC_ID_PCM_S16BE, mov_codec_tag("twos")},
    {TQ_CODEC_ID_PCM_U8, mov_codec_tag("raw ")},
    {TQ_CODEC_ID_PCM_S24BE, mov_codec_tag("in24")},
    {TQ_CODEC_ID_PCM_S32BE, mov_codec_tag("in32")},
    {TQ_CODEC_ID_PCM_F32BE, mov_codec_tag("fl32")},
    {TQ_CODEC_ID_PCM_F64BE, mov_codec_tag("fl64")},
    {TQ_CODEC_ID_PCM_ALAW, mov_codec_tag("alaw")},
    {TQ_CODEC_ID_PCM_MULAW, mov_codec_tag("ulaw")},
    {TQ_CODEC_ID_PCM_S16LE, mov_codec_tag("lpcm")},
    {TQ_CODEC_ID_PCM_S16BE, mov_codec_tag("ipcm")},
    {TQ_CODEC_ID_PCM_F32BE, mov_codec_tag("fpcm")},
    // Subtitles and data.
    {TQ_CODEC_ID_MOV_TEXT, mov_codec_tag("tx3g")},
    {TQ_CODEC_ID_MOV_TEXT, mov_codec_tag("text")},
    {TQ_CODEC_ID_WEBVTT, mov_codec_tag("wvtt")},
    {TQ_CODEC_ID_BIN_DATA, mov_codec_tag("gpmd")},
    {TQ_CODEC_ID_BIN_DATA, mov_codec_tag("mett")},
    {TQ_CODEC_ID_NONE, 0},
};

struct ObjectType {
    unsigned oti;
    TQCodecID id;
};
// Order matters for mov_object_type_of, which returns the first entry of a codec: AAC gives 0x40
// and MP3 gives 0x6B. The other values of those codecs are understood when looked up by number but
// not handed out.
constexpr ObjectType object_types[] = {
    {0x40, TQ_CODEC_ID_AAC},   {0x66, TQ_CODEC_ID_AAC},   {0x67, TQ_CODEC_ID_AAC},  {0x68, TQ_CODEC_ID_AAC},
    {0x6B, TQ_CODEC_ID_MP3},   {0x69, TQ_CODEC_ID_MP3},   {0x20, TQ_CODEC_ID_MPEG4}, {0x6C, TQ_CODEC_ID_MJPEG},
    {0x6D, TQ_CODEC_ID_PNG},   {0xA5, TQ_CODEC_ID_AC3},   {0xA6, TQ_CODEC_ID_EAC3}, {0xAD, TQ_CODEC_ID_OPUS},
    {0x61, TQ_CODEC_ID_MPEG2VIDEO}, {0x6A, TQ_CODEC_ID_MPEG1VIDEO},
};

struct RawTag {
    int pix_fmt;
    uint32_t tag;
    int depth;  // 0: any
};
// "raw " is the one tag listed twice, so its entries need a depth to tell 24-bit RGB from 32-bit
// ARGB. The remaining tags each name a single layout and leave the depth at 0.
constexpr RawTag raw_tags[] = {
    {TQ_PIX_FMT_RGB24, mov_codec_tag("raw "), 24},   {TQ_PIX_FMT_ARGB, mov_codec_tag("raw "), 32},
    {TQ_PIX_FMT_UYVY422, mov_codec_tag("2vuy"), 0},  {TQ_PIX_FMT_YUYV422, mov_codec_tag("yuvs"), 0},
    {TQ_PIX_FMT_YUV420P, mov_codec_tag("I420"), 0},  {TQ_PIX_FMT_YUV422P, mov_codec_tag("Y42B"), 0},
    {TQ_PIX_FMT_YUV444P, mov_codec_tag("444P"), 0},  {TQ_PIX_FMT_NV12, mov_codec_tag("NV12"), 0},
    {TQ_PIX_FMT_GRAY8, mov_codec_tag("Y800"), 0},
};

} // namespace

// A list of tables closed by a null pointer; a further table would go before it.
const TQCodecTag *const mov_codec_tags[] = {mov_tags, nullptr};

TQCodecID mov_codec_from_object_type(unsigned oti)
{
    for (const ObjectType &o : object_types)
        if (o.oti == oti)
            return o.id;
    return TQ_CODEC_ID_NONE;
}

// 0 means the codec has no object type here; no entry uses that value.
unsigned mov_object_type_of(TQCodecID id)
{
    for (const ObjectType &o : object_types)
        if (o.id == id)
            return o.oti;
    return 0;
}

// Writes *depth only when a tag is found. Formats whose entry accepts any depth report 24, so NV12
// gives 24 while ARGB gives its own 32.
uint32_t mov_raw_tag(int pix_fmt, int *depth)
{
    for (const RawTag &r : raw_tags)
        if (r.pix_fmt == pix_fmt) {
            *depth = r.depth ? r.depth : 24;
            return r.tag;
        }
    return 0;
}

// Expects the tag with its first character in the lowest byte. "raw " with depth 32 gives ARGB and
// with depth 16 gives TQ_PIX_FMT_NONE, whereas "2vuy" matches at any depth.
int mov_raw_pix_fmt(uint32_t tag, int depth)
{
    for (const RawTag &r : raw_tags)
        if (r.tag == tag && (!r.depth || r.depth == depth))
            return r.pix_fmt;
    return TQ_PIX_FMT_NONE;
}

const MovMetaKey mov_meta_keys[] = {
    {mov_tag("\xa9nam"), "title"},        {mov_tag("\xa9" "ART"), "artist"},     {mov_tag("aART"), "album_artist"},
    {mov_tag("\xa9" "alb"), "album"},     {mov_tag("\xa9" "day"), "date"},       {mov_tag("\xa9" "cmt"), "comment"},
    {mov_tag("\xa9gen"), "genre"},        {mov_tag("\xa9too"), "encoder"},       {mov_tag("\xa9wrt"), "composer"},
    {mov_tag("cprt"), "copyright"},       {mov_tag("\xa9" "cpy"), "copyright"},  {mov_tag("desc"), "description"},
    {mov_tag("ldes"), "synopsis"},        {mov_tag("\xa9lyr"), "lyrics"},        {mov_tag("tvsh"), "show"},
    {mov_tag("\xa9grp"), "grouping"},     {mov_tag("\xa9" "des"), "description"}, {mov_tag("\xa9xyz"), "location"},
    {mov_tag("\xa9" "enc"), "encoded_by"}, {mov_tag("trkn"), "track"},          {mov_tag("disk"), "disc"},
};
// The table has no end marker, so users must loop by this count.
const int mov_meta_key_count = (int)(sizeof mov_meta_keys / sizeof mov_meta_keys[0]);

const char *mov_meta_key_of(uint32_t tag)
{
    for (const MovMetaKey &k : mov_meta_keys)
        if (k.tag == tag)
            return k.key;
    return nullptr;
}

uint32_t mov_meta_tag_of(const char *key)
{
    for (const MovMetaKey &k : mov_meta_keys)
        if (!std::strcmp(k.key, key))
            return k.tag;
    return 0;
}

int mov_lang_unpack(unsigned code, char out[4])
{
    // Smaller values are Macintosh codes, and larger ones do not fit in three 5-bit letters.
    if (code < 0x400 || code > 0x7FFF)
        return 0;
    for (int i = 0; i < 3; i++) {
        // Takes the letters from the top down, with 1 standing for 'a': 0x55C4 splits into 21, 14
        // and 4, which is "und".
        unsigned c = (code >> (10 - 5 * i)) & 0x1F;
        // Five bits can also hold 0 and 27 to 31, which are no letters. On this failure out may be
        // partly filled and unterminated, so callers must check the result before using it.
        if (c < 1 || c > 26)
            return 0;
        out[i] = (char)('a' + c - 1);
    }
    out[3] = '\0';
    return 1;
}

unsigned mov_lang_pack(const char *lang)
{
    if (!lang || std::strlen(lang) != 3)
        return 0x55C4;
    unsigned code = 0;
    for (int i = 0; i < 3; i++) {
        // Only lower case is accepted, so "ENG" is stored as undetermined.
        if (lang[i] < 'a' || lang[i] > 'z')
            return 0x55C4;
        // The reverse of mov_lang_unpack: "eng" is 5, 14 and 7, giving 0x15C7. Since each letter
        // is at least 1, the result is at least 0x421 and cannot be mistaken for a Macintosh code.
        code = code << 5 | (unsigned)(lang[i] - 'a' + 1);
    }
    return code;
}
