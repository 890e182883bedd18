// Audio sample FIFO: one element FIFO per plane, an element being one sample block.
#include "tqutil/audio_fifo.h"

#include <climits>
#include <cstdint>

#include "tqutil/common.h"
#include "tqutil/fifo.h"
#include "tqutil/mem.h"
#include "tqutil/samplefmt.h"

// Successful writes, drains and resets apply the same sample count to every plane, so the single
// nb_samples describes them all. Planar formats get one FIFO per channel; packed formats get one
// FIFO whose element holds all channels.
struct TQAudioFifo {
    TQFifo **planes;
    int nb_planes;
    int nb_samples;   // stored
    int allocated;    // capacity in samples
    int channels;
    int sample_fmt;
    int block_size;   // bytes per sample in one plane
};

// Also cleans up after a failed tq_audio_fifo_alloc, when planes can still be null although
// nb_planes is already set.
void tq_audio_fifo_free(TQAudioFifo *af)
{
    if (!af)
        return;
    for (int i = 0; af->planes && i < af->nb_planes; i++)
        tq_fifo_freep2(&af->planes[i]);
    tq_free(af->planes);
    tq_free(af);
}

TQAudioFifo *tq_audio_fifo_alloc(int sample_fmt, int channels, int nb_samples)
{
    int bytes = tq_get_bytes_per_sample(sample_fmt);
    // The division keeps bytes * channels, computed below for packed formats, within int range.
    if (bytes <= 0 || channels <= 0 || nb_samples < 1 || channels > INT_MAX / bytes)
        return nullptr;
    TQAudioFifo *af = (TQAudioFifo *)tq_mallocz(sizeof(*af));
    if (!af)
        return nullptr;
    af->channels = channels;
    af->sample_fmt = sample_fmt;
    bool planar = tq_sample_fmt_is_planar(sample_fmt);
    af->nb_planes = planar ? channels : 1;
    // With 2 channels of 2 bytes, planar gives 2 planes of 2-byte blocks and packed gives 1 plane
    // of 4-byte blocks.
    af->block_size = planar ? bytes : bytes * channels;
    af->planes = (TQFifo **)tq_calloc(af->nb_planes, sizeof(*af->planes));
    if (!af->planes)
        goto fail;
    for (int i = 0; i < af->nb_planes; i++)
        if (!(af->planes[i] = tq_fifo_alloc2(nb_samples, af->block_size, 0)))
            goto fail;
    af->allocated = nb_samples;
    return af;
fail:
    tq_audio_fifo_free(af);
    return nullptr;
}

// Grows only: a request at or below the present capacity succeeds and changes nothing.
int tq_audio_fifo_realloc(TQAudioFifo *af, int nb_samples)
{
    if (!af || nb_samples < 0)
        return TQERROR(EINVAL);
    if (nb_samples <= af->allocated)
        return 0;
    for (int i = 0; i < af->nb_planes; i++) {
        // The argument is the increase, not the new total. allocated is raised after the loop, so
        // on failure it still states a capacity that every plane has.
        int ret = tq_fifo_grow2(af->planes[i], nb_samples - af->allocated);
        if (ret < 0)
            return ret;
    }
    af->allocated = nb_samples;
    return 0;
}

int tq_audio_fifo_write(TQAudioFifo *af, void *const *data, int nb_samples)
{
    if (!af || nb_samples < 0 || (nb_samples && !data))
        return TQERROR(EINVAL);
    // Must come before the sum below, which is computed in int and widened afterwards.
    if (nb_samples > INT_MAX - af->nb_samples)
        return TQERROR(EINVAL);
    if (tq_audio_fifo_space(af) < nb_samples) {
        // Asks for twice the resulting fill, so a run of small writes does not grow the planes
        // each time: 1000 stored plus 500 new requests room for 3000.
        int64_t want = (int64_t)(af->nb_samples + nb_samples) * 2;
        int ret = tq_audio_fifo_realloc(af, want > INT_MAX ? INT_MAX : (int)want);
        if (ret < 0)
            return ret;
    }
    for (int i = 0; i < af->nb_planes; i++) {
        int ret = tq_fifo_write(af->planes[i], data[i], nb_samples);
        if (ret < 0)
            return ret;
    }
    af->nb_samples += nb_samples;
    return nb_samples;
}

int tq_audio_fifo_peek_at(const TQAudioFifo *af, void *const *data, int nb_samples, int offset)
{
    if (!af || !data || offset < 0 || nb_samples < 0 || offset > af->nb_samples)
        return TQERROR(EINVAL);
    // A short copy is not an error: with 100 stored, offset 80 and 50 requested, 20 are copied. An
    // offset equal to the stored count gives 0.
    if (nb_samples > af->nb_samples - offset)
        nb_samples = af->nb_samples - offset;
    for (int i = 0; i < af->nb_planes; i++) {
        int ret = tq_fifo_peek(af->planes[i], data[i], nb_samples, offset);
        if (ret < 0)
            return ret;
    }
    return nb_samples;
}

int tq_audio_fifo_peek(const TQAudioFifo *af, void *const *data, int nb_samples)
{
    if (!af)
        return TQERROR(EINVAL);
    // An empty FIFO answers 0 before data is looked at, so null data passes here.
    if (!af->nb_samples)
        return 0;
    return tq_audio_fifo_peek_at(af, data, nb_samples, 0);
}

int tq_audio_fifo_read(TQAudioFifo *af, void *const *data, int nb_samples)
{
    int ret = tq_audio_fifo_peek(af, data, nb_samples);
    // Drains the count actually copied, which can be less than requested. On an error or 0 nothing
    // is consumed.
    if (ret > 0)
        tq_audio_fifo_drain(af, ret);
    return ret;
}

int tq_audio_fifo_drain(TQAudioFifo *af, int nb_samples)
{
    if (!af || nb_samples < 0)
        return TQERROR(EINVAL);
    if (nb_samples > af->nb_samples)
        nb_samples = af->nb_samples;
    for (int i = 0; i < af->nb_planes; i++)
        tq_fifo_drain2(af->planes[i], nb_samples);
    af->nb_samples -= nb_samples;
    return 0;
}

// Drops the stored samples but leaves allocated unchanged, so the capacity is reused.
void tq_audio_fifo_reset(TQAudioFifo *af)
{
    if (!af)
        return;
    for (int i = 0; i < af->nb_planes; i++)
        tq_fifo_reset2(af->planes[i]);
    af->nb_samples = 0;
}

int tq_audio_fifo_size(const TQAudioFifo *af) { return af ? af->nb_samples : 0; }

// Samples that still fit before tq_audio_fifo_write has to grow the planes.
int tq_audio_fifo_space(const TQAudioFifo *af) { return af ? af->allocated - af->nb_samples : 0; }
