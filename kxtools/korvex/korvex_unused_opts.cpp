// The check for codec options that no stream of a file used.
#include "korvex/korvex.h"

#include <cstring>

#include "tqcodec/tqcodec.h"
#include "tqformat/tqformat.h"
#include "tqutil/dict.h"
#include "tqutil/error.h"
#include "tqutil/log.h"
#include "tqutil/mem.h"
#include "tqutil/opt.h"

// Goes through the options given for a file, skips those recorded as used and sorts the rest: a
// codec option of the right direction gets a warning, one of the wrong direction ends the check
// with EINVAL. Names that are no codec option, or that the format classes know as well, pass
// silently.
int check_unused_codec_options(const TQDictionary *opts, const TQDictionary *used, void *logctx, int is_decoder)
{
    const TQClass *codec_class = tqcodec_get_class();
    const TQClass *format_class = tqformat_get_class();
    const int direction = is_decoder ? TQ_OPT_FLAG_DECODING_PARAM : TQ_OPT_FLAG_ENCODING_PARAM;
    const int search = TQ_OPT_SEARCH_CHILDREN | TQ_OPT_SEARCH_FAKE_OBJ;

    for (const TQDictionaryEntry *e = tq_dict_iterate(opts, nullptr); e; e = tq_dict_iterate(opts, e)) {
        // Compared by the full key, specifier included, so a used "b:v" does not excuse an unused
        // "b:a".
        if (tq_dict_get(used, e->key, nullptr, 0))
            continue;
        // A stream specifier suffix ("b:v") is not part of the option's name.
        char *name = tq_strdup(e->key);
        if (!name)
            return TQERROR(ENOMEM);
        if (char *colon = strchr(name, ':'))
            *colon = 0;
        const TQOption *option = tq_opt_find((void *)&codec_class, name, nullptr, 0, search);
        const TQOption *format_option = tq_opt_find((void *)&format_class, name, nullptr, 0, search);
        tq_free(name);
        // A name shared with the format layer may have been meant for it, so nothing can be said
        // about it here.
        if (!option || format_option)
            continue;
        if (option->flags & direction) {
            tq_log(logctx, LOG_LEVEL_WARNING,
                   "Codec TQOption %s (%s) has not been used for any stream. The most likely reason is either wrong type "
                   "(e.g. a video option with no video streams) or that it is a private option of some decoder which "
                   "was not actually used for any stream.\n",
                   e->key, option->help ? option->help : "");
            continue;
        }
        // The first such option ends the loop; those after it are not examined.
        tq_log(logctx, LOG_LEVEL_ERROR, "Codec TQOption %s (%s) is not a %s option.\n", e->key,
               option->help ? option->help : "", is_decoder ? "decoding" : "encoding");
        return TQERROR(EINVAL);
    }
    return 0;
}
