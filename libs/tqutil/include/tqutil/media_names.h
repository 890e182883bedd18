// Names and texts the tools print for media values.
#pragma once

#include <cstdint>

#include "tqutil/common.h"
#include "tqutil/rational.h"

// "video", "audio", "data", "subtitle", "attachment", or null for other values.
const char *tq_get_media_type_string(int media_type);
// The same, with "unknown" for other values, for messages.
const char *tq_media_type_name(int media_type);

// Stream disposition bits (the container library's stream option "disposition" uses them).
#define TQ_DISPOSITION_DEFAULT          (1 << 0)
#define TQ_DISPOSITION_DUB              (1 << 1)
#define TQ_DISPOSITION_ORIGINAL         (1 << 2)
#define TQ_DISPOSITION_COMMENT          (1 << 3)
#define TQ_DISPOSITION_LYRICS           (1 << 4)
#define TQ_DISPOSITION_KARAOKE          (1 << 5)
#define TQ_DISPOSITION_FORCED           (1 << 6)
#define TQ_DISPOSITION_HEARING_IMPAIRED (1 << 7)
#define TQ_DISPOSITION_VISUAL_IMPAIRED  (1 << 8)
#define TQ_DISPOSITION_CLEAN_EFFECTS    (1 << 9)
#define TQ_DISPOSITION_ATTACHED_PIC     (1 << 10)
#define TQ_DISPOSITION_TIMED_THUMBNAILS (1 << 11)
#define TQ_DISPOSITION_NON_DIEGETIC     (1 << 12)
#define TQ_DISPOSITION_CAPTIONS         (1 << 16)
#define TQ_DISPOSITION_DESCRIPTIONS     (1 << 17)
#define TQ_DISPOSITION_METADATA         (1 << 18)
#define TQ_DISPOSITION_DEPENDENT        (1 << 19)
#define TQ_DISPOSITION_STILL_IMAGE      (1 << 20)
#define TQ_DISPOSITION_MULTILAYER       (1 << 21)
static_assert(TQ_DISPOSITION_DEFAULT == 0x1 && TQ_DISPOSITION_ATTACHED_PIC == 0x400);

// The name of a single disposition bit ("default", "attached_pic"), or null.
const char *tq_disposition_to_string(int disposition);
// The bit named `name`, or a negative error.
int tq_disposition_from_string(const char *name);

// Timestamp texts: "NOPTS" for NO_TIMESTAMP, else the value ("%lld") or the time in
// seconds of ts in time base tb ("%.6g").
#define TQ_TS_MAX_STRING_SIZE 32
struct TQTsText {
    char str[TQ_TS_MAX_STRING_SIZE];
};
char *tq_ts_make_string(char *buf, int64_t ts);
char *tq_ts_make_time_string(char *buf, int64_t ts, TQRational tb);
// For use inside one expression: tq_ts2str(pts).str
TQTsText tq_ts2str(int64_t ts);
TQTsText tq_ts2timestr(int64_t ts, TQRational tb);

// The sample aspect ratio to show: the stream's when it is valid, else the frame's (or the
// codec's when there is no frame); 0/1 when none is valid.
TQRational tq_guess_sample_aspect_ratio_of(TQRational stream_sar, TQRational codec_sar, const TQRational *frame_sar);
