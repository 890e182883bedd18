// Picking the library options that apply to one stream and codec out of a dictionary
// keyed "name[:stream specifier]", and the dictionary helpers used to report options
// nothing consumed.
#include <cstring>
#include <string>

#include "cmdutils/cmdutils.h"
#include "tqcodec/codec.h"
#include "tqformat/tqformat.h"
#include "tqutil/mem.h"
#include "tqutil/opt.h"

// The address of the class pointer stands in for an object, which is what the fake-object search
// expects, so options can be looked up without creating a context. A null class simply has no
// options.
static bool class_has_option(const TQClass *cls, const char *name, int flags)
{
    return cls && tq_opt_find(&cls, name, nullptr, flags, TQ_OPT_SEARCH_FAKE_OBJ);
}

// Walks opts once and copies each entry that applies to st into a new dictionary, which the caller
// owns through *dst. *dst stays null on failure and also when nothing matched, so the return value
// must be checked. A null codec turns the class filter off: every name whose specifier fits is
// taken.
int select_stream_codec_options(const TQDictionary *opts, int codec_id, const TQFormatContext *s, const TQStream *st,
                                const TQCodec *codec, TQDictionary **dst, TQDictionary **used_keys)
{
    (void)codec_id;
    *dst = nullptr;
    int flags = s->oformat ? TQ_OPT_FLAG_ENCODING_PARAM : TQ_OPT_FLAG_DECODING_PARAM;
    char prefix = 0;
    switch (st->codecpar->codec_type) {
    case TQMEDIA_TYPE_VIDEO: prefix = 'v'; flags |= TQ_OPT_FLAG_VIDEO_PARAM; break;
    case TQMEDIA_TYPE_AUDIO: prefix = 'a'; flags |= TQ_OPT_FLAG_AUDIO_PARAM; break;
    case TQMEDIA_TYPE_SUBTITLE: prefix = 's'; flags |= TQ_OPT_FLAG_SUBTITLE_PARAM; break;
    default: break;
    }
    const TQClass *cc = library_option_class(LIBRARY_LAYER_CODEC);
    TQDictionary *ret_dict = nullptr;

    for (const TQDictionaryEntry *e = tq_dict_iterate(opts, nullptr); e; e = tq_dict_iterate(opts, e)) {
        // The key is cut on a copy: the dictionary's own text is never written.
        const char *colon = strchr(e->key, ':');
        std::string name = colon ? std::string(e->key, (size_t)(colon - e->key)) : std::string(e->key);
        if (colon) {
            int r = stream_spec_check(s, st, colon + 1);
            if (r < 0) {
                tq_dict_free(&ret_dict);
                return r;
            }
            if (!r)
                continue;
        }
        const char *take = nullptr;
        // The full name is tried first and the media prefix is stripped only as a fallback. For a
        // video stream, "vb" is stored as "b" when the codec layer's class knows "b" but neither
        // class knows "vb".
        if (class_has_option(cc, name.c_str(), flags) || !codec ||
            class_has_option(codec->priv_class, name.c_str(), flags))
            take = name.c_str();
        else if (prefix && name[0] == prefix && class_has_option(cc, name.c_str() + 1, flags))
            take = name.c_str() + 1;
        if (!take)
            continue;
        // With flags 0 the dictionary copies take, which points into the local name, and a later
        // entry replaces an earlier one: "b" followed by "b:v" leaves the second value for a video
        // stream.
        int ret = tq_dict_set(&ret_dict, take, e->value, 0);
        // The mark is the original key, specifier and prefix included, so that
        // dict_remove_matching_keys can later strike exactly that entry from the caller's options.
        if (ret >= 0 && used_keys)
            ret = tq_dict_set(used_keys, e->key, "", 0);
        if (ret < 0) {
            tq_dict_free(&ret_dict);
            return ret;
        }
    }
    *dst = ret_dict;
    return 0;
}

// Builds an array with one dictionary per stream, in stream order, and the caller owns both the
// array and its dictionaries. With no streams it returns 0 and leaves *dst null, so null alone
// does not mean failure.
int stream_info_codec_options(const TQFormatContext *s, const TQDictionary *codec_opts, TQDictionary ***dst)
{
    *dst = nullptr;
    if (!s->nb_streams)
        return 0;
    TQDictionary **opts = (TQDictionary **)tq_calloc(s->nb_streams, sizeof(*opts));
    if (!opts)
        return TQERROR(ENOMEM);
    for (unsigned i = 0; i < s->nb_streams; i++) {
        int ret = select_stream_codec_options(codec_opts, s->streams[i]->codecpar->codec_id, s, s->streams[i],
                                              nullptr, &opts[i], nullptr);
        if (ret < 0) {
            // Only the dictionaries before i need freeing, because the failed call left opts[i]
            // null.
            for (unsigned j = 0; j < i; j++)
                tq_dict_free(&opts[j]);
            tq_freep(&opts);
            return ret;
        }
    }
    *dst = opts;
    return 0;
}

// Setting a null value deletes the key. Case must match, so an option differing only in case stays
// and can still be reported as leftover.
void dict_remove_matching_keys(TQDictionary **a, const TQDictionary *b)
{
    for (const TQDictionaryEntry *e = tq_dict_iterate(b, nullptr); e; e = tq_dict_iterate(b, e))
        tq_dict_set(a, e->key, nullptr, TQ_DICT_MATCH_CASE);
}

// Names only the first remaining entry; an empty or null dictionary returns 0.
int report_leftover_option(const TQDictionary *m)
{
    const TQDictionaryEntry *e = tq_dict_iterate(m, nullptr);
    if (!e)
        return 0;
    tq_log(nullptr, LOG_LEVEL_FATAL, "Option %s not found.\n", e->key);
    return ERRTAG_OPTION_NOT_FOUND;
}

// Values come from media files: every control byte is kept off the terminal, except
// that a line break starts an aligned continuation line and a carriage return a space.
static bool is_printable_byte(unsigned char c)
{
    // Bytes from 0x80 up pass, so UTF-8 text is not broken apart.
    return c >= 0x20 && c != 0x7f;
}

void log_dictionary(void *logctx, const TQDictionary *m, const char *title, const char *indent, int level)
{
    if (!m)
        return;
    tq_log(logctx, level, "%s%s:\n", indent, title);
    for (const TQDictionaryEntry *e = tq_dict_iterate(m, nullptr); e; e = tq_dict_iterate(m, e)) {
        tq_log(logctx, level, "%s  %-16s: ", indent, e->key);
        const char *p = e->value;
        while (*p) {
            size_t len = 0;
            while (p[len] && is_printable_byte((unsigned char)p[len]))
                len++;
            if (len) {
                tq_log(logctx, level, "%.*s", (int)(len < 255 ? len : 255), p);
                p += len;
                continue;
            }
            // Other control bytes print nothing and are just stepped over. The value "a\r\nb"
            // gives "a", a space, a new aligned line, then "b".
            if (*p == '\r')
                tq_log(logctx, level, " ");
            else if (*p == '\n')
                tq_log(logctx, level, "\n%s  %-16s: ", indent, "");
            p++;
        }
        tq_log(logctx, level, "\n");
    }
}
