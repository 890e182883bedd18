// Structured text output: a tree of named sections holding typed entries, written through
// a formatter (default, compact, csv, flat, ini, json, xml, ...) to a writer.
//
// A user opens a writer (tqtextwriters.h), finds a formatter by name, opens a context on
// both, begins the root section, nests sections and entries, ends every section it began,
// closes the context, then the writer. The context never owns the writer.
#pragma once

#include <cstdint>

#include "tqutil/bprint.h"
#include "tqutil/log.h"
#include "tqutil/rational.h"

#define TQ_TEXTFORMAT_MAX_LEVELS   12
#define TQ_TEXTFORMAT_MAX_SECTIONS 100
#define TQ_TEXTFORMAT_MAX_CHILDREN 12  // children_ids entries, the last one being -1

#define TQ_TEXTFORMAT_SECTION_WRAPPER          0x1   // wraps other sections, no entries of its own
#define TQ_TEXTFORMAT_SECTION_ARRAY            0x2   // array of elements
#define TQ_TEXTFORMAT_SECTION_VARIABLE_KEYS    0x4   // entries with arbitrary keys (tags)
#define TQ_TEXTFORMAT_SECTION_HAS_TYPE         0x8   // has a type name from get_type_name
#define TQ_TEXTFORMAT_SECTION_NUMBERED_BY_TYPE 0x10  // elements numbered per section id
#define TQ_TEXTFORMAT_SECTION_DIAGRAM_NODE     0x20
#define TQ_TEXTFORMAT_SECTION_DIAGRAM_LINK     0x40
#define TQ_TEXTFORMAT_SECTION_DIAGRAM_DIV      0x80
#define TQ_TEXTFORMAT_SECTION_DIAGRAM_SUBGRAPH 0x100

#define TQ_TEXTFORMAT_FLAG_SHOW_OPTIONAL 0x1  // optional entries shown in auto mode
#define TQ_TEXTFORMAT_FLAG_MIXED_ARRAYS  0x2  // arrays may mix element sections
#define TQ_TEXTFORMAT_FLAG_DIAGRAM       0x4  // diagram formatter

#define TQ_TEXTFORMAT_PRINT_OPTIONAL 0x1  // the entry is optional
#define TQ_TEXTFORMAT_PRINT_VALIDATE 0x2  // key and value pass string validation (strings only)

#define TQ_TEXTFORMAT_VALUE_FMT_INTEGER 0
#define TQ_TEXTFORMAT_VALUE_FMT_BYTES   1
#define TQ_TEXTFORMAT_VALUE_FMT_DOUBLE  256
#define TQ_TEXTFORMAT_VALUE_FMT_TIME    257
#define TQ_TEXTFORMAT_VALUE_FMT_DECIBEL 258

#define TQ_TEXTFORMAT_STRING_VALIDATION_FAIL    0
#define TQ_TEXTFORMAT_STRING_VALIDATION_REPLACE 1
#define TQ_TEXTFORMAT_STRING_VALIDATION_IGNORE  2

#define TQ_TEXTFORMAT_UNIT_VALUE_SIZE 128

struct TQTextContext;
struct TQTextWriterContext;
struct TQHashContext;

// One row of a user's section table; row i has id i. The table is constant data owned
// by the user and must outlive every context opened on it.
struct TQTextSectionDef {
    int id;
    const char *name;
    int flags;
    int children_ids[TQ_TEXTFORMAT_MAX_CHILDREN];  // ended by -1
    const char *element_name;                      // name of one element, or null
    const char *unique_name;                       // tells apart sections sharing a name, or null
    const char *(*get_type_name)(const void *data); // typed sections: type from the begin data
    const char *node_id_key;                       // diagram formatters only
    const char *source_id_key;
    const char *dest_id_key;
    const char *link_type_key;
};

struct TQTextOutputOptions {
    int (*key_filter)(TQTextContext *ctx, const char *key);  // 0 drops the entry; null keeps all
    int show_optional_fields;  // 0 none, -1 auto (formatter decides), 1 all
    int show_unit;
    int use_prefix;
    int byte_binary_prefix;
    int sexagesimal;
    int data_dump_base64;
};

struct TQTextFormatterDesc {
    const TQClass *priv_class;  // options class of the private data, or null
    int priv_size;
    const char *name;
    int (*setup)(TQTextContext *ctx);     // may be null
    int (*teardown)(TQTextContext *ctx);  // may be null
    void (*begin_section)(TQTextContext *ctx, const void *data);  // may be null
    void (*end_section)(TQTextContext *ctx);                      // may be null
    void (*put_integer)(TQTextContext *ctx, const char *key, int64_t value);
    void (*put_string)(TQTextContext *ctx, const char *key, const char *value);
    int flags;
};

struct TQTextContext {
    const TQClass *klass;
    const TQTextFormatterDesc *formatter;
    TQTextWriterContext *writer;  // not owned
    void *priv;                   // formatter private data; starts with its class when it has one

    const TQTextSectionDef *sections;
    int nb_sections;

    int level;  // -1 before the root section, at most TQ_TEXTFORMAT_MAX_LEVELS - 1
    unsigned nb_item[TQ_TEXTFORMAT_MAX_LEVELS];  // printed entries and closed child sections
    unsigned nb_item_type[TQ_TEXTFORMAT_MAX_LEVELS][TQ_TEXTFORMAT_MAX_SECTIONS];
    const TQTextSectionDef *section[TQ_TEXTFORMAT_MAX_LEVELS];
    TQBPrint section_pbuf[TQ_TEXTFORMAT_MAX_LEVELS];  // free for the formatter (prefixes)

    TQTextOutputOptions options;
    TQHashContext *hash;

    int string_validation;
    char *string_validation_replacement;
    unsigned string_validation_utf8_flags;  // handed to tq_utf8_decode; set by the user after open

    // Sections begun while every level was in use: they and their contents are dropped,
    // and as many ends are swallowed, so begin/end stay balanced for the caller.
    int overflow_depth;
    int overflow_warned;
};

struct TQTextUnitValue {
    union {
        double d;
        int64_t i;
    } val;
    int format;  // TQ_TEXTFORMAT_VALUE_FMT_*
    const char *unit;
};

// Opens a context on `formatter` writing to `writer` (which stays the caller's). `args` is
// "key=value" pairs joined by ":" (context and formatter options) or null; `hash_name`
// selects the digest of tqtext_put_data_hash or is null. On success *out owns the context.
// Returns 0 or a negative error (EINVAL for a null writer); nothing is left allocated on failure.
int tqtext_open_context(TQTextContext **out, const TQTextFormatterDesc *formatter, TQTextWriterContext *writer,
                        const char *args, const TQTextSectionDef *sections, int nb_sections,
                        TQTextOutputOptions options, const char *hash_name);

// Tears the formatter down and frees the context; *ctx becomes null. Returns the first
// error of the formatter's teardown and of flushing the writer, or EINVAL for a null *ctx.
int tqtext_close_context(TQTextContext **ctx);

void tqtext_begin_section(TQTextContext *ctx, const void *data, int section_id);
void tqtext_end_section(TQTextContext *ctx);

// Return 0, or a negative error when string validation failed (the entry is then counted
// but nothing is printed). A null value prints "N/A".
int tqtext_put_integer(TQTextContext *ctx, const char *key, int64_t value, int flags);
int tqtext_put_string(TQTextContext *ctx, const char *key, const char *value, int flags);

void tqtext_put_unit_integer(TQTextContext *ctx, const char *key, int64_t value, int format, const char *unit);
void tqtext_put_unit_double(TQTextContext *ctx, const char *key, double value, int format, const char *unit);
void tqtext_put_rational(TQTextContext *ctx, const char *key, int num, int den, char sep);
// "N/A" (optional) for NO_TIMESTAMP, for a zero duration and for a time base with a zero
// denominator; otherwise seconds through the unit formatter.
void tqtext_put_time(TQTextContext *ctx, const char *key, int64_t ts, const TQRational *time_base,
                     int is_duration);
void tqtext_put_ts(TQTextContext *ctx, const char *key, int64_t ts, int is_duration);
void tqtext_put_data(TQTextContext *ctx, const char *key, const uint8_t *data, int size);
void tqtext_put_data_hash(TQTextContext *ctx, const char *key, const uint8_t *data, int size);

// The formatter whose name `name` starts with, followed by the end or "=", or null.
const TQTextFormatterDesc *tqtext_find_formatter(const char *name);

// Formats `uv` into buf (TQ_TEXTFORMAT_UNIT_VALUE_SIZE bytes) by the context's unit,
// prefix and sexagesimal options. Returns buf.
char *tqtext_format_unit_value(const TQTextContext *ctx, char *buf, TQTextUnitValue uv);

// Validates `str` as UTF-8 by the context's string-validation mode. On success *out is a
// new text owned by the caller (tq_free). Returns 0 or a negative error (fail mode).
int tqtext_check_utf8(TQTextContext *ctx, char **out, const char *str);

extern const TQTextFormatterDesc tqtextformatter_default;
extern const TQTextFormatterDesc tqtextformatter_compact;
extern const TQTextFormatterDesc tqtextformatter_csv;
extern const TQTextFormatterDesc tqtextformatter_flat;
extern const TQTextFormatterDesc tqtextformatter_ini;
extern const TQTextFormatterDesc tqtextformatter_json;
extern const TQTextFormatterDesc tqtextformatter_xml;
extern const TQTextFormatterDesc tqtextformatter_mermaid;
extern const TQTextFormatterDesc tqtextformatter_mermaidhtml;

// ---- diagram formatters (mermaid, mermaidhtml) ----
#define TQ_TEXTFORMAT_DIAGRAM_FLOWCHART 0
#define TQ_TEXTFORMAT_DIAGRAM_ER        1

#define TQ_TEXTFORMAT_SHAPE_TEXT    0x1
#define TQ_TEXTFORMAT_SHAPE_STADIUM 0x2

// What a diagram formatter draws with; owned by the caller and kept alive until the
// context is closed. Without it (or, for "mermaidhtml", without a page template) the
// diagram formatters write only the line feed that ends the document.
struct TQTextDiagramConfig {
    int diagram_type;            // TQ_TEXTFORMAT_DIAGRAM_*
    const char *style_sheet;     // CSS put into the diagram's init directive
    const char *html_template;   // "mermaidhtml": the page, holding "__###__" once
};

// The begin data of a diagram section (node, link, div or subgraph).
struct TQTextDiagramData {
    const char *id;           // node, subgraph or link id
    const char *style_class;  // extra CSS class of divs and links
    int shape_flags;          // TQ_TEXTFORMAT_SHAPE_*
};

// Hands `config` to a diagram formatter's context; call it right after opening the context,
// before the root section. Other formatters ignore it.
void tqtext_set_diagram_config(TQTextContext *ctx, const TQTextDiagramConfig *config);
