// Metadata for downmixing audio.
#pragma once

struct TQFrame;

enum TQDownmixType {
    TQ_DOWNMIX_TYPE_UNKNOWN = 0,
    TQ_DOWNMIX_TYPE_LORO = 1,
    TQ_DOWNMIX_TYPE_LTRT = 2,
    TQ_DOWNMIX_TYPE_DPLII = 3,
    TQ_DOWNMIX_TYPE_NB
};
static_assert(TQ_DOWNMIX_TYPE_LORO == 1 && TQ_DOWNMIX_TYPE_DPLII == 3);

// Levels are linear gains.
struct TQDownmixInfo {
    TQDownmixType preferred_downmix_type;
    double center_mix_level;
    double center_mix_level_ltrt;
    double surround_mix_level;
    double surround_mix_level_ltrt;
    double lfe_mix_level;
};

// The record of the frame's downmix side data, created (zeroed) when absent; null on failure.
TQDownmixInfo *tq_downmix_info_update_side_data(TQFrame *frame);
