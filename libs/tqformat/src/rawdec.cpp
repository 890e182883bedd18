// Headerless inputs: raw video (size, pixel format and rate from options) and raw PCM
// (sample rate and channel layout from options).
#include <climits>
#include <cstddef>

#include "formats.h"
#include "internal.h"
#include "tqutil/error.h"
#include "tqutil/imgutils.h"
#include "tqutil/opt.h"
#include "tqutil/pixdesc.h"
#include "tqutil/samplefmt.h"

namespace {

constexpr int D = TQ_OPT_FLAG_DECODING_PARAM;

// Private state behind s->priv_data. The fields above frame_size come from the options; frame_size
// is worked out in rawvideo_read_header, and the packet and seek functions depend on it being
// positive.
struct RawVideoContext {
    const TQClass *tq_class;
    int width, height;  // "video_size"
    int pix_fmt;        // "pixel_format"
    TQRational framerate;
    int frame_size;
};

#define RV(x) (int)offsetof(RawVideoContext, x)
// Each entry writes to its byte offset in RawVideoContext. "video_size" names only the offset of
// width, so the option fills height through the same entry and the two ints must stay adjacent. It
// has no default, which makes the header fail unless the user gives a size; the other two fall
// back to yuv420p and 25 fps.
const TQOption rawvideo_options[] = {
    {"video_size", "frame size", RV(width), TQ_OPT_TYPE_IMAGE_SIZE, {.str = nullptr}, 0, INT_MAX, D, nullptr},
    {"pixel_format", "pixel format", RV(pix_fmt), TQ_OPT_TYPE_PIXEL_FMT, {.i64 = TQ_PIX_FMT_YUV420P}, -1, INT_MAX, D,
     nullptr},
    {"framerate", "frame rate", RV(framerate), TQ_OPT_TYPE_VIDEO_RATE, {.str = "25"}, 0, INT_MAX, D, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef RV

const TQClass rawvideo_class = {
    "rawvideo demuxer", nullptr, rawvideo_options, 0, 0, 0, TQ_CLASS_CATEGORY_DEMUXER, nullptr, nullptr, nullptr,
};

// Checks the options, then creates the single stream. Nothing is read from the input: the geometry
// comes from the options and the length from the byte size of the input.
int rawvideo_read_header(TQFormatContext *s)
{
    RawVideoContext *rv = static_cast<RawVideoContext *>(s->priv_data);
    if (rv->width <= 0 || rv->height <= 0 || tq_image_check_size(rv->width, rv->height) < 0) {
        tq_log(s, LOG_LEVEL_ERROR, "A valid video_size is needed to read raw video\n");
        return TQERROR(EINVAL);
    }
    // The null test must come before the flags test, which dereferences the descriptor. Hardware
    // formats are refused because their frames are not plain pixel bytes that a file could hold.
    if (rv->pix_fmt < 0 || !tq_pix_fmt_desc_get(rv->pix_fmt) ||
        (tq_pix_fmt_desc_get(rv->pix_fmt)->flags & TQ_PIX_FMT_FLAG_HWACCEL)) {
        tq_log(s, LOG_LEVEL_ERROR, "A software pixel_format is needed to read raw video\n");
        return TQERROR(EINVAL);
    }
    if (rv->framerate.num <= 0 || rv->framerate.den <= 0)
        return TQERROR(EINVAL);
    // Alignment 1 means rows are packed without padding, so 320x240 yuv420p gives 320 * 240 * 3 /
    // 2 = 115200 bytes.
    rv->frame_size = tq_image_get_buffer_size(rv->pix_fmt, rv->width, rv->height, 1);
    if (rv->frame_size <= 0)
        return TQERROR(EINVAL);
    TQStream *st = tqformat_new_stream(s, nullptr);
    if (!st)
        return TQERROR(ENOMEM);
    TQCodecParameters *par = st->codecpar;
    par->codec_type = TQMEDIA_TYPE_VIDEO;
    par->codec_id = TQ_CODEC_ID_RAWVIDEO;
    par->width = rv->width;
    par->height = rv->height;
    par->format = rv->pix_fmt;
    par->framerate = rv->framerate;
    // The cast makes the product 64-bit. At 1920x1080 yuv420p and 60000/1001 fps, 3110400 * 8 *
    // 60000 is about 1.5e12, far beyond an int. Multiplying before dividing keeps the precision.
    par->bit_rate = (int64_t)rv->frame_size * 8 * rv->framerate.num / rv->framerate.den;
    // The time base is the inverse of the frame rate, so one tick is one frame: 30000/1001 fps
    // gives 1001/30000 s. Timestamps below are therefore plain frame numbers.
    tqformat_set_pts_info(st, 64, (unsigned)rv->framerate.den, (unsigned)rv->framerate.num);
    st->avg_frame_rate = st->r_frame_rate = rv->framerate;
    st->start_time = 0;
    int64_t size = tqio_size(s->pb);
    // Without a known size, duration and frame count stay unset. The division rounds down, which
    // agrees with rawvideo_read_packet dropping a partial last frame.
    if (size > 0)
        st->duration = st->nb_frames = size / rv->frame_size;
    return 0;
}

int rawvideo_read_packet(TQFormatContext *s, TQPacket *pkt)
{
    RawVideoContext *rv = static_cast<RawVideoContext *>(s->priv_data);
    // Taken before the read moves the position, since the timestamp is derived from where the
    // frame starts.
    int64_t pos = tqio_tell(s->pb);
    int n = tqformat_read_payload(s->pb, pkt, rv->frame_size);
    if (n < 0)
        return n;
    // The packet already holds the short data, so it is released before end of file is reported.
    if (n < rv->frame_size) {
        tq_packet_unref(pkt);
        return ERRTAG_EOF;  // a partial frame at the end holds no picture
    }
    pkt->stream_index = 0;
    // With 115200-byte frames, offset 230400 gives timestamp 2. Deriving it from the position, not
    // from a counter, keeps it right after a seek.
    pkt->pts = pkt->dts = pos / rv->frame_size;
    pkt->duration = 1;
    // No frame depends on another, so each one is a valid place to start decoding.
    pkt->flags |= TQ_PKT_FLAG_KEY;
    return 0;
}

// Constant-size frames need no index: a timestamp times frame_size is a byte offset. The stream
// duration doubles as the frame count, with -1 passed when the header could not determine it.
int rawvideo_read_seek(TQFormatContext *s, int stream_index, int64_t min_ts, int64_t ts, int64_t max_ts, int flags)
{
    RawVideoContext *rv = static_cast<RawVideoContext *>(s->priv_data);
    TQStream *st = s->streams[0];
    return fixed_frame_seek(s, stream_index, min_ts, ts, max_ts, flags, 0, rv->frame_size,
                            st->duration != NO_TIMESTAMP ? st->duration : -1);
}

struct PcmContext {
    const TQClass *tq_class;
    int sample_rate;
    TQChannelLayout ch_layout;
};

#define PCM(x) (int)offsetof(PcmContext, x)
// The minimum of 1 for the sample rate matters because the rate becomes the denominator of the
// time base in pcm_read_header.
const TQOption pcm_options[] = {
    {"sample_rate", "sample rate", PCM(sample_rate), TQ_OPT_TYPE_INT, {.i64 = 44100}, 1, INT_MAX, D, nullptr},
    {"ch_layout", "channel layout", PCM(ch_layout), TQ_OPT_TYPE_CHLAYOUT, {.str = "mono"}, 0, 0, D, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef PCM

const TQClass pcm_class = {
    "pcm demuxer", nullptr, pcm_options, 0, 0, 0, TQ_CLASS_CATEGORY_DEMUXER, nullptr, nullptr, nullptr,
};

// Gives the format samples have after decoding, not their stored width. A-law and mu-law bytes
// expand to 16 bits, and 24-bit samples widen to 32 bits; a codec not listed gives
// TQ_SAMPLE_FMT_NONE.
int pcm_sample_format(TQCodecID id)
{
    switch (id) {
    case TQ_CODEC_ID_PCM_U8: return TQ_SAMPLE_FMT_U8;
    case TQ_CODEC_ID_PCM_S16LE:
    case TQ_CODEC_ID_PCM_S16BE:
    case TQ_CODEC_ID_PCM_ALAW:
    case TQ_CODEC_ID_PCM_MULAW: return TQ_SAMPLE_FMT_S16;
    case TQ_CODEC_ID_PCM_S24LE:
    case TQ_CODEC_ID_PCM_S32LE: return TQ_SAMPLE_FMT_S32;
    case TQ_CODEC_ID_PCM_F32LE: return TQ_SAMPLE_FMT_FLT;
    case TQ_CODEC_ID_PCM_F64LE: return TQ_SAMPLE_FMT_DBL;
    default: return TQ_SAMPLE_FMT_NONE;
    }
}

int pcm_read_header(TQFormatContext *s)
{
    PcmContext *pc = static_cast<PcmContext *>(s->priv_data);
    // The channel count multiplies into block_align and later divides the file size, so zero must
    // not get through.
    if (pc->ch_layout.nb_channels <= 0 || pc->ch_layout.nb_channels > 1024 || !tq_channel_layout_check(&pc->ch_layout)) {
        tq_log(s, LOG_LEVEL_ERROR, "Invalid channel layout for raw PCM\n");
        return TQERROR(EINVAL);
    }
    TQStream *st = tqformat_new_stream(s, nullptr);
    if (!st)
        return TQERROR(ENOMEM);
    TQCodecParameters *par = st->codecpar;
    par->codec_type = TQMEDIA_TYPE_AUDIO;
    // The codec comes from the table entry of the chosen demuxer, which lets one header function
    // serve all the PCM formats.
    par->codec_id = s->iformat->raw_codec_id;
    par->sample_rate = pc->sample_rate;
    par->format = pcm_sample_format(par->codec_id);
    if (tq_channel_layout_copy(&par->ch_layout, &pc->ch_layout) < 0)
        return TQERROR(ENOMEM);
    int bits = tq_get_exact_bits_per_sample(par->codec_id);
    par->bits_per_coded_sample = bits;
    // Bytes for one sample of every channel: 24-bit stereo gives 24 / 8 * 2 = 6. At 48000 Hz the
    // bit rate is then 48000 * 6 * 8 = 2304000.
    par->block_align = bits / 8 * par->ch_layout.nb_channels;
    par->bit_rate = (int64_t)par->sample_rate * par->block_align * 8;
    // One tick is one sample per channel, so the duration below is the file size divided by
    // block_align; 600 bytes of 24-bit stereo last 100 ticks.
    tqformat_set_pts_info(st, 64, 1, par->sample_rate);
    st->start_time = 0;
    int64_t size = tqio_size(s->pb);
    if (size > 0)
        st->duration = size / par->block_align;
    return 0;
}

int pcm_raw_read_packet(TQFormatContext *s, TQPacket *pkt) { return pcm_read_packet(s, pkt, -1); }

// The samples span the whole input, so the range runs from byte 0 to the file size, or to -1 when
// the size is unknown.
int pcm_raw_read_seek(TQFormatContext *s, int stream_index, int64_t min_ts, int64_t ts, int64_t max_ts, int flags)
{
    int64_t size = tqio_size(s->pb);
    return pcm_read_seek(s, stream_index, min_ts, ts, max_ts, flags, 0, size > 0 ? size : -1);
}

} // namespace

// The probe slot is null: raw pixels carry no signature, so content cannot select this demuxer.
// The extern keyword gives the const object external linkage, which C++ would otherwise deny it.
extern const TQInputFormat tq_rawvideo_demuxer = {
    "rawvideo", "raw video", TQFMT_GENERIC_INDEX, "yuv,cif,qcif,rgb", nullptr, &rawvideo_class, nullptr,
    TQ_CODEC_ID_RAWVIDEO, sizeof(RawVideoContext), nullptr, rawvideo_read_header, rawvideo_read_packet, nullptr,
    rawvideo_read_seek, nullptr, nullptr,
};

// The entries differ only in names, extension and codec id. The id lands in the raw_codec_id slot
// that pcm_read_header reads back, so a new format also needs a case in pcm_sample_format.
#define PCM_DEMUXER(sym, name, long_name, ext, id)                                                                 \
    extern const TQInputFormat sym = {                                                                            \
        name, long_name, TQFMT_GENERIC_INDEX, ext, nullptr, &pcm_class, nullptr, id, sizeof(PcmContext), nullptr, \
        pcm_read_header, pcm_raw_read_packet, nullptr, pcm_raw_read_seek, nullptr, nullptr,                       \
    };

PCM_DEMUXER(tq_pcm_s16le_demuxer, "s16le", "PCM signed 16-bit little-endian", "sw", TQ_CODEC_ID_PCM_S16LE)
PCM_DEMUXER(tq_pcm_s16be_demuxer, "s16be", "PCM signed 16-bit big-endian", nullptr, TQ_CODEC_ID_PCM_S16BE)
PCM_DEMUXER(tq_pcm_s24le_demuxer, "s24le", "PCM signed 24-bit little-endian", nullptr, TQ_CODEC_ID_PCM_S24LE)
PCM_DEMUXER(tq_pcm_s32le_demuxer, "s32le", "PCM signed 32-bit little-endian", nullptr, TQ_CODEC_ID_PCM_S32LE)
PCM_DEMUXER(tq_pcm_f32le_demuxer, "f32le", "PCM 32-bit floating-point little-endian", nullptr, TQ_CODEC_ID_PCM_F32LE)
PCM_DEMUXER(tq_pcm_f64le_demuxer, "f64le", "PCM 64-bit floating-point little-endian", nullptr, TQ_CODEC_ID_PCM_F64LE)
PCM_DEMUXER(tq_pcm_u8_demuxer, "u8", "PCM unsigned 8-bit", "ub", TQ_CODEC_ID_PCM_U8)
PCM_DEMUXER(tq_pcm_alaw_demuxer, "alaw", "PCM A-law", "al", TQ_CODEC_ID_PCM_ALAW)
PCM_DEMUXER(tq_pcm_mulaw_demuxer, "mulaw", "PCM mu-law", "ul", TQ_CODEC_ID_PCM_MULAW)
