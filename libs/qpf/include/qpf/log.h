// Logging of the framework: one level for the process, messages on standard error.
#ifndef KX_QPF_LOG_H
#define KX_QPF_LOG_H

#ifdef __cplusplus
extern "C" {
#endif

enum {
    QPF_LOG_QUIET = -8,
    QPF_LOG_PANIC = 0,
    QPF_LOG_FATAL = 8,
    QPF_LOG_ERROR = 16,
    QPF_LOG_WARNING = 24,
    QPF_LOG_INFO = 32,
    QPF_LOG_VERBOSE = 40,
    QPF_LOG_TIMINGS = 44,
    QPF_LOG_DEBUG = 48,
};

void qpf_log_set_level(int level);
int qpf_log_get_level(void);
// Writes "[name] message" on standard error when level is at most the process level.
void qpf_log(const char* name, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif

#endif
