// Writes a small two-chapter camera recording (GH01NNNN.MP4, GH02NNNN.MP4) whose metadata
// track holds a GPS5 stream, for demonstrations of the extractor.
#include "gpmf_builder.h"
#include "mp4_writer.h"

#include <cstdio>
#include <string>

using namespace gpmf_test;

namespace {

// One second of a walk north-east from a fixed start: ten samples.
Bytes second_of_walk(int second)
{
    Gps5Stream s;
    for (int i = 0; i < 10; i++) {
        int k = second * 10 + i;
        s.samples.push_back({473977000 + 150 * k, 85440000 + 120 * k, 408000 + 50 * k, 1400, 1450});
    }
    return device({ints("DVID", 'L', {1}), chars("DVNM", "Demo camera"), accl_stream(20), gps5_stream(s)});
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIRECTORY\n", argc > 0 ? argv[0] : "gps_fixture_writer");
        return 1;
    }
    const std::string dir = argv[1];
    for (int chapter = 1; chapter <= 2; chapter++) {
        Mp4Spec spec;
        spec.creation_1904 = 3786912000ull + 3 * uint64_t(chapter - 1);  // 2024-01-01T00:00:00Z on
        for (int second = 0; second < 3; second++)
            spec.payloads.push_back(second_of_walk((chapter - 1) * 3 + second));
        char name[32];
        snprintf(name, sizeof name, "/GH%02d0042.MP4", chapter);
        if (!write_file(dir + name, build_mp4(spec))) {
            fprintf(stderr, "cannot write %s%s\n", dir.c_str(), name);
            return 1;
        }
    }
    return 0;
}
