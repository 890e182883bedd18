// Moving parameters between codec contexts and codec parameters.
#include <cstring>

#include "codec_internal.h"
#include "tqutil/error.h"
#include "tqutil/mem.h"

// Copies stream parameters between a TQCodecContext and a TQCodecParameters, one function for each
// direction. Both copy the common fields, then those that belong to the media type, and finally
// the owned data as deep copies, so neither side depends on the other's memory afterwards. The two
// field lists mirror each other, and a field added to one usually needs its counterpart in the
// other. They differ in that the parameters are reset first, while the context is updated in
// place.
int tqcodec_parameters_from_context(TQCodecParameters *par, const TQCodecContext *c)
{
    if (!par || !c)
        return TQERROR(EINVAL);
    // Frees what par held and puts defaults in the fields the switch below does not reach, so an
    // audio stream ends up with no leftover width or height.
    tqcodec_parameters_reset(par);
    par->codec_type = c->codec_type;
    par->codec_id = c->codec_id;
    par->codec_tag = c->codec_tag;
    par->bit_rate = c->bit_rate;
    par->bits_per_coded_sample = c->bits_per_coded_sample;
    par->bits_per_raw_sample = c->bits_per_raw_sample;
    par->profile = c->profile;
    par->level = c->level;
    switch (c->codec_type) {
    case TQMEDIA_TYPE_VIDEO:
        // One format field serves both pix_fmt and sample_fmt, so its number means something only
        // together with codec_type.
        par->format = c->pix_fmt;
        par->width = c->width;
        par->height = c->height;
        par->field_order = c->field_order;
        par->color_range = c->color_range;
        par->color_primaries = c->color_primaries;
        par->color_trc = c->color_trc;
        par->color_space = c->colorspace;
        par->chroma_location = c->chroma_sample_location;
        par->alpha_mode = c->alpha_mode;
        par->sample_aspect_ratio = c->sample_aspect_ratio;
        par->video_delay = c->has_b_frames;
        par->framerate = c->framerate;
        break;
    case TQMEDIA_TYPE_AUDIO:
        par->format = c->sample_fmt;
        par->sample_rate = c->sample_rate;
        par->block_align = c->block_align;
        par->frame_size = c->frame_size;
        par->initial_padding = c->initial_padding;
        par->trailing_padding = c->trailing_padding;
        par->seek_preroll = c->seek_preroll;
        break;
    case TQMEDIA_TYPE_SUBTITLE:
        par->width = c->width;
        par->height = c->height;
        break;
    default:
        break;
    }
    int ret = 0;
    if (c->codec_type == TQMEDIA_TYPE_AUDIO)
        ret = tq_channel_layout_copy(&par->ch_layout, &c->ch_layout);
    if (ret >= 0)
        ret = tqcodec_copy_extradata(&par->extradata, &par->extradata_size, c->extradata, c->extradata_size);
    if (ret >= 0)
        ret = tqcodec_side_data_list_clone(&par->coded_side_data, &par->nb_coded_side_data, c->coded_side_data,
                                           c->nb_coded_side_data);
    // A failed copy leaves par at its defaults and not half filled.
    if (ret < 0)
        tqcodec_parameters_reset(par);
    return ret;
}

// Fields of other media types keep their old values here: audio parameters do not touch the
// context's width. On failure the fields already copied stay changed, so the caller should not go
// on using the context as if it were set up.
int tqcodec_parameters_to_context(TQCodecContext *c, const TQCodecParameters *par)
{
    if (!par || !c)
        return TQERROR(EINVAL);
    c->codec_type = par->codec_type;
    c->codec_id = par->codec_id;
    c->codec_tag = par->codec_tag;
    c->bit_rate = par->bit_rate;
    c->bits_per_coded_sample = par->bits_per_coded_sample;
    c->bits_per_raw_sample = par->bits_per_raw_sample;
    c->profile = par->profile;
    c->level = par->level;
    int ret = 0;
    switch (par->codec_type) {
    case TQMEDIA_TYPE_VIDEO:
        c->pix_fmt = par->format;
        c->width = par->width;
        c->height = par->height;
        c->field_order = par->field_order;
        c->color_range = par->color_range;
        c->color_primaries = par->color_primaries;
        c->color_trc = par->color_trc;
        c->colorspace = par->color_space;
        c->chroma_sample_location = par->chroma_location;
        c->alpha_mode = par->alpha_mode;
        c->sample_aspect_ratio = par->sample_aspect_ratio;
        c->has_b_frames = par->video_delay;
        c->framerate = par->framerate;
        break;
    case TQMEDIA_TYPE_AUDIO:
        c->sample_fmt = par->format;
        c->sample_rate = par->sample_rate;
        c->block_align = par->block_align;
        c->frame_size = par->frame_size;
        c->initial_padding = par->initial_padding;
        c->trailing_padding = par->trailing_padding;
        c->seek_preroll = par->seek_preroll;
        // This can fail, and a negative ret then skips both copies after the switch.
        ret = tq_channel_layout_copy(&c->ch_layout, &par->ch_layout);
        break;
    case TQMEDIA_TYPE_SUBTITLE:
        c->width = par->width;
        c->height = par->height;
        break;
    default:
        break;
    }
    // The helper frees the old extradata first, so parameters without extradata also clear what
    // the context had.
    if (ret >= 0)
        ret = tqcodec_copy_extradata(&c->extradata, &c->extradata_size, par->extradata, par->extradata_size);
    if (ret >= 0)
        ret = tqcodec_side_data_list_clone(&c->coded_side_data, &c->nb_coded_side_data, par->coded_side_data,
                                           par->nb_coded_side_data);
    return ret;
}
