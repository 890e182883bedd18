// Static HDR records: mastering display colour volume, content light level, ambient viewing.
#pragma once

#include <cstddef>

#include "tqutil/rational.h"

struct TQFrame;

struct TQMasteringDisplayMetadata {
    TQRational display_primaries[3][2];  // CIE 1931 xy of red, green, blue
    TQRational white_point[2];
    TQRational min_luminance;            // cd/m2
    TQRational max_luminance;
    int has_primaries;
    int has_luminance;
};

struct TQContentLightMetadata {
    unsigned MaxCLL;   // cd/m2
    unsigned MaxFALL;
};

struct TQAmbientViewingEnvironment {
    TQRational ambient_illuminance;  // lux
    TQRational ambient_light_x;
    TQRational ambient_light_y;
};

// Records with every value 0/1 and nothing present; *size (may be null) receives the size.
TQMasteringDisplayMetadata *tq_mastering_display_metadata_alloc_size(size_t *size);
TQMasteringDisplayMetadata *tq_mastering_display_metadata_create_side_data(TQFrame *frame);
TQContentLightMetadata *tq_content_light_metadata_alloc(size_t *size);
TQContentLightMetadata *tq_content_light_metadata_create_side_data(TQFrame *frame);
