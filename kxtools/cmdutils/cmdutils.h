// The command-line option framework of the media tools: option tables and typed values,
// splitting a command line into groups, stream specifiers and per-stream values, and the
// selection of library options for one stream.
//
// Keys and values of a CommandLineSplit point into the argument vector, so a split must
// not outlive the vector it was made from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "cmdutils/cmdutils_os.h"
#include "tqutil/common.h"
#include "tqutil/dict.h"
#include "tqutil/error.h"
#include "tqutil/log.h"

struct TQClass;
struct TQCodec;
struct TQFormatContext;
struct TQStream;
struct TQStreamGroup;

// ---- program hooks: every program (and every test binary) defines these ----
extern const char *tool_program_name;
extern const int tool_first_year;
// Prints the program's own help for topic (may be empty) and its parameter (may be null).
void tool_print_help(const char *topic, const char *param);

// ---- option rows ----
enum OptionValueType {
    OPT_TYPE_FUNC = 0,     // the handler is called with the argument
    OPT_TYPE_BOOL = 1,     // int32
    OPT_TYPE_STRING = 2,   // char *, owned (tq_malloc'ed); never starts as a literal
    OPT_TYPE_INT = 3,      // int32
    OPT_TYPE_INT64 = 4,    // int64_t
    OPT_TYPE_FLOAT = 5,    // float
    OPT_TYPE_DOUBLE = 6,   // double
    OPT_TYPE_DURATION = 7, // int64_t microseconds
};

#define OPT_FLAG_TAKES_ARG        0x1
#define OPT_FLAG_EXIT_AFTER       0x2
#define OPT_FLAG_EXPERT           0x4
#define OPT_FLAG_VIDEO            0x8
#define OPT_FLAG_AUDIO            0x10
#define OPT_FLAG_SUBTITLE         0x20
#define OPT_FLAG_DATA             0x40
#define OPT_FLAG_PER_FILE         0x80
#define OPT_FLAG_AT_OFFSET        0x100
#define OPT_FLAG_SPECIFIER_LIST   0x200
#define OPT_FLAG_PER_STREAM       0x400
#define OPT_FLAG_INPUT            0x800
#define OPT_FLAG_OUTPUT           0x1000
#define OPT_FLAG_HAS_ALTERNATIVES 0x2000
#define OPT_FLAG_ALIAS            0x4000
#define OPT_FLAG_DECODER          0x8000
// A quantity of data (a size in bytes): only such a row's value may carry the B suffix
// (bytes, times 8) of the number syntax; elsewhere it would scale a count by eight.
#define OPT_FLAG_BYTES            0x10000

// Called with the option context, the option name as typed and the argument (null for
// a handler without OPT_FLAG_TAKES_ARG that got none). Negative on failure.
typedef int (*OptionHandler)(void *optctx, const char *opt, const char *arg);

// One row of a program's option table; a table ends with an all-zero row.
struct OptionDefinition {
    const char *name; // without the leading '-' (may itself begin with '-')
    int32_t type;     // OptionValueType
    int32_t flags;    // OPT_FLAG_*
    union {
        OptionHandler func_arg; // OPT_TYPE_FUNC
        void *dst_ptr;          // the target variable
        size_t off;             // OPT_FLAG_AT_OFFSET: byte offset into the option context
    } u;
    const char *help;
    const char *argname; // shown as " <name>" in help, or null
    union {
        const char *canonical_name;           // OPT_FLAG_ALIAS
        const char *const *alternative_names; // OPT_FLAG_HAS_ALTERNATIVES, null-terminated
    } alias_info;
};

// True when the row takes the following word as its value.
constexpr bool option_needs_argument(const OptionDefinition *po)
{
    return !(po->type == OPT_TYPE_BOOL || (po->type == OPT_TYPE_FUNC && !(po->flags & OPT_FLAG_TAKES_ARG)));
}

// The three rules every compiled-in table keeps. Index of the first row that breaks one,
// or -1. Usable in static_assert.
constexpr int option_table_first_bad_row(const OptionDefinition *table)
{
    for (int i = 0; table[i].name; i++) {
        const OptionDefinition &po = table[i];
        if ((po.flags & OPT_FLAG_PER_FILE) && !(po.flags & (OPT_FLAG_INPUT | OPT_FLAG_OUTPUT | OPT_FLAG_DECODER)))
            return i;
        if (po.type != OPT_TYPE_FUNC && (po.flags & OPT_FLAG_TAKES_ARG))
            return i;
        if (po.type == OPT_TYPE_FUNC && (po.flags & (OPT_FLAG_AT_OFFSET | OPT_FLAG_SPECIFIER_LIST)))
            return i;
    }
    return -1;
}

// The run-time form of the rule check for the start-up prescan: logs "Assertion %s failed
// at %s:%d" at panic level for the first broken rule and returns ERRTAG_BUG, else 0.
int option_table_check_rules(const OptionDefinition *table);

// The row for a name as typed: the first row whose name the typed name (after one leading
// '/') starts with, followed by nothing or ':'. The terminating row when none does.
const OptionDefinition *lookup_option_row(const OptionDefinition *table, const char *name);

// Stores arg for row po. opt is the name as typed (leading '/' and ':' suffix included).
// Returns 0, ERRTAG_EXIT for an OPT_FLAG_EXIT_AFTER row, or a negative error; a failed
// conversion leaves the target as it was.
int store_option_value(void *optctx, const OptionDefinition *po, const char *opt, const char *arg,
                       const OptionDefinition *table);

// Applies one option (name without '-') with the following word (or null). Returns how
// many following words it used (0 or 1) or a negative error.
int parse_one_option(void *optctx, const char *opt, const char *arg, const OptionDefinition *table);

// Hands a name no row knows to the libraries' option dictionaries. Returns 0, EINVAL, or
// ERRTAG_OPTION_NOT_FOUND when no library class knows it.
int route_library_option(void *optctx, const char *opt, const char *arg);

// Parses a number for a program's own handler: OPT_TYPE_INT and OPT_TYPE_INT64 need an
// integral value; every type needs the whole text and a value in [min, max]. 0 with *dst
// set, or EINVAL (logged at fatal level with context as the name).
int parse_number_checked(const char *context, const char *numstr, OptionValueType type, double min, double max,
                         double *dst);

// The whole content of the file (or URL) at path as a new tq_malloc'ed text, or null.
char *read_file_to_string(const char *path);
// Reads option files for read_file_to_string. The parser links only tqutil, so the
// program installs the container library's reader (use_media_library_layers); with none
// installed every file fails to open. Returns the previous reader.
typedef char *(*OptionFileReader)(const char *path);
OptionFileReader set_option_file_reader(OptionFileReader reader);

// The library options collected from the command line; every one starts empty. Splitting
// moves them into the groups; programs read and may swap them.
extern TQDictionary *codec_option_dict;
extern TQDictionary *format_option_dict;
extern TQDictionary *scale_option_dict;
extern TQDictionary *resample_option_dict;
void free_option_dictionaries(void);

// Set by "-hide_banner".
extern int hide_banner;

// The library classes that route_library_option (and the codec option selection) search.
// Every layer starts without a class (null, skipped) until the program installs the media
// libraries' classes (use_media_library_layers) or a test its own.
enum LibraryOptionLayer {
    LIBRARY_LAYER_CODEC,
    LIBRARY_LAYER_FORMAT,
    LIBRARY_LAYER_SCALE,
    LIBRARY_LAYER_RESAMPLE,
    LIBRARY_LAYER_STREAM, // the container library's stream class ("disposition")
    LIBRARY_LAYER_NB
};
typedef const TQClass *(*LibraryClassGetter)(void);
const TQClass *library_option_class(LibraryOptionLayer layer);
// Replaces the getter of a layer (null: the layer has no class); returns the previous one.
LibraryClassGetter set_library_option_class(LibraryOptionLayer layer, LibraryClassGetter getter);

// ---- command-line groups ----
struct OptionGroupKind {
    const char *name;
    // The option whose argument closes a group of this kind and becomes its arg; null: a
    // group closed by a word that is not an option.
    const char *sep;
    // Every option applied in such a group must carry one of these bits; 0 accepts all.
    int flags;
};

struct ParsedOption {
    const OptionDefinition *opt;
    const char *key; // as typed, without '-' (a leading '/' and ':' suffix kept)
    const char *val; // a word of argv, or "1" / "0"
};

struct ParsedOptionGroup {
    const OptionGroupKind *kind;
    const char *arg; // the closing word; empty for the global group
    ParsedOption *opts;
    int nb_opts;
    // Owned once the group is closed.
    TQDictionary *codec_opts;
    TQDictionary *format_opts;
    TQDictionary *scale_opts;
    TQDictionary *resample_opts;
};

struct ParsedGroupList {
    const OptionGroupKind *kind;
    ParsedOptionGroup *groups;
    int nb_groups;
};

struct CommandLineSplit {
    ParsedOptionGroup global_opts;
    ParsedGroupList *groups; // one list per kind, in the order the kinds were given
    int nb_groups;
    ParsedOptionGroup cur_group; // options collected since the last group closed
};

// Index of the first word of argv naming option `name` (also as "no" + name), or 0.
int find_option_in_argv(int argc, char **argv, const OptionDefinition *table, const char *name);

// Splits argv into the global group and groups of the given kinds. Returns 0 or a negative
// error; the split must be freed with free_split_command_line either way.
int split_argv_into_groups(CommandLineSplit *split, int argc, char **argv, const OptionDefinition *table,
                           const OptionGroupKind *kinds, int nb_kinds);

// Stores every option of the group, in order. Stops at the first failure (options before
// it stay applied). Returns 0 or a negative error.
int apply_option_group(void *optctx, ParsedOptionGroup *group, const OptionDefinition *table);

// Frees what the split owns and the four process-wide dictionaries.
void free_split_command_line(CommandLineSplit *split);

// Parses argv in one pass; words that are not options go to handler (ignored when null).
// Returns 0 or the first negative result (ERRTAG_EXIT included).
int parse_options_in_order(void *optctx, int argc, char **argv, const OptionDefinition *table,
                           int (*handler)(void *optctx, const char *word));

// Reads one line from standard input: true when it begins with 'y' or 'Y'.
bool ask_yes_no(void);

// ---- stream specifiers ----
enum StreamSpecDesignator {
    SPEC_DESIGNATOR_NONE = 0,        // all streams
    SPEC_DESIGNATOR_STREAM_ID = 1,   // #N or i:N
    SPEC_DESIGNATOR_PROGRAM = 2,     // p:N
    SPEC_DESIGNATOR_GROUP_ID = 3,    // g:#N or g:i:N
    SPEC_DESIGNATOR_GROUP_INDEX = 4, // g:N
};

struct ParsedStreamSpec {
    int32_t idx;           // n-th matching stream, -1 none
    int32_t designator;    // StreamSpecDesignator
    int64_t designator_value;
    int32_t media_type;    // TQMediaType, -1 any
    uint8_t no_apic;       // 'V': attached pictures do not match
    uint8_t usable_only;   // 'u'
    int32_t disposition;   // bits a candidate must all carry; 0 none
    char *meta_key;        // owned, or null
    char *meta_val;        // owned, or null (any value)
    char *remainder;       // owned, or null
};

// A fresh specifier (matches every stream).
constexpr ParsedStreamSpec stream_spec_fresh()
{
    return ParsedStreamSpec{-1, SPEC_DESIGNATOR_NONE, 0, -1, 0, 0, 0, nullptr, nullptr, nullptr};
}

// Parses text into *spec (whose old texts are freed first). With allow_remainder, text the
// grammar does not read is kept in spec->remainder; otherwise it is an error. Returns 0,
// EINVAL or ENOMEM; on error *spec is emptied.
int stream_spec_parse_text(ParsedStreamSpec *spec, const char *text, bool allow_remainder, void *logctx);
bool stream_spec_matches(const ParsedStreamSpec *spec, const TQFormatContext *s, const TQStream *st, void *logctx);
bool stream_group_spec_matches(const ParsedStreamSpec *spec, const TQFormatContext *s, const TQStreamGroup *stg,
                               void *logctx);
// Parses text (no remainder), matches st, frees: 1 match, 0 no match, or the parse error.
int stream_spec_check(const TQFormatContext *s, const TQStream *st, const char *text);
// Frees the texts and zeroes every field.
void stream_spec_reset(ParsedStreamSpec *spec);
constexpr bool is_ascii_alnum(int c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// ---- per-stream option values ----
struct SpecifiedOptionValue {
    char *specifier;             // owned: what followed ':' in the option name ("" when nothing)
    ParsedStreamSpec stream_spec; // filled for OPT_FLAG_PER_STREAM rows
    union {
        char *str; // owned
        int i;
        int64_t i64;
        float f;
        double dbl;
    } u;
};

struct SpecifiedOptionList {
    SpecifiedOptionValue *opt;
    int nb_opt;
    const OptionDefinition *opt_canon; // the row the values are reported under
    int type; // storage type: BOOL recorded as INT, DURATION as INT64
};

// Frees every element's texts and the array; the list becomes empty.
void specified_option_list_uninit(SpecifiedOptionList *list);

// ---- library options for one stream ----
// Picks from opts the entries that apply to stream st of s and to codec (null: any).
// *dst receives a new dictionary (null when empty); used_keys (when not null) gets every
// full key taken. Returns 0 or the error of an invalid specifier.
int select_stream_codec_options(const TQDictionary *opts, int codec_id, const TQFormatContext *s, const TQStream *st,
                                const TQCodec *codec, TQDictionary **dst, TQDictionary **used_keys);
// One dictionary per stream of s (*dst null when s has no streams); free each entry with
// tq_dict_free and the array with tq_freep.
int stream_info_codec_options(const TQFormatContext *s, const TQDictionary *codec_opts, TQDictionary ***dst);
// Deletes from *a every key present in b (exact case).
void dict_remove_matching_keys(TQDictionary **a, const TQDictionary *b);
// 0 for an empty dictionary; else logs "Option %s not found." and returns ERRTAG_OPTION_NOT_FOUND.
int report_leftover_option(const TQDictionary *m);
// Logs a dictionary as an aligned "key : value" list (control bytes of values dropped).
void log_dictionary(void *logctx, const TQDictionary *m, const char *title, const char *indent, int level);

// ---- presets, arrays, rotation ----
// Opens a ".kxpreset" file for reading: preset_name itself when is_path, else searched in
// $KORVEX_DATADIR, $HOME/.korvex and the program's "kxpresets" folder, as "NAME.kxpreset"
// then "CODEC-NAME.kxpreset" per folder. filename holds the last path tried. Null when
// nothing opens.
FILE *open_preset_file(char *filename, size_t filename_size, const char *preset_name, int is_path,
                       const char *codec_name);

// Grows *array (of elem_size elements, *count of them) to new_count zeroed elements.
// 0, ERANGE ("Array too big.") or ENOMEM (array unchanged).
int grow_zeroed_array(void *array, size_t elem_size, int *count, int new_count);
// Appends a new zeroed element of elem_size to the pointer array *array; null on failure.
void *append_zeroed_element(void *array, int *count, size_t elem_size);

// The rotation of a display matrix in degrees, in [-0.9, 359.1); 0 without a matrix or for
// a degenerate one.
double display_rotation_angle(const int32_t *displaymatrix);
