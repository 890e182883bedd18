/*
 * Checks that the audio FIFO returns samples in the order written, for planar and packed formats.
 * Both tests start with less capacity than they write, so the write has to grow the storage. Peeks
 * take an offset and leave the contents alone, while reads and drains advance the start, so the
 * expected values depend on the order of the calls.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tqutil/audio_fifo.h"
#include "tqutil/samplefmt.h"

TEST(AudioFifo, PlanarSamplesGrowAndComeBackInOrder)
{
    TQAudioFifo *af = tq_audio_fifo_alloc(TQ_SAMPLE_FMT_S16P, 2, 4);
    ASSERT_NE(af, nullptr);
    std::vector<int16_t> left(10), right(10);
    for (int i = 0; i < 10; i++) {
        left[i] = (int16_t)i;
        right[i] = (int16_t)(100 + i);
    }
    void *in[2] = {left.data(), right.data()};
    ASSERT_EQ(tq_audio_fifo_write(af, in, 10), 10);
    EXPECT_EQ(tq_audio_fifo_size(af), 10);
    int16_t l[4], r[4];
    void *out[2] = {l, r};
    // Four samples from offset 6 are 6 to 9 on the left and 106 to 109 on the right.
    ASSERT_EQ(tq_audio_fifo_peek_at(af, out, 4, 6), 4);
    EXPECT_EQ(l[0], 6);
    EXPECT_EQ(r[3], 109);
    ASSERT_EQ(tq_audio_fifo_read(af, out, 3), 3);
    EXPECT_EQ(r[2], 102);
    // The read took samples 0 to 2 and this drops 3 and 4, so the next read starts at 5.
    ASSERT_EQ(tq_audio_fifo_drain(af, 2), 0);
    ASSERT_EQ(tq_audio_fifo_read(af, out, 4), 4);
    EXPECT_EQ(l[0], 5);
    EXPECT_EQ(tq_audio_fifo_read(af, out, 4), 1);  // only one left
    EXPECT_EQ(l[0], 9);
    EXPECT_EQ(tq_audio_fifo_read(af, out, 4), 0);
    tq_audio_fifo_free(af);
}

TEST(AudioFifo, PackedSamplesAndBadArguments)
{
    EXPECT_EQ(tq_audio_fifo_alloc(TQ_SAMPLE_FMT_NONE, 2, 4), nullptr);
    EXPECT_EQ(tq_audio_fifo_alloc(TQ_SAMPLE_FMT_FLT, 0, 4), nullptr);
    TQAudioFifo *af = tq_audio_fifo_alloc(TQ_SAMPLE_FMT_FLT, 3, 1);
    // Packed data sits in one plane, and counts are per channel: two samples of three channels are
    // six floats, and offset 1 starts at 4.
    float frames[2 * 3] = {1, 2, 3, 4, 5, 6};
    void *in[1] = {frames};
    ASSERT_EQ(tq_audio_fifo_write(af, in, 2), 2);
    float out[3];
    void *o[1] = {out};
    ASSERT_EQ(tq_audio_fifo_peek_at(af, o, 1, 1), 1);
    EXPECT_EQ(out[0], 4);
    EXPECT_EQ(out[2], 6);
    EXPECT_LT(tq_audio_fifo_peek_at(af, o, 1, 5), 0);
    EXPECT_LT(tq_audio_fifo_write(af, in, -1), 0);
    tq_audio_fifo_reset(af);
    EXPECT_EQ(tq_audio_fifo_size(af), 0);
    tq_audio_fifo_free(af);
}
