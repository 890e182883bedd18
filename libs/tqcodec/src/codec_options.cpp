// The generic codec class: every option a caller may set on a codec context by name.
#include <cfloat>
#include <climits>
#include <cstddef>

#include "codec_internal.h"
#include "tqutil/opt.h"
#include "tqutil/version.h"

#define OFF(field) (int)offsetof(TQCodecContext, field)
#define E TQ_OPT_FLAG_ENCODING_PARAM
#define D TQ_OPT_FLAG_DECODING_PARAM
#define V TQ_OPT_FLAG_VIDEO_PARAM
#define A TQ_OPT_FLAG_AUDIO_PARAM
#define S TQ_OPT_FLAG_SUBTITLE_PARAM
#define CONST(name, help, val, flags, unit) {name, help, 0, TQ_OPT_TYPE_CONST, {.i64 = (val)}, 0, 0, flags, unit}

static const TQOptionArrayDef prefer_packet_def = {nullptr, 0, 0, ','};

static const TQOption codec_options[] = {
    {"b", "set bitrate (in bits/s)", OFF(bit_rate), TQ_OPT_TYPE_INT64, {.i64 = 200000}, 0, (double)INT64_MAX,
     A | V | E, nullptr},
    {"flags", nullptr, OFF(flags), TQ_OPT_TYPE_FLAGS, {.i64 = 0}, (double)INT_MIN, (double)UINT_MAX,
     V | A | S | E | D, "flags"},
    CONST("unaligned", "allow decoders to produce unaligned output", TQ_CODEC_FLAG_UNALIGNED, V | D, "flags"),
    CONST("mv4", "use four motion vectors per macroblock", TQ_CODEC_FLAG_4MV, V | E, "flags"),
    CONST("qpel", "use 1/4-pel motion compensation", TQ_CODEC_FLAG_QPEL, V | E, "flags"),
    CONST("loop", "use loop filter", TQ_CODEC_FLAG_LOOP_FILTER, V | E, "flags"),
    CONST("qscale", "use fixed qscale", TQ_CODEC_FLAG_QSCALE, V | E, "flags"),
    CONST("recon_frame", "export reconstructed frames", TQ_CODEC_FLAG_RECON_FRAME, V | E, "flags"),
    CONST("copy_opaque", "propagate opaque values", TQ_CODEC_FLAG_COPY_OPAQUE, A | V | S | E | D, "flags"),
    CONST("frame_duration", "use frame durations", TQ_CODEC_FLAG_FRAME_DURATION, A | V | S | E, "flags"),
    CONST("pass1", "use internal 2-pass ratecontrol in first pass mode", TQ_CODEC_FLAG_PASS1, A | V | E, "flags"),
    CONST("pass2", "use internal 2-pass ratecontrol in second pass mode", TQ_CODEC_FLAG_PASS2, A | V | E, "flags"),
    CONST("gray", "only decode/encode grayscale", TQ_CODEC_FLAG_GRAY, V | E | D, "flags"),
    CONST("psnr", "error[?] variables will be set during encoding", TQ_CODEC_FLAG_PSNR, V | E, "flags"),
    CONST("ildct", "use interlaced DCT", TQ_CODEC_FLAG_INTERLACED_DCT, V | E, "flags"),
    CONST("low_delay", "force low delay", TQ_CODEC_FLAG_LOW_DELAY, V | D | E, "flags"),
    CONST("global_header", "place global headers in extradata instead of every keyframe",
          TQ_CODEC_FLAG_GLOBAL_HEADER, V | A | E, "flags"),
    CONST("bitexact", "use only bitexact functions (except (I)DCT)", TQ_CODEC_FLAG_BITEXACT, A | V | S | D | E,
          "flags"),
    CONST("aic", "H.263 advanced intra coding / MPEG-4 AC prediction", TQ_CODEC_FLAG_AC_PRED, V | E, "flags"),
    CONST("ilme", "interlaced motion estimation", TQ_CODEC_FLAG_INTERLACED_ME, V | E, "flags"),
    CONST("cgop", "closed GOP", (int)TQ_CODEC_FLAG_CLOSED_GOP, V | E, "flags"),
    CONST("output_corrupt", "output even potentially corrupted frames", TQ_CODEC_FLAG_OUTPUT_CORRUPT, V | D,
          "flags"),
    {"flags2", nullptr, OFF(flags2), TQ_OPT_TYPE_FLAGS, {.i64 = 0}, (double)INT_MIN, (double)UINT_MAX,
     V | A | S | E | D, "flags2"},
    CONST("fast", "allow non-spec-compliant speedup tricks", TQ_CODEC_FLAG2_FAST, V | E, "flags2"),
    CONST("noout", "skip bitstream encoding", TQ_CODEC_FLAG2_NO_OUTPUT, V | E, "flags2"),
    CONST("ignorecrop", "ignore cropping information from sps", TQ_CODEC_FLAG2_IGNORE_CROP, V | D, "flags2"),
    CONST("local_header", "place global headers at every keyframe instead of in extradata",
          TQ_CODEC_FLAG2_LOCAL_HEADER, V | E, "flags2"),
    CONST("chunks", "Frame data might be split into multiple chunks", TQ_CODEC_FLAG2_CHUNKS, V | D, "flags2"),
    CONST("fixed_frame_size", "feed the encoder frames of exactly its frame size", TQ_CODEC_FLAG2_FIXED_FRAME_SIZE,
          A | E, "flags2"),
    CONST("showall", "Show all frames before the first keyframe", TQ_CODEC_FLAG2_SHOW_ALL, V | D, "flags2"),
    CONST("export_mvs", "export motion vectors through frame side data", TQ_CODEC_FLAG2_EXPORT_MVS, V | D,
          "flags2"),
    CONST("skip_manual", "do not skip samples and export skip information as frame side data",
          TQ_CODEC_FLAG2_SKIP_MANUAL, A | D, "flags2"),
    CONST("ass_ro_flush_noop", "do not reset ASS ReadOrder field on flush", TQ_CODEC_FLAG2_RO_FLUSH_NOOP, S | D,
          "flags2"),
    {"g", "set the group of picture (GOP) size", OFF(gop_size), TQ_OPT_TYPE_INT, {.i64 = 12}, (double)INT_MIN,
     (double)INT_MAX, V | E, nullptr},
    {"ar", "set audio sampling rate (in Hz)", OFF(sample_rate), TQ_OPT_TYPE_INT, {.i64 = 0}, 0, (double)INT_MAX,
     A | D | E, nullptr},
    {"ch_layout", "set channel layout", OFF(ch_layout), TQ_OPT_TYPE_CHLAYOUT, {.str = nullptr}, 0, 0, A | E | D,
     nullptr},
    {"frame_size", nullptr, OFF(frame_size), TQ_OPT_TYPE_INT, {.i64 = 0}, 0, (double)INT_MAX, A | E, nullptr},
    {"qmin", "minimum video quantizer scale (VBR)", OFF(qmin), TQ_OPT_TYPE_INT, {.i64 = 2}, -1, 69, V | E, nullptr},
    {"qmax", "maximum video quantizer scale (VBR)", OFF(qmax), TQ_OPT_TYPE_INT, {.i64 = 31}, -1, 1024, V | E,
     nullptr},
    {"qdiff", "maximum difference between the quantizer scales (VBR)", OFF(max_qdiff), TQ_OPT_TYPE_INT,
     {.i64 = 3}, (double)INT_MIN, (double)INT_MAX, V | E, nullptr},
    {"bf", "set maximum number of B-frames between non-B-frames", OFF(max_b_frames), TQ_OPT_TYPE_INT, {.i64 = 0},
     -1, 16, V | E, nullptr},
    {"maxrate", "maximum bitrate (in bits/s)", OFF(rc_max_rate), TQ_OPT_TYPE_INT64, {.i64 = 0}, 0,
     (double)INT64_MAX, V | A | E, nullptr},
    {"minrate", "minimum bitrate (in bits/s)", OFF(rc_min_rate), TQ_OPT_TYPE_INT64, {.i64 = 0}, (double)INT64_MIN,
     (double)INT64_MAX, V | A | E, nullptr},
    {"bufsize", "set ratecontrol buffer size (in bits)", OFF(rc_buffer_size), TQ_OPT_TYPE_INT, {.i64 = 0},
     (double)INT_MIN, (double)INT_MAX, A | V | E, nullptr},
    {"global_quality", nullptr, OFF(global_quality), TQ_OPT_TYPE_INT, {.i64 = 0}, (double)INT_MIN, (double)INT_MAX,
     V | A | E, nullptr},
    {"compression_level", nullptr, OFF(compression_level), TQ_OPT_TYPE_INT, {.i64 = -1}, (double)INT_MIN,
     (double)INT_MAX, V | A | E, nullptr},
    {"profile", nullptr, OFF(profile), TQ_OPT_TYPE_INT, {.i64 = TQ_PROFILE_UNKNOWN}, (double)INT_MIN,
     (double)INT_MAX, V | A | E | D, "profile"},
    CONST("unknown", nullptr, TQ_PROFILE_UNKNOWN, V | A | E, "profile"),
    {"level", "encoding level", OFF(level), TQ_OPT_TYPE_INT, {.i64 = TQ_LEVEL_UNKNOWN}, (double)INT_MIN,
     (double)INT_MAX, V | A | E, "level"},
    CONST("unknown", nullptr, TQ_LEVEL_UNKNOWN, V | A | E, "level"),
    {"lowres", "decode at 1= 1/2, 2=1/4, 3=1/8 resolutions", OFF(lowres), TQ_OPT_TYPE_INT, {.i64 = 0}, 0,
     (double)INT_MAX, V | A | D, nullptr},
    {"strict", "how strictly to follow the standards", OFF(strict_std_compliance), TQ_OPT_TYPE_INT, {.i64 = 0},
     (double)INT_MIN, (double)INT_MAX, A | V | S | D | E, "strict"},
    CONST("very", "strictly conform to a older more strict version of the spec or reference software", 2,
          A | V | S | D | E, "strict"),
    CONST("strict", "strictly conform to all the things in the spec no matter what the consequences", 1,
          A | V | S | D | E, "strict"),
    CONST("normal", nullptr, 0, A | V | S | D | E, "strict"),
    CONST("unofficial", "allow unofficial extensions", -1, A | V | S | D | E, "strict"),
    CONST("experimental", "allow non-standardized experimental things", -2, A | V | S | D | E, "strict"),
    {"threads", "set the number of threads", OFF(thread_count), TQ_OPT_TYPE_INT, {.i64 = 1}, 0, (double)INT_MAX,
     V | A | E | D, "threads"},
    CONST("auto", "autodetect a suitable number of threads to use", 0, V | E | D, "threads"),
    {"thread_type", "select multithreading type", OFF(thread_type), TQ_OPT_TYPE_FLAGS,
     {.i64 = TQ_THREAD_SLICE | TQ_THREAD_FRAME}, 0, (double)INT_MAX, V | A | E | D, "thread_type"},
    CONST("slice", nullptr, TQ_THREAD_SLICE, V | E | D, "thread_type"),
    CONST("frame", nullptr, TQ_THREAD_FRAME, V | E | D, "thread_type"),
    {"pixel_format", "set pixel format", OFF(pix_fmt), TQ_OPT_TYPE_PIXEL_FMT, {.i64 = -1}, -1, (double)INT_MAX, 0,
     nullptr},
    {"sample_fmt", "set sample format", OFF(sample_fmt), TQ_OPT_TYPE_SAMPLE_FMT, {.i64 = -1}, -1, (double)INT_MAX,
     0, nullptr},
    {"video_size", "set video size", OFF(width), TQ_OPT_TYPE_IMAGE_SIZE, {.str = nullptr}, 0, INT_MAX, 0, nullptr},
    {"bits_per_raw_sample", nullptr, OFF(bits_per_raw_sample), TQ_OPT_TYPE_INT, {.i64 = 0}, 0, (double)INT_MAX, 0,
     nullptr},
    {"color_primaries", "color primaries", OFF(color_primaries), TQ_OPT_TYPE_INT, {.i64 = TQCOL_PRI_UNSPECIFIED},
     1, (double)INT_MAX, V | E | D, nullptr},
    {"color_trc", "color transfer characteristics", OFF(color_trc), TQ_OPT_TYPE_INT,
     {.i64 = TQCOL_TRC_UNSPECIFIED}, 1, (double)INT_MAX, V | E | D, nullptr},
    {"colorspace", "color space", OFF(colorspace), TQ_OPT_TYPE_INT, {.i64 = TQCOL_SPC_UNSPECIFIED}, 0,
     (double)INT_MAX, V | E | D, nullptr},
    {"color_range", "color range", OFF(color_range), TQ_OPT_TYPE_INT, {.i64 = TQCOL_RANGE_UNSPECIFIED}, 0,
     (double)INT_MAX, V | E | D, "color_range_type"},
    CONST("unknown", "Unspecified", TQCOL_RANGE_UNSPECIFIED, V | E | D, "color_range_type"),
    CONST("tv", "MPEG (219*2^(n-8))", TQCOL_RANGE_MPEG, V | E | D, "color_range_type"),
    CONST("pc", "JPEG (2^n-1)", TQCOL_RANGE_JPEG, V | E | D, "color_range_type"),
    CONST("mpeg", "MPEG (219*2^(n-8))", TQCOL_RANGE_MPEG, V | E | D, "color_range_type"),
    CONST("jpeg", "JPEG (2^n-1)", TQCOL_RANGE_JPEG, V | E | D, "color_range_type"),
    {"chroma_sample_location", "chroma sample location", OFF(chroma_sample_location), TQ_OPT_TYPE_INT,
     {.i64 = TQCHROMA_LOC_UNSPECIFIED}, 0, (double)INT_MAX, V | E | D, nullptr},
    {"extra_hw_frames", "Number of extra hardware frames to allocate for the user", OFF(extra_hw_frames),
     TQ_OPT_TYPE_INT, {.i64 = -1}, -1, (double)INT_MAX, V | D, nullptr},
    {"apply_cropping", nullptr, OFF(apply_cropping), TQ_OPT_TYPE_BOOL, {.i64 = 1}, 0, 1, V | D, nullptr},
    {"side_data_prefer_packet", "Comma-separated list of side data types for which user-supplied (container) data "
     "is preferred over coded bytestream", OFF(side_data_prefer_packet), TQ_OPT_TYPE_INT | TQ_OPT_TYPE_FLAG_ARRAY,
     {.arr = &prefer_packet_def}, -1, (double)INT_MAX, A | V | D, "side_data_pkt"},
    CONST("replaygain", nullptr, TQ_FRAME_DATA_REPLAYGAIN, A | D, "side_data_pkt"),
    CONST("displaymatrix", nullptr, TQ_FRAME_DATA_DISPLAYMATRIX, A | V | D, "side_data_pkt"),
    CONST("spherical", nullptr, TQ_FRAME_DATA_SPHERICAL, A | V | D, "side_data_pkt"),
    CONST("stereo3d", nullptr, TQ_FRAME_DATA_STEREO3D, A | V | D, "side_data_pkt"),
    CONST("audio_service_type", nullptr, TQ_FRAME_DATA_AUDIO_SERVICE_TYPE, A | D, "side_data_pkt"),
    CONST("mastering_display_metadata", nullptr, TQ_FRAME_DATA_MASTERING_DISPLAY_METADATA, A | V | D,
          "side_data_pkt"),
    CONST("content_light_level", nullptr, TQ_FRAME_DATA_CONTENT_LIGHT_LEVEL, A | V | D, "side_data_pkt"),
    CONST("icc_profile", nullptr, TQ_FRAME_DATA_ICC_PROFILE, A | V | D, "side_data_pkt"),
    {"stats", "file name for the encoder's pass statistics", OFF(stats_file), TQ_OPT_TYPE_STRING,
     {.str = nullptr}, 0, 0, V | A | E, nullptr},
    {"gop_timecode", "MPEG GOP timecode in hh:mm:ss[:;.]ff format", OFF(gop_timecode), TQ_OPT_TYPE_STRING,
     {.str = nullptr}, 0, 0, V | E, nullptr},
    {},
};

static const char *codec_context_item_name(void *ptr)
{
    TQCodecContext *avctx = (TQCodecContext *)ptr;
    if (avctx->codec)
        return avctx->codec->name;
    return "NULL";
}

// The private object is the only child, and exists only while the codec has a class.
static void *codec_child_next(void *obj, void *prev)
{
    TQCodecContext *s = (TQCodecContext *)obj;
    if (!prev && s->codec && s->codec->priv_class && s->priv_data)
        return s->priv_data;
    return nullptr;
}

static const TQClass *codec_child_class_iterate(void **iter)
{
    const TQCodec *c;
    while ((c = tq_codec_iterate(iter)))
        if (c->priv_class)
            return c->priv_class;
    return nullptr;
}

static TQClassCategory codec_get_category(void *ptr)
{
    TQCodecContext *avctx = (TQCodecContext *)ptr;
    if (avctx->codec && tq_codec_is_decoder(avctx->codec))
        return TQ_CLASS_CATEGORY_DECODER;
    return TQ_CLASS_CATEGORY_ENCODER;
}

static const TQClass codec_context_class = {
    "TQCodecContext", codec_context_item_name, codec_options, (int)TQUTIL_VERSION_INT,
    (int)offsetof(TQCodecContext, log_level_offset), 0, TQ_CLASS_CATEGORY_ENCODER, codec_get_category,
    codec_child_next, codec_child_class_iterate,
};

const TQClass *tqcodec_get_class(void)
{
    return &codec_context_class;
}
