#include <gtest/gtest.h>

#include <cstring>

#include "codec_fixture.h"
#include "tqutil/error.h"
#include "tqutil/mem.h"
#include "tqutil/opt.h"
#include "tqutil/pixdesc.h"
#include "tqutil/samplefmt.h"

namespace {

TEST(CodecContext, GenericOptionsTheToolsSetByName)
{
    TQCodecContext *ctx = tqcodec_alloc_context3(tqcodec_find_decoder_by_name("rawvideo"));
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->thread_count, 1);
    EXPECT_EQ(ctx->apply_cropping, 1);
    EXPECT_EQ(ctx->profile, TQ_PROFILE_UNKNOWN);
    EXPECT_EQ(ctx->pix_fmt, TQ_PIX_FMT_NONE);
    EXPECT_EQ(ctx->sample_fmt, TQ_SAMPLE_FMT_NONE);

    EXPECT_EQ(tq_opt_set(ctx, "threads", "auto", 0), 0);
    EXPECT_EQ(ctx->thread_count, 0);
    EXPECT_EQ(tq_opt_set(ctx, "flags", "+bitexact", 0), 0);
    EXPECT_EQ(tq_opt_set(ctx, "flags", "+copy_opaque", 0), 0);
    EXPECT_EQ(ctx->flags, TQ_CODEC_FLAG_BITEXACT | TQ_CODEC_FLAG_COPY_OPAQUE);
    EXPECT_EQ(tq_opt_set(ctx, "thread_type", "-frame", 0), 0);
    EXPECT_EQ(ctx->thread_type, TQ_THREAD_SLICE);
    EXPECT_EQ(tq_opt_set(ctx, "apply_cropping", "0", 0), 0);
    EXPECT_EQ(ctx->apply_cropping, 0);
    EXPECT_EQ(tq_opt_set(ctx, "side_data_prefer_packet", "displaymatrix,content_light_level", 0), 0);
    ASSERT_EQ(ctx->nb_side_data_prefer_packet, 2u);
    EXPECT_EQ(ctx->side_data_prefer_packet[0], TQ_FRAME_DATA_DISPLAYMATRIX);
    EXPECT_EQ(ctx->side_data_prefer_packet[1], TQ_FRAME_DATA_CONTENT_LIGHT_LEVEL);
    EXPECT_EQ(tq_opt_set(ctx, "b", "128k", 0), 0);
    EXPECT_EQ(ctx->bit_rate, 128000);
    EXPECT_EQ(tq_opt_set(ctx, "maxrate", "1M", 0), 0);
    EXPECT_EQ(ctx->rc_max_rate, 1000000);
    EXPECT_EQ(tq_opt_set(ctx, "g", "25", 0), 0);
    EXPECT_EQ(ctx->gop_size, 25);
    EXPECT_EQ(tq_opt_set(ctx, "gop_timecode", "00:00:01:00", 0), 0);
    EXPECT_STREQ(ctx->gop_timecode, "00:00:01:00");
    EXPECT_EQ(tq_opt_set(ctx, "no_such_option", "1", 0), ERRTAG_OPTION_NOT_FOUND);
    int64_t v = 0;
    EXPECT_EQ(tq_opt_get_int(ctx, "threads", 0, &v), 0);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(tq_opt_is_set_to_default_by_name(ctx, "stats", 0), 1);
    tqcodec_free_context(&ctx);
    EXPECT_EQ(ctx, nullptr);
}

TEST(CodecContext, PrivateOptionsAreReachedAsChild)
{
    TQCodecContext *ctx = tqcodec_alloc_context3(tqcodec_find_decoder_by_name("tqtestvideo"));
    EXPECT_EQ(tq_opt_set(ctx, "delay", "3", 0), ERRTAG_OPTION_NOT_FOUND);
    EXPECT_EQ(tq_opt_set(ctx, "delay", "3", TQ_OPT_SEARCH_CHILDREN), 0);
    const TQOption *o = tq_opt_find(ctx, "delay", nullptr, 0, TQ_OPT_SEARCH_CHILDREN);
    EXPECT_NE(o, nullptr);
    // The class lists every codec's private class as a possible child.
    const TQClass *cls = tqcodec_get_class();
    void *iter = nullptr;
    bool found = false;
    for (const TQClass *c; (c = tq_opt_child_class_iterate(cls, &iter));)
        found |= !strcmp(c->class_name, "tqtestvideo");
    EXPECT_TRUE(found);
    tqcodec_free_context(&ctx);
}

TEST(CodecContext, OpenConsumesExactlyTheOptionsItUsed)
{
    TQDictionary *opts = nullptr;
    tq_dict_set(&opts, "threads", "auto", 0);
    tq_dict_set(&opts, "flags", "+copy_opaque", 0);
    tq_dict_set(&opts, "delay", "2", 0);
    tq_dict_set(&opts, "lowres_typo", "1", 0);
    TQCodecContext *ctx = open_codec("tqtestvideo", false, nullptr, &opts);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(tq_dict_count(opts), 1);
    EXPECT_NE(tq_dict_get(opts, "lowres_typo", nullptr, 0), nullptr);
    EXPECT_EQ(ctx->flags & TQ_CODEC_FLAG_COPY_OPAQUE, TQ_CODEC_FLAG_COPY_OPAQUE);
    EXPECT_EQ(ctx->thread_count, 0);
    tq_dict_free(&opts);
    tqcodec_free_context(&ctx);
}

TEST(CodecContext, OpenRejectsMismatchesAndBadValues)
{
    const TQCodec *raw = tqcodec_find_decoder_by_name("rawvideo");
    const TQCodec *pcm = tqcodec_find_decoder_by_name("pcm_s16le");
    TQCodecContext *ctx = tqcodec_alloc_context3(raw);
    EXPECT_EQ(tqcodec_open2(ctx, pcm, nullptr), TQERROR(EINVAL));  // allocated for another codec
    tqcodec_free_context(&ctx);

    ctx = tqcodec_alloc_context3(nullptr);
    ctx->codec_type = TQMEDIA_TYPE_AUDIO;
    EXPECT_EQ(tqcodec_open2(ctx, raw, nullptr), TQERROR(EINVAL));  // media type differs
    tqcodec_free_context(&ctx);

    // A bad value leaves the dictionary untouched.
    TQDictionary *opts = nullptr;
    tq_dict_set(&opts, "threads", "many", 0);
    ctx = tqcodec_alloc_context3(pcm);
    tq_channel_layout_default(&ctx->ch_layout, 2);
    EXPECT_LT(tqcodec_open2(ctx, pcm, &opts), 0);
    EXPECT_EQ(tq_dict_count(opts), 1);
    EXPECT_FALSE(tqcodec_is_open(ctx));
    tq_dict_free(&opts);
    tqcodec_free_context(&ctx);

    // PCM without channels and raw video without a format cannot open.
    ctx = tqcodec_alloc_context3(pcm);
    EXPECT_EQ(tqcodec_open2(ctx, pcm, nullptr), TQERROR(EINVAL));
    tqcodec_free_context(&ctx);
    ctx = tqcodec_alloc_context3(raw);
    ctx->width = ctx->height = 4;
    EXPECT_EQ(tqcodec_open2(ctx, raw, nullptr), TQERROR(EINVAL));
    tqcodec_free_context(&ctx);
}

TEST(CodecContext, EncoderChecksItsParameters)
{
    const TQCodec *enc = tqcodec_find_encoder_by_name("pcm_s16le");
    TQCodecContext *ctx = tqcodec_alloc_context3(enc);
    ctx->sample_fmt = TQ_SAMPLE_FMT_FLT;  // not what the codec takes
    ctx->sample_rate = 8000;
    tq_channel_layout_default(&ctx->ch_layout, 1);
    LogCapture log;
    EXPECT_EQ(tqcodec_open2(ctx, enc, nullptr), TQERROR(EINVAL));
    EXPECT_NE(log.text().find("does not take the sample format flt"), std::string::npos) << log.text();
    ctx->sample_fmt = TQ_SAMPLE_FMT_S16;
    EXPECT_EQ(tqcodec_open2(ctx, enc, nullptr), 0);
    EXPECT_EQ(ctx->time_base.num, 1);
    EXPECT_EQ(ctx->time_base.den, 8000);
    EXPECT_EQ(ctx->block_align, 2);
    EXPECT_EQ(ctx->bit_rate, 128000);
    tqcodec_free_context(&ctx);

    const TQCodec *venc = tqcodec_find_encoder_by_name("rawvideo");
    ctx = tqcodec_alloc_context3(venc);
    ctx->pix_fmt = TQ_PIX_FMT_YUV420P;
    ctx->width = ctx->height = 2;
    EXPECT_EQ(tqcodec_open2(ctx, venc, nullptr), TQERROR(EINVAL));  // no time base
    ctx->time_base = TQRational{1, 25};
    EXPECT_EQ(tqcodec_open2(ctx, venc, nullptr), 0);
    tqcodec_free_context(&ctx);
}

TEST(CodecParameters, CopyIsDeepAndContextsRoundTrip)
{
    TQCodecParameters *par = tqcodec_parameters_alloc();
    par->codec_type = TQMEDIA_TYPE_AUDIO;
    par->codec_id = TQ_CODEC_ID_PCM_S24LE;
    par->format = TQ_SAMPLE_FMT_S32;
    par->sample_rate = 96000;
    par->block_align = 6;
    par->initial_padding = 5;
    par->seek_preroll = 3840;  // a stream copy goes through a context and must keep it
    tq_channel_layout_from_string(&par->ch_layout, "FL+FR");
    par->extradata = (uint8_t *)tq_mallocz(3 + TQ_INPUT_BUFFER_PADDING_SIZE);
    memcpy(par->extradata, "abc", 3);
    par->extradata_size = 3;
    uint8_t *sd = (uint8_t *)tq_malloc(2);
    sd[0] = 1;
    sd[1] = 2;
    ASSERT_NE(tqcodec_parameters_add_side_data(par, TQ_PKT_DATA_REPLAYGAIN, sd, 2), nullptr);

    TQCodecParameters *copy = tqcodec_parameters_alloc();
    ASSERT_EQ(tqcodec_parameters_copy(copy, par), 0);
    EXPECT_NE(copy->extradata, par->extradata);
    EXPECT_EQ(memcmp(copy->extradata, "abc", 3), 0);
    EXPECT_EQ(copy->extradata[3], 0);
    const TQPacketSideData *csd = tqcodec_parameters_get_side_data(copy, TQ_PKT_DATA_REPLAYGAIN);
    ASSERT_NE(csd, nullptr);
    EXPECT_NE(csd->data, sd);
    EXPECT_EQ(csd->data[1], 2);

    TQCodecContext *ctx = tqcodec_alloc_context3(nullptr);
    ASSERT_EQ(tqcodec_parameters_to_context(ctx, par), 0);
    EXPECT_EQ(ctx->sample_rate, 96000);
    EXPECT_EQ(ctx->ch_layout.nb_channels, 2);
    EXPECT_EQ(ctx->nb_coded_side_data, 1);
    TQCodecParameters *back = tqcodec_parameters_alloc();
    ASSERT_EQ(tqcodec_parameters_from_context(back, ctx), 0);
    EXPECT_EQ(back->codec_id, TQ_CODEC_ID_PCM_S24LE);
    EXPECT_EQ(back->format, TQ_SAMPLE_FMT_S32);
    EXPECT_EQ(back->block_align, 6);
    EXPECT_EQ(back->initial_padding, 5);
    EXPECT_EQ(back->seek_preroll, 3840);
    EXPECT_EQ(back->extradata_size, 3);
    EXPECT_EQ(tq_channel_layout_compare(&back->ch_layout, &par->ch_layout), 0);
    EXPECT_NE(tqcodec_parameters_get_side_data(back, TQ_PKT_DATA_REPLAYGAIN), nullptr);

    tqcodec_parameters_free(&par);
    tqcodec_parameters_free(&copy);
    tqcodec_parameters_free(&back);
    tqcodec_free_context(&ctx);
    EXPECT_EQ(par, nullptr);
}

} // namespace
