// One small section tree that exercises every section flag the formatters react to:
// a wrapper root, a mixed array numbered by type, a plain array, nested sections,
// variable-key sections, a typed section, optional entries and one hostile string.
#pragma once

#include "textformat/tqtextformat.h"

enum GoldenSectionId {
    G_ROOT,
    G_PACKETS_AND_FRAMES,
    G_PACKET,
    G_FRAME,
    G_PACKET_TAGS,
    G_SIDE_DATA_LIST,
    G_SIDE_DATA,
    G_STREAMS,
    G_STREAM,
    G_DISPOSITION,
    G_FORMAT,
    G_FORMAT_TAGS,
    G_NB_SECTIONS
};

extern const TQTextSectionDef golden_sections[G_NB_SECTIONS];

// Quotes, backslash, LF, CR, tab, a control byte, separators of every format, shell
// specials, one valid non-ASCII letter and one invalid UTF-8 byte.
extern const char golden_hostile[];

void emit_golden_tree(TQTextContext *ctx);
