// Immersive audio parameter definitions carried as side data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tqutil/error.h"

#include "tqutil/rational.h"

enum TQIAMFParamDefinitionType {
    TQ_IAMF_PARAMETER_DEFINITION_MIX_GAIN = 0,
    TQ_IAMF_PARAMETER_DEFINITION_DEMIXING = 1,
    TQ_IAMF_PARAMETER_DEFINITION_RECON_GAIN = 2,
};
static_assert(TQ_IAMF_PARAMETER_DEFINITION_RECON_GAIN == 2);

enum TQIAMFAnimationType { TQ_IAMF_ANIMATION_TYPE_STEP = 0, TQ_IAMF_ANIMATION_TYPE_LINEAR, TQ_IAMF_ANIMATION_TYPE_BEZIER };

struct TQIAMFMixGain {
    unsigned subblock_duration;
    TQIAMFAnimationType animation_type;
    TQRational start_point_value;
    TQRational end_point_value;
    TQRational control_point_value;
    TQRational control_point_relative_time;
};

struct TQIAMFDemixingInfo {
    unsigned subblock_duration;
    unsigned dmixp_mode;
};

struct TQIAMFReconGain {
    unsigned subblock_duration;
    uint8_t recon_gain[6][12];
};

// One datum: this head, then nb_subblocks subblocks of subblock_size bytes from
// subblocks_offset (relative to the head's start).
struct TQIAMFParamDefinition {
    size_t subblocks_offset;
    size_t subblock_size;
    unsigned nb_subblocks;
    TQIAMFParamDefinitionType type;
    unsigned parameter_id;
    unsigned parameter_rate;
    unsigned duration;
    unsigned constant_subblock_duration;
};

TQIAMFParamDefinition *tq_iamf_param_definition_alloc(TQIAMFParamDefinitionType type, unsigned nb_subblocks,
                                                      size_t *size);
// Subblock idx of a definition allocated by this library, or null past the end.
void *tq_iamf_param_definition_get_subblock(const TQIAMFParamDefinition *par, unsigned idx);
// Checks a payload before it is walked: the head fits, the type is known, the subblock size
// is the type's, and every subblock lies inside `size`. 0 or ERRTAG_INVALID_DATA.
int tq_iamf_param_definition_check(const uint8_t *data, size_t size);
