// Runs the built extractor on generated camera recordings.
#include "gpmf_builder.h"
#include "mp4_writer.h"
#include "test_files.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using namespace gpmf_test;

namespace {

const std::string binary = KX_BINARY_DIR "/bin/trackmelder";
constexpr uint64_t JAN_1_2024_1904 = 3786912000;

// GPS5 payload k0..k0+9: latitude steps of 1e-5 deg, longitude 2e-5, altitude 1 m.
Bytes gps5_payload(int k0)
{
    // Counting k across payloads lets gps5_payload(10) continue the line of gps5_payload(0).
    // Coordinates are in 1e-7 degrees and altitude in millimetres: 473977000 and 500000 become
    // 47.397700 and 500.000000.
    Gps5Stream s;
    for (int k = k0; k < k0 + 10; k++)
        s.samples.push_back({473977000 + 100 * k, 85440000 + 200 * k, 500000 + 1000 * k, 1234, 1300});
    return device({ints("DVID", 'L', {1}), chars("DVNM", "Camera"), accl_stream(20), gps5_stream(s)});
}

Bytes gps9_payload(int k0)
{
    // Five samples in a one-second payload lie 0.2 seconds apart. The fix is 1 just for k = 2, the
    // third sample of gps9_payload(0); gps9_payload(5) has only fixes of 3.
    Gps9Stream s;
    for (int k = k0; k < k0 + 5; k++)
        s.samples.push_back({{473980000 + 1000 * k, 85450000 + 1000 * k, 600000 + 1000 * k, 1000, 1100, 8766, 1000},
                             150, uint16_t(k == 2 ? 1 : 3)});
    return device({gps9_stream(s)});
}

Bytes no_fix_payload()
{
    // The position is a plausible one, so the fix value of 0 is what keeps the sample out of the
    // track.
    Gps5Stream s;
    s.fix = 0;
    s.samples.push_back({473990000, 85460000, 700000, 0, 0});
    return device({gps5_stream(s)});
}

Mp4Spec chapter(uint64_t creation, std::vector<Bytes> payloads)
{
    Mp4Spec spec;
    spec.creation_1904 = creation;
    spec.payloads = std::move(payloads);
    return spec;
}

// Ends with the track segment open, so a run that stops before its first point leaves just this
// text. Tests compare whole files byte by byte, spaces and the missing final newline included.
const char *const gpx_header =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
    "<gpx creator=\"trackmelder\" version=\"1.1\" xmlns=\"http://www.topografix.com/GPX/1/1\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xsi:schemaLocation=\"http://www.topografix.com/GPX/1/1 http://www.topografix.com/GPX/1/1/gpx.xsd\">\n"
    "  <trk>\n    <name>Untitled</name>\n    <trkseg>\n";
const char *const gpx_footer = "    </trkseg>\n  </trk>\n</gpx>";

// Numbers come in as text so that the count of decimals is compared too. time holds seconds and
// milliseconds only.
std::string point(const char *lat, const char *lon, const char *ele, const char *time)
{
    return std::string("      <trkpt lat=\"") + lat + "\" lon=\"" + lon + "\">\n        <ele>" + ele +
           "</ele>\n        <time>2024-01-01T00:00:" + time + "Z</time>\n      </trkpt>\n";
}

class TrackmelderRun : public ::testing::Test {
protected:
    TempDir dir;

    // A failed ASSERT returns from write only; the test is marked as failed but its next lines
    // still run.
    void write(const std::string &name, const Mp4Spec &spec) { ASSERT_TRUE(write_file(dir.file(name), build_mp4(spec))); }
    RunResult run(const std::string &args) { return run_command(binary + " " + args, dir); }
};

TEST_F(TrackmelderRun, JoinsChaptersIntoOneTrack)
{
    Mp4Spec one = chapter(JAN_1_2024_1904, {gps5_payload(0), gps5_payload(10)});
    one.moov_first = true;
    one.co64 = true;
    Mp4Spec two = chapter(JAN_1_2024_1904 + 2, {gps9_payload(0), gps9_payload(5)});
    two.mdat_64bit = true;
    Bytes not_gpmf = {'J', 'U', 'N', 'K', 0, 1, 2, 3, 4, 5, 6, 7};
    Mp4Spec three = chapter(JAN_1_2024_1904 + 4, {no_fix_payload(), not_gpmf});
    write("GH010123.MP4", one);
    write("GH020123.MP4", two);
    write("GH030123.MP4", three);
    write("GH050123.MP4", one);  // after the gap at chapter 4: not part of the recording

    // Naming chapter 2 must still find chapter 1 before it and chapter 3 after it; the output
    // takes the name of the first.
    RunResult r = run(dir.file("GH020123.MP4"));
    ASSERT_EQ(r.status, 0) << r.err;
    std::string d = dir.path();
    EXPECT_EQ(r.out, "Input files:\n " + d + "/GH010123.MP4 " + d + "/GH020123.MP4 " + d +
                         "/GH030123.MP4\nOutput file: " + d + "/GH010123.gpx\n");
    // Chapter 3's second payload is not GPMF, and its first has no fix: both are said.
    EXPECT_EQ(r.err, "Warning: '" + d + "/GH030123.MP4': payload 2 did not parse as GPMF, skipped.\n"
                     "Warning: '" + d + "/GH030123.MP4': no usable GPS samples (no GPS stream, or no fix).\n");

    // Each mean carries the time of its newest sample: samples 1-4 average 2.5 steps, which gives
    // 47.397725 at 00.400. Samples 17-19 are too few for another point and do not appear. In
    // chapter 2 the sample with k = 2 is dropped, so samples 1 and 3 form the second point,
    // stamped 02.600 like sample 3.
    std::string expected = std::string(gpx_header) +
        // chapter 1: sample 0, then the means of samples 1-4, 5-8, 9-12 and 13-16
        point("47.397700", "8.544000", "500.000000", "00.000") +
        point("47.397725", "8.544050", "502.500000", "00.400") +
        point("47.397765", "8.544130", "506.500000", "00.800") +
        point("47.397805", "8.544210", "510.500000", "01.200") +
        point("47.397845", "8.544290", "514.500000", "01.600") +
        // chapter 2: its first sample always writes; the sample with fix 1.0 is left out
        point("47.398000", "8.545000", "600.000000", "02.000") +
        point("47.398200", "8.545200", "602.000000", "02.600") +
        point("47.398450", "8.545450", "604.500000", "03.000") +
        point("47.398650", "8.545650", "606.500000", "03.400") +
        point("47.398850", "8.545850", "608.500000", "03.800") + gpx_footer;
    std::string gpx = read_text(dir.file("GH010123.gpx"));
    EXPECT_EQ(gpx, expected);

    // This checks that the XML is well-formed, not that it follows the GPX schema. Without xmllint
    // the shell returns 127 and the test fails.
    RunResult lint = run_command("xmllint --noout '" + dir.file("GH010123.gpx") + "'", dir);
    EXPECT_EQ(lint.status, 0) << lint.err;
}

TEST_F(TrackmelderRun, SingleModeUsesTheNamedFileAlone)
{
    write("GH010123.MP4", chapter(JAN_1_2024_1904, {gps5_payload(0)}));
    write("GH020123.MP4", chapter(JAN_1_2024_1904 + 1, {gps5_payload(0)}));
    RunResult r = run("-s " + dir.file("GH020123.MP4"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Input files:\n " + dir.file("GH020123.MP4") + "\nOutput file: " + dir.file("GH020123.gpx") + "\n");
    std::string gpx = read_text(dir.file("GH020123.gpx"));
    // The two files hold the same samples and differ in creation time by a second, so the time
    // stamps tell which one was read.
    EXPECT_NE(gpx.find("<time>2024-01-01T00:00:01.000Z</time>"), std::string::npos);
    EXPECT_EQ(gpx.find("<time>2024-01-01T00:00:00.000Z</time>"), std::string::npos);
}

TEST_F(TrackmelderRun, RecordingWithoutGpsGivesAnEmptyTrack)
{
    write("GH010123.MP4", chapter(JAN_1_2024_1904, {no_fix_payload()}));
    RunResult r = run(dir.file("GH010123.MP4"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_text(dir.file("GH010123.gpx")), std::string(gpx_header) + gpx_footer);
}

struct FailureCase {
    const char *name;
    std::string args;        // FILE stands for the fixture's path
    const char *fixture;     // written before the run, or null
    int kind;                // 0: GPS5 track, 1: video only (no metadata track), 2: 4-element GPS5,
                             // 3: not an MP4, 4: cut to 40 bytes
    std::string message;     // expected standard error; USAGE stands for the usage text
};

std::string usage_text()
{
    return "usage: trackmelder [-s] <GH010123.MP4>\n\n\tWhere GH010123.MP4 is the name of an action-camera video "
           "with GPS metadata.\n\n\tUse -s to process a single file only.\nVersion: 0.0.1\n\n";
}

// Each case runs the program in the same folder and compares its status and its whole standard
// error. 255 is the program's own exit code; a crash would come through the shell as 128 plus the
// signal number, such as 139.
TEST_F(TrackmelderRun, FailuresExitWith255AndTheirMessage)
{
    Bytes four_elements;
    {
        Gps5Stream s;
        s.elements = 4;
        s.samples.push_back({473977000, 85440000, 500000, 0, 0});
        four_elements = device({gps5_stream(s)});
    }
    const FailureCase cases[] = {
        {"no arguments", "", nullptr, 0, "USAGE"},
        {"three arguments", "-s FILE FILE", "GH010123.MP4", 0, "USAGE"},
        {"unknown option", "-sx FILE", "GH010123.MP4", 0, "USAGE"},
        {"missing file", "FILE", nullptr, 0, "File 'FILE' does not exist.\n"},
        {"help option", "-h", nullptr, 0, "USAGE"},
        {"version option", "--version", nullptr, 0, "USAGE"},
        {"option after -s", "-s --help", nullptr, 0, "USAGE"},
        {"no metadata track", "FILE", "GH010123.MP4", 1,
         "Skipping 'FILE': no GPMF metadata track.\nNo valid input files found.\n"},
        {"not an mp4", "FILE", "GH010123.MP4", 3,
         "Skipping 'FILE': not an MP4 file (or its box structure is damaged).\nNo valid input files found.\n"},
        {"too small", "FILE", "GH010123.MP4", 4, "Skipping 'FILE': too small to be an MP4 file.\nNo valid input files found.\n"},
        {"not mp4 extension", "FILE", "GH010123.MOV", 0, "USAGE"},
        {"gps5 with 4 elements", "FILE", "GH010123.MP4", 2, "Unexpected GPS5 or GPRI record element count found\n"},
    };
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Cases without a fixture still need a path for FILE, and no case writes this one.
        std::string file = dir.file(c.fixture ? c.fixture : "GH099999.MP4");
        if (c.fixture) {
            Mp4Spec spec = chapter(JAN_1_2024_1904, {c.kind == 2 ? four_elements : gps5_payload(0)});
            if (c.kind == 1)
                spec.meta_format = "avc1";
            Bytes bytes = build_mp4(spec);
            // These 8 bytes are the size and type of the leading ftyp box; the rest of the file
            // stays intact.
            if (c.kind == 3)  // text where the boxes should be
                for (size_t i = 0; i < 8; i++)
                    bytes[i] = "#!/bin/s"[i];
            if (c.kind == 4)
                bytes.resize(40);
            ASSERT_TRUE(write_file(file, bytes));
        }
        std::string args = c.args;
        // "-s FILE FILE" needs two replacements. The search restarts at the beginning each time,
        // so the path itself must not contain FILE.
        for (size_t at; (at = args.find("FILE")) != std::string::npos;)
            args.replace(at, 4, file);
        std::string message = c.message == "USAGE" ? usage_text() : c.message;
        if (size_t at = message.find("FILE"); at != std::string::npos)
            message.replace(at, 4, file);
        RunResult r = run(args);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, message);
        if (c.kind == 2) {
            // What was written stays, but the track has no footer.
            std::string gpx = read_text(dir.file("GH010123.gpx"));
            EXPECT_EQ(gpx, gpx_header);
        }
        if (c.fixture)
            std::remove(file.c_str());
    }
}

TEST_F(TrackmelderRun, UncreatableOutputFails)
{
    // A folder stands where the GPX file would go, so it cannot be created.
    write("GH010123.MP4", chapter(JAN_1_2024_1904, {gps5_payload(0)}));
    ASSERT_EQ(mkdir(dir.file("GH010123.gpx").c_str(), 0755), 0);
    RunResult r = run(dir.file("GH010123.MP4"));
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Failed to create GPX file '" + dir.file("GH010123.gpx") + "'.\n");
}

TEST_F(TrackmelderRun, WriteErrorIsAFailure)
{
    // /dev/full accepts the open but fails every write: the run must not end as success.
    write("GH010123.MP4", chapter(JAN_1_2024_1904, {gps5_payload(0)}));
    // The device is a Linux one and missing on some systems; the test is then skipped instead of
    // failing.
    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "/dev/full is not available";
    // The link has the name the run gives its output, so opening it opens the device. Removing the
    // folder later deletes the link and not the device.
    ASSERT_EQ(symlink("/dev/full", dir.file("GH010123.gpx").c_str()), 0);
    RunResult r = run(dir.file("GH010123.MP4"));
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Failed to write GPX file '" + dir.file("GH010123.gpx") + "'.\n");
}

} // namespace

// A damaged payload costs its own points only, and the run says which payload it was.
TEST_F(TrackmelderRun, DamagedPayloadsAreSkippedWithAWarning)
{
    // Each payload has ten samples and lasts one second, so a time stamp tells which payload a
    // point came from.
    Mp4Spec spec = chapter(JAN_1_2024_1904, {gps5_payload(0), gps5_payload(10), gps5_payload(20)});
    spec.moov_first = true;  // so that a cut loses payloads, not the sample tables
    const Bytes intact = build_mp4(spec);
    const std::vector<uint64_t> at = payload_offsets(spec);
    // Searches the intact bytes from the start of the payload on, without stopping at its end, and
    // returns 0 if the key is absent.
    auto find_key = [&](size_t payload, const char *key) {
        for (size_t i = at[payload]; i + 4 <= intact.size(); i++)
            if (std::equal(key, key + 4, intact.begin() + long(i)))
                return i;
        return size_t(0);
    };
    struct Case {
        const char *name;
        std::function<void(Bytes &)> damage;
        const char *warning;
        bool third_payload_kept;
    };
    // Payload numbers in the warnings count from 1, the indexes here from 0. The first case breaks
    // the payload's opening key. Byte 6 of a GPMF entry is the high byte of its 2-byte repeat
    // count, after 4 key bytes, type and size: 10 samples turn into 0x7f0a = 32522, far more than
    // the payload holds. The last cut keeps 20 bytes of the third payload.
    const Case cases[] = {
        {"device header", [&](Bytes &b) { b[at[1]] = 'X'; }, "payload 2 did not parse as GPMF, skipped", true},
        {"GPS5 entry size", [&](Bytes &b) { b[find_key(1, "GPS5") + 6] = 0x7f; },
         "payload 2 is damaged; samples after the damage are skipped", true},
        {"cut inside the last payload", [&](Bytes &b) { b.resize(at[2] + 20); },
         "payload 3 could not be read (cut short or outside the file), skipped", false},
    };
    auto count_points = [](const std::string &gpx) {
        size_t n = 0;
        for (size_t p = gpx.find("<trkpt"); p != std::string::npos; p = gpx.find("<trkpt", p + 1))
            n++;
        return n;
    };
    // The intact file gives the number of points to compare with; later runs overwrite both the
    // recording and the GPX file.
    ASSERT_TRUE(write_file(dir.file("GH010123.MP4"), intact));
    ASSERT_EQ(run(dir.file("GH010123.MP4")).status, 0);
    const size_t all_points = count_points(read_text(dir.file("GH010123.gpx")));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes damaged = intact;
        c.damage(damaged);
        ASSERT_TRUE(write_file(dir.file("GH010123.MP4"), damaged));
        RunResult r = run(dir.file("GH010123.MP4"));
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.err.find("Warning: '" + dir.file("GH010123.MP4") + "': " + c.warning + ".\n"), std::string::npos)
            << r.err;
        std::string gpx = read_text(dir.file("GH010123.gpx"));
        size_t points = count_points(gpx);
        EXPECT_LT(points, all_points);
        EXPECT_NE(gpx.find("<time>2024-01-01T00:00:00.000Z</time>"), std::string::npos);  // payload 1 stays
        // Only the third payload has samples within second 2, so this shows whether it was read.
        EXPECT_EQ(gpx.find("<time>2024-01-01T00:00:02.") != std::string::npos, c.third_payload_kept);
        // The footer closes the track, so its presence shows that the run went on past the damage.
        EXPECT_NE(gpx.find(gpx_footer), std::string::npos);
    }
}
