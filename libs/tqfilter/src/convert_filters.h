// The converting filters: scaling, resampling, geometry, composition and drawing.
#pragma once

#include "tqfilter/tqfilter.h"

extern const TQFilter tq_vf_scale, tq_af_aresample;
extern const TQFilter tq_vf_crop, tq_vf_pad, tq_vf_hflip, tq_vf_vflip, tq_vf_transpose, tq_vf_rotate;
extern const TQFilter tq_vf_overlay, tq_vf_xstack, tq_vf_hstack, tq_vf_vstack;
extern const TQFilter tq_vf_drawbox, tq_vf_drawtext;
