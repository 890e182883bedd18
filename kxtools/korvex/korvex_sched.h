// The transcoding scheduler: every demuxer, decoder, filtergraph, encoder and muxer is a
// node run by its own thread; nodes hand packets and frames to each other only through
// the operations below. While running, the scheduler holds back (chokes) the sources
// whose outputs run ahead, so that all outputs advance together in time.
//
// Result conventions shared by every operation:
// - ERRTAG_EOF means "the destination is finished" (it wants nothing more), never an error;
// - ERRTAG_EXIT means "the scheduler is terminating";
// - EAGAIN comes only from scheduler_filter_receive;
// - a null frame or packet ends the destination it is sent to.
//
// Locks (outer to inner): mux-ready lock → queue locks; encoder sync-queue lock → queue
// locks; schedule lock → waiter and queue locks. The schedule lock is taken with no other
// scheduler lock held. Queue, waiter and finish locks are leaves.
#pragma once

#include <cstddef>
#include <cstdint>

struct TQFrame;
struct TQPacket;
struct Scheduler;

enum SchNodeType {
    SCH_NODE_TYPE_NONE = 0,
    SCH_NODE_TYPE_DEMUX,
    SCH_NODE_TYPE_MUX,
    SCH_NODE_TYPE_DEC,
    SCH_NODE_TYPE_ENC,
    SCH_NODE_TYPE_FILTER_IN,  // also addresses a filtergraph's own task
    SCH_NODE_TYPE_FILTER_OUT,
};

struct SchNodeRef {
    SchNodeType type;
    unsigned idx;         // the node
    unsigned idx_stream;  // stream, output or pad within the node
};

constexpr SchNodeRef SCH_DSTREAM(unsigned file, unsigned stream) { return {SCH_NODE_TYPE_DEMUX, file, stream}; }
constexpr SchNodeRef SCH_MSTREAM(unsigned file, unsigned stream) { return {SCH_NODE_TYPE_MUX, file, stream}; }
constexpr SchNodeRef SCH_DEC_IN(unsigned dec) { return {SCH_NODE_TYPE_DEC, dec, 0}; }
constexpr SchNodeRef SCH_DEC_OUT(unsigned dec, unsigned out) { return {SCH_NODE_TYPE_DEC, dec, out}; }
constexpr SchNodeRef SCH_ENC(unsigned enc) { return {SCH_NODE_TYPE_ENC, enc, 0}; }
constexpr SchNodeRef SCH_FILTER_IN(unsigned fg, unsigned in) { return {SCH_NODE_TYPE_FILTER_IN, fg, in}; }
constexpr SchNodeRef SCH_FILTER_OUT(unsigned fg, unsigned out) { return {SCH_NODE_TYPE_FILTER_OUT, fg, out}; }

// A node's thread body; ctx is the node's owner, whose first member points to its TQClass
// (its log context prefixes the task's messages). Returns 0, ERRTAG_EOF or an error.
typedef int (*SchThreadFunc)(void *ctx);
// Writes the muxer's header once every stream is ready. 0 or an error.
typedef int (*SchMuxInitFunc)(void *ctx);
// Opens an encoder on its first frame: negative error, 0, or the fixed audio frame size.
typedef int (*SchEncOpenFunc)(void *ctx, const TQFrame *frame);
// Writes the SDP description of every output once all muxers are initialised.
typedef int (*SchSdpWriter)(void *opaque, const char *filename);

// Demuxer send flag: the stream-copy end of this packet's stream was reached.
#define DEMUX_SEND_STREAMCOPY_EOF 1

// ---- building (before scheduler_start; each returns the new index or an error) ----
Scheduler *scheduler_alloc(void);
// Stops the scheduler when it runs and frees everything; *psch becomes null.
void scheduler_free(Scheduler **psch);
int scheduler_set_sdp_filename(Scheduler *sch, const char *name);
// The function that writes the SDP (the muxer unit's); without one nothing is written.
void scheduler_set_sdp_writer(Scheduler *sch, SchSdpWriter writer, void *opaque);

int scheduler_add_muxer(Scheduler *sch, SchThreadFunc func, SchMuxInitFunc init, void *ctx, int sdp_auto,
                        unsigned thread_queue_size);
int scheduler_add_mux_stream(Scheduler *sch, unsigned mux);
int scheduler_add_demuxer(Scheduler *sch, SchThreadFunc func, void *ctx);
int scheduler_add_demux_stream(Scheduler *sch, unsigned demux);
int scheduler_add_decoder(Scheduler *sch, SchThreadFunc func, void *ctx, int send_end_ts);
int scheduler_add_decoder_output(Scheduler *sch, unsigned dec);
int scheduler_add_encoder(Scheduler *sch, SchThreadFunc func, void *ctx, SchEncOpenFunc open_cb);
int scheduler_add_filtergraph(Scheduler *sch, unsigned nb_inputs, unsigned nb_outputs, SchThreadFunc func,
                              void *ctx);
int scheduler_add_sync_queue(Scheduler *sch, int64_t buf_size_us, void *logctx);
int scheduler_sync_queue_add_encoder(Scheduler *sch, unsigned sq, unsigned enc, int limiting, int64_t max_frames);
// Legal pairs: demuxer stream → muxer stream or decoder; decoder output → encoder or
// filtergraph input; encoder → muxer stream or decoder; filtergraph output → filtergraph
// input or encoder. 0, or EINVAL for anything else.
int scheduler_connect(Scheduler *sch, SchNodeRef src, SchNodeRef dst);
// Limits of the packets buffered for a muxer stream before the muxer runs.
void scheduler_mux_stream_buffering(Scheduler *sch, unsigned mux, unsigned stream, size_t data_threshold,
                                    int max_packets);
int scheduler_mux_add_heartbeat(Scheduler *sch, unsigned mux, unsigned stream, unsigned dec);
// A graph that will not run: it counts as exited and its queue is dropped.
void scheduler_remove_filtergraph(Scheduler *sch, unsigned fg);

// The stream's parameters are final; once every stream of the muxer is ready (and the
// scheduler runs) the header is written and the muxer's thread started. 0 or an error.
int scheduler_mux_stream_ready(Scheduler *sch, unsigned mux, unsigned stream);

// ---- running ----
// Checks the graph, then starts the threads. 0 or an error (the scheduler is then stopped).
int scheduler_start(Scheduler *sch);
// Waits up to timeout_us (monotonic clock). True when every muxer has finished or a task
// failed. *transcode_ts receives the latest timestamp muxed so far, in microseconds.
int scheduler_wait(Scheduler *sch, int64_t timeout_us, int64_t *transcode_ts);
// Terminates and joins every thread. The merged result of all tasks.
int scheduler_stop(Scheduler *sch, int64_t *finish_ts);

// ---- data path ----
// Demuxer: 0, ERRTAG_EOF (every destination of the packet's stream finished), ERRTAG_EXIT
// or an error. stream_index -1 is a loop flush: the packet comes back with the latest end
// timestamp of the file's audio decoders in pts and time_base.
int scheduler_demux_send(Scheduler *sch, unsigned demux, TQPacket *pkt, unsigned flags);
// Demuxer, before it reads a packet: when its packets have one destination, a decoder,
// waits until that decoder's queue has room for another packet like its last, so that a
// packet read does not wait in the demuxer while the queue is full.
void scheduler_demux_wait_for_room(Scheduler *sch, unsigned demux);
// Decoder: 0 or ERRTAG_EOF. Before the call after a flush request the decoder writes its
// end timestamp into pkt (pts, time_base).
int scheduler_dec_receive(Scheduler *sch, unsigned dec, TQPacket *pkt);
int scheduler_dec_send(Scheduler *sch, unsigned dec, unsigned out, TQFrame *frame);
// Filtergraph: *in_idx is the input wanted (the input count: none in particular) and on
// return the stream of the frame (the input count: a command). 0, EAGAIN or ERRTAG_EOF.
// Any input's frames may be returned, not only the wanted one's.
int scheduler_filter_receive(Scheduler *sch, unsigned fg, unsigned *in_idx, TQFrame *frame);
void scheduler_filter_receive_finish(Scheduler *sch, unsigned fg, unsigned in_idx);
int scheduler_filter_send(Scheduler *sch, unsigned fg, unsigned out, TQFrame *frame);
// Queues a command frame to the graph; may block while the graph's queue is full.
int scheduler_filter_command(Scheduler *sch, unsigned fg, TQFrame *frame);
void scheduler_filter_choke_inputs(Scheduler *sch, unsigned fg);
// Encoder.
int scheduler_enc_receive(Scheduler *sch, unsigned enc, TQFrame *frame);
int scheduler_enc_send(Scheduler *sch, unsigned enc, TQPacket *pkt);
// Muxer: 0 or ERRTAG_EOF; pkt->stream_index is the stream, -1 when all ended.
int scheduler_mux_receive(Scheduler *sch, unsigned mux, TQPacket *pkt);
void scheduler_mux_receive_finish(Scheduler *sch, unsigned mux, unsigned stream);
// Copies pkt's properties to every decoder registered for the stream. Never blocks: a
// decoder whose queue is full misses this heartbeat.
int scheduler_mux_send_heartbeat(Scheduler *sch, unsigned mux, unsigned stream, const TQPacket *pkt);
