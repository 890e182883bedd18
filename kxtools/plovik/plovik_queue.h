// Packet queues (read thread to decoder) and decoded-frame rings (decoder to output).
#pragma once

#include "plovik/plovik_state.h"

// ---- packet queue: every operation holds the queue's mutex for its whole work ----
// 0, or ENOMEM (logged) when the FIFO, mutex or condition cannot be made. Starts aborted.
int create_packet_queue(StreamPacketQueue *q);
void start_packet_queue(StreamPacketQueue *q);
void abort_packet_queue(StreamPacketQueue *q);
// Frees every queued packet and bumps the serial.
void flush_packet_queue(StreamPacketQueue *q);
void destroy_packet_queue(StreamPacketQueue *q);
// Takes pkt's contents (pkt is left blank). 0, or -1 when refused (aborted) or out of memory.
int queue_packet(StreamPacketQueue *q, TQPacket *pkt);
// Queues an empty packet for stream_index: the decoder drains.
int queue_end_marker(StreamPacketQueue *q, TQPacket *pkt, int stream_index);
// Blocks for the next packet: 1 with pkt and *serial filled, -1 when aborted.
int take_packet(StreamPacketQueue *q, TQPacket *pkt, int *serial);
// Counters for readers on other threads.
int packet_queue_count(StreamPacketQueue *q);
int64_t packet_queue_bytes(StreamPacketQueue *q);
int64_t packet_queue_duration(StreamPacketQueue *q);

// ---- frame queue ----
int init_frame_queue(DecodedFrameQueue *f, StreamPacketQueue *packets, int capacity, int keep_last);
void destroy_frame_queue(DecodedFrameQueue *f);
void wake_frame_queue(DecodedFrameQueue *f);
QueuedFrame *wait_writable_slot(DecodedFrameQueue *f);
void commit_frame(DecodedFrameQueue *f);
QueuedFrame *wait_readable_frame(DecodedFrameQueue *f);
QueuedFrame *current_frame(DecodedFrameQueue *f);
QueuedFrame *next_frame(DecodedFrameQueue *f);
QueuedFrame *last_shown_frame(DecodedFrameQueue *f);
void advance_frame_queue(DecodedFrameQueue *f);
int frames_remaining(DecodedFrameQueue *f);
int64_t last_shown_position(DecodedFrameQueue *f);
