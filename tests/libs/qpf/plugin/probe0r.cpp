// Test plug-in (BGRA8888): passes frames through, but pixel 0 carries a marker in its first
// byte (blue in this colour model) and pixel 1 reports time x 100, Flag and Level, so a test
// can see the host's colour conversion, time argument and parameter mapping.
#include <cstdlib>
#include <cstring>

#include "frei0r/frei0r.h"

namespace {
struct Probe {
    unsigned width, height;
    double flag, level;
};
[[maybe_unused]] unsigned char clamp_byte(double v)  // unused without f0r_update
{
    return v < 0 ? 0 : v > 255 ? 255 : static_cast<unsigned char>(v + 0.5);
}
} // namespace

extern "C" {

int f0r_init(void)
{
    return 1;
}
void f0r_deinit(void) {}

void f0r_get_plugin_info(f0r_plugin_info_t* info)
{
    info->name = "probe0r";
    info->author = "test";
    info->plugin_type = F0R_PLUGIN_TYPE_FILTER;
    info->color_model = F0R_COLOR_MODEL_BGRA8888;
    info->frei0r_version = FREI0R_MAJOR_VERSION;
    info->major_version = 0;
    info->minor_version = 9;
    info->num_params = 3;
    info->explanation = "Reports what the host passes: colour order, time, parameters";
}

void f0r_get_param_info(f0r_param_info_t* info, int index)
{
    static const f0r_param_info_t params[] = {
        {"Flag", F0R_PARAM_BOOL, "A boolean: pixel 1 byte 1 is 255 when set"},
        {"Level", F0R_PARAM_DOUBLE, "A level: pixel 1 byte 0 (blue) is level x 255"},
        {"Tint", F0R_PARAM_COLOR, "A colour the host cannot set"},
    };
    if (index >= 0 && index < 3)
        *info = params[index];
}

f0r_instance_t f0r_construct(unsigned int width, unsigned int height)
{
    if (width * height < 2)
        return nullptr;
    return new Probe{width, height, 0.0, 0.25};
}

void f0r_destruct(f0r_instance_t instance)
{
    delete static_cast<Probe*>(instance);
}

void f0r_set_param_value(f0r_instance_t instance, f0r_param_t param, int index)
{
    auto* p = static_cast<Probe*>(instance);
    if (index == 0)
        p->flag = *static_cast<double*>(param);
    else if (index == 1)
        p->level = *static_cast<double*>(param);
}

void f0r_get_param_value(f0r_instance_t instance, f0r_param_t param, int index)
{
    auto* p = static_cast<Probe*>(instance);
    if (index == 0)
        *static_cast<double*>(param) = p->flag;
    else if (index == 1)
        *static_cast<double*>(param) = p->level;
}

// Built once more without its update function, as a plug-in the host must not register.
#ifndef PROBE0R_WITHOUT_UPDATE
void f0r_update(f0r_instance_t instance, double time, const uint32_t* in, uint32_t* out)
{
    auto* p = static_cast<Probe*>(instance);
    memcpy(out, in, size_t(p->width) * p->height * 4);
    auto* px = reinterpret_cast<unsigned char*>(out);
    px[0] = 0xB0; // blue
    px[1] = 0;
    px[2] = 0;
    px[3] = 255;
    px[4] = clamp_byte(p->level * 255);
    px[5] = p->flag >= 0.5 ? 255 : 0;
    px[6] = clamp_byte(time * 100);
    px[7] = 255;
}
#endif

} // extern "C"
