// The process-wide logger. Every message reaches the installed callback; only the
// default callback filters by level.
#pragma once

#include <cstdarg>

struct TQOption;

#define LOG_LEVEL_QUIET   -8
#define LOG_LEVEL_PANIC    0
#define LOG_LEVEL_FATAL    8
#define LOG_LEVEL_ERROR   16
#define LOG_LEVEL_WARNING 24
#define LOG_LEVEL_INFO    32
#define LOG_LEVEL_VERBOSE 40
#define LOG_LEVEL_DEBUG   48
#define LOG_LEVEL_TRACE   56

#define LOG_FLAG_SKIP_REPEATED  1
#define LOG_FLAG_PRINT_LEVEL    2
#define LOG_FLAG_PRINT_TIME     4
#define LOG_FLAG_PRINT_DATETIME 8

enum TQClassCategory {
    TQ_CLASS_CATEGORY_NA = 0,
    TQ_CLASS_CATEGORY_INPUT,
    TQ_CLASS_CATEGORY_OUTPUT,
    TQ_CLASS_CATEGORY_MUXER,
    TQ_CLASS_CATEGORY_DEMUXER,
    TQ_CLASS_CATEGORY_ENCODER,
    TQ_CLASS_CATEGORY_DECODER,
    TQ_CLASS_CATEGORY_FILTER,
    TQ_CLASS_CATEGORY_BITSTREAM_FILTER,
    TQ_CLASS_CATEGORY_SCALER,
    TQ_CLASS_CATEGORY_RESAMPLER,
    TQ_CLASS_CATEGORY_HWDEVICE,
    TQ_CLASS_CATEGORY_DEVICE_VIDEO_OUTPUT = 40,
    TQ_CLASS_CATEGORY_DEVICE_VIDEO_INPUT,
    TQ_CLASS_CATEGORY_DEVICE_AUDIO_OUTPUT,
    TQ_CLASS_CATEGORY_DEVICE_AUDIO_INPUT,
    TQ_CLASS_CATEGORY_DEVICE_OUTPUT,
    TQ_CLASS_CATEGORY_DEVICE_INPUT,
    TQ_CLASS_CATEGORY_NB
};

// The class record that every object which logs or has options points to first.
struct TQClass {
    const char *class_name;
    const char *(*item_name)(void *ctx);          // null: the class name is used
    const TQOption *option;                       // option table ending in a zero row, or null
    int version;                                  // tqutil_version() of the build
    int log_level_offset_offset;                  // 0: none
    int parent_log_context_offset;                // 0: none; else offset of a pointer to the parent
    TQClassCategory category;
    TQClassCategory (*get_category)(void *ctx);   // null: `category` is used
    void *(*child_next)(void *obj, void *prev);   // child objects with options
    const TQClass *(*child_class_iterate)(void **iter); // classes of possible children
};

typedef void (*TQLogCallback)(void *ctx, int level, const char *fmt, va_list vl);

void tq_log(void *ctx, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void tq_vlog(void *ctx, int level, const char *fmt, va_list vl);
// Logs once per *state: the first call at initial_level, later ones at subsequent_level.
void tq_log_once(void *ctx, int initial_level, int subsequent_level, int *state, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));

// Whether a message of ctx at level would reach anyone: false only when the default
// callback would drop it. Lets a caller skip formatting the arguments of a message
// made for every packet or frame.
bool tq_log_wanted(void *ctx, int level);

void tq_log_set_callback(TQLogCallback cb);
// Writes to standard error the messages at or below the current level, with the prefix,
// colours on a terminal, and repeated-line suppression when LOG_FLAG_SKIP_REPEATED is set.
void tq_log_default_callback(void *ctx, int level, const char *fmt, va_list vl);
void tq_log_set_level(int level);
int tq_log_get_level(void);
void tq_log_set_flags(int flags);
int tq_log_get_flags(void);

// Formats one message as the default callback would, prefix included ("[name @ 0x...] ").
// *print_prefix carries whether the next message starts a new line; returns the length
// the full line needed (the text is truncated to line_size).
int tq_log_format_line(void *ctx, int level, const char *fmt, va_list vl, char *line, int line_size,
                       int *print_prefix);

// The item name of an object whose first member points to a TQClass ("NULL" when null).
const char *tq_default_item_name(void *ctx);
// The class of an object (its first member), or null.
const TQClass *tq_object_class(void *ctx);
