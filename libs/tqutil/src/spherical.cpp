// Spherical mapping records, names and tile bounds.
#include "tqutil/spherical.h"

#include <cstring>

#include "tqutil/mem.h"

namespace {

constexpr const char *projection_names[] = {"equirectangular", "cubemap", "tiled equirectangular",
                                            "half equirectangular", "rectilinear", "fisheye",
                                            "parametric immersive"};

}  // namespace

TQSphericalMapping *tq_spherical_alloc(size_t *size)
{
    TQSphericalMapping *m = (TQSphericalMapping *)tq_mallocz(sizeof(*m));
    if (m && size)
        *size = sizeof(*m);
    return m;
}

const char *tq_spherical_projection_name(int projection)
{
    if (projection < 0 || projection >= (int)(sizeof(projection_names) / sizeof(projection_names[0])))
        return "unknown";
    return projection_names[projection];
}

int tq_spherical_from_name(const char *name)
{
    for (size_t i = 0; name && i < sizeof(projection_names) / sizeof(projection_names[0]); i++)
        if (!std::strcmp(projection_names[i], name))
            return (int)i;
    return -1;
}

void tq_spherical_tile_bounds(const TQSphericalMapping *map, size_t width, size_t height, size_t *left, size_t *top,
                              size_t *right, size_t *bottom)
{
    // The bounds are fractions of the full sphere in 0.32 fixed point; the tile is the
    // picture, so the full sphere is picture / (1 - left - right).
    uint64_t keep_w = (uint64_t)UINT32_MAX - map->bound_left - map->bound_right;
    uint64_t keep_h = (uint64_t)UINT32_MAX - map->bound_top - map->bound_bottom;
    if ((uint64_t)map->bound_left + map->bound_right >= UINT32_MAX || !keep_w)
        keep_w = 0;
    if ((uint64_t)map->bound_top + map->bound_bottom >= UINT32_MAX || !keep_h)
        keep_h = 0;
    size_t orig_w = keep_w ? (size_t)(((unsigned __int128)width * UINT32_MAX) / keep_w) : width;
    size_t orig_h = keep_h ? (size_t)(((unsigned __int128)height * UINT32_MAX) / keep_h) : height;
    auto scale = [](size_t full, uint32_t bound) { return (size_t)(((unsigned __int128)full * bound + (1ULL << 31)) >> 32); };
    *left = keep_w ? scale(orig_w, map->bound_left) : 0;
    *top = keep_h ? scale(orig_h, map->bound_top) : 0;
    *right = keep_w ? orig_w - width - *left : 0;
    *bottom = keep_h ? orig_h - height - *top : 0;
    // Rounding may push the sum past the extra area; never report more than exists.
    if (*left > orig_w - width)
        *left = orig_w - width, *right = 0;
    if (*top > orig_h - height)
        *top = orig_h - height, *bottom = 0;
}
