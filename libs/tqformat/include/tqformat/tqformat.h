// Containers: the format registry, demuxing (reading packets out of a file) and muxing
// (writing packets into one), with the stream, program, chapter and stream-group records.
#pragma once

#include <cstdint>

#include "tqcodec/codec_id.h"
#include "tqcodec/codec_par.h"
#include "tqcodec/packet.h"
#include "tqformat/tqio.h"
#include "tqutil/common.h"
#include "tqutil/dict.h"
#include "tqutil/log.h"
#include "tqutil/media_names.h"  // TQ_DISPOSITION_* of TQStream::disposition
#include "tqutil/rational.h"
#include "tqutil/side_data.h"

struct TQCodec;
struct TQFrame;
struct TQFormatContext;
struct TQFormatInternal;
struct TQStreamInternal;
struct TQIAMFAudioElement;
struct TQIAMFMixPresentation;

#define TQFORMAT_VERSION_MAJOR 1
#define TQFORMAT_VERSION_MINOR 0
#define TQFORMAT_VERSION_MICRO 0
unsigned tqformat_version(void);
const char *tqformat_configuration(void);

// ---- probing ----
#define TQPROBE_SCORE_RETRY     25
#define TQPROBE_SCORE_STREAM_RETRY 24
#define TQPROBE_SCORE_EXTENSION 50
#define TQPROBE_SCORE_MIME      75
#define TQPROBE_SCORE_MAX       100
#define TQPROBE_PADDING_SIZE    32   // zero bytes after buf, so probes may read a little past the end

struct TQProbeData {
    const char *filename;
    uint8_t *buf;        // buf_size bytes followed by TQPROBE_PADDING_SIZE zeros
    int buf_size;
    const char *mime_type;
};

// ---- format flags (TQInputFormat::flags, TQOutputFormat::flags) ----
#define TQFMT_NOFILE        0x0001  // no byte I/O: the format opens nothing (the caller gives pb when needed)
#define TQFMT_NEEDNUMBER    0x0002  // the file name needs a "%d"
#define TQFMT_EXPERIMENTAL  0x0004
#define TQFMT_SHOW_IDS      0x0008  // stream ids are meaningful and shown
#define TQFMT_GLOBALHEADER  0x0040  // codecs must put their headers in extradata
#define TQFMT_NOTIMESTAMPS  0x0080  // the format stores no timestamps
#define TQFMT_GENERIC_INDEX 0x0100
#define TQFMT_TS_DISCONT    0x0200  // timestamps may jump
#define TQFMT_VARIABLE_FPS  0x0400
#define TQFMT_NODIMENSIONS  0x0800  // video streams need no width and height
#define TQFMT_NOSTREAMS     0x1000  // streams are optional
#define TQFMT_NOBINSEARCH   0x2000
#define TQFMT_NOGENSEARCH   0x4000
#define TQFMT_NO_BYTE_SEEK  0x8000
#define TQFMT_ALLOW_FLUSH   0x10000 // write_packet accepts a null packet to flush
#define TQFMT_TS_NONSTRICT  0x20000 // timestamps need only be non-decreasing
#define TQFMT_TS_NEGATIVE   0x40000 // negative timestamps may be written
#define TQFMT_FIXED_FRAME_SIZE 0x80000 // audio encoders must give frames of exactly frame_size
#define TQFMT_SEEK_TO_PTS   0x4000000 // seeking is by presentation timestamps
static_assert(TQFMT_NOFILE == 0x1 && TQFMT_NEEDNUMBER == 0x2 && TQFMT_GLOBALHEADER == 0x40 &&
              TQFMT_NOTIMESTAMPS == 0x80 && TQFMT_TS_DISCONT == 0x200 && TQFMT_VARIABLE_FPS == 0x400 &&
              TQFMT_NOSTREAMS == 0x1000 && TQFMT_FIXED_FRAME_SIZE == 0x80000);

// Seek flags of tqformat_seek_file.
#define TQSEEK_FLAG_BACKWARD 1
#define TQSEEK_FLAG_BYTE     2
#define TQSEEK_FLAG_ANY      4
#define TQSEEK_FLAG_FRAME    8

// ---- codec tags ----
struct TQCodecTag {
    TQCodecID id;
    unsigned tag;
};
// `tables` is a null-terminated list of tables, each ending with {TQ_CODEC_ID_NONE, 0}.
// The codec of tag, or TQ_CODEC_ID_NONE.
TQCodecID tq_codec_get_id(const TQCodecTag *const *tables, unsigned tag);
// The tag of id, or 0.
unsigned tq_codec_get_tag(const TQCodecTag *const *tables, TQCodecID id);
// 1 and *tag set when id has a tag in the tables, else 0.
int tq_codec_get_tag2(const TQCodecTag *const *tables, TQCodecID id, unsigned *tag);

// ---- format records ----
struct TQInputFormat {
    const char *name;          // short name, e.g. "wav"
    const char *long_name;
    int flags;                 // TQFMT_*
    const char *extensions;    // comma-separated, or null
    const TQCodecTag *const *codec_tag;
    const TQClass *priv_class; // private options (priv_data starts with a pointer to it)
    const char *mime_type;
    TQCodecID raw_codec_id;    // raw formats: the codec of their payload
    int priv_data_size;
    // Scores how well p looks like this format (0 to TQPROBE_SCORE_MAX).
    int (*read_probe)(const TQProbeData *p);
    // Reads the header and creates the streams (more may appear later). 0 or an error.
    int (*read_header)(TQFormatContext *s);
    // Fills pkt (which holds nothing) with the next packet. 0, EAGAIN, ERRTAG_EOF or an error.
    int (*read_packet)(TQFormatContext *s, TQPacket *pkt);
    int (*read_close)(TQFormatContext *s);
    // Seeks so that the next packet of stream_index (-1: time in microseconds) lies in
    // [min_ts, max_ts], as close to ts as flags allow. 0 or an error.
    int (*read_seek)(TQFormatContext *s, int stream_index, int64_t min_ts, int64_t ts, int64_t max_ts, int flags);
    int (*read_play)(TQFormatContext *s);
    int (*read_pause)(TQFormatContext *s);
};

struct TQOutputFormat {
    const char *name;
    const char *long_name;
    const char *mime_type;
    const char *extensions;
    TQCodecID audio_codec;     // default codecs, TQ_CODEC_ID_NONE when the type is not carried
    TQCodecID video_codec;
    TQCodecID subtitle_codec;
    TQCodecID data_codec;
    int flags;
    const TQCodecTag *const *codec_tag;
    const TQClass *priv_class;
    int priv_data_size;
    // 1 when the muxer can store codec id, 0 when not, negative when unknown; cover-art
    // muxers answer TQ_MKTAG('A','P','I','C') for picture codecs.
    int (*query_codec)(TQCodecID id, int std_compliance);
    int (*init)(TQFormatContext *s);        // may be null; >0 means stream parameters changed
    int (*write_header)(TQFormatContext *s);
    // pkt null flushes (only with TQFMT_ALLOW_FLUSH).
    int (*write_packet)(TQFormatContext *s, TQPacket *pkt);
    int (*write_trailer)(TQFormatContext *s);
    void (*deinit)(TQFormatContext *s);
};

// Iterate the registered formats: *opaque starts null; null at the end.
const TQInputFormat *tq_demuxer_iterate(void **opaque);
const TQOutputFormat *tq_muxer_iterate(void **opaque);
// Adds a format to the registry (for libraries built on this one, such as devices, and
// for tests). 0, EEXIST when a format of that name is present, or ENOMEM.
int tqformat_register_input_format(const TQInputFormat *fmt);
int tqformat_register_output_format(const TQOutputFormat *fmt);

// The demuxer named short_name (a comma-separated list of names matches any), or null.
const TQInputFormat *tq_find_input_format(const char *short_name);
// The muxer that best fits: short name first, then the extension of filename and the
// MIME type. Null when nothing fits.
const TQOutputFormat *tq_guess_format(const char *short_name, const char *filename, const char *mime_type);
// The default codec of fmt for type (the raw codec of "rawvideo" and image formats).
TQCodecID tq_guess_codec(const TQOutputFormat *fmt, const char *short_name, const char *filename,
                         const char *mime_type, TQMediaType type);
// 1 when ofmt can store codec_id, 0 when not, the 'APIC' tag for cover-art muxers, or a
// negative error when unknown.
int tqformat_query_codec(const TQOutputFormat *ofmt, TQCodecID codec_id, int std_compliance);
// 1 when the comma-separated list extensions contains the extension of filename.
int tq_match_ext(const char *filename, const char *extensions);

// The best format for pd (is_opened: the data comes from an opened file), or null;
// *score_ret receives its score.
const TQInputFormat *tq_probe_input_format3(const TQProbeData *pd, int is_opened, int *score_ret);
// Reads from pb until the format is known. *fmt receives it; returns the score or an error.
int tq_probe_input_buffer2(TQIOContext *pb, const TQInputFormat **fmt, const char *url, void *logctx,
                           unsigned offset, unsigned max_probe_size);

// ---- streams ----
enum TQDiscard {
    TQDISCARD_NONE = -16,
    TQDISCARD_DEFAULT = 0,
    TQDISCARD_NONREF = 8,
    TQDISCARD_BIDIR = 16,
    TQDISCARD_NONINTRA = 24,
    TQDISCARD_NONKEY = 32,
    TQDISCARD_ALL = 48,
};

#define TQSTREAM_EVENT_FLAG_METADATA_UPDATED 0x1
#define TQSTREAM_EVENT_FLAG_NEW_PACKETS      0x2
#define TQFMT_EVENT_FLAG_METADATA_UPDATED    0x1

// What a parser would tell about the packets of a stream. No parser is built in, so
// TQStream::parser stays null; the record exists for callers that read it.
struct TQStreamParserInfo {
    int repeat_pict;
};

struct TQStream {
    const TQClass *tq_class;        // tq_stream_get_class(): "disposition", "discard"
    int index;
    int id;                          // format-specific id (PID, track number)
    TQCodecParameters *codecpar;     // owned
    void *priv_data;
    TQRational time_base;            // base of every timestamp of this stream
    int64_t start_time;              // in time_base, NO_TIMESTAMP when unknown
    int64_t duration;                // in time_base, NO_TIMESTAMP when unknown
    int64_t nb_frames;               // 0 when unknown
    int disposition;                 // TQ_DISPOSITION_* bits
    int discard;                     // TQDiscard: packets at or above it are dropped by read_frame
    TQRational sample_aspect_ratio;  // container-level, 0/1 when unknown
    TQDictionary *metadata;
    TQRational avg_frame_rate;
    TQPacket attached_pic;           // the picture of an attached-picture stream
    int event_flags;                 // TQSTREAM_EVENT_FLAG_*; the caller clears them
    TQRational r_frame_rate;         // the lowest rate that represents every timestamp
    int pts_wrap_bits;               // width of the timestamps in the file (64: no wrap)
    TQStreamParserInfo *parser;      // null: no parser
    TQStreamInternal *internal;
};

// The class of streams (options "disposition" and "discard").
const TQClass *tq_stream_get_class(void);

struct TQProgram {
    int id;
    int flags;
    int discard;
    unsigned *stream_index;
    unsigned nb_stream_indexes;
    TQDictionary *metadata;
    int program_num;
    int pmt_pid;
    int pcr_pid;
    int pmt_version;
    int64_t start_time;
    int64_t end_time;
};

struct TQChapter {
    int64_t id;
    TQRational time_base;
    int64_t start, end;   // in time_base
    TQDictionary *metadata;
};

// ---- stream groups ----
enum TQStreamGroupParamsType {
    TQ_STREAM_GROUP_PARAMS_NONE = 0,
    TQ_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT = 1,
    TQ_STREAM_GROUP_PARAMS_IAMF_MIX_PRESENTATION = 2,
    TQ_STREAM_GROUP_PARAMS_TILE_GRID = 3,
    TQ_STREAM_GROUP_PARAMS_LCEVC = 4,
    TQ_STREAM_GROUP_PARAMS_TREF = 5,
    TQ_STREAM_GROUP_PARAMS_NB_KNOWN = 6,
};

struct TQStreamGroupTileOffset {
    unsigned idx;     // index of the tile's stream within the group
    int horizontal;   // offset of the tile's left edge in the coded canvas
    int vertical;
};

struct TQStreamGroupTileGrid {
    const TQClass *tq_class;
    unsigned nb_tiles;
    int coded_width, coded_height;
    TQStreamGroupTileOffset *offsets;   // nb_tiles entries
    uint8_t background[4];              // RGBA
    int horizontal_offset, vertical_offset;
    int width, height;                  // the picture cut out of the canvas
    TQPacketSideData *coded_side_data;
    int nb_coded_side_data;
};

struct TQStreamGroupLCEVC {
    const TQClass *tq_class;
    unsigned lcevc_index;
    int width, height;
};

struct TQStreamGroup {
    const TQClass *tq_class;
    void *priv_data;
    unsigned index;
    int64_t id;
    TQStreamGroupParamsType type;
    union {
        TQIAMFAudioElement *iamf_audio_element;
        TQIAMFMixPresentation *iamf_mix_presentation;
        TQStreamGroupTileGrid *tile_grid;
        TQStreamGroupLCEVC *lcevc;
    } params;
    TQDictionary *metadata;
    unsigned nb_streams;
    TQStream **streams;
    int disposition;
    int discard;
};

// "IAMF Audio Element", "IAMF Mix Presentation", "Tile Grid", "LCEVC", "TREF", or null.
const char *tqformat_stream_group_name(TQStreamGroupParamsType type);
// Adds a group of type to s; *options are applied to the group's parameters object (the
// entries used are removed). Returns the group (owned by s) or null.
TQStreamGroup *tqformat_stream_group_create(TQFormatContext *s, TQStreamGroupParamsType type,
                                            TQDictionary **options);
// Adds st (a stream of the group's context) to g. 0, EEXIST when already a member, EINVAL.
int tqformat_stream_group_add_stream(TQStreamGroup *g, TQStream *st);
// Sets the tile count of a tile grid (offsets reallocated, zeroed). 0 or an error.
int tqformat_tile_grid_set_tiles(TQStreamGroupTileGrid *grid, unsigned nb_tiles);

// ---- the container context ----
#define TQFMTCTX_NOHEADER   0x1  // streams may appear while reading
#define TQFMTCTX_UNSEEKABLE 0x2

// TQFormatContext::flags (option "fflags").
#define TQFMT_FLAG_GENPTS          0x0001
#define TQFMT_FLAG_IGNIDX          0x0002
#define TQFMT_FLAG_NONBLOCK        0x0004
#define TQFMT_FLAG_IGNDTS          0x0008
#define TQFMT_FLAG_NOFILLIN        0x0010
#define TQFMT_FLAG_NOPARSE         0x0020
#define TQFMT_FLAG_NOBUFFER        0x0040
#define TQFMT_FLAG_CUSTOM_IO       0x0080  // pb belongs to the caller
#define TQFMT_FLAG_DISCARD_CORRUPT 0x0100
#define TQFMT_FLAG_FLUSH_PACKETS   0x0200
#define TQFMT_FLAG_BITEXACT        0x0400
#define TQFMT_FLAG_SORT_DTS        0x10000
#define TQFMT_FLAG_FAST_SEEK       0x80000
#define TQFMT_FLAG_AUTO_BSF        0x200000
static_assert(TQFMT_FLAG_BITEXACT == 0x400);

// avoid_negative_ts values.
#define TQFMT_AVOID_NEG_TS_AUTO              -1
#define TQFMT_AVOID_NEG_TS_DISABLED           0
#define TQFMT_AVOID_NEG_TS_MAKE_NON_NEGATIVE  1
#define TQFMT_AVOID_NEG_TS_MAKE_ZERO          2

struct TQFormatContext {
    const TQClass *tq_class;           // tqformat_get_class()
    const TQInputFormat *iformat;      // demuxing
    const TQOutputFormat *oformat;     // muxing
    void *priv_data;                   // the format's private options and state
    TQIOContext *pb;                   // null for TQFMT_NOFILE formats
    int ctx_flags;                     // TQFMTCTX_*
    unsigned nb_streams;
    TQStream **streams;
    unsigned nb_stream_groups;
    TQStreamGroup **stream_groups;
    unsigned nb_chapters;
    TQChapter **chapters;
    char *url;                         // owned
    int64_t start_time;                // microseconds, NO_TIMESTAMP when unknown
    int64_t duration;                  // microseconds, NO_TIMESTAMP when unknown
    int64_t bit_rate;                  // 0 when unknown
    unsigned packet_size;
    int max_delay;                     // microseconds
    int flags;                         // TQFMT_FLAG_*
    int64_t probesize;
    int64_t max_analyze_duration;      // microseconds
    unsigned nb_programs;
    TQProgram **programs;
    TQCodecID video_codec_id;          // forced codec ids (demuxing)
    TQCodecID audio_codec_id;
    TQCodecID subtitle_codec_id;
    TQCodecID data_codec_id;
    const TQCodec *video_codec;        // forced decoders (not owned)
    const TQCodec *audio_codec;
    const TQCodec *subtitle_codec;
    const TQCodec *data_codec;
    TQDictionary *metadata;
    int64_t start_time_realtime;
    int fps_probe_size;
    TQIOInterruptCB interrupt_callback;
    int debug;
    int max_streams;
    int64_t max_interleave_delta;      // microseconds
    int strict_std_compliance;
    int event_flags;                   // TQFMT_EVENT_FLAG_*
    int avoid_negative_ts;
    int use_wallclock_as_timestamps;
    int seek2any;
    int flush_packets;
    int probe_score;
    int format_probesize;
    int skip_initial_bytes_unused;
    int64_t skip_initial_bytes;
    int correct_ts_overflow;
    int scan_all_pmts;                 // accepted for every format; only stream-based formats use it
    int io_repositioned;
    int metadata_header_padding;
    int64_t output_ts_offset;
    void *opaque;
    TQFormatInternal *internal;
};

// The generic container class: "fflags", "probesize", "analyzeduration", ...; the format
// classes are its children.
const TQClass *tqformat_get_class(void);

TQFormatContext *tqformat_alloc_context(void);
// Frees a context and everything it owns except a caller's pb. Null is ignored.
void tqformat_free_context(TQFormatContext *s);

// Adds a stream; its codec parameters are allocated. c is ignored. Null on failure.
TQStream *tqformat_new_stream(TQFormatContext *s, const TQCodec *c);
// The program with this id (created when absent), or null on failure.
TQProgram *tq_new_program(TQFormatContext *s, int id);
// Adds stream idx to program progid (once). Nothing when either is missing.
void tq_program_add_stream_index(TQFormatContext *s, int progid, unsigned idx);
// Appends a chapter (or updates the one with this id). Null on failure.
TQChapter *tq_new_chapter(TQFormatContext *s, int64_t id, TQRational time_base, int64_t start, int64_t end,
                          const char *title);
// The next program after `last` (null: the first) that contains stream s, or null.
TQProgram *tq_find_program_from_stream(TQFormatContext *ic, TQProgram *last, int s);

// ---- demuxing ----
// Opens url (or reads *ps's pb when the caller set one) and reads the header. *ps may hold
// a context from tqformat_alloc_context, else one is made. fmt forces the format. Entries of
// *options that were used are removed. On failure *ps is freed and nulled.
int tqformat_open_input(TQFormatContext **ps, const char *url, const TQInputFormat *fmt, TQDictionary **options);
// Closes the input and frees everything; *s becomes null. Null is ignored.
void tqformat_close_input(TQFormatContext **s);
// Reads packets until every stream's parameters are known. options (null, or one
// dictionary per stream) are codec options; used entries are removed. 0 or an error.
int tqformat_find_stream_info(TQFormatContext *ic, TQDictionary **options);
// The next packet (ref-counted; pkt must hold nothing). 0, EAGAIN (a live source has
// nothing now), ERRTAG_EOF at the end, or an error.
int tq_read_frame(TQFormatContext *s, TQPacket *pkt);
// Seeks so that the next packets start in [min_ts, max_ts] near ts. stream_index -1 takes
// microseconds (bytes with TQSEEK_FLAG_BYTE). Never lands outside the bounds: fails instead.
int tqformat_seek_file(TQFormatContext *s, int stream_index, int64_t min_ts, int64_t ts, int64_t max_ts,
                       int flags);
// Network streams: start or pause reading. ENOSYS when the format cannot.
int tq_read_play(TQFormatContext *s);
int tq_read_pause(TQFormatContext *s);
// The stream of type that best fits (optionally related to related_stream); wanted_stream_nb
// >= 0 asks for exactly that stream. Returns its index, ERRTAG_STREAM_NOT_FOUND, or
// ERRTAG_DECODER_NOT_FOUND when decoder_ret is given and no decoder exists.
int tq_find_best_stream(TQFormatContext *ic, TQMediaType type, int wanted_stream_nb, int related_stream,
                        const TQCodec **decoder_ret, int flags);
// The frame rate of st: the container's rates first, then the codec's.
TQRational tq_guess_frame_rate(TQFormatContext *ctx, TQStream *st, const TQFrame *frame);
TQRational tq_guess_sample_aspect_ratio(TQFormatContext *ctx, TQStream *st, const TQFrame *frame);
// 1 when st matches spec ("v", "a:1", "p:5", "#0x100", "i:256", "m:key:value", "disp:default",
// "u", "g:0", a plain index), 0 when not, a negative error for an invalid spec.
int tqformat_match_stream_specifier(TQFormatContext *s, TQStream *st, const char *spec);
// Logs a description of the input or output (is_output) at info level.
void tq_dump_format(TQFormatContext *ic, int index, const char *url, int is_output);
// Logs (or prints to f when not null) a packet, with its payload in hex when dump_payload.
void tq_pkt_dump_log2(void *log_ctx, int level, const TQPacket *pkt, int dump_payload, const TQStream *st);
void tq_hex_dump_log(void *log_ctx, int level, const uint8_t *buf, int size);

int tqformat_network_init(void);
int tqformat_network_deinit(void);

// ---- muxing ----
// Makes an output context for oformat, or the muxer named format_name, or the one the
// file name suggests. ERRTAG_MUXER_NOT_FOUND (logged) when nothing fits.
int tqformat_alloc_output_context2(TQFormatContext **ctx, const TQOutputFormat *oformat, const char *format_name,
                                   const char *filename);
#define TQSTREAM_INIT_IN_WRITE_HEADER 0
#define TQSTREAM_INIT_IN_INIT_OUTPUT  1
// Checks the streams and prepares the muxer; *options go to the muxer and the context
// (used entries removed). Returns TQSTREAM_INIT_IN_* or an error. A positive result bit
// 0x100 (TQFMT_INIT_CHANGED_PARAMS) reports that the muxer changed stream parameters.
#define TQFMT_INIT_CHANGED_PARAMS 0x100
int tqformat_init_output(TQFormatContext *s, TQDictionary **options);
// Writes the header (running init_output first when needed). Returns as init_output.
int tqformat_write_header(TQFormatContext *s, TQDictionary **options);
// Writes pkt at once (pkt's fields in the stream time base); pkt is left as it was
// except that its timestamps were checked. pkt null flushes. 0 or an error.
int tq_write_frame(TQFormatContext *s, TQPacket *pkt);
// Queues pkt (taken over, *pkt is left blank) and writes what the interleaving allows
// (dts order across streams). pkt null drains the queue. 0 or an error.
int tq_interleaved_write_frame(TQFormatContext *s, TQPacket *pkt);
// Writes the queued packets and the trailer. 0 or an error (lost output is reported).
int tq_write_trailer(TQFormatContext *s);
// Writes an SDP description of the outputs into buf. ENOSYS: no RTP muxer exists.
int tq_sdp_create(TQFormatContext *ac[], int n_files, char *buf, int size);
// 1 when filename holds a single "%d"-style pattern (with an optional width), else 0.
int tq_filename_number_test(const char *filename);
// Builds the name of frame `number` from a "%d" pattern. 0 or -1 when there is no pattern.
int tq_get_frame_filename(char *buf, int buf_size, const char *path, int number);
