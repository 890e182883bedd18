// The process-wide registry of hardware devices: filled from -init_hw_device while the
// command line is parsed and by decoders that need a device of a type nobody named;
// encoders and filter graphs look devices up. Entries live until hwdev_release_all.
#pragma once

#include "tqutil/hwcontext.h"

struct TQBufferRef;

struct HwDeviceEntry {
    char *name;               // owned; unique in the registry
    TQHWDeviceType type;
    TQBufferRef *device_ref;  // owned reference to the TQHWDeviceContext
};

// The entry of `type` when exactly one registered device has it, else null.
HwDeviceEntry *hwdev_find_by_type(TQHWDeviceType type);
// The first entry named `name` (case-sensitive), or null.
HwDeviceEntry *hwdev_find_by_name(const char *name);
// Parses "type[=name][:device[,key=value...]]", "type[=name],key=value..." or
// "type[=name]@source", creates the device and registers it; *dev (when not null) gets
// the entry. 0, EINVAL for a bad text (logged with the reason), or the creation error.
int hwdev_create_from_spec(const char *spec, HwDeviceEntry **dev);
// A name of the form "<type name><n>" that no registered device has (tq_free it); null
// when n up to 999 are all taken or memory runs out.
char *hwdev_unique_name(TQHWDeviceType type);
// Creates a device of `type` from `device` (may be null) with a generated name and
// registers it; *dev (when not null) gets the entry. 0 or an error.
int hwdev_create_for_type(TQHWDeviceType type, const char *device, HwDeviceEntry **dev);
// The device filters use: the -filter_hw_device choice, else the most recently registered
// device (with a warning when there are several), else null. The reference is borrowed.
TQBufferRef *hwdev_pick_for_filters(void);
// Number of registered devices.
int hwdev_count(void);
// Frees every entry and the registry; the -filter_hw_device choice is cleared too, as it
// pointed into it.
void hwdev_release_all(void);
