/*
 * Reads Ogg Vorbis through vorbisfile, either from a path or from a memory block served by read,
 * seek and tell callbacks. Opening returns a heap handle, decoding reads on from it, and closing
 * releases it. After each decoded block the library's position is compared with the frames already
 * written; a position further ahead means lost audio, which is written as silence.
 */
#include "audio_vorbis.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include <vorbis/vorbisfile.h>

struct vorbis_source {
    OggVorbis_File file{};
    const uint8_t *data = nullptr; // of a memory source
    size_t size = 0;
    size_t pos = 0;
};

namespace {

// Follows fread: only whole items are delivered. With 10 bytes left and items of 4, it copies 8
// and returns 2.
size_t mem_read(void *ptr, size_t size, size_t count, void *user)
{
    auto *v = static_cast<vorbis_source *>(user);
    if (!size)
        return 0;
    size_t n = std::min(count, (v->size - v->pos) / size);
    memcpy(ptr, v->data + v->pos, n * size);
    v->pos += n * size;
    return n;
}

int mem_seek(void *user, ogg_int64_t offset, int whence)
{
    auto *v = static_cast<vorbis_source *>(user);
    ogg_int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<ogg_int64_t>(v->pos)
                                                                     : static_cast<ogg_int64_t>(v->size);
    ogg_int64_t to = base + offset;
    // The end itself is a valid target. A refused seek leaves `pos` as it was.
    if (to < 0 || to > static_cast<ogg_int64_t>(v->size))
        return -1;
    v->pos = static_cast<size_t>(to);
    return 0;
}

long mem_tell(void *user) { return static_cast<long>(static_cast<vorbis_source *>(user)->pos); }

// There is no close callback, since the memory stays the caller's.
const ov_callbacks k_memory_callbacks = {mem_read, mem_seek, nullptr, mem_tell};

} // namespace

vorbis_source *vorbis_source_open_file(const char *path)
{
    auto *v = new (std::nothrow) vorbis_source;
    if (v && ov_fopen(path, &v->file) != 0) {
        delete v;
        return nullptr;
    }
    return v;
}

vorbis_source *vorbis_source_open_memory(const uint8_t *data, size_t size)
{
    auto *v = new (std::nothrow) vorbis_source;
    if (!v)
        return nullptr;
    v->data = data;
    v->size = size;
    // Opening already reads through the callbacks, so `data` and `size` must be set before. The
    // library keeps `v` as its user pointer, so the struct must not move.
    if (ov_open_callbacks(v, &v->file, nullptr, 0, k_memory_callbacks) != 0) {
        delete v;
        return nullptr;
    }
    return v;
}

void vorbis_source_close(vorbis_source **v)
{
    if (!*v)
        return;
    ov_clear(&(*v)->file);
    delete *v;
    *v = nullptr;
}

int64_t vorbis_source_decode(vorbis_source *v, int channels, uint64_t limit, std::vector<float> &src,
                             audio_damage *damage, std::string *error)
{
    // Counts from zero while the library's position counts from the start of the stream, so the
    // source should be freshly opened.
    uint64_t got = 0;
    bool hole = false;
    int holes_in_a_row = 0;
    while (limit == 0 || got < limit) {
        float **pcm = nullptr;
        int section = 0;
        long n = ov_read_float(&v->file, &pcm, 4096, &section);
        if (n == OV_HOLE) {
            // A page that did not check out: the library goes on at the next one.
            hole = true;
            // Only holes without a decoded block between them add up; any block resets the count.
            if (++holes_in_a_row > 1000)
                break;
            continue;
        }
        if (n < 0) {
            *error = "the Vorbis stream is damaged beyond reading";
            break;
        }
        if (n == 0)
            break;
        holes_in_a_row = 0;
        ogg_int64_t end = ov_pcm_tell(&v->file);
        // A block of 1024 frames ending at 9216 starts at 8192; with `got` at 4096, 4096 silent
        // frames go in first. A position smaller than the block is not used, and the block simply
        // follows on.
        uint64_t start = end >= n ? static_cast<uint64_t>(end - n) : got;
        if (limit)
            start = std::min(start, limit);
        // A page lost without a word still shows as a jump of the position.
        if (start > got && (hole || got > 0)) {
            audio_damage_skip(damage, got, start - got);
            src.resize(start * static_cast<uint64_t>(channels), 0.0f);
            got = start;
        }
        hole = false;
        uint64_t take = static_cast<uint64_t>(n);
        if (limit)
            take = std::min<uint64_t>(take, limit - got);
        // `pcm` points to the library's own buffers, one per channel, so the samples are
        // interleaved into `src` before the next read.
        src.resize((got + take) * static_cast<uint64_t>(channels));
        for (uint64_t i = 0; i < take; i++)
            for (int c = 0; c < channels; c++)
                src[(got + i) * static_cast<uint64_t>(channels) + static_cast<uint64_t>(c)] = pcm[c][i];
        got += take;
    }
    // Frames decoded before a failure are still returned, with `error` set beside them.
    if (got == 0 && !error->empty())
        return -1;
    return static_cast<int64_t>(got);
}
