// State and helpers shared by the container layer and its formats (never included from outside).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "tqformat/tqformat.h"

// A FIFO of packets that owns its entries.
struct PacketListEntry {
    PacketListEntry *next;
    TQPacket pkt;
};
struct PacketList {
    PacketListEntry *head = nullptr;
    PacketListEntry *tail = nullptr;
};
// Moves *pkt (its reference) to the end of the list. 0 or ENOMEM (pkt untouched).
int packet_list_put(PacketList *list, TQPacket *pkt);
// Moves the first packet into *pkt (which must hold nothing). 0, or EAGAIN when empty.
int packet_list_get(PacketList *list, TQPacket *pkt);
void packet_list_free(PacketList *list);

struct TQFormatInternal {
    PacketList packet_buffer;   // demux: packets read ahead by find_stream_info; mux: interleaving queue
    int64_t data_offset;        // start of the payload after the header
    int io_owned;               // pb was opened here and is closed here
    int initialized;            // init_output ran
    int header_written;
    int trailer_written;
    int nb_interleaved_streams;
    int streams_changed;        // the muxer changed stream parameters in init
    int64_t avoid_negative_offset; // in the offset time base, added to every muxed timestamp
    TQRational avoid_negative_offset_tb;
    int avoid_negative_done;
    int64_t wallclock_start;
    // demux: payload buffers of packets that are all about one size (raw PCM), recycled
    // when their last reference goes instead of being allocated and freed once a packet,
    // usually in two different threads
    struct TQBufferPool *payload_pool;
    int payload_pool_size;      // bytes of payload each buffer of the pool holds
    // demux: payload buffers of packets of any size, recycled by size class
    struct PayloadPools *sized_pools;
};

struct TQStreamInternal {
    int64_t cur_dts;            // demux: dts expected next (for filling in); mux: last dts written
    int64_t last_pts_muxed;
    int mux_initialized;
    int info_nb_packets;        // packets seen by find_stream_info
    int64_t info_first_dts;
    int64_t info_last_dts;
    int64_t info_min_duration;
    int64_t pts_wrap_reference;
    int interleave_seen;        // mux: a packet of this stream reached the interleaving queue
    // demux: decoding timestamps made from presentation times (demux_dts.cpp)
    struct TQCodecParserContext *parser;
    int parser_tried;
    int64_t pts_buffer[17];     // the most recent presentation times, ascending
    int dts_count;              // packets timed since the start or the last seek
    int64_t dts_origin;         // presentation time of the first of them
    int codec_config_read;      // demux: the first packet's headers were read (demux_codec_config.cpp)
};

// Completes a demuxed packet of st that has a presentation time but no decoding time:
// a parser of the codec tells key frames and how many frames the decoder reorders, and
// the decoding time follows from the presentation times seen so far.
void demux_complete_timestamps(TQFormatContext *s, TQStream *st, TQPacket *pkt);
// Forgets the presentation times seen (after a seek).
void demux_reset_timestamps(TQStream *st);
// Frees what demux_complete_timestamps keeps for st.
void demux_free_timestamps(TQStream *st);

// Completes st's codec parameters (profile, level, reordering depth, picture size, pixel
// format) from what the codec's configuration record and, when pkt is given, the headers
// of the stream's first packet say. Fields the container set are kept.
void demux_read_codec_config(TQStream *st, const TQPacket *pkt);

// Creates the private data of a format (with its class defaults). 0 or ENOMEM.
int format_alloc_priv_data(void **priv, int size, const TQClass *priv_class);
void format_free_priv_data(void **priv);

// Sets st's time base (reduced) and timestamp width.
void tqformat_set_pts_info(TQStream *st, int pts_wrap_bits, unsigned num, unsigned den);
// Reads size bytes from pb into a new packet payload (pkt must hold nothing); pos is set.
// Returns the bytes read, ERRTAG_EOF when nothing is left, or an error. A short read
// shrinks the packet and sets the corrupt flag.
int tqformat_read_payload(TQIOContext *pb, TQPacket *pkt, int size);
// The same into a buffer of s's payload pool, whose buffers hold pool_size bytes (size may
// be less: the last packet of a stream). A new pool_size starts a new pool.
int demux_read_pooled_payload(TQFormatContext *s, TQPacket *pkt, int size, int pool_size);
// tqformat_read_payload from s->pb into a buffer of s's size-class pools, for packets of
// varying sizes that are mostly freed on another thread than the demuxer's.
int demux_read_sized_payload(TQFormatContext *s, TQPacket *pkt, int size);
// Releases s's size-class pools (buffers still out keep their memory until let go).
void demux_free_sized_pools(TQFormatContext *s);
// A buffer for a TQIOContext over a file or pipe, freed with tq_free; null when out of memory.
// It starts on a page boundary: the kernel copies a file's pages into it, and on some
// processors that copy runs about three times slower into memory that starts a few bytes
// past a page boundary, where large malloc blocks start.
uint8_t *tqio_alloc_buffer(size_t size);
// Puts back probe bytes read from the start of s so that reading starts over at 0.
// *buf (probe data) is taken over; returns 0 or ENOMEM.
int tqio_rewind_with_probe_data(TQIOContext *s, uint8_t **buf, int buf_size);
// The stream (by index in s) to which a demuxer hands a packet. Null when out of range.
TQStream *format_stream(TQFormatContext *s, int index);

// Plain PCM in files: fixed-size frames of block_align bytes.
// Reads 4096 samples' worth of whole blocks (fewer at the end) from the current position.
int pcm_read_packet(TQFormatContext *s, TQPacket *pkt, int64_t data_end);
// Seeks a PCM stream exactly to a sample; data starts at data_offset.
int pcm_read_seek(TQFormatContext *s, int stream_index, int64_t min_ts, int64_t ts, int64_t max_ts, int flags,
                  int64_t data_offset, int64_t data_end);

// A frame-grid seek for formats with fixed-size frames starting at data_offset.
int fixed_frame_seek(TQFormatContext *s, int stream_index, int64_t min_ts, int64_t ts, int64_t max_ts, int flags,
                     int64_t data_offset, int64_t frame_size, int64_t nb_frames);

// The muxer's per-stream output check used by several simple muxers: exactly one stream
// of type with one of the allowed codecs (ids end with TQ_CODEC_ID_NONE; null: any).
int mux_check_single_stream(TQFormatContext *s, TQMediaType type, const TQCodecID *allowed);
// Whether stream index's codec is one of the allowed (as above); logs and returns EINVAL when not.
int mux_check_stream_codec(TQFormatContext *s, unsigned index, const TQCodecID *allowed);
// The samples at the end of an audio packet that only pad it (its skip-samples record), or 0.
uint32_t mux_packet_padding(const TQPacket *pkt);

// The item name of a format context: the format's short name.
const char *format_context_item_name(void *ctx);

// The name of a well-known container whose usual extension filename has, when this build
// has no muxer for it (callers ask only after no muxer matched); null otherwise.
const char *unavailable_format_for_filename(const char *filename);

// Adds text (not empty) as side data of the kind to pkt; nothing for empty text. 0 or ENOMEM.
int packet_add_text_side_data(TQPacket *pkt, TQPacketSideDataType type, const std::string &text);
