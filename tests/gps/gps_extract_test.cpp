// GPS sample selection, averaging into track points, and the GPX time text.
#include "gpmf_builder.h"
#include "gps_extract.h"
#include "gpx_writer.h"
#include "mp4_writer.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <regex>

using namespace gpmf_test;

namespace {

// Runs GPS extraction end to end: synthetic payloads are written into temporary MP4 files, opened
// as metadata tracks and extracted into a memory stream, and the track points are read back out of
// the GPX text. The tests then compare coordinates and times as text, so rounding and formatting
// are covered too. Averaging carries over between the payloads of one file but starts afresh with
// each file. Creation times count seconds from 1904, and this one stands for 2024-01-01T00:00:00Z,
// the start time seen in most expectations.
constexpr uint64_t JAN_1_2024_1904 = 3786912000;

// Track points written for `payloads` (one file per entry of `files`), as "lat lon ele time".
std::vector<std::string> points_of(const std::vector<Mp4Spec> &files)
{
    TempDir dir;
    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    // Passed by address to every extraction, so one buffer can serve all files, and it is freed
    // once after the loop.
    uint8_t *payload = nullptr;
    for (size_t i = 0; i < files.size(); i++) {
        std::string path = dir.file("f" + std::to_string(i) + ".mp4");
        EXPECT_TRUE(write_file(path, build_mp4(files[i])));
        Mp4MetadataTrack *t = OpenMP4Source(path.c_str(), mp4_fourcc("meta"), mp4_fourcc("gpmd"));
        EXPECT_NE(t, nullptr);
        if (t)
            extract_gps_track(t, &payload, out);
    }
    free(payload);
    // Closing the memory stream makes text and size final, so this has to come before the string
    // is built. The buffer then belongs to the caller and is released with free.
    fclose(out);
    std::string gpx(text, size);
    free(text);
    std::vector<std::string> points;
    // Matches only a point with an elevation directly followed by a time. Anything else in the
    // output is passed over.
    std::regex point("<trkpt lat=\"([^\"]*)\" lon=\"([^\"]*)\">\\s*<ele>([^<]*)</ele>\\s*<time>([^<]*)</time>");
    // The iterator refers to both gpx and point, so neither may be a temporary here.
    for (auto it = std::sregex_iterator(gpx.begin(), gpx.end(), point); it != std::sregex_iterator(); ++it)
        points.push_back((*it)[1].str() + " " + (*it)[2].str() + " " + (*it)[3].str() + " " + (*it)[4].str());
    return points;
}

Mp4Spec one_file(std::vector<Bytes> payloads, uint64_t creation = JAN_1_2024_1904)
{
    Mp4Spec s;
    s.payloads = std::move(payloads);
    s.creation_1904 = creation;
    return s;
}

Gps5Stream positions(int latitude_degrees, int n = 1, const char *key = "GPS5")
{
    Gps5Stream s;
    s.key = key;
    // Each sample lies 100 units further north, which is 0.00001 degrees at 10000000 units per
    // degree. The mean therefore reveals which samples went into it.
    for (int i = 0; i < n; i++)
        s.samples.push_back({latitude_degrees * 10000000 + 100 * i, 80000000, 500000, 0, 0});
    return s;
}

Gps9Stream positions9(int latitude_degrees, std::vector<uint16_t> fixes)
{
    Gps9Stream s;
    // Makes one sample for each fix value. All carry the same 8766 and 0, so differing point times
    // cannot come from the samples themselves.
    for (size_t i = 0; i < fixes.size(); i++)
        s.samples.push_back({{latitude_degrees * 10000000 + 100 * int(i), 80000000, 500000, 0, 0, 8766, 0}, 150,
                             fixes[i]});
    return s;
}

std::string latitude_of_first(const std::vector<std::string> &points)
{
    // An empty track becomes "none", which lets the table expect the absence of points like any
    // latitude.
    return points.empty() ? "none" : points[0].substr(0, points[0].find(' '));
}

TEST(GpsSelection, QualityKeysChooseTheSampleSource)
{
    // With fix 3 the precision limit lies between 500 and 501. A missing precision rules out
    // "GPS5" in these cases only when a fix is present or neither key is there. The unconvertible
    // fix gives the same result as fix 0, not that of an absent fix, which at precision 150 would
    // select "GPS5".
    struct Case {
        const char *name;
        int fix, precision;           // -1: absent
        const char *five_key;         // "GPS5", "GPRI" or null for no 5-element stream
        bool has_gps9;
        bool scale_before_fix;
        const char *latitude;         // of the first point: 10 = GPS5, 20 = GPRI, 30 = GPS9
    } cases[] = {
        {"no fix, no precision", -1, -1, "GPS5", true, false, "30.000000"},
        {"no fix, good precision", -1, 150, "GPS5", true, false, "10.000000"},
        {"no fix, poor precision", -1, 501, "GPS5", true, false, "30.000000"},
        {"fix 0", 0, 150, "GPS5", true, false, "30.000000"},
        {"fix 3, precision 500", 3, 500, "GPS5", true, false, "10.000000"},
        {"fix 3, precision 501", 3, 501, "GPS5", true, false, "30.000000"},
        {"fix 3, no precision", 3, -1, "GPS5", true, false, "30.000000"},
        {"GPRI when there is no GPS5", 3, 150, "GPRI", true, false, "20.000000"},
        {"fix 0 and no GPS9", 0, 150, "GPS5", false, false, "none"},
        {"unconvertible fix counts as none", 3, 150, "GPS5", true, true, "30.000000"},
    };
    for (const Case &c : cases) {
        // Each source has its own latitude, so the first point written tells which stream was
        // chosen.
        Gps5Stream five = positions(c.five_key && std::string(c.five_key) == "GPRI" ? 20 : 10, 1,
                                    c.five_key ? c.five_key : "GPS5");
        five.fix = c.fix;
        five.precision = c.precision;
        five.scale_before_fix = c.scale_before_fix;
        std::vector<Bytes> streams = {accl_stream(4), gps5_stream(five)};
        if (c.has_gps9)
            streams.push_back(gps9_stream(positions9(30, {3})));
        EXPECT_EQ(latitude_of_first(points_of({one_file({device(streams)})})), c.latitude) << c.name;
    }
}

TEST(GpsAveraging, OnePointPerThirdOfASecond)
{
    // Ten samples over one second: points at samples 0, 4 and 8; sample 9 stays in the means
    // and joins the next payload of the same file.
    Gps5Stream a = positions(10, 10), b = positions(11, 10);
    std::vector<std::string> points = points_of({one_file({device({gps5_stream(a)}), device({gps5_stream(b)})})});
    // Samples are 0.1 s apart, so 0.3 s is still less than a third of a second and the fourth
    // sample completes a point. The second point averages samples 1 to 4: offsets 100, 200, 300
    // and 400 give 250, or 0.000025 degrees. Samples 7 to 9 of the second payload end 0.3 s after
    // the last point and produce none.
    const std::vector<std::string> expected = {
        "10.000000 8.000000 500.000000 2024-01-01T00:00:00.000Z",
        "10.000025 8.000000 500.000000 2024-01-01T00:00:00.400Z",
        "10.000065 8.000000 500.000000 2024-01-01T00:00:00.800Z",
        // sample 9 of the first payload and samples 0-2 of the second
        "10.750030 8.000000 500.000000 2024-01-01T00:00:01.200Z",
        "11.000045 8.000000 500.000000 2024-01-01T00:00:01.600Z",
    };
    EXPECT_EQ(points, expected);
}

TEST(GpsAveraging, SkippedGps9SamplesStillCountInTheTimes)
{
    // Five samples over one second are 0.2 s apart, so sample 4 falls at 0.8 s. Its latitude is
    // its own, 30.000040; with samples 1 to 3 in the mean it would be 30.000025.
    std::vector<std::string> points = points_of({one_file({device({gps9_stream(positions9(30, {3, 1, 1, 1, 0}))})})});
    // Samples 1-3 (fix 1.0) are left out; sample 4 (fix 0.0) is used at 0.8 s.
    EXPECT_EQ(points, (std::vector<std::string>{"30.000000 8.000000 500.000000 2024-01-01T00:00:00.000Z",
                                                "30.000040 8.000000 500.000000 2024-01-01T00:00:00.800Z"}));
}

TEST(GpsAveraging, EveryFileStartsWithAPoint)
{
    // The second file starts 0.2 s after the first one's last point.
    Mp4Spec first = one_file({device({gps5_stream(positions(10, 10))})});
    first.delta = 1000;
    Mp4Spec second = one_file({device({gps5_stream(positions(12, 1))})}, JAN_1_2024_1904 + 1);
    std::vector<std::string> points = points_of({first, second});
    // Three points come from the first file, at 0, 0.4 and 0.8 s, and one from the second.
    ASSERT_EQ(points.size(), 4u);
    // A latitude of exactly 12 shows that sample 9 of the first file, left over after its last
    // point, is not averaged into the next file.
    EXPECT_EQ(points[3], "12.000000 8.000000 500.000000 2024-01-01T00:00:01.000Z");
}

TEST(GpsAveraging, UnusablePayloadsWriteNothing)
{
    Gps5Stream empty;  // repeat 0
    // Forty equal bytes do not begin with "DEVC", so this payload fails the top-level check.
    Bytes garbage(40, 0x5A);
    Mp4Spec spec = one_file({device({gps5_stream(empty)}), garbage});
    EXPECT_TRUE(points_of({spec}).empty());
}

TEST(GpxTimeText, MillisecondsAndTheirCarry)
{
    // The time is rounded to whole milliseconds before it is split: .9994 gives 999, while .9996
    // gives 1000 and has to raise the second. Not-a-number gives an empty string.
    struct Case {
        double time;
        const char *text;
    } cases[] = {
        {1704067205.25, "2024-01-01T00:00:05.250Z"},
        {1704067200.0, "2024-01-01T00:00:00.000Z"},
        {1704067205.9994, "2024-01-01T00:00:05.999Z"},
        {1704067205.9996, "2024-01-01T00:00:06.000Z"},  // never ".1000Z"
        {1704067199.9997, "2024-01-01T00:00:00.000Z"},  // carries into the new year
        {0.5, "1970-01-01T00:00:00.500Z"},
        {NAN, ""},
    };
    for (const Case &c : cases) {
        char text[256];
        gpx_time_text(c.time, text, sizeof text);
        EXPECT_STREQ(text, c.text) << c.time;
    }
}

} // namespace
