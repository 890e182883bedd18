/*
 * Gathers what a FLAC header needs once its frames are known. Init copies the starting STREAMINFO,
 * add is called for each packet and may replace that copy, and finish patches sizes and sample
 * count into it, so finish must come last.
 */
#include "flac_final_info.h"

#include <algorithm>
#include <cstring>

#include "vorbiscomment.h"

// The 42 bytes are 4 of "fLaC", a 4-byte block header and the 34 of STREAMINFO. The result points
// into x.
const uint8_t *flac_streaminfo_of(const uint8_t *x, int n)
{
    if (x && n >= 42 && !std::memcmp(x, "fLaC", 4))
        return x + 8;
    return x && n >= 34 ? x : nullptr;
}

void flac_final_info_init(FlacFinalInfo *f, const TQCodecParameters *par)
{
    *f = FlacFinalInfo{};
    // Starts at the top so that the first packet's size becomes the minimum.
    f->min_frame = UINT32_MAX;
    if (const uint8_t *info = flac_streaminfo_of(par->extradata, par->extradata_size)) {
        std::memcpy(f->info, info, 34);
        f->have = true;
    }
}

void flac_final_info_add(FlacFinalInfo *f, const TQPacket *pkt)
{
    size_t n = 0;
    const uint8_t *sd = tq_packet_get_side_data(pkt, TQ_PKT_DATA_NEW_EXTRADATA, &n);
    if (const uint8_t *info = flac_streaminfo_of(sd, (int)std::min<size_t>(n, 1 << 20))) {
        std::memcpy(f->info, info, 34);
        f->have = true;
    }
    const int frame_samples = flac_frame_samples(pkt->data, (size_t)pkt->size);
    // A frame whose header gives no sample count falls back on the packet's duration, with
    // negative ones counted as 0.
    f->samples += frame_samples > 0 ? frame_samples : std::max<int64_t>(pkt->duration, 0);
    f->min_frame = std::min(f->min_frame, (uint32_t)pkt->size);
    f->max_frame = std::max(f->max_frame, (uint32_t)pkt->size);
}

void flac_final_info_finish(FlacFinalInfo *f)
{
    uint8_t *b = f->info;
    // With no frame counted, the sizes already in the block stay.
    if (f->max_frame) {
        const uint32_t lo = f->min_frame, hi = f->max_frame;
        b[4] = (uint8_t)(lo >> 16), b[5] = (uint8_t)(lo >> 8), b[6] = (uint8_t)lo;
        b[7] = (uint8_t)(hi >> 16), b[8] = (uint8_t)(hi >> 8), b[9] = (uint8_t)hi;
    }
    FlacStreamInfo si{};
    flac_parse_streaminfo(b, 34, &si);
    const uint64_t n = (uint64_t)f->samples & 0xFFFFFFFFFULL;
    // A total of 0 means unknown, so it cannot contradict the count and the MD5 stays.
    if (si.total_samples && (uint64_t)si.total_samples != n)
        std::memset(b + 18, 0, 16);
    // The count has 36 bits: its top 4 share byte 13 with other fields, whose high half is kept.
    b[13] = (uint8_t)((b[13] & 0xF0) | (n >> 32));
    b[14] = (uint8_t)(n >> 24), b[15] = (uint8_t)(n >> 16), b[16] = (uint8_t)(n >> 8), b[17] = (uint8_t)n;
}
