// The format records built into the library (one row each in the registry tables).
#pragma once

#include "tqformat/tqformat.h"

// Declares the demuxer and muxer records by name so that other sources can refer to them without
// seeing their definitions. Each record is a constant table of names, flags, callbacks and private
// context size. The extern matters because a namespace-scope const in C++ is otherwise local to
// its own source file.
extern const TQInputFormat tq_wav_demuxer;
extern const TQInputFormat tq_yuv4mpegpipe_demuxer;
extern const TQInputFormat tq_rawvideo_demuxer;
extern const TQInputFormat tq_pcm_s16le_demuxer;
extern const TQInputFormat tq_pcm_s16be_demuxer;
extern const TQInputFormat tq_pcm_s24le_demuxer;
extern const TQInputFormat tq_pcm_s32le_demuxer;
extern const TQInputFormat tq_pcm_f32le_demuxer;
extern const TQInputFormat tq_pcm_f64le_demuxer;
extern const TQInputFormat tq_pcm_u8_demuxer;
extern const TQInputFormat tq_pcm_alaw_demuxer;
extern const TQInputFormat tq_pcm_mulaw_demuxer;
extern const TQInputFormat tq_srt_demuxer;
extern const TQInputFormat tq_tqtest_demuxer;
extern const TQInputFormat tq_matroska_demuxer;
extern const TQInputFormat tq_mov_demuxer;
extern const TQInputFormat tq_webvtt_demuxer;
extern const TQInputFormat tq_ass_demuxer;
extern const TQInputFormat tq_image2_demuxer;
extern const TQInputFormat tq_png_pipe_demuxer;
extern const TQInputFormat tq_jpeg_pipe_demuxer;
extern const TQInputFormat tq_avi_demuxer;
extern const TQInputFormat tq_ogg_demuxer;
extern const TQInputFormat tq_flac_demuxer;
extern const TQInputFormat tq_mp3_demuxer;
extern const TQInputFormat tq_aac_demuxer;

// Output records have a type of their own, so a format that can be both read and written needs one
// record in each group, as wav does.
extern const TQOutputFormat tq_wav_muxer;
extern const TQOutputFormat tq_yuv4mpegpipe_muxer;
extern const TQOutputFormat tq_rawvideo_muxer;
extern const TQOutputFormat tq_pcm_s16le_muxer;
extern const TQOutputFormat tq_pcm_s16be_muxer;
extern const TQOutputFormat tq_pcm_s24le_muxer;
extern const TQOutputFormat tq_pcm_s32le_muxer;
extern const TQOutputFormat tq_pcm_f32le_muxer;
extern const TQOutputFormat tq_pcm_f64le_muxer;
extern const TQOutputFormat tq_pcm_u8_muxer;
extern const TQOutputFormat tq_pcm_alaw_muxer;
extern const TQOutputFormat tq_pcm_mulaw_muxer;
extern const TQOutputFormat tq_srt_muxer;
// Takes packets of any codec and discards them; its flags say that it needs no output file.
extern const TQOutputFormat tq_null_muxer;
// Has no options or private context, unlike the four hash-based records after it.
extern const TQOutputFormat tq_framecrc_muxer;
// This and tq_framehash_muxer run the same callbacks and differ in their default algorithm, MD5
// here and SHA-256 there.
extern const TQOutputFormat tq_framemd5_muxer;
extern const TQOutputFormat tq_framehash_muxer;
// Shares its callbacks with tq_hash_muxer in the same way, giving one digest for the whole output.
extern const TQOutputFormat tq_md5_muxer;
extern const TQOutputFormat tq_hash_muxer;
extern const TQOutputFormat tq_tqtest_muxer;
extern const TQOutputFormat tq_matroska_muxer;
extern const TQOutputFormat tq_webm_muxer;
extern const TQOutputFormat tq_mp4_muxer;
extern const TQOutputFormat tq_mov_muxer;
extern const TQOutputFormat tq_ipod_muxer;
extern const TQOutputFormat tq_tgp_muxer;
extern const TQOutputFormat tq_webvtt_muxer;
extern const TQOutputFormat tq_ass_muxer;
extern const TQOutputFormat tq_image2_muxer;
extern const TQOutputFormat tq_image2pipe_muxer;
extern const TQOutputFormat tq_ogg_muxer;
extern const TQOutputFormat tq_opus_muxer;
extern const TQOutputFormat tq_oga_muxer;
extern const TQOutputFormat tq_flac_muxer;
extern const TQOutputFormat tq_mp3_muxer;
extern const TQOutputFormat tq_adts_muxer;
