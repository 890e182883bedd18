// YUV4MPEG2 demuxer: a text header (size, rate, interlacing, aspect, colour space, X
// parameters) and frames of fixed size, each after a "FRAME" line; seeks land on exact frames.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "formats.h"
#include "internal.h"
#include "tqutil/error.h"
#include "tqutil/imgutils.h"
#include "yuv4mpeg.h"

// Reads uncompressed video whose frames share one size, so that a frame's number follows from its
// byte position. The header line gives the picture size and format, from which the frame size is
// computed once; each packet is then a FRAME line and that many bytes. The packet reader turns
// positions into timestamps and the seek callback works with the same stride, so no list of frame
// positions is needed. Both depend on the data offset and frame size stored by header reading.
const Y4mColorTag y4m_color_tags[] = {
    {"420jpeg", TQ_PIX_FMT_YUV420P, TQCHROMA_LOC_CENTER},
    {"420mpeg2", TQ_PIX_FMT_YUV420P, TQCHROMA_LOC_LEFT},
    {"420paldv", TQ_PIX_FMT_YUV420P, TQCHROMA_LOC_TOPLEFT},
    {"420", TQ_PIX_FMT_YUV420P, TQCHROMA_LOC_UNSPECIFIED},
    {"411", TQ_PIX_FMT_YUV411P, TQCHROMA_LOC_UNSPECIFIED},
    {"422", TQ_PIX_FMT_YUV422P, TQCHROMA_LOC_UNSPECIFIED},
    {"444alpha", TQ_PIX_FMT_YUVA444P, TQCHROMA_LOC_UNSPECIFIED},
    {"444", TQ_PIX_FMT_YUV444P, TQCHROMA_LOC_UNSPECIFIED},
    {"440", TQ_PIX_FMT_YUV440P, TQCHROMA_LOC_UNSPECIFIED},
    {"mono16", TQ_PIX_FMT_GRAY16LE, TQCHROMA_LOC_UNSPECIFIED},
    {"mono12", TQ_PIX_FMT_GRAY12LE, TQCHROMA_LOC_UNSPECIFIED},
    {"mono10", TQ_PIX_FMT_GRAY10LE, TQCHROMA_LOC_UNSPECIFIED},
    {"mono", TQ_PIX_FMT_GRAY8, TQCHROMA_LOC_UNSPECIFIED},
    {"420p9", TQ_PIX_FMT_YUV420P9LE, TQCHROMA_LOC_UNSPECIFIED},
    {"422p9", TQ_PIX_FMT_YUV422P9LE, TQCHROMA_LOC_UNSPECIFIED},
    {"444p9", TQ_PIX_FMT_YUV444P9LE, TQCHROMA_LOC_UNSPECIFIED},
    {"420p10", TQ_PIX_FMT_YUV420P10LE, TQCHROMA_LOC_UNSPECIFIED},
    {"422p10", TQ_PIX_FMT_YUV422P10LE, TQCHROMA_LOC_UNSPECIFIED},
    {"444p10", TQ_PIX_FMT_YUV444P10LE, TQCHROMA_LOC_UNSPECIFIED},
    {"440p10", TQ_PIX_FMT_YUV440P10LE, TQCHROMA_LOC_UNSPECIFIED},
    {"420p12", TQ_PIX_FMT_YUV420P12LE, TQCHROMA_LOC_UNSPECIFIED},
    {"422p12", TQ_PIX_FMT_YUV422P12LE, TQCHROMA_LOC_UNSPECIFIED},
    {"444p12", TQ_PIX_FMT_YUV444P12LE, TQCHROMA_LOC_UNSPECIFIED},
    {"440p12", TQ_PIX_FMT_YUV440P12LE, TQCHROMA_LOC_UNSPECIFIED},
    {"420p16", TQ_PIX_FMT_YUV420P16LE, TQCHROMA_LOC_UNSPECIFIED},
    {"422p16", TQ_PIX_FMT_YUV422P16LE, TQCHROMA_LOC_UNSPECIFIED},
    {"444p16", TQ_PIX_FMT_YUV444P16LE, TQCHROMA_LOC_UNSPECIFIED},
};
const int y4m_color_tag_count = sizeof(y4m_color_tags) / sizeof(y4m_color_tags[0]);

namespace {

// frame_header_len is 0 until the first FRAME line has been read and keeps the length of that line
// from then on.
struct Y4mContext {
    const TQClass *tq_class;
    int frame_size;        // bytes of picture data per frame
    int frame_header_len;  // bytes of the first "FRAME..." line, newline included
    int64_t frame_index;   // of the next frame to read
};

int y4m_probe(const TQProbeData *p)
{
    if (p->buf_size >= 10 && !std::memcmp(p->buf, Y4M_MAGIC " ", 10))
        return TQPROBE_SCORE_MAX;
    return 0;
}

// Reads one line (without the newline) of at most Y4M_LINE_MAX - 1 bytes. Returns its
// length, ERRTAG_EOF at the end, or ERRTAG_INVALID_DATA for a line that never ends.
int read_line(TQIOContext *pb, char *buf)
{
    int n = 0;
    for (;;) {
        int c = tqio_r8(pb);
        // The end of the file shows after a read that got nothing, so this test comes before the
        // byte is used. With n at 0 the data ended between lines, which is a normal end; otherwise
        // a line was cut off.
        if (tqio_feof(pb))
            return n ? ERRTAG_INVALID_DATA : ERRTAG_EOF;
        if (c == '\n')
            break;
        if (n >= Y4M_LINE_MAX - 1)
            return ERRTAG_INVALID_DATA;
        buf[n++] = (char)c;
    }
    buf[n] = '\0';
    return n;
}

// Reads "30000:1001" as 30000 and 1001. "0:0" is accepted here, and zeros later count as unknown.
// The outputs are written on success alone, after both numbers were found to fit an int.
bool parse_ratio(const char *s, int *num, int *den)
{
    char *end = nullptr;
    long a = std::strtol(s, &end, 10);
    if (end == s || *end != ':')
        return false;
    const char *b_start = end + 1;
    long b = std::strtol(b_start, &end, 10);
    if (end == b_start || a < 0 || b < 0 || a > INT_MAX || b > INT_MAX)
        return false;
    *num = (int)a;
    *den = (int)b;
    return true;
}

// The defaults stand for parameters missing from the header: a size of -1 fails the size check, a
// zero rate leads to 25 fps, and no colour tag means 8-bit 4:2:0.
struct Y4mHeader {
    int width = -1, height = -1;
    int rate_num = 0, rate_den = 0;
    int aspect_num = 0, aspect_den = 0;
    int pix_fmt = TQ_PIX_FMT_YUV420P;
    TQChromaLocation chroma = TQCHROMA_LOC_UNSPECIFIED;
    TQFieldOrder field_order = TQ_FIELD_UNKNOWN;
    TQColorRange range = TQCOL_RANGE_UNSPECIFIED;
};

int parse_header(TQFormatContext *s, char *line, Y4mHeader *h)
{
    char *save = nullptr;
    // strtok_r writes zero bytes into the caller's line and skips runs of spaces, so tok has at
    // least one character and tok[1] can be read, if only as the terminator.
    for (char *tok = strtok_r(line + std::strlen(Y4M_MAGIC), " ", &save); tok; tok = strtok_r(nullptr, " ", &save)) {
        char *end = nullptr;
        switch (tok[0]) {
        case 'W':
            h->width = (int)std::strtol(tok + 1, &end, 10);
            break;
        case 'H':
            h->height = (int)std::strtol(tok + 1, &end, 10);
            break;
        case 'F':
            if (!parse_ratio(tok + 1, &h->rate_num, &h->rate_den))
                return ERRTAG_INVALID_DATA;
            break;
        case 'A':
            if (!parse_ratio(tok + 1, &h->aspect_num, &h->aspect_den))
                return ERRTAG_INVALID_DATA;
            break;
        case 'I':
            switch (tok[1]) {
            case 'p': h->field_order = TQ_FIELD_PROGRESSIVE; break;
            case 't': h->field_order = TQ_FIELD_TT; break;
            case 'b': h->field_order = TQ_FIELD_BB; break;
            case 'm':
                tq_log(s, LOG_LEVEL_WARNING, "Mixed interlaced and progressive frames are read as unknown order\n");
                break;
            default: break;
            }
            break;
        case 'C': {
            int i = 0;
            // The whole text after C is compared, so "420" does not match "420p10" and the order
            // of the table has no effect on this lookup.
            while (i < y4m_color_tag_count && std::strcmp(tok + 1, y4m_color_tags[i].tag))
                i++;
            // Other unknown parameters are ignored, but this one is an error: without the pixel
            // format the frame size cannot be computed.
            if (i == y4m_color_tag_count) {
                tq_log(s, LOG_LEVEL_ERROR, "Colour space '%s' is not supported\n", tok + 1);
                return ERRTAG_PATCHWELCOME;
            }
            h->pix_fmt = y4m_color_tags[i].pix_fmt;
            h->chroma = y4m_color_tags[i].chroma;
            break;
        }
        case 'X':
            if (!std::strcmp(tok, "XCOLORRANGE=FULL"))
                h->range = TQCOL_RANGE_JPEG;
            else if (!std::strcmp(tok, "XCOLORRANGE=LIMITED"))
                h->range = TQCOL_RANGE_MPEG;
            break;
        default:
            break;
        }
    }
    if (h->width <= 0 || h->height <= 0 || tq_image_check_size(h->width, h->height) < 0) {
        tq_log(s, LOG_LEVEL_ERROR, "Invalid frame size %dx%d\n", h->width, h->height);
        return ERRTAG_INVALID_DATA;
    }
    if (h->rate_num <= 0 || h->rate_den <= 0) {
        tq_log(s, LOG_LEVEL_WARNING, "No valid frame rate in the header; assuming 25 fps\n");
        h->rate_num = 25;
        h->rate_den = 1;
    }
    return 0;
}

int y4m_read_header(TQFormatContext *s)
{
    Y4mContext *y4m = static_cast<Y4mContext *>(s->priv_data);
    char line[Y4M_LINE_MAX];
    int ret = read_line(s->pb, line);
    if (ret < 0 || std::strncmp(line, Y4M_MAGIC, std::strlen(Y4M_MAGIC))) {
        tq_log(s, LOG_LEVEL_ERROR, "Header too long or not a YUV4MPEG2 file\n");
        return ERRTAG_INVALID_DATA;
    }
    Y4mHeader h;
    if ((ret = parse_header(s, line, &h)) < 0)
        return ret;
    // An alignment of 1 means rows without padding, as they lie in the file: 640x480 in 8-bit
    // 4:2:0 gives 640 * 480 * 3 / 2 = 460800 bytes.
    int size = tq_image_get_buffer_size(h.pix_fmt, h.width, h.height, 1);
    if (size <= 0) {
        tq_log(s, LOG_LEVEL_ERROR, "Frames of %dx%d are too large\n", h.width, h.height);
        return ERRTAG_INVALID_DATA;
    }
    TQStream *st = tqformat_new_stream(s, nullptr);
    if (!st)
        return TQERROR(ENOMEM);
    TQCodecParameters *par = st->codecpar;
    par->codec_type = TQMEDIA_TYPE_VIDEO;
    par->codec_id = TQ_CODEC_ID_RAWVIDEO;
    par->width = h.width;
    par->height = h.height;
    par->format = h.pix_fmt;
    par->field_order = h.field_order;
    par->color_range = h.range;
    par->chroma_location = h.chroma;
    par->framerate = TQRational{h.rate_num, h.rate_den};
    par->bits_per_coded_sample = tq_get_bits_per_pixel(tq_pix_fmt_desc_get(h.pix_fmt));
    par->bit_rate = (int64_t)size * 8 * h.rate_num / h.rate_den;
    if (h.aspect_num > 0 && h.aspect_den > 0)
        st->sample_aspect_ratio = par->sample_aspect_ratio = TQRational{h.aspect_num, h.aspect_den};
    // The time base is the inverse of the frame rate, so a timestamp is a frame number: 30000:1001
    // gives ticks of 1001/30000 second.
    tqformat_set_pts_info(st, 64, (unsigned)h.rate_den, (unsigned)h.rate_num);
    st->avg_frame_rate = st->r_frame_rate = TQRational{h.rate_num, h.rate_den};
    st->start_time = 0;
    y4m->frame_size = size;
    // read_line has just consumed the newline of the header, so this is the position of the first
    // FRAME line.
    s->internal->data_offset = tqio_tell(s->pb);
    int64_t file_size = tqio_size(s->pb);
    if (file_size > 0) {
        // Exact when every frame header is the bare "FRAME\n".
        int64_t per_frame = (int64_t)size + 6;
        // At 460806 bytes a frame, 4608060 bytes after the header make 10 frames; a partial frame
        // at the end is not counted.
        st->duration = (file_size - s->internal->data_offset) / per_frame;
        st->nb_frames = st->duration;
    }
    return 0;
}

int y4m_read_packet(TQFormatContext *s, TQPacket *pkt)
{
    Y4mContext *y4m = static_cast<Y4mContext *>(s->priv_data);
    char line[Y4M_LINE_MAX];
    int64_t start = tqio_tell(s->pb);
    int ret = read_line(s->pb, line);
    if (ret < 0)
        return ret;
    // FRAME may stand alone or be followed by a space and parameters, which are ignored; "FRAMES"
    // is refused. The terminator set by read_line makes line[5] readable once five characters
    // match.
    if (std::strncmp(line, Y4M_FRAME_MAGIC, 5) || (line[5] && line[5] != ' ')) {
        tq_log(s, LOG_LEVEL_ERROR, "Expected a FRAME header\n");
        return ERRTAG_INVALID_DATA;
    }
    // read_line leaves out the newline, so 1 is added: a bare FRAME gives 5 + 1 = 6.
    if (!y4m->frame_header_len)
        y4m->frame_header_len = ret + 1;
    // Every picture has the same size: recycled buffers keep a long run from taking fresh
    // memory for each one.
    int n = demux_read_pooled_payload(s, pkt, y4m->frame_size, y4m->frame_size);
    if (n < 0)
        return n;
    // A picture cut short is not passed on; the packet gives up its partly filled buffer before
    // the error is returned.
    if (n < y4m->frame_size) {
        tq_log(s, LOG_LEVEL_ERROR, "Truncated frame (%d of %d bytes)\n", n, y4m->frame_size);
        tq_packet_unref(pkt);
        return ERRTAG_INVALID_DATA;
    }
    // Working from the position keeps timestamps right after a seek. With data at 60 and 460806
    // bytes a frame, start 921672 gives 921612 / 460806 = frame 2. This relies on FRAME lines of
    // equal length.
    int64_t index = (start - s->internal->data_offset) / (y4m->frame_header_len + y4m->frame_size);
    pkt->stream_index = 0;
    pkt->pts = pkt->dts = index;
    pkt->duration = 1;
    pkt->pos = start;
    pkt->flags |= TQ_PKT_FLAG_KEY;
    y4m->frame_index = index + 1;
    return 0;
}

int y4m_read_seek(TQFormatContext *s, int stream_index, int64_t min_ts, int64_t ts, int64_t max_ts, int flags)
{
    Y4mContext *y4m = static_cast<Y4mContext *>(s->priv_data);
    // A seek can come before the first packet, when the line length is not yet known; 6 is the
    // bare FRAME line with its newline.
    int header = y4m->frame_header_len ? y4m->frame_header_len : 6;
    TQStream *st = s->streams[0];
    return fixed_frame_seek(s, stream_index, min_ts, ts, max_ts, flags, s->internal->data_offset,
                            (int64_t)header + y4m->frame_size, st->duration != NO_TIMESTAMP ? st->duration : -1);
}

} // namespace

extern const TQInputFormat tq_yuv4mpegpipe_demuxer = {
    "yuv4mpegpipe", "YUV4MPEG pipe", 0, "y4m", nullptr, nullptr, nullptr, TQ_CODEC_ID_NONE, sizeof(Y4mContext),
    y4m_probe, y4m_read_header, y4m_read_packet, nullptr, y4m_read_seek, nullptr, nullptr,
};
