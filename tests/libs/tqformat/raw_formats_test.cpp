/*
 * Checks the demuxers for headerless video and audio, where the picture size, pixel format, sample
 * rate and channel layout come from an options dictionary because the data cannot tell them. The
 * tests build their bytes in a string, open it by format name and compare the packets with counts
 * worked out from the frame size. Inputs end in a few spare bytes, so a partial frame is part of
 * what is tested. Audio also goes back through the muxer of the same name.
 */
#include <gtest/gtest.h>

#include <string>

#include "format_test_support.h"
#include "tqutil/error.h"
#include "tqutil/pixdesc.h"
#include "tqutil/samplefmt.h"

TEST(RawFormats, RawVideoTakesSizeFormatAndRateFromOptions)
{
    TQDictionary *opts = nullptr;
    tq_dict_set(&opts, "video_size", "4x2", 0);
    tq_dict_set(&opts, "pixel_format", "rgb24", 0);
    tq_dict_set(&opts, "framerate", "30000/1001", 0);
    // An rgb24 frame of 4x2 takes 24 bytes, so this is 120 bytes of whole frames and 7 left over.
    std::string frames(4 * 2 * 3 * 5 + 7, 'p');  // five frames and a partial one
    MemInput in(frames, "rawvideo", &opts);
    ASSERT_EQ(in.open_ret, 0);
    // A null dictionary means the demuxer took every option.
    EXPECT_EQ(opts, nullptr);
    const TQStream *st = in.ctx->streams[0];
    EXPECT_EQ(st->codecpar->format, TQ_PIX_FMT_RGB24);
    EXPECT_EQ(st->codecpar->width, 4);
    // The time base is the inverse of the frame rate, so one tick is one frame and the fifth
    // packet has pts 4.
    EXPECT_EQ(st->time_base.num, 1001);
    EXPECT_EQ(st->time_base.den, 30000);
    int end = 0;
    auto pkts = read_all(in.ctx, &end);
    EXPECT_EQ(pkts.size(), 5u);  // the partial frame at the end is not a frame
    EXPECT_EQ(end, ERRTAG_EOF);
    EXPECT_EQ(pkts[4].pts, 4);
    ASSERT_EQ(tqformat_seek_file(in.ctx, 0, 0, 3, 3, 0), 0);
    EXPECT_EQ(read_all(in.ctx).front().pts, 3);

    tq_log_set_level(LOG_LEVEL_QUIET);
    MemInput no_size(frames, "rawvideo");
    EXPECT_EQ(no_size.open_ret, TQERROR(EINVAL));
    tq_log_set_level(LOG_LEVEL_INFO);
}

TEST(RawFormats, PcmFormatsCarryTheirCodecAndBlockSize)
{
    struct Case {
        const char *format;
        TQCodecID codec;
        int sample_fmt;
        // Size of a coded sample, which can differ from the decoded one: s24le stores 3 bytes but
        // decodes to a 32-bit format, and alaw stores 1 for 16 bits.
        int bytes;
    };
    const Case cases[] = {
        {"s16le", TQ_CODEC_ID_PCM_S16LE, TQ_SAMPLE_FMT_S16, 2}, {"s16be", TQ_CODEC_ID_PCM_S16BE, TQ_SAMPLE_FMT_S16, 2},
        {"s24le", TQ_CODEC_ID_PCM_S24LE, TQ_SAMPLE_FMT_S32, 3}, {"s32le", TQ_CODEC_ID_PCM_S32LE, TQ_SAMPLE_FMT_S32, 4},
        {"f32le", TQ_CODEC_ID_PCM_F32LE, TQ_SAMPLE_FMT_FLT, 4}, {"f64le", TQ_CODEC_ID_PCM_F64LE, TQ_SAMPLE_FMT_DBL, 8},
        {"u8", TQ_CODEC_ID_PCM_U8, TQ_SAMPLE_FMT_U8, 1},        {"alaw", TQ_CODEC_ID_PCM_ALAW, TQ_SAMPLE_FMT_S16, 1},
        {"mulaw", TQ_CODEC_ID_PCM_MULAW, TQ_SAMPLE_FMT_S16, 1},
    };
    for (const Case &c : cases) {
        TQDictionary *opts = nullptr;
        tq_dict_set(&opts, "sample_rate", "16000", 0);
        tq_dict_set(&opts, "ch_layout", "stereo", 0);
        std::string data(c.bytes * 2 * 3000 + 1, '\x11');  // ends with a partial sample frame
        MemInput in(data, c.format, &opts);
        ASSERT_EQ(in.open_ret, 0) << c.format;
        const TQCodecParameters *par = in.ctx->streams[0]->codecpar;
        EXPECT_EQ(par->codec_id, c.codec) << c.format;
        EXPECT_EQ(par->format, c.sample_fmt) << c.format;
        EXPECT_EQ(par->block_align, 2 * c.bytes) << c.format;
        auto pkts = read_all(in.ctx);
        int64_t samples = 0;
        for (const auto &p : pkts)
            samples += p.duration;
        EXPECT_EQ(samples, 3000) << c.format;
        // The raw muxer of the same name writes the samples back unchanged.
        tq_dict_free(&opts);
        int ret = 0;
        TQDictionary *o2 = nullptr;
        tq_dict_set(&o2, "sample_rate", "16000", 0);
        tq_dict_set(&o2, "ch_layout", "stereo", 0);
        // The first input has been read to its end, so the remux needs a fresh one with its own
        // options.
        MemInput src(data, c.format, &o2);
        std::string out = remux(src.ctx, c.format, &ret);
        EXPECT_EQ(ret, 0) << c.format;
        EXPECT_EQ(out, data.substr(0, data.size() - 1)) << c.format;
    }
}

TEST(RawFormats, SurviveMutatedInput)
{
    TQDictionary *video = nullptr;
    tq_dict_set(&video, "video_size", "4x2", 0);
    tq_dict_set(&video, "pixel_format", "yuv420p", 0);
    // A 4x2 yuv420p picture takes 8 luma and 2 + 2 chroma bytes, hence 12 per frame.
    EXPECT_EQ(fuzz_demuxer(std::string(12 * 9 + 5, 'v'), "rawvideo", 100, video), 100);
    tq_dict_free(&video);
    TQDictionary *audio = nullptr;
    tq_dict_set(&audio, "ch_layout", "5.1", 0);
    // Six channels of 2 bytes also make 12 per sample frame.
    EXPECT_EQ(fuzz_demuxer(std::string(12 * 3000 + 5, 'a'), "s16le", 100, audio), 100);
    tq_dict_free(&audio);
}
