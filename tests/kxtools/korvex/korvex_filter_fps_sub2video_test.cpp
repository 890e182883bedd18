// Bitmap subtitles rendered onto the canvas of a subtitle-fed video input: rectangles
// painted through their palettes, rectangles refused, and when pictures are pushed,
// repeated and cleared, checked on the frames that reach a real buffer sink.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "korvex/korvex_filter.h"
#include "korvex/korvex_filter_fps.h"
#include "korvex_filter_fps_fixture.h"
#include "tqcodec/codec.h"
#include "tqcodec/packet.h"
#include "tqcodec/tqcodec.h"
#include "tqfilter/buffersink.h"
#include "tqfilter/buffersrc.h"
#include "tqfilter/tqfilter.h"
#include "tqutil/buffer.h"
#include "tqutil/error.h"
#include "tqutil/fifo.h"
#include "tqutil/mem.h"
#include "tqutil/pixdesc.h"

namespace {

constexpr int CANVAS_W = 16, CANVAS_H = 8;
constexpr uint32_t RED = 0xffff0000u;   // a, r, g, b from the top byte down: bgra in memory
constexpr uint32_t HALF = 0x80204060u;

// A bitmap rectangle whose index plane is all `index`; palette 1 is RED, 2 HALF.
TQSubtitleRect *add_bitmap(TQSubtitle *sub, int x, int y, int w, int h, uint8_t index)
{
    TQSubtitleRect *r = tq_subtitle_add_rect(sub);
    r->type = TQ_SUBTITLE_BITMAP;
    r->x = x, r->y = y, r->w = w, r->h = h;
    r->nb_colors = 4;
    size_t plane = (size_t)(w > 0 ? w : 1) * (h > 0 ? h : 1);
    r->data[0] = (uint8_t *)tq_malloc(plane);
    std::memset(r->data[0], index, plane);
    r->linesize[0] = w > 0 ? w : 1;
    r->data[1] = (uint8_t *)tq_mallocz(1024);
    const uint32_t palette[3] = {0, RED, HALF};
    std::memcpy(r->data[1], palette, sizeof(palette));
    r->linesize[1] = 4;
    return r;
}

TQFrame *bgra_canvas()
{
    TQFrame *f = tq_frame_alloc();
    f->format = TQ_PIX_FMT_BGRA;
    f->width = CANVAS_W;
    f->height = CANVAS_H;
    tq_frame_get_buffer(f, 0);
    for (int y = 0; y < CANVAS_H; y++)
        std::memset(f->data[0] + y * f->linesize[0], 0, CANVAS_W * 4);
    return f;
}

uint32_t pixel(const TQFrame *f, int x, int y)
{
    uint32_t v;
    std::memcpy(&v, f->data[0] + y * f->linesize[0] + 4 * x, 4);
    return v;
}

// Pixels of the canvas that are not 0.
int painted(const TQFrame *f)
{
    int n = 0;
    for (int y = 0; y < f->height; y++)
        for (int x = 0; x < f->width; x++)
            n += pixel(f, x, y) != 0;
    return n;
}

TEST(SubtitleCanvas, DrawsFittingBitmapsOnly)
{
    struct DrawCase {
        const char *name;
        int x, y, w, h;
        TQSubtitleType type;
        int expect_ret;
        int expect_painted;
        const char *expect_log;
    };
    const DrawCase cases[] = {
        {"inside", 3, 1, 4, 2, TQ_SUBTITLE_BITMAP, 0, 8, ""},
        {"touching the right and bottom edges", 12, 6, 4, 2, TQ_SUBTITLE_BITMAP, 0, 8, ""},
        {"whole canvas", 0, 0, CANVAS_W, CANVAS_H, TQ_SUBTITLE_BITMAP, 0, CANVAS_W * CANVAS_H, ""},
        {"10 pixels wider than the canvas", 0, 0, CANVAS_W + 10, 2, TQ_SUBTITLE_BITMAP, TQERROR(ERANGE), 0,
         "sub2video: rectangle (0 0 26 2) overflowing 16 8"},
        {"one row below the canvas", 0, 7, 2, 2, TQ_SUBTITLE_BITMAP, TQERROR(ERANGE), 0,
         "sub2video: rectangle (0 7 2 2) overflowing 16 8"},
        {"negative x", -1, 0, 2, 2, TQ_SUBTITLE_BITMAP, TQERROR(ERANGE), 0, "(-1 0 2 2) overflowing"},
        {"negative y", 0, -1, 2, 2, TQ_SUBTITLE_BITMAP, TQERROR(ERANGE), 0, "(0 -1 2 2) overflowing"},
        {"huge x does not wrap", 0x7fffffff, 0, 2, 2, TQ_SUBTITLE_BITMAP, TQERROR(ERANGE), 0, "overflowing 16 8"},
        {"text rectangle", 0, 0, 2, 2, TQ_SUBTITLE_TEXT, TQERROR(EINVAL), 0, "sub2video: non-bitmap subtitle"},
    };
    for (const DrawCase &c : cases) {
        FpsLog log;
        TQSubtitle sub{};
        TQSubtitleRect *r = add_bitmap(&sub, c.x, c.y, c.w, c.h, 1);
        r->type = c.type;
        TQFrame *canvas = bgra_canvas();
        EXPECT_EQ(subtitle_canvas_draw_rect(canvas, r, nullptr), c.expect_ret) << c.name;
        EXPECT_EQ(painted(canvas), c.expect_painted) << c.name;
        if (c.expect_painted) {
            EXPECT_EQ(pixel(canvas, c.x, c.y), RED) << c.name;
            EXPECT_EQ(pixel(canvas, c.x + c.w - 1, c.y + c.h - 1), RED) << c.name;
        }
        if (*c.expect_log) {
            EXPECT_EQ(log.count(c.expect_log, LOG_LEVEL_WARNING), 1) << c.name << "\n" << log.all();
        } else {
            EXPECT_EQ(log.all(), "") << c.name;
        }
        tq_frame_free(&canvas);
        tq_subtitle_free(&sub);
    }
}

// Each index is written as the palette entry it names, row by row through linesize.
TEST(SubtitleCanvas, IndexPlaneMapsThroughPalette)
{
    TQSubtitle sub{};
    TQSubtitleRect *r = add_bitmap(&sub, 5, 2, 3, 2, 0);
    tq_freep(&r->data[0]);
    const uint8_t rows[2][4] = {{1, 2, 0, 9}, {2, 0, 1, 9}};  // linesize 4: the 9s lie past w
    r->data[0] = (uint8_t *)tq_malloc(sizeof(rows));
    std::memcpy(r->data[0], rows, sizeof(rows));
    r->linesize[0] = 4;
    TQFrame *canvas = bgra_canvas();
    ASSERT_EQ(subtitle_canvas_draw_rect(canvas, r, nullptr), 0);
    const uint32_t expect[2][3] = {{RED, HALF, 0}, {HALF, 0, RED}};
    for (int y = 0; y < 2; y++)
        for (int x = 0; x < 3; x++)
            EXPECT_EQ(pixel(canvas, 5 + x, 2 + y), expect[y][x]) << x << "," << y;
    EXPECT_EQ(painted(canvas), 4);
    const uint8_t *bytes = canvas->data[0] + 2 * canvas->linesize[0] + 5 * 4;
    EXPECT_EQ(bytes[3], 0xff) << "alpha is the last byte of a bgra pixel";
    EXPECT_EQ(bytes[2], 0xff) << "red";
    tq_frame_free(&canvas);
    tq_subtitle_free(&sub);
}

void subtitle_buffer_release(void *, uint8_t *data)
{
    TQSubtitle *sub = reinterpret_cast<TQSubtitle *>(data);
    tq_subtitle_free(sub);
    delete sub;
}

// A decoded subtitle as the decoders hand it on: the record in the frame's first buffer.
TQFrame *subtitle_frame(TQSubtitle *sub)
{
    TQFrame *f = tq_frame_alloc();
    f->buf[0] = tq_buffer_create(reinterpret_cast<uint8_t *>(sub), sizeof(*sub), subtitle_buffer_release, nullptr, 0);
    f->data[0] = f->buf[0]->data;
    return f;
}

TQSubtitle *bitmap_subtitle(int64_t pts_us, uint32_t start_ms, uint32_t end_ms)
{
    TQSubtitle *sub = new TQSubtitle{};
    sub->pts = pts_us;
    sub->start_display_time = start_ms;
    sub->end_display_time = end_ms;
    add_bitmap(sub, 2, 2, 4, 3, 1);
    add_bitmap(sub, 0, 0, CANVAS_W + 10, 1, 2);  // skipped: too wide
    return sub;
}

TQFrame *heartbeat(int64_t pts_ms)
{
    TQFrame *f = tq_frame_alloc();
    f->pts = pts_ms;
    f->time_base = TQRational{1, 1000};
    return f;
}

// A subtitle-fed input wired to a buffer source and sink, as a configured graph has it.
struct CanvasInput : ::testing::Test {
    FilterGraph fg{};
    InputFilter ifp{};
    TQFilterGraph *graph = nullptr;
    TQFilterContext *sink = nullptr;

    void SetUp() override
    {
        ifp.graph = &fg;
        ifp.type = TQMEDIA_TYPE_VIDEO;
        ifp.type_src = TQMEDIA_TYPE_SUBTITLE;
        ifp.format = TQ_PIX_FMT_BGRA;
        ifp.width = CANVAS_W;
        ifp.height = CANVAS_H;
        ifp.time_base = TQRational{1, 1000000};
        ifp.frame_queue = tq_fifo_alloc2(8, sizeof(TQFrame *), TQ_FIFO_FLAG_AUTO_GROW);
        ifp.sub2video.frame = tq_frame_alloc();
        ifp.sub2video.last_pts = ifp.sub2video.end_pts = NO_TIMESTAMP;
        ifp.sub2video.initialize = 1;

        graph = tqfilter_graph_alloc();
        ASSERT_EQ(tqfilter_graph_create_filter(&ifp.filter, tqfilter_get_by_name("buffer"), "in",
                                               "video_size=16x8:pix_fmt=bgra:time_base=1/1000000", nullptr, graph),
                  0);
        ASSERT_EQ(tqfilter_graph_create_filter(&sink, tqfilter_get_by_name("buffersink"), "out", nullptr, nullptr,
                                               graph),
                  0);
        ASSERT_EQ(tqfilter_link(ifp.filter, 0, sink, 0), 0);
        ASSERT_EQ(tqfilter_graph_config(graph, nullptr), 0);
    }
    void TearDown() override
    {
        tqfilter_graph_free(&graph);
        tq_frame_free(&ifp.sub2video.frame);
        TQFrame *f;
        while (tq_fifo_read(ifp.frame_queue, &f, 1) >= 0)
            tq_frame_free(&f);
        tq_fifo_freep2(&ifp.frame_queue);
    }
    int send(TQFrame *f)
    {
        int ret = input_filter_send_frame(&ifp, f, 0);
        tq_frame_free(&f);
        return ret;
    }
    struct Picture {
        int64_t pts;
        int painted;
    };
    // Everything the sink holds, and its final answer.
    std::vector<Picture> drain(int *end)
    {
        std::vector<Picture> out;
        TQFrame *f = tq_frame_alloc();
        while ((*end = tq_buffersink_get_frame(sink, f)) >= 0) {
            out.push_back({f->pts, painted(f)});
            tq_frame_unref(f);
        }
        tq_frame_free(&f);
        return out;
    }
};

bool operator==(const CanvasInput::Picture &a, const CanvasInput::Picture &b)
{
    return a.pts == b.pts && a.painted == b.painted;
}

void PrintTo(const CanvasInput::Picture &p, std::ostream *os) { *os << "{" << p.pts << ", " << p.painted << "}"; }

// One subtitle from 1 s to 3 s between heartbeats. The sink is read only at the end, so
// a picture painted into an earlier canvas would show up there too.
TEST_F(CanvasInput, PicturesBetweenHeartbeats)
{
    FpsLog log;
    EXPECT_EQ(send(heartbeat(500)), 0);                           // starts a blank picture at 0.5 s
    EXPECT_EQ(send(subtitle_frame(bitmap_subtitle(1000000, 0, 2000))), 0);
    EXPECT_EQ(send(heartbeat(1500)), 0);                          // repeats the subtitle just before 1.5 s
    EXPECT_EQ(send(heartbeat(3500)), 0);                          // past its end: cleared from 3 s on
    EXPECT_EQ(send(heartbeat(4000)), 0);                          // repeats the blank canvas
    EXPECT_EQ(send(heartbeat(3900)), 0);                          // behind the last picture: nothing
    EXPECT_EQ(ifp.sub2video.end_pts, INT64_MAX);
    EXPECT_EQ(send(nullptr), 0);                                  // nothing on screen: only the end

    int end = 0;
    const std::vector<Picture> expect = {{500000, 0}, {1000000, 12}, {1499999, 12}, {3000000, 0}, {3999999, 0}};
    EXPECT_EQ(drain(&end), expect);
    EXPECT_EQ(end, ERRTAG_EOF);
    EXPECT_EQ(log.count("sub2video: rectangle (0 0 26 1) overflowing 16 8", LOG_LEVEL_WARNING), 1) << log.all();
}

// The end of the stream while a subtitle is on screen clears it at its end time.
TEST_F(CanvasInput, EndClearsTheLastSubtitle)
{
    FpsLog log;
    EXPECT_EQ(send(subtitle_frame(bitmap_subtitle(2000000, 500, 1500))), 0);
    EXPECT_EQ(ifp.sub2video.last_pts, 2500000);
    EXPECT_EQ(ifp.sub2video.end_pts, 3500000);
    EXPECT_EQ(ifp.sub2video.initialize, 0);
    EXPECT_EQ(send(nullptr), 0);
    int end = 0;
    const std::vector<Picture> expect = {{2500000, 12}, {3500000, 0}};
    EXPECT_EQ(drain(&end), expect);
    EXPECT_EQ(end, ERRTAG_EOF);
}

// Before the graph exists, subtitles and heartbeats wait on the input in order; the end
// of the stream is not queued.
TEST_F(CanvasInput, BuffersUntilConfigured)
{
    TQFrame *sub = subtitle_frame(bitmap_subtitle(1000000, 0, 1000));
    TQFrame *hb = heartbeat(700);
    EXPECT_EQ(input_filter_send_frame(&ifp, sub, 1), 0);
    EXPECT_EQ(input_filter_send_frame(&ifp, hb, 1), 0);
    EXPECT_EQ(input_filter_send_frame(&ifp, nullptr, 1), 0);
    EXPECT_EQ(sub->buf[0], nullptr) << "the queue took the frame's references";
    ASSERT_EQ(tq_fifo_can_read(ifp.frame_queue), 2u);
    TQFrame *first = nullptr, *second = nullptr;
    tq_fifo_read(ifp.frame_queue, &first, 1);
    tq_fifo_read(ifp.frame_queue, &second, 1);
    ASSERT_NE(first->buf[0], nullptr);
    EXPECT_EQ(reinterpret_cast<TQSubtitle *>(first->buf[0]->data)->pts, 1000000);
    EXPECT_EQ(second->buf[0], nullptr);
    EXPECT_EQ(second->pts, 700);
    int end = 0;
    EXPECT_TRUE(drain(&end).empty()) << "nothing reached the graph";
    tq_frame_free(&first);
    tq_frame_free(&second);
    tq_frame_free(&sub);
    tq_frame_free(&hb);
}

// A rectangle as a real bitmap subtitle decoder produces it (through a DVD subtitle
// encode and decode) lands on the canvas pixel for pixel.
TEST_F(CanvasInput, DecodedDvdSubtitleIsPainted)
{
    const TQCodec *ec = tqcodec_find_encoder_by_name("dvdsub"), *dc = tqcodec_find_decoder_by_name("dvdsub");
    ASSERT_TRUE(ec && dc);
    TQCodecContext *enc = tqcodec_alloc_context3(ec), *dec = tqcodec_alloc_context3(dc);
    ASSERT_EQ(tqcodec_open2(enc, ec, nullptr), 0);
    ASSERT_EQ(tqcodec_open2(dec, dc, nullptr), 0);
    TQSubtitle in{};
    in.end_display_time = 1000;
    TQSubtitleRect *r = add_bitmap(&in, 4, 2, 6, 3, 1);
    r->data[0][0] = 0;  // one transparent pixel
    reinterpret_cast<uint32_t *>(r->data[1])[1] = 0xffffffffu;
    uint8_t buf[4096];
    int n = tqcodec_encode_subtitle(enc, buf, sizeof(buf), &in);
    ASSERT_GT(n, 0);
    TQPacket *pkt = tq_packet_alloc();
    ASSERT_EQ(tq_new_packet(pkt, n), 0);
    std::memcpy(pkt->data, buf, n);
    TQSubtitle *out = new TQSubtitle{};
    int got = 0;
    ASSERT_EQ(tqcodec_decode_subtitle2(dec, out, &got, pkt), n);
    ASSERT_EQ(got, 1);
    ASSERT_GE(out->num_rects, 1u);
    out->pts = 1000000;
    const TQSubtitleRect *o = out->rects[0];
    int opaque = 0;
    for (int y = 0; y < o->h; y++)
        for (int x = 0; x < o->w; x++)
            opaque += reinterpret_cast<const uint32_t *>(o->data[1])[o->data[0][y * o->linesize[0] + x]] != 0;
    const int rx = o->x, ry = o->y, rw = o->w, rh = o->h;  // out goes with the frame
    const uint32_t *out_palette = reinterpret_cast<const uint32_t *>(o->data[1]);
    const uint32_t last = out_palette[o->data[0][(rh - 1) * o->linesize[0] + rw - 1]];
    EXPECT_EQ(opaque, 17) << "6x3 less the transparent pixel";

    EXPECT_EQ(send(subtitle_frame(out)), 0);
    EXPECT_EQ(send(nullptr), 0);
    TQFrame *f = tq_frame_alloc();
    ASSERT_EQ(tq_buffersink_get_frame(sink, f), 0);
    EXPECT_EQ(f->pts, 1000000);
    EXPECT_EQ(painted(f), opaque);
    EXPECT_EQ(pixel(f, rx + rw - 1, ry + rh - 1), last);
    EXPECT_EQ(last, 0xffffffffu);
    tq_frame_free(&f);
    tq_subtitle_free(&in);
    tq_packet_free(&pkt);
    tqcodec_free_context(&enc);
    tqcodec_free_context(&dec);
}

// Without a canvas buffer nothing is pushed and the state stays as it was.
TEST_F(CanvasInput, NoCanvasNoPicture)
{
    FpsLog log;
    ifp.width = 0;
    EXPECT_EQ(send(heartbeat(500)), 0);
    EXPECT_EQ(log.count("Impossible to get a blank canvas.", LOG_LEVEL_ERROR), 1) << log.all();
    EXPECT_EQ(ifp.sub2video.initialize, 1);
    EXPECT_EQ(ifp.sub2video.last_pts, NO_TIMESTAMP);
    int end = 0;
    EXPECT_TRUE(drain(&end).empty());
}

}  // namespace
