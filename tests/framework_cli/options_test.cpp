// plyth's own options, usage and version texts, serialisation and exit codes.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "kx_build_config.h"
#include "plyth_run_support.h"

namespace {

const std::vector<std::string> quick_null = {"-consumer", "null", "real_time=0", "-silent"};

std::vector<std::string> with_quick_null(std::vector<std::string> args)
{
    args.insert(args.end(), quick_null.begin(), quick_null.end());
    return args;
}

TEST(PlythOptions, ExitCodesAndMessages)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exit_code;
        const char* out_has; // null: no check
        const char* err_has;
        const char* err_lacks;
    };
    const Case cases[] = {
        {"no arguments prints the usage", {}, 0, "Usage: plyth [options]", nullptr, nullptr},
        {"-h", {"-h"}, 0, "Usage: plyth", nullptr, nullptr},
        {"-help", {"pattern:", "-help"}, 0, "Usage: plyth", nullptr, nullptr},
        {"--help", {"--help"}, 0, "Usage: plyth", nullptr, nullptr},
        {"-version", {"-version"}, 0, "plyth " KX_VERSION_TEXT, nullptr, nullptr},
        {"--version", {"--version"}, 0, "plyth " KX_VERSION_TEXT, nullptr, nullptr},
        {"-hide-video reaches the pipeline",
         with_quick_null({"pattern:", "length=2", "-hide-video", "colour:red", "length=2"}), 0, "", nullptr,
         nullptr},
        {"other -h words are not help", {"-hx", "pattern:"}, 1, "", "unknown option -hx", "not supported"},
        {"an option the grammar does not know", with_quick_null({"pattern:", "-nosuchopt"}), 1, "",
         "unknown option -nosuchopt", "not supported"},
        {"SDL1 consumer is refused", {"pattern:", "-consumer", "sdl"}, 0, "",
         "incompatible with\nSDL1 consumers. Aborting.", nullptr},
        {"any argument equal to sdl_audio", {"pattern:", "sdl_audio"}, 0, "", "SDL1 consumers", nullptr},
        {"unknown producer", with_quick_null({"nosuch:"}), 1, "", "failed to load producer", nullptr},
        {"an edit operation without the cuts it needs", with_quick_null({"pattern:", "-mix", "5"}), 1, "",
         "-mix needs 2 cuts", "not supported"},
        {"a pipeline of length 0", with_quick_null({"pattern:", "length=0"}), 1, "", "no length", nullptr},
        {"-loglevel x is consumed and leaves the level",
         with_quick_null({"-loglevel", "x", "-profile", "nosuch", "pattern:", "length=2"}), 0, "",
         "unknown profile", nullptr},
        {"-loglevel quiet silences the framework",
         with_quick_null({"-loglevel", "quiet", "-profile", "nosuch", "pattern:", "length=2"}), 0, "", nullptr,
         "unknown profile"},
        {"an unwritable target is a fatal consumer error",
         {"pattern:", "length=2", "-consumer", "rawvideo:/nonexistent/dir/o.raw", "real_time=0", "-silent"}, 1, "",
         "cannot open", nullptr},
        {"-jack without a JACK filter is skipped", with_quick_null({"pattern:", "length=2", "-jack"}), 0, "",
         "JACK transport is not available", nullptr},
        {"output lost on a full disk is an error",
         {"pattern:", "length=3", "-consumer", "rawvideo:/dev/full", "real_time=0", "-silent"}, 1, "",
         "finishing the output failed", nullptr},
        {"xml lost on a full disk is an error", {"pattern:", "-consumer", "xml:/dev/full"}, 1, "",
         "writing \"/dev/full\" failed", nullptr},
        {"a frame size beyond memory is a fatal error, not a crash",
         {"pattern:", "length=2", "-consumer", "null", "width=100000", "height=100000", "real_time=0", "-silent"},
         1, "", "cannot make 100000x100000 frames", nullptr},
        {"an unknown consumer fails the run", {"pattern:", "length=2", "-consumer", "nosuch", "-silent"}, 1, "",
         "Error: the consumer could not be created.", "Current"},
        {"an unknown child of several consumers fails the run",
         {"pattern:", "length=2", "-consumer", "null", "-consumer", "nosuch", "-silent"}, 1, "",
         "failed to load consumer \"nosuch\"", nullptr},
        {"a filter that is not registered", with_quick_null({"pattern:", "-filter", "frei0r.nosuch"}), 1, "",
         "failed to load filter", nullptr},
        {"no path is built from a filter id", with_quick_null({"pattern:", "-filter", "frei0r../../x"}), 1, "",
         "failed to load filter", nullptr},
        {"an unwritable argument file", {"-serialise", "/nonexistent/x.plyth", "pattern:"}, 1, "", "cannot write",
         nullptr},
    };
    for (const Case& c : cases) {
        RunResult r = run_plyth(c.args);
        EXPECT_FALSE(r.timed_out) << c.name;
        EXPECT_EQ(r.exit_code, c.exit_code) << c.name << "\n" << r.err;
        if (c.out_has && *c.out_has) {
            EXPECT_NE(r.out.find(c.out_has), std::string::npos) << c.name << "\n" << r.out;
        } else if (c.out_has) {
            EXPECT_EQ(r.out.find("Usage:"), std::string::npos) << c.name;
        }
        if (c.err_has) {
            EXPECT_NE(r.err.find(c.err_has), std::string::npos) << c.name << "\n" << r.err;
        }
        if (c.err_lacks) {
            EXPECT_EQ(r.err.find(c.err_lacks), std::string::npos) << c.name << "\n" << r.err;
        }
    }
}

// A consumer that cannot be made is reported once, however often the program builds its
// consumers (once before the producer and once more for the profile the producer gives).
TEST(PlythOptions, ConsumerFailuresAreReportedOnce)
{
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"pattern:", "length=2", "-consumer", "nosuch", "-silent"}, "no consumer \"nosuch\""},
        {{"pattern:", "length=2", "-consumer", "nosuch", "-silent"}, "Error: the consumer could not be created."},
        {{"pattern:", "length=2", "-consumer", "null", "-consumer", "nosuch", "-silent"},
         "failed to load consumer \"nosuch\""},
    };
    for (const Case& c : cases) {
        RunResult r = run_plyth(c.args);
        EXPECT_EQ(count_of(r.err, c.message), 1) << c.message << "\n" << r.err;
    }
}

TEST(PlythOptions, UsageTextLayout)
{
    RunResult r = run_plyth({"-h"});
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    // Header, "Options:", 49 entries, the -loglevel continuation, the documentation line.
    ASSERT_EQ(lines.size(), 53u);
    EXPECT_EQ(lines[0], "Usage: plyth [options] [producer [name=value]* ]+");
    EXPECT_EQ(lines[1], "Options:");
    EXPECT_EQ(lines[2], "  -attach filter[:arg] [name=value]*       Attach a filter to the output");
    // The longest synopsis still gets a blank before its description.
    EXPECT_EQ(lines[4], "  -attach-track filter[:arg] [name=value]* Attach a filter to a track");
    EXPECT_EQ(lines[18], "  -loglevel \"quiet\" | \"panic\" | \"fatal\" |  Set the logging level (least to most)");
    EXPECT_EQ(lines[19], "            \"error\" | \"warning\" | \"info\" | \"verbose\" | \"debug\" | \"timings\"");
    EXPECT_EQ(lines[51], "  -video-track | -hide-audio               Add a video-only track");
    EXPECT_EQ(lines[52].rfind("Documentation: https://", 0), 0u);
}

TEST(PlythOptions, VersionText)
{
    RunResult r = run_plyth({"-version"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "plyth " KX_VERSION_TEXT "\n"
                     "qpf 0.1.0\n"
                     "Copyright (C) the kxsuite authors\n"
                     "https://kxsuite.example.org/docs/plyth/\n"
                     "This is free software, distributed under the GNU Lesser General Public License 2.1;\n"
                     "see the source for copying conditions. There is NO warranty.\n");
}

TEST(PlythOptions, SerialiseTargets)
{
    TempDir t;
    // A name without ".plyth": nothing is written, the run goes ahead, and the name is not
    // taken for a producer.
    RunResult r = run_plyth(with_quick_null({"-serialise", t.file("out.txt"), "pattern:", "length=2"}));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(file_exists(t.file("out.txt")));

    // An option after -serialise: the list goes to standard output, -consumer included.
    r = run_plyth({"-serialise", "-consumer", "null", "pattern:", "length=2"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "-consumer\nnull\npattern:\nlength=2\n");

    // ".plyth" anywhere in the name; -jack is not part of the list.
    r = run_plyth({"colour:red", "-jack", "-serialise", t.file("x.plyth.txt"), "length=3"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(t.file("x.plyth.txt")), "colour:red\nlength=3\n");
    EXPECT_NE(r.err.find("Project saved as " + t.file("x.plyth.txt") + "."), std::string::npos);
}

TEST(PlythOptions, StopSignalEndsTheRunWithExitCode1)
{
    for (int sig : {2, 15}) {
        RunOptions o;
        o.stdin_null = false; // a pipe: progress lines show when the run is under way
        o.signal_when_err_has = "Current Frame:";
        o.signal_number = sig;
        o.timeout_seconds = 20;
        RunResult r = run_plyth({"pattern:", "length=100000", "-consumer", "null"}, o);
        EXPECT_FALSE(r.timed_out) << "signal " << sig;
        EXPECT_EQ(r.exit_code, 1) << "signal " << sig << "\n" << r.err;
    }
}

TEST(PlythOptions, GetcKeysAndEndOfInputQuit)
{
    struct Case {
        const char* name;
        std::string input;
    };
    const Case cases[] = {{"9 then q", "9q"}, {"end of input", ""}};
    for (const Case& c : cases) {
        RunOptions o;
        o.stdin_text = c.input;
        o.stdin_null = false;
        o.timeout_seconds = 20;
        // Forty seconds of pipeline at real time: only the keys can end it this soon.
        RunResult r = run_plyth({"pattern:", "length=1000", "-consumer", "null", "-getc", "-silent"}, o);
        EXPECT_FALSE(r.timed_out) << c.name;
        EXPECT_EQ(r.exit_code, 0) << c.name << "\n" << r.err;
    }
}

TEST(PlythOptions, ProgressLines)
{
    // The transport loop samples the position while the pipeline runs, so on a busy machine
    // the last line it prints may be for an earlier frame; its form and its percentage of
    // the 25-frame length are fixed, it is printed once, and one line feed ends the run's
    // output. The consumer plays in real time (one second) so that the run is still going
    // when the loop starts: a run that ended before it prints nothing.
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        const char* last_line;  // a pattern; empty: nothing at all
    };
    const Case cases[] = {
        {"a pipe forces progress mode 1", {}, "(Current Frame: +([1-9][0-9]*), percentage: +([0-9]+))\r\n$"},
        {"-progress2 ends lines with a line feed", {"-progress2"},
         "(Current Frame: +([1-9][0-9]*), percentage: +([0-9]+))\n\n$"},
        {"-silent prints nothing", {"-silent"}, ""},
    };
    for (const Case& c : cases) {
        RunOptions o;
        o.stdin_null = false; // a pipe, closed at once
        std::vector<std::string> args = {"-profile", "tiny", "pattern:", "length=25", "-consumer", "null"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        RunResult r = run_plyth(args, o);
        EXPECT_EQ(r.exit_code, 0) << c.name;
        EXPECT_EQ(r.err.find("+-----+"), std::string::npos) << c.name << ": no key menu without a console";
        if (!*c.last_line) {
            EXPECT_EQ(r.err, "") << c.name;
            continue;
        }
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.err, m, std::regex(c.last_line))) << c.name << "\n[" << r.err << "]";
        EXPECT_LT(std::stoi(m[2]), 25) << c.name;
        EXPECT_EQ(std::stoi(m[3]), std::stoi(m[2]) * 100 / 25) << c.name;
        EXPECT_EQ(r.err.find(m[1].str()), size_t(m.position(0))) << c.name << ": the last line is printed once\n["
                                                                 << r.err << "]";
        const std::string width_check = "Current Frame: " + std::string(10 - m[2].length(), ' ') + m[2].str();
        EXPECT_EQ(r.err.compare(m.position(0), width_check.size(), width_check), 0) << c.name << ": ten-wide fields";
    }
}

} // namespace
