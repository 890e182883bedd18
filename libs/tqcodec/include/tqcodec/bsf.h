// Bitstream filters: packet-to-packet transforms without decoding (timestamp rewriting,
// damage simulation, chains of filters).
#pragma once

#include "tqcodec/codec_id.h"
#include "tqcodec/codec_par.h"
#include "tqcodec/packet.h"
#include "tqutil/log.h"
#include "tqutil/rational.h"

struct TQBSFContext;

struct TQBitStreamFilter {
    const char *name;
    const TQCodecID *codec_ids;  // ends with TQ_CODEC_ID_NONE; null: every codec
    const TQClass *priv_class;

    int priv_data_size;
    int (*init)(TQBSFContext *ctx);
    // Produces one packet into pkt, pulling input with tq_bsf_get_packet_ref.
    int (*filter)(TQBSFContext *ctx, TQPacket *pkt);
    void (*close)(TQBSFContext *ctx);
    void (*flush)(TQBSFContext *ctx);
};

struct TQBSFInternal;

struct TQBSFContext {
    const TQClass *tq_class;
    const TQBitStreamFilter *filter;
    void *priv_data;
    TQCodecParameters *par_in;   // set by the caller before tq_bsf_init
    TQCodecParameters *par_out;  // set by the filter at init
    TQRational time_base_in;     // set by the caller before tq_bsf_init
    TQRational time_base_out;    // set by the filter at init
    TQBSFInternal *internal;
};

// Iterates the filters: *opaque starts null; null at the end.
const TQBitStreamFilter *tq_bsf_iterate(void **opaque);
// The filter named `name`, or null.
const TQBitStreamFilter *tq_bsf_get_by_name(const char *name);
// The class of filter contexts (children: the private object).
const TQClass *tq_bsf_get_class(void);

// A context for filter with default options; free with tq_bsf_free. 0 or ENOMEM.
int tq_bsf_alloc(const TQBitStreamFilter *filter, TQBSFContext **ctx);
// Checks the input codec against the filter's list and initialises. 0 or an error.
int tq_bsf_init(TQBSFContext *ctx);
// Submits a packet (null or empty: end of input). 0, EAGAIN when output must be received
// first, ERRTAG_EOF after the end was signalled, or an error.
int tq_bsf_send_packet(TQBSFContext *ctx, TQPacket *pkt);
// 0 with a packet; EAGAIN when more input is needed; ERRTAG_EOF after the end; an error.
int tq_bsf_receive_packet(TQBSFContext *ctx, TQPacket *pkt);
// Drops buffered packets and the end-of-input state.
void tq_bsf_flush(TQBSFContext *ctx);
// Frees *ctx and everything it owns; *ctx becomes null. Null is ignored.
void tq_bsf_free(TQBSFContext **ctx);

// For filter implementations: takes the pending input packet (EAGAIN when none, ERRTAG_EOF
// after the end).
int tq_bsf_get_packet_ref(TQBSFContext *ctx, TQPacket *pkt);

// Parses "name[=opt=val[:opt=val]][,name...]" into one context running the filters in
// order ("null" for an empty text). ERRTAG_BSF_NOT_FOUND for an unknown name (logged),
// EINVAL for bad options. *bsf is null on failure.
int tq_bsf_list_parse_str(const char *str, TQBSFContext **bsf);
// A context that passes packets through unchanged.
int tq_bsf_get_null_filter(TQBSFContext **bsf);
