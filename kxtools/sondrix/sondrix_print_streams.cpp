// The printers that run after reading: programs, stream groups, streams, chapters and
// the format section.
#include <cinttypes>
#include <cstring>
#include <string>

#include "sondrix/sondrix.h"
#include "tqcodec/tqcodec.h"
#include "tqformat/iamf_group.h"
#include "tqformat/tqformat.h"
#include "tqutil/dict.h"
#include "tqutil/mem.h"
#include "tqutil/opt.h"
#include "tqutil/pixdesc.h"
#include "tqutil/samplefmt.h"

namespace {

// Renders an opened input as nested sections and key/value entries on a TQTextContext. The plain
// stream list, the programs and the stream groups all end in print_stream, and StreamKind picks
// the section ids, so one stream can appear under up to three parents with the same fields.
// Selection flags, frame and packet counts and per-frame findings come from ifile->counters, so
// reading must be done before these printers run. A negative code from writing tags stops the
// surrounding loops, but sections already open are still closed before that code is returned,
// which keeps the output well nested.
enum StreamKind { STREAM_PLAIN, STREAM_OF_PROGRAM, STREAM_OF_GROUP };

// The ids that differ between the places a stream can be printed: the stream section itself and
// its disposition and tags children.
struct StreamSectionIds {
    int stream, disposition, tags;
};
// Indexed directly by StreamKind, so the rows must stay in the order of that enum: STREAM_OF_GROUP
// is 2 and takes the third row.
constexpr StreamSectionIds stream_section_ids[] = {
    {SECTION_ID_STREAM, SECTION_ID_STREAM_DISPOSITION, SECTION_ID_STREAM_TAGS},
    {SECTION_ID_PROGRAM_STREAM, SECTION_ID_PROGRAM_STREAM_DISPOSITION, SECTION_ID_PROGRAM_STREAM_TAGS},
    {SECTION_ID_STREAM_GROUP_STREAM, SECTION_ID_STREAM_GROUP_STREAM_DISPOSITION, SECTION_ID_STREAM_GROUP_STREAM_TAGS},
};

// Passes false for the unspecified flag, so only a missing name can lead to the "unknown"
// fallback.
void put_name_or_unknown(TQTextContext *tfc, const char *key, const char *name)
{
    put_name_or_optional(tfc, key, name, false, "unknown");
}

// Writes a number as a string entry so that the caller controls its form, such as hex. The format
// must consume exactly one long long argument; narrower values are widened by the parameter.
void put_int_text(TQTextContext *tfc, const char *key, const char *fmt, long long value)
{
    // The longest results of the formats used here are a 20-character decimal and "0x" with 16 hex
    // digits, so 64 bytes leave ample room.
    char buf[64];
    snprintf(buf, sizeof(buf), fmt, value);
    tqtext_put_string(tfc, key, buf, 0);
}

// Prints set and unset flags alike, so the set of keys does not depend on the stream. A
// disposition of 5 gives 1 for the names of bits 0 and 2 and 0 for the other named bits.
void print_disposition(TQTextContext *tfc, int disposition, int section_id)
{
    tqtext_begin_section(tfc, nullptr, section_id);
    for (int i = 0; i < 32; i++) {
        // Bits without a name return null and are left out.
        const char *name = tq_disposition_to_string(1 << i);
        // The double negation turns the masked bit into 0 or 1; without it a set bit 4 would print
        // as 16.
        if (name)
            tqtext_put_integer(tfc, name, !!(disposition & (1 << i)), 0);
    }
    tqtext_end_section(tfc);
}

// A colour property: its name, optional "unknown" when unspecified or nameless.
void put_color_name(TQTextContext *tfc, const char *key, const char *name, bool unspecified)
{
    put_name_or_optional(tfc, key, name, unspecified, "unknown");
}

// Prints the entries shared by all media types, taken from the codec parameters alone, so they are
// available even when the stream has no decoder.
void print_codec_entries(TQTextContext *tfc, const TQCodecParameters *par)
{
    const TQCodecDescriptor *desc = tqcodec_descriptor_get(par->codec_id);
    // With no descriptor both names become "unknown" and are marked optional. A codec that is
    // known but lacks a long name gets a regular "unknown" instead.
    if (desc) {
        tqtext_put_string(tfc, "codec_name", desc->name, 0);
        if (!sondrix.bitexact)
            tqtext_put_string(tfc, "codec_long_name", desc->long_name ? desc->long_name : "unknown", 0);
    } else {
        tqtext_put_string(tfc, "codec_name", "unknown", TQ_TEXTFORMAT_PRINT_OPTIONAL);
        if (!sondrix.bitexact)
            tqtext_put_string(tfc, "codec_long_name", "unknown", TQ_TEXTFORMAT_PRINT_OPTIONAL);
    }
    // A profile has three outcomes. A named one prints its name unless bitexact output is on;
    // otherwise an unknown profile prints an optional "unknown", and anything else prints its
    // number. H.264 profile 100 is thus "High" normally and "100" in bitexact mode.
    const char *profile = tqcodec_profile_name(par->codec_id, par->profile);
    if (profile && !sondrix.bitexact)
        tqtext_put_string(tfc, "profile", profile, 0);
    else if (par->profile == TQ_PROFILE_UNKNOWN)
        tqtext_put_string(tfc, "profile", "unknown", TQ_TEXTFORMAT_PRINT_OPTIONAL);
    else
        put_int_text(tfc, "profile", "%lld", par->profile);

    put_name_or_unknown(tfc, "codec_type", tq_get_media_type_string(par->codec_type));
    char tag[32];
    // The tag is given twice, as text and as hex. The hex form is padded to at least four digits,
    // so 0x1b prints as 0x001b, while a full four-character tag takes eight digits.
    tqtext_put_string(tfc, "codec_tag_string", tq_fourcc_make_string(tag, par->codec_tag), 0);
    put_int_text(tfc, "codec_tag", "0x%04llx", par->codec_tag);
    char mime[128];
    // On failure the key is omitted altogether rather than printed as unknown.
    if (tqcodec_get_mime_codec_string(par, mime, sizeof(mime)) >= 0)
        tqtext_put_string(tfc, "mime_codec_string", mime, 0);
}

void print_audio_entries(TQTextContext *tfc, const TQCodecParameters *par)
{
    put_name_or_unknown(tfc, "sample_fmt", tq_get_sample_fmt_name(par->format));
    tqtext_put_unit_integer(tfc, "sample_rate", par->sample_rate, TQ_TEXTFORMAT_VALUE_FMT_INTEGER, "Hz");
    tqtext_put_integer(tfc, "channels", par->ch_layout.nb_channels, 0);
    put_channel_layout(tfc, "channel_layout", &par->ch_layout);
    // This comes from the codec id and not from the sample format printed above, so the two need
    // not agree.
    tqtext_put_integer(tfc, "bits_per_sample", tq_get_bits_per_sample(par->codec_id), 0);
    tqtext_put_integer(tfc, "initial_padding", par->initial_padding, 0);
}

// Mixes three sources: the codec parameters, the decoder context, which may be null, and the
// counters gathered while reading. Entries that depend on a missing source are left out.
void print_video_entries(TQTextContext *tfc, ProbeInputFile *ifile, TQStream *st, const TQCodecContext *dec_ctx,
                         int stream_index)
{
    const TQCodecParameters *par = st->codecpar;
    tqtext_put_integer(tfc, "width", par->width, 0);
    tqtext_put_integer(tfc, "height", par->height, 0);
    // The coded size is known only to the decoder, so both keys are absent for a stream that has
    // none.
    if (dec_ctx) {
        tqtext_put_integer(tfc, "coded_width", dec_ctx->coded_width, 0);
        tqtext_put_integer(tfc, "coded_height", dec_ctx->coded_height, 0);
        // These two flags are found by looking at frames, so they appear only when frame analysis
        // was requested. The bound check covers a stream that has no row in counters.
        if (ifile->analyze_frames && stream_index < (int)ifile->counters.size()) {
            tqtext_put_integer(tfc, "closed_captions", !!ifile->counters[stream_index].closed_captions, 0);
            tqtext_put_integer(tfc, "film_grain", !!ifile->counters[stream_index].film_grain, 0);
        }
    }
    // Despite its key, this is the stored delay value and is not reduced to 0 or 1 like the flags
    // above.
    tqtext_put_integer(tfc, "has_b_frames", par->video_delay, 0);
    // No frame is at hand here, so the guess rests on the container and stream values only.
    TQRational sar = tq_guess_sample_aspect_ratio(ifile->fmt_ctx, st, nullptr);
    // A zero numerator means the pixel shape is unknown. The display ratio is derived from it, so
    // both entries are then reported as not available.
    if (sar.num) {
        tqtext_put_rational(tfc, "sample_aspect_ratio", sar.num, sar.den, ':');
        int dar_num, dar_den;
        // Display ratio is width times sar.num over height times sar.den, reduced to terms of at
        // most 1024 * 1024. For 720x576 with 16:15 that is 11520:8640, which reduces to 4:3. The
        // casts make the products 64-bit, so large dimensions do not overflow int.
        tq_reduce(&dar_num, &dar_den, (int64_t)par->width * sar.num, (int64_t)par->height * sar.den, 1024 * 1024);
        tqtext_put_rational(tfc, "display_aspect_ratio", dar_num, dar_den, ':');
    } else {
        put_optional_na(tfc, "sample_aspect_ratio");
        put_optional_na(tfc, "display_aspect_ratio");
    }
    print_pixel_format_name(tfc, "pix_fmt", par->format);
    tqtext_put_integer(tfc, "level", par->level, 0);
    put_color_name(tfc, "color_range", tq_color_range_name(par->color_range),
                   par->color_range == TQCOL_RANGE_UNSPECIFIED);
    put_color_name(tfc, "color_space", tq_color_space_name(par->color_space),
                   par->color_space == TQCOL_SPC_UNSPECIFIED);
    put_color_name(tfc, "color_transfer", tq_color_transfer_name(par->color_trc),
                   par->color_trc == TQCOL_TRC_UNSPECIFIED);
    put_color_name(tfc, "color_primaries", tq_color_primaries_name(par->color_primaries),
                   par->color_primaries == TQCOL_PRI_UNSPECIFIED);
    // The fallback word here is "unspecified", unlike the "unknown" used for the colour entries
    // above.
    put_name_or_optional(tfc, "chroma_location", tq_chroma_location_name(par->chroma_location),
                         par->chroma_location == TQCHROMA_LOC_UNSPECIFIED, "unspecified");
    // Indexed by the field order value itself, so it relies on the enum running from progressive
    // at 1 to bt at 5 in this order. Slot 0 is only a placeholder.
    static const char *const field_orders[] = {nullptr, "progressive", "tt", "bb", "tb", "bt"};
    // The range check keeps the null slot and values outside the table from being used; those
    // print as an optional "unknown".
    if (par->field_order >= TQ_FIELD_PROGRESSIVE && par->field_order <= TQ_FIELD_BT)
        tqtext_put_string(tfc, "field_order", field_orders[par->field_order], 0);
    else
        tqtext_put_string(tfc, "field_order", "unknown", TQ_TEXTFORMAT_PRINT_OPTIONAL);
    // The reference count is printed only when frames were read, since it is taken from the
    // decoder's state.
    if (dec_ctx && ifile->read_frames)
        tqtext_put_integer(tfc, "refs", dec_ctx->refs, 0);
}

// Every exported option of obj whose value the library can give as text.
void print_exported_options(TQTextContext *tfc, void *obj)
{
    // Passing null starts the walk, and each returned option is the cursor for the next call until
    // null ends it.
    for (const TQOption *opt = nullptr; (opt = tq_opt_next(obj, opt));) {
        if (!(opt->flags & TQ_OPT_FLAG_EXPORT))
            continue;
        // Starts as null on each pass, so the free at the end of the loop body has nothing to
        // release when the lookup fails.
        char *text = nullptr;
        if (tq_opt_get(obj, opt->name, 0, &text) >= 0 && text)
            tqtext_put_string(tfc, opt->name, text, 0);
        // The option text is allocated for the caller, so it must be released on every pass, after
        // the text context has taken it.
        tq_freep(&text);
    }
}

// Start and duration are each printed twice, as raw ticks and as time converted through the
// stream's time base. With a base of 1/90000, a start of 180000 ticks is 2 seconds.
void print_stream_timing(TQTextContext *tfc, const TQStream *st)
{
    // Rates stay as fractions, such as 30000/1001, so no precision is lost to a division.
    tqtext_put_rational(tfc, "r_frame_rate", st->r_frame_rate.num, st->r_frame_rate.den, '/');
    tqtext_put_rational(tfc, "avg_frame_rate", st->avg_frame_rate.num, st->avg_frame_rate.den, '/');
    tqtext_put_rational(tfc, "time_base", st->time_base.num, st->time_base.den, '/');
    tqtext_put_ts(tfc, "start_pts", st->start_time, 0);
    tqtext_put_time(tfc, "start_time", st->start_time, &st->time_base, 0);
    tqtext_put_ts(tfc, "duration_ts", st->duration, 0);
    tqtext_put_time(tfc, "duration", st->duration, &st->time_base, 0);
}

// Zero is reported as not available, so a stream with nothing counted looks the same as one that
// was never counted.
void put_counter(TQTextContext *tfc, const char *key, uint64_t value)
{
    // The cast to long long only fits the helper's parameter; the %llu format reads the same bits
    // back as unsigned, so large counts print correctly.
    if (value)
        put_int_text(tfc, key, "%llu", (long long)value);
    else
        put_optional_na(tfc, key);
}

// Combines values stated by the container, limits known to the decoder and counts made while
// reading. A value that is absent or zero is printed as not available, so the keys stay present.
void print_stream_counts(TQTextContext *tfc, const ProbeInputFile *ifile, const TQStream *st,
                         const TQCodecContext *dec_ctx, int stream_index)
{
    put_bit_rate(tfc, "bit_rate", st->codecpar->bit_rate);
    if (dec_ctx && dec_ctx->rc_max_rate > 0)
        put_bit_rate(tfc, "max_bit_rate", dec_ctx->rc_max_rate);
    else
        put_optional_na(tfc, "max_bit_rate");
    if (dec_ctx && dec_ctx->bits_per_raw_sample > 0)
        put_int_text(tfc, "bits_per_raw_sample", "%lld", dec_ctx->bits_per_raw_sample);
    else
        put_optional_na(tfc, "bits_per_raw_sample");
    // This is the frame total carried by the stream itself. It is independent of nb_read_frames
    // below, which counts what was actually read.
    if (st->nb_frames)
        put_int_text(tfc, "nb_frames", "%lld", st->nb_frames);
    else
        put_optional_na(tfc, "nb_frames");
    // The pointer is null for a stream without a counters row; both counts then go out as 0 and
    // print as not available.
    const StreamCounters *c =
        stream_index < (int)ifile->counters.size() ? &ifile->counters[stream_index] : nullptr;
    put_counter(tfc, "nb_read_frames", c ? c->frames : 0);
    put_counter(tfc, "nb_read_packets", c ? c->packets : 0);
}

// The caller must pass a valid index into fmt_ctx->streams, as it is used unchecked. The result is
// the status of the tags only: a negative value asks the caller to stop, though the rest of this
// stream is still printed.
int print_stream(TQTextContext *tfc, ProbeInputFile *ifile, int stream_index, StreamKind kind)
{
    TQFormatContext *fmt_ctx = ifile->fmt_ctx;
    TQStream *st = fmt_ctx->streams[stream_index];
    const TQCodecParameters *par = st->codecpar;
    // Only streams present at open time have a decoder.
    const TQCodecContext *dec_ctx = stream_index < ifile->nb_streams ? ifile->streams[stream_index].dec_ctx : nullptr;
    // From here on only these ids depend on the parent; the entries themselves are the same for
    // all three kinds.
    const StreamSectionIds &ids = stream_section_ids[kind];

    tqtext_begin_section(tfc, nullptr, ids.stream);
    tqtext_put_integer(tfc, "index", stream_index, 0);
    print_codec_entries(tfc, par);
    switch (par->codec_type) {
    case TQMEDIA_TYPE_SUBTITLE:
        // Subtitles often carry no canvas size, so a zero dimension is shown as not available
        // rather than as 0.
        if (par->width)
            tqtext_put_integer(tfc, "width", par->width, 0);
        else
            put_optional_na(tfc, "width");
        if (par->height)
            tqtext_put_integer(tfc, "height", par->height, 0);
        else
            put_optional_na(tfc, "height");
        break;
    case TQMEDIA_TYPE_AUDIO: print_audio_entries(tfc, par); break;
    case TQMEDIA_TYPE_VIDEO: print_video_entries(tfc, ifile, st, dec_ctx, stream_index); break;
    default: break;
    }
    // Options are listed for two objects, the decoder's private data and the demuxer's. The
    // demuxer's options belong to the whole file, so they repeat under each printed stream.
    if (sondrix.show_private_data) {
        // Options can be walked only on an object that has an option class, so both the class and
        // the data must exist.
        if (dec_ctx && dec_ctx->codec && dec_ctx->codec->priv_class && dec_ctx->priv_data)
            print_exported_options(tfc, dec_ctx->priv_data);
        if (fmt_ctx->iformat->priv_class && fmt_ctx->priv_data)
            print_exported_options(tfc, fmt_ctx->priv_data);
    }
    // Ids are shown only for formats that flag them as worth showing. The cast to unsigned stops a
    // negative id from being widened with its sign: -1 prints as 0xffffffff, not as sixteen f
    // digits.
    if (fmt_ctx->iformat->flags & TQFMT_SHOW_IDS)
        put_int_text(tfc, "id", "0x%llx", (unsigned)st->id);
    else
        put_optional_na(tfc, "id");
    print_stream_timing(tfc, st);
    print_stream_counts(tfc, ifile, st, dec_ctx, stream_index);
    // The raw bytes need an explicit request, whereas the size and hash below appear whenever
    // there is extradata.
    if (sondrix.show_data)
        tqtext_put_data(tfc, "extradata", par->extradata, par->extradata_size);
    if (par->extradata_size > 0) {
        tqtext_put_integer(tfc, "extradata_size", par->extradata_size, 0);
        tqtext_put_data_hash(tfc, "extradata_hash", par->extradata, par->extradata_size);
    }
    if (show.stream_disposition)
        print_disposition(tfc, st->disposition, ids.disposition);
    int ret = 0;
    // A stream without metadata gets no tags section at all, and ret stays 0.
    if (show.stream_tags && st->metadata)
        ret = print_tags(tfc, st->metadata, ids.tags);
    // Runs even if the tags failed, because ret is only reported at the end. The side data
    // sections use the same ids for all stream kinds.
    if (par->nb_coded_side_data) {
        tqtext_begin_section(tfc, nullptr, SECTION_ID_STREAM_SIDE_DATA_LIST);
        for (int i = 0; i < par->nb_coded_side_data; i++) {
            // This call leaves its section open, so the end call that follows belongs to it and
            // must not be dropped.
            print_side_data(tfc, par->width, par->height, &par->coded_side_data[i], SECTION_ID_STREAM_SIDE_DATA);
            tqtext_end_section(tfc);
        }
        tqtext_end_section(tfc);
    }
    tqtext_end_section(tfc);
    // Pushes the finished stream out of the stdio buffer before the next one is started.
    fflush(stdout);
    return ret;
}

// An index beyond counters counts as not selected, which makes this check double as the bound
// check on counters.
bool is_selected(const ProbeInputFile *ifile, unsigned stream_index)
{
    return stream_index < ifile->counters.size() && ifile->counters[stream_index].selected;
}

// Prints the program's own entries, then its selected streams nested inside it. If the tags fail,
// the stream list is skipped but the program section is still closed.
int print_program(TQTextContext *tfc, ProbeInputFile *ifile, const TQProgram *program)
{
    tqtext_begin_section(tfc, nullptr, SECTION_ID_PROGRAM);
    tqtext_put_integer(tfc, "program_id", program->id, 0);
    tqtext_put_integer(tfc, "program_num", program->program_num, 0);
    // This counts all streams of the program, so it can exceed the number printed below when some
    // are not selected.
    tqtext_put_integer(tfc, "nb_streams", program->nb_stream_indexes, 0);
    tqtext_put_integer(tfc, "pmt_pid", program->pmt_pid, 0);
    tqtext_put_integer(tfc, "pcr_pid", program->pcr_pid, 0);
    int ret = 0;
    if (show.program_tags)
        ret = print_tags(tfc, program->metadata, SECTION_ID_PROGRAM_TAGS);
    if (ret >= 0) {
        tqtext_begin_section(tfc, nullptr, SECTION_ID_PROGRAM_STREAMS);
        for (unsigned i = 0; i < program->nb_stream_indexes && ret >= 0; i++) {
            unsigned idx = program->stream_index[i];
            // The index comes from the program's own table, so it is checked against the stream
            // count before print_stream uses it to index the stream array.
            if (idx < ifile->fmt_ctx->nb_streams && is_selected(ifile, idx))
                ret = print_stream(tfc, ifile, (int)idx, STREAM_OF_PROGRAM);
        }
        tqtext_end_section(tfc);
    }
    tqtext_end_section(tfc);
    return ret;
}

// ---- stream groups ----

void put_rational_list(TQTextContext *tfc, const char *key, const TQRational *values, unsigned count)
{
    std::string text;
    // One item needs at most a space, two 11-character integers, a slash and the terminator, 25
    // bytes in all.
    char buf[32];
    for (unsigned i = 0; i < count; i++) {
        snprintf(buf, sizeof(buf), "%s%d/%d", i ? " " : "", values[i].num, values[i].den);
        text += buf;
    }
    tqtext_put_string(tfc, key, text.c_str(), 0);
}

void put_layout(TQTextContext *tfc, const char *key, const TQChannelLayout *layout)
{
    char text[128];
    tq_channel_layout_describe(layout, text, sizeof(text));
    tqtext_put_string(tfc, key, text, 0);
}

// Unlike print_tags, the result of each write is ignored, so a failing annotation neither stops
// the loop nor reaches the caller.
void print_annotations(TQTextContext *tfc, const TQDictionary *annotations, int section_id)
{
    tqtext_begin_section(tfc, "IAMF Annotations", section_id);
    for (const TQDictionaryEntry *e = nullptr; (e = tq_dict_iterate(annotations, e));)
        tqtext_put_string(tfc, e->key, e->value, TQ_TEXTFORMAT_PRINT_VALIDATE);
    tqtext_end_section(tfc);
}

// Layers and parameter definitions are siblings: they share one list section, with the layers
// first.
void print_iamf_audio_element(TQTextContext *tfc, const TQIAMFAudioElement *elem)
{
    tqtext_put_integer(tfc, "nb_layers", elem->nb_layers, 0);
    tqtext_put_integer(tfc, "audio_element_type", elem->audio_element_type, 0);
    tqtext_put_integer(tfc, "default_w", elem->default_w, 0);
    tqtext_begin_section(tfc, nullptr, SECTION_ID_STREAM_GROUP_SUBCOMPONENTS);
    for (unsigned i = 0; i < elem->nb_layers; i++) {
        const TQIAMFLayer *layer = elem->layers[i];
        tqtext_begin_section(tfc, "IAMF Audio Layer", SECTION_ID_STREAM_GROUP_SUBCOMPONENT);
        put_layout(tfc, "channel_layout", &layer->ch_layout);
        // Scene-based elements are described by their ambisonics mode, the others by output gain,
        // so the keys of a layer depend on the type of the element.
        if (elem->audio_element_type == TQ_IAMF_AUDIO_ELEMENT_TYPE_SCENE) {
            tqtext_put_integer(tfc, "ambisonics_mode", layer->ambisonics_mode, 0);
            // The matrix is printed only in projection mode.
            if (layer->ambisonics_mode == TQ_IAMF_AMBISONICS_MODE_PROJECTION)
                put_rational_list(tfc, "demixing_matrix", layer->demixing_matrix, layer->nb_demixing_matrix);
        } else {
            tqtext_put_integer(tfc, "output_gain_flags", layer->output_gain_flags, 0);
            tqtext_put_rational(tfc, "output_gain", layer->output_gain.num, layer->output_gain.den, '/');
        }
        tqtext_end_section(tfc);
    }
    // Each definition is optional and is tested here because print_iamf_param_definition reads it
    // without a null check.
    if (elem->demixing_info)
        print_iamf_param_definition(tfc, "demixing_info", elem->demixing_info, SECTION_ID_STREAM_GROUP_SUBCOMPONENT);
    if (elem->recon_gain_info)
        print_iamf_param_definition(tfc, "recon_gain_info", elem->recon_gain_info,
                                    SECTION_ID_STREAM_GROUP_SUBCOMPONENT);
    tqtext_end_section(tfc);
}

// Opens a piece and a nested list for its annotations and mix parameters. The list is opened even
// when both are missing, so it may be empty.
void print_submix_element(TQTextContext *tfc, const TQIAMFSubmixElement *element)
{
    tqtext_begin_section(tfc, "IAMF Submix Element", SECTION_ID_STREAM_GROUP_PIECE);
    // The key says stream_id, but the value is the audio element id stored in the submix.
    tqtext_put_integer(tfc, "stream_id", element->audio_element_id, 0);
    tqtext_put_rational(tfc, "default_mix_gain", element->default_mix_gain.num, element->default_mix_gain.den, '/');
    tqtext_put_integer(tfc, "headphones_rendering_mode", element->headphones_rendering_mode, 0);
    tqtext_begin_section(tfc, nullptr, SECTION_ID_STREAM_GROUP_SUBPIECES);
    if (element->annotations)
        print_annotations(tfc, element->annotations, SECTION_ID_STREAM_GROUP_SUBPIECE);
    if (element->element_mix_config)
        print_iamf_param_definition(tfc, "element_mix_config", element->element_mix_config,
                                    SECTION_ID_STREAM_GROUP_SUBPIECE);
    tqtext_end_section(tfc);
    tqtext_end_section(tfc);
}

void print_submix_layout(TQTextContext *tfc, const TQIAMFSubmixLayout *layout)
{
    tqtext_begin_section(tfc, "IAMF Submix Layout", SECTION_ID_STREAM_GROUP_PIECE);
    put_layout(tfc, "sound_system", &layout->sound_system);
    // Keys and values are paired in output order; all five are printed, including those that are
    // zero.
    const std::pair<const char *, TQRational> values[] = {
        {"integrated_loudness", layout->integrated_loudness},
        {"digital_peak", layout->digital_peak},
        {"true_peak", layout->true_peak},
        {"dialogue_anchored_loudness", layout->dialogue_anchored_loudness},
        {"album_anchored_loudness", layout->album_anchored_loudness},
    };
    for (const auto &v : values)
        tqtext_put_rational(tfc, v.first, v.second.num, v.second.den, '/');
    tqtext_end_section(tfc);
}

// Sections nest here from subcomponents to a submix, then to its pieces, and print_submix_element
// goes two levels deeper. The ids must follow that parent and child order.
void print_iamf_mix_presentation(TQTextContext *tfc, const TQIAMFMixPresentation *mix)
{
    tqtext_put_integer(tfc, "nb_submixes", mix->nb_submixes, 0);
    tqtext_begin_section(tfc, nullptr, SECTION_ID_STREAM_GROUP_SUBCOMPONENTS);
    // An empty dictionary is skipped as well as a null one, so no empty annotations section
    // appears here.
    if (mix->annotations && tq_dict_count(mix->annotations))
        print_annotations(tfc, mix->annotations, SECTION_ID_STREAM_GROUP_SUBCOMPONENT);
    for (unsigned i = 0; i < mix->nb_submixes; i++) {
        const TQIAMFSubmix *submix = mix->submixes[i];
        tqtext_begin_section(tfc, "IAMF Submix", SECTION_ID_STREAM_GROUP_SUBCOMPONENT);
        tqtext_put_integer(tfc, "nb_elements", submix->nb_elements, 0);
        tqtext_put_integer(tfc, "nb_layouts", submix->nb_layouts, 0);
        tqtext_put_rational(tfc, "default_mix_gain", submix->default_mix_gain.num, submix->default_mix_gain.den, '/');
        // The pieces of a submix share one list in a fixed order: elements, then the optional
        // output mix parameters, then layouts.
        tqtext_begin_section(tfc, nullptr, SECTION_ID_STREAM_GROUP_PIECES);
        for (unsigned j = 0; j < submix->nb_elements; j++)
            print_submix_element(tfc, submix->elements[j]);
        if (submix->output_mix_config)
            print_iamf_param_definition(tfc, "output_mix_config", submix->output_mix_config,
                                        SECTION_ID_STREAM_GROUP_PIECE);
        for (unsigned j = 0; j < submix->nb_layouts; j++)
            print_submix_layout(tfc, submix->layouts[j]);
        // The first end closes the list of pieces and the second closes the submix.
        tqtext_end_section(tfc);
        tqtext_end_section(tfc);
    }
    tqtext_end_section(tfc);
}

// Prints the canvas geometry, then one section per tile with its stream index and position, then
// any side data that applies to the grid as a whole.
void print_tile_grid(TQTextContext *tfc, const TQStreamGroupTileGrid *grid)
{
    tqtext_put_integer(tfc, "nb_tiles", grid->nb_tiles, 0);
    tqtext_put_integer(tfc, "coded_width", grid->coded_width, 0);
    tqtext_put_integer(tfc, "coded_height", grid->coded_height, 0);
    tqtext_put_integer(tfc, "horizontal_offset", grid->horizontal_offset, 0);
    tqtext_put_integer(tfc, "vertical_offset", grid->vertical_offset, 0);
    tqtext_put_integer(tfc, "width", grid->width, 0);
    tqtext_put_integer(tfc, "height", grid->height, 0);
    tqtext_begin_section(tfc, nullptr, SECTION_ID_STREAM_GROUP_SUBCOMPONENTS);
    for (unsigned i = 0; i < grid->nb_tiles; i++) {
        tqtext_begin_section(tfc, "tile_offset", SECTION_ID_STREAM_GROUP_SUBCOMPONENT);
        tqtext_put_integer(tfc, "stream_index", grid->offsets[i].idx, 0);
        tqtext_put_integer(tfc, "tile_horizontal_offset", grid->offsets[i].horizontal, 0);
        tqtext_put_integer(tfc, "tile_vertical_offset", grid->offsets[i].vertical, 0);
        tqtext_end_section(tfc);
    }
    tqtext_end_section(tfc);
    if (grid->nb_coded_side_data) {
        tqtext_begin_section(tfc, nullptr, SECTION_ID_STREAM_GROUP_SIDE_DATA_LIST);
        for (int i = 0; i < grid->nb_coded_side_data; i++) {
            // As in print_stream, the side data section is left open by this call and closed by
            // the next one.
            print_side_data(tfc, grid->width, grid->height, &grid->coded_side_data[i],
                            SECTION_ID_STREAM_GROUP_SIDE_DATA);
            tqtext_end_section(tfc);
        }
        tqtext_end_section(tfc);
    }
}

void print_group_components(TQTextContext *tfc, const TQStreamGroup *group)
{
    tqtext_begin_section(tfc, nullptr, SECTION_ID_STREAM_GROUP_COMPONENTS);
    // The group is handed over as the data of this section, where the list around it gets null.
    tqtext_begin_section(tfc, group, SECTION_ID_STREAM_GROUP_COMPONENT);
    // If the parameters for the type are missing, or the type is not handled here, the component
    // section is still written but stays empty.
    switch (group->type) {
    case TQ_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT:
        if (group->params.iamf_audio_element)
            print_iamf_audio_element(tfc, group->params.iamf_audio_element);
        break;
    case TQ_STREAM_GROUP_PARAMS_IAMF_MIX_PRESENTATION:
        if (group->params.iamf_mix_presentation)
            print_iamf_mix_presentation(tfc, group->params.iamf_mix_presentation);
        break;
    case TQ_STREAM_GROUP_PARAMS_TILE_GRID:
        if (group->params.tile_grid)
            print_tile_grid(tfc, group->params.tile_grid);
        break;
    default: break;
    }
    tqtext_end_section(tfc);
    tqtext_end_section(tfc);
}

// Follows the same pattern as print_program: own entries, optional parts, then the selected member
// streams, which are skipped if the tags fail.
int print_stream_group(TQTextContext *tfc, ProbeInputFile *ifile, const TQStreamGroup *group)
{
    tqtext_begin_section(tfc, nullptr, SECTION_ID_STREAM_GROUP);
    tqtext_put_integer(tfc, "index", group->index, 0);
    if (ifile->fmt_ctx->iformat->flags & TQFMT_SHOW_IDS)
        put_int_text(tfc, "id", "0x%llx", group->id);
    else
        put_optional_na(tfc, "id");
    tqtext_put_integer(tfc, "nb_streams", group->nb_streams, 0);
    // A group of type none prints an optional "unknown", while a real type that the library cannot
    // name prints a regular "unknown".
    const char *type = tqformat_stream_group_name(group->type);
    if (group->type == TQ_STREAM_GROUP_PARAMS_NONE)
        tqtext_put_string(tfc, "type", "unknown", TQ_TEXTFORMAT_PRINT_OPTIONAL);
    else
        tqtext_put_string(tfc, "type", type ? type : "unknown", 0);
    if (show.stream_group_components)
        print_group_components(tfc, group);
    if (show.stream_group_disposition)
        print_disposition(tfc, group->disposition, SECTION_ID_STREAM_GROUP_DISPOSITION);
    int ret = 0;
    if (show.stream_group_tags)
        ret = print_tags(tfc, group->metadata, SECTION_ID_STREAM_GROUP_TAGS);
    if (ret >= 0) {
        tqtext_begin_section(tfc, nullptr, SECTION_ID_STREAM_GROUP_STREAMS);
        for (unsigned i = 0; i < group->nb_streams && ret >= 0; i++) {
            // The loop counter is the position within the group, but print_stream needs the index
            // within the file; the first member of a group may be stream 3 of the file.
            unsigned idx = (unsigned)group->streams[i]->index;
            if (is_selected(ifile, idx))
                ret = print_stream(tfc, ifile, (int)idx, STREAM_OF_GROUP);
        }
        tqtext_end_section(tfc);
    }
    tqtext_end_section(tfc);
    return ret;
}

} // namespace

// Zero and negative rates mean the rate is not known, so they are printed as not available.
void put_bit_rate(TQTextContext *tfc, const char *key, int64_t value)
{
    if (value < 1)
        put_optional_na(tfc, key);
    else
        tqtext_put_unit_integer(tfc, key, value, TQ_TEXTFORMAT_VALUE_FMT_INTEGER, "bit/s");
}

// Stops at the first entry that cannot be written and returns its negative code, after closing the
// section. On success the value is that of the last write, or 0 with no entries, so callers should
// test only for a negative result.
int print_tags(TQTextContext *tfc, const TQDictionary *tags, int section_id)
{
    int ret = 0;
    tqtext_begin_section(tfc, tags, section_id);
    for (const TQDictionaryEntry *e = nullptr; (e = tq_dict_iterate(tags, e));)
        if ((ret = tqtext_put_string(tfc, e->key, e->value, TQ_TEXTFORMAT_PRINT_VALIDATE)) < 0)
            break;
    tqtext_end_section(tfc);
    return ret;
}

// The definition must point to a TQIAMFParamDefinition and must not be null. For frame side data
// the entries go into the section the caller has already opened; for any other id this function
// opens and closes its own.
void print_iamf_param_definition(TQTextContext *tfc, const char *name, const void *definition, int section_id)
{
    const TQIAMFParamDefinition *param = (const TQIAMFParamDefinition *)definition;
    // Outside frame side data the definition opens its own section; the list and element
    // sections of its subblocks are that section's first child and grandchild.
    int list_id = SECTION_ID_FRAME_SIDE_DATA_COMPONENT_LIST, element_id = SECTION_ID_FRAME_SIDE_DATA_COMPONENT;
    bool own_section = section_id != SECTION_ID_FRAME_SIDE_DATA;
    if (own_section) {
        tqtext_begin_section(tfc, "IAMF Param Definition", section_id);
        // The section table supplies the nesting, so callers pass only the outer id. A negative
        // child id means there is no such level.
        list_id = sondrix_sections[section_id].children_ids[0];
        element_id = list_id >= 0 ? sondrix_sections[list_id].children_ids[0] : -1;
    }
    if (name)
        tqtext_put_string(tfc, "name", name, 0);
    tqtext_put_integer(tfc, "nb_subblocks", param->nb_subblocks, 0);
    // Read once as a plain integer, so the printed value and the switch below use the same number.
    int type = raw_enum(param->type);
    tqtext_put_integer(tfc, "type", type, 0);
    tqtext_put_integer(tfc, "parameter_id", param->parameter_id, 0);
    tqtext_put_integer(tfc, "parameter_rate", param->parameter_rate, 0);
    tqtext_put_integer(tfc, "duration", param->duration, 0);
    tqtext_put_integer(tfc, "constant_subblock_duration", param->constant_subblock_duration, 0);
    // Without both section ids there is nowhere to put the subblocks, so only the header entries
    // are printed.
    if (param->nb_subblocks && list_id >= 0 && element_id >= 0) {
        tqtext_begin_section(tfc, nullptr, list_id);
        for (unsigned i = 0; i < param->nb_subblocks; i++) {
            // A null subblock ends the list early, in which case fewer sections appear than
            // nb_subblocks states.
            const void *sub = tq_iamf_param_definition_get_subblock(param, i);
            if (!sub)
                break;
            // Each case opens exactly one element section and leaves it open for the shared end
            // call after the switch; a new case has to do the same.
            switch (type) {
            case TQ_IAMF_PARAMETER_DEFINITION_MIX_GAIN: {
                const TQIAMFMixGain *mix = (const TQIAMFMixGain *)sub;
                tqtext_begin_section(tfc, "IAMF Mix Gain Parameters", element_id);
                tqtext_put_integer(tfc, "subblock_duration", mix->subblock_duration, 0);
                tqtext_put_integer(tfc, "animation_type", raw_enum(mix->animation_type), 0);
                tqtext_put_rational(tfc, "start_point_value", mix->start_point_value.num, mix->start_point_value.den,
                                    '/');
                tqtext_put_rational(tfc, "end_point_value", mix->end_point_value.num, mix->end_point_value.den, '/');
                tqtext_put_rational(tfc, "control_point_value", mix->control_point_value.num,
                                    mix->control_point_value.den, '/');
                tqtext_put_rational(tfc, "control_point_relative_time", mix->control_point_relative_time.num,
                                    mix->control_point_relative_time.den, '/');
                break;
            }
            case TQ_IAMF_PARAMETER_DEFINITION_DEMIXING: {
                const TQIAMFDemixingInfo *demix = (const TQIAMFDemixingInfo *)sub;
                tqtext_begin_section(tfc, "IAMF Demixing Info", element_id);
                tqtext_put_integer(tfc, "subblock_duration", demix->subblock_duration, 0);
                tqtext_put_integer(tfc, "dmixp_mode", demix->dmixp_mode, 0);
                break;
            }
            // Any type other than mix gain and demixing is read as recon gain.
            default: {
                const TQIAMFReconGain *recon = (const TQIAMFReconGain *)sub;
                tqtext_begin_section(tfc, "IAMF Recon Gain", element_id);
                tqtext_put_integer(tfc, "subblock_duration", recon->subblock_duration, 0);
                break;
            }
            }
            tqtext_end_section(tfc);
        }
        tqtext_end_section(tfc);
    }
    if (own_section)
        tqtext_end_section(tfc);
}

// Lists the selected streams in file order. An empty selection still gives an empty streams
// section.
int print_streams(TQTextContext *tfc, ProbeInputFile *ifile)
{
    int ret = 0;
    tqtext_begin_section(tfc, nullptr, SECTION_ID_STREAMS);
    for (unsigned i = 0; i < ifile->fmt_ctx->nb_streams && ret >= 0; i++)
        if (is_selected(ifile, i))
            ret = print_stream(tfc, ifile, (int)i, STREAM_PLAIN);
    tqtext_end_section(tfc);
    return ret;
}

int print_programs(TQTextContext *tfc, ProbeInputFile *ifile)
{
    int ret = 0;
    tqtext_begin_section(tfc, nullptr, SECTION_ID_PROGRAMS);
    // Null entries in the program table are skipped; a negative result ends the loop before the
    // next program.
    for (unsigned i = 0; i < ifile->fmt_ctx->nb_programs && ret >= 0; i++)
        if (ifile->fmt_ctx->programs[i])
            ret = print_program(tfc, ifile, ifile->fmt_ctx->programs[i]);
    tqtext_end_section(tfc);
    return ret;
}

// Stream selection does not filter groups: each group is printed, and only its member streams are
// checked.
int print_stream_groups(TQTextContext *tfc, ProbeInputFile *ifile)
{
    int ret = 0;
    tqtext_begin_section(tfc, nullptr, SECTION_ID_STREAM_GROUPS);
    for (unsigned i = 0; i < ifile->fmt_ctx->nb_stream_groups && ret >= 0; i++)
        ret = print_stream_group(tfc, ifile, ifile->fmt_ctx->stream_groups[i]);
    tqtext_end_section(tfc);
    return ret;
}

int print_chapters(TQTextContext *tfc, ProbeInputFile *ifile)
{
    int ret = 0;
    tqtext_begin_section(tfc, nullptr, SECTION_ID_CHAPTERS);
    // The chapter section is closed before ret is tested again, so a tag failure ends the list
    // without leaving a chapter open.
    for (unsigned i = 0; i < ifile->fmt_ctx->nb_chapters && ret >= 0; i++) {
        const TQChapter *chapter = ifile->fmt_ctx->chapters[i];
        tqtext_begin_section(tfc, nullptr, SECTION_ID_CHAPTER);
        tqtext_put_integer(tfc, "id", chapter->id, 0);
        tqtext_put_rational(tfc, "time_base", chapter->time_base.num, chapter->time_base.den, '/');
        // Start and end are given in the chapter's own time base and again as time: with a base of
        // 1/1000, a start of 5000 is 5 seconds.
        tqtext_put_integer(tfc, "start", chapter->start, 0);
        tqtext_put_time(tfc, "start_time", chapter->start, &chapter->time_base, 0);
        tqtext_put_integer(tfc, "end", chapter->end, 0);
        tqtext_put_time(tfc, "end_time", chapter->end, &chapter->time_base, 0);
        if (show.chapter_tags)
            ret = print_tags(tfc, chapter->metadata, SECTION_ID_CHAPTER_TAGS);
        tqtext_end_section(tfc);
    }
    tqtext_end_section(tfc);
    return ret;
}

int print_format(TQTextContext *tfc, ProbeInputFile *ifile)
{
    TQFormatContext *fmt_ctx = ifile->fmt_ctx;
    // Container times are not tied to any stream, so they use the library's common time base. The
    // named copy is needed because the time printer takes the base by address.
    const TQRational us = TQ_TIME_BASE_Q;
    tqtext_begin_section(tfc, nullptr, SECTION_ID_FORMAT);
    // This status is kept while the following entries are written unchecked; a filename that
    // cannot be written therefore suppresses the tags and is returned at the end.
    int ret = tqtext_put_string(tfc, "filename", fmt_ctx->url, TQ_TEXTFORMAT_PRINT_VALIDATE);
    tqtext_put_integer(tfc, "nb_streams", fmt_ctx->nb_streams, 0);
    tqtext_put_integer(tfc, "nb_programs", fmt_ctx->nb_programs, 0);
    tqtext_put_integer(tfc, "nb_stream_groups", fmt_ctx->nb_stream_groups, 0);
    tqtext_put_string(tfc, "format_name", fmt_ctx->iformat->name, 0);
    if (!sondrix.bitexact) {
        if (fmt_ctx->iformat->long_name)
            tqtext_put_string(tfc, "format_long_name", fmt_ctx->iformat->long_name, 0);
        else
            tqtext_put_string(tfc, "format_long_name", "unknown", TQ_TEXTFORMAT_PRINT_OPTIONAL);
    }
    tqtext_put_time(tfc, "start_time", fmt_ctx->start_time, &us, 0);
    tqtext_put_time(tfc, "duration", fmt_ctx->duration, &us, 0);
    // Both a missing I/O context and a failed size query give a negative value, printed as not
    // available. A size of 0 is a valid answer and is printed.
    int64_t size = fmt_ctx->pb ? tqio_size(fmt_ctx->pb) : -1;
    if (size >= 0)
        tqtext_put_unit_integer(tfc, "size", size, TQ_TEXTFORMAT_VALUE_FMT_BYTES, "byte");
    else
        put_optional_na(tfc, "size");
    put_bit_rate(tfc, "bit_rate", fmt_ctx->bit_rate);
    tqtext_put_integer(tfc, "probe_score", fmt_ctx->probe_score, 0);
    if (ret >= 0 && show.format_tags)
        ret = print_tags(tfc, fmt_ctx->metadata, SECTION_ID_FORMAT_TAGS);
    tqtext_end_section(tfc);
    fflush(stdout);
    // Positive results from the writers are folded to 0, so the caller sees either 0 or a negative
    // error.
    return ret < 0 ? ret : 0;
}
