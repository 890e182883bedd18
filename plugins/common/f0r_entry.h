// Entry points that every effect plug-in defines alike: loading and unloading (nothing to
// do), and the two that only copy out the plug-in's own description records.
//
// A plug-in writes KXF0R_DESCRIPTION_ENTRY_POINTS(kInfo, kParams, PARAM_COUNT) once, at file
// scope after its records, and defines the instance entry points (construct, destruct,
// parameters, update) itself.
#pragma once

#include "f0r_plugin.h"

#define KXF0R_DESCRIPTION_ENTRY_POINTS(info_record, param_table, param_count)                    \
    extern "C" {                                                                               \
    int f0r_init(void)                                                                         \
    {                                                                                          \
        return 1;                                                                              \
    }                                                                                          \
    void f0r_deinit(void) {}                                                                   \
    void f0r_get_plugin_info(f0r_plugin_info_t *info)                                          \
    {                                                                                          \
        kxf0r::fill_plugin_info(info, info_record);                                            \
    }                                                                                          \
    void f0r_get_param_info(f0r_param_info_t *info, int param_index)                           \
    {                                                                                          \
        kxf0r::fill_param_info(info, param_index, param_table, param_count);                   \
    }                                                                                          \
    }
