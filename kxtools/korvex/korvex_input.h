// Input side of the transcoder: the records of one opened input file, its streams and
// stream groups, and the demuxer's timestamp repair and read-rate pacing. The repair and
// pacing steps are free functions over these records so that they run without a thread
// or a container.
#pragma once

#include <cstdint>
#include <string>

#include "tqutil/common.h"
#include "tqutil/log.h"
#include "tqutil/rational.h"

#include "korvex/korvex_dec.h"
#include "korvex/korvex_sched.h"

struct Decoder;
struct FilterGraph;
struct InputFilter;
struct Scheduler;
struct TQBSFContext;
struct TQCodec;
struct TQCodecDescriptor;
struct TQCodecParameters;
struct TQDictionary;
struct TQFormatContext;
struct TQFrame;
struct TQPacket;
struct TQStream;
struct TQStreamGroup;

// The global settings (copyts, start_at_zero, xerror, thresholds, ...) come from the
// option table.
struct TranscodeSettings;

// A timestamp with its own time base.
struct TimestampTb {
    int64_t ts;
    TQRational tb;
};

struct InputFile;

struct InputStream {
    const TQClass *cls;
    InputFile *file;
    int index;
    TQStream *st;  // borrowed from the container
    int user_set_discard;
    TQCodecParameters *par;  // owned; after the bitstream filters
    Decoder *decoder;        // owned
    const TQCodec *dec;
    TQRational framerate;  // -r; 0/0 when absent
    int fix_sub_duration;
    InputFilter **filters;  // borrowed
    int nb_filters;
    char log_name[32];
    int sched_idx_stream;
    int sched_idx_dec;
    double ts_scale;
    int decoding_needed;
    int discard;
    int finished;
    int streamcopy_needed;
    int have_sub2video;
    int reinit_filters;
    int autorotate;
    int apply_cropping;
    int drop_changed;
    int side_data_display_matrix;
    int side_data_mastering_display;
    int side_data_content_light;
    int wrap_correction_done;
    int saw_first_ts;
    int64_t first_dts;  // microseconds, NO_TIMESTAMP at start
    int64_t next_dts;   // microseconds, NO_TIMESTAMP at start
    int64_t dts;        // microseconds
    const TQCodecDescriptor *codec_desc;
    TQDictionary *decoder_opts;  // owned
    char dec_name[16];
    HwaccelMethod hwaccel_method;
    int hwaccel_device_type;
    char *hwaccel_device;  // owned
    int hwaccel_output_format;
    TQFrame *decoded_params;  // owned
    TQBSFContext *bsf;        // owned
    uint64_t nb_packets;
    uint64_t data_size;
};

struct InputStreamGroup {
    const TQClass *cls;
    InputFile *file;
    int index;
    FilterGraph *fg;  // borrowed; tile grids only
    TQStreamGroup *stg;
    char log_name[32];
};

struct InputFile {
    const TQClass *cls;
    int index;
    TQFormatContext *ctx;  // owned
    int64_t input_ts_offset;
    int input_sync_ref;
    int64_t start_time_effective;
    int64_t ts_offset;
    int64_t start_time;
    int64_t start_position;  // where -ss asked the input to start, on its own timeline (microseconds)
    InputStream **streams;
    int nb_streams;
    InputStreamGroup **stream_groups;
    int nb_stream_groups;
    char log_name[32];
    int64_t wallclock_start;
    int64_t ts_offset_discont;
    int64_t last_ts;
    int64_t recording_time;
    int accurate_seek;
    int loop;
    int have_audio_dec;
    TimestampTb duration;
    TimestampTb min_pts;
    TimestampTb max_pts;
    int nb_streams_warn;
    float readrate;
    double readrate_initial_burst;
    float readrate_catchup;
    int64_t resume_wc;
    int64_t resume_pts;
    int64_t lag;
    Scheduler *sch;  // borrowed
    TQPacket *heartbeat_pkt;  // owned
    int read_started;
    int nb_streams_used;
    int nb_streams_finished;
};

// ---- records ----
// A file record with every field at its start value and the log name "in#%d"; null on ENOMEM.
InputFile *input_file_alloc(int index);
// Appends a stream record (index = position) with its start values; null on ENOMEM.
InputStream *input_file_add_stream(InputFile *f);
InputStreamGroup *input_file_add_stream_group(InputFile *f);
// Frees the records, the container and the heartbeat packet without any report; null is
// ignored and *pf becomes null. Decoders and filters belong to their own units.
void input_file_release(InputFile **pf);
// "%cist#%d:%d/%s": media-type letter ('?' when none), file, stream, codec name.
void input_stream_set_log_name(InputStream *ist, int media_type, const char *codec_name);
// Appends "/" and the container's short name to the file's log name (31 characters at most).
void input_file_append_format_name(InputFile *f, const char *format_name);

const char *input_file_log_name(void *ctx);
const char *input_stream_log_name(void *ctx);
const char *input_stream_group_log_name(void *ctx);

// ---- the demuxer thread ----
// The thread body registered for the file's demuxer node: 0 or an error.
int demuxer_thread_main(void *file);
// Bitstream filtering and sending of one packet of ist (null flushes the stream's filter
// chain, allowed only when it has one); filtered is the thread's spare packet.
int demuxer_send_packet(InputFile *f, TQPacket *filtered, InputStream *ist, TQPacket *pkt, unsigned flags);
// One send to the scheduler; ERRTAG_EOF once every used stream of the file is finished.
int demuxer_send_to_consumers(InputFile *f, InputStream *ist, TQPacket *pkt, unsigned flags, const char *kind);

// ---- timestamp repair ----
// What the repair needs to know of one container stream (copied from it per packet).
struct DemuxStreamFacts {
    int media_type;
    int id;
    TQRational time_base;
    int wrap_bits;
    int video_delay;
    TQRational avg_frame_rate;
    TQRational codec_framerate;
    int frame_size;
    int sample_rate;
    int fields_per_frame;  // 1 + repeat count for field-coded streams with a parser, else 2
};
void demux_stream_facts_from(const TQStream *st, DemuxStreamFacts *facts);

// Overflow-checked arithmetic on file timestamps: false (and *out untouched) when the
// result does not fit or would be NO_TIMESTAMP.
bool ts_add_checked(int64_t a, int64_t b, int64_t *out);
bool ts_scale_checked(int64_t v, double scale, int64_t *out);

// Steps of the fix-up, in their order; pkt's time base must be the stream's.
void ts_wrap_correct(InputFile *f, InputStream *ist, const DemuxStreamFacts &facts, TQPacket *pkt);
void ts_apply_offset_and_scale(InputFile *f, InputStream *ist, TQPacket *pkt);
void ts_apply_loop_shift(InputFile *f, TQPacket *pkt);
void ts_fix_discontinuity(InputFile *f, InputStream *ist, const DemuxStreamFacts &facts, int format_discont,
                          const TranscodeSettings &s, TQPacket *pkt);
void ts_predict_dts(InputStream *ist, const DemuxStreamFacts &facts, const TQPacket *pkt);
// The whole fix-up of one packet (steps 1 to 9, without the debug lines).
void ts_fixup_packet(InputFile *f, InputStream *ist, const DemuxStreamFacts &facts, int format_discont,
                     const TranscodeSettings &s, TQPacket *pkt);

// True when the stream's current dts has reached the file's recording time.
bool demux_reached_recording_time(const InputFile *f, const InputStream *ist, const TranscodeSettings &s);
// Where the input's -t or -to ends, in microseconds of its streams' dts; INT64_MAX when unset.
int64_t demux_recording_end(const InputFile *f, const TranscodeSettings &s);

// Read-rate pacing after one packet, at monotonic time now: updates the catch-up state and
// returns how long to wait (microseconds, 0 for none).
int64_t readrate_wait_us(InputFile *f, int64_t now, const TranscodeSettings &s);

// ---- opening ----
struct FileOptions;
struct TQInputFormat;
// Opens one input: its InputFile joins input_files (also on failure, to be closed with
// the others). 0 or a negative error.
int ifile_open(const FileOptions *o, const char *filename, Scheduler *sch);
// Replaces a layout known only by its channel count (at most guess_layout_max) with the
// default layout of that count, with a warning.
void input_stream_guess_layout(InputStream *ist, TQCodecParameters *par, int guess_layout_max);
// True for formats that seek by decode timestamps, which land before reordered frames.
bool input_format_seeks_by_dts(const TQInputFormat *fmt);
// Takes ist into use by a consumer: decoding_needed 0 for stream copy, 1 for an encoder,
// 2 for a filter graph; vs (may be null) picks the view of decoded video. *src is the
// node that will feed the consumer. 0 or an error.
int input_stream_use(InputStream *ist, int decoding_needed, const ViewSelector *vs, SchNodeRef *src);
// Opens the stream's decoder on its first decoded use and connects it to the demuxer
// stream. 0 or an error.
int input_stream_open_decoder(InputStream *ist);
struct InputFilterOptions;
// Takes ist into use for the filter input ifilter (an encoder's simple graph when
// is_simple) and fills what the input learns from the stream. 0 or an error.
int input_stream_bind_filter(InputStream *ist, InputFilter *ifilter, int is_simple, const ViewSelector *vs,
                             InputFilterOptions *opts, SchNodeRef *src);
// The first stream of that media type over all inputs that no consumer uses and the user
// did not disable, or null.
InputStream *input_stream_find_unused(int media_type);

// Coded side data from -display_rotation/-display_hflip/-display_vflip, -mastering_display
// and -content_light on a video stream. 0 or an error.
int input_stream_side_data_options(const FileOptions *o, InputStream *ist, TQStream *st);
// Makes the decoder prefer the side data that came from options over the frames' own.
int input_stream_prefer_option_side_data(InputStream *ist);
// Writes the extradata of the streams named by -dump_attachment. 0 or an error.
int input_file_dump_attachments(const FileOptions *o, InputFile *f);

// ---- what a filter input takes from its stream ----
// The canvas of a subtitle stream: its own size, else the largest video of its file, and
// at least 720x576 when that leaves a side unknown.
void input_stream_subtitle_canvas(const InputStream *ist, int *width, int *height);
struct InputCrop {
    uint32_t top, bottom, left, right;
};
// The frame cropping the container declares (little-endian side data of at least 16
// bytes). True when it is to be applied: apply_cropping all or container and a non-zero side.
bool input_stream_container_crop(const InputStream *ist, InputCrop *crop);
// Where the filter input starts (microseconds): the -ss position with accurate seeking,
// else NO_TIMESTAMP.
int64_t input_stream_trim_start(const InputStream *ist, const TranscodeSettings &s);

// ---- option checks of opening ----
// -t (recording_time), -to (stop_time) and -ss (start_time); INT64_MAX or NO_TIMESTAMP
// mean not given. 0 with *out set (INT64_MAX for unlimited), or EINVAL.
int input_resolve_recording_time(void *log, int64_t start_time, int64_t recording_time, int64_t stop_time,
                                 int64_t *out);
// -sseof against the container's duration; *start is updated (NO_TIMESTAMP when none). 0 or EINVAL.
int input_resolve_sseof(void *log, int64_t start_time_eof, int64_t duration, int64_t *start);
// The seek target for a start position.
int64_t input_seek_target(int64_t timestamp, int no_pts_seek, int has_video_delay);
struct ReadRate {
    float rate;
    double burst;
    float catchup;
};
// -readrate, -re, -readrate_initial_burst, -readrate_catchup. 0 or EINVAL.
int input_resolve_readrate(void *log, float readrate, int rate_emu, double burst, float catchup, ReadRate *out);

// ---- per-stream option texts ----
// -tag: a whole integer (base 0) or up to four characters, missing ones counting as 0.
uint32_t input_parse_codec_tag(const char *text);
// -apply_cropping: 0..3 or none/all/codec/container; negative on a bad value.
int input_parse_apply_cropping(const char *text);
struct TQMasteringDisplayMetadata;
struct TQContentLightMetadata;
int input_parse_mastering_display(const char *text, TQMasteringDisplayMetadata *out);
int input_parse_content_light(const char *text, TQContentLightMetadata *out);
// -hwaccel and -hwaccel_output_format. 0 or EINVAL (unknown name, logged).
int input_parse_hwaccel(void *log, const char *hwaccel, const char *output_format, HwaccelMethod *method,
                        int *device_type, int *pix_fmt);
// A "filename" tag that may name a file in the current folder.
bool attachment_name_is_safe(const char *name);

// Adds the record of one container stream group. 0 or an error.
int input_stream_group_add(const FileOptions *o, InputFile *f, TQStreamGroup *stg, Scheduler *sch);

// Tile-grid geometry of a stream group: the crop around the grid, refused when the grid
// does not fit its coded size.
struct TileGridCrop {
    int top, bottom, left, right;
};
int tile_grid_crop(int coded_width, int coded_height, int width, int height, int hoff, int voff,
                   TileGridCrop *crop);
// The stacking graph of a tile grid with more than one tile and the crop around it;
// ERRTAG_INVALID_DATA when a tile names a stream outside the group or the grid does not fit.
int tile_grid_description(int file_index, int group_index, const TQStreamGroup *stg, std::string *desc,
                          TileGridCrop *crop);
