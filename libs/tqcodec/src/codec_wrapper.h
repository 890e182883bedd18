// Glue shared by the wrappers of outside codec libraries: frame timing carried through a
// library's reordering, packets queued when one call yields several, pictures copied in
// and out of the library's planes.
#pragma once

#include <cstdint>

#include "codec_internal.h"
#include "codec_list.h"
#include "tqutil/container_fifo.h"

// What a frame carries to its packet (or a packet to its frame) while a library holds it.
struct WrapperFrameProps {
    int64_t pts;
    int64_t dts;
    int64_t duration;
    int flags;
    int64_t opaque;
    TQBufferRef *opaque_ref;
    int pict_type;  // decoders: the packet's picture type, TQ_PICTURE_TYPE_NONE when unread
};

// A ring of props keyed by a running number the library hands back (its opaque or user
// data). Libraries never hold more than WRAPPER_PROPS_RING frames at once.
#define WRAPPER_PROPS_RING 512
struct WrapperPropsRing {
    WrapperFrameProps slot[WRAPPER_PROPS_RING];
    uint64_t next;
};

// Stores props of frame (encoders) and returns the key to hand to the library.
uint64_t wrapper_props_put_frame(TQCodecContext *cctx, WrapperPropsRing *r, const TQFrame *frame);
// Stores the current packet's props (decoders) and returns the key.
uint64_t wrapper_props_put_packet(TQCodecContext *cctx, WrapperPropsRing *r);
// Copies the props of key to pkt (duration, opaque); the slot's reference moves to pkt.
void wrapper_props_to_packet(TQCodecContext *cctx, WrapperPropsRing *r, uint64_t key, TQPacket *pkt);
// Decoders whose library does not report picture types: the type read from the packet
// that key stands for (picture_type.h), given to the frame it becomes.
void wrapper_props_set_picture_type(WrapperPropsRing *r, uint64_t key, int pict_type);
// Copies the props of key to frame (pts, pkt_dts, duration, key flag, picture type).
int wrapper_props_to_frame(TQCodecContext *cctx, WrapperPropsRing *r, uint64_t key, TQFrame *frame);
void wrapper_props_clear(WrapperPropsRing *r);
// The key of the newest props with this pts (for libraries that hand back only the pts),
// or the newest key when none matches.
uint64_t wrapper_props_find_pts(const WrapperPropsRing *r, int64_t pts);

// Packets made while the caller can take only one: a FIFO created on first use.
int wrapper_queue_put(TQContainerFifo **q, TQPacket *pkt);
// Moves the oldest queued packet to pkt; 1 when there was one, else 0.
int wrapper_queue_get(TQContainerFifo *q, TQPacket *pkt);
void wrapper_queue_free(TQContainerFifo **q);
// Queues an audio packet of size bytes copied from data (dts = pts, a key packet) whose last
// discard_padding decoded samples only pad it: they are marked for the decoder to drop, and
// duration counts only the samples kept. 0 or an error.
int wrapper_queue_audio(TQCodecContext *cctx, TQContainerFifo **q, const uint8_t *data, int size, int64_t pts,
                        int64_t duration, uint32_t discard_padding);
// Queues a packet of size bytes copied from data, with these timestamps (dts = pts) and
// flags; props_key, when not UINT64_MAX, names the frame props the packet takes. 0 or an error.
int wrapper_queue_bytes(TQCodecContext *cctx, TQContainerFifo **q, const uint8_t *data, int size, int64_t pts,
                        int64_t duration, int flags, WrapperPropsRing *props, uint64_t props_key);

// A frame as the AV1 and VP8/VP9 libraries take it: their image points at the frame's three
// planes, and pts, duration (at least 1) and a key-frame request come from it. A null frame
// (the flush) leaves the image alone and gives flush = true.
struct WrapperEncoderInput {
    bool flush;
    int64_t pts;
    unsigned long duration;
    bool force_key;
};
template <typename Image>
WrapperEncoderInput wrapper_encoder_input(TQCodecContext *cctx, WrapperPropsRing *props, Image *img,
                                          const TQFrame *frame)
{
    if (!frame)
        return {true, 0, 1, false};
    for (int i = 0; i < 3; i++) {
        img->planes[i] = frame->data[i];
        img->stride[i] = frame->linesize[i];
    }
    wrapper_props_put_frame(cctx, props, frame);
    return {false, frame->pts, frame->duration > 0 ? (unsigned long)frame->duration : 1UL,
            frame->pict_type == TQ_PICTURE_TYPE_I};
}

// Queues one compressed frame of those libraries (buf, sz, pts, duration) with these flags,
// taking the props of the frame with its pts.
template <typename FramePacket>
int wrapper_queue_frame_packet(TQCodecContext *cctx, TQContainerFifo **q, WrapperPropsRing *props,
                               const FramePacket &f, int flags)
{
    return wrapper_queue_bytes(cctx, q, (const uint8_t *)f.buf, (int)f.sz, (int64_t)f.pts, (int64_t)f.duration, flags,
                               props, wrapper_props_find_pts(props, (int64_t)f.pts));
}

// Allocates a decoder frame of the context's size and format and copies the library's
// planes into it. bytes_per_sample is 1 or 2.
int wrapper_frame_from_planes(TQCodecContext *cctx, TQFrame *frame, const uint8_t *const planes[4],
                              const int strides[4]);

// A packet of size bytes copied from data, with the context's time base. 0 or ENOMEM.
int wrapper_packet_from_bytes(TQCodecContext *cctx, TQPacket *pkt, const uint8_t *data, int size);

// Replaces the context's extradata with a padded copy of size bytes of data. 0 or ENOMEM.
int wrapper_set_extradata(TQCodecContext *cctx, const uint8_t *data, size_t size);

// `value` of a 64-bit option for a library field that holds at most `max`: a larger value is
// clamped, with a warning that names the option and the value used, so that it never wraps.
int64_t wrapper_clamp_option(TQCodecContext *cctx, const char *option, int64_t value, int64_t max);
// A rate option (*rate, bits per second) for a library that takes whole kbit/s up to max_kbit:
// truncated to kbit/s; a larger rate is clamped with that warning and *rate becomes the rate used.
int wrapper_kbit_rate(TQCodecContext *cctx, const char *option, int64_t *rate, int max_kbit);

// The context's compression_level within [low, high]: `unset` for -1 (no level given), the
// nearest end of the range, with a warning, for a level outside it.
int wrapper_level_in_range(TQCodecContext *cctx, int low, int high, int unset);

// The encoder's thread count for a library: the context's, or one per CPU (at most 16).
int wrapper_thread_count(const TQCodecContext *cctx);
