// Headerless outputs: packets written back to back (raw video, raw PCM).
#include "formats.h"
#include "internal.h"
#include "tqutil/error.h"

namespace {

// Rejects streams the output cannot represent. With no header and no packet framing, nothing in
// the file could tell two streams apart or record which codec was used.
int raw_init(TQFormatContext *s)
{
    if (s->nb_streams != 1) {
        tq_log(s, LOG_LEVEL_ERROR, "%s files have exactly one stream\n", s->oformat->name);
        return TQERROR(EINVAL);
    }
    TQCodecParameters *par = s->streams[0]->codecpar;
    // Each muxer here fills either the video or the audio codec slot and leaves the other at NONE,
    // so the first one set is the codec required.
    TQCodecID want = s->oformat->video_codec != TQ_CODEC_ID_NONE ? s->oformat->video_codec : s->oformat->audio_codec;
    // The match is exact, byte order included: big-endian samples in an "s16le" file would be read
    // back as little-endian.
    if (par->codec_id != want) {
        tq_log(s, LOG_LEVEL_ERROR, "%s files carry only %s, not %s\n", s->oformat->name, tqcodec_get_name(want),
               tqcodec_get_name(par->codec_id));
        return TQERROR(EINVAL);
    }
    return 0;
}

// Only the payload reaches the file; timestamps and flags are dropped, so packet order alone fixes
// the order of the data.
int raw_write_packet(TQFormatContext *s, TQPacket *pkt)
{
    tqio_write(s->pb, pkt->data, pkt->size);
    return 0;
}

} // namespace

extern const TQOutputFormat tq_rawvideo_muxer = {
    "rawvideo", "raw video", nullptr, "yuv,rgb", TQ_CODEC_ID_NONE, TQ_CODEC_ID_RAWVIDEO, TQ_CODEC_ID_NONE,
    TQ_CODEC_ID_NONE, TQFMT_NOTIMESTAMPS, nullptr, nullptr, 0, nullptr, raw_init, nullptr, raw_write_packet, nullptr,
    nullptr,
};

// The id goes into the audio codec slot, where raw_init finds it. No private data is needed, hence
// the size of 0.
#define PCM_MUXER(sym, name, long_name, ext, id)                                                                   \
    extern const TQOutputFormat sym = {                                                                           \
        name, long_name, nullptr, ext, id, TQ_CODEC_ID_NONE, TQ_CODEC_ID_NONE, TQ_CODEC_ID_NONE, TQFMT_NOTIMESTAMPS, \
        nullptr, nullptr, 0, nullptr, raw_init, nullptr, raw_write_packet, nullptr, nullptr,                      \
    };

// The names match the demuxers in rawdec.cpp, so a file can be read back under the same name, with
// sample rate and channel layout supplied again as options.
PCM_MUXER(tq_pcm_s16le_muxer, "s16le", "PCM signed 16-bit little-endian", "sw", TQ_CODEC_ID_PCM_S16LE)
PCM_MUXER(tq_pcm_s16be_muxer, "s16be", "PCM signed 16-bit big-endian", nullptr, TQ_CODEC_ID_PCM_S16BE)
PCM_MUXER(tq_pcm_s24le_muxer, "s24le", "PCM signed 24-bit little-endian", nullptr, TQ_CODEC_ID_PCM_S24LE)
PCM_MUXER(tq_pcm_s32le_muxer, "s32le", "PCM signed 32-bit little-endian", nullptr, TQ_CODEC_ID_PCM_S32LE)
PCM_MUXER(tq_pcm_f32le_muxer, "f32le", "PCM 32-bit floating-point little-endian", nullptr, TQ_CODEC_ID_PCM_F32LE)
PCM_MUXER(tq_pcm_f64le_muxer, "f64le", "PCM 64-bit floating-point little-endian", nullptr, TQ_CODEC_ID_PCM_F64LE)
PCM_MUXER(tq_pcm_u8_muxer, "u8", "PCM unsigned 8-bit", "ub", TQ_CODEC_ID_PCM_U8)
PCM_MUXER(tq_pcm_alaw_muxer, "alaw", "PCM A-law", "al", TQ_CODEC_ID_PCM_ALAW)
PCM_MUXER(tq_pcm_mulaw_muxer, "mulaw", "PCM mu-law", "ul", TQ_CODEC_ID_PCM_MULAW)
