// Private to the codec library: context state behind the send/receive model, and the
// helpers codec implementations call.
#pragma once

#include "tqcodec/codec_config.h"
#include "tqcodec/tqcodec.h"

struct TQCodecInternal {
    int is_open;
    // Decoding: the packet waiting to be decoded, and whether draining began / ended.
    TQPacket *buffer_pkt;
    // The properties of the packet being decoded, copied to the frames it produces.
    TQPacket *last_pkt_props;
    int draining;
    int draining_done;
    // A frame decoded during send, handed out by the next receive.
    TQFrame *buffer_frame;
    // Encoding: a packet produced during send, handed out by the next receive.
    TQPacket *buffer_out_pkt;
    int format_negotiated;
    int64_t next_audio_pts;  // encoders: pts of the next sample when frames carry none
    // Audio decoders: samples still to drop from the front of the output (the skip-samples
    // side data of packets consumed so far), and the end padding of the packet being
    // decoded, dropped from the frame it gives.
    int64_t skip_samples_left;
    int64_t discard_padding;
    // Video decoders: what the stream's headers said so far (the configuration record, then
    // the headers of key packets). A packet's timing SEI or slices read only with the SPS
    // before them, and the record tells the packets' length field size.
    TQCodecStreamConfig stream_headers;
    // Video decoders using the default buffers: pictures recycled while their geometry
    // stays, made on first use.
    struct TQFramePool *frame_pool;
};

// A padded copy of src into *dst (*dst is freed first; null src gives none).
int tqcodec_copy_extradata(uint8_t **dst, int *dst_size, const uint8_t *src, int src_size);

// For decoders: copies the current packet's properties (and the stream's side data) into
// frame, fills format and size from the context, and calls get_buffer2.
int tqcodec_get_buffer(TQCodecContext *cctx, TQFrame *frame, int flags);
// For decoders: runs the get_format negotiation over fmts (terminated by TQ_PIX_FMT_NONE);
// sets cctx->pix_fmt and returns the choice, or a negative error when none was chosen.
int tqcodec_negotiate_format(TQCodecContext *cctx, const int *fmts);
// For decoders with delay: 1 once the caller started draining (every held frame is due).
int tqcodec_is_draining(const TQCodecContext *cctx);
// For audio decoders that dropped `samples` from the front of frame: its pts moves to the
// first sample kept (packet times count the dropped delay before zero).
void tqcodec_advance_frame_pts(TQCodecContext *cctx, TQFrame *frame, int64_t samples);
// For decoders: copies the current packet's properties into frame (no allocation).
int tqcodec_set_frame_props(TQCodecContext *cctx, TQFrame *frame);

// The alignment of a frame's own planes and lines, and the readable bytes a frame has past
// its last plane: a packet's padding gives as many, so a frame may share a packet's memory.
inline constexpr int TQCODEC_FRAME_ALIGN = 64;
static_assert(TQ_INPUT_BUFFER_PADDING_SIZE >= TQCODEC_FRAME_ALIGN, "a shared packet must give a frame's padding");
// Whether size bytes at data lie inside buf with the packet padding after them, so that a
// packet or frame may hold them by reference to buf.
inline bool tqcodec_buffer_holds_padded(const TQBufferRef *buf, const uint8_t *data, size_t size)
{
    return buf && data >= buf->data && (size_t)(data - buf->data) + size + TQ_INPUT_BUFFER_PADDING_SIZE <= buf->size;
}

// For encoders: gives pkt a payload of size bytes. 0 or an error.
int tqcodec_alloc_packet(TQCodecContext *cctx, TQPacket *pkt, int64_t size);
// For encoders: timing and opaque values of a packet made from frame (frame may be null).
void tqcodec_set_packet_props(TQCodecContext *cctx, TQPacket *pkt, const TQFrame *frame);

// The ASS header every text subtitle decoder exports (default style, PlayResX/Y 384x288).
int tqcodec_ass_default_header(TQCodecContext *cctx);
// Appends one ASS dialogue event with text (already in ASS markup) to sub.
int tqcodec_ass_add_rect(TQSubtitle *sub, const char *dialog_text, int read_order);
// The Text field of an ASS dialogue event line (after the eighth comma), or null.
const char *tqcodec_ass_dialog_text(const char *event);
