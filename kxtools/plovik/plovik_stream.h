// Opening the input and its streams for the read thread.
#pragma once

#include "plovik/plovik_state.h"

// Opens the input into *ic and probes it; the state owns it once stored. 0 or negative.
int open_player_input(VideoState *is, TQFormatContext **ic);
// Chooses the streams, sets up the display mode and opens the components. 0 or negative.
int open_player_streams(VideoState *is, TQFormatContext *ic);

// Asks for a stream's discard level; the read thread applies it before its next read.
void request_stream_discard(VideoState *is, int stream_index, int discard);
// On the read thread: hands every requested discard level to the demuxer's streams.
void apply_stream_discards(VideoState *is, TQFormatContext *ic);
