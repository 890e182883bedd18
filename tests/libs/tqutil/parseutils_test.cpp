/*
 * Feeds tables of strings to the tqutil parsers for video sizes, frame rates, ratios, times,
 * colours and CPU flags, and compares return codes and parsed values. In the size, rate, time and
 * colour tables the outputs start at marker values, and a rejected string must leave the checked
 * ones as they were. Durations and dates share one row type and one parser, whose last argument
 * selects between them. The colour list is also walked by index and each name is parsed back. The
 * CPU test carries one flags variable from call to call, so the order of its steps matters.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include "opt_fixture.h"
#include "tqutil/cpu.h"
#include "tqutil/error.h"
#include "tqutil/eval.h"
#include "tqutil/parseutils.h"
#include "tqutil/time.h"
#include "tqutil/tqstring.h"

namespace {

// The zero defaults for w and h let a failing row give just its text and error code.
struct SizeCase {
    const char *text;
    int ret;
    int w = 0, h = 0;
};

TEST(ParseVideoSize, AbbreviationsAndDimensions)
{
    // Names are matched with case, so "VGA" fails where "vga" works. Both sides must be positive
    // and fit an int, and nothing may follow the second number, which rules out "10x10x10".
    const SizeCase cases[] = {
        {"ntsc", 0, 720, 480},  {"pal", 0, 720, 576},       {"vga", 0, 640, 480},   {"hd720", 0, 1280, 720},
        {"hd1080", 0, 1920, 1080}, {"4k", 0, 4096, 2160},   {"uhd2160", 0, 3840, 2160}, {"cif", 0, 352, 288},
        {"640x360", 0, 640, 360}, {"1x1", 0, 1, 1},
        {"0x100", TQERROR(EINVAL)}, {"100x0", TQERROR(EINVAL)}, {"-1x5", TQERROR(EINVAL)},
        {"100", TQERROR(EINVAL)},   {"100x", TQERROR(EINVAL)},  {"x100", TQERROR(EINVAL)},
        {"10x10x10", TQERROR(EINVAL)}, {"99999999999x2", TQERROR(EINVAL)}, {"VGA", TQERROR(EINVAL)},
        {"", TQERROR(EINVAL)},
    };
    for (const SizeCase &c : cases) {
        // No row expects -7, so it shows both a missing write on success and a stray write on
        // failure.
        int w = -7, h = -7;
        EXPECT_EQ(tq_parse_video_size(&w, &h, c.text), c.ret) << c.text;
        EXPECT_EQ(w, c.ret ? -7 : c.w) << c.text;
        EXPECT_EQ(h, c.ret ? -7 : c.h) << c.text;
    }
}

// One frame rate row; num and den count only when ret is 0.
struct RateCase {
    const char *text;
    int ret;
    int num = 0, den = 0;
};

TEST(ParseVideoRate, AbbreviationsRatiosAndNumbers)
{
    // A rate may be a name, a ratio with a slash or colon, or a decimal. Decimals become reduced
    // fractions: 29.97 gives 2997/100, and 12.5 gives 125/10, reduced to 25/2. Zero, negative
    // rates and a zero denominator are errors, and so is trailing text as in "25fps".
    const RateCase cases[] = {
        {"ntsc", 0, 30000, 1001}, {"pal", 0, 25, 1},       {"film", 0, 24, 1}, {"ntsc-film", 0, 24000, 1001},
        {"qntsc", 0, 30000, 1001}, {"spal", 0, 25, 1},      {"25", 0, 25, 1},   {"30000/1001", 0, 30000, 1001},
        {"60000:1001", 0, 60000, 1001}, {"29.97", 0, 2997, 100}, {"12.5", 0, 25, 2},
        {"0", TQERROR(EINVAL)},   {"-25", TQERROR(EINVAL)}, {"abc", TQERROR(EINVAL)}, {"25fps", TQERROR(EINVAL)},
        {"1:0", TQERROR(EINVAL)}, {"", TQERROR(EINVAL)},
    };
    for (const RateCase &c : cases) {
        TQRational q{-7, -7};
        EXPECT_EQ(tq_parse_video_rate(&q, c.text), c.ret) << c.text;
        if (!c.ret) {
            EXPECT_EQ(q.num, c.num) << c.text;
            EXPECT_EQ(q.den, c.den) << c.text;
        } else {
            EXPECT_EQ(q.num, -7) << c.text;
        }
    }
}

// Results are reduced and both terms are kept within max. 32/18 becomes 16/9, while 1000:999 has
// no exact form under 255 and falls to 1/1, which is nearer than 255/254. Text without a colon is
// evaluated as an expression, so "4/3*2" gives 8/3. The output is not checked after an error.
TEST(ParseRatio, ReducesWithinTheLimit)
{
    const struct {
        const char *text;
        int max, ret;
        int num = 0, den = 0;
    } cases[] = {
        {"16:9", 255, 0, 16, 9},       {"32/18", 255, 0, 16, 9},   {"-4:3", 255, 0, -4, 3},
        {"1.5", 255, 0, 3, 2},         {"4/3*2", 255, 0, 8, 3},    {"1000:999", 255, 0, 1, 1},
        {"2:0", 255, TQERROR(EINVAL)}, {"a:b", 255, TQERROR(EINVAL)}, {"1:", 255, TQERROR(EINVAL)},
        {"0/0", 255, TQERROR(EINVAL)},
    };
    for (const auto &c : cases) {
        TQRational q{0, 0};
        EXPECT_EQ(tq_parse_ratio(&q, c.text, c.max, TQ_LOG_MAX_OFFSET, nullptr), c.ret) << c.text;
        if (!c.ret) {
            EXPECT_EQ(q.num, c.num) << c.text;
            EXPECT_EQ(q.den, c.den) << c.text;
        }
    }
}

// us holds the expected time in microseconds and is ignored for rows that fail.
struct TimeCase {
    const char *text;
    int ret;
    int64_t us = 0;
};

// The last argument 1 asks for a duration. "1:02:03.5" is 3600 + 120 + 3.5 seconds, or 3723500000
// microseconds.
TEST(ParseTime, Durations)
{
    // In the colon forms minutes and seconds must stay below 60, but a bare number of seconds such
    // as "90" and the hours in "100:00:00" may be larger. An int64 holds up to
    // 9223372036854.775807 seconds in microseconds, so 9223372036853 fits and 9223372036855 does
    // not. 2562047788 hours make 9223372036800 seconds, which still fits; the added 59:59 takes it
    // past the limit.
    const TimeCase cases[] = {
        {"0", 0, 0},
        {"90", 0, 90000000},
        {"1.5", 0, 1500000},
        {".25", 0, 250000},
        {"-2.5", 0, -2500000},
        {"01:30", 0, 90000000},
        {"1:02:03.5", 0, 3723500000},
        {"100:00:00", 0, 360000000000},
        {"0.1234567", 0, 123456}, // digits past microseconds are dropped
        {"1500ms", 0, 1500000},
        {"2.5ms", 0, 2500},
        {"3000us", 0, 3000},
        {"12s", 0, 12000000},
        {"9223372036853", 0, 9223372036853000000},
        {"9223372036855", TQERROR(EINVAL)}, // would overflow int64 microseconds
        {"1234567890123456789012", TQERROR(EINVAL)},
        {"2562047788:59:59", TQERROR(EINVAL)}, // hours fit, hours plus minutes do not
        {"1:60", TQERROR(EINVAL)},
        {"60:00", TQERROR(EINVAL)},
        {"1:2:3:4", TQERROR(EINVAL)},
        {"1:", TQERROR(EINVAL)},
        {"5min", TQERROR(EINVAL)},
        {"abc", TQERROR(EINVAL)},
        {"", TQERROR(EINVAL)},
        {"-", TQERROR(EINVAL)},
        {".", TQERROR(EINVAL)},
    };
    for (const TimeCase &c : cases) {
        int64_t t = -7;
        EXPECT_EQ(tq_parse_time(&t, c.text, 1), c.ret) << c.text;
        EXPECT_EQ(t, c.ret ? -7 : c.us) << c.text;
    }
}

// With the last argument 0 the text is a date, and a closing Z in either case marks it as UTC. The
// compact and dashed spellings must give the same instant, a date alone means midnight, and times
// before 1970 are negative. February 29 is accepted in 2024 but not in 2023.
TEST(ParseTime, UtcDates)
{
    const TimeCase cases[] = {
        {"1970-01-01T00:00:00Z", 0, 0},
        {"2000-03-01 12:34:56Z", 0, 951914096000000},
        {"20000301T123456Z", 0, 951914096000000},
        {"2000-03-01T12:34:56.25Z", 0, 951914096250000},
        {"2024-02-29Z", 0, 1709164800000000},
        {"1969-12-31T23:59:59z", 0, -1000000},
        {"2023-02-29Z", TQERROR(EINVAL)},
        {"2023-13-01Z", TQERROR(EINVAL)},
        {"2023-01-01T24:00:00Z", TQERROR(EINVAL)},
        {"2023-01-01T10:61:00Z", TQERROR(EINVAL)},
        {"2023-01-01T10:00Zjunk", TQERROR(EINVAL)},
        {"2023-1-1X", TQERROR(EINVAL)},
        {"yesterday", TQERROR(EINVAL)},
    };
    for (const TimeCase &c : cases) {
        int64_t t = -7;
        EXPECT_EQ(tq_parse_time(&t, c.text, 0), c.ret) << c.text;
        EXPECT_EQ(t, c.ret ? -7 : c.us) << c.text;
    }
}

TEST(ParseTime, LocalDatesNowAndTimeOnly)
{
    // Without a Z the text is local time, so the expected value comes from mktime and holds in
    // whatever time zone the test runs.
    struct tm tm = {};
    tm.tm_year = 2010 - 1900;
    // Months count from 0 in struct tm, so 5 is June.
    tm.tm_mon = 5;
    tm.tm_mday = 15;
    tm.tm_hour = 8;
    tm.tm_min = 30;
    // A negative tm_isdst makes mktime work out whether daylight saving applies on that date.
    tm.tm_isdst = -1;
    int64_t expect = (int64_t)std::mktime(&tm) * 1000000;
    int64_t t = 0;
    EXPECT_EQ(tq_parse_time(&t, "2010-06-15 08:30:00", 0), 0);
    EXPECT_EQ(t, expect);

    // The clock is read before and after the parse, so "now" is checked as lying between two
    // readings instead of against an exact value.
    int64_t before = tq_gettime();
    EXPECT_EQ(tq_parse_time(&t, "now", 0), 0);
    EXPECT_GE(t, before);
    EXPECT_LE(t, tq_gettime());

    // A time alone is today (UTC here): within a day of midnight of the current UTC date.
    EXPECT_EQ(tq_parse_time(&t, "00:00:00Z", 0), 0);
    int64_t now = tq_gettime();
    // Unix time gives each day exactly 86400 seconds, so a UTC midnight leaves no remainder.
    EXPECT_EQ(t % (86400LL * 1000000), 0);
    EXPECT_LE(t, now);
    EXPECT_GT(t, now - 86400LL * 1000000);
}

// slen is the number of characters to read, with -1 meaning up to the terminator. rgba stays zero
// in failing rows, where it is not compared.
struct ColorCase {
    const char *text;
    int slen;
    int ret;
    uint8_t rgba[4] = {};
};

// Colour names ignore case and hex needs six or eight digits, the last two of eight being alpha.
// An alpha after @ is either a fraction from 0 to 1 or a hex byte, so 0.5 gives 0x80 and 0x20
// stays 0x20, while 1.5 and 0x100 are out of range. Without an alpha the colour is opaque, 0xff.
TEST(ParseColor, NamesHexAndAlpha)
{
    LogCapture quiet;
    const ColorCase cases[] = {
        {"red", -1, 0, {0xff, 0, 0, 0xff}},
        {"DarkOrange", -1, 0, {0xff, 0x8c, 0, 0xff}},
        {"aliceblue", -1, 0, {0xf0, 0xf8, 0xff, 0xff}},
        {"#102030", -1, 0, {0x10, 0x20, 0x30, 0xff}},
        {"0xA0B0C0", -1, 0, {0xa0, 0xb0, 0xc0, 0xff}},
        {"#10203040", -1, 0, {0x10, 0x20, 0x30, 0x40}},
        {"white@0.5", -1, 0, {0xff, 0xff, 0xff, 0x80}},
        {"black@0x20", -1, 0, {0, 0, 0, 0x20}},
        {"blue@1", -1, 0, {0, 0, 0xff, 0xff}},
        {"green@0", -1, 0, {0, 0x80, 0, 0}},
        {"redXXXX", 3, 0, {0xff, 0, 0, 0xff}}, // only slen characters count
        {"nosuchcolor", -1, TQERROR(EINVAL)},
        {"#12345", -1, TQERROR(EINVAL)},
        {"#1234567", -1, TQERROR(EINVAL)},
        {"0xGG0000", -1, TQERROR(EINVAL)},
        {"red@1.5", -1, TQERROR(EINVAL)},
        {"red@-0.1", -1, TQERROR(EINVAL)},
        {"red@0x100", -1, TQERROR(EINVAL)},
        {"red@", -1, TQERROR(EINVAL)},
        {"", -1, TQERROR(EINVAL)},
    };
    for (const ColorCase &c : cases) {
        uint8_t rgba[4] = {1, 2, 3, 4};
        EXPECT_EQ(tq_parse_color(rgba, c.text, c.slen, nullptr), c.ret) << c.text;
        // Holds the same bytes rgba started with, so a failed parse that wrote even one channel is
        // caught.
        const uint8_t untouched[4] = {1, 2, 3, 4};
        EXPECT_EQ(std::memcmp(rgba, c.ret ? untouched : c.rgba, 4), 0) << c.text;
    }
    // A very long name must fail like an unknown one. rgba has no initial value here because just
    // the return code is looked at.
    std::string long_name(300, 'a');
    uint8_t rgba[4];
    EXPECT_EQ(tq_parse_color(rgba, long_name.c_str(), -1, nullptr), TQERROR(EINVAL));
}

// Names must rise strictly when compared without case, which also rules out duplicates. A new
// colour therefore has to be inserted at its sorted place.
TEST(ParseColor, KnownNamesAreListedInSearchOrder)
{
    int count = 0;
    const char *prev = nullptr;
    const uint8_t *rgb = nullptr;
    // An index past the last entry returns null and ends the loop, leaving count equal to the
    // number of names.
    for (const char *name; (name = tq_get_known_color_name(count, &rgb)); count++) {
        ASSERT_NE(rgb, nullptr);
        if (prev) {
            EXPECT_LT(tq_strcasecmp(prev, name), 0) << prev << " / " << name;
        }
        // Every listed name parses to its own bytes.
        uint8_t rgba[4];
        ASSERT_EQ(tq_parse_color(rgba, name, -1, nullptr), 0) << name;
        // Three bytes are compared because the listed colour is taken as red, green and blue,
        // without alpha.
        EXPECT_EQ(std::memcmp(rgba, rgb, 3), 0) << name;
        prev = name;
    }
    EXPECT_EQ(count, 140);
    EXPECT_EQ(tq_get_known_color_name(-1, &rgb), nullptr);
}

// A plain name or one with + sets flags, - clears them and "0" clears everything. The names and
// the flags they imply depend on the processor, hence two branches.
TEST(ParseCpuCaps, NamesCombineAndClear)
{
    LogCapture quiet;
    unsigned flags = 0;
#if defined(__aarch64__)
    EXPECT_EQ(tq_parse_cpu_caps(&flags, "neon"), 0);
    EXPECT_EQ(flags, (unsigned)TQ_CPU_FLAG_NEON);
    // The + form must keep NEON from the call before.
    EXPECT_EQ(tq_parse_cpu_caps(&flags, "+armv8"), 0);
    EXPECT_EQ(flags, (unsigned)(TQ_CPU_FLAG_NEON | TQ_CPU_FLAG_ARMV8));
    EXPECT_EQ(tq_parse_cpu_caps(&flags, "-neon"), 0);
    EXPECT_EQ(flags, (unsigned)TQ_CPU_FLAG_ARMV8);
#else
    // Asking for SSE2 brings in the older extensions it builds on.
    EXPECT_EQ(tq_parse_cpu_caps(&flags, "sse2"), 0);
    EXPECT_EQ(flags, (unsigned)(TQ_CPU_FLAG_MMX | TQ_CPU_FLAG_MMXEXT | TQ_CPU_FLAG_SSE | TQ_CPU_FLAG_SSE2));
    EXPECT_EQ(tq_parse_cpu_caps(&flags, "-mmxext"), 0);
    // Clearing MMXEXT takes MMX with it, yet SSE and SSE2 stay set.
    EXPECT_EQ(flags, (unsigned)(TQ_CPU_FLAG_SSE | TQ_CPU_FLAG_SSE2));
    // Starts afresh with AVX2 alone to show that +mmx adds its own bit and leaves the others.
    flags = TQ_CPU_FLAG_AVX2;
    EXPECT_EQ(tq_parse_cpu_caps(&flags, "+mmx"), 0);
    EXPECT_EQ(flags, (unsigned)(TQ_CPU_FLAG_AVX2 | TQ_CPU_FLAG_MMX));
    EXPECT_EQ(tq_parse_cpu_caps(&flags, "0"), 0);
    EXPECT_EQ(flags, 0u);
#endif
    // The value 5 only has to be nonzero, so that a failed parse which resets the flags is
    // noticed.
    flags = 5;
    EXPECT_EQ(tq_parse_cpu_caps(&flags, "nosuchflag"), TQERROR(EINVAL));
    EXPECT_EQ(flags, 5u);
}

} // namespace
