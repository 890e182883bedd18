// -sources and -sinks: the inputs and outputs that each device reports.
#include <cstdio>
#include <cstring>

#include "opt_common/opt_common.h"
#include "opt_common/opt_common_info.h"

#include "tqdevice/tqdevice.h"
#include "tqformat/tqformat.h"
#include "tqutil/dict.h"
#include "tqutil/media_names.h"
#include "tqutil/mem.h"
#include "tqutil/tqstring.h"

namespace {

// The listing code reaches the device library only through this set of function pointers, so
// another set can take its place. The values are positional and must follow the member order of
// DeviceListOps.
const DeviceListOps library_device_ops = {
    tq_input_audio_device_next, tq_input_video_device_next,  tq_output_audio_device_next,
    tq_output_video_device_next, tqdevice_list_input_sources, tqdevice_list_output_sinks,
    tqdevice_free_list_devices,
};
// Never null, because the setter falls back to the library set. Single members may be null: a
// missing iterator skips that group, a missing query prints as an error, and a missing free_list
// is not called.
const DeviceListOps *device_ops = &library_device_ops;

// The filter-graph input device describes graphs, not capture hardware.
constexpr const char *excluded_source = "ltqfi";

// A format without a class is taken as no device. Video, audio and general device categories all
// count, but only those of the requested direction.
bool category_in(const TQClass *cls, bool input)
{
    if (!cls)
        return false;
    int c = cls->category;
    if (input)
        return c == TQ_CLASS_CATEGORY_DEVICE_VIDEO_INPUT || c == TQ_CLASS_CATEGORY_DEVICE_AUDIO_INPUT ||
               c == TQ_CLASS_CATEGORY_DEVICE_INPUT;
    return c == TQ_CLASS_CATEGORY_DEVICE_VIDEO_OUTPUT || c == TQ_CLASS_CATEGORY_DEVICE_AUDIO_OUTPUT ||
           c == TQ_CLASS_CATEGORY_DEVICE_OUTPUT;
}

void print_device_entries(const TQDeviceInfoList *list)
{
    // The star marks the entry whose index equals default_device: with two entries and
    // default_device 1 the second gets it, and with -1 none does. Missing names and descriptions
    // print as empty text, and an entry without media types shows "none".
    for (int i = 0; i < list->nb_devices; i++) {
        const TQDeviceInfo *d = list->devices[i];
        std::printf("%c %s [%s] (", list->default_device == i ? '*' : ' ', d->device_name ? d->device_name : "",
                    d->device_description ? d->device_description : "");
        for (int j = 0; j < d->nb_media_types; j++) {
            const char *type = tq_get_media_type_string(d->media_types[j]);
            std::printf("%s%s", j ? ", " : "", type ? type : "unknown");
        }
        if (d->nb_media_types <= 0)
            std::printf("none");
        std::printf(")\n");
    }
}

// One body serves input and output formats, whose types differ but whose fields used here have the
// same names. A failed query is printed and not returned, so the walk goes on to the next device.
template <typename Format, typename Query>
void print_device_list(const Format *fmt, bool input, Query query, TQDictionary *opts)
{
    if (!category_in(fmt->priv_class, input))
        return;
    const char *what = input ? "sources" : "sinks";
    std::printf("Auto-detected %s for %s:\n", what, fmt->name);
    TQDeviceInfoList *list = nullptr;
    // A missing query is turned into the "not implemented" error, so it takes the same path as a
    // query that failed. Success with no list leaves just the heading.
    int ret = query ? query(fmt, nullptr, opts, &list) : TQERROR(ENOSYS);
    if (ret < 0) {
        char err[TQ_ERROR_MAX_STRING_SIZE];
        tq_strerror(ret, err, sizeof(err));
        std::printf("Cannot list %s: %s\n", what, err);
    } else if (list) {
        print_device_entries(list);
    }
    // Runs after failure as well, because a query may have set the list before it reported an
    // error.
    if (list && device_ops->free_list)
        device_ops->free_list(&list);
}

template <typename Format, typename Next, typename Query>
void walk_devices(Next next, const char *dev, bool input, Query query, TQDictionary *opts,
                  const char *skip = nullptr)
{
    if (!next)
        return;
    // Passing null starts the iteration, and each format found is passed back to get the next one.
    for (const Format *fmt = next(nullptr); fmt; fmt = next(fmt)) {
        // Tested before the name, so in a walk given a skip name that format stays out even when
        // the user asks for it. A null dev lets all the others through.
        if (skip && !std::strcmp(fmt->name, skip))
            continue;
        if (dev && !tq_match_name(dev, fmt->name))
            continue;
        print_device_list(fmt, input, query, opts);
    }
}

// "NAME,key=value:key=value": the device name and its options; no argument takes every device.
int split_device_argument(const char *arg, char **dev, TQDictionary **opts)
{
    // A missing argument is no error: the hint is printed, dev stays null and the listing covers
    // every device.
    if (!arg) {
        std::printf("\nDevice name is not provided.\n"
                    "You can pass devicename[,opt1=val1[,opt2=val2...]] as an argument.\n\n");
        return 0;
    }
    *dev = tq_strdup(arg);
    if (!*dev)
        return TQERROR(ENOMEM);
    // Cuts the copy at the first comma: "hw,rate=48000:channels=2" gives the name "hw" and the
    // options "rate=48000:channels=2". A comma with nothing after it gives no options.
    char *opts_text = std::strchr(*dev, ',');
    if (opts_text) {
        *opts_text++ = 0;
        if (*opts_text) {
            int ret = tq_dict_parse_string(opts, opts_text, "=", ":", 0);
            // The name copy and any options parsed so far stay with the caller, which frees them
            // on this path too.
            if (ret < 0)
                return ret;
        }
    }
    return 0;
}

// The result is that of splitting the argument alone; once that succeeds, the walks do not change
// it. Audio devices are listed before video devices, and the same options go to each query.
int show_sources_or_sinks(const char *arg, bool input)
{
    char *dev = nullptr;
    TQDictionary *opts = nullptr;
    int ret = split_device_argument(arg, &dev, &opts);
    if (ret >= 0) {
        if (input) {
            walk_devices<TQInputFormat>(device_ops->input_audio_next, dev, true, device_ops->list_input_sources, opts,
                                        excluded_source);
            walk_devices<TQInputFormat>(device_ops->input_video_next, dev, true, device_ops->list_input_sources, opts);
        } else {
            walk_devices<TQOutputFormat>(device_ops->output_audio_next, dev, false, device_ops->list_output_sinks,
                                         opts);
            walk_devices<TQOutputFormat>(device_ops->output_video_next, dev, false, device_ops->list_output_sinks,
                                         opts);
        }
    }
    // Reached on success and failure alike; both pointers start as null, so an early error leaves
    // nothing undefined to free.
    tq_dict_free(&opts);
    tq_free(dev);
    return ret;
}

// The listings run at warning level; the level comes back on every path.
int with_warning_level(const char *arg, bool input)
{
    int saved = tq_log_get_level();
    tq_log_set_level(LOG_LEVEL_WARNING);
    int ret = show_sources_or_sinks(arg, input);
    // The lists are written with printf, so the raised log level does not hide them. The flush
    // pushes them out before control returns to the option parser.
    std::fflush(stdout);
    tq_log_set_level(saved);
    return ret;
}

} // namespace

// Returns the previous set so that it can be restored; null selects the library set. The pointer
// is stored, not the contents, so the set must outlive its use.
const DeviceListOps *set_device_list_ops(const DeviceListOps *ops)
{
    const DeviceListOps *old = device_ops;
    device_ops = ops ? ops : &library_device_ops;
    return old;
}

int list_device_sources(void *, const char *, const char *arg) { return with_warning_level(arg, true); }
int list_device_sinks(void *, const char *, const char *arg) { return with_warning_level(arg, false); }
