// Pooled pictures: the layout of a frame's own buffers in one block, recycled buffers, and
// frames that outlive their pool.
#include <gtest/gtest.h>

#include <cstring>

#include "tqutil/frame.h"
#include "tqutil/error.h"
#include "tqutil/frame_pool.h"
#include "tqutil/pixdesc.h"

namespace {

TQFrame *pooled(TQFramePool *pool, int fmt, int w, int h)
{
    TQFrame *f = tq_frame_alloc();
    f->format = fmt;
    f->width = w;
    f->height = h;
    if (tq_frame_pool_get_video(pool, f) < 0)
        tq_frame_free(&f);
    return f;
}

}  // namespace

TEST(FramePool, PlanesLieInOneBufferAsAFrameOfItsOwnLaysThemOut)
{
    // Rows of each plane of a 33x17 picture (chroma rounded up, palette one row of 1024).
    struct Case {
        int fmt;
        int rows[4];
    };
    const Case cases[] = {
        {TQ_PIX_FMT_YUV420P, {17, 9, 9, 0}}, {TQ_PIX_FMT_NV12, {17, 9, 0, 0}},
        {TQ_PIX_FMT_PAL8, {17, 1, 0, 0}},    {TQ_PIX_FMT_YUVA420P, {17, 9, 9, 17}},
        {TQ_PIX_FMT_YUV410P, {17, 5, 5, 0}}, {TQ_PIX_FMT_RGB24, {17, 0, 0, 0}},
    };
    TQFramePool *pool = tq_frame_pool_alloc();
    ASSERT_NE(pool, nullptr);
    for (const Case &c : cases) {
        const char *name = tq_get_pix_fmt_name(c.fmt);
        TQFrame *own = tq_frame_alloc();
        own->format = c.fmt;
        own->width = 33;
        own->height = 17;
        ASSERT_EQ(tq_frame_get_buffer(own, 0), 0) << name;
        TQFrame *f = pooled(pool, c.fmt, 33, 17);
        ASSERT_NE(f, nullptr) << name;
        EXPECT_EQ(f->buf[1], nullptr) << name;
        EXPECT_EQ(f->extended_data, f->data);
        const uint8_t *end = f->buf[0]->data + f->buf[0]->size, *prev_end = f->buf[0]->data;
        for (int p = 0; p < 4; p++) {
            EXPECT_EQ(f->linesize[p], own->linesize[p]) << name << " plane " << p;
            EXPECT_EQ(f->data[p] != nullptr, own->data[p] != nullptr) << name << " plane " << p;
            if (!f->data[p])
                continue;
            EXPECT_EQ((uintptr_t)f->data[p] % 64, 0u) << name << " plane " << p;
            EXPECT_GE(f->data[p], prev_end) << name << " plane " << p << " overlaps the one before";
            int row = p == 1 && c.fmt == TQ_PIX_FMT_PAL8 ? 1024 : f->linesize[p];
            prev_end = f->data[p] + (ptrdiff_t)row * c.rows[p];
            EXPECT_LE(prev_end, end) << name << " plane " << p;
            // ASan reports a block sized for fewer rows than the plane has.
            std::memset(f->data[p], 0x5a, (size_t)(prev_end - f->data[p]));
        }
        tq_frame_free(&f);
        tq_frame_free(&own);
    }
    tq_frame_pool_free(&pool);
    EXPECT_EQ(pool, nullptr);
    tq_frame_pool_free(nullptr);
}

TEST(FramePool, ReleasedPicturesAreHandedOutAgainUntilTheGeometryChanges)
{
    TQFramePool *pool = tq_frame_pool_alloc();
    TQFrame *a = pooled(pool, TQ_PIX_FMT_YUV420P, 64, 48);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(tq_frame_is_writable(a), 1);
    uint8_t *first = a->data[0];
    std::memset(first, 7, 64);
    tq_frame_free(&a);

    TQFrame *b = pooled(pool, TQ_PIX_FMT_YUV420P, 64, 48);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->data[0], first) << "the released picture comes back";
    TQFrame *c = pooled(pool, TQ_PIX_FMT_YUV420P, 64, 48);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c->data[0], first) << "a picture in use is never handed out twice";
    TQFrame *ref = tq_frame_clone(c);
    EXPECT_EQ(tq_frame_is_writable(c), 0);
    tq_frame_free(&ref);

    TQFrame *wide = pooled(pool, TQ_PIX_FMT_RGB24, 100, 10);
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(wide->linesize[0], 320);
    EXPECT_EQ(wide->data[1], nullptr);

    // Frames outlive the pool; their buffers go with their last reference.
    tq_frame_pool_free(&pool);
    std::memset(b->data[0], 1, (size_t)b->linesize[0] * 48);
    std::memset(wide->data[0], 1, (size_t)wide->linesize[0] * 10);
    tq_frame_free(&b);
    tq_frame_free(&c);
    tq_frame_free(&wide);
}

TEST(FramePool, RefusesWhatAFrameOfItsOwnRefuses)
{
    TQFramePool *pool = tq_frame_pool_alloc();
    TQFrame *f = tq_frame_alloc();
    f->format = TQ_PIX_FMT_CUDA;
    f->width = f->height = 16;
    EXPECT_LT(tq_frame_pool_get_video(pool, f), 0);
    EXPECT_EQ(f->buf[0], nullptr);
    f->format = TQ_PIX_FMT_YUV420P;
    f->width = 0;
    EXPECT_LT(tq_frame_pool_get_video(pool, f), 0);
    f->width = 16;
    ASSERT_EQ(tq_frame_pool_get_video(pool, f), 0);
    EXPECT_EQ(tq_frame_pool_get_video(pool, f), TQERROR(EINVAL)) << "the frame has buffers already";
    EXPECT_EQ(tq_frame_pool_get_video(nullptr, f), TQERROR(EINVAL));
    tq_frame_free(&f);
    tq_frame_pool_free(&pool);
}
