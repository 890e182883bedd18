// Bounded fuzzing: deterministic mutations of valid payloads and files must end cleanly.
// The value of these tests comes from the sanitizer build, which turns any read outside a
// buffer, overflow or leak into a failure.
#include "gpmf_builder.h"
#include "gpmf_exercise.h"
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
