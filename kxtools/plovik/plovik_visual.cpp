// The audio visualisation: waves per channel, or a scrolling spectrum.
#include <cstring>
#include <vector>

#include "plovik/plovik_display.h"
#include "tqutil/log.h"
#include "tqutil/mem.h"

namespace {

// The remainder of a negative number is negative in C++, so it is moved up by one ring length: -3
// becomes SAMPLE_RING_SIZE - 3.
int ring_wrap(int i)
{
    i %= SAMPLE_RING_SIZE;
    return i < 0 ? i + SAMPLE_RING_SIZE : i;
}

void fill_rect(int x, int y, int w, int h)
{
    if (!w || !h)
        return;
    SDL_Rect r{x, y, w, h};
    SDL_RenderFillRect(player_window.renderer, &r);
}

// Where the drawing starts in the ring: behind the write position by what the device
// still holds, so that what is drawn is what is heard.
int visual_start(VideoState *is, const int16_t *ring, int ring_index, int channels, int used, bool waves)
{
    // Bytes to sample frames, at 2 bytes per sample: 4096 bytes in stereo are 1024 frames.
    int64_t delay = is->audio_out_remaining / (2 * channels);
    int64_t started = audio_callback_started;
    // The device has gone on playing since its last callback: 10 ms at 48000 Hz take off 480
    // frames.
    if (started)
        delay -= (player_clock_us() - started) * is->audio_target_params.sample_rate / 1000000;
    delay += 2 * used;
    // Starting at least the drawn span behind the write position keeps the drawing from running
    // past the newest sample into the oldest ones.
    if (delay < used)
        delay = used;
    int start = ring_wrap((int)(ring_index - delay * channels));
    return waves ? wave_start_search(ring, start, channels) : start;
}

// Gives each channel a strip of equal height and draws one vertical bar per pixel column from the
// strip's middle, one sample frame per column.
void draw_waves(VideoState *is, const int16_t *ring, int start, int channels)
{
    SDL_SetRenderDrawColor(player_window.renderer, 255, 255, 255, 255);
    int h = is->height / channels;
    int h2 = h * 9 / 20;
    for (int ch = 0; ch < channels; ch++) {
        int i = ring_wrap(start + ch);
        int y1 = is->y_top + ch * h + h / 2;
        for (int x = 0; x < is->width; x++) {
            // Scales to 9/20 of the strip, leaving a small margin. In a strip of 200 pixels h2 is
            // 90, so -32768 reaches 90 pixels up and 16384 reaches 45 down.
            int y = (ring[i] * h2) >> 15;
            if (y < 0)
                fill_rect(is->x_left + x, y1 + y, 1, -y);
            else
                fill_rect(is->x_left + x, y1, 1, y);
            i = ring_wrap(i + channels);
        }
    }
    SDL_SetRenderDrawColor(player_window.renderer, 0, 0, 255, 255);
    for (int ch = 1; ch < channels; ch++)
        fill_rect(is->x_left, is->y_top + ch * h, is->width, 1);
}

void free_spectrum(VideoState *is)
{
    tq_tx_uninit(&is->spectrum_transform);
    tq_freep(&is->spectrum_input);
    tq_freep(&is->spectrum_output);
}

// Keeps the transform while the size is unchanged and rebuilds it with its buffers otherwise.
// Returns false if something couldn't be allocated.
bool setup_spectrum(VideoState *is, int bits, int bins)
{
    if (bits == is->spectrum_bits && is->spectrum_transform)
        return true;
    free_spectrum(is);
    is->spectrum_bits = bits;
    // Room for two channels: 2 * bins real samples each going in, and up to bins + 1 complex
    // values each coming out.
    is->spectrum_input = (float *)tq_malloc_array(bins * 4, sizeof(float));
    is->spectrum_output = (TQComplexFloat *)tq_malloc_array((bins + 1) * 2, sizeof(TQComplexFloat));
    float scale = 1.0f;
    int ret = is->spectrum_input ? tq_tx_init(&is->spectrum_transform, &is->spectrum_function, TQ_TX_FLOAT_RDFT, 0,
                                              1 << bits, &scale, 0)
                                 : TQERROR(ENOMEM);
    return ret >= 0 && is->spectrum_output;
}

// Transforms the latest samples of up to two channels and writes the result into one column of a
// texture that keeps the earlier columns.
void draw_spectrum(VideoState *is, const int16_t *ring, int start, int channels, int bits, int bins)
{
    if (ensure_texture(&is->visualisation_texture, SDL_PIXELFORMAT_ARGB8888, is->width, is->height,
                       SDL_BLENDMODE_NONE, true) < 0)
        return;
    if (is->spectrum_column >= is->width)
        is->spectrum_column = 0;
    int shown = channels < 2 ? channels : 2;
    if (!setup_spectrum(is, bits, bins)) {
        tq_log(nullptr, LOG_LEVEL_ERROR, "Failed to allocate buffers for RDFT, switching to waves display\n");
        is->display_mode = SHOW_MODE_WAVES;
        return;
    }
    TQComplexFloat *out[2] = {is->spectrum_output, is->spectrum_output + bins};
    for (int ch = 0; ch < shown; ch++) {
        float *in = is->spectrum_input + 2 * bins * ch;
        int i = ring_wrap(start + ch);
        for (int x = 0; x < 2 * bins; x++) {
            // A parabolic window: 0 at the first sample, 1 in the middle, falling again towards
            // the end, which softens the cut edges of the block.
            double w = (x - bins) * (1.0 / bins);
            in[x] = ring[i] * (1.0 - w * w);
            i = ring_wrap(i + channels);
        }
        is->spectrum_function(is->spectrum_transform, out[ch], in, sizeof(float));
        // Packs the last bin's real part into the first bin. This has to happen before the next
        // channel is transformed, as out[0][bins] is the same element as out[1][0].
        out[ch][0].im = out[ch][bins].re;
        out[ch][bins].re = 0;
    }
    SDL_Rect column{is->spectrum_column, 0, 1, is->height};
    uint32_t *pixels;
    int pitch;
    if (!SDL_LockTexture(is->visualisation_texture, &column, (void **)&pixels, &pitch)) {
        pitch >>= 2;
        // Starts below the last row and moves up, so bin 0 lands at the bottom. The row count
        // never exceeds bins, because the transform size is at least twice the height.
        pixels += pitch * is->height;
        for (int y = 0; y < is->height; y++) {
            pixels -= pitch;
            *pixels = spectrum_pixel(out[0][y], shown == 2 ? out[1][y] : out[0][y], bins, shown == 2);
        }
        SDL_UnlockTexture(is->visualisation_texture);
    }
    SDL_RenderCopy(player_window.renderer, is->visualisation_texture, nullptr, nullptr);
}

} // namespace

// The smallest power of two holding twice the height: 480 rows need 960, so the result is 10 for
// 1024.
int spectrum_bits_for_height(int height)
{
    int bits = 1;
    while ((1 << bits) < 2 * height)
        bits++;
    return bits;
}

// Steps back over up to 1000 ring values for the steepest fall through zero, so successive wave
// pictures begin at a similar point and appear steady. Returns start if there is no crossing.
int wave_start_search(const int16_t *ring, int start, int channels)
{
    int best = INT32_MIN;
    int result = start;
    for (int i = 0; i < 1000; i += channels) {
        int idx = ring_wrap(start - i);
        int a = ring[idx];
        int b = ring[ring_wrap(idx + 4 * channels)];
        int c = ring[ring_wrap(idx + 5 * channels)];
        int d = ring[ring_wrap(idx + 9 * channels)];
        if (a - d > best && b * c < 0) {
            best = a - d;
            result = idx;
        }
    }
    return result;
}

// Compresses magnitudes by a square root and caps them at 255. With 256 bins a magnitude of 160000
// gives 100. The first channel sets red, the second green and their mean blue, so mono comes out
// grey.
Uint32 spectrum_pixel(TQComplexFloat c0, TQComplexFloat c1, int bins, bool stereo)
{
    double s = 1.0 / sqrt((double)bins);
    int a = (int)sqrt(s * sqrt((double)c0.re * c0.re + (double)c0.im * c0.im));
    int b = stereo ? (int)sqrt(s * sqrt((double)c1.re * c1.re + (double)c1.im * c1.im)) : a;
    a = a > 255 ? 255 : a;
    b = b > 255 ? 255 : b;
    return (a << 16) + (b << 8) + ((a + b) >> 1);
}

void draw_visualisation(VideoState *is)
{
    int bits = spectrum_bits_for_height(is->height);
    int bins = 1 << (bits - 1);
    int channels = is->audio_target_params.ch_layout.nb_channels;
    // The channel count is a divisor further on, so nothing is drawn without an audio format.
    if (channels <= 0)
        return;
    bool waves = is->display_mode == SHOW_MODE_WAVES;
    // A copy, so that the audio thread waits only for the memcpy.
    static std::vector<int16_t> ring(SAMPLE_RING_SIZE);
    int ring_index;
    {
        std::lock_guard<std::mutex> lock(is->ring_lock);
        memcpy(ring.data(), is->sample_ring, sizeof(is->sample_ring));
        ring_index = is->sample_ring_index;
    }
    int start;
    // While paused the previous start is reused, because computing it from the clock would make
    // the still picture drift.
    if (!is->is_paused) {
        start = visual_start(is, ring.data(), ring_index, channels, waves ? is->width : 2 * bins, waves);
        is->last_wave_start = start;
    } else {
        start = is->last_wave_start;
    }
    if (waves)
        draw_waves(is, ring.data(), start, channels);
    else
        draw_spectrum(is, ring.data(), start, channels, bits, bins);
    if (!waves && !is->is_paused)
        is->spectrum_column++;
}
