// plyth: the framework command-line tool. Entry, options and consumers; transport loop and
// keys; catalogue queries.
#ifndef KX_PLYTH_H
#define KX_PLYTH_H

#include <atomic>
#include <csignal>
#include <cstdio>

#include "qpf/qpf.h"

// The last stop signal received (0 none). The signal handler only stores it; the transport
// loop turns it into the producer's "done". Atomic, because the signal may land on any
// thread (the consumer's too); lock-free, so storing it is safe in a handler.
extern std::atomic<int> stop_signum;
static_assert(std::atomic<int>::is_always_lock_free);

// The whole program after SDL's start-up: arguments as UTF-8, returns the exit code.
int plyth_main(int argc, char** argv);

// Usage text (with the base name of program_path) and version text, on `out`.
void print_usage(FILE* out, const char* program_path);
void print_version(FILE* out);

// Makes the consumer(s) that the -consumer arguments name into *slot (closing what it held;
// none when nothing could be made). Returns 1 when an SDL1 consumer is named (the refusal
// message is printed), else 0.
int load_consumer(qpf_consumer* slot, qpf_profile profile, int argc, char** argv);

// Listener of "consumer-fatal-error": ends the run with an error.
void on_fatal_error(void* source, void* consumer, qpf_event_data data);

// Signal handlers, installed by plyth_main.
void stop_handler(int signum);
void abnormal_exit_handler(int signum);

// Transport: runs until the producer's "done" or the consumer stops.
void transport(qpf_producer producer, qpf_consumer consumer);
// Applies one key (a text of exactly one character) to the producer and its consumer.
void transport_action(qpf_producer producer, const char* key);
// Handles the pending SDL window events (keys, resizes, quit).
void transport_poll_window(qpf_producer producer, qpf_consumer consumer);
// One progress line on standard error.
void report_progress(qpf_producer producer, int progress, int* last_frame, qpf_consumer consumer,
                     int silent);
// Listeners of the JACK transport filter.
void on_jack_started(void* source, void* consumer, qpf_event_data data);
void on_jack_stopped(void* source, void* consumer, qpf_event_data data);

// Catalogue query for the argument after -query (null or "-..." counts as none).
void query(qpf_repository repository, const char* arg);

#endif
