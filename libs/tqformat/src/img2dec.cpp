// Image sequence demuxer: a numbered file pattern ("img%03d.png") or one image file; each
// file is one packet of a video stream at the "framerate" option's rate.
#include <climits>
#include <cstddef>
#include <string>
#include <vector>

#include "formats.h"
#include "image_file.h"
#include "internal.h"
#include "tqutil/error.h"
#include "tqutil/mathematics.h"
#include "tqutil/opt.h"

namespace {

constexpr int D = TQ_OPT_FLAG_DECODING_PARAM;
// Both caps below fit in an int, which the narrowing casts of the read size in read_image depend
// on.
constexpr int64_t kMaxImageSize = (int64_t)1 << 30;
constexpr int kIdentifyBytes = 1 << 20;

// The option table writes the first settings through byte offsets into this struct, so a field's
// type must keep matching the option type listed for it.
struct Img2Context {
    const TQClass *tq_class;
    TQRational framerate;
    int start_number;
    int start_number_range;
    bool pattern;  // the url holds a frame number pattern
    int first;     // number of the first file
    int count;     // files first .. first + count - 1 exist
    // Counts from 0 whatever number the first file carries, and doubles as the timestamp of the
    // packet. Only a successful read or seek moves it.
    int next;      // index of the next packet
};

#define I2(x) (int)offsetof(Img2Context, x)
const TQOption img2_options[] = {
    {"framerate", "frame rate of the sequence", I2(framerate), TQ_OPT_TYPE_VIDEO_RATE, {.str = "25"}, 0, INT_MAX, D,
     nullptr},
    {"start_number", "number of the first file of the pattern", I2(start_number), TQ_OPT_TYPE_INT, {.i64 = 0}, 0,
     INT_MAX, D, nullptr},
    {"start_number_range", "how many numbers to try for the first file", I2(start_number_range), TQ_OPT_TYPE_INT,
     {.i64 = 5}, 1, INT_MAX, D, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef I2

const TQClass img2_class = {
    "image2 demuxer", nullptr, img2_options, 0, 0, 0, TQ_CLASS_CATEGORY_DEMUXER, nullptr, nullptr, nullptr,
};

// Turns a packet index into a path. The index is relative to the first file found: with first = 7,
// index 2 of "img%03d.png" gives "img009.png". Without a pattern the url itself is the answer for
// any index. False means the pattern could not be expanded, and name is then left alone.
bool file_name(const Img2Context *img, const char *url, int index, std::string *name)
{
    if (!img->pattern) {
        *name = url;
        return true;
    }
    char buf[4096];
    if (tq_get_frame_filename(buf, sizeof buf, url, img->first + index) < 0)
        return false;
    *name = buf;
    return true;
}

// A pattern that cannot be expanded for this number counts as a missing file, so both search loops
// in find_sequence simply stop or move on.
bool file_exists(const char *url, int number)
{
    char buf[4096];
    return tq_get_frame_filename(buf, sizeof buf, url, number) >= 0 && tqio_check(buf, TQIO_FLAG_READ) > 0;
}

// Finds the first file within the range of start numbers and how many follow it unbroken.
int find_sequence(TQFormatContext *s, Img2Context *img)
{
    // The last number to try is start_number + range - 1, so 0 with a range of 5 tries 0 to 4. The
    // room up to INT_MAX is compared first because the plain sum could overflow with large option
    // values.
    int last_try = img->start_number + (img->start_number_range - 1 > INT_MAX - img->start_number
                                             ? INT_MAX - img->start_number
                                             : img->start_number_range - 1);
    // -1 marks "not found yet" and is what ends the search loop; real numbers are never negative
    // because the option's minimum is 0.
    img->first = -1;
    for (int n = img->start_number; n <= last_try && img->first < 0; n++)
        if (file_exists(s->url, n))
            img->first = n;
    if (img->first < 0) {
        tq_log(s, LOG_LEVEL_ERROR, "Could find no file with path '%s' and index in the range %d-%d\n", s->url,
               img->start_number, last_try);
        return TQERROR(ENOENT);
    }
    img->count = 1;
    // The first gap ends the sequence: with files 3, 4 and 6, first is 3 and count is 2, and file
    // 6 is not played. The count is taken once here, so files added later are not noticed, and
    // opening costs one check per file.
    while (img->first + img->count < INT_MAX && file_exists(s->url, img->first + img->count))
        img->count++;
    return 0;
}

// Opens the index'th file and reads it whole (or its first max_bytes) into pkt.
int read_image(TQFormatContext *s, int index, int64_t max_bytes, TQPacket *pkt)
{
    Img2Context *img = static_cast<Img2Context *>(s->priv_data);
    std::string name;
    if (!file_name(img, s->url, index, &name))
        return TQERROR(EINVAL);
    TQIOContext *pb = nullptr;
    // The interrupt callback of the context is handed on so that a blocking open can be cancelled
    // like the caller's other input.
    int ret = tqio_open2(&pb, name.c_str(), TQIO_FLAG_READ, &s->interrupt_callback, nullptr);
    if (ret < 0) {
        tq_log(s, LOG_LEVEL_ERROR, "Could not open file : %s\n", name.c_str());
        return ret;
    }
    int64_t size = tqio_size(pb);
    // The size has to be known up front because it sets the length of the read. A negative size is
    // itself an error code and is returned as such; 0 or more than the cap becomes invalid data.
    if (size <= 0 || size > kMaxImageSize) {
        tq_log(s, LOG_LEVEL_ERROR, "Image file '%s' is empty, unreadable or too large\n", name.c_str());
        tqio_closep(&pb);
        return size < 0 ? (int)size : ERRTAG_INVALID_DATA;
    }
    ret = tqformat_read_payload(pb, pkt, (int)(size < max_bytes ? size : max_bytes));
    tqio_closep(&pb);
    // A short read is an error only against the amount asked for, so cutting a large file at
    // max_bytes while identifying it does not count as ended early.
    if (ret >= 0 && ret < (size < max_bytes ? size : max_bytes)) {
        tq_log(s, LOG_LEVEL_ERROR, "Image file '%s' ended early\n", name.c_str());
        return TQERROR(EIO);
    }
    return ret < 0 ? ret : 0;
}

// A name without a pattern scores 0 here, although img2_read_header handles a single file as well.
int img2_probe(const TQProbeData *p)
{
    // Chosen by name alone: a numbered pattern of image files that is not itself a file.
    if (!p->filename || !tq_filename_number_test(p->filename) || image_codec_from_name(p->filename) == TQ_CODEC_ID_NONE)
        return 0;
    return tqio_check(p->filename, TQIO_FLAG_READ) > 0 ? 0 : TQPROBE_SCORE_MAX;
}

// Identifies the stream from the start of the first file. The temporary packet is freed on success
// and failure alike, and next is not moved, so the first img2_read_packet reads the same file
// again in full.
int describe_stream(TQFormatContext *s, TQStream *st)
{
    TQPacket *pkt = tq_packet_alloc();
    if (!pkt)
        return TQERROR(ENOMEM);
    int ret = read_image(s, 0, kIdentifyBytes, pkt);
    if (ret >= 0) {
        TQCodecParameters *par = st->codecpar;
        // The bytes decide, not the name: a JPEG picture named .png is still read.
        par->codec_id = image_codec_from_data(pkt->data, pkt->size);
        if (par->codec_id == TQ_CODEC_ID_NONE) {
            tq_log(s, LOG_LEVEL_ERROR, "'%s' is not a PNG or JPEG image\n", s->url);
            ret = ERRTAG_INVALID_DATA;
        } else {
            image_dimensions(par->codec_id, pkt->data, pkt->size, &par->width, &par->height);
        }
    }
    tq_packet_free(&pkt);
    return ret;
}

int img2_read_header(TQFormatContext *s)
{
    Img2Context *img = static_cast<Img2Context *>(s->priv_data);
    // The rate is inverted into the time base further down, so neither part may be zero.
    if (img->framerate.num <= 0 || img->framerate.den <= 0) {
        tq_log(s, LOG_LEVEL_ERROR, "The framerate of an image sequence must be positive\n");
        return TQERROR(EINVAL);
    }
    img->pattern = tq_filename_number_test(s->url);
    int ret = 0;
    // This must come before describe_stream, which opens index 0 and needs first to be settled to
    // build its name.
    if (img->pattern) {
        if ((ret = find_sequence(s, img)) < 0)
            return ret;
    } else {
        img->first = 0;
        img->count = 1;
    }
    TQStream *st = tqformat_new_stream(s, nullptr);
    if (!st)
        return TQERROR(ENOMEM);
    st->codecpar->codec_type = TQMEDIA_TYPE_VIDEO;
    if ((ret = describe_stream(s, st)) < 0)
        return ret;
    st->codecpar->framerate = img->framerate;
    // The time base is the inverse of the rate, so one tick is one picture: 25/1 gives 1/25, and
    // 30000/1001 gives 1001/30000. This is why packet indexes serve directly as timestamps and
    // count serves as the duration.
    tqformat_set_pts_info(st, 64, (unsigned)img->framerate.den, (unsigned)img->framerate.num);
    st->avg_frame_rate = st->r_frame_rate = img->framerate;
    st->start_time = 0;
    st->duration = st->nb_frames = img->count;
    return 0;
}

int img2_read_packet(TQFormatContext *s, TQPacket *pkt)
{
    Img2Context *img = static_cast<Img2Context *>(s->priv_data);
    if (img->next >= img->count)
        return ERRTAG_EOF;
    // On failure next stays where it is, so another call tries the same file again instead of
    // skipping it.
    int ret = read_image(s, img->next, kMaxImageSize, pkt);
    if (ret < 0)
        return ret;
    pkt->stream_index = 0;
    pkt->pts = pkt->dts = img->next;
    pkt->duration = 1;
    // The position is the picture's index, not a byte offset, as there is no single file to
    // measure in.
    pkt->pos = img->next;
    pkt->flags |= TQ_PKT_FLAG_KEY;
    img->next++;
    return 0;
}

int img2_read_seek(TQFormatContext *s, int stream_index, int64_t min_ts, int64_t ts, int64_t max_ts, int flags)
{
    Img2Context *img = static_cast<Img2Context *>(s->priv_data);
    if (flags & TQSEEK_FLAG_BYTE)
        return TQERROR(ENOSYS);
    if (stream_index < 0) {
        // Times in microseconds: frame numbers in the stream's time base.
        TQRational tb = s->streams[0]->time_base;
        // The extreme values mean "no limit" and are kept as they are, since rescaling would turn
        // them into finite bounds. At 25 pictures a second, 2000000 microseconds becomes frame 50.
        min_ts = min_ts == INT64_MIN ? min_ts : tq_rescale_q(min_ts, TQ_TIME_BASE_Q, tb);
        ts = tq_rescale_q(ts, TQ_TIME_BASE_Q, tb);
        max_ts = max_ts == INT64_MAX ? max_ts : tq_rescale_q(max_ts, TQ_TIME_BASE_Q, tb);
    }
    // Clamps the target to the existing pictures, then checks the result against the caller's
    // window. With 10 pictures, a target of 25 becomes 9, which is refused if min_ts is 20; next
    // is then unchanged.
    int64_t frame = ts < 0 ? 0 : ts >= img->count ? img->count - 1 : ts;
    if (frame < min_ts || frame > max_ts)
        return TQERROR(ERANGE);
    img->next = (int)frame;
    return 0;
}

} // namespace

// Flagged as needing no opened input, because read_image opens and closes a file per packet and
// does not use s->pb. There is no close callback as the context owns no memory.
extern const TQInputFormat tq_image2_demuxer = {
    "image2", "image2 sequence", TQFMT_NOFILE, nullptr, nullptr, &img2_class, nullptr, TQ_CODEC_ID_NONE,
    sizeof(Img2Context), img2_probe, img2_read_header, img2_read_packet, nullptr, img2_read_seek, nullptr, nullptr,
};
