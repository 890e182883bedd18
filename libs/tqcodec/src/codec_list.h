// The built-in codecs (one file each, or one file per family).
#pragma once

#include "tqcodec/codec.h"

// Declares the codec objects that are defined elsewhere in the library, so that other sources can
// refer to them by name. The PCM family is generated from one list: a macro passed as X is
// expanded once per format suffix, and the suffixes follow the order of the PCM rows in the
// descriptor table.
#define TQ_PCM_CODEC_LIST(X) \
    X(s16le) X(s16be) X(u16le) X(u16be) X(s8) X(u8) X(mulaw) X(alaw) X(s32le) X(s32be) X(u32le) X(u32be) \
    X(s24le) X(s24be) X(u24le) X(u24be) X(s16le_planar) X(f32be) X(f32le) X(f64be) X(f64le) X(s8_planar) \
    X(s24le_planar) X(s32le_planar) X(s16be_planar) X(s64le) X(s64be)

// The suffix is pasted into both names: s16le declares tq_pcm_s16le_decoder and
// tq_pcm_s16le_encoder. extern is needed because a const object at namespace scope is otherwise
// private to its source file in C++.
#define PCM_DECLARE(name) extern const TQCodec tq_pcm_##name##_decoder, tq_pcm_##name##_encoder;
TQ_PCM_CODEC_LIST(PCM_DECLARE)
#undef PCM_DECLARE

extern const TQCodec tq_rawvideo_decoder, tq_rawvideo_encoder;
extern const TQCodec tq_subrip_decoder, tq_subrip_encoder;
extern const TQCodec tq_text_decoder, tq_text_encoder;
extern const TQCodec tq_ass_decoder, tq_ass_encoder;
extern const TQCodec tq_ssa_decoder, tq_ssa_encoder;
extern const TQCodec tq_webvtt_decoder, tq_webvtt_encoder;
extern const TQCodec tq_dvdsub_decoder, tq_dvdsub_encoder;
extern const TQCodec tq_tqtestvideo_decoder, tq_tqtestvideo_encoder;
extern const TQCodec tq_tqtestaudio_decoder, tq_tqtestaudio_encoder;
extern const TQCodec tq_tqtestsub_decoder, tq_tqtestsub_encoder;
extern const TQCodec tq_tqtestmultiview_decoder;
extern const TQCodec tq_rawvideo_hwtest_decoder;

// Wrappers of outside codec libraries; each exists when its library was found at build time.
extern const TQCodec tq_libx264_encoder, tq_libx265_encoder, tq_libaom_av1_encoder;
// Declaring a wrapper that was not built is harmless; only using it fails, at link time.
extern const TQCodec tq_libopenh264_decoder, tq_libde265_decoder, tq_libdav1d_decoder;
extern const TQCodec tq_libvpx_vp8_decoder, tq_libvpx_vp8_encoder, tq_libvpx_vp9_decoder, tq_libvpx_vp9_encoder;
extern const TQCodec tq_libopus_decoder, tq_libopus_encoder;
extern const TQCodec tq_libvorbis_decoder, tq_libvorbis_encoder;
extern const TQCodec tq_flac_decoder, tq_flac_encoder;
extern const TQCodec tq_libmpg123_decoder, tq_libmp3lame_encoder;
extern const TQCodec tq_libfaad_decoder;
extern const TQCodec tq_libtheora_decoder, tq_libtheora_encoder;
extern const TQCodec tq_png_decoder, tq_png_encoder;
extern const TQCodec tq_mjpeg_decoder, tq_mjpeg_encoder;
