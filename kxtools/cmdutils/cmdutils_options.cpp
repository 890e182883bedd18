// Option rows and typed values: lookup, conversion with range checks, the "no" and "/"
// prefixes, per-stream value lists and the table rules.
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "cmdutils/cmdutils.h"
#include "tqutil/mem.h"
#include "tqutil/parseutils.h"
#include "tqutil/tqstring.h"

int hide_banner = 0;

// Stands for every name that no table row knows.
static const OptionDefinition library_passthrough_row = {
    "TQOption passthrough", OPT_TYPE_FUNC, OPT_FLAG_TAKES_ARG, {.func_arg = route_library_option}, nullptr, nullptr,
    {}};

// Logs the failed rule the way an assertion would and stops the check.
#define TABLE_RULE(cond)                                                                                    \
    do {                                                                                                   \
        if (!(cond)) {                                                                                     \
            tq_log(nullptr, LOG_LEVEL_PANIC, "Assertion %s failed at %s:%d\n", #cond, "kxtools/cmdutils",   \
                   __LINE__);                                                                              \
            return ERRTAG_BUG;                                                                             \
        }                                                                                                  \
    } while (0)

// Walks the table up to the row with a null name and stops at the first broken rule with
// ERRTAG_BUG. store_option_value relies on these rules when it chooses between a function, an
// offset and a pointer.
int option_table_check_rules(const OptionDefinition *table)
{
    for (const OptionDefinition *po = table; po->name; po++) {
        if (po->flags & OPT_FLAG_PER_FILE)
            TABLE_RULE(po->flags & (OPT_FLAG_INPUT | OPT_FLAG_OUTPUT | OPT_FLAG_DECODER));
        // A function row has no storage of its own, so an offset or a value list makes no sense
        // for it. OPT_FLAG_TAKES_ARG is reserved for function rows, the only ones where
        // parse_one_option reads it to count the words used.
        if (po->type != OPT_TYPE_FUNC)
            TABLE_RULE(!(po->flags & OPT_FLAG_TAKES_ARG));
        else
            TABLE_RULE(!(po->flags & (OPT_FLAG_AT_OFFSET | OPT_FLAG_SPECIFIER_LIST)));
    }
    return 0;
}

// Never returns null: an unknown name yields the terminating row, so callers must test ->name. A
// match has to end at the end of the word or at a colon, so "b:v" finds row "b" while "bsf" does
// not. The first matching row wins.
const OptionDefinition *lookup_option_row(const OptionDefinition *po, const char *name)
{
    if (*name == '/')
        name++;
    for (; po->name; po++) {
        size_t len = strlen(po->name);
        if (!strncmp(name, po->name, len) && (name[len] == '\0' || name[len] == ':'))
            break;
    }
    return po;
}

// Reads the whole of numstr as a number within [min, max] (no bounds when min > max); with
// `integral` the value must also be whole (int_word names the type in that message), and
// only with `bytes` may it carry the byte suffix. The range test is written so that NaN
// fails it.
static int parse_bounded_number(const char *context, const char *numstr, double min, double max, bool integral,
                                const char *int_word, bool bytes, double *dst)
{
    char *tail = nullptr;
    unsigned units = 0;
    double d = tq_strtod_unit(numstr, &tail, &units);
    // Empty text and trailing characters are both refused, so "12x" is an error and does not
    // become 12.
    if (tail == numstr || *tail) {
        tq_log(nullptr, LOG_LEVEL_FATAL, "Expected number for %s but found: %s\n", context, numstr);
        return TQERROR(EINVAL);
    }
    const char *refused = tq_number_unit_refused(units, bytes);
    if (refused) {
        tq_log(nullptr, LOG_LEVEL_FATAL, "Option '%s' takes no %s: \"%s\"\n", context, refused, numstr);
        return TQERROR(EINVAL);
    }
    if (min <= max && !(d >= min && d <= max)) {
        tq_log(nullptr, LOG_LEVEL_FATAL, "The value for %s was %s which is not within %f - %f\n", context, numstr, min,
               max);
        return TQERROR(EINVAL);
    }
    // Infinity equals its own truncation and passes here, so only the range test above can stop
    // it. Values such as 2.0 are accepted and 2.5 is refused.
    if (integral && d != std::trunc(d)) {
        tq_log(nullptr, LOG_LEVEL_FATAL, "Expected %s for %s but found %s\n", int_word, context, numstr);
        return TQERROR(EINVAL);
    }
    *dst = d;
    return 0;
}

int parse_number_checked(const char *context, const char *numstr, OptionValueType type, double min, double max,
                         double *dst)
{
    // The result stays a double even for the integer types; the caller converts it, and the bounds
    // it passes decide whether that conversion fits.
    bool integral = type == OPT_TYPE_INT || type == OPT_TYPE_INT64;
    return parse_bounded_number(context, numstr, min, max, integral, type == OPT_TYPE_INT64 ? "int64" : "int", false,
                                dst);
}

// A plain decimal integer is read exactly: doubles lose precision above 2^53.
static bool parse_exact_int64(const char *text, int64_t *out)
{
    // One sign is skipped and the rest must be digits only. A suffix, a fraction or an exponent
    // therefore returns false, and the caller keeps the value read as a double.
    const char *p = text + (*text == '-' || *text == '+');
    if (!*p || strspn(p, "0123456789") != strlen(p))
        return false;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise look like a failure.
    errno = 0;
    long long v = strtoll(text, nullptr, 10);
    if (errno == ERANGE)
        return false;
    *out = v;
    return true;
}

static int store_int64(const char *opt, const char *arg, bool bytes, int64_t *dst)
{
    double d;
    // INT64_MAX has no exact double and rounds up to 2^63, so the upper bound must be 2^63 itself
    // or the largest valid integer would be refused.
    int ret = parse_bounded_number(opt, arg, -0x1p63, 0x1p63, true, "int64", bytes, &d);
    if (ret < 0)
        return ret;
    int64_t exact;
    // 9007199254740993 would come back from the double as 9007199254740992; the exact reading
    // keeps its last digit. 9223372036854775808 overflows strtoll, passes the range test as 2^63
    // and is clamped to INT64_MAX, since casting it would be undefined.
    if (parse_exact_int64(arg, &exact))
        *dst = exact;
    else
        *dst = d >= 0x1p63 ? INT64_MAX : (int64_t)d;
    return 0;
}

// Takes over *file_text when there is one instead of copying it, then nulls it so that the
// caller's cleanup does not free the string now held in *dst. *dst must be null or a string that
// tq_free can release.
static int store_string(char **dst, const char *arg, char **file_text)
{
    char *copy = *file_text ? *file_text : tq_strdup(arg);
    if (!copy)
        return TQERROR(ENOMEM);
    // The old text goes only once the new one exists, so a failure leaves it in place.
    tq_free(*dst);
    *dst = copy;
    *file_text = nullptr;
    return 0;
}

static int store_typed_value(void *optctx, const OptionDefinition *po, const char *opt, const char *arg, void *dst,
                             char **file_text)
{
    double d;
    int ret;
    const bool bytes = po->flags & OPT_FLAG_BYTES;
    switch (po->type) {
    case OPT_TYPE_FUNC:
        ret = po->u.func_arg(optctx, opt, arg);
        // "init_hw_device list" may return a negative code without this message being logged; the
        // code still goes back to the caller.
        if (ret < 0 && !(!strcmp(opt, "init_hw_device") && arg && !strcmp(arg, "list"))) {
            char err[TQ_ERROR_MAX_STRING_SIZE];
            tq_log(nullptr, LOG_LEVEL_ERROR, "Failed to set value '%s' for option '%s': %s\n", arg ? arg : "", opt,
                   tq_err2str(ret, err));
        }
        return ret;
    case OPT_TYPE_BOOL:
    case OPT_TYPE_INT:
        // The range is that of int, which makes the cast below well defined. Flags share this path
        // because parse_one_option hands them the text "1" or "0".
        ret = parse_bounded_number(opt, arg, INT_MIN, INT_MAX, true, "int64", bytes, &d);
        if (ret >= 0)
            *(int *)dst = (int)d;
        return ret;
    case OPT_TYPE_INT64:
        return store_int64(opt, arg, bytes, (int64_t *)dst);
    case OPT_TYPE_FLOAT:
        // A minimum above the maximum switches the range test off, so infinities are accepted.
        ret = parse_bounded_number(opt, arg, 1, 0, false, nullptr, bytes, &d);
        // Converting a double beyond the float range is undefined, so such values become an
        // infinity of the same sign: 1e39 is stored as +inf. NaN fails the comparison and takes
        // the plain cast.
        if (ret >= 0)
            *(float *)dst = std::fabs(d) > FLT_MAX ? (float)std::copysign(INFINITY, d) : (float)d;
        return ret;
    case OPT_TYPE_DOUBLE:
        ret = parse_bounded_number(opt, arg, 1, 0, false, nullptr, bytes, &d);
        if (ret >= 0)
            *(double *)dst = d;
        return ret;
    case OPT_TYPE_STRING:
        return store_string((char **)dst, arg, file_text);
    case OPT_TYPE_DURATION:
        ret = tq_parse_time((int64_t *)dst, arg, 1);
        if (ret < 0)
            tq_log(nullptr, LOG_LEVEL_ERROR, "Invalid duration for option %s: %s\n", opt, arg);
        return ret;
    }
    return TQERROR(EINVAL);
}

// Appends a zeroed element for opt's specifier to list; with OPT_FLAG_PER_STREAM the
// specifier is parsed too. On failure the list is as it was.
static int specifier_list_append(SpecifiedOptionList *list, const OptionDefinition *po, const char *opt,
                                 SpecifiedOptionValue **elem)
{
    // Everything after the first colon is the specifier: "b:v:0" gives "v:0", and a bare "b" gives
    // an empty string.
    const char *colon = strchr(opt, ':');
    char *spec = tq_strdup(colon ? colon + 1 : "");
    if (!spec)
        return TQERROR(ENOMEM);
    int ret = grow_zeroed_array(&list->opt, sizeof(*list->opt), &list->nb_opt, list->nb_opt + 1);
    if (ret < 0) {
        tq_free(spec);
        return ret;
    }
    // The element is addressed only after growing, because the array may have moved. For the same
    // reason *elem is good only until the next append.
    SpecifiedOptionValue *sov = &list->opt[list->nb_opt - 1];
    sov->specifier = spec;
    if (po->flags & OPT_FLAG_PER_STREAM) {
        ret = stream_spec_parse_text(&sov->stream_spec, spec, false, nullptr);
        if (ret < 0) {
            tq_freep(&sov->specifier);
            list->nb_opt--;
            return ret;
        }
    }
    *elem = sov;
    return 0;
}

// Drops the element a failed store added, so that no zeroed value (which would match every
// stream) stays behind.
static void specifier_list_drop_last(SpecifiedOptionList *list)
{
    SpecifiedOptionValue *sov = &list->opt[list->nb_opt - 1];
    tq_freep(&sov->specifier);
    stream_spec_reset(&sov->stream_spec);
    memset(sov, 0, sizeof(*sov));
    list->nb_opt--;
}

// Finds the destination, optionally replaces arg by a file's contents, adds a list element if the
// row wants one, and then converts and stores. table is used only to resolve an alias to its
// canonical row.
int store_option_value(void *optctx, const OptionDefinition *po, const char *opt, const char *arg,
                       const OptionDefinition *table)
{
    void *dst = nullptr;
    if (po->type != OPT_TYPE_FUNC)
        dst = (po->flags & OPT_FLAG_AT_OFFSET) ? (void *)((uint8_t *)optctx + po->u.off) : po->u.dst_ptr;
    char *file_text = nullptr;
    SpecifiedOptionList *list = nullptr;
    int ret;

    // Checked before the "/" form, which uses arg as a path.
    if (!arg && option_needs_argument(po)) {
        tq_log(nullptr, LOG_LEVEL_ERROR, "Missing argument for option '%s'\n", opt);
        return TQERROR(EINVAL);
    }

    // "/name" means that arg is a file holding the value. The slash is dropped here so that later
    // messages and handlers see the plain name.
    if (*opt == '/') {
        opt++;
        if (!option_needs_argument(po)) {
            tq_log(nullptr, LOG_LEVEL_FATAL,
                   "Requested to load an argument from file for an option '%s' which does not take an argument\n",
                   po->name);
            return TQERROR(EINVAL);
        }
        file_text = read_file_to_string(arg);
        if (!file_text) {
            tq_log(nullptr, LOG_LEVEL_FATAL, "Error reading the value for option '%s' from file: %s\n", opt, arg);
            return TQERROR(EINVAL);
        }
        // From here arg points into file_text, which is freed at the end unless store_string took
        // it. A handler that wants to keep the text must copy it.
        arg = file_text;
    }

    if (po->flags & OPT_FLAG_SPECIFIER_LIST) {
        list = (SpecifiedOptionList *)dst;
        SpecifiedOptionValue *sov = nullptr;
        ret = specifier_list_append(list, po, opt, &sov);
        if (ret < 0)
            goto done;
        // The conversion now writes into the new element instead of over the list structure.
        dst = &sov->u;
    }

    ret = store_typed_value(optctx, po, opt, arg, dst, &file_text);
    if (ret < 0) {
        if (list)
            specifier_list_drop_last(list);
        goto done;
    }

    // ERRTAG_EXIT is negative, so a successful option of this kind ends parsing through the same
    // path as an error.
    if (po->flags & OPT_FLAG_EXIT_AFTER) {
        ret = ERRTAG_EXIT;
    } else if (list) {
        // The list records how the value is stored, not how it was written: flags are held as int
        // and durations as int64. specified_option_list_uninit depends on this type to know
        // whether there are strings to free.
        list->type = po->type == OPT_TYPE_BOOL       ? OPT_TYPE_INT
                     : po->type == OPT_TYPE_DURATION ? OPT_TYPE_INT64
                                                     : po->type;
        list->opt_canon = (po->flags & OPT_FLAG_ALIAS) ? lookup_option_row(table, po->alias_info.canonical_name) : po;
    }

done:
    tq_free(file_text);
    return ret;
}

// Returns how many following words were used, 0 or 1, or a negative code. Callers advance their
// index by that amount.
int parse_one_option(void *optctx, const char *opt, const char *arg, const OptionDefinition *table)
{
    const OptionDefinition *po = lookup_option_row(table, opt);
    if (po->name) {
        // The following word is replaced, so a flag never consumes it.
        if (po->type == OPT_TYPE_BOOL)
            arg = "1";
    } else if (opt[0] == 'n' && opt[1] == 'o') {
        // Tried only when the full name has no row, so an option whose own name begins with "no"
        // keeps its meaning. "nostats" finds a flag row "stats" and stores "0".
        po = lookup_option_row(table, opt + 2);
        if (po->name && po->type == OPT_TYPE_BOOL)
            arg = "0";
    }
    if (!po->name)
        po = &library_passthrough_row;

    if (option_needs_argument(po) && !arg) {
        tq_log(nullptr, LOG_LEVEL_ERROR, "Missing argument for option '%s'\n", opt);
        return TQERROR(EINVAL);
    }

    int ret = store_option_value(optctx, po, opt, arg, table);
    if (ret < 0)
        return ret;
    if (po->type == OPT_TYPE_BOOL)
        return 0;
    if (po->type == OPT_TYPE_FUNC)
        return (po->flags & OPT_FLAG_TAKES_ARG) ? 1 : 0;
    return 1;
}

// Shared by the whole process. The reader must return text from the tq allocator, since
// store_option_value either frees it with tq_free or hands it on as a stored string.
static OptionFileReader option_file_reader = nullptr;

// Returns the previous reader so that a caller can put it back; until one is set, every file read
// fails.
OptionFileReader set_option_file_reader(OptionFileReader reader)
{
    OptionFileReader old = option_file_reader;
    option_file_reader = reader;
    return old;
}

char *read_file_to_string(const char *path)
{
    if (!option_file_reader) {
        tq_log(nullptr, LOG_LEVEL_ERROR, "Error opening file %s.\n", path);
        return nullptr;
    }
    return option_file_reader(path);
}

// Strings are freed only for a string list; for other types the same storage holds a number that
// must not be treated as a pointer. The list ends up empty with a null array.
void specified_option_list_uninit(SpecifiedOptionList *list)
{
    for (int i = 0; i < list->nb_opt; i++) {
        SpecifiedOptionValue *sov = &list->opt[i];
        tq_freep(&sov->specifier);
        stream_spec_reset(&sov->stream_spec);
        if (list->type == OPT_TYPE_STRING)
            tq_freep(&sov->u.str);
    }
    tq_freep(&list->opt);
    list->nb_opt = 0;
}
