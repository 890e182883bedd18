// Codec contexts: allocation, opening with options, closing.
#include <cstring>

#include "codec_internal.h"
#include "tqutil/frame_pool.h"
#include "tqcodec/codec_config.h"
#include "tqutil/error.h"
#include "tqutil/imgutils.h"
#include "tqutil/mem.h"
#include "tqutil/opt.h"
#include "tqutil/pixdesc.h"
#include "tqutil/samplefmt.h"
#include "kx_build_config.h"

// Manages the life of a codec context, from allocation through opening to release, and reports the
// library's version, configuration and licence. tqcodec_alloc_context3 builds a context with
// generic defaults, then the codec's own. tqcodec_open2 applies the caller's options, checks the
// parameters, runs the codec's init and reads the configuration record, in that order, since each
// step uses what the one before has set. The is_open flag in the internal state ties opening to
// closing: it is set only when everything has succeeded, and tqcodec_free_context calls the
// codec's close only when it is set.
unsigned tqcodec_version(void)
{
    // One byte each for minor and micro, so versions compare as plain integers: 1.2.3 gives
    // 0x010203. A minor or micro above 255 would spill into the field above it.
    return (unsigned)TQCODEC_VERSION_MAJOR << 16 | TQCODEC_VERSION_MINOR << 8 | TQCODEC_VERSION_MICRO;
}

const char *tqcodec_configuration(void)
{
    return KX_CONFIGURATION_TEXT;
}

// x264, x265 and faad2 are under the GPL: a codec library linked with any of them is too.
const char *tqcodec_license(void)
{
#if defined(TQ_CONFIG_LIBX264) || defined(TQ_CONFIG_LIBX265) || defined(TQ_CONFIG_LIBFAAD)
    return "GPL version 2 or later";
#else
    return "LGPL version 2.1 or later";
#endif
}

// Does nothing when private data already exists, so tqcodec_open2 can call it again for a context
// that was allocated with its codec, and options set on that object in between survive.
static int alloc_priv_data(TQCodecContext *s, const TQCodec *codec)
{
    if (!codec || !codec->priv_data_size || s->priv_data)
        return 0;
    s->priv_data = tq_mallocz(codec->priv_data_size);
    if (!s->priv_data)
        return TQERROR(ENOMEM);
    // A codec with a class must have the class pointer as the first member of its private struct.
    // It is written before the defaults, because the option functions find the option table
    // through it.
    if (codec->priv_class) {
        *(const TQClass **)s->priv_data = codec->priv_class;
        tq_opt_set_defaults(s->priv_data);
    }
    return 0;
}

// Needs s->codec still in place: its class tells whether the private object holds option values
// that must be released before the memory itself.
static void free_priv_data(TQCodecContext *s)
{
    if (!s->priv_data)
        return;
    if (s->codec && s->codec->priv_class)
        tq_opt_free(s->priv_data);
    tq_freep(&s->priv_data);
}

static int alloc_internal(TQCodecContext *s)
{
    TQCodecInternal *in = (TQCodecInternal *)tq_mallocz(sizeof(TQCodecInternal));
    if (!in)
        return TQERROR(ENOMEM);
    // Attached before the allocations below, so that if one of them fails, tqcodec_free_context
    // finds the partly filled struct and releases it.
    s->internal = in;
    in->buffer_pkt = tq_packet_alloc();
    in->last_pkt_props = tq_packet_alloc();
    in->buffer_out_pkt = tq_packet_alloc();
    in->buffer_frame = tq_frame_alloc();
    // Zero is a valid timestamp, so the zeroed memory alone would not say that no audio pts is
    // known yet.
    in->next_audio_pts = NO_TIMESTAMP;
    if (!in->buffer_pkt || !in->last_pkt_props || !in->buffer_out_pkt || !in->buffer_frame)
        return TQERROR(ENOMEM);
    return 0;
}

// Accepts a context whose internal state was never allocated, as happens when alloc_internal fails
// at its first step.
static void free_internal(TQCodecContext *s)
{
    TQCodecInternal *in = s->internal;
    if (!in)
        return;
    tq_packet_free(&in->buffer_pkt);
    tq_packet_free(&in->last_pkt_props);
    tq_packet_free(&in->buffer_out_pkt);
    tq_frame_free(&in->buffer_frame);
    tq_frame_pool_free(&in->frame_pool);
    tq_freep(&s->internal);
}

static void set_codec(TQCodecContext *s, const TQCodec *codec)
{
    s->codec = codec;
    if (!codec)
        return;
    s->codec_type = codec->type;
    // An id that is already set is kept; tqcodec_open2 has refused a differing one before it gets
    // here.
    if (s->codec_id == TQ_CODEC_ID_NONE)
        s->codec_id = codec->id;
}

// Defaults of the codec's own that differ from the generic ones (a library that picks its
// own rate or key-frame interval when none is asked for, say).
static int set_codec_defaults(TQCodecContext *s, const TQCodec *codec)
{
    // The table ends at an entry with a null key; a missing codec or table simply means no
    // changes.
    for (const TQCodecDefault *d = codec ? codec->defaults : nullptr; d && d->key; d++) {
        int ret = tq_opt_set(s, d->key, d->value, 0);
        if (ret < 0)
            return ret;
    }
    return 0;
}

TQCodecContext *tqcodec_alloc_context3(const TQCodec *codec)
{
    TQCodecContext *s = (TQCodecContext *)tq_mallocz(sizeof(TQCodecContext));
    if (!s)
        return nullptr;
    s->tq_class = tqcodec_get_class();
    // Comes before the assignments below and the codec's defaults, which would otherwise be
    // overwritten by the generic values.
    tq_opt_set_defaults(s);
    s->codec_type = TQMEDIA_TYPE_UNKNOWN;
    s->time_base = TQRational{0, 1};
    s->pkt_timebase = TQRational{0, 1};
    s->framerate = TQRational{0, 1};
    s->sample_aspect_ratio = TQRational{0, 1};
    s->sw_pix_fmt = TQ_PIX_FMT_NONE;
    s->get_format = tqcodec_default_get_format;
    s->get_buffer2 = tqcodec_default_get_buffer2;
    s->field_order = TQ_FIELD_UNKNOWN;
    set_codec(s, codec);
    // The order matters: internal state, private data, then the codec's defaults on top of the
    // generic ones. Any failure frees the whole context, and the caller gets null.
    if (alloc_internal(s) < 0 || alloc_priv_data(s, codec) < 0 || set_codec_defaults(s, codec) < 0)
        tqcodec_free_context(&s);
    return s;
}

// Clearing is_open keeps the codec's close from running twice. A context whose init failed never
// had the flag set, and tqcodec_open2 has already called close for it.
static void close_codec(TQCodecContext *s)
{
    if (s->internal && s->internal->is_open && s->codec && s->codec->close)
        s->codec->close(s);
    if (s->internal)
        s->internal->is_open = 0;
}

void tqcodec_free_context(TQCodecContext **ps)
{
    if (!ps || !*ps)
        return;
    TQCodecContext *s = *ps;
    // The codec closes first, while its private data and the internal state still exist. The
    // private data goes next, as its options are found through s->codec, and the context's own
    // memory goes last.
    close_codec(s);
    free_priv_data(s);
    free_internal(s);
    tq_opt_free(s);
    tq_freep(&s->extradata);
    tq_freep(&s->subtitle_header);
    tq_freep(&s->rc_override);
    tq_freep(&s->intra_matrix);
    tq_freep(&s->inter_matrix);
    tq_freep(&s->chroma_intra_matrix);
    tq_freep(&s->stats_out);
    tq_freep(&s->stats_in);
    tq_buffer_unref(&s->hw_device_ctx);
    tq_buffer_unref(&s->hw_frames_ctx);
    tq_channel_layout_uninit(&s->ch_layout);
    tq_packet_side_data_free(&s->coded_side_data, &s->nb_coded_side_data);
    tq_frame_side_data_free(&s->decoded_side_data, &s->nb_decoded_side_data);
    tq_freep(ps);
}

int tqcodec_is_open(const TQCodecContext *s)
{
    return s && s->internal && s->internal->is_open;
}

// Applies *options to the context and its private object; *options keeps what is left.
static int apply_options(TQCodecContext *s, TQDictionary **options)
{
    if (!options || !*options)
        return 0;
    // Works on a copy, so a failure leaves the caller's dictionary untouched. On success the copy,
    // now holding only the entries nobody took, replaces it, and the caller can report those as
    // unknown options.
    TQDictionary *tmp = nullptr;
    int ret = tq_dict_copy(&tmp, *options, 0);
    if (ret < 0)
        return ret;
    // The search covers child objects too, which is how codec-private options are reached; the
    // private data must therefore exist already.
    ret = tq_opt_set_dict2(s, &tmp, TQ_OPT_SEARCH_CHILDREN);
    if (ret < 0) {
        tq_dict_free(&tmp);
        return ret;
    }
    tq_dict_free(options);
    *options = tmp;
    return 0;
}

// The terminator itself is never found: in a list of 44100, 48000 and 0, looking for 0 gives
// false. An unset format or rate is thus refused whenever the encoder has a list.
static bool list_has(const int *list, int terminator, int v)
{
    for (; *list != terminator; list++)
        if (*list == v)
            return true;
    return false;
}

static int check_encoder_video(TQCodecContext *s)
{
    const TQCodec *c = s->codec;
    if (c->pix_fmts && !list_has(c->pix_fmts, TQ_PIX_FMT_NONE, s->pix_fmt)) {
        const char *name = tq_get_pix_fmt_name(s->pix_fmt);
        tq_log(s, LOG_LEVEL_ERROR, "The %s encoder does not take the pixel format %s\n", c->name,
               name ? name : "none");
        return TQERROR(EINVAL);
    }
    // Catches an unset or unknown format for encoders that publish no list, which the test above
    // lets through.
    if (!tq_pix_fmt_desc_get(s->pix_fmt)) {
        tq_log(s, LOG_LEVEL_ERROR, "No valid pixel format set for the %s encoder.\n", c->name);
        return TQERROR(EINVAL);
    }
    if (s->width <= 0 || s->height <= 0) {
        tq_log(s, LOG_LEVEL_ERROR, "The encoder needs a picture size\n");
        return TQERROR(EINVAL);
    }
    // Unlike audio, video has no rate here from which a time base could be derived, so a missing
    // one is an error.
    if (s->time_base.num <= 0 || s->time_base.den <= 0) {
        tq_log(s, LOG_LEVEL_ERROR, "The encoder needs a time base\n");
        return TQERROR(EINVAL);
    }
    return 0;
}

static int check_encoder_audio(TQCodecContext *s)
{
    const TQCodec *c = s->codec;
    if (c->sample_fmts && !list_has(c->sample_fmts, TQ_SAMPLE_FMT_NONE, s->sample_fmt)) {
        const char *name = tq_get_sample_fmt_name(s->sample_fmt);
        tq_log(s, LOG_LEVEL_ERROR, "The %s encoder does not take the sample format %s\n", c->name,
               name ? name : "none");
        return TQERROR(EINVAL);
    }
    if (c->supported_samplerates && !list_has(c->supported_samplerates, 0, s->sample_rate)) {
        tq_log(s, LOG_LEVEL_ERROR, "The %s encoder does not take the sample rate %d\n", c->name, s->sample_rate);
        return TQERROR(EINVAL);
    }
    // Also covers encoders without a rate list, and guarantees a positive rate for the time base
    // below.
    if (s->sample_rate <= 0 || s->ch_layout.nb_channels <= 0 || !tq_channel_layout_check(&s->ch_layout)) {
        tq_log(s, LOG_LEVEL_ERROR, "Sample rate and a valid channel layout must be set for the %s encoder\n",
               c->name);
        return TQERROR(EINVAL);
    }
    // Without a time base, one tick is one sample: at 48000 Hz it becomes 1/48000.
    if (s->time_base.num <= 0 || s->time_base.den <= 0)
        s->time_base = TQRational{1, s->sample_rate};
    return 0;
}

static int check_parameters(TQCodecContext *s)
{
    // A size of 0x0 means not known yet and passes, but one zero side, as in 1920x0, goes to the
    // size check.
    if ((s->width || s->height) && tq_image_check_size(s->width, s->height) < 0) {
        tq_log(s, LOG_LEVEL_ERROR, "Invalid picture size %dx%d\n", s->width, s->height);
        return TQERROR(EINVAL);
    }
    if (s->ch_layout.nb_channels < 0 || s->ch_layout.nb_channels > 512 || s->sample_rate < 0 ||
        s->extradata_size < 0 || s->block_align < 0)
        return TQERROR(EINVAL);
    // Zero channels pass here as not known yet; check_encoder_audio is stricter.
    if (s->ch_layout.nb_channels && !tq_channel_layout_check(&s->ch_layout)) {
        tq_log(s, LOG_LEVEL_ERROR, "Invalid channel layout\n");
        return TQERROR(EINVAL);
    }
    // Decoders stop here, since their format may only become known from the stream. s->codec must
    // be set, so set_codec runs before this.
    if (!s->codec->is_encoder)
        return 0;
    if (s->codec_type == TQMEDIA_TYPE_VIDEO)
        return check_encoder_video(s);
    if (s->codec_type == TQMEDIA_TYPE_AUDIO)
        return check_encoder_audio(s);
    return 0;
}

// Decoders export the stream's coded side data as frame side data.
static int export_decoded_side_data(TQCodecContext *s)
{
    for (int i = 0; i < s->nb_coded_side_data; i++) {
        const TQPacketSideData &e = s->coded_side_data[i];
        int type = tq_packet_side_data_to_frame_type(e.type);
        // This type has no frame counterpart, so the entry is skipped without an error.
        if (type < 0)
            continue;
        TQFrameSideData *sd = tq_frame_side_data_new(&s->decoded_side_data, &s->nb_decoded_side_data,
                                                     (TQFrameSideDataType)type, e.size,
                                                     TQ_FRAME_SIDE_DATA_FLAG_UNIQUE);
        if (!sd)
            return TQERROR(ENOMEM);
        // An empty entry may have no data pointer, and memcpy must not be given a null one even
        // for zero bytes.
        if (e.size)
            memcpy(sd->data, e.data, e.size);
    }
    return 0;
}

// Profile and level as the configuration record says: an encoder's own headers are what
// its stream is, whatever was asked; a decoder keeps what its container told.
static void take_config_record(TQCodecContext *s, bool is_encoder)
{
    TQCodecStreamConfig cfg;
    // Reset before the early return, so stream_headers holds the unknown values for encoders and
    // for streams whose record is missing or unreadable.
    tqcodec_config_init(&s->internal->stream_headers);
    if (!s->extradata || s->extradata_size <= 0 ||
        tqcodec_config_from_extradata(s->codec_id, s->extradata, s->extradata_size, &cfg) < 0)
        return;
    // If the context says profile 77 and the record says 100, an encoder's context changes to 100
    // while a decoder's stays at 77. A decoder takes 100 only when its profile was unknown.
    if (cfg.profile != TQ_PROFILE_UNKNOWN && (is_encoder || s->profile == TQ_PROFILE_UNKNOWN))
        s->profile = cfg.profile;
    if (cfg.level != TQ_LEVEL_UNKNOWN && (is_encoder || s->level == TQ_LEVEL_UNKNOWN))
        s->level = cfg.level;
    if (!is_encoder) {
        s->internal->stream_headers = cfg;
        tqcodec_context_take_picture_config(s, &cfg);
    }
}

int tqcodec_open2(TQCodecContext *s, const TQCodec *codec, TQDictionary **options)
{
    if (!s || !s->internal)
        return TQERROR(EINVAL);
    // Opening an open context succeeds without doing anything; the options are neither applied nor
    // consumed.
    if (s->internal->is_open)
        return 0;
    if (!codec)
        codec = s->codec;
    // A codec given at allocation is binding: the caller may pass null or that same codec here,
    // not another one.
    if (!codec || (s->codec && s->codec != codec)) {
        tq_log(s, LOG_LEVEL_ERROR, "The context belongs to another codec\n");
        return TQERROR(EINVAL);
    }
    if ((s->codec_type != TQMEDIA_TYPE_UNKNOWN && s->codec_type != codec->type) ||
        (s->codec_id != TQ_CODEC_ID_NONE && s->codec_id != codec->id)) {
        tq_log(s, LOG_LEVEL_ERROR, "The codec's media type or id differs from the context's\n");
        return TQERROR(EINVAL);
    }
    // Has to precede apply_options, which also sets options on the private object.
    int ret = alloc_priv_data(s, codec);
    if (ret < 0)
        return ret;
    set_codec(s, codec);
    ret = apply_options(s, options);
    if (ret < 0)
        return ret;
    // Checked after the options, since "strict" may be among them. A value of -1 is still refused;
    // -2 or lower is accepted.
    if ((codec->capabilities & TQ_CODEC_CAP_EXPERIMENTAL) && s->strict_std_compliance > -2) {
        tq_log(s, LOG_LEVEL_ERROR,
               "The %s '%s' is experimental; set \"strict\" to -2 to use it.\n",
               codec->is_encoder ? "encoder" : "decoder", codec->name);
        return ERRTAG_EXPERIMENTAL;
    }
    // Too high a value is lowered with a warning instead of failing: 3 becomes 1 if the decoder's
    // maximum is 1.
    if (s->lowres > codec->max_lowres) {
        tq_log(s, LOG_LEVEL_WARNING, "This decoder supports lowres up to %d\n",
               codec->max_lowres);
        s->lowres = codec->max_lowres;
    }
    ret = check_parameters(s);
    if (ret < 0)
        return ret;
    if (!codec->is_encoder) {
        // Drops what an earlier attempt may have exported, so that opening again after a failure
        // does not build on old entries.
        tq_frame_side_data_free(&s->decoded_side_data, &s->nb_decoded_side_data);
        ret = export_decoded_side_data(s);
        if (ret < 0)
            return ret;
    }
    s->frame_num = 0;
    if (codec->init) {
        ret = codec->init(s);
        if (ret < 0) {
            // Codecs release partial state in close, so a failed init leaks nothing.
            if (codec->close)
                codec->close(s);
            return ret;
        }
    }
    // Runs after init because an encoder may write its extradata there; an earlier call would miss
    // the encoder's own headers.
    take_config_record(s, codec->is_encoder);
    // Raw pictures are coded at their display size.
    if (!codec->is_encoder && s->codec_type == TQMEDIA_TYPE_VIDEO && !s->coded_width && !s->coded_height) {
        s->coded_width = s->width;
        s->coded_height = s->height;
    }
    // Set last, so that every failure above leaves the context closed and tqcodec_free_context
    // does not call close again.
    s->internal->is_open = 1;
    return 0;
}
