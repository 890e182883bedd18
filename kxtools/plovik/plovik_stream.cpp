// Opening the input, choosing its streams, and opening and closing one stream's decoder.
#include "plovik/plovik_stream.h"

#include <cstring>

#include "cmdutils/cmdutils.h"
#include "plovik/plovik_audio.h"
#include "plovik/plovik_clock.h"
#include "plovik/plovik_decode.h"
#include "plovik/plovik_display.h"
#include "plovik/plovik_filter.h"
#include "plovik/plovik_gpu.h"
#include "plovik/plovik_queue.h"
#include "plovik/plovik_read.h"
#include "tqfilter/buffersink.h"
#include "tqfilter/tqfilter.h"
#include "tqresample/tqresample.h"
#include "tqscale/tqscale.h"
#include "tqutil/error.h"
#include "tqutil/hwcontext.h"
#include "tqutil/log.h"
#include "tqutil/mem.h"

namespace {

// Fetches one option dictionary per stream, lets the library read ahead to fill in codec
// parameters, then frees the dictionaries whether or not that worked. Returns 0, or -1 with the
// reason logged.
int probe_stream_info(VideoState *is, TQFormatContext *ic)
{
    TQDictionary **opts = nullptr;
    // Taken before the probe, which may discover further streams and raise nb_streams. The array
    // has entries just for the streams known now, so freeing by the later count would run past its
    // end.
    unsigned orig_count = ic->nb_streams;
    if (stream_info_codec_options(ic, codec_option_dict, &opts) < 0) {
        tq_log(nullptr, LOG_LEVEL_ERROR, "Error setting up tqformat_find_stream_info() options\n");
        return -1;
    }
    int err = tqformat_find_stream_info(ic, opts);
    for (unsigned i = 0; i < orig_count; i++)
        tq_dict_free(&opts[i]);
    tq_freep(&opts);
    if (err < 0) {
        tq_log(nullptr, LOG_LEVEL_WARNING, "%s: could not find codec parameters\n", is->input_name);
        return -1;
    }
    return 0;
}

// Turns the requested offset into a position on the input's own timeline and seeks there. A failed
// seek is only logged, so the input still plays.
void seek_to_start_position(VideoState *is, TQFormatContext *ic)
{
    int64_t timestamp = player_settings.start_position;
    // Timestamps need not begin at zero. An offset of 5000000 in an input starting at 1400000
    // gives 6400000, which the warning would print as 6.400.
    if (ic->start_time != NO_TIMESTAMP)
        timestamp += ic->start_time;
    if (tqformat_seek_file(ic, -1, INT64_MIN, timestamp, INT64_MAX, 0) < 0)
        tq_log(nullptr, LOG_LEVEL_WARNING, "%s: could not seek to position %0.3f\n", is->input_name,
               (double)timestamp / 1000000);
}

} // namespace

// Allocates a context, opens the input into it, rejects unknown options, then probes and derives
// the playback settings that depend on the format. A failure after the context is stored in the
// state leaves it there for close_player_state to close.
int open_player_input(VideoState *is, TQFormatContext **pic)
{
    TQFormatContext *ic = tqformat_alloc_context();
    if (!ic) {
        tq_log(nullptr, LOG_LEVEL_FATAL, "Could not allocate context.\n");
        return TQERROR(ENOMEM);
    }
    // Installed before the open, since opening and probing can block on slow input and this
    // callback is how they are told to give up.
    ic->interrupt_callback.callback = check_interrupt;
    ic->interrupt_callback.opaque = is;
    bool scan_set = false;
    // Adds the option only when the user gave none, and remembers having done so in order to take
    // out no more than was added here.
    if (!tq_dict_get(format_option_dict, "scan_all_pmts", nullptr, TQ_DICT_MATCH_CASE)) {
        tq_dict_set(&format_option_dict, "scan_all_pmts", "1", TQ_DICT_DONT_OVERWRITE);
        scan_set = true;
    }
    int err = tqformat_open_input(&ic, is->input_name, is->forced_format, &format_option_dict);
    if (err < 0) {
        char text[TQ_ERROR_MAX_STRING_SIZE];
        tq_strerror(err, text, sizeof(text));
        tq_log(nullptr, LOG_LEVEL_ERROR, "%s: %s\n", is->input_name, text);
        return -1;
    }
    *pic = ic;
    // Setting a null value deletes the entry. A demuxer that doesn't know the option leaves it in
    // the dictionary, and the leftover check below would then report an option the user never
    // typed.
    if (scan_set)
        tq_dict_set(&format_option_dict, "scan_all_pmts", nullptr, TQ_DICT_MATCH_CASE);
    // What the open call didn't consume is still in the dictionary. Codec options are taken out
    // first, because they are used later by the decoders and are no mistake at this point.
    dict_remove_matching_keys(&format_option_dict, codec_option_dict);
    if ((err = report_leftover_option(format_option_dict)) < 0)
        return err;
    // Must precede the component calls: open_component and close_component take the context from
    // the state and give up when it is null.
    is->format_context = ic;
    if (player_settings.generate_pts)
        ic->flags |= TQFMT_FLAG_GENPTS;
    if (player_settings.probe_stream_info && probe_stream_info(is, ic) < 0)
        return -1;
    // Probing may have read to the end of a short input; clearing the flag keeps that from being
    // taken for the end of playback.
    if (ic->pb)
        ic->pb->eof_reached = 0;
    // A negative setting means undecided, so an explicit choice by the user is kept and only the
    // automatic case is resolved from the format.
    if (setting_load(player_settings.seek_by_bytes_mode) < 0)
        setting_store(player_settings.seek_by_bytes_mode, resolve_seek_by_bytes(ic->iformat));
    // Formats whose timestamps may jump get a limit of 10 seconds, so that a jump is not mistaken
    // for a long frame; the others get an hour.
    is->frame_duration_limit = (ic->iformat->flags & TQFMT_TS_DISCONT) ? 10.0 : 3600.0;
    const TQDictionaryEntry *title = tq_dict_get(ic->metadata, "title", nullptr, 0);
    if (!player_settings.window_title && title)
        player_settings.window_title = tq_asprintf("%s - %s", title->value, is->input_name);
    if (player_settings.start_position != NO_TIMESTAMP)
        seek_to_start_position(is, ic);
    is->is_realtime = input_is_realtime(ic);
    if (player_settings.status_line_mode) {
        // Erases the current terminal line and returns to its start, so the dump doesn't run into
        // a status line.
        fprintf(stderr, "\033[2K\r");
        tq_dump_format(ic, 0, is->input_name, 0);
    }
    return 0;
}

namespace {

// Fills wanted[] with the first stream matching each kind's specifier and sets every stream to be
// discarded. Entries of kinds without a specifier stay -1, which leaves the choice to
// tq_find_best_stream.
void choose_by_specifier(VideoState *is, TQFormatContext *ic, int *wanted)
{
    // One slot per stream known at this point. request_stream_discard and apply_stream_discards
    // both check against this count, so a stream that appears later is left alone.
    is->wanted_discard.reset(new std::atomic<int>[ic->nb_streams]);
    is->wanted_discard_count = ic->nb_streams;
    for (unsigned i = 0; i < ic->nb_streams; i++) {
        TQStream *st = ic->streams[i];
        int type = st->codecpar->codec_type;
        // Nothing is read for a stream until open_component asks for it with TQDISCARD_DEFAULT.
        // The stream and its slot start with the same level, so applying the slots changes nothing
        // by itself.
        st->discard = TQDISCARD_ALL;
        is->wanted_discard[i] = TQDISCARD_ALL;
        // The range test guards the array indexing against unknown kinds. Because wanted[type]
        // must still be -1, the first match wins: a specifier fitting streams 1 and 3 selects 1.
        if (type >= 0 && type < TQMEDIA_TYPE_NB && player_settings.stream_spec_by_type[type] && wanted[type] == -1 &&
            tqformat_match_stream_specifier(ic, st, player_settings.stream_spec_by_type[type]) > 0)
            wanted[type] = (int)i;
        // Metadata found while opening is not news; with the flags cleared, a later update can be
        // told apart.
        st->event_flags &= ~TQSTREAM_EVENT_FLAG_METADATA_UPDATED;
    }
    ic->event_flags &= ~TQFMT_EVENT_FLAG_METADATA_UPDATED;
    for (int type = 0; type < TQMEDIA_TYPE_NB; type++) {
        if (player_settings.stream_spec_by_type[type] && wanted[type] == -1) {
            tq_log(nullptr, LOG_LEVEL_ERROR, "Stream specifier %s does not match any %s stream\n",
                   player_settings.stream_spec_by_type[type], tq_get_media_type_string(type));
            // An index no stream can have. Leaving -1 would make the search below pick some other
            // stream of the kind instead of honouring the failed specifier.
            wanted[type] = INT32_MAX;
        }
    }
}

} // namespace

// Picks at most one stream each of video, audio and subtitles, opens them, and succeeds if video
// or audio is running. The individual results are not fatal: a file with a broken video stream can
// still play its sound.
int open_player_streams(VideoState *is, TQFormatContext *ic)
{
    int wanted[TQMEDIA_TYPE_NB], st_index[TQMEDIA_TYPE_NB];
    // In wanted[] -1 means no preference; in st_index[] it means no stream, which is also how a
    // disabled kind stays out of the opening steps.
    for (int i = 0; i < TQMEDIA_TYPE_NB; i++)
        wanted[i] = st_index[i] = -1;
    choose_by_specifier(is, ic, wanted);
    if (!player_settings.video_disabled)
        st_index[TQMEDIA_TYPE_VIDEO] =
            tq_find_best_stream(ic, TQMEDIA_TYPE_VIDEO, wanted[TQMEDIA_TYPE_VIDEO], -1, nullptr, 0);
    // Passing the video stream as the related one favours audio that belongs with it, so video has
    // to be chosen first.
    if (!player_settings.audio_disabled)
        st_index[TQMEDIA_TYPE_AUDIO] = tq_find_best_stream(ic, TQMEDIA_TYPE_AUDIO, wanted[TQMEDIA_TYPE_AUDIO],
                                                           st_index[TQMEDIA_TYPE_VIDEO], nullptr, 0);
    // Subtitles are chosen only when video is enabled. They are matched to the audio stream if
    // there is one, otherwise to the video stream.
    if (!player_settings.video_disabled && !player_settings.subtitle_disabled)
        st_index[TQMEDIA_TYPE_SUBTITLE] = tq_find_best_stream(
            ic, TQMEDIA_TYPE_SUBTITLE, wanted[TQMEDIA_TYPE_SUBTITLE],
            st_index[TQMEDIA_TYPE_AUDIO] >= 0 ? st_index[TQMEDIA_TYPE_AUDIO] : st_index[TQMEDIA_TYPE_VIDEO], nullptr,
            0);

    is->display_mode = player_settings.initial_show_mode;
    if (st_index[TQMEDIA_TYPE_VIDEO] >= 0) {
        TQStream *st = ic->streams[st_index[TQMEDIA_TYPE_VIDEO]];
        // Without a known width the default window size is left as it was.
        if (st->codecpar->width)
            update_default_window_size(st->codecpar->width, st->codecpar->height,
                                       tq_guess_sample_aspect_ratio(ic, st, nullptr));
    }
    if (st_index[TQMEDIA_TYPE_AUDIO] >= 0)
        open_component(is, st_index[TQMEDIA_TYPE_AUDIO]);
    // Stays negative when there is no video stream, so absent and unopenable video lead to the
    // same display mode below.
    int ret = -1;
    if (st_index[TQMEDIA_TYPE_VIDEO] >= 0)
        ret = open_component(is, st_index[TQMEDIA_TYPE_VIDEO]);
    // Only an undecided mode is replaced: pictures if video opened, otherwise the spectrum.
    if (is->display_mode == SHOW_MODE_NONE)
        is->display_mode = ret >= 0 ? SHOW_MODE_VIDEO : SHOW_MODE_RDFT;
    if (st_index[TQMEDIA_TYPE_SUBTITLE] >= 0)
        open_component(is, st_index[TQMEDIA_TYPE_SUBTITLE]);
    // The indexes are set by start_stream_decoder's path, so they show what really opened rather
    // than what was chosen. A subtitle stream alone is not enough to play.
    if (is->video_stream_index < 0 && is->audio_stream_index < 0) {
        tq_log(nullptr, LOG_LEVEL_FATAL, "Failed to open file '%s' or configure filtergraph\n", is->input_name);
        return -1;
    }
    // Again a negative value means undecided; live input then gets unlimited buffering, while a
    // user's explicit 0 stands.
    if (setting_load(player_settings.unlimited_buffering) < 0 && is->is_realtime)
        setting_store(player_settings.unlimited_buffering, 1);
    return 0;
}

// Creates the device for hardware decoding from the Vulkan renderer's own device. With no device
// named it returns 0 and leaves *device_ctx untouched, so decoding goes on in software.
int create_hw_device(TQBufferRef **device_ctx)
{
    if (!player_settings.hardware_decoder_device)
        return 0;
    TQHWDeviceType type = tq_hwdevice_find_type_by_name(player_settings.hardware_decoder_device);
    if (type == TQ_HWDEVICE_TYPE_NONE)
        return TQERROR(ENOTSUP);
    VulkanRenderer *renderer = vulkan_renderer_get();
    if (!renderer) {
        tq_log(nullptr, LOG_LEVEL_ERROR, "Vulkan renderer is not available\n");
        return TQERROR(ENOTSUP);
    }
    TQBufferRef *parent = nullptr;
    int ret = vulkan_renderer_get_hw_device(renderer, &parent);
    if (ret < 0)
        return ret;
    ret = tq_hwdevice_ctx_create_derived(device_ctx, type, parent, 0);
    // Only a missing ability to derive leads to a separate device of the same type; other errors
    // are returned as they are.
    if (ret == TQERROR(ENOSYS)) {
        tq_log(nullptr, LOG_LEVEL_WARNING, "Derive %s from vulkan not supported.\n", tq_hwdevice_get_type_name(type));
        ret = tq_hwdevice_ctx_create(device_ctx, type, nullptr, nullptr, 0);
    }
    return ret;
}

namespace {

// The decoder for a stream, honouring a forced name. Null (logged) when there is none.
const TQCodec *choose_decoder(const TQCodecContext *cctx, const char *forced_name)
{
    const TQCodec *codec = tqcodec_find_decoder(cctx->codec_id);
    // A forced name replaces the lookup by id completely. If it isn't found the result is null,
    // with no return to the stream's usual decoder.
    if (forced_name)
        codec = tqcodec_find_decoder_by_name(forced_name);
    if (!codec) {
        if (forced_name)
            tq_log(nullptr, LOG_LEVEL_WARNING, "No codec could be found with name '%s'\n", forced_name);
        else
            tq_log(nullptr, LOG_LEVEL_WARNING, "No decoder could be found for codec %s\n",
                   tqcodec_get_name(cctx->codec_id));
    }
    return codec;
}

// Sets up the path from decoder to device: the decoder's format feeds the filter graph, the
// graph's output format is requested from the device, and the device's answer becomes the target.
// The stream is recorded in the state only when all of it succeeded.
int open_audio_component(VideoState *is, TQCodecContext *cctx, TQStream *st, int stream_index)
{
    is->audio_filter_params.sample_rate = cctx->sample_rate;
    int ret = tq_channel_layout_copy(&is->audio_filter_params.ch_layout, &cctx->ch_layout);
    if (ret < 0)
        return ret;
    is->audio_filter_params.sample_format = cctx->sample_fmt;
    if ((ret = build_audio_filters(is, player_settings.audio_filter_chain, 0)) < 0)
        return ret;
    TQChannelLayout layout{};
    // Filters may change rate and layout, so the device is opened with what leaves the graph and
    // not with what the decoder produces.
    int rate = tq_buffersink_get_sample_rate(is->audio_filter_sink);
    if ((ret = tq_buffersink_get_ch_layout(is->audio_filter_sink, &layout)) < 0)
        return ret;
    ret = open_audio_output(is, &layout, rate, &is->audio_target_params);
    // The local layout may own memory and is released before the result is checked, which covers
    // both outcomes.
    tq_channel_layout_uninit(&layout);
    if (ret < 0) {
        tqfilter_graph_free(&is->audio_graph);
        return ret;
    }
    // A result that isn't negative is the device's buffer size in bytes.
    is->audio_device_buffer_size = ret;
    // The source format starts out equal to the device's. The layout is copied by its own function
    // because a plain assignment would share any memory it owns.
    AudioFormatParams &src = is->audio_source_params, &tgt = is->audio_target_params;
    src.sample_rate = tgt.sample_rate;
    src.sample_format = tgt.sample_format;
    src.frame_bytes = tgt.frame_bytes;
    src.bytes_per_second = tgt.bytes_per_second;
    if ((ret = tq_channel_layout_copy(&src.ch_layout, &tgt.ch_layout)) < 0)
        return ret;
    is->audio_out_size = 0;
    is->audio_out_index = 0;
    // Weight for a running average, chosen so that its AUDIO_DIFF_MEASUREMENTS-th power is 0.01:
    // with 20 measurements it would be about 0.794, and a difference that old would count for one
    // percent.
    is->audio_diff_coef = exp(log(0.01) / AUDIO_DIFF_MEASUREMENTS);
    is->audio_diff_count = 0;
    // The device buffer expressed in seconds: 8192 bytes at 192000 bytes per second give about
    // 0.043.
    is->audio_diff_limit = (double)is->audio_device_buffer_size / tgt.bytes_per_second;
    is->audio_stream_index = stream_index;
    is->audio_stream = st;
    return 0;
}

} // namespace

namespace {

// The last opened stream of the kind and the decoder name forced for it.
const char *note_stream_kind(VideoState *is, int media_type, int stream_index)
{
    switch (media_type) {
    case TQMEDIA_TYPE_AUDIO:
        is->last_audio_stream_index = stream_index;
        return player_settings.forced_audio_decoder;
    case TQMEDIA_TYPE_SUBTITLE:
        is->last_subtitle_stream_index = stream_index;
        return player_settings.forced_subtitle_decoder;
    case TQMEDIA_TYPE_VIDEO:
        is->last_video_stream_index = stream_index;
        return player_settings.forced_video_decoder;
    default:
        return nullptr;
    }
}

// The decoder options of one stream: the user's, then the player's own.
int stream_decoder_options(TQFormatContext *ic, TQStream *st, TQCodecContext *cctx, const TQCodec *codec,
                           TQDictionary **opts)
{
    int lowres = player_settings.lowres_level;
    // A level above the decoder's maximum is lowered with a warning instead of failing: asking for
    // 3 where 1 is the most gives 1.
    if (lowres > codec->max_lowres) {
        tq_log(cctx, LOG_LEVEL_WARNING, "The maximum value for lowres supported by the decoder is %d\n",
               codec->max_lowres);
        lowres = codec->max_lowres;
    }
    cctx->lowres = lowres;
    if (player_settings.fast_decoding)
        cctx->flags2 |= TQ_CODEC_FLAG2_FAST;
    int ret = select_stream_codec_options(codec_option_dict, cctx->codec_id, ic, st, codec, opts, nullptr);
    if (ret < 0)
        return ret;
    // Automatic threading is only a default; an entry from the user stays.
    if (!tq_dict_get(*opts, "threads", nullptr, 0))
        tq_dict_set(opts, "threads", "auto", 0);
    if (lowres)
        tq_dict_set_int(opts, "lowres", lowres, 0);
    // A further "flags" entry, applied after the user's: frames keep their packet's position.
    return tq_dict_set(opts, "flags", "+copy_opaque", TQ_DICT_MULTIKEY);
}

// An open decoder for the stream, or null with *ret set.
TQCodecContext *open_stream_codec(VideoState *is, TQFormatContext *ic, int stream_index, int *ret)
{
    TQStream *st = ic->streams[stream_index];
    TQDictionary *opts = nullptr;
    TQCodecContext *cctx = tqcodec_alloc_context3(nullptr);
    const TQCodec *codec = nullptr;
    if (!cctx) {
        *ret = TQERROR(ENOMEM);
        return nullptr;
    }
    if ((*ret = tqcodec_parameters_to_context(cctx, st->codecpar)) < 0)
        goto fail;
    // Packet timestamps are counted in the stream's time base, which the decoder can't know from
    // the codec parameters.
    cctx->pkt_timebase = st->time_base;
    if (!(codec = choose_decoder(cctx, note_stream_kind(is, cctx->codec_type, stream_index)))) {
        *ret = TQERROR(EINVAL);
        goto fail;
    }
    // A forced decoder may carry another id than the stream, and the context has to agree with the
    // decoder it is opened with.
    cctx->codec_id = codec->id;
    if ((*ret = stream_decoder_options(ic, st, cctx, codec, &opts)) < 0)
        goto fail;
    if (cctx->codec_type == TQMEDIA_TYPE_VIDEO && (*ret = create_hw_device(&cctx->hw_device_ctx)) < 0)
        goto fail;
    // Opening removes the entries it recognises, so what remains is an unknown option and counts
    // as an error, even though the decoder itself opened.
    if ((*ret = tqcodec_open2(cctx, codec, &opts)) < 0 || (*ret = report_leftover_option(opts)) < 0)
        goto fail;
    tq_dict_free(&opts);
    return cctx;
fail:
    tq_dict_free(&opts);
    tqcodec_free_context(&cctx);
    return nullptr;
}

// Hands the open codec to the kind's decoder and starts its thread. The codec context is
// the decoder's once init_stream_decoder took it (freed by close_component).
int start_stream_decoder(VideoState *is, TQCodecContext **cctx, TQStream *st, int stream_index)
{
    TQFormatContext *ic = is->format_context;
    int ret;
    switch ((*cctx)->codec_type) {
    case TQMEDIA_TYPE_AUDIO:
        // The output is opened before the decoder is initialised. If either fails, *cctx is still
        // set and open_component frees it.
        if ((ret = open_audio_component(is, *cctx, st, stream_index)) < 0 ||
            (ret = init_stream_decoder(&is->audio_decoder, *cctx, &is->audio_packets, is->continue_read)) < 0)
            return ret;
        *cctx = nullptr;
        // Such formats carry no timestamps of their own, so the decoder is given the stream's
        // start time to begin counting from.
        if (ic->iformat->flags & TQFMT_NOTIMESTAMPS) {
            is->audio_decoder.initial_pts = st->start_time;
            is->audio_decoder.initial_pts_time_base = st->time_base;
        }
        if ((ret = launch_decoder_thread(&is->audio_decoder, audio_decoder_thread, "audio_decoder", is)) < 0)
            return ret;
        // The device is released from its pause last, once the decoder thread that supplies its
        // samples is running.
        SDL_PauseAudioDevice(player_window.audio_device_id, 0);
        return 0;
    case TQMEDIA_TYPE_VIDEO:
        if ((ret = init_stream_decoder(&is->video_decoder, *cctx, &is->video_packets, is->continue_read)) < 0)
            return ret;
        *cctx = nullptr;
        // Set before the thread starts, because the thread receives the whole state and may look
        // at its stream.
        is->video_stream_index = stream_index;
        is->video_stream = st;
        if ((ret = launch_decoder_thread(&is->video_decoder, video_decoder_thread, "video_decoder", is)) < 0)
            return ret;
        is->attachments_request = 1;
        return 0;
    case TQMEDIA_TYPE_SUBTITLE:
        if ((ret = init_stream_decoder(&is->subtitle_decoder, *cctx, &is->subtitle_packets, is->continue_read)) < 0)
            return ret;
        *cctx = nullptr;
        is->subtitle_stream_index = stream_index;
        is->subtitle_stream = st;
        return launch_decoder_thread(&is->subtitle_decoder, subtitle_decoder_thread, "subtitle_decoder", is);
    default:
        return 0;
    }
}

} // namespace

// Opens the stream's decoder and starts it. Returns a negative value for a bad index, a missing
// format context or any failed step.
int open_component(VideoState *is, int stream_index)
{
    TQFormatContext *ic = is->format_context;
    if (!ic || stream_index < 0 || stream_index >= (int)ic->nb_streams)
        return -1;
    int ret;
    TQCodecContext *cctx = open_stream_codec(is, ic, stream_index, &ret);
    if (!cctx)
        return ret;
    TQStream *st = ic->streams[stream_index];
    // Only a request: the demuxer starts delivering the stream when apply_stream_discards next
    // runs.
    request_stream_discard(is, stream_index, TQDISCARD_DEFAULT);
    ret = start_stream_decoder(is, &cctx, st, stream_index);
    // Null by now if a decoder took the context over; otherwise this frees it, as after a failed
    // start or for a kind that has no decoder thread.
    tqcodec_free_context(&cctx);
    // Only now, with the new decoder's queue running, may the read thread mark the end of
    // the input again: a mark put while the queue was still aborted would be refused, and
    // the stream would never finish (no end of playback, no loop).
    if (ret >= 0)
        is->end_of_file = 0;
    return ret;
}

namespace {

// Resetting the size along with the buffers makes setup_spectrum build everything anew after the
// next audio stream is opened.
void free_spectrum_state(VideoState *is)
{
    if (is->spectrum_transform) {
        tq_tx_uninit(&is->spectrum_transform);
        tq_freep(&is->spectrum_input);
        tq_freep(&is->spectrum_output);
        is->spectrum_bits = 0;
    }
}

} // namespace

// Undoes open_component for one stream: stops the decoder, frees what it used, clears the stream
// from the state and asks for its packets to be dropped. It needs the format context to learn the
// stream's kind.
void close_component(VideoState *is, int stream_index)
{
    TQFormatContext *ic = is->format_context;
    if (!ic || stream_index < 0 || stream_index >= (int)ic->nb_streams)
        return;
    TQStream *st = ic->streams[stream_index];
    switch (st->codecpar->codec_type) {
    case TQMEDIA_TYPE_AUDIO:
        stop_decoder(&is->audio_decoder, &is->sample_queue);
        // Once this returns the audio callback no longer runs. That is why it comes before the
        // resampler and the output buffer are freed, as the callback could otherwise still be
        // using them.
        SDL_CloseAudioDevice(player_window.audio_device_id);
        player_window.audio_device_id = 0;
        destroy_stream_decoder(&is->audio_decoder);
        tqr_free(&is->resampler);
        tq_freep(&is->audio_resample_buffer);
        is->audio_resample_buffer_size = 0;
        is->audio_out_data = nullptr;
        free_spectrum_state(is);
        tqfilter_graph_free(&is->audio_graph);
        is->audio_stream = nullptr;
        is->audio_stream_index = -1;
        break;
    case TQMEDIA_TYPE_VIDEO:
        stop_decoder(&is->video_decoder, &is->picture_queue);
        destroy_stream_decoder(&is->video_decoder);
        is->video_stream = nullptr;
        is->video_stream_index = -1;
        break;
    case TQMEDIA_TYPE_SUBTITLE:
        stop_decoder(&is->subtitle_decoder, &is->subtitle_frame_queue);
        destroy_stream_decoder(&is->subtitle_decoder);
        is->subtitle_stream = nullptr;
        is->subtitle_stream_index = -1;
        break;
    default:
        break;
    }
    request_stream_discard(is, stream_index, TQDISCARD_ALL);
}

// Stores the level in an atomic slot instead of the stream itself, so other threads can ask
// without touching the demuxer's data. An index outside the slots is ignored.
void request_stream_discard(VideoState *is, int stream_index, int discard)
{
    if (stream_index >= 0 && (unsigned)stream_index < is->wanted_discard_count)
        is->wanted_discard[stream_index] = discard;
}

void apply_stream_discards(VideoState *is, TQFormatContext *ic)
{
    // Bounded by both counts, since the demuxer may have gained streams after the slots were
    // allocated.
    for (unsigned i = 0; i < is->wanted_discard_count && i < ic->nb_streams; i++)
        ic->streams[i]->discard = is->wanted_discard[i];
}

// Tears the player down in dependency order: reading thread, components, input, queues, then the
// remaining buffers and textures. Accepts a null state and leaves *pis null.
void close_player_state(VideoState **pis)
{
    VideoState *is = *pis;
    if (!is)
        return;
    is->quit_requested = 1;
    // Waited for before anything is freed, because this thread uses the input and opens
    // components; afterwards the stream indexes can't change under the checks below.
    if (is->read_thread_handle)
        SDL_WaitThread(is->read_thread_handle, nullptr);
    if (is->audio_stream_index >= 0)
        close_component(is, is->audio_stream_index);
    if (is->video_stream_index >= 0)
        close_component(is, is->video_stream_index);
    if (is->subtitle_stream_index >= 0)
        close_component(is, is->subtitle_stream_index);
    // The input goes after the components, since close_component returns at once without a format
    // context and would leave decoder threads running.
    TQFormatContext *ic = is->format_context;
    tqformat_close_input(&ic);
    is->format_context = nullptr;
    // No decoder uses the queues any more, so they can be destroyed.
    destroy_packet_queue(&is->video_packets);
    destroy_packet_queue(&is->audio_packets);
    destroy_packet_queue(&is->subtitle_packets);
    destroy_frame_queue(&is->picture_queue);
    destroy_frame_queue(&is->sample_queue);
    destroy_frame_queue(&is->subtitle_frame_queue);
    if (is->continue_read)
        SDL_DestroyCond(is->continue_read);
    tqs_free_context(&is->subtitle_scaler);
    tq_freep(&is->input_name);
    // Also catches a graph left by an audio stream whose opening failed before its index was set,
    // for which close_component was not called.
    tqfilter_graph_free(&is->audio_graph);
    if (is->visualisation_texture)
        SDL_DestroyTexture(is->visualisation_texture);
    if (is->video_texture)
        SDL_DestroyTexture(is->video_texture);
    if (is->subtitle_texture)
        SDL_DestroyTexture(is->subtitle_texture);
    tq_channel_layout_uninit(&is->audio_source_params.ch_layout);
    tq_channel_layout_uninit(&is->audio_filter_params.ch_layout);
    tq_channel_layout_uninit(&is->audio_target_params.ch_layout);
    delete is;
    *pis = nullptr;
}
