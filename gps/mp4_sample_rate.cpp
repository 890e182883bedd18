// Measurement of a telemetry stream's sample rate over all payloads of a track.
#include "gpmf_parser.h"
#include "mp4_reader.h"

#include <cstring>

namespace {

constexpr uint32_t KEY_TSMP = gpmf_fourcc("TSMP");
constexpr uint32_t KEY_STMP = gpmf_fourcc("STMP");
constexpr uint32_t KEY_TIMO = gpmf_fourcc("TIMO");

// The working payload and a cursor bound to it.
struct LoadedPayload {
    // One instance is reused for all loads, and the destructor frees what it holds. Pass it by
    // pointer: a copy would free the same buffer twice.
    Mp4MetadataTrack *track;
    uint8_t *buffer = nullptr;
    GpmfCursor cursor{};

    ~LoadedPayload()
    {
        GPMF_Free(&cursor);
        FreePayload(buffer);
    }
    bool load(uint32_t index)
    {
        // The cursor is freed first because GetPayload may resize or free the buffer it is bound
        // to.
        GPMF_Free(&cursor);
        // On failure GetPayload has already freed the old buffer; storing its null keeps the
        // destructor from freeing it again.
        buffer = GetPayload(track, buffer, index);
        if (!buffer)
            return false;
        return GPMF_Init(&cursor, buffer, GetPayloadSize(track, index)) == GPMF_STATUS_OK;
    }
    // Positions the cursor at the stream's key from the start of the payload.
    bool find(uint32_t key)
    {
        GPMF_ResetState(&cursor);
        return GPMF_FindNext(&cursor, key, GPMF_STEP_INTO_NESTS) == GPMF_STATUS_OK;
    }
};

// Value of `key` searched back from the cursor in its level; false when absent or short.
bool value_before(const GpmfCursor *at, uint32_t key, uint32_t bytes, uint8_t *out)
{
    // Searching with a copy leaves the caller's cursor on its stream, so further keys can be
    // looked up from the same place.
    GpmfCursor probe = *at;
    if (GPMF_FindPrev(&probe, key, 0) != GPMF_STATUS_OK || GPMF_RawDataSize(&probe) < bytes)
        return false;
    memcpy(out, GPMF_RawData(&probe), bytes);
    return true;
}

bool tsmp_before(const GpmfCursor *at, uint32_t *value)
{
    uint8_t b[4];
    if (!value_before(at, KEY_TSMP, 4, b))
        return false;
    *value = gpmf_load_be32(b);
    return true;
}

// Zero stands for a missing or short stamp, and a caller cannot tell it from a stored zero.
uint64_t stmp_before(const GpmfCursor *at)
{
    uint8_t b[8];
    return value_before(at, KEY_STMP, 8, b) ? gpmf_load_be64(b) : 0;
}

// Scans the stamps of the whole payload, not just the measured stream's. The cursor comes by
// value, so the reset does not move the caller's.
uint64_t smallest_stmp(GpmfCursor c)
{
    GPMF_ResetState(&c);
    uint64_t smallest = 0;
    bool any = false;
    while (GPMF_FindNext(&c, KEY_STMP, GPMF_STEP_INTO_NESTS) == GPMF_STATUS_OK) {
        if (GPMF_RawDataSize(&c) < 8)
            continue;
        uint64_t v = gpmf_load_be64(GPMF_RawData(&c));
        if (!any || v < smallest)
            smallest = v;
        any = true;
    }
    return smallest;
}

struct StreamSpan {
    uint32_t first = 0, last = 0;  // payload indexes
    double first_samples = 0, last_samples = 0;
    double before = 0, total = 0;
    uint64_t first_stamp = 0, last_stamp = 0, smallest_stamp = 0;
};

bool find_first_payload(LoadedPayload *p, uint32_t key, StreamSpan *s)
{
    uint32_t count = GetNumberPayloads(p->track);
    for (uint32_t i = 0; i < count; i++) {
        if (!p->load(i))
            return false;
        if (!p->find(key))
            continue;
        s->first = i;
        s->first_samples = GPMF_PayloadSampleCount(&p->cursor);
        uint32_t tsmp;
        // TSMP is taken as a running total that includes this payload: 38 with 18 samples here
        // leaves 20 before it.
        if (tsmp_before(&p->cursor, &tsmp))
            s->before = double(tsmp) - s->first_samples;
        s->first_stamp = stmp_before(&p->cursor);
        if (s->first_stamp)
            s->smallest_stamp = smallest_stmp(p->cursor);
        return true;
    }
    return false;
}

bool find_last_payload(LoadedPayload *p, uint32_t key, StreamSpan *s)
{
    // Visits count - 1 down to first inclusive, without trouble when first is 0. A stream found in
    // one payload gets last equal to first.
    for (uint32_t i = GetNumberPayloads(p->track); i-- > s->first;) {
        if (!p->load(i))
            return false;
        if (!p->find(key))
            continue;
        s->last = i;
        s->last_samples = GPMF_PayloadSampleCount(&p->cursor);
        // Must be read before the summing loop below, which rebinds the cursor to other payloads.
        s->last_stamp = stmp_before(&p->cursor);
        uint32_t tsmp;
        if (tsmp_before(&p->cursor, &tsmp)) {
            s->total = tsmp;
            return true;
        }
        double sum = 0;
        for (uint32_t k = s->first; k <= s->last; k++)
            if (p->load(k) && p->find(key))
                sum += GPMF_PayloadSampleCount(&p->cursor);
        s->total = sum;
        return true;
    }
    return false;
}

// Least-squares line through (payload end time, cumulative sample count).
bool fit_rate(LoadedPayload *p, uint32_t key, const StreamSpan &s, double *rate, double *offset)
{
    // Times are taken relative to the first one: absolute seconds since 1970 would cancel
    // out every digit of the sums of squares.
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0, cumulative = 0, origin = 0;
    for (uint32_t k = s.first; k <= s.last; k++) {
        if (!p->load(k))
            return false;
        if (!p->find(key))
            continue;
        // Counted before the time check, so a payload without a usable time still raises the later
        // points.
        cumulative += GPMF_PayloadSampleCount(&p->cursor);
        double start, end;
        if (GetPayloadTime(p->track, k, &start, &end) != 0)
            continue;
        if (n == 0)
            origin = end;
        end -= origin;
        n++;
        sx += end;
        sy += cumulative;
        sxx += end * end;
        sxy += end * cumulative;
    }
    if (n < 2)
        return false;
    // End times 1, 2, 3 with totals 18, 36, 54 become 0, 1, 2 after the shift: the denominator is
    // 5 - 3 = 2, the rate (144 - 108) / 2 = 18. It is zero when all times are equal.
    double mx = sx / n, my = sy / n, denominator = sxx - n * mx * mx;
    if (denominator == 0)
        return false;
    *rate = (sxy - n * mx * my) / denominator;
    *offset = my - *rate * (mx + origin);
    return true;
}

} // namespace

// Derives a rough rate from the track duration, then prefers one from the stamps if it agrees
// within about ten percent. Otherwise it uses the fit or the rough rate, as flags say.
double GetGPMFSampleRate(Mp4MetadataTrack *track, uint32_t fourcc, uint32_t flags, double *in_time,
                         double *out_time)
{
    if (!track || GetNumberPayloads(track) == 0)
        return 0;
    LoadedPayload p{track};
    StreamSpan s;
    // The order matters: the backward search stops at the first index found here.
    if (!find_first_payload(&p, fourcc, &s) || !find_last_payload(&p, fourcc, &s))
        return 0;

    double payloads = double(s.last - s.first + 1);
    // The stream's share of the duration: 8 of 10 payloads in a 10 s track give 8 s.
    double span = track->metadata_duration * payloads / GetNumberPayloads(track);
    double samples = s.total - s.before;
    double rough = samples > 0 ? samples / span : s.first_samples / span;
    double rate = 0, offset = 0;
    bool measured = false;
    if (s.first_stamp && s.last_stamp) {
        // The last payload's samples are left out, as its stamp is treated as marking their start.
        double e = samples - s.last_samples;
        // The stamp unit is found by trial. With 126 samples over 7000000 ticks and a rough rate
        // of 18, 1e9 gives 18000, and 1e6 gives the matching 18.
        for (double unit = 1e9; unit >= 1; unit /= 10) {
            double f = e / ((double(s.last_stamp) - double(s.first_stamp)) / unit);
            if (0.9 * f < rough && rough < 1.1 * f) {
                rate = f;
                offset = (double(s.smallest_stamp) - double(s.first_stamp)) / unit * rate;
                measured = true;
                break;
            }
        }
    }
    if (!measured) {
        if (flags & 1) {
            if (!fit_rate(&p, fourcc, s, &rate, &offset))
                return 0;
        } else {
            double start, end;
            rate = rough;
            // Chosen so that -offset / rate below gives back the start time of the first payload.
            offset = GetPayloadTime(track, s.first, &start, &end) == 0 ? -(start * rate) : 0;
        }
    }
    // Both outputs are written together or left untouched.
    if (in_time && out_time && rate != 0) {
        float timo = 0;
        if (p.load(s.last) && p.find(fourcc)) {
            uint8_t b[4];
            if (value_before(&p.cursor, KEY_TIMO, 4, b)) {
                uint32_t bits = gpmf_load_be32(b);
                // Copies the bit pattern, since a cast would convert the integer's value instead.
                memcpy(&timo, &bits, 4);
            }
        }
        *in_time = -offset / rate - timo;
        *out_time = samples / rate + *in_time;
    }
    return rate;
}
