// The framework against the media libraries' own classes (the default routing table).
#include <gtest/gtest.h>

#include <string>

#include "cmdutils_fixture.h"
#include "stream_fixture.h"
#include "tqcodec/codec.h"

namespace {

// Joins the entries as key=value with single spaces, in iteration order, so the expected strings
// below check insertion order as well as content. No entries give an empty string.
std::string dump(const TQDictionary *d)
{
    std::string s;
    for (const TQDictionaryEntry *e = tq_dict_iterate(d, nullptr); e; e = tq_dict_iterate(d, e))
        s += std::string(s.empty() ? "" : " ") + e->key + "=" + e->value;
    return s;
}

TEST(LibraryClasses, RoutesToTheCodecAndContainerLibraries)
{
    LogCapture log;
    ASSERT_NE(library_option_class(LIBRARY_LAYER_CODEC), nullptr);
    ASSERT_NE(library_option_class(LIBRARY_LAYER_FORMAT), nullptr);
    EXPECT_EQ(route_library_option(nullptr, "b:v", "1M"), 0);
    EXPECT_EQ(route_library_option(nullptr, "ab", "128k"), 0); // "b" with the audio letter
    EXPECT_EQ(route_library_option(nullptr, "flags", "+x"), 0);
    // A second value starting with "+" extends the stored one, which is why the dump below shows
    // flags=+x+y and not just +y.
    EXPECT_EQ(route_library_option(nullptr, "flags", "+y"), 0);
    EXPECT_EQ(route_library_option(nullptr, "probesize", "32"), 0);
    EXPECT_EQ(route_library_option(nullptr, "strict", "1"), 0); // known to both
    // The dump that follows also shows that a refused name leaves no entry behind.
    EXPECT_EQ(route_library_option(nullptr, "no_such_option", "1"), ERRTAG_OPTION_NOT_FOUND);
    EXPECT_EQ(dump(codec_option_dict), "b:v=1M ab=128k flags=+x+y strict=1");
    // Other names may reach the container layer too (private options of formats).
    ASSERT_NE(tq_dict_get(format_option_dict, "probesize", nullptr, 0), nullptr);
    EXPECT_STREQ(tq_dict_get(format_option_dict, "probesize", nullptr, 0)->value, "32");
    EXPECT_NE(tq_dict_get(format_option_dict, "strict", nullptr, 0), nullptr);
    EXPECT_EQ(tq_dict_get(format_option_dict, "b:v", nullptr, 0), nullptr);
    EXPECT_TRUE(log.contains("Routing option strict to both codec and muxer layer"));
    // The option dictionaries are globals shared by the tests, so entries left here would show up
    // in the next test's dump.
    free_option_dictionaries();
}

TEST(LibraryClasses, RoutesScalerOptionsAndRefusesItsGeometry)
{
    LogCapture log;
    ASSERT_NE(library_option_class(LIBRARY_LAYER_SCALE), nullptr);
    EXPECT_EQ(route_library_option(nullptr, "tqs_flags", "lanczos"), 0);
    EXPECT_EQ(dump(scale_option_dict), "tqs_flags=lanczos");
    // These names exist in the scaler class but are refused with EINVAL, not with the not-found
    // code. The dump after the loop shows that none of the six was stored.
    for (const char *geometry : {"srcw", "srch", "dstw", "dsth", "src_format", "dst_format"})
        EXPECT_EQ(route_library_option(nullptr, geometry, "16"), TQERROR(EINVAL)) << geometry;
    EXPECT_EQ(dump(scale_option_dict), "tqs_flags=lanczos");
    free_option_dictionaries();
}

TEST(LibraryClasses, RoutesResamplerOptions)
{
    ASSERT_NE(library_option_class(LIBRARY_LAYER_RESAMPLE), nullptr);
    EXPECT_EQ(route_library_option(nullptr, "dither_method", "triangular"), 0);
    EXPECT_EQ(dump(resample_option_dict), "dither_method=triangular");
    EXPECT_EQ(dump(scale_option_dict), "");
    free_option_dictionaries();
}

TEST(LibraryClasses, DispositionNamesComeFromTheStreamClass)
{
    ParsedStreamSpec ss = {};
    // Names joined with "+" are combined with OR into one mask, so this specifier yields both
    // bits.
    ASSERT_EQ(stream_spec_parse_text(&ss, "disp:default+attached_pic", false, nullptr), 0);
    EXPECT_EQ(ss.disposition, TQ_DISPOSITION_DEFAULT | TQ_DISPOSITION_ATTACHED_PIC);
    LogCapture log;
    EXPECT_LT(stream_spec_parse_text(&ss, "disp:nosuch", false, nullptr), 0);
    EXPECT_TRUE(log.contains("Invalid disposition specifier"));
}

// Checks that keys lose their specifier on selection. "b:v" becomes "b" and "vg", which has the
// video letter in front, becomes "g"; both go to stream 0. "ar" is an audio option in the codec
// class, so it is absent from the video result and lands on stream 2.
TEST(LibraryClasses, SelectsCodecOptionsByTheCodecClassFlags)
{
    StreamFixture fx;
    const TQOutputFormat ofmt = {};
    fx.set_output(&ofmt); // encoding options
    TQDictionary *opts = nullptr, *video = nullptr, *audio = nullptr;
    tq_dict_set(&opts, "b:v", "1M", 0);
    tq_dict_set(&opts, "ar", "44100", 0);
    tq_dict_set(&opts, "vg", "25", 0);
    const TQCodec dummy = {};
    ASSERT_EQ(select_stream_codec_options(opts, 0, fx.ctx(), fx.stream(0), &dummy, &video, nullptr), 0);
    ASSERT_EQ(select_stream_codec_options(opts, 0, fx.ctx(), fx.stream(2), &dummy, &audio, nullptr), 0);
    EXPECT_EQ(dump(video), "b=1M g=25");
    EXPECT_EQ(dump(audio), "ar=44100");
    // The selected dictionaries are separate from opts and belong to the caller, so all three are
    // freed.
    tq_dict_free(&opts);
    tq_dict_free(&video);
    tq_dict_free(&audio);
}

} // namespace
