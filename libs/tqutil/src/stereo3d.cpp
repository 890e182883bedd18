// Stereo 3D records and names.
#include "tqutil/stereo3d.h"

#include <cstring>

#include "tqutil/common.h"
#include "tqutil/frame.h"
#include "tqutil/mem.h"

namespace {

// The position in this table is the numeric type, so entry order decides both lookups: 1 gives
// "side by side", and that text gives 1 back.
constexpr const char *type_names[] = {"2D", "side by side", "top and bottom", "frame alternate", "checkerboard",
                                      "side by side (quincunx subsampling)", "interleaved lines",
                                      "interleaved columns", "unspecified"};
constexpr const char *view_names[] = {"packed", "left", "right", "unspecified"};
constexpr const char *eye_names[] = {"none", "left", "right"};

// N is deduced from the table, so the bound follows its length. A negative value converted to
// unsigned becomes huge and ends up as "unknown".
template <size_t N> const char *name_of(const char *const (&names)[N], unsigned v)
{
    return v < N ? names[v] : "unknown";
}

template <size_t N> int value_of(const char *const (&names)[N], const char *name)
{
    // A null name skips the loop and gives -1, like a name without an exact, case-sensitive match.
    for (size_t i = 0; name && i < N; i++)
        if (!std::strcmp(names[i], name))
            return (int)i;
    return -1;
}

}  // namespace

const char *tq_stereo3d_type_name(unsigned type) { return name_of(type_names, type); }
int tq_stereo3d_from_name(const char *name) { return value_of(type_names, name); }
const char *tq_stereo3d_view_name(unsigned view) { return name_of(view_names, view); }
const char *tq_stereo3d_primary_eye_name(unsigned eye) { return name_of(eye_names, eye); }
