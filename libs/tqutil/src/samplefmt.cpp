// Sample-format table and sample-buffer helpers.
#include "tqutil/samplefmt.h"

#include <cstdio>
#include <cstring>

#include "tqutil/common.h"
#include "tqutil/mem.h"

namespace {

// `bits` is the size of one sample of one channel, whatever the layout.
struct SampleFmtInfo {
    const char *name;
    int bits;
    bool planar;
    TQSampleFormat altform;  // the twin with the other layout
};

// Indexed by the TQSampleFormat value, so rows must keep the enumeration's order. Twins have to
// name each other, as s16 and s16p do, or converting there and back would not return the same
// format.
constexpr SampleFmtInfo sample_fmts[TQ_SAMPLE_FMT_NB] = {
    {"u8", 8, false, TQ_SAMPLE_FMT_U8P},    {"s16", 16, false, TQ_SAMPLE_FMT_S16P},
    {"s32", 32, false, TQ_SAMPLE_FMT_S32P}, {"flt", 32, false, TQ_SAMPLE_FMT_FLTP},
    {"dbl", 64, false, TQ_SAMPLE_FMT_DBLP}, {"u8p", 8, true, TQ_SAMPLE_FMT_U8},
    {"s16p", 16, true, TQ_SAMPLE_FMT_S16},  {"s32p", 32, true, TQ_SAMPLE_FMT_S32},
    {"fltp", 32, true, TQ_SAMPLE_FMT_FLT},  {"dblp", 64, true, TQ_SAMPLE_FMT_DBL},
    {"s64", 64, false, TQ_SAMPLE_FMT_S64P}, {"s64p", 64, true, TQ_SAMPLE_FMT_S64},
};

// Range check shared by the lookups below, which turn the null into their own "unknown" result.
const SampleFmtInfo *info_of(int fmt)
{
    return fmt >= 0 && fmt < TQ_SAMPLE_FMT_NB ? &sample_fmts[fmt] : nullptr;
}

}  // namespace

int tq_get_sample_fmt(const char *name)
{
    if (!name)
        return TQ_SAMPLE_FMT_NONE;
    for (int i = 0; i < TQ_SAMPLE_FMT_NB; i++)
        if (!std::strcmp(sample_fmts[i].name, name))
            return i;
    return TQ_SAMPLE_FMT_NONE;
}

const char *tq_get_sample_fmt_name(int fmt)
{
    const SampleFmtInfo *i = info_of(fmt);
    return i ? i->name : nullptr;
}

// A negative format writes the column heading and a known one its row, so a caller can print a
// table by starting at -1. Past the last format the string is empty.
char *tq_get_sample_fmt_string(char *buf, int buf_size, int fmt)
{
    if (!buf || buf_size <= 0)
        return buf;
    const SampleFmtInfo *i = info_of(fmt);
    if (fmt < 0)
        std::snprintf(buf, buf_size, "name   depth");
    else if (i)
        std::snprintf(buf, buf_size, "%-6s   %2d ", i->name, i->bits);
    else
        buf[0] = 0;
    return buf;
}

int tq_get_bytes_per_sample(int fmt)
{
    const SampleFmtInfo *i = info_of(fmt);
    return i ? i->bits / 8 : 0;
}

int tq_sample_fmt_is_planar(int fmt)
{
    const SampleFmtInfo *i = info_of(fmt);
    return i && i->planar;
}

int tq_get_alt_sample_fmt(int fmt, int planar)
{
    const SampleFmtInfo *i = info_of(fmt);
    if (!i)
        return TQ_SAMPLE_FMT_NONE;
    // `!!` reduces any nonzero request to 1 before the comparison with the bool. A format that
    // already has the wanted layout comes back unchanged.
    return i->planar == !!planar ? fmt : i->altform;
}

int tq_get_packed_sample_fmt(int fmt) { return tq_get_alt_sample_fmt(fmt, 0); }

int tq_get_planar_sample_fmt(int fmt) { return tq_get_alt_sample_fmt(fmt, 1); }

int tq_samples_get_buffer_size(int *linesize, int nb_channels, int nb_samples, int fmt, int align)
{
    int sample_size = tq_get_bytes_per_sample(fmt);
    int planar = tq_sample_fmt_is_planar(fmt);
    if (!sample_size || nb_channels <= 0 || nb_samples < 0 || align < 0)
        return TQERROR(EINVAL);
    // An alignment of 0 means none; it must become 1 before the division below.
    if (!align)
        align = 1;
    // A line is one channel's plane in planar layouts and all channels together in packed ones.
    // For 1001 stereo samples, s16 takes 4004 bytes and s16p 2002 per plane.
    int64_t line = (int64_t)nb_samples * sample_size * (planar ? 1 : nb_channels);
    // Rounds up by division, so the alignment need not be a power of two. With 32, 4004 becomes
    // 4032 and 2002 becomes 2016.
    line = (line + align - 1) / align * align;
    int64_t total = planar ? line * nb_channels : line;
    if (total > INT_MAX - 32)
        return TQERROR(EINVAL);
    if (linesize)
        *linesize = (int)line;
    return (int)total;
}

// Copies no samples: the pointers refer into `buf`, which must outlive them. Planar formats need
// room for nb_channels pointers, while packed ones set only the first.
int tq_samples_fill_arrays(uint8_t **audio_data, int *linesize, const uint8_t *buf, int nb_channels,
                           int nb_samples, int fmt, int align)
{
    int line = 0;
    int size = tq_samples_get_buffer_size(&line, nb_channels, nb_samples, fmt, align);
    if (size < 0)
        return size;
    audio_data[0] = (uint8_t *)buf;
    if (tq_sample_fmt_is_planar(fmt))
        for (int ch = 1; ch < nb_channels; ch++)
            audio_data[ch] = audio_data[ch - 1] + line;
    if (linesize)
        *linesize = line;
    return size;
}

int tq_samples_alloc(uint8_t **audio_data, int *linesize, int nb_channels, int nb_samples, int fmt, int align)
{
    int size = tq_samples_get_buffer_size(nullptr, nb_channels, nb_samples, fmt, align);
    if (size < 0)
        return size;
    // At least one byte is requested, so null can only mean that the allocation failed, even for
    // zero samples.
    uint8_t *buf = (uint8_t *)tq_malloc(size ? size : 1);
    if (!buf)
        return TQERROR(ENOMEM);
    size = tq_samples_fill_arrays(audio_data, linesize, buf, nb_channels, nb_samples, fmt, align);
    // Fills just the samples; alignment padding keeps whatever tq_malloc left there. The whole
    // block starts at audio_data[0], which is the pointer to free.
    tq_samples_set_silence(audio_data, 0, nb_samples, nb_channels, fmt);
    return size;
}

int tq_samples_copy(uint8_t *const *dst, uint8_t *const *src, int dst_offset, int src_offset, int nb_samples,
                    int nb_channels, int fmt)
{
    int planar = tq_sample_fmt_is_planar(fmt);
    int planes = planar ? nb_channels : 1;
    // Offsets and counts are in samples per channel, and this turns them into bytes. In stereo
    // s16, offset 10 is byte 40; in s16p it is byte 20 of each plane.
    int block = tq_get_bytes_per_sample(fmt) * (planar ? 1 : nb_channels);
    if (!block || nb_channels <= 0 || nb_samples < 0 || dst_offset < 0 || src_offset < 0)
        return TQERROR(EINVAL);
    size_t bytes = (size_t)nb_samples * block;
    for (int p = 0; p < planes; p++) {
        uint8_t *d = dst[p] + (size_t)dst_offset * block;
        const uint8_t *s = src[p] + (size_t)src_offset * block;
        // Copies inside one buffer may overlap.
        if (d != s)
            std::memmove(d, s, bytes);
    }
    return 0;
}

int tq_samples_set_silence(uint8_t *const *audio_data, int offset, int nb_samples, int nb_channels, int fmt)
{
    int planar = tq_sample_fmt_is_planar(fmt);
    int planes = planar ? nb_channels : 1;
    int block = tq_get_bytes_per_sample(fmt) * (planar ? 1 : nb_channels);
    if (!block || nb_channels <= 0 || nb_samples < 0 || offset < 0)
        return TQERROR(EINVAL);
    // Unsigned 8-bit samples are centred on 0x80. Signed and floating-point formats have silence
    // at zero, which is all zero bytes.
    int fill = (fmt == TQ_SAMPLE_FMT_U8 || fmt == TQ_SAMPLE_FMT_U8P) ? 0x80 : 0x00;
    for (int p = 0; p < planes; p++)
        std::memset(audio_data[p] + (size_t)offset * block, fill, (size_t)nb_samples * block);
    return 0;
}
