// Immersive audio parameter definitions.
#include "tqutil/iamf.h"

#include <cstring>

#include "tqutil/common.h"
#include "tqutil/error.h"
#include "tqutil/mem.h"
#include "tqutil/side_data_read.h"

namespace {

// Zero stands for an unknown type; the allocator and the checker both test for it before they
// divide by the size.
size_t subblock_size_of(int type)
{
    switch (type) {
    case TQ_IAMF_PARAMETER_DEFINITION_MIX_GAIN: return sizeof(TQIAMFMixGain);
    case TQ_IAMF_PARAMETER_DEFINITION_DEMIXING: return sizeof(TQIAMFDemixingInfo);
    case TQ_IAMF_PARAMETER_DEFINITION_RECON_GAIN: return sizeof(TQIAMFReconGain);
    default: return 0;
    }
}

// Subblocks follow the head at an offset that suits every subblock type.
constexpr size_t head_size = (sizeof(TQIAMFParamDefinition) + 7) & ~(size_t)7;

}  // namespace

// Head and subblocks share one zeroed block, so one free releases them all. nb_subblocks may be 0,
// and *size is written only on success.
TQIAMFParamDefinition *tq_iamf_param_definition_alloc(TQIAMFParamDefinitionType type, unsigned nb_subblocks,
                                                      size_t *size)
{
    size_t sub = subblock_size_of(type);
    // Dividing the space that is left keeps the product and sum below from wrapping.
    if (!sub || nb_subblocks > (SIZE_MAX - head_size) / sub)
        return nullptr;
    size_t total = head_size + nb_subblocks * sub;
    TQIAMFParamDefinition *par = (TQIAMFParamDefinition *)tq_mallocz(total);
    if (!par)
        return nullptr;
    par->type = type;
    par->nb_subblocks = nb_subblocks;
    par->subblock_size = sub;
    par->subblocks_offset = head_size;
    // Zeroed memory would leave these rationals as 0/0, so mix gains get a denominator of 1.
    for (unsigned i = 0; type == TQ_IAMF_PARAMETER_DEFINITION_MIX_GAIN && i < nb_subblocks; i++) {
        TQIAMFMixGain *g = (TQIAMFMixGain *)tq_iamf_param_definition_get_subblock(par, i);
        g->start_point_value = g->end_point_value = g->control_point_value = TQRational{0, 1};
        g->control_point_relative_time = TQRational{0, 1};
    }
    if (size)
        *size = total;
    return par;
}

void *tq_iamf_param_definition_get_subblock(const TQIAMFParamDefinition *par, unsigned idx)
{
    if (!par || idx >= par->nb_subblocks)
        return nullptr;
    // Offset and stride come from the head itself, so a block from outside should pass the check
    // below before its subblocks are read.
    return (uint8_t *)par + par->subblocks_offset + (size_t)idx * par->subblock_size;
}

int tq_iamf_param_definition_check(const uint8_t *data, size_t size)
{
    TQIAMFParamDefinition head;
    int ret = tq_side_data_read(&head, data, size);
    if (ret < 0)
        return ret;
    size_t sub = subblock_size_of(head.type);
    // The offset must lie within the data, or the subtraction in the next test would wrap round to
    // a huge value.
    if (!sub || head.subblock_size != sub || head.subblocks_offset < sizeof(head) || head.subblocks_offset > size)
        return ERRTAG_INVALID_DATA;
    if (head.nb_subblocks > (size - head.subblocks_offset) / sub)
        return ERRTAG_INVALID_DATA;
    return 0;
}
