// Codec descriptors: what is known about a codec id whether or not a coder exists.
#pragma once

#include "tqcodec/codec_id.h"

#define TQ_CODEC_PROP_INTRA_ONLY   (1 << 0)
#define TQ_CODEC_PROP_LOSSY        (1 << 1)
#define TQ_CODEC_PROP_LOSSLESS     (1 << 2)
#define TQ_CODEC_PROP_REORDER      (1 << 3)  // frames may be coded out of display order
#define TQ_CODEC_PROP_FIELDS       (1 << 4)  // fields may be coded separately
#define TQ_CODEC_PROP_ENHANCEMENT  (1 << 5)  // an enhancement layer of another stream
#define TQ_CODEC_PROP_BITMAP_SUB   (1 << 16)
#define TQ_CODEC_PROP_TEXT_SUB     (1 << 17)
static_assert(TQ_CODEC_PROP_INTRA_ONLY == 1 && TQ_CODEC_PROP_LOSSY == 2 && TQ_CODEC_PROP_LOSSLESS == 4 &&
              TQ_CODEC_PROP_ENHANCEMENT == 0x20 && TQ_CODEC_PROP_BITMAP_SUB == 0x10000 &&
              TQ_CODEC_PROP_TEXT_SUB == 0x20000);

// One profile of a codec; a list ends with {TQ_PROFILE_UNKNOWN, null}.
struct TQProfile {
    int profile;
    const char *name;
};

struct TQCodecDescriptor {
    TQCodecID id;
    TQMediaType type;
    const char *name;       // short name, unique among descriptors
    const char *long_name;  // may be null
    int props;              // TQ_CODEC_PROP_*
    const char *const *mime_types;  // null-terminated, or null
    const TQProfile *profiles;      // or null
};

// The descriptor of id, or null.
const TQCodecDescriptor *tqcodec_descriptor_get(TQCodecID id);
// The descriptor named `name`, or null.
const TQCodecDescriptor *tqcodec_descriptor_get_by_name(const char *name);
// The next descriptor in id order after prev (null: the first); null at the end.
const TQCodecDescriptor *tqcodec_descriptor_next(const TQCodecDescriptor *prev);

// The name of `profile` for codec id (from the descriptor), or null.
const char *tqcodec_profile_name(TQCodecID id, int profile);

struct TQCodecParameters;
// Writes the RFC 6381 codec string of the stream ("mp4a.40.2") into buf. ENOSYS when the
// codec has none (no codec of this build defines one).
int tqcodec_get_mime_codec_string(const TQCodecParameters *par, char *buf, int size);
