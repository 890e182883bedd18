// The metadata-track reader on MP4 files written by the test writer.
#include "gpmf_builder.h"
#include "gpmf_parser.h"
#include "mp4_reader.h"
#include "mp4_writer.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace gpmf_test;

namespace {

constexpr uint32_t META = mp4_fourcc("meta");
constexpr uint32_t GPMD = mp4_fourcc("gpmd");

// Payloads of different sizes, each a small device with a counter.
std::vector<Bytes> numbered_payloads(int n)
{
    std::vector<Bytes> out;
    for (int i = 0; i < n; i++) {
        // Payload i holds the value i one to three times, so four payloads carry 1, 2, 3 and 1
        // values. Neighbours differ in size and content, and a read with the wrong index or offset
        // does not match.
        std::vector<int64_t> values(size_t(1 + i % 3), i);
        out.push_back(device({stream({ints("TICK", 'L', values)})}));
    }
    return out;
}

// Keeps a written spec open for one scope. The destructor body closes the track before the member
// dir is destroyed and deletes the file. A refused file leaves track null, which is handed to
// CloseSource as it is. TempDir cannot be copied, so neither can this, and the track is closed
// once.
struct Opened {
    TempDir dir;
    Mp4MetadataTrack *track = nullptr;
    explicit Opened(const Mp4Spec &spec, const char *name = "GH010001.MP4")
    {
        // EXPECT, since the ASSERT macros return from the function and cannot be used in a
        // constructor.
        EXPECT_TRUE(write_file(dir.file(name), build_mp4(spec)));
        track = OpenMP4Source(dir.file(name).c_str(), META, GPMD);
    }
    ~Opened() { CloseSource(track); }
};

TEST(Mp4Reader, ReadsEveryLayoutTheCameraAndRemuxersWrite)
{
    struct Case {
        const char *name;
        int payloads;
        void (*adjust)(Mp4Spec &);
    } cases[] = {
        {"mdat first, moov last", 4, [](Mp4Spec &) {}},
        {"moov first: the last payload ends the file", 4, [](Mp4Spec &s) { s.moov_first = true; }},
        {"moov first with a trailing free box", 4, [](Mp4Spec &s) { s.moov_first = s.trailing_free = true; }},
        {"64-bit mdat before moov", 4, [](Mp4Spec &s) { s.mdat_64bit = true; }},
        {"co64 offsets", 4, [](Mp4Spec &s) { s.co64 = true; }},
        {"three samples per chunk", 7, [](Mp4Spec &s) { s.samples_per_chunk = 3; }},
        {"two sample-to-chunk entries", 5, [](Mp4Spec &s) { s.two_stsc_entries = true; }},
        {"co64 with six samples in two chunks", 6, [](Mp4Spec &s) { s.co64 = true; s.samples_per_chunk = 3; }},
        {"no sample-to-chunk box", 3, [](Mp4Spec &s) { s.no_stsc = true; }},
        {"video and audio tracks around the metadata", 4, [](Mp4Spec &s) { s.extra_tracks = true; }},
        {"user data of other writers", 3, [](Mp4Spec &s) { s.udta = true; }},
        {"version-1 media header", 3, [](Mp4Spec &s) { s.mdhd_version1 = true; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Mp4Spec spec;
        spec.payloads = numbered_payloads(c.payloads);
        c.adjust(spec);
        Opened o(spec);
        ASSERT_NE(o.track, nullptr);
        ASSERT_EQ(GetNumberPayloads(o.track), uint32_t(c.payloads));
        // Expected offsets come from the writer's own layout of the same spec, not from anything
        // the reader parsed.
        std::vector<uint64_t> offsets = payload_offsets(spec);
        uint8_t *buffer = nullptr;
        for (uint32_t i = 0; i < uint32_t(c.payloads); i++) {
            EXPECT_EQ(o.track->payload_offsets[i], offsets[i]) << i;
            ASSERT_EQ(GetPayloadSize(o.track, i), spec.payloads[i].size()) << i;
            // The returned pointer replaces the one passed in, so one buffer serves the whole loop
            // and is freed once after it.
            buffer = GetPayload(o.track, buffer, i);
            ASSERT_NE(buffer, nullptr) << i;
            EXPECT_EQ(memcmp(buffer, spec.payloads[i].data(), spec.payloads[i].size()), 0) << i;
        }
        FreePayload(buffer);
        // A payload lasts 1000 units at 1000 units per second, so four payloads give 4.0 seconds.
        EXPECT_FLOAT_EQ(GetDuration(o.track), float(c.payloads));
        double start, end;
        ASSERT_EQ(GetPayloadTime(o.track, 1, &start, &end), 0);
        // Seconds since 1970: the creation time 3786912000 counts from 1904, and taking off
        // 2082844800 gives 1704067200. Index 1 is the second payload and starts one second later.
        EXPECT_DOUBLE_EQ(start, 1704067201.0);
        EXPECT_DOUBLE_EQ(end, 1704067202.0);
    }
}

TEST(Mp4Reader, RefusesFilesWithoutAUsableMetadataTrack)
{
    // A sample-to-chunk box that is present but has no entries is refused here, while a file with
    // no such box opens in the test above. The cut at 300 bytes, with moov first, falls inside the
    // track's first hdlr box, just before its handler type, so no sample table is left.
    struct Case {
        const char *name;
        void (*adjust)(Mp4Spec &);
    } cases[] = {
        {"metadata track of another sample format", [](Mp4Spec &s) { s.meta_format = "tmcd"; }},
        {"sample-to-chunk without entries", [](Mp4Spec &s) { s.zero_entries = "stsc"; }},
        {"sample sizes without entries", [](Mp4Spec &s) { s.zero_entries = "stsz"; }},
        {"chunk offsets without entries", [](Mp4Spec &s) { s.zero_entries = "stco"; }},
        {"64-bit chunk offsets without entries", [](Mp4Spec &s) { s.co64 = true; s.zero_entries = "co64"; }},
        {"a box type with a control byte", [](Mp4Spec &s) { s.bad_type_byte = true; }},
        {"cut before the sample tables", [](Mp4Spec &s) { s.moov_first = true; s.truncate_to = 300; }},
        {"63 bytes", [](Mp4Spec &s) { s.truncate_to = 63; }},
    };
    for (const Case &c : cases) {
        Mp4Spec spec;
        spec.payloads = numbered_payloads(3);
        c.adjust(spec);
        Opened o(spec);
        EXPECT_EQ(o.track, nullptr) << c.name;
    }
    EXPECT_EQ(OpenMP4Source("/nonexistent/GH010001.MP4", META, GPMD), nullptr);
}

TEST(Mp4Reader, PayloadTimesFollowTheMediaHeader)
{
    for (bool version1 : {false, true}) {
        SCOPED_TRACE(version1 ? "version 1" : "version 0");
        Mp4Spec spec;
        spec.payloads = std::vector<Bytes>(30, device({ints("TICK", 'L', {1})}));
        spec.mdhd_version1 = version1;
        Opened o(spec);
        ASSERT_NE(o.track, nullptr);
        double start, end;
        ASSERT_EQ(GetPayloadTime(o.track, 5, &start, &end), 0);
        EXPECT_DOUBLE_EQ(start, 1704067205.0);
        EXPECT_DOUBLE_EQ(end, 1704067206.0);
        uint32_t s, e, d;
        // The rational form leaves out the creation time and counts from the track's start:
        // payload 5 runs from 5000/1000 to 6000/1000 seconds.
        ASSERT_EQ(GetPayloadRationalTime(o.track, 5, &s, &e, &d), 0);
        EXPECT_EQ(s, 5000u);
        EXPECT_EQ(e, 6000u);
        EXPECT_EQ(d, 1000u);
        EXPECT_FLOAT_EQ(GetDuration(o.track), 30.0f);
    }
    Mp4Spec fast;
    fast.payloads = numbered_payloads(4);
    fast.timescale = 90000;
    fast.delta = 45000;  // half a second each
    Opened o(fast);
    double start, end;
    ASSERT_EQ(GetPayloadTime(o.track, 3, &start, &end), 0);
    // Payload 3 starts after 3 * 45000 / 90000 = 1.5 seconds, so rounding to whole seconds would
    // show here.
    EXPECT_DOUBLE_EQ(start, 1704067201.5);
    EXPECT_DOUBLE_EQ(end, 1704067202.0);
}

TEST(Mp4Reader, NoTimesWithoutTimeToSampleEntries)
{
    Mp4Spec spec;
    spec.payloads = numbered_payloads(2);
    // Unlike an empty sample-to-chunk, size or offset table, an empty time-to-sample table does
    // not stop the file from opening; the two time queries then return 1.
    spec.empty_stts = true;
    Opened o(spec);
    ASSERT_NE(o.track, nullptr);
    double start = 0, end = 0;
    EXPECT_EQ(GetPayloadTime(o.track, 0, &start, &end), 1);
    uint32_t s, e, d;
    EXPECT_EQ(GetPayloadRationalTime(o.track, 0, &s, &e, &d), 1);
}

TEST(Mp4Reader, GetPayloadStaysInsideTheFileAndTables)
{
    Mp4Spec spec;
    spec.payloads = numbered_payloads(3);
    spec.payloads.push_back({});  // a payload of size 0
    spec.moov_first = true;
    Opened o(spec);
    ASSERT_NE(o.track, nullptr);
    // Each refusal frees the caller's buffer (the leak checker sees it otherwise).
    EXPECT_EQ(GetPayload(o.track, static_cast<uint8_t *>(malloc(16)), 4), nullptr);
    // Index 3 is in the table but has size 0, so its size is the reason for the refusal; index 4
    // above lies past the four payloads.
    EXPECT_EQ(GetPayload(o.track, static_cast<uint8_t *>(malloc(16)), 3), nullptr);
    EXPECT_EQ(GetPayloadSize(o.track, 99), 0u);
    EXPECT_EQ(GetPayload(nullptr, nullptr, 0), nullptr);

    // Cutting the last payload short: the tables still open, its read is refused.
    Mp4Spec cut;
    cut.payloads = numbered_payloads(3);
    cut.moov_first = true;
    // truncate_to is still 0 while the size is computed, so this is the full length less 2. With
    // moov first the last payload ends the file, and it alone loses bytes.
    cut.truncate_to = build_mp4(cut).size() - 2;
    Opened c(cut);
    ASSERT_NE(c.track, nullptr);
    uint8_t *buffer = GetPayload(c.track, nullptr, 1);
    EXPECT_NE(buffer, nullptr);
    // The buffer from payload 1 goes into the refused call, so no FreePayload may follow.
    EXPECT_EQ(GetPayload(c.track, buffer, 2), nullptr);
}

TEST(Mp4Reader, UserDataPayload)
{
    Mp4Spec spec;
    spec.payloads = numbered_payloads(2);
    spec.udta = true;
    spec.udta_gpmf = device({chars("DVNM", "Camera")});
    TempDir dir;
    ASSERT_TRUE(write_file(dir.file("a.mp4"), build_mp4(spec)));
    Mp4MetadataTrack *t = OpenMP4SourceUDTA(dir.file("a.mp4").c_str());
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(GetNumberPayloads(t), 1u);
    uint8_t *buffer = GetPayload(t, nullptr, 0);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(Bytes(buffer, buffer + GetPayloadSize(t, 0)), spec.udta_gpmf);
    // The metadata track of this file lasts two seconds, yet the user-data source reports 1 for
    // its single payload.
    EXPECT_FLOAT_EQ(GetDuration(t), 1.0f);
    FreePayload(buffer);
    CloseSource(t);

    // Without user data the call still returns a track, with no payloads, and that track has to be
    // closed like any other.
    spec.udta = false;
    ASSERT_TRUE(write_file(dir.file("b.mp4"), build_mp4(spec)));
    t = OpenMP4SourceUDTA(dir.file("b.mp4").c_str());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(GetNumberPayloads(t), 0u);
    CloseSource(t);
}

// A stream of 20 samples per one-second payload with running totals (and optionally stamps).
Mp4Spec rate_fixture(bool stamps)
{
    Mp4Spec spec;
    for (int i = 0; i < 5; i++) {
        std::vector<Bytes> children;
        // Stamps rise by 1000000 per payload, one second in microseconds. They start at 1000000
        // rather than 0, so a result that is not relative to the first stamp shows.
        if (stamps)
            children.push_back(ints("STMP", 'J', {1000000 + 1000000 * int64_t(i)}));
        children.push_back(ints("TSMP", 'L', {20 * (i + 1)}));
        children.push_back(floats("TIMO", {0.25f}));
        // Sixty values in groups of three make the 20 samples. The data comes last because GPMF
        // metadata applies to what follows it in the stream.
        children.push_back(ints("ACCL", 's', std::vector<int64_t>(60, 1), 3));
        spec.payloads.push_back(device({stream(children)}));
    }
    return spec;
}

TEST(Mp4Reader, MeasuresStreamSampleRates)
{
    struct Case {
        const char *name;
        bool stamps;
        uint32_t flags;
        double in_time;  // stamps give times relative to the first stamp, counts absolute ones
    } cases[] = {{"from stamps", true, 0, -0.25},
                 {"from counts", false, 0, 1704067200 - 0.25},
                 {"least squares", false, 1, 1704067200 - 0.25}};
    for (const Case &c : cases) {
        Opened o(rate_fixture(c.stamps));
        ASSERT_NE(o.track, nullptr) << c.name;
        double in = -1, out = -1;
        EXPECT_NEAR(GetGPMFSampleRate(o.track, gpmf_fourcc("ACCL"), c.flags, &in, &out), 20.0, 1e-9) << c.name;
        // 5 payloads of 20 samples at 20 per second span 5 seconds. The times need a wider
        // tolerance than the rate: near 1704067200 a double moves in steps of about 2.4e-7.
        EXPECT_NEAR(out - in, 5.0, 1e-6) << c.name;
        EXPECT_NEAR(in, c.in_time, 1e-6) << c.name;
    }
    Opened o(rate_fixture(false));
    EXPECT_EQ(GetGPMFSampleRate(o.track, gpmf_fourcc("GYRO"), 0, nullptr, nullptr), 0.0);
    EXPECT_EQ(GetGPMFSampleRate(nullptr, gpmf_fourcc("ACCL"), 0, nullptr, nullptr), 0.0);
}

TEST(Mp4Reader, LongSeekStopsAtTheEnd)
{
    Opened o([] { Mp4Spec s; s.payloads = numbered_payloads(2); return s; }());
    ASSERT_NE(o.track, nullptr);
    o.track->file_position = 0;
    ASSERT_TRUE(mp4_seek(o.track, 0));
    LongSeek(o.track, 10);
    EXPECT_EQ(o.track->file_position, 10u);
    // LongSeek moves relative to the current position: from 10, a further file_size bytes would
    // end 10 past the file, and it stops at file_size instead.
    LongSeek(o.track, o.track->file_size);
    EXPECT_EQ(o.track->file_position, o.track->file_size);
}

} // namespace
