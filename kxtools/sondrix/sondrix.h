// sondrix: the media prober. Settings, section tree, read intervals, the probed input and
// the printers, shared by the units of the program (sondrix_*.cpp).
#pragma once

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "cmdutils/cmdutils.h"
#include "textformat/tqtextformat.h"

struct TQChannelLayout;
struct TQCodec;
struct TQCodecContext;
struct TQDictionary;
struct TQFormatContext;
struct TQFrame;
struct TQInputFormat;
struct TQPacket;
struct TQPacketSideData;
struct TQStream;
struct TQSubtitle;

// ---- sections (the id of a row is its index) ----
enum SectionId {
    SECTION_ID_CHAPTER,
    SECTION_ID_CHAPTER_TAGS,
    SECTION_ID_CHAPTERS,
    SECTION_ID_ERROR,
    SECTION_ID_FORMAT,
    SECTION_ID_FORMAT_TAGS,
    SECTION_ID_FRAME,
    SECTION_ID_FRAMES,
    SECTION_ID_FRAME_TAGS,
    SECTION_ID_FRAME_SIDE_DATA_LIST,
    SECTION_ID_FRAME_SIDE_DATA,
    SECTION_ID_FRAME_SIDE_DATA_TIMECODE_LIST,
    SECTION_ID_FRAME_SIDE_DATA_TIMECODE,
    SECTION_ID_FRAME_SIDE_DATA_COMPONENT_LIST,
    SECTION_ID_FRAME_SIDE_DATA_COMPONENT,
    SECTION_ID_FRAME_SIDE_DATA_PIECE_LIST,
    SECTION_ID_FRAME_SIDE_DATA_PIECE,
    SECTION_ID_FRAME_LOG,
    SECTION_ID_FRAME_LOGS,
    SECTION_ID_LIBRARY_VERSION,
    SECTION_ID_LIBRARY_VERSIONS,
    SECTION_ID_PACKET,
    SECTION_ID_PACKET_TAGS,
    SECTION_ID_PACKETS,
    SECTION_ID_PACKETS_AND_FRAMES,
    SECTION_ID_PACKET_SIDE_DATA_LIST,
    SECTION_ID_PACKET_SIDE_DATA,
    SECTION_ID_PIXEL_FORMAT,
    SECTION_ID_PIXEL_FORMAT_FLAGS,
    SECTION_ID_PIXEL_FORMAT_COMPONENT,
    SECTION_ID_PIXEL_FORMAT_COMPONENTS,
    SECTION_ID_PIXEL_FORMATS,
    SECTION_ID_PROGRAM_STREAM_DISPOSITION,
    SECTION_ID_PROGRAM_STREAM_TAGS,
    SECTION_ID_PROGRAM,
    SECTION_ID_PROGRAM_STREAMS,
    SECTION_ID_PROGRAM_STREAM,
    SECTION_ID_PROGRAM_TAGS,
    SECTION_ID_PROGRAM_VERSION,
    SECTION_ID_PROGRAMS,
    SECTION_ID_STREAM_GROUP_STREAM_DISPOSITION,
    SECTION_ID_STREAM_GROUP_STREAM_TAGS,
    SECTION_ID_STREAM_GROUP,
    SECTION_ID_STREAM_GROUP_COMPONENTS,
    SECTION_ID_STREAM_GROUP_COMPONENT,
    SECTION_ID_STREAM_GROUP_SUBCOMPONENTS,
    SECTION_ID_STREAM_GROUP_SUBCOMPONENT,
    SECTION_ID_STREAM_GROUP_PIECES,
    SECTION_ID_STREAM_GROUP_PIECE,
    SECTION_ID_STREAM_GROUP_SUBPIECES,
    SECTION_ID_STREAM_GROUP_SUBPIECE,
    SECTION_ID_STREAM_GROUP_BLOCKS,
    SECTION_ID_STREAM_GROUP_BLOCK,
    SECTION_ID_STREAM_GROUP_SIDE_DATA_LIST,
    SECTION_ID_STREAM_GROUP_SIDE_DATA,
    SECTION_ID_STREAM_GROUP_STREAMS,
    SECTION_ID_STREAM_GROUP_STREAM,
    SECTION_ID_STREAM_GROUP_DISPOSITION,
    SECTION_ID_STREAM_GROUP_TAGS,
    SECTION_ID_STREAM_GROUPS,
    SECTION_ID_ROOT,
    SECTION_ID_STREAM,
    SECTION_ID_STREAM_DISPOSITION,
    SECTION_ID_STREAMS,
    SECTION_ID_STREAM_TAGS,
    SECTION_ID_STREAM_SIDE_DATA_LIST,
    SECTION_ID_STREAM_SIDE_DATA,
    SECTION_ID_SUBTITLE,
    SECTION_COUNT
};
static_assert(SECTION_COUNT == 68);

extern const TQTextSectionDef sondrix_sections[SECTION_COUNT];  // constant data, defined in sondrix_sections.cpp

// What -show_* and -show_entries chose for one section.
struct SectionSelection {
    int show_all_entries;
    TQDictionary *entries_to_show;  // keys, or null
};
extern SectionSelection section_selections[SECTION_COUNT];

// Marks a section (and with show_all every descendant) as selected; entries (taken over,
// may be null) are the keys shown in the section itself.
void mark_section_selection(int id, int show_all, TQDictionary *entries);
// True when the section or one of its descendants is selected.
bool section_has_selection(int id);
// Parses an "-show_entries" value and marks the sections it names. 0 or EINVAL.
int parse_show_entries(const char *arg);
// The key filter of the text context: the open section's selection.
int is_entry_selected(TQTextContext *ctx, const char *key);
// Writes the "-sections" legend and tree to out.
void print_section_tree(FILE *out);
// Forgets every selection.
void reset_section_selections(void);

// The show decisions, taken once after option parsing.
struct ShowDecisions {
    bool chapters, error, format, frames, library_versions, packets, pixel_formats, pixel_format_flags,
        pixel_format_components, program_version, programs, stream_group_disposition, stream_groups,
        stream_group_components, streams, stream_disposition, chapter_tags, format_tags, frame_tags, program_tags,
        stream_group_tags, stream_tags, packet_tags;
};
ShowDecisions take_show_decisions(void);

// ---- read intervals ----
struct ReadInterval {
    int id;
    int64_t start, end;  // microseconds; end may be a packet count
    int has_start, has_end;
    int start_is_offset, end_is_offset;
    int duration_frames;
};

// Parses an "-read_intervals" value. On success *out (tq_free) holds *nb intervals.
// 0 or a negative error (logged).
int parse_read_intervals(const char *spec, ReadInterval **out, int *nb);
// Logs "id:... start:... end:..." and a line feed at level.
void log_read_interval(const ReadInterval *interval, void *log_ctx, int level);

// ---- settings set by the options ----
struct SondrixSettings {
    const TQInputFormat *input_format;
    int show_unit, use_prefix, byte_binary_prefix, sexagesimal;
    char *output_format;  // owned
    char *stream_specifier;
    char *data_dump_format;
    int show_data;
    char *data_hash;
    int show_log;
    int count_frames, count_packets;
    int show_optional_fields;
    int show_private_data;
    int analyze_frames;
    int bitexact;
    ReadInterval *read_intervals;
    int read_intervals_nb;
    const char *input_filename;  // points into argv, or "fd:"
    const char *output_filename;
    char *print_filename;
    int find_stream_info;
    char *audio_codec_name, *data_codec_name, *subtitle_codec_name, *video_codec_name;
};
extern SondrixSettings sondrix;
extern ShowDecisions show;

// Restores every setting and selection to its start-up value (frees what they own).
void sondrix_reset_settings(void);

// The full option table (common rows first).
const OptionDefinition *sondrix_option_table(void);
void sondrix_print_usage(void);
void sondrix_print_help(void);
int take_input_file_argument(void *optctx, const char *arg);

// ---- captured log lines (-show_log) ----
struct CapturedLogEntry {
    bool has_context;
    std::string context;
    int level;
    std::string message;
    int category;
    bool has_parent;
    std::string parent_context;
    int parent_category;
};
// A long or damaged input can log without end while packets but no frames are read,
// so the oldest entries give way beyond this many.
inline constexpr size_t CAPTURED_LOG_MAX_ENTRIES = 10000;
extern std::mutex captured_log_mutex;
extern std::vector<CapturedLogEntry> captured_log;  // guarded by captured_log_mutex
void capture_log_message(void *ctx, int level, const char *fmt, va_list vl);

// ---- the probed input ----
struct ProbeInputStream {
    TQStream *st;
    TQCodecContext *dec_ctx;  // null: no decoder
};

struct StreamCounters {
    uint64_t frames, packets;
    int selected;
    int closed_captions, film_grain;
};

struct ProbeInputFile {
    TQFormatContext *fmt_ctx;
    ProbeInputStream *streams;  // one per stream at open time
    int nb_streams;             // bounds every access to streams[]
    std::vector<StreamCounters> counters;  // grows with the container's streams
    bool read_frames, read_packets;
    int analyze_frames;
};

// The record attached to every packet sent to a decoder, read back from its frames.
struct FramePacketInfo {
    int64_t pkt_pos;
    int pkt_size;
};

int probe_input_file(TQTextContext *tfc, const char *filename, const char *print_filename);

// ---- printers ----
void print_packet(TQTextContext *tfc, const TQPacket *pkt, const TQFormatContext *fmt_ctx);
void print_frame(TQTextContext *tfc, const TQFrame *frame, TQStream *st, TQFormatContext *fmt_ctx);
void print_subtitle(TQTextContext *tfc, const TQSubtitle *sub, const TQStream *st);
void print_pixel_format_name(TQTextContext *tfc, const char *key, int pix_fmt);
int print_tags(TQTextContext *tfc, const TQDictionary *tags, int section_id);
void print_side_data(TQTextContext *tfc, int width, int height, const TQPacketSideData *sd, int section_id);
void print_frame_side_data(TQTextContext *tfc, const TQFrame *frame, const TQStream *st);
void print_iamf_param_definition(TQTextContext *tfc, const char *name, const void *definition, int section_id);

int print_programs(TQTextContext *tfc, ProbeInputFile *ifile);
int print_stream_groups(TQTextContext *tfc, ProbeInputFile *ifile);
int print_streams(TQTextContext *tfc, ProbeInputFile *ifile);
int print_chapters(TQTextContext *tfc, ProbeInputFile *ifile);
int print_format(TQTextContext *tfc, ProbeInputFile *ifile);

// Entry helpers shared by the printers.
inline void put_optional_na(TQTextContext *tfc, const char *key)
{
    tqtext_put_string(tfc, key, "N/A", TQ_TEXTFORMAT_PRINT_OPTIONAL);
}
void put_bit_rate(TQTextContext *tfc, const char *key, int64_t value);
// name, or `fallback` as an optional entry when the value is unspecified or has no name.
void put_name_or_optional(TQTextContext *tfc, const char *key, const char *name, bool unspecified,
                          const char *fallback);
// The layout's description, or an optional "unknown" for a layout of unspecified order.
void put_channel_layout(TQTextContext *tfc, const char *key, const TQChannelLayout *layout);

// The number stored in an enumeration field of a record copied from a payload. Files may
// hold any number there, which a load through the enumeration type could not carry.
template <typename E> int raw_enum(const E &field)
{
    static_assert(sizeof(E) == sizeof(int));
    int value;
    memcpy(&value, &field, sizeof(value));
    return value;
}

// The whole program after the hooks; returns the exit status.
int sondrix_main(int argc, char **argv);
