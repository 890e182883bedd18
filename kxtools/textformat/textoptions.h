// Row builders for the option tables of the text-output context, its formatters and
// its writers (ordinary TQOption tables in their class records).
#pragma once

#include <cstddef>

#include "tqutil/opt.h"

#define TEXT_OPT_BOOL(Type, name, help, field, def) \
    {name, help, (int)offsetof(Type, field), TQ_OPT_TYPE_BOOL, {.i64 = def}, 0, 1, 0, nullptr}
#define TEXT_OPT_STRING(Type, name, help, field, def) \
    {name, help, (int)offsetof(Type, field), TQ_OPT_TYPE_STRING, {.str = def}, 0, 0, 0, nullptr}
#define TEXT_OPT_INT(Type, name, help, field, def, lo, hi, unit) \
    {name, help, (int)offsetof(Type, field), TQ_OPT_TYPE_INT, {.i64 = def}, lo, hi, 0, unit}
#define TEXT_OPT_CONST(name, help, value, unit) {name, help, 0, TQ_OPT_TYPE_CONST, {.i64 = value}, 0, 0, 0, unit}
#define TEXT_OPT_END {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr}

// A class record for the private data of a formatter or writer.
#define TEXT_OPT_CLASS(name, rows) \
    {name, nullptr, rows, 0, 0, 0, TQ_CLASS_CATEGORY_NA, nullptr, nullptr, nullptr}
