// SMPTE and MPEG timecodes.
#pragma once

#include <cstdint>

#include "tqutil/rational.h"

#define TQ_TIMECODE_STR_SIZE 23

#define TQ_TIMECODE_FLAG_DROPFRAME     1
#define TQ_TIMECODE_FLAG_24HOURSMAX    2
#define TQ_TIMECODE_FLAG_ALLOWNEGATIVE 4

struct TQTimecode {
    int start;        // frame number of the first frame
    uint32_t flags;   // TQ_TIMECODE_FLAG_*
    TQRational rate;
    unsigned fps;     // frames per second, rounded
};

// Sets up tc for the rate; drop-frame needs a rate of 30000/1001 or 60000/1001 multiples.
// EINVAL for unsupported rates or flags.
int tq_timecode_init(TQTimecode *tc, TQRational rate, int flags, int frame_start, void *log_ctx);
// Parses "hh:mm:ss:ff" (';' or '.' before ff selects drop-frame). 0 or EINVAL.
int tq_timecode_init_from_string(TQTimecode *tc, TQRational rate, const char *str, void *log_ctx);
// "hh:mm:ss:ff" (';' when drop-frame) of frame number framenum (relative to tc->start).
char *tq_timecode_make_string(const TQTimecode *tc, char *buf, int framenum);
// The SMPTE 12M 32-bit value of framenum.
uint32_t tq_timecode_get_smpte_from_framenum(const TQTimecode *tc, int framenum);
// Converts a frame number of a drop-frame stream to the frame count the timecode shows.
int tq_timecode_adjust_ntsc_framenum2(int framenum, int fps);
// Text of a SMPTE 12M value at `rate`; frame counts above 30 use the field bit unless
// skip_field; prevent_df prints ':' even with the drop flag.
char *tq_timecode_make_smpte_tc_string2(char *buf, TQRational rate, uint32_t tcsmpte, int prevent_df, int skip_field);
char *tq_timecode_make_smpte_tc_string(char *buf, uint32_t tcsmpte, int prevent_df);
// Text of a 25-bit MPEG GOP timecode.
char *tq_timecode_make_mpeg_tc_string(char *buf, uint32_t tc25bit);
// 0 when rate is usable for timecodes, else a negative error.
int tq_timecode_check_frame_rate(TQRational rate);
