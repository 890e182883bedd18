// -loglevel/-v, -max_alloc, -cpuflags, -cpucount and the start-up prescan that applies
// the log options before the banner and the full parse.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "opt_common/opt_common.h"
#include "opt_common/opt_common_info.h"

#include "tqutil/cpu.h"
#include "tqutil/mem.h"
#include "tqutil/opt.h"
#include "tqutil/parseutils.h"

namespace {

struct NamedValue {
    const char *name;
    int value;
};

constexpr NamedValue log_levels[] = {
    {"quiet", LOG_LEVEL_QUIET}, {"panic", LOG_LEVEL_PANIC},     {"fatal", LOG_LEVEL_FATAL},
    {"error", LOG_LEVEL_ERROR}, {"warning", LOG_LEVEL_WARNING}, {"info", LOG_LEVEL_INFO},
    {"verbose", LOG_LEVEL_VERBOSE}, {"debug", LOG_LEVEL_DEBUG}, {"trace", LOG_LEVEL_TRACE},
};

// Tried in this order; "repeat" works the other way round (its bit suppresses repeats).
constexpr NamedValue log_flag_words[] = {
    {"repeat", LOG_FLAG_SKIP_REPEATED},
    {"level", LOG_FLAG_PRINT_LEVEL},
    {"time", LOG_FLAG_PRINT_TIME},
    {"datetime", LOG_FLAG_PRINT_DATETIME},
};

// A whole decimal integer (optional sign, digits only) that fits in long long.
bool parse_whole_integer(const char *text, long long *out)
{
    const char *digits = (*text == '+' || *text == '-') ? text + 1 : text;
    if (*digits < '0' || *digits > '9')
        return false;
    char *end = nullptr;
    errno = 0;
    long long v = std::strtoll(text, &end, 10);
    if (errno == ERANGE || *end)
        return false;
    *out = v;
    return true;
}

// Reads the signed flag words at the start of *text into *flags; returns how many.
int read_log_flag_words(const char **text, int *flags)
{
    int count = 0;
    while (**text) {
        const char *p = *text;
        char sign = 0;
        if (*p == '+' || *p == '-')
            sign = *p++;
        const NamedValue *word = nullptr;
        for (const NamedValue &w : log_flag_words)
            if (!std::strncmp(p, w.name, std::strlen(w.name))) {
                word = &w;
                break;
            }
        if (!word)
            break; // the sign stays: "+warning" and "-8" are levels
        if (!count && !sign)
            *flags = 0; // an unsigned first word gives the flags absolutely
        bool set = sign != '-';
        if (word->value == LOG_FLAG_SKIP_REPEATED)
            set = !set;
        *flags = set ? (*flags | word->value) : (*flags & ~word->value);
        *text = p + std::strlen(word->name);
        count++;
    }
    return count;
}

bool parse_log_level_word(const char *text, int *level)
{
    for (const NamedValue &l : log_levels)
        if (!std::strcmp(text, l.name)) {
            *level = l.value;
            return true;
        }
    long long v;
    if (!parse_whole_integer(text, &v) || v < INT_MIN || v > INT_MAX)
        return false;
    *level = (int)v;
    return true;
}

void log_possible_levels(const char *text)
{
    tq_log(nullptr, LOG_LEVEL_FATAL, "Invalid loglevel \"%s\". Possible levels are numbers or:\n", text);
    for (const NamedValue &l : log_levels)
        tq_log(nullptr, LOG_LEVEL_FATAL, "\"%s\"\n", l.name);
    tq_log(nullptr, LOG_LEVEL_FATAL, "Possible flags are:\n");
    for (const NamedValue &w : log_flag_words)
        tq_log(nullptr, LOG_LEVEL_FATAL, "\"%s\"\n", w.name);
}

struct CpuCountObject {
    const TQClass *cls;
    int count;
};

const TQOption cpucount_options[] = {
    {"count", "CPU count", offsetof(CpuCountObject, count), TQ_OPT_TYPE_INT, {.i64 = -1}, -1, INT_MAX, 0, nullptr},
    {},
};

const TQClass cpucount_class = {"cpucount", nullptr, cpucount_options, 0, 0, 0, TQ_CLASS_CATEGORY_NA,
                                nullptr,    nullptr, nullptr};

} // namespace

namespace {

// report_errors off: a bad level is left for the full parse to report, once.
int apply_log_level(const char *arg, bool report_errors)
{
    if (!arg)
        return TQERROR(EINVAL);
    // Built in temporaries and committed together, so a bad level changes nothing.
    const int current_flags = tq_log_get_flags();
    int flags = current_flags;
    int level = tq_log_get_level();
    const char *text = arg;
    int words = read_log_flag_words(&text, &flags);
    if (*text) {
        if (*text == '+')
            text++;
        else if (!words)
            flags = current_flags;
        if (!parse_log_level_word(text, &level)) {
            if (report_errors)
                log_possible_levels(text);
            return TQERROR(EINVAL);
        }
    }
    tq_log_set_flags(flags);
    tq_log_set_level(level);
    return 0;
}

} // namespace

int set_log_level(void *, const char *, const char *arg) { return apply_log_level(arg, true); }

int set_max_alloc(void *, const char *, const char *arg)
{
    long long v;
    // A negative ceiling would wrap to "no limit" in size_t.
    if (!arg || !parse_whole_integer(arg, &v) || v < 0) {
        tq_log(nullptr, LOG_LEVEL_FATAL, "Invalid max_alloc \"%s\".\n", arg ? arg : "");
        return TQERROR(EINVAL);
    }
    tq_max_alloc((size_t)v);
    return 0;
}

int set_cpu_flags(void *, const char *, const char *arg)
{
    if (!arg)
        return TQERROR(EINVAL);
    unsigned flags = (unsigned)tq_get_cpu_flags();
    int ret = tq_parse_cpu_caps(&flags, arg);
    if (ret < 0)
        return ret;
    tq_force_cpu_flags((int)flags);
    return 0;
}

int set_cpu_count(void *, const char *, const char *arg)
{
    if (!arg)
        return TQERROR(EINVAL);
    CpuCountObject obj = {&cpucount_class, -1};
    const TQOption *o = tq_opt_find(&obj, "count", nullptr, 0, 0);
    if (!o)
        return TQERROR(ERRTAG_BUG);
    int count = -1;
    int ret = tq_opt_eval_int(&obj, o, arg, &count);
    if (ret < 0)
        return ret;
    tq_cpu_force_count(count);
    return 0;
}

void prescan_log_options(int argc, char **argv, const OptionDefinition *table)
{
    // A broken table is a programming error: stop before anything is parsed.
    if (option_table_check_rules(table) < 0)
        std::abort();

    int idx = find_option_in_argv(argc, argv, table, "loglevel");
    if (!idx)
        idx = find_option_in_argv(argc, argv, table, "v");
    if (idx && idx + 1 < argc && argv[idx + 1])
        apply_log_level(argv[idx + 1], false);

    char *env = utf8_getenv_copy("KXREPORT");
    if (env || find_option_in_argv(argc, argv, table, "report")) {
        FILE *report = nullptr;
        open_report_file(env, &report); // without a report the program still runs
        if (report)
            report_write_command_line(argc, argv);
    }
    tq_free(env);

    idx = find_option_in_argv(argc, argv, table, "hide_banner");
    if (idx) // "-nohide_banner" asks for the banner
        hide_banner = std::strncmp(argv[idx] + 1, "no", 2) ? 1 : 0;
}
