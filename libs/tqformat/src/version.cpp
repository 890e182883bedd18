/*
 * Returns the library's version packed into one integer, and the build's configuration text.
 */
#include "kx_build_config.h"
#include "tqformat/tqformat.h"
#include "tqutil/version.h"

unsigned tqformat_version(void)
{
    return TQ_VERSION_INT(TQFORMAT_VERSION_MAJOR, TQFORMAT_VERSION_MINOR, TQFORMAT_VERSION_MICRO);
}

const char *tqformat_configuration(void) { return KX_CONFIGURATION_TEXT; }
