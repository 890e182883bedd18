// The codec registry: the built-in table plus codecs tests register.
#include <cstring>

#include "codec_internal.h"
#include "codec_list.h"
#include "tqutil/error.h"
#include "tqutil/pixdesc.h"
#include "tqutil/samplefmt.h"

// Holds the codec table and answers lookups over it by id, by name and by supported configuration.
// Codecs built on external libraries are listed only when their TQ_CONFIG_ macro is nonzero.
// tqcodec_register appends to a second, fixed-size array, and tq_codec_iterate presents both
// arrays as one sequence, built-in entries first. The find functions run on that iterator, so
// table order decides which of several codecs for one id is chosen. tqcodec_get_supported_config
// reads only the lists a codec carries and needs no opened context.
static const TQCodec *const builtin_codecs[] = {
    &tq_rawvideo_decoder, &tq_rawvideo_encoder,
#define PCM_ROW(name) &tq_pcm_##name##_decoder, &tq_pcm_##name##_encoder,
    TQ_PCM_CODEC_LIST(PCM_ROW)
#undef PCM_ROW
    &tq_subrip_decoder, &tq_subrip_encoder,
    &tq_text_decoder, &tq_text_encoder,
    &tq_ass_decoder, &tq_ass_encoder,
    &tq_ssa_decoder, &tq_ssa_encoder,
    &tq_webvtt_decoder, &tq_webvtt_encoder,
    &tq_dvdsub_decoder, &tq_dvdsub_encoder,
    &tq_tqtestvideo_decoder, &tq_tqtestvideo_encoder,
    &tq_tqtestaudio_decoder, &tq_tqtestaudio_encoder,
    &tq_tqtestsub_decoder, &tq_tqtestsub_encoder,
    &tq_tqtestmultiview_decoder,
    &tq_rawvideo_hwtest_decoder,
#if TQ_CONFIG_LIBOPENH264
    &tq_libopenh264_decoder,
#endif
#if TQ_CONFIG_LIBX264
    &tq_libx264_encoder,
#endif
#if TQ_CONFIG_LIBDE265
    &tq_libde265_decoder,
#endif
#if TQ_CONFIG_LIBX265
    &tq_libx265_encoder,
#endif
#if TQ_CONFIG_LIBDAV1D
    &tq_libdav1d_decoder,
#endif
#if TQ_CONFIG_LIBAOM
    &tq_libaom_av1_encoder,
#endif
#if TQ_CONFIG_LIBVPX
    &tq_libvpx_vp8_decoder, &tq_libvpx_vp8_encoder, &tq_libvpx_vp9_decoder, &tq_libvpx_vp9_encoder,
#endif
#if TQ_CONFIG_LIBTHEORA
    &tq_libtheora_decoder, &tq_libtheora_encoder,
#endif
#if TQ_CONFIG_LIBPNG
    &tq_png_decoder, &tq_png_encoder,
#endif
#if TQ_CONFIG_LIBJPEG
    &tq_mjpeg_decoder, &tq_mjpeg_encoder,
#endif
#if TQ_CONFIG_LIBOPUS
    &tq_libopus_decoder, &tq_libopus_encoder,
#endif
#if TQ_CONFIG_LIBVORBIS
    &tq_libvorbis_decoder, &tq_libvorbis_encoder,
#endif
#if TQ_CONFIG_LIBFLAC
    &tq_flac_decoder, &tq_flac_encoder,
#endif
#if TQ_CONFIG_LIBMPG123
    &tq_libmpg123_decoder,
#endif
#if TQ_CONFIG_LIBMP3LAME
    &tq_libmp3lame_encoder,
#endif
#if TQ_CONFIG_LIBFAAD
    &tq_libfaad_decoder,
#endif
};

#define MAX_REGISTERED 32
static const TQCodec *registered_codecs[MAX_REGISTERED];
// Both the number of used slots and the index of the next free one; entries below it are non-null.
static int nb_registered;

const TQCodec *tq_codec_iterate(void **opaque)
{
    // The caller's opaque pointer is not an address but the index of the next codec, so a null
    // start means index 0. With 50 built-in codecs and 2 registered, indices 50 and 51 reach
    // registered_codecs[0] and [1], and 52 gives null.
    uintptr_t i = (uintptr_t)*opaque;
    const size_t nb_builtin = TQ_ARRAY_ELEMS(builtin_codecs);
    const TQCodec *c = nullptr;
    if (i < nb_builtin)
        c = builtin_codecs[i];
    else if (i < nb_builtin + (size_t)nb_registered)
        c = registered_codecs[i - nb_builtin];
    // At the end the index stays put, so further calls keep returning null until another codec is
    // registered.
    if (c)
        *opaque = (void *)(i + 1);
    return c;
}

// A null codec gives 0 here and in tq_codec_is_decoder, so 0 from one does not imply 1 from the
// other.
int tq_codec_is_encoder(const TQCodec *codec)
{
    return codec && codec->is_encoder;
}

int tq_codec_is_decoder(const TQCodec *codec)
{
    return codec && !codec->is_encoder;
}

static const TQCodec *find_codec(TQCodecID id, int encoder)
{
    // The first experimental match is only a fallback: the search goes on, and a later codec
    // without the flag wins, even a registered one.
    const TQCodec *experimental = nullptr;
    void *it = nullptr;
    for (const TQCodec *c; (c = tq_codec_iterate(&it));) {
        // The double negation reduces both flags to 0 or 1, so any nonzero is_encoder counts as an
        // encoder.
        if (c->id != id || !!c->is_encoder != !!encoder)
            continue;
        if (!(c->capabilities & TQ_CODEC_CAP_EXPERIMENTAL))
            return c;
        if (!experimental)
            experimental = c;
    }
    return experimental;
}

static const TQCodec *find_codec_by_name(const char *name, int encoder)
{
    if (!name)
        return nullptr;
    void *it = nullptr;
    for (const TQCodec *c; (c = tq_codec_iterate(&it));)
        if (!!c->is_encoder == !!encoder && !strcmp(c->name, name))
            return c;
    return nullptr;
}

const TQCodec *tqcodec_find_decoder(TQCodecID id) { return find_codec(id, 0); }
const TQCodec *tqcodec_find_encoder(TQCodecID id) { return find_codec(id, 1); }
const TQCodec *tqcodec_find_decoder_by_name(const char *name) { return find_codec_by_name(name, 0); }
const TQCodec *tqcodec_find_encoder_by_name(const char *name) { return find_codec_by_name(name, 1); }

int tqcodec_register(const TQCodec *codec)
{
    // A stored codec without a name would reach strcmp in later name lookups.
    if (!codec || !codec->name)
        return TQERROR(EINVAL);
    // Names must be unique per direction only: an encoder and a decoder may share one. A repeated
    // id is accepted, and the earlier entry then keeps precedence in lookups by id.
    if (find_codec_by_name(codec->name, codec->is_encoder))
        return TQERROR(EEXIST);
    if (nb_registered >= MAX_REGISTERED)
        return TQERROR(ENOMEM);
    // Keeps the pointer, not a copy, so the codec must outlive every later lookup.
    registered_codecs[nb_registered++] = codec;
    return 0;
}

const TQCodecHWConfig *tqcodec_get_hw_config(const TQCodec *codec, int index)
{
    if (!codec || !codec->hw_configs || index < 0)
        return nullptr;
    // Walks from the start instead of indexing directly, because the array's length is known only
    // from its null terminator; an index past the end gives null.
    for (int i = 0; codec->hw_configs[i]; i++)
        if (i == index)
            return codec->hw_configs[i];
    return nullptr;
}

// Counts the entries before the terminator, which must be present. Callers spell out T because it
// cannot be deduced from a lambda.
template <typename T> static int count_until(const T *list, bool (*is_end)(const T &))
{
    int n = 0;
    while (!is_end(list[n]))
        n++;
    return n;
}

int tqcodec_get_supported_config(const TQCodecContext *cctx, const TQCodec *codec, TQCodecConfig kind, unsigned,
                                 const void **out_configs, int *out_num_configs)
{
    // An explicit codec takes precedence; the context only supplies one when codec is null.
    if (!codec && cctx)
        codec = cctx->codec;
    if (!codec || !out_configs)
        return TQERROR(EINVAL);
    const void *list = nullptr;
    int n = 0;
    bool video_kind = kind == TQ_CODEC_CONFIG_PIX_FORMAT || kind == TQ_CODEC_CONFIG_FRAME_RATE ||
                      kind == TQ_CODEC_CONFIG_COLOR_RANGE || kind == TQ_CODEC_CONFIG_COLOR_SPACE ||
                      kind == TQ_CODEC_CONFIG_ALPHA_MODE;
    bool audio_kind = kind == TQ_CODEC_CONFIG_SAMPLE_RATE || kind == TQ_CODEC_CONFIG_SAMPLE_FORMAT ||
                      kind == TQ_CODEC_CONFIG_CHANNEL_LAYOUT;
    // Asking for a video property of an audio codec, or the reverse, is an error, unlike a
    // matching kind for which the codec has no list.
    if ((!video_kind && !audio_kind) || (video_kind && codec->type != TQMEDIA_TYPE_VIDEO) ||
        (audio_kind && codec->type != TQMEDIA_TYPE_AUDIO))
        return TQERROR(EINVAL);
    switch (kind) {
    case TQ_CODEC_CONFIG_PIX_FORMAT:
        // A null list skips the count and leaves n at 0, so the call succeeds with a null list,
        // meaning the codec states no restriction list. Two formats followed by TQ_PIX_FMT_NONE
        // give n = 2.
        if ((list = codec->pix_fmts))
            n = count_until<int>(codec->pix_fmts, [](const int &v) { return v == TQ_PIX_FMT_NONE; });
        break;
    case TQ_CODEC_CONFIG_FRAME_RATE:
        // Only 0/0 ends this list; a rate with just one zero member would be counted.
        if ((list = codec->supported_framerates))
            n = count_until<TQRational>(codec->supported_framerates,
                                        [](const TQRational &q) { return q.num == 0 && q.den == 0; });
        break;
    case TQ_CODEC_CONFIG_SAMPLE_RATE:
        if ((list = codec->supported_samplerates))
            n = count_until<int>(codec->supported_samplerates, [](const int &v) { return v == 0; });
        break;
    case TQ_CODEC_CONFIG_SAMPLE_FORMAT:
        if ((list = codec->sample_fmts))
            n = count_until<int>(codec->sample_fmts, [](const int &v) { return v == TQ_SAMPLE_FMT_NONE; });
        break;
    case TQ_CODEC_CONFIG_CHANNEL_LAYOUT:
        if ((list = codec->ch_layouts))
            n = count_until<TQChannelLayout>(codec->ch_layouts,
                                             [](const TQChannelLayout &l) { return l.nb_channels == 0; });
        break;
    case TQ_CODEC_CONFIG_COLOR_RANGE:
        if ((list = codec->color_ranges))
            n = count_until<int>(codec->color_ranges, [](const int &v) { return v == 0; });
        break;
    case TQ_CODEC_CONFIG_COLOR_SPACE:
        if ((list = codec->color_spaces))
            n = count_until<int>(codec->color_spaces, [](const int &v) { return v == TQCOL_SPC_UNSPECIFIED; });
        break;
    case TQ_CODEC_CONFIG_ALPHA_MODE:
        if ((list = codec->alpha_modes))
            n = count_until<int>(codec->alpha_modes, [](const int &v) { return v == 0; });
        break;
    }
    *out_configs = list;
    // The count is optional, since the returned list still carries its terminator.
    if (out_num_configs)
        *out_num_configs = n;
    return 0;
}
