/*
 * Checks frame allocation, reference sharing, property copying and cropping through the public
 * calls. Most tests build a frame with one of the two helpers, which set format and size before
 * asking for buffers, because the allocation depends on those fields. They then change the frame,
 * compare pointers to tell shared memory from copied memory, and free what they own. The expected
 * offsets and sizes follow from each format's chroma subsampling and bytes per pixel.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "tqutil/dict.h"
#include "tqutil/frame.h"
#include "tqutil/pixdesc.h"
#include "tqutil/samplefmt.h"

namespace {

// A video frame with its own buffers and a recognisable picture.
TQFrame *make_video(int fmt, int w, int h)
{
    // The caller owns the returned frame and must free it. A null return means the buffers could
    // not be had.
    TQFrame *f = tq_frame_alloc();
    f->format = fmt;
    f->width = w;
    f->height = h;
    if (tq_frame_get_buffer(f, 0) < 0) {
        tq_frame_free(&f);
        return nullptr;
    }
    // Only the first line of each plane is filled, padding included, and the loop stops at the
    // first null plane. The plane number shifts the values so that planes differ: byte 10 of plane
    // 1 is 1 * 50 + 10 = 60. Values wrap at 256.
    for (int p = 0; p < 4 && f->data[p]; p++)
        for (int i = 0; i < f->linesize[p]; i++)
            f->data[p][i] = (uint8_t)(p * 50 + i);
    return f;
}

TQFrame *make_audio(int fmt, int channels, int samples)
{
    TQFrame *f = tq_frame_alloc();
    f->format = fmt;
    f->nb_samples = samples;
    tq_channel_layout_default(&f->ch_layout, channels);
    // Freeing also sets f to null, so the return below hands null to the caller on failure.
    if (tq_frame_get_buffer(f, 0) < 0)
        tq_frame_free(&f);
    return f;
}

}  // namespace

TEST(Frame, DefaultsMarkEverythingUnknown)
{
    TQFrame *f = tq_frame_alloc();
    EXPECT_EQ(f->pts, NO_TIMESTAMP);
    EXPECT_EQ(f->pkt_dts, NO_TIMESTAMP);
    EXPECT_EQ(f->best_effort_timestamp, NO_TIMESTAMP);
    EXPECT_EQ(f->format, -1);
    EXPECT_EQ(f->time_base.den, 1);
    EXPECT_EQ(f->sample_aspect_ratio.num, 0);
    EXPECT_EQ(f->colorspace, TQCOL_SPC_UNSPECIFIED);
    EXPECT_EQ(f->color_range, TQCOL_RANGE_UNSPECIFIED);
    // With few planes extended_data is just another name for the frame's own data array. It
    // becomes a separate array only when the planes no longer fit there.
    EXPECT_EQ(f->extended_data, f->data);
    tq_frame_free(&f);
    EXPECT_EQ(f, nullptr);
    // The pointer is already null here, so a second free must do nothing.
    tq_frame_free(&f);
}

TEST(Frame, BuffersAreAlignedAndCoverEveryPlane)
{
    // Each plane's lines and bytes per line of a 33x17 picture: chroma planes have their own
    // (rounded up) height, the alpha plane has the luma height.
    struct Case {
        int fmt;
        int rows[4];
        int bytes[4];
    };
    // The odd size forces rounding up. For YUV420P chroma is (33 + 1) / 2 = 17 bytes by (17 + 1) /
    // 2 = 9 lines; NV12 interleaves both chroma samples, giving 2 * 17 = 34 bytes; YUV410P divides
    // both directions by four, giving 9 by 5. A zero row count ends the list of planes to write.
    const Case cases[] = {
        {TQ_PIX_FMT_YUV420P, {17, 9, 9, 0}, {33, 17, 17, 0}},
        {TQ_PIX_FMT_NV12, {17, 9, 0, 0}, {33, 34, 0, 0}},
        {TQ_PIX_FMT_PAL8, {17, 0, 0, 0}, {33, 0, 0, 0}},
        {TQ_PIX_FMT_YUVA420P, {17, 9, 9, 17}, {33, 17, 17, 33}},
        {TQ_PIX_FMT_YUV410P, {17, 5, 5, 0}, {33, 9, 9, 0}},
        {TQ_PIX_FMT_YUV440P, {17, 9, 9, 0}, {33, 33, 33, 0}},
        {TQ_PIX_FMT_RGB24, {17, 0, 0, 0}, {99, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        const int fmt = c.fmt;
        TQFrame *f = make_video(fmt, 33, 17);
        ASSERT_NE(f, nullptr) << tq_get_pix_fmt_name(fmt);
        // The palette of PAL8 sits in data[1] and is counted here by hand. Its row count in the
        // table is 0, so it gets the pointer and alignment checks but not the size check.
        int planes = fmt == TQ_PIX_FMT_PAL8 ? 2 : tq_pix_fmt_count_planes(fmt);
        for (int p = 0; p < planes; p++) {
            ASSERT_NE(f->data[p], nullptr);
            EXPECT_EQ((uintptr_t)f->data[p] % 64, 0u);
            EXPECT_EQ(f->linesize[p] % 64, 0);
            // Each plane has a buffer of its own, so plane p is found in buf[p].
            EXPECT_EQ(tq_frame_get_plane_buffer(f, p), f->buf[p]);
        }
        // Writing the whole of every plane stays inside its buffer (ASan reports a plane
        // sized for fewer lines than it has).
        for (int p = 0; p < 4 && c.rows[p]; p++) {
            // The size must cover the padded line length times the lines, not just the visible
            // bytes.
            EXPECT_GE(f->buf[p]->size, (size_t)f->linesize[p] * c.rows[p]) << tq_get_pix_fmt_name(fmt) << p;
            for (int y = 0; y < c.rows[p]; y++)
                std::memset(f->data[p] + (ptrdiff_t)y * f->linesize[p], 0x5a, (size_t)c.bytes[p]);
        }
        tq_frame_free(&f);
    }
    // A hardware format is refused even though the size is valid. The same frame is then given a
    // software format, so that only the alignment of 3 can cause the second failure.
    TQFrame *bad = tq_frame_alloc();
    bad->format = TQ_PIX_FMT_CUDA;
    bad->width = bad->height = 16;
    EXPECT_LT(tq_frame_get_buffer(bad, 0), 0);
    bad->format = TQ_PIX_FMT_YUV420P;
    EXPECT_LT(tq_frame_get_buffer(bad, 3), 0);  // alignment must be a power of two
    tq_frame_free(&bad);
}

TEST(FrameRefs, RefSharesDataAndMakeWritableSeparatesIt)
{
    TQFrame *a = make_video(TQ_PIX_FMT_YUV420P, 32, 16);
    a->pts = 1234;
    a->flags = TQ_FRAME_FLAG_KEY;
    TQFrame *b = tq_frame_clone(a);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->data[0], a->data[0]);
    EXPECT_EQ(b->pts, 1234);
    EXPECT_EQ(b->flags, TQ_FRAME_FLAG_KEY);
    // Two references to the same buffers exist now, so neither side may write without changing the
    // other's picture.
    EXPECT_FALSE(tq_frame_is_writable(a));
    EXPECT_FALSE(tq_frame_is_writable(b));
    ASSERT_EQ(tq_frame_make_writable(b), 0);
    EXPECT_NE(b->data[0], a->data[0]);
    // Chroma lines of a 32 pixel wide YUV420P picture are 16 bytes, and the first line is the one
    // make_video filled.
    EXPECT_EQ(0, std::memcmp(b->data[1], a->data[1], 16));
    EXPECT_EQ(b->pts, 1234);
    // Once b has its own copy, a is the sole holder again and becomes writable without copying.
    EXPECT_TRUE(tq_frame_is_writable(a));
    // Flipping all bits guarantees a different value, so equality afterwards would mean the memory
    // is still shared.
    b->data[0][0] ^= 0xff;
    EXPECT_NE(b->data[0][0], a->data[0][0]);

    TQFrame moved;
    // This frame lives on the stack and starts zeroed, so it is emptied with unref and never
    // passed to free. The move resets b to its defaults but leaves the structure itself allocated,
    // which is why b is still freed below.
    std::memset(&moved, 0, sizeof(moved));
    tq_frame_move_ref(&moved, b);
    EXPECT_EQ(b->buf[0], nullptr);
    EXPECT_EQ(b->pts, NO_TIMESTAMP);
    EXPECT_EQ(moved.pts, 1234);
    tq_frame_unref(&moved);
    tq_frame_free(&a);
    tq_frame_free(&b);
}

TEST(FrameRefs, DataWithoutBuffersIsCopied)
{
    uint8_t pixels[4 * 2 * 3];
    for (size_t i = 0; i < sizeof(pixels); i++)
        pixels[i] = (uint8_t)i;
    TQFrame *src = tq_frame_alloc();
    src->format = TQ_PIX_FMT_RGB24;
    src->width = 4;
    src->height = 2;
    src->data[0] = pixels;  // not owned by any buffer
    src->linesize[0] = 12;
    TQFrame *dst = tq_frame_alloc();
    ASSERT_EQ(tq_frame_ref(dst, src), 0);
    ASSERT_NE(dst->buf[0], nullptr);
    EXPECT_NE(dst->data[0], pixels);
    // The second line is compared, at 12 bytes in the source but at dst's own line size in the
    // copy, which may be padded to more than 12.
    EXPECT_EQ(0, std::memcmp(dst->data[0] + dst->linesize[0], pixels + 12, 12));
    tq_frame_free(&dst);
    tq_frame_free(&src);
}

TEST(FrameRefs, AudioWithManyPlanesUsesExtendedBuffers)
{
    // Planar audio needs one plane per channel, and 12 are more than the data array holds. The
    // rest go to extended_data and extended_buf.
    TQFrame *a = make_audio(TQ_SAMPLE_FMT_FLTP, 12, 64);
    ASSERT_NE(a, nullptr);
    EXPECT_NE(a->extended_data, a->data);
    EXPECT_EQ(a->nb_extended_buf, 12 - TQ_NUM_DATA_POINTERS);
    // Each plane is filled with its channel number, so a mixed-up plane shows in the value read
    // back.
    for (int ch = 0; ch < 12; ch++)
        std::memset(a->extended_data[ch], ch, 64 * sizeof(float));
    TQFrame *b = tq_frame_clone(a);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->extended_data[11], a->extended_data[11]);
    // The samples are shared but the pointer arrays are not, so each frame can free its own array
    // independently.
    EXPECT_NE(b->extended_data, a->extended_data);
    ASSERT_EQ(tq_frame_make_writable(b), 0);
    EXPECT_NE(b->extended_data[11], a->extended_data[11]);
    EXPECT_EQ(b->extended_data[11][0], 11);
    // Planes past the fixed array continue in extended_buf: plane 10 is entry 10 - 8 = 2.
    EXPECT_EQ(tq_frame_get_plane_buffer(b, 10), b->extended_buf[2]);
    tq_frame_free(&a);
    tq_frame_free(&b);

    TQFrame *packed = make_audio(TQ_SAMPLE_FMT_S16, 2, 10);
    ASSERT_NE(packed, nullptr);
    EXPECT_EQ(packed->extended_data, packed->data);
    // Packed samples share one plane: 10 samples * 2 channels * 2 bytes = 40 bytes at least.
    EXPECT_GE(packed->linesize[0], 40);
    tq_frame_free(&packed);
}

TEST(FrameProps, CopyPropsClonesSideDataAndMetadataButNotThePrivateReference)
{
    TQFrame *src = make_video(TQ_PIX_FMT_GRAY8, 8, 8);
    TQFrameSideData *sd = tq_frame_new_side_data(src, TQ_FRAME_DATA_DISPLAYMATRIX, 36);
    ASSERT_NE(sd, nullptr);
    sd->data[0] = 9;
    tq_dict_set(&src->metadata, "filter.key", "value", 0);
    src->opaque_ref = tq_buffer_alloc(4);
    src->private_ref = tq_buffer_alloc(4);
    src->opaque = 2;
    src->colorspace = TQCOL_SPC_BT709;
    src->crop_left = 3;

    TQFrame *dst = tq_frame_alloc();
    tq_frame_new_side_data(dst, TQ_FRAME_DATA_AFD, 1);  // replaced by the copy
    ASSERT_EQ(tq_frame_copy_props(dst, src), 0);
    EXPECT_EQ(dst->nb_side_data, 1);
    TQFrameSideData *copy = tq_frame_get_side_data(dst, TQ_FRAME_DATA_DISPLAYMATRIX);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->data[0], 9);
    // Side data is copied by taking another reference to the same buffer, so writing through one
    // frame's side data would show in the other.
    EXPECT_EQ(copy->buf->buffer, sd->buf->buffer);
    EXPECT_STREQ(tq_dict_get(dst->metadata, "filter.key", nullptr, 0)->value, "value");
    EXPECT_EQ(dst->opaque_ref->buffer, src->opaque_ref->buffer);
    // opaque_ref travels with the properties, while private_ref stays with the source frame.
    EXPECT_EQ(dst->private_ref, nullptr);
    EXPECT_EQ(dst->opaque, 2);
    EXPECT_EQ(dst->colorspace, TQCOL_SPC_BT709);
    EXPECT_EQ(dst->crop_left, 3u);
    EXPECT_EQ(dst->width, 0);  // sizes and data are not properties
    tq_frame_free(&src);
    tq_frame_free(&dst);
}

TEST(FrameCrop, UnalignedCropMovesEveryPlane)
{
    TQFrame *f = make_video(TQ_PIX_FMT_YUV420P, 64, 32);
    // The plane starts are saved because cropping moves the data pointers themselves.
    uint8_t *y = f->data[0], *u = f->data[1];
    f->crop_left = 6;
    f->crop_top = 4;
    f->crop_right = 10;
    f->crop_bottom = 2;
    ASSERT_EQ(tq_frame_apply_cropping(f, TQ_FRAME_CROP_UNALIGNED), 0);
    // Width is 64 - 6 - 10 = 48 and height is 32 - 4 - 2 = 26. Chroma is halved both ways, so its
    // start moves by 2 lines and 3 bytes while luma moves by 4 lines and 6 bytes.
    EXPECT_EQ(f->width, 48);
    EXPECT_EQ(f->height, 26);
    EXPECT_EQ(f->data[0], y + 4 * f->linesize[0] + 6);
    EXPECT_EQ(f->data[1], u + 2 * f->linesize[1] + 3);
    EXPECT_EQ(f->crop_left + f->crop_top + f->crop_right + f->crop_bottom, 0u);
    tq_frame_free(&f);
}

TEST(FrameCrop, AlignedCropKeepsPointersAlignedAndRejectsTooMuch)
{
    TQFrame *f = make_video(TQ_PIX_FMT_RGBA, 64, 8);
    uint8_t *base = f->data[0];
    f->crop_left = 5;  // 20 bytes: not 64-aligned, so nothing is cut from the left
    f->crop_right = 3;
    ASSERT_EQ(tq_frame_apply_cropping(f, 0), 0);
    EXPECT_EQ(f->data[0], base);
    // The right crop needs no pointer change and is applied anyway: 64 - 3 = 61. It is used up by
    // that, so the next call gives 61 - 16 = 45.
    EXPECT_EQ(f->width, 61);
    EXPECT_EQ(f->crop_left, 5u);  // still to apply by whoever can
    f->crop_left = 0;
    f->crop_left = 16;  // 64 bytes: aligned
    ASSERT_EQ(tq_frame_apply_cropping(f, 0), 0);
    EXPECT_EQ(f->data[0], base + 64);
    EXPECT_EQ(f->width, 45);

    // A crop equal to the whole width would leave an empty picture and is an error too.
    f->crop_right = 45;
    EXPECT_EQ(tq_frame_apply_cropping(f, 0), TQERROR(ERANGE));
    f->crop_right = 0;
    // Each value alone fits the height of 8, but together they remove 9 lines, so the sum has to
    // be checked.
    f->crop_top = 5;
    f->crop_bottom = 4;
    EXPECT_EQ(tq_frame_apply_cropping(f, 0), TQERROR(ERANGE));
    f->crop_top = f->crop_bottom = 0;
    // The largest size_t must be rejected and not wrap into a small or negative offset.
    f->crop_left = (size_t)-1;
    EXPECT_EQ(tq_frame_apply_cropping(f, 0), TQERROR(ERANGE));
    tq_frame_free(&f);
}

TEST(FrameCrop, FormatsThatCannotMoveTheirStart)
{
    // One byte holds eight pixels here, so the left crop can only move the start in steps of eight
    // pixels.
    TQFrame *mono = make_video(TQ_PIX_FMT_MONOWHITE, 64, 4);
    uint8_t *base = mono->data[0];
    mono->crop_left = 8;  // one whole byte
    mono->crop_top = 1;
    ASSERT_EQ(tq_frame_apply_cropping(mono, TQ_FRAME_CROP_UNALIGNED), 0);
    EXPECT_EQ(mono->data[0], base + mono->linesize[0] + 1);
    EXPECT_EQ(mono->width, 56);
    mono->crop_left = 3;  // inside a byte
    EXPECT_EQ(tq_frame_apply_cropping(mono, TQ_FRAME_CROP_UNALIGNED), TQERROR(ENOSYS));
    tq_frame_free(&mono);

    // The frame has no plane pointers to move. Right and bottom crops only shrink the size, giving
    // 60 by 30, while a left crop would need a new start and fails.
    TQFrame *hw = tq_frame_alloc();
    hw->format = TQ_PIX_FMT_VAAPI;
    hw->width = 64;
    hw->height = 32;
    hw->crop_right = 4;
    hw->crop_bottom = 2;
    ASSERT_EQ(tq_frame_apply_cropping(hw, 0), 0);
    EXPECT_EQ(hw->width, 60);
    EXPECT_EQ(hw->height, 30);
    hw->crop_left = 2;
    EXPECT_EQ(tq_frame_apply_cropping(hw, 0), TQERROR(ENOSYS));
    tq_frame_free(&hw);
}
