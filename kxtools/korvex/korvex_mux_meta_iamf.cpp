// The immersive-audio parts of a -stream_group specification: the layers and parameter
// definitions of an audio element, the submixes (elements, layouts) of a mix presentation,
// and the same text made back from an input's group for "map=".
#include "korvex/korvex_mux.h"
#include "korvex/korvex_mux_init.h"
#include "tqformat/iamf_group.h"
#include "tqformat/tqformat.h"
#include "tqutil/bprint.h"
#include "tqutil/dict.h"
#include "tqutil/error.h"
#include "tqutil/iamf.h"
#include "tqutil/log.h"
#include "tqutil/mem.h"
#include "tqutil/opt.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

// A parameter definition and its first sub-block as one option-enabled record: the
// library's definitions are plain side-data blobs without a class of their own.
struct ParamDefinitionView {
    // Has to stay first: the option functions get the view as a void pointer and find its class
    // through this leading field.
    const TQClass *cls;
    unsigned parameter_id, parameter_rate, duration, constant_subblock_duration;
    unsigned subblock_duration;
    unsigned dmixp_mode;
    int animation_type;
    TQRational start_point_value, end_point_value, control_point_value, control_point_relative_time;
};

constexpr int E = TQ_OPT_FLAG_ENCODING_PARAM;
#define PV(x) (int)offsetof(ParamDefinitionView, x)
// Rows shared by the three tables. Each default is 0, and stream_group_serialize skips defaults,
// so a zero field does not show up in a mapped text.
#define COMMON_ROWS                                                                                                 \
    {"parameter_id", nullptr, PV(parameter_id), TQ_OPT_TYPE_UINT, {.i64 = 0}, 0, UINT_MAX, E, nullptr},             \
        {"parameter_rate", nullptr, PV(parameter_rate), TQ_OPT_TYPE_UINT, {.i64 = 0}, 0, UINT_MAX, E, nullptr},     \
        {"duration", nullptr, PV(duration), TQ_OPT_TYPE_UINT, {.i64 = 0}, 0, UINT_MAX, E, nullptr},                 \
        {"constant_subblock_duration", nullptr, PV(constant_subblock_duration), TQ_OPT_TYPE_UINT, {.i64 = 0}, 0,    \
         UINT_MAX, E, nullptr},                                                                                     \
        {"subblock_duration", nullptr, PV(subblock_duration), TQ_OPT_TYPE_UINT, {.i64 = 0}, 0, UINT_MAX, E, nullptr}
#define END_ROW {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr}
#define RATIONAL_ROW(name) {#name, nullptr, PV(name), TQ_OPT_TYPE_RATIONAL, {.dbl = 0}, -128, 128, E, nullptr}

// A new key needs three things together: a field in the view, a row in the table and an exchange
// line in view_exchange. Without the last, the value is accepted and then lost.
const TQOption demixing_options[] = {
    COMMON_ROWS,
    {"dmixp_mode", nullptr, PV(dmixp_mode), TQ_OPT_TYPE_UINT, {.i64 = 0}, 0, 6, E, nullptr},
    END_ROW,
};
const TQOption recon_gain_options[] = {COMMON_ROWS, END_ROW};
const TQOption mix_gain_options[] = {
    COMMON_ROWS,
    {"animation_type", nullptr, PV(animation_type), TQ_OPT_TYPE_INT, {.i64 = 0}, 0, 2, E, nullptr},
    RATIONAL_ROW(start_point_value),
    RATIONAL_ROW(end_point_value),
    RATIONAL_ROW(control_point_value),
    RATIONAL_ROW(control_point_relative_time),
    END_ROW,
};
#undef RATIONAL_ROW
#undef END_ROW
#undef COMMON_ROWS
#undef PV

const TQClass demixing_class = {"IAMFDemixing", nullptr, demixing_options, 0, 0, 0, TQ_CLASS_CATEGORY_NA,
                                nullptr, nullptr, nullptr};
const TQClass recon_gain_class = {"IAMFReconGain", nullptr, recon_gain_options, 0, 0, 0, TQ_CLASS_CATEGORY_NA,
                                  nullptr, nullptr, nullptr};
const TQClass mix_gain_class = {"IAMFMixGain", nullptr, mix_gain_options, 0, 0, 0, TQ_CLASS_CATEGORY_NA,
                                nullptr, nullptr, nullptr};

// Moves one field between a definition and its view: into the view when loading.
template <typename D, typename V> void exchange(D &def_field, V &view_field, bool load)
{
    // The casts let the two sides differ in integer or enum type. One list of calls serves both
    // directions, so loading and storing cannot drift apart.
    if (load)
        view_field = (V)def_field;
    else
        def_field = (D)view_field;
}

// Copies the fields of def into *v (load) or back.
void view_exchange(ParamDefinitionView *v, TQIAMFParamDefinition *def, bool load)
{
    // Clearing first gives the fields a type does not have a defined 0. The class decides which
    // keys are accepted; a type that is neither demixing nor recon gain gets the mix gain table.
    if (load) {
        *v = {};
        v->cls = def->type == TQ_IAMF_PARAMETER_DEFINITION_DEMIXING     ? &demixing_class
                 : def->type == TQ_IAMF_PARAMETER_DEFINITION_RECON_GAIN ? &recon_gain_class
                                                                        : &mix_gain_class;
    }
    exchange(def->parameter_id, v->parameter_id, load);
    exchange(def->parameter_rate, v->parameter_rate, load);
    exchange(def->duration, v->duration, load);
    exchange(def->constant_subblock_duration, v->constant_subblock_duration, load);
    // Without a sub-block only the four common fields above move.
    void *sub = tq_iamf_param_definition_get_subblock(def, 0);
    if (!sub)
        return;
    switch (def->type) {
    case TQ_IAMF_PARAMETER_DEFINITION_DEMIXING: {
        auto *d = static_cast<TQIAMFDemixingInfo *>(sub);
        exchange(d->subblock_duration, v->subblock_duration, load);
        exchange(d->dmixp_mode, v->dmixp_mode, load);
        break;
    }
    case TQ_IAMF_PARAMETER_DEFINITION_RECON_GAIN:
        exchange(static_cast<TQIAMFReconGain *>(sub)->subblock_duration, v->subblock_duration, load);
        break;
    case TQ_IAMF_PARAMETER_DEFINITION_MIX_GAIN: {
        auto *g = static_cast<TQIAMFMixGain *>(sub);
        exchange(g->subblock_duration, v->subblock_duration, load);
        exchange(g->animation_type, v->animation_type, load);
        exchange(g->start_point_value, v->start_point_value, load);
        exchange(g->end_point_value, v->end_point_value, load);
        exchange(g->control_point_value, v->control_point_value, load);
        exchange(g->control_point_relative_time, v->control_point_relative_time, load);
        break;
    }
    }
}

// Sets the options of *pairs that def knows (they leave *pairs). 0 or an error.
int param_definition_apply(TQIAMFParamDefinition *def, TQDictionary **pairs)
{
    // The view is loaded before the options are set, so keys the user leaves out keep the
    // definition's values: with "duration=960" only duration changes. If an option fails, def is
    // not written at all.
    ParamDefinitionView v;
    view_exchange(&v, def, true);
    int ret = tq_opt_set_dict(&v, pairs);
    if (ret >= 0)
        view_exchange(&v, def, false);
    return ret;
}

// Appends the options of obj to bp, ':' first when the piece that starts at piece_start
// already holds pairs.
int append_pairs(void *logctx, void *obj, TQBPrint *bp, unsigned piece_start)
{
    // Collected apart, because whether obj has any pair to separate is known only afterwards. In a
    // text that is just "submix=" so far, piece_start is 7: the first pairs get no ':', and those
    // of the next object do, as the length has grown past 7.
    TQBPrint tmp;
    tq_bprint_init(&tmp, 0, TQ_BPRINT_SIZE_UNLIMITED);
    int ret = stream_group_serialize(logctx, obj, &tmp);
    if (ret > 0)
        tq_bprintf(bp, "%s%s", bp->len > piece_start ? ":" : "", tmp.str);
    tq_bprint_finalize(&tmp, nullptr);
    return ret < 0 ? ret : 0;
}

// Loading reads def and writes only the view, so the const_cast changes nothing. A null definition
// adds no text.
int append_definition(void *logctx, const TQIAMFParamDefinition *def, TQBPrint *bp, unsigned piece_start)
{
    if (!def)
        return 0;
    ParamDefinitionView v;
    view_exchange(&v, const_cast<TQIAMFParamDefinition *>(def), true);
    return append_pairs(logctx, &v, bp, piece_start);
}

// Starts a new part "name=" (after ',' or '|' when the text has one already).
unsigned start_piece(TQBPrint *bp, char sep, const char *name)
{
    if (bp->len && sep)
        tq_bprint_chars(bp, sep, 1);
    tq_bprintf(bp, "%s=", name);
    return bp->len;
}

int parse_pairs(const char *text, TQDictionary **pairs) { return tq_dict_parse_string(pairs, text, "=", ":", 0); }

// The option setters take the keys they know out of the dictionary, so after them a first key is
// an unknown one. Null when nothing is left.
const char *first_key(const TQDictionary *pairs)
{
    const TQDictionaryEntry *e = tq_dict_iterate(pairs, nullptr);
    return e ? e->key : nullptr;
}

// ---- audio element ----

int audio_element_part(OutputFile *of, TQStreamGroup *g, const char *part, int *nb_layers)
{
    TQIAMFAudioElement *e = g->params.iamf_audio_element;
    const char *text = nullptr;
    TQIAMFParamDefinition *def = nullptr;
    bool layer = false;
    if (!strncmp(part, "layer=", 6)) {
        text = part + 6;
        layer = true;
    } else if (!strncmp(part, "demixing=", 9)) {
        text = part + 9;
        def = e->demixing_info;
    } else if (!strncmp(part, "recon_gain=", 11)) {
        text = part + 11;
        def = e->recon_gain_info;
    } else {
        return 0;
    }
    TQDictionary *pairs = nullptr;
    int ret = parse_pairs(text, &pairs);
    if (ret < 0) {
        tq_log(of, LOG_LEVEL_ERROR, "Error parsing audio element specification %s\n", text);
    } else if (layer) {
        TQIAMFLayer *l = tq_iamf_audio_element_add_layer(e);
        if (!l) {
            tq_log(of, LOG_LEVEL_ERROR, "Error adding layer to stream group %u\n", g->index);
            ret = TQERROR(ENOMEM);
        } else {
            ret = tq_opt_set_dict(l, &pairs);
            (*nb_layers)++;
        }
    } else {
        ret = param_definition_apply(def, &pairs);
    }
    if (ret >= 0 && first_key(pairs)) {
        tq_log(of, LOG_LEVEL_FATAL, "Unknown layer key %s.\n", first_key(pairs));
        ret = TQERROR(EINVAL);
    }
    tq_dict_free(&pairs);
    return ret;
}

// ---- mix presentation ----

// The output group an element's "stg" names: an earlier audio element. Null when none.
const TQStreamGroup *element_audio_group(OutputFile *of, const TQStreamGroup *g, const TQDictionary *pairs)
{
    const TQDictionaryEntry *e = tq_dict_get(pairs, "stg", nullptr, 0);
    if (!e || !*e->value)
        return nullptr;
    char *end = nullptr;
    long long n = strtoll(e->value, &end, 0);
    TQFormatContext *oc = of->muxer_context;
    // g->index as the limit shuts out g itself and later groups: for the third group, index 2,
    // only "0" and "1" are possible. An overflowing number comes back from strtoll as its largest
    // or smallest value and fails the range test too.
    if (*end || n < 0 || n >= (long long)g->index || (unsigned long long)n >= oc->nb_stream_groups)
        return nullptr;
    const TQStreamGroup *src = oc->stream_groups[n];
    return src->type == TQ_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT ? src : nullptr;
}

// Adds an element that mixes the audio element named by stg. The pairs are offered to the element
// first and the rest to its mix gain definition; what both leave is refused by submix_piece, which
// also frees the dictionary. The audio group is looked up before anything is added, so a bad stg
// leaves the submix unchanged.
int submix_element_add(OutputFile *of, const TQStreamGroup *g, TQIAMFSubmix *sm, TQDictionary **pairs,
                       const char *piece)
{
    const TQStreamGroup *audio = element_audio_group(of, g, *pairs);
    if (!audio) {
        tq_log(of, LOG_LEVEL_ERROR, "Invalid or missing stream group index in submix element specification \"%s\"\n",
               piece);
        return TQERROR(EINVAL);
    }
    // stg has done its work; left in, it would be offered to the option setters as well.
    tq_dict_set(pairs, "stg", nullptr, 0);
    TQIAMFSubmixElement *el = tq_iamf_submix_add_element(sm);
    if (!el) {
        tq_log(of, LOG_LEVEL_ERROR, "Error adding element to submix\n");
        return TQERROR(ENOMEM);
    }
    if (!(el->element_mix_config = tq_iamf_param_definition_alloc(TQ_IAMF_PARAMETER_DEFINITION_MIX_GAIN, 1, nullptr)))
        return TQERROR(ENOMEM);
    int ret = tq_opt_set_dict(el, pairs);
    if (ret >= 0)
        ret = param_definition_apply(el->element_mix_config, pairs);
    // Comes after the options, so the id of the group behind stg wins over one the pairs may have
    // set. It is the group's id, not the index the user gave.
    el->audio_element_id = (unsigned)audio->id;
    return ret;
}

// One piece of a submix ('|'-separated): the submix's own pairs (first), an element or a
// layout.
int submix_piece(OutputFile *of, const TQStreamGroup *g, TQIAMFSubmix *sm, const char *piece, bool first)
{
    const char *text = piece;
    int kind = 0;  // 0 submix, 1 element, 2 layout
    // The first piece carries no prefix, since submix_add has cut off "submix=". Later ones are
    // told apart by "element=" and "layout="; others are passed over.
    if (!first) {
        if (!strncmp(piece, "element=", 8))
            kind = 1, text = piece + 8;
        else if (!strncmp(piece, "layout=", 7))
            kind = 2, text = piece + 7;
        else
            return 0;
    }
    TQDictionary *pairs = nullptr;
    int ret = parse_pairs(text, &pairs);
    if (ret < 0) {
        tq_log(of, LOG_LEVEL_ERROR, "Error parsing submix specification \"%s\"\n", piece);
    } else if (kind == 0) {
        // The submix takes its own keys and its output mix gain the remaining ones, so both are
        // written side by side behind "submix=".
        ret = tq_opt_set_dict(sm, &pairs);
        if (ret >= 0)
            ret = param_definition_apply(sm->output_mix_config, &pairs);
    } else if (kind == 1) {
        ret = submix_element_add(of, g, sm, &pairs, piece);
    } else {
        TQIAMFSubmixLayout *lo = tq_iamf_submix_add_layout(sm);
        if (!lo) {
            tq_log(of, LOG_LEVEL_ERROR, "Error adding layout to submix\n");
            ret = TQERROR(ENOMEM);
        } else {
            ret = tq_opt_set_dict(lo, &pairs);
        }
    }
    if (ret >= 0 && first_key(pairs)) {
        tq_log(of, LOG_LEVEL_FATAL, "Unknown submix key %s.\n", first_key(pairs));
        ret = TQERROR(EINVAL);
    }
    tq_dict_free(&pairs);
    return ret;
}

// Builds one submix from a part such as "submix=duration=960|element=stg=0|layout=...", whose
// pieces are "duration=960", "element=stg=0" and the layout. The submix is added before its text
// is parsed and not taken back on an error, so the caller has to give up the whole specification.
int submix_add(OutputFile *of, TQStreamGroup *g, const char *part)
{
    const char *text = nullptr;
    if (strncmp(part, "submix=", 7)) {
        tq_log(of, LOG_LEVEL_ERROR, "No submix in mix presentation specification \"%s\"\n", part);
        return TQERROR(EINVAL);
    }
    text = part + 7;
    TQIAMFSubmix *sm = tq_iamf_mix_presentation_add_submix(g->params.iamf_mix_presentation);
    if (!sm) {
        tq_log(of, LOG_LEVEL_ERROR, "Error adding submix to stream group %u\n", g->index);
        return TQERROR(ENOMEM);
    }
    // Must exist before the loop, as the first piece writes its keys into it.
    if (!(sm->output_mix_config = tq_iamf_param_definition_alloc(TQ_IAMF_PARAMETER_DEFINITION_MIX_GAIN, 1, nullptr)))
        return TQERROR(ENOMEM);
    int ret = 0;
    // first forces one pass even for empty text, so the submix's own piece is the one handled
    // first: "submix=|element=stg=0" gives "" and then the element.
    for (bool first = true; ret >= 0 && (first || *text); first = false) {
        char *piece = nullptr;
        if ((ret = group_spec_next_part(&text, '|', &piece)) < 0)
            break;
        ret = submix_piece(of, g, sm, piece, first);
        tq_free(piece);
    }
    if (ret >= 0 && !sm->nb_elements) {
        tq_log(of, LOG_LEVEL_ERROR, "No audio elements in submix specification \"%s\"\n", part + 7);
        ret = TQERROR(EINVAL);
    }
    return ret;
}

// ---- "map=": the parts of an input group ----

int audio_element_serialize(OutputFile *of, const TQIAMFAudioElement *e, TQBPrint *bp)
{
    int ret = 0;
    // start_piece is an argument and so runs before the body of append_definition: the name is in
    // the text before its pairs, and the offset passed on is that of this part.
    if (e->demixing_info)
        ret = append_definition(of, e->demixing_info, bp, start_piece(bp, ',', "demixing"));
    if (ret >= 0 && e->recon_gain_info)
        ret = append_definition(of, e->recon_gain_info, bp, start_piece(bp, ',', "recon_gain"));
    for (unsigned i = 0; i < e->nb_layers && ret >= 0; i++)
        ret = append_pairs(of, e->layers[i], bp, start_piece(bp, ',', "layer"));
    return ret;
}

// The index of the output group with this id (the audio element an element mixes), or -1.
long long output_group_of_id(const TQFormatContext *oc, unsigned id)
{
    // Searches the groups made so far in the output. A presentation can thus be mapped only after
    // the audio elements it mixes, and these must have the ids its elements hold.
    for (unsigned i = 0; i < oc->nb_stream_groups; i++)
        if (oc->stream_groups[i]->id == (int64_t)id)
            return i;
    return -1;
}

int submix_serialize(OutputFile *of, const TQIAMFSubmix *sm, TQBPrint *bp)
{
    unsigned piece = start_piece(bp, ',', "submix");
    int ret = append_pairs(of, (void *)sm, bp, piece);
    if (ret >= 0)
        ret = append_definition(of, sm->output_mix_config, bp, piece);
    for (unsigned i = 0; i < sm->nb_elements && ret >= 0; i++) {
        const TQIAMFSubmixElement *el = sm->elements[i];
        // The element holds an id, while stg in a specification is an output index: if the second
        // output group has that id, stg is 1.
        long long stg = output_group_of_id(of->muxer_context, el->audio_element_id);
        if (stg < 0) {
            tq_log(of, LOG_LEVEL_ERROR, "Invalid or missing stream group index insubmix element\n");
            return TQERROR(EINVAL);
        }
        piece = start_piece(bp, '|', "element");
        if ((ret = append_pairs(of, (void *)el, bp, piece)) < 0 ||
            (ret = append_definition(of, el->element_mix_config, bp, piece)) < 0)
            break;
        // Added by hand, from the index found above. The ':' comes only if pairs stand before it;
        // otherwise the piece is just "element=stg=1".
        tq_bprintf(bp, "%sstg=%lld", bp->len > piece ? ":" : "", stg);
    }
    for (unsigned i = 0; i < sm->nb_layouts && ret >= 0; i++)
        ret = append_pairs(of, sm->layouts[i], bp, start_piece(bp, '|', "layout"));
    return ret;
}

}  // namespace

// Allocates both definitions, even when no part names them, then applies the parts in order and
// requires at least one layer. A null parts counts as empty text and so ends in the missing layer
// error.
int iamf_audio_element_parts_parse(OutputFile *of, TQStreamGroup *g, const char *parts)
{
    TQIAMFAudioElement *e = g->params.iamf_audio_element;
    if (!(e->demixing_info = tq_iamf_param_definition_alloc(TQ_IAMF_PARAMETER_DEFINITION_DEMIXING, 1, nullptr)) ||
        !(e->recon_gain_info = tq_iamf_param_definition_alloc(TQ_IAMF_PARAMETER_DEFINITION_RECON_GAIN, 1, nullptr)))
        return TQERROR(ENOMEM);
    int nb_layers = 0, ret = 0;
    const char *cursor = parts ? parts : "";
    while (*cursor && ret >= 0) {
        char *part = nullptr;
        if ((ret = group_spec_next_part(&cursor, ',', &part)) < 0)
            break;
        ret = audio_element_part(of, g, part, &nb_layers);
        tq_free(part);
    }
    if (ret >= 0 && !nb_layers) {
        tq_log(of, LOG_LEVEL_ERROR, "No layer in audio element specification\n");
        ret = TQERROR(EINVAL);
    }
    return ret;
}

// Each part must be a whole submix; submix_add refuses one that does not start with "submix=". A
// '|' is left alone here, because only commas are split at this level.
int iamf_mix_presentation_parts_parse(OutputFile *of, TQStreamGroup *g, const char *parts)
{
    int ret = 0;
    const char *cursor = parts ? parts : "";
    while (*cursor && ret >= 0) {
        char *part = nullptr;
        if ((ret = group_spec_next_part(&cursor, ',', &part)) < 0)
            break;
        ret = submix_add(of, g, part);
        tq_free(part);
    }
    return ret;
}

// Writes the parts for mapped_group_spec, which calls it for the two immersive-audio types only. A
// type other than audio element is read as a mix presentation, so a further caller must keep to
// these two.
int iamf_group_parts_serialize(OutputFile *of, const TQStreamGroup *stg, TQBPrint *bp)
{
    if (stg->type == TQ_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT)
        return audio_element_serialize(of, stg->params.iamf_audio_element, bp);
    const TQIAMFMixPresentation *m = stg->params.iamf_mix_presentation;
    int ret = 0;
    for (unsigned i = 0; i < m->nb_submixes && ret >= 0; i++)
        ret = submix_serialize(of, m->submixes[i], bp);
    return ret;
}
