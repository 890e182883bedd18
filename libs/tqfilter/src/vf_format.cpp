// "format" and "aformat": restrict what the next filter receives; converters make it so.
#include <cerrno>
#include <cstdlib>

#include "formats.h"
#include "internal.h"
#include "tqutil/mem.h"
#include "tqutil/pixdesc.h"
#include "tqutil/samplefmt.h"

// Restricts a video or audio link to the values in user-given lists without touching a frame: the
// pads have no callbacks and the decision is made in negotiation. Each init parses its option
// strings into arrays, and the matching negotiate function compares the incoming link with them,
// returning 1 if it fits or 0 after writing the wanted values. Both filters use the same context
// type, each filling only its own lists, and an empty list means no restriction.
struct FormatContext {
    const TQClass *cls;
    char *pix_fmts_str, *color_spaces_str, *color_ranges_str, *alpha_modes_str;
    char *sample_fmts_str, *sample_rates_str, *channel_layouts_str;
    // Parsed from the strings above; each array goes with the nb_ count of the same name and is
    // released in format_uninit.
    int *pix_fmts, *color_spaces, *color_ranges, *alpha_modes, *sample_fmts, *sample_rates;
    unsigned nb_pix_fmts, nb_color_spaces, nb_color_ranges, nb_alpha_modes, nb_sample_fmts, nb_sample_rates;
    TQChannelLayout *layouts;
    unsigned nb_layouts;
};

#define OFFSET(x) offsetof(FormatContext, x)
#define STR(name, field, help, flags) \
    {name, help, OFFSET(field), TQ_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, flags, nullptr}
static const TQOption format_options[] = {
    STR("pix_fmts", pix_fmts_str, "A '|'-separated list of pixel formats", FLAGS_V),
    STR("color_spaces", color_spaces_str, "A '|'-separated list of color spaces", FLAGS_V),
    STR("color_ranges", color_ranges_str, "A '|'-separated list of color ranges", FLAGS_V),
    STR("alpha_modes", alpha_modes_str, "A '|'-separated list of alpha modes", FLAGS_V),
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
// The long and short names share one field, so they are two spellings of one setting and not two
// lists to be merged.
static const TQOption aformat_options[] = {
    STR("sample_fmts", sample_fmts_str, "A '|'-separated list of sample formats.", FLAGS_A),
    STR("f", sample_fmts_str, "A '|'-separated list of sample formats.", FLAGS_A),
    STR("sample_rates", sample_rates_str, "A '|'-separated list of sample rates.", FLAGS_A),
    STR("r", sample_rates_str, "A '|'-separated list of sample rates.", FLAGS_A),
    STR("channel_layouts", channel_layouts_str, "A '|'-separated list of channel layouts.", FLAGS_A),
    STR("cl", channel_layouts_str, "A '|'-separated list of channel layouts.", FLAGS_A),
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
TQFILTER_DEFINE_CLASS(format);
TQFILTER_DEFINE_CLASS(aformat);

// Gives -1 unless the whole string is a positive number: "48000" yields 48000, while "48k" stops
// at the k and "0" fails the sign test. The upper bound is tested before the cast, so a 64-bit
// long is not cut down to a wrong int.
static int parse_rate(const char *s)
{
    char *end;
    long v = strtol(s, &end, 10);
    return *end || v <= 0 || v > 0x7fffffff ? -1 : (int)v;
}

// Parsing stops at the first list that fails. Lists filled before that stay in the context, where
// format_uninit frees them.
static int format_init(TQFilterContext *ctx)
{
    auto *s = static_cast<FormatContext *>(ctx->priv);
    int ret = tqfi_parse_int_list(s->pix_fmts_str, tq_get_pix_fmt, &s->pix_fmts, &s->nb_pix_fmts, ctx, "pixel format");
    if (ret >= 0)
        ret = tqfi_parse_int_list(s->color_spaces_str, tq_color_space_from_name, &s->color_spaces, &s->nb_color_spaces,
                                ctx, "color space");
    if (ret >= 0)
        ret = tqfi_parse_int_list(s->color_ranges_str, tq_color_range_from_name, &s->color_ranges, &s->nb_color_ranges,
                                ctx, "color range");
    if (ret >= 0)
        ret = tqfi_parse_int_list(s->alpha_modes_str, tq_alpha_mode_from_name, &s->alpha_modes, &s->nb_alpha_modes, ctx,
                                "alpha mode");
    return ret;
}

static int aformat_init(TQFilterContext *ctx)
{
    auto *s = static_cast<FormatContext *>(ctx->priv);
    int ret = tqfi_parse_int_list(s->sample_fmts_str, tq_get_sample_fmt, &s->sample_fmts, &s->nb_sample_fmts, ctx,
                                "sample format");
    if (ret >= 0)
        ret = tqfi_parse_int_list(s->sample_rates_str, parse_rate, &s->sample_rates, &s->nb_sample_rates, ctx,
                                "sample rate");
    if (ret >= 0)
        ret = tqfi_parse_layout_list(s->channel_layouts_str, &s->layouts, &s->nb_layouts, ctx);
    return ret;
}

// Serves both filters, so it also frees lists that the filter's own init never sets. That relies
// on the context starting out zeroed.
static void format_uninit(TQFilterContext *ctx)
{
    auto *s = static_cast<FormatContext *>(ctx->priv);
    tq_freep(&s->pix_fmts);
    tq_freep(&s->color_spaces);
    tq_freep(&s->color_ranges);
    tq_freep(&s->alpha_modes);
    tq_freep(&s->sample_fmts);
    tq_freep(&s->sample_rates);
    tqfi_free_layout_list(&s->layouts, &s->nb_layouts);
}

// The four properties are checked independently, so one call can ask for several changes at once.
// A field of want that needs no change is not written here and keeps what the caller put there.
static int format_negotiate(TQFilterContext *ctx, int, const TQFilterLink *in, TQFilterLink *want)
{
    auto *s = static_cast<FormatContext *>(ctx->priv);
    int ok = 1;
    if (s->nb_pix_fmts && !tqfi_int_in_list(s->pix_fmts, s->nb_pix_fmts, in->format)) {
        // The replacement is picked with the incoming format in view, so the order of the list is
        // not the only thing that counts.
        want->format = tqfi_best_pix_fmt(s->pix_fmts, s->nb_pix_fmts, in->format);
        ok = 0;
    }
    if (s->nb_color_spaces && !tqfi_int_in_list(s->color_spaces, s->nb_color_spaces, in->colorspace)) {
        // Here the first entry is taken whatever the input has, as it is for range and alpha mode
        // below. With A and B listed and an input that is neither, A is asked for.
        want->colorspace = (TQColorSpace)s->color_spaces[0];
        ok = 0;
    }
    if (s->nb_color_ranges && !tqfi_int_in_list(s->color_ranges, s->nb_color_ranges, in->color_range)) {
        want->color_range = (TQColorRange)s->color_ranges[0];
        ok = 0;
    }
    if (s->nb_alpha_modes && !tqfi_int_in_list(s->alpha_modes, s->nb_alpha_modes, in->alpha_mode)) {
        want->alpha_mode = (TQAlphaMode)s->alpha_modes[0];
        ok = 0;
    }
    return ok;
}

// Works like format_negotiate, but can also return a negative error, because copying a channel
// layout may fail.
static int aformat_negotiate(TQFilterContext *ctx, int, const TQFilterLink *in, TQFilterLink *want)
{
    auto *s = static_cast<FormatContext *>(ctx->priv);
    int ok = 1;
    if (s->nb_sample_fmts && !tqfi_int_in_list(s->sample_fmts, s->nb_sample_fmts, in->format)) {
        want->format = tqfi_best_sample_fmt(s->sample_fmts, s->nb_sample_fmts, in->format);
        ok = 0;
    }
    if (s->nb_sample_rates && !tqfi_int_in_list(s->sample_rates, s->nb_sample_rates, in->sample_rate)) {
        want->sample_rate = tqfi_best_sample_rate(s->sample_rates, s->nb_sample_rates, in->sample_rate);
        ok = 0;
    }
    if (s->nb_layouts) {
        // No membership test comes first: the chosen layout is compared with the input's, and
        // zero, meaning equal, leaves the link alone. The count check above ensures that there is
        // an entry to choose.
        unsigned i = tqfi_best_layout(s->layouts, s->nb_layouts, &in->ch_layout);
        if (tq_channel_layout_compare(&s->layouts[i], &in->ch_layout)) {
            int ret = tq_channel_layout_copy(&want->ch_layout, &s->layouts[i]);
            if (ret < 0)
                return ret;
            ok = 0;
        }
    }
    return ok;
}

// One array serves as both input and output pads, which works because neither side has a callback.
static const TQFilterPad format_pads[] = {{"default", TQMEDIA_TYPE_VIDEO, nullptr, nullptr, nullptr}};
static const TQFilterPad aformat_pads[] = {{"default", TQMEDIA_TYPE_AUDIO, nullptr, nullptr, nullptr}};

const TQFilter tq_vf_format = {
    "format", "Convert the input video to one of the specified pixel formats.", format_pads, format_pads, 1, 1,
    &format_class, TQFILTER_FLAG_METADATA_ONLY, sizeof(FormatContext), format_init, format_uninit,
    format_negotiate, nullptr, nullptr,
};
const TQFilter tq_af_aformat = {
    "aformat", "Convert the input audio to one of the specified formats.", aformat_pads, aformat_pads, 1, 1,
    &aformat_class, TQFILTER_FLAG_METADATA_ONLY, sizeof(FormatContext), aformat_init, format_uninit,
    aformat_negotiate, nullptr, nullptr,
};
