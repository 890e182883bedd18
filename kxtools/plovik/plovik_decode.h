// Decoders: the serial-aware decoding step and the three decoder threads.
#pragma once

#include "plovik/plovik_state.h"

// 0, or ENOMEM when its packet cannot be allocated. The decoder takes the codec context.
int init_stream_decoder(StreamDecoder *d, TQCodecContext *codec, StreamPacketQueue *queue, SDL_cond *empty_queue);
// Starts the decoder's packet queue and its thread. 0, or ENOMEM (logged).
int launch_decoder_thread(StreamDecoder *d, int (*fn)(void *), const char *name, void *arg);
// Aborts the queue, wakes the frame queue, joins the thread and flushes the queue.
void stop_decoder(StreamDecoder *d, DecodedFrameQueue *fq);
void destroy_stream_decoder(StreamDecoder *d);
// 1 with a frame or a subtitle, 0 at the end of the stream, -1 when the queue was
// aborted, or a negative error.
int decode_next_frame(StreamDecoder *d, TQFrame *frame, TQSubtitle *sub);

int audio_decoder_thread(void *arg);
int video_decoder_thread(void *arg);
int subtitle_decoder_thread(void *arg);

// The byte position carried by a frame's PacketPosition, or -1.
int64_t frame_byte_position(const TQFrame *frame);
