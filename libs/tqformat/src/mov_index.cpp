// The sample index of the ISO base media demuxer: samples from the sample tables of the
// moov box and from the track runs of movie fragments, and the timing the edit list gives.
#include <algorithm>
#include <climits>

#include "mov_dec.h"
#include "tqutil/error.h"
#include "tqutil/mathematics.h"

namespace {

constexpr uint32_t kMaxSamples = 1u << 26;     // per track; far beyond any real file
constexpr uint32_t kMaxPcmPacketFrames = 4096;

// Walks a run-length table (stts or ctts) one sample at a time.
template <typename Entry>
struct RunCursor {
    const std::vector<Entry> &runs;
    size_t run = 0;
    uint32_t used = 0;
    explicit RunCursor(const std::vector<Entry> &r) : runs(r) {}
    // The entry of the current sample, or null past the end; then moves on by n samples.
    const Entry *take(uint32_t n)
    {
        while (run < runs.size() && used >= runs[run].count)
            run++, used = 0;
        if (run >= runs.size())
            return nullptr;
        const Entry *e = &runs[run];
        used += n;
        return e;
    }
};

// The duration of n samples starting at the stts cursor (a frame count for audio stored as
// frames).
int64_t take_durations(RunCursor<MovSttsEntry> &c, uint32_t n)
{
    int64_t total = 0;
    while (n) {
        while (c.run < c.runs.size() && c.used >= c.runs[c.run].count)
            c.run++, c.used = 0;
        if (c.run >= c.runs.size())
            return total + n;  // a short table: one unit per sample
        uint32_t step = std::min(n, c.runs[c.run].count - c.used);
        total += (int64_t)step * c.runs[c.run].delta;
        c.used += step;
        n -= step;
    }
    return total;
}

// frames_as_samples: audio stored frame by frame, whose index holds one entry per packet of
// frames rather than one per sample, so its sample count needs no cap (hours of audio have
// more frames than the cap allows samples).
int check_tables(TQFormatContext *s, MovTrack *trk, bool frames_as_samples)
{
    for (size_t i = 0; i < trk->stsc.size(); i++) {
        const MovStscEntry &e = trk->stsc[i];
        if (!e.first || (i && e.first <= trk->stsc[i - 1].first)) {
            tq_log(s, LOG_LEVEL_ERROR, "Track %u: invalid sample-to-chunk table\n", trk->id);
            return ERRTAG_INVALID_DATA;
        }
    }
    if (!frames_as_samples && trk->sample_count > kMaxSamples) {
        tq_log(s, LOG_LEVEL_ERROR, "Track %u: %u samples is more than this reader accepts\n", trk->id,
               trk->sample_count);
        return ERRTAG_INVALID_DATA;
    }
    return 0;
}

// Audio stored frame by frame: every chunk becomes packets of up to kMaxPcmPacketFrames
// frames, since one packet per frame would be absurdly small.
void index_pcm_chunk(MovTrack *trk, int64_t pos, uint32_t frames, RunCursor<MovSttsEntry> &durations,
                     int64_t *dts)
{
    while (frames) {
        uint32_t n = std::min(frames, kMaxPcmPacketFrames);
        int64_t dur = take_durations(durations, n);
        trk->samples.push_back({pos, n * trk->bytes_per_frame, *dts, 0, (uint32_t)dur, true});
        pos += (int64_t)n * trk->bytes_per_frame;
        *dts += dur;
        frames -= n;
    }
}

} // namespace

int mov_build_index(TQFormatContext *s, MovTrack *trk)
{
    bool frames_as_samples = trk->pcm && trk->bytes_per_frame && trk->constant_size &&
                             trk->constant_size <= trk->bytes_per_frame;
    int ret = check_tables(s, trk, frames_as_samples);
    if (ret < 0)
        return ret;
    RunCursor<MovSttsEntry> durations(trk->stts);
    RunCursor<MovCttsEntry> offsets(trk->ctts);
    size_t sync = 0;
    uint32_t sample = 0;
    int64_t dts = 0;
    size_t stsc = 0;
    if (!frames_as_samples)
        trk->samples.reserve(std::min<uint32_t>(trk->sample_count, 1u << 20));
    for (size_t chunk = 0; chunk < trk->chunk_offsets.size() && sample < trk->sample_count; chunk++) {
        while (stsc + 1 < trk->stsc.size() && trk->stsc[stsc + 1].first <= chunk + 1)
            stsc++;
        if (stsc >= trk->stsc.size())
            break;
        uint32_t in_chunk = std::min(trk->stsc[stsc].count, trk->sample_count - sample);
        int64_t pos = trk->chunk_offsets[chunk];
        if (frames_as_samples) {
            index_pcm_chunk(trk, pos, in_chunk, durations, &dts);
            sample += in_chunk;
            continue;
        }
        for (uint32_t k = 0; k < in_chunk; k++, sample++) {
            uint32_t size = trk->constant_size ? trk->constant_size : trk->sizes[sample];
            const MovSttsEntry *d = durations.take(1);
            const MovCttsEntry *o = offsets.take(1);
            bool key = !trk->has_stss || trk->pcm;
            while (trk->has_stss && sync < trk->sync.size() && trk->sync[sync] < sample + 1)
                sync++;
            if (trk->has_stss && sync < trk->sync.size() && trk->sync[sync] == sample + 1)
                key = true;
            uint32_t dur = d ? d->delta : 0;
            trk->samples.push_back({pos, size, dts, o ? o->offset : 0, dur, key});
            pos += size;
            dts += dur;
        }
    }
    trk->frag_next_dts = dts;
    // The tables are no longer needed once expanded.
    trk->stts.clear(), trk->ctts.clear(), trk->sizes.clear(), trk->sync.clear();
    trk->stts.shrink_to_fit(), trk->sizes.shrink_to_fit();
    return 0;
}

namespace {

struct TrackFragment {
    MovTrack *trk = nullptr;
    int64_t base = 0;
    uint32_t duration = 0, size = 0, flags = 0;
};

int read_tfhd(MovDemux *mov, TQIOContext *pb, TrackFragment *tf, int64_t moof_start)
{
    uint32_t flags = tqio_rb32(pb) & 0xFFFFFF;
    uint32_t id = tqio_rb32(pb);
    tf->trk = nullptr;
    for (MovTrack &t : mov->tracks)
        if (t.id == id)
            tf->trk = &t;
    if (!tf->trk)
        return 0;
    tf->base = moof_start;
    if (flags & 0x1)
        tf->base = (int64_t)tqio_rb64(pb);
    if (flags & 0x2)
        tqio_skip(pb, 4);
    tf->duration = (flags & 0x8) ? tqio_rb32(pb) : tf->trk->trex_duration;
    tf->size = (flags & 0x10) ? tqio_rb32(pb) : tf->trk->trex_size;
    tf->flags = (flags & 0x20) ? tqio_rb32(pb) : tf->trk->trex_flags;
    return 0;
}

int read_trun(TQFormatContext *s, TQIOContext *pb, const MovBox &b, TrackFragment *tf, int64_t *data_pos)
{
    int version = tqio_r8(pb);
    uint32_t flags = tqio_rb24(pb);
    uint32_t count = tqio_rb32(pb);
    MovTrack *trk = tf->trk;
    int per_sample = ((flags & 0x100) ? 4 : 0) + ((flags & 0x200) ? 4 : 0) + ((flags & 0x400) ? 4 : 0) +
                     ((flags & 0x800) ? 4 : 0);
    if ((int64_t)count * per_sample > b.end - tqio_tell(pb) || trk->samples.size() + count > kMaxSamples) {
        tq_log(s, LOG_LEVEL_ERROR, "Track run of %u samples does not fit its box\n", count);
        return ERRTAG_INVALID_DATA;
    }
    if (flags & 0x1)
        *data_pos = tf->base + (int32_t)tqio_rb32(pb);
    uint32_t first_flags = (flags & 0x4) ? tqio_rb32(pb) : tf->flags;
    int64_t pos = *data_pos;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t dur = (flags & 0x100) ? tqio_rb32(pb) : tf->duration;
        uint32_t size = (flags & 0x200) ? tqio_rb32(pb) : tf->size;
        uint32_t sflags = (flags & 0x400) ? tqio_rb32(pb) : (i == 0 ? first_flags : tf->flags);
        if (i == 0 && (flags & 0x4))
            sflags = first_flags;
        int64_t cts = 0;
        if (flags & 0x800)
            cts = version ? (int64_t)(int32_t)tqio_rb32(pb) : (int64_t)tqio_rb32(pb);
        bool key = trk->pcm || !(sflags & 0x10000);
        trk->samples.push_back({pos, size, trk->frag_next_dts, cts, dur, key});
        trk->frag_next_dts += dur;
        pos += size;
    }
    *data_pos = pos;
    return 0;
}

int read_traf(TQFormatContext *s, MovDemux *mov, const MovBox &traf, int64_t moof_start, int64_t *data_pos)
{
    TQIOContext *pb = s->pb;
    TrackFragment tf;
    bool have_tfhd = false;
    while (tqio_tell(pb) + 8 <= traf.end) {
        MovBox b;
        int ret = mov_read_box_header(pb, traf.end, &b);
        if (ret < 0)
            return ret;
        if (++mov->boxes_read > MOV_MAX_BOXES)
            return ERRTAG_INVALID_DATA;
        if (b.type == mov_tag("tfhd")) {
            read_tfhd(mov, pb, &tf, moof_start);
            have_tfhd = tf.trk != nullptr;
            if (have_tfhd && tf.base != moof_start)
                *data_pos = tf.base;
        } else if (b.type == mov_tag("tfdt") && have_tfhd) {
            int version = tqio_r8(pb);
            tqio_skip(pb, 3);
            tf.trk->frag_next_dts = version ? (int64_t)tqio_rb64(pb) : (int64_t)tqio_rb32(pb);
        } else if (b.type == mov_tag("trun") && have_tfhd) {
            if ((ret = read_trun(s, pb, b, &tf, data_pos)) < 0)
                return ret;
        }
        tqio_seek(pb, b.end, SEEK_SET);
    }
    return 0;
}

} // namespace

int mov_read_moof(TQFormatContext *s, MovDemux *mov, const MovBox &moof)
{
    TQIOContext *pb = s->pb;
    // Without an explicit base, the first track fragment's data starts at the moof box and
    // each later one where the previous one's ended.
    int64_t data_pos = moof.start;
    while (tqio_tell(pb) + 8 <= moof.end) {
        MovBox b;
        int ret = mov_read_box_header(pb, moof.end, &b);
        if (ret < 0)
            return ret;
        if (b.type == mov_tag("traf") && (ret = read_traf(s, mov, b, moof.start, &data_pos)) < 0)
            return ret;
        tqio_seek(pb, b.end, SEEK_SET);
    }
    return 0;
}

void mov_apply_edits(MovDemux *mov, MovTrack *trk, TQStream *st)
{
    int64_t empty = 0, media_time = 0, edited = 0;
    bool seen_media = false;
    for (const MovEdit &e : trk->edits) {
        int64_t d = tq_rescale(e.duration, trk->timescale, mov->movie_timescale);
        if (e.media_time < 0) {
            if (!seen_media)
                empty += d;
            continue;
        }
        if (!seen_media)
            media_time = e.media_time;
        seen_media = true;
        edited += d;
    }
    trk->time_offset = empty - media_time;
    if (st->codecpar->codec_type == TQMEDIA_TYPE_AUDIO && seen_media) {
        trk->play_start = media_time;
        int64_t end;
        trk->play_end = edited > 0 && !__builtin_add_overflow(media_time, edited, &end) ? end : -1;
    }
    int64_t end = 0;
    if (!trk->samples.empty()) {
        const MovSample &last = trk->samples.back();
        end = last.dts + last.duration;
    }
    if (seen_media && edited > 0)
        st->duration = edited;
    else if (trk->media_duration > 0)
        st->duration = trk->media_duration;
    else
        st->duration = end;
    if (trk->samples.empty()) {
        st->start_time = NO_TIMESTAMP;
        return;
    }
    // With reordered pictures the earliest presentation is among the first few samples.
    int64_t first = INT64_MAX;
    for (size_t i = 0; i < trk->samples.size() && i < 16; i++)
        first = std::min(first, trk->samples[i].dts + trk->samples[i].cts);
    st->start_time = first + trk->time_offset;
}
