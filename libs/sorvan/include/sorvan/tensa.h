// The tensor library's small public face: log levels, the abort-callback type and backend start-up.
#pragma once

enum tensa_log_level {
    TENSA_LOG_LEVEL_NONE  = 0,
    TENSA_LOG_LEVEL_DEBUG = 1,
    TENSA_LOG_LEVEL_INFO  = 2,
    TENSA_LOG_LEVEL_WARN  = 3,
    TENSA_LOG_LEVEL_ERROR = 4,
    TENSA_LOG_LEVEL_CONT  = 5, // continues the previous message
};

// Receives one log text (already formatted, usually ending in a line feed).
typedef void (*tensa_log_callback)(enum tensa_log_level level, const char *text, void *user_data);

// Polled during long computations; returning true stops the computation.
typedef bool (*tensa_abort_callback)(void *user_data);

// Makes every compiled-in backend available. Call once before any context is created;
// calling it again does nothing.
void tensa_backend_load_all(void);

// Number of backends registered by tensa_backend_load_all (0 before it ran).
int tensa_backend_count(void);
