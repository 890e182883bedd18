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
struct OutputStream;
struct Scheduler;
struct TQDictionary;
struct TQOutputFormat;

// The recording time (microseconds, INT64_MAX: none) of -t, or of -to minus -ss.
// 0, or EINVAL after the message on logctx.
int output_file_duration(const FileOptions *o, int64_t *recording_time, void *logctx);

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
// there half set up on failure). Streams that need an encoder are refused with ENOSYS:
// only stream copy and attachments can be written. 0 or a negative error.
int output_file_open(const FileOptions *o, const char *filename, Scheduler *sch);
// One output stream of of, copied from ist (null: an attachment). *out (when not null)
// receives it. 0 or an error; a half-built stream stays in of for the clean-up.
int output_stream_add(OutputFile *of, const FileOptions *o, int type, InputStream *ist, OutputStream **out);
// The stream-copy parameters of ost from its input stream, with the codec options
// *options applied. 0 or an error.
int copy_stream_setup(const FileOptions *o, OutputFile *of, OutputStream *ost, TQDictionary **options);
