/*
 * frei0r.h - the frei0r video-effect plug-in interface (version 1.2), as used
 * by this project's plug-ins and by its plug-in host.
 *
 * A plug-in is a shared library exporting the f0r_* functions below with C
 * linkage. The host calls f0r_init once after loading, asks for the plug-in
 * and parameter records, constructs instances for a frame size and feeds
 * frames through f0r_update (filters, sources) or f0r_update2 (mixers).
 * The constant values are part of the binary interface and must not change.
 */
#ifndef KX_FREI0R_FREI0R_H
#define KX_FREI0R_FREI0R_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Interface version: the major number goes into f0r_plugin_info_t.frei0r_version. */
#define FREI0R_MAJOR_VERSION 1
#define FREI0R_MINOR_VERSION 2

/* Plug-in types (f0r_plugin_info_t.plugin_type). */
#define F0R_PLUGIN_TYPE_FILTER 0
#define F0R_PLUGIN_TYPE_SOURCE 1
#define F0R_PLUGIN_TYPE_MIXER2 2
#define F0R_PLUGIN_TYPE_MIXER3 3

/* Colour models (f0r_plugin_info_t.color_model). Frames are uint32_t pixels,
 * width x height, rows without gaps; byte 3 of every pixel is alpha. */
#define F0R_COLOR_MODEL_BGRA8888 0
#define F0R_COLOR_MODEL_RGBA8888 1
#define F0R_COLOR_MODEL_PACKED32 2

/* Parameter types (f0r_param_info_t.type). */
#define F0R_PARAM_BOOL 0
#define F0R_PARAM_DOUBLE 1
#define F0R_PARAM_COLOR 2
#define F0R_PARAM_POSITION 3
#define F0R_PARAM_STRING 4

/* Parameter value types; f0r_param_t points at one of these. */
typedef double f0r_param_bool;   /* true when >= 0.5 */
typedef double f0r_param_double; /* 0.0 .. 1.0 */

typedef struct f0r_param_color {
    float r;
    float g;
    float b;
} f0r_param_color_t;

typedef struct f0r_param_position {
    double x;
    double y;
} f0r_param_position_t;

typedef char* f0r_param_string;

typedef struct f0r_plugin_info {
    const char* name;
    const char* author;
    int plugin_type;    /* F0R_PLUGIN_TYPE_* */
    int color_model;    /* F0R_COLOR_MODEL_* */
    int frei0r_version; /* FREI0R_MAJOR_VERSION */
    int major_version;  /* the plug-in's own version */
    int minor_version;
    int num_params;
    const char* explanation;
} f0r_plugin_info_t;

typedef struct f0r_param_info {
    const char* name;
    int type; /* F0R_PARAM_* */
    const char* explanation;
} f0r_param_info_t;

typedef void* f0r_instance_t;
typedef void* f0r_param_t;

/* Returns 1 on success. */
int f0r_init(void);
void f0r_deinit(void);

void f0r_get_plugin_info(f0r_plugin_info_t* info);
void f0r_get_param_info(f0r_param_info_t* info, int param_index);

/* Returns 0 when no instance can be made for this size. */
f0r_instance_t f0r_construct(unsigned int width, unsigned int height);
void f0r_destruct(f0r_instance_t instance);

void f0r_set_param_value(f0r_instance_t instance, f0r_param_t param, int param_index);
void f0r_get_param_value(f0r_instance_t instance, f0r_param_t param, int param_index);

/* Filters and sources; time is in seconds. */
void f0r_update(f0r_instance_t instance, double time, const uint32_t* inframe, uint32_t* outframe);

/* Mixers (two or three inputs). */
void f0r_update2(f0r_instance_t instance, double time, const uint32_t* inframe1,
                 const uint32_t* inframe2, const uint32_t* inframe3, uint32_t* outframe);

/* Function-pointer types, for hosts that resolve the entry points at run time. */
typedef int (*f0r_init_f)(void);
typedef void (*f0r_deinit_f)(void);
typedef void (*f0r_get_plugin_info_f)(f0r_plugin_info_t* info);
typedef void (*f0r_get_param_info_f)(f0r_param_info_t* info, int param_index);
typedef f0r_instance_t (*f0r_construct_f)(unsigned int width, unsigned int height);
typedef void (*f0r_destruct_f)(f0r_instance_t instance);
typedef void (*f0r_set_param_value_f)(f0r_instance_t instance, f0r_param_t param, int param_index);
typedef void (*f0r_get_param_value_f)(f0r_instance_t instance, f0r_param_t param, int param_index);
typedef void (*f0r_update_f)(f0r_instance_t instance, double time, const uint32_t* inframe,
                             uint32_t* outframe);
typedef void (*f0r_update2_f)(f0r_instance_t instance, double time, const uint32_t* inframe1,
                              const uint32_t* inframe2, const uint32_t* inframe3, uint32_t* outframe);

#ifdef __cplusplus
}
#endif

#endif /* KX_FREI0R_FREI0R_H */
