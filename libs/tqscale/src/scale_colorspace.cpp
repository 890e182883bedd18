// YUV matrices as 16.16 coefficient tables, and the colour details of a context.
#include <cerrno>
#include <cmath>

#include "scale_internal.h"
#include "tqutil/colorspace.h"
#include "tqutil/error.h"

namespace {

struct Matrix {
    int colorspace;  // TQColorSpace
    double kr, kb;
    int table[4];    // crv, cbu, cgu, cgv: limited-range 8-bit YUV to RGB, times 65536
};

// The coefficients follow from the luma weights: R = Y + 2(1-Kr)V, B = Y + 2(1-Kb)U,
// G = Y - 2Kb(1-Kb)/Kg U - 2Kr(1-Kr)/Kg V, with chroma stretched from 224 to 255 levels.
Matrix make(int space, double kr, double kb)
{
    double kg = 1 - kr - kb, s = 255.0 / 224.0 * 65536;
    return {space, kr, kb,
            {(int)std::lround(2 * (1 - kr) * s), (int)std::lround(2 * (1 - kb) * s),
             (int)std::lround(2 * kb * (1 - kb) / kg * s), (int)std::lround(2 * kr * (1 - kr) / kg * s)}};
}

const Matrix &matrix_of(int cs)
{
    static const Matrix bt601 = make(TQCOL_SPC_SMPTE170M, 0.299, 0.114);
    static const Matrix bt709 = make(TQCOL_SPC_BT709, 0.2126, 0.0722);
    static const Matrix fcc = make(TQCOL_SPC_FCC, 0.30, 0.11);
    static const Matrix smpte240 = make(TQCOL_SPC_SMPTE240M, 0.212, 0.087);
    static const Matrix bt2020 = make(TQCOL_SPC_BT2020_NCL, 0.2627, 0.0593);
    switch (cs) {
    case TQS_CS_ITU709: return bt709;
    case TQS_CS_FCC: return fcc;
    case TQS_CS_SMPTE240M: return smpte240;
    case TQS_CS_BT2020:
    case TQCOL_SPC_BT2020_CL: return bt2020;
    default: return bt601;
    }
}

// The colour space whose table equals `t` (by address or by value); BT.601 otherwise.
int colorspace_of_table(const int *t)
{
    static const int spaces[] = {TQS_CS_ITU601, TQS_CS_ITU709, TQS_CS_FCC, TQS_CS_SMPTE240M, TQS_CS_BT2020};
    for (int s : spaces) {
        const int *m = matrix_of(s).table;
        if (t == m || (t[0] == m[0] && t[1] == m[1] && t[2] == m[2] && t[3] == m[3]))
            return matrix_of(s).colorspace;
    }
    return TQCOL_SPC_SMPTE170M;
}

} // namespace

const int *tqs_getCoefficients(int colorspace) { return matrix_of(colorspace).table; }

int tqs_setColorspaceDetails(TQSContext *c, const int inv_table[4], int src_range, const int table[4], int dst_range,
                             int brightness, int contrast, int saturation)
{
    if (!c || !inv_table || !table)
        return TQERROR(EINVAL);
    if (brightness != 0 || contrast != 1 << 16 || saturation != 1 << 16) {
        tq_log(c, LOG_LEVEL_ERROR, "Brightness, contrast and saturation adjustments are not supported\n");
        return TQERROR(ENOSYS);
    }
    c->src_colorspace = colorspace_of_table(inv_table);
    c->dst_colorspace = colorspace_of_table(table);
    c->src_range = src_range ? 1 : 0;
    c->dst_range = dst_range ? 1 : 0;
    if (!c->initialized)
        return 0;
    return tqs_init_context(c, nullptr, nullptr);
}
