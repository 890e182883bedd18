// Coded packets: reference-counted payloads with timing, flags and side data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tqutil/buffer.h"
#include "tqutil/rational.h"
#include "tqutil/side_data.h"

struct TQDictionary;

// Zeroed bytes after every payload and extradata the libraries allocate, so that readers
// may over-read a little.
#define TQ_INPUT_BUFFER_PADDING_SIZE 64

#define TQ_PKT_FLAG_KEY        0x0001  // key frame
#define TQ_PKT_FLAG_CORRUPT    0x0002  // the payload is known to be damaged
#define TQ_PKT_FLAG_DISCARD    0x0004  // needed to decode but not to be shown
#define TQ_PKT_FLAG_TRUSTED    0x0008  // produced by a trusted source (an encoder)
#define TQ_PKT_FLAG_DISPOSABLE 0x0010  // no other frame depends on it
static_assert(TQ_PKT_FLAG_KEY == 1 && TQ_PKT_FLAG_CORRUPT == 2 && TQ_PKT_FLAG_DISCARD == 4 &&
              TQ_PKT_FLAG_TRUSTED == 8);

struct TQPacket {
    // Owns the payload; null for a payload the packet does not own (not reference counted).
    TQBufferRef *buf;
    int64_t pts;       // in time_base; NO_TIMESTAMP when unknown
    int64_t dts;       // in time_base; NO_TIMESTAMP when unknown
    uint8_t *data;
    int size;
    int stream_index;
    int flags;         // TQ_PKT_FLAG_*
    TQPacketSideData *side_data;  // entries own their data
    int side_data_elems;
    int64_t duration;  // in time_base; 0 when unknown
    int64_t pos;       // byte position in the input; -1 when unknown
    // For the packet's user: an integer marker and a reference, both copied by
    // tq_packet_copy_props and reaching the decoded frame with TQ_CODEC_FLAG_COPY_OPAQUE.
    int64_t opaque;
    TQBufferRef *opaque_ref;
    TQRational time_base;  // base of pts, dts and duration; 0/1 when unset
};

// A packet with every field at its default and no payload; free with tq_packet_free.
TQPacket *tq_packet_alloc(void);
// Unreferences everything and frees *pkt; *pkt becomes null. Null is ignored.
void tq_packet_free(TQPacket **pkt);
// A new packet referencing src's payload with src's properties, or null.
TQPacket *tq_packet_clone(const TQPacket *src);
// Resets every property of pkt to its default without touching data, size, buf or side data.
void tq_packet_init_props(TQPacket *pkt);

// Allocates a payload of size bytes (plus zeroed padding) for a packet without one. 0 or an error.
int tq_new_packet(TQPacket *pkt, int size);
// Shortens the payload to size bytes and zeroes the padding after it.
void tq_shrink_packet(TQPacket *pkt, int size);
// Grows the payload by grow_by bytes (the new bytes are zero), reallocating when needed.
int tq_grow_packet(TQPacket *pkt, int grow_by);
// Wraps data (tq_malloc'ed, size bytes plus TQ_INPUT_BUFFER_PADDING_SIZE) as the packet's
// payload; on success the packet owns it. 0 or an error.
int tq_packet_from_data(TQPacket *pkt, uint8_t *data, int size);

// Makes dst (which must hold no payload) a reference to src's payload with src's properties;
// a payload src does not own is copied. 0 or an error (dst is then clean).
int tq_packet_ref(TQPacket *dst, const TQPacket *src);
// Releases everything pkt holds and resets it to the defaults.
void tq_packet_unref(TQPacket *pkt);
// Moves everything from src to dst (dst must be clean); src is reset.
void tq_packet_move_ref(TQPacket *dst, TQPacket *src);

struct TQContainerFifo;
// A FIFO of TQPacket (see tqutil/container_fifo.h): writing moves the caller's reference in,
// reading moves it out. Free it with tq_container_fifo_free.
TQContainerFifo *tq_container_fifo_alloc_packet(unsigned flags);
// Copies every property (timing, flags, position, opaque values, time base, side data)
// but not the payload. 0 or an error.
int tq_packet_copy_props(TQPacket *dst, const TQPacket *src);
// Makes sure the payload is owned by this packet alone, copying it when shared. 0 or an error.
int tq_packet_make_writable(TQPacket *pkt);
// Makes the payload reference counted (copies a payload the packet does not own).
int tq_packet_make_refcounted(TQPacket *pkt);
// Rescales pts, dts and duration from tb_src to tb_dst (unknown values stay unknown).
void tq_packet_rescale_ts(TQPacket *pkt, TQRational tb_src, TQRational tb_dst);

// Side data. new: an entry of size zeroed bytes (replacing one of that type); returns its
// data or null. add: takes over data (tq_malloc'ed) on success. get: the data and *size
// (may be null) of the entry of that type, or null.
uint8_t *tq_packet_new_side_data(TQPacket *pkt, TQPacketSideDataType type, size_t size);
int tq_packet_add_side_data(TQPacket *pkt, TQPacketSideDataType type, uint8_t *data, size_t size);
uint8_t *tq_packet_get_side_data(const TQPacket *pkt, TQPacketSideDataType type, size_t *size);
// Shrinks the entry of that type to size bytes. 0, or ENOENT when there is none, EINVAL
// when size is larger.
int tq_packet_shrink_side_data(TQPacket *pkt, TQPacketSideDataType type, size_t size);
void tq_packet_free_side_data(TQPacket *pkt);
// Marks skip_start samples at the start and discard_end at the end of the packet's decoded
// audio as not to be played (a skip-samples record); nothing when both are zero. 0 or ENOMEM.
int tq_packet_set_skip_samples(TQPacket *pkt, uint32_t skip_start, uint32_t discard_end);

// Packs a dictionary as "key\0value\0..." (the TQ_PKT_DATA_STRINGS_METADATA layout) into a
// new tq_malloc'ed block; *size receives its length. Null for an empty dictionary or ENOMEM.
uint8_t *tq_packet_pack_dictionary(const TQDictionary *dict, size_t *size);
// Adds the pairs of a packed block to *dict. 0, ERRTAG_INVALID_DATA for a block whose last
// pair is not terminated, or ENOMEM.
int tq_packet_unpack_dictionary(const uint8_t *data, size_t size, TQDictionary **dict);
