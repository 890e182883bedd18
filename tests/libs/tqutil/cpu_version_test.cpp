/*
 * Checks that forced CPU flags and a forced CPU count override detection until -1 restores it, and
 * that the version number and build texts match the headers and the build configuration. The
 * forcing calls take no handle, so each test that uses them resets the values before it ends.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>

#include "kx_build_config.h"
#include "tqutil/cpu.h"
#include "tqutil/version.h"

TEST(Cpu, ForcedValuesWinUntilReset)
{
    int detected = tq_get_cpu_flags();
    // Zero is a forced value of its own, meaning no flags at all; only -1 goes back to detection.
    tq_force_cpu_flags(0);
    EXPECT_EQ(tq_get_cpu_flags(), 0);
    tq_force_cpu_flags(-1);
    EXPECT_EQ(tq_get_cpu_flags(), detected);

    int count = tq_cpu_count();
    EXPECT_GE(count, 1);
    EXPECT_LE(count, (int)sysconf(_SC_NPROCESSORS_CONF));
    tq_cpu_force_count(3);
    EXPECT_EQ(tq_cpu_count(), 3);
    tq_cpu_force_count(-1);
    EXPECT_EQ(tq_cpu_count(), count);
}

#if defined(__x86_64__)
TEST(Cpu, EveryX86_64MachineHasSse2)
{
    EXPECT_TRUE(tq_get_cpu_flags() & TQ_CPU_FLAG_SSE2);
}
#endif

TEST(Version, PackedFormAndBuildTexts)
{
    unsigned v = tqutil_version();
    // Major starts at bit 16, minor at bit 8 and micro at bit 0, so 4, 5, 6 packs to 0x040506.
    EXPECT_EQ(v, (unsigned)(TQUTIL_VERSION_MAJOR << 16 | TQUTIL_VERSION_MINOR << 8 | TQUTIL_VERSION_MICRO));
    EXPECT_EQ(TQ_VERSION_MAJOR_OF(TQ_VERSION_INT(4, 5, 6)), 4u);
    EXPECT_EQ(TQ_VERSION_MINOR_OF(TQ_VERSION_INT(4, 5, 6)), 5u);
    EXPECT_EQ(TQ_VERSION_MICRO_OF(TQ_VERSION_INT(4, 5, 6)), 6u);
    // The library reports the configure line of the build it came from.
    EXPECT_STREQ(tqutil_configuration(), KX_CONFIGURATION_TEXT);
    EXPECT_EQ(std::strncmp(tqutil_configuration(), "--", 2), 0);
    EXPECT_NE(std::strstr(tqutil_license(), "LGPL"), nullptr);
}
