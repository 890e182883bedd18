// Producers: colours, the pattern, the command-line producer's pipelines and multitrack.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "qpf_test_support.h"

namespace {

// Every test starts with its own "tiny" profile of 8 by 6 pixels, so a frame is 8 x 6 x 4 = 192
// bytes. The helpers size their buffers from that profile, and a producer has to be closed in the
// test body, before TearDown closes the profile it was made with.
class Producers : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here leaves SetUp before the profile exists. GoogleTest then skips the
        // test body but still runs TearDown, which closes the null pointer the member starts with.
        ASSERT_NE(test_repository(), nullptr);
        profile = qpf_profile_init("tiny");
    }
    void TearDown() override { qpf_profile_close(profile); }
    // Takes the list by value so that it can append the null that ends the argument array. The
    // array is only borrowed: it is gone when this returns.
    qpf_producer cmdline(std::vector<const char*> args)
    {
        args.push_back(nullptr);
        return qpf_factory_producer(profile, "plyth", args.data());
    }
    // Renders one position into a zero-filled RGBA buffer. A failed render is recorded but does
    // not stop the test, because ASSERT macros cannot be used in a function that returns a value;
    // the caller then compares whatever the buffer holds.
    std::vector<unsigned char> frame(qpf_producer p, int position)
    {
        std::vector<unsigned char> f(size_t(profile->width) * profile->height * 4);
        EXPECT_EQ(qpf_producer_render(p, position, f.data()), 0);
        return f;
    }
    qpf_profile profile = nullptr;
};

TEST_F(Producers, ColourTexts)
{
    struct Case {
        const char* text;
        bool ok;
        unsigned char rgba[4];
    };
    // Eight hex digits are read as red, green, blue, alpha, so 0x11223344 has alpha 0x44. Six
    // digits and names give alpha 255, names ignore case, and a null text means opaque black.
    // Three digits, unknown names and non-hex digits are refused.
    const Case cases[] = {
        {"red", true, {255, 0, 0, 255}},          {"0x11223344", true, {0x11, 0x22, 0x33, 0x44}},
        {"#102030", true, {0x10, 0x20, 0x30, 255}}, {"WHITE", true, {255, 255, 255, 255}},
        {nullptr, true, {0, 0, 0, 255}},          {"0x123", false, {}},
        {"nosuch", false, {}},                    {"#zzzzzz", false, {}},
    };
    for (const Case& c : cases) {
        qpf_producer p = qpf_factory_producer(profile, "colour", c.text);
        // A wrong outcome ends the test here, so a null producer further down can only be a text
        // that was meant to be refused.
        ASSERT_EQ(p != nullptr, c.ok) << (c.text ? c.text : "(null)");
        if (!p)
            continue;
        auto f = frame(p, 0);
        // Compares each of the 48 pixels, not just the first, so a partly filled frame fails too.
        for (size_t i = 0; i < f.size(); i += 4)
            ASSERT_EQ(0, memcmp(&f[i], c.rgba, 4)) << c.text << " pixel " << i / 4;
        qpf_producer_close(p);
    }
    qpf_producer alias = qpf_factory_producer(profile, "color", "blue");
    EXPECT_NE(alias, nullptr);
    qpf_producer_close(alias);
    EXPECT_EQ(qpf_factory_producer(profile, "nosuch", nullptr), nullptr);
    EXPECT_EQ(qpf_factory_producer(nullptr, "colour", "red"), nullptr);
}

TEST_F(Producers, PatternFramesMoveWithTheirPosition)
{
    qpf_producer p = qpf_factory_producer(profile, "pattern", nullptr);
    // Position 40 also covers wrapping: the third byte is 40 x 8 = 320, which is stored as 64.
    for (int pos : {0, 1, 17, 40})
        EXPECT_EQ(frame(p, pos), pattern_bytes(8, 6, pos)) << pos;
    EXPECT_NE(frame(p, 0), frame(p, 1));
    // The native size taken by an automatic profile.
    qpf_profile auto_profile = qpf_profile_init(nullptr);
    // Only the width is overridden, so the height of 12 read below is the pattern's own and not
    // the 6 of the profile it was created with.
    qpf_properties_set(qpf_producer_properties(p), "width", "10");
    qpf_profile_from_producer(auto_profile, p);
    EXPECT_EQ(auto_profile->width, 10);
    EXPECT_EQ(auto_profile->height, 12);
    qpf_profile_close(auto_profile);
    qpf_producer_close(p);
}

TEST_F(Producers, CommandLineArgumentsThatMakeOrBreakAPipeline)
{
    struct Case {
        const char* name;
        std::vector<const char*> args;
        int length; // -1: no pipeline
        int tracks;
    };
    // Clips on one track add up, while tracks run in parallel and the longest decides: 3 + 5 = 8
    // for the clip and its blank, but max(3, 9) = 9 for two tracks. A hidden track counts in both
    // the length and the number of tracks.
    const Case cases[] = {
        {"one clip", {"pattern:", "length=6"}, 6, 1},
        {"clips follow each other", {"colour:red", "length=3", "pattern:", "length=4"}, 7, 1},
        {"blank", {"colour:red", "length=3", "-blank", "5"}, 8, 1},
        {"longest track", {"colour:red", "length=3", "-track", "pattern:", "length=9"}, 9, 2},
        {"hidden tracks count", {"colour:red", "length=3", "-hide-track", "pattern:", "length=5"}, 5, 2},
        {"the tool's options are skipped",
         {"-profile", "tiny", "-consumer", "rawvideo:x", "real_time=0", "-silent", "-loglevel", "debug",
          "-serialise", "s.plyth", "-repository", "/nowhere", "-getc", "-progress2", "-jack", "-setlocale",
          "pattern:", "length=2"},
         2, 1},
        {"-consumer without an id keeps the next option", {"pattern:", "length=2", "-consumer", "-track", "colour:red", "length=5"}, 5, 2},
        {"unsupported option", {"pattern:", "-mix", "3"}, -1, 0},
        {"unknown option", {"pattern:", "-frobnicate"}, -1, 0},
        {"unknown producer", {"nosuch:"}, -1, 0},
        {"no producer", {"-track"}, -1, 0},
        {"nothing", {}, -1, 0},
        {"blank needs a number", {"pattern:", "-blank", "x"}, -1, 0},
        {"blank needs a positive number", {"pattern:", "-blank", "0"}, -1, 0},
        {"filter needs an id", {"pattern:", "-filter"}, -1, 0},
        {"attach-clip needs a clip", {"-attach-clip", "qtcrop", "pattern:"}, -1, 0},
        {"unknown filter", {"pattern:", "-filter", "frei0r.nosuch"}, -1, 0},
        {"filter ids are never paths", {"pattern:", "-filter", "frei0r./tmp/x"}, -1, 0},
        {"a command-line producer is not a clip", {"plyth:x"}, -1, 0},
    };
    for (const Case& c : cases) {
        qpf_producer p = cmdline(c.args);
        // A length of -1 marks the rows that must give no pipeline; their track count is not
        // looked at.
        ASSERT_EQ(p != nullptr, c.length >= 0) << c.name;
        if (!p)
            continue;
        EXPECT_EQ(qpf_producer_get_length(p), c.length) << c.name;
        // The multitrack is reached through the producer's properties and is not closed here, so
        // it may be used only until the producer is closed.
        auto* mt = static_cast<qpf_multitrack>(qpf_properties_get_data(qpf_producer_properties(p), "multitrack", nullptr));
        EXPECT_EQ(qpf_multitrack_count(mt), c.tracks) << c.name;
        EXPECT_NE(qpf_properties_get_data(qpf_producer_properties(p), "first_producer", nullptr), nullptr);
        EXPECT_NE(qpf_properties_get_data(qpf_producer_properties(p), "group", nullptr), nullptr);
        qpf_producer_close(p);
    }
}

TEST_F(Producers, GroupPropertiesGoToEveryFollowingClip)
{
    qpf_producer p = cmdline({"-group", "length=4", "colour:red", "pattern:", "-group", "colour:blue"});
    ASSERT_NE(p, nullptr);
    // Red and the pattern each take length=4 from the first group. The second -group starts an
    // empty one, so blue falls back to the default of 250 frames.
    EXPECT_EQ(qpf_producer_get_length(p), 4 + 4 + 250);
    auto* group = static_cast<qpf_properties>(qpf_properties_get_data(qpf_producer_properties(p), "group", nullptr));
    EXPECT_EQ(qpf_properties_count(group), 0); // the last -group had no settings
    qpf_producer_close(p);
}

// Lengths from the command line or an argument file may add up past the int range: the
// pipeline's length, play time, clip boundaries and the frames near its end stay defined
// (the sums saturate) instead of wrapping to negative positions.
TEST_F(Producers, LengthsPastTheIntRangeSaturate)
{
    // An out point is inclusive, so red has 2000000001 frames. Adding the blank gives 3073741824,
    // already past INT_MAX (2147483647), and blue comes on top. The green track ends at 2147483646
    // and so has exactly INT_MAX frames without any saturation.
    qpf_producer p = cmdline({"colour:red", "out=2000000000", "-blank", "1073741823", "colour:blue",
                              "out=1111111114", "-track", "colour:green", "in=0", "out=2147483646"});
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(qpf_producer_get_length(p), INT_MAX);
    EXPECT_EQ(qpf_producer_get_playtime(p), INT_MAX);
    auto* mt = static_cast<qpf_multitrack>(qpf_properties_get_data(qpf_producer_properties(p), "multitrack", nullptr));
    // The blank starts right after red, which still fits an int. The next boundary would be
    // 3073741824, so it and the end of the track both read as INT_MAX.
    EXPECT_EQ(qpf_multitrack_clip(mt, 0, 1), 2000000001);
    EXPECT_EQ(qpf_multitrack_clip(mt, 0, 2), INT_MAX);
    EXPECT_EQ(qpf_multitrack_clip(mt, 0, 3), INT_MAX);
    qpf_producer_seek(p, INT_MAX);
    // The last position is the length less one, so the seek is clamped by one.
    EXPECT_EQ(qpf_producer_position(p), INT_MAX - 1);
    // The current position lies inside the blank of track 0, so one clip further on is the
    // saturated boundary.
    EXPECT_EQ(qpf_multitrack_clip(mt, 1, 1), INT_MAX);
    // The last position still renders: the red clip's colour at the start, a picture at the end.
    auto first = frame(p, 0);
    EXPECT_EQ(first[0], 255);
    // Only the success of the render is checked here, inside the helper; the picture itself is not
    // compared.
    frame(p, INT_MAX - 1);
    qpf_producer_close(p);
}

TEST_F(Producers, MultitrackClipBoundaries)
{
    // The track has boundaries at 0, 10, 20, 25 and 30, as the blank counts as a clip of its own.
    qpf_producer p = cmdline({"colour:red", "length=10", "colour:blue", "length=10", "-blank", "5", "pattern:",
                              "length=5"});
    ASSERT_NE(p, nullptr);
    auto* mt = static_cast<qpf_multitrack>(qpf_properties_get_data(qpf_producer_properties(p), "multitrack", nullptr));
    struct Case {
        int position, whence, index, expect;
    };
    // Whence 0 counts clips from the start of the track, whence 1 from the clip under the current
    // position. Position 27 is in clip 3, so index -2 leads to clip 1, which starts at 10. Indexes
    // beyond either end are clamped to 0 or 30. Position 9 is the last frame of clip 0 and still
    // belongs to it.
    const Case cases[] = {
        {0, 0, 0, 0},   {0, 0, 1, 10},  {0, 0, 2, 20},  {0, 0, 3, 25},  {0, 0, 4, 30},
        {0, 0, 9, 30},  {0, 0, -1, 0},  {12, 1, 0, 10}, {12, 1, 1, 20}, {12, 1, -1, 0},
        {27, 1, 1, 30}, {27, 1, 5, 30}, {27, 1, -2, 10}, {9, 1, 0, 0},
    };
    for (const Case& c : cases) {
        // The rows with whence 1 depend on this seek; those with whence 0 give the same answer
        // wherever the producer stands.
        qpf_producer_seek(p, c.position);
        EXPECT_EQ(qpf_multitrack_clip(mt, c.whence, c.index), c.expect)
            << "at " << c.position << " whence " << c.whence << " index " << c.index;
    }
    EXPECT_EQ(qpf_multitrack_clip(nullptr, 0, 0), -1);
    qpf_producer_close(p);
}

TEST_F(Producers, TracksBlanksAndFilterPlacesInTheFrames)
{
    // Track 0: red (2), blank (2); track 1: the pattern under it. A probe filter on the
    // red clip only marks pixel 0 of its frames.
    qpf_producer p = cmdline({"colour:red", "length=2", "-attach-clip", "frei0r.probe0r", "-blank", "2", "-track",
                              "pattern:", "length=4"});
    ASSERT_NE(p, nullptr);
    auto f0 = frame(p, 0);
    // The probe writes its marker to byte 0 of a BGRA pixel. Converted back to RGBA, that byte is
    // at offset 2.
    EXPECT_EQ(f0[2], 0xB0); // marker of the probe (its blue, after the conversion back)
    // The probe overwrites bytes 0 to 7, so byte 8 is the first one it leaves as it was.
    EXPECT_EQ(f0[8], 255);  // pixel 2 is still red
    auto f2 = frame(p, 2);
    // The lower track is shown at its own position 2; it does not restart where the blank begins.
    EXPECT_EQ(f2, pattern_bytes(8, 6, 2)); // the blank shows track 1, without the probe
    qpf_producer_close(p);

    // The length is 1 + 2 = 3, so position 2 is the last frame and falls within the blank.
    qpf_producer none = cmdline({"colour:red", "length=1", "-blank", "2"});
    auto black = frame(none, 2); // nothing anywhere: opaque black
    EXPECT_EQ(black[0], 0);
    EXPECT_EQ(black[3], 255);
    qpf_producer_close(none);
}

TEST_F(Producers, ArgumentFilesAreReadAsArguments)
{
    std::string file = temp_path("args.plyth");
    // The text mixes in a CRLF ending and an empty line, neither of which may become part of an
    // argument. The profile and consumer options are skipped just as on the command line.
    std::ofstream(file) << "-profile\ntiny\ncolour:red\r\nlength=3\n\n-consumer\nnull\nreal_time=0\n";
    qpf_producer p = cmdline({file.c_str(), "pattern:", "length=2"});
    ASSERT_NE(p, nullptr);
    // The file's red clip gives 3 frames and the pattern named after the file follows on the same
    // track with 2.
    EXPECT_EQ(qpf_producer_get_length(p), 5);
    qpf_producer_close(p);

    // A file that names itself stops at a depth instead of recursing for ever.
    std::ofstream(file) << file << "\n";
    // Reaching the depth limit refuses the whole pipeline.
    EXPECT_EQ(cmdline({file.c_str()}), nullptr);
    unlink(file.c_str());
    EXPECT_EQ(cmdline({"/nonexistent/x.plyth"}), nullptr);
}

TEST_F(Producers, ArgumentFilesThatCannotMakeAPipeline)
{
    // Each file is refused with a message instead of building something other than it says.
    struct Case {
        const char* what;
        // A std::string built with an explicit length, since a plain C string would end at the
        // first NUL and lose the bytes under test.
        std::string bytes;
        const char* message;
    };
    const Case cases[] = {
        {"a NUL before a nested producer's text", std::string("plyth\0:abc\n", 11), "a NUL byte on line 1"},
        {"a NUL inside a clip name", std::string("colour\0:red\n", 12), "a NUL byte on line 1"},
        {"a NUL on a later line", std::string("colour:red\nlength=3\n-blank\n2\0\n", 30), "a NUL byte on line 4"},
        {"a nested command-line producer", "plyth:abc\n", "takes an argument list"},
        {"a nested command-line producer without text", "plyth\n", "takes an argument list"},
    };
    std::string file = temp_path("hostile.plyth");
    for (const Case& c : cases) {
        // The temporary stream is closed at the end of this statement, so the bytes are on disk
        // before the producer opens the file. Each round truncates what the last one wrote.
        std::ofstream(file, std::ios::binary) << c.bytes;
        testing::internal::CaptureStderr();
        qpf_producer p = cmdline({file.c_str()});
        // Ends the capture before any check, and must run in every round because GoogleTest allows
        // one stderr capture at a time.
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(p, nullptr) << c.what;
        // Null whenever the case passes; this only frees a pipeline that was built against
        // expectation.
        qpf_producer_close(p);
        EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
    }
    unlink(file.c_str());
}

TEST_F(Producers, PositionsSpeedAndInOut)
{
    qpf_producer p = qpf_factory_producer(profile, "pattern", nullptr);
    qpf_properties_set_int(qpf_producer_properties(p), "length", 20);
    EXPECT_EQ(qpf_producer_get_playtime(p), 20);
    qpf_producer_seek(p, 50);
    // With 20 frames the positions run from 0 to 19, and seeks outside are clamped to the nearer
    // end.
    EXPECT_EQ(qpf_producer_position(p), 19);
    qpf_producer_seek(p, -5);
    EXPECT_EQ(qpf_producer_position(p), 0);
    qpf_producer_set_in_and_out(p, 5, 9);
    // Both ends are inclusive: 9 - 5 + 1 = 5 frames.
    EXPECT_EQ(qpf_producer_get_playtime(p), 5);
    qpf_producer_seek(p, 10);
    EXPECT_EQ(qpf_producer_position(p), 4); // positions count from the in point
    qpf_producer_set_speed(p, -2);
    EXPECT_EQ(qpf_producer_get_speed(p), -2);
    EXPECT_DOUBLE_EQ(qpf_producer_get_fps(p), 25.0);
    qpf_producer_close(p);
}

} // namespace
