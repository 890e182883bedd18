// Placeholders for the informational and logging handlers of the common rows, whose real
// versions (banner, help, listings, log level, report) are being written separately and
// replace this file. Each one refuses clearly instead of pretending to work.
#include "opt_common.h"

static int handler_not_available(const char *opt)
{
    tq_log(nullptr, LOG_LEVEL_ERROR, "Option '%s' is not available in this build.\n", opt);
    return TQERROR(ENOSYS);
}

#define NOT_AVAILABLE(fn) \
    int fn(void *, const char *opt, const char *) { return handler_not_available(opt); }

NOT_AVAILABLE(print_license)
NOT_AVAILABLE(print_help_topic)
NOT_AVAILABLE(print_version)
NOT_AVAILABLE(print_build_configuration)
NOT_AVAILABLE(list_formats)
NOT_AVAILABLE(list_muxers)
NOT_AVAILABLE(list_demuxers)
NOT_AVAILABLE(list_devices)
NOT_AVAILABLE(list_codecs)
NOT_AVAILABLE(list_decoders)
NOT_AVAILABLE(list_encoders)
NOT_AVAILABLE(list_bitstream_filters)
NOT_AVAILABLE(list_protocols)
NOT_AVAILABLE(list_filters)
NOT_AVAILABLE(list_pixel_formats)
NOT_AVAILABLE(list_channel_layouts)
NOT_AVAILABLE(list_sample_formats)
NOT_AVAILABLE(list_dispositions)
NOT_AVAILABLE(list_colors)
NOT_AVAILABLE(set_log_level)
NOT_AVAILABLE(enable_report)
NOT_AVAILABLE(set_max_alloc)
NOT_AVAILABLE(set_cpu_flags)
NOT_AVAILABLE(set_cpu_count)
NOT_AVAILABLE(list_device_sources)
NOT_AVAILABLE(list_device_sinks)
