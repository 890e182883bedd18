// YUV4MPEG2 muxer: raw video frames behind a text header.
#include <cstring>

#include "formats.h"
#include "internal.h"
#include "tqutil/error.h"
#include "tqutil/imgutils.h"
#include "yuv4mpeg.h"

namespace {

// Writes raw video as a YUV4MPEG2 stream: one text header line, then each frame as a marker line
// followed by its bytes. Setup accepts a single raw video stream whose pixel format has a colour
// tag, and stores the byte size of one frame in the private context. The header step looks the
// same tag up again, and the packet step compares each packet with the stored size, so setup has
// to succeed first.
struct Y4mMuxContext {
    const TQClass *tq_class;
    int frame_size;
};

const TQCodecID y4m_codecs[] = {TQ_CODEC_ID_RAWVIDEO, TQ_CODEC_ID_NONE};

// The tag for a pixel format; full-range twins ("yuvj") share the 8-bit 4:2:x tags.
const Y4mColorTag *tag_for(int pix_fmt, TQChromaLocation loc, bool *full_range)
{
    *full_range = false;
    switch (pix_fmt) {
    case TQ_PIX_FMT_YUVJ420P: pix_fmt = TQ_PIX_FMT_YUV420P; *full_range = true; break;
    case TQ_PIX_FMT_YUVJ422P: pix_fmt = TQ_PIX_FMT_YUV422P; *full_range = true; break;
    case TQ_PIX_FMT_YUVJ444P: pix_fmt = TQ_PIX_FMT_YUV444P; *full_range = true; break;
    case TQ_PIX_FMT_YUVJ440P: pix_fmt = TQ_PIX_FMT_YUV440P; *full_range = true; break;
    default: break;
    }
    const Y4mColorTag *first = nullptr;
    for (int i = 0; i < y4m_color_tag_count; i++) {
        const Y4mColorTag *t = &y4m_color_tags[i];
        if (t->pix_fmt != pix_fmt)
            continue;
        // The first entry for the format is kept as a fallback, so an unlisted chroma location
        // still yields a tag. Null means the table has no entry for the format at all.
        if (!first)
            first = t;
        if (t->chroma == loc)
            return t;
    }
    return first;
}

int y4m_init(TQFormatContext *s)
{
    int ret = mux_check_single_stream(s, TQMEDIA_TYPE_VIDEO, y4m_codecs);
    if (ret < 0)
        return ret;
    const TQCodecParameters *par = s->streams[0]->codecpar;
    bool full;
    if (!tag_for(par->format, par->chroma_location, &full)) {
        const char *name = tq_get_pix_fmt_name(par->format);
        tq_log(s, LOG_LEVEL_ERROR, "Pixel format %s cannot be stored in YUV4MPEG2\n", name ? name : "none");
        return TQERROR(EINVAL);
    }
    Y4mMuxContext *y4m = static_cast<Y4mMuxContext *>(s->priv_data);
    // Alignment 1 means rows without padding, the layout in which packets must arrive.
    y4m->frame_size = tq_image_get_buffer_size(par->format, par->width, par->height, 1);
    return y4m->frame_size > 0 ? 0 : TQERROR(EINVAL);
}

int y4m_write_header(TQFormatContext *s)
{
    TQStream *st = s->streams[0];
    const TQCodecParameters *par = st->codecpar;
    // The codec's frame rate wins, then the stream's average, then the inverse time base: 1/25
    // becomes F25:1.
    TQRational rate = par->framerate.num > 0 ? par->framerate
                      : st->avg_frame_rate.num > 0 ? st->avg_frame_rate
                                                   : tq_inv_q(st->time_base);
    TQRational sar = st->sample_aspect_ratio.num > 0 ? st->sample_aspect_ratio : par->sample_aspect_ratio;
    // An unknown or unusable aspect ratio is written as 0:0.
    if (sar.num <= 0 || sar.den <= 0)
        sar = TQRational{0, 0};
    char inter = '?';
    switch (par->field_order) {
    case TQ_FIELD_PROGRESSIVE: inter = 'p'; break;
    case TQ_FIELD_TT:
    case TQ_FIELD_TB: inter = 't'; break;
    case TQ_FIELD_BB:
    case TQ_FIELD_BT: inter = 'b'; break;
    default: break;
    }
    bool full = false;
    const Y4mColorTag *tag = tag_for(par->format, par->chroma_location, &full);
    // A full-range twin format counts as full whatever color_range says. An unspecified range adds
    // no field.
    const char *range = full || par->color_range == TQCOL_RANGE_JPEG ? " XCOLORRANGE=FULL"
                        : par->color_range == TQCOL_RANGE_MPEG      ? " XCOLORRANGE=LIMITED"
                                                                    : "";
    tqio_printf(s->pb, Y4M_MAGIC " W%d H%d F%d:%d I%c A%d:%d C%s%s\n", par->width, par->height, rate.num, rate.den,
                inter, sar.num, sar.den, tag->tag, range);
    return 0;
}

int y4m_write_packet(TQFormatContext *s, TQPacket *pkt)
{
    Y4mMuxContext *y4m = static_cast<Y4mMuxContext *>(s->priv_data);
    if (pkt->size != y4m->frame_size) {
        tq_log(s, LOG_LEVEL_ERROR, "Frame of %d bytes where %d were expected\n", pkt->size, y4m->frame_size);
        return TQERROR(EINVAL);
    }
    // The 6 is the length of the marker plus its newline and must change along with
    // Y4M_FRAME_MAGIC.
    tqio_write(s->pb, reinterpret_cast<const uint8_t *>(Y4M_FRAME_MAGIC "\n"), 6);
    tqio_write(s->pb, pkt->data, pkt->size);
    return 0;
}

} // namespace

extern const TQOutputFormat tq_yuv4mpegpipe_muxer = {
    "yuv4mpegpipe", "YUV4MPEG pipe", nullptr, "y4m", TQ_CODEC_ID_NONE, TQ_CODEC_ID_RAWVIDEO, TQ_CODEC_ID_NONE,
    TQ_CODEC_ID_NONE, 0, nullptr, nullptr, sizeof(Y4mMuxContext), nullptr, y4m_init, y4m_write_header,
    y4m_write_packet, nullptr, nullptr,
};
