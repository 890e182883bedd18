// The table of filter kinds, plus kinds registered at run time.
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "convert_filters.h"
#include "internal.h"

// Hands out filter kinds by position, first those in this fixed table and then those added at run
// time. The lookup by name and the duplicate check on registering both walk that one sequence
// through tq_filter_iterate. Entries are plain pointers, so a registered filter has to outlive its
// use here.
static const TQFilter *const filter_list[] = {
    &tq_vf_buffer, &tq_asrc_abuffer, &tq_vsink_buffersink, &tq_asink_abuffersink,
    &tq_vf_null, &tq_af_anull, &tq_vf_copy, &tq_vf_format, &tq_af_aformat,
    &tq_vf_trim, &tq_af_atrim, &tq_vf_setpts, &tq_af_asetpts, &tq_vf_settb, &tq_af_asettb,
    &tq_vf_fps, &tq_vf_split, &tq_af_asplit, &tq_af_apad, &tq_avf_concat,
    &tq_vf_select, &tq_af_aselect, &tq_vf_showinfo, &tq_af_volume, &tq_af_amix,
    &tq_vsrc_color, &tq_vsrc_testsrc, &tq_vsrc_nullsrc, &tq_asrc_sine, &tq_asrc_anullsrc,
    &tq_vf_scale, &tq_af_aresample, &tq_vf_crop, &tq_vf_pad, &tq_vf_hflip, &tq_vf_vflip,
    &tq_vf_transpose, &tq_vf_rotate, &tq_vf_overlay, &tq_vf_xstack, &tq_vf_hstack, &tq_vf_vstack,
    &tq_vf_drawbox, &tq_vf_drawtext,
};
static constexpr size_t nb_builtin = sizeof(filter_list) / sizeof(filter_list[0]);

static std::mutex extra_lock;
static std::vector<const TQFilter *> &extra_filters()
{
    static std::vector<const TQFilter *> v;
    return v;
}

const TQFilter *tq_filter_iterate(void **opaque)
{
    // The cursor is an index stored in the pointer itself, so a null cursor means the start. With
    // 44 built-in entries, index 44 is the first registered filter. At the end the cursor stays
    // put.
    uintptr_t i = reinterpret_cast<uintptr_t>(*opaque);
    if (i < nb_builtin) {
        *opaque = reinterpret_cast<void *>(i + 1);
        return filter_list[i];
    }
    std::lock_guard<std::mutex> g(extra_lock);
    if (i - nb_builtin < extra_filters().size()) {
        *opaque = reinterpret_cast<void *>(i + 1);
        return extra_filters()[i - nb_builtin];
    }
    return nullptr;
}

const TQFilter *tqfilter_get_by_name(const char *name)
{
    if (!name)
        return nullptr;
    void *it = nullptr;
    const TQFilter *f;
    while ((f = tq_filter_iterate(&it)))
        if (!strcmp(f->name, name))
            return f;
    return nullptr;
}

int tqfilter_register(const TQFilter *filter)
{
    if (!filter || !filter->name)
        return TQERROR(EINVAL);
    // The lookup takes extra_lock through the iterator, and std::mutex is not recursive, so it has
    // to run before the guard below is taken.
    if (tqfilter_get_by_name(filter->name))
        return TQERROR(EEXIST);
    std::lock_guard<std::mutex> g(extra_lock);
    extra_filters().push_back(filter);
    return 0;
}
