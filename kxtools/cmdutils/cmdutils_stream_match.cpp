// Matching a parsed stream specifier against a stream or a stream group of a container.
#include <cstring>

#include "cmdutils/cmdutils.h"
#include "tqformat/tqformat.h"
#include "tqutil/media_names.h"

// Decides whether a stream or stream group satisfies a parsed specifier. The designator first
// selects the candidates (the whole container, one program, one stream group or a single stream
// ID), then stream_passes applies the type, metadata, usability and disposition filters.
// match_among counts the candidates that pass, so an index is relative to the filtered list and
// not to the container. Groups go through a similar but separate path ending in group_passes. A
// metadata key without a value accepts any value.
static bool metadata_passes(const ParsedStreamSpec *ss, const TQDictionary *metadata)
{
    if (!ss->meta_key)
        return true;
    const TQDictionaryEntry *e = tq_dict_get(metadata, ss->meta_key, nullptr, 0);
    if (!e)
        return false;
    return !ss->meta_val || !strcmp(e->value, ss->meta_val);
}

// Video needs both dimensions and audio a sample rate and channels, each with a format other than
// -1. Types without a case of their own pass unchecked.
static bool stream_is_usable(const TQStream *st)
{
    const TQCodecParameters *par = st->codecpar;
    switch (par->codec_type) {
    case TQMEDIA_TYPE_UNKNOWN:
        return false;
    case TQMEDIA_TYPE_VIDEO:
        return par->width && par->height && par->format != -1;
    case TQMEDIA_TYPE_AUDIO:
        return par->sample_rate && par->ch_layout.nb_channels && par->format != -1;
    default:
        return true;
    }
}

static bool stream_passes(const ParsedStreamSpec *ss, const TQStream *st)
{
    if (ss->media_type != TQMEDIA_TYPE_UNKNOWN) {
        if (st->codecpar->codec_type != ss->media_type)
            return false;
        // Tested only when a type was requested; the parser sets no_apic together with the video
        // type for "V".
        if (ss->no_apic && (st->disposition & TQ_DISPOSITION_ATTACHED_PIC))
            return false;
    }
    if (!metadata_passes(ss, st->metadata))
        return false;
    if (ss->usable_only && !stream_is_usable(st))
        return false;
    // All requested bits must be present: asking for 0x3 refuses a stream with 0x1, while a
    // request of 0 accepts any stream.
    return (st->disposition & ss->disposition) == ss->disposition;
}

// Walks the candidates in order up to st; st matches when it passes and, with an index,
// exactly idx candidates passed before it.
template <typename StreamAt>
static bool match_among(const ParsedStreamSpec *ss, const TQStream *st, unsigned nb, StreamAt stream_at)
{
    // For "a:1" on video, audio, audio, the video adds 0 and the first audio 1, so the third
    // stream is reached with passed at 1 and matches.
    int passed = 0;
    for (unsigned i = 0; i < nb; i++) {
        const TQStream *c = stream_at(i);
        if (!c)
            continue;
        bool ok = stream_passes(ss, c);
        // Streams are compared by address, so st must be the container's own object. The answer is
        // given before st itself is counted.
        if (c == st)
            return ok && (ss->idx < 0 || ss->idx == passed);
        passed += ok;
    }
    return false;
}

static const TQStreamGroup *find_group(const ParsedStreamSpec *ss, const TQFormatContext *s)
{
    // An index is a position in the container's array and is bounds-checked, so a negative one
    // finds no group. An ID takes the first group that carries it.
    if (ss->designator == SPEC_DESIGNATOR_GROUP_INDEX)
        return ss->designator_value >= 0 && ss->designator_value < s->nb_stream_groups
                   ? s->stream_groups[ss->designator_value]
                   : nullptr;
    for (unsigned i = 0; i < s->nb_stream_groups; i++)
        if (s->stream_groups[i]->id == ss->designator_value)
            return s->stream_groups[i];
    return nullptr;
}

bool stream_spec_matches(const ParsedStreamSpec *ss, const TQFormatContext *s, const TQStream *st, void *logctx)
{
    switch (ss->designator) {
    case SPEC_DESIGNATOR_NONE:
        // Without an index no counting is needed, so st is tested alone and the container is not
        // walked.
        if (ss->idx < 0)
            return stream_passes(ss, st);
        return match_among(ss, st, s->nb_streams, [s](unsigned i) { return (const TQStream *)s->streams[i]; });
    case SPEC_DESIGNATOR_STREAM_ID:
        // The tested stream is the only candidate.
        return st->id == ss->designator_value && stream_passes(ss, st) && ss->idx <= 0;
    case SPEC_DESIGNATOR_PROGRAM: {
        const TQProgram *p = nullptr;
        for (unsigned i = 0; i < s->nb_programs && !p; i++)
            if (s->programs[i]->id == ss->designator_value)
                p = s->programs[i];
        if (!p) {
            tq_log(logctx, LOG_LEVEL_WARNING, "No program with ID %lld exists, stream specifier can never match\n",
                   (long long)ss->designator_value);
            return false;
        }
        return match_among(ss, st, p->nb_stream_indexes, [s, p](unsigned i) {
            // A program lists positions in s->streams. One beyond the array yields null, which
            // match_among skips without counting.
            unsigned idx = p->stream_index[i];
            return idx < s->nb_streams ? (const TQStream *)s->streams[idx] : nullptr;
        });
    }
    case SPEC_DESIGNATOR_GROUP_ID:
    case SPEC_DESIGNATOR_GROUP_INDEX: {
        const TQStreamGroup *g = find_group(ss, s);
        if (!g) {
            tq_log(logctx, LOG_LEVEL_WARNING,
                   "No stream group with group %s %lld exists, stream specifier can never match\n",
                   ss->designator == SPEC_DESIGNATOR_GROUP_ID ? "ID" : "index", (long long)ss->designator_value);
            return false;
        }
        return match_among(ss, st, g->nb_streams, [g](unsigned i) { return (const TQStream *)g->streams[i]; });
    }
    }
    return false;
}

// Groups of any other type are never usable. The tile grid is followed only after the type
// comparison has succeeded.
static bool tile_grid_is_usable(const TQStreamGroup *g)
{
    const TQStreamGroupTileGrid *t = g->params.tile_grid;
    return g->type == TQ_STREAM_GROUP_PARAMS_TILE_GRID && t && t->nb_tiles && t->coded_width && t->coded_height &&
           t->width && t->height;
}

static bool group_passes(const ParsedStreamSpec *ss, const TQStreamGroup *g)
{
    if (!metadata_passes(ss, g->metadata))
        return false;
    if (ss->usable_only && !tile_grid_is_usable(g))
        return false;
    return (g->disposition & ss->disposition) == ss->disposition;
}

bool stream_group_spec_matches(const ParsedStreamSpec *ss, const TQFormatContext *s, const TQStreamGroup *stg,
                               void *logctx)
{
    (void)logctx;
    // An index picks a stream inside the selection, so such a specifier cannot name a group.
    if (ss->idx >= 0)
        return false;
    if (ss->designator == SPEC_DESIGNATOR_GROUP_ID)
        return stg->id == ss->designator_value && group_passes(ss, stg);
    if (ss->designator != SPEC_DESIGNATOR_GROUP_INDEX)
        return false;
    // A negative group index accepts any group that passes the filters, so "g:-1" matches them all
    // when no other filter is given.
    if (ss->designator_value < 0)
        return group_passes(ss, stg);
    int64_t passed = 0;
    for (unsigned i = 0; i < s->nb_stream_groups; i++) {
        const TQStreamGroup *c = s->stream_groups[i];
        // Here the index counts only passing groups, unlike in find_group: if the first of three
        // groups fails the filters, index 0 means the second.
        bool ok = group_passes(ss, c);
        if (c == stg)
            return ok && ss->designator_value == passed;
        passed += ok;
    }
    return false;
}
