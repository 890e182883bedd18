// SMPTE and MPEG timecode texts.
#include "tqutil/timecode.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tqutil/common.h"
#include "tqutil/log.h"

namespace {

// Reads two decimal digits, one per nibble: 0x59 gives 9 + 10 * 5 = 59. If either nibble is above
// 9, as in 0x3f, the whole value becomes 0.
unsigned bcd2uint(uint8_t bcd)
{
    unsigned low = bcd & 0xf, high = bcd >> 4;
    if (low > 9 || high > 9)
        return 0;
    return low + 10 * high;
}

// Reverses bcd2uint for 0 to 99, so 59 gives 0x59.
unsigned uint2bcd(unsigned v) { return ((v / 10) << 4) | (v % 10); }

// Adding half the denominator rounds to the nearest integer: 30000/1001 gives 30500 / 1001 = 30. A
// denominator of zero or less gives 0 instead of dividing.
unsigned rounded_fps(TQRational rate) { return rate.den > 0 ? (unsigned)((rate.num + rate.den / 2) / rate.den) : 0; }

// Zero needs its own test because 0 % 30 is also 0.
bool drop_frame_ok(unsigned fps) { return fps > 0 && fps % 30 == 0; }

}  // namespace

int tq_timecode_check_frame_rate(TQRational rate)
{
    if (rate.num <= 0 || rate.den <= 0)
        return TQERROR(EINVAL);
    // A positive rate below one half rounds to 0 and is refused: 1/3 gives (1 + 1) / 3 = 0.
    unsigned fps = rounded_fps(rate);
    return fps > 0 && fps <= 1000 ? 0 : TQERROR(EINVAL);
}

int tq_timecode_init(TQTimecode *tc, TQRational rate, int flags, int frame_start, void *log_ctx)
{
    if (!tc)
        return TQERROR(EINVAL);
    *tc = TQTimecode{frame_start, (uint32_t)flags, rate, rounded_fps(rate)};
    // The record is filled before the checks, so after an error it holds the refused values.
    if (flags & ~(TQ_TIMECODE_FLAG_DROPFRAME | TQ_TIMECODE_FLAG_24HOURSMAX | TQ_TIMECODE_FLAG_ALLOWNEGATIVE)) {
        tq_log(log_ctx, LOG_LEVEL_ERROR, "Unsupported timecode flags\n");
        return TQERROR(EINVAL);
    }
    if (tq_timecode_check_frame_rate(rate) < 0) {
        tq_log(log_ctx, LOG_LEVEL_ERROR, "Unsupported timecode frame rate %d/%d\n", rate.num, rate.den);
        return TQERROR(EINVAL);
    }
    if ((flags & TQ_TIMECODE_FLAG_DROPFRAME) && !drop_frame_ok(tc->fps)) {
        tq_log(log_ctx, LOG_LEVEL_ERROR, "Drop frame is only allowed with multiples of 30000/1001 FPS\n");
        return TQERROR(EINVAL);
    }
    return 0;
}

int tq_timecode_init_from_string(TQTimecode *tc, TQRational rate, const char *str, void *log_ctx)
{
    unsigned hh, mm, ss, ff;
    char c;
    if (!str || std::sscanf(str, "%u:%u:%u%c%u", &hh, &mm, &ss, &c, &ff) != 5 || mm > 59 || ss > 59) {
        tq_log(log_ctx, LOG_LEVEL_ERROR, "Unable to parse timecode, syntax: hh:mm:ss[:;.]ff\n");
        return TQERROR(EINVAL);
    }
    // A separator other than a colon selects drop-frame counting, so 01:00:00;02 is drop frame and
    // 01:00:00:02 is not.
    int flags = c != ':' ? TQ_TIMECODE_FLAG_DROPFRAME : 0;
    // Initialising with start 0 validates the rate and sets tc->fps, which the range check and the
    // label arithmetic below depend on.
    int ret = tq_timecode_init(tc, rate, flags, 0, log_ctx);
    if (ret < 0)
        return ret;
    if (ff >= tc->fps) {
        tq_log(log_ctx, LOG_LEVEL_ERROR, "Frame number %u out of range for %u fps\n", ff, tc->fps);
        return TQERROR(EINVAL);
    }
    // This is the label number as if no label were skipped. For 00:10:00;00 at 30 fps it is 18000;
    // the drop-frame step then takes off 2 * (10 - 1) = 18, leaving frame 17982.
    int64_t start = ((int64_t)hh * 3600 + mm * 60 + ss) * tc->fps + ff;
    if (flags & TQ_TIMECODE_FLAG_DROPFRAME) {
        // Drop-frame timecodes skip two labels (per 30 fps) every minute except every tenth.
        int64_t minutes = hh * 60LL + mm;
        start -= (tc->fps / 30 * 2) * (minutes - minutes / 10);
    }
    if (start > INT32_MAX)
        return TQERROR(EINVAL);
    tc->start = (int)start;
    return 0;
}

// Turns a real frame count into a label number by adding the skipped labels, the reverse of the
// subtraction in tq_timecode_init_from_string. At 30 fps frame 1799 stays 1799 (00:00:59;29),
// while 1800 becomes 1802 (00:01:00;02). Rates that are not a multiple of 30 pass through
// unchanged.
int tq_timecode_adjust_ntsc_framenum2(int framenum, int fps)
{
    if (fps <= 0 || fps % 30)
        return framenum;
    int drop_frames = fps / 30 * 2;
    // Ten minutes at 30 fps have 18000 labels, of which 9 * 2 are skipped, leaving 17982 frames.
    int frames_per_10mins = fps / 30 * 17982;
    int d = framenum / frames_per_10mins;
    int m = framenum % frames_per_10mins;
    // The first minute of each ten keeps all its labels, so it is longer than the 1798 frames of
    // the others; subtracting drop_frames moves the first step to frame 1800. For m of 0 or 1 the
    // negative quotient truncates to 0, so nothing is added.
    return framenum + 9 * drop_frames * d + drop_frames * ((m - drop_frames) / (frames_per_10mins / 10));
}

char *tq_timecode_make_string(const TQTimecode *tc, char *buf, int framenum_arg)
{
    int64_t framenum = (int64_t)framenum_arg + tc->start;
    // A record with fps 0 is treated as 1 fps so that the divisions below stay defined.
    unsigned fps = tc->fps ? tc->fps : 1;
    bool drop = tc->flags & TQ_TIMECODE_FLAG_DROPFRAME;
    if (drop)
        framenum = tq_timecode_adjust_ntsc_framenum2((int)framenum, fps);
    bool negative = false;
    // The digits are computed from the magnitude. The minus sign appears only with the
    // allow-negative flag: at 30 fps frame -30 prints -00:00:01:00 with it and 00:00:01:00
    // without.
    if (framenum < 0) {
        framenum = -framenum;
        negative = tc->flags & TQ_TIMECODE_FLAG_ALLOWNEGATIVE;
    }
    int64_t ff = framenum % fps;
    int64_t ss = framenum / fps % 60;
    int64_t mm = framenum / (fps * 60LL) % 60;
    // Hours grow past 23 unless the 24-hour flag wraps them, which turns 25 into 1.
    int64_t hh = framenum / (fps * 3600LL);
    if (tc->flags & TQ_TIMECODE_FLAG_24HOURSMAX)
        hh %= 24;
    char text[96];
    std::snprintf(text, sizeof(text), "%s%02lld:%02lld:%02lld%c%02lld", negative ? "-" : "", (long long)hh,
                  (long long)mm, (long long)ss, drop ? ';' : ':', (long long)ff);
    // Longer text is cut to leave room for the terminator, so buf must hold TQ_TIMECODE_STR_SIZE
    // bytes.
    size_t len = std::strlen(text) < TQ_TIMECODE_STR_SIZE - 1 ? std::strlen(text) : TQ_TIMECODE_STR_SIZE - 1;
    std::memcpy(buf, text, len);
    buf[len] = 0;
    return buf;
}

uint32_t tq_timecode_get_smpte_from_framenum(const TQTimecode *tc, int framenum)
{
    unsigned fps = tc->fps ? tc->fps : 1;
    bool drop = tc->flags & TQ_TIMECODE_FLAG_DROPFRAME;
    framenum += tc->start;
    if (drop)
        framenum = tq_timecode_adjust_ntsc_framenum2(framenum, fps);
    if (framenum < 0)
        framenum = -framenum;
    // Unlike tq_timecode_make_string, hours wrap at 24 here whatever the flags say.
    unsigned ff = framenum % fps, ss = framenum / fps % 60, mm = framenum / (fps * 60) % 60,
             hh = framenum / (fps * 3600) % 24;
    uint32_t field = 0;
    // The low bit of the frame number is split off and the pair number kept: frame 59 at 60 fps
    // becomes pair 29 with field 1.
    if (fps > 30) {
        field = ff & 1;
        ff /= 2;
    }
    return (uint32_t)drop << 30 | field << 7 | uint2bcd(ff) << 24 | uint2bcd(ss) << 16 | uint2bcd(mm) << 8 |
           uint2bcd(hh);
}

char *tq_timecode_make_smpte_tc_string2(char *buf, TQRational rate, uint32_t tcsmpte, int prevent_df, int skip_field)
{
    // The masks strip the flag bits that share a byte with the BCD digits.
    unsigned hh = bcd2uint(tcsmpte & 0x3f);
    unsigned mm = bcd2uint(tcsmpte >> 8 & 0x7f);
    unsigned ss = bcd2uint(tcsmpte >> 16 & 0x7f);
    unsigned ff = bcd2uint(tcsmpte >> 24 & 0x3f);
    bool drop = tcsmpte >> 30 & 1;
    if (tq_timecode_check_frame_rate(rate) >= 0 && rounded_fps(rate) > 30 && !skip_field) {
        // Above 30 fps the frame pair number is stored; the field bit tells which one.
        unsigned field = rounded_fps(rate) == 50 ? (tcsmpte >> 7 & 1) : (tcsmpte >> 23 & 1);
        ff = ff * 2 + field;
    }
    // prevent_df changes only the separator; the numbers are not recounted.
    std::snprintf(buf, TQ_TIMECODE_STR_SIZE, "%02u:%02u:%02u%c%02u", hh, mm, ss, drop && !prevent_df ? ';' : ':', ff);
    return buf;
}

char *tq_timecode_make_smpte_tc_string(char *buf, uint32_t tcsmpte, int prevent_df)
{
    // The skip_field argument of 1 prints the stored frame number as it is, without doubling.
    return tq_timecode_make_smpte_tc_string2(buf, TQRational{30, 1}, tcsmpte, prevent_df, 1);
}

char *tq_timecode_make_mpeg_tc_string(char *buf, uint32_t tc25bit)
{
    // The fields are plain binary, not BCD: frames in bits 0 to 5, seconds in 6 to 11, minutes in
    // 13 to 18, hours in 19 to 23 and the drop flag in bit 24. Bit 12 is stepped over.
    std::snprintf(buf, TQ_TIMECODE_STR_SIZE, "%02u:%02u:%02u%c%02u", tc25bit >> 19 & 0x1f, tc25bit >> 13 & 0x3f,
                  tc25bit >> 6 & 0x3f, tc25bit & 1 << 24 ? ';' : ':', tc25bit & 0x3f);
    return buf;
}
