// The read thread: opens the input, chooses and opens the streams, then reads packets
// into the queues, serving seeks, pauses, looping and the end of the input.
#include "plovik/plovik_read.h"

#include <climits>
#include <cstring>
#include <vector>

#include "cmdutils/cmdutils.h"
#include "plovik/plovik_clock.h"
#include "plovik/plovik_queue.h"
#include "plovik/plovik_stream.h"
#include "tqutil/error.h"
#include "tqutil/log.h"
#include "tqutil/mathematics.h"
#include "tqutil/mem.h"

// Runs the demuxing side of the player and the user actions that steer it. The thread opens the
// input and its streams, then repeats one step that applies pauses and seeks, checks how full the
// queues are, and reads and routes a single packet. Other code asks for a seek by filling fields
// in the shared VideoState and signalling a condition; the thread carries it out on its next pass.
// Errors and a requested exit at the end leave the loop through one cleanup path, which posts a
// quit event. Pausing, stream cycling and chapter jumps work on the same state.
int check_interrupt(void *opaque) { return ((VideoState *)opaque)->quit_requested; }

// Stores the status in the shared state as well as in the event, so it can be read without the
// event at hand.
void push_quit_event(VideoState *is, int exit_status)
{
    is->exit_status = exit_status;
    SDL_Event event{};
    event.type = PLAYER_QUIT_EVENT;
    event.user.code = exit_status;
    event.user.data1 = is;
    SDL_PushEvent(&event);
}

// The index test comes first because st is not looked at for a missing stream. A stream passes
// with more than MIN_QUEUED_PACKETS packets and over a second of data: a duration of 180000 at
// 1/90000 is 2.0 seconds. A total duration of 0 says nothing about time, so the count alone
// decides.
bool stream_has_enough_packets(const TQStream *st, int stream_index, bool aborted, int packet_count, int64_t duration)
{
    return stream_index < 0 || aborted || (st->disposition & TQ_DISPOSITION_ATTACHED_PIC) ||
           (packet_count > MIN_QUEUED_PACKETS && (!duration || tq_q2d(st->time_base) * duration > 1.0));
}

// Measures the packet's time from the stream start and then from the start position. With a time
// base of 1/90000, pts 900000, a stream start of 0 and a start position of 5 seconds, the packet
// lies 10 - 5 = 5 seconds in; it fits a play duration of 6 seconds but not one of 3.
bool packet_in_play_range(int64_t pts, int64_t dts, int64_t stream_start, TQRational time_base,
                          int64_t start_position, int64_t play_duration)
{
    if (play_duration == NO_TIMESTAMP)
        return true;
    int64_t ts = pts == NO_TIMESTAMP ? dts : pts;
    int64_t offset = stream_start != NO_TIMESTAMP ? stream_start : 0;
    double start = start_position != NO_TIMESTAMP ? start_position / 1000000.0 : 0;
    return (double)(ts - offset) * tq_q2d(time_base) - start <= play_duration / 1000000.0;
}

// Keeps a relative seek from landing back where it began, which is target - relative. Going
// forward 10 seconds to 50000000 gives a minimum of 40000002, just past the origin 40000000. Going
// back 10 seconds to 30000000 gives a maximum of 39999998. With relative 0 both sides stay open.
// The 2 units leave room for rounding.
void seek_bounds(int64_t target, int64_t relative, int64_t *min_ts, int64_t *max_ts)
{
    *min_ts = relative > 0 ? target - relative + 2 : INT64_MIN;
    *max_ts = relative < 0 ? target - relative - 2 : INT64_MAX;
}

// Byte seeking suits formats whose timestamps may jump, unless the format forbids it. Ogg is
// excluded by name despite its flags.
int resolve_seek_by_bytes(const TQInputFormat *fmt)
{
    return (fmt->flags & TQFMT_TS_DISCONT) && !(fmt->flags & TQFMT_NO_BYTE_SEEK) && strcmp("ogg", fmt->name) != 0;
}

// Tests the format name first, then the URL prefix, which is looked at only when the context has a
// byte reader and a URL.
bool input_is_realtime(const TQFormatContext *ic)
{
    const char *name = ic->iformat->name;
    if (!strcmp(name, "rtp") || !strcmp(name, "rtsp") || !strcmp(name, "sdp"))
        return true;
    return ic->pb && ic->url && (!strncmp(ic->url, "rtp:", 4) || !strncmp(ic->url, "udp:", 4));
}

namespace {

// One packet queue's state, read without holding the read thread up for long.
bool kind_has_enough(TQStream *st, int index, StreamPacketQueue *q)
{
    // A kind without an open stream counts as satisfied; otherwise its empty queue would keep
    // queues_are_full from becoming true through these counts.
    return !st || stream_has_enough_packets(st, index, q->aborted, packet_queue_count(q), packet_queue_duration(q));
}

// Signals are sent without holding this mutex, so one can arrive just before the wait begins and
// be missed. The 10 ms limit bounds that delay, and it also keeps the callers from spinning.
void wait_for_read_wakeup(VideoState *is, SDL_mutex *wait_mutex)
{
    SDL_LockMutex(wait_mutex);
    SDL_CondWaitTimeout(is->continue_read, wait_mutex, 10);
    SDL_UnlockMutex(wait_mutex);
}

// Runs on the read thread between two reads, so the demuxer is not used by a read and a seek at
// once.
void serve_seek_request(VideoState *is, TQFormatContext *ic)
{
    int64_t target = is->seek_target, relative = is->seek_relative;
    int64_t min_ts, max_ts;
    seek_bounds(target, relative, &min_ts, &max_ts);
    int ret = tqformat_seek_file(ic, -1, min_ts, target, max_ts, is->seek_mode_flags);
    if (ret < 0) {
        tq_log(nullptr, LOG_LEVEL_ERROR, "%s: error while seeking\n", ic->url);
    } else {
        // Queues are flushed only after the seek succeeded; after a failure the buffered packets
        // still belong to the current position and play on. Each flush raises a serial, which
        // marks packets and frames from before the seek as stale.
        if (is->audio_stream_index >= 0)
            flush_packet_queue(&is->audio_packets);
        if (is->subtitle_stream_index >= 0)
            flush_packet_queue(&is->subtitle_packets);
        if (is->video_stream_index >= 0)
            flush_packet_queue(&is->video_packets);
        // For a byte seek the target is a file offset and not a time, so the external clock is set
        // to NAN instead of a wrong position.
        if (is->seek_mode_flags & TQSEEK_FLAG_BYTE)
            set_clock(&is->external_clock, NAN, 0);
        else
            set_clock(&is->external_clock, target / 1000000.0, 0);
    }
    // Cleared only now because request_seek refuses new requests while the flag is set, which
    // keeps the target fields unchanged during the seek.
    is->seek_request = 0;
    // The flush also dropped a queued cover picture, so it has to be queued again. Clearing
    // end_of_file below lets the next end of input put fresh end markers in the queues.
    is->attachments_request = 1;
    is->end_of_file = 0;
    // Playback is resumed for a single frame, so the picture at the new position appears even
    // though the player was paused.
    if (is->is_paused) {
        toggle_pause_state(is);
        is->frame_step = 1;
    }
}

// 0, or a negative error when the picture cannot be queued.
int queue_attached_picture(VideoState *is, TQPacket *pkt)
{
    TQStream *st = is->video_stream;
    if (st && (st->disposition & TQ_DISPOSITION_ATTACHED_PIC)) {
        int ret = tq_packet_ref(pkt, &st->attached_pic);
        if (ret < 0)
            return ret;
        // This leaves pkt blank, and the next call reuses it as the end marker. The marker follows
        // the picture at once because no further packet comes for it.
        queue_packet(&is->video_packets, pkt);
        queue_end_marker(&is->video_packets, pkt, is->video_stream_index);
    }
    is->attachments_request = 0;
    return 0;
}

// A decoder counts as done when it finished the queue's current serial and its ring has nothing
// left to show. Comparing serials keeps an end reached before a seek from counting afterwards.
// Subtitles do not hold up the end, and a missing audio or video stream counts as done.
bool playback_finished(VideoState *is)
{
    if (is->is_paused)
        return false;
    bool audio_done = !is->audio_stream.load() ||
                      (is->audio_decoder.finished_serial == is->audio_packets.serial &&
                       frames_remaining(&is->sample_queue) == 0);
    bool video_done = !is->video_stream.load() ||
                      (is->video_decoder.finished_serial == is->video_packets.serial &&
                       frames_remaining(&is->picture_queue) == 0);
    return audio_done && video_done;
}

// A request made while another is pending is dropped, not queued. The flag is set after the fields
// it announces, and the signal cuts short a wait in the read loop.
void request_seek(VideoState *is, int64_t target, int64_t relative, bool by_bytes)
{
    if (is->seek_request)
        return;
    is->seek_target = target;
    is->seek_relative = relative;
    is->seek_mode_flags = by_bytes ? TQSEEK_FLAG_BYTE : 0;
    is->seek_request = 1;
    SDL_CondSignal(is->continue_read);
}

void report_metadata_updates(TQFormatContext *ic, TQStream *st, int stream_index)
{
    // Only the printing depends on the status line. The event flags are cleared in either case, so
    // an old update is not reported later.
    if (player_settings.status_line_mode) {
        if (ic->event_flags & TQFMT_EVENT_FLAG_METADATA_UPDATED) {
            // Erases the terminal's current line and returns to its start, so the status line does
            // not mix with the metadata.
            fprintf(stderr, "\033[2K\r");
            log_dictionary(nullptr, ic->metadata, "\r  New metadata", "    ", LOG_LEVEL_INFO);
        }
        if (st->event_flags & TQSTREAM_EVENT_FLAG_METADATA_UPDATED) {
            char title[96];
            snprintf(title, sizeof(title), "\r  New metadata for stream %d", stream_index);
            fprintf(stderr, "\033[2K\r");
            log_dictionary(nullptr, st->metadata, title, "    ", LOG_LEVEL_INFO);
        }
    }
    ic->event_flags &= ~TQFMT_EVENT_FLAG_METADATA_UPDATED;
    st->event_flags &= ~TQSTREAM_EVENT_FLAG_METADATA_UPDATED;
}

// Each branch leaves pkt blank, by handing its contents to a queue or by dropping them, so the
// loop can reuse one packet for all its reads. Attached pictures are dropped here because
// queue_attached_picture delivers them.
void route_packet(VideoState *is, TQFormatContext *ic, TQPacket *pkt)
{
    TQStream *st = ic->streams[pkt->stream_index];
    bool in_range = packet_in_play_range(pkt->pts, pkt->dts, st->start_time, st->time_base,
                                         player_settings.start_position, player_settings.play_duration);
    if (in_range && pkt->stream_index == is->audio_stream_index)
        queue_packet(&is->audio_packets, pkt);
    else if (in_range && pkt->stream_index == is->video_stream_index &&
             !(st->disposition & TQ_DISPOSITION_ATTACHED_PIC))
        queue_packet(&is->video_packets, pkt);
    else if (in_range && pkt->stream_index == is->subtitle_stream_index)
        queue_packet(&is->subtitle_packets, pkt);
    else
        tq_packet_unref(pkt);
}

// Either the byte total passes its limit, whichever stream caused it, or each kind has enough. The
// first test stops memory growth when one stream is starved while another piles up.
bool queues_are_full(VideoState *is)
{
    int64_t bytes = packet_queue_bytes(&is->audio_packets) + packet_queue_bytes(&is->video_packets) +
                    packet_queue_bytes(&is->subtitle_packets);
    return bytes > MAX_QUEUE_BYTES ||
           (kind_has_enough(is->audio_stream, is->audio_stream_index, &is->audio_packets) &&
            kind_has_enough(is->video_stream, is->video_stream_index, &is->video_packets) &&
            kind_has_enough(is->subtitle_stream, is->subtitle_stream_index, &is->subtitle_packets));
}

// At the end of playback: true when another loop was requested.
bool loop_again(VideoState *is)
{
    // A count of 1 means this was the last round. A count of 3 is stored as 2, then as 1, giving
    // two restarts and three rounds in total; 0 is never lowered and so loops without end.
    int loops = setting_load(player_settings.loop_count);
    if (loops == 1)
        return false;
    if (loops) {
        setting_store(player_settings.loop_count, --loops);
        if (!loops)
            return false;
    }
    int64_t start = player_settings.start_position != NO_TIMESTAMP ? player_settings.start_position : 0;
    request_seek(is, start, 0, false);
    return true;
}

// READ_QUIET_END stops the thread without a quit event, so the player stays open; READ_FAILED
// leaves with the error in *result.
enum ReadStep { READ_CONTINUE, READ_QUIET_END, READ_FAILED };

// A read that gave no packet: the end of the input is marked once on every queue; a
// broken byte reader ends the thread.
ReadStep handle_read_failure(VideoState *is, TQFormatContext *ic, TQPacket *pkt, int ret, SDL_mutex *wait_mutex,
                             int *result)
{
    // The end_of_file flag keeps the markers from being queued again on each later failed read.
    // The failed read left pkt without data, which is what an end marker needs.
    if ((ret == ERRTAG_EOF || (ic->pb && tqio_feof(ic->pb))) && !is->end_of_file) {
        if (is->video_stream_index >= 0)
            queue_end_marker(&is->video_packets, pkt, is->video_stream_index);
        if (is->audio_stream_index >= 0)
            queue_end_marker(&is->audio_packets, pkt, is->audio_stream_index);
        if (is->subtitle_stream_index >= 0)
            queue_end_marker(&is->subtitle_packets, pkt, is->subtitle_stream_index);
        is->end_of_file = 1;
    }
    if (ic->pb && ic->pb->error) {
        *result = ic->pb->error;
        return player_settings.exit_at_end ? READ_FAILED : READ_QUIET_END;
    }
    // Reached at the end of the input or after a passing error. The thread stays alive because a
    // seek or a loop may still ask for more data.
    wait_for_read_wakeup(is, wait_mutex);
    return READ_CONTINUE;
}

// One pass of the read loop. *result receives the thread's result on READ_FAILED.
ReadStep read_loop_step(VideoState *is, TQFormatContext *ic, TQPacket *pkt, SDL_mutex *wait_mutex, int *result)
{
    apply_stream_discards(is, ic);
    // The demuxer is told only when the state changes, not on each pass. The result of pausing is
    // kept because toggle_pause_state consults it.
    if (is->is_paused != is->demuxer_paused) {
        is->demuxer_paused = is->is_paused;
        if (is->demuxer_paused)
            is->read_pause_result = tq_read_pause(ic);
        else
            tq_read_play(ic);
    }
    // These inputs are not read while paused; the short sleep keeps the loop from using a full
    // core.
    if (is->is_paused &&
        (!strcmp(ic->iformat->name, "rtsp") || (ic->pb && !strncmp(is->input_name, "mmsh:", 5)))) {
        SDL_Delay(10);
        return READ_CONTINUE;
    }
    if (is->seek_request)
        serve_seek_request(is, ic);
    if (is->attachments_request && (*result = queue_attached_picture(is, pkt)) < 0)
        return READ_FAILED;

    // Values below 1 all keep the limit on. The test comes after the seek handling, so a full
    // buffer cannot hold up a seek.
    if (setting_load(player_settings.unlimited_buffering) < 1 && queues_are_full(is)) {
        wait_for_read_wakeup(is, wait_mutex);
        return READ_CONTINUE;
    }
    // The order matters: loop_again runs only at the end of playback, as it lowers the count and
    // requests the seek, and exiting is considered only if no loop was started. That seek is
    // served on the next pass.
    if (playback_finished(is) && !loop_again(is) && player_settings.exit_at_end) {
        *result = ERRTAG_EOF;
        return READ_FAILED;
    }
    int ret = tq_read_frame(ic, pkt);
    if (ret < 0)
        return handle_read_failure(is, ic, pkt, ret, wait_mutex, result);
    is->end_of_file = 0;
    report_metadata_updates(ic, ic->streams[pkt->stream_index], pkt->stream_index);
    route_packet(is, ic, pkt);
    return READ_CONTINUE;
}

} // namespace

// Owns the wait mutex and the one packet used for all reads. The pointers are set to null before
// the first jump to fail, so the cleanup can tell what was created.
int read_thread(void *arg)
{
    VideoState *is = (VideoState *)arg;
    TQFormatContext *ic = nullptr;
    TQPacket *pkt = nullptr;
    int ret = 0;
    SDL_mutex *wait_mutex = SDL_CreateMutex();
    if (!wait_mutex) {
        tq_log(nullptr, LOG_LEVEL_FATAL, "SDL_CreateMutex(): %s\n", SDL_GetError());
        ret = TQERROR(ENOMEM);
        goto fail;
    }
    is->end_of_file = 0;
    if (!(pkt = tq_packet_alloc())) {
        tq_log(nullptr, LOG_LEVEL_FATAL, "Could not allocate packet.\n");
        ret = TQERROR(ENOMEM);
        goto fail;
    }
    if ((ret = open_player_input(is, &ic)) < 0)
        goto fail;
    if ((ret = open_player_streams(is, ic)) < 0)
        goto fail;
    while (!is->quit_requested) {
        ReadStep step = read_loop_step(is, ic, pkt, wait_mutex, &ret);
        if (step == READ_FAILED)
            goto fail;
        if (step == READ_QUIET_END) {
            ret = 0;
            break;
        }
    }
    // The step may have written a harmless value through its result pointer, so a normal exit is
    // set to 0 explicitly and posts no quit event.
    ret = 0;
fail:
    // The context is closed here only while VideoState has not taken it over; once it has, closing
    // it here too would free it twice.
    if (ic && !is->format_context)
        tqformat_close_input(&ic);
    tq_packet_free(&pkt);
    // Reaching the end with exit_at_end set is a success with status 0; other errors give 1.
    if (ret != 0)
        push_quit_event(is, ret == ERRTAG_EOF ? 0 : 1);
    if (wait_mutex)
        SDL_DestroyMutex(wait_mutex);
    return 0;
}

void toggle_pause_state(VideoState *is)
{
    if (is->is_paused) {
        // Moves the due time forward by the time since the video clock was last updated, so the
        // pause is not mistaken for lateness. With due time 100.0, last update 99.5 and now 109.5,
        // the new due time is 110.0.
        is->picture_due_time = is->picture_due_time + player_now() - clock_snapshot(&is->video_clock).updated_at;
        // If the demuxer could pause, the clock is unfrozen before the next statement reads it,
        // and that reading becomes its new base.
        if (is->read_pause_result != TQERROR(ENOSYS))
            freeze_clock(&is->video_clock, 0);
        set_clock(&is->video_clock, read_clock(&is->video_clock), clock_snapshot(&is->video_clock).serial);
    }
    set_clock(&is->external_clock, read_clock(&is->external_clock), clock_snapshot(&is->external_clock).serial);
    int paused = !is->is_paused;
    is->is_paused = paused;
    freeze_clock(&is->audio_clock, paused);
    freeze_clock(&is->video_clock, paused);
    freeze_clock(&is->external_clock, paused);
}

// Walks the candidates from the one after start and wraps once. With the types video, audio,
// subtitle, audio, an audio search from 1 gives 3, and from 3 it wraps and gives 1. It answers -2
// when nothing else fits. For subtitles, running off the end gives -1, which stands for switching
// them off. Audio streams without a sample rate or channels are passed over.
int next_cycle_candidate(const TQFormatContext *ic, const int *candidates, int count, int start, int media_type)
{
    int pos = start;
    for (;;) {
        if (++pos >= count) {
            if (media_type == TQMEDIA_TYPE_SUBTITLE)
                return -1;
            if (start == -1)
                return -2;
            pos = 0;
        }
        if (pos == start)
            return -2;
        const TQCodecParameters *par = ic->streams[candidates[pos]]->codecpar;
        if (par->codec_type != media_type)
            continue;
        if (media_type != TQMEDIA_TYPE_AUDIO || (par->sample_rate != 0 && par->ch_layout.nb_channels != 0))
            return pos;
    }
}

// Starts from the last stream index used for the kind, while old is the one open now. They can
// differ, so the search uses the first and the closing uses the second.
void cycle_stream(VideoState *is, int media_type)
{
    TQFormatContext *ic = is->format_context;
    if (!ic)
        return;
    int start, old;
    if (media_type == TQMEDIA_TYPE_VIDEO) {
        start = is->last_video_stream_index;
        old = is->video_stream_index;
    } else if (media_type == TQMEDIA_TYPE_AUDIO) {
        start = is->last_audio_stream_index;
        old = is->audio_stream_index;
    } else {
        start = is->last_subtitle_stream_index;
        old = is->subtitle_stream_index;
    }
    std::vector<int> candidates;
    TQProgram *p = nullptr;
    // Audio and subtitles are limited to the program of the current video, so that a switch does
    // not pick up sound from another channel. Video itself cycles through all streams.
    if (media_type != TQMEDIA_TYPE_VIDEO && is->video_stream_index != -1)
        p = tq_find_program_from_stream(ic, nullptr, is->video_stream_index);
    if (p) {
        int start_pos = -1;
        for (unsigned i = 0; i < p->nb_stream_indexes; i++) {
            candidates.push_back((int)p->stream_index[i]);
            if ((int)p->stream_index[i] == start)
                start_pos = (int)i;
        }
        // The search works on list positions, not stream indexes. For a program with streams 4, 7
        // and 9 and a start of 7, the position is 1; the search tries position 2, which maps back
        // to stream 9.
        start = start_pos;
    } else {
        for (unsigned i = 0; i < ic->nb_streams; i++)
            candidates.push_back((int)i);
    }
    int pos = next_cycle_candidate(ic, candidates.data(), (int)candidates.size(), start, media_type);
    if (pos == -2)
        return;
    int chosen = pos >= 0 ? candidates[pos] : -1;
    if (chosen < 0)
        is->last_subtitle_stream_index = -1;
    tq_log(nullptr, LOG_LEVEL_INFO, "Switch %s stream from #%d to #%d\n", tq_get_media_type_string(media_type), old,
           chosen);
    // The old stream is closed before the new one is opened, since both use the same queues and
    // decoder fields of the state.
    close_component(is, old);
    open_component(is, chosen);
}

// Finds the chapter that holds the position by stopping at the first one that starts later, so
// chapters must be in time order. With starts at 0, 60 and 120 seconds and a position of 70, the
// current one is 1; step 1 gives 2 and step -1 gives 0. Stepping before the first chapter stays at
// 0, and stepping past the last gives -1.
int chapter_jump_target(const TQFormatContext *ic, int64_t position, int step)
{
    if (!ic->nb_chapters)
        return -1;
    int current = (int)ic->nb_chapters - 1;
    for (unsigned i = 0; i < ic->nb_chapters; i++) {
        const TQChapter *ch = ic->chapters[i];
        if (tq_compare_ts(position, TQRational{1, 1000000}, ch->start, ch->time_base) < 0) {
            current = (int)i - 1;
            break;
        }
    }
    int target = current + step;
    if (target < 0)
        target = 0;
    return target >= (int)ic->nb_chapters ? -1 : target;
}

void jump_to_chapter(VideoState *is, int step)
{
    TQFormatContext *ic = is->format_context;
    if (!ic || !ic->nb_chapters)
        return;
    double master = get_master_time(is);
    // Before any clock runs, the position counts as the start.
    int64_t position = std::isnan(master) ? 0 : (int64_t)(master * 1000000);
    int target = chapter_jump_target(ic, position, step);
    if (target < 0)
        return;
    tq_log(nullptr, LOG_LEVEL_VERBOSE, "Seeking to chapter %d.\n", target);
    const TQChapter *ch = ic->chapters[target];
    // The chapter start is converted from its own time base to microseconds, the unit of seek
    // targets. The relative value 0 leaves the seek bounds open.
    request_seek(is, tq_rescale_q(ch->start, ch->time_base, TQRational{1, 1000000}), 0, false);
}

// Gives other source files access to request_seek, which is local to this one; a request made
// during a pending seek is dropped here as well.
void request_player_seek(VideoState *is, int64_t target, int64_t relative, bool by_bytes)
{
    request_seek(is, target, relative, by_bytes);
}
