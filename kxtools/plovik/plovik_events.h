// The main thread's event loop: keys, mouse, window events, the status line.
#pragma once

#include "plovik/plovik_state.h"

// handle_player_event's answer when the loop goes on; any other value is the exit status.
inline constexpr int PLAYER_EVENT_CONTINUE = -1;

// Waits for events and dispatches them until one ends the program; returns its status.
int run_event_loop(VideoState *is);
// One event. PLAYER_EVENT_CONTINUE, or the exit status the program ends with.
int handle_player_event(VideoState *is, const SDL_Event *event);

// The volume one step up or down (0..128 mixer scale, 0.75 dB per step).
int volume_step(int volume, bool up);
// A relative time seek from a master time (NaN: fall back to the pending target, in
// seconds) clamped to the container's start (µs, NO_TIMESTAMP when none).
void relative_time_seek(double master, double pending_target, int64_t start_time, double incr, int64_t *target,
                        int64_t *relative);
// A relative seek's distance in bytes for incr seconds at a container bit rate (0: unknown).
int64_t relative_byte_increment(double incr, int64_t bit_rate);
// Seeks by incr seconds from the current position (keys).
void seek_by_increment(VideoState *is, double incr);
// Seeks to the fraction x / width of the input (right mouse button).
void seek_to_fraction(VideoState *is, double x);

// Prints the status line when it is on, at most once per 30 ms.
void print_status_line(VideoState *is);
// The status line's text (without the rate limit).
void format_status_line(VideoState *is, char *buf, size_t size);
