// Ogg Vorbis read with the Vorbis file library itself: it passes over a damaged page and
// keeps the granule positions, so that the time lost in the damage is known and kept as
// silence. The general reader loses track of the stream's length after such a page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct vorbis_source;

// What was skipped of a damaged source.
struct audio_damage {
    uint64_t first_at = 0;       // source frame of the first damage
    uint64_t lost = 0;           // frames skipped and replaced by silence
    int stretches = 0;           // damaged stretches passed
    bool decoder_filled = false; // the library passed damage itself and filled it with silence
    bool cut = false;            // the stream ends without its last page
};

// Damage found at source frame `at`: the first one sets where the damage starts.
inline void audio_damage_note(audio_damage *d, uint64_t at)
{
    if (!d->stretches && !d->decoder_filled)
        d->first_at = at;
}

// A damaged stretch of `frames` at `at` skipped and replaced by silence.
inline void audio_damage_skip(audio_damage *d, uint64_t at, uint64_t frames)
{
    audio_damage_note(d, at);
    d->lost += frames;
    d->stretches++;
}

// Null when the source is not an Ogg Vorbis stream this library opens.
vorbis_source *vorbis_source_open_file(const char *path);
// `data` must outlive the source.
vorbis_source *vorbis_source_open_memory(const uint8_t *data, size_t size);
void vorbis_source_close(vorbis_source **v);
// Decodes up to `limit` frames (0: to the end) of `channels` interleaved into `src`; a hole
// in the stream, or a jump of the position where pages were lost, becomes silence up to the
// position of the next packet and is counted in `damage`. The frame count, or -1 with
// `error` set when the stream failed.
int64_t vorbis_source_decode(vorbis_source *v, int channels, uint64_t limit, std::vector<float> &src,
                             audio_damage *damage, std::string *error);
