// Fixed-layout coded side-data records.
#include "tqutil/coded_records.h"

#include "tqutil/error.h"
#include "tqutil/mem.h"

namespace {

// Reads little-endian on any host. The cast keeps a top byte of 128 or more from being shifted
// into the sign bit of an int.
uint32_t rl32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

void wl32(uint8_t *p, uint32_t v)
{
    p[0] = v & 0xff;
    p[1] = v >> 8 & 0xff;
    p[2] = v >> 16 & 0xff;
    p[3] = v >> 24;
}

}  // namespace

TQCPBProperties *tq_cpb_properties_alloc(size_t *size)
{
    TQCPBProperties *p = (TQCPBProperties *)tq_mallocz(sizeof(*p));
    if (!p)
        return nullptr;
    // The one field that does not start as zero, so zero-filling the struct by hand is no
    // substitute for this call.
    p->vbv_delay = UINT64_MAX;
    if (size)
        *size = sizeof(*p);
    return p;
}

int tq_skip_samples_read(TQSkipSamples *out, const uint8_t *data, size_t size)
{
    // The size must match exactly, and out is left untouched on failure.
    if (!data || size != TQ_SKIP_SAMPLES_SIZE)
        return ERRTAG_INVALID_DATA;
    out->skip_samples = rl32(data);
    out->discard_padding = rl32(data + 4);
    out->skip_reason = data[8];
    out->discard_reason = data[9];
    return 0;
}

void tq_skip_samples_write(uint8_t dst[TQ_SKIP_SAMPLES_SIZE], const TQSkipSamples *in)
{
    wl32(dst, in->skip_samples);
    wl32(dst + 4, in->discard_padding);
    dst[8] = in->skip_reason;
    dst[9] = in->discard_reason;
}

int tq_frame_cropping_read(TQFrameCropping *out, const uint8_t *data, size_t size)
{
    // Longer data is accepted here, unlike for skip samples, and the bytes after the fourth value
    // are ignored.
    if (!data || size < TQ_FRAME_CROPPING_SIZE)
        return ERRTAG_INVALID_DATA;
    out->top = rl32(data);
    out->bottom = rl32(data + 4);
    out->left = rl32(data + 8);
    out->right = rl32(data + 12);
    return 0;
}

void tq_frame_cropping_write(uint8_t dst[TQ_FRAME_CROPPING_SIZE], const TQFrameCropping *in)
{
    wl32(dst, in->top);
    wl32(dst + 4, in->bottom);
    wl32(dst + 8, in->left);
    wl32(dst + 12, in->right);
}
