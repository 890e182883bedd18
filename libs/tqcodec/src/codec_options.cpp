// The generic codec class: every option a caller may set on a codec context by name.
#include <cfloat>
#include <climits>
#include <cstddef>

#include "codec_internal.h"
#include "tqutil/opt.h"
#include "tqutil/version.h"

// Describes a codec context to generic option and logging code through one static option table and
// one TQClass that points at it. A caller gets the class from tqcodec_get_class, finds a row by
// name, and reaches the matching field of TQCodecContext by the byte offset stored in that row, so
// the options here need no setter functions. Callbacks in the class supply what a fixed table
// cannot: the context's name, its category, its private object and the classes such objects may
// have. Those that receive an object cast an untyped pointer to TQCodecContext, so the class must
// be used with that type alone.
#define OFF(field) (int)offsetof(TQCodecContext, field)
// The one-letter flags are joined with | to say where an option applies: V, A and S name the kind
// of stream, E and D the direction. For example, "b" has A | V | E and is an encoder's setting,
// while "ar" has A | D | E and serves both directions of audio. These are plain macros that stay
// defined to the end of the file, so a variable or template parameter called E or S below this
// point would be replaced by the flag. For the same reason the includes have to stay above them.
#define E TQ_OPT_FLAG_ENCODING_PARAM
#define D TQ_OPT_FLAG_DECODING_PARAM
#define V TQ_OPT_FLAG_VIDEO_PARAM
#define A TQ_OPT_FLAG_AUDIO_PARAM
#define S TQ_OPT_FLAG_SUBTITLE_PARAM
// Unlike the flags above, this names neither a kind of stream nor a direction. The rows for b,
// maxrate, minrate and bufsize add it, and their values are amounts counted in bits.
#define BYTES TQ_OPT_FLAG_BYTES
// Builds a row for a named value instead of a field. Nothing is stored through such a row, so its
// offset and both limits are 0, and the value itself sits in the i64 member of the default. The
// unit string ties the name to its option: "pc" and the color_range row both carry
// "color_range_type", so color_range=pc means TQCOL_RANGE_JPEG. A name has to be unique only
// within its unit, which is why "unknown" can appear for profile, level and the color options. A
// misspelt unit still compiles but leaves the name unattached.
#define CONST(name, help, val, flags, unit) {name, help, 0, TQ_OPT_TYPE_CONST, {.i64 = (val)}, 0, 0, flags, unit}

// Default for side_data_prefer_packet, the one array option in the table. An array row holds the
// address of its default instead of a value, so this object must be declared before the table and
// live as long as it does. The null string means the list starts out empty, and the comma is what
// separates entries, as in displaymatrix,spherical.
static const TQOptionArrayDef prefer_packet_def = {nullptr, 0, 0, ','};

// A row holds name, help, offset, type, default, lowest value, highest value, flags and unit, in
// that order. The empty last row marks the end, since no count goes with the table. The compiler
// cannot check that a row's type fits the field at its offset, so change both together. The limits
// of flags and flags2 run from INT_MIN to UINT_MAX, so a 32-bit mask fits whether read as signed
// or unsigned. video_size gives the offset of width alone, so where height lies in the struct
// matters too. Names may share a value: tv, mpeg and limited are all TQCOL_RANGE_MPEG.
static const TQOption codec_options[] = {
    {"b", "target bit rate in bits per second", OFF(bit_rate), TQ_OPT_TYPE_INT64, {.i64 = 200000}, 0, (double)INT64_MAX,
     A | V | E | BYTES, nullptr},
    {"flags", nullptr, OFF(flags), TQ_OPT_TYPE_FLAGS, {.i64 = 0}, (double)INT_MIN, (double)UINT_MAX,
     V | A | S | E | D, "flags"},
    CONST("unaligned", "let decoders output planes without alignment", TQ_CODEC_FLAG_UNALIGNED, V | D, "flags"),
    CONST("qscale", "encode at a fixed quality", TQ_CODEC_FLAG_QSCALE, V | E, "flags"),
    CONST("copy_opaque", "carry opaque values from input to output", TQ_CODEC_FLAG_COPY_OPAQUE, A | V | S | E | D, "flags"),
    CONST("frame_duration", "take packet durations from the frames", TQ_CODEC_FLAG_FRAME_DURATION, A | V | S | E, "flags"),
    CONST("pass1", "first pass of two-pass rate control", TQ_CODEC_FLAG_PASS1, A | V | E, "flags"),
    CONST("pass2", "second pass of two-pass rate control", TQ_CODEC_FLAG_PASS2, A | V | E, "flags"),
    CONST("ildct", "interlaced transform", TQ_CODEC_FLAG_INTERLACED_DCT, V | E, "flags"),
    CONST("global_header", "write the stream header once, in extradata",
          TQ_CODEC_FLAG_GLOBAL_HEADER, V | A | E, "flags"),
    CONST("bitexact", "results that do not depend on the build or machine", TQ_CODEC_FLAG_BITEXACT, A | V | S | D | E,
          "flags"),
    CONST("ilme", "interlaced motion search", TQ_CODEC_FLAG_INTERLACED_ME, V | E, "flags"),
    {"flags2", nullptr, OFF(flags2), TQ_OPT_TYPE_FLAGS, {.i64 = 0}, (double)INT_MIN, (double)UINT_MAX,
     V | A | S | E | D, "flags2"},
    CONST("fast", "faster, less conformant coding", TQ_CODEC_FLAG2_FAST, V | E, "flags2"),
    CONST("fixed_frame_size", "feed the encoder frames of exactly its frame size", TQ_CODEC_FLAG2_FIXED_FRAME_SIZE,
          A | E, "flags2"),
    CONST("ass_ro_flush_noop", "keep counting dialogue ReadOrder across flushes", TQ_CODEC_FLAG2_RO_FLUSH_NOOP, S | D,
          "flags2"),
    {"g", "key frame interval in frames", OFF(gop_size), TQ_OPT_TYPE_INT, {.i64 = 12}, (double)INT_MIN,
     (double)INT_MAX, V | E, nullptr},
    {"ar", "sample rate in Hz", OFF(sample_rate), TQ_OPT_TYPE_INT, {.i64 = 0}, 0, (double)INT_MAX,
     A | D | E, nullptr},
    {"ch_layout", "channel layout", OFF(ch_layout), TQ_OPT_TYPE_CHLAYOUT, {.str = nullptr}, 0, 0, A | E | D,
     nullptr},
    {"frame_size", nullptr, OFF(frame_size), TQ_OPT_TYPE_INT, {.i64 = 0}, 0, (double)INT_MAX, A | E, nullptr},
    {"qmin", "lowest quantiser", OFF(qmin), TQ_OPT_TYPE_INT, {.i64 = 2}, -1, 69, V | E, nullptr},
    {"qmax", "highest quantiser", OFF(qmax), TQ_OPT_TYPE_INT, {.i64 = 31}, -1, 1024, V | E,
     nullptr},
    {"qdiff", "largest quantiser step between frames", OFF(max_qdiff), TQ_OPT_TYPE_INT,
     {.i64 = 3}, (double)INT_MIN, (double)INT_MAX, V | E, nullptr},
    {"refs", "reference frames", OFF(refs), TQ_OPT_TYPE_INT, {.i64 = 1}, (double)INT_MIN, (double)INT_MAX, V | E,
     nullptr},
    {"bf", "most B-frames in a row", OFF(max_b_frames), TQ_OPT_TYPE_INT, {.i64 = 0},
     -1, 16, V | E, nullptr},
    {"maxrate", "highest bit rate in bits per second", OFF(rc_max_rate), TQ_OPT_TYPE_INT64, {.i64 = 0}, 0,
     (double)INT64_MAX, V | A | E | BYTES, nullptr},
    {"minrate", "lowest bit rate in bits per second", OFF(rc_min_rate), TQ_OPT_TYPE_INT64, {.i64 = 0}, (double)INT64_MIN,
     (double)INT64_MAX, V | A | E | BYTES, nullptr},
    {"bufsize", "rate control buffer size in bits", OFF(rc_buffer_size), TQ_OPT_TYPE_INT, {.i64 = 0},
     (double)INT_MIN, (double)INT_MAX, A | V | E | BYTES, nullptr},
    {"global_quality", nullptr, OFF(global_quality), TQ_OPT_TYPE_INT, {.i64 = 0}, (double)INT_MIN, (double)INT_MAX,
     V | A | E, nullptr},
    {"compression_level", nullptr, OFF(compression_level), TQ_OPT_TYPE_INT, {.i64 = -1}, (double)INT_MIN,
     (double)INT_MAX, V | A | E, nullptr},
    {"profile", nullptr, OFF(profile), TQ_OPT_TYPE_INT, {.i64 = TQ_PROFILE_UNKNOWN}, (double)INT_MIN,
     (double)INT_MAX, V | A | E | D, "profile"},
    CONST("unknown", nullptr, TQ_PROFILE_UNKNOWN, V | A | E, "profile"),
    {"level", "level", OFF(level), TQ_OPT_TYPE_INT, {.i64 = TQ_LEVEL_UNKNOWN}, (double)INT_MIN,
     (double)INT_MAX, V | A | E, "level"},
    CONST("unknown", nullptr, TQ_LEVEL_UNKNOWN, V | A | E, "level"),
    {"lowres", "decode at a reduced size: 1 half, 2 quarter, 3 eighth", OFF(lowres), TQ_OPT_TYPE_INT, {.i64 = 0}, 0,
     (double)INT_MAX, V | A | D, nullptr},
    {"strict", "how strictly to follow the standard", OFF(strict_std_compliance), TQ_OPT_TYPE_INT, {.i64 = 0},
     (double)INT_MIN, (double)INT_MAX, A | V | S | D | E, "strict"},
    CONST("very", "follow older, stricter readings of the standard", 2,
          A | V | S | D | E, "strict"),
    CONST("strict", "follow the standard to the letter", 1,
          A | V | S | D | E, "strict"),
    CONST("normal", nullptr, 0, A | V | S | D | E, "strict"),
    CONST("unofficial", "allow extensions outside the standard", -1, A | V | S | D | E, "strict"),
    CONST("experimental", "allow experimental codecs and features", -2, A | V | S | D | E, "strict"),
    {"threads", "worker threads", OFF(thread_count), TQ_OPT_TYPE_INT, {.i64 = 1}, 0, (double)INT_MAX,
     V | A | E | D, "threads"},
    CONST("auto", "as many as the machine suits", 0, V | E | D, "threads"),
    {"thread_type", "kinds of threading allowed", OFF(thread_type), TQ_OPT_TYPE_FLAGS,
     {.i64 = TQ_THREAD_SLICE | TQ_THREAD_FRAME}, 0, (double)INT_MAX, V | A | E | D, "thread_type"},
    CONST("slice", nullptr, TQ_THREAD_SLICE, V | E | D, "thread_type"),
    CONST("frame", nullptr, TQ_THREAD_FRAME, V | E | D, "thread_type"),
    {"pixel_format", "pixel format", OFF(pix_fmt), TQ_OPT_TYPE_PIXEL_FMT, {.i64 = -1}, -1, (double)INT_MAX, 0,
     nullptr},
    {"sample_fmt", "sample format", OFF(sample_fmt), TQ_OPT_TYPE_SAMPLE_FMT, {.i64 = -1}, -1, (double)INT_MAX,
     0, nullptr},
    {"video_size", "picture size", OFF(width), TQ_OPT_TYPE_IMAGE_SIZE, {.str = nullptr}, 0, INT_MAX, 0, nullptr},
    {"bits_per_raw_sample", nullptr, OFF(bits_per_raw_sample), TQ_OPT_TYPE_INT, {.i64 = 0}, 0, (double)INT_MAX, 0,
     nullptr},
    {"color_primaries", "color primaries", OFF(color_primaries), TQ_OPT_TYPE_INT, {.i64 = TQCOL_PRI_UNSPECIFIED},
     1, (double)INT_MAX, V | E | D, "color_primaries_type"},
    CONST("bt709", "BT.709", TQCOL_PRI_BT709, V | E | D, "color_primaries_type"),
    CONST("unknown", "Unspecified", TQCOL_PRI_UNSPECIFIED, V | E | D, "color_primaries_type"),
    CONST("bt470m", "BT.470 M", TQCOL_PRI_BT470M, V | E | D, "color_primaries_type"),
    CONST("bt470bg", "BT.470 BG", TQCOL_PRI_BT470BG, V | E | D, "color_primaries_type"),
    CONST("smpte170m", "SMPTE 170 M", TQCOL_PRI_SMPTE170M, V | E | D, "color_primaries_type"),
    CONST("smpte240m", "SMPTE 240 M", TQCOL_PRI_SMPTE240M, V | E | D, "color_primaries_type"),
    CONST("film", "Film", TQCOL_PRI_FILM, V | E | D, "color_primaries_type"),
    CONST("bt2020", "BT.2020", TQCOL_PRI_BT2020, V | E | D, "color_primaries_type"),
    CONST("smpte428", "SMPTE 428-1", TQCOL_PRI_SMPTE428, V | E | D, "color_primaries_type"),
    CONST("smpte428_1", "SMPTE 428-1", TQCOL_PRI_SMPTE428, V | E | D, "color_primaries_type"),
    CONST("smpte431", "SMPTE 431-2", TQCOL_PRI_SMPTE431, V | E | D, "color_primaries_type"),
    CONST("smpte432", "SMPTE 432-1", TQCOL_PRI_SMPTE432, V | E | D, "color_primaries_type"),
    CONST("jedec-p22", "JEDEC P22", TQCOL_PRI_EBU3213, V | E | D, "color_primaries_type"),
    CONST("ebu3213", "EBU 3213-E", TQCOL_PRI_EBU3213, V | E | D, "color_primaries_type"),
    CONST("unspecified", "Unspecified", TQCOL_PRI_UNSPECIFIED, V | E | D, "color_primaries_type"),
    {"color_trc", "color transfer characteristics", OFF(color_trc), TQ_OPT_TYPE_INT,
     {.i64 = TQCOL_TRC_UNSPECIFIED}, 1, (double)INT_MAX, V | E | D, "color_trc_type"},
    CONST("bt709", "BT.709", TQCOL_TRC_BT709, V | E | D, "color_trc_type"),
    CONST("unknown", "Unspecified", TQCOL_TRC_UNSPECIFIED, V | E | D, "color_trc_type"),
    CONST("gamma22", "BT.470 M", TQCOL_TRC_GAMMA22, V | E | D, "color_trc_type"),
    CONST("gamma28", "BT.470 BG", TQCOL_TRC_GAMMA28, V | E | D, "color_trc_type"),
    CONST("smpte170m", "SMPTE 170 M", TQCOL_TRC_SMPTE170M, V | E | D, "color_trc_type"),
    CONST("smpte240m", "SMPTE 240 M", TQCOL_TRC_SMPTE240M, V | E | D, "color_trc_type"),
    CONST("linear", "Linear", TQCOL_TRC_LINEAR, V | E | D, "color_trc_type"),
    CONST("log100", "Log", TQCOL_TRC_LOG, V | E | D, "color_trc_type"),
    CONST("log316", "Log square root", TQCOL_TRC_LOG_SQRT, V | E | D, "color_trc_type"),
    CONST("iec61966-2-4", "IEC 61966-2-4", TQCOL_TRC_IEC61966_2_4, V | E | D, "color_trc_type"),
    CONST("bt1361e", "BT.1361", TQCOL_TRC_BT1361_ECG, V | E | D, "color_trc_type"),
    CONST("iec61966-2-1", "IEC 61966-2-1", TQCOL_TRC_IEC61966_2_1, V | E | D, "color_trc_type"),
    CONST("bt2020-10", "BT.2020 - 10 bit", TQCOL_TRC_BT2020_10, V | E | D, "color_trc_type"),
    CONST("bt2020-12", "BT.2020 - 12 bit", TQCOL_TRC_BT2020_12, V | E | D, "color_trc_type"),
    CONST("smpte2084", "SMPTE 2084", TQCOL_TRC_SMPTE2084, V | E | D, "color_trc_type"),
    CONST("smpte428", "SMPTE 428-1", TQCOL_TRC_SMPTE428, V | E | D, "color_trc_type"),
    CONST("arib-std-b67", "ARIB STD-B67", TQCOL_TRC_ARIB_STD_B67, V | E | D, "color_trc_type"),
    CONST("unspecified", "Unspecified", TQCOL_TRC_UNSPECIFIED, V | E | D, "color_trc_type"),
    CONST("log", "Log", TQCOL_TRC_LOG, V | E | D, "color_trc_type"),
    CONST("log_sqrt", "Log square root", TQCOL_TRC_LOG_SQRT, V | E | D, "color_trc_type"),
    CONST("iec61966_2_4", "IEC 61966-2-4", TQCOL_TRC_IEC61966_2_4, V | E | D, "color_trc_type"),
    CONST("bt1361", "BT.1361", TQCOL_TRC_BT1361_ECG, V | E | D, "color_trc_type"),
    CONST("iec61966_2_1", "IEC 61966-2-1", TQCOL_TRC_IEC61966_2_1, V | E | D, "color_trc_type"),
    CONST("bt2020_10bit", "BT.2020 - 10 bit", TQCOL_TRC_BT2020_10, V | E | D, "color_trc_type"),
    CONST("bt2020_12bit", "BT.2020 - 12 bit", TQCOL_TRC_BT2020_12, V | E | D, "color_trc_type"),
    CONST("smpte428_1", "SMPTE 428-1", TQCOL_TRC_SMPTE428, V | E | D, "color_trc_type"),
    {"colorspace", "color space", OFF(colorspace), TQ_OPT_TYPE_INT, {.i64 = TQCOL_SPC_UNSPECIFIED}, 0,
     (double)INT_MAX, V | E | D, "colorspace_type"},
    CONST("rgb", "RGB", TQCOL_SPC_RGB, V | E | D, "colorspace_type"),
    CONST("bt709", "BT.709", TQCOL_SPC_BT709, V | E | D, "colorspace_type"),
    CONST("unknown", "Unspecified", TQCOL_SPC_UNSPECIFIED, V | E | D, "colorspace_type"),
    CONST("fcc", "FCC", TQCOL_SPC_FCC, V | E | D, "colorspace_type"),
    CONST("bt470bg", "BT.470 BG", TQCOL_SPC_BT470BG, V | E | D, "colorspace_type"),
    CONST("smpte170m", "SMPTE 170 M", TQCOL_SPC_SMPTE170M, V | E | D, "colorspace_type"),
    CONST("smpte240m", "SMPTE 240 M", TQCOL_SPC_SMPTE240M, V | E | D, "colorspace_type"),
    CONST("ycgco", "YCGCO", TQCOL_SPC_YCGCO, V | E | D, "colorspace_type"),
    CONST("bt2020nc", "BT.2020 NCL", TQCOL_SPC_BT2020_NCL, V | E | D, "colorspace_type"),
    CONST("bt2020c", "BT.2020 CL", TQCOL_SPC_BT2020_CL, V | E | D, "colorspace_type"),
    CONST("smpte2085", "SMPTE 2085", TQCOL_SPC_SMPTE2085, V | E | D, "colorspace_type"),
    CONST("chroma-derived-nc", "Chroma-derived NCL", TQCOL_SPC_CHROMA_DERIVED_NCL, V | E | D, "colorspace_type"),
    CONST("chroma-derived-c", "Chroma-derived CL", TQCOL_SPC_CHROMA_DERIVED_CL, V | E | D, "colorspace_type"),
    CONST("ictcp", "ICtCp", TQCOL_SPC_ICTCP, V | E | D, "colorspace_type"),
    CONST("ipt-c2", "IPT-C2", TQCOL_SPC_IPT_C2, V | E | D, "colorspace_type"),
    CONST("ycgco-re", "YCgCo-R, even addition", TQCOL_SPC_YCGCO_RE, V | E | D, "colorspace_type"),
    CONST("ycgco-ro", "YCgCo-R, odd addition", TQCOL_SPC_YCGCO_RO, V | E | D, "colorspace_type"),
    CONST("gbr", "RGB", TQCOL_SPC_RGB, V | E | D, "colorspace_type"),
    CONST("unspecified", "Unspecified", TQCOL_SPC_UNSPECIFIED, V | E | D, "colorspace_type"),
    CONST("ycocg", "YCGCO", TQCOL_SPC_YCGCO, V | E | D, "colorspace_type"),
    CONST("bt2020_ncl", "BT.2020 NCL", TQCOL_SPC_BT2020_NCL, V | E | D, "colorspace_type"),
    CONST("bt2020_cl", "BT.2020 CL", TQCOL_SPC_BT2020_CL, V | E | D, "colorspace_type"),
    {"color_range", "color range", OFF(color_range), TQ_OPT_TYPE_INT, {.i64 = TQCOL_RANGE_UNSPECIFIED}, 0,
     (double)INT_MAX, V | E | D, "color_range_type"},
    CONST("unknown", "Unspecified", TQCOL_RANGE_UNSPECIFIED, V | E | D, "color_range_type"),
    CONST("tv", "limited range", TQCOL_RANGE_MPEG, V | E | D, "color_range_type"),
    CONST("pc", "full range", TQCOL_RANGE_JPEG, V | E | D, "color_range_type"),
    CONST("mpeg", "limited range", TQCOL_RANGE_MPEG, V | E | D, "color_range_type"),
    CONST("jpeg", "full range", TQCOL_RANGE_JPEG, V | E | D, "color_range_type"),
    CONST("limited", "limited range", TQCOL_RANGE_MPEG, V | E | D, "color_range_type"),
    CONST("full", "full range", TQCOL_RANGE_JPEG, V | E | D, "color_range_type"),
    {"chroma_sample_location", "chroma sample location", OFF(chroma_sample_location), TQ_OPT_TYPE_INT,
     {.i64 = TQCHROMA_LOC_UNSPECIFIED}, 0, (double)INT_MAX, V | E | D, "chroma_sample_location_type"},
    CONST("unknown", "Unspecified", TQCHROMA_LOC_UNSPECIFIED, V | E | D, "chroma_sample_location_type"),
    CONST("left", "Left", TQCHROMA_LOC_LEFT, V | E | D, "chroma_sample_location_type"),
    CONST("center", "Center", TQCHROMA_LOC_CENTER, V | E | D, "chroma_sample_location_type"),
    CONST("topleft", "Top-left", TQCHROMA_LOC_TOPLEFT, V | E | D, "chroma_sample_location_type"),
    CONST("top", "Top", TQCHROMA_LOC_TOP, V | E | D, "chroma_sample_location_type"),
    CONST("bottomleft", "Bottom-left", TQCHROMA_LOC_BOTTOMLEFT, V | E | D, "chroma_sample_location_type"),
    CONST("bottom", "Bottom", TQCHROMA_LOC_BOTTOM, V | E | D, "chroma_sample_location_type"),
    CONST("unspecified", "Unspecified", TQCHROMA_LOC_UNSPECIFIED, V | E | D, "chroma_sample_location_type"),
    {"extra_hw_frames", "hardware frames to add to the pool for the caller", OFF(extra_hw_frames),
     TQ_OPT_TYPE_INT, {.i64 = -1}, -1, (double)INT_MAX, V | D, nullptr},
    {"apply_cropping", nullptr, OFF(apply_cropping), TQ_OPT_TYPE_BOOL, {.i64 = 1}, 0, 1, V | D, nullptr},
    {"side_data_prefer_packet", "side data kinds for which the container's entry wins over the stream's",
     OFF(side_data_prefer_packet), TQ_OPT_TYPE_INT | TQ_OPT_TYPE_FLAG_ARRAY, {.arr = &prefer_packet_def}, -1, (double)INT_MAX, A | V | D, "side_data_pkt"},
    CONST("replaygain", nullptr, TQ_FRAME_DATA_REPLAYGAIN, A | D, "side_data_pkt"),
    CONST("displaymatrix", nullptr, TQ_FRAME_DATA_DISPLAYMATRIX, A | V | D, "side_data_pkt"),
    CONST("spherical", nullptr, TQ_FRAME_DATA_SPHERICAL, A | V | D, "side_data_pkt"),
    CONST("stereo3d", nullptr, TQ_FRAME_DATA_STEREO3D, A | V | D, "side_data_pkt"),
    CONST("audio_service_type", nullptr, TQ_FRAME_DATA_AUDIO_SERVICE_TYPE, A | D, "side_data_pkt"),
    CONST("mastering_display_metadata", nullptr, TQ_FRAME_DATA_MASTERING_DISPLAY_METADATA, A | V | D,
          "side_data_pkt"),
    CONST("content_light_level", nullptr, TQ_FRAME_DATA_CONTENT_LIGHT_LEVEL, A | V | D, "side_data_pkt"),
    CONST("icc_profile", nullptr, TQ_FRAME_DATA_ICC_PROFILE, A | V | D, "side_data_pkt"),
    {"stats", "file of the encoder's two-pass statistics", OFF(stats_file), TQ_OPT_TYPE_STRING,
     {.str = nullptr}, 0, 0, V | A | E, nullptr},
    {"gop_timecode", "timecode of the first group of pictures, hh:mm:ss[:;.]ff", OFF(gop_timecode), TQ_OPT_TYPE_STRING,
     {.str = nullptr}, 0, 0, V | E, nullptr},
    {},
};

// Names a context by the codec attached to it, so messages from several contexts can be told apart
// by codec. The pointer must lead to a TQCodecContext. The returned text is either the codec's own
// name or a literal, so the caller must not free it.
static const char *codec_context_item_name(void *ptr)
{
    TQCodecContext *cctx = (TQCodecContext *)ptr;
    // A context can exist before a codec is chosen, so the codec pointer is tested before its name
    // is read.
    if (cctx->codec)
        return cctx->codec->name;
    // This is a string and not a null pointer, so the result can be printed with %s as it is.
    return "NULL";
}

// The private object is the only child, and exists only while the codec has a class.
static void *codec_child_next(void *obj, void *prev)
{
    TQCodecContext *s = (TQCodecContext *)obj;
    // prev drives the walk: null asks for the first child, and anything else means that child has
    // already been handed out. A caller that loops until it gets null therefore visits priv_data
    // once. The order of the tests matters, because codec must be known to be set before its
    // priv_class is read. priv_data is tested as well, since a codec can have a class while the
    // context has no private data.
    if (!prev && s->codec && s->codec->priv_class && s->priv_data)
        return s->priv_data;
    return nullptr;
}

// Lists the classes private objects can have, without needing a context, where codec_child_next
// needs a live one. Each call returns one class and keeps its place in iter, so the caller passes
// the same iter again until it gets null. With three codecs of which the second has no class, the
// calls return the first codec's class, the third's, and then null. Codecs that share a class make
// it come up once for each of them.
static const TQClass *codec_child_class_iterate(void **iter)
{
    const TQCodec *c;
    // The doubled parentheses mark the assignment as intended. The loop turns again only for a
    // codec without a class; a hit returns at once, and the next call goes on from the place held
    // in iter.
    while ((c = tq_codec_iterate(iter)))
        if (c->priv_class)
            return c->priv_class;
    return nullptr;
}

// Encoders and decoders share this one class, so the category has to be worked out for each
// object. It depends on the codec attached at the time of the call and can change once a codec is
// set.
static TQClassCategory codec_get_category(void *ptr)
{
    TQCodecContext *cctx = (TQCodecContext *)ptr;
    // Testing the codec first keeps tq_codec_is_decoder from being called with a null pointer.
    if (cctx->codec && tq_codec_is_decoder(cctx->codec))
        return TQ_CLASS_CATEGORY_DECODER;
    // A context without a codec also ends up here and counts as an encoder, which agrees with the
    // fixed category in codec_context_class.
    return TQ_CLASS_CATEGORY_ENCODER;
}

// The members are filled by position, so their order must follow the declaration of TQClass.
// log_level_offset is given as a byte offset, like the option fields, so the value is read from
// each context and not shared through the class. The fixed category stands beside
// codec_get_category, which can tell decoders apart. Of the last two callbacks, the first walks
// the children of an existing context and the second lists the classes such children may have.
static const TQClass codec_context_class = {
    "TQCodecContext", codec_context_item_name, codec_options, (int)TQUTIL_VERSION_INT,
    (int)offsetof(TQCodecContext, log_level_offset), 0, TQ_CLASS_CATEGORY_ENCODER, codec_get_category,
    codec_child_next, codec_child_class_iterate,
};

// Every caller gets the same static object, which lasts as long as the program and must not be
// freed. No context is needed, so option names and defaults can be read before one is created.
const TQClass *tqcodec_get_class(void)
{
    return &codec_context_class;
}
