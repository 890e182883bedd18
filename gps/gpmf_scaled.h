// Samples of a GPMF entry converted to one numeric output type, with the stream's
// "SCAL" divisors and "MTRX"/"ORIN"/"ORIO" axis matrices applied.
#pragma once

#include "gpmf_parser.h"

// Writes `count` samples from sample `first` of the entry at the cursor as `output_type`
// ("B", "b", "S", "s", "L", "l", "f" or "d"). Returns a GPMF status (0, 1, 6, 7 or 8).
int GPMF_ScaledData(GpmfCursor *c, void *out, uint32_t out_size, uint32_t first, uint32_t count,
                    uint32_t output_type);

// The samples of one entry, owned by the record.
struct ScaledSamples {
    uint32_t sample_count;
    uint32_t element_count;
    uint32_t byte_size;
    void *samples;
};

// 8 for "d", 4 for "l"; any other type ends the program (not implemented).
uint32_t get_gpmf_sample_type_size(uint32_t output_type);
// Every sample of the current entry as "d" or "l"; `samples` is null when it cannot be allocated.
ScaledSamples scaled_data_get(GpmfCursor *c, uint32_t output_type);
void scaled_data_free(ScaledSamples samples);
