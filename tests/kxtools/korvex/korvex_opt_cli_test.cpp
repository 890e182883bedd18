// The built korvex program: help texts on standard output, and the messages and exit
// status of bad command lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace {

struct ProgramRun {
    std::string out; // standard output only
    std::string all; // standard output and error
    int status;
};

ProgramRun run_korvex(const std::string &args)
{
    // Standard input comes from /dev/null, so the program can neither wait for nor consume the
    // input of whoever runs the tests.
    const std::string bin = std::string(KX_BINARY_DIR) + "/bin/korvex -hide_banner " + args + " </dev/null";
    ProgramRun r;
    // Two separate runs fill the two texts: the first drops standard error and gives out, the
    // second merges it into the pipe and gives all. The status kept is that of the second run, so
    // a command must behave the same both times.
    for (int both = 0; both < 2; both++) {
        FILE *p = popen((bin + (both ? " 2>&1" : " 2>/dev/null")).c_str(), "r");
        std::string text;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
            text.append(buf, n);
        int st = pclose(p);
        // pclose returns a wait status, which has to be decoded to get the exit code; -1 stands
        // for a shell that did not end by exiting.
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        (both ? r.all : r.out) = text;
    }
    return r;
}

} // namespace

TEST(KorvexCommandLine, PrintsTheHelpTextsOnStandardOutput)
{
    ProgramRun basic = run_korvex("-h");
    ProgramRun lng = run_korvex("-h long");
    ProgramRun full = run_korvex("-h full");
    for (const ProgramRun *r : {&basic, &lng, &full}) {
        EXPECT_EQ(r->status, 0);
        EXPECT_NE(r->out.find("Getting help:\n    -h      -- print basic options\n"), std::string::npos);
        EXPECT_NE(r->out.find("Per-stream options:\n-c[:<stream_spec>] <codec>  select encoder/decoder"),
                  std::string::npos);
    }
    // The three levels nest: basic lacks the advanced sections, long adds them, and the library
    // classes' options need full.
    EXPECT_EQ(basic.out.find("Advanced Video options:"), std::string::npos);
    EXPECT_NE(lng.out.find("Advanced Video options:\n-vframes <number>"), std::string::npos);
    EXPECT_EQ(lng.out.find("TQCodecContext TQOptions:"), std::string::npos);
    EXPECT_NE(full.out.find("TQCodecContext TQOptions:"), std::string::npos);
    EXPECT_GT(full.out.size(), lng.out.size());
}

TEST(KorvexCommandLine, BadCommandLinesFailWithTheirMessages)
{
    struct Case {
        const char *args;
        const char *message;
    } cases[] = {
        {"-nosuchoption x.nut", "Unrecognized option 'nosuchoption'.\n"},
        {"-i", "Missing argument for option 'i'.\n"},
        {"-c:v", "Missing argument for option 'c:v'.\n"},
        {"-map 0 out.nut", "Invalid input file index: 0.\n"},
        {"-stats_period 0 out.nut", "stats_period 0 must be positive.\n"},
    };
    for (const Case &c : cases) {
        ProgramRun r = run_korvex(c.args);
        // A nonzero status is enough here, since the table fixes the message and not the code; the
        // arguments are printed to name the failing row.
        EXPECT_NE(r.status, 0) << c.args;
        EXPECT_NE(r.all.find(c.message), std::string::npos) << c.args << "\n" << r.all;
    }
}
