// Operating-system services of the transcoder: termination signals and console events,
// the I/O interrupt callback, console key input and process statistics. The target's
// console services stay behind these functions; on Linux they are signals, termios and
// poll, and getrusage.
#pragma once

#include <atomic>
#include <cstdint>

#include "tqformat/tqio.h"

// Termination signals received so far, the last one taken (2 or 15), and the end mark
// of main. Atomics: handlers run on any thread and I/O threads poll them.
extern std::atomic<int> received_signal_count;
extern std::atomic<int> received_signal;
extern std::atomic<int> program_exited;
// 0 until the stream mapping has been printed, then 1.
extern std::atomic<int> transcode_started;

// Installs the handlers of SIGINT, SIGTERM and SIGHUP (the terminal went away, counted as
// a termination request) and ignores SIGPIPE, so that a closed pipe comes back as EPIPE.
void install_signal_handlers(void);

// True once the signals outnumber transcode_started: before the transcode one signal
// interrupts blocking I/O, afterwards it takes a second.
int interrupt_requested(void *opaque);
// The record every open of the container library is given.
extern const TQIOInterruptCB korvex_interrupt_cb;

#define CONSOLE_KEY_NONE -1
#define CONSOLE_KEY_END  -2  // standard input reached its end or failed

// Waits up to timeout_ms (0: just looks) for one key from standard input: 0..255, or a
// CONSOLE_KEY_* code. A terminal is read without echo (and only from the foreground);
// pipes and sockets are read when they hold bytes; files and other devices give none.
int console_wait_key(int timeout_ms);
// One key or -1, without waiting.
int read_console_key(void);
// Puts the terminal back as it was found; safe to call more than once, and from the
// hard-exit path of a signal handler.
void console_restore(void);
// Forgets what the first poll found out about standard input (for tests that swap it).
void console_reset_for_tests(void);

struct ProcessTimes {
    int64_t user_us;
    int64_t system_us;
};
ProcessTimes get_process_times(void);
// The process's peak memory in KiB.
int64_t get_peak_memory_kib(void);
// Monotonic clock in microseconds.
int64_t monotonic_time_us(void);
