/*
 * Supplies the fake codecs, the output stream and the frames that encoder tests run on. The codecs
 * sit in one static table, and pointers into it go to the codec library before EncFixture looks a
 * codec up by name. The fixture then hangs an unopened encoder on a stream of a "null" muxer
 * context. Audio and video frames get private data as they are built, while a subtitle travels as
 * a TQSubtitle inside the frame's first buffer.
 */
#include "korvex_enc_support.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "tqformat/tqformat.h"
#include "tqutil/channel_layout.h"
#include "tqutil/error.h"
#include "tqutil/hwcontext.h"
#include "tqutil/pixdesc.h"
#include "tqutil/samplefmt.h"

namespace {

int test_init(TQCodecContext *) { return 0; }
int test_init_fails(TQCodecContext *) { return TQERROR(EINVAL); }
// Takes each frame and reports no packet, so a codec with this callback can be opened and fed but
// gives no output to check.
int test_encode(TQCodecContext *, TQPacket *, const TQFrame *, int *got)
{
    *got = 0;
    return 0;
}

// Writes what the codec was given, so tests can check the view of the subtitle.
int test_encode_sub(TQCodecContext *, uint8_t *buf, int buf_size, const TQSubtitle *sub)
{
    // The returned length leaves out the terminating zero, so a packet of that size holds just the
    // text and compares equal to a plain string.
    return snprintf((char *)buf, (size_t)buf_size, "rects=%u pts=%lld start=%u end=%u", sub->num_rects,
                    (long long)sub->pts, sub->start_display_time, sub->end_display_time);
}

TQCodec make_codec(const char *name, TQMediaType type, TQCodecID id, int caps, int (*init)(TQCodecContext *))
{
    // Value-initialised: hw_configs, encode_sub and whatever else is not set below stay null or
    // zero until a caller fills them in.
    TQCodec c{};
    c.name = name;
    c.long_name = name;
    c.type = type;
    c.id = id;
    c.capabilities = caps;
    c.is_encoder = 1;
    c.init = init;
    c.encode = test_encode;
    return c;
}

const TQCodecHWConfig vaapi_device_config = {TQ_PIX_FMT_VAAPI, TQ_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX,
                                             TQ_HWDEVICE_TYPE_VAAPI};
const TQCodecHWConfig cuda_device_config = {TQ_PIX_FMT_NONE, TQ_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX,
                                            TQ_HWDEVICE_TYPE_CUDA};
// The null entry ends the list, which carries no count.
const TQCodecHWConfig *const hw_configs[] = {&cuda_device_config, &vaapi_device_config, nullptr};

// Three video codecs share the MJPEG id, so tests must pick them by name. Entries that need more
// than make_codec sets are finished in a lambda called on the spot, because the array is const.
const TQCodec test_codecs[] = {
    make_codec("enctest_audio", TQMEDIA_TYPE_AUDIO, TQ_CODEC_ID_MP2, TQ_CODEC_CAP_VARIABLE_FRAME_SIZE, test_init),
    make_codec("enctest_codec2", TQMEDIA_TYPE_AUDIO, TQ_CODEC_ID_CODEC2, 0, test_init),
    make_codec("enctest_mjpeg", TQMEDIA_TYPE_VIDEO, TQ_CODEC_ID_MJPEG, 0, test_init),
    make_codec("enctest_broken", TQMEDIA_TYPE_VIDEO, TQ_CODEC_ID_MJPEG, 0, test_init_fails),
    make_codec("enctest_experimental", TQMEDIA_TYPE_VIDEO, TQ_CODEC_ID_MJPEG, TQ_CODEC_CAP_EXPERIMENTAL, test_init),
    [] {
        TQCodec c = make_codec("enctest_hwvideo", TQMEDIA_TYPE_VIDEO, TQ_CODEC_ID_RAWVIDEO, 0, test_init);
        c.hw_configs = hw_configs;
        return c;
    }(),
    [] {
        TQCodec c = make_codec("enctest_dvbsub", TQMEDIA_TYPE_SUBTITLE, TQ_CODEC_ID_DVB_SUBTITLE, 0, test_init);
        c.encode = nullptr;
        c.encode_sub = test_encode_sub;
        return c;
    }(),
};

} // namespace

void enc_register_test_codecs()
{
    // Each EncFixture calls this function; the flag keeps a second fixture from registering the
    // same codecs again.
    static std::once_flag once;
    std::call_once(once, [] {
        for (const TQCodec &c : test_codecs)
            EXPECT_EQ(tqcodec_register(&c), 0) << c.name;
    });
}

EncFixture::EncFixture(int type, const char *codec_name)
{
    // The steps build on each other: lookup needs the registered codecs, the container stream
    // needs the muxer context, and the encoder is given the stream. A constructor cannot use
    // ASSERT macros, so a failed step is reported and the next one still runs.
    enc_register_test_codecs();
    of = output_file_new(0);
    of->url = tq_strdup("enc-test.out");
    EXPECT_GE(tqformat_alloc_output_context2(&of->muxer_context, nullptr, "null", nullptr), 0);
    ost = output_stream_new(of, type);
    ost->st = tqformat_new_stream(of->muxer_context, nullptr);
    const TQCodec *codec = tqcodec_find_encoder_by_name(codec_name);
    EXPECT_NE(codec, nullptr) << codec_name;
    EXPECT_EQ(encoder_alloc(&ost->enc, codec, nullptr, 0, ost), 0);
}

EncFixture::~EncFixture() { output_file_free(&of); }

FramePrivateData *enc_private(TQFrame *frame) { return frame_private_data_writable(frame); }

TQFrame *enc_audio_frame(int64_t pts, int nb_samples, int rate, int channels)
{
    TQFrame *f = tq_frame_alloc();
    f->format = TQ_SAMPLE_FMT_S16;
    tq_channel_layout_default(&f->ch_layout, channels);
    f->nb_samples = nb_samples;
    f->sample_rate = rate;
    // One tick is one sample, so pts and duration both count samples.
    f->time_base = TQRational{1, rate};
    f->pts = pts;
    f->duration = nb_samples;
    EXPECT_EQ(tq_frame_get_buffer(f, 0), 0);
    // The fill depends on pts so that frames can be told apart: pts 0, 1024 and 2048 give bytes
    // 0x11, 0x33 and 0x55.
    for (int c = 0; c < TQ_NUM_DATA_POINTERS && f->data[c]; c++)
        memset(f->data[c], 0x11 * (int)(pts % 7 + 1), (size_t)f->linesize[c]);
    enc_private(f);
    return f;
}

TQFrame *enc_video_frame(int64_t pts, int width, int height, TQRational tb)
{
    TQFrame *f = tq_frame_alloc();
    f->format = TQ_PIX_FMT_GRAY8;
    f->width = width;
    f->height = height;
    f->time_base = tb;
    f->pts = pts;
    f->duration = 1;
    EXPECT_EQ(tq_frame_get_buffer(f, 0), 0);
    // Rows are linesize bytes apart, which may be more than width. Each row holds pts + y, so a
    // frame at pts 1 starts with rows of 1 and 2.
    for (int y = 0; y < height; y++)
        memset(f->data[0] + (size_t)y * f->linesize[0], (int)(pts + y), (size_t)width);
    enc_private(f);
    return f;
}

TQFrame *enc_subtitle_frame(int64_t pts, uint32_t start_ms, uint32_t end_ms, std::initializer_list<const char *> texts)
{
    TQSubtitle *sub = (TQSubtitle *)tq_mallocz(sizeof(TQSubtitle));
    sub->pts = pts;
    sub->start_display_time = start_ms;
    sub->end_display_time = end_ms;
    for (const char *t : texts) {
        TQSubtitleRect *r = tq_subtitle_add_rect(sub);
        r->type = TQ_SUBTITLE_TEXT;
        r->text = tq_strdup(t);
    }
    TQFrame *f = tq_frame_alloc();
    // The frame's buffer owns the subtitle: when its last reference goes, the callback frees the
    // rectangles first and then the struct that lists them.
    f->buf[0] = tq_buffer_create((uint8_t *)sub, sizeof(*sub), [](void *, uint8_t *data) {
        tq_subtitle_free((TQSubtitle *)data);
        tq_free(data);
    }, nullptr, 0);
    f->pts = pts;
    f->time_base = {1, 1000000};
    return f;
}
