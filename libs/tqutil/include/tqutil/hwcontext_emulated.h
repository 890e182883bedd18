// Test-only emulated hardware backend: devices record how they were made, frames live in
// system memory but carry the type's hardware pixel format, and transfers copy. Not for
// programs: it exists so tests can drive every hardware decision on a machine without
// accelerators.
#pragma once

#include "tqutil/hwcontext.h"

// What an emulated device recorded at creation.
struct TQHWEmulatedDevice {
    char *device;              // the device text given, or null
    TQDictionary *options;     // a copy of the options given
    TQHWDeviceType derived_from;  // NONE unless made by derivation
    int creation_flags;
};

// Installs the emulated backend for the type named `type_name`. 0 or EINVAL.
int tq_hwdevice_install_emulated_backend(const char *type_name);
// Removes every backend installed so far.
void tq_hwdevice_remove_all_backends(void);
// The record of an emulated device, or null for other devices.
const TQHWEmulatedDevice *tq_hwdevice_emulated_info(const TQHWDeviceContext *ctx);
