// Pieces shared by the encoder's source files.
#pragma once

#include <cstdint>

struct OutputStream;
struct TQFrame;
struct TQPacket;

// Encodes the decoded subtitle a frame carries (null: nothing to do) into one or more
// packets and sends them on. 0, ERRTAG_EOF (-t reached) or an error.
int encoder_encode_subtitle(OutputStream *ost, const TQFrame *frame, TQPacket *pkt);
// Whether the video frame is to be a forced key frame; advances the forcing state.
int encoder_keyframe_forced(OutputStream *ost, const TQFrame *frame);
// The text of an error code, for messages.
const char *encoder_err_text(int err);
