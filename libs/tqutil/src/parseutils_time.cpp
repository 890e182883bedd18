// Durations and dates from text, in microseconds.

#include <cstdint>
#include <cstring>
#include <ctime>

#include "tqutil/error.h"
#include "tqutil/parseutils.h"
#include "tqutil/time.h"
#include "tqutil/tqstring.h"

namespace {

// Reads between min_digits and max_digits decimal digits; null when fewer are there.
const char *read_digits(const char *p, int min_digits, int max_digits, int64_t *out)
{
    // There is no overflow check here: the limit comes from max_digits, and the callers ask for at
    // most 18 digits.
    int64_t v = 0;
    int n = 0;
    while (n < max_digits && tq_isdigit((unsigned char)p[n])) {
        v = v * 10 + (p[n] - '0');
        n++;
    }
    if (n < min_digits)
        return nullptr;
    *out = v;
    return p + n;
}

// ".ddd": the first six digits as microseconds, further digits read and dropped.
const char *read_fraction(const char *p, int64_t *us)
{
    *us = 0;
    if (*p != '.')
        return p;
    p++;
    // The first digit counts tenths of a second: ".25" gives 2 * 100000 + 5 * 10000 = 250000.
    // After six digits the scale has divided down to 0, so later ones add nothing.
    int64_t scale = 100000;
    for (; tq_isdigit((unsigned char)*p); p++) {
        *us += (*p - '0') * scale;
        scale /= 10;
    }
    return p;
}

// Days from 1970-01-01 in the Gregorian calendar. For that date y becomes 1969, era 4, yoe 369,
// doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 = 0.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d)
{
    // January and February count as the end of the previous year, which puts the leap day last,
    // where it shifts no other month.
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    // Days before the month, counted from March: April gives (153 + 2) / 5 = 31 and May (306 + 2)
    // / 5 = 61.
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// m indexes the table, so it must already be known to lie in 1 to 12.
int days_in_month(int64_t y, int64_t m)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
}

// Largest whole-second count whose microseconds still fit in int64.
constexpr int64_t max_duration_seconds = INT64_MAX / 1000000 - 1;

// Accepts seconds, M:S or H:M:S, with an optional minus, fraction and unit. "1:30" is 90 seconds
// and "1:02:03" is 3723. timeval is written only on success.
int parse_duration(int64_t *timeval, const char *p)
{
    bool neg = *p == '-';
    if (neg)
        p++;
    // A leading '.' allows zero whole digits below, so a lone "." has to be turned away here.
    if (*p == '.' && !tq_isdigit((unsigned char)p[1]))
        return TQERROR(EINVAL);
    int64_t h = 0, m = 0, s = 0, first;
    // 18 digits cannot overflow the reader; longer runs fail as trailing text.
    const char *q = read_digits(p, *p == '.' ? 0 : 1, 18, &first);
    if (!q)
        return TQERROR(EINVAL);
    if (*q == ':') {
        int64_t second, third;
        const char *r = read_digits(q + 1, 1, 2, &second);
        if (!r)
            return TQERROR(EINVAL);
        if (*r == ':') {
            if (!(r = read_digits(r + 1, 1, 2, &third)))
                return TQERROR(EINVAL);
            h = first, m = second, s = third;
        } else {
            m = first, s = second;
        }
        // Applies to the two-part form too, so "90:00" is an error, whereas plain seconds and
        // hours may exceed 59.
        if (m >= 60 || s >= 60)
            return TQERROR(EINVAL);
        q = r;
    } else {
        s = first;
    }
    // Checked before multiplying, since an 18-digit hour count times 3600 would overflow int64.
    if (h > max_duration_seconds / 3600)
        return TQERROR(EINVAL);
    int64_t seconds = (h * 60 + m) * 60 + s;
    if (seconds > max_duration_seconds)
        return TQERROR(EINVAL);
    int64_t frac;
    q = read_fraction(q, &frac);
    int64_t t = seconds * 1000000 + frac;
    // t was scaled as if the number were seconds, so a smaller unit divides it back: "1500ms" goes
    // from 1500000000 to 1500000. Remainders below a microsecond are dropped.
    if (!std::strcmp(q, "ms"))
        t /= 1000;
    else if (!std::strcmp(q, "us"))
        t /= 1000000;
    else if (std::strcmp(q, "s") && *q)
        return TQERROR(EINVAL);
    *timeval = neg ? -t : t;
    return 0;
}

struct DateTime {
    int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, us = 0;
    bool has_date = false, utc = false;
};

// Returns p unchanged when the text does not start with a date, null when a date starts but is
// malformed, and otherwise the position after the date and one optional separator.
const char *read_date(const char *p, DateTime *dt)
{
    // The length of the digit run tells the forms apart: 4 and a '-' for "2024-01-31", 8 for
    // "20240131". "12:30:00" and "123000" match neither and are left for the clock.
    size_t run = 0;
    while (tq_isdigit((unsigned char)p[run]))
        run++;
    const char *q = nullptr;
    if (run == 4 && p[4] == '-') {
        if ((q = read_digits(p, 4, 4, &dt->year)) && *q == '-' && (q = read_digits(q + 1, 1, 2, &dt->month)) &&
            *q == '-')
            q = read_digits(q + 1, 1, 2, &dt->day);
        else
            q = nullptr;
    } else if (run == 8) {
        read_digits(p, 4, 4, &dt->year);
        read_digits(p + 4, 2, 2, &dt->month);
        q = read_digits(p + 6, 2, 2, &dt->day);
    } else {
        return p; // no date: the time starts here
    }
    if (!q)
        return nullptr;
    dt->has_date = true;
    if (*q == 'T' || *q == 't' || *q == ' ')
        q++;
    return q;
}

// Takes HHMMSS or H:M:S, each with an optional fraction. Seconds are required, so "12:30" gives
// null.
const char *read_clock(const char *p, DateTime *dt)
{
    size_t run = 0;
    while (tq_isdigit((unsigned char)p[run]))
        run++;
    const char *q;
    if (run == 6) {
        read_digits(p, 2, 2, &dt->hour);
        read_digits(p + 2, 2, 2, &dt->minute);
        q = read_digits(p + 4, 2, 2, &dt->second);
    } else {
        if (!(q = read_digits(p, 1, 2, &dt->hour)) || *q != ':' || !(q = read_digits(q + 1, 1, 2, &dt->minute)) ||
            *q != ':' || !(q = read_digits(q + 1, 1, 2, &dt->second)))
            return nullptr;
    }
    return read_fraction(q, &dt->us);
}

// Has to run after the zone suffix is read, because utc decides whose today is used, and the two
// dates can differ.
void fill_today(DateTime *dt)
{
    time_t now = std::time(nullptr);
    struct tm tm;
    if (dt->utc)
        gmtime_r(&now, &tm);
    else
        localtime_r(&now, &tm);
    dt->year = tm.tm_year + 1900;
    dt->month = tm.tm_mon + 1;
    dt->day = tm.tm_mday;
}

int parse_date(int64_t *timeval, const char *p)
{
    if (!std::strcmp(p, "now")) {
        *timeval = tq_gettime();
        return 0;
    }
    DateTime dt;
    const char *q = read_date(p, &dt);
    if (!q)
        return TQERROR(EINVAL);
    // In "2024-01-31Z" only the zone follows the date. There is no clock to read, and the time
    // stays at midnight.
    bool zone_only = (*q == 'Z' || *q == 'z') && !q[1];
    if (!dt.has_date || (*q && !zone_only)) {
        if (!(q = read_clock(q, &dt)))
            return TQERROR(EINVAL);
    }
    if (*q == 'Z' || *q == 'z') {
        dt.utc = true;
        q++;
    }
    if (*q)
        return TQERROR(EINVAL);
    if (!dt.has_date)
        fill_today(&dt);
    // The month is tested first, so days_in_month is never called with one outside its table. A
    // second of 60 is refused.
    if (dt.month < 1 || dt.month > 12 || dt.day < 1 || dt.day > days_in_month(dt.year, dt.month) ||
        dt.hour > 23 || dt.minute > 59 || dt.second > 59)
        return TQERROR(EINVAL);
    int64_t seconds;
    // UTC is computed arithmetically, independent of the process time zone; local time needs
    // mktime, which applies that zone.
    if (dt.utc) {
        seconds = days_from_civil(dt.year, dt.month, dt.day) * 86400 + dt.hour * 3600 + dt.minute * 60 + dt.second;
    } else {
        struct tm tm = {};
        tm.tm_year = (int)dt.year - 1900;
        tm.tm_mon = (int)dt.month - 1;
        tm.tm_mday = (int)dt.day;
        tm.tm_hour = (int)dt.hour;
        tm.tm_min = (int)dt.minute;
        tm.tm_sec = (int)dt.second;
        // A negative value asks mktime to work out whether daylight saving time applies on that
        // date.
        tm.tm_isdst = -1;
        seconds = std::mktime(&tm);
    }
    *timeval = seconds * 1000000 + dt.us;
    return 0;
}

} // namespace

int tq_parse_time(int64_t *timeval, const char *timestr, int duration)
{
    if (!timeval || !timestr)
        return TQERROR(EINVAL);
    return duration ? parse_duration(timeval, timestr) : parse_date(timeval, timestr);
}
