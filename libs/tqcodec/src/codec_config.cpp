// Stream facts from configuration records and frame headers: H.264 and HEVC parameter
// sets (in avcC/hvcC or start-code form), AV1 sequence headers (av1C or OBUs), the VP9
// frame header, the JPEG frame header and the AAC AudioSpecificConfig.
#include "tqcodec/codec_config.h"

#include <vector>

#include "av1_seq.h"
#include "bitreader.h"
#include "codec_config_internal.h"
#include "h264_field_order.h"
#include "h264_ps.h"
#include "hevc_ps.h"
#include "tqcodec/codec_par.h"
#include "tqcodec/nal.h"
#include "tqcodec/parser.h"
#include "tqcodec/tqcodec.h"
#include "tqutil/error.h"
#include "tqutil/mem.h"
#include "tqutil/pixdesc.h"

namespace {

constexpr int kMaxUnits = 64;

// ---- H.264 and HEVC ----

using SpsReader = bool (*)(const TQNalUnit &u, TQCodecStreamConfig *cfg);

bool read_h264_sps(const TQNalUnit &u, TQCodecStreamConfig *cfg)
{
    H264Sps sps;
    if (u.size < 1 || (u.data[0] & 0x1f) != 7 || !h264_parse_sps(u.data, u.size, &sps))
        return false;
    config_from_h264_sps(sps, cfg);
    return true;
}

bool read_hevc_sps(const TQNalUnit &u, TQCodecStreamConfig *cfg)
{
    HevcSps sps;
    if (u.size < 2 || ((u.data[0] >> 1) & 0x3f) != 33 || !hevc_parse_sps(u.data, u.size, &sps))
        return false;
    config_from_hevc_sps(sps, cfg);
    return true;
}

// The first sequence parameter set among units that reads.
int read_units(const uint8_t *data, int size, int length_size, SpsReader read, TQCodecStreamConfig *cfg)
{
    std::vector<TQNalUnit> units(kMaxUnits);
    int n = length_size ? tqcodec_nal_split_lengths(data, size, length_size, units.data(), kMaxUnits)
                        : tqcodec_nal_split_annexb(data, size, units.data(), kMaxUnits);
    if (n < 0)
        return ERRTAG_INVALID_DATA;
    for (int i = 0; i < n && i < kMaxUnits; i++)
        if (read(units[i], cfg))
            return 0;
    return TQERROR(EAGAIN);
}

using RecordToAnnexb = int (*)(const uint8_t *rec, int size, uint8_t **out, int *out_size, int *length_size);

// The first SPS of an avcC or hvcC record that reads, and the record's length field size.
int read_record_sets(const uint8_t *data, int size, RecordToAnnexb convert, SpsReader read,
                     TQCodecStreamConfig *cfg)
{
    uint8_t *sets = nullptr;
    int sets_size = 0, length_size = 0;
    int ret = convert(data, size, &sets, &sets_size, &length_size);
    if (ret < 0)
        return ret;
    ret = read_units(sets, sets_size, 0, read, cfg);
    tq_free(sets);
    cfg->nal_length_size = length_size;
    return ret;
}

int h264_from_extradata(const uint8_t *data, int size, TQCodecStreamConfig *cfg)
{
    if (data[0] != 1)
        return tqcodec_nal_is_annexb(data, size) ? read_units(data, size, 0, read_h264_sps, cfg)
                                                 : ERRTAG_INVALID_DATA;
    int ret = read_record_sets(data, size, tqcodec_h264_avcc_to_annexb, read_h264_sps, cfg);
    if (ret == TQERROR(EAGAIN)) {
        // No SPS that reads: the record's own copy of profile and level still stands.
        H264Sps head{};
        head.profile_idc = data[1];
        head.constraint_flags = data[2];
        cfg->profile = h264_profile(head);
        cfg->level = data[3];
        ret = 0;
    }
    return ret;
}

// In-band parameter sets, and the field order of the picture when the SPS (of this packet
// or of the record read before) allows fields.
int h264_from_frame(const uint8_t *data, int size, TQCodecStreamConfig *cfg)
{
    int ret = read_units(data, size, cfg->nal_length_size, read_h264_sps, cfg);
    if (ret == ERRTAG_INVALID_DATA)
        return ret;
    int order = h264_field_order(cfg->h264_fields, data, size, cfg->nal_length_size);
    if (order == TQ_FIELD_UNKNOWN)
        return ret;
    cfg->field_order = order;
    return 0;
}

int hevc_from_extradata(const uint8_t *data, int size, TQCodecStreamConfig *cfg)
{
    if (tqcodec_nal_is_annexb(data, size))
        return read_units(data, size, 0, read_hevc_sps, cfg);
    int ret = read_record_sets(data, size, tqcodec_hevc_hvcc_to_annexb, read_hevc_sps, cfg);
    if (ret == TQERROR(EAGAIN)) {
        cfg->profile = data[1] & 0x1f;
        cfg->level = data[12];
        ret = 0;
    }
    return ret;
}

// ---- AV1 ----

void config_from_av1(const Av1SeqFields &f, TQCodecStreamConfig *cfg)
{
    cfg->profile = (int)f.profile;
    cfg->level = (int)f.level;
    cfg->video_delay = 0;  // frames are stored in presentation order
    cfg->bit_depth = f.twelve_bit ? 12 : f.high_bitdepth ? 10 : 8;
    cfg->chroma_format = f.mono ? 0 : f.sub_x && f.sub_y ? 1 : f.sub_x ? 2 : 3;
    cfg->format = planar_yuv_format(cfg->chroma_format, cfg->bit_depth);
}

// The colour configuration of a sequence header: H.273 code points, and the chroma
// sample position (vertical: left; colocated: top left).
void av1_colour_config(const Av1SeqFields &f, TQCodecStreamConfig *cfg)
{
    cfg->color_primaries = (int)f.primaries;
    cfg->color_trc = (int)f.transfer;
    cfg->color_space = (int)f.matrix;
    cfg->color_range = f.full_range ? TQCOL_RANGE_JPEG : TQCOL_RANGE_MPEG;
    cfg->chroma_location = f.chroma_pos == 1   ? TQCHROMA_LOC_LEFT
                           : f.chroma_pos == 2 ? TQCHROMA_LOC_TOPLEFT
                                               : TQCHROMA_LOC_UNSPECIFIED;
}

void copy_picture_config(const TQCodecStreamConfig &from, TQCodecStreamConfig *to)
{
    to->color_range = from.color_range;
    to->color_primaries = from.color_primaries;
    to->color_trc = from.color_trc;
    to->color_space = from.color_space;
    to->chroma_location = from.chroma_location;
    to->sample_aspect_ratio = from.sample_aspect_ratio;
    to->field_order = from.field_order;
}

int av1_from_obus(const uint8_t *data, int size, TQCodecStreamConfig *cfg)
{
    int pos = 0, type = 0, len = 0, r;
    const uint8_t *payload = nullptr;
    while ((r = av1_next_obu(data, size, &pos, &type, &payload, &len)) > 0) {
        Av1SeqFields f;
        if (type != 1)
            continue;
        if (!av1_read_sequence_header(payload, (size_t)len, &f))
            return ERRTAG_INVALID_DATA;
        config_from_av1(f, cfg);
        cfg->width = (int)f.max_width;
        cfg->height = (int)f.max_height;
        av1_colour_config(f, cfg);
        return 0;
    }
    return r < 0 ? ERRTAG_INVALID_DATA : TQERROR(EAGAIN);
}

int av1_from_extradata(const uint8_t *data, int size, TQCodecStreamConfig *cfg)
{
    if (!(data[0] & 0x80))
        return av1_from_obus(data, size, cfg);  // a bare sequence header OBU
    if (data[0] != 0x81 || size < 4)
        return ERRTAG_INVALID_DATA;
    // The record's header says what the sequence header says; its OBUs add the size.
    Av1SeqFields f{};
    f.profile = data[1] >> 5;
    f.level = data[1] & 31;
    f.high_bitdepth = data[2] >> 6 & 1;
    f.twelve_bit = data[2] >> 5 & 1;
    f.mono = data[2] >> 4 & 1;
    f.sub_x = data[2] >> 3 & 1;
    f.sub_y = data[2] >> 2 & 1;
    config_from_av1(f, cfg);
    TQCodecStreamConfig obus;
    tqcodec_config_init(&obus);
    if (size > 4 && av1_from_obus(data + 4, size - 4, &obus) == 0) {
        cfg->width = obus.width;
        cfg->height = obus.height;
        copy_picture_config(obus, cfg);
    }
    return 0;
}

// ---- VP9 ----

// The matrix of the frame header's 3-bit colour space.
int vp9_color_space(int space)
{
    static const int spaces[8] = {TQCOL_SPC_UNSPECIFIED, TQCOL_SPC_BT470BG, TQCOL_SPC_BT709, TQCOL_SPC_SMPTE170M,
                                  TQCOL_SPC_SMPTE240M, TQCOL_SPC_BT2020_NCL, TQCOL_SPC_UNSPECIFIED, TQCOL_SPC_RGB};
    return spaces[space & 7];
}

// The uncompressed header of the first frame: the profile, and for key frames the bit
// depth and chroma subsampling.
int vp9_from_frame(const uint8_t *p, int size, TQCodecStreamConfig *cfg)
{
    BitReader b;
    br_init(&b, p, (size_t)size);
    if (br_bits(&b, 2) != 2)
        return ERRTAG_INVALID_DATA;  // frame_marker
    int profile = (int)br_bit(&b);
    profile |= (int)br_bit(&b) << 1;
    if (profile == 3 && br_bit(&b))
        return ERRTAG_INVALID_DATA;  // reserved_zero
    if (b.overrun)
        return ERRTAG_INVALID_DATA;
    cfg->profile = profile;
    cfg->video_delay = 0;
    if (br_bit(&b) || br_bit(&b) || b.overrun)  // show_existing_frame; frame_type 1: inter
        return 0;
    br_skip(&b, 2);  // show_frame, error_resilient_mode
    if (br_bits(&b, 24) != 0x498342)
        return 0;    // no sync code: nothing more to trust
    int depth = 8;
    if (profile >= 2)
        depth = br_bit(&b) ? 12 : 10;
    int chroma = 1;
    bool odd_profile = profile == 1 || profile == 3;
    int space = (int)br_bits(&b, 3);
    bool full_range = true;
    if (space != 7) {  // colour space other than RGB
        full_range = br_bit(&b);
        if (odd_profile) {
            int sx = (int)br_bit(&b), sy = (int)br_bit(&b);
            chroma = sx && sy ? 1 : sx ? 2 : 3;
            br_skip(&b, 1);  // reserved_zero
        }
    } else {
        chroma = 3;
        if (odd_profile)
            br_skip(&b, 1);  // reserved_zero
    }
    int w = (int)br_bits(&b, 16) + 1, h = (int)br_bits(&b, 16) + 1;
    if (b.overrun)
        return 0;
    cfg->bit_depth = depth;
    cfg->chroma_format = chroma;
    cfg->format = planar_yuv_format(chroma, depth);
    cfg->width = w;
    cfg->height = h;
    cfg->color_space = vp9_color_space(space);
    cfg->color_range = full_range ? TQCOL_RANGE_JPEG : TQCOL_RANGE_MPEG;
    return 0;
}

// ---- JPEG ----

// The frame header (SOFn) of the first picture: its coding process is the profile.
int jpeg_from_frame(const uint8_t *p, int size, TQCodecStreamConfig *cfg)
{
    if (size < 2 || p[0] != 0xff || p[1] != 0xd8)
        return ERRTAG_INVALID_DATA;
    for (int pos = 2; pos + 4 <= size;) {
        if (p[pos] != 0xff)
            return ERRTAG_INVALID_DATA;
        uint8_t marker = p[pos + 1];
        if (marker == 0xff) {  // fill byte
            pos++;
            continue;
        }
        if (marker == 0xd9 || marker == 0xda)
            return TQERROR(EAGAIN);  // end of image or scan data before any frame header
        int len = p[pos + 2] << 8 | p[pos + 3];
        if (len < 2 || len > size - pos - 2)
            return ERRTAG_INVALID_DATA;
        bool sof = (marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc) ||
                   marker == 0xf7;
        if (sof) {
            if (len < 8)
                return ERRTAG_INVALID_DATA;
            const uint8_t *h = p + pos + 4;
            cfg->profile = marker;
            cfg->bit_depth = h[0];
            cfg->height = h[1] << 8 | h[2];
            cfg->width = h[3] << 8 | h[4];
            return 0;
        }
        pos += 2 + len;
    }
    return ERRTAG_INVALID_DATA;
}

// ---- AAC ----

int aac_object_type(BitReader *b)
{
    int type = (int)br_bits(b, 5);
    return type == 31 ? 32 + (int)br_bits(b, 6) : type;
}

// AudioSpecificConfig: the object type names the profile; explicit SBR and PS signalling
// (object types 5 and 29) give HE-AAC and HE-AACv2 over the core type that follows.
int aac_from_extradata(const uint8_t *data, int size, TQCodecStreamConfig *cfg)
{
    BitReader b;
    br_init(&b, data, (size_t)size);
    int type = aac_object_type(&b);
    if (br_bits(&b, 4) == 15)  // sampling frequency index: explicit
        br_skip(&b, 24);
    br_skip(&b, 4);  // channel configuration
    if (b.overrun || type == 0)
        return ERRTAG_INVALID_DATA;
    cfg->profile = type - 1;
    return 0;
}

} // namespace

int planar_yuv_format(int chroma_format, int bit_depth)
{
    static const int fmts[3][4] = {
        {TQ_PIX_FMT_GRAY8, TQ_PIX_FMT_YUV420P, TQ_PIX_FMT_YUV422P, TQ_PIX_FMT_YUV444P},
        {TQ_PIX_FMT_NE(GRAY10BE, GRAY10LE), TQ_PIX_FMT_YUV420P10, TQ_PIX_FMT_NE(YUV422P10BE, YUV422P10LE),
         TQ_PIX_FMT_NE(YUV444P10BE, YUV444P10LE)},
        {TQ_PIX_FMT_NE(GRAY12BE, GRAY12LE), TQ_PIX_FMT_NE(YUV420P12BE, YUV420P12LE),
         TQ_PIX_FMT_NE(YUV422P12BE, YUV422P12LE), TQ_PIX_FMT_NE(YUV444P12BE, YUV444P12LE)},
    };
    if (chroma_format < 0 || chroma_format > 3)
        return TQ_PIX_FMT_NONE;
    switch (bit_depth) {
    case 8: return fmts[0][chroma_format];
    case 10: return fmts[1][chroma_format];
    case 12: return fmts[2][chroma_format];
    default: return TQ_PIX_FMT_NONE;
    }
}

void vui_to_config(const VuiFields &v, TQCodecStreamConfig *cfg)
{
    if (v.sar_num > 0 && v.sar_den > 0)
        cfg->sample_aspect_ratio = TQRational{v.sar_num, v.sar_den};
    if (v.full_range >= 0)
        cfg->color_range = v.full_range ? TQCOL_RANGE_JPEG : TQCOL_RANGE_MPEG;
    if (v.primaries >= 0) {
        cfg->color_primaries = v.primaries;
        cfg->color_trc = v.transfer;
        cfg->color_space = v.matrix;
    }
    if (v.chroma_loc >= 0)
        cfg->chroma_location = v.chroma_loc + 1;  // the VUI counts from left = 0
}

void config_from_h264_sps(const H264Sps &sps, TQCodecStreamConfig *cfg)
{
    cfg->profile = h264_profile(sps);
    cfg->level = sps.level_idc;
    // Only a depth the stream states (or its profile implies): the level's buffer size is a
    // guess for parsers that must time packets, not a fact about the stream.
    int depth = h264_reorder_depth(sps);
    cfg->video_delay = sps.max_num_reorder_frames >= 0 || depth == 0 ? depth : -1;
    cfg->width = sps.width;
    cfg->height = sps.height;
    cfg->chroma_format = sps.chroma_format_idc;
    cfg->bit_depth = sps.bit_depth_luma;
    cfg->format = planar_yuv_format(sps.chroma_format_idc, sps.bit_depth_luma);
    vui_to_config(sps.vui, cfg);
    // Frame macroblocks only: no picture of the stream can be interlaced. Otherwise the
    // pictures' timing SEI or slice headers tell.
    cfg->field_order = sps.frame_mbs_only ? TQ_FIELD_PROGRESSIVE : TQ_FIELD_UNKNOWN;
    cfg->h264_fields = TQH264FieldSyntax{};
    if (!sps.frame_mbs_only)
        cfg->h264_fields = TQH264FieldSyntax{sps.log2_max_frame_num, sps.separate_colour_plane,
                                             sps.pic_struct_present, sps.cpb_removal_delay_length,
                                             sps.dpb_output_delay_length};
}

void config_from_hevc_sps(const HevcSps &sps, TQCodecStreamConfig *cfg)
{
    int profile = sps.ptl[0] & 0x1f;
    // A zero general_profile_idc defers to the first compatibility flag set.
    for (int j = 1; !profile && j < 32; j++)
        if (sps.ptl[1 + j / 8] & (0x80 >> (j % 8)))
            profile = j;
    cfg->profile = profile;
    cfg->level = sps.ptl[11];
    cfg->video_delay = sps.max_num_reorder;
    cfg->width = sps.width;
    cfg->height = sps.height;
    cfg->chroma_format = (int)sps.chroma_format_idc;
    cfg->bit_depth = (int)sps.bit_depth_luma;
    cfg->format = planar_yuv_format(cfg->chroma_format, cfg->bit_depth);
    vui_to_config(sps.vui, cfg);
    // general_progressive_source_flag without general_interlaced_source_flag, and frames
    // coded as frames.
    bool progressive = (sps.ptl[5] & 0xc0) == 0x80;
    cfg->field_order = progressive && sps.field_seq != 1 ? TQ_FIELD_PROGRESSIVE : TQ_FIELD_UNKNOWN;
}

void parser_take_config(TQCodecParserContext *s, const TQCodecStreamConfig &cfg)
{
    s->profile = cfg.profile;
    s->level = cfg.level;
    if (cfg.video_delay >= 0)
        s->video_delay = cfg.video_delay;
    if (cfg.width > 0 && cfg.height > 0) {
        s->width = cfg.width;
        s->height = cfg.height;
        s->format = cfg.format;
    }
}

void tqcodec_config_init(TQCodecStreamConfig *cfg)
{
    *cfg = TQCodecStreamConfig{TQ_PROFILE_UNKNOWN, TQ_LEVEL_UNKNOWN, -1, 0, 0, -1, -1, 0, 0,
                               TQCOL_RANGE_UNSPECIFIED, TQCOL_PRI_UNSPECIFIED, TQCOL_TRC_UNSPECIFIED,
                               TQCOL_SPC_UNSPECIFIED, TQCHROMA_LOC_UNSPECIFIED, TQRational{0, 1}, TQ_FIELD_UNKNOWN,
                               TQH264FieldSyntax{}};
}

int tqcodec_config_from_extradata(TQCodecID id, const uint8_t *data, int size, TQCodecStreamConfig *cfg)
{
    if (!cfg || size < 0 || (!data && size))
        return TQERROR(EINVAL);
    tqcodec_config_init(cfg);
    int ret;
    switch (id) {
    case TQ_CODEC_ID_H264: ret = size ? h264_from_extradata(data, size, cfg) : ERRTAG_INVALID_DATA; break;
    case TQ_CODEC_ID_HEVC: ret = size ? hevc_from_extradata(data, size, cfg) : ERRTAG_INVALID_DATA; break;
    case TQ_CODEC_ID_AV1: ret = size ? av1_from_extradata(data, size, cfg) : ERRTAG_INVALID_DATA; break;
    case TQ_CODEC_ID_AAC: ret = size ? aac_from_extradata(data, size, cfg) : ERRTAG_INVALID_DATA; break;
    case TQ_CODEC_ID_THEORA: ret = theora_config_from_headers(data, size, cfg); break;
    default: return TQERROR(ENOSYS);
    }
    if (ret == TQERROR(EAGAIN))
        ret = ERRTAG_INVALID_DATA;  // a record without the header it exists for
    if (ret < 0) {
        int length_size = cfg->nal_length_size;
        tqcodec_config_init(cfg);
        cfg->nal_length_size = length_size;
    }
    return ret;
}

int tqcodec_config_from_frame(TQCodecID id, const uint8_t *data, int size, TQCodecStreamConfig *cfg)
{
    if (!cfg || size < 0 || (!data && size))
        return TQERROR(EINVAL);
    if (!size)
        return TQERROR(EAGAIN);
    // Read into a copy, so that a damaged header leaves cfg as it was.
    TQCodecStreamConfig next = *cfg;
    int ret;
    switch (id) {
    case TQ_CODEC_ID_H264: ret = h264_from_frame(data, size, &next); break;
    case TQ_CODEC_ID_HEVC: ret = read_units(data, size, cfg->nal_length_size, read_hevc_sps, &next); break;
    case TQ_CODEC_ID_AV1: ret = av1_from_obus(data, size, &next); break;
    case TQ_CODEC_ID_VP9: ret = vp9_from_frame(data, size, &next); break;
    case TQ_CODEC_ID_MJPEG: ret = jpeg_from_frame(data, size, &next); break;
    default: return TQERROR(ENOSYS);
    }
    if (ret == 0)
        *cfg = next;
    return ret;
}

// The colour the stream's headers state replaces; what they leave unspecified keeps the
// value the container gave.
static void take_picture_config(const TQCodecStreamConfig *cfg, TQColorRange *range, TQColorPrimaries *pri,
                                TQColorTransferCharacteristic *trc, TQColorSpace *space, TQChromaLocation *loc,
                                TQRational *sar, TQFieldOrder *field_order)
{
    if (cfg->color_range != TQCOL_RANGE_UNSPECIFIED)
        *range = (TQColorRange)cfg->color_range;
    if (cfg->color_primaries != TQCOL_PRI_UNSPECIFIED)
        *pri = (TQColorPrimaries)cfg->color_primaries;
    if (cfg->color_trc != TQCOL_TRC_UNSPECIFIED)
        *trc = (TQColorTransferCharacteristic)cfg->color_trc;
    if (cfg->color_space != TQCOL_SPC_UNSPECIFIED)
        *space = (TQColorSpace)cfg->color_space;
    if (cfg->chroma_location != TQCHROMA_LOC_UNSPECIFIED)
        *loc = (TQChromaLocation)cfg->chroma_location;
    // A container's aspect ratio may override the stream's on purpose (a copy with a new
    // aspect): the headers' ratio only fills one that is missing.
    if (cfg->sample_aspect_ratio.num > 0 && cfg->sample_aspect_ratio.den > 0 && sar->num <= 0)
        *sar = cfg->sample_aspect_ratio;
    // Likewise the field order: a container's also says in which order the fields are
    // stored, which pic_struct does not.
    if (cfg->field_order != TQ_FIELD_UNKNOWN && *field_order == TQ_FIELD_UNKNOWN)
        *field_order = (TQFieldOrder)cfg->field_order;
}

void tqcodec_parameters_fill_from_config(TQCodecParameters *par, const TQCodecStreamConfig *cfg)
{
    if (!par || !cfg)
        return;
    if (par->profile == TQ_PROFILE_UNKNOWN && cfg->profile != TQ_PROFILE_UNKNOWN)
        par->profile = cfg->profile;
    if (par->level == TQ_LEVEL_UNKNOWN && cfg->level != TQ_LEVEL_UNKNOWN)
        par->level = cfg->level;
    if (par->codec_type != TQMEDIA_TYPE_VIDEO)
        return;
    if (cfg->video_delay > par->video_delay)
        par->video_delay = cfg->video_delay;
    if ((par->width <= 0 || par->height <= 0) && cfg->width > 0 && cfg->height > 0) {
        par->width = cfg->width;
        par->height = cfg->height;
    }
    if (par->format < 0 && cfg->format >= 0)
        par->format = cfg->format;
    take_picture_config(cfg, &par->color_range, &par->color_primaries, &par->color_trc, &par->color_space,
                        &par->chroma_location, &par->sample_aspect_ratio, &par->field_order);
}

void tqcodec_context_take_picture_config(TQCodecContext *ctx, const TQCodecStreamConfig *cfg)
{
    if (!ctx || !cfg || ctx->codec_type != TQMEDIA_TYPE_VIDEO)
        return;
    take_picture_config(cfg, &ctx->color_range, &ctx->color_primaries, &ctx->color_trc, &ctx->colorspace,
                        &ctx->chroma_sample_location, &ctx->sample_aspect_ratio, &ctx->field_order);
}

const char *tqcodec_chroma_format_name(int chroma_format)
{
    static const char *const names[] = {"4:0:0", "4:2:0", "4:2:2", "4:4:4"};
    return chroma_format >= 0 && chroma_format <= 3 ? names[chroma_format] : "unknown";
}
