// The construction every effect shares: a zeroed instance for one frame size, its band
// threads started. An effect's structure names its fields `width`, `height` and `bands`.
#pragma once

#include <stdlib.h>

#include "f0r_bands.h"
#include "f0r_plugin.h"

namespace kxf0r {

// A new instance of T for width x height frames, or null (a size no frame can have, or no
// memory). `frame_buffer`, when given, names a field that gets a buffer of one frame.
template <typename T> T *construct_instance(unsigned int width, unsigned int height, uint32_t *T::*frame_buffer = nullptr)
{
    const uint64_t pixels = frame_pixel_count(width, height);
    if (!pixels)
        return nullptr;
    T *instance = static_cast<T *>(calloc(1, sizeof(T)));
    if (!instance)
        return nullptr;
    if (frame_buffer) {
        instance->*frame_buffer = static_cast<uint32_t *>(malloc(size_t(pixels) * sizeof(uint32_t)));
        if (!(instance->*frame_buffer)) {
            free(instance);
            return nullptr;
        }
    }
    instance->width = width;
    instance->height = height;
    band_pool_start(&instance->bands, band_count(pixels));
    return instance;
}

} // namespace kxf0r
