// The frei0r host: registry from the configured folder, colour models, time, parameters.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "frei0r/frei0r.h"
#include "qpf_test_support.h"

namespace {

class Frei0rHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        repository = test_repository();
        ASSERT_NE(repository, nullptr);
        profile = qpf_profile_init("tiny");
        pattern = qpf_factory_producer(profile, "pattern", nullptr);
        qpf_properties_set_int(qpf_producer_properties(pattern), "length", 50);
    }
    void TearDown() override
    {
        qpf_producer_close(pattern);
        qpf_profile_close(profile);
    }
    // Frame `position` of the pattern through one filter.
    std::vector<unsigned char> filtered(qpf_filter f, int position)
    {
        qpf_producer p = qpf_factory_producer(profile, "pattern", nullptr);
        qpf_properties_set_int(qpf_producer_properties(p), "length", 50);
        qpf_service_attach(qpf_producer_service(p), f);
        std::vector<unsigned char> out(8 * 6 * 4);
        EXPECT_EQ(qpf_producer_render(p, position, out.data()), 0);
        qpf_producer_close(p);
        return out;
    }
    qpf_repository repository = nullptr;
    qpf_profile profile = nullptr;
    qpf_producer pattern = nullptr;
};

TEST_F(Frei0rHost, RegistryHoldsOnlyTheFolderPlugIns)
{
    qpf_properties filters = qpf_repository_filters(repository);
    EXPECT_NE(qpf_properties_get(filters, "frei0r.probe0r"), nullptr); // top of the folder
    const bool subfolder = chromalag_available();
    if (subfolder) {
        EXPECT_NE(qpf_properties_get(filters, "frei0r.chromalag0r"), nullptr); // its frei0r/ subfolder
    }
    EXPECT_EQ(qpf_properties_get(filters, "frei0r.broken"), nullptr);
    EXPECT_EQ(qpf_properties_get(filters, "frei0r.noupdate0r"), nullptr);  // lacks f0r_update
    EXPECT_EQ(qpf_factory_filter(profile, "frei0r.noupdate0r", nullptr), nullptr);
    EXPECT_EQ(qpf_properties_get(filters, "frei0r.bad name"), nullptr);
    // Ids never reach the file system: only registered names of the right form are found.
    const char* refused[] = {"frei0r.", "frei0r.nosuch", "frei0r../probe0r", "frei0r./tmp/probe0r",
                             "frei0r.probe0r.so", "frei0r.probe0r/", KX_BINARY_DIR "/test-plugins/probe0r.so"};
    for (const char* id : refused)
        EXPECT_EQ(qpf_factory_filter(profile, id, nullptr), nullptr) << id;
    qpf_properties meta = qpf_repository_metadata(repository, QPF_SERVICE_FILTER, "frei0r.probe0r");
    ASSERT_NE(meta, nullptr);
    EXPECT_STREQ(qpf_properties_get(meta, "creator"), "test");
    qpf_properties params = qpf_properties_get_properties(meta, "parameters");
    EXPECT_EQ(qpf_properties_count(params), 3);
    EXPECT_STREQ(qpf_properties_get(qpf_properties_get_properties_at(params, 1), "default"), "0.25");
    EXPECT_EQ(qpf_repository_metadata(repository, QPF_SERVICE_FILTER, "nosuch"), nullptr);
    EXPECT_EQ(qpf_repository_metadata(repository, 99, "frei0r.probe0r"), nullptr);
    if (!subfolder)
        GTEST_SKIP() << "chromalag0r not built: the subfolder was not searched";
}

TEST_F(Frei0rHost, BgraPlugInsSeeBlueFirstAndGiveItBack)
{
    // Sizes whose pixel counts are and are not multiples of a vector register, so that both
    // the wide and the leftover part of the red/blue swap are checked in both directions.
    const int sizes[][2] = {{8, 6}, {37, 5}, {3, 3}};
    for (const auto& size : sizes) {
        qpf_profile_s shape = *profile;
        shape.width = size[0];
        shape.height = size[1];
        qpf_filter f = qpf_factory_filter(&shape, "frei0r.probe0r", nullptr);
        ASSERT_NE(f, nullptr);
        qpf_producer p = qpf_factory_producer(&shape, "pattern", nullptr);
        qpf_properties_set_int(qpf_producer_properties(p), "length", 50);
        qpf_service_attach(qpf_producer_service(p), f);
        auto in = pattern_bytes(size[0], size[1], 3);
        std::vector<unsigned char> out(in.size());
        // Twice: the second frame reuses the buffers the first one left behind.
        for (int round = 0; round < 2; round++) {
            ASSERT_EQ(qpf_producer_render(p, 3, out.data()), 0) << size[0] << "x" << size[1];
            // The probe wrote 0xB0 into its byte 0, which is blue in its colour model.
            EXPECT_EQ(out[0], 0);
            EXPECT_EQ(out[2], 0xB0);
            // Every other pixel went through both conversions unchanged.
            EXPECT_EQ(0, memcmp(out.data() + 8, in.data() + 8, in.size() - 8)) << size[0] << "x" << size[1];
        }
        qpf_producer_close(p);
        qpf_filter_close(f);
    }
}

TEST_F(Frei0rHost, TimeAndParameters)
{
    struct Case {
        std::vector<const char*> settings;
        int position;
        unsigned char time_x100, flag, level;
    };
    const Case cases[] = {
        {{}, 0, 0, 0, 64},                         // defaults: Level 0.25
        {{}, 10, 40, 0, 64},                       // 10 frames at 25 fps
        {{"Flag=1", "Level=1"}, 5, 20, 255, 255},  // by name
        {{"0=0.7", "1=0.5"}, 0, 0, 255, 128},      // by index
        {{"Flag=0.4"}, 0, 0, 0, 64},               // a boolean is true from 0.5
        {{"Tint=0.5"}, 0, 0, 0, 64},               // a colour cannot be set: left alone
        {{"Level=0.1", "Level=0.9"}, 0, 0, 0, 230}, // the last setting wins
    };
    for (const Case& c : cases) {
        qpf_filter f = qpf_factory_filter(profile, "frei0r.probe0r", nullptr);
        for (const char* s : c.settings)
            qpf_properties_parse(qpf_filter_properties(f), s);
        auto out = filtered(f, c.position);
        // Pixel 1 as the probe wrote it: byte 0 level, 1 flag, 2 time; bytes 0 and 2 swap back.
        EXPECT_EQ(out[6], c.level) << c.position;
        EXPECT_EQ(out[5], c.flag) << c.position;
        EXPECT_EQ(out[4], c.time_x100) << c.position;
        qpf_filter_close(f);
    }
}

TEST_F(Frei0rHost, InstancesFollowTheFrameSize)
{
    qpf_filter f = qpf_factory_filter(profile, "frei0r.probe0r", nullptr);
    qpf_service_attach(qpf_producer_service(pattern), f);
    std::vector<unsigned char> small(8 * 6 * 4);
    EXPECT_EQ(qpf_producer_render(pattern, 0, small.data()), 0);
    qpf_profile big = qpf_profile_init("small");
    std::string bytes = render_through_consumer(pattern, big, 2);
    ASSERT_EQ(bytes.size(), 2u * 16 * 12 * 4);
    EXPECT_EQ((unsigned char)bytes[2], 0xB0);
    // A frame the plug-in refuses (one pixel) is an error, not a crash.
    qpf_profile_s one = *big;
    one.width = one.height = 1;
    std::vector<unsigned char> px(4);
    qpf_producer p1 = qpf_factory_producer(&one, "pattern", nullptr);
    qpf_service_attach(qpf_producer_service(p1), f);
    EXPECT_LT(qpf_producer_render(p1, 0, px.data()), 0);
    qpf_producer_close(p1);
    qpf_profile_close(big);
    qpf_filter_close(f);
}

TEST_F(Frei0rHost, ChromalagThroughTheHostEqualsTheDirectRun)
{
    if (!chromalag_available())
        GTEST_SKIP() << "chromalag0r not built";
    qpf_filter f = qpf_factory_filter(profile, "frei0r.chromalag0r", nullptr);
    ASSERT_NE(f, nullptr);
    qpf_properties_set(qpf_filter_properties(f), "Delay", "0.3");
    qpf_service_attach(qpf_producer_service(pattern), f);
    std::string hosted = render_through_consumer(pattern, profile, 8);

    void* so = dlopen(KX_BINARY_DIR "/plugins/chromalag0r.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(so, nullptr);
    auto construct = reinterpret_cast<f0r_construct_f>(dlsym(so, "f0r_construct"));
    auto set = reinterpret_cast<f0r_set_param_value_f>(dlsym(so, "f0r_set_param_value"));
    auto update = reinterpret_cast<f0r_update_f>(dlsym(so, "f0r_update"));
    auto destruct = reinterpret_cast<f0r_destruct_f>(dlsym(so, "f0r_destruct"));
    f0r_instance_t inst = construct(8, 6);
    double delay = 0.3;
    std::string direct;
    std::vector<uint32_t> in(48), out(48);
    for (int i = 0; i < 8; i++) {
        set(inst, &delay, 0);
        auto frame = pattern_bytes(8, 6, i);
        memcpy(in.data(), frame.data(), frame.size());
        update(inst, i / 25.0, in.data(), out.data());
        direct.append(reinterpret_cast<char*>(out.data()), out.size() * 4);
    }
    destruct(inst);
    dlclose(so);
    EXPECT_TRUE(hosted == direct);
    qpf_filter_close(f);
}

} // namespace
