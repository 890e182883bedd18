// Private to the bitstream filters.
#pragma once

#include "tqcodec/bsf.h"

struct TQBSFInternal {
    TQPacket *buffer_pkt;  // the submitted packet not yet taken by the filter
    int eof;               // the end of input was signalled
};

extern const TQBitStreamFilter tq_null_bsf;
extern const TQBitStreamFilter tq_setts_bsf;
extern const TQBitStreamFilter tq_noise_bsf;
extern const TQBitStreamFilter tq_list_bsf;

// Makes a chain of the given contexts (taken over, *bsfs freed) into one context. 0 or an error.
int tq_bsf_list_finalize(TQBSFContext **bsfs, int nb_bsfs, TQBSFContext **out);
