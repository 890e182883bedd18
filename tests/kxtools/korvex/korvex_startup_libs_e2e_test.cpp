// What the built programs load before main: libraries that only some jobs need are opened
// by the code that needs them, so that every other run is spared their loading.
#include <gtest/gtest.h>

#include <string>

#include "korvex_e2e_support.h"

namespace {

const char *const programs[] = {"korvex", "sondrix", "plovik", "plyth"};

// Opened when the first Theora coder opens; the decoding library brings cairo, and with it
// the X and font libraries.
const char *const opened_on_demand[] = {"libtheoradec.so", "libtheoraenc.so", "libcairo.so"};

TEST(StartupLibraries, ProgramsLoadOnDemandLibrariesOnlyWhenAsked)
{
    if (!have_tool("ldd"))
        GTEST_SKIP() << "ldd is not installed";
    for (const char *program : programs) {
        const std::string path = std::string(KX_BINARY_DIR) + "/bin/" + program;
        CommandResult r = run_shell("ldd '" + path + "' 2>&1");
        ASSERT_EQ(r.status, 0) << program << ": " << r.all;
        ASSERT_NE(r.all.find("libc.so"), std::string::npos) << program << ": " << r.all;
        for (const char *lib : opened_on_demand)
            EXPECT_EQ(r.all.find(lib), std::string::npos) << program << " loads " << lib << " at start:\n" << r.all;
    }
}

} // namespace
