/*
 * Captures what the banner, version, build-configuration and license printers write and compares
 * it with text assembled from the build macros, so the expectations follow the build. Tests that
 * need a known library table create a FixtureRows first, which swaps in three rows and takes them
 * out again when it leaves scope. The table, the mismatch warning state, hide_banner, the log
 * level and the log callback are shared by the whole process, so a change left behind would reach
 * later tests.
 */
#include <gtest/gtest.h>

#include "tqcodec/tqcodec.h"

#include "kx_build_config.h"
#include "opt_common_fixture.h"
#include "tqutil/version.h"

namespace {

const char *matching_configuration(void) { return KX_CONFIGURATION_TEXT; }
const char *other_configuration(void) { return "--other --line"; }
unsigned version_456(void) { return TQ_VERSION_INT(4, 5, 6); }
unsigned version_10_20_300(void) { return TQ_VERSION_INT(10, 20, 255); }

// Only tqalpha reports this build's configuration, so the other two rows trigger the mismatch
// lines. Its version still differs (1.2.3 against 4.5.6), which shows that a version difference
// alone adds no warning. The row of nulls ends the table.
const LibraryVersionRow fixture_rows[] = {
    {"tqalpha", 1, 2, 3, version_456, matching_configuration},
    {"tqbeta", 10, 20, 30, version_10_20_300, other_configuration},
    {"tqgamma", 0, 0, 1, version_456, other_configuration},
    {nullptr, 0, 0, 0, nullptr, nullptr},
};

struct FixtureRows {
    FixtureRows()
    {
        previous = set_library_version_rows(fixture_rows);
        // The warning is given once per process, so without this reset the result would depend on
        // which test ran earlier.
        reset_library_mismatch_warning();
        hide_banner = 0;
    }
    ~FixtureRows()
    {
        set_library_version_rows(previous);
        hide_banner = 0;
        tq_log_set_callback(tq_log_default_callback);
    }
    const LibraryVersionRow *previous;
};

// The banner indents this line by two spaces and the version output does not, hence the parameter.
std::string program_line(const char *indent)
{
    return std::string(indent) + "kxtest version " KX_VERSION_TEXT " Copyright (c) 2001-" + std::to_string(KX_BUILD_YEAR) + " the KX tools developers\n";
}

const std::string build_lines = "  built with " KX_COMPILER_TEXT "\n"
                                "  configuration: " KX_CONFIGURATION_TEXT "\n";

// Objects in one source file are initialised in order of definition, so build_lines has to stay
// above this one. The second and third version numbers are right-aligned in three columns: 6 gets
// two leading spaces, while 255 fills the field.
const std::string banner_text = program_line("  ") + build_lines +
                                "  WARNING: library configuration mismatch\n"
                                "  tqbeta      configuration: --other --line\n"
                                "  tqgamma     configuration: --other --line\n"
                                "  libtqalpha      1.  2.  3 /  4.  5.  6\n"
                                "  libtqbeta      10. 20. 30 / 10. 20.255\n"
                                "  libtqgamma      0.  0.  1 /  4.  5.  6\n";

// Used alone, this empty row makes a table that defines no options. The tests still expect
// -version and -hide_banner to be recognised with it.
const OptionDefinition table_end = {};

} // namespace

TEST(Banner, PrintsVersionBuildAndLibraryLinesWithOneMismatchWarning)
{
    FixtureRows rows;
    static constexpr auto table = make_option_table<1>({table_end});
    char prog[] = "kxtest", in[] = "in.wav";
    char *argv[] = {prog, in, nullptr};
    // This must be the first call after FixtureRows resets the warning, because only the first
    // output contains the WARNING line.
    EXPECT_EQ(capture_log([&] { print_banner(2, argv, table.data()); }), banner_text);
    // The warning is once per process; the differing configurations are shown each time.
    std::string again = capture_log([&] { print_banner(2, argv, table.data()); });
    EXPECT_EQ(again.find("WARNING"), std::string::npos);
    EXPECT_NE(again.find("  tqgamma     configuration: --other --line\n"), std::string::npos);
}

TEST(Banner, SuppressedByVersionAnywhereOrHideBanner)
{
    FixtureRows rows;
    static constexpr auto table = make_option_table<1>({table_end});
    struct Case {
        std::vector<std::string> words;
        bool shown;
    } cases[] = {
        {{"kxtest"}, true},
        {{"kxtest", "-i", "x", "-version"}, false},
        {{"kxtest", "-version", "-i", "x"}, false},
        {{"kxtest", "-hide_banner"}, false},
        {{"kxtest", "-nohide_banner"}, true},
        {{"kxtest", "-hide_banner", "-nohide_banner"}, false}, // the prescan reads the first one
    };
    for (auto &c : cases) {
        // The pointers refer to the buffers of the strings in c.words, so those strings must stay
        // unchanged until both calls are done. The closing null is not part of the count passed
        // on.
        std::vector<char *> argv;
        for (auto &w : c.words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        // The prescan stores its result in this global, so a case would otherwise start with the
        // value left by the one before.
        hide_banner = 0;
        std::string out = capture_log([&] {
            // The prescan has to run before the banner, as it is the step that reads -hide_banner
            // from the arguments.
            prescan_log_options((int)c.words.size(), argv.data(), table.data());
            print_banner((int)c.words.size(), argv.data(), table.data());
        });
        EXPECT_EQ(!out.empty(), c.shown) << c.words.back();
    }
}

TEST(Version, GoesToStandardOutputEvenWhenQuiet)
{
    FixtureRows rows;
    int level = tq_log_get_level();
    tq_log_set_level(LOG_LEVEL_QUIET);
    int ret = -1;
    std::string out = capture_stdout([&] { ret = print_version(nullptr, "version", nullptr); });
    // The level is put back before the checks, so that a failing check cannot leave the process
    // quiet.
    tq_log_set_level(level);
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(out, program_line("") + build_lines +
                       "libtqalpha      1.  2.  3 /  4.  5.  6\n"
                       "libtqbeta      10. 20. 30 / 10. 20.255\n"
                       "libtqgamma      0.  0.  1 /  4.  5.  6\n");
}

// No FixtureRows here: the rows under test are the ones installed by default.
TEST(Version, DefaultRowsListTheLinkedLibrariesInOrder)
{
    std::string out = capture_log([] { print_library_versions(SHOW_VERSION_LINES); });
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(out.rfind("libtqutil ", 0), 0u) << out;
    const char *order[] = {"libtqutil ", "libtqcodec ", "libtqformat ", "libtqdevice ",
                           "libtqfilter ", "libtqscale ", "libtqresample "};
    size_t last = 0;
    for (const char *name : order) {
        // The search starts at the beginning for each name, so a library printed too early yields
        // a smaller offset than last and fails the order check. The trailing space makes the whole
        // name match.
        size_t at = out.find(name);
        // Every library publishes its version now; a missing line is a missing library.
        ASSERT_NE(at, std::string::npos) << name << " is missing:\n" << out;
        EXPECT_GE(at, last) << name;
        last = at;
    }
}

TEST(BuildConfiguration, OnePiecePerLineKeepingPkgConfigValues)
{
    std::string out = capture_stdout([] {
        tq_log_set_callback(log_to_stdout_callback);
        // A new line starts at " --", except that --static stays with the pkg-config value before
        // it. Of the two spaces after --enable-x one is used up as the separator, and the other
        // remains at the end of the line.
        print_configuration_lines("--prefix=/opt/kx --pkg-config=pkg-config --static --enable-x  --disable-y");
        tq_log_set_callback(tq_log_default_callback);
    });
    EXPECT_EQ(out, "\n  configuration:\n"
                   "    --prefix=/opt/kx\n"
                   "    --pkg-config=pkg-config --static\n"
                   "    --enable-x \n"
                   "    --disable-y\n");
    std::string real = capture_stdout([] { print_build_configuration(nullptr, "buildconf", nullptr); });
    tq_log_set_callback(tq_log_default_callback);
    EXPECT_EQ(real.rfind("\n  configuration:\n    --", 0), 0u) << real;
}

// The notice follows the codec library: linked with a GPL codec library, the program is GPL.
TEST(License, PrintsVersionLineAndTheNoticeOfTheCodecLibrary)
{
    std::string out = capture_stdout([] { EXPECT_EQ(print_license(nullptr, "L", nullptr), 0); });
    EXPECT_EQ(out.rfind(program_line(""), 0), 0u) << out;
    // The match must be at the start: "LGPL" contains "GPL" at index 1, so a plain search would
    // take the lesser license for the full one.
    const bool gpl = std::string(tqcodec_license()).rfind("GPL", 0) == 0;
    EXPECT_NE(out.find(gpl ? "GNU General Public License (GPL version 2 or later)"
                           : "GNU Lesser General Public License (LGPL version 2.1 or later)"),
              std::string::npos)
        << out;
#if defined(TQ_CONFIG_LIBX264) || defined(TQ_CONFIG_LIBX265) || defined(TQ_CONFIG_LIBFAAD)
    EXPECT_TRUE(gpl) << "x264, x265 and faad2 are GPL";
#endif
}
