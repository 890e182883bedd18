// The read thread, opening and closing of stream components, and the main thread's
// pause, stream-cycling and chapter commands.
#pragma once

#include "plovik/plovik_state.h"

int read_thread(void *arg);
int check_interrupt(void *opaque);
int open_component(VideoState *is, int stream_index);
void close_component(VideoState *is, int stream_index);
// Stops every thread and frees the state; *is becomes null.
void close_player_state(VideoState **is);
void toggle_pause_state(VideoState *is);
void cycle_stream(VideoState *is, int media_type);
void jump_to_chapter(VideoState *is, int step);
int create_hw_device(TQBufferRef **device_ctx);
// Requests a seek unless one is pending (targets in µs, or bytes).
void request_player_seek(VideoState *is, int64_t target, int64_t relative, bool by_bytes);
// Pushes the player's quit event with the exit status the process should end with.
void push_quit_event(VideoState *is, int exit_status);

// ---- decisions of the read loop, kept pure for their tests ----
// Whether a stream kind has enough read ahead (or needs none).
bool stream_has_enough_packets(const TQStream *st, int stream_index, bool aborted, int packet_count,
                               int64_t duration);
// Whether a packet lies within -ss/-t (both in microseconds, NO_TIMESTAMP when unset).
bool packet_in_play_range(int64_t pts, int64_t dts, int64_t stream_start, TQRational time_base,
                          int64_t start_position, int64_t play_duration);
// Bounds of a seek request with a signed relative distance.
void seek_bounds(int64_t target, int64_t relative, int64_t *min_ts, int64_t *max_ts);
// -bytes -1 resolved from the input format.
int resolve_seek_by_bytes(const TQInputFormat *fmt);
bool input_is_realtime(const TQFormatContext *ic);
// The next stream of the candidate list to switch to: an index into `candidates`, -1 to
// turn subtitles off, or -2 when nothing changes.
int next_cycle_candidate(const TQFormatContext *ic, const int *candidates, int count, int start, int media_type);
// The chapter a jump by step lands on from position (µs), or -1 when there is none.
int chapter_jump_target(const TQFormatContext *ic, int64_t position, int step);
