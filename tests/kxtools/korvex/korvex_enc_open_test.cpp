// Opening an encoder on its first frame: parameters from the frame and the stream
// settings, the flags, and the failures with their messages.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "korvex/korvex_dec.h"
#include "korvex_enc_support.h"
#include "korvex/korvex_hwdev.h"
#include "korvex/korvex_input.h"
#include "tqutil/error.h"
#include "tqutil/hwcontext_emulated.h"
#include "tqutil/pixdesc.h"
#include "tqutil/samplefmt.h"
#include "tqutil/side_data.h"

namespace {

// Lets a failing ASSERT leave a test without leaking its frame. tq_frame_free takes the address of
// a pointer, and here that is the deleter's own copy.
struct FrameDeleter {
    void operator()(TQFrame *f) const { tq_frame_free(&f); }
};
using FramePtr = std::unique_ptr<TQFrame, FrameDeleter>;

TEST(EncoderOpen, AudioTakesTheFrameFormat)
{
    EncFixture fx(TQMEDIA_TYPE_AUDIO, "pcm_s16le");
    FramePtr frame(enc_audio_frame(0, 1024, 44100, 2));
    FramePrivateData *fd = enc_private(frame.get());
    fd->bits_per_raw_sample = 24;  // above what s16 holds: capped
    fd->filter_frame_rate = {0, 1};
    // The side data is attached to the private data and not to the frame itself; the check on
    // decoded_side_data below shows that opening carries it into the codec context.
    ASSERT_NE(tq_frame_side_data_new(&fd->side_data, &fd->side_data_count, TQ_FRAME_DATA_REPLAYGAIN, 16, 0), nullptr);

    ASSERT_EQ(encoder_open(fx.ost, frame.get()), 0) << "a variable-frame-size codec has no frame size";
    const TQCodecContext *c = fx.ctx();
    EXPECT_TRUE(fx.enc()->opened);
    EXPECT_EQ(c->sample_fmt, TQ_SAMPLE_FMT_S16);
    EXPECT_EQ(c->sample_rate, 44100);
    EXPECT_EQ(c->ch_layout.nb_channels, 2);
    EXPECT_EQ(c->time_base.num, 1);
    // Audio timestamps count samples, so the time base is one over the sample rate.
    EXPECT_EQ(c->time_base.den, 44100);
    EXPECT_EQ(c->bits_per_raw_sample, 16);
    EXPECT_TRUE(c->flags & TQ_CODEC_FLAG_FRAME_DURATION);
    EXPECT_TRUE(c->flags & TQ_CODEC_FLAG_COPY_OPAQUE) << "pcm keeps private data across reordering";
    EXPECT_FALSE(c->flags & TQ_CODEC_FLAG_BITEXACT);
    ASSERT_EQ(c->nb_decoded_side_data, 1);
    EXPECT_EQ(c->decoded_side_data[0]->type, TQ_FRAME_DATA_REPLAYGAIN);
    // The muxer's stream was told the final parameters.
    EXPECT_EQ(fx.ost->st->codecpar->codec_id, TQ_CODEC_ID_PCM_S16LE);
    EXPECT_EQ(fx.ost->st->codecpar->sample_rate, 44100);
    EXPECT_EQ(fx.ost->st->time_base.den, 44100);
    // A repeated open returns 0 without redoing the setup, so callers may call it for each frame.
    EXPECT_EQ(encoder_open(fx.ost, frame.get()), 0) << "a second open does nothing";
}

TEST(EncoderOpen, FixedFrameSizeComesFromTheFirstFrame)
{
    EncFixture fx(TQMEDIA_TYPE_AUDIO, "enctest_codec2");
    FramePtr frame(enc_audio_frame(0, 160, 8000, 1));
    // A positive return is a success too: it is the number of samples the codec wants per frame,
    // here taken from the 160 samples of the opening frame. Variable-size codecs such as pcm_s16le
    // return 0.
    EXPECT_EQ(encoder_open(fx.ost, frame.get()), 160);
    EXPECT_EQ(fx.ctx()->frame_size, 160);
}

TEST(EncoderOpen, ConfiguredValuesWin)
{
    EncFixture fx(TQMEDIA_TYPE_AUDIO, "pcm_s16le");
    // 12 fits within the 16 bits of s16, so it comes through unchanged, unlike the 24 that is
    // capped in AudioTakesTheFrameFormat.
    fx.ost->bits_per_raw_sample = 12;
    fx.ost->bitexact = 1;
    FramePtr frame(enc_audio_frame(0, 64, 8000, 1));
    ASSERT_EQ(encoder_open(fx.ost, frame.get()), 0);
    EXPECT_EQ(fx.ctx()->bits_per_raw_sample, 12);
    EXPECT_TRUE(fx.ctx()->flags & TQ_CODEC_FLAG_BITEXACT);
}

TEST(EncoderOpen, VideoTakesTheFrameFormat)
{
    EncFixture fx(TQMEDIA_TYPE_VIDEO, "rawvideo");
    FramePtr frame(enc_video_frame(0, 4, 2, {1, 25}));
    frame->sample_aspect_ratio = {3, 2};
    frame->color_range = TQCOL_RANGE_JPEG;
    frame->colorspace = TQCOL_SPC_BT709;
    frame->chroma_location = TQCHROMA_LOC_TOPLEFT;
    FramePrivateData *fd = enc_private(frame.get());
    // The frame rate travels in the private data; opening passes it to the codec context and, as
    // avg_frame_rate, to the muxer's stream.
    fd->filter_frame_rate = {25, 1};
    fd->bits_per_raw_sample = 10;
    ASSERT_EQ(encoder_open(fx.ost, frame.get()), 0);
    const TQCodecContext *c = fx.ctx();
    EXPECT_EQ(c->width, 4);
    EXPECT_EQ(c->height, 2);
    EXPECT_EQ(c->pix_fmt, TQ_PIX_FMT_GRAY8);
    EXPECT_EQ(c->sample_aspect_ratio.num, 3);
    EXPECT_EQ(c->sample_aspect_ratio.den, 2);
    EXPECT_EQ(c->framerate.num, 25);
    EXPECT_EQ(c->time_base.den, 25);
    EXPECT_EQ(c->bits_per_raw_sample, 8) << "capped at the depth of gray8";
    EXPECT_EQ(c->color_range, TQCOL_RANGE_JPEG);
    EXPECT_EQ(c->colorspace, TQCOL_SPC_BT709);
    EXPECT_EQ(c->chroma_sample_location, TQCHROMA_LOC_TOPLEFT);
    EXPECT_EQ(c->field_order, TQ_FIELD_PROGRESSIVE);
    EXPECT_EQ(fx.ost->st->codecpar->width, 4);
    EXPECT_EQ(fx.ost->st->avg_frame_rate.num, 25);
}

TEST(EncoderOpen, AspectSettingGivesTheSampleAspectRatio)
{
    EncFixture fx(TQMEDIA_TYPE_VIDEO, "rawvideo");
    fx.ost->frame_aspect_ratio = {16, 9};
    FramePtr frame(enc_video_frame(0, 4, 2, {1, 25}));
    // The frame has a ratio of its own to show that the setting overrides it; without that, 1:1
    // would come through instead of 8:9.
    frame->sample_aspect_ratio = {1, 1};
    ASSERT_EQ(encoder_open(fx.ost, frame.get()), 0);
    // 16/9 × 2/4
    EXPECT_EQ(fx.ctx()->sample_aspect_ratio.num, 8);
    EXPECT_EQ(fx.ctx()->sample_aspect_ratio.den, 9);
}

TEST(EncoderOpen, FieldOrder)
{
    struct Case {
        const char *codec;
        int codec_flags;
        int frame_flags;
        TQFieldOrder expect;
    };
    // Either the frame's interlaced flag or one of the codec's interlacing flags is enough to
    // leave progressive. The top-field-first flag then picks the order, and its absence means
    // bottom first, even when only the codec flags asked for interlacing. The mjpeg codec gets TT
    // or BB where rawvideo gets TB or BT.
    const Case cases[] = {
        {"rawvideo", 0, 0, TQ_FIELD_PROGRESSIVE},
        {"rawvideo", 0, TQ_FRAME_FLAG_INTERLACED | TQ_FRAME_FLAG_TOP_FIELD_FIRST, TQ_FIELD_TB},
        {"rawvideo", 0, TQ_FRAME_FLAG_INTERLACED, TQ_FIELD_BT},
        {"rawvideo", TQ_CODEC_FLAG_INTERLACED_DCT, 0, TQ_FIELD_BT},
        {"rawvideo", TQ_CODEC_FLAG_INTERLACED_ME, TQ_FRAME_FLAG_TOP_FIELD_FIRST, TQ_FIELD_TB},
        {"enctest_mjpeg", 0, TQ_FRAME_FLAG_INTERLACED | TQ_FRAME_FLAG_TOP_FIELD_FIRST, TQ_FIELD_TT},
        {"enctest_mjpeg", 0, TQ_FRAME_FLAG_INTERLACED, TQ_FIELD_BB},
    };
    for (const Case &c : cases) {
        // Each case needs its own fixture, because an encoder that is already open ignores further
        // opens and would keep the first field order.
        EncFixture fx(TQMEDIA_TYPE_VIDEO, c.codec);
        fx.ctx()->flags |= c.codec_flags;
        FramePtr frame(enc_video_frame(0, 4, 2, {1, 25}));
        frame->flags |= c.frame_flags;
        ASSERT_EQ(encoder_open(fx.ost, frame.get()), 0) << c.codec;
        EXPECT_EQ(fx.ctx()->field_order, c.expect) << c.codec << " flags " << c.codec_flags << "/" << c.frame_flags;
    }
}

TEST(EncoderOpen, ConflictingChromaLocationWarnsAndStays)
{
    EncFixture fx(TQMEDIA_TYPE_VIDEO, "rawvideo");
    // Set before opening, so it counts as a request. The frame's differing tag brings a warning,
    // yet the request stays and opening succeeds.
    fx.ctx()->chroma_sample_location = TQCHROMA_LOC_CENTER;
    FramePtr frame(enc_video_frame(0, 4, 2, {1, 25}));
    frame->chroma_location = TQCHROMA_LOC_LEFT;
    MuxLogCapture cap;
    ASSERT_EQ(encoder_open(fx.ost, frame.get()), 0);
    EXPECT_EQ(fx.ctx()->chroma_sample_location, TQCHROMA_LOC_CENTER);
    EXPECT_NE(cap.str().find("Requested chroma sample location 'center' does not match the frame tagged sample "
                             "location 'left'; result may be incorrect.\n"),
              std::string::npos)
        << cap.str();
}

TEST(EncoderOpen, LowBitrateWarning)
{
    struct Case {
        const char *codec;
        int64_t bit_rate;
        bool warns;
    };
    // The warning needs a bit rate that is set and below 1000: 999 warns and 1000 does not, while
    // 0 counts as not set. The codec2 encoder is exempt, so 128 is accepted there in silence.
    const Case cases[] = {
        {"enctest_audio", 128, true},
        {"enctest_audio", 999, true},
        {"enctest_audio", 1000, false},
        {"enctest_audio", 0, false},
        {"enctest_codec2", 128, false},
    };
    for (const Case &c : cases) {
        EncFixture fx(TQMEDIA_TYPE_AUDIO, c.codec);
        fx.ctx()->bit_rate = c.bit_rate;
        FramePtr frame(enc_audio_frame(0, 160, 8000, 1));
        MuxLogCapture cap;
        // Any value from 0 up is a success here, since the codec2 case returns its frame size of
        // 160.
        ASSERT_GE(encoder_open(fx.ost, frame.get()), 0) << c.codec;
        bool warned = cap.str().find("The bitrate parameter is set too low. It takes bits/s as argument, not "
                                     "kbits/s\n") != std::string::npos;
        EXPECT_EQ(warned, c.warns) << c.codec << " " << c.bit_rate;
    }
}

TEST(EncoderOpen, Failures)
{
    struct Case {
        const char *codec;
        bool private_data;
        int expect;
        const char *log;  // empty: no error message
    };
    // Only a codec that fails to open gives the general message. Missing private data and an
    // experimental codec return their error without it, so an empty log entry makes the loop check
    // that the message is absent.
    const Case cases[] = {
        {"rawvideo", false, TQERROR(EINVAL), ""},
        {"enctest_broken", true, TQERROR(EINVAL),
         "Error while opening encoder - maybe incorrect parameters such as bit_rate, rate, width or height.\n"},
        {"enctest_experimental", true, ERRTAG_EXPERIMENTAL, ""},
    };
    for (const Case &c : cases) {
        EncFixture fx(TQMEDIA_TYPE_VIDEO, c.codec);
        FramePtr frame(enc_video_frame(0, 4, 2, {1, 25}));
        // The private data hangs on opaque_ref, so dropping that reference leaves a frame that has
        // a picture but none of the extra facts opening relies on.
        if (!c.private_data)
            tq_buffer_unref(&frame->opaque_ref);
        MuxLogCapture cap;
        EXPECT_EQ(encoder_open(fx.ost, frame.get()), c.expect) << c.codec;
        EXPECT_FALSE(fx.enc()->opened) << c.codec;
        if (*c.log)
            EXPECT_NE(cap.str().find(c.log), std::string::npos) << c.codec << ": " << cap.str();
        else
            EXPECT_EQ(cap.str().find("Error while opening encoder"), std::string::npos) << c.codec;
    }
    EncFixture fx(TQMEDIA_TYPE_AUDIO, "pcm_s16le");
    // Audio parameters come from the first frame, so a null frame is an error here, while
    // subtitles open without one.
    EXPECT_EQ(encoder_open(fx.ost, nullptr), TQERROR(EINVAL)) << "audio cannot open without a frame";
}

TEST(EncoderOpen, SubtitleTakesTheInputDecoderHeaderAndSize)
{
    EncFixture fx(TQMEDIA_TYPE_SUBTITLE, "ass");
    static const char header[] = "[Script Info]\nPlayResX: 640\n";
    // These live on the stack and are filled in by hand with just the fields that opening a
    // subtitle encoder takes from its input.
    InputStream ist{};
    Decoder dec{};
    dec.subtitle_header = (uint8_t *)tq_malloc(sizeof(header) - 1);  // no terminating zero of its own
    memcpy(dec.subtitle_header, header, sizeof(header) - 1);
    dec.subtitle_header_size = (int)sizeof(header) - 1;
    dec.dec_ctx = tqcodec_alloc_context3(nullptr);
    dec.dec_ctx->width = 640;
    dec.dec_ctx->height = 480;
    ist.decoder = &dec;
    fx.ost->ist = &ist;

    ASSERT_EQ(encoder_open(fx.ost, nullptr), 0);
    const TQCodecContext *c = fx.ctx();
    EXPECT_EQ(c->time_base.num, 1);
    // Subtitles have no frame to give a time base, so the encoder runs in microseconds.
    EXPECT_EQ(c->time_base.den, 1000000);
    EXPECT_EQ(c->width, 640);
    EXPECT_EQ(c->height, 480);
    ASSERT_EQ(c->subtitle_header_size, dec.subtitle_header_size);
    // The source has no terminating zero and the size leaves it out, so comparing as a C string
    // also checks that opening added one behind the header.
    EXPECT_STREQ((const char *)c->subtitle_header, header);

    // fx was declared first and is destroyed last, after ist and dec are gone, so the stream has
    // to let go of them before the test ends.
    fx.ost->ist = nullptr;
    tq_freep(&dec.subtitle_header);
    tqcodec_free_context(&dec.dec_ctx);
}

TEST(EncoderOpen, UsesARegisteredDeviceOfASupportedType)
{
    // The emulated backend stands in for a real vaapi device, so the test needs no graphics
    // hardware.
    ASSERT_EQ(tq_hwdevice_install_emulated_backend("vaapi"), 0);
    ASSERT_EQ(hwdev_create_from_spec("vaapi=gpu", nullptr), 0);
    {
        // The inner scopes destroy each fixture, and with it the encoder, before hwdev_release_all
        // drops the registered devices.
        EncFixture fx(TQMEDIA_TYPE_VIDEO, "enctest_hwvideo");
        FramePtr frame(enc_video_frame(0, 4, 2, {1, 25}));
        MuxLogCapture cap;
        ASSERT_EQ(encoder_open(fx.ost, frame.get()), 0);
        ASSERT_NE(fx.ctx()->hw_device_ctx, nullptr) << "the cuda entry has no device, the vaapi one has";
        // Comparing data shows that both refer to the same device, even if the references
        // themselves are separate objects.
        EXPECT_EQ(fx.ctx()->hw_device_ctx->data, hwdev_find_by_name("gpu")->device_ref->data);
        EXPECT_EQ(fx.ctx()->hw_frames_ctx, nullptr);
        EXPECT_NE(cap.str().find("Using device gpu (type vaapi) with enctest_hwvideo encoder.\n"), std::string::npos)
            << cap.str();
    }
    {
        // The device is still registered at this point, so a null hw_device_ctx is due to the
        // codec and not to an empty registry.
        EncFixture fx(TQMEDIA_TYPE_VIDEO, "rawvideo");
        FramePtr frame(enc_video_frame(0, 4, 2, {1, 25}));
        ASSERT_EQ(encoder_open(fx.ost, frame.get()), 0);
        EXPECT_EQ(fx.ctx()->hw_device_ctx, nullptr) << "a codec without hardware configurations takes none";
    }
    // The device list outlives the test; without this, later tests would find the gpu device and
    // might pick it up.
    hwdev_release_all();
}

} // namespace
