// Image muxers: "image2" writes each packet to its own file named from a pattern
// ("img%03d.png"), or to one file with "update"; "image2pipe" writes the pictures one
// after another into the output.
#include <climits>
#include <cstddef>
#include <string>

#include "formats.h"
#include "image_file.h"
#include "internal.h"
#include "tqutil/error.h"
#include "tqutil/opt.h"

namespace {

constexpr int E = TQ_OPT_FLAG_ENCODING_PARAM;

struct Img2MuxContext {
    const TQClass *tq_class;
    int start_number;
    int update;
    // Pictures written successfully so far; added to start_number it gives the next file's number.
    int64_t written;
};

#define IM(x) (int)offsetof(Img2MuxContext, x)
const TQOption img2_mux_options[] = {
    {"start_number", "number of the first file", IM(start_number), TQ_OPT_TYPE_INT, {.i64 = 1}, 0, INT_MAX, E,
     nullptr},
    {"update", "write every picture to the same file", IM(update), TQ_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, E, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef IM

const TQClass img2_mux_class = {
    "image2 muxer", nullptr, img2_mux_options, 0, 0, 0, TQ_CLASS_CATEGORY_MUXER, nullptr, nullptr, nullptr,
};

// The list ends with TQ_CODEC_ID_NONE, as mux_check_single_stream requires. image_query_codec
// names the same codecs separately, so a new one has to be added in both places.
const TQCodecID image_codecs[] = {TQ_CODEC_ID_PNG, TQ_CODEC_ID_MJPEG, TQ_CODEC_ID_NONE};

int image_query_codec(TQCodecID id, int)
{
    return id == TQ_CODEC_ID_PNG || id == TQ_CODEC_ID_MJPEG ? 1 : 0;
}

int image_init(TQFormatContext *s) { return mux_check_single_stream(s, TQMEDIA_TYPE_VIDEO, image_codecs); }

// Picks the path for the next picture. With "img%03d.png" and start_number 1 the files are
// img001.png, img002.png and so on. With a plain "out.png" the first picture goes to that name and
// the second fails, as it would overwrite the first; "update" allows exactly that, and also takes
// the url literally without expanding a pattern.
int img2_file_name(TQFormatContext *s, Img2MuxContext *img, std::string *name)
{
    // Summed in 64 bits, because start_number may already be INT_MAX; the range is checked before
    // the number is narrowed for the pattern.
    int64_t number = (int64_t)img->start_number + img->written;
    char buf[4096];
    if (!img->update && number <= INT_MAX && tq_get_frame_filename(buf, sizeof buf, s->url, (int)number) >= 0) {
        *name = buf;
        return 0;
    }
    if (img->update || img->written == 0) {
        *name = s->url;
        return 0;
    }
    tq_log(s, LOG_LEVEL_ERROR,
           "Could not get frame filename number %lld from pattern '%s'. Use '-frames:v 1' for a single image, "
           "or '-update' option, or use a pattern such as %%03d within the filename.\n",
           (long long)number, s->url);
    return TQERROR(EINVAL);
}

int img2_write_packet(TQFormatContext *s, TQPacket *pkt)
{
    Img2MuxContext *img = static_cast<Img2MuxContext *>(s->priv_data);
    std::string name;
    int ret = img2_file_name(s, img, &name);
    if (ret < 0)
        return ret;
    TQIOContext *pb = nullptr;
    if ((ret = tqio_open2(&pb, name.c_str(), TQIO_FLAG_WRITE, &s->interrupt_callback, nullptr)) < 0) {
        tq_log(s, LOG_LEVEL_ERROR, "Could not open file : %s\n", name.c_str());
        return ret;
    }
    tqio_write(pb, pkt->data, pkt->size);
    // A picture that did not reach the disk whole is an error, not a written frame.
    int err = pb->error;
    // The error is copied out beforehand because closing gives up the context. Closing can fail on
    // its own, so both results are checked, and the earlier write error is the one reported.
    int close_ret = tqio_closep(&pb);
    if (err < 0 || close_ret < 0) {
        tq_log(s, LOG_LEVEL_ERROR, "Could not write file : %s\n", name.c_str());
        return err < 0 ? err : close_ret;
    }
    // Reached only after a clean close, so a failed picture does not use up its number.
    img->written++;
    return 0;
}

// Writes the bytes back to back with no separator; a reader has to find the boundaries from the
// picture data itself.
int image_pipe_write_packet(TQFormatContext *s, TQPacket *pkt)
{
    tqio_write(s->pb, pkt->data, pkt->size);
    return s->pb->error < 0 ? s->pb->error : 0;
}

} // namespace

extern const TQOutputFormat tq_image2_muxer = {
    "image2", "image2 sequence", nullptr, "png,jpg,jpeg", TQ_CODEC_ID_NONE, TQ_CODEC_ID_MJPEG, TQ_CODEC_ID_NONE,
    TQ_CODEC_ID_NONE, TQFMT_NOFILE | TQFMT_VARIABLE_FPS | TQFMT_NODIMENSIONS | TQFMT_TS_NONSTRICT, nullptr,
    &img2_mux_class, sizeof(Img2MuxContext), image_query_codec, image_init, nullptr, img2_write_packet, nullptr,
    nullptr,
};

// Has no private data (size 0, no class), so its write callback must not touch priv_data. Unlike
// the muxer above it lacks the no-file flag and writes through s->pb.
extern const TQOutputFormat tq_image2pipe_muxer = {
    "image2pipe", "piped image2 sequence", nullptr, nullptr, TQ_CODEC_ID_NONE, TQ_CODEC_ID_MJPEG, TQ_CODEC_ID_NONE,
    TQ_CODEC_ID_NONE, TQFMT_VARIABLE_FPS | TQFMT_NODIMENSIONS | TQFMT_TS_NONSTRICT, nullptr, nullptr, 0,
    image_query_codec, image_init, nullptr, image_pipe_write_packet, nullptr, nullptr,
};
