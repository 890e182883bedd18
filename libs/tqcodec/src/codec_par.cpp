// Codec parameters: defaults, deep copies and coded side data lists.
#include <cstring>

#include "tqcodec/codec_par.h"
#include "tqcodec/packet.h"
#include "tqutil/error.h"
#include "tqutil/mem.h"

// Manages the life of a TQCodecParameters: setting defaults, resetting, freeing and deep copying.
// The struct owns three allocations, its extradata, channel layout and side data list, so each
// routine that overwrites it must release or detach those first. Reset does the releasing and then
// restores the defaults, and both free and copy build on it. The helpers that copy extradata and
// side data lists also serve the code that moves parameters to and from a codec context.
static void parameters_set_defaults(TQCodecParameters *par)
{
    memset(par, 0, sizeof(*par));
    par->codec_type = TQMEDIA_TYPE_UNKNOWN;
    par->codec_id = TQ_CODEC_ID_NONE;
    // Zero could be a real format number, so -1 stands for none, like the defaults of the
    // pixel_format and sample_fmt options.
    par->format = -1;
    par->profile = TQ_PROFILE_UNKNOWN;
    par->level = TQ_LEVEL_UNKNOWN;
    // The memset left 0/0 here; a denominator of 1 keeps the unknown ratio a valid fraction.
    par->sample_aspect_ratio = TQRational{0, 1};
    par->framerate = TQRational{0, 1};
    par->field_order = TQ_FIELD_UNKNOWN;
    par->color_range = TQCOL_RANGE_UNSPECIFIED;
    par->color_primaries = TQCOL_PRI_UNSPECIFIED;
    par->color_trc = TQCOL_TRC_UNSPECIFIED;
    par->color_space = TQCOL_SPC_UNSPECIFIED;
    par->chroma_location = TQCHROMA_LOC_UNSPECIFIED;
    par->alpha_mode = TQALPHA_MODE_UNSPECIFIED;
}

TQCodecParameters *tqcodec_parameters_alloc(void)
{
    TQCodecParameters *par = (TQCodecParameters *)tq_malloc(sizeof(TQCodecParameters));
    if (par)
        parameters_set_defaults(par);
    return par;
}

void tqcodec_parameters_reset(TQCodecParameters *par)
{
    if (!par)
        return;
    // The owned memory goes first, because the memset in parameters_set_defaults would wipe the
    // only pointers to it.
    tq_freep(&par->extradata);
    tq_channel_layout_uninit(&par->ch_layout);
    tq_packet_side_data_free(&par->coded_side_data, &par->nb_coded_side_data);
    parameters_set_defaults(par);
}

void tqcodec_parameters_free(TQCodecParameters **par)
{
    if (!par || !*par)
        return;
    tqcodec_parameters_reset(*par);
    tq_freep(par);
}

int tqcodec_side_data_list_clone(TQPacketSideData **dst, int *nb_dst, const TQPacketSideData *src, int nb_src)
{
    // The old list is freed before src is read, so dst and src must not be the same list.
    tq_packet_side_data_free(dst, nb_dst);
    for (int i = 0; i < nb_src; i++) {
        // An empty entry still gets a one-byte copy, so a null result can only mean failure; the
        // recorded size stays 0.
        uint8_t *data = (uint8_t *)tq_memdup(src[i].data, src[i].size ? src[i].size : 1);
        if (!data || !tq_packet_side_data_add(dst, nb_dst, src[i].type, data, src[i].size, 0)) {
            // The list did not take this copy over, so it is freed here, followed by the entries
            // added so far.
            tq_free(data);
            tq_packet_side_data_free(dst, nb_dst);
            return TQERROR(ENOMEM);
        }
    }
    return 0;
}

// A padded copy of extradata (null for none).
int tqcodec_copy_extradata(uint8_t **dst, int *dst_size, const uint8_t *src, int src_size)
{
    tq_freep(dst);
    *dst_size = 0;
    if (!src || src_size <= 0)
        return 0;
    *dst = (uint8_t *)tq_mallocz((size_t)src_size + TQ_INPUT_BUFFER_PADDING_SIZE);
    if (!*dst)
        return TQERROR(ENOMEM);
    memcpy(*dst, src, src_size);
    *dst_size = src_size;
    return 0;
}

int tqcodec_parameters_copy(TQCodecParameters *dst, const TQCodecParameters *src)
{
    if (!dst || !src)
        return TQERROR(EINVAL);
    if (dst == src)
        return 0;
    tqcodec_parameters_reset(dst);
    *dst = *src;
    // The struct assignment made dst point at memory src owns. These pointers must be cleared
    // before the first step that can fail, or the reset below would free src's data.
    dst->extradata = nullptr;
    dst->extradata_size = 0;
    dst->coded_side_data = nullptr;
    dst->nb_coded_side_data = 0;
    memset(&dst->ch_layout, 0, sizeof(dst->ch_layout));
    int ret = tqcodec_copy_extradata(&dst->extradata, &dst->extradata_size, src->extradata, src->extradata_size);
    if (ret >= 0)
        ret = tq_channel_layout_copy(&dst->ch_layout, &src->ch_layout);
    if (ret >= 0)
        ret = tqcodec_side_data_list_clone(&dst->coded_side_data, &dst->nb_coded_side_data, src->coded_side_data,
                                           src->nb_coded_side_data);
    if (ret < 0)
        tqcodec_parameters_reset(dst);
    return ret;
}

TQPacketSideData *tqcodec_parameters_add_side_data(TQCodecParameters *par, TQPacketSideDataType type,
                                                   uint8_t *data, size_t size)
{
    if (!par)
        return nullptr;
    return tq_packet_side_data_add(&par->coded_side_data, &par->nb_coded_side_data, type, data, size, 0);
}

const TQPacketSideData *tqcodec_parameters_get_side_data(const TQCodecParameters *par, TQPacketSideDataType type)
{
    return par ? tq_packet_side_data_get(par->coded_side_data, par->nb_coded_side_data, type) : nullptr;
}
