// Metadata of an output: -map_metadata, chapter copies, the automatic copies from the
// inputs, -metadata values and -program entries.
#include "korvex/korvex.h"
#include "korvex/korvex_input.h"
#include "korvex/korvex_mux.h"
#include "korvex/korvex_mux_init.h"
#include "korvex/korvex_opt.h"
#include "tqformat/tqformat.h"
#include "tqutil/common.h"
#include "tqutil/dict.h"
#include "tqutil/error.h"
#include "tqutil/log.h"
#include "tqutil/mathematics.h"
#include "tqutil/mem.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

int metadata_target_parse(void *logctx, const char *spec, MetadataTarget *target)
{
    // All three fields are set before anything can fail, so stream_spec is never null afterwards
    // and can be passed on without a check.
    target->type = spec && *spec ? spec[0] : 'g';
    target->index = 0;
    target->stream_spec = "";
    if (!spec || !*spec)
        return 0;
    switch (spec[0]) {
    case 'g': return 0;
    case 's':
        // "s" and "s:a:0" are accepted, but "sa" is refused rather than read as a stream specifier
        // with its colon missing.
        if (spec[1] && spec[1] != ':') {
            tq_log(logctx, LOG_LEVEL_FATAL, "Invalid metadata specifier %s.\n", spec);
            return TQERROR(EINVAL);
        }
        // "s:a:0" yields "a:0"; a bare "s" yields the empty specifier. Skipping two characters is
        // possible only when the colon is there.
        target->stream_spec = spec[1] ? spec + 2 : "";
        return 0;
    case 'c':
    case 'p': {
        const char *p = spec + 1;
        // The colon is optional here, so "c2" and "c:2" both give index 2.
        if (*p == ':')
            p++;
        // Base 0 also takes hexadecimal and octal: "p:0x10" is 16 and "p:010" is 8. The range is
        // not checked here because the number of chapters or programs depends on the context,
        // which the users of the target know.
        target->index = *p ? (int)strtol(p, nullptr, 0) : 0;
        return 0;
    }
    default:
        tq_log(logctx, LOG_LEVEL_FATAL, "Invalid metadata type %c.\n", spec[0]);
        return TQERROR(EINVAL);
    }
}

namespace {

// Records which kinds of metadata the -map_metadata options have claimed. A set flag switches off
// the matching automatic copy in output_file_copy_metadata; the flags accumulate over all the
// options.
struct ManualFlags {
    int global, streams, chapters;
};

// The dictionary of a global, chapter or program target of ctx; null after the message
// when the index does not exist.
TQDictionary **metadata_of(void *logctx, TQFormatContext *ctx, const MetadataTarget *t)
{
    // Returns the address of the dictionary pointer, not the dictionary, because adding the first
    // entry to an empty dictionary has to change that pointer.
    switch (t->type) {
    case 'g': return &ctx->metadata;
    case 'c':
        // The test for a negative index must precede the cast, which would otherwise turn -1 into
        // a huge unsigned number and hide the cause.
        if (t->index < 0 || (unsigned)t->index >= ctx->nb_chapters) {
            tq_log(logctx, LOG_LEVEL_FATAL, "Invalid %s index %d while processing metadata maps.\n", "chapter",
                   t->index);
            return nullptr;
        }
        return &ctx->chapters[t->index]->metadata;
    case 'p':
        if (t->index < 0 || (unsigned)t->index >= ctx->nb_programs) {
            tq_log(logctx, LOG_LEVEL_FATAL, "Invalid %s index %d while processing metadata maps.\n", "program",
                   t->index);
            return nullptr;
        }
        return &ctx->programs[t->index]->metadata;
    // Type 's' ends here without a message. metadata_map_apply handles streams itself before
    // calling, since a specifier can match more than one.
    default: return nullptr;
    }
}

// A specifier that matches no stream is no error: nothing is copied and the result is 0.
int copy_into_matching_streams(OutputFile *of, const char *spec, const TQDictionary *src)
{
    TQFormatContext *oc = of->muxer_context;
    for (unsigned i = 0; i < oc->nb_streams; i++) {
        // Negative is an error in the specifier, zero is no match and positive is a match, so the
        // error has to be tested before the value is used as a truth value.
        int m = tqformat_match_stream_specifier(oc, oc->streams[i], spec);
        if (m < 0)
            return m;
        if (m) {
            // Entries already in the output stream stay, so where several maps supply the same
            // key, the first one applied wins.
            int ret = tq_dict_copy(&oc->streams[i]->metadata, src, TQ_DICT_DONT_OVERWRITE);
            if (ret < 0)
                return ret;
        }
    }
    return 0;
}

// One -map_metadata value: text is "file[<sep>input spec]", outspec the option's specifier.
int metadata_map_apply(OutputFile *of, const char *text, const char *outspec, ManualFlags *manual)
{
    char *end = nullptr;
    // For "0:s:a:0" the index is 0 and end stops at the first colon, leaving "s:a:0" as the input
    // specifier. For "1" end is at the terminator.
    long in_index = strtol(text, &end, 0);
    if (in_index >= nb_input_files) {
        tq_log(of, LOG_LEVEL_FATAL, "Invalid input file index %d while processing metadata maps\n", (int)in_index);
        return TQERROR(EINVAL);
    }
    // The separator is skipped without checking which character it is. At the end of the text
    // nothing may be skipped, or the pointer would pass the terminator.
    const char *inspec = *end ? end + 1 : end;
    outspec = outspec ? outspec : "";
    MetadataTarget in{}, out{};
    int ret = metadata_target_parse(of, inspec, &in);
    if (ret < 0 || (ret = metadata_target_parse(of, outspec, &out)) < 0)
        return ret;

    // A negative file index with no output specifier, as in "-map_metadata -1", turns off all the
    // automatic copies at once.
    bool disable_all = !*outspec && in_index < 0;
    // Either side of a map claims its kind. Copying from "s:0" to "g" sets both streams and
    // global, so neither gets its automatic copy.
    manual->global |= in.type == 'g' || out.type == 'g' || disable_all;
    manual->streams |= in.type == 's' || out.type == 's' || disable_all;
    manual->chapters |= in.type == 'c' || out.type == 'c' || disable_all;
    // A negative index names no input, so setting the flags was its whole effect. This must come
    // before input_files is indexed.
    if (in_index < 0)
        return 0;

    TQFormatContext *ic = input_files[in_index]->ctx;
    const TQDictionary *src = nullptr;
    if (in.type == 's') {
        // The source is the first stream that matches; further matches are ignored, whereas an
        // output specifier below reaches every matching stream.
        unsigned i = 0;
        for (; i < ic->nb_streams; i++) {
            int m = tqformat_match_stream_specifier(ic, ic->streams[i], in.stream_spec);
            if (m < 0)
                return m;
            if (m)
                break;
        }
        if (i == ic->nb_streams) {
            tq_log(of, LOG_LEVEL_FATAL, "Stream specifier %s does not match  any streams.\n", in.stream_spec);
            return TQERROR(EINVAL);
        }
        src = ic->streams[i]->metadata;
    } else {
        TQDictionary **m = metadata_of(of, ic, &in);
        if (!m)
            return TQERROR(EINVAL);
        src = *m;
    }
    // Streams must be dealt with before metadata_of, which has no single dictionary to return for
    // them.
    if (out.type == 's')
        return copy_into_matching_streams(of, out.stream_spec, src);
    TQDictionary **dst = metadata_of(of, of->muxer_context, &out);
    if (!dst)
        return TQERROR(EINVAL);
    return tq_dict_copy(dst, src, TQ_DICT_DONT_OVERWRITE);
}

// The input whose chapters the output takes, or null for none.
int chapter_source(OutputFile *of, int map_chapters, InputFile **src)
{
    *src = nullptr;
    // INT_MAX stands for no explicit choice: the first input that has chapters supplies them, and
    // having none is fine. It has to be tested before the range check, which would reject it.
    if (map_chapters == INT_MAX) {
        for (int i = 0; i < nb_input_files && !*src; i++)
            if (input_files[i]->ctx->nb_chapters)
                *src = input_files[i];
        return 0;
    }
    if (map_chapters >= nb_input_files) {
        tq_log(of, LOG_LEVEL_FATAL, "Invalid input file index %d in chapter mapping.\n", map_chapters);
        return TQERROR(EINVAL);
    }
    // A negative index asks for no chapters and leaves *src null.
    if (map_chapters >= 0)
        *src = input_files[map_chapters];
    return 0;
}

}  // namespace

int chapters_copy(TQFormatContext *oc, const TQFormatContext *ic, int64_t start_time, int64_t input_ts_offset,
                  int64_t recording_time, int copy_metadata)
{
    // Times are converted into each chapter's own time base, as chapters of one input may differ
    // in it. Take start_time 10 s, no input offset, recording_time 3 s and a base of 1/1000:
    // offset is 10000 and limit 3000, so a chapter from 5000 to 15000 becomes 0 to 3000.
    for (unsigned i = 0; i < ic->nb_chapters; i++) {
        const TQChapter *in = ic->chapters[i];
        int64_t offset = tq_rescale_q((start_time == NO_TIMESTAMP ? 0 : start_time) - input_ts_offset,
                                      TQ_TIME_BASE_Q, in->time_base);
        int64_t limit = recording_time == INT64_MAX ? INT64_MAX : tq_rescale_q(recording_time, TQ_TIME_BASE_Q,
                                                                               in->time_base);
        // The chapter ended before the output begins. Later ones may still overlap, so the loop
        // goes on.
        if (in->end < offset)
            continue;
        // Saturating: a huge offset must not wrap the limit into the past.
        if (limit != INT64_MAX && in->start > limit + std::min(offset, INT64_MAX - limit))
            break;
        // A chapter already running when the output starts is clipped to begin at 0 instead of
        // getting a negative time.
        int64_t start = std::max(in->start - offset, (int64_t)0);
        // Without a recording time, limit is INT64_MAX and the minimum leaves the shifted end as
        // it is.
        int64_t end = std::min(limit, in->end - offset);
        TQChapter *out = tq_new_chapter(oc, in->id, in->time_base, start, end, nullptr);
        if (!out)
            return TQERROR(ENOMEM);
        out->start = start;
        out->end = end;
        if (copy_metadata) {
            int ret = tq_dict_copy(&out->metadata, in->metadata, 0);
            if (ret < 0)
                return ret;
        }
    }
    return 0;
}

int output_file_copy_metadata(OutputFile *of, const FileOptions *o)
{
    TQFormatContext *oc = of->muxer_context;
    ManualFlags manual{};
    // Explicit maps run first because they fill the flags that the automatic copies below depend
    // on, and because those copies do not overwrite keys that are already set.
    for (int i = 0; i < o->map_metadata.nb_opt; i++) {
        const SpecifiedOptionValue *v = &o->map_metadata.opt[i];
        int ret = metadata_map_apply(of, v->u.str, v->specifier, &manual);
        if (ret < 0)
            return ret;
    }

    InputFile *chapters_from = nullptr;
    int ret = chapter_source(of, o->map_chapters, &chapters_from);
    if (ret < 0)
        return ret;
    // Chapters themselves are copied even when a map has claimed chapter metadata; in that case
    // they just arrive without their dictionaries.
    if (chapters_from && (ret = chapters_copy(oc, chapters_from->ctx, of->start_time, chapters_from->ts_offset,
                                              of->recording_time, !manual.chapters)) < 0)
        return ret;

    // Global metadata comes from the first input alone, and the null values set below delete keys.
    // All of this is skipped once a map has claimed the global dictionary, so an explicitly mapped
    // "creation_time" survives.
    if (!manual.global && nb_input_files) {
        if ((ret = tq_dict_copy(&oc->metadata, input_files[0]->ctx->metadata, TQ_DICT_DONT_OVERWRITE)) < 0)
            return ret;
        // A cut output is no longer as long as its input said, and these name the input's
        // maker, not ours.
        if (of->recording_time != INT64_MAX)
            tq_dict_set(&oc->metadata, "duration", nullptr, 0);
        for (const char *key : {"creation_time", "company_name", "product_name", "product_version"})
            tq_dict_set(&oc->metadata, key, nullptr, 0);
    }
    if (!manual.streams) {
        for (int i = 0; i < of->nb_streams; i++) {
            OutputStream *ost = of->streams[i];
            // An output stream without a direct input stream, such as an attachment or the result
            // of a complex graph, has no source to copy from.
            if (ost->ist && (ret = tq_dict_copy(&ost->st->metadata, ost->ist->st->metadata, TQ_DICT_DONT_OVERWRITE)) < 0)
                return ret;
        }
    }
    return 0;
}

namespace {

// Sets the pair on each stream that matches. With a null value tq_dict_set deletes the key
// instead, which is how an empty option value reaches here.
int metadata_set_in_streams(OutputFile *of, const char *spec, const char *key, const char *value)
{
    TQFormatContext *oc = of->muxer_context;
    for (unsigned s = 0; s < oc->nb_streams; s++) {
        int m = tqformat_match_stream_specifier(oc, oc->streams[s], spec);
        if (m < 0) {
            tq_log(of, LOG_LEVEL_FATAL, "Invalid stream specifier: %s.\n", spec);
            return m;
        }
        if (m) {
            int ret = tq_dict_set(&oc->streams[s]->metadata, key, value, 0);
            if (ret < 0)
                return ret;
        }
    }
    return 0;
}

int metadata_set_one(OutputFile *of, const MetadataTarget *t, const char *key, const char *value)
{
    TQFormatContext *oc = of->muxer_context;
    // Chapters and programs are looked up in the output, so they must have been created before
    // their metadata options are applied.
    switch (t->type) {
    case 's': return metadata_set_in_streams(of, t->stream_spec, key, value);
    case 'c':
        if (t->index < 0 || (unsigned)t->index >= oc->nb_chapters) {
            tq_log(of, LOG_LEVEL_FATAL, "Invalid chapter index %d in metadata specifier.\n", t->index);
            return TQERROR(EINVAL);
        }
        return tq_dict_set(&oc->chapters[t->index]->metadata, key, value, 0);
    case 'p':
        if (t->index < 0 || (unsigned)t->index >= oc->nb_programs) {
            tq_log(of, LOG_LEVEL_FATAL, "Invalid program index %d in metadata specifier.\n", t->index);
            return TQERROR(EINVAL);
        }
        return tq_dict_set(&oc->programs[t->index]->metadata, key, value, 0);
    // What remains is 'g', since metadata_target_parse rejects other letters.
    default: return tq_dict_set(&oc->metadata, key, value, 0);
    }
}

}  // namespace

int metadata_spec_parse(OutputFile *of, TQFormatContext *oc, const FileOptions *o)
{
    (void)oc;  // every target is reached through of, whose context this is
    for (int i = 0; i < o->metadata.nb_opt; i++) {
        const SpecifiedOptionValue *v = &o->metadata.opt[i];
        // The first '=' divides key from value, so "comment=a=b" sets "comment" to "a=b".
        const char *eq = strchr(v->u.str, '=');
        if (!eq) {
            tq_log(of, LOG_LEVEL_FATAL, "No '=' character in metadata string %s.\n", v->u.str);
            return TQERROR(EINVAL);
        }
        MetadataTarget t{};
        int ret = metadata_target_parse(of, v->specifier, &t);
        if (ret < 0)
            return ret;
        // The key needs its own terminated copy because the option text runs on past the '='. It
        // is freed before ret is examined so that the error path does not leak it.
        char *key = tq_strndup(v->u.str, (size_t)(eq - v->u.str));
        if (!key)
            return TQERROR(ENOMEM);
        // An empty value removes the key (also one copied from an input).
        ret = metadata_set_one(of, &t, key, eq[1] ? eq + 1 : nullptr);
        tq_free(key);
        if (ret < 0)
            return ret;
    }
    return 0;
}

namespace {

int program_add_one(OutputFile *of, const char *spec, int position)
{
    TQDictionary *pairs = nullptr;
    // Multiple entries per key are allowed so that "title=News:st=0:st=1" keeps both "st" values;
    // otherwise the second would replace the first.
    int ret = tq_dict_parse_string(&pairs, spec, "=", ":", TQ_DICT_MULTIKEY);
    if (ret < 0) {
        tq_log(of, LOG_LEVEL_ERROR, "Error parsing program specification %s\n", spec);
        tq_dict_free(&pairs);
        return ret;
    }
    TQFormatContext *oc = of->muxer_context;
    // Without "program_num" the number follows the option's place: the first -program gets 1, the
    // second 2.
    int number = position + 1;
    // The number is looked up ahead of the loop because the program must be created with it,
    // wherever the key stands in the text.
    if (const TQDictionaryEntry *e = tq_dict_get(pairs, "program_num", nullptr, 0))
        number = (int)strtol(e->value, nullptr, 0);
    TQProgram *program = tq_new_program(oc, number);
    if (!program) {
        tq_dict_free(&pairs);
        return TQERROR(ENOMEM);
    }
    // The loop ends at the first error, and ret then carries it past the common clean-up to the
    // caller.
    for (const TQDictionaryEntry *e = tq_dict_iterate(pairs, nullptr); e && ret >= 0; e = tq_dict_iterate(pairs, e)) {
        // Already used above; without this skip it would be reported as an unknown key.
        if (!strcmp(e->key, "program_num"))
            continue;
        if (!strcmp(e->key, "title")) {
            ret = tq_dict_set(&program->metadata, "title", e->value, 0);
        } else if (!strcmp(e->key, "st")) {
            // tq_program_add_stream_index ignores indexes without a stream.
            tq_program_add_stream_index(oc, program->id, (unsigned)strtol(e->value, nullptr, 0));
        } else {
            tq_log(of, LOG_LEVEL_FATAL, "Unknown program key %s.\n", e->key);
            ret = TQERROR(EINVAL);
        }
    }
    // The entries walked above belong to pairs, so it can be freed only after the loop is done
    // with their keys and values.
    tq_dict_free(&pairs);
    return ret;
}

}  // namespace

int output_program_add(OutputFile *of, const FileOptions *o)
{
    // The index is passed along because it supplies the default program number. Programs added
    // before a failing option stay in the muxer context.
    for (int i = 0; i < o->program.nb_opt; i++) {
        int ret = program_add_one(of, o->program.opt[i].u.str, i);
        if (ret < 0)
            return ret;
    }
    return 0;
}
