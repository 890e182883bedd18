// Immersive-audio stream-group records: audio elements (layers) and mix presentations
// (submixes of elements rendered to layouts). Every record is option-enabled.
#pragma once

#include <cstdint>

#include "tqutil/channel_layout.h"
#include "tqutil/dict.h"
#include "tqutil/iamf.h"
#include "tqutil/log.h"
#include "tqutil/rational.h"

enum TQIAMFAudioElementType {
    TQ_IAMF_AUDIO_ELEMENT_TYPE_CHANNEL = 0,
    TQ_IAMF_AUDIO_ELEMENT_TYPE_SCENE = 1,
};
enum TQIAMFAmbisonicsMode {
    TQ_IAMF_AMBISONICS_MODE_MONO = 0,
    TQ_IAMF_AMBISONICS_MODE_PROJECTION = 1,
};
enum TQIAMFHeadphonesMode {
    TQ_IAMF_HEADPHONES_MODE_STEREO = 0,
    TQ_IAMF_HEADPHONES_MODE_BINAURAL = 1,
};
enum TQIAMFSubmixLayoutType {
    TQ_IAMF_SUBMIX_LAYOUT_TYPE_LOUDSPEAKERS = 2,
    TQ_IAMF_SUBMIX_LAYOUT_TYPE_BINAURAL = 3,
};

struct TQIAMFLayer {
    const TQClass *tq_class;
    TQChannelLayout ch_layout;
    unsigned flags;
    unsigned output_gain_flags;
    TQRational output_gain;
    TQIAMFAmbisonicsMode ambisonics_mode;
    TQRational *demixing_matrix;   // output channels x input channels, owned
    unsigned nb_demixing_matrix;
};

struct TQIAMFAudioElement {
    const TQClass *tq_class;
    TQIAMFLayer **layers;
    unsigned nb_layers;
    TQIAMFParamDefinition *demixing_info;    // owned, or null
    TQIAMFParamDefinition *recon_gain_info;  // owned, or null
    TQIAMFAudioElementType audio_element_type;
    unsigned default_w;
};

struct TQIAMFSubmixElement {
    const TQClass *tq_class;
    unsigned audio_element_id;
    TQIAMFParamDefinition *element_mix_config;  // owned, or null
    TQRational default_mix_gain;
    TQIAMFHeadphonesMode headphones_rendering_mode;
    TQDictionary *annotations;
};

struct TQIAMFSubmixLayout {
    const TQClass *tq_class;
    TQIAMFSubmixLayoutType layout_type;
    TQChannelLayout sound_system;
    TQRational integrated_loudness;
    TQRational digital_peak;
    TQRational true_peak;
    TQRational dialogue_anchored_loudness;
    TQRational album_anchored_loudness;
};

struct TQIAMFSubmix {
    const TQClass *tq_class;
    TQIAMFSubmixElement **elements;
    unsigned nb_elements;
    TQIAMFSubmixLayout **layouts;
    unsigned nb_layouts;
    TQIAMFParamDefinition *output_mix_config;  // owned, or null
    TQRational default_mix_gain;
};

struct TQIAMFMixPresentation {
    const TQClass *tq_class;
    TQIAMFSubmix **submixes;
    unsigned nb_submixes;
    TQDictionary *annotations;
};

const TQClass *tq_iamf_audio_element_get_class(void);
const TQClass *tq_iamf_mix_presentation_get_class(void);

// Allocation with the option defaults; the free functions release every sub-record and
// null the pointer. The add functions return the new record (owned by its parent) or null.
TQIAMFAudioElement *tq_iamf_audio_element_alloc(void);
void tq_iamf_audio_element_free(TQIAMFAudioElement **pelem);
TQIAMFLayer *tq_iamf_audio_element_add_layer(TQIAMFAudioElement *elem);

TQIAMFMixPresentation *tq_iamf_mix_presentation_alloc(void);
void tq_iamf_mix_presentation_free(TQIAMFMixPresentation **pmix);
TQIAMFSubmix *tq_iamf_mix_presentation_add_submix(TQIAMFMixPresentation *mix);
TQIAMFSubmixElement *tq_iamf_submix_add_element(TQIAMFSubmix *submix);
TQIAMFSubmixLayout *tq_iamf_submix_add_layout(TQIAMFSubmix *submix);
