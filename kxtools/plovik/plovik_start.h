// Start-up and shutdown of the player: SDL, window and renderer, the VideoState.
#pragma once

#include "plovik/plovik_state.h"

// The volume the player starts with on the mixer scale, after the 0..100 clamp (warned).
int startup_volume(int option_volume);
// Parses -video_bg into the display parameters. 0, or a negative error.
int parse_video_background(const char *text, DisplayParams *dp);
// Creates the state for the input and starts the read thread; null after a failure (logged).
VideoState *create_video_state(const char *input_name, const TQInputFormat *forced_format);
// SDL, window and renderer (unless -nodisp). 0, or the exit status of a failure (logged).
int start_sdl(void);
// Frees everything and ends the process with exit_status.
[[noreturn]] void shutdown_player(VideoState *is, int exit_status);
