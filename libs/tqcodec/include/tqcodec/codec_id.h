// Codec identifiers. The numbering groups codecs by media type; the tools print some of
// these numbers and compare with others, so every value is fixed.
#pragma once

#include <cstdint>

#include "tqutil/common.h"

// Files may name ids the library has no descriptor for (they are shown as "unknown"); a
// fixed underlying type keeps every such value a valid TQCodecID.
enum TQCodecID : int {
    TQ_CODEC_ID_NONE = 0,

    // Video.
    TQ_CODEC_ID_MPEG1VIDEO = 1,
    TQ_CODEC_ID_MPEG2VIDEO = 2,
    TQ_CODEC_ID_MJPEG = 7,
    TQ_CODEC_ID_MPEG4 = 12,
    TQ_CODEC_ID_RAWVIDEO = 13,
    TQ_CODEC_ID_H264 = 27,
    TQ_CODEC_ID_THEORA = 30,
    TQ_CODEC_ID_PNG = 61,
    TQ_CODEC_ID_BMP = 78,
    TQ_CODEC_ID_TIFF = 96,
    TQ_CODEC_ID_GIF = 97,
    TQ_CODEC_ID_VP8 = 139,
    TQ_CODEC_ID_VP9 = 167,
    TQ_CODEC_ID_WEBP = 171,
    TQ_CODEC_ID_HEVC = 173,
    TQ_CODEC_ID_AV1 = 226,

    // Audio: uncompressed PCM.
    TQ_CODEC_ID_FIRST_AUDIO = 0x10000,
    TQ_CODEC_ID_PCM_S16LE = 0x10000,
    TQ_CODEC_ID_PCM_S16BE,
    TQ_CODEC_ID_PCM_U16LE,
    TQ_CODEC_ID_PCM_U16BE,
    TQ_CODEC_ID_PCM_S8,
    TQ_CODEC_ID_PCM_U8,
    TQ_CODEC_ID_PCM_MULAW,
    TQ_CODEC_ID_PCM_ALAW,
    TQ_CODEC_ID_PCM_S32LE,
    TQ_CODEC_ID_PCM_S32BE,
    TQ_CODEC_ID_PCM_U32LE,
    TQ_CODEC_ID_PCM_U32BE,
    TQ_CODEC_ID_PCM_S24LE,
    TQ_CODEC_ID_PCM_S24BE,
    TQ_CODEC_ID_PCM_U24LE,
    TQ_CODEC_ID_PCM_U24BE,
    TQ_CODEC_ID_PCM_S16LE_PLANAR = 0x10012,
    TQ_CODEC_ID_PCM_F32BE = 0x10014,
    TQ_CODEC_ID_PCM_F32LE,
    TQ_CODEC_ID_PCM_F64BE,
    TQ_CODEC_ID_PCM_F64LE,
    TQ_CODEC_ID_PCM_S8_PLANAR = 0x1001b,
    TQ_CODEC_ID_PCM_S24LE_PLANAR,
    TQ_CODEC_ID_PCM_S32LE_PLANAR,
    TQ_CODEC_ID_PCM_S16BE_PLANAR,
    TQ_CODEC_ID_PCM_S64LE,
    TQ_CODEC_ID_PCM_S64BE,

    // Audio: compressed (named for lookups and probing; no coder in this build).
    TQ_CODEC_ID_MP2 = 0x15000,
    TQ_CODEC_ID_MP3 = 0x15001,
    TQ_CODEC_ID_AAC = 0x15002,
    TQ_CODEC_ID_AC3 = 0x15003,
    TQ_CODEC_ID_VORBIS = 0x15005,
    TQ_CODEC_ID_FLAC = 0x1500c,
    TQ_CODEC_ID_EAC3 = 0x15028,
    TQ_CODEC_ID_OPUS = 0x1503c,
    TQ_CODEC_ID_CODEC2 = 0x15043,

    // Subtitles: bitmap first, then text.
    TQ_CODEC_ID_FIRST_SUBTITLE = 0x17000,
    TQ_CODEC_ID_DVD_SUBTITLE = 0x17000,
    TQ_CODEC_ID_DVB_SUBTITLE = 0x17001,
    TQ_CODEC_ID_TEXT = 0x17002,
    TQ_CODEC_ID_SSA = 0x17004,
    TQ_CODEC_ID_MOV_TEXT = 0x17005,
    TQ_CODEC_ID_HDMV_PGS_SUBTITLE = 0x17006,
    TQ_CODEC_ID_DVB_TELETEXT = 0x17007,
    TQ_CODEC_ID_SUBRIP = 0x17011,
    TQ_CODEC_ID_WEBVTT = 0x17012,
    TQ_CODEC_ID_ASS = 0x17016,

    // Other streams: attachments and data.
    TQ_CODEC_ID_FIRST_UNKNOWN = 0x18000,
    TQ_CODEC_ID_TTF = 0x18000,
    TQ_CODEC_ID_BIN_DATA = 0x18006,
    TQ_CODEC_ID_OTF = 0x1800d,

    // A stream whose codec a demuxer has not determined yet.
    TQ_CODEC_ID_PROBE = 0x19000,

    // The project's framed test format: payload bytes become frames deterministically.
    TQ_CODEC_ID_TQTESTVIDEO = 0x1a000,
    TQ_CODEC_ID_TQTESTAUDIO,
    TQ_CODEC_ID_TQTESTSUB,
    TQ_CODEC_ID_TQTESTDATA,       // a data stream with no decoder
    TQ_CODEC_ID_TQTESTMULTIVIEW,  // raw video carrying two views
};

// Every codec id lies below this; a larger number read from a file is no codec id.
constexpr int TQ_CODEC_ID_SPACE_END = 0x20000;
static_assert(TQ_CODEC_ID_TQTESTMULTIVIEW < TQ_CODEC_ID_SPACE_END);

static_assert(TQ_CODEC_ID_RAWVIDEO == 13 && TQ_CODEC_ID_MJPEG == 7 && TQ_CODEC_ID_THEORA == 30);
static_assert(TQ_CODEC_ID_PCM_S16LE == 65536 && TQ_CODEC_ID_PCM_F32LE == 0x10015 &&
              TQ_CODEC_ID_PCM_S24LE == 0x1000c && TQ_CODEC_ID_PCM_S64BE == 0x10020);
static_assert(TQ_CODEC_ID_MP3 == 86017 && TQ_CODEC_ID_AC3 == 86019 && TQ_CODEC_ID_CODEC2 == 86083);
static_assert(TQ_CODEC_ID_DVB_SUBTITLE == 0x17001 && TQ_CODEC_ID_ASS == 0x17016);

// The name of the codec ("pcm_s16le"), or "unknown_codec" for ids without a descriptor.
const char *tqcodec_get_name(TQCodecID id);
// The media type of the codec's streams, or TQMEDIA_TYPE_UNKNOWN.
TQMediaType tqcodec_get_type(TQCodecID id);
// Bits per sample of codecs with a fixed sample size (PCM), else 0.
int tq_get_exact_bits_per_sample(TQCodecID id);
// As above, also for codecs that code a fixed number of bits per sample; else 0.
int tq_get_bits_per_sample(TQCodecID id);
// The PCM codec for a sample format (planar formats map to their interleaved twin);
// be != 0 asks for big-endian, be < 0 for the host order. TQ_CODEC_ID_NONE when none exists.
TQCodecID tq_get_pcm_codec(int sample_fmt, int be);

// "abcd" from a four-byte tag; non-printable bytes appear as "[%d]". Returns buf.
#define TQ_FOURCC_MAX_STRING_SIZE 32
char *tq_fourcc_make_string(char *buf, uint32_t fourcc);
