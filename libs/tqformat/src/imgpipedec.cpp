// Image stream demuxers: one PNG or JPEG file, or pictures of one kind written one after
// another into a pipe; each picture is one packet of a video stream at "framerate".
#include <climits>
#include <cstddef>
#include <cstring>
#include <vector>

#include "formats.h"
#include "image_file.h"
#include "internal.h"
#include "tqutil/error.h"
#include "tqutil/opt.h"

namespace {

constexpr int D = TQ_OPT_FLAG_DECODING_PARAM;
// Tested before each read, so the buffer can exceed this by at most one chunk, which still fits
// the int that packet sizes are cast to.
constexpr size_t kMaxImageSize = (size_t)1 << 30;
constexpr int kReadChunk = 1 << 16;

struct ImagePipeContext {
    const TQClass *tq_class;
    TQRational framerate;
    // Held by pointer because the private data is created from a byte size alone, which runs no
    // constructor. Created in image_pipe_read_header and deleted in image_pipe_read_close.
    std::vector<uint8_t> *buf;  // bytes read and not yet returned
    int64_t buf_pos;            // file position of buf[0]
    // Pictures returned so far, which is also the timestamp of the next one.
    int64_t frame;
    // The input has ended, though buf may still hold pictures to return.
    bool eof;
};

#define IP(x) (int)offsetof(ImagePipeContext, x)
const TQOption image_pipe_options[] = {
    {"framerate", "frame rate of the pictures", IP(framerate), TQ_OPT_TYPE_VIDEO_RATE, {.str = "25"}, 0, INT_MAX, D,
     nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef IP

const TQClass png_pipe_class = {
    "png_pipe demuxer", nullptr, image_pipe_options, 0, 0, 0, TQ_CLASS_CATEGORY_DEMUXER, nullptr, nullptr, nullptr,
};
const TQClass jpeg_pipe_class = {
    "jpeg_pipe demuxer", nullptr, image_pipe_options, 0, 0, 0, TQ_CLASS_CATEGORY_DEMUXER, nullptr, nullptr, nullptr,
};

// The callbacks are shared by both demuxers; the codec id in the format's own entry is what tells
// them apart.
TQCodecID pipe_codec(const TQFormatContext *s) { return s->iformat->raw_codec_id; }

// Reads until buf holds one whole picture; its length, 0 at the end of the input, or an error.
int64_t fill_picture(TQFormatContext *s, ImagePipeContext *ip)
{
    // Each round measures what is buffered: a positive length is a whole picture, a negative one
    // means the bytes are no picture, and 0 means more input is needed.
    for (;;) {
        int64_t len = image_length(pipe_codec(s), ip->buf->data(), ip->buf->size());
        if (len > 0)
            return len;
        if (len < 0 && ip->frame > 0) {
            // Bytes after the last picture that start no new one (padding, trailers).
            tq_log(s, LOG_LEVEL_WARNING, "%zu bytes after picture %lld are not a picture; ignored\n",
                   ip->buf->size(), (long long)ip->frame - 1);
            ip->buf->clear();
            return 0;
        }
        // Before any picture has been returned, unrecognised bytes mean the input is not of this
        // format, so this is an error and not a trailer.
        if (len < 0)
            return ERRTAG_INVALID_DATA;
        // With nothing left the size is 0, which callers read as the end; otherwise the remainder,
        // say 700 bytes, goes out as the last picture.
        if (ip->eof)
            return (int64_t)ip->buf->size();  // a cut-off last picture is still returned
        if (ip->buf->size() > kMaxImageSize)
            return ERRTAG_INVALID_DATA;
        size_t have = ip->buf->size();
        // Grows first and reads straight into the new space, then trims to what arrived: 1000
        // bytes held and 300 read go to 66536 and back to 1300. Without the trim, filler bytes
        // would be taken for picture data. A failed read restores the old size.
        ip->buf->resize(have + kReadChunk);
        int n = tqio_read(s->pb, ip->buf->data() + have, kReadChunk);
        ip->buf->resize(have + (n > 0 ? n : 0));
        // The loop goes round once more, so that the buffered bytes are measured before the end is
        // acted on.
        if (n == ERRTAG_EOF || n == 0)
            ip->eof = true;
        else if (n < 0)
            return n;
    }
}

int png_pipe_probe(const TQProbeData *p)
{
    // One below the top score, so that a numbered pattern claimed by the image sequence demuxer
    // outranks a match on content.
    return image_codec_from_data(p->buf, p->buf_size) == TQ_CODEC_ID_PNG ? TQPROBE_SCORE_MAX - 1 : 0;
}

int jpeg_pipe_probe(const TQProbeData *p)
{
    return image_codec_from_data(p->buf, p->buf_size) == TQ_CODEC_ID_MJPEG ? TQPROBE_SCORE_MAX - 1 : 0;
}

int image_pipe_read_header(TQFormatContext *s)
{
    ImagePipeContext *ip = static_cast<ImagePipeContext *>(s->priv_data);
    if (ip->framerate.num <= 0 || ip->framerate.den <= 0) {
        tq_log(s, LOG_LEVEL_ERROR, "The framerate of a picture stream must be positive\n");
        return TQERROR(EINVAL);
    }
    ip->buf = new (std::nothrow) std::vector<uint8_t>();
    if (!ip->buf)
        return TQERROR(ENOMEM);
    // Taken before fill_picture reads ahead, as afterwards the input's position is no longer that
    // of buf[0].
    ip->buf_pos = tqio_tell(s->pb);
    TQStream *st = tqformat_new_stream(s, nullptr);
    if (!st)
        return TQERROR(ENOMEM);
    TQCodecParameters *par = st->codecpar;
    par->codec_type = TQMEDIA_TYPE_VIDEO;
    par->codec_id = pipe_codec(s);
    par->framerate = ip->framerate;
    // The first picture's header gives the size; its bytes stay for the first packet.
    int64_t len = fill_picture(s, ip);
    if (len < 0)
        return (int)len;
    image_dimensions(par->codec_id, ip->buf->data(), (size_t)len, &par->width, &par->height);
    tqformat_set_pts_info(st, 64, (unsigned)ip->framerate.den, (unsigned)ip->framerate.num);
    st->avg_frame_rate = st->r_frame_rate = ip->framerate;
    st->start_time = 0;
    return 0;
}

int image_pipe_read_packet(TQFormatContext *s, TQPacket *pkt)
{
    ImagePipeContext *ip = static_cast<ImagePipeContext *>(s->priv_data);
    int64_t len = fill_picture(s, ip);
    if (len < 0) {
        tq_log(s, LOG_LEVEL_ERROR, "Picture %lld of the stream is damaged\n", (long long)ip->frame);
        return (int)len;
    }
    if (len == 0)
        return ERRTAG_EOF;
    // Measured again because fill_picture also returns a cut-off remainder; only a whole picture
    // yields its own length. This has to happen before the bytes are erased.
    bool complete = image_length(pipe_codec(s), ip->buf->data(), (size_t)len) == len;
    // Allocated before the buffer is changed, so when memory runs out the picture is still there
    // for another call.
    int ret = tq_new_packet(pkt, (int)len);
    if (ret < 0)
        return ret;
    std::memcpy(pkt->data, ip->buf->data(), (size_t)len);
    // Moves the following bytes to the front, so buf[0] again starts the next picture; buf_pos
    // advances by the same length to stay in step. Pictures of 5000 and 3000 bytes from position 0
    // get positions 0 and 5000.
    ip->buf->erase(ip->buf->begin(), ip->buf->begin() + len);
    pkt->stream_index = 0;
    pkt->pts = pkt->dts = ip->frame++;
    pkt->duration = 1;
    pkt->pos = ip->buf_pos;
    ip->buf_pos += len;
    pkt->flags |= TQ_PKT_FLAG_KEY;
    if (!complete) {
        tq_log(s, LOG_LEVEL_WARNING, "The last picture of the stream is cut off\n");
        pkt->flags |= TQ_PKT_FLAG_CORRUPT;
    }
    return 0;
}

int image_pipe_read_close(TQFormatContext *s)
{
    ImagePipeContext *ip = static_cast<ImagePipeContext *>(s->priv_data);
    // Deleting null does nothing, so this also works when the buffer was not created, and clearing
    // the pointer makes a second call harmless.
    delete ip->buf;
    ip->buf = nullptr;
    return 0;
}

} // namespace

extern const TQInputFormat tq_png_pipe_demuxer = {
    "png_pipe", "piped png sequence", 0, nullptr, nullptr, &png_pipe_class, nullptr,
    TQ_CODEC_ID_PNG, sizeof(ImagePipeContext), png_pipe_probe, image_pipe_read_header, image_pipe_read_packet,
    image_pipe_read_close, nullptr, nullptr, nullptr,
};

extern const TQInputFormat tq_jpeg_pipe_demuxer = {
    "jpeg_pipe", "piped jpeg sequence", 0, nullptr, nullptr, &jpeg_pipe_class, nullptr,
    TQ_CODEC_ID_MJPEG, sizeof(ImagePipeContext), jpeg_pipe_probe, image_pipe_read_header, image_pipe_read_packet,
    image_pipe_read_close, nullptr, nullptr, nullptr,
};
