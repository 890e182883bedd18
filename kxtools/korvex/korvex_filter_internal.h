// Helpers shared by the filter graph sources only.
#pragma once

#include <cstdint>

#include "tqutil/error.h"
#include "tqutil/mathematics.h"

// The text of an error code for a log line: use as err_text(ret).buf.
struct ErrText {
    char buf[TQ_ERROR_MAX_STRING_SIZE];
};
inline ErrText err_text(int err)
{
    ErrText t;
    tq_strerror(err, t.buf, sizeof(t.buf));
    return t;
}

// The first letter of a media type's name ('v', 'a', 's', ...).
char filtergraph_media_letter(int type);

// A timestamp moved to another time base; a missing one stays missing.
inline int64_t filter_rescale_ts(int64_t ts, TQRational from, TQRational to)
{
    return tq_rescale_q_rnd(ts, from, to, (TQRounding)(TQ_ROUND_NEAR_INF | TQ_ROUND_PASS_MINMAX));
}
