// "qtcrop": the tool makes it once to check the crop step is there; frames pass unchanged.
#include "qpf_internal.h"

namespace {
int qtcrop_process(qpf_filter_s*, int, Frame&)
{
    return 0;
}
const FilterClass qtcrop_class = {qtcrop_process, nullptr};
} // namespace

qpf_filter_s* qtcrop_filter_new(qpf_profile profile, const char*)
{
    qpf_filter_s* f = filter_new(&qtcrop_class, profile);
    if (f)
        qpf_properties_set(f, "qpf_service", "qtcrop");
    return f;
}
