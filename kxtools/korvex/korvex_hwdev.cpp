// The hardware device registry. One lock guards the array: the main thread fills it while
// parsing, but a loopback decoder may create a device on its own thread while encoders
// look devices up on theirs. Creation runs under the lock too, so that a generated name
// cannot be handed out twice.
#include "korvex/korvex_hwdev.h"

#include <cstring>
#include <mutex>
#include <string_view>

#include "korvex/korvex_opt.h"

#include "tqutil/buffer.h"
#include "tqutil/dict.h"
#include "tqutil/error.h"
#include "tqutil/log.h"
#include "tqutil/mem.h"

namespace {

// Keeps the hardware devices in one growing array and creates new ones from a text or a type. The
// hwdev functions take the lock, and the helpers ending in _locked, like parse_spec_tail, expect
// it to be held; the mutex is not recursive, so a helper must not call back into a function that
// locks. Creation settles a free name, makes the device, then hands both to append_locked, which
// owns them from there on. Entries leave the array only in hwdev_release_all, which invalidates
// the pointers given out.
std::mutex registry_lock;
// Holds pointers rather than the entries themselves, so growing the array moves no entry and
// pointers from earlier lookups stay valid. The order is that of registration, which
// hwdev_pick_for_filters relies on.
HwDeviceEntry **hw_devices;
int nb_hw_devices;

constexpr int MAX_NAME_SUFFIX = 1000;

// Returns err unchanged, so that a failing path can log and return in one statement.
int creation_failed(int err)
{
    tq_log(nullptr, LOG_LEVEL_ERROR, "Device creation failed: %d.\n", err);
    return err;
}

HwDeviceEntry *find_by_name_locked(std::string_view name)
{
    for (int i = 0; i < nb_hw_devices; i++)
        if (name == hw_devices[i]->name)
            return hw_devices[i];
    return nullptr;
}

// Gives the lowest free number: with "abc0" and "abc2" registered the result is "abc1". The name
// is not reserved, so the caller must keep the lock until append_locked has stored it.
char *unique_name_locked(TQHWDeviceType type)
{
    const char *type_name = tq_hwdevice_get_type_name(type);
    if (!type_name)
        return nullptr;
    for (int n = 0; n < MAX_NAME_SUFFIX; n++) {
        char *name = tq_asprintf("%s%d", type_name, n);
        if (!name)
            return nullptr;
        if (!find_by_name_locked(name))
            return name;
        tq_free(name);
    }
    return nullptr;
}

// Takes over *name and *ref. A registry that cannot grow stays as it was: only the new
// device is dropped.
int append_locked(TQHWDeviceType type, char **name, TQBufferRef **ref, HwDeviceEntry **dev)
{
    HwDeviceEntry *entry = (HwDeviceEntry *)tq_mallocz(sizeof(*entry));
    if (!entry || tq_realloc_array(&hw_devices, nb_hw_devices + 1, sizeof(*hw_devices)) < 0) {
        tq_free(entry);
        // Name and reference are released here on failure too, so callers must not free them after
        // the call.
        tq_freep(name);
        tq_buffer_unref(ref);
        return creation_failed(TQERROR(ENOMEM));
    }
    entry->type = type;
    entry->name = *name;
    entry->device_ref = *ref;
    *name = nullptr;
    *ref = nullptr;
    // The count grows only once the entry is complete and its slot exists.
    hw_devices[nb_hw_devices++] = entry;
    if (dev)
        *dev = entry;
    return 0;
}

// What follows the type (and name) in an -init_hw_device argument.
struct SpecTail {
    char *device = nullptr;           // owned; null: none
    TQDictionary *options = nullptr;  // owned
    const char *source = nullptr;     // points into that argument
    // Runs on each way out of create_from_spec_locked, so its error paths free only the name. The
    // device text and options stay alive through the creation call.
    ~SpecTail()
    {
        tq_free(device);
        tq_dict_free(&options);
    }
};

// 0; EINVAL with *reason set; or ENOMEM.
int parse_spec_tail(const char *p, SpecTail *tail, const char **reason)
{
    const char *options = nullptr;
    switch (*p) {
    case '\0':
        return 0;
    case ',':
        options = p + 1;
        break;
    case ':': {
        const char *device = p + 1;
        // The device ends at the first comma: ":dev1,k=v" gives device "dev1" and options "k=v".
        // In ":,k=v" the length is 0 and device stays null.
        const char *comma = strchr(device, ',');
        size_t len = comma ? (size_t)(comma - device) : strlen(device);
        if (len > 0 && !(tail->device = tq_strndup(device, len)))
            return TQERROR(ENOMEM);
        if (!comma)
            return 0;
        options = comma + 1;
        break;
    }
    // Everything after the "@" is the source name, so no options can follow. The source has to be
    // registered already.
    case '@':
        tail->source = p + 1;
        if (find_by_name_locked(tail->source))
            return 0;
        *reason = "invalid source device name";
        return TQERROR(EINVAL);
    default:
        *reason = "parse error";
        return TQERROR(EINVAL);
    }
    if (tq_dict_parse_string(&tail->options, options, "=", ",", 0) < 0) {
        *reason = "failed to parse options";
        return TQERROR(EINVAL);
    }
    return 0;
}

int create_from_spec_locked(const char *spec, HwDeviceEntry **dev)
{
    // These are declared ahead of the first goto, because C++ does not allow a jump past an
    // initialised variable into its scope.
    const char *reason = nullptr;
    char *name = nullptr;
    SpecTail tail;
    TQBufferRef *ref = nullptr;
    int ret = 0;

    // For "abc=hw:dev1,k=v" the type is the first 3 characters, the name "hw" has length 2, and p
    // moves from 3 to 3 + 1 + 2 = 6, the colon where parse_spec_tail goes on.
    size_t type_len = strcspn(spec, ":=@");
    char *type_name = tq_strndup(spec, type_len);
    TQHWDeviceType type = type_name ? tq_hwdevice_find_type_by_name(type_name) : TQ_HWDEVICE_TYPE_NONE;
    tq_free(type_name);
    const char *p = spec + type_len;
    if (type == TQ_HWDEVICE_TYPE_NONE) {
        reason = "unknown device type";
        goto invalid;
    }

    if (*p == '=') {
        size_t name_len = strcspn(p + 1, ":@,");
        if (!(name = tq_strndup(p + 1, name_len)))
            goto no_memory;
        // A taken name is refused rather than replaced, as other code may hold the older entry.
        if (find_by_name_locked(name)) {
            reason = "named device already exists";
            goto invalid;
        }
        p += 1 + name_len;
    } else if (!(name = unique_name_locked(type))) {
        goto no_memory;
    }

    ret = parse_spec_tail(p, &tail, &reason);
    if (ret == TQERROR(ENOMEM))
        goto no_memory;
    if (ret < 0)
        goto invalid;

    // The source is looked up a second time without a null check: parse_spec_tail found it, and
    // the lock has been held since.
    ret = tail.source ? tq_hwdevice_ctx_create_derived(&ref, type, find_by_name_locked(tail.source)->device_ref, 0)
                      : tq_hwdevice_ctx_create(&ref, type, tail.device, tail.options, 0);
    if (ret < 0) {
        tq_free(name);
        return creation_failed(ret);
    }
    return append_locked(type, &name, &ref, dev);

invalid:
    tq_log(nullptr, LOG_LEVEL_ERROR, "Invalid device specification \"%s\": %s\n", spec, reason);
    tq_free(name);
    return TQERROR(EINVAL);
no_memory:
    tq_free(name);
    return creation_failed(TQERROR(ENOMEM));
}

}  // namespace

HwDeviceEntry *hwdev_find_by_type(TQHWDeviceType type)
{
    std::lock_guard<std::mutex> guard(registry_lock);
    HwDeviceEntry *found = nullptr;
    for (int i = 0; i < nb_hw_devices; i++) {
        if (hw_devices[i]->type != type)
            continue;
        // Two devices of one type leave the choice to the user: answer none.
        if (found)
            return nullptr;
        // The scan goes on after a match, since a second one turns the answer into null.
        found = hw_devices[i];
    }
    return found;
}

HwDeviceEntry *hwdev_find_by_name(const char *name)
{
    std::lock_guard<std::mutex> guard(registry_lock);
    // The null check has to come first, as a string_view cannot be built from a null pointer.
    return name ? find_by_name_locked(name) : nullptr;
}

char *hwdev_unique_name(TQHWDeviceType type)
{
    std::lock_guard<std::mutex> guard(registry_lock);
    // The lock is dropped on return, so another thread may take the name before the caller uses
    // it. The creating functions therefore call unique_name_locked under their own lock.
    return unique_name_locked(type);
}

int hwdev_create_from_spec(const char *spec, HwDeviceEntry **dev)
{
    if (!spec)
        return TQERROR(EINVAL);
    std::lock_guard<std::mutex> guard(registry_lock);
    return create_from_spec_locked(spec, dev);
}

// The lock covers naming, creation and registration together, so other registry calls wait while
// the device is being opened.
int hwdev_create_for_type(TQHWDeviceType type, const char *device, HwDeviceEntry **dev)
{
    std::lock_guard<std::mutex> guard(registry_lock);
    char *name = unique_name_locked(type);
    if (!name)
        return TQERROR(ENOMEM);
    TQBufferRef *ref = nullptr;
    int ret = tq_hwdevice_ctx_create(&ref, type, device, nullptr, 0);
    if (ret < 0) {
        tq_free(name);
        return creation_failed(ret);
    }
    return append_locked(type, &name, &ref, dev);
}

TQBufferRef *hwdev_pick_for_filters(void)
{
    // An explicit choice wins without a look at the array and without the warning.
    if (transcode_settings.filter_hw_device)
        return transcode_settings.filter_hw_device->device_ref;
    std::lock_guard<std::mutex> guard(registry_lock);
    if (nb_hw_devices == 0)
        return nullptr;
    const HwDeviceEntry *dev = hw_devices[nb_hw_devices - 1];
    if (nb_hw_devices > 1)
        tq_log(nullptr, LOG_LEVEL_WARNING,
               "There are %d hardware devices. device %s of type %s is picked for filters by default. Set hardware "
               "device explicitly with the filter_hw_device option if device %s is not usable for filters.\n",
               nb_hw_devices, dev->name, tq_hwdevice_get_type_name(dev->type), dev->name);
    // Only the registry's own reference is behind this pointer; a caller that needs the device
    // past hwdev_release_all must take one of its own.
    return dev->device_ref;
}

int hwdev_count(void)
{
    std::lock_guard<std::mutex> guard(registry_lock);
    return nb_hw_devices;
}

void hwdev_release_all(void)
{
    std::lock_guard<std::mutex> guard(registry_lock);
    for (int i = 0; i < nb_hw_devices; i++) {
        tq_free(hw_devices[i]->name);
        // Gives up only the registry's reference; the device itself lasts while others hold one.
        tq_buffer_unref(&hw_devices[i]->device_ref);
        tq_freep(&hw_devices[i]);
    }
    tq_freep(&hw_devices);
    // With the array null and the count 0 the registry is empty again, so a second call finds
    // nothing to free.
    nb_hw_devices = 0;
    transcode_settings.filter_hw_device = nullptr;
}
