// The option system: typed option rows in a class record, named constants, child objects
// and child classes; set, get, find, evaluate, default and serialise.
//
// An object with options starts with a `const TQClass *` whose `option` table ends in a
// row with a null name. Rows address the object's fields by byte offset. Wherever a
// function takes `void *obj` it is such an object; with TQ_OPT_SEARCH_FAKE_OBJ it may
// instead be the address of a `const TQClass *` (a class without an object).
#pragma once

#include <cstdint>

#include "tqutil/dict.h"
#include "tqutil/log.h"
#include "tqutil/rational.h"

struct TQChannelLayout;

enum TQOptionType {
    TQ_OPT_TYPE_FLAGS = 1,  // int; named constants combine with '+' and '-'
    TQ_OPT_TYPE_INT,        // int
    TQ_OPT_TYPE_INT64,      // int64_t
    TQ_OPT_TYPE_UINT,       // unsigned int
    TQ_OPT_TYPE_DOUBLE,     // double
    TQ_OPT_TYPE_FLOAT,      // float
    TQ_OPT_TYPE_STRING,     // char * (tq_malloc'ed, owned)
    TQ_OPT_TYPE_RATIONAL,   // TQRational
    TQ_OPT_TYPE_BINARY,     // uint8_t * (owned) followed by an int size; text is hex
    TQ_OPT_TYPE_DICT,       // TQDictionary * (owned); text "k=v:k2=v2"
    TQ_OPT_TYPE_CONST,      // a named constant of the options that share its unit
    TQ_OPT_TYPE_IMAGE_SIZE, // two ints: width then height
    TQ_OPT_TYPE_PIXEL_FMT,  // int (TQPixelFormat)
    TQ_OPT_TYPE_SAMPLE_FMT, // int (TQSampleFormat)
    TQ_OPT_TYPE_VIDEO_RATE, // TQRational
    TQ_OPT_TYPE_DURATION,   // int64_t microseconds
    TQ_OPT_TYPE_COLOR,      // uint8_t[4] RGBA
    TQ_OPT_TYPE_BOOL,       // int: 0, 1, or -1 for "auto"
    TQ_OPT_TYPE_CHLAYOUT,   // TQChannelLayout (owned)

    // Combined with an element type (any but binary, dictionary and constant): the field
    // is `T *` followed by an unsigned count, and the row's default is a TQOptionArrayDef.
    TQ_OPT_TYPE_FLAG_ARRAY = 1 << 16,
};

// Flag bits of an option row.
#define TQ_OPT_FLAG_ENCODING_PARAM  1       // for encoding (muxers, encoders)
#define TQ_OPT_FLAG_DECODING_PARAM  2       // for decoding (demuxers, decoders)
#define TQ_OPT_FLAG_AUDIO_PARAM     8
#define TQ_OPT_FLAG_VIDEO_PARAM     16
#define TQ_OPT_FLAG_SUBTITLE_PARAM  32
#define TQ_OPT_FLAG_EXPORT          64      // exported by the object for the caller to read
#define TQ_OPT_FLAG_READONLY        128     // may be read but never set by the caller
#define TQ_OPT_FLAG_BSF_PARAM       256     // for bitstream filters
#define TQ_OPT_FLAG_RUNTIME_PARAM   0x8000  // may be changed while the object runs
#define TQ_OPT_FLAG_FILTERING_PARAM 0x10000 // for filters
#define TQ_OPT_FLAG_DEPRECATED      0x20000 // kept for old callers; shown as such in help
// A quantity of data (a size or count of bits or bytes, a bit rate): only such a value may
// be written with the B suffix of tq_strtod (bytes, times 8). Elsewhere B is refused, as it
// would silently scale a frequency, a count or a level by eight.
#define TQ_OPT_FLAG_BYTES           0x40000

// Callers and stored command lines use these by number.
static_assert(TQ_OPT_TYPE_FLAGS == 1);
static_assert((TQ_OPT_FLAG_FILTERING_PARAM | TQ_OPT_FLAG_VIDEO_PARAM | TQ_OPT_FLAG_AUDIO_PARAM) == 65560);
static_assert((TQ_OPT_FLAG_BSF_PARAM | TQ_OPT_FLAG_VIDEO_PARAM | TQ_OPT_FLAG_AUDIO_PARAM) == 280);
static_assert(TQ_OPT_FLAG_BYTES == 0x40000);

// Search flags of find, set and get.
#define TQ_OPT_SEARCH_CHILDREN 1 // also search child objects (or child classes with FAKE_OBJ)
#define TQ_OPT_SEARCH_FAKE_OBJ 2 // obj is the address of a const TQClass *, not an object

// Flags of tq_opt_serialize.
#define TQ_OPT_SERIALIZE_SKIP_DEFAULTS   1 // leave out options that hold their default
#define TQ_OPT_SERIALIZE_OPT_FLAGS_EXACT 2 // opt_flags: every bit must be present (else any bit)
#define TQ_OPT_SERIALIZE_SEARCH_CHILDREN 4 // serialise child objects too

// Flags of tq_opt_get_key_value.
#define TQ_OPT_FLAG_IMPLICIT_KEY 1 // a pair without key separator is a value with no key

// Default and limits of an array option.
struct TQOptionArrayDef {
    const char *def;   // default elements as text (null: empty)
    unsigned size_min; // fewest elements accepted
    unsigned size_max; // most elements accepted (0: no limit)
    char sep;          // element separator in text (0: ',')
};

// One option row. A table ends with a row whose name is null. For example:
//   {"threads", "thread count", offsetof(Ctx, threads), TQ_OPT_TYPE_INT, {.i64 = 1}, 0, INT_MAX,
//    TQ_OPT_FLAG_DECODING_PARAM, "threads"},
//   {"auto", "one per CPU", 0, TQ_OPT_TYPE_CONST, {.i64 = 0}, 0, 0, TQ_OPT_FLAG_DECODING_PARAM, "threads"},
struct TQOption {
    const char *name;
    const char *help;
    int offset; // byte offset of the field in the object (0 for constants)
    int type;   // TQOptionType, possibly with TQ_OPT_TYPE_FLAG_ARRAY
    // Integer types, constants, formats and durations use i64; double, float and rational
    // use dbl; strings, image sizes, video rates, colours, binaries, dictionaries and
    // channel layouts give their default as text in str; arrays in arr.
    union {
        int64_t i64;
        double dbl;
        const char *str;
        TQRational q;
        const TQOptionArrayDef *arr;
    } default_val;
    // Values from outside (text, numbers, array elements) of the numeric types, formats,
    // image sizes, rates and durations must lie in [min, max].
    double min;
    double max;
    int flags;
    const char *unit; // options and the constants they accept share a unit name
};

// Iteration. `prev` null starts; null at the end. tq_opt_next walks obj's own rows.
const TQOption *tq_opt_next(const void *obj, const TQOption *prev);
// The next child object of obj after prev (null: the first), from its class's child_next.
void *tq_opt_child_next(void *obj, void *prev);
// The next class that a child of an object of class parent may have; *iter starts null.
const TQClass *tq_opt_child_class_iterate(const TQClass *parent, void **iter);

// Finds an option named `name`. With a unit only constants of that unit match, without
// one only non-constant rows. The row's flags must carry every bit of opt_flags. Children
// are searched before the object itself. *target_obj (when not null) receives the object
// that holds the option (null with TQ_OPT_SEARCH_FAKE_OBJ). Returns null when absent.
const TQOption *tq_opt_find(void *obj, const char *name, const char *unit, int opt_flags, int search_flags);
const TQOption *tq_opt_find2(void *obj, const char *name, const char *unit, int opt_flags, int search_flags,
                             void **target_obj);

// Setters. Return 0, ERRTAG_OPTION_NOT_FOUND when no option has that name, EINVAL for a
// value that does not parse, a read-only option or a type that cannot take the value,
// ERANGE for a value outside the option's range (NaN is EINVAL), ENOMEM.
// Nothing is stored on failure.
int tq_opt_set(void *obj, const char *name, const char *val, int search_flags);
int tq_opt_set_int(void *obj, const char *name, int64_t val, int search_flags);
int tq_opt_set_double(void *obj, const char *name, double val, int search_flags);
int tq_opt_set_q(void *obj, const char *name, TQRational val, int search_flags);
int tq_opt_set_bin(void *obj, const char *name, const uint8_t *val, int size, int search_flags);
int tq_opt_set_image_size(void *obj, const char *name, int w, int h, int search_flags);
int tq_opt_set_pixel_fmt(void *obj, const char *name, int fmt, int search_flags);
int tq_opt_set_sample_fmt(void *obj, const char *name, int fmt, int search_flags);
int tq_opt_set_video_rate(void *obj, const char *name, TQRational val, int search_flags);
int tq_opt_set_chlayout(void *obj, const char *name, const TQChannelLayout *layout, int search_flags);
// Stores a copy of val (null: empty) in a dictionary option.
int tq_opt_set_dict_val(void *obj, const char *name, const TQDictionary *val, int search_flags);

// Sets every entry of *options on obj. On success *options is replaced by a dictionary
// of the entries no option matched (null when none is left). Another failure is
// returned at once and *options is left as it was.
int tq_opt_set_dict(void *obj, TQDictionary **options);
int tq_opt_set_dict2(void *obj, TQDictionary **options, int search_flags);

// Getters. tq_opt_get gives the value as new tq_malloc'ed text in *out_val (text that
// tq_opt_set reads back); the others convert where the types allow. Errors as the setters.
int tq_opt_get(void *obj, const char *name, int search_flags, char **out_val);
int tq_opt_get_int(void *obj, const char *name, int search_flags, int64_t *out_val);
int tq_opt_get_double(void *obj, const char *name, int search_flags, double *out_val);
int tq_opt_get_q(void *obj, const char *name, int search_flags, TQRational *out_val);
int tq_opt_get_image_size(void *obj, const char *name, int search_flags, int *w_out, int *h_out);
int tq_opt_get_pixel_fmt(void *obj, const char *name, int search_flags, int *out_fmt);
int tq_opt_get_sample_fmt(void *obj, const char *name, int search_flags, int *out_fmt);
int tq_opt_get_video_rate(void *obj, const char *name, int search_flags, TQRational *out_val);
// *layout (which must own nothing) receives an independent copy; release it with
// tq_channel_layout_uninit.
int tq_opt_get_chlayout(void *obj, const char *name, int search_flags, TQChannelLayout *layout);
// *out_val receives a copy of the dictionary (null when empty).
int tq_opt_get_dict_val(void *obj, const char *name, int search_flags, TQDictionary **out_val);

// Arrays. Elements are read or written as values of val_type (an element or numeric
// type, or TQ_OPT_TYPE_STRING for text), converted and range-checked like single values.
int tq_opt_get_array_size(void *obj, const char *name, int search_flags, unsigned *out_size);
// Copies nb_elems elements from start_elem into out_val (array of val_type; strings are
// new tq_malloc'ed texts the caller frees). EINVAL when the span passes the end.
int tq_opt_get_array(void *obj, const char *name, int search_flags, unsigned start_elem, unsigned nb_elems,
                     int val_type, void *val);
// Replaces nb_elems elements from start_elem with val (start_elem may equal the size to
// append; elements past the end extend the array). val null removes nb_elems elements.
// The resulting size must stay within the row's limits.
int tq_opt_set_array(void *obj, const char *name, int search_flags, unsigned start_elem, unsigned nb_elems,
                     int val_type, const void *val);

// Evaluate text as option o of obj would (constants of o's unit, "default", "min",
// "max", expressions), with o's range check, without storing it. tq_opt_eval_flags
// starts the "+name" and "-name" forms from the value already in *flags_out.
int tq_opt_eval_flags(void *obj, const TQOption *o, const char *val, int *flags_out);
int tq_opt_eval_int(void *obj, const TQOption *o, const char *val, int *int_out);
int tq_opt_eval_int64(void *obj, const TQOption *o, const char *val, int64_t *int64_out);
int tq_opt_eval_double(void *obj, const TQOption *o, const char *val, double *double_out);
int tq_opt_eval_q(void *obj, const TQOption *o, const char *val, TQRational *q_out);

// 1 when option o of obj holds its default, 0 when not, a negative error otherwise.
int tq_opt_is_set_to_default(void *obj, const TQOption *o);
int tq_opt_is_set_to_default_by_name(void *obj, const char *name, int search_flags);

// Reads one "key<sep>value" pair from *ropts (separators are character sets; '\' escapes
// and '...' quotes as in tq_get_token) and advances *ropts to the pair separator or the
// end. *rkey and *rval receive new texts (key null with TQ_OPT_FLAG_IMPLICIT_KEY and no
// key separator). Returns 0, EINVAL for a missing key or separator, or ENOMEM.
int tq_opt_get_key_value(const char **ropts, const char *key_val_sep, const char *pairs_sep, unsigned flags,
                         char **rkey, char **rval);

// Writes every option of obj whose flags match opt_flags (0: all) as
// "key<kv>value<pairs>..." into a new tq_malloc'ed *buffer, separators and backslashes
// in keys and values escaped with '\'. Separators must differ and not be '\' (EINVAL).
int tq_opt_serialize(void *obj, int opt_flags, int flags, char **buffer, char key_val_sep, char pairs_sep);

// Logs the options of obj (an object or, as with FAKE_OBJ, the address of a class
// pointer) at info level on log_ctx: those carrying any bit of req_flags (0: all) and
// none of rej_flags, each with its type, flags, help, range, default and constants.
void tq_opt_show2(void *obj, void *log_ctx, int req_flags, int rej_flags);

// Stores every row's default in obj (owned values are replaced and freed).
void tq_opt_set_defaults(void *obj);
// Frees the strings, binaries, dictionaries, arrays and channel layouts obj's options own.
void tq_opt_free(void *obj);
