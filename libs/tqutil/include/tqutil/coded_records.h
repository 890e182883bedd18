// Fixed-layout records of coded side data and their size-checked readers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tqutil/error.h"

struct TQCPBProperties {
    int64_t max_bitrate;  // bits per second, 0 when unknown
    int64_t min_bitrate;
    int64_t avg_bitrate;
    int64_t buffer_size;  // bits
    uint64_t vbv_delay;   // 90 kHz units, UINT64_MAX when unknown
};
TQCPBProperties *tq_cpb_properties_alloc(size_t *size);

// The 10-byte skip-samples payload: LE32 skip, LE32 discard padding, u8 skip reason,
// u8 discard reason.
#define TQ_SKIP_SAMPLES_SIZE 10
struct TQSkipSamples {
    uint32_t skip_samples;
    uint32_t discard_padding;
    uint8_t skip_reason;
    uint8_t discard_reason;
};
// 0, or ERRTAG_INVALID_DATA unless size is exactly 10.
int tq_skip_samples_read(TQSkipSamples *out, const uint8_t *data, size_t size);
void tq_skip_samples_write(uint8_t dst[TQ_SKIP_SAMPLES_SIZE], const TQSkipSamples *in);

// The frame-cropping payload: four LE32 (top, bottom, left, right).
#define TQ_FRAME_CROPPING_SIZE 16
struct TQFrameCropping {
    uint32_t top, bottom, left, right;
};
// 0, or ERRTAG_INVALID_DATA when size is below 16.
int tq_frame_cropping_read(TQFrameCropping *out, const uint8_t *data, size_t size);
void tq_frame_cropping_write(uint8_t dst[TQ_FRAME_CROPPING_SIZE], const TQFrameCropping *in);
