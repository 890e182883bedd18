// Copy-on-write of the private record shared by frames.
#include <climits>

#include <gtest/gtest.h>

#include "korvex/korvex.h"
#include "tqcodec/codec_par.h"
#include "tqutil/channel_layout.h"
#include "tqutil/frame.h"
#include "tqutil/samplefmt.h"
#include "tqutil/mem.h"
#include "tqutil/side_data.h"

namespace {

// Each test starts with a holding a record filled with non-default values and b holding a second
// reference to it, so both opaque_ref point at the same bytes.
struct SharedRecord : ::testing::Test {
    TQFrame *a = tq_frame_alloc();
    TQFrame *b = tq_frame_alloc();
    void SetUp() override
    {
        a->format = TQ_SAMPLE_FMT_S16;
        tq_channel_layout_default(&a->ch_layout, 1);
        a->nb_samples = 4;
        ASSERT_EQ(tq_frame_get_buffer(a, 0), 0);
        // Asking for a writable record on a frame that has none creates one; the checks below pin
        // its defaults.
        FramePrivateData *fd = frame_private_data_writable(a);
        ASSERT_TRUE(fd);
        EXPECT_EQ(fd->decoder_frame_index, -1);
        EXPECT_EQ(fd->decoder_pts, NO_TIMESTAMP);
        for (int64_t w : fd->wallclock)
            EXPECT_EQ(w, NO_TIMESTAMP);
        fd->decoder_pts = 1234;
        // TearDown frees only the frames, so the parameters and the side data are the record's to
        // release from here on.
        fd->encoder_parameters = tqcodec_parameters_alloc();
        ASSERT_TRUE(fd->encoder_parameters);
        fd->encoder_parameters->bit_rate = 64000;
        ASSERT_TRUE(tq_frame_side_data_new(&fd->side_data, &fd->side_data_count, TQ_FRAME_DATA_DISPLAYMATRIX, 36, 0));
        ASSERT_EQ(tq_frame_ref(b, a), 0);
        ASSERT_EQ(a->opaque_ref->data, b->opaque_ref->data) << "the frames share one record";
    }
    void TearDown() override
    {
        tq_frame_free(&a);
        tq_frame_free(&b);
    }
};

TEST_F(SharedRecord, WritingCopiesAndLeavesTheOtherFrameIntact)
{
    // ra stays valid throughout, because a keeps its own reference to the first record.
    const FramePrivateData *ra = frame_private_data(a);
    EXPECT_EQ(frame_private_data(b), ra) << "reading never copies";
    FramePrivateData *wb = frame_private_data_writable(b);
    ASSERT_TRUE(wb);
    EXPECT_NE(wb, ra);
    EXPECT_EQ(wb->decoder_pts, 1234);
    ASSERT_TRUE(wb->encoder_parameters);
    // The copy is deep: another address with the same contents, so the writes below cannot reach
    // a.
    EXPECT_NE(wb->encoder_parameters, ra->encoder_parameters);
    EXPECT_EQ(wb->encoder_parameters->bit_rate, 64000);
    ASSERT_EQ(wb->side_data_count, 1);
    EXPECT_EQ(wb->side_data[0]->type, TQ_FRAME_DATA_DISPLAYMATRIX);

    wb->decoder_pts = 99;
    wb->encoder_parameters->bit_rate = 1;
    EXPECT_EQ(ra->decoder_pts, 1234);
    EXPECT_EQ(ra->encoder_parameters->bit_rate, 64000);
    EXPECT_EQ(ra->side_data_count, 1);
    // After the copy b is the only holder, so a second request returns the same pointer.
    EXPECT_EQ(frame_private_data_writable(b), wb) << "a private record is written in place";
}

TEST_F(SharedRecord, FailedCopyLeavesTheFrameWithoutRecord)
{
    // Room for the record and its buffer, not for the codec parameters to copy.
    ASSERT_GT(sizeof(TQCodecParameters), sizeof(FramePrivateData));
    tq_max_alloc(sizeof(FramePrivateData));
    FramePrivateData *wb = frame_private_data_writable(b);
    // The limit is lifted before the first check, so that whatever runs next can allocate again.
    tq_max_alloc(INT_MAX);
    EXPECT_EQ(wb, nullptr);
    // A failed copy also drops b's reference to the shared record, so a caller that gets null
    // cannot go on reading the old values through b.
    EXPECT_EQ(b->opaque_ref, nullptr);
    const FramePrivateData *ra = frame_private_data(a);
    ASSERT_TRUE(ra);
    EXPECT_EQ(ra->decoder_pts, 1234) << "the other frame keeps its record";
}

}  // namespace
