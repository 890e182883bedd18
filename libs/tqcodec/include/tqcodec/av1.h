// AV1 open bitstream units as containers store them.
#pragma once

#include <cstdint>

// An "av1C" record (the four-byte header, then the configuration OBUs) from the sequence
// header OBU an encoder gives as extradata. *out is tq_malloc'ed. 0 or ERRTAG_INVALID_DATA.
int tqcodec_av1_config_from_obus(const uint8_t *obus, int size, uint8_t **out, int *out_size);
