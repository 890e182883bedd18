// Test-only writer of MP4 files with a timed metadata ("meta"/"gpmd") track.
#pragma once

#include "gpmf_builder.h"

#include <cstdint>
#include <string>
#include <vector>

namespace gpmf_test {

struct Mp4Spec {
    std::vector<Bytes> payloads;
    uint64_t creation_1904 = 3786912000;  // 2024-01-01 in seconds since 1904
    uint32_t timescale = 1000;
    uint32_t delta = 1000;  // per payload, in timescale units
    bool moov_first = false;
    bool mdat_64bit = false;
    bool co64 = false;
    bool trailing_free = false;     // a "free" box after the last box
    uint32_t samples_per_chunk = 1; // payloads per chunk (chunks are separated by a gap)
    bool two_stsc_entries = false;  // first chunk 2 samples, then 1 per chunk
    bool no_stsc = false;
    bool extra_tracks = false;      // a video track before and an audio track after
    std::string meta_format = "gpmd";
    std::string zero_entries;       // "stsc", "stsz", "stco" or "co64" written with 0 entries
    bool bad_type_byte = false;     // a top-level box whose type holds 0x01
    bool udta = false;              // user data with a "\xA9xyz" box and a "GPMF" box
    Bytes udta_gpmf;
    bool mdhd_version1 = false;
    bool empty_stts = false;
    size_t truncate_to = 0;         // 0: whole file
};

Bytes build_mp4(const Mp4Spec &spec);
// Absolute offset of each payload in the file build_mp4 produces.
std::vector<uint64_t> payload_offsets(const Mp4Spec &spec);
bool write_file(const std::string &path, const Bytes &bytes);

} // namespace gpmf_test
