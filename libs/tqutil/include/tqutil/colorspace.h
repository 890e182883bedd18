// Colour properties of video: range, primaries, transfer, matrix, chroma siting, alpha.
// Primaries, transfer and space use the ITU-T H.273 code points (2 = unspecified).
#pragma once

// Containers may carry values no name is known for (up to 255); a fixed underlying type
// makes every such value representable.
enum TQColorRange : int {
    TQCOL_RANGE_UNSPECIFIED = 0,
    TQCOL_RANGE_MPEG = 1,  // limited ("tv")
    TQCOL_RANGE_JPEG = 2,  // full ("pc")
    TQCOL_RANGE_NB
};

enum TQColorPrimaries : int {
    TQCOL_PRI_RESERVED0 = 0,
    TQCOL_PRI_BT709 = 1,
    TQCOL_PRI_UNSPECIFIED = 2,
    TQCOL_PRI_RESERVED = 3,
    TQCOL_PRI_BT470M = 4,
    TQCOL_PRI_BT470BG = 5,
    TQCOL_PRI_SMPTE170M = 6,
    TQCOL_PRI_SMPTE240M = 7,
    TQCOL_PRI_FILM = 8,
    TQCOL_PRI_BT2020 = 9,
    TQCOL_PRI_SMPTE428 = 10,
    TQCOL_PRI_SMPTE431 = 11,
    TQCOL_PRI_SMPTE432 = 12,
    TQCOL_PRI_EBU3213 = 22,
    TQCOL_PRI_NB
};

enum TQColorTransferCharacteristic : int {
    TQCOL_TRC_RESERVED0 = 0,
    TQCOL_TRC_BT709 = 1,
    TQCOL_TRC_UNSPECIFIED = 2,
    TQCOL_TRC_RESERVED = 3,
    TQCOL_TRC_GAMMA22 = 4,
    TQCOL_TRC_GAMMA28 = 5,
    TQCOL_TRC_SMPTE170M = 6,
    TQCOL_TRC_SMPTE240M = 7,
    TQCOL_TRC_LINEAR = 8,
    TQCOL_TRC_LOG = 9,
    TQCOL_TRC_LOG_SQRT = 10,
    TQCOL_TRC_IEC61966_2_4 = 11,
    TQCOL_TRC_BT1361_ECG = 12,
    TQCOL_TRC_IEC61966_2_1 = 13,
    TQCOL_TRC_BT2020_10 = 14,
    TQCOL_TRC_BT2020_12 = 15,
    TQCOL_TRC_SMPTE2084 = 16,
    TQCOL_TRC_SMPTE428 = 17,
    TQCOL_TRC_ARIB_STD_B67 = 18,
    TQCOL_TRC_NB
};

enum TQColorSpace : int {
    TQCOL_SPC_RGB = 0,
    TQCOL_SPC_BT709 = 1,
    TQCOL_SPC_UNSPECIFIED = 2,
    TQCOL_SPC_RESERVED = 3,
    TQCOL_SPC_FCC = 4,
    TQCOL_SPC_BT470BG = 5,
    TQCOL_SPC_SMPTE170M = 6,
    TQCOL_SPC_SMPTE240M = 7,
    TQCOL_SPC_YCGCO = 8,
    TQCOL_SPC_BT2020_NCL = 9,
    TQCOL_SPC_BT2020_CL = 10,
    TQCOL_SPC_SMPTE2085 = 11,
    TQCOL_SPC_CHROMA_DERIVED_NCL = 12,
    TQCOL_SPC_CHROMA_DERIVED_CL = 13,
    TQCOL_SPC_ICTCP = 14,
    TQCOL_SPC_IPT_C2 = 15,
    TQCOL_SPC_YCGCO_RE = 16,
    TQCOL_SPC_YCGCO_RO = 17,
    TQCOL_SPC_NB
};

enum TQChromaLocation : int {
    TQCHROMA_LOC_UNSPECIFIED = 0,
    TQCHROMA_LOC_LEFT = 1,
    TQCHROMA_LOC_CENTER = 2,
    TQCHROMA_LOC_TOPLEFT = 3,
    TQCHROMA_LOC_TOP = 4,
    TQCHROMA_LOC_BOTTOMLEFT = 5,
    TQCHROMA_LOC_BOTTOM = 6,
    TQCHROMA_LOC_NB
};

enum TQAlphaMode {
    TQALPHA_MODE_UNSPECIFIED = 0,
    TQALPHA_MODE_PREMULTIPLIED = 1,
    TQALPHA_MODE_STRAIGHT = 2,
    TQALPHA_MODE_NB
};

// Values printed by number or tested by the printers.
static_assert(TQCOL_PRI_UNSPECIFIED == 2 && TQCOL_TRC_UNSPECIFIED == 2 && TQCOL_SPC_UNSPECIFIED == 2);
static_assert(TQCOL_RANGE_UNSPECIFIED == 0 && TQCHROMA_LOC_UNSPECIFIED == 0 && TQALPHA_MODE_UNSPECIFIED == 0);
static_assert(TQCOL_PRI_BT2020 == 9 && TQCOL_TRC_SMPTE2084 == 16 && TQCOL_SPC_BT2020_NCL == 9);

// Names, or null for values without one. The *_from_name functions return the value or a
// negative error (EINVAL) for an unknown name.
const char *tq_color_range_name(int range);
int tq_color_range_from_name(const char *name);
const char *tq_color_primaries_name(int primaries);
int tq_color_primaries_from_name(const char *name);
const char *tq_color_transfer_name(int transfer);
int tq_color_transfer_from_name(const char *name);
const char *tq_color_space_name(int space);
int tq_color_space_from_name(const char *name);
const char *tq_chroma_location_name(int location);
int tq_chroma_location_from_name(const char *name);
const char *tq_alpha_mode_name(int mode);
int tq_alpha_mode_from_name(const char *name);
