// -stream_group: stream groups of an output, given as "key=value" pairs (with type-specific
// parts after a comma) or copied from an input's group with "map=FILE=GROUP".
#include "korvex/korvex.h"
#include "korvex/korvex_enc.h"
#include "korvex/korvex_input.h"
#include "korvex/korvex_mux.h"
#include "korvex/korvex_mux_init.h"
#include "korvex/korvex_opt.h"
#include "tqcodec/tqcodec.h"
#include "tqformat/tqformat.h"
#include "tqutil/bprint.h"
#include "tqutil/dict.h"
#include "tqutil/error.h"
#include "tqutil/log.h"
#include "tqutil/mem.h"
#include "tqutil/opt.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

// Turns each -stream_group specification into a stream group of the output's muxer context. A
// specification is split at its first bare comma into key=value pairs and type-specific parts; a
// map pair is replaced by the pairs and parts serialised from an input group, so both forms go on
// through the same steps. The type is then evaluated, the group created, its streams added, the
// parts handed to the immersive-audio parsers and leftover keys refused. Groups are made in the
// order given, and a specification can name only earlier ones.
int stream_group_serialize(void *logctx, void *obj, TQBPrint *buf)
{
    char *text = nullptr;
    int ret = tq_opt_serialize(obj, 0, TQ_OPT_SERIALIZE_SKIP_DEFAULTS, &text, '=', ':');
    if (ret < 0) {
        tq_log(logctx, LOG_LEVEL_ERROR, "Failed to serialize group\n");
        return ret;
    }
    // The serialiser escapes '=', ':' and '\'; the part separators of a group
    // specification must not appear bare either, or a value read from an input file
    // could start a layer, submix or element of its own.
    unsigned before = buf->len;
    for (const char *p = text; p && *p; p++) {
        if (*p == ',' || *p == '|')
            tq_bprint_chars(buf, '\\', 1);
        tq_bprint_chars(buf, *p, 1);
    }
    tq_free(text);
    if (!tq_bprint_is_complete(buf))
        return TQERROR(ENOMEM);
    // The count takes in the added backslashes. Callers test it for > 0: with all options at their
    // defaults nothing is written and no ':' is needed.
    return (int)(buf->len - before);
}

// Returns the first unescaped sep, or the terminating zero when there is none, so the result can
// be dereferenced either way. In "a\,b,c" with ',' it skips the comma at offset 2 and returns the
// one at offset 4.
const char *group_spec_find_separator(const char *s, char sep)
{
    for (; *s; s++) {
        // A backslash hides whatever follows it, another backslash included. The s[1] test keeps a
        // lone backslash at the end from carrying s past the terminator.
        if (*s == '\\' && s[1])
            s++;
        else if (*s == sep)
            return s;
    }
    return s;
}

// Copies the text up to the next bare sep into *part, which the caller frees with tq_free, and
// moves *cursor behind that separator. Escapes stay in the copy, so a further split at another
// separator still sees them. With "a|b" two calls give "a" and "b" and leave *cursor on the
// terminator, where the callers' loops stop.
int group_spec_next_part(const char **cursor, char sep, char **part)
{
    const char *start = *cursor;
    const char *end = group_spec_find_separator(start, sep);
    *part = tq_strndup(start, (size_t)(end - start));
    if (!*part)
        return TQERROR(ENOMEM);
    *cursor = *end ? end + 1 : end;
    return 0;
}

namespace {

constexpr int GROUP_TYPE_FLAGS = TQ_OPT_FLAG_ENCODING_PARAM;
const TQOption group_type_options[] = {
    {"type", "stream group type", 0, TQ_OPT_TYPE_INT, {.i64 = 0}, 0, INT_MAX, GROUP_TYPE_FLAGS, "type"},
    {"iamf_audio_element", nullptr, 0, TQ_OPT_TYPE_CONST, {.i64 = TQ_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT},
     0, 0, GROUP_TYPE_FLAGS, "type"},
    {"iamf_mix_presentation", nullptr, 0, TQ_OPT_TYPE_CONST, {.i64 = TQ_STREAM_GROUP_PARAMS_IAMF_MIX_PRESENTATION},
     0, 0, GROUP_TYPE_FLAGS, "type"},
    {"lcevc", nullptr, 0, TQ_OPT_TYPE_CONST, {.i64 = TQ_STREAM_GROUP_PARAMS_LCEVC}, 0, 0, GROUP_TYPE_FLAGS, "type"},
    {"tref", nullptr, 0, TQ_OPT_TYPE_CONST, {.i64 = TQ_STREAM_GROUP_PARAMS_TREF}, 0, 0, GROUP_TYPE_FLAGS, "type"},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
const TQClass group_type_class = {"StreamGroupType", nullptr, group_type_options, 0, 0, 0, TQ_CLASS_CATEGORY_NA,
                                  nullptr, nullptr, nullptr};

// Only the named types: a number given (or mapped) must still be one of them, so a tile
// grid cannot be made here.
bool group_type_selectable(int type)
{
    for (const TQOption *o = group_type_options + 1; o->name; o++)
        if (o->default_val.i64 == type)
            return true;
    return false;
}

bool blank(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// A whole decimal (or 0x) number, or false.
bool whole_number(const char *text, long long *value)
{
    char *end = nullptr;
    // strtoll sets errno on overflow but never clears it, so an old ERANGE would spoil a good
    // number.
    errno = 0;
    *value = strtoll(text, &end, 0);
    // The *text test is for "", where strtoll stops at once and *end is zero as well. Base 0 also
    // reads a leading 0 as octal: "010" is 8.
    return *text && !*end && errno != ERANGE;
}

// Resolves FILE=GROUP: "1=2" is group 2 of input file 1. *out is written only on success and
// points at the input file's own entry, so the caller does not free it.
int input_group_find(OutputFile *of, const char *map, InputStreamGroup **out)
{
    char *end = nullptr;
    long file = strtol(map, &end, 0);
    if (file < 0 || file >= nb_input_files || *end != '=') {
        tq_log(of, LOG_LEVEL_ERROR, "Invalid input file index: %d.\n", (int)file);
        return TQERROR(EINVAL);
    }
    const char *group_text = end + 1;
    long group = strtol(group_text, &end, 0);
    InputFile *f = input_files[file];
    if (!*group_text || *end || group < 0 || group >= f->nb_stream_groups) {
        tq_log(of, LOG_LEVEL_ERROR, "Invalid input stream group index: %d.\n", (int)group);
        return TQERROR(EINVAL);
    }
    *out = f->stream_groups[group];
    return 0;
}

// The "key=value" pairs of an input group: the group's own options, then its parameters'.
int mapped_group_pairs(OutputFile *of, TQStreamGroup *stg, TQBPrint *bp)
{
    int ret = stream_group_serialize(of, stg, bp);
    if (ret < 0)
        return ret;
    void *params = tq_opt_child_next(stg, nullptr);
    if (!params)
        return 0;
    // Kept apart first, since the ':' is wanted only when the parameters add pairs and the group's
    // own options already did.
    TQBPrint tmp;
    tq_bprint_init(&tmp, 0, TQ_BPRINT_SIZE_UNLIMITED);
    ret = stream_group_serialize(of, params, &tmp);
    if (ret > 0)
        tq_bprintf(bp, "%s%s", bp->len ? ":" : "", tmp.str);
    tq_bprint_finalize(&tmp, nullptr);
    return ret < 0 ? ret : 0;
}

// The group specification equivalent of input group ist_group: its pairs (with the user's
// own st/stg pairs) into *pairs and its type-specific parts into *parts.
int mapped_group_spec(OutputFile *of, InputStreamGroup *ist_group, TQDictionary **pairs, char **parts)
{
    TQStreamGroup *stg = ist_group->stg;
    TQBPrint bp;
    tq_bprint_init(&bp, 0, TQ_BPRINT_SIZE_UNLIMITED);
    int ret = mapped_group_pairs(of, stg, &bp);
    if (ret >= 0 && !tq_bprint_is_complete(&bp))
        ret = TQERROR(ENOMEM);
    if (ret >= 0 && (ret = tq_dict_parse_string(pairs, bp.str, "=", ":", 0)) < 0)
        tq_log(of, LOG_LEVEL_ERROR, "Error parsing mapped group specification %s\n", bp.str);
    // The type goes in as a number, which group_type_eval evaluates and checks just as it does the
    // user's names.
    if (ret >= 0)
        ret = tq_dict_set_int(pairs, "type", stg->type, 0);
    // The pairs are in the dictionary now; the same buffer starts again empty for the parts, so
    // the first part gets no leading comma.
    tq_bprint_clear(&bp);
    if (ret >= 0) {
        switch (stg->type) {
        case TQ_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT:
        case TQ_STREAM_GROUP_PARAMS_IAMF_MIX_PRESENTATION:
            ret = iamf_group_parts_serialize(of, stg, &bp);
            break;
        case TQ_STREAM_GROUP_PARAMS_LCEVC:
        case TQ_STREAM_GROUP_PARAMS_TREF:
        case TQ_STREAM_GROUP_PARAMS_NB_KNOWN:
            break;
        // Only logged: ret stays non-negative, and the number is turned down later by
        // group_type_eval.
        default:
            tq_log(of, LOG_LEVEL_ERROR, "Unsupported mapped group type %d.\n", (int)stg->type);
            break;
        }
    }
    if (ret >= 0 && (ret = tq_bprint_finalize(&bp, parts)) < 0)
        return ret;
    if (ret < 0)
        tq_bprint_finalize(&bp, nullptr);
    return ret;
}

int group_type_eval(OutputFile *of, const TQDictionary *pairs, const char *spec, int *type)
{
    const TQDictionaryEntry *e = tq_dict_get(pairs, "type", nullptr, 0);
    if (!e) {
        tq_log(of, LOG_LEVEL_ERROR, "No type specified for Stream Group in \"%s\"\n", spec);
        return TQERROR(EINVAL);
    }
    const TQClass *cls = &group_type_class;
    // No object exists yet, so the address of the class pointer stands in for one during lookup
    // and evaluation.
    const TQOption *opt = tq_opt_find(&cls, "type", nullptr, 0, TQ_OPT_SEARCH_FAKE_OBJ);
    *type = 0;
    if (!opt || tq_opt_eval_int(&cls, opt, e->value, type) < 0 || !group_type_selectable(*type)) {
        tq_log(of, LOG_LEVEL_ERROR, "Invalid group type \"%s\"\n", e->value);
        return TQERROR(EINVAL);
    }
    return 0;
}

int group_add_output_stream(OutputFile *of, TQStreamGroup *g, const char *value)
{
    long long n = 0;
    if (!whole_number(value, &n) || n < 0 || n >= of->nb_streams) {
        tq_log(of, LOG_LEVEL_ERROR, "Invalid stream index %lld\n", n);
        return TQERROR(EINVAL);
    }
    OutputStream *ost = of->streams[n];
    int ret = tqformat_stream_group_add_stream(g, ost->st);
    if (ret < 0)
        return ret;
    // Immersive-audio encoders must give frames of exactly their frame size.
    if ((g->type == TQ_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT ||
         g->type == TQ_STREAM_GROUP_PARAMS_IAMF_MIX_PRESENTATION) &&
        ost->enc && ost->enc->enc_ctx)
        ost->enc->enc_ctx->flags2 |= TQ_CODEC_FLAG2_FIXED_FRAME_SIZE;
    return 0;
}

// Adds the streams of an earlier output group one by one. The group is named by its index in the
// muxer context, not by its id: with g as the third group, nb_stream_groups is 3 and "0" and "1"
// pass.
int group_add_group_streams(OutputFile *of, TQStreamGroup *g, const char *value)
{
    TQFormatContext *oc = of->muxer_context;
    long long n = 0;
    // Only groups made before this one (the last group of the context is g).
    if (!whole_number(value, &n) || n < 0 || n >= (long long)oc->nb_stream_groups - 1) {
        tq_log(of, LOG_LEVEL_ERROR, "Invalid stream group index %lld\n", n);
        return TQERROR(EINVAL);
    }
    const TQStreamGroup *src = oc->stream_groups[n];
    for (unsigned i = 0; i < src->nb_streams; i++) {
        int ret = tqformat_stream_group_add_stream(g, src->streams[i]);
        if (ret < 0)
            return ret;
    }
    return 0;
}

int group_add_members(OutputFile *of, TQStreamGroup *g, const TQDictionary *pairs)
{
    for (const TQDictionaryEntry *e = tq_dict_iterate(pairs, nullptr); e; e = tq_dict_iterate(pairs, e)) {
        int ret = 0;
        if (!strcmp(e->key, "st"))
            ret = group_add_output_stream(of, g, e->value);
        else if (!strcmp(e->key, "stg"))
            ret = group_add_group_streams(of, g, e->value);
        if (ret < 0)
            return ret;
    }
    return 0;
}

// Refuses keys nobody used. It has to run after the group was created with the dictionary, as that
// takes out the options the group knows; st and stg remain after group_add_members and are let
// through.
int group_check_leftovers(OutputFile *of, TQDictionary **pairs)
{
    tq_dict_set(pairs, "map", nullptr, 0);
    tq_dict_set(pairs, "type", nullptr, 0);
    for (const TQDictionaryEntry *e = tq_dict_iterate(*pairs, nullptr); e; e = tq_dict_iterate(*pairs, e)) {
        if (strcmp(e->key, "st") && strcmp(e->key, "stg")) {
            tq_log(of, LOG_LEVEL_FATAL, "Unknown group key %s.\n", e->key);
            return TQERROR(EINVAL);
        }
    }
    return 0;
}

// Pairs and parts of one specification, after a "map" has been replaced by the input
// group's own description.
int group_spec_split(OutputFile *of, const char *spec, TQDictionary **pairs, char **parts)
{
    const char *cursor = spec;
    char *head = nullptr;
    int ret = group_spec_next_part(&cursor, ',', &head);
    if (ret < 0)
        return ret;
    // MULTIKEY keeps repeated keys, so "type=lcevc:st=0:st=1" adds both streams.
    ret = tq_dict_parse_string(pairs, head, "=", ":", TQ_DICT_MULTIKEY);
    tq_free(head);
    if (ret < 0) {
        tq_log(of, LOG_LEVEL_ERROR, "Error parsing group specification %s\n", spec);
        return ret;
    }
    while (blank(*cursor))
        cursor++;
    const TQDictionaryEntry *map = tq_dict_get(*pairs, "map", nullptr, 0);
    if (!map)
        return (*parts = tq_strdup(cursor)) ? 0 : TQERROR(ENOMEM);
    if (*cursor) {
        tq_log(of, LOG_LEVEL_ERROR, "Unexpected extra parameters when mapping a stream group\n");
        return TQERROR(EINVAL);
    }
    InputStreamGroup *ist_group = nullptr;
    if ((ret = input_group_find(of, map->value, &ist_group)) < 0)
        return ret;
    return mapped_group_spec(of, ist_group, pairs, parts);
}

// Takes one specification from text to finished group. A group already created is not removed here
// when a later step fails; the returned error is what stops the caller.
int stream_group_add_one(OutputFile *of, const char *spec)
{
    TQDictionary *pairs = nullptr;
    char *parts = nullptr;
    int type = 0;
    // Declared before the first goto, as C++ does not let a jump to end pass over an initialised
    // variable.
    TQStreamGroup *g = nullptr;
    int ret = group_spec_split(of, spec, &pairs, &parts);
    if (ret < 0 || (ret = group_type_eval(of, pairs, spec, &type)) < 0)
        goto end;
    g = tqformat_stream_group_create(of->muxer_context, (TQStreamGroupParamsType)type, &pairs);
    if (!g) {
        ret = TQERROR(ENOMEM);
        goto end;
    }
    if ((ret = group_add_members(of, g, pairs)) < 0)
        goto end;
    if (type == TQ_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT)
        ret = iamf_audio_element_parts_parse(of, g, parts);
    else if (type == TQ_STREAM_GROUP_PARAMS_IAMF_MIX_PRESENTATION)
        ret = iamf_mix_presentation_parts_parse(of, g, parts);
    if (ret >= 0)
        ret = group_check_leftovers(of, &pairs);
end:
    tq_dict_free(&pairs);
    tq_free(parts);
    return ret;
}

}  // namespace

// Groups get their indexes in the order of the options, and stg refers to these indexes; an audio
// element must therefore be given before the mix presentation that uses it. The first failure ends
// the loop.
int output_stream_group_add(OutputFile *of, const FileOptions *o)
{
    for (int i = 0; i < o->stream_group.nb_opt; i++) {
        int ret = stream_group_add_one(of, o->stream_group.opt[i].u.str);
        if (ret < 0)
            return ret;
    }
    return 0;
}
