// The STREAMINFO a FLAC stream's header is rewritten with at the end: the encoder's final
// one (MD5 of the samples) where the last packet brings it, with the sample count and frame
// sizes of the frames actually written.
#pragma once

#include <cstdint>

#include "tqformat/tqformat.h"

struct FlacFinalInfo {
    uint8_t info[34];
    bool have;  // the stream has a STREAMINFO at all
    int64_t samples;
    uint32_t min_frame, max_frame;
};

// The 34 bytes of STREAMINFO in FLAC extradata (bare, or behind "fLaC" and a block header).
const uint8_t *flac_streaminfo_of(const uint8_t *extradata, int size);
void flac_final_info_init(FlacFinalInfo *f, const TQCodecParameters *par);
// Counts the frame of pkt and takes the STREAMINFO it brings as new extradata.
void flac_final_info_add(FlacFinalInfo *f, const TQPacket *pkt);
// Fills in the counts. An MD5 made over a different number of samples than written (a
// copy that was cut) no longer describes the stream and is cleared.
void flac_final_info_finish(FlacFinalInfo *f);
