// MP4 metadata-track target: the input is written to a file (the reader takes paths), its
// telemetry track and user-data payload are opened and every payload is read, timed and
// walked.
#include "fuzz_target.h"

#include <algorithm>

#include "gpmf_builder.h"
#include "gpmf_exercise.h"
#include "gpmf_parser.h"
#include "mp4_reader.h"
#include "mp4_writer.h"

using namespace gpmf_test;

namespace {

// Results are discarded; the calls matter only for the code they run. The caller keeps ownership
// of t and closes it.
void read_track(Mp4MetadataTrack *t)
{
    uint8_t *buffer = nullptr;
    // The payload count comes from the input, so the cap of 64 bounds the work for one file.
    for (uint32_t p = 0; p < std::min<uint32_t>(GetNumberPayloads(t), 64); p++) {
        // The previous buffer is handed back for each payload, and the value returned last is the
        // one freed after the loop.
        buffer = GetPayload(t, buffer, p);
        if (buffer)
            exercise_payload(buffer, GetPayloadSize(t, p));
        double start, end;
        // The timing calls run even for a payload that could not be read.
        GetPayloadTime(t, p, &start, &end);
        uint32_t rs, re, den;
        GetPayloadRationalTime(t, p, &rs, &re, &den);
    }
    FreePayload(buffer);
    GetDuration(t);
    double in, out;
    GetGPMFSampleRate(t, gpmf_fourcc("GPS5"), 0, &in, &out);
    GetGPMFSampleRate(t, gpmf_fourcc("ACCL"), 1, &in, &out);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string &dir = fuzz_temp_dir();
    if (dir.empty())
        return 0;
    std::string path = dir + "/GH010001.MP4";
    if (!fuzz_write_file(path, data, size))
        return 0;
    // Both sources are opened before the loop body first runs, as the list is built in full, so
    // two handles may be open on the file together. Either may be null without stopping the other.
    for (Mp4MetadataTrack *t :
         {OpenMP4Source(path.c_str(), mp4_fourcc("meta"), mp4_fourcc("gpmd")), OpenMP4SourceUDTA(path.c_str())}) {
        if (!t)
            continue;
        read_track(t);
        CloseSource(t);
    }
    return 0;
}

void fuzz_seeds(std::vector<FuzzSeed> *out)
{
    Gps5Stream five;
    for (int i = 0; i < 3; i++)
        five.samples.push_back({473977000 + i, 85440000 + i, 500000, 10, 20});
    Mp4Spec plain;
    plain.payloads = {device({gps5_stream(five)}), device({accl_stream(4)})};
    // Starts as a copy of plain, so it holds the same payloads in a different file layout, with
    // user data added.
    Mp4Spec rich = plain;
    rich.moov_first = true;
    rich.co64 = true;
    rich.samples_per_chunk = 2;
    rich.extra_tracks = true;
    rich.udta = true;
    rich.udta_gpmf = rich_payload();
    Mp4Spec wide = plain;
    wide.mdat_64bit = true;
    wide.mdhd_version1 = true;
    wide.two_stsc_entries = true;
    int n = 0;
    for (const Mp4Spec *s : {&plain, &rich, &wide}) {
        Bytes b = build_mp4(*s);
        out->push_back({"mp4-" + std::to_string(n++), std::string(b.begin(), b.end())});
    }
}
