/*
 * Runs the scripted side of the scheduler tests: thunks that turn a node's void pointer back into
 * its task, and loops that play demuxer, decoder, filter, encoder and muxer. A loop pulls one item
 * from the scheduler, converts or records it and passes it on until a call fails or reports the
 * end. Packets and frames are reused between rounds, so they are unreferenced after use and freed
 * at exit. An end of stream is mostly returned as 0, so that a normal stop does not look like a
 * node failure.
 */
#include "sched_fakes.h"

#include <chrono>
#include <thread>

#include "tqcodec/packet.h"
#include "tqutil/channel_layout.h"
#include "tqutil/error.h"
#include "tqutil/frame.h"
#include "tqutil/samplefmt.h"

const TQClass fake_node_class = {"FakeNode", nullptr, nullptr, 0, 0, 0, TQ_CLASS_CATEGORY_NA, nullptr, nullptr, nullptr};

int FakeTask::run(void *ctx)
{
    FakeTask *t = (FakeTask *)ctx;
    // Set before the body and matched by returned after it, so another thread can tell a body that
    // is still blocked from one that never started.
    t->entered = true;
    int ret = t->body ? t->body() : 0;
    t->returned = true;
    return ret;
}

int FakeTask::run_open(void *ctx, const TQFrame *frame)
{
    FakeTask *t = (FakeTask *)ctx;
    return t->open ? t->open(frame) : 0;
}

int FakeTask::run_header(void *ctx)
{
    FakeTask *t = (FakeTask *)ctx;
    return t->header ? t->header() : 0;
}

void MuxRecord::add(int stream, int64_t dts)
{
    std::lock_guard<std::mutex> guard(lock);
    packets.emplace_back(stream, dts);
}

std::vector<std::pair<int, int64_t>> MuxRecord::snapshot()
{
    // The copy is made under the lock, so a test may walk the result while the muxer thread goes
    // on adding.
    std::lock_guard<std::mutex> guard(lock);
    return packets;
}

int fake_demux_run(Scheduler *sch, unsigned demux, const std::vector<ScriptPacket> &script, std::vector<int> *results)
{
    TQPacket *pkt = tq_packet_alloc();
    int ret = 0;
    for (const auto &sp : script) {
        // Size 0 leaves the packet without payload, carrying only its timestamps and stream.
        if (sp.size) {
            tq_new_packet(pkt, sp.size);
        }
        pkt->stream_index = sp.stream;
        pkt->dts = pkt->pts = sp.dts;
        pkt->duration = sp.duration;
        pkt->time_base = sp.tb;
        ret = scheduler_demux_send(sch, demux, pkt, 0);
        tq_packet_unref(pkt);
        if (results)
            results->push_back(ret);
        // The end of one stream must not stop the script, because later entries may belong to
        // other streams. Any other error does stop it, after its result was stored.
        if (ret == ERRTAG_EOF)
            continue;
        if (ret < 0)
            break;
    }
    tq_packet_free(&pkt);
    // Terminating is how a demuxer is told to stop; it is no error of its own.
    return ret == ERRTAG_EOF || ret == ERRTAG_EXIT ? 0 : ret;
}

void FakeProbe::took()
{
    // The count goes up before the wait, so a test sees received == 1 while the first item is
    // still held.
    if (received++ == 0 && gated)
        while (!go.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

int fake_dec_passthrough(Scheduler *sch, unsigned dec, FakeProbe *probe)
{
    TQPacket *pkt = tq_packet_alloc();
    TQFrame *frame = tq_frame_alloc();
    int ret;
    while ((ret = scheduler_dec_receive(sch, dec, pkt)) == 0) {
        if (probe)
            probe->took();
        TQFrame *f = fake_audio_frame(pkt->pts, 1, 1000);
        f->pts = pkt->pts;
        f->duration = pkt->duration;
        f->time_base = pkt->time_base;
        f->opaque = pkt->opaque;
        // The reference moves into the reused frame, which leaves f an empty shell to free.
        tq_frame_move_ref(frame, f);
        tq_frame_free(&f);
        tq_packet_unref(pkt);
        ret = scheduler_dec_send(sch, dec, 0, frame);
        tq_frame_unref(frame);
        if (ret < 0)
            break;
    }
    tq_packet_free(&pkt);
    tq_frame_free(&frame);
    return ret == ERRTAG_EOF ? 0 : ret;
}

int fake_enc_passthrough(Scheduler *sch, unsigned enc, FakeProbe *probe)
{
    TQFrame *frame = tq_frame_alloc();
    TQPacket *pkt = tq_packet_alloc();
    int ret;
    while ((ret = scheduler_enc_receive(sch, enc, frame)) == 0) {
        if (probe)
            probe->took();
        tq_new_packet(pkt, 16);
        pkt->pts = pkt->dts = frame->pts;
        pkt->duration = frame->duration;
        pkt->time_base = frame->time_base;
        tq_frame_unref(frame);
        ret = scheduler_enc_send(sch, enc, pkt);
        tq_packet_unref(pkt);
        if (ret < 0)
            break;
    }
    tq_frame_free(&frame);
    tq_packet_free(&pkt);
    return ret == ERRTAG_EOF ? 0 : ret;
}

int fake_filter_passthrough(Scheduler *sch, unsigned fg, FakeProbe *probe)
{
    TQFrame *frame = tq_frame_alloc();
    int ret;
    for (;;) {
        unsigned in = 0;
        ret = scheduler_filter_receive(sch, fg, &in, frame);
        // No frame came with this result, so the loop asks again, starting from input 0.
        if (ret == TQERROR(EAGAIN))
            continue;
        if (ret < 0)
            break;
        if (probe)
            probe->took();
        ret = scheduler_filter_send(sch, fg, 0, frame);
        tq_frame_unref(frame);
        if (ret < 0)
            break;
    }
    tq_frame_free(&frame);
    return ret == ERRTAG_EOF ? 0 : ret;
}

int fake_mux_record(Scheduler *sch, unsigned mux, MuxRecord *rec, int stop_after)
{
    TQPacket *pkt = tq_packet_alloc();
    int ret, count = 0;
    for (;;) {
        ret = scheduler_mux_receive(sch, mux, pkt);
        if (ret == ERRTAG_EOF) {
            // A stream index of 0 or more means that just this stream ended; a negative one means
            // that all have.
            if (pkt->stream_index < 0)
                break;
            continue;
        }
        if (ret < 0)
            break;
        rec->add(pkt->stream_index, pkt->dts);
        tq_packet_unref(pkt);
        // The count is at least 1 here, so the default of -1 never matches. With 3, the loop stops
        // after recording the third packet.
        if (++count == stop_after) {
            ret = ERRTAG_EOF;
            break;
        }
    }
    tq_packet_free(&pkt);
    // With a limit set, the end of stream is passed on as the node's own result.
    return ret == ERRTAG_EOF && stop_after < 0 ? 0 : ret;
}

TQFrame *fake_audio_frame(int64_t pts, int nb_samples, int rate)
{
    TQFrame *f = tq_frame_alloc();
    f->format = TQ_SAMPLE_FMT_S16;
    tq_channel_layout_default(&f->ch_layout, 1);
    f->nb_samples = nb_samples;
    f->sample_rate = rate;
    f->time_base = TQRational{1, rate};
    f->pts = pts;
    f->duration = nb_samples;
    // The buffer is sized from the format, layout and sample count, so these must be set first.
    tq_frame_get_buffer(f, 0);
    return f;
}
