/*
 * Turns a stream of sections and key/value entries into text by checking, filtering and converting
 * each one, then handing it to the callbacks of a chosen formatter. A context is opened with a
 * formatter, a writer and a table of section definitions, then fed with nested begin, put and end
 * calls, and finally closed. The typed put functions build a string and pass it to
 * tqtext_put_string, which applies the same gate as integers get. The section stack and its item
 * counters live in the context, where formatters read them to place separators and numbers. Begin
 * and end calls must pair up, even for sections nested too deeply to be shown.
 */
#include "textformat/tqtextformat.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "textformat/textoptions.h"
#include "textformat/tf_internal.h"
#include "textformat/tqtextwriters.h"
#include "tqutil/base64.h"
#include "tqutil/dict.h"
#include "tqutil/error.h"
#include "tqutil/hash.h"
#include "tqutil/mem.h"
#include "tqutil/tqstring.h"

namespace {

// The long replacement name defaults to "" and the short one to U+FFFD; both write one
// field and defaults apply in table order, so the effective default is U+FFFD.
const TQOption context_options[] = {
    TEXT_OPT_INT(TQTextContext, "string_validation", "set string validation mode", string_validation,
                 TQ_TEXTFORMAT_STRING_VALIDATION_REPLACE, 0, 2, "sv"),
    TEXT_OPT_INT(TQTextContext, "sv", "set string validation mode", string_validation,
                 TQ_TEXTFORMAT_STRING_VALIDATION_REPLACE, 0, 2, "sv"),
    TEXT_OPT_CONST("ignore", nullptr, TQ_TEXTFORMAT_STRING_VALIDATION_IGNORE, "sv"),
    TEXT_OPT_CONST("replace", nullptr, TQ_TEXTFORMAT_STRING_VALIDATION_REPLACE, "sv"),
    TEXT_OPT_CONST("fail", nullptr, TQ_TEXTFORMAT_STRING_VALIDATION_FAIL, "sv"),
    TEXT_OPT_STRING(TQTextContext, "string_validation_replacement", "set string validation replacement string",
                    string_validation_replacement, ""),
    TEXT_OPT_STRING(TQTextContext, "svr", "set string validation replacement string", string_validation_replacement,
                    "\xEF\xBF\xBD"),
    TEXT_OPT_END,
};

const char *context_item_name(void *obj)
{
    const TQTextContext *ctx = (const TQTextContext *)obj;
    return ctx->formatter ? ctx->formatter->name : "TQTextContext";
}

// Presents the formatter's private block as the context's single child, which lets an option
// search started on the context reach the formatter's own options. A block without a class is not
// offered, since it has no options to search.
void *context_child_next(void *obj, void *prev)
{
    TQTextContext *ctx = (TQTextContext *)obj;
    if (!prev && ctx->formatter && ctx->formatter->priv_class && ctx->priv)
        return ctx->priv;
    return nullptr;
}

const TQClass *context_child_class_iterate(void **iter);

const TQClass textcontext_class = {
    "TQTextContext", context_item_name,  context_options,            0, 0, 0, TQ_CLASS_CATEGORY_NA,
    nullptr,         context_child_next, context_child_class_iterate,
};

// The order matters: a name is taken by the first formatter it starts with, so a longer
// name that begins with a shorter one must come after it. The diagram formatters join at
// the end, "mermaid" before "mermaidhtml".
const TQTextFormatterDesc *const formatters[] = {
    &tqtextformatter_default, &tqtextformatter_compact, &tqtextformatter_csv, &tqtextformatter_flat,
    &tqtextformatter_ini,     &tqtextformatter_json,    &tqtextformatter_xml, &tqtextformatter_mermaid,
    &tqtextformatter_mermaidhtml,
};

// The iterator holds the index of the next table slot, cast to a pointer, so a null start means
// slot 0. Formatters without a class are skipped, and the index is stored back on both exits.
const TQClass *context_child_class_iterate(void **iter)
{
    uintptr_t i = (uintptr_t)*iter;
    while (i < TQ_ARRAY_ELEMS(formatters)) {
        const TQClass *cls = formatters[i++]->priv_class;
        if (cls) {
            *iter = (void *)i;
            return cls;
        }
    }
    *iter = (void *)i;
    return nullptr;
}

// Row i holds 1024 to the power i and 1000 to the power i, so a rounded-down logarithm can be used
// directly as the row number.
struct PrefixRow {
    double bin_val;
    const char *bin_str;
    double dec_val;
    const char *dec_str;
};
constexpr PrefixRow prefixes[] = {
    {1.0, "", 1.0, ""},
    {1024.0, "Ki", 1e3, "K"},
    {1048576.0, "Mi", 1e6, "M"},
    {1073741824.0, "Gi", 1e9, "G"},
    {1099511627776.0, "Ti", 1e12, "T"},
    {1125899906842624.0, "Pi", 1e15, "P"},
};
constexpr int nb_prefixes = (int)TQ_ARRAY_ELEMS(prefixes);

// Clipping sends values below one to the row without a prefix and very large ones to the last row:
// 1e18 gives 18 / 3 = 6, becomes 5, and is shown as 1000 P.
int prefix_index(double exponent) { return tq_clip((int)floor(exponent), 0, nb_prefixes - 1); }

// The end pointer is exclusive; the bytes C3 28 give "0XC328".
void append_hex_bytes(TQBPrint *bp, const uint8_t *start, const uint8_t *end)
{
    tq_bprintf(bp, "0X");
    for (const uint8_t *p = start; p < end; p++)
        tq_bprintf(bp, "%02X", *p);
}

// Takes pairs in the form "key=value:key=value". It stops at the first option that fails and
// leaves the earlier ones set, which does no harm at opening, where the whole context is then
// discarded.
int apply_option_string(TQTextContext *ctx, const char *args)
{
    TQDictionary *opts = nullptr;
    int ret = tq_dict_parse_string(&opts, args, "=", ":", 0);
    if (ret < 0) {
        tq_log(ctx, LOG_LEVEL_ERROR, "Failed to parse option string '%s' provided to textformat context\n", args);
        tq_dict_free(&opts);
        return ret;
    }
    for (const TQDictionaryEntry *e = nullptr; (e = tq_dict_iterate(opts, e));) {
        // Searching the children is what makes formatter options settable here, so the private
        // block must already have its class and defaults.
        ret = tq_opt_set(ctx, e->key, e->value, TQ_OPT_SEARCH_CHILDREN);
        if (ret < 0) {
            tq_log(ctx, LOG_LEVEL_ERROR, "Failed to set option '%s' with value '%s' provided to textformat context\n",
                   e->key, e->value);
            break;
        }
    }
    tq_dict_free(&opts);
    return ret < 0 ? ret : 0;
}

int open_hash(TQTextContext *ctx, const char *hash_name)
{
    int ret = tq_hash_alloc(&ctx->hash, hash_name);
    // Only this code is treated as an unknown name and answered with the list of known ones; other
    // failures are returned without a message.
    if (ret == TQERROR(EINVAL)) {
        tq_log(nullptr, LOG_LEVEL_ERROR, "Unknown hash algorithm '%s'\nKnown algorithms:", hash_name);
        for (int i = 0; const char *n = tq_hash_names(i); i++)
            tq_log(nullptr, LOG_LEVEL_ERROR, " %s", n);
        tq_log(nullptr, LOG_LEVEL_ERROR, "\n");
    }
    return ret;
}

// Checks the replacement text once at opening, so that repairing a string later cannot insert
// invalid UTF-8. It has to run after the option string is applied, because that may change both
// the text and the decoding flags. A null text counts as empty and passes.
int validate_replacement(TQTextContext *ctx)
{
    const char *text = ctx->string_validation_replacement ? ctx->string_validation_replacement : "";
    const uint8_t *p = (const uint8_t *)text, *end = p + strlen(text);
    while (p < end) {
        const uint8_t *start = p;
        int32_t code;
        int ret = tq_utf8_decode(&code, &p, end, ctx->string_validation_utf8_flags);
        if (ret < 0) {
            // If the decoder did not advance, one byte is taken anyway so that the message has
            // something to show.
            if (p == start)
                p++;
            TQBPrint bp;
            tq_bprint_init(&bp, 0, TQ_BPRINT_SIZE_UNLIMITED);
            append_hex_bytes(&bp, start, p);
            tq_log(ctx, LOG_LEVEL_ERROR, "Invalid UTF8 sequence %s found in string validation replace '%s'\n", bp.str,
                   text);
            tq_bprint_finalize(&bp, nullptr);
            return ret;
        }
    }
    return 0;
}

// Also used for contexts that failed half way through opening, so the hash and the private block
// may still be null, while the section buffers must already be initialised. Options are freed
// before the memory that holds them. The writer is left alone and remains the caller's.
void free_context(TQTextContext *ctx)
{
    tq_hash_freep(&ctx->hash);
    if (ctx->priv && ctx->formatter->priv_class)
        tq_opt_free(ctx->priv);
    tq_freep(&ctx->priv);
    for (TQBPrint &bp : ctx->section_pbuf)
        tq_bprint_finalize(&bp, nullptr);
    tq_opt_free(ctx);
    tq_free(ctx);
}

// The optional-field gate: 0 shows nothing; auto mode shows optional entries only to
// formatters that ask for them.
bool gate_passes(const TQTextContext *ctx, int flags)
{
    int mode = ctx->options.show_optional_fields;
    if (mode == 0)
        return false;
    // Auto mode drops only entries flagged as optional. Values other than 0 and -1 let every entry
    // through.
    if (mode == -1 && (flags & TQ_TEXTFORMAT_PRINT_OPTIONAL) &&
        !(ctx->formatter->flags & TQ_TEXTFORMAT_FLAG_SHOW_OPTIONAL))
        return false;
    return true;
}

// An entry needs an open section, hence the level check. The check also holds during overflow,
// because the level then stays at the deepest valid one. The caller's key filter is asked last,
// only about entries that would otherwise be shown.
bool entry_passes(TQTextContext *ctx, const char *key, int flags)
{
    TQTEXT_ASSERT(key);
    TQTEXT_ASSERT(ctx->level >= 0 && ctx->level < TQ_TEXTFORMAT_MAX_LEVELS);
    if (ctx->overflow_depth > 0 || !gate_passes(ctx, flags))
        return false;
    return !ctx->options.key_filter || ctx->options.key_filter(ctx, key);
}

// Passes checked copies of key and value to the formatter, or nothing at all if either is
// rejected. A rejected string leaves its copy null, so both can be freed on every path.
int put_validated_string(TQTextContext *ctx, const char *key, const char *value)
{
    char *key1 = nullptr, *val1 = nullptr;
    int ret = tqtext_check_utf8(ctx, &key1, key);
    if (ret >= 0)
        ret = tqtext_check_utf8(ctx, &val1, value);
    if (ret < 0) {
        const TQTextSectionDef *s = ctx->section[ctx->level];
        tq_log(ctx, LOG_LEVEL_ERROR, "Invalid key=value string combination %s=%s in section %s\n", key, value,
               s->unique_name ? s->unique_name : s->name);
    } else {
        ctx->formatter->put_string(ctx, key1, val1);
    }
    tq_free(key1);
    tq_free(val1);
    return ret;
}

char *format_sexagesimal(char *buf, double v)
{
    // Printing the sign once and then the magnitude keeps minutes and seconds positive;
    // whole seconds are 64-bit so that long spans do not overflow.
    if (!std::isfinite(v) || fabs(v) >= 9e18) {
        // Keeping magnitudes below 9e18 makes the cast to a 64-bit integer further down valid, as
        // its limit is about 9.22e18.
        snprintf(buf, TQ_TEXTFORMAT_UNIT_VALUE_SIZE, "%f", v);
        return buf;
    }
    const char *sign = v < 0 ? "-" : "";
    v = fabs(v);
    long long secs = (long long)v;
    // Subtracting whole minutes rather than using the whole seconds keeps the fraction. For
    // 3725.5, secs is 3725, giving 1 hour, 2 minutes and 3725.5 - 3720 = 5.5, printed as
    // "1:02:05.500000".
    snprintf(buf, TQ_TEXTFORMAT_UNIT_VALUE_SIZE, "%s%lld:%02d:%09.6f", sign, secs / 3600, (int)((secs / 60) % 60),
             v - (double)(secs / 60) * 60);
    return buf;
}

// Appends in place, so buf must already hold the terminated number and have the full unit value
// size. The space appears only if something follows it, and a prefix is shown even when units are
// off: "2 K" against "2 KB".
void append_unit_suffix(const TQTextContext *ctx, char *buf, const char *prefix, const char *unit)
{
    size_t len = strlen(buf);
    const char *sep = "";
    const char *shown_unit = ctx->options.show_unit && unit ? unit : "";
    if (*prefix || *shown_unit)
        sep = " ";
    snprintf(buf + len, TQ_TEXTFORMAT_UNIT_VALUE_SIZE - len, "%s%s%s", sep, prefix, shown_unit);
}

void dump_base64(TQBPrint *bp, const uint8_t *data, int size)
{
    while (size > 0) {
        // 60 bytes encode to exactly 80 characters, and being a multiple of 3 they need no
        // padding, so padding can occur only on the last line.
        int l = size < 60 ? size : 60;
        char line[TQ_BASE64_SIZE(60)];
        if (tq_base64_encode(line, sizeof(line), data, l))
            tq_bprintf(bp, "%s\n", line);
        data += l;
        size -= l;
    }
}

void dump_hex(TQBPrint *bp, const uint8_t *data, int size)
{
    for (unsigned offset = 0; size > 0; offset += 16) {
        int l = size < 16 ? size : 16;
        tq_bprintf(bp, "%08x: ", offset);
        for (int i = 0; i < l; i++) {
            tq_bprintf(bp, "%02x", data[i]);
            if (i & 1)
                tq_bprint_chars(bp, ' ', 1);
        }
        // Fills the hex column to 41 characters so that the text column lines up on a short last
        // row. A full row uses 32 digits and 8 spaces and gets 1 more; a row of 5 bytes uses 10
        // and 2 and gets 29.
        tq_bprint_chars(bp, ' ', 41 - 2 * l - l / 2);
        for (int i = 0; i < l; i++)
            tq_bprint_chars(bp, data[i] >= 0x20 && data[i] <= 0x7e ? (char)data[i] : '.', 1);
        tq_bprint_chars(bp, '\n', 1);
        data += l;
        size -= l;
    }
}

} // namespace

// Both results are cleared first, so they are never left unset. Formatters take success with a
// null parent as the sign that they are at the root.
bool tf_get_sections(TQTextContext *ctx, const TQTextSectionDef **section, const TQTextSectionDef **parent)
{
    int level = ctx->level;
    *section = nullptr;
    *parent = nullptr;
    if (level < 0 || level >= TQ_TEXTFORMAT_MAX_LEVELS || !ctx->section[level]) {
        tq_log(ctx, LOG_LEVEL_ERROR, "Invalid section access at level %d\n", level);
        return false;
    }
    *section = ctx->section[level];
    if (level > 0) {
        *parent = ctx->section[level - 1];
        if (!*parent)
            tq_log(ctx, LOG_LEVEL_ERROR, "Invalid section access at level %d\n", level - 1);
    }
    return true;
}

// Needs a section below the root, since it reads the parent's level. A count grows only when a
// section ends, so while the third section of a type is open the per-type number is 2. In the
// formatter's end callback the current section is already counted.
unsigned tf_element_number(const TQTextContext *ctx, const TQTextSectionDef *section, const TQTextSectionDef *parent)
{
    int pl = ctx->level - 1;
    if (parent->flags & TQ_TEXTFORMAT_SECTION_NUMBERED_BY_TYPE)
        return ctx->nb_item_type[pl][section->id];
    return ctx->nb_item[pl];
}

// On success the new context goes to out; on failure out is not written and everything built so
// far is released. The section table is kept by pointer, so it must outlive the context.
int tqtext_open_context(TQTextContext **out, const TQTextFormatterDesc *formatter, TQTextWriterContext *writer,
                        const char *args, const TQTextSectionDef *sections, int nb_sections,
                        TQTextOutputOptions options, const char *hash_name)
{
    TQTEXT_ASSERT(out);
    TQTEXT_ASSERT(formatter);
    if (!writer)
        return TQERROR(EINVAL);
    TQTextContext *ctx = (TQTextContext *)tq_mallocz(sizeof(*ctx));
    if (!ctx)
        return TQERROR(ENOMEM);
    // This comes before any jump to the failure path, which finalizes these buffers.
    for (TQBPrint &bp : ctx->section_pbuf)
        tq_bprint_init(&bp, 0, TQ_BPRINT_SIZE_UNLIMITED);
    ctx->klass = &textcontext_class;
    ctx->formatter = formatter;
    ctx->writer = writer;
    // No section is open yet; the first begin raises this to 0.
    ctx->level = -1;

    int ret = 0;
    tq_opt_set_defaults(ctx);
    if (formatter->priv_size > 0 && !(ctx->priv = tq_mallocz((size_t)formatter->priv_size))) {
        ret = TQERROR(ENOMEM);
        goto fail;
    }
    ctx->options = options;
    if (nb_sections > TQ_TEXTFORMAT_MAX_SECTIONS) {
        tq_log(ctx, LOG_LEVEL_ERROR, "The number of section definitions (%d) is larger than the maximum allowed (%d)\n",
               nb_sections, TQ_TEXTFORMAT_MAX_SECTIONS);
        ret = TQERROR(EINVAL);
        goto fail;
    }
    ctx->sections = sections;
    ctx->nb_sections = nb_sections;
    // The class pointer must be in place before the defaults are set, and the defaults before the
    // option string, which would otherwise be overwritten.
    if (ctx->priv && formatter->priv_class) {
        *(const TQClass **)ctx->priv = formatter->priv_class;
        tq_opt_set_defaults(ctx->priv);
    }
    if (args && (ret = apply_option_string(ctx, args)) < 0)
        goto fail;
    if (hash_name && (ret = open_hash(ctx, hash_name)) < 0)
        goto fail;
    if ((ret = validate_replacement(ctx)) < 0)
        goto fail;
    // Setup runs last so that it sees the final options. If it fails, teardown is not called, so
    // setup has to release what it acquired itself.
    if (formatter->setup && (ret = formatter->setup(ctx)) < 0)
        goto fail;
    *out = ctx;
    return 0;

fail:
    free_context(ctx);
    return ret;
}

// Teardown comes before the flush so that anything it writes is flushed too. The flush runs even
// after a failed teardown, the first error is the one returned, and the context is freed in either
// case.
int tqtext_close_context(TQTextContext **pctx)
{
    if (!pctx || !*pctx)
        return TQERROR(EINVAL);
    TQTextContext *ctx = *pctx;
    int ret = ctx->formatter->teardown ? ctx->formatter->teardown(ctx) : 0;
    if (ctx->writer && ctx->writer->writer->flush) {
        int wret = ctx->writer->writer->flush(ctx->writer);
        if (ret >= 0 && wret < 0)
            ret = wret;
    }
    free_context(ctx);
    *pctx = nullptr;
    return ret;
}

// Counters for the new level are cleared and its definition is stored before the formatter is
// called, because the formatter reads both.
void tqtext_begin_section(TQTextContext *ctx, const void *data, int section_id)
{
    if (section_id < 0 || section_id >= ctx->nb_sections) {
        tq_log(ctx, LOG_LEVEL_ERROR, "Invalid section_id for section_header: %d\n", section_id);
        return;
    }
    // Sections beyond the limit are only counted, so that their ends can be matched without
    // touching the real stack. Two such nested begins raise the depth to 2, and two ends bring it
    // back to 0 with the level unchanged.
    if (ctx->overflow_depth > 0 || ctx->level + 1 >= TQ_TEXTFORMAT_MAX_LEVELS) {
        ctx->overflow_depth++;
        if (!ctx->overflow_warned) {
            tq_log(ctx, LOG_LEVEL_WARNING, "Section nesting too deep; section '%s' and its contents are left out\n",
                   ctx->sections[section_id].name);
            ctx->overflow_warned = 1;
        }
        return;
    }
    int level = ++ctx->level;
    ctx->nb_item[level] = 0;
    memset(ctx->nb_item_type[level], 0, sizeof(ctx->nb_item_type[level]));
    ctx->section[level] = &ctx->sections[section_id];
    if (ctx->formatter->begin_section)
        ctx->formatter->begin_section(ctx, data);
}

// The parent's counters are raised before the formatter's callback, and the level drops only after
// it, so the callback still finds the ending section as the current one.
void tqtext_end_section(TQTextContext *ctx)
{
    if (ctx->overflow_depth > 0) {
        ctx->overflow_depth--;
        return;
    }
    int level = ctx->level;
    if (level < 0 || level >= TQ_TEXTFORMAT_MAX_LEVELS) {
        tq_log(ctx, LOG_LEVEL_ERROR, "Invalid level for section_footer: %d\n", level);
        return;
    }
    int section_id = ctx->section[level]->id;
    int parent_id = level > 0 ? ctx->section[level - 1]->id : -1;
    if (parent_id != -1) {
        ctx->nb_item[level - 1]++;
        // The definition's id is used as an index here, so it must fit the per-type counter array.
        ctx->nb_item_type[level - 1][section_id]++;
    }
    if (ctx->formatter->end_section)
        ctx->formatter->end_section(ctx);
    ctx->level--;
}

// A dropped entry is not an error and returns 0. The count is raised after the formatter call, so
// the formatter sees the number of earlier items and can tell whether a separator is needed.
int tqtext_put_integer(TQTextContext *ctx, const char *key, int64_t value, int flags)
{
    if (!entry_passes(ctx, key, flags))
        return 0;
    ctx->formatter->put_integer(ctx, key, value);
    ctx->nb_item[ctx->level]++;
    return 0;
}

int tqtext_put_string(TQTextContext *ctx, const char *key, const char *value, int flags)
{
    if (!value)
        value = "N/A";
    if (!entry_passes(ctx, key, flags))
        return 0;
    int ret = 0;
    // Validation is done only when asked for, and it is the only source of a nonzero result here.
    if (flags & TQ_TEXTFORMAT_PRINT_VALIDATE)
        ret = put_validated_string(ctx, key, value);
    else
        ctx->formatter->put_string(ctx, key, value);
    ctx->nb_item[ctx->level]++;
    return ret;
}

void tqtext_put_unit_integer(TQTextContext *ctx, const char *key, int64_t value, int format, const char *unit)
{
    // Formats below this bound read the integer member of the value and the rest read the double,
    // so each of the two functions accepts only its own half.
    TQTEXT_ASSERT(format < TQ_TEXTFORMAT_VALUE_FMT_DOUBLE);
    TQTextUnitValue uv = {};
    uv.val.i = value;
    uv.format = format;
    uv.unit = unit;
    char buf[TQ_TEXTFORMAT_UNIT_VALUE_SIZE];
    tqtext_put_string(ctx, key, tqtext_format_unit_value(ctx, buf, uv), 0);
}

void tqtext_put_unit_double(TQTextContext *ctx, const char *key, double value, int format, const char *unit)
{
    TQTEXT_ASSERT(format >= TQ_TEXTFORMAT_VALUE_FMT_DOUBLE);
    TQTextUnitValue uv = {};
    uv.val.d = value;
    uv.format = format;
    uv.unit = unit;
    char buf[TQ_TEXTFORMAT_UNIT_VALUE_SIZE];
    tqtext_put_string(ctx, key, tqtext_format_unit_value(ctx, buf, uv), 0);
}

void tqtext_put_rational(TQTextContext *ctx, const char *key, int num, int den, char sep)
{
    char buf[44];
    snprintf(buf, sizeof(buf), "%d%c%d", num, sep, den);
    tqtext_put_string(ctx, key, buf, 0);
}

// The missing markers differ: for a timestamp 0 is a real value and NO_TIMESTAMP means none, while
// for a duration 0 means unknown. A timestamp of 180000 with a time base of 1/90000 comes out as 2
// seconds.
void tqtext_put_time(TQTextContext *ctx, const char *key, int64_t ts, const TQRational *time_base, int is_duration)
{
    // A zero denominator (a damaged input's time base) has no meaningful time either.
    if ((!is_duration && ts == NO_TIMESTAMP) || (is_duration && ts == 0) || !time_base || time_base->den == 0) {
        tqtext_put_string(ctx, key, "N/A", TQ_TEXTFORMAT_PRINT_OPTIONAL);
        return;
    }
    tqtext_put_unit_double(ctx, key, (double)ts * tq_q2d(*time_base), TQ_TEXTFORMAT_VALUE_FMT_TIME, "s");
}

void tqtext_put_ts(TQTextContext *ctx, const char *key, int64_t ts, int is_duration)
{
    // The same rule for missing values as in tqtext_put_time, but the number is printed raw in
    // time base units.
    if ((!is_duration && ts == NO_TIMESTAMP) || (is_duration && ts == 0))
        tqtext_put_string(ctx, key, "N/A", TQ_TEXTFORMAT_PRINT_OPTIONAL);
    else
        tqtext_put_integer(ctx, key, ts, 0);
}

void tqtext_put_data(TQTextContext *ctx, const char *key, const uint8_t *data, int size)
{
    // Dumps can be large; do not build one that the gate would drop anyway.
    if (ctx->options.show_optional_fields == 0 || ctx->overflow_depth > 0)
        return;
    TQBPrint bp;
    tq_bprint_init(&bp, 0, TQ_BPRINT_SIZE_UNLIMITED);
    // The leading newline starts the dump on a line of its own; with no data it is the entire
    // value.
    tq_bprintf(&bp, "\n");
    if (data && size > 0) {
        if (ctx->options.data_dump_base64)
            dump_base64(&bp, data, size);
        else
            dump_hex(&bp, data, size);
    }
    tqtext_put_string(ctx, key, bp.str, 0);
    tq_bprint_finalize(&bp, nullptr);
}

// Does nothing unless a hash was named at opening. The hash is restarted on each call, so results
// do not depend on each other, and empty data gives the hash of an empty input.
void tqtext_put_data_hash(TQTextContext *ctx, const char *key, const uint8_t *data, int size)
{
    if (!ctx->hash)
        return;
    char buf[192];
    tq_hash_init(ctx->hash);
    if (data && size > 0)
        tq_hash_update(ctx->hash, data, (size_t)size);
    int len = snprintf(buf, sizeof(buf), "%s:", tq_hash_get_name(ctx->hash));
    // The digest is written straight after the "name:" text, within the space that remains. A
    // 512-bit digest needs 128 hex digits, which leaves ample room for the name.
    tq_hash_final_hex(ctx->hash, (uint8_t *)buf + len, (int)sizeof(buf) - len);
    tqtext_put_string(ctx, key, buf, 0);
}

// The name must match in full, up to its end or an "=" that starts the options: "xml=x=1" finds
// "xml", and "mermaidhtml" is not taken by "mermaid" because an "h" follows. Null and unknown
// names both give null.
const TQTextFormatterDesc *tqtext_find_formatter(const char *name)
{
    if (!name)
        return nullptr;
    for (const TQTextFormatterDesc *f : formatters) {
        size_t len = strlen(f->name);
        if (!strncmp(name, f->name, len) && (name[len] == '\0' || name[len] == '='))
            return f;
    }
    return nullptr;
}

// Writes into buf, which must have the full unit value size, and returns it. Scaling applies only
// to values above 1, so zero and negative numbers never reach the prefix logarithm and are printed
// unscaled.
char *tqtext_format_unit_value(const TQTextContext *ctx, char *buf, TQTextUnitValue uv)
{
    const TQTextOutputOptions &o = ctx->options;
    const char *prefix = "";
    if (uv.format < TQ_TEXTFORMAT_VALUE_FMT_DOUBLE) {
        int64_t v = uv.val.i;
        if (o.use_prefix && v > 1) {
            double d = (double)v;
            int idx;
            // Binary prefixes are for byte counts only: 2048 gives 11 / 10, so row 1 and "2 Ki".
            // Other formats use powers of 1000.
            if (uv.format == TQ_TEXTFORMAT_VALUE_FMT_BYTES && o.byte_binary_prefix) {
                idx = prefix_index(log2(d) / 10);
                d /= prefixes[idx].bin_val;
                prefix = prefixes[idx].bin_str;
            } else {
                idx = prefix_index(log10(d) / 3);
                d /= prefixes[idx].dec_val;
                prefix = prefixes[idx].dec_str;
            }
            // A whole result is printed without decimals: 2000 becomes "2 K", while 1500 becomes
            // "1.500000 K".
            if (d == (double)(long long)d)
                snprintf(buf, TQ_TEXTFORMAT_UNIT_VALUE_SIZE, "%lld", (long long)d);
            else
                snprintf(buf, TQ_TEXTFORMAT_UNIT_VALUE_SIZE, "%f", d);
        } else {
            snprintf(buf, TQ_TEXTFORMAT_UNIT_VALUE_SIZE, "%lld", (long long)v);
        }
    } else {
        double d = uv.val.d;
        // Returns before the suffix step, so this form carries neither prefix nor unit.
        if (uv.format == TQ_TEXTFORMAT_VALUE_FMT_TIME && o.sexagesimal)
            return format_sexagesimal(buf, d);
        const char *fmt = "%f";
        // Decibels are converted first and the prefix rule then applies to the converted
        // value, so a prefix only ever scales the number that is printed.
        if (uv.format == TQ_TEXTFORMAT_VALUE_FMT_DECIBEL) {
            // A ratio of 0.5 becomes about -6.02 and is printed as "-6.0".
            d = 20 * log10(d);
            fmt = "%.1f";
        }
        if (o.use_prefix && d > 1) {
            int idx = prefix_index(log10(d) / 3);
            d /= prefixes[idx].dec_val;
            prefix = prefixes[idx].dec_str;
        }
        snprintf(buf, TQ_TEXTFORMAT_UNIT_VALUE_SIZE, fmt, d);
    }
    append_unit_suffix(ctx, buf, prefix, uv.unit);
    return buf;
}

// On success out receives a new string that the caller must free; on failure it stays null. Valid
// sequences are copied byte for byte, and invalid ones are handled by the validation mode. With
// the default replacement, "a", the byte FF and "b" become "a", U+FFFD and "b".
int tqtext_check_utf8(TQTextContext *ctx, char **out, const char *str)
{
    TQBPrint dst, bad;
    tq_bprint_init(&dst, 0, TQ_BPRINT_SIZE_UNLIMITED);
    tq_bprint_init(&bad, 0, TQ_BPRINT_SIZE_UNLIMITED);
    const uint8_t *p = (const uint8_t *)str, *end = p + strlen(str);
    int invalid = 0, ret = 0;
    *out = nullptr;
    while (p < end) {
        const uint8_t *start = p;
        int32_t code;
        if (tq_utf8_decode(&code, &p, end, ctx->string_validation_utf8_flags) >= 0) {
            tq_bprint_append_data(&dst, (const char *)start, (unsigned)(p - start));
            continue;
        }
        // Forces progress when the decoder stops in place; otherwise this loop would never end.
        if (p == start)
            p++;
        tq_bprint_clear(&bad);
        append_hex_bytes(&bad, start, p);
        tq_log(ctx, LOG_LEVEL_DEBUG, "Invalid UTF-8 sequence '%s' found in string '%s'\n", bad.str, str);
        invalid++;
        if (ctx->string_validation == TQ_TEXTFORMAT_STRING_VALIDATION_FAIL) {
            tq_log(ctx, LOG_LEVEL_ERROR, "Invalid UTF-8 sequence found in string '%s'\n", str);
            ret = ERRTAG_INVALID_DATA;
            break;
        }
        // Ignore mode takes the other branch and keeps the invalid bytes as they were.
        if (ctx->string_validation == TQ_TEXTFORMAT_STRING_VALIDATION_REPLACE)
            tq_bprintf(&dst, "%s", ctx->string_validation_replacement ? ctx->string_validation_replacement : "");
        else
            tq_bprint_append_data(&dst, (const char *)start, (unsigned)(p - start));
    }
    tq_bprint_finalize(&bad, nullptr);
    if (ret < 0) {
        tq_bprint_finalize(&dst, nullptr);
        return ret;
    }
    if (ctx->string_validation == TQ_TEXTFORMAT_STRING_VALIDATION_REPLACE && invalid > 0)
        tq_log(ctx, LOG_LEVEL_WARNING, "%d invalid UTF-8 sequence(s) found in string '%s', replaced with '%s'\n",
               invalid, str, ctx->string_validation_replacement);
    // Hands the buffer's text over to out, so dst needs no further cleanup.
    ret = tq_bprint_finalize(&dst, out);
    return ret < 0 ? ret : 0;
}
