/*
 * Turns the GPS samples of a camera's metadata track into averaged GPX track points. For each
 * payload, extract_gps_track binds a GPMF cursor, checks the structure and hands it to
 * extract_payload, which chooses between the GPS5/GPRI and GPS9 streams by fix and precision.
 * Samples are spread evenly over the payload's time span and folded into one Averaging state that
 * lives across payloads. The searches within a payload share the cursor and continue from where
 * the last match left it, so their order matters, and the cursor is reset afterwards.
 */
#include "gps_extract.h"

#include "gpmf_scaled.h"
#include "gpx_writer.h"
#include "fatal_exit.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

// The old mean is weighted by count, so 10 over 3 values and a new 14 give (10 * 3 + 14) / 4 = 11.
// With count 0 a finite old mean drops out and the result is the value itself.
double update_average(double *average, double count, double value)
{
    *average = std::fma(*average, count, value) / (count + 1);
    return *average;
}

namespace {

constexpr uint32_t KEY_GPSF = gpmf_fourcc("GPSF");
constexpr uint32_t KEY_GPSP = gpmf_fourcc("GPSP");
constexpr uint32_t KEY_GPS5 = gpmf_fourcc("GPS5");
constexpr uint32_t KEY_GPRI = gpmf_fourcc("GPRI");
constexpr uint32_t KEY_GPS9 = gpmf_fourcc("GPS9");
constexpr uint32_t PRECISION_LIMIT = 500;  // dilution of precision x 100
constexpr double POINT_INTERVAL = 1.0 / 3.0;

// Every sample of the entry at the cursor as `type`, in a zeroed buffer; null when the
// entry is empty, the buffer cannot be had or the conversion is refused.
void *scaled_samples(GpmfCursor *c, uint32_t type, uint32_t elements, uint32_t *count)
{
    *count = 0;
    uint32_t repeat = GPMF_Repeat(c);
    size_t size = size_t(repeat) * elements * GPMF_SizeofType(type);
    if (size == 0)
        return nullptr;
    void *samples = calloc(size, 1);
    if (!samples || GPMF_ScaledData(c, samples, uint32_t(size), 0, repeat, type) != GPMF_STATUS_OK) {
        free(samples);
        return nullptr;
    }
    *count = repeat;
    return samples;
}

bool first_value(GpmfCursor *c, uint32_t key, int32_t *value)
{
    if (GPMF_FindNext(c, key, GPMF_STEP_INTO_NESTS) != GPMF_STATUS_OK)
        return false;
    uint32_t count;
    auto *values = static_cast<int32_t *>(scaled_samples(c, 'l', GPMF_ElementsInStruct(c), &count));
    // A non-null result holds at least one element, since a zero size returns null, so reading
    // values[0] is in bounds.
    if (!values)
        return false;
    *value = values[0];
    free(values);
    return true;
}

// Running means since the last written point. count is the number of samples already folded in, so
// 0 makes the next sample start afresh.
struct Averaging {
    double latitude = 0, longitude = 0, altitude = 0;
    double count = 0;
    double last_point_time = 0;
};

void add_sample(Averaging *a, const double *sample, double time, FILE *gpx)
{
    update_average(&a->latitude, a->count, sample[0]);
    update_average(&a->longitude, a->count, sample[1]);
    update_average(&a->altitude, a->count, sample[2]);
    // The sample that completes the interval belongs to the point being written. With samples 0.1
    // s apart after a point, the ones at 0.1, 0.2 and 0.3 only accumulate and the one at 0.4
    // writes the mean of four.
    if (time - a->last_point_time >= POINT_INTERVAL) {
        write_gpx_track_point(gpx, a->latitude, a->longitude, a->altitude, time);
        *a = Averaging{};
        // Set after the reset, which also cleared the time.
        a->last_point_time = time;
    } else {
        a->count += 1;
    }
}

void add_samples(Averaging *a, const double *samples, uint32_t n, uint32_t elements, bool gps9, double start,
                 double end, FILE *gpx)
{
    for (uint32_t j = 0; j < n; j++) {
        const double *sample = samples + size_t(j) * elements;
        if (gps9 && sample[8] == 1.0)
            continue;  // left out entirely, but still counted in the sample times
        // Sample j starts at its fraction of the span: with n = 18 over 10 to 11 s, sample 9 gets
        // 10.5. The end itself is not reached.
        double t = std::fma(double(j) / n, end - start, start);
        add_sample(a, sample, t, gpx);
    }
}

// True when a GPS stream was found in the payload.
bool extract_payload(GpmfCursor *c, Averaging *a, double start, double end, FILE *gpx)
{
    int32_t fix = get_GPS_Fix(c);
    uint32_t precision = get_GPS_Precision(c);
    uint32_t n = 0;
    double *samples = nullptr;
    // A missing GPSP reads as the largest value and so selects GPS9, while a missing GPSF reads as
    // -1 and does not.
    bool gps9 = !(fix != 0 && precision <= PRECISION_LIMIT);
    if (!gps9)
        samples = get_gps_Locations(c, &n);
    else if (GPMF_FindNext(c, KEY_GPS9, GPMF_STEP_INTO_NESTS) == GPMF_STATUS_OK)
        samples = get_gps9_Locations(c, &n);
    if (samples)
        add_samples(a, samples, n, gps9 ? 9 : 5, gps9, start, end, gpx);
    free(samples);
    GPMF_ResetState(c);
    return samples != nullptr;
}

// Bytes after the last device that are not zero padding: a device whose header was damaged
// ends the chain there, and everything after it is lost.
bool has_data_after(const GpmfCursor *c, const uint8_t *payload, uint32_t size)
{
    for (size_t i = size_t(c->buffer_words) * 4; i < size; i++)
        if (payload[i] != 0)
            return true;
    return false;
}

void warn_payload(const char *name, uint32_t index, const char *what)
{
    fprintf(stderr, "Warning: '%s': payload %u %s.\n", name, index + 1, what);
}

} // namespace

int32_t get_GPS_Fix(GpmfCursor *c)
{
    int32_t fix;
    return first_value(c, KEY_GPSF, &fix) ? fix : -1;
}

uint32_t get_GPS_Precision(GpmfCursor *c)
{
    int32_t precision;
    return first_value(c, KEY_GPSP, &precision) ? uint32_t(precision) : UINT32_MAX;
}

double *get_gps_Locations(GpmfCursor *c, uint32_t *count)
{
    *count = 0;
    if (GPMF_FindNext(c, KEY_GPS5, GPMF_STEP_INTO_NESTS) != GPMF_STATUS_OK &&
        GPMF_FindNext(c, KEY_GPRI, GPMF_STEP_INTO_NESTS) != GPMF_STATUS_OK)
        return nullptr;
    // add_samples steps by a fixed five doubles, so another record width would misplace its reads.
    if (GPMF_ElementsInStruct(c) != 5)
        exit_with_error("Unexpected GPS5 or GPRI record element count found");
    return static_cast<double *>(scaled_samples(c, 'd', 5, count));
}

double *get_gps9_Locations(GpmfCursor *c, uint32_t *count)
{
    *count = 0;
    if (GPMF_ElementsInStruct(c) != 9)
        exit_with_error("Unexpected GPS9 record element count found");
    return static_cast<double *>(scaled_samples(c, 'd', 9, count));
}

void extract_gps_track(Mp4MetadataTrack *source, uint8_t **payload, FILE *gpx, const char *name)
{
    Averaging averaging;
    // Zeroed because GPMF_Free is called on it before the first GPMF_Init.
    GpmfCursor cursor{};
    uint32_t payloads = GetNumberPayloads(source);
    bool any_gps = false;
    for (uint32_t i = 0; i < payloads; i++) {
        uint32_t size = GetPayloadSize(source, i);
        *payload = GetPayload(source, *payload, i);
        // GetPayload has freed the buffer and returned null here; the next round allocates a new
        // one.
        if (!*payload) {
            warn_payload(name, i, "could not be read (cut short or outside the file), skipped");
            continue;
        }
        double start, end;
        if (GetPayloadTime(source, i, &start, &end) != 0) {
            warn_payload(name, i, "has no usable time, skipped");
            continue;
        }
        // Release any codebook of the previous payload before binding again.
        GPMF_Free(&cursor);
        if (GPMF_Init(&cursor, *payload, size) != GPMF_STATUS_OK) {
            warn_payload(name, i, "did not parse as GPMF, skipped");
            continue;
        }
        // What parses is still used; the rest is reported as lost.
        if (GPMF_Validate(&cursor, 1) == GPMF_STATUS_BAD_STRUCTURE || has_data_after(&cursor, *payload, size))
            warn_payload(name, i, "is damaged; samples after the damage are skipped");
        GPMF_ResetState(&cursor);
        // extract_payload stands first so that || cannot skip it once any_gps is true.
        any_gps = extract_payload(&cursor, &averaging, start, end, gpx) || any_gps;
    }
    if (!any_gps)
        fprintf(stderr, "Warning: '%s': no usable GPS samples (no GPS stream, or no fix).\n", name);
    GPMF_Free(&cursor);
    CloseSource(source);
}
