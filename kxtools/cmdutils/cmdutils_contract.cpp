// The numbers the option framework and the programs share with the media libraries.
// Stored command lines, option tables and other tools depend on them, so a change in a
// library header must stop the build here rather than change behaviour quietly.
#include "cmdutils/cmdutils.h"
#include "tqutil/opt.h"

static_assert(ERRTAG_EOF == (int)0xdfb9b0bb);
static_assert(ERRTAG_EXIT == -(int)TQ_MKTAG('E', 'X', 'I', 'T'));
static_assert(ERRTAG_OPTION_NOT_FOUND == -(int)TQ_MKTAG(0xF8, 'O', 'P', 'T'));
static_assert(NO_TIMESTAMP == INT64_MIN && MICROSECONDS_PER_SECOND == 1000000);

static_assert(LOG_LEVEL_QUIET == -8 && LOG_LEVEL_PANIC == 0 && LOG_LEVEL_FATAL == 8 && LOG_LEVEL_ERROR == 16 &&
              LOG_LEVEL_WARNING == 24 && LOG_LEVEL_INFO == 32 && LOG_LEVEL_VERBOSE == 40 && LOG_LEVEL_DEBUG == 48 &&
              LOG_LEVEL_TRACE == 56);
static_assert(LOG_FLAG_SKIP_REPEATED == 1 && LOG_FLAG_PRINT_LEVEL == 2 && LOG_FLAG_PRINT_TIME == 4 &&
              LOG_FLAG_PRINT_DATETIME == 8);

static_assert(TQ_DICT_MATCH_CASE == 1 && TQ_DICT_DONT_STRDUP_KEY == 4 && TQ_DICT_DONT_STRDUP_VAL == 8 &&
              TQ_DICT_DONT_OVERWRITE == 16 && TQ_DICT_APPEND == 32);

static_assert(TQ_OPT_TYPE_FLAGS == 1);
static_assert(TQ_OPT_FLAG_ENCODING_PARAM == 1 && TQ_OPT_FLAG_DECODING_PARAM == 2 && TQ_OPT_FLAG_AUDIO_PARAM == 8 &&
              TQ_OPT_FLAG_VIDEO_PARAM == 16 && TQ_OPT_FLAG_SUBTITLE_PARAM == 32 && TQ_OPT_FLAG_BSF_PARAM == 256 &&
              TQ_OPT_FLAG_FILTERING_PARAM == 0x10000);
static_assert(TQ_OPT_SEARCH_CHILDREN == 1 && TQ_OPT_SEARCH_FAKE_OBJ == 2);

static_assert(TQMEDIA_TYPE_UNKNOWN == -1 && TQMEDIA_TYPE_VIDEO == 0 && TQMEDIA_TYPE_AUDIO == 1 &&
              TQMEDIA_TYPE_DATA == 2 && TQMEDIA_TYPE_SUBTITLE == 3 && TQMEDIA_TYPE_ATTACHMENT == 4);

// The framework's own numbers, used by every program's table.
static_assert(OPT_TYPE_FUNC == 0 && OPT_TYPE_BOOL == 1 && OPT_TYPE_STRING == 2 && OPT_TYPE_INT == 3 &&
              OPT_TYPE_INT64 == 4 && OPT_TYPE_FLOAT == 5 && OPT_TYPE_DOUBLE == 6 && OPT_TYPE_DURATION == 7);
static_assert(SPEC_DESIGNATOR_NONE == 0 && SPEC_DESIGNATOR_STREAM_ID == 1 && SPEC_DESIGNATOR_PROGRAM == 2 &&
              SPEC_DESIGNATOR_GROUP_ID == 3 && SPEC_DESIGNATOR_GROUP_INDEX == 4);
