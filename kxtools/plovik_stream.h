// Opening the input and its streams for the read thread.
#pragma once

#include "plovik_state.h"

// Opens the input into *ic and probes it; the state owns it once stored. 0 or negative.
int open_player_input(VideoState *is, TQFormatContext **ic);
// Chooses the streams, sets up the display mode and opens the components. 0 or negative.
int open_player_streams(VideoState *is, TQFormatContext *ic);
