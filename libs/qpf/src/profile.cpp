// Profiles: a built-in table, cloning, and taking a producer's native video settings.
#include <cstdlib>
#include <cstring>
#include <new>

#include "qpf_internal.h"

namespace {

// Keeps the built-in video profiles and hands out heap copies that the caller owns.
// qpf_profile_init picks a table row by name and copies it, and clone, fps and close then work on
// such a copy. qpf_profile_from_producer overwrites its picture settings with the ones a producer
// reports. qpf_profile_list goes the other way and turns each table row into a nested properties
// object. The table itself is constant, so changing a copy leaves later lookups alone.
struct ProfileRow {
    const char* name;
    // The table fills this by position, so each row must follow the order in which qpf_profile_s
    // declares its members.
    qpf_profile_s fields;
};

// Must name a row of the table: qpf_profile_init uses the result of this lookup without checking
// it for null.
constexpr const char* default_profile_name = "qvga_25";

// clang-format off
const ProfileRow profile_table[] = {
    {"tiny",      {"Tiny 8x6 25 fps",        25, 1,    8,    6, 1, 1, 1,  4, 3, 601, 0}},
    {"small",     {"Small 16x12 25 fps",     25, 1,   16,   12, 1, 1, 1,  4, 3, 601, 0}},
    {"qvga_25",   {"QVGA 320x240 25 fps",    25, 1,  320,  240, 1, 1, 1,  4, 3, 601, 0}},
    {"vga_30",    {"VGA 640x480 30 fps",     30, 1,  640,  480, 1, 1, 1,  4, 3, 601, 0}},
    {"hd720_25",  {"HD 1280x720 25 fps",     25, 1, 1280,  720, 1, 1, 1, 16, 9, 709, 0}},
    {"hd1080_25", {"HD 1920x1080 25 fps",    25, 1, 1920, 1080, 1, 1, 1, 16, 9, 709, 0}},
};
// clang-format on

const ProfileRow* find_profile(const char* name)
{
    for (const auto& row : profile_table)
        if (strcmp(row.name, name) == 0)
            return &row;
    return nullptr;
}

// Returns a new object whose reference belongs to the caller. Numbers are stored as decimal texts,
// so width 320 can be read back as "320" or as an int.
qpf_properties profile_fields(const qpf_profile_s& p)
{
    qpf_properties f = qpf_properties_new();
    qpf_properties_set(f, "description", p.description);
    qpf_properties_set_int(f, "frame_rate_num", p.frame_rate_num);
    qpf_properties_set_int(f, "frame_rate_den", p.frame_rate_den);
    qpf_properties_set_int(f, "width", p.width);
    qpf_properties_set_int(f, "height", p.height);
    qpf_properties_set_int(f, "progressive", p.progressive);
    qpf_properties_set_int(f, "sample_aspect_num", p.sample_aspect_num);
    qpf_properties_set_int(f, "sample_aspect_den", p.sample_aspect_den);
    qpf_properties_set_int(f, "display_aspect_num", p.display_aspect_num);
    qpf_properties_set_int(f, "display_aspect_den", p.display_aspect_den);
    qpf_properties_set_int(f, "colorspace", p.colorspace);
    return f;
}

// A positive value of the producer's property, or the current one.
int positive_or(qpf_properties p, const char* name, int current)
{
    // A missing property reads as 0, so absent, zero and negative values all keep the current
    // setting.
    int v = qpf_properties_get_int(p, name);
    return v > 0 ? v : current;
}

} // namespace

extern "C" {

qpf_profile qpf_profile_init(const char* name)
{
    // A null or empty name defers to the environment. If that is unset or empty too, the default
    // is taken without a warning, which is kept for names that were given but not found.
    if (!name || !*name)
        name = getenv("QPF_PROFILE");
    const ProfileRow* row = name && *name ? find_profile(name) : nullptr;
    if (!row) {
        if (name && *name)
            qpf_log("profile", QPF_LOG_WARNING, "unknown profile \"%s\", using \"%s\"\n", name,
                    default_profile_name);
        row = find_profile(default_profile_name);
    }
    auto* p = new (std::nothrow) qpf_profile_s(row->fields);
    return p;
}

qpf_profile qpf_profile_clone(qpf_profile profile)
{
    return profile ? new (std::nothrow) qpf_profile_s(*profile) : nullptr;
}

void qpf_profile_close(qpf_profile profile)
{
    delete profile;
}

double qpf_profile_fps(qpf_profile profile)
{
    // Also keeps a zero denominator out of the division below.
    if (!profile || profile->frame_rate_num <= 0 || profile->frame_rate_den <= 0)
        return 25.0;
    // The cast comes before the division, so 30000/1001 gives about 29.97 and not 29.
    return double(profile->frame_rate_num) / profile->frame_rate_den;
}

void qpf_profile_from_producer(qpf_profile profile, qpf_producer producer)
{
    qpf_properties p = qpf_producer_properties(producer);
    // Starting from qvga_25, a producer with width 640, height 480 and no colorspace gives 640x480
    // and leaves colorspace at 601.
    if (!profile || !p)
        return;
    profile->width = positive_or(p, "width", profile->width);
    profile->height = positive_or(p, "height", profile->height);
    profile->frame_rate_num = positive_or(p, "frame_rate_num", profile->frame_rate_num);
    profile->frame_rate_den = positive_or(p, "frame_rate_den", profile->frame_rate_den);
    profile->sample_aspect_num = positive_or(p, "sample_aspect_num", profile->sample_aspect_num);
    profile->sample_aspect_den = positive_or(p, "sample_aspect_den", profile->sample_aspect_den);
    profile->colorspace = positive_or(p, "colorspace", profile->colorspace);
}

qpf_properties qpf_profile_list(void)
{
    qpf_properties list = qpf_properties_new();
    for (const auto& row : profile_table)
        qpf_properties_set_properties(list, row.name, profile_fields(row.fields));
    return list;
}

} // extern "C"
