// The common decoding step and the audio, video and subtitle decoder threads.
#include "plovik/plovik_decode.h"

#include "plovik/plovik_clock.h"
#include "plovik/plovik_display.h"
#include "plovik/plovik_filter.h"
#include "plovik/plovik_queue.h"
#include "tqfilter/buffersink.h"
#include "tqfilter/buffersrc.h"
#include "tqfilter/tqfilter.h"
#include "tqutil/error.h"
#include "tqutil/log.h"
#include "tqutil/mathematics.h"
#include "tqutil/mem.h"
#include "tqutil/pixdesc.h"
#include "tqutil/samplefmt.h"

// Turns queued packets into decoded frames and hands them to the frame queues. Each decoder thread
// loops over decode_next_frame, which fetches packets of the current serial and asks the codec for
// output. Audio and video frames then pass through a filter graph before they are queued, while a
// subtitle is decoded straight into its queue slot. Serials tie the steps together: once the
// queue's serial moves on, older packets are dropped, the codec is flushed and the filter graphs
// are rebuilt. A decoder must be initialised before its thread is launched and stopped before it
// is destroyed.
int init_stream_decoder(StreamDecoder *d, TQCodecContext *codec, StreamPacketQueue *queue, SDL_cond *empty_queue)
{
    d->pkt = tq_packet_alloc();
    if (!d->pkt)
        return TQERROR(ENOMEM);
    d->codec = codec;
    d->queue = queue;
    d->queue_empty_signal = empty_queue;
    d->initial_pts = NO_TIMESTAMP;
    d->packet_serial = -1;
    d->finished_serial = 0;
    d->resend_packet = 0;
    d->expected_pts = NO_TIMESTAMP;
    return 0;
}

int launch_decoder_thread(StreamDecoder *d, int (*fn)(void *), const char *name, void *arg)
{
    start_packet_queue(d->queue);
    d->thread = SDL_CreateThread(fn, name, arg);
    if (!d->thread) {
        tq_log(nullptr, LOG_LEVEL_ERROR, "SDL_CreateThread(): %s\n", SDL_GetError());
        return TQERROR(ENOMEM);
    }
    return 0;
}

void stop_decoder(StreamDecoder *d, DecodedFrameQueue *fq)
{
    // The thread may be waiting for a packet or for a free frame slot, so both queues are woken
    // before the join. The flush comes last, when the thread can no longer take packets.
    abort_packet_queue(d->queue);
    wake_frame_queue(fq);
    SDL_WaitThread(d->thread, nullptr);
    d->thread = nullptr;
    flush_packet_queue(d->queue);
}

void destroy_stream_decoder(StreamDecoder *d)
{
    tq_packet_free(&d->pkt);
    tqcodec_free_context(&d->codec);
}

int64_t frame_byte_position(const TQFrame *frame)
{
    if (!frame->opaque_ref || frame->opaque_ref->size < sizeof(PacketPosition))
        return -1;
    return ((const PacketPosition *)frame->opaque_ref->data)->position;
}

namespace {

// Step 2: frames the codec already holds. Again-later when it needs a packet.
int receive_decoded_frame(StreamDecoder *d, TQFrame *frame)
{
    // Another turn happens only after an error other than end of stream or again-later: it is
    // passed over and the codec is asked once more. The abort test lets stop_decoder end the loop.
    for (;;) {
        if (d->queue->aborted)
            return -1;
        int ret = tqcodec_receive_frame(d->codec, frame);
        if (ret >= 0) {
            if (d->codec->codec_type == TQMEDIA_TYPE_VIDEO) {
                // -1 takes the codec's best-effort time and 0 the packet's dts; with other values
                // the frame keeps the pts it came with.
                int mode = player_settings.pts_reorder_mode;
                if (mode == -1)
                    frame->pts = frame->best_effort_timestamp;
                else if (!mode)
                    frame->pts = frame->pkt_dts;
            } else {
                TQRational tb{1, frame->sample_rate};
                if (frame->pts != NO_TIMESTAMP)
                    frame->pts = tq_rescale_q(frame->pts, d->codec->pkt_timebase, tb);
                else if (d->expected_pts != NO_TIMESTAMP)
                    frame->pts = tq_rescale_q(d->expected_pts, d->expected_pts_time_base, tb);
                // Predicts the time of a next frame that arrives without one. At 48000 Hz a pts of
                // 1000 in milliseconds has become 48000, counted in samples, so after 1024 samples
                // the next frame is expected at 49024.
                if (frame->pts != NO_TIMESTAMP) {
                    d->expected_pts = frame->pts + frame->nb_samples;
                    d->expected_pts_time_base = tb;
                }
            }
            return 1;
        }
        if (ret == ERRTAG_EOF) {
            // Records that this serial is fully decoded, then resets the codec, which would
            // otherwise accept no packets after its end of stream.
            d->finished_serial = d->packet_serial;
            tqcodec_flush_buffers(d->codec);
            return 0;
        }
        if (ret == TQERROR(EAGAIN))
            return ret;
    }
}

// Step 3: the next packet of the current serial into d->pkt. 0 or -1 when aborted.
int fetch_current_packet(StreamDecoder *d)
{
    for (;;) {
        if (packet_queue_count(d->queue) == 0)
            SDL_CondSignal(d->queue_empty_signal);
        // The packet held back earlier is still the decoder's current one and packet_serial still
        // belongs to it, so nothing is taken from the queue.
        if (d->resend_packet) {
            d->resend_packet = 0;
        } else {
            int old_serial = d->packet_serial;
            if (take_packet(d->queue, d->pkt, &d->packet_serial) < 0)
                return -1;
            // A new serial means the packets do not continue the old ones. The codec is flushed so
            // the two runs do not mix, and the predicted time starts again from the initial one.
            if (old_serial != d->packet_serial) {
                tqcodec_flush_buffers(d->codec);
                d->finished_serial = 0;
                d->expected_pts = d->initial_pts;
                d->expected_pts_time_base = d->initial_pts_time_base;
            }
        }
        // The queue may have moved on while this packet waited: a packet of serial 3 is dropped
        // once the queue is at 4, and the loop takes the next.
        if (d->queue->serial == d->packet_serial)
            return 0;
        tq_packet_unref(d->pkt);
    }
}

int decode_subtitle_packet(StreamDecoder *d, TQSubtitle *sub)
{
    int got = 0;
    int ret = tqcodec_decode_subtitle2(d->codec, sub, &got, d->pkt);
    if (ret < 0) {
        // A packet that fails to decode counts as one without a subtitle, so decoding goes on with
        // the next.
        ret = TQERROR(EAGAIN);
    } else {
        // An empty packet drains the codec one subtitle at a time, so it is sent again until
        // nothing comes out. The unref below leaves it empty, which is all a resend needs.
        if (got && !d->pkt->data)
            d->resend_packet = 1;
        ret = got ? 0 : (d->pkt->data ? TQERROR(EAGAIN) : ERRTAG_EOF);
    }
    tq_packet_unref(d->pkt);
    return ret;
}

int send_media_packet(StreamDecoder *d)
{
    // The byte position travels with the packet as a reference, for frame_byte_position to read
    // from the frame. Packets without a buffer, such as the empty one that starts draining, get
    // none.
    if (d->pkt->buf && !d->pkt->opaque_ref) {
        d->pkt->opaque_ref = tq_buffer_allocz(sizeof(PacketPosition));
        if (!d->pkt->opaque_ref)
            return TQERROR(ENOMEM);
        ((PacketPosition *)d->pkt->opaque_ref->data)->position = d->pkt->pos;
    }
    // On again-later the packet is kept for the next fetch. After any other result, errors
    // included, it is released and decoding moves on.
    if (tqcodec_send_packet(d->codec, d->pkt) == TQERROR(EAGAIN)) {
        tq_log(d->codec, LOG_LEVEL_ERROR,
               "Receive_frame and send_packet both returned EAGAIN, which is an API violation.\n");
        d->resend_packet = 1;
    } else {
        tq_packet_unref(d->pkt);
    }
    return 0;
}

} // namespace

// Alternates between taking output from the codec and feeding it one packet. The codec is asked
// first because one packet can yield several frames.
int decode_next_frame(StreamDecoder *d, TQFrame *frame, TQSubtitle *sub)
{
    int ret = TQERROR(EAGAIN);
    for (;;) {
        if (d->queue->serial == d->packet_serial) {
            if (d->codec->codec_type == TQMEDIA_TYPE_SUBTITLE) {
                // For subtitles ret comes from decode_subtitle_packet at the end of the turn
                // before; on the first turn it is still again-later.
                if (ret == 0)
                    return 1;
                if (ret == ERRTAG_EOF)
                    return 0;
            } else {
                ret = receive_decoded_frame(d, frame);
                if (ret != TQERROR(EAGAIN))
                    return ret;
            }
        }
        if (fetch_current_packet(d) < 0)
            return -1;
        if (d->codec->codec_type == TQMEDIA_TYPE_SUBTITLE) {
            ret = decode_subtitle_packet(d, sub);
        } else {
            ret = send_media_packet(d);
            if (ret < 0)
                return ret;
            ret = TQERROR(EAGAIN);
        }
    }
}

namespace {

// With one channel, packed and planar samples lie in memory the same way, so mono formats are
// compared by their packed form and that difference causes no rebuild.
bool audio_formats_differ(int fmt1, int64_t ch1, int fmt2, int64_t ch2)
{
    if (ch1 == 1 && ch2 == 1)
        return tq_get_packed_sample_fmt(fmt1) != tq_get_packed_sample_fmt(fmt2);
    return ch1 != ch2 || fmt1 != fmt2;
}

int reconfigure_audio_graph(VideoState *is, const TQFrame *frame, int *last_serial)
{
    AudioFormatParams *fp = &is->audio_filter_params;
    char old_layout[1024], new_layout[1024];
    tq_channel_layout_describe(&fp->ch_layout, old_layout, sizeof(old_layout));
    tq_channel_layout_describe(&frame->ch_layout, new_layout, sizeof(new_layout));
    const char *old_fmt = tq_get_sample_fmt_name(fp->sample_format), *new_fmt = tq_get_sample_fmt_name(frame->format);
    tq_log(nullptr, LOG_LEVEL_DEBUG,
           "Audio frame changed from rate:%d ch:%d fmt:%s layout:%s serial:%d to rate:%d ch:%d fmt:%s layout:%s "
           "serial:%d\n",
           fp->sample_rate, fp->ch_layout.nb_channels, old_fmt ? old_fmt : "none", old_layout, *last_serial,
           frame->sample_rate, frame->ch_layout.nb_channels, new_fmt ? new_fmt : "none", new_layout,
           is->audio_decoder.packet_serial);
    fp->sample_format = frame->format;
    int ret = tq_channel_layout_copy(&fp->ch_layout, &frame->ch_layout);
    if (ret < 0)
        return ret;
    fp->sample_rate = frame->sample_rate;
    *last_serial = is->audio_decoder.packet_serial;
    return build_audio_filters(is, player_settings.audio_filter_chain, 1);
}

// Moves every frame the audio sink has into the sample queue.
int drain_audio_sink(VideoState *is, TQFrame *frame)
{
    int ret;
    TQRational tb = tq_buffersink_get_time_base(is->audio_filter_sink);
    while ((ret = tq_buffersink_get_frame_flags(is->audio_filter_sink, frame, 0)) >= 0) {
        QueuedFrame *af = wait_writable_slot(&is->sample_queue);
        if (!af)
            return -1;
        af->pts = frame->pts == NO_TIMESTAMP ? NAN : frame->pts * tq_q2d(tb);
        af->byte_position = frame_byte_position(frame);
        af->serial = is->audio_decoder.packet_serial;
        af->duration = tq_q2d(TQRational{frame->nb_samples, frame->sample_rate});
        tq_frame_move_ref(af->frame, frame);
        commit_frame(&is->sample_queue);
        // After a serial change the rest of the sink is outdated. ret is not negative here, so the
        // thread goes on and rebuilds the graph at the first frame of the new serial.
        if (is->audio_packets.serial != is->audio_decoder.packet_serial)
            break;
    }
    if (ret == ERRTAG_EOF)
        is->audio_decoder.finished_serial = is->audio_decoder.packet_serial;
    return ret;
}

} // namespace

int audio_decoder_thread(void *arg)
{
    VideoState *is = (VideoState *)arg;
    TQFrame *frame = tq_frame_alloc();
    if (!frame)
        return TQERROR(ENOMEM);
    int last_serial = -1;
    int ret = 0;
    do {
        int got = decode_next_frame(&is->audio_decoder, frame, nullptr);
        if (got < 0) {
            ret = got;
            break;
        }
        // In a do-while loop continue jumps to the condition, which tests the ret left by the
        // previous drain and so lets the thread wait for further packets.
        if (!got)
            continue;
        AudioFormatParams *fp = &is->audio_filter_params;
        // Layouts are compared as well as channel counts, since two layouts of the same count can
        // hold different speakers. A new serial rebuilds too, so samples held in the old graph do
        // not reach the new run.
        bool reconfigure =
            audio_formats_differ(fp->sample_format, fp->ch_layout.nb_channels, frame->format,
                                 frame->ch_layout.nb_channels) ||
            tq_channel_layout_compare(&fp->ch_layout, &frame->ch_layout) || fp->sample_rate != frame->sample_rate ||
            is->audio_decoder.packet_serial != last_serial;
        if (reconfigure && (ret = reconfigure_audio_graph(is, frame, &last_serial)) < 0)
            break;
        if ((ret = tq_buffersrc_add_frame(is->audio_filter_source, frame)) < 0)
            break;
        ret = drain_audio_sink(is, frame);
        if (ret == -1)
            break;
    } while (ret >= 0 || ret == TQERROR(EAGAIN) || ret == ERRTAG_EOF);
    tqfilter_graph_free(&is->audio_graph);
    tq_frame_free(&frame);
    return ret;
}

namespace {

// What the current graph was built for. The start values match no real picture, so the first frame
// builds a graph.
struct VideoGraphState {
    TQFilterGraph *graph = nullptr;
    int width = 0, height = 0, format = -2, serial = -1, filter_index = 0;
    TQRational frame_rate{0, 1};
};

bool drop_early(VideoState *is, const TQFrame *frame, double dpts)
{
    // A positive mode allows drops whichever clock is master, another nonzero mode only while
    // video is not the master, and 0 turns them off.
    int mode = player_settings.frame_drop_mode;
    if (!(mode > 0 || (mode && master_sync_source(is) != SYNC_SOURCE_VIDEO)) || frame->pts == NO_TIMESTAMP)
        return false;
    // Negative when the frame is late: at 10.00 against a master time of 10.05 it is -0.05, and
    // with a filter delay of 0.01 the test below sees -0.06.
    double diff = dpts - get_master_time(is);
    // Gaps of NO_SYNC_THRESHOLD or more do not count as lateness. The serials must agree, or the
    // clock belongs to another run, and a packet must be waiting so that something can follow the
    // dropped frame.
    return !std::isnan(diff) && fabs(diff) < NO_SYNC_THRESHOLD && diff - is->filter_delay < 0 &&
           is->video_decoder.packet_serial == clock_snapshot(&is->video_clock).serial &&
           packet_queue_count(&is->video_packets) > 0;
}

const char *pix_fmt_text(int fmt)
{
    const char *name = tq_get_pix_fmt_name(fmt);
    return name ? name : "none";
}

int rebuild_video_graph(VideoState *is, VideoGraphState *g, const TQFrame *frame)
{
    // Read once, so the chain that is built and the index kept in g agree even if the choice
    // changes meanwhile.
    int index = is->video_filter_index;
    tq_log(nullptr, LOG_LEVEL_DEBUG,
           "Video frame changed from size:%dx%d format:%s serial:%d to size:%dx%d format:%s serial:%d\n", g->width,
           g->height, pix_fmt_text(g->format), g->serial, frame->width, frame->height, pix_fmt_text(frame->format),
           is->video_decoder.packet_serial);
    tqfilter_graph_free(&g->graph);
    g->graph = tqfilter_graph_alloc();
    if (!g->graph)
        return TQERROR(ENOMEM);
    g->graph->nb_threads = player_settings.filter_threads;
    const char *chain = player_settings.video_filter_chain_count ? player_settings.video_filter_chains[index] : nullptr;
    int ret = build_video_filters(g->graph, is, chain, frame);
    if (ret < 0) {
        SDL_Event event{};
        event.type = PLAYER_QUIT_EVENT;
        event.user.code = 1;
        event.user.data1 = is;
        is->exit_status = 1;
        SDL_PushEvent(&event);
        return ret;
    }
    g->width = frame->width;
    g->height = frame->height;
    g->format = frame->format;
    g->serial = is->video_decoder.packet_serial;
    g->filter_index = index;
    g->frame_rate = tq_buffersink_get_frame_rate(is->video_filter_sink);
    return 0;
}

// Queues one filtered picture. 0, or -1 when the queue was aborted.
int queue_picture(VideoState *is, TQFrame *frame, double pts, double duration, int64_t pos, int serial)
{
    QueuedFrame *vp = wait_writable_slot(&is->picture_queue);
    if (!vp)
        return -1;
    vp->sample_aspect_ratio = frame->sample_aspect_ratio;
    vp->in_texture = 0;
    vp->width = frame->width;
    vp->height = frame->height;
    vp->format = frame->format;
    vp->pts = pts;
    vp->duration = duration;
    vp->byte_position = pos;
    vp->serial = serial;
    update_default_window_size(vp->width, vp->height, vp->sample_aspect_ratio);
    // The move empties frame for its next use and gives the data to the slot, so the fields are
    // read before it. The commit comes last because it hands over the finished slot.
    tq_frame_move_ref(vp->frame, frame);
    commit_frame(&is->picture_queue);
    return 0;
}

// Queues the pictures the sink has ready, which may be none or several for one frame. Only an
// aborted picture queue gives a negative result; a dry sink, its end and its errors return 0.
int drain_video_sink(VideoState *is, VideoGraphState *g, TQFrame *frame)
{
    int ret = 0;
    while (ret >= 0) {
        is->filter_return_time = player_now();
        ret = tq_buffersink_get_frame_flags(is->video_filter_sink, frame, 0);
        if (ret < 0) {
            if (ret == ERRTAG_EOF)
                is->video_decoder.finished_serial = is->video_decoder.packet_serial;
            return 0;
        }
        // The time the sink took for this picture, which drop_early counts as extra lateness. More
        // than a second is not taken as filter cost and becomes 0.
        is->filter_delay = player_now() - is->filter_return_time;
        if (fabs(is->filter_delay) > 1.0)
            is->filter_delay = 0;
        TQRational tb = tq_buffersink_get_time_base(is->video_filter_sink);
        double duration = g->frame_rate.num && g->frame_rate.den ? 1.0 / tq_q2d(g->frame_rate) : 0;
        double pts = frame->pts == NO_TIMESTAMP ? NAN : frame->pts * tq_q2d(tb);
        int64_t pos = frame_byte_position(frame);
        ret = queue_picture(is, frame, pts, duration, pos, is->video_decoder.packet_serial);
        if (is->video_packets.serial != is->video_decoder.packet_serial)
            break;
    }
    return ret;
}

} // namespace

int video_decoder_thread(void *arg)
{
    VideoState *is = (VideoState *)arg;
    TQFrame *frame = tq_frame_alloc();
    if (!frame)
        return TQERROR(ENOMEM);
    TQStream *st = is->video_stream;
    VideoGraphState g;
    for (;;) {
        int got = decode_next_frame(&is->video_decoder, frame, nullptr);
        if (got < 0)
            break;
        if (!got)
            continue;
        double dpts = frame->pts == NO_TIMESTAMP ? NAN : frame->pts * tq_q2d(st->time_base);
        frame->sample_aspect_ratio = tq_guess_sample_aspect_ratio(is->format_context, st, frame);
        if (drop_early(is, frame, dpts)) {
            is->early_drops++;
            tq_frame_unref(frame);
            continue;
        }
        if (g.width != frame->width || g.height != frame->height || g.format != frame->format ||
            g.serial != is->video_decoder.packet_serial || g.filter_index != is->video_filter_index) {
            if (rebuild_video_graph(is, &g, frame) < 0)
                break;
        }
        if (tq_buffersrc_add_frame(is->video_filter_source, frame) < 0)
            break;
        if (drain_video_sink(is, &g, frame) < 0)
            break;
    }
    tqfilter_graph_free(&g.graph);
    tq_frame_free(&frame);
    return 0;
}

int subtitle_decoder_thread(void *arg)
{
    VideoState *is = (VideoState *)arg;
    for (;;) {
        // The slot is claimed before decoding because the subtitle is written straight into it.
        // Only the commit publishes it, so a turn without a subtitle queues nothing.
        QueuedFrame *sp = wait_writable_slot(&is->subtitle_frame_queue);
        if (!sp)
            break;
        int got = decode_next_frame(&is->subtitle_decoder, nullptr, &sp->sub);
        if (got < 0)
            break;
        if (got && sp->sub.format == 0) {
            // Subtitle times count microseconds: 2500000 becomes 2.5 seconds.
            sp->pts = sp->sub.pts != NO_TIMESTAMP ? sp->sub.pts / 1000000.0 : 0;
            sp->serial = is->subtitle_decoder.packet_serial;
            sp->width = is->subtitle_decoder.codec->width;
            sp->height = is->subtitle_decoder.codec->height;
            sp->in_texture = 0;
            commit_frame(&is->subtitle_frame_queue);
        } else if (got) {
            // A subtitle of another format is not queued, so its data has to be freed here.
            tq_subtitle_free(&sp->sub);
        }
    }
    return 0;
}
