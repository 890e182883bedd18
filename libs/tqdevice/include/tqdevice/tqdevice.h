// Devices: capture and playback formats registered with the container library, their
// listing, and the lists of sources and sinks a device can report.
#pragma once

#include "tqformat/tqformat.h"
#include "tqutil/dict.h"

// Registers every device with the container library (once; later calls do nothing).
void tqdevice_register_all(void);

// Device iteration: d null gives the first device, the last gives null. Devices of the
// general input category (such as "ltqfi") appear in both the audio and the video lists.
const TQInputFormat *tq_input_audio_device_next(const TQInputFormat *d);
const TQInputFormat *tq_input_video_device_next(const TQInputFormat *d);
const TQOutputFormat *tq_output_audio_device_next(const TQOutputFormat *d);
const TQOutputFormat *tq_output_video_device_next(const TQOutputFormat *d);

struct TQDeviceInfo {
    char *device_name;         // what to pass as the input or output name
    char *device_description;  // for people
    TQMediaType *media_types;
    int nb_media_types;
};

struct TQDeviceInfoList {
    TQDeviceInfo **devices;
    int nb_devices;
    int default_device;  // index, or -1
};

// The sources (or sinks) a device can open; *device_list is the caller's (free it with
// tqdevice_free_list_devices). ENOSYS for devices that cannot list, EINVAL for bad arguments.
int tqdevice_list_input_sources(const TQInputFormat *device, const char *device_name,
                                TQDictionary *device_options, TQDeviceInfoList **device_list);
int tqdevice_list_output_sinks(const TQOutputFormat *device, const char *device_name,
                               TQDictionary *device_options, TQDeviceInfoList **device_list);
void tqdevice_free_list_devices(TQDeviceInfoList **device_list);

#define TQDEVICE_VERSION_MAJOR 1
#define TQDEVICE_VERSION_MINOR 0
#define TQDEVICE_VERSION_MICRO 0
unsigned tqdevice_version(void);
const char *tqdevice_configuration(void);
