/*
 * Stateless queries for the library's version, build configuration and licence.
 */
#include "tqutil/version.h"

#include "kx_build_config.h"

unsigned tqutil_version(void) { return TQUTIL_VERSION_INT; }

const char *tqutil_configuration(void) { return KX_CONFIGURATION_TEXT; }

// A string literal, so callers must not free it.
const char *tqutil_license(void) { return "LGPL version 2.1 or later"; }
