// Spherical (360-degree) video mapping.
#pragma once

#include <cstddef>
#include <cstdint>

enum TQSphericalProjection {
    TQ_SPHERICAL_EQUIRECTANGULAR = 0,
    TQ_SPHERICAL_CUBEMAP = 1,
    TQ_SPHERICAL_EQUIRECTANGULAR_TILE = 2,
    TQ_SPHERICAL_HALF_EQUIRECTANGULAR = 3,
    TQ_SPHERICAL_RECTILINEAR = 4,
    TQ_SPHERICAL_FISHEYE = 5,
    TQ_SPHERICAL_PARAMETRIC_IMMERSIVE = 6,
};
static_assert(TQ_SPHERICAL_CUBEMAP == 1 && TQ_SPHERICAL_EQUIRECTANGULAR_TILE == 2);

struct TQSphericalMapping {
    TQSphericalProjection projection;
    int32_t yaw, pitch, roll;  // 16.16 degrees
    // Tiled equirectangular: the tile's position in the full sphere, as 0.32 fractions.
    uint32_t bound_left, bound_top, bound_right, bound_bottom;
    uint32_t padding;  // cube map: pixels around each face
};

TQSphericalMapping *tq_spherical_alloc(size_t *size);
// "equirectangular", "cubemap", "tiled equirectangular", ...; "unknown" for others.
const char *tq_spherical_projection_name(int projection);
int tq_spherical_from_name(const char *name);
// The pixel bounds of a tile of a width x height picture; the bounds are clamped so they
// never exceed the picture (left + right <= width, top + bottom <= height).
void tq_spherical_tile_bounds(const TQSphericalMapping *map, size_t width, size_t height, size_t *left, size_t *top,
                              size_t *right, size_t *bottom);
