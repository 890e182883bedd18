// Bounded fuzzing: deterministic mutations of valid payloads and files must end cleanly.
// The value of these tests comes from the sanitizer build, which turns any read outside a
// buffer, overflow or leak into a failure.
#include "gpmf_builder.h"
#include "gpmf_scaled.h"
#include "mp4_reader.h"
#include "mp4_writer.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

using namespace gpmf_test;

namespace {

Bytes rich_payload()
{
    Gps5Stream five;
    for (int i = 0; i < 6; i++)
        five.samples.push_back({473977000 + i, 85440000 + i, 500000 + i, 10, 20});
    Gps9Stream nine;
    nine.samples.push_back({{1, 2, 3, 4, 5, 6, 7}, 150, 3});
    nine.samples.push_back({{8, 9, 10, 11, 12, 13, 14}, 150, 1});
    Bytes packed = compressed("ACCL", 's', 4, 6, {0, 10, 0, 20},
                              {{2, BitWriter().put("0 0 10 1").escape(-5, 16).end_code()},
                               {1, BitWriter().put("1111110 10 0").end_code()}});
    Bytes packed32 = compressed("GYRO", 'l', 4, 3, {0, 1, 0, 2},
                                {{1, BitWriter().put("10 0").end_code()}, {1, BitWriter().put("10 1").end_code()}});
    return concat({device({ints("DVID", 'L', {1}), chars("DVNM", "A camera with a long device name here"),
                           stream({ints("SCAL", 's', {2}), packed, chars("ORIN", "ZXY"), chars("ORIO", "xYZ"),
                                   floats("MTRX", {2, 0, 0, 0, 1, 0, 0, 0, 1}), ints("ACC2", 's', {1, 2, 3, 4, 5, 6}, 3)}),
                           stream({ints("SCAL", 'l', {3}), packed32, floats("TEMP", {21.5f, 22.0f})}),
                           gps5_stream(five), gps9_stream(nine),
                           nest("NEST", {nest("DEEP", {ints("LEAF", 'J', {1, 2})}), padding_word()})}),
                   device({stream({fourccs("FMTS", {"ABCD", "EFGH"}), date16("GPSU", "240101000000.000"),
                                   doubles("DVAL", {1.5, 2.5}), klv("ODDE", 'e', 4, 1, {1, 2, 3, 4})})})});
}

// Runs every reading operation of the parser over the payload.
void exercise_payload(uint8_t *data, uint32_t size)
{
    GpmfCursor c{};
    if (GPMF_Init(&c, data, size) != GPMF_STATUS_OK)
        return;
    GPMF_Validate(&c, 1);
    GPMF_ResetState(&c);
    static uint8_t out[4096];
    for (int steps = 0; steps < 4000 && GPMF_Next(&c, GPMF_STEP_INTO_NESTS | GPMF_STEP_TOLERANT) == GPMF_STATUS_OK;
         steps++) {
        uint32_t count = std::min<uint32_t>(GPMF_Repeat(&c), 8);
        for (char type : {'d', 'l', 's', 'B', 'f'})
            GPMF_ScaledData(&c, out, sizeof out, 0, count, uint32_t(type));
        GPMF_FormattedData(&c, out, sizeof out, 0, count);
        GPMF_Decompress(&c, out, sizeof out);
        GPMF_PayloadSampleCount(&c);
        GPMF_ElementsInStruct(&c);
        GPMF_RawDataSize(&c);
        GpmfCursor probe = c;
        GPMF_SeekToSamples(&probe);
        probe = c;
        GPMF_FindPrev(&probe, gpmf_fourcc("SCAL"), GPMF_STEP_INTO_NESTS | GPMF_STEP_TOLERANT);
        GPMF_Validate(&probe, 1);
    }
    for (uint32_t key : {gpmf_fourcc("GPS5"), gpmf_fourcc("GPS9"), gpmf_fourcc("ACCL")}) {
        GPMF_ResetState(&c);
        for (int found = 0; found < 100 && GPMF_FindNext(&c, key, GPMF_STEP_INTO_NESTS) == GPMF_STATUS_OK; found++)
            GPMF_ScaledData(&c, out, sizeof out, 0, std::min<uint32_t>(GPMF_Repeat(&c), 8), 'd');
    }
    GPMF_Free(&c);
}

void mutate(Bytes &b, std::mt19937 &rng)
{
    std::uniform_int_distribution<size_t> at(0, b.size() - 1);
    switch (rng() % 5) {
    case 0:
        b[at(rng)] ^= uint8_t(1u << (rng() % 8));
        break;
    case 1:
        b[at(rng)] = uint8_t(rng());
        break;
    case 2:
        b.resize(at(rng) + 1);
        break;
    default: {
        // A size-like field: 0, 1, a huge or a random value at a word boundary.
        size_t pos = at(rng) & ~size_t(3);
        uint32_t values[] = {0, 1, 0xFFFFFFFF, uint32_t(rng())};
        uint32_t v = values[rng() % 4];
        for (int i = 0; i < 4 && pos + size_t(i) < b.size(); i++)
            b[pos + size_t(i)] = uint8_t(v >> (24 - 8 * i));
    }
    }
}

TEST(Robustness, MutatedPayloadsEndCleanly)
{
    const Bytes original = rich_payload();
    exercise_payload(Bytes(original).data(), uint32_t(original.size()));
    std::mt19937 rng(20240101);
    for (int i = 0; i < 6000; i++) {
        Bytes b = original;
        int mutations = 1 + int(rng() % 4);
        for (int m = 0; m < mutations; m++)
            mutate(b, rng);
        // An exact-size heap copy, so the sanitizer sees any read past the end.
        std::unique_ptr<uint8_t[]> copy(new uint8_t[b.size()]);
        memcpy(copy.get(), b.data(), b.size());
        exercise_payload(copy.get(), uint32_t(b.size()));
    }
}

TEST(Robustness, MutatedFilesEndCleanly)
{
    std::vector<Mp4Spec> fixtures(3);
    for (Mp4Spec &s : fixtures)
        s.payloads = {rich_payload(), device({stream({ints("TSMP", 'L', {5}), ints("ACCL", 's', {1, 2, 3}, 3)})})};
    fixtures[1].moov_first = true;
    fixtures[1].co64 = true;
    fixtures[1].samples_per_chunk = 2;
    fixtures[2].extra_tracks = true;
    fixtures[2].mdat_64bit = true;
    fixtures[2].udta = true;
    fixtures[2].udta_gpmf = rich_payload();

    TempDir dir;
    std::string path = dir.file("GH010001.MP4");
    std::mt19937 rng(7);
    for (int i = 0; i < 1500; i++) {
        Bytes b = build_mp4(fixtures[size_t(i) % fixtures.size()]);
        int mutations = 1 + int(rng() % 3);
        for (int m = 0; m < mutations; m++)
            mutate(b, rng);
        ASSERT_TRUE(write_file(path, b));
        for (Mp4MetadataTrack *t : {OpenMP4Source(path.c_str(), mp4_fourcc("meta"), mp4_fourcc("gpmd")),
                                    OpenMP4SourceUDTA(path.c_str())}) {
            if (!t)
                continue;
            uint8_t *buffer = nullptr;
            for (uint32_t p = 0; p < std::min<uint32_t>(GetNumberPayloads(t), 16); p++) {
                buffer = GetPayload(t, buffer, p);
                if (buffer)
                    exercise_payload(buffer, GetPayloadSize(t, p));
                double start, end;
                GetPayloadTime(t, p, &start, &end);
            }
            FreePayload(buffer);
            double in, out;
            GetGPMFSampleRate(t, gpmf_fourcc("ACCL"), uint32_t(i % 2), &in, &out);
            CloseSource(t);
        }
    }
}

} // namespace
