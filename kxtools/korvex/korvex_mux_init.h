// Opening outputs: the duration rules and the automatic stream selection that decide
// which input streams an output gets when no -map is given.
#pragma once

#include <cstdint>

#include "tqcodec/codec_id.h"

struct FileOptions;
struct InputFile;
struct InputStream;
struct InputStreamGroup;
struct OutputFile;
struct OutputFilter;
struct OutputStream;
struct Scheduler;
struct TQDictionary;
struct TQOutputFormat;
struct ViewSelector;

// The recording time (microseconds, INT64_MAX: none) of -t, or of -to minus -ss.
// 0, or EINVAL after the message on logctx.
int output_file_duration(const FileOptions *o, int64_t *recording_time, void *logctx);
// Refuses an output -ss or -fs below zero (EINVAL, after an error message on logctx).
int output_file_check_limits(const FileOptions *o, void *logctx);

// The winner of the automatic video choice: a stream, a tile-grid group with a derived
// graph, or neither.
struct AutoVideoPick {
    InputStream *ist;
    InputStreamGroup *group;
};
// Scores every video stream and tile-grid group of files for a muxer of format ofmt.
AutoVideoPick auto_pick_video(const TQOutputFormat *ofmt, InputFile *const *files, int nb_files);
// The audio stream with the most channels (default and new-packets bonuses), or null.
InputStream *auto_pick_audio(const TQOutputFormat *ofmt, InputFile *const *files, int nb_files);
// The first usable subtitle stream: any when a subtitle codec was named (codec_given),
// else one whose kind (text or bitmap) suits the muxer's default subtitle encoder.
InputStream *auto_pick_subtitle(const TQOutputFormat *ofmt, InputFile *const *files, int nb_files,
                                int codec_given);

// ---- stream copy ----
// The codec tag a copied stream stores: the input's when the muxer's tag table maps it to
// the same codec, 0 (the muxer chooses) when the table has another tag for the codec, else
// the input's.
unsigned copy_codec_tag(const TQOutputFormat *ofmt, TQCodecID id, unsigned input_tag);
// The block alignment a copied audio stream keeps: MP3 and AC3 frame sizes are no block
// alignment (cleared for 1, 576 and 1152; always for AC3).
int copy_block_align(TQCodecID id, int block_align);

// ---- attachments ----
// Reads the -attach file path whole into *data (tq_malloc'd, size bytes followed by 64 zero
// bytes; the caller owns it). 0, ERRTAG_INVALID_DATA for an empty file, ERANGE when too
// large, EIO for a short read, or the open/read error; each after its message on logctx.
int attachment_read(const char *path, uint8_t **data, int *size, void *logctx);
// The "filename" tag of an attachment: the part after the last '/', or the whole name
// when nothing follows it.
const char *attachment_tag_name(const char *path);

// ---- opening ----
// Turns one output group into an OutputFile (it joins output_files at once, and stays
// there half set up on failure). 0 or a negative error.
int output_file_open(const FileOptions *o, const char *filename, Scheduler *sch);
// One output stream of of, fed by ist, by the complex graph output ofilter, or by neither
// (an attachment); view selects the views of a multi-view video input (null: none).
// *out (when not null) receives it. 0 or an error; a half-built stream stays in of for
// the clean-up.
int output_stream_add(OutputFile *of, const FileOptions *o, int type, InputStream *ist, OutputFilter *ofilter,
                      const ViewSelector *view, OutputStream **out);
// The stream-copy parameters of ost from its input stream, with the codec options
// *options applied. 0 or an error.
int copy_stream_setup(const FileOptions *o, OutputFile *of, OutputStream *ost, TQDictionary **options);

// ---- metadata, groups, programs, dispositions, key frames, sync queues ----
struct KeyframeForcing;
struct TQBPrint;
struct TQFormatContext;
struct TQStreamGroup;

// A metadata specifier: 'g' (global, also for an empty text), 's' with a stream
// specifier, 'c' or 'p' with an index (0 when missing).
struct MetadataTarget {
    char type;
    int index;
    const char *stream_spec;  // points into the parsed text
};
// 0, or EINVAL after "Invalid metadata type" / "Invalid metadata specifier" on logctx.
int metadata_target_parse(void *logctx, const char *spec, MetadataTarget *target);
// Copies the chapters of ic into oc, shifted by the output's start (start_time, NO_TIMESTAMP:
// 0) less the input's offset and cut at recording_time (INT64_MAX: none), all in
// microseconds. 0 or ENOMEM.
int chapters_copy(TQFormatContext *oc, const TQFormatContext *ic, int64_t start_time, int64_t input_ts_offset,
                  int64_t recording_time, int copy_metadata);
// -map_metadata, -map_chapters and the automatic metadata copies from the inputs.
int output_file_copy_metadata(OutputFile *of, const FileOptions *o);
int output_stream_group_add(OutputFile *of, const FileOptions *o);
int output_program_add(OutputFile *of, const FileOptions *o);
int metadata_spec_parse(OutputFile *of, TQFormatContext *oc, const FileOptions *o);
int output_dispositions_apply(OutputFile *of, const FileOptions *o);
int force_keyframes_parse(OutputFile *of, const FileOptions *o);
// One -force_key_frames value into kf; "chapters" items use the chapters of oc.
int keyframe_forcing_parse(void *logctx, KeyframeForcing *kf, const char *text, const TQFormatContext *oc);
int output_sync_queues_setup(OutputFile *of, TQFormatContext *oc, int64_t buf_size_us, int shortest);

// Appends the options of obj (not its children) that differ from their defaults as
// "key=value:..." to buf; '=', ':', '\', ',' and '|' inside keys and values are escaped
// with '\'. The number of characters appended, or an error.
int stream_group_serialize(void *logctx, void *obj, TQBPrint *buf);
// For qsort: -1, 0 or 1 as *(int64_t *)a is below, equal to or above *(int64_t *)b.
int int64_ascending(const void *a, const void *b);
// The first `sep` of s not escaped by '\' (or the terminator).
const char *group_spec_find_separator(const char *s, char sep);
// *part = a copy of the text up to the next unescaped sep; *cursor moves past it. 0 or ENOMEM.
int group_spec_next_part(const char **cursor, char sep, char **part);
// The type-specific parts of an immersive-audio group specification, applied to g.
int iamf_audio_element_parts_parse(OutputFile *of, TQStreamGroup *g, const char *parts);
int iamf_mix_presentation_parts_parse(OutputFile *of, TQStreamGroup *g, const char *parts);
// The parts text that rebuilds the layers/submixes of the input group stg in of.
int iamf_group_parts_serialize(OutputFile *of, const TQStreamGroup *stg, TQBPrint *buf);
