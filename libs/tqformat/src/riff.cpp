/*
 * Translates between the codec identifiers found in RIFF-style headers and the library's codec
 * ids. Audio needs a format tag plus a sample size, while video needs a four-character code, with
 * the bit count deciding the layout when that code is zero. The constant tables serve code that
 * walks them itself; the functions keep no state and report an unknown combination as a NONE
 * value, not as an error.
 */
#include "riff.h"

#include "matroska.h"
#include "tqutil/pixdesc.h"

namespace {

// Several codecs share one tag, so a lookup from tag to codec is ambiguous here and riff_pcm_codec
// needs the sample size as well. The NONE entry ends the table.
const TQCodecTag wav_tags[] = {
    {TQ_CODEC_ID_PCM_S16LE, WAVE_FORMAT_PCM},     {TQ_CODEC_ID_PCM_U8, WAVE_FORMAT_PCM},
    {TQ_CODEC_ID_PCM_S24LE, WAVE_FORMAT_PCM},     {TQ_CODEC_ID_PCM_S32LE, WAVE_FORMAT_PCM},
    {TQ_CODEC_ID_PCM_S64LE, WAVE_FORMAT_PCM},     {TQ_CODEC_ID_PCM_F32LE, WAVE_FORMAT_IEEE_FLOAT},
    {TQ_CODEC_ID_PCM_F64LE, WAVE_FORMAT_IEEE_FLOAT}, {TQ_CODEC_ID_PCM_ALAW, WAVE_FORMAT_ALAW},
    {TQ_CODEC_ID_PCM_MULAW, WAVE_FORMAT_MULAW},   {TQ_CODEC_ID_NONE, 0},
};

} // namespace

const TQCodecTag *const wav_codec_tags[] = {wav_tags, nullptr};

const RiffInfoTag riff_info_tags[] = {
    {"INAM", "title"},   {"IART", "artist"},    {"IPRD", "album"},     {"ICMT", "comment"},
    {"ICOP", "copyright"}, {"ICRD", "date"},    {"IGNR", "genre"},     {"ISFT", "encoder"},
    {"ITRK", "track"},   {"IENG", "engineer"},  {"ILNG", "language"},  {"ISBJ", "subject"},
    {"IKEY", "keywords"}, {"ITCH", "encoded_by"},
};
// The header declares the array without a bound and the table has no end marker, so loops
// elsewhere depend on this count.
const int riff_info_tag_count = sizeof(riff_info_tags) / sizeof(riff_info_tags[0]);

const uint8_t wav_subformat_guid_tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                             0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Tag PCM with 24 bits gives S24LE, with 12 bits NONE. WAVE_FORMAT_EXTENSIBLE is not resolved
// here: a caller has to pass the tag from the sub-format.
TQCodecID riff_pcm_codec(unsigned tag, int bits)
{
    switch (tag) {
    case WAVE_FORMAT_PCM:
        switch (bits) {
        case 8: return TQ_CODEC_ID_PCM_U8;
        case 16: return TQ_CODEC_ID_PCM_S16LE;
        case 24: return TQ_CODEC_ID_PCM_S24LE;
        case 32: return TQ_CODEC_ID_PCM_S32LE;
        case 64: return TQ_CODEC_ID_PCM_S64LE;
        default: return TQ_CODEC_ID_NONE;
        }
    case WAVE_FORMAT_IEEE_FLOAT:
        return bits == 32 ? TQ_CODEC_ID_PCM_F32LE : bits == 64 ? TQ_CODEC_ID_PCM_F64LE : TQ_CODEC_ID_NONE;
    case WAVE_FORMAT_ALAW: return bits == 8 ? TQ_CODEC_ID_PCM_ALAW : TQ_CODEC_ID_NONE;
    case WAVE_FORMAT_MULAW: return bits == 8 ? TQ_CODEC_ID_PCM_MULAW : TQ_CODEC_ID_NONE;
    default: return TQ_CODEC_ID_NONE;
    }
}

// Codes are compared byte for byte, so upper- and lower-case spellings need cases of their own.
TQCodecID riff_video_codec(uint32_t compression)
{
    switch (compression) {
    case TQ_MKTAG('M', 'J', 'P', 'G'): return TQ_CODEC_ID_MJPEG;
    case TQ_MKTAG('H', '2', '6', '4'):
    case TQ_MKTAG('h', '2', '6', '4'):
    case TQ_MKTAG('X', '2', '6', '4'):
    case TQ_MKTAG('a', 'v', 'c', '1'): return TQ_CODEC_ID_H264;
    case TQ_MKTAG('M', 'P', '4', 'V'):
    case TQ_MKTAG('X', 'V', 'I', 'D'):
    case TQ_MKTAG('D', 'X', '5', '0'): return TQ_CODEC_ID_MPEG4;
    case TQ_MKTAG('V', 'P', '8', '0'): return TQ_CODEC_ID_VP8;
    case TQ_MKTAG('V', 'P', '9', '0'): return TQ_CODEC_ID_VP9;
    default: return TQ_CODEC_ID_NONE;
    }
}

void riff_bitmap_codec(uint32_t compression, int bits, TQCodecParameters *par)
{
    // The code holds its first character in the low byte, and the lookup takes it in the high
    // byte: "I420" goes from 0x30323449 to 0x49343230. Zero skips the lookup because it marks
    // uncompressed RGB.
    int raw = compression ? matroska_raw_pix_fmt(__builtin_bswap32(compression)) : TQ_PIX_FMT_NONE;
    if (compression == 0) {
        par->codec_id = TQ_CODEC_ID_RAWVIDEO;
        // Other depths still count as raw video but leave the format at NONE, so a caller must
        // check the format too.
        par->format = bits == 24 ? TQ_PIX_FMT_BGR24 : bits == 32 ? TQ_PIX_FMT_BGR0 : TQ_PIX_FMT_NONE;
    } else if (raw != TQ_PIX_FMT_NONE) {
        par->codec_id = TQ_CODEC_ID_RAWVIDEO;
        par->format = raw;
    } else {
        par->codec_id = riff_video_codec(compression);
    }
}
