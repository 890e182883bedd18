// The option class of streams: "disposition" (named bits) and "discard" (levels).
#include <climits>
#include <cstddef>

#include "internal.h"
#include "tqutil/media_names.h"
#include "tqutil/opt.h"

namespace {

#define OFF(x) (int)offsetof(TQStream, x)
constexpr int D = TQ_OPT_FLAG_DECODING_PARAM;
constexpr int E = TQ_OPT_FLAG_ENCODING_PARAM;
// A named value, not a field, hence offset 0. The last string is the unit tying the name to the
// option of the same unit, so it must match exactly or the name will not be found for that option.
#define DISP(name, bit) {name, nullptr, 0, TQ_OPT_TYPE_CONST, {.i64 = bit}, INT_MIN, INT_MAX, D | E, "disposition"}
// Flagged for decoding only, like the "discard" option itself, since dropping packets concerns
// reading.
#define DISCARD(name, level) {name, nullptr, 0, TQ_OPT_TYPE_CONST, {.i64 = level}, INT_MIN, INT_MAX, D, "discard"}

// Two settable fields, each followed by its named constants. Disposition is a flags option, so
// several names can be combined; discard is an int holding one level. Its range starts at INT_MIN
// to admit negative levels. Some names differ from their constants, such as "noref" for
// TQDISCARD_NONREF. The null-name entry ends the table and must stay last.
const TQOption stream_options[] = {
    {"disposition", "how the stream is meant to be used", OFF(disposition), TQ_OPT_TYPE_FLAGS, {.i64 = 0}, 0,
     INT_MAX, D | E, "disposition"},
    DISP("default", TQ_DISPOSITION_DEFAULT),
    DISP("dub", TQ_DISPOSITION_DUB),
    DISP("original", TQ_DISPOSITION_ORIGINAL),
    DISP("comment", TQ_DISPOSITION_COMMENT),
    DISP("lyrics", TQ_DISPOSITION_LYRICS),
    DISP("karaoke", TQ_DISPOSITION_KARAOKE),
    DISP("forced", TQ_DISPOSITION_FORCED),
    DISP("hearing_impaired", TQ_DISPOSITION_HEARING_IMPAIRED),
    DISP("visual_impaired", TQ_DISPOSITION_VISUAL_IMPAIRED),
    DISP("clean_effects", TQ_DISPOSITION_CLEAN_EFFECTS),
    DISP("attached_pic", TQ_DISPOSITION_ATTACHED_PIC),
    DISP("timed_thumbnails", TQ_DISPOSITION_TIMED_THUMBNAILS),
    DISP("non_diegetic", TQ_DISPOSITION_NON_DIEGETIC),
    DISP("captions", TQ_DISPOSITION_CAPTIONS),
    DISP("descriptions", TQ_DISPOSITION_DESCRIPTIONS),
    DISP("metadata", TQ_DISPOSITION_METADATA),
    DISP("dependent", TQ_DISPOSITION_DEPENDENT),
    DISP("still_image", TQ_DISPOSITION_STILL_IMAGE),
    DISP("multilayer", TQ_DISPOSITION_MULTILAYER),
    {"discard", "which packets read_frame drops", OFF(discard), TQ_OPT_TYPE_INT, {.i64 = TQDISCARD_DEFAULT},
     INT_MIN, INT_MAX, D, "discard"},
    DISCARD("none", TQDISCARD_NONE),
    DISCARD("default", TQDISCARD_DEFAULT),
    DISCARD("noref", TQDISCARD_NONREF),
    DISCARD("bidir", TQDISCARD_BIDIR),
    DISCARD("nointra", TQDISCARD_NONINTRA),
    DISCARD("nokey", TQDISCARD_NONKEY),
    DISCARD("all", TQDISCARD_ALL),
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};

const TQClass stream_class = {
    "TQStream", nullptr, stream_options, 0, 0, 0, TQ_CLASS_CATEGORY_NA, nullptr, nullptr, nullptr,
};

} // namespace

// Hands out the class without needing a stream object. It points to static storage, so callers
// must not free it.
const TQClass *tq_stream_get_class(void) { return &stream_class; }
