// The device table: one row per device.
#pragma once

#include "tqdevice/tqdevice.h"

struct TQDeviceEntry {
    const TQInputFormat *input;
    const TQOutputFormat *output;
    // Fills *list for a device that can list what it opens; null when it cannot.
    int (*list)(const char *device_name, TQDictionary *options, TQDeviceInfoList *list);
};

extern const TQInputFormat tq_ltqfi_demuxer;
