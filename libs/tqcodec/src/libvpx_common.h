// What the libvpx decoder and encoder wrappers share: colour-space codes.
#pragma once

#include <vpx/vpx_image.h>

#include "tqutil/colorspace.h"

// Translates colour-space codes between libvpx and the rest of the program. The two switches
// mirror each other, so a listed code survives a round trip, while one without a counterpart
// becomes unspecified or unknown.
inline TQColorSpace vpx_colorspace_to_tq(vpx_color_space_t cs)
{
    switch (cs) {
    case VPX_CS_BT_601: return TQCOL_SPC_BT470BG;
    case VPX_CS_BT_709: return TQCOL_SPC_BT709;
    case VPX_CS_SMPTE_170: return TQCOL_SPC_SMPTE170M;
    case VPX_CS_SMPTE_240: return TQCOL_SPC_SMPTE240M;
    case VPX_CS_BT_2020: return TQCOL_SPC_BT2020_NCL;
    case VPX_CS_SRGB: return TQCOL_SPC_RGB;
    default: return TQCOL_SPC_UNSPECIFIED;
    }
}

// An unset colour space takes the default too, so the encoder is told VPX_CS_UNKNOWN.
inline vpx_color_space_t vpx_colorspace_from_tq(TQColorSpace cs)
{
    switch (cs) {
    case TQCOL_SPC_BT470BG: return VPX_CS_BT_601;
    case TQCOL_SPC_BT709: return VPX_CS_BT_709;
    case TQCOL_SPC_SMPTE170M: return VPX_CS_SMPTE_170;
    case TQCOL_SPC_SMPTE240M: return VPX_CS_SMPTE_240;
    case TQCOL_SPC_BT2020_NCL: return VPX_CS_BT_2020;
    case TQCOL_SPC_RGB: return VPX_CS_SRGB;
    default: return VPX_CS_UNKNOWN;
    }
}
