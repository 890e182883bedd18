// Video stored the common ways other tools write it: V_MS/VFW/FOURCC tracks with a
// BITMAPINFOHEADER, V_UNCOMPRESSED in layouts that are not a pixel format's own (YV12,
// AYUV), and codec ids that must be known for a stream copy (Theora, Motion JPEG).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../../../libs/tqformat/src/ebml.h"
#include "../../../libs/tqformat/src/matroska.h"
#include "format_test_support.h"
#include "matroska_support.h"
#include "tqcodec/tqcodec.h"
#include "tqutil/error.h"
#include "tqutil/frame.h"
#include "tqutil/pixdesc.h"

namespace {

// Registers the formats once for the whole suite, since the tests open and remux files by the name
// "matroska".
class MatroskaRawVideo : public testing::Test {
protected:
    static void SetUpTestSuite() { matroska_register_formats(); }
};

std::string le32(uint32_t v) { return std::string{(char)v, (char)(v >> 8), (char)(v >> 16), (char)(v >> 24)}; }
std::string le16(uint16_t v) { return std::string{(char)v, (char)(v >> 8)}; }

// Builds the 40-byte header that VFW tracks carry as their codec private data. The height is
// written as given, and a positive one means that uncompressed RGB rows are stored bottom up. The
// image size and the fields after it stay 0, so a reader has to work out the frame size from
// width, height and bits.
std::string bitmap_info_header(int width, int height, int bits, const char *compression)
{
    // No compression name gives 0, which is BI_RGB; otherwise the four characters are packed into
    // one value, so the name needs at least four.
    uint32_t fcc = compression ? TQ_MKTAG(compression[0], compression[1], compression[2], compression[3]) : 0;
    return le32(40) + le32((uint32_t)width) + le32((uint32_t)height) + le16(1) + le16((uint16_t)bits) + le32(fcc) +
           le32(0) + le32(0) + le32(0) + le32(0) + le32(0);
}

// One video track of `width`x`height` and one block holding `frame`.
std::string video_file(const char *codec_id, const std::string &priv, const char *colour_space, int width,
                       int height, const std::string &frame)
{
    // Elements are nested through callbacks: each mkv_put collects its body in memory before
    // writing it, so no size has to be worked out here. The frame is stored as it is, and its
    // length must suit the layout when the test goes on to decode it.
    return mkv_file([&](TQIOContext *pb) {
        mkv_put(pb, MKV_ID_INFO, [](TQIOContext *b) { ebml_put_uint(b, MKV_ID_TIMESTAMPSCALE, 1000000); });
        mkv_put(pb, MKV_ID_TRACKS, [&](TQIOContext *t) {
            mkv_put(t, MKV_ID_TRACKENTRY, [&](TQIOContext *e) {
                ebml_put_uint(e, MKV_ID_TRACKNUMBER, 1);
                ebml_put_uint(e, MKV_ID_TRACKUID, 1);
                ebml_put_uint(e, MKV_ID_TRACKTYPE, MKV_TRACK_VIDEO);
                ebml_put_string(e, MKV_ID_CODECID, codec_id);
                // An empty string leaves the element out altogether instead of writing one of size
                // 0.
                if (!priv.empty())
                    ebml_put_binary(e, MKV_ID_CODECPRIVATE, priv.data(), priv.size());
                mkv_put(e, MKV_ID_VIDEO, [&](TQIOContext *v) {
                    ebml_put_uint(v, MKV_ID_PIXELWIDTH, (uint64_t)width);
                    ebml_put_uint(v, MKV_ID_PIXELHEIGHT, (uint64_t)height);
                    // Exactly four bytes are taken from the pointer; null means the track has no
                    // colour space element, as in the VFW cases.
                    if (colour_space)
                        ebml_put_binary(v, MKV_ID_COLOURSPACE, colour_space, 4);
                });
            });
        });
        mkv_put(pb, MKV_ID_CLUSTER, [&](TQIOContext *c) {
            ebml_put_uint(c, MKV_ID_CLUSTERTIMESTAMP, 0);
            // Track 1 must match the track number written above. 0x80 is the keyframe flag of a
            // SimpleBlock, and relative time 0 in a cluster at 0 puts the frame at the start.
            std::string b = mkv_block(1, 0, 0x80, frame);
            ebml_put_binary(c, MKV_ID_SIMPLEBLOCK, b.data(), b.size());
        });
    });
}

// Decodes the first packet of the only stream; the planes of the picture, row by row
// without padding, one string per plane.
std::vector<std::string> decode_planes(TQFormatContext *s)
{
    std::vector<std::string> planes;
    const TQCodecParameters *par = s->streams[0]->codecpar;
    TQCodecContext *c = tqcodec_alloc_context3(nullptr);
    // EXPECT is used throughout because the ASSERT macros return without a value, which a function
    // returning a vector does not allow. A failed step therefore does not stop the ones after it.
    EXPECT_EQ(tqcodec_parameters_to_context(c, par), 0);
    EXPECT_EQ(tqcodec_open2(c, tqcodec_find_decoder(par->codec_id), nullptr), 0);
    TQPacket *pkt = tq_packet_alloc();
    TQFrame *frame = tq_frame_alloc();
    EXPECT_EQ(tq_read_frame(s, pkt), 0);
    EXPECT_EQ(tqcodec_send_packet(c, pkt), 0);
    // Without a picture the list stays empty, and the caller's comparison with the expected planes
    // fails.
    if (tqcodec_receive_frame(c, frame) == 0) {
        const TQPixFmtDescriptor *d = tq_pix_fmt_desc_get(frame->format);
        // Stops at the first missing plane, so a packed format such as BGR24 gives a single
        // string.
        for (int p = 0; p < 4 && frame->data[p]; p++) {
            // Planes 1 and 2 are chroma and may be subsampled; luma and alpha keep the full size.
            // Negating before and after the shift rounds up: width 3 with shift 1 gives -((-3) >>
            // 1) = 2, where a plain shift would give 1.
            int w = p == 1 || p == 2 ? -((-frame->width) >> d->log2_chroma_w) : frame->width;
            int h = p == 1 || p == 2 ? -((-frame->height) >> d->log2_chroma_h) : frame->height;
            // Planar formats count one byte per sample, which holds for the 8-bit formats used
            // here. Packed ones take the whole pixel: 3 pixels of 24 bits are 9 bytes.
            int bytes = (d->flags & TQ_PIX_FMT_FLAG_PLANAR) ? w : w * tq_get_bits_per_pixel(d) / 8;
            std::string plane;
            // Rows are found through linesize, which may be larger than the visible row, so
            // decoder padding never reaches the strings.
            for (int y = 0; y < h; y++)
                plane.append(reinterpret_cast<const char *>(frame->data[p]) + (ptrdiff_t)y * frame->linesize[p],
                             (size_t)bytes);
            planes.push_back(plane);
        }
    }
    tq_frame_free(&frame);
    tq_packet_free(&pkt);
    tqcodec_free_context(&c);
    return planes;
}

struct RawCase {
    const char *what;
    std::string file;
    int format;
    std::vector<std::string> planes;  // what decoding gives
};

std::vector<RawCase> raw_cases()
{
    // 4x2 YV12: Y, then V, then U.
    std::string y = "abcdefgh", v = "VW", u = "UX";
    // 2x1 AYUV: V, U, Y, A per pixel.
    std::string ayuv = "vuyaVUYA";
    // 3x2 bottom-up BGR rows of 9 bytes padded to 12: the stored first row is the bottom.
    std::string bottom = "123456789", top = "ABCDEFGHI";
    std::string dib = bottom + std::string(3, '\0') + top + std::string(3, '\0');
    std::string i420_y = "ABCDEFGH";
    // The expected planes are in the order of the decoded format, not of the file. YV12 stores V
    // before U but is expected as Y, U, V, and the two AYUV pixels "vuya" and "VUYA" come apart
    // into "yY", "uU", "vV", "aA". YV12 appears twice because its layout can be named by the
    // colour space element or by the bitmap header.
    return {
        {"V_UNCOMPRESSED YV12", video_file("V_UNCOMPRESSED", "", "YV12", 4, 2, y + v + u), TQ_PIX_FMT_YUV420P,
         {y, u, v}},
        {"V_UNCOMPRESSED AYUV", video_file("V_UNCOMPRESSED", "", "AYUV", 2, 1, ayuv), TQ_PIX_FMT_YUVA444P,
         {"yY", "uU", "vV", "aA"}},
        {"VFW BI_RGB 24, bottom up", video_file("V_MS/VFW/FOURCC", bitmap_info_header(3, 2, 24, nullptr), nullptr, 3, 2, dib),
         TQ_PIX_FMT_BGR24, {top + bottom}},
        {"VFW I420", video_file("V_MS/VFW/FOURCC", bitmap_info_header(4, 2, 12, "I420"), nullptr, 4, 2, i420_y + "uUvV"),
         TQ_PIX_FMT_YUV420P, {i420_y, "uU", "vV"}},
        {"VFW YV12", video_file("V_MS/VFW/FOURCC", bitmap_info_header(4, 2, 12, "YV12"), nullptr, 4, 2, y + v + u),
         TQ_PIX_FMT_YUV420P, {y, u, v}},
    };
}

TEST_F(MatroskaRawVideo, CommonRawLayoutsDecodeToTheirPictures)
{
    for (const RawCase &c : raw_cases()) {
        MemInput in(c.file, "matroska");
        ASSERT_EQ(in.open_ret, 0) << c.what;
        const TQCodecParameters *par = in.ctx->streams[0]->codecpar;
        EXPECT_EQ(par->codec_id, TQ_CODEC_ID_RAWVIDEO) << c.what;
        EXPECT_EQ(par->format, c.format) << c.what;
        EXPECT_EQ(decode_planes(in.ctx), c.planes) << c.what;
    }
}

TEST_F(MatroskaRawVideo, CopiesKeepTheLayoutAndStillDecodeTheSame)
{
    for (const RawCase &c : raw_cases()) {
        MemInput in(c.file, "matroska");
        ASSERT_EQ(in.open_ret, 0) << c.what;
        int ret = 0;
        // Remuxing reads the packets of the input, so the picture is decoded from the copy, opened
        // afresh. Only pixel format and picture are compared, not file bytes, which leaves the
        // muxer free to store the layout differently.
        std::string copy = remux(in.ctx, "matroska", &ret);
        ASSERT_EQ(ret, 0) << c.what;
        MemInput back(copy, "matroska");
        ASSERT_EQ(back.open_ret, 0) << c.what;
        EXPECT_EQ(back.ctx->streams[0]->codecpar->format, c.format) << c.what;
        EXPECT_EQ(decode_planes(back.ctx), c.planes) << c.what;
    }
}

TEST_F(MatroskaRawVideo, CompressedIdsAreKnownSoThatACopyWorks)
{
    // The codec id string alone does not settle the codec: both VFW rows share one, and the
    // compression field in their private data tells Motion JPEG from H.264.
    struct Case {
        const char *codec_id;
        std::string priv;
        TQCodecID id;
    } cases[] = {
        {"V_THEORA", std::string("\x02\x01\x01", 3) + "\x80tIH", TQ_CODEC_ID_THEORA},
        {"V_MJPEG", "", TQ_CODEC_ID_MJPEG},
        {"V_MS/VFW/FOURCC", bitmap_info_header(8, 8, 24, "MJPG"), TQ_CODEC_ID_MJPEG},
        {"V_MS/VFW/FOURCC", bitmap_info_header(8, 8, 24, "H264"), TQ_CODEC_ID_H264},
    };
    for (const Case &c : cases) {
        // The payload is not a real picture in any of these codecs. That is enough here, as the
        // test never decodes and only checks that ids, private data and packet bytes come through.
        MemInput in(video_file(c.codec_id, c.priv, nullptr, 8, 8, "frame bytes"), "matroska");
        ASSERT_EQ(in.open_ret, 0) << c.codec_id;
        EXPECT_EQ(in.ctx->streams[0]->codecpar->codec_id, c.id) << c.codec_id;
        int ret = 0;
        std::string copy = remux(in.ctx, "matroska", &ret);
        ASSERT_EQ(ret, 0) << c.codec_id;
        MemInput back(copy, "matroska");
        ASSERT_EQ(back.open_ret, 0) << c.codec_id;
        EXPECT_EQ(back.ctx->streams[0]->codecpar->codec_id, c.id) << c.codec_id;
        const TQCodecParameters *par = back.ctx->streams[0]->codecpar;
        // The private data must survive byte for byte; for the VFW rows that is the whole 40-byte
        // header.
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(par->extradata), par->extradata_size), c.priv)
            << c.codec_id;
        auto packets = read_all(back.ctx);
        ASSERT_EQ(packets.size(), 1u) << c.codec_id;
        EXPECT_EQ(packets[0].data, "frame bytes") << c.codec_id;
    }
}

} // namespace
