// timestrip0r: slit scan. Every new frame pushes a narrow strip of the input into a ring of
// lines that spans the frame; the ring is shown flat (Scan) or as a tunnel (Stargate).
#include "../common/f0r_bands.h"
#include "../common/f0r_entry.h"
#include "../common/f0r_instance.h"

#include <stdlib.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

enum { PARAM_MODE, PARAM_POSITION, PARAM_VERTICAL, PARAM_WIDTH, PARAM_REVERSE, PARAM_DEPTH, PARAM_FADE, PARAM_COUNT };

constexpr kxf0r::ParamSpec kParams[PARAM_COUNT] = {
    {"Mode", F0R_PARAM_DOUBLE,
     "Composition: < 0.5 Scan (flat slit image), >= 0.5 Stargate (slits projected onto walls receding to a "
     "vanishing point)",
     0.0},
    {"Position", F0R_PARAM_DOUBLE, "Position of the slit across the input frame", 0.5},
    {"Vertical", F0R_PARAM_BOOL,
     "Sample a vertical slit (a column) instead of a horizontal one (a row); changing it restarts the image", 1.0},
    {"Width", F0R_PARAM_DOUBLE, "Slit width, from 1 to 64 pixels: how far the image advances on every frame", 0.0},
    {"Reverse", F0R_PARAM_BOOL,
     "Scan: new slits enter at the left (top) edge instead of the right (bottom) one. Stargate: slits flow inwards",
     0.0},
    {"Depth", F0R_PARAM_DOUBLE, "Stargate: how far the tunnel reaches; larger values shrink the dark hole in the middle",
     0.25},
    {"Fade", F0R_PARAM_DOUBLE, "Stargate: darken the walls with distance, as in a long exposure", 1.0},
};

constexpr f0r_plugin_info_t kInfo = {
    "timestrip0r", "tarvek-52", F0R_PLUGIN_TYPE_FILTER, F0R_COLOR_MODEL_RGBA8888, FREI0R_MAJOR_VERSION, 1, 0,
    PARAM_COUNT,
    "Slit scan: lays the slits of consecutive frames side by side, flat (Scan) or as a tunnel of light (Stargate)",
};

constexpr uint32_t kMaxStrips = 64;
// Output columns handled together when lines are stored across the frame: each row of the
// block is one cache line, and the block's few sources stream through the cache together.
constexpr uint64_t kColumnBlock = 16;
// Rows of such a block drawn at a time: 16 × 256 pixels (16 KB) stay in the first-level cache.
constexpr uint64_t kTileRows = 256;

// The tunnel wall seen at one across position, for the current frame.
struct WallColumn {
    const uint32_t *line;    // slot of the ring shown there; null inside the hole
    const uint8_t *shade;    // 256 shaded values of a byte
    const uint32_t *offsets; // position on the line for each pixel along the wall
};

// A line is a row (horizontal strips) or a column (vertical strips); slot s of the ring holds
// one line contiguously at ring + s × length, a column stored top to bottom.
struct TimeStrip {
    uint32_t width;
    uint32_t height;
    double params[PARAM_COUNT];
    uint32_t *ring;
    uint32_t slots;  // N
    uint32_t length; // L
    uint32_t head;   // slot of the newest line
    uint32_t vertical;
    bool started;
    double last_time;
    // Work tables, allocated at construction. Scan uses `lines`; Stargate draws from the
    // wall tables when all of them could be had, else pixel by pixel.
    const uint32_t **lines; // Scan: slot shown at each output column
    WallColumn *walls;      // one per across position
    uint8_t *shades;        // 256 entries for each of the N / 2 distinct distances from the middle
    uint32_t *offsets;      // L entries for each of them
    // The settings the shade and offset tables were made for; NaN when none were made.
    double shades_made_for[3]; // depth, fade, N
    double offsets_made_for[3]; // depth, N, L
    kxf0r::BandPool bands;      // threads the tunnel is drawn on
};

uint32_t *slot_of(const TimeStrip *ts, uint64_t slot)
{
    return ts->ring + slot * ts->length;
}

// (head − back) mod N for 0 ≤ back < N, without leaving unsigned range.
uint64_t slot_back(const TimeStrip *ts, uint64_t back)
{
    return (uint64_t(ts->head) + ts->slots - back) % ts->slots;
}

void load_line(TimeStrip *ts, const uint32_t *in, uint64_t line, uint64_t slot)
{
    uint32_t *dst = slot_of(ts, slot);
    if (!ts->vertical) {
        memcpy(dst, in + line * ts->width, size_t(ts->length) * sizeof(uint32_t));
        return;
    }
    for (uint64_t r = 0; r < ts->length; r++)
        dst[r] = in[r * ts->width + line];
}

void restart_ring(TimeStrip *ts, const uint32_t *in, bool vertical, bool rev)
{
    ts->vertical = vertical;
    ts->slots = vertical ? ts->width : ts->height;
    ts->length = vertical ? ts->height : ts->width;
    ts->head = ts->slots - 1;
    for (uint64_t i = 0; i < ts->slots; i++)
        load_line(ts, in, rev ? ts->slots - 1 - i : i, i);
    ts->started = true;
}

void push_strips(TimeStrip *ts, const uint32_t *in, bool rev)
{
    const uint32_t n_wanted = uint32_t(floor(ts->params[PARAM_WIDTH] * (kMaxStrips - 1) + 0.5)) + 1;
    const uint32_t n = n_wanted < ts->slots ? n_wanted : ts->slots;
    const double centred = floor(ts->params[PARAM_POSITION] * ts->slots - n / 2.0 + 0.5);
    const double start = fmax(fmin(centred, double(ts->slots - n)), 0.0);
    const uint64_t first = uint64_t(start);
    for (uint64_t j = 0; j < n; j++) {
        ts->head = uint32_t((uint64_t(ts->head) + 1) % ts->slots);
        load_line(ts, in, first + (rev ? n - 1 - j : j), ts->head);
    }
}

// Copies 4 pixels from each of 4 columns into 4 rows of 4 pixels.
void transpose_4x4(const uint32_t *const *cols, uint64_t y, uint32_t *out, uint64_t stride)
{
#if defined(__SSE2__)
    const __m128i c0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(cols[0] + y));
    const __m128i c1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(cols[1] + y));
    const __m128i c2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(cols[2] + y));
    const __m128i c3 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(cols[3] + y));
    const __m128i t0 = _mm_unpacklo_epi32(c0, c1), t1 = _mm_unpackhi_epi32(c0, c1);
    const __m128i t2 = _mm_unpacklo_epi32(c2, c3), t3 = _mm_unpackhi_epi32(c2, c3);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_unpacklo_epi64(t0, t2));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + stride), _mm_unpackhi_epi64(t0, t2));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 2 * stride), _mm_unpacklo_epi64(t1, t3));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 3 * stride), _mm_unpackhi_epi64(t1, t3));
#else
    for (uint64_t r = 0; r < 4; r++)
        for (uint64_t c = 0; c < 4; c++)
            out[r * stride + c] = cols[c][y + r];
#endif
}

// Copies cols[x − x0][y − y0] to output pixel (x, y) for x0 ≤ x < x1 and y0 ≤ y < y1 (at
// most kColumnBlock columns stored top to bottom become part of every row), 4 × 4 pixels at a
// time.
void store_columns(const TimeStrip *ts, const uint32_t *const *cols, uint64_t x0, uint64_t x1, uint64_t y0,
                   uint64_t y1, uint32_t *out)
{
    const uint64_t w = ts->width;
    const uint64_t full_x = x0 + (x1 - x0) / 4 * 4, full_y = y0 + (y1 - y0) / 4 * 4;
    for (uint64_t y = y0; y < full_y; y += 4)
        for (uint64_t x = x0; x < full_x; x += 4)
            transpose_4x4(cols + (x - x0), y - y0, out + y * w + x, w);
    for (uint64_t y = y0; y < y1; y++)
        for (uint64_t x = y < full_y ? full_x : x0; x < x1; x++)
            out[y * w + x] = cols[x - x0][y - y0];
}

uint64_t block_end(uint64_t x0, uint64_t w)
{
    return x0 + kColumnBlock < w ? x0 + kColumnBlock : w;
}

void store_line(const TimeStrip *ts, const uint32_t *src, uint32_t *out, uint64_t line)
{
    if (!ts->vertical) {
        memcpy(out + line * ts->width, src, size_t(ts->length) * sizeof(uint32_t));
        return;
    }
    for (uint64_t r = 0; r < ts->length; r++)
        out[r * ts->width + line] = src[r];
}

// What the bands of one update share.
struct RenderBand {
    const TimeStrip *ts;
    uint32_t *out;
};

// Blocks [begin, end) of kColumnBlock columns of the flat image, from the line table.
void scan_column_blocks(const void *context, uint64_t begin, uint64_t end)
{
    const RenderBand &b = *static_cast<const RenderBand *>(context);
    const uint64_t w = b.ts->width;
    for (uint64_t x0 = begin * kColumnBlock; x0 < end * kColumnBlock && x0 < w; x0 += kColumnBlock)
        store_columns(b.ts, b.ts->lines + x0, x0, block_end(x0, w), 0, b.ts->height, b.out);
}

// Columns go out a block of rows at a time through the line table when there is one, the
// blocks on the instance's threads.
void render_scan(TimeStrip *ts, uint32_t *out, bool rev)
{
    const bool by_rows = ts->vertical && ts->lines;
    for (uint64_t k = 0; k < ts->slots; k++) {
        const uint64_t line = rev ? k : ts->slots - 1 - k;
        const uint32_t *src = slot_of(ts, slot_back(ts, k));
        if (by_rows)
            ts->lines[line] = src;
        else
            store_line(ts, src, out, line);
    }
    if (by_rows) {
        const RenderBand band{ts, out};
        kxf0r::band_pool_run(&ts->bands, (ts->width + kColumnBlock - 1) / kColumnBlock, &band, scan_column_blocks);
    }
}

// Where a tunnel pixel takes its colour from, and how dark it is.
struct WallPoint {
    bool hole;
    uint64_t slot;
    double z;     // 1 at the frame's edge, up to depth near the hole
    double shade; // 1 = full brightness
};

WallPoint wall_point(const TimeStrip *ts, double across, double depth, bool rev)
{
    // Real halves: with an odd size an integer half would let |across| exceed it, pushing
    // z below 1, the shade above 1 and the age past the ring.
    const double half = ts->slots / 2.0;
    WallPoint p{};
    if (depth * fabs(across) <= half) {
        p.hole = true;
        return p;
    }
    p.z = half / fabs(across);
    double a = (depth - p.z) / (depth - 1.0);
    if (rev)
        a = 1.0 - a;
    const double age = kxf0r::clamp_range(floor((ts->slots - 1.0) * a + 0.5), 0.0, ts->slots - 1.0);
    p.slot = slot_back(ts, uint64_t(age));
    p.shade = 1.0 - ts->params[PARAM_FADE] * (p.z - 1.0) / (depth - 1.0);
    return p;
}

// Position along a wall, mirrored so that the wall repeats as a mirror image.
uint64_t wall_offset(const TimeStrip *ts, double along, double z)
{
    const int64_t len = ts->length;
    const int64_t pos = int64_t(ts->length / 2.0 + along * z);
    int64_t m = pos % (2 * len);
    if (m < 0)
        m += 2 * len;
    if (m >= len)
        m = 2 * len - 1 - m;
    return uint64_t(m);
}

// Coordinate of position i across a side of `size` pixels, measured from the middle.
double centred(uint64_t i, uint32_t size)
{
    return i + 0.5 - size / 2.0;
}

// Across positions i and N − 1 − i lie equally far from the middle: same hole, distance, shade
// and offsets, so their tables are shared.
uint64_t distance_index(const TimeStrip *ts, uint64_t i)
{
    return i < ts->slots - 1 - i ? i : ts->slots - 1 - i;
}

uint64_t distance_count(uint64_t slots)
{
    return (slots + 1) / 2;
}

// Shade and offset tables depend on the settings only, not on the frame: they are remade when
// depth, fade or the ring's shape change.
void prepare_tables(TimeStrip *ts, double depth)
{
    const double fade = ts->params[PARAM_FADE];
    const bool new_shades = !(ts->shades_made_for[0] == depth && ts->shades_made_for[1] == fade &&
                              ts->shades_made_for[2] == ts->slots);
    const bool new_offsets = !(ts->offsets_made_for[0] == depth && ts->offsets_made_for[1] == ts->slots &&
                               ts->offsets_made_for[2] == ts->length);
    if (!new_shades && !new_offsets)
        return;
    const uint32_t along_size = ts->vertical ? ts->height : ts->width;
    for (uint64_t d = 0; d < distance_count(ts->slots); d++) {
        const WallPoint p = wall_point(ts, centred(d, ts->slots), depth, false);
        if (p.hole)
            continue;
        if (new_shades)
            for (int c = 0; c < 256; c++)
                ts->shades[d * 256 + c] = kxf0r::round_to_byte(p.shade * c);
        if (new_offsets)
            for (uint64_t j = 0; j < ts->length; j++)
                ts->offsets[d * ts->length + j] = uint32_t(wall_offset(ts, centred(j, along_size), p.z));
    }
    ts->shades_made_for[0] = depth;
    ts->shades_made_for[1] = fade;
    ts->shades_made_for[2] = ts->slots;
    ts->offsets_made_for[0] = depth;
    ts->offsets_made_for[1] = ts->slots;
    ts->offsets_made_for[2] = ts->length;
}

// The slot seen at each across position follows the head, so it is found again every frame.
void prepare_walls(TimeStrip *ts, double depth, bool rev)
{
    prepare_tables(ts, depth);
    for (uint64_t i = 0; i < ts->slots; i++) {
        const WallPoint p = wall_point(ts, centred(i, ts->slots), depth, rev);
        const uint64_t d = distance_index(ts, i);
        ts->walls[i] = WallColumn{p.hole ? nullptr : slot_of(ts, p.slot), ts->shades + d * 256,
                                  ts->offsets + d * ts->length};
    }
}

uint32_t shade_pixel(const uint8_t *shade, uint32_t src)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return (src & 0xFF000000u) | uint32_t(shade[src >> 16 & 0xFF]) << 16 | uint32_t(shade[src >> 8 & 0xFF]) << 8 |
           shade[src & 0xFF];
#else
    uint8_t b[4];
    memcpy(b, &src, 4);
    b[0] = shade[b[0]];
    b[1] = shade[b[1]];
    b[2] = shade[b[2]];
    memcpy(&src, b, 4);
    return src;
#endif
}

uint32_t hole_pixel()
{
    const uint8_t b[4] = {0, 0, 0, 255};
    uint32_t px;
    memcpy(&px, b, 4);
    return px;
}

// Pixels j0 ≤ j < j1 of one wall line, into dst[0, j1 − j0).
void render_wall_span(const WallColumn &wall, uint64_t j0, uint64_t j1, uint32_t *dst)
{
    if (!wall.line) {
        const uint32_t hole = hole_pixel();
        for (uint64_t j = j0; j < j1; j++)
            dst[j - j0] = hole;
        return;
    }
    const uint32_t *line = wall.line, *offsets = wall.offsets;
    const uint8_t *shade = wall.shade;
    for (uint64_t j = j0; j < j1; j++)
        dst[j - j0] = shade_pixel(shade, line[offsets[j]]);
}

// Horizontal strips: rows [begin, end) of the first half, each one wall line.
void stargate_rows(const void *context, uint64_t begin, uint64_t end)
{
    const RenderBand &b = *static_cast<const RenderBand *>(context);
    const uint64_t w = b.ts->width, h = b.ts->height;
    for (uint64_t y = begin; y < end; y++) {
        uint32_t *row = b.out + y * w;
        render_wall_span(b.ts->walls[y], 0, w, row);
        if (h - 1 - y != y)
            memcpy(b.out + (h - 1 - y) * w, row, size_t(w) * sizeof(uint32_t));
    }
}

// Vertical strips: blocks [begin, end) of kColumnBlock columns of the first half. A block is
// drawn kTileRows rows at a time into a small buffer that stays in the first-level cache,
// then turned into rows at both its own and its mirrored columns.
void stargate_column_blocks(const void *context, uint64_t begin, uint64_t end)
{
    const RenderBand &b = *static_cast<const RenderBand *>(context);
    const TimeStrip *ts = b.ts;
    const uint64_t w = ts->width, h = ts->height, half = distance_count(w);
    uint32_t tile[kColumnBlock * kTileRows];
    const uint32_t *cols[kColumnBlock], *mirrored[kColumnBlock];
    for (uint64_t block = begin; block < end; block++) {
        const uint64_t x0 = block * kColumnBlock, x1 = block_end(x0, half), n = x1 - x0;
        for (uint64_t k = 0; k < n; k++) {
            cols[k] = tile + k * kTileRows;
            mirrored[n - 1 - k] = cols[k];
        }
        for (uint64_t y0 = 0; y0 < h; y0 += kTileRows) {
            const uint64_t y1 = y0 + kTileRows < h ? y0 + kTileRows : h;
            for (uint64_t x = x0; x < x1; x++)
                render_wall_span(ts->walls[x], y0, y1, tile + (x - x0) * kTileRows);
            store_columns(ts, cols, x0, x1, y0, y1, b.out);
            store_columns(ts, mirrored, w - x1, w - x0, y0, y1, b.out);
        }
    }
}

// The tunnel from the wall tables, its bands on the instance's threads. With horizontal
// strips the across position is the row; with vertical strips it is the column. Across
// positions i and N − 1 − i show the same wall (hole, slot, shade and offsets depend on the
// distance from the middle only), so the bands draw the first half and copy each wall to its
// mirrored position.
void render_stargate_tables(TimeStrip *ts, uint32_t *out, double depth, bool rev)
{
    prepare_walls(ts, depth, rev);
    const RenderBand band{ts, out};
    if (!ts->vertical) {
        kxf0r::band_pool_run(&ts->bands, distance_count(ts->height), &band, stargate_rows);
        return;
    }
    const uint64_t blocks = (distance_count(ts->width) + kColumnBlock - 1) / kColumnBlock;
    kxf0r::band_pool_run(&ts->bands, blocks, &band, stargate_column_blocks);
}

// The tunnel pixel by pixel, for frames whose tables could not be allocated.
void render_stargate_plain(const TimeStrip *ts, uint32_t *out, double depth, bool rev)
{
    for (uint64_t y = 0; y < ts->height; y++) {
        const double w = centred(y, ts->height);
        for (uint64_t x = 0; x < ts->width; x++) {
            const double u = centred(x, ts->width);
            const double across = ts->vertical ? u : w, along = ts->vertical ? w : u;
            uint8_t *dst = kxf0r::pixel_bytes(out, y * ts->width + x);
            const WallPoint p = wall_point(ts, across, depth, rev);
            if (p.hole) {
                dst[0] = dst[1] = dst[2] = 0;
                dst[3] = 255;
                continue;
            }
            const uint8_t *src = kxf0r::pixel_bytes(slot_of(ts, p.slot), wall_offset(ts, along, p.z));
            for (int c = 0; c < 3; c++)
                dst[c] = kxf0r::round_to_byte(p.shade * src[c]);
            dst[3] = src[3];
        }
    }
}

void render_stargate(TimeStrip *ts, uint32_t *out, bool rev)
{
    const double depth = ts->params[PARAM_DEPTH] * 62.0 + 2.0;
    if (ts->walls && ts->shades && ts->offsets)
        render_stargate_tables(ts, out, depth, rev);
    else
        render_stargate_plain(ts, out, depth, rev);
}

void *allocate_array(uint64_t count, uint64_t size)
{
    return count > SIZE_MAX / size ? nullptr : malloc(size_t(count * size));
}

// Each table is a help, not a need: one that cannot be had leaves a plain path in use. They
// are sized for either orientation: N is at most the larger side, N / 2 × L at most half the
// frame.
void allocate_tables(TimeStrip *ts)
{
    const uint64_t side = ts->width > ts->height ? ts->width : ts->height;
    const uint64_t pixels = uint64_t(ts->width) * ts->height;
    ts->lines = static_cast<const uint32_t **>(allocate_array(side, sizeof(*ts->lines)));
    ts->walls = static_cast<WallColumn *>(allocate_array(side, sizeof(*ts->walls)));
    ts->shades = static_cast<uint8_t *>(allocate_array(distance_count(side), 256));
    ts->offsets = static_cast<uint32_t *>(allocate_array(pixels / 2 + side, sizeof(*ts->offsets)));
    for (int i = 0; i < 3; i++)
        ts->shades_made_for[i] = ts->offsets_made_for[i] = NAN;
}

void free_tables(TimeStrip *ts)
{
    free(ts->lines);
    free(ts->walls);
    free(ts->shades);
    free(ts->offsets);
}

void timestrip_update(TimeStrip *ts, double time, const uint32_t *in, uint32_t *out)
{
    const bool vertical = kxf0r::param_true(ts->params[PARAM_VERTICAL]);
    const bool rev = kxf0r::param_true(ts->params[PARAM_REVERSE]);
    // A NaN time would make every later comparison false and freeze the picture.
    if (!ts->started || isnan(time) || time < ts->last_time || uint32_t(vertical) != ts->vertical)
        restart_ring(ts, in, vertical, rev);
    else if (time > ts->last_time)
        push_strips(ts, in, rev);
    ts->last_time = time;
    if (kxf0r::param_true(ts->params[PARAM_MODE]))
        render_stargate(ts, out, rev);
    else
        render_scan(ts, out, rev);
}

} // namespace

KXF0R_DESCRIPTION_ENTRY_POINTS(kInfo, kParams, PARAM_COUNT)

extern "C" {

f0r_instance_t f0r_construct(unsigned int width, unsigned int height)
{
    TimeStrip *ts = kxf0r::construct_instance<TimeStrip>(width, height, &TimeStrip::ring);
    if (!ts)
        return nullptr;
    allocate_tables(ts);
    kxf0r::reset_params(ts->params, kParams, PARAM_COUNT);
    return ts;
}

void f0r_destruct(f0r_instance_t instance)
{
    TimeStrip *ts = static_cast<TimeStrip *>(instance);
    if (!ts)
        return;
    kxf0r::band_pool_stop(&ts->bands);
    free(ts->ring);
    free_tables(ts);
    free(ts);
}

void f0r_set_param_value(f0r_instance_t instance, f0r_param_t param, int param_index)
{
    TimeStrip *ts = static_cast<TimeStrip *>(instance);
    if (ts)
        kxf0r::store_param(ts->params, kParams, PARAM_COUNT, param, param_index);
}

void f0r_get_param_value(f0r_instance_t instance, f0r_param_t param, int param_index)
{
    const TimeStrip *ts = static_cast<const TimeStrip *>(instance);
    if (ts)
        kxf0r::load_param(ts->params, PARAM_COUNT, param, param_index);
}

void f0r_update(f0r_instance_t instance, double time, const uint32_t *inframe, uint32_t *outframe)
{
    if (!instance || !inframe || !outframe)
        return;
    timestrip_update(static_cast<TimeStrip *>(instance), time, inframe, outframe);
}

} // extern "C"
