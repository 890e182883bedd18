// Immersive-audio stream-group records and their option classes.
#include <cfloat>
#include <climits>
#include <cstddef>

#include "tqformat/iamf_group.h"
#include "tqutil/error.h"
#include "tqutil/mem.h"
#include "tqutil/opt.h"

namespace {

// Builds, describes and frees two trees of heap records: audio elements holding layers, and mix
// presentations holding submixes, which in turn hold elements and layouts. Records are created by
// alloc_record, which attaches a TQClass; the class leads the option code to the table of fields,
// and its child callbacks let a walker reach nested records and their classes. Parents own their
// children through an array of pointers plus a count, grown by append_record. Freeing goes from
// the leaves up, because a record's lists and side buffers can be reached only through the record
// itself.
constexpr int DE = TQ_OPT_FLAG_DECODING_PARAM | TQ_OPT_FLAG_ENCODING_PARAM;
// Closes each option table. The classes are given no table length, so the null name has to mark
// the end; new options go before this entry.
constexpr TQOption kEnd = {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr};
const TQOptionArrayDef demixing_matrix_def = {nullptr, 0, 0, ','};

// Offsets count from the start of TQIAMFLayer, so the table fits only a class whose records are of
// that type. With another struct, options would land on unrelated fields.
#define LAYER(x) (int)offsetof(TQIAMFLayer, x)
// CONST entries have no field of their own, hence offset 0. They are named values for the option
// sharing their unit string: "recon_gain" supplies the value 1 to "flags", while "mono" and
// "projection" serve "ambisonics_mode".
const TQOption layer_options[] = {
    {"ch_layout", "channel layout of the layer", LAYER(ch_layout), TQ_OPT_TYPE_CHLAYOUT, {.str = nullptr}, 0, 0, DE,
     nullptr},
    {"flags", "layer flags", LAYER(flags), TQ_OPT_TYPE_FLAGS, {.i64 = 0}, 0, UINT_MAX, DE, "layer_flags"},
    {"recon_gain", "recon gain is present", 0, TQ_OPT_TYPE_CONST, {.i64 = 1}, INT_MIN, INT_MAX, DE, "layer_flags"},
    {"output_gain_flags", "channels the output gain applies to", LAYER(output_gain_flags), TQ_OPT_TYPE_FLAGS,
     {.i64 = 0}, 0, 63, DE, nullptr},
    {"output_gain", "output gain", LAYER(output_gain), TQ_OPT_TYPE_RATIONAL, {.dbl = 0}, -128, 128, DE, nullptr},
    {"ambisonics_mode", "ambisonics coding mode", LAYER(ambisonics_mode), TQ_OPT_TYPE_INT, {.i64 = 0}, 0, 1, DE,
     "ambisonics_mode"},
    {"mono", nullptr, 0, TQ_OPT_TYPE_CONST, {.i64 = TQ_IAMF_AMBISONICS_MODE_MONO}, INT_MIN, INT_MAX, DE,
     "ambisonics_mode"},
    {"projection", nullptr, 0, TQ_OPT_TYPE_CONST, {.i64 = TQ_IAMF_AMBISONICS_MODE_PROJECTION}, INT_MIN, INT_MAX, DE,
     "ambisonics_mode"},
    {"demixing_matrix", "demixing matrix (projection mode)", LAYER(demixing_matrix),
     TQ_OPT_TYPE_FLAG_ARRAY | TQ_OPT_TYPE_RATIONAL, {.arr = &demixing_matrix_def}, -1, 1, DE, nullptr},
    kEnd,
};
#undef LAYER

#define ELEM(x) (int)offsetof(TQIAMFAudioElement, x)
// The layers and the two parameter blocks (demixing_info, recon_gain_info) have no entry here, so
// option cleanup cannot know of them and tq_iamf_audio_element_free releases them itself.
const TQOption audio_element_options[] = {
    {"audio_element_type", "audio element type", ELEM(audio_element_type), TQ_OPT_TYPE_INT, {.i64 = 0}, 0, 1, DE,
     "audio_element_type"},
    {"channel", nullptr, 0, TQ_OPT_TYPE_CONST, {.i64 = TQ_IAMF_AUDIO_ELEMENT_TYPE_CHANNEL}, INT_MIN, INT_MAX, DE,
     "audio_element_type"},
    {"scene", nullptr, 0, TQ_OPT_TYPE_CONST, {.i64 = TQ_IAMF_AUDIO_ELEMENT_TYPE_SCENE}, INT_MIN, INT_MAX, DE,
     "audio_element_type"},
    {"default_w", "default weight index", ELEM(default_w), TQ_OPT_TYPE_UINT, {.i64 = 0}, 0, 10, DE, nullptr},
    kEnd,
};
#undef ELEM

#define SUBELEM(x) (int)offsetof(TQIAMFSubmixElement, x)
// element_mix_config is not listed, so free_submix frees it by hand. annotations is listed and
// nothing else here frees it, so its release rests on tq_opt_free.
const TQOption submix_element_options[] = {
    {"audio_element_id", "id of the audio element", SUBELEM(audio_element_id), TQ_OPT_TYPE_UINT, {.i64 = 0}, 0,
     UINT_MAX, DE, nullptr},
    {"default_mix_gain", "default mix gain", SUBELEM(default_mix_gain), TQ_OPT_TYPE_RATIONAL, {.dbl = 0}, -128, 128,
     DE, nullptr},
    {"headphones_rendering_mode", "headphones rendering mode", SUBELEM(headphones_rendering_mode), TQ_OPT_TYPE_INT,
     {.i64 = 0}, 0, 1, DE, "headphones_mode"},
    {"stereo", nullptr, 0, TQ_OPT_TYPE_CONST, {.i64 = TQ_IAMF_HEADPHONES_MODE_STEREO}, INT_MIN, INT_MAX, DE,
     "headphones_mode"},
    {"binaural", nullptr, 0, TQ_OPT_TYPE_CONST, {.i64 = TQ_IAMF_HEADPHONES_MODE_BINAURAL}, INT_MIN, INT_MAX, DE,
     "headphones_mode"},
    {"annotations", "annotations by language", SUBELEM(annotations), TQ_OPT_TYPE_DICT, {.str = nullptr}, 0, 0, DE,
     nullptr},
    kEnd,
};
#undef SUBELEM

#define LAYOUT(x) (int)offsetof(TQIAMFSubmixLayout, x)
// layout_type accepts 2 to 3 and defaults to 2, so a record that was merely zero-filled would hold
// a value outside its own range. The defaults applied in alloc_record are what make a new layout
// valid.
const TQOption submix_layout_options[] = {
    {"layout_type", "layout type", LAYOUT(layout_type), TQ_OPT_TYPE_INT, {.i64 = 2}, 2, 3, DE, "layout_type"},
    {"loudspeakers", nullptr, 0, TQ_OPT_TYPE_CONST, {.i64 = TQ_IAMF_SUBMIX_LAYOUT_TYPE_LOUDSPEAKERS}, INT_MIN,
     INT_MAX, DE, "layout_type"},
    {"binaural", nullptr, 0, TQ_OPT_TYPE_CONST, {.i64 = TQ_IAMF_SUBMIX_LAYOUT_TYPE_BINAURAL}, INT_MIN, INT_MAX, DE,
     "layout_type"},
    {"sound_system", "loudspeaker layout", LAYOUT(sound_system), TQ_OPT_TYPE_CHLAYOUT, {.str = nullptr}, 0, 0, DE,
     nullptr},
    {"integrated_loudness", nullptr, LAYOUT(integrated_loudness), TQ_OPT_TYPE_RATIONAL, {.dbl = 0}, -128, 128, DE,
     nullptr},
    {"digital_peak", nullptr, LAYOUT(digital_peak), TQ_OPT_TYPE_RATIONAL, {.dbl = 0}, -128, 128, DE, nullptr},
    {"true_peak", nullptr, LAYOUT(true_peak), TQ_OPT_TYPE_RATIONAL, {.dbl = 0}, -128, 128, DE, nullptr},
    {"dialogue_anchored_loudness", nullptr, LAYOUT(dialogue_anchored_loudness), TQ_OPT_TYPE_RATIONAL, {.dbl = 0},
     -128, 128, DE, nullptr},
    {"album_anchored_loudness", nullptr, LAYOUT(album_anchored_loudness), TQ_OPT_TYPE_RATIONAL, {.dbl = 0}, -128,
     128, DE, nullptr},
    kEnd,
};
#undef LAYOUT

#define SUBMIX(x) (int)offsetof(TQIAMFSubmix, x)
const TQOption submix_options[] = {
    {"default_mix_gain", "default mix gain", SUBMIX(default_mix_gain), TQ_OPT_TYPE_RATIONAL, {.dbl = 0}, -128, 128,
     DE, nullptr},
    kEnd,
};
#undef SUBMIX

#define MIX(x) (int)offsetof(TQIAMFMixPresentation, x)
const TQOption mix_presentation_options[] = {
    {"annotations", "annotations by language", MIX(annotations), TQ_OPT_TYPE_DICT, {.str = nullptr}, 0, 0, DE,
     nullptr},
    kEnd,
};
#undef MIX

// One step of a child walk: a null prev asks for the first entry, otherwise the entry after prev
// is returned. An empty list, the last entry and a prev that is not in the list all give null.
template <typename T> void *child_in_list(T **list, unsigned n, void *prev)
{
    if (!prev)
        return n ? list[0] : nullptr;
    // Comparing i + 1 with n keeps list[i + 1] in range and avoids n - 1, which would wrap to
    // UINT_MAX for an empty list.
    for (unsigned i = 0; i + 1 < n; i++)
        if (list[i] == prev)
            return list[i + 1];
    return nullptr;
}

void *audio_element_child_next(void *obj, void *prev)
{
    auto *e = static_cast<TQIAMFAudioElement *>(obj);
    return child_in_list(e->layers, e->nb_layers, prev);
}

// Joins two lists into one walk. With two elements and one layout, the results are element 0,
// element 1, layout 0, then null.
void *submix_child_next(void *obj, void *prev)
{
    auto *s = static_cast<TQIAMFSubmix *>(obj);
    // Elements first, then layouts.
    bool in_layouts = false;
    // The caller passes only a pointer, so its list has to be found by searching. A null prev
    // skips the search and starts with the elements.
    for (unsigned i = 0; prev && i < s->nb_layouts; i++)
        in_layouts |= s->layouts[i] == prev;
    if (!in_layouts) {
        void *next = child_in_list(s->elements, s->nb_elements, prev);
        if (next)
            return next;
        // Reached after the last element, or at once when the submix has no elements; either way
        // the walk moves on to the layouts.
        return s->nb_layouts ? s->layouts[0] : nullptr;
    }
    return child_in_list(s->layouts, s->nb_layouts, prev);
}

void *mix_child_next(void *obj, void *prev)
{
    auto *m = static_cast<TQIAMFMixPresentation *>(obj);
    return child_in_list(m->submixes, m->nb_submixes, prev);
}

const TQClass layer_class = {"TQIAMFLayer", nullptr, layer_options, 0, 0, 0, TQ_CLASS_CATEGORY_NA,
                             nullptr, nullptr, nullptr};
// *iter serves as a "done" mark: it must start out null, and the first call stores a non-null
// address in it, so the second call returns null.
const TQClass *layer_child_class(void **iter)
{
    if (*iter)
        return nullptr;
    *iter = (void *)&layer_class;
    return &layer_class;
}
const TQClass audio_element_class = {"TQIAMFAudioElement", nullptr, audio_element_options, 0, 0, 0,
                                     TQ_CLASS_CATEGORY_NA, nullptr, audio_element_child_next, layer_child_class};
const TQClass submix_element_class = {"TQIAMFSubmixElement", nullptr, submix_element_options, 0, 0, 0,
                                      TQ_CLASS_CATEGORY_NA, nullptr, nullptr, nullptr};
const TQClass submix_layout_class = {"TQIAMFSubmixLayout", nullptr, submix_layout_options, 0, 0, 0,
                                     TQ_CLASS_CATEGORY_NA, nullptr, nullptr, nullptr};
// Lists the classes a submix can contain, in the order submix_child_next visits the records.
const TQClass *submix_child_class(void **iter)
{
    static const TQClass *const classes[] = {&submix_element_class, &submix_layout_class};
    // Here *iter carries an index rather than an address: null reads as 0 and gives the element
    // class, 1 gives the layout class, and 2 ends the list.
    uintptr_t i = reinterpret_cast<uintptr_t>(*iter);
    if (i >= 2)
        return nullptr;
    *iter = reinterpret_cast<void *>(i + 1);
    return classes[i];
}
const TQClass submix_class = {"TQIAMFSubmix", nullptr, submix_options, 0, 0, 0, TQ_CLASS_CATEGORY_NA,
                              nullptr, submix_child_next, submix_child_class};
const TQClass *mix_child_class(void **iter)
{
    if (*iter)
        return nullptr;
    *iter = (void *)&submix_class;
    return &submix_class;
}
const TQClass mix_presentation_class = {"TQIAMFMixPresentation", nullptr, mix_presentation_options, 0, 0, 0,
                                        TQ_CLASS_CATEGORY_NA, nullptr, mix_child_next, mix_child_class};

// Creates any of the record types; T must be the struct that the option offsets of cls were
// computed from.
template <typename T> T *alloc_record(const TQClass *cls)
{
    // List pointers and counts are not set anywhere else before first use, so they depend on this
    // zero fill.
    T *r = static_cast<T *>(tq_mallocz(sizeof(T)));
    if (r) {
        // The class must be in place first: tq_opt_set_defaults gets nothing but the record and
        // needs the class to find its options.
        r->tq_class = cls;
        tq_opt_set_defaults(r);
    }
    return r;
}

// Appends a new record to a parent's list; null (list untouched) on failure.
template <typename T> T *append_record(T ***list, unsigned *n, const TQClass *cls)
{
    // The count is capped at 65536 entries. The array grows by one slot before the record exists,
    // so a failure in alloc_record just leaves a spare slot that the unchanged count hides.
    if (*n >= 1u << 16 || tq_realloc_array(list, *n + 1, sizeof(T *)) < 0)
        return nullptr;
    T *r = alloc_record<T>(cls);
    if (!r)
        return nullptr;
    (*list)[(*n)++] = r;
    return r;
}

// Frees the option-held values and the record, but no child lists or side buffers; callers must
// release those beforehand.
template <typename T> void free_record(T **pr)
{
    if (!*pr)
        return;
    // Has to precede tq_freep, since it reads the class and the fields from the record.
    tq_opt_free(*pr);
    tq_freep(pr);
}

// Releases everything below the submix, then the submix. A null *ps is accepted.
void free_submix(TQIAMFSubmix **ps)
{
    TQIAMFSubmix *s = *ps;
    if (!s)
        return;
    for (unsigned i = 0; i < s->nb_elements; i++) {
        // This pointer lives inside the element, so it would be lost if the element were freed
        // first.
        tq_freep(&s->elements[i]->element_mix_config);
        free_record(&s->elements[i]);
    }
    tq_freep(&s->elements);
    for (unsigned i = 0; i < s->nb_layouts; i++)
        free_record(&s->layouts[i]);
    tq_freep(&s->layouts);
    tq_freep(&s->output_mix_config);
    free_record(ps);
}

} // namespace

const TQClass *tq_iamf_audio_element_get_class(void) { return &audio_element_class; }
const TQClass *tq_iamf_mix_presentation_get_class(void) { return &mix_presentation_class; }

TQIAMFAudioElement *tq_iamf_audio_element_alloc(void) { return alloc_record<TQIAMFAudioElement>(&audio_element_class); }

// Does nothing for a null pelem or a null *pelem. Layers are freed one by one before the array
// that points to them.
void tq_iamf_audio_element_free(TQIAMFAudioElement **pelem)
{
    TQIAMFAudioElement *e = pelem ? *pelem : nullptr;
    if (!e)
        return;
    for (unsigned i = 0; i < e->nb_layers; i++)
        free_record(&e->layers[i]);
    tq_freep(&e->layers);
    // The element owns both parameter blocks, so whoever attaches one gives up ownership and must
    // not free it again.
    tq_freep(&e->demixing_info);
    tq_freep(&e->recon_gain_info);
    free_record(pelem);
}

// The returned layer stays owned by elem and must not be freed separately. Later additions may
// move the layers array, but layers are separate allocations, so earlier layer pointers remain
// valid.
TQIAMFLayer *tq_iamf_audio_element_add_layer(TQIAMFAudioElement *elem)
{
    return elem ? append_record(&elem->layers, &elem->nb_layers, &layer_class) : nullptr;
}

TQIAMFMixPresentation *tq_iamf_mix_presentation_alloc(void)
{
    return alloc_record<TQIAMFMixPresentation>(&mix_presentation_class);
}

void tq_iamf_mix_presentation_free(TQIAMFMixPresentation **pmix)
{
    TQIAMFMixPresentation *m = pmix ? *pmix : nullptr;
    if (!m)
        return;
    // Each submix has lists of its own, so free_submix is needed here where a plain free_record
    // would leak them.
    for (unsigned i = 0; i < m->nb_submixes; i++)
        free_submix(&m->submixes[i]);
    tq_freep(&m->submixes);
    free_record(pmix);
}

TQIAMFSubmix *tq_iamf_mix_presentation_add_submix(TQIAMFMixPresentation *mix)
{
    return mix ? append_record(&mix->submixes, &mix->nb_submixes, &submix_class) : nullptr;
}

// Elements and layouts may be added in any mix, as each kind has its own list and count; null
// comes back for a null submix or a failed append.
TQIAMFSubmixElement *tq_iamf_submix_add_element(TQIAMFSubmix *submix)
{
    return submix ? append_record(&submix->elements, &submix->nb_elements, &submix_element_class) : nullptr;
}

TQIAMFSubmixLayout *tq_iamf_submix_add_layout(TQIAMFSubmix *submix)
{
    return submix ? append_record(&submix->layouts, &submix->nb_layouts, &submix_layout_class) : nullptr;
}
