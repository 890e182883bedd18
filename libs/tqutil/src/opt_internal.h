// Shared pieces of the option system: value storage by type, conversions and text forms.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tqutil/opt.h"

namespace tqopt {

// A number on its way into or out of an option. Integers travel exactly in `i`, so that
// int64 values beyond 2^53 are never rounded through a double.
struct Number {
    double d = 0;
    int64_t i = 0;
    bool exact = false; // i holds the value
    double value() const { return exact ? (double)i : d; }
};

inline Number number_from_int(int64_t v) { return Number{(double)v, v, true}; }
inline Number number_from_double(double v) { return Number{v, 0, false}; }

inline int base_type(int type) { return type & ~TQ_OPT_TYPE_FLAG_ARRAY; }
inline bool is_array_type(int type) { return (type & TQ_OPT_TYPE_FLAG_ARRAY) != 0; }
inline void *field_of(void *obj, const TQOption *o) { return (uint8_t *)obj + o->offset; }
inline const TQClass *class_of(const void *obj) { return obj ? *(const TQClass *const *)obj : nullptr; }

// Types whose value is one integer, one floating-point number or one rational.
bool is_integer_type(int type);
bool is_numeric_type(int type);
// Storage size of one value of `type` (array flag not set); 0 for types without storage.
size_t value_size(int type);

// Numbers. write_number checks NaN, the option's range and the type's own limits before
// it stores anything; store_plain_number only the type's limits.
int write_number(void *log_ctx, const TQOption *o, int type, void *dst, Number n);
int store_plain_number(int type, void *dst, Number n);
int read_number(int type, const void *src, Number *n);

// Text. parse_value converts val for option o into dst (which holds a value of `type`,
// possibly an array, and is replaced only on success); format_value gives the text back.
int parse_value(void *obj, const TQOption *o, int type, const char *val, void *dst);
int format_value(const TQOption *o, int type, const void *src, char **out);
// Numeric text of option o: constants of o's unit, "default", "min", "max", expressions.
int parse_number_text(void *obj, const TQOption *o, int type, const char *val, void *dst);

// Ownership.
void free_value(int type, void *dst);
int copy_value(int type, void *dst, const void *src);
// 1 when equal, 0 when not.
int equal_values(int type, const void *a, const void *b);
// Stores o's default into dst (freeing what dst owned).
int write_default(void *obj, const TQOption *o, void *dst);

// Arrays (the field is a pointer followed by an unsigned count).
struct ArrayField {
    void *data;
    unsigned count;
};
inline ArrayField *array_of(void *dst) { return (ArrayField *)dst; }
bool is_array_element_type(int type);
int parse_array(void *obj, const TQOption *o, const char *val, void *dst);
int format_array(const TQOption *o, const void *src, char **out);
void free_array(int type, void *dst);
int equal_arrays(int type, const void *a, const void *b);

// Large enough for any single value, arrays included; used for defaults and comparisons.
struct alignas(16) ValueBuffer {
    unsigned char bytes[64];
};

// Finds the option `name` for setting or getting; EINVAL/ERRTAG_OPTION_NOT_FOUND.
int lookup(void *obj, const char *name, int search_flags, bool for_writing, const TQOption **o,
           void **target);

} // namespace tqopt
