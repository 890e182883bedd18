// Probing the one input: open the container, find stream information, open a decoder per
// stream, select streams, read packets (and decode frames) over the read intervals, then
// hand everything to the printers.
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "sondrix/sondrix.h"
#include "tqcodec/tqcodec.h"
#include "tqformat/tqformat.h"
#include "tqutil/buffer.h"
#include "tqutil/dict.h"
#include "tqutil/frame.h"
#include "tqutil/mathematics.h"
#include "tqutil/media_names.h"
#include "tqutil/mem.h"

namespace {

// Takes one input from its name to the printed report, in the order set by probe_input_file:
// container, decoders, counters, packets and frames, entities, close. ProbeInputFile carries the
// state shared by these steps; a negative result skips the steps that follow, but close_input
// still runs. While reading, an accepted packet is counted and printed as asked, then, if frames
// are wanted, passed to process_frame until that returns 0. The decoder array is fixed at opening
// while the counters grow with the container, so a packet's stream index must be checked before it
// is used to reach a decoder.
void log_error_text(const char *what, int err)
{
    char text[TQ_ERROR_MAX_STRING_SIZE];
    tq_strerror(err, text, sizeof(text));
    tq_log(nullptr, LOG_LEVEL_ERROR, "%s: %s\n", what, text);
}

// -c:X: the decoders forced per media type, made the container's choice before opening.
int set_forced_decoders(TQFormatContext *fmt_ctx)
{
    // Each entry points at the context's own codec and id fields, so one loop fills both for four
    // media types. choose_decoder later reads the codec pointers back from the same context.
    struct Forced {
        const char *name;
        const TQCodec **codec;
        TQCodecID *id;
    };
    const Forced forced[] = {
        {sondrix.audio_codec_name, &fmt_ctx->audio_codec, &fmt_ctx->audio_codec_id},
        {sondrix.data_codec_name, &fmt_ctx->data_codec, &fmt_ctx->data_codec_id},
        {sondrix.subtitle_codec_name, &fmt_ctx->subtitle_codec, &fmt_ctx->subtitle_codec_id},
        {sondrix.video_codec_name, &fmt_ctx->video_codec, &fmt_ctx->video_codec_id},
    };
    for (const Forced &f : forced) {
        if (!f.name)
            continue;
        // A name that matches no decoder fails the open instead of falling back to the default.
        // Fields already set by earlier entries do no harm, because the caller frees the context.
        const TQCodec *codec = tqcodec_find_decoder_by_name(f.name);
        if (!codec) {
            tq_log(nullptr, LOG_LEVEL_ERROR, "No codec could be found with name '%s'\n", f.name);
            return TQERROR(EINVAL);
        }
        *f.codec = codec;
        *f.id = codec->id;
    }
    return 0;
}

// ifile->fmt_ctx is set only once the container is open. From then on ifile owns the context, so
// the later failure here returns without closing it and leaves that to close_input.
int open_input_container(ProbeInputFile *ifile, const char *filename, const char *print_filename)
{
    TQFormatContext *fmt_ctx = tqformat_alloc_context();
    if (!fmt_ctx)
        return TQERROR(ENOMEM);
    int ret = set_forced_decoders(fmt_ctx);
    if (ret < 0) {
        tqformat_free_context(fmt_ctx);
        return ret;
    }

    // Opening takes the entries it recognises out of this dictionary. Working on a copy keeps
    // format_option_dict whole and leaves the unrecognised entries for the warning loop below.
    TQDictionary *opts = nullptr;
    tq_dict_copy(&opts, format_option_dict, 0);
    // Remembers that the entry came from here and not from the user. Only then is it taken out
    // again after opening, so that the loop below cannot warn about an option nobody gave.
    bool added_scan_all_pmts = false;
    if (!tq_dict_get(opts, "scan_all_pmts", nullptr, TQ_DICT_MATCH_CASE)) {
        tq_dict_set(&opts, "scan_all_pmts", "1", TQ_DICT_DONT_OVERWRITE);
        added_scan_all_pmts = true;
    }
    ret = tqformat_open_input(&fmt_ctx, filename, sondrix.input_format, &opts);
    if (ret < 0) {
        log_error_text(filename, ret);
        tq_dict_free(&opts);
        return ret;
    }
    ifile->fmt_ctx = fmt_ctx;
    if (print_filename) {
        // The name to show replaces the one that was opened. The copy is made before the old url
        // is freed, so when memory runs out the original url simply stays.
        char *url = tq_strdup(print_filename);
        if (url) {
            tq_freep(&fmt_ctx->url);
            fmt_ctx->url = url;
        }
    }
    if (added_scan_all_pmts)
        tq_dict_set(&opts, "scan_all_pmts", nullptr, TQ_DICT_MATCH_CASE);
    // Leftover container options bring only a warning, whereas leftover decoder options end the
    // probe in open_stream_decoder.
    for (const TQDictionaryEntry *e = nullptr; (e = tq_dict_iterate(opts, e));)
        tq_log(nullptr, LOG_LEVEL_WARNING, "Option %s skipped - not known to demuxer.\n", e->key);
    tq_dict_free(&opts);

    if (sondrix.find_stream_info) {
        TQDictionary **stream_opts = nullptr;
        ret = stream_info_codec_options(fmt_ctx, codec_option_dict, &stream_opts);
        if (ret >= 0)
            ret = tqformat_find_stream_info(fmt_ctx, stream_opts);
        for (unsigned i = 0; stream_opts && i < fmt_ctx->nb_streams; i++)
            tq_dict_free(&stream_opts[i]);
        tq_freep(&stream_opts);
        if (ret < 0) {
            log_error_text(filename, ret);
            return ret;
        }
    }
    tq_dump_format(fmt_ctx, 0, filename, 0);
    return 0;
}

// A forced decoder wins before any other check, even when probing could not settle the codec id.
// Types without a forced slot, such as attachments, go straight to the lookup by id. A null result
// is not an error: the stream is then described without a decoder.
const TQCodec *choose_decoder(const TQFormatContext *fmt_ctx, const TQStream *st)
{
    const TQCodec *forced = nullptr;
    switch (st->codecpar->codec_type) {
    case TQMEDIA_TYPE_VIDEO: forced = fmt_ctx->video_codec; break;
    case TQMEDIA_TYPE_AUDIO: forced = fmt_ctx->audio_codec; break;
    case TQMEDIA_TYPE_DATA: forced = fmt_ctx->data_codec; break;
    case TQMEDIA_TYPE_SUBTITLE: forced = fmt_ctx->subtitle_codec; break;
    default: break;
    }
    if (forced)
        return forced;
    if (st->codecpar->codec_id == TQ_CODEC_ID_PROBE) {
        tq_log(nullptr, LOG_LEVEL_WARNING, "Failed to probe codec for input stream %d\n", st->index);
        return nullptr;
    }
    const TQCodec *codec = tqcodec_find_decoder(st->codecpar->codec_id);
    if (!codec)
        tq_log(nullptr, LOG_LEVEL_WARNING, "Unsupported codec with id %d for input stream %d\n",
               (int)st->codecpar->codec_id, st->index);
    // A text attachment names the codec of text subtitles, whose decoder cannot open on
    // an attachment stream: opening it would end the whole probe.
    if (codec && st->codecpar->codec_type == TQMEDIA_TYPE_ATTACHMENT && codec->type != TQMEDIA_TYPE_ATTACHMENT)
        return nullptr;
    return codec;
}

// Opens the decoder of one stream into ist->dec_ctx (left null when there is none).
int open_stream_decoder(ProbeInputFile *ifile, ProbeInputStream *ist)
{
    TQFormatContext *fmt_ctx = ifile->fmt_ctx;
    TQStream *st = ist->st;
    const TQCodec *codec = choose_decoder(fmt_ctx, st);
    if (!codec)
        return 0;

    TQDictionary *opts = nullptr;
    // Picks the options that apply to this stream and codec. A failure here or in the context
    // set-up below ends the process with status 1 instead of returning to the caller.
    if (select_stream_codec_options(codec_option_dict, codec->id, fmt_ctx, st, codec, &opts, nullptr) < 0)
        exit(1);
    ist->dec_ctx = tqcodec_alloc_context3(codec);
    if (!ist->dec_ctx || tqcodec_parameters_to_context(ist->dec_ctx, st->codecpar) < 0)
        exit(1);
    // Decoder threads would log outside the frame whose log they belong to.
    if (sondrix.show_log)
        tq_dict_set(&opts, "threads", "1", 0);
    // Lets the reference stored by attach_packet_info travel from the packet to the frames decoded
    // from it. Appending keeps the flags the user gave: "low_delay" becomes
    // "low_delay+copy_opaque".
    tq_dict_set(&opts, "flags", "+copy_opaque", TQ_DICT_APPEND);
    // Packets reach the decoder with timestamps in the stream's own unit, so that unit is set
    // before the decoder opens.
    ist->dec_ctx->pkt_timebase = st->time_base;
    int ret = tqcodec_open2(ist->dec_ctx, codec, &opts);
    if (ret < 0) {
        tq_log(nullptr, LOG_LEVEL_WARNING, "Could not open codec for input stream %d\n", st->index);
        if (ret != TQERROR(ENOSYS))
            exit(1);
        // The decoder lacks this stream's profile or depth: the stream is still described,
        // without a decoder, like a stream whose codec has none.
        tq_dict_free(&opts);
        tqcodec_free_context(&ist->dec_ctx);
        return 0;
    }
    // Opening removes the options it used, so an entry that remains is unknown to this decoder,
    // and one is enough to fail the probe. The open decoder stays in ist->dec_ctx for close_input
    // to free.
    const TQDictionaryEntry *left = tq_dict_iterate(opts, nullptr);
    if (left) {
        tq_log(nullptr, LOG_LEVEL_ERROR, "Option %s for input stream %d not found\n", left->key, st->index);
        tq_dict_free(&opts);
        return ERRTAG_OPTION_NOT_FOUND;
    }
    tq_dict_free(&opts);
    return 0;
}

int open_decoders(ProbeInputFile *ifile)
{
    TQFormatContext *fmt_ctx = ifile->fmt_ctx;
    // The extra byte keeps the request above zero for a container without streams, where a null
    // result could be taken for lack of memory. Zeroing gives every dec_ctx the null that
    // stream_has_decoder tests for.
    ifile->streams = (ProbeInputStream *)tq_mallocz(fmt_ctx->nb_streams * sizeof(*ifile->streams) + 1);
    if (!ifile->streams)
        exit(1);
    // Set before the loop, so that after a failure halfway close_input still walks the whole
    // array; entries not reached yet hold a null dec_ctx.
    ifile->nb_streams = (int)fmt_ctx->nb_streams;
    for (int i = 0; i < ifile->nb_streams; i++) {
        ifile->streams[i].st = fmt_ctx->streams[i];
        int ret = open_stream_decoder(ifile, &ifile->streams[i]);
        if (ret < 0)
            return ret;
    }
    return 0;
}

// Counters for every stream the container has now. Streams that appear while reading are
// selected by the same rule as the others; they are read and printed, never decoded.
int grow_stream_counters(ProbeInputFile *ifile)
{
    TQFormatContext *fmt_ctx = ifile->fmt_ctx;
    // The old size is the index of the first stream not handled yet. With 2 counters and 3 streams
    // only index 2 is processed, so calling this for every packet is cheap.
    size_t first_new = ifile->counters.size();
    if (fmt_ctx->nb_streams <= first_new)
        return 0;
    ifile->counters.resize(fmt_ctx->nb_streams);
    for (size_t i = first_new; i < fmt_ctx->nb_streams; i++) {
        TQStream *st = fmt_ctx->streams[i];
        int selected = 1;
        if (sondrix.stream_specifier) {
            selected = stream_spec_check(fmt_ctx, st, sondrix.stream_specifier);
            if (selected < 0)
                return selected;
        }
        ifile->counters[i].selected = selected;
        // Asks the demuxer to drop this stream's packets. The read loop tests the selected field
        // too, so a packet that still arrives is released there.
        if (!selected)
            st->discard = TQDISCARD_ALL;
    }
    return 0;
}

// Has to be asked before a packet's index is used on the decoder array. If two streams were there
// at opening, index 2 gives false even though its counters exist.
bool stream_has_decoder(const ProbeInputFile *ifile, int stream_index)
{
    // The decoder array is sized when the input is opened; later streams have none.
    return stream_index >= 0 && stream_index < ifile->nb_streams && ifile->streams[stream_index].dec_ctx;
}

// The flags are raised and never lowered, so a single frame with captions marks the whole stream.
// This must run before the frame is unreferenced, because its side data goes with it.
void note_frame_side_data(ProbeInputFile *ifile, const TQFrame *frame, int stream_index)
{
    if (!ifile->analyze_frames || !frame->nb_side_data)
        return;
    StreamCounters &c = ifile->counters[stream_index];
    if (tq_frame_get_side_data(frame, TQ_FRAME_DATA_A53_CC))
        c.closed_captions = 1;
    if (tq_frame_get_side_data(frame, TQ_FRAME_DATA_FILM_GRAIN_PARAMS))
        c.film_grain = 1;
}

// One step of decoding a packet (or an empty packet while draining). Returns 1 while there
// is more to do for this packet, 0 when done.
int process_frame(TQTextContext *tfc, ProbeInputFile *ifile, TQFrame *frame, const TQPacket *pkt, bool *to_send)
{
    {
        // The lock is held for the clearing alone. Decoding below may log, and capture_log_message
        // takes the same non-recursive mutex, so a wider scope would deadlock with -show_log.
        std::lock_guard<std::mutex> guard(captured_log_mutex);
        captured_log.clear();
    }
    int idx = pkt->stream_index;
    if (!stream_has_decoder(ifile, idx))
        return 0;
    TQCodecContext *dec_ctx = ifile->streams[idx].dec_ctx;
    TQStream *st = ifile->streams[idx].st;
    TQSubtitle sub{};
    int got_frame = 0;
    bool progress = false;

    switch (dec_ctx->codec_type) {
    case TQMEDIA_TYPE_SUBTITLE:
        // A subtitle packet gets one attempt. The flag is cleared even after an error, so the next
        // call finds no frame and ends the loop.
        if (*to_send) {
            int ret = tqcodec_decode_subtitle2(dec_ctx, &sub, &got_frame, pkt);
            if (ret < 0)
                got_frame = 0;
            *to_send = false;
        }
        break;
    case TQMEDIA_TYPE_AUDIO:
    case TQMEDIA_TYPE_VIDEO: {
        if (*to_send) {
            // EAGAIN means the decoder wants its output collected first: the packet stays unsent,
            // a frame is taken below, and the next call offers the same packet again. For a packet
            // that yields two frames, the first call sends it and handles frame one, the second
            // handles frame two, and the third gets EAGAIN and returns 0.
            int ret = tqcodec_send_packet(dec_ctx, pkt);
            if (ret >= 0 || ret == ERRTAG_EOF) {
                *to_send = false;
                progress = true;
            } else if (ret != TQERROR(EAGAIN)) {
                return 0;
            }
        }
        // EAGAIN and end of stream only mean that no frame is ready. Other errors give up on this
        // packet without failing the probe.
        int ret = tqcodec_receive_frame(dec_ctx, frame);
        if (ret >= 0)
            got_frame = 1;
        else if (ret != TQERROR(EAGAIN) && ret != ERRTAG_EOF)
            return 0;
        break;
    }
    default:
        return 0;
    }

    if (got_frame) {
        // Counted whether or not frames are printed, so that counting alone also works.
        ifile->counters[idx].frames++;
        if (dec_ctx->codec_type == TQMEDIA_TYPE_SUBTITLE) {
            if (show.frames)
                print_subtitle(tfc, &sub, st);
            tq_subtitle_free(&sub);
        } else {
            if (show.frames)
                print_frame(tfc, frame, st, ifile->fmt_ctx);
            note_frame_side_data(ifile, frame, idx);
            tq_frame_unref(frame);
        }
        return 1;
    }
    // A decoder that neither takes the packet nor gives a frame would keep this loop busy
    // for ever.
    if (*to_send && !progress) {
        tq_log(nullptr, LOG_LEVEL_ERROR, "Decoder of stream %d neither accepts the packet nor returns a frame\n",
               idx);
        return 0;
    }
    return *to_send ? 1 : 0;
}

// The new buffer is allocated before the old reference is dropped, so a failure leaves the packet
// unchanged. The packet then owns the reference.
int attach_packet_info(TQPacket *pkt)
{
    TQBufferRef *ref = tq_buffer_allocz(sizeof(FramePacketInfo));
    if (!ref)
        return TQERROR(ENOMEM);
    FramePacketInfo info{pkt->pos, pkt->size};
    memcpy(ref->data, &info, sizeof(info));
    tq_buffer_unref(&pkt->opaque_ref);
    pkt->opaque_ref = ref;
    return 0;
}

// EAGAIN means the input has nothing ready yet: wait one millisecond and ask again, with no limit
// on the tries. End of file and other errors go back to the caller.
int read_packet_retrying(TQFormatContext *fmt_ctx, TQPacket *pkt)
{
    int ret;
    while ((ret = tq_read_frame(fmt_ctx, pkt)) == TQERROR(EAGAIN))
        usleep(1000);
    return ret;
}

// Progress through one interval. The end and has_end fields have no default, so the creator must
// set them before the first packet is tested. The accepted field counts the packets of all
// selected streams together.
struct IntervalState {
    int64_t start = -INT64_MAX, end;
    bool has_start = false, has_end;
    int64_t accepted = 0;
};

// Updates the current timestamp from pkt; true when the interval ends before pkt.
bool interval_ends_before(const ReadInterval *interval, IntervalState *state, const TQPacket *pkt,
                          const TQStream *st, int64_t *cur_ts)
{
    // A packet with neither timestamp leaves the current time as it was, which may still be the
    // value from an earlier interval or from the container's start.
    if (pkt->pts != NO_TIMESTAMP)
        *cur_ts = tq_rescale_q(pkt->pts, st->time_base, TQ_TIME_BASE_Q);
    else if (pkt->dts != NO_TIMESTAMP)
        *cur_ts = tq_rescale_q(pkt->dts, st->time_base, TQ_TIME_BASE_Q);
    if (!state->has_start && *cur_ts != NO_TIMESTAMP) {
        state->start = *cur_ts;
        state->has_start = true;
    }
    // An end given as an offset can be fixed only once the start is known. With a start of 5000000
    // and an offset of 2000000 the end is 7000000, and a packet at exactly 7000000 is already
    // outside.
    if (state->has_start && !state->has_end && interval->end_is_offset) {
        state->end = state->start + interval->end;
        state->has_end = true;
    }
    // Here the end is a number of packets and not a time. With 3, packets tested while accepted is
    // 0, 1 or 2 pass and the fourth ends the interval. The time test must not be reached in this
    // case, because state->end then adds a count to a time.
    if (interval->end_is_offset && interval->duration_frames)
        return state->accepted >= interval->end;
    return state->has_end && *cur_ts != NO_TIMESTAMP && *cur_ts >= state->end;
}

int seek_to_interval_start(TQFormatContext *fmt_ctx, const ReadInterval *interval, int64_t cur_ts)
{
    int64_t target = interval->start;
    // A relative start is added to the time reached so far: at 4000000, an offset of 1500000 seeks
    // to 5500000.
    if (interval->start_is_offset) {
        if (cur_ts == NO_TIMESTAMP) {
            tq_log(nullptr, LOG_LEVEL_ERROR,
                   "Could not seek to relative position since current timestamp is not defined\n");
            return TQERROR(EINVAL);
        }
        target = cur_ts + interval->start;
    }
    tq_log(nullptr, LOG_LEVEL_VERBOSE, "Seeking to read interval start point %s\n",
           tq_ts2timestr(target, TQ_TIME_BASE_Q).str);
    int ret = tqformat_seek_file(fmt_ctx, -1, -INT64_MAX, target, INT64_MAX, 0);
    if (ret < 0) {
        char text[TQ_ERROR_MAX_STRING_SIZE];
        tq_strerror(ret, text, sizeof(text));
        tq_log(nullptr, LOG_LEVEL_ERROR, "Could not seek to position %lld: %s\n", (long long)interval->start, text);
    }
    return ret;
}

int read_interval_packets(TQTextContext *tfc, ProbeInputFile *ifile, const ReadInterval *interval, int64_t *cur_ts,
                          TQPacket *pkt, TQFrame *frame)
{
    TQFormatContext *fmt_ctx = ifile->fmt_ctx;
    IntervalState state;
    state.end = interval->end;
    // An absolute end is valid at once; an offset end stays open until interval_ends_before knows
    // the start.
    state.has_end = interval->has_end && !interval->end_is_offset;
    int ret;
    while ((ret = read_packet_retrying(fmt_ctx, pkt)) >= 0) {
        // Reading may have added a stream, so the counters must grow before the packet's index is
        // used on them.
        int r = grow_stream_counters(ifile);
        if (r < 0) {
            tq_packet_unref(pkt);
            return r;
        }
        int idx = pkt->stream_index;
        if (!ifile->counters[idx].selected) {
            tq_packet_unref(pkt);
            continue;
        }
        if (interval_ends_before(interval, &state, pkt, fmt_ctx->streams[idx], cur_ts)) {
            tq_packet_unref(pkt);
            break;
        }
        state.accepted++;
        if (ifile->read_packets) {
            if (show.packets)
                print_packet(tfc, pkt, fmt_ctx);
            ifile->counters[idx].packets++;
        }
        // The packet is released only after this loop, because process_frame may have to offer it
        // to the decoder more than once.
        if (ifile->read_frames) {
            r = attach_packet_info(pkt);
            if (r < 0) {
                tq_packet_unref(pkt);
                return r;
            }
            bool to_send = true;
            while (process_frame(tfc, ifile, frame, pkt, &to_send) > 0) {
            }
        }
        tq_packet_unref(pkt);
    }
    // End of file and read errors both end the interval: what was read is still printed.
    if (ret < 0 && ret != ERRTAG_EOF) {
        char text[TQ_ERROR_MAX_STRING_SIZE];
        tq_strerror(ret, text, sizeof(text));
        tq_log(nullptr, LOG_LEVEL_WARNING, "Reading stopped early: %s\n", text);
    }
    // An empty packet tells each decoder that no more input is coming, so it hands out the frames
    // it held back. The packet was unreferenced above, so only the stream index has to be set.
    if (ifile->read_frames) {
        for (int i = 0; i < ifile->nb_streams; i++) {
            pkt->stream_index = i;
            bool to_send = true;
            while (process_frame(tfc, ifile, frame, pkt, &to_send) > 0) {
            }
        }
    }
    return 0;
}

int read_interval(TQTextContext *tfc, ProbeInputFile *ifile, const ReadInterval *interval, int64_t *cur_ts)
{
    tq_log(nullptr, LOG_LEVEL_VERBOSE, "Processing read interval ");
    log_read_interval(interval, nullptr, LOG_LEVEL_VERBOSE);

    int ret = 0;
    if (interval->has_start)
        ret = seek_to_interval_start(ifile->fmt_ctx, interval, *cur_ts);
    TQFrame *frame = nullptr;
    TQPacket *pkt = nullptr;
    // A failed seek skips the reading but still passes through the clean-up and the error message
    // below.
    if (ret >= 0) {
        frame = tq_frame_alloc();
        pkt = tq_packet_alloc();
        ret = frame && pkt ? read_interval_packets(tfc, ifile, interval, cur_ts, pkt, frame) : TQERROR(ENOMEM);
    }
    tq_packet_free(&pkt);
    tq_frame_free(&frame);
    if (ret < 0) {
        tq_log(nullptr, LOG_LEVEL_ERROR, "Could not read packets in interval ");
        log_read_interval(interval, nullptr, LOG_LEVEL_ERROR);
    }
    return ret;
}

int read_all_intervals(TQTextContext *tfc, ProbeInputFile *ifile)
{
    // Shared by all intervals, so a relative start counts from the time the previous interval
    // reached, and for the first one from the container's start time.
    int64_t cur_ts = ifile->fmt_ctx->start_time;
    if (!sondrix.read_intervals_nb) {
        // A zeroed interval has neither start nor end, so there is no seek and reading goes on to
        // the end of the file.
        ReadInterval whole{};
        return read_interval(tfc, ifile, &whole, &cur_ts);
    }
    for (int i = 0; i < sondrix.read_intervals_nb; i++) {
        // Draining left the decoders at end of stream, where they accept nothing more until
        // flushed. The first interval needs no flush.
        if (i > 0 && ifile->read_frames)
            for (int j = 0; j < ifile->nb_streams; j++)
                if (ifile->streams[j].dec_ctx)
                    tqcodec_flush_buffers(ifile->streams[j].dec_ctx);
        int ret = read_interval(tfc, ifile, &sondrix.read_intervals[i], &cur_ts);
        if (ret < 0)
            return ret;
    }
    return 0;
}

int read_packets_and_frames(TQTextContext *tfc, ProbeInputFile *ifile)
{
    int section = SECTION_ID_FRAMES;
    if (show.packets && show.frames && (tfc->formatter->flags & TQ_TEXTFORMAT_FLAG_MIXED_ARRAYS))
        section = SECTION_ID_PACKETS_AND_FRAMES;
    else if (show.packets && !show.frames)
        section = SECTION_ID_PACKETS;
    bool begun = show.packets || show.frames;
    if (begun)
        tqtext_begin_section(tfc, nullptr, section);
    // The section is closed even when reading failed, so the caller can still add an error section
    // to a balanced document.
    int ret = read_all_intervals(tfc, ifile);
    if (begun)
        tqtext_end_section(tfc);
    return ret;
}

// Runs after any reading, so the counters in ifile are final by now. The order of the calls is the
// order in the output, and the first failure stops it.
int print_entities(TQTextContext *tfc, ProbeInputFile *ifile)
{
    int ret = 0;
    if (show.programs && (ret = print_programs(tfc, ifile)) < 0)
        return ret;
    if (show.stream_groups && (ret = print_stream_groups(tfc, ifile)) < 0)
        return ret;
    if (show.streams && (ret = print_streams(tfc, ifile)) < 0)
        return ret;
    if (show.chapters && (ret = print_chapters(tfc, ifile)) < 0)
        return ret;
    if (show.format && (ret = print_format(tfc, ifile)) < 0)
        return ret;
    return 0;
}

// Decoders go first, then the array that holds them, and the container last, because the array's
// stream pointers lead into it.
void close_input(ProbeInputFile *ifile)
{
    for (int i = 0; i < ifile->nb_streams; i++)
        tqcodec_free_context(&ifile->streams[i].dec_ctx);
    tq_freep(&ifile->streams);
    ifile->nb_streams = 0;
    tqformat_close_input(&ifile->fmt_ctx);
}

} // namespace

int probe_input_file(TQTextContext *tfc, const char *filename, const char *print_filename)
{
    ProbeInputFile ifile{};
    // Frame analysis counts only when streams are shown; otherwise it does not cause any decoding.
    // Counting needs the read loop even if nothing is printed from it, and with all of these flags
    // off that loop is skipped.
    ifile.read_frames = sondrix.count_frames || show.frames || (sondrix.analyze_frames && show.streams);
    ifile.analyze_frames = sondrix.analyze_frames && show.streams;
    ifile.read_packets = sondrix.count_packets || show.packets;

    int ret = open_input_container(&ifile, filename, print_filename);
    if (ret >= 0)
        ret = open_decoders(&ifile);
    if (ret >= 0)
        ret = grow_stream_counters(&ifile);
    if (ret >= 0 && (ifile.read_frames || ifile.read_packets))
        ret = read_packets_and_frames(tfc, &ifile);
    if (ret >= 0)
        ret = print_entities(tfc, &ifile);
    close_input(&ifile);
    return ret;
}
