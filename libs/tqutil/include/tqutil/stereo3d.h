// Stereoscopic 3D packing of a video stream.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tqutil/rational.h"

struct TQFrame;

enum TQStereo3DType {
    TQ_STEREO3D_2D = 0,
    TQ_STEREO3D_SIDEBYSIDE,
    TQ_STEREO3D_TOPBOTTOM,
    TQ_STEREO3D_FRAMESEQUENCE,
    TQ_STEREO3D_CHECKERBOARD,
    TQ_STEREO3D_SIDEBYSIDE_QUINCUNX,
    TQ_STEREO3D_LINES,
    TQ_STEREO3D_COLUMNS,
    TQ_STEREO3D_UNSPEC,
};

enum TQStereo3DView { TQ_STEREO3D_VIEW_PACKED = 0, TQ_STEREO3D_VIEW_LEFT, TQ_STEREO3D_VIEW_RIGHT, TQ_STEREO3D_VIEW_UNSPEC };
enum TQStereo3DPrimaryEye { TQ_PRIMARY_EYE_NONE = 0, TQ_PRIMARY_EYE_LEFT, TQ_PRIMARY_EYE_RIGHT };

#define TQ_STEREO3D_FLAG_INVERT 1  // the views are swapped

struct TQStereo3D {
    TQStereo3DType type;
    int flags;
    TQStereo3DView view;
    TQStereo3DPrimaryEye primary_eye;
    uint32_t baseline;  // micrometres
    TQRational horizontal_disparity_adjustment;
    TQRational horizontal_field_of_view;  // degrees
};

// Names ("side by side", "left", ...), "unknown" for other values; from_name returns -1.
const char *tq_stereo3d_type_name(unsigned type);
int tq_stereo3d_from_name(const char *name);
const char *tq_stereo3d_view_name(unsigned view);
const char *tq_stereo3d_primary_eye_name(unsigned eye);
