// The filter that passes every packet through unchanged.
#include "bsf_internal.h"

static int null_filter(TQBSFContext *ctx, TQPacket *pkt)
{
    return tq_bsf_get_packet_ref(ctx, pkt);
}

const TQBitStreamFilter tq_null_bsf = {"null", nullptr, nullptr, 0, nullptr, null_filter, nullptr, nullptr};
