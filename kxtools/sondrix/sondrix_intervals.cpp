// Read intervals: "[START][%[END]]" items joined by ",", where START is a time or "+" and a
// time, and END a time, "+" and a time, or "+#" and a packet count.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sondrix/sondrix.h"
#include "tqutil/mem.h"
#include "tqutil/media_names.h"
#include "tqutil/parseutils.h"

namespace {

// Turns a comma-separated interval list into an array of ReadInterval records, and writes such a
// record back to the log. The list parser counts the items, allocates once and hands each item to
// the item parser, which splits it at '%' and passes a non-empty tail to the end parser. The
// parsers set only the fields they find, so they rely on zeroed records. The first bad item frees
// the whole array, and the caller is left with null and a count of zero.
int parse_interval_end(ReadInterval *interval, const char *p)
{
    interval->has_end = 1;
    if (*p == '+') {
        interval->end_is_offset = 1;
        p++;
        if (*p == '#') {
            interval->duration_frames = 1;
            p++;
            char *tail;
            errno = 0;
            long long count = strtoll(p, &tail, 10);
            // Rejects a missing number, trailing text, a negative count and one out of range. The
            // last shows only in errno, which is why it is cleared before the call. Zero is
            // accepted.
            if (tail == p || *tail || count < 0 || errno) {
                tq_log(nullptr, LOG_LEVEL_ERROR, "Invalid or negative value '%s' for duration number of frames\n",
                       p);
                return TQERROR(EINVAL);
            }
            interval->end = count;
            return 0;
        }
    }
    int ret = tq_parse_time(&interval->end, p, 1);
    if (ret < 0)
        tq_log(nullptr, LOG_LEVEL_ERROR, "Invalid interval end/duration specification '%s'\n", p);
    return ret;
}

int parse_one_interval(ReadInterval *interval, const std::string &item)
{
    if (item.empty()) {
        tq_log(nullptr, LOG_LEVEL_ERROR, "Invalid empty interval specification\n");
        return TQERROR(EINVAL);
    }
    // For "+10%+#42" the start part is "+10", giving an offset of 10000000 microseconds, and the
    // end part is "+#42", giving a count of 42. Without '%', sep is npos and the whole item is the
    // start.
    size_t sep = item.find('%');
    std::string start = item.substr(0, sep);
    if (!start.empty()) {
        interval->has_start = 1;
        const char *p = start.c_str();
        if (*p == '+') {
            interval->start_is_offset = 1;
            p++;
        }
        int ret = tq_parse_time(&interval->start, p, 1);
        if (ret < 0) {
            tq_log(nullptr, LOG_LEVEL_ERROR, "Invalid interval start specification '%s'\n", p);
            return ret;
        }
    }
    if (sep == std::string::npos)
        return 0;
    std::string end = item.substr(sep + 1);
    // "10%" means the same as "10": has_end stays 0 and the interval is open-ended.
    if (end.empty())
        return 0;
    return parse_interval_end(interval, end.c_str());
}

} // namespace

void log_read_interval(const ReadInterval *interval, void *log_ctx, int level)
{
    const TQRational us = TQ_TIME_BASE_Q;
    tq_log(log_ctx, level, "id:%d", interval->id);
    if (interval->has_start)
        tq_log(log_ctx, level, " start:%s%s", interval->start_is_offset ? "+" : "",
               tq_ts2timestr(interval->start, us).str);
    else
        tq_log(log_ctx, level, " start:N/A");
    if (interval->has_end) {
        tq_log(log_ctx, level, " end:%s", interval->end_is_offset ? "+" : "");
        if (interval->duration_frames)
            tq_log(log_ctx, level, "#%lld", (long long)interval->end);
        else
            tq_log(log_ctx, level, "%s", tq_ts2timestr(interval->end, us).str);
    } else {
        tq_log(log_ctx, level, " end:N/A");
    }
    tq_log(log_ctx, level, "\n");
}

int parse_read_intervals(const char *spec, ReadInterval **out, int *nb)
{
    *out = nullptr;
    *nb = 0;
    // One comma makes two items, so a trailing comma adds an empty last item, which the item
    // parser rejects.
    int count = 1;
    for (const char *p = spec; *p; p++)
        count += *p == ',';
    ReadInterval *intervals = (ReadInterval *)tq_mallocz(count * sizeof(*intervals));
    if (!intervals)
        return TQERROR(ENOMEM);
    const char *p = spec;
    for (int i = 0; i < count; i++) {
        const char *comma = strchr(p, ',');
        std::string item = comma ? std::string(p, comma - p) : std::string(p);
        intervals[i].id = i;
        int ret = parse_one_interval(&intervals[i], item);
        if (ret < 0) {
            tq_log(nullptr, LOG_LEVEL_ERROR, "Error parsing read interval #%d '%s'\n", i, p);
            tq_free(intervals);
            return ret;
        }
        tq_log(nullptr, LOG_LEVEL_VERBOSE, "Parsed log interval ");
        log_read_interval(&intervals[i], nullptr, LOG_LEVEL_VERBOSE);
        // After the last item p rests on the terminator.
        p = comma ? comma + 1 : p + item.size();
    }
    *out = intervals;
    *nb = count;
    return 0;
}
