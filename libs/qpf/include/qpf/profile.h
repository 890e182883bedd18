// Profiles: the frame size, rate and aspect a pipeline is rendered with.
#ifndef KX_QPF_PROFILE_H
#define KX_QPF_PROFILE_H

#include "qpf/properties.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qpf_producer_s* qpf_producer;

typedef struct qpf_profile_s {
    char description[64];
    int frame_rate_num;
    int frame_rate_den;
    int width;
    int height;
    int progressive;
    int sample_aspect_num;
    int sample_aspect_den;
    int display_aspect_num;
    int display_aspect_den;
    int colorspace;
    int is_explicit;
} *qpf_profile;

// The built-in profile `name`; a null name means the one named by the environment variable
// QPF_PROFILE, else the default ("qvga_25"). An unknown name logs a warning and gives the
// default, so callers always get a profile unless memory runs out. The caller closes it.
qpf_profile qpf_profile_init(const char* name);
qpf_profile qpf_profile_clone(qpf_profile profile);
void qpf_profile_close(qpf_profile profile);
double qpf_profile_fps(qpf_profile profile);
// Takes the producer's native video properties ("width", "height", "frame_rate_num",
// "frame_rate_den", "sample_aspect_num", "sample_aspect_den", "colorspace") where present.
void qpf_profile_from_producer(qpf_profile profile, qpf_producer producer);
// Every built-in profile: name -> nested properties of its fields. The caller closes it.
qpf_properties qpf_profile_list(void);

#ifdef __cplusplus
}
#endif

#endif
