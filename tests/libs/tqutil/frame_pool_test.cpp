// Pooled pictures and audio frames: the layout of a frame's own buffers in one block,
// recycled buffers, and frames that outlive their pool.
#include <gtest/gtest.h>

#include <cstring>

#include "tqutil/frame.h"
#include "tqutil/error.h"
#include "tqutil/frame_pool.h"
#include "tqutil/pixdesc.h"
#include "tqutil/channel_layout.h"
#include "tqutil/samplefmt.h"

namespace {

// Describes the wanted picture in a new frame and lets the pool attach the buffer. The caller owns
// the result. On refusal the frame is freed, which also sets f to null, so null is what callers
// test for.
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
        // Zero marks a plane the format does not have. Chroma rows are rounded up: 17 / 2 gives 9,
        // and 17 / 4 gives 5.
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
        // This frame allocates its own buffers and is the reference for the line sizes and for
        // which planes exist.
        TQFrame *own = tq_frame_alloc();
        own->format = c.fmt;
        own->width = 33;
        own->height = 17;
        ASSERT_EQ(tq_frame_get_buffer(own, 0), 0) << name;
        TQFrame *f = pooled(pool, c.fmt, 33, 17);
        ASSERT_NE(f, nullptr) << name;
        // With no second buffer, the planes must all lie within buf[0], which is what the bounds
        // below are taken from.
        EXPECT_EQ(f->buf[1], nullptr) << name;
        EXPECT_EQ(f->extended_data, f->data);
        // The pointer prev_end starts at the beginning of the block and moves to the end of each
        // plane in turn, so one variable serves the overlap check and the upper bound.
        const uint8_t *end = f->buf[0]->data + f->buf[0]->size, *prev_end = f->buf[0]->data;
        for (int p = 0; p < 4; p++) {
            EXPECT_EQ(f->linesize[p], own->linesize[p]) << name << " plane " << p;
            EXPECT_EQ(f->data[p] != nullptr, own->data[p] != nullptr) << name << " plane " << p;
            if (!f->data[p])
                continue;
            // Alignment is required of each plane, not just of the block as a whole.
            EXPECT_EQ((uintptr_t)f->data[p] % 64, 0u) << name << " plane " << p;
            EXPECT_GE(f->data[p], prev_end) << name << " plane " << p << " overlaps the one before";
            // The palette is measured by its fixed size of 256 entries of 4 bytes, not by the line
            // size.
            int row = p == 1 && c.fmt == TQ_PIX_FMT_PAL8 ? 1024 : f->linesize[p];
            prev_end = f->data[p] + (ptrdiff_t)row * c.rows[p];
            EXPECT_LE(prev_end, end) << name << " plane " << p;
            // ASan reports a block sized for fewer rows than the plane has.
            std::memset(f->data[p], 0x5a, (size_t)(prev_end - f->data[p]));
        }
        // The picture goes back before the next format is requested, so each later round makes the
        // pool change its layout.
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
    // After the frame is freed this pointer serves only as an address to compare and is not read
    // through.
    uint8_t *first = a->data[0];
    std::memset(first, 7, 64);
    tq_frame_free(&a);

    TQFrame *b = pooled(pool, TQ_PIX_FMT_YUV420P, 64, 48);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->data[0], first) << "the released picture comes back";
    // The frame b still holds the recycled buffer, so the pool has to come up with another.
    TQFrame *c = pooled(pool, TQ_PIX_FMT_YUV420P, 64, 48);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c->data[0], first) << "a picture in use is never handed out twice";
    TQFrame *ref = tq_frame_clone(c);
    // The clone shares the buffer, and a buffer with two holders does not count as writable.
    EXPECT_EQ(tq_frame_is_writable(c), 0);
    tq_frame_free(&ref);

    // The pool switches to another format and size while b and c still hold pictures of the old
    // one, which must stay usable.
    TQFrame *wide = pooled(pool, TQ_PIX_FMT_RGB24, 100, 10);
    ASSERT_NE(wide, nullptr);
    // 100 pixels of 3 bytes make 300, and the next multiple of 64 is 320.
    EXPECT_EQ(wide->linesize[0], 320);
    EXPECT_EQ(wide->data[1], nullptr);

    // Frames outlive the pool; their buffers go with their last reference.
    tq_frame_pool_free(&pool);
    // Writing whole pictures after the pool is gone lets ASan catch buffers that were freed along
    // with it.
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
    // CUDA pictures live in device memory, so there are no planes for the pool to lay out in
    // ordinary memory.
    f->format = TQ_PIX_FMT_CUDA;
    f->width = f->height = 16;
    EXPECT_LT(tq_frame_pool_get_video(pool, f), 0);
    EXPECT_EQ(f->buf[0], nullptr);
    f->format = TQ_PIX_FMT_YUV420P;
    f->width = 0;
    EXPECT_LT(tq_frame_pool_get_video(pool, f), 0);
    // The same frame succeeds once its format and size are valid, so the refusals before left
    // nothing behind that gets in the way.
    f->width = 16;
    ASSERT_EQ(tq_frame_pool_get_video(pool, f), 0);
    EXPECT_EQ(tq_frame_pool_get_video(pool, f), TQERROR(EINVAL)) << "the frame has buffers already";
    EXPECT_EQ(tq_frame_pool_get_video(nullptr, f), TQERROR(EINVAL));
    tq_frame_free(&f);
    tq_frame_pool_free(&pool);
}

namespace {

// Does for audio what pooled does for pictures, with the same ownership and null on refusal.
// Format, sample count and channel layout are all set before the request because the number of
// planes and their size follow from them.
TQFrame *pooled_audio(TQFramePool *pool, int fmt, int channels, int samples)
{
    TQFrame *f = tq_frame_alloc();
    f->format = fmt;
    f->nb_samples = samples;
    tq_channel_layout_default(&f->ch_layout, channels);
    if (tq_frame_pool_get_audio(pool, f) < 0)
        tq_frame_free(&f);
    return f;
}

}  // namespace

TEST(FramePool, AudioPlanesHaveTheLineSizeOfAFrameOfItsOwn)
{
    struct Case {
        int fmt, channels, samples;
    };
    const Case cases[] = {
        {TQ_SAMPLE_FMT_S16, 2, 4096}, {TQ_SAMPLE_FMT_FLTP, 2, 1023}, {TQ_SAMPLE_FMT_S32P, 6, 1},
        {TQ_SAMPLE_FMT_U8, 1, 77},    {TQ_SAMPLE_FMT_DBLP, 8, 333},
    };
    TQFramePool *pool = tq_frame_pool_alloc();
    for (const Case &c : cases) {
        SCOPED_TRACE(tq_get_sample_fmt_name(c.fmt));
        TQFrame *own = tq_frame_alloc();
        own->format = c.fmt;
        own->nb_samples = c.samples;
        tq_channel_layout_default(&own->ch_layout, c.channels);
        ASSERT_EQ(tq_frame_get_buffer(own, 0), 0);
        TQFrame *f = pooled_audio(pool, c.fmt, c.channels, c.samples);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->linesize[0], own->linesize[0]);
        // No case has more than 8 channels, so the data array has room for the plane pointers and
        // no separate array is needed.
        EXPECT_EQ(f->extended_data, f->data);
        // Planar formats give each channel its own plane, while packed ones interleave the
        // channels in one. Stereo S16 with 4096 samples thus needs 4096 * 2 * 2 = 16384 bytes in a
        // single plane, and stereo FLTP with 1023 samples needs 1023 * 4 = 4092 bytes in each of
        // two.
        const int planes = tq_sample_fmt_is_planar(c.fmt) ? c.channels : 1;
        const size_t bytes = (size_t)c.samples * tq_get_bytes_per_sample(c.fmt) * (planes == 1 ? c.channels : 1);
        for (int p = 0; p < planes; p++) {
            EXPECT_EQ((uintptr_t)f->data[p] % 64, 0u) << "plane " << p;
            EXPECT_GE(f->data[p], f->buf[0]->data);
            EXPECT_LE(f->data[p] + bytes, f->buf[0]->data + f->buf[0]->size) << "plane " << p;
            // ASan reports a block too small for the planes.
            std::memset(f->data[p], 0x5a, bytes);
        }
        // The pointer after the last plane must be null, for example data[2] for two planes. Eight
        // planes leave no such pointer, so data[7] is checked to be set instead.
        EXPECT_EQ(f->data[planes < 8 ? planes : 7] != nullptr, planes >= 8);
        tq_frame_free(&f);
        tq_frame_free(&own);
    }
    tq_frame_pool_free(&pool);
}

TEST(FramePool, AudioBuffersServeShorterFramesAndGrowForLongerOnes)
{
    TQFramePool *pool = tq_frame_pool_alloc();
    TQFrame *a = pooled_audio(pool, TQ_SAMPLE_FMT_FLTP, 2, 2048);
    ASSERT_NE(a, nullptr);
    // The start of the block identifies the buffer later; it is compared after the free, not read
    // through.
    uint8_t *block = a->buf[0]->data;
    tq_frame_free(&a);
    // Decoders whose frames vary in length keep taking the same buffers.
    TQFrame *shorter = pooled_audio(pool, TQ_SAMPLE_FMT_FLTP, 2, 256);
    ASSERT_NE(shorter, nullptr);
    EXPECT_EQ(shorter->buf[0]->data, block);
    // The second plane follows the shorter line directly. The layout comes from the current frame,
    // not from the 2048 samples the block was first used for.
    EXPECT_EQ(shorter->data[1], shorter->data[0] + shorter->linesize[0]);
    // The block would be long enough for this frame, but the shorter frame still holds it.
    TQFrame *second = pooled_audio(pool, TQ_SAMPLE_FMT_FLTP, 2, 2048);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second->buf[0]->data, block) << "a buffer in use is never handed out twice";
    tq_frame_free(&shorter);
    tq_frame_free(&second);
    // Longer frames, another format or channel count: buffers that fit.
    const struct { int fmt, channels, samples; } changes[] = {
        {TQ_SAMPLE_FMT_FLTP, 2, 4096}, {TQ_SAMPLE_FMT_S16, 2, 4096}, {TQ_SAMPLE_FMT_S16, 6, 4096}};
    // Each row changes one thing against the request before it: first the length, then the format,
    // then the channel count.
    for (const auto &c : changes) {
        TQFrame *f = pooled_audio(pool, c.fmt, c.channels, c.samples);
        ASSERT_NE(f, nullptr);
        // This is the size of plane 0: the bytes of all channels, divided by the channel count
        // when each has its own plane. FLTP gives 4096 * 2 * 4 / 2 = 16384 bytes, and S16 with six
        // channels 4096 * 6 * 2 = 49152.
        std::memset(f->data[0], 1, (size_t)c.samples * c.channels * tq_get_bytes_per_sample(c.fmt) /
                                       (tq_sample_fmt_is_planar(c.fmt) ? c.channels : 1));
        tq_frame_free(&f);
    }
    // A picture after audio, and audio after a picture, get buffers of their own kind.
    TQFrame *pic = pooled(pool, TQ_PIX_FMT_RGB24, 100, 10);
    ASSERT_NE(pic, nullptr);
    std::memset(pic->data[0], 1, (size_t)pic->linesize[0] * 10);
    TQFrame *after = pooled_audio(pool, TQ_SAMPLE_FMT_S16, 2, 8192);
    ASSERT_NE(after, nullptr);
    // Two channels of 2 bytes make 4 bytes per sample, all in the one packed plane.
    std::memset(after->data[0], 1, 8192 * 4);
    // A picture and an audio frame are both still held here, so buffers of either kind have to
    // outlive the pool.
    tq_frame_pool_free(&pool);
    tq_frame_free(&pic);
    tq_frame_free(&after);
}

TEST(FramePool, AudioRefusals)
{
    TQFramePool *pool = tq_frame_pool_alloc();
    EXPECT_EQ(pooled_audio(pool, TQ_SAMPLE_FMT_FLTP, 9, 64), nullptr) << "more planes than data pointers";
    // No samples, no format and no pool are each refused. The helper frees its frame in these
    // cases, so the test has nothing to release but the pool.
    EXPECT_EQ(pooled_audio(pool, TQ_SAMPLE_FMT_S16, 2, 0), nullptr);
    EXPECT_EQ(pooled_audio(pool, TQ_SAMPLE_FMT_NONE, 2, 64), nullptr);
    EXPECT_EQ(pooled_audio(nullptr, TQ_SAMPLE_FMT_S16, 2, 64), nullptr);
    tq_frame_pool_free(&pool);
}
