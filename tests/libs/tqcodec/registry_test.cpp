/*
 * Checks the tables of codec descriptors and coders, the lookups into them and the small helpers
 * around codec ids. The table tests walk each list to its end and compare pointers, so a lookup
 * has to return the table's own entry and not an equal copy. TestsCanRegisterACodec adds an entry
 * at run time and leaves it registered. The last tests cover bit depths, the choice of a PCM
 * codec, fourcc text and the MIME codec string.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "tqcodec/tqcodec.h"
#include "tqutil/error.h"
#include "tqutil/pixdesc.h"
#include "tqutil/samplefmt.h"

namespace {

TEST(CodecDescriptors, SortedUniqueAndFoundByIdAndName)
{
    std::set<std::string> names;
    int prev = -1;
    for (const TQCodecDescriptor *d = tqcodec_descriptor_next(nullptr); d; d = tqcodec_descriptor_next(d)) {
        // Each id must be greater than the one before, which proves both the order and that no id
        // occurs twice.
        EXPECT_GT((int)d->id, prev) << d->name;
        prev = d->id;
        EXPECT_TRUE(names.insert(d->name).second) << d->name;
        EXPECT_EQ(tqcodec_descriptor_get(d->id), d);
        EXPECT_EQ(tqcodec_descriptor_get_by_name(d->name), d);
    }
    EXPECT_EQ(tqcodec_descriptor_get(TQ_CODEC_ID_NONE), nullptr);
    EXPECT_EQ(tqcodec_descriptor_get_by_name("no_such_codec"), nullptr);
    EXPECT_STREQ(tqcodec_get_name(TQ_CODEC_ID_PCM_S24LE), "pcm_s24le");
    // An id without a descriptor still gives a printable name, not null.
    EXPECT_STREQ(tqcodec_get_name((TQCodecID)0x12345), "unknown_codec");
    EXPECT_EQ(tqcodec_get_type(TQ_CODEC_ID_SUBRIP), TQMEDIA_TYPE_SUBTITLE);
}

TEST(CodecDescriptors, PropertiesTheToolsTest)
{
    EXPECT_TRUE(tqcodec_descriptor_get(TQ_CODEC_ID_DVD_SUBTITLE)->props & TQ_CODEC_PROP_BITMAP_SUB);
    EXPECT_TRUE(tqcodec_descriptor_get(TQ_CODEC_ID_SUBRIP)->props & TQ_CODEC_PROP_TEXT_SUB);
    EXPECT_TRUE(tqcodec_descriptor_get(TQ_CODEC_ID_MPEG2VIDEO)->props & TQ_CODEC_PROP_FIELDS);
    EXPECT_TRUE(tqcodec_descriptor_get(TQ_CODEC_ID_RAWVIDEO)->props & TQ_CODEC_PROP_INTRA_ONLY);
    EXPECT_STREQ(tqcodec_profile_name(TQ_CODEC_ID_H264, 100), "High");
    EXPECT_EQ(tqcodec_profile_name(TQ_CODEC_ID_H264, TQ_PROFILE_UNKNOWN), nullptr);
}

// Every coder belongs to a descriptor of its media type, and lookups find it.
TEST(CodecRegistry, EveryCoderHasADescriptorAndIsFound)
{
    void *it = nullptr;
    int decoders = 0, encoders = 0;
    for (const TQCodec *c; (c = tq_codec_iterate(&it));) {
        const TQCodecDescriptor *d = tqcodec_descriptor_get(c->id);
        ASSERT_NE(d, nullptr) << c->name;
        EXPECT_EQ(d->type, c->type) << c->name;
        EXPECT_NE(tq_codec_is_decoder(c), tq_codec_is_encoder(c));
        if (tq_codec_is_decoder(c)) {
            decoders++;
            // Decoders and encoders are looked up apart, because a name such as "rawvideo" belongs
            // to one of each.
            EXPECT_EQ(tqcodec_find_decoder_by_name(c->name), c);
        } else {
            encoders++;
            EXPECT_EQ(tqcodec_find_encoder_by_name(c->name), c);
        }
    }
    EXPECT_GT(decoders, 30);
    EXPECT_GT(encoders, 30);
    EXPECT_EQ(tqcodec_find_decoder(TQ_CODEC_ID_RAWVIDEO), tqcodec_find_decoder_by_name("rawvideo"));
    EXPECT_EQ(tqcodec_find_decoder(TQ_CODEC_ID_AC3), nullptr);  // named, not coded
    EXPECT_EQ(tqcodec_find_encoder(TQ_CODEC_ID_PROBE), nullptr);
    EXPECT_EQ(tqcodec_find_decoder_by_name(nullptr), nullptr);
}

TEST(CodecRegistry, TestsCanRegisterACodec)
{
    // Static, because the lookup returns this very address and the entry is still registered when
    // the test ends.
    static const TQCodec extra = [] {
        TQCodec c{};
        c.name = "extra_test_dec";
        c.type = TQMEDIA_TYPE_DATA;
        c.id = TQ_CODEC_ID_BIN_DATA;
        return c;
    }();
    EXPECT_EQ(tqcodec_register(&extra), 0);
    EXPECT_EQ(tqcodec_register(&extra), TQERROR(EEXIST));
    EXPECT_EQ(tqcodec_find_decoder_by_name("extra_test_dec"), &extra);
}

TEST(CodecRegistry, SupportedConfigLists)
{
    const void *list = nullptr;
    int n = -1;
    const TQCodec *s16 = tqcodec_find_encoder_by_name("pcm_s16le");
    // The list is an array of ints closed by TQ_SAMPLE_FMT_NONE, and n does not count that closing
    // entry: one format gives n = 1 and two ints to read.
    ASSERT_EQ(tqcodec_get_supported_config(nullptr, s16, TQ_CODEC_CONFIG_SAMPLE_FORMAT, 0, &list, &n), 0);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(((const int *)list)[0], TQ_SAMPLE_FMT_S16);
    EXPECT_EQ(((const int *)list)[1], TQ_SAMPLE_FMT_NONE);
    // No list: anything goes.
    ASSERT_EQ(tqcodec_get_supported_config(nullptr, s16, TQ_CODEC_CONFIG_SAMPLE_RATE, 0, &list, &n), 0);
    // list and n still held the values of the call before, so null and 0 show that this call wrote
    // both.
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(n, 0);
    // A video kind on an audio codec, and an unknown kind.
    EXPECT_EQ(tqcodec_get_supported_config(nullptr, s16, TQ_CODEC_CONFIG_PIX_FORMAT, 0, &list, &n), TQERROR(EINVAL));
    EXPECT_EQ(tqcodec_get_supported_config(nullptr, s16, (TQCodecConfig)99, 0, &list, &n), TQERROR(EINVAL));
}

TEST(CodecRegistry, HardwareConfigurations)
{
    const TQCodec *hw = tqcodec_find_decoder_by_name("rawvideo_hwtest");
    ASSERT_NE(hw, nullptr);
    const TQCodecHWConfig *cfg = tqcodec_get_hw_config(hw, 0);
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(cfg->pix_fmt, TQ_PIX_FMT_VAAPI);
    EXPECT_EQ(cfg->methods & TQ_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX, TQ_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX);
    EXPECT_EQ(cfg->device_type, TQ_HWDEVICE_TYPE_VAAPI);
    // An index past the last configuration gives null, which is how a caller finds the end.
    EXPECT_EQ(tqcodec_get_hw_config(hw, 1), nullptr);
    EXPECT_EQ(tqcodec_get_hw_config(tqcodec_find_decoder_by_name("rawvideo"), 0), nullptr);
}

struct BitsCase {
    TQCodecID id;
    int bits;
};
TEST(CodecIds, ExactBitsPerSampleAndPcmCodecs)
{
    // Zero is the answer for codecs without a fixed size per sample, such as MP3 and raw video.
    const BitsCase cases[] = {{TQ_CODEC_ID_PCM_U8, 8},       {TQ_CODEC_ID_PCM_ALAW, 8},   {TQ_CODEC_ID_PCM_S16BE, 16},
                              {TQ_CODEC_ID_PCM_S24LE_PLANAR, 24}, {TQ_CODEC_ID_PCM_F32LE, 32}, {TQ_CODEC_ID_PCM_S64BE, 64},
                              {TQ_CODEC_ID_MP3, 0},          {TQ_CODEC_ID_RAWVIDEO, 0}};
    for (const BitsCase &c : cases)
        EXPECT_EQ(tq_get_exact_bits_per_sample(c.id), c.bits) << tqcodec_get_name(c.id);
    // The second argument picks the byte order, 0 for little and 1 for big endian. Planar S16P
    // maps to the interleaved codec.
    EXPECT_EQ(tq_get_pcm_codec(TQ_SAMPLE_FMT_S16P, 0), TQ_CODEC_ID_PCM_S16LE);
    EXPECT_EQ(tq_get_pcm_codec(TQ_SAMPLE_FMT_FLT, 1), TQ_CODEC_ID_PCM_F32BE);
    EXPECT_EQ(tq_get_pcm_codec(TQ_SAMPLE_FMT_NONE, 0), TQ_CODEC_ID_NONE);
}

TEST(CodecIds, FourccText)
{
    char buf[TQ_FOURCC_MAX_STRING_SIZE];
    EXPECT_STREQ(tq_fourcc_make_string(buf, TQ_MKTAG('I', '4', '2', '0')), "I420");
    // The lowest byte comes first: 0x00000001 holds the bytes 1, 0, 0, 0, and bytes that do not
    // print appear as numbers in brackets.
    EXPECT_STREQ(tq_fourcc_make_string(buf, 0x00000001), "[1][0][0][0]");
    EXPECT_STREQ(tq_fourcc_make_string(buf, TQ_MKTAG('a', ' ', '.', 0xff)), "a .[255]");
}

TEST(CodecIds, NoCodecStringInThisBuild)
{
    TQCodecParameters *par = tqcodec_parameters_alloc();
    // Begins as "x", so the empty string afterwards shows that the buffer is cleared even when the
    // call fails.
    char buf[32] = "x";
    EXPECT_EQ(tqcodec_get_mime_codec_string(par, buf, sizeof(buf)), TQERROR(ENOSYS));
    EXPECT_STREQ(buf, "");
    tqcodec_parameters_free(&par);
}

} // namespace
