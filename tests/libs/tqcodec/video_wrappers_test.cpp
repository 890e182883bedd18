// Round trips through the wrapped video codecs: a moving pattern encoded and decoded
// again keeps its frame count, timestamps in presentation order and most of its detail.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "codec_fixture.h"
#include "tqcodec/nal.h"
#include "tqutil/dict.h"
#include "tqutil/error.h"
#include "tqutil/mem.h"
#include "tqutil/pixdesc.h"

namespace {

// Runs each encoder and decoder pair in a table through one round trip. Generated frames are
// encoded, the packets are checked for count and timestamp order, some cases repack them, and the
// decoded frames are compared with the pattern. The pattern depends only on frame number and pixel
// format, so the comparison regenerates each source frame instead of storing it. Packets and
// frames travel as raw pointers in vectors, which the test body frees at its end.
constexpr int W = 96, H = 64;

// Any format without its own branch counts as one byte per sample, which suits the planar and grey
// formats in the table. A further packed format needs a branch here, because both the generator
// and the comparison size their rows with this.
int plane0_bytes_per_pixel(int pix_fmt)
{
    return pix_fmt == TQ_PIX_FMT_RGB24 ? 3 : pix_fmt == TQ_PIX_FMT_RGBA ? 4 : 1;
}

// A gradient that moves two pixels a frame, plus a block whose brightness steps.
TQFrame *pattern_frame(int n, int pix_fmt = TQ_PIX_FMT_YUV420P)
{
    TQFrame *f = tq_frame_alloc();
    f->format = pix_fmt;
    f->width = W;
    f->height = H;
    f->pts = n;
    f->duration = 1;
    EXPECT_EQ(tq_frame_get_buffer(f, 0), 0);
    const int bpp = plane0_bytes_per_pixel(pix_fmt);
    // Here x counts bytes, so x / bpp is the pixel and x % bpp the channel. For RGB24 with n = 0,
    // y = 0, x = 50, that is pixel 16, channel 2: 16 + (48 + 80) % 200 + 20 = 164. The sum stays
    // within 16 to 235, so the cast never wraps.
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W * bpp; x++)
            f->data[0][y * f->linesize[0] + x] =
                (uint8_t)(16 + ((x / bpp + 2 * n) * 3 + y * 2 + x % bpp * 40) % 200 + ((x / bpp / 16 + y / 16) % 2 ? 20 : 0));
    // Packed and grey pictures are complete after plane 0; only 4:2:0 goes on to the two half-size
    // chroma planes.
    if (bpp > 1 || pix_fmt == TQ_PIX_FMT_GRAY8)
        return f;
    for (int p = 1; p < 3; p++)
        for (int y = 0; y < H / 2; y++)
            for (int x = 0; x < W / 2; x++)
                f->data[p][y * f->linesize[p] + x] = (uint8_t)(p == 1 ? 100 + x : 150 - y + n % 8);
    return f;
}

// Compares plane 0 only. Each frame is walked with its own linesize, since a decoder may pad rows
// differently, but both must have the same bytes per pixel.
double luma_psnr(const TQFrame *a, const TQFrame *b)
{
    double se = 0;
    const int bpp = plane0_bytes_per_pixel(a->format);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W * bpp; x++) {
            double d = (double)a->data[0][y * a->linesize[0] + x] - b->data[0][y * b->linesize[0] + x];
            se += d * d;
        }
    double mse = se / (W * H * bpp);
    // Identical frames would divide by zero, so they score 99. A single sample off by one in a
    // grey frame gives about 86, so a threshold of 98 admits exact copies only.
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

struct EncodeSettings {
    const char *encoder;
    const char *options;  // "key=value:key=value", set on the context
    int global_header;
    int pix_fmt = TQ_PIX_FMT_YUV420P;
};

// Encodes `count` pattern frames; returns the packets in output order.
std::vector<TQPacket *> encode_pattern(const EncodeSettings &s, int count, std::vector<uint8_t> *extradata)
{
    TQDictionary *opts = nullptr;
    if (s.options)
        tq_dict_parse_string(&opts, s.options, "=", ":", 0);
    // The setup lambda captures nothing and reads its parameters from these statics. They are
    // assigned on separate lines because a static initialiser runs once, and later cases would
    // then see the first case's values.
    static int global_header, pix_fmt;
    global_header = s.global_header;
    pix_fmt = s.pix_fmt;
    TQCodecContext *enc = open_codec(
        s.encoder, true,
        [](TQCodecContext *c) {
            c->width = W;
            c->height = H;
            c->pix_fmt = pix_fmt;
            // One tick is one frame at 25 fps, matching the pattern's pts of n and duration of 1.
            c->time_base = TQRational{1, 25};
            c->framerate = TQRational{25, 1};
            c->thread_count = 1;
            if (global_header)
                c->flags |= TQ_CODEC_FLAG_GLOBAL_HEADER;
        },
        &opts);
    tq_dict_free(&opts);
    std::vector<TQPacket *> packets;
    if (!enc)
        return packets;
    auto take = [&]() { return receive_packets(enc, &packets); };
    // Draining after each frame must end in EAGAIN, meaning the encoder wants more input. It may
    // hold frames back for lookahead or B-frames, so a call can yield no packets.
    for (int i = 0; i < count; i++) {
        TQFrame *f = pattern_frame(i, s.pix_fmt);
        EXPECT_EQ(tqcodec_send_frame(enc, f), 0);
        EXPECT_EQ(take(), TQERROR(EAGAIN));
        tq_frame_free(&f);
    }
    // The null frame starts the flush: held-back packets come out, then end of file.
    EXPECT_EQ(tqcodec_send_frame(enc, nullptr), 0);
    EXPECT_EQ(take(), ERRTAG_EOF);
    // Copied before the context is freed, as the bytes belong to it.
    if (extradata)
        extradata->assign(enc->extradata, enc->extradata + enc->extradata_size);
    tqcodec_free_context(&enc);
    return packets;
}

std::vector<TQFrame *> decode_packets(const char *decoder, const std::vector<TQPacket *> &packets,
                                      const std::vector<uint8_t> &extradata)
{
    // Static for the same reason as in encode_pattern: the lambda has no captures.
    static std::vector<uint8_t> ed;
    ed = extradata;
    TQCodecContext *dec = open_codec(decoder, false, [](TQCodecContext *c) {
        c->pkt_timebase = TQRational{1, 25};
        if (!ed.empty()) {
            // The zeroed padding lets bitstream readers run past the last byte; extradata_size
            // leaves it out.
            c->extradata = (uint8_t *)tq_mallocz(ed.size() + TQ_INPUT_BUFFER_PADDING_SIZE);
            memcpy(c->extradata, ed.data(), ed.size());
            c->extradata_size = (int)ed.size();
        }
    });
    std::vector<TQFrame *> frames;
    if (!dec)
        return frames;
    EXPECT_EQ(decode_all(dec, packets, &frames), ERRTAG_EOF);
    tqcodec_free_context(&dec);
    return frames;
}

struct VideoCase {
    EncodeSettings enc;
    const char *decoder;
    double min_psnr;
    bool reorders;  // B-frames: packets leave in decoding order
    bool stored_layout = false;  // H.264/HEVC as Matroska stores them: length fields, configuration record
};

// Rewrites start-code packets and parameter sets the way Matroska and MP4 keep them.
void to_stored_layout(TQCodecID id, std::vector<TQPacket *> *packets, std::vector<uint8_t> *extradata)
{
    uint8_t *rec = nullptr;
    int size = 0;
    // Extradata must still hold start-code parameter sets here, and it is replaced by the record
    // below. Any id other than H.264 is treated as HEVC.
    ASSERT_EQ(id == TQ_CODEC_ID_H264 ? tqcodec_h264_avcc_from_annexb(extradata->data(), (int)extradata->size(), &rec, &size)
                                     : tqcodec_hevc_hvcc_from_annexb(extradata->data(), (int)extradata->size(), &rec, &size),
              0);
    extradata->assign(rec, rec + size);
    tq_free(rec);
    // Iterating by reference lets each slot take its new packet once the old one is freed.
    for (TQPacket *&p : *packets) {
        uint8_t *out = nullptr;
        int out_size = 0;
        ASSERT_EQ(tqcodec_nal_annexb_to_lengths(p->data, p->size, &out, &out_size), 0);
        TQPacket *q = packet_of(std::vector<uint8_t>(out, out + out_size), p->pts, p->flags);
        // packet_of receives only pts and flags, so the decoding timestamp is carried over by
        // hand.
        q->dts = p->dts;
        tq_free(out);
        tq_packet_free(&p);
        p = q;
    }
}

class VideoRoundTrip : public ::testing::TestWithParam<VideoCase> {};

TEST_P(VideoRoundTrip, KeepsEveryFrameInOrderWithDetail)
{
    const VideoCase &c = GetParam();
    if (!tqcodec_find_encoder_by_name(c.enc.encoder) || !tqcodec_find_decoder_by_name(c.decoder))
        GTEST_SKIP() << c.enc.encoder << " or " << c.decoder << " is not in this build";
    const int count = 30;
    std::vector<uint8_t> extradata;
    std::vector<TQPacket *> packets = encode_pattern(c.enc, count, &extradata);
    // Fatal, because packets[0] is read next; an encoder that failed to open also ends here with
    // zero packets.
    ASSERT_EQ((int)packets.size(), count);
    EXPECT_TRUE(packets[0]->flags & TQ_PKT_FLAG_KEY);
    bool out_of_order = false;
    // Decoding timestamps must rise strictly and never pass the presentation time. Packets with
    // pts 0, 3, 1, 2 count as reordered, because 1 follows 3.
    for (size_t i = 1; i < packets.size(); i++) {
        EXPECT_GT(packets[i]->dts, packets[i - 1]->dts) << "packet " << i;
        EXPECT_LE(packets[i]->dts, packets[i]->pts) << "packet " << i;
        out_of_order |= packets[i]->pts < packets[i - 1]->pts;
    }
    // Checked both ways: a row without B-frames fails if its packets are reordered.
    EXPECT_EQ(out_of_order, c.reorders);
    if (c.enc.global_header) {
        EXPECT_FALSE(extradata.empty());
    }

    if (c.stored_layout)
        to_stored_layout(tqcodec_find_encoder_by_name(c.enc.encoder)->id, &packets, &extradata);
    std::vector<TQFrame *> frames = decode_packets(c.decoder, packets, extradata);
    ASSERT_EQ((int)frames.size(), count);
    for (int i = 0; i < count; i++) {
        EXPECT_EQ(frames[i]->pts, i);
        EXPECT_EQ(frames[i]->width, W);
        EXPECT_EQ(frames[i]->height, H);
        TQFrame *src = pattern_frame(i, c.enc.pix_fmt);
        // The mjpeg decoder reports 4:2:0 as the full-range YUVJ420P; the other rows must return
        // the format they were given.
        EXPECT_EQ(frames[i]->format, c.enc.pix_fmt == TQ_PIX_FMT_YUV420P && !strcmp(c.decoder, "mjpeg")
                                         ? TQ_PIX_FMT_YUVJ420P
                                         : c.enc.pix_fmt);
        EXPECT_GT(luma_psnr(src, frames[i]), c.min_psnr) << "frame " << i;
        tq_frame_free(&src);
    }
    free_frames(&frames);
    free_packets(&packets);
}

// Trailing fields left out of a row take their defaults, YUV420P and start-code layout. The PSNR
// floor is set per row, as the codecs lose different amounts of detail.
const VideoCase video_cases[] = {
    {{"libx264", "crf=20:preset=veryfast", 1}, "libopenh264", 30, true},
    {{"libx264", "crf=20:preset=veryfast:bf=0", 0}, "libopenh264", 30, false},
    {{"libx264", "crf=20:preset=veryfast:bf=3", 1}, "libopenh264", 30, true, true},
    {{"libx265", "crf=22:preset=ultrafast:bf=3", 1}, "libde265", 28, true},
    {{"libx265", "crf=22:preset=ultrafast:bf=0", 0}, "libde265", 28, false},
    // Units of 256 to 511 bytes start with a length field that reads like a start code.
    {{"libx265", "crf=22:preset=ultrafast:bf=3", 1}, "libde265", 28, true, true},
    {{"libx265", "crf=22:preset=ultrafast:bf=4", 1}, "libde265", 28, true},
    {{"libaom-av1", "crf=30:cpu-used=10:usage=realtime", 1}, "libdav1d", 26, false},
    {{"libtheora", nullptr, 1}, "libtheora", 28, false},
    {{"png", nullptr, 0, TQ_PIX_FMT_RGB24}, "png", 98, false},  // lossless: identical
    {{"png", nullptr, 0, TQ_PIX_FMT_GRAY8}, "png", 98, false},
    {{"mjpeg", nullptr, 0}, "mjpeg", 30, false},
    {{"libvpx", "b=400000:deadline=realtime:cpu-used=8", 0}, "libvpx", 25, false},
    {{"libvpx-vp9", "crf=30:deadline=realtime:cpu-used=8", 0}, "libvpx-vp9", 25, false},
};

// Several rows share an encoder, and parameterised test names must be unique, so the row index is
// passed too.
std::string case_name(const ::testing::TestParamInfo<VideoCase> &info)
{
    return wrapper_case_name(info.param.enc.encoder, info.index);
}

INSTANTIATE_TEST_SUITE_P(Wrappers, VideoRoundTrip, ::testing::ValuesIn(video_cases), case_name);

} // namespace
