// The per-file option record, the readers of per-stream values and the small parsers that
// several transcoder units share.
#include "korvex/korvex_opt.h"

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tqcodec/codec.h"
#include "tqcodec/codec_desc.h"
#include "tqformat/tqformat.h"
#include "tqutil/mem.h"
#include "tqutil/tqstring.h"

// Sets up and releases the option record of one file group, finds which of several listed values
// applies to a stream or stream group, and parses small value texts. A record passes through
// file_options_reset before anything is stored in it, is read by the readers while the files are
// set up, and ends in options_free. The typed readers are thin wrappers over a template that picks
// the storage type and union member; it calls a match function, which scans the list and returns
// index plus one, so that 0 can mean no match. The parsers report bad text through the log and a
// non-zero return, leaving the decision to stop to their caller.
void file_options_reset(FileOptions *o, ParsedOptionGroup *group)
{
    // Gives every list a count of 0 and every pointer null, so options_free also works on a record
    // that got no options. Nothing is released here: a filled record must go through options_free
    // first or its allocations leak.
    memset(o, 0, sizeof(*o));
    o->group = group;
    // 0 is a usable timestamp, so an absent start time needs a marker of its own.
    o->start_time = NO_TIMESTAMP;
    o->start_time_from_end = NO_TIMESTAMP;
    o->accurate_seek = 1;
    o->isync = -1;
    o->find_stream_info = 1;
    o->map_chapters = INT_MAX;
    o->duration = INT64_MAX;
    o->stop_time = INT64_MAX;
    o->size_limit = INT64_MAX;
    o->muxdelay = 0.7f;
    o->shortest_buf_duration = 10.0f;
}

void options_free(FileOptions *o)
{
    // Aliases share their canonical row's field; the first free empties it, so the
    // second visit finds nothing to free.
    for (const OptionDefinition *po = korvex_option_table(); po->name; po++) {
        // Only rows with this flag have a meaningful u.off; for the others the sum below would
        // point at arbitrary memory.
        if (!(po->flags & OPT_FLAG_AT_OFFSET))
            continue;
        // The offset counts bytes, hence the cast: adding it to a FileOptions pointer would step
        // by whole records.
        void *dst = (uint8_t *)o + po->u.off;
        // The list test comes before the type test because the type of a list row describes its
        // elements. A list of strings taken for a plain string would have its first bytes freed as
        // a pointer.
        if (po->flags & OPT_FLAG_SPECIFIER_LIST)
            specified_option_list_uninit((SpecifiedOptionList *)dst);
        else if (po->type == OPT_TYPE_STRING)
            tq_freep((char **)dst);
    }
    // The labels go before the array that holds them, since they can't be reached afterwards.
    // Resetting the count keeps a second call from indexing the null array.
    for (int i = 0; i < o->nb_stream_maps; i++)
        tq_freep(&o->stream_maps[i].linklabel);
    tq_freep(&o->stream_maps);
    o->nb_stream_maps = 0;
    for (int i = 0; i < o->nb_attachments; i++)
        tq_freep(&o->attachments[i]);
    tq_freep(&o->attachments);
    o->nb_attachments = 0;
    tq_dict_free(&o->streamid);
}

// ---- readers ----

[[noreturn]] static void reader_assert_failed(const char *what, int line)
{
    tq_log(nullptr, LOG_LEVEL_PANIC, "Assertion %s failed at kxtools/korvex/korvex_opt:%d\n", what, line);
    abort();
}

// A reader used on the wrong list is a defect of its caller, never a user error.
static bool reader_list_usable(int type, const SpecifiedOptionList *list)
{
    // This must come before the type check: a list still zeroed by file_options_reset has no type
    // set, so an absent option would otherwise abort the program.
    if (!list->nb_opt)
        return false;
    if (list->type != type)
        reader_assert_failed("list->type == type", __LINE__);
    // Lists whose specifiers stay text carry no parsed specifier to match with. (A
    // canonical FUNC row, as "qscale" is for "q", forwards to a per-stream row.)
    if (list->opt_canon && list->opt_canon->type != OPT_TYPE_FUNC && !(list->opt_canon->flags & OPT_FLAG_PER_STREAM))
        reader_assert_failed("list->opt_canon->flags & OPT_FLAG_PER_STREAM", __LINE__);
    return true;
}

// Joins the canonical name and its alternatives for the warning: "codec" with the alternative "c"
// gives "-codec/-c". The array of alternatives ends at a null entry.
static std::string option_names_text(const OptionDefinition *canon)
{
    std::string names = std::string("-") + canon->name;
    if ((canon->flags & OPT_FLAG_HAS_ALTERNATIVES) && canon->alias_info.alternative_names)
        for (const char *const *a = canon->alias_info.alternative_names; *a; a++)
            names += std::string("/-") + *a;
    return names;
}

// Serves the warning text only. A very large double printed with %f can exceed 64 bytes; snprintf
// then cuts it short, which costs digits in the message but not in the value used.
static std::string option_value_text(int type, const SpecifiedOptionValue *v)
{
    char buf[64];
    switch (type) {
    case OPT_TYPE_STRING: return v->u.str ? v->u.str : "";
    case OPT_TYPE_INT: snprintf(buf, sizeof(buf), "%d", v->u.i); break;
    case OPT_TYPE_INT64: snprintf(buf, sizeof(buf), "%" PRId64, v->u.i64); break;
    case OPT_TYPE_FLOAT: snprintf(buf, sizeof(buf), "%f", v->u.f); break;
    default: snprintf(buf, sizeof(buf), "%f", v->u.dbl); break;
    }
    return buf;
}

// Here kept is the zero-based index, not the index plus one that the match functions return.
// Without a canonical row there is no name to print, so the choice stands silently.
static void warn_multiple_matches(void *logctx, const SpecifiedOptionList *list, int kept, int index, bool group)
{
    if (!list->opt_canon)
        return;
    const SpecifiedOptionValue *v = &list->opt[kept];
    const char *spec = v->specifier ? v->specifier : "";
    // Both formats take the same arguments in the same order, so they must change together. The
    // temporary strings live until the end of this statement, which keeps their c_str() pointers
    // valid during the call.
    tq_log(logctx, LOG_LEVEL_WARNING,
           group ? "Multiple %s options specified for stream group %d, only the last option '-%s%s%s %s' will be used.\n"
                 : "Multiple %s options specified for stream %d, only the last option '-%s%s%s %s' will be used.\n",
           option_names_text(list->opt_canon).c_str(), index, list->opt_canon->name, *spec ? ":" : "", spec,
           option_value_text(list->type, v).c_str());
}

int stream_option_match(void *logctx, int type, const SpecifiedOptionList *list, const TQFormatContext *s,
                        const TQStream *st)
{
    if (!reader_list_usable(type, list))
        return 0;
    // Starting kept at -1 makes the final kept + 1 come out as 0 when nothing matches.
    int matches = 0, kept = -1;
    // The scan doesn't stop at the first hit, because a later option overrides an earlier one.
    for (int i = 0; i < list->nb_opt; i++) {
        if (stream_spec_matches(&list->opt[i].stream_spec, s, st, logctx)) {
            matches++;
            kept = i;
        }
    }
    if (matches > 1)
        warn_multiple_matches(logctx, list, kept, st->index, false);
    // If elements 0 and 2 of three match, kept is 2, the warning is logged and 3 is returned; the
    // reader then takes opt[2].
    return kept + 1;
}

// Mirrors stream_option_match, testing the same stream_spec field against a stream group instead.
// A change to the selection rule belongs in both.
int group_option_match(void *logctx, int type, const SpecifiedOptionList *list, const TQFormatContext *s,
                       const TQStreamGroup *stg)
{
    if (!reader_list_usable(type, list))
        return 0;
    int matches = 0, kept = -1;
    for (int i = 0; i < list->nb_opt; i++) {
        if (stream_group_spec_matches(&list->opt[i].stream_spec, s, stg, logctx)) {
            matches++;
            kept = i;
        }
    }
    if (matches > 1)
        warn_multiple_matches(logctx, list, kept, stg->index, true);
    return kept + 1;
}

namespace {
// Ties a C++ type to its option type tag and union member. The primary template has no definition,
// so a reader for an unsupported type fails to compile.
template <typename T> struct StorageOf;
template <> struct StorageOf<const char *> {
    static constexpr int type = OPT_TYPE_STRING;
    // Hands out the list's own pointer, not a copy, so it must not be used after options_free.
    static const char *get(const SpecifiedOptionValue &v) { return v.u.str; }
};
template <> struct StorageOf<int> {
    static constexpr int type = OPT_TYPE_INT;
    static int get(const SpecifiedOptionValue &v) { return v.u.i; }
};
template <> struct StorageOf<int64_t> {
    static constexpr int type = OPT_TYPE_INT64;
    static int64_t get(const SpecifiedOptionValue &v) { return v.u.i64; }
};
template <> struct StorageOf<double> {
    static constexpr int type = OPT_TYPE_DOUBLE;
    static double get(const SpecifiedOptionValue &v) { return v.u.dbl; }
};

// T is deduced from out, so the type that is checked and the union member that is read can't
// disagree.
template <typename T>
int stream_option_get(void *logctx, const SpecifiedOptionList *list, const TQFormatContext *s, const TQStream *st,
                      T *out)
{
    int idx = stream_option_match(logctx, StorageOf<T>::type, list, s, st);
    // idx is one-based, hence the - 1. With 0 the caller's default in *out stays as it was.
    if (idx)
        *out = StorageOf<T>::get(list->opt[idx - 1]);
    return idx;
}

template <typename T>
int group_option_get(void *logctx, const SpecifiedOptionList *list, const TQFormatContext *s,
                     const TQStreamGroup *stg, T *out)
{
    int idx = group_option_match(logctx, StorageOf<T>::type, list, s, stg);
    if (idx)
        *out = StorageOf<T>::get(list->opt[idx - 1]);
    return idx;
}
} // namespace

// The templates are local to this unit, so these plain functions are what other units can link to.
int stream_option_get_string(void *logctx, const SpecifiedOptionList *list, const TQFormatContext *s,
                             const TQStream *st, const char **out)
{
    return stream_option_get(logctx, list, s, st, out);
}
int stream_option_get_int(void *logctx, const SpecifiedOptionList *list, const TQFormatContext *s,
                          const TQStream *st, int *out)
{
    return stream_option_get(logctx, list, s, st, out);
}
int stream_option_get_int64(void *logctx, const SpecifiedOptionList *list, const TQFormatContext *s,
                            const TQStream *st, int64_t *out)
{
    return stream_option_get(logctx, list, s, st, out);
}
int stream_option_get_double(void *logctx, const SpecifiedOptionList *list, const TQFormatContext *s,
                             const TQStream *st, double *out)
{
    return stream_option_get(logctx, list, s, st, out);
}
int group_option_get_string(void *logctx, const SpecifiedOptionList *list, const TQFormatContext *s,
                            const TQStreamGroup *stg, const char **out)
{
    return group_option_get(logctx, list, s, stg, out);
}
int group_option_get_int(void *logctx, const SpecifiedOptionList *list, const TQFormatContext *s,
                         const TQStreamGroup *stg, int *out)
{
    return group_option_get(logctx, list, s, stg, out);
}

// Compares the specifier text itself, so no stream is needed: "v:0" doesn't answer for "v", nor
// does an option without a specifier. Unlike the match functions, it lets the first hit win.
const char *per_type_option_string(const SpecifiedOptionList *list, const char *letter)
{
    if (list->nb_opt && list->type != OPT_TYPE_STRING)
        reader_assert_failed("list->type == OPT_TYPE_STRING", __LINE__);
    for (int i = 0; i < list->nb_opt; i++)
        if (list->opt[i].specifier && !strcmp(list->opt[i].specifier, letter))
            return list->opt[i].u.str;
    return nullptr;
}

// ---- parsers ----

// A view number: decimal, 0x hexadecimal or leading-0 octal, at most INT32_MAX (larger
// values would wrap when stored).
static int parse_view_number(const char **cursor, const char *what, ViewSelector *vs)
{
    const char *text = *cursor;
    char *end = nullptr;
    // strtoull would also accept leading spaces and a sign, and would wrap "-1" to a huge value;
    // requiring a digit first rules these out.
    bool digits = (text[0] >= '0' && text[0] <= '9');
    unsigned long long v = digits ? strtoull(text, &end, 0) : 0;
    // Base 0 reads "0x10" as 16 and "010" as 8. On overflow strtoull returns ULLONG_MAX, which the
    // range test rejects, so errno needn't be read.
    if (!digits || end == text || v > INT32_MAX) {
        tq_log(nullptr, LOG_LEVEL_ERROR, "Invalid view %s: %s\n", what, text);
        return TQERROR(EINVAL);
    }
    vs->value = (int32_t)v;
    *cursor = end;
    return 0;
}

int parse_view_selector(const char **cursor, ViewSelector *vs)
{
    // All parsing moves the copy p, so *cursor is unchanged after an error as well.
    const char *p = *cursor;
    vs->kind = VIEW_SELECT_NONE;
    vs->value = 0;
    if (tq_strstart(p, "view:", &p)) {
        if (tq_strstart(p, "all", &p)) {
            vs->kind = VIEW_SELECT_ALL;
            *cursor = p;
            return 0;
        }
        int ret = parse_view_number(&p, "ID", vs);
        if (ret < 0)
            return ret;
        // The kind is set only once the number is accepted; after a failure it is still
        // VIEW_SELECT_NONE.
        vs->kind = VIEW_SELECT_ID;
    } else if (tq_strstart(p, "vidx:", &p)) {
        int ret = parse_view_number(&p, "index", vs);
        if (ret < 0)
            return ret;
        vs->kind = VIEW_SELECT_INDEX;
    } else if (tq_strstart(p, "vpos:", &p)) {
        // A separate rest keeps p at the start of the position word, which the error message
        // prints.
        const char *rest = p;
        // The word must end here: "left:x" gives 1 and leaves ":x" for the caller, while
        // "leftover" is refused.
        if (tq_strstart(p, "left", &rest) && !is_ascii_alnum((unsigned char)*rest))
            vs->value = 1;
        else if (tq_strstart(p, "right", &rest) && !is_ascii_alnum((unsigned char)*rest))
            vs->value = 2;
        else {
            tq_log(nullptr, LOG_LEVEL_ERROR, "Invalid view position: %s\n", p);
            return TQERROR(EINVAL);
        }
        vs->kind = VIEW_SELECT_POSITION;
        p = rest;
    } else {
        return 0;
    }
    *cursor = p;
    return 0;
}

// The file and stream indexes serve the error message only. Names match in any letter case, the
// numeric values of the modes are not accepted as text, and *mode is untouched on failure.
int fps_mode_parse(const char *text, int *mode, int file_index, int stream_index)
{
    static const struct {
        const char *name;
        int mode;
    } modes[] = {
        {"cfr", FRAME_RATE_MODE_CFR},
        {"vfr", FRAME_RATE_MODE_VFR},
        {"passthrough", FRAME_RATE_MODE_PASSTHROUGH},
        {"auto", FRAME_RATE_MODE_AUTO},
    };
    for (const auto &m : modes) {
        if (!tq_strcasecmp(text, m.name)) {
            *mode = m.mode;
            return 0;
        }
    }
    tq_log(nullptr, LOG_LEVEL_FATAL, "Invalid value %s specified for fps_mode of #%d:%d.\n", text, file_index,
           stream_index);
    return TQERROR(EINVAL);
}

int codec_find_by_name(void *logctx, const char *name, int type, int encoder, const TQCodec **pcodec)
{
    const char *kind = encoder ? "encoder" : "decoder";
    // The name of a particular encoder or decoder takes precedence; only when there is none is the
    // text tried as a codec name.
    const TQCodec *codec = encoder ? tqcodec_find_encoder_by_name(name) : tqcodec_find_decoder_by_name(name);
    if (!codec) {
        const TQCodecDescriptor *desc = tqcodec_descriptor_get_by_name(name);
        if (desc) {
            // A codec can be known by its descriptor and still have no encoder or decoder here;
            // codec then stays null and ends in the not-found error below.
            codec = encoder ? tqcodec_find_encoder(desc->id) : tqcodec_find_decoder(desc->id);
            if (codec)
                tq_log(logctx, LOG_LEVEL_VERBOSE, "Matched %s '%s' for codec '%s'.\n", kind, codec->name,
                       desc->name);
        }
    }
    if (!codec) {
        tq_log(logctx, LOG_LEVEL_FATAL, "Unknown %s '%s'\n", kind, name);
        return encoder ? ERRTAG_ENCODER_NOT_FOUND : ERRTAG_DECODER_NOT_FOUND;
    }
    // Applies to both ways of finding the codec, and comes before *pcodec is written, so a refused
    // codec never reaches the caller.
    if ((int)codec->type != type && !transcode_settings.recast_media) {
        tq_log(logctx, LOG_LEVEL_FATAL, "Invalid %s type '%s'\n", kind, name);
        return TQERROR(EINVAL);
    }
    *pcodec = codec;
    return 0;
}
