// Registration, iteration and listing of the devices.
#include <cerrno>
#include <mutex>

#include "devices.h"
#include "tqutil/error.h"
#include "tqutil/log.h"
#include "tqutil/mem.h"
#include "tqutil/version.h"

// Publishes the devices of one static table to the container library and answers queries about
// them. Registration walks the rows once; iteration and listing read the same table and do not
// depend on registration having run. Iteration filters rows by the category of the format's class,
// while listing finds the row by pointer identity and calls its list hook. A list that a hook
// fills is released here too, so its arrays and strings must come from the tqutil allocator.
static const TQDeviceEntry device_table[] = {
    {&tq_ltqfi_demuxer, nullptr, nullptr},
};
static constexpr int nb_devices = sizeof(device_table) / sizeof(device_table[0]);

void tqdevice_register_all(void)
{
    // Concurrent first callers wait until the one running the loop has finished. A device that
    // fails to register is only logged; the rest still follow, and later calls do not retry it.
    static std::once_flag once;
    std::call_once(once, [] {
        for (const TQDeviceEntry &e : device_table) {
            if (e.input && tqformat_register_input_format(e.input) < 0)
                tq_log(nullptr, LOG_LEVEL_WARNING, "Device %s could not be registered\n", e.input->name);
            if (e.output && tqformat_register_output_format(e.output) < 0)
                tq_log(nullptr, LOG_LEVEL_WARNING, "Device %s could not be registered\n", e.output->name);
        }
    });
}

// A format without a class matches nothing, so iteration skips it.
static int category_matches(const TQClass *cls, TQClassCategory specific, TQClassCategory general)
{
    return cls && (cls->category == specific || cls->category == general);
}

// The member pointer picks the input or output column, so one search serves all four public
// iterators.
template <typename Format>
static const Format *device_next(const Format *prev, const Format *TQDeviceEntry::*field, TQClassCategory specific,
                                 TQClassCategory general)
{
    int i = 0;
    if (prev)
        while (i < nb_devices && device_table[i].*field != prev)
            i++;
    // A prev that is not in the table leaves i at nb_devices, so this loop does not run and the
    // result is null. With one row, null gives row 0, and passing that row's format back starts at
    // 1 and ends the iteration.
    for (i = prev ? i + 1 : 0; i < nb_devices; i++) {
        const Format *f = device_table[i].*field;
        if (f && category_matches(f->priv_class, specific, general))
            return f;
    }
    return nullptr;
}

const TQInputFormat *tq_input_audio_device_next(const TQInputFormat *d)
{
    return device_next(d, &TQDeviceEntry::input, TQ_CLASS_CATEGORY_DEVICE_AUDIO_INPUT, TQ_CLASS_CATEGORY_DEVICE_INPUT);
}

const TQInputFormat *tq_input_video_device_next(const TQInputFormat *d)
{
    return device_next(d, &TQDeviceEntry::input, TQ_CLASS_CATEGORY_DEVICE_VIDEO_INPUT, TQ_CLASS_CATEGORY_DEVICE_INPUT);
}

const TQOutputFormat *tq_output_audio_device_next(const TQOutputFormat *d)
{
    return device_next(d, &TQDeviceEntry::output, TQ_CLASS_CATEGORY_DEVICE_AUDIO_OUTPUT,
                       TQ_CLASS_CATEGORY_DEVICE_OUTPUT);
}

const TQOutputFormat *tq_output_video_device_next(const TQOutputFormat *d)
{
    return device_next(d, &TQDeviceEntry::output, TQ_CLASS_CATEGORY_DEVICE_VIDEO_OUTPUT,
                       TQ_CLASS_CATEGORY_DEVICE_OUTPUT);
}

// Returns the number of devices found, which may be 0, or a negative error. The caller's pointer
// is cleared before the other checks, so it stays null on every later failure.
static int list_devices(const TQDeviceEntry *e, const char *device_name, TQDictionary *options,
                        TQDeviceInfoList **device_list)
{
    if (!device_list)
        return TQERROR(EINVAL);
    *device_list = nullptr;
    if (!e)
        return TQERROR(EINVAL);
    if (!e->list)
        return TQERROR(ENOSYS);
    auto *list = static_cast<TQDeviceInfoList *>(tq_mallocz(sizeof(TQDeviceInfoList)));
    if (!list)
        return TQERROR(ENOMEM);
    // Zeroed memory would name device 0 as the default, so "none" is set before the hook runs.
    list->default_device = -1;
    int ret = e->list(device_name, options, list);
    if (ret < 0) {
        // The hook may have failed halfway; whatever it already stored in the list is released
        // here.
        tqdevice_free_list_devices(&list);
        return ret;
    }
    *device_list = list;
    return list->nb_devices;
}

int tqdevice_list_input_sources(const TQInputFormat *device, const char *device_name, TQDictionary *device_options,
                                TQDeviceInfoList **device_list)
{
    // A null or unknown device leaves e null, which list_devices turns into EINVAL.
    const TQDeviceEntry *e = nullptr;
    for (int i = 0; device && i < nb_devices && !e; i++)
        if (device_table[i].input == device)
            e = &device_table[i];
    return list_devices(e, device_name, device_options, device_list);
}

int tqdevice_list_output_sinks(const TQOutputFormat *device, const char *device_name, TQDictionary *device_options,
                               TQDeviceInfoList **device_list)
{
    const TQDeviceEntry *e = nullptr;
    for (int i = 0; device && i < nb_devices && !e; i++)
        if (device_table[i].output == device)
            e = &device_table[i];
    return list_devices(e, device_name, device_options, device_list);
}

void tqdevice_free_list_devices(TQDeviceInfoList **device_list)
{
    if (!device_list || !*device_list)
        return;
    TQDeviceInfoList *l = *device_list;
    for (int i = 0; i < l->nb_devices; i++) {
        TQDeviceInfo *d = l->devices[i];
        // Null slots are tolerated, so a partly filled list can be freed.
        if (!d)
            continue;
        tq_free(d->device_name);
        tq_free(d->device_description);
        tq_free(d->media_types);
        tq_free(d);
    }
    tq_free(l->devices);
    tq_freep(device_list);
}

unsigned tqdevice_version(void) { return TQ_VERSION_INT(TQDEVICE_VERSION_MAJOR, TQDEVICE_VERSION_MINOR, TQDEVICE_VERSION_MICRO); }
const char *tqdevice_configuration(void) { return tqutil_configuration(); }
