// Error codes: negated host errno values and negated four-byte tags.
#pragma once

#include <cstddef>

#include "tqutil/common.h"

#define ERRTAG_EOF                TQ_ERRTAG('E', 'O', 'F', ' ')
#define ERRTAG_EXIT               TQ_ERRTAG('E', 'X', 'I', 'T')
#define ERRTAG_OPTION_NOT_FOUND   TQ_ERRTAG(0xF8, 'O', 'P', 'T')
#define ERRTAG_INVALID_DATA       TQ_ERRTAG('I', 'N', 'D', 'A')
#define ERRTAG_BUG                TQ_ERRTAG('B', 'U', 'G', '!')
#define ERRTAG_DECODER_NOT_FOUND  TQ_ERRTAG(0xF8, 'D', 'E', 'C')
#define ERRTAG_ENCODER_NOT_FOUND  TQ_ERRTAG(0xF8, 'E', 'N', 'C')
#define ERRTAG_FILTER_NOT_FOUND   TQ_ERRTAG(0xF8, 'F', 'I', 'L')
#define ERRTAG_PROTOCOL_NOT_FOUND TQ_ERRTAG(0xF8, 'P', 'R', 'O')
#define ERRTAG_DEMUXER_NOT_FOUND  TQ_ERRTAG(0xF8, 'D', 'E', 'M')
#define ERRTAG_MUXER_NOT_FOUND    TQ_ERRTAG(0xF8, 'M', 'U', 'X')
#define ERRTAG_BSF_NOT_FOUND      TQ_ERRTAG(0xF8, 'B', 'S', 'F')
#define ERRTAG_STREAM_NOT_FOUND   TQ_ERRTAG(0xF8, 'S', 'T', 'R')
#define ERRTAG_EXTERNAL           TQ_ERRTAG('E', 'X', 'T', ' ')
#define ERRTAG_UNKNOWN            TQ_ERRTAG('U', 'N', 'K', 'N')
#define ERRTAG_PATCHWELCOME       TQ_ERRTAG('P', 'A', 'W', 'E')
#define ERRTAG_EXPERIMENTAL       TQ_ERRTAG('E', 'X', 'P', 'R')
#define ERRTAG_INPUT_CHANGED      TQ_ERRTAG('I', 'N', 'C', 'H')
#define ERRTAG_OUTPUT_CHANGED     TQ_ERRTAG('O', 'U', 'C', 'H')
// The transcoder's own tags.
#define ERRTAG_BUFFERS            TQ_ERRTAG('B', 'U', 'F', 'S')
#define ERRTAG_ERROR_RATE         TQ_ERRTAG('E', 'R', 'E', 'D')

#define TQ_ERROR_MAX_STRING_SIZE 64

// Writes the text of `errnum` into buf (always terminated when size > 0).
// Returns 0 for a known code, a negative value when only a generic text was written.
int tq_strerror(int errnum, char *buf, size_t size);

// Convenience for log lines: the text of `errnum` in a per-call buffer the caller provides.
const char *tq_err2str(int errnum, char (&buf)[TQ_ERROR_MAX_STRING_SIZE]);
