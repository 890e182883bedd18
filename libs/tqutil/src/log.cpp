/*
 * Formats log messages and passes them to one replaceable callback. A message goes from tq_log
 * through tq_vlog, which shifts its level by the object's own offset and calls the callback under
 * a shared lock. The default callback drops messages above the global level, builds the line with
 * its prefix, folds repeated lines and writes to stderr. Objects that log must begin with a
 * pointer to their TQClass, whose offsets locate the parent and the level offset inside the
 * object. Level, flags and callback are atomics, so they can be read without the lock.
 */
#include "tqutil/log.h"

#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "tqutil/bprint.h"
#include "tqutil/common.h"
#include "tqutil/time.h"

namespace {

std::atomic<int> log_level{LOG_LEVEL_INFO};
std::atomic<int> log_flags{0};
std::atomic<TQLogCallback> log_callback{tq_log_default_callback};

// One lock serialises every callback call, so callbacks may keep unlocked state
// (line-prefix flags, report files). Recursive because a callback may log itself.
std::recursive_mutex &log_lock()
{
    // Built on first use, so logging works even while other static objects are being constructed.
    static std::recursive_mutex lock;
    return lock;
}

struct LevelName {
    int level;
    const char *name;
    const char *colour; // ANSI sequence for a terminal
};

// Must stay in ascending order of level, since the lookup keeps the last entry that does not
// exceed the level.
constexpr LevelName level_names[] = {
    {LOG_LEVEL_QUIET, "quiet", ""},          {LOG_LEVEL_PANIC, "panic", "\033[1;31m"},
    {LOG_LEVEL_FATAL, "fatal", "\033[1;31m"}, {LOG_LEVEL_ERROR, "error", "\033[31m"},
    {LOG_LEVEL_WARNING, "warning", "\033[33m"}, {LOG_LEVEL_INFO, "info", ""},
    {LOG_LEVEL_VERBOSE, "verbose", "\033[32m"}, {LOG_LEVEL_DEBUG, "debug", "\033[2m"},
    {LOG_LEVEL_TRACE, "trace", "\033[2m"},
};

// The named level at or just below `level` (levels between names share the lower name).
const LevelName &level_entry(int level)
{
    // A level below the whole table falls back to the first entry.
    const LevelName *best = &level_names[0];
    for (const LevelName &l : level_names)
        if (l.level <= level)
            best = &l;
    return *best;
}

// A class without an item_name function uses its class name, and the text "NULL" keeps a null
// pointer away from %s.
const char *item_name_of(void *ctx, const TQClass *cls)
{
    const char *name = cls->item_name ? cls->item_name(ctx) : cls->class_name;
    return name ? name : "NULL";
}

// Offset 0 means no parent, as the class pointer itself sits there. The result may also be null if
// the object has no parent set.
void *parent_of(void *ctx, const TQClass *cls)
{
    if (!cls->parent_log_context_offset)
        return nullptr;
    void *parent;
    std::memcpy(&parent, (uint8_t *)ctx + cls->parent_log_context_offset, sizeof(parent));
    return parent;
}

void append_time(TQBPrint *bp, bool with_date)
{
    int64_t now = tq_gettime();
    time_t secs = (time_t)(now / MICROSECONDS_PER_SECOND);
    struct tm tmv;
    localtime_r(&secs, &tmv);
    if (with_date)
        tq_bprintf(bp, "%04d-%02d-%02d ", tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday);
    // The remainder within the second is cut to milliseconds: 1234567 microseconds leave 234567,
    // printed as 234.
    tq_bprintf(bp, "%02d:%02d:%02d.%03d ", tmv.tm_hour, tmv.tm_min, tmv.tm_sec,
               (int)(now % MICROSECONDS_PER_SECOND / 1000));
}

// The order is time, parent, object, level. If both time flags are set, the one with the date
// wins.
void append_prefix(TQBPrint *bp, void *ctx, int level, int flags)
{
    if (flags & LOG_FLAG_PRINT_DATETIME)
        append_time(bp, true);
    else if (flags & LOG_FLAG_PRINT_TIME)
        append_time(bp, false);
    const TQClass *cls = tq_object_class(ctx);
    if (cls) {
        void *parent = parent_of(ctx, cls);
        const TQClass *pcls = tq_object_class(parent);
        if (pcls)
            tq_bprintf(bp, "[%s @ %p] ", item_name_of(parent, pcls), parent);
        tq_bprintf(bp, "[%s @ %p] ", item_name_of(ctx, cls), ctx);
    }
    if (flags & LOG_FLAG_PRINT_LEVEL)
        tq_bprintf(bp, "[%s] ", level_entry(level).name);
}

// A carriage return counts as a line end too, so a progress line that redraws itself gets a prefix
// each time.
bool ends_line(const char *text, unsigned len)
{
    return len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r');
}

bool use_colour()
{
    // Decided once per process; later changes to the environment or to stderr have no effect.
    static const bool colour = [] {
        const char *term = std::getenv("TERM");
        return isatty(STDERR_FILENO) && !std::getenv("NO_COLOR") && term && std::strcmp(term, "dumb") != 0;
    }();
    return colour;
}

void write_line(int level, const char *line)
{
    const char *colour = use_colour() ? level_entry(level).colour : "";
    if (*colour)
        std::fprintf(stderr, "%s%s\033[0m", colour, line);
    else
        std::fputs(line, stderr);
}

// State of the default callback; guarded by log_lock().
struct RepeatState {
    // Starts at 1 because the first message begins a line; afterwards it records whether the last
    // text ended one.
    int print_prefix = 1;
    int count = 0;
    // Holds the last short line with its prefix, so a changed timestamp or object makes two lines
    // differ.
    char prev[1024] = "";
};

RepeatState &repeat_state()
{
    static RepeatState state;
    return state;
}

} // namespace

// Reads the first pointer of the object, which must therefore be its class pointer. A null object
// gives null.
const TQClass *tq_object_class(void *ctx)
{
    if (!ctx)
        return nullptr;
    const TQClass *cls;
    std::memcpy(&cls, ctx, sizeof(cls));
    return cls;
}

const char *tq_default_item_name(void *ctx)
{
    const TQClass *cls = tq_object_class(ctx);
    return cls && cls->class_name ? cls->class_name : "NULL";
}

// Returns the full length without the terminator, even if line is too small, so a caller can size
// a buffer and call again. *print_prefix says on entry whether a line begins here, and on return
// whether the next message begins one.
int tq_log_format_line(void *ctx, int level, const char *fmt, va_list vl, char *line, int line_size,
                       int *print_prefix)
{
    TQBPrint body, bp;
    // The body is formatted apart from the prefix because its length decides whether there is a
    // prefix at all.
    tq_bprint_init(&body, 0, TQ_BPRINT_SIZE_UNLIMITED);
    tq_vbprintf(&body, fmt, vl);
    tq_bprint_init(&bp, 0, TQ_BPRINT_SIZE_UNLIMITED);
    int prefix = print_prefix ? *print_prefix : 1;
    // An empty message (a flush of the line, say) prints nothing, not a lone prefix.
    if (prefix && body.len)
        append_prefix(&bp, ctx, level, tq_log_get_flags());
    tq_bprintf(&bp, "%s", body.str);
    if (print_prefix)
        *print_prefix = body.len ? ends_line(body.str, body.len) : prefix;
    tq_bprint_finalize(&body, nullptr);
    if (line && line_size > 0)
        std::snprintf(line, (size_t)line_size, "%s", bp.str);
    int needed = bp.len > INT_MAX ? INT_MAX : (int)bp.len;
    tq_bprint_finalize(&bp, nullptr);
    return needed;
}

void tq_log_default_callback(void *ctx, int level, const char *fmt, va_list vl)
{
    if (level > tq_log_get_level())
        return;
    std::lock_guard<std::recursive_mutex> guard(log_lock());
    RepeatState &st = repeat_state();
    // Saved now because formatting overwrites the flag, while the second pass and the repeat test
    // need the old value.
    int starts_line = st.print_prefix;
    char line[1024];
    va_list again;
    // The first formatting pass uses up vl, so a second pass needs its own copy.
    va_copy(again, vl);
    int needed = tq_log_format_line(ctx, level, fmt, vl, line, sizeof(line), &st.print_prefix);
    // A long message (a whole document logged at once) is written in full, formatted again
    // into a buffer of its size; only short lines are candidates for repeat folding.
    const bool is_long = needed >= (int)sizeof(line);
    std::string long_line;
    if (is_long) {
        long_line.resize((size_t)needed + 1);
        int prefix = starts_line;
        tq_log_format_line(ctx, level, fmt, again, long_line.data(), needed + 1, &prefix);
        long_line.resize((size_t)needed);
    }
    va_end(again);
    if (is_long) {
        if (st.count > 0) {
            std::fprintf(stderr, "    Last message repeated %d times\n", st.count);
            st.count = 0;
        }
        write_line(level, long_line.c_str());
        // An empty prev matches nothing, so the next short line is always written.
        st.prev[0] = '\0';
        return;
    }
    bool skip = tq_log_get_flags() & LOG_FLAG_SKIP_REPEATED;
    // Only text that begins a line can be folded, not fragments that continue one. Three equal
    // lines print once and leave count at 2, which is reported before the next different line.
    if (skip && starts_line && line[0] && std::strcmp(line, st.prev) == 0) {
        st.count++;
        // On a terminal the carriage return lets the counter overwrite itself; elsewhere only the
        // final total is written.
        if (use_colour())
            std::fprintf(stderr, "    Last message repeated %d times\r", st.count);
        return;
    }
    if (st.count > 0) {
        std::fprintf(stderr, "    Last message repeated %d times\n", st.count);
        st.count = 0;
    }
    write_line(level, line);
    std::snprintf(st.prev, sizeof(st.prev), "%s", line);
}

namespace {

// Offset 0 means the class has no level offset. Levels below LOG_LEVEL_FATAL are not shifted, so
// an object cannot quieten its gravest messages.
int effective_level(void *ctx, int level)
{
    const TQClass *cls = tq_object_class(ctx);
    if (cls && cls->log_level_offset_offset && level >= LOG_LEVEL_FATAL) {
        int offset;
        std::memcpy(&offset, (uint8_t *)ctx + cls->log_level_offset_offset, sizeof(offset));
        level += offset;
    }
    return level;
}

} // namespace

// Any other callback does its own filtering, so every message counts as wanted for it.
bool tq_log_wanted(void *ctx, int level)
{
    TQLogCallback cb = log_callback.load();
    return cb && (cb != tq_log_default_callback || effective_level(ctx, level) <= tq_log_get_level());
}

// No level filter is applied here; that is left to the callback. A null callback silences all
// logging.
void tq_vlog(void *ctx, int level, const char *fmt, va_list vl)
{
    level = effective_level(ctx, level);
    TQLogCallback cb = log_callback.load();
    if (!cb)
        return;
    std::lock_guard<std::recursive_mutex> guard(log_lock());
    cb(ctx, level, fmt, vl);
}

void tq_log(void *ctx, int level, const char *fmt, ...)
{
    va_list vl;
    va_start(vl, fmt);
    tq_vlog(ctx, level, fmt, vl);
    va_end(vl);
}

// The first call through a given state uses initial_level and later ones subsequent_level. With a
// null state every call counts as the first.
void tq_log_once(void *ctx, int initial_level, int subsequent_level, int *state, const char *fmt, ...)
{
    va_list vl;
    va_start(vl, fmt);
    int level = initial_level;
    if (state) {
        level = *state ? subsequent_level : initial_level;
        *state = 1;
    }
    tq_vlog(ctx, level, fmt, vl);
    va_end(vl);
}

void tq_log_set_callback(TQLogCallback cb)
{
    // Waits for a running callback to finish. The lock is recursive, so a callback may replace
    // itself.
    std::lock_guard<std::recursive_mutex> guard(log_lock());
    log_callback.store(cb);
}

void tq_log_set_level(int level) { log_level.store(level); }
int tq_log_get_level(void) { return log_level.load(); }
void tq_log_set_flags(int flags) { log_flags.store(flags); }
int tq_log_get_flags(void) { return log_flags.load(); }
