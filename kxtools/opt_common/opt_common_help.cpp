// -h and its topics (decoder=, encoder=, demuxer=, muxer=, protocol=, filter=, bsf=) and
// the two printers the programs build their own help from.
#include <cstdio>
#include <cstring>

#include "opt_common/opt_common.h"
#include "opt_common/opt_common_info.h"

#include "tqcodec/bsf.h"
#include "tqcodec/codec.h"
#include "tqcodec/codec_desc.h"
#include "tqfilter/tqfilter.h"
#include "tqformat/tqformat.h"
#include "tqformat/tqio.h"
#include "tqutil/channel_layout.h"
#include "tqutil/hwcontext.h"
#include "tqutil/media_names.h"
#include "tqutil/mem.h"
#include "tqutil/opt.h"
#include "tqutil/pixdesc.h"
#include "tqutil/samplefmt.h"

namespace {

// The public timeline flag and the one of filters that handle "enable" themselves.
constexpr int filter_timeline_flags = 0x10000 | 0x20000;

// Passing null to %s is undefined in printf, so optional texts go through here first.
const char *or_empty(const char *s) { return s ? s : ""; }

// Prints nothing when the format has no default codec of this kind or the id has no descriptor.
void print_codec_name_of(const char *label, TQCodecID id)
{
    const TQCodecDescriptor *desc = tqcodec_descriptor_get(id);
    if (id != TQ_CODEC_ID_NONE && desc)
        std::printf("    %s: %s.\n", label, desc->name);
}

// The name must not be null; the caller passes empty text when the topic had no "=", which then
// ends in the unknown-format message.
void print_demuxer_help(const char *name)
{
    const TQInputFormat *fmt = tq_find_input_format(name);
    if (!fmt) {
        tq_log(nullptr, LOG_LEVEL_ERROR, "Unknown format '%s'.\n", name);
        return;
    }
    std::printf("Demuxer %s [%s]:\n", fmt->name, or_empty(fmt->long_name));
    if (fmt->extensions)
        std::printf("    Common extensions: %s.\n", fmt->extensions);
    if (fmt->priv_class)
        print_class_options(fmt->priv_class, TQ_OPT_FLAG_DECODING_PARAM);
}

void print_muxer_help(const char *name)
{
    // With the file name and mime type null, only the short format name can decide the match.
    const TQOutputFormat *fmt = tq_guess_format(name, nullptr, nullptr);
    if (!fmt) {
        tq_log(nullptr, LOG_LEVEL_ERROR, "Unknown format '%s'.\n", name);
        return;
    }
    std::printf("Muxer %s [%s]:\n", fmt->name, or_empty(fmt->long_name));
    if (fmt->extensions)
        std::printf("    Common extensions: %s.\n", fmt->extensions);
    if (fmt->mime_type)
        std::printf("    Mime type: %s.\n", fmt->mime_type);
    print_codec_name_of("Default video codec", fmt->video_codec);
    print_codec_name_of("Default audio codec", fmt->audio_codec);
    print_codec_name_of("Default subtitle codec", fmt->subtitle_codec);
    if (fmt->priv_class)
        print_class_options(fmt->priv_class, TQ_OPT_FLAG_ENCODING_PARAM);
}

void print_protocol_help(const char *name)
{
    // Null means the topic was given without "=", as in "-h protocol"; the codec, filter and
    // bitstream filter printers make the same distinction.
    if (!name) {
        tq_log(nullptr, LOG_LEVEL_ERROR, "No protocol name specified.\n");
        return;
    }
    const TQClass *cls = tqio_protocol_get_class(name);
    if (!cls) {
        tq_log(nullptr, LOG_LEVEL_ERROR, "Unknown protocol '%s'.\n", name);
        return;
    }
    // Asks for both directions, since the one class describes a protocol for reading and for
    // writing.
    print_class_options(cls, TQ_OPT_FLAG_DECODING_PARAM | TQ_OPT_FLAG_ENCODING_PARAM);
}

// A word is printed when at least one of its bits is set, so one row may cover several
// capabilities.
struct CapabilityWord {
    int bits;
    const char *word;
};

// The order here is the order of the printed words. The "threads" row joins three bits; which of
// them are set is told separately by threading_text.
constexpr CapabilityWord capability_words[] = {
    {TQ_CODEC_CAP_DRAW_HORIZ_BAND, "horizband"},
    {TQ_CODEC_CAP_DR1, "dr1"},
    {TQ_CODEC_CAP_DELAY, "delay"},
    {TQ_CODEC_CAP_SMALL_LAST_FRAME, "small"},
    {TQ_CODEC_CAP_EXPERIMENTAL, "exp"},
    {TQ_CODEC_CAP_CHANNEL_CONF, "chconf"},
    {TQ_CODEC_CAP_PARAM_CHANGE, "paramchange"},
    {TQ_CODEC_CAP_VARIABLE_FRAME_SIZE, "variable"},
    {TQ_CODEC_CAP_FRAME_THREADS | TQ_CODEC_CAP_SLICE_THREADS | TQ_CODEC_CAP_OTHER_THREADS, "threads"},
    {TQ_CODEC_CAP_AVOID_PROBING, "avoidprobe"},
    {TQ_CODEC_CAP_HARDWARE, "hardware"},
    {TQ_CODEC_CAP_HYBRID, "hybrid"},
    {TQ_CODEC_CAP_ENCODER_REORDERED_OPAQUE, "reorderedopaque"},
    {TQ_CODEC_CAP_ENCODER_FLUSH, "flush"},
    {TQ_CODEC_CAP_ENCODER_RECON_FRAME, "reconframe"},
};

// The mask removes every other capability first, so a case matches on the threading bits alone. A
// codec with none of them reads "none".
const char *threading_text(int caps)
{
    switch (caps & (TQ_CODEC_CAP_FRAME_THREADS | TQ_CODEC_CAP_SLICE_THREADS | TQ_CODEC_CAP_OTHER_THREADS)) {
    case TQ_CODEC_CAP_FRAME_THREADS | TQ_CODEC_CAP_SLICE_THREADS:
        return "frame and slice";
    case TQ_CODEC_CAP_FRAME_THREADS:
        return "frame";
    case TQ_CODEC_CAP_SLICE_THREADS:
        return "slice";
    case TQ_CODEC_CAP_OTHER_THREADS:
        return "other";
    default:
        return "none";
    }
}

// One supported-value list, when the codec reports one.
void print_supported_list(const TQCodec *codec, TQCodecConfig kind, const char *title)
{
    const void *values = nullptr;
    int count = 0;
    // A failed query or a null list prints nothing at all, not even the title, so a missing line
    // means that the codec reported no list.
    if (tqcodec_get_supported_config(nullptr, codec, kind, 0, &values, &count) < 0 || !values)
        return;
    std::printf("    Supported %s:", title);
    for (int i = 0; i < count; i++) {
        // The kind fixes the element type behind the untyped pointer, so each cast must match what
        // the library stores for that kind. A new kind needs its own case, or the title is
        // followed by nothing.
        switch (kind) {
        case TQ_CODEC_CONFIG_FRAME_RATE: {
            // Rates are kept as exact fractions, so 30000/1001 is printed like that and not
            // rounded.
            const TQRational &q = static_cast<const TQRational *>(values)[i];
            std::printf(" %d/%d", q.num, q.den);
            break;
        }
        case TQ_CODEC_CONFIG_PIX_FORMAT:
            std::printf(" %s", or_empty(tq_get_pix_fmt_name(static_cast<const int *>(values)[i])));
            break;
        case TQ_CODEC_CONFIG_SAMPLE_RATE:
            std::printf(" %d", static_cast<const int *>(values)[i]);
            break;
        case TQ_CODEC_CONFIG_SAMPLE_FORMAT:
            std::printf(" %s", or_empty(tq_get_sample_fmt_name(static_cast<const int *>(values)[i])));
            break;
        case TQ_CODEC_CONFIG_CHANNEL_LAYOUT: {
            char name[128];
            // When the description fails, the buffer is filled with a fixed text, so the print
            // below has a valid string either way.
            if (tq_channel_layout_describe(&static_cast<const TQChannelLayout *>(values)[i], name, sizeof(name)) < 0)
                std::snprintf(name, sizeof(name), "unknown/invalid");
            std::printf(" %s", name);
            break;
        }
        default:
            break;
        }
    }
    std::printf("\n");
}

} // namespace

void print_codec_capabilities(const TQCodec *codec)
{
    std::printf("%s %s [%s]:\n", tq_codec_is_encoder(codec) ? "Encoder" : "Decoder", codec->name,
                or_empty(codec->long_name));
    std::printf("    General capabilities: ");
    for (const CapabilityWord &w : capability_words)
        if (codec->capabilities & w.bits)
            std::printf("%s ", w.word);
    // Depends on the whole value being zero, not on whether a word was printed; bits without a row
    // in the table leave the list empty.
    if (!codec->capabilities)
        std::printf("none");
    std::printf("\n");

    if (codec->type == TQMEDIA_TYPE_VIDEO || codec->type == TQMEDIA_TYPE_AUDIO)
        std::printf("    Threading capabilities: %s\n", threading_text(codec->capabilities));

    // Entry 0 is tried first so that the heading appears only if there is something to list; the
    // loop then asks again from 0 until it gets null.
    if (tqcodec_get_hw_config(codec, 0)) {
        std::printf("    Supported hardware devices: ");
        const TQCodecHWConfig *config;
        for (int i = 0; (config = tqcodec_get_hw_config(codec, i)); i++)
            std::printf("%s ", or_empty(tq_hwdevice_get_type_name(config->device_type)));
        std::printf("\n");
    }

    print_supported_list(codec, TQ_CODEC_CONFIG_FRAME_RATE, "framerates");
    print_supported_list(codec, TQ_CODEC_CONFIG_PIX_FORMAT, "pixel formats");
    print_supported_list(codec, TQ_CODEC_CONFIG_SAMPLE_RATE, "sample rates");
    print_supported_list(codec, TQ_CODEC_CONFIG_SAMPLE_FORMAT, "sample formats");
    print_supported_list(codec, TQ_CODEC_CONFIG_CHANNEL_LAYOUT, "channel layouts");

    if (codec->priv_class)
        print_class_options(codec->priv_class, TQ_OPT_FLAG_ENCODING_PARAM | TQ_OPT_FLAG_DECODING_PARAM);
}

// Tries the name as one particular encoder or decoder first, then as a codec that several of them
// may implement, in which case each is printed in full. Problems are logged and not returned to
// the caller.
void print_codec_help(const char *name, CodecHelpKind kind)
{
    const bool encoder = kind == CODEC_HELP_ENCODER;
    if (!name) {
        tq_log(nullptr, LOG_LEVEL_ERROR, "No codec name specified.\n");
        return;
    }
    const TQCodec *codec = encoder ? tqcodec_find_encoder_by_name(name) : tqcodec_find_decoder_by_name(name);
    if (codec) {
        print_codec_capabilities(codec);
        return;
    }
    const TQCodecDescriptor *desc = tqcodec_descriptor_get_by_name(name);
    if (!desc) {
        tq_log(nullptr, LOG_LEVEL_ERROR, "Codec '%s' is not recognized by Korvex.\n", name);
        return;
    }
    bool printed = false;
    // Holds the iterator's position between calls and must start as null to begin with the first
    // codec.
    void *iter = nullptr;
    while ((codec = tq_codec_iterate(&iter))) {
        // The id ties an implementation to the codec named by the user; the second test drops
        // those that work in the other direction.
        if (codec->id != desc->id || (encoder ? !tq_codec_is_encoder(codec) : !tq_codec_is_decoder(codec)))
            continue;
        print_codec_capabilities(codec);
        printed = true;
    }
    // The name is known but nothing in this build implements it in the wanted direction, which
    // deserves another message than an unknown name.
    if (!printed)
        tq_log(nullptr, LOG_LEVEL_ERROR,
               "Codec '%s' is known to Korvex, but no %s for it are available. Korvex might need to be "
               "recompiled with additional external libraries.\n",
               name, encoder ? "encoders" : "decoders");
}

static void print_filter_pads(const TQFilter *filter, bool output)
{
    const TQFilterPad *pads = output ? filter->outputs : filter->inputs;
    int count = tqfilter_filter_pad_count(filter, output);
    std::printf(output ? "    Outputs:\n" : "    Inputs:\n");
    for (int i = 0; i < count; i++)
        std::printf("       #%d: %s (%s)\n", i, or_empty(pads[i].name), tq_media_type_name(pads[i].type));
    // The dynamic flag is tested before the count, so a filter with no fixed pads that creates
    // them from its options is not called a source or sink. A filter with fixed and dynamic pads
    // prints both the list and this line.
    if (filter->flags & (output ? TQFILTER_FLAG_DYNAMIC_OUTPUTS : TQFILTER_FLAG_DYNAMIC_INPUTS))
        std::printf("        dynamic (depending on the options)\n");
    else if (!count)
        std::printf(output ? "        none (sink filter)\n" : "        none (source filter)\n");
}

void print_filter_help(const char *name)
{
    if (!name) {
        tq_log(nullptr, LOG_LEVEL_ERROR, "No filter name specified.\n");
        return;
    }
    const TQFilter *filter = tqfilter_get_by_name(name);
    if (!filter) {
        tq_log(nullptr, LOG_LEVEL_ERROR, "Unknown filter '%s'.\n", name);
        return;
    }
    std::printf("Filter %s\n", filter->name);
    if (filter->description)
        std::printf("  %s\n", filter->description);
    if (filter->flags & TQFILTER_FLAG_SLICE_THREADS)
        std::printf("    slice threading supported\n");
    print_filter_pads(filter, false);
    print_filter_pads(filter, true);
    if (filter->priv_class)
        print_class_options(filter->priv_class, TQ_OPT_FLAG_VIDEO_PARAM | TQ_OPT_FLAG_FILTERING_PARAM |
                                                    TQ_OPT_FLAG_AUDIO_PARAM);
    // Either of the two bits is enough.
    if (filter->flags & filter_timeline_flags)
        std::printf("This filter has support for timeline through the 'enable' option.\n");
}

void print_bsf_help(const char *name)
{
    if (!name) {
        tq_log(nullptr, LOG_LEVEL_ERROR, "No bitstream filter name specified.\n");
        return;
    }
    const TQBitStreamFilter *bsf = tq_bsf_get_by_name(name);
    if (!bsf) {
        tq_log(nullptr, LOG_LEVEL_ERROR, "Unknown bit stream filter '%s'.\n", name);
        return;
    }
    std::printf("Bit stream filter %s\n", bsf->name);
    // A null list prints no codec line. Otherwise the array has no stored length and ends at
    // TQ_CODEC_ID_NONE.
    if (bsf->codec_ids) {
        std::printf("    Supported codecs:");
        for (const TQCodecID *id = bsf->codec_ids; *id != TQ_CODEC_ID_NONE; id++)
            std::printf(" %s", or_empty(tqcodec_get_name(*id)));
        std::printf("\n");
    }
    if (bsf->priv_class)
        print_class_options(bsf->priv_class, TQ_OPT_FLAG_BSF_PARAM);
}

// A row is printed when it has all of req_flags and none of rej_flags; zero for either turns that
// test off. With OPT_FLAG_EXPERT required, "report" is shown and "version" is not; with it
// rejected, the reverse holds. The table must end with a null name.
void print_option_table_help(const OptionDefinition *options, const char *title, int req_flags, int rej_flags)
{
    bool first = true;
    for (const OptionDefinition *po = options; po->name; po++) {
        if ((po->flags & req_flags) != req_flags || (po->flags & rej_flags))
            continue;
        // The title waits for the first matching row, so a section without matches prints no
        // heading.
        if (first) {
            std::printf("%s\n", title);
            first = false;
        }
        char label[128];
        // Builds the name, an optional specifier and an optional argument name: "v" with
        // "loglevel" becomes "v <loglevel>". If both specifier flags are set, the per-stream form
        // wins. A label longer than 127 characters is cut.
        std::snprintf(label, sizeof(label), "%s%s%s%s%s", po->name,
                      (po->flags & OPT_FLAG_PER_STREAM)       ? "[:<stream_spec>]"
                      : (po->flags & OPT_FLAG_SPECIFIER_LIST) ? "[:<spec>]"
                                                              : "",
                      po->argname ? " <" : "", or_empty(po->argname), po->argname ? ">" : "");
        // Pads the label to 17 characters, so "v <loglevel>", 12 long, gets 5 more spaces before
        // the gap. Longer labels are not cut here; they push the help text to the right.
        std::printf("-%-17s  %s\n", label, or_empty(po->help));
    }
    // Every program's help relies on this blank line, also after an empty section.
    std::printf("\n");
}

// Prints the options of a class and then, depth first, those of its child classes, with the same
// flags throughout. Each level has its own iterator starting at null, so a nested call does not
// disturb the position of its parent.
void print_class_options(const TQClass *cls, int flags)
{
    // The address of the class pointer stands in for a live object, so options can be listed
    // without creating an instance.
    tq_opt_show2(&cls, nullptr, flags, 0);
    std::printf("\n");
    void *iter = nullptr;
    const TQClass *child;
    while ((child = tq_opt_child_class_iterate(cls, &iter)))
        print_class_options(child, flags);
}

// Splits the argument into a topic and a name and passes them to the matching printer. The
// callback is set first, so messages about unknown names go to stdout with the rest of the help.
// They do not change the result: only a failed copy returns an error.
int print_help_topic(void *, const char *, const char *arg)
{
    tq_log_set_callback(log_to_stdout_callback);
    // Works on a copy because the "=" is overwritten below and arg is const.
    char *topic = tq_strdup(arg ? arg : "");
    if (!topic)
        return TQERROR(ENOMEM);
    // Splits at the first "=": "decoder=h264" gives topic "decoder" and par "h264". Without "="
    // par stays null, so "decoder" and "decoder=" differ: the second passes an empty name.
    char *par = std::strchr(topic, '=');
    if (par)
        *par++ = 0;

    // An empty topic is the general help, and a topic not matched below also goes to the program,
    // which can define topics of its own.
    if (!*topic)
        tool_print_help(topic, par);
    else if (!std::strcmp(topic, "decoder"))
        print_codec_help(par, CODEC_HELP_DECODER);
    else if (!std::strcmp(topic, "encoder"))
        print_codec_help(par, CODEC_HELP_ENCODER);
    else if (!std::strcmp(topic, "demuxer"))
        print_demuxer_help(par ? par : "");
    else if (!std::strcmp(topic, "muxer"))
        print_muxer_help(par ? par : "");
    else if (!std::strcmp(topic, "protocol"))
        print_protocol_help(par);
    else if (!std::strcmp(topic, "filter"))
        print_filter_help(par);
    else if (!std::strcmp(topic, "bsf"))
        print_bsf_help(par);
    else
        tool_print_help(topic, par);
    std::fflush(stdout);
    // par points into this same block, so it can be freed only after the printers have finished
    // with the name.
    tq_free(topic);
    return 0;
}
