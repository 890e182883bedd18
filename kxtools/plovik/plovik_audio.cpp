// Audio output through one SDL device in signed 16-bit samples.
#include "plovik/plovik_audio.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "plovik/plovik_clock.h"
#include "plovik/plovik_queue.h"
#include "tqresample/tqresample.h"
#include "tqutil/log.h"
#include "tqutil/mathematics.h"
#include "tqutil/mem.h"
#include "tqutil/samplefmt.h"
#include "tqutil/time.h"

namespace {

// Opens an SDL audio device and feeds it from the decoded frame queue. open_audio_output tries
// channel counts and rates until SDL accepts one and records the result as the target format. From
// then on SDL calls audio_output_callback on its own thread. The callback takes blocks from
// fetch_audio_frame, which drops outdated frames, converts to the target format where needed and
// stretches or shrinks a block to correct drift. A block can outlast one callback, so its position
// is kept in the VideoState, and each callback ends by updating the audio clock.
constexpr int next_channel_count[8] = {0, 0, 1, 6, 2, 6, 4, 6};
// The leading 0 is the end mark: reaching it means that no lower rate is left.
constexpr int fallback_rates[5] = {0, 44100, 48000, 96000, 192000};

} // namespace

int audio_buffer_samples(int rate)
{
    // Example: 44100 / 30 = 1470, whose log2 rounds down to 10, so the buffer has 2 << 10 = 2048
    // samples, about 46 ms. At 8000 the result is exactly the minimum of 512.
    int per30 = rate / 30;
    int samples = 2 << tq_log2(per30 > 0 ? (unsigned)per30 : 0u);
    return samples > 512 ? samples : 512;
}

int audio_rate_start_index(int rate)
{
    // Finds the highest table rate below the wanted one, so that the fall-back never repeats the
    // rate that has just failed. For 48000 this is index 1 (44100); for 44100 or less it is 0,
    // which means that no other rate is tried.
    int index = 4;
    while (index > 0 && fallback_rates[index] >= rate)
        index--;
    return index;
}

// Channel counts are used up before the rate changes: from 6 the tries go 4, 2, 1, and then the
// next rate starts again with the wanted count. Odd counts from 3 up, and all above 7, go to 6
// first. After false, rate_index is -1, so the function must not be called again with it.
bool next_audio_attempt(int *channels, int *rate, int *rate_index, int wanted_channels)
{
    *channels = next_channel_count[*channels < 7 ? *channels : 7];
    if (!*channels) {
        *rate = fallback_rates[(*rate_index)--];
        *channels = wanted_channels;
        if (!*rate)
            return false;
    }
    return true;
}

int audio_channels_override(const char *text)
{
    if (!text)
        return 0;
    char *end;
    errno = 0;
    long v = strtol(text, &end, 10);
    // An empty text fails on end == text, "6ch" on *end, and a number too large for long on errno.
    if (end == text || *end || errno || v < 1 || v > 255)
        return -1;
    return (int)v;
}

bool compensation_args(int wanted, int nb_samples, int target_rate, int frame_rate, int *delta, int *distance)
{
    if (frame_rate <= 0)
        return false;
    // Both values are counted in output samples. Example: 1024 samples wanted as 1034, from 44100
    // to 48000 Hz, give delta 10 * 48000 / 44100 = 10 and distance 1034 * 48000 / 44100 = 1125,
    // that is 10 extra samples spread over 1125. 64-bit products keep the multiplication from
    // overflowing.
    int64_t d = (int64_t)(wanted - nb_samples) * target_rate / frame_rate;
    int64_t n = (int64_t)wanted * target_rate / frame_rate;
    if (d < INT_MIN || d > INT_MAX || n < INT_MIN || n > INT_MAX)
        return false;
    *delta = (int)d;
    *distance = (int)n;
    return true;
}

int open_audio_output(VideoState *is, const TQChannelLayout *wanted_layout, int wanted_rate,
                      AudioFormatParams *target)
{
    TQChannelLayout layout{};
    int ret = tq_channel_layout_copy(&layout, wanted_layout);
    if (ret < 0)
        return -1;
    int wanted_channels = layout.nb_channels;
    const char *env = SDL_getenv("SDL_AUDIO_CHANNELS");
    if (env) {
        // A value that is not a count 1..255 leaves no usable channel count.
        wanted_channels = audio_channels_override(env);
        if (wanted_channels < 0)
            wanted_channels = 0;
        tq_channel_layout_uninit(&layout);
        tq_channel_layout_default(&layout, wanted_channels);
    }
    // A layout without native channel order is replaced by the default one for its count. The
    // count is then read back from the layout, so the request to SDL and the layout agree.
    if (layout.order != TQ_CHANNEL_ORDER_NATIVE) {
        tq_channel_layout_uninit(&layout);
        tq_channel_layout_default(&layout, wanted_channels);
    }
    wanted_channels = layout.nb_channels;
    SDL_AudioSpec wanted{}, obtained{};
    wanted.channels = (Uint8)wanted_channels;
    wanted.freq = wanted_rate;
    // SDL takes the channel count in 8 bits; a count above 255 would wrap to another number
    // without this test.
    if (wanted.freq <= 0 || wanted_channels <= 0 || wanted_channels > 255) {
        tq_log(nullptr, LOG_LEVEL_ERROR, "Invalid sample rate or channel count!\n");
        tq_channel_layout_uninit(&layout);
        return -1;
    }
    int rate_index = audio_rate_start_index(wanted.freq);
    wanted.format = AUDIO_S16SYS;
    wanted.silence = 0;
    wanted.samples = (Uint16)audio_buffer_samples(wanted.freq);
    wanted.callback = audio_output_callback;
    wanted.userdata = is;
    int channels = wanted.channels, rate = wanted.freq;
    // SDL returns 0 on failure. It may change the rate and the channel count but not the sample
    // format, so the obtained values are used from here on. SDL opens a device paused, so the
    // callback does not run until the device is unpaused.
    while (!(player_window.audio_device_id =
                 SDL_OpenAudioDevice(nullptr, 0, &wanted, &obtained,
                                     SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_CHANNELS_CHANGE))) {
        tq_log(nullptr, LOG_LEVEL_WARNING, "SDL_OpenAudio (%d channels, %d Hz): %s\n", channels, rate,
               SDL_GetError());
        if (!next_audio_attempt(&channels, &rate, &rate_index, wanted_channels)) {
            tq_log(nullptr, LOG_LEVEL_ERROR, "No more combinations to try, audio open failed\n");
            tq_channel_layout_uninit(&layout);
            return -1;
        }
        wanted.channels = (Uint8)channels;
        wanted.freq = rate;
        // The buffer size depends on the rate and the layout on the count, so both are made anew
        // for every try.
        wanted.samples = (Uint16)audio_buffer_samples(rate);
        tq_channel_layout_uninit(&layout);
        tq_channel_layout_default(&layout, channels);
    }
    if (obtained.format != AUDIO_S16SYS) {
        tq_log(nullptr, LOG_LEVEL_ERROR, "SDL advised audio format %d is not supported!\n", obtained.format);
        tq_channel_layout_uninit(&layout);
        return -1;
    }
    // SDL may have chosen another count than the one asked for. The layout has to describe what
    // the device really plays, since the resampler takes it as its output layout.
    if (obtained.channels != wanted.channels) {
        tq_channel_layout_uninit(&layout);
        tq_channel_layout_default(&layout, obtained.channels);
        if (layout.order != TQ_CHANNEL_ORDER_NATIVE) {
            tq_log(nullptr, LOG_LEVEL_ERROR, "SDL advised channel count %d is not supported!\n", obtained.channels);
            tq_channel_layout_uninit(&layout);
            return -1;
        }
    }
    target->sample_format = TQ_SAMPLE_FMT_S16;
    target->sample_rate = obtained.freq;
    ret = tq_channel_layout_copy(&target->ch_layout, &layout);
    tq_channel_layout_uninit(&layout);
    if (ret < 0)
        return -1;
    // Sizes of one sample across all channels and of one second. Stereo at 44100 Hz gives 4 and
    // 176400 bytes. Later code divides by bytes_per_second, hence the check for positive values.
    target->frame_bytes = tq_samples_get_buffer_size(nullptr, target->ch_layout.nb_channels, 1, TQ_SAMPLE_FMT_S16, 1);
    target->bytes_per_second = tq_samples_get_buffer_size(nullptr, target->ch_layout.nb_channels, target->sample_rate,
                                                          TQ_SAMPLE_FMT_S16, 1);
    if (target->bytes_per_second <= 0 || target->frame_bytes <= 0) {
        tq_log(nullptr, LOG_LEVEL_ERROR, "tq_samples_get_buffer_size failed\n");
        return -1;
    }
    return obtained.size;
}

namespace {

// The next frame of the current serial, or null (paused, or nothing within half a
// device buffer).
QueuedFrame *take_audio_frame(VideoState *is)
{
    QueuedFrame *af;
    do {
        while (frames_remaining(&is->sample_queue) == 0) {
            // Half the playing time of the device buffer: 8192 bytes at 176400 bytes per second
            // last 46439 us, so the wait ends after 23219 us. It is measured from the start of the
            // callback, so several fetches in one callback share the same limit, and silence is
            // delivered before the device runs dry.
            int64_t wait_us = (int64_t)is->audio_device_buffer_size * 1000000 /
                              is->audio_target_params.bytes_per_second / 2;
            if (player_clock_us() - audio_callback_started > wait_us)
                return nullptr;
            tq_usleep(1000);
        }
        if (!(af = wait_readable_frame(&is->sample_queue)))
            return nullptr;
        // The caller still reads the frame after this step, so the queue must leave a frame intact
        // once it has moved past it. Frames of an older serial are passed over by the loop.
        advance_frame_queue(&is->sample_queue);
    } while (af->serial != is->audio_packets.serial);
    return af;
}

// Compares with the input the current resampler was built for, not with the device format, so a
// resampler is kept as long as the stream does not change.
bool source_params_differ(const AudioFormatParams *p, const TQFrame *f)
{
    return f->format != p->sample_format || tq_channel_layout_compare(&f->ch_layout, &p->ch_layout) ||
           f->sample_rate != p->sample_rate;
}

int create_resampler(VideoState *is, const TQFrame *f)
{
    const AudioFormatParams *t = &is->audio_target_params;
    tqr_free(&is->resampler);
    if (tqr_alloc_set_opts2(&is->resampler, &t->ch_layout, t->sample_format, t->sample_rate, &f->ch_layout,
                            f->format, f->sample_rate, 0, nullptr) < 0 ||
        tqr_init(is->resampler) < 0) {
        const char *in_name = tq_get_sample_fmt_name(f->format);
        tq_log(nullptr, LOG_LEVEL_ERROR,
               "Cannot create sample rate converter for conversion of %d Hz %s %d channels to %d Hz %s %d "
               "channels!\n",
               f->sample_rate, in_name ? in_name : "none", f->ch_layout.nb_channels, t->sample_rate,
               tq_get_sample_fmt_name(t->sample_format), t->ch_layout.nb_channels);
        tqr_free(&is->resampler);
        return -1;
    }
    // The source format is recorded after the resampler works. After a failure above, the old
    // values remain, and the next differing frame tries again.
    if (tq_channel_layout_copy(&is->audio_source_params.ch_layout, &f->ch_layout) < 0)
        return -1;
    is->audio_source_params.sample_rate = f->sample_rate;
    is->audio_source_params.sample_format = f->format;
    return 0;
}

int resample_frame(VideoState *is, const TQFrame *f, int wanted)
{
    const AudioFormatParams *t = &is->audio_target_params;
    // Room for the converted block plus 256 samples of slack: 1024 samples from 48000 to 44100 Hz
    // give 940 + 256 = 1196. The bound is checked in 64 bits before the value is narrowed to int.
    int64_t out_count64 = (int64_t)wanted * t->sample_rate / f->sample_rate + 256;
    if (out_count64 > INT_MAX / 8)
        return -1;
    int out_count = (int)out_count64;
    int out_size = tq_samples_get_buffer_size(nullptr, t->ch_layout.nb_channels, out_count, t->sample_format, 0);
    if (out_size < 0) {
        tq_log(nullptr, LOG_LEVEL_ERROR, "tq_samples_get_buffer_size() failed\n");
        return -1;
    }
    int delta, distance;
    // Correction is asked for when the drift logic wants another length. If the arguments do not
    // fit, the frame is converted at its own length.
    if (wanted != f->nb_samples && compensation_args(wanted, f->nb_samples, t->sample_rate, f->sample_rate, &delta,
                                                     &distance)) {
        if (tqr_set_compensation(is->resampler, delta, distance) < 0) {
            tq_log(nullptr, LOG_LEVEL_ERROR, "tqr_set_compensation() failed\n");
            return -1;
        }
    }
    tq_fast_malloc(&is->audio_resample_buffer, &is->audio_resample_buffer_size, out_size);
    if (!is->audio_resample_buffer)
        return TQERROR(ENOMEM);
    uint8_t *out[] = {is->audio_resample_buffer};
    int len = tqr_convert(is->resampler, out, out_count, (const uint8_t *const *)f->extended_data, f->nb_samples);
    if (len < 0) {
        tq_log(nullptr, LOG_LEVEL_ERROR, "tqr_convert() failed\n");
        return -1;
    }
    // A completely filled buffer cannot be told from one that was too small, so the converter is
    // restarted.
    if (len == out_count) {
        tq_log(nullptr, LOG_LEVEL_WARNING, "audio buffer is probably too small\n");
        if (tqr_init(is->resampler) < 0)
            tqr_free(&is->resampler);
    }
    is->audio_out_data = is->audio_resample_buffer;
    // len counts samples per channel: 940 samples of 16-bit stereo are 940 * 2 * 2 = 3760 bytes.
    return len * t->ch_layout.nb_channels * tq_get_bytes_per_sample(t->sample_format);
}

} // namespace

int fetch_audio_frame(VideoState *is)
{
    if (is->is_paused)
        return -1;
    QueuedFrame *af = take_audio_frame(is);
    if (!af)
        return -1;
    const TQFrame *f = af->frame;
    // The size for a frame that is played as it is; a resampled block gets its size from
    // resample_frame.
    int data_size = tq_samples_get_buffer_size(nullptr, f->ch_layout.nb_channels, f->nb_samples, f->format, 1);
    int wanted = wanted_sample_count(is, f->nb_samples);
    // A frame already in the right format still needs a resampler once its length has to be
    // corrected. After that, later frames pass through it too.
    if (source_params_differ(&is->audio_source_params, f) || (wanted != f->nb_samples && !is->resampler)) {
        if (create_resampler(is, f) < 0)
            return -1;
    }
    int size;
    if (is->resampler) {
        size = resample_frame(is, f, wanted);
        if (size < 0)
            return size;
    } else {
        // Points into the frame without copying, so the block is valid no longer than the frame's
        // own data.
        is->audio_out_data = f->data[0];
        size = data_size;
    }
    // The time at which the block ends, not where it starts: a frame at 10.0 s with 1024 samples
    // at 48000 Hz gives 10.0213. It uses the frame's own sample count, since a stretched block
    // still covers the same stretch of media time.
    is->audio_pts = std::isnan(af->pts) ? NAN : af->pts + (double)f->nb_samples / f->sample_rate;
    is->audio_pts_serial = af->serial;
    return size;
}

namespace {

void copy_into_ring(VideoState *is, const uint8_t *data, int bytes)
{
    std::lock_guard<std::mutex> lock(is->ring_lock);
    const int16_t *samples = (const int16_t *)data;
    int n = bytes / 2;
    while (n > 0) {
        // Copies up to the end of the ring, then goes on at its start. With 10 places left and 25
        // samples, the passes copy 10 and 15. The index is back below SAMPLE_RING_SIZE whenever
        // the lock is released.
        int len = SAMPLE_RING_SIZE - is->sample_ring_index;
        if (len > n)
            len = n;
        memcpy(is->sample_ring + is->sample_ring_index, samples, len * sizeof(int16_t));
        samples += len;
        n -= len;
        is->sample_ring_index += len;
        if (is->sample_ring_index >= SAMPLE_RING_SIZE)
            is->sample_ring_index = 0;
    }
}

} // namespace

void audio_output_callback(void *opaque, Uint8 *stream, int len)
{
    VideoState *is = (VideoState *)opaque;
    int64_t started = player_clock_us();
    // Set before the first fetch, because take_audio_frame measures its waiting time from here.
    audio_callback_started = started;
    while (len > 0) {
        if (is->audio_out_index >= (int)is->audio_out_size) {
            int size = fetch_audio_frame(is);
            if (size < 0) {
                int fb = is->audio_target_params.frame_bytes;
                is->audio_out_data = nullptr;
                // Silence of about 512 bytes, rounded down to whole sample frames so that channels
                // stay aligned: with 12 bytes per frame, 512 / 12 * 12 = 504. A null
                // audio_out_data marks the block as silent.
                is->audio_out_size = fb > 0 ? 512 / fb * fb : 512;
            } else {
                // The ring feeds the audio visualisation and is skipped while video is shown.
                if (is->display_mode != SHOW_MODE_VIDEO)
                    copy_into_ring(is, is->audio_out_data, size);
                is->audio_out_size = size;
            }
            is->audio_out_index = 0;
        }
        int n = (int)is->audio_out_size - is->audio_out_index;
        if (n > len)
            n = len;
        const uint8_t *src = is->audio_out_data ? is->audio_out_data + is->audio_out_index : nullptr;
        // Read once, so the test for full volume and the mixing below use the same value.
        int volume = is->volume;
        if (!is->is_muted && src && volume == SDL_MIX_MAXVOLUME) {
            memcpy(stream, src, n);
        } else {
            // SDL_MixAudioFormat adds to what is already in the stream, so the stream has to be
            // zero first. Muted and missing data stay at zero, and the block is still used up at
            // the normal pace.
            memset(stream, 0, n);
            if (!is->is_muted && src)
                SDL_MixAudioFormat(stream, src, AUDIO_S16SYS, n, volume);
        }
        len -= n;
        stream += n;
        is->audio_out_index += n;
    }
    // What the next callback will start with. For len 8192 and blocks of 3760 bytes, the third
    // block gives 672 bytes and leaves 3088.
    is->audio_out_remaining = (int)is->audio_out_size - is->audio_out_index;
    update_audio_clock(is, started);
}
