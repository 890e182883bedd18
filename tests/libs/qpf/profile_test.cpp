// Profiles: the built-in table, unknown names, the environment, copies, the list.
#include <gtest/gtest.h>

#include <cstdlib>

#include "qpf/qpf.h"

namespace {

TEST(QpfProfile, NamesEnvironmentAndFallback)
{
    // A value inherited from the shell would change the rows that expect the default.
    unsetenv("QPF_PROFILE");
    struct Case {
        const char* name;
        const char* env;
        int width, height, rate;
    };
    // A name wins over the environment, which counts only when the name is null. An unknown name
    // from either source falls back to 320 x 240 at 25 instead of failing.
    const Case cases[] = {
        {"tiny", nullptr, 8, 6, 25},      {"hd720_25", nullptr, 1280, 720, 25}, {"vga_30", nullptr, 640, 480, 30},
        {nullptr, nullptr, 320, 240, 25}, {nullptr, "small", 16, 12, 25},       {"tiny", "small", 8, 6, 25},
        {"nosuch", nullptr, 320, 240, 25}, {nullptr, "nosuch", 320, 240, 25},
    };
    for (const Case& c : cases) {
        if (c.env)
            setenv("QPF_PROFILE", c.env, 1);
        else
            unsetenv("QPF_PROFILE");
        qpf_profile p = qpf_profile_init(c.name);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->width, c.width) << (c.name ? c.name : "(null)");
        EXPECT_EQ(p->height, c.height);
        EXPECT_EQ(p->frame_rate_num, c.rate);
        // Asking for a profile by name does not mark it explicit.
        EXPECT_EQ(p->is_explicit, 0);
        qpf_profile_close(p);
    }
    // The last row leaves an unknown name set, and the environment is shared with every later test
    // in the process.
    unsetenv("QPF_PROFILE");
}

TEST(QpfProfile, CopiesAreIndependentAndTheListHasEveryProfile)
{
    qpf_profile p = qpf_profile_init("tiny");
    qpf_profile q = qpf_profile_clone(p);
    q->width = 2;
    EXPECT_EQ(p->width, 8);
    EXPECT_DOUBLE_EQ(qpf_profile_fps(q), 25.0);
    EXPECT_EQ(qpf_profile_clone(nullptr), nullptr);
    qpf_profile_close(q);
    qpf_profile_close(p);
    qpf_profile_close(nullptr);

    // The caller closes the list; the entry fetched from it below is not closed separately.
    qpf_properties list = qpf_profile_list();
    EXPECT_EQ(qpf_properties_count(list), 6);
    qpf_properties tiny = qpf_properties_get_properties(list, "tiny");
    EXPECT_EQ(qpf_properties_get_int(tiny, "width"), 8);
    EXPECT_EQ(qpf_properties_get_int(tiny, "height"), 6);
    qpf_properties_close(list);
}

} // namespace
