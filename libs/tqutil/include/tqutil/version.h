// Interface version, build configuration and licence of libtqutil.
#pragma once

// The packed form every library's version function returns.
#define TQ_VERSION_INT(a, b, c) ((unsigned)(a) << 16 | (unsigned)(b) << 8 | (unsigned)(c))
#define TQ_VERSION_MAJOR_OF(v) ((v) >> 16)
#define TQ_VERSION_MINOR_OF(v) (((v) >> 8) & 0xff)
#define TQ_VERSION_MICRO_OF(v) ((v) & 0xff)

#define TQUTIL_VERSION_MAJOR 1
#define TQUTIL_VERSION_MINOR 0
#define TQUTIL_VERSION_MICRO 0
#define TQUTIL_VERSION_INT TQ_VERSION_INT(TQUTIL_VERSION_MAJOR, TQUTIL_VERSION_MINOR, TQUTIL_VERSION_MICRO)

// The version the library was built as (compare with TQUTIL_VERSION_INT of the headers).
unsigned tqutil_version(void);
// The configure line the library was built with.
const char *tqutil_configuration(void);
// The short licence notice.
const char *tqutil_license(void);
