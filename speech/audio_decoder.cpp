#include "audio_decoder.h"
#include "audio_library_log.h"
#include "audio_ogg_check.h"
#include "audio_opus.h"
#include "audio_vorbis.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <soxr.h>
#include <sys/stat.h>

namespace {

constexpr int k_rate = 16000;
// More than a day of audio is taken as a corrupt header rather than allocated.
constexpr uint64_t k_max_source_frames = 24ull * 3600 * 192000;
// Compressed formats: no real codec stores more frames than this per byte (silence in
// FLAC's constant blocks comes closest).
constexpr uint64_t k_max_frames_per_byte = 4096;

// The most source frames a decode takes: a longer stream is a corrupt one.
uint64_t source_frame_cap(const audio_decoder *dec)
{
    if (dec->size_bytes < 0)
        return k_max_source_frames;
    return std::min<uint64_t>(k_max_source_frames, static_cast<uint64_t>(dec->size_bytes) * k_max_frames_per_byte);
}

sf_count_t mem_get_filelen(void *user) { return static_cast<audio_memory_source *>(user)->size; }

sf_count_t mem_seek(sf_count_t offset, int whence, void *user)
{
    auto *m = static_cast<audio_memory_source *>(user);
    sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->pos : m->size;
    sf_count_t to = base + offset;
    if (to < 0 || to > m->size)
        return -1;
    m->pos = to;
    return m->pos;
}

sf_count_t mem_read(void *ptr, sf_count_t count, void *user)
{
    auto *m = static_cast<audio_memory_source *>(user);
    sf_count_t n = std::max<sf_count_t>(0, std::min(count, m->size - m->pos));
    memcpy(ptr, m->data + m->pos, static_cast<size_t>(n));
    m->pos += n;
    return n;
}

sf_count_t mem_write(const void *, sf_count_t, void *) { return 0; }
sf_count_t mem_tell(void *user) { return static_cast<audio_memory_source *>(user)->pos; }

SF_VIRTUAL_IO k_memory_io = {mem_get_filelen, mem_seek, mem_read, mem_write, mem_tell};

int finish_open(audio_decoder *dec, int out_channels)
{
    if (!dec->file) {
        dec->error = sf_strerror(nullptr);
        return AUDIO_ERROR_OPEN;
    }
    if (dec->info.channels < 1 || dec->info.samplerate < 1) {
        dec->error = "no channels or no sample rate";
        sf_close(dec->file);
        dec->file = nullptr;
        return AUDIO_ERROR_OPEN;
    }
    dec->out_channels = out_channels == 2 ? 2 : 1;
    return AUDIO_SUCCESS;
}

// Bytes one frame takes in an uncompressed stream, or 0 for a compressed one.
int pcm_bytes_per_frame(const SF_INFO &info)
{
    int bytes = 0;
    switch (info.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8: case SF_FORMAT_PCM_U8: case SF_FORMAT_ULAW: case SF_FORMAT_ALAW: bytes = 1; break;
    case SF_FORMAT_PCM_16: bytes = 2; break;
    case SF_FORMAT_PCM_24: bytes = 3; break;
    case SF_FORMAT_PCM_32: case SF_FORMAT_FLOAT: bytes = 4; break;
    case SF_FORMAT_DOUBLE: bytes = 8; break;
    default: return 0;
    }
    int major = info.format & SF_FORMAT_TYPEMASK;
    if (major == SF_FORMAT_FLAC || major == SF_FORMAT_OGG || major == SF_FORMAT_MPEG)
        return 0;
    return bytes * info.channels;
}

// Mono output is the mean of all channels; stereo output duplicates a mono source and takes
// the first two channels of a wider one.
std::vector<float> convert_channels(const std::vector<float> &in, int in_ch, int out_ch, uint64_t frames)
{
    std::vector<float> out(frames * out_ch);
    for (uint64_t f = 0; f < frames; f++) {
        const float *src = &in[f * in_ch];
        if (out_ch == 1) {
            double sum = 0;
            for (int c = 0; c < in_ch; c++)
                sum += src[c];
            out[f] = static_cast<float>(sum / in_ch);
        } else {
            out[f * 2] = src[0];
            out[f * 2 + 1] = in_ch > 1 ? src[1] : src[0];
        }
    }
    return out;
}

bool is_vorbis(const SF_INFO &info)
{
    return (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG && (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_VORBIS;
}

// Vorbis frames come from the Vorbis library's own reader, and so does the length.
void use_vorbis_reader(audio_decoder *dec, vorbis_source *v)
{
    if (!v)
        return;
    const uint64_t cap = source_frame_cap(dec);
    try {
        int64_t n = vorbis_source_decode(v, dec->info.channels, cap, dec->predecoded_frames, &dec->predecoded_damage,
                                         &dec->predecoded_error);
        dec->predecoded = true;
        dec->info.frames = n > 0 ? n : 0;
    } catch (const std::bad_alloc &) {
        dec->predecoded_frames.clear();
        dec->predecoded_frames.shrink_to_fit();
    }
    vorbis_source_close(&v);
}

bool is_opus(const SF_INFO &info)
{
    return (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG && (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_OPUS;
}

// Opus frames come from its pages, decoded at the source's rate when the decoder has it.
void use_opus_reader(audio_decoder *dec, const uint8_t *data, size_t size)
{
    int rate = opus_rate_supported(dec->info.samplerate) ? dec->info.samplerate : 48000;
    uint64_t cap = std::min<uint64_t>(k_max_source_frames, static_cast<uint64_t>(size) * k_max_frames_per_byte);
    try {
        std::vector<float> frames;
        audio_damage damage;
        std::string error;
        int64_t n = opus_stream_decode(data, size, rate, dec->info.channels, cap, frames, &damage, &error);
        if (n < 0)
            return; // the general reader has its go
        dec->predecoded = true;
        dec->predecoded_frames = std::move(frames);
        dec->predecoded_damage = damage;
        dec->info.samplerate = rate;
        dec->info.frames = n;
    } catch (const std::bad_alloc &) {
        dec->predecoded = false;
        dec->predecoded_frames.clear();
    }
}

void use_opus_file(audio_decoder *dec, const char *path)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return;
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    size_t n;
    try {
        while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0)
            bytes.insert(bytes.end(), chunk, chunk + n);
    } catch (const std::bad_alloc &) {
        bytes.clear();
    }
    fclose(f);
    if (!bytes.empty())
        use_opus_reader(dec, bytes.data(), bytes.size());
}

} // namespace

int audio_decoder_init_file(audio_decoder *dec, const char *path, int out_channels)
{
    struct stat st;
    dec->size_bytes = stat(path, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : -1;
    dec->info = SF_INFO{};
    if (!ogg_vorbis_file_headers_sound(path)) {
        dec->error = "damaged Ogg headers or an Ogg codec that cannot be read";
        return AUDIO_ERROR_OPEN;
    }
    dec->path = path;
    library_log_capture log;
    library_log_begin(&log);
    dec->file = sf_open(path, SFM_READ, &dec->info);
    library_log_end(&log, &dec->library_messages);
    int ret = finish_open(dec, out_channels);
    if (ret == AUDIO_SUCCESS && is_vorbis(dec->info))
        use_vorbis_reader(dec, vorbis_source_open_file(path));
    if (ret == AUDIO_SUCCESS && is_opus(dec->info))
        use_opus_file(dec, path);
    if (ret == AUDIO_SUCCESS && dec->size_bytes >= 0 && (dec->info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAV)
        dec->warning = wav_file_cut_warning(path, static_cast<uint64_t>(dec->size_bytes));
    return ret;
}

int audio_decoder_init_memory(audio_decoder *dec, const uint8_t *data, size_t size, int out_channels)
{
    dec->memory = {data, static_cast<sf_count_t>(size), 0};
    dec->size_bytes = static_cast<int64_t>(size);
    dec->info = SF_INFO{};
    if (!size) {
        dec->error = "no data";
        return AUDIO_ERROR_OPEN;
    }
    if (!ogg_vorbis_headers_sound(data, size, true)) {
        dec->error = "damaged Ogg headers or an Ogg codec that cannot be read";
        return AUDIO_ERROR_OPEN;
    }
    library_log_capture log;
    library_log_begin(&log);
    dec->file = sf_open_virtual(&k_memory_io, SFM_READ, &dec->info, &dec->memory);
    library_log_end(&log, &dec->library_messages);
    int ret = finish_open(dec, out_channels);
    if (ret == AUDIO_SUCCESS && is_vorbis(dec->info))
        use_vorbis_reader(dec, vorbis_source_open_memory(data, size));
    if (ret == AUDIO_SUCCESS && is_opus(dec->info))
        use_opus_reader(dec, data, size);
    if (ret == AUDIO_SUCCESS && (dec->info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAV)
        dec->warning = wav_cut_warning(data, size, size);
    return ret;
}

void audio_decoder_uninit(audio_decoder *dec)
{
    if (dec && dec->file) {
        sf_close(dec->file);
        dec->file = nullptr;
    }
}

int audio_decoder_get_length(const audio_decoder *dec, uint64_t *frames)
{
    sf_count_t n = dec->info.frames;
    if (n < 0 || n == SF_COUNT_MAX)
        return AUDIO_ERROR_NO_LENGTH;
    uint64_t limit = k_max_source_frames;
    if (dec->size_bytes >= 0) {
        int per_frame = pcm_bytes_per_frame(dec->info);
        uint64_t size = static_cast<uint64_t>(dec->size_bytes);
        limit = std::min(limit, per_frame ? size / per_frame : size * k_max_frames_per_byte);
    }
    if (static_cast<uint64_t>(n) > limit)
        return AUDIO_ERROR_TOO_LONG;
    *frames = static_cast<uint64_t>(n);
    return AUDIO_SUCCESS;
}

int audio_decoder_source_rate(const audio_decoder *dec)
{
    return dec->info.samplerate;
}

uint64_t audio_decoder_resampled_count(uint64_t frames, int rate)
{
    if (rate <= 0)
        return 0;
    return (frames * k_rate + static_cast<uint64_t>(rate) - 1) / static_cast<uint64_t>(rate);
}

namespace {

std::string seconds_text(uint64_t frames, int rate)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "%.2f s", rate > 0 ? static_cast<double>(frames) / rate : 0.0);
    return buf;
}

void add_warning(audio_decoder *dec, const std::string &text)
{
    dec->warning += (dec->warning.empty() ? "" : "; ") + text;
}

// Puts the reader at source frame `to`. A reader that lost its footing may refuse to seek
// at all; a fresh one over the same source is asked then. The frame reached, or -1.
sf_count_t seek_past_damage(audio_decoder *dec, uint64_t to)
{
    sf_count_t at = sf_seek(dec->file, static_cast<sf_count_t>(to), SEEK_SET);
    if (at >= 0)
        return at;
    SF_INFO info{};
    SNDFILE *fresh = nullptr;
    if (!dec->path.empty()) {
        fresh = sf_open(dec->path.c_str(), SFM_READ, &info);
    } else if (dec->memory.data) {
        dec->memory.pos = 0;
        fresh = sf_open_virtual(&k_memory_io, SFM_READ, &info, &dec->memory);
    }
    if (!fresh)
        return -1;
    sf_close(dec->file);
    dec->file = fresh;
    return sf_seek(dec->file, static_cast<sf_count_t>(to), SEEK_SET);
}

void warn_damage(audio_decoder *dec, const audio_damage &d)
{
    const int rate = dec->info.samplerate;
    if (d.stretches)
        add_warning(dec, std::to_string(d.stretches) + " damaged stretch" + (d.stretches > 1 ? "es" : "") +
                             " skipped (the first at " + seconds_text(d.first_at, rate) + "), " +
                             seconds_text(d.lost, rate) + " lost and replaced by silence; decoding went on "
                             "at the next readable frame");
    else if (d.decoder_filled)
        add_warning(dec, "damaged data at " + seconds_text(d.first_at, rate) +
                             " was replaced by silence by the decoder, which went on at the next frame");
}

// Reads source frames in pieces until `limit` (0: the end of the stream). A read that stops
// before the announced end is taken as damage: the reader is moved ahead by a growing step
// until it gives frames again, and the skipped span is silence, so that the times of what
// follows stay true. The frame count, skipped frames included; `error` holds the reader's
// text when it stopped on a failure.
uint64_t read_with_skips(audio_decoder *dec, uint64_t limit, std::vector<float> &src, audio_damage *damage_out,
                         std::string *error_out)
{
    constexpr sf_count_t k_piece = 4096;
    const int in_ch = dec->info.channels;
    const int rate = dec->info.samplerate;
    const uint64_t cap = source_frame_cap(dec);
    uint64_t got = 0, step = 0;
    uint64_t decoded_end = 0; // end of the last frames the reader gave; got - decoded_end is skipped
    audio_damage &damage = *damage_out;
    std::string &error = *error_out;
    while (limit == 0 || got < limit) {
        sf_count_t want = limit ? static_cast<sf_count_t>(std::min<uint64_t>(k_piece, limit - got)) : k_piece;
        if (got + static_cast<uint64_t>(want) > cap) {
            error = "more frames than the source can hold";
            break;
        }
        src.resize((got + static_cast<uint64_t>(want)) * in_ch);
        sf_count_t n = sf_readf_float(dec->file, src.data() + got * in_ch, want);
        const bool failed = n < 0 || sf_error(dec->file) != SF_ERR_NO_ERROR;
        if (failed)
            error = sf_strerror(dec->file);
        else if (n > 0)
            error.clear();
        if (n > 0) {
            if (got > decoded_end) {
                // A skip found readable frames again: it is kept.
                audio_damage_skip(&damage, decoded_end, got - decoded_end);
            } else if (failed) {
                audio_damage_note(&damage, got);
                damage.decoder_filled = true;
            }
            got += static_cast<uint64_t>(n);
            decoded_end = got;
            step = 0;
        }
        if (n == want)
            continue;
        // Short of the end the stream announced: step over the damage. Past that end, or
        // without one, there is nothing to step to.
        sf_count_t at = -1;
        while (limit && at < 0) {
            step = step ? step * 2 : static_cast<uint64_t>(rate) / 10 + 1;
            if (got + step >= limit)
                break;
            // A seek that lands in the damage fails: the next one goes further.
            at = seek_past_damage(dec, got + step);
        }
        if (at < 0 || static_cast<uint64_t>(at) <= got)
            break;
        src.resize(static_cast<uint64_t>(at) * in_ch);
        std::fill(src.begin() + static_cast<std::ptrdiff_t>(got * in_ch), src.end(), 0.0f);
        got = static_cast<uint64_t>(at);
    }
    // Skips that found nothing after them are not kept: the source ends at the damage.
    src.resize(decoded_end * in_ch);
    return decoded_end;
}

// Decodes source frames until `limit` (0: the end of the stream), passing over damage.
// Returns the frame count (skipped frames included), or AUDIO_ERROR_READ when nothing
// decoded at all.
int64_t decode_source(audio_decoder *dec, uint64_t limit, std::vector<float> &src)
{
    const int rate = dec->info.samplerate;
    audio_damage damage;
    std::string error;
    uint64_t got = 0;
    if (dec->predecoded) {
        const uint64_t ch = static_cast<uint64_t>(dec->info.channels);
        got = dec->predecoded_frames.size() / ch;
        if (limit)
            got = std::min(got, limit);
        dec->predecoded_frames.resize(got * ch);
        src = std::move(dec->predecoded_frames);
        damage = dec->predecoded_damage;
        error = dec->predecoded_error;
    } else {
        got = read_with_skips(dec, limit, src, &damage, &error);
    }
    if (got == 0 && !error.empty()) {
        dec->error = error;
        return AUDIO_ERROR_READ;
    }
    warn_damage(dec, damage);
    if (damage.cut)
        add_warning(dec, "the stream ends without its last page: it was cut short after " + seconds_text(got, rate));
    if (!error.empty()) {
        add_warning(dec, "decoding stopped after " + seconds_text(got, rate) +
                             (limit ? " of " + seconds_text(limit, rate) : std::string()) + " (" + error + ")");
    } else if (limit && got < limit) {
        add_warning(dec, "only " + seconds_text(got, rate) + " of the " + seconds_text(limit, rate) +
                             " its header announces could be decoded");
    }
    return static_cast<int64_t>(got);
}

// Source frames to 16 kHz output frames; `out` receives at most `frames` of them.
int convert_to_output(audio_decoder *dec, const std::vector<float> &src, uint64_t got, float *out, uint64_t frames,
                      uint64_t *read)
{
    int in_ch = dec->info.channels, rate = dec->info.samplerate;
    std::vector<float> mixed = convert_channels(src, in_ch, dec->out_channels, got);
    if (rate == k_rate) {
        *read = std::min<uint64_t>(frames, got);
        std::copy_n(mixed.begin(), *read * dec->out_channels, out);
        return AUDIO_SUCCESS;
    }
    size_t done = 0;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    soxr_error_t err = soxr_oneshot(rate, k_rate, dec->out_channels, mixed.data(), static_cast<size_t>(got), nullptr,
                                    out, static_cast<size_t>(frames), &done, &io, &q, nullptr);
    if (err) {
        dec->error = err;
        return AUDIO_ERROR_RESAMPLE;
    }
    *read = done;
    return AUDIO_SUCCESS;
}

int read_frames(audio_decoder *dec, float *out, uint64_t frames, uint64_t *read)
{
    *read = 0;
    uint64_t src_frames = 0;
    int ret = audio_decoder_get_length(dec, &src_frames);
    if (ret < 0)
        return ret;
    try {
        std::vector<float> src;
        int64_t got = src_frames ? decode_source(dec, src_frames, src) : 0;
        if (got < 0)
            return static_cast<int>(got);
        return convert_to_output(dec, src, static_cast<uint64_t>(got), out, frames, read);
    } catch (const std::bad_alloc &) {
        return AUDIO_ERROR_OUT_OF_MEMORY;
    }
}

int read_to_end(audio_decoder *dec, std::vector<float> *out)
{
    out->clear();
    try {
        std::vector<float> src;
        int64_t got = decode_source(dec, 0, src);
        if (got < 0)
            return static_cast<int>(got);
        add_warning(dec, "the stream does not say how long it is (its end may be cut off); decoded " +
                             seconds_text(static_cast<uint64_t>(got), dec->info.samplerate));
        uint64_t frames = audio_decoder_resampled_count(static_cast<uint64_t>(got), dec->info.samplerate);
        out->assign(frames * dec->out_channels, 0.0f);
        uint64_t read = 0;
        int ret = convert_to_output(dec, src, static_cast<uint64_t>(got), out->data(), frames, &read);
        out->resize(read * dec->out_channels);
        return ret;
    } catch (const std::bad_alloc &) {
        return AUDIO_ERROR_OUT_OF_MEMORY;
    }
}

} // namespace

int audio_decoder_read(audio_decoder *dec, float *out, uint64_t frames, uint64_t *read)
{
    library_log_capture log;
    library_log_begin(&log);
    int ret = read_frames(dec, out, frames, read);
    library_log_end(&log, &dec->library_messages);
    return ret;
}

int audio_decoder_read_to_end(audio_decoder *dec, std::vector<float> *out)
{
    library_log_capture log;
    library_log_begin(&log);
    int ret = read_to_end(dec, out);
    library_log_end(&log, &dec->library_messages);
    return ret;
}

std::string audio_result_description(int result, const audio_decoder *dec)
{
    const char *text = "unknown error";
    switch (result) {
    case AUDIO_SUCCESS: text = "no error"; break;
    case AUDIO_ERROR_OPEN: text = "invalid or unsupported audio data"; break;
    case AUDIO_ERROR_NO_LENGTH: text = "the length of the stream is unknown"; break;
    case AUDIO_ERROR_TOO_LONG: text = "the stated length exceeds what the data can hold"; break;
    case AUDIO_ERROR_READ: text = "read error"; break;
    case AUDIO_ERROR_RESAMPLE: text = "resampling failed"; break;
    case AUDIO_ERROR_OUT_OF_MEMORY: text = "out of memory"; break;
    }
    std::string s = text;
    if (dec && !dec->error.empty() && result != AUDIO_ERROR_NO_LENGTH && result != AUDIO_ERROR_TOO_LONG)
        s += ": " + dec->error;
    return s;
}
