// The framework end to end: cmdprobe splits and applies a realistic command line the way
// the transcoder does and prints what it stored.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cmdutils_fixture.h"

namespace {

// Runs the cmdprobe binary through the shell and compares its exit status, stdout and stderr with
// fixed text. run_cmdprobe quotes each argument, collects stdout through a pipe and stderr through
// a file in the caller's TempDir, and returns the three in this struct. Each call starts a new
// process, so global option state cannot carry over between cases. One test compares a complete
// dump, the other looks for a message in the stderr of each bad command line.
struct RunResult {
    int status;
    std::string out;
    std::string err;
};

// Single quotes stop the shell from interpreting anything inside them. A quote in the text closes
// the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quote(const std::string &s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

RunResult run_cmdprobe(const std::vector<std::string> &args, const TempDir &dir)
{
    std::string errfile = dir.path() + "/stderr.txt";
    std::string cmd = quote(std::string(KX_BINARY_DIR) + "/bin/cmdprobe");
    for (const std::string &a : args)
        cmd += " " + quote(a);
    // popen in read mode gives access to stdout alone, so stderr goes to a file.
    cmd += " 2>" + quote(errfile);
    RunResult r;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return {-1, "", ""};
    char buf[4096];
    size_t n;
    // Reads to the end of the output before pclose, so the child neither blocks on a full pipe nor
    // loses its reader while writing.
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    // pclose has waited for the command to end, so the file is complete by now.
    std::ifstream in(errfile);
    std::stringstream ss;
    ss << in.rdbuf();
    r.err = ss.str();
    return r;
}

// Shows converted values next to the raw ones. Durations are in microseconds: "1:30" is 90
// seconds, hence 90000000, and "-ss 2" gives 2000000. "1k" becomes 1000. 9007199254740993 is 2^53
// + 1, which a double cannot represent, so a detour through floating point would change the
// number. The two "flags" options are joined to "+x+y", while "-c:v" keeps both of its entries.
const char *const expected_dump = R"(group global ''
  options: gint=5 gint64=9007199254740993 gdur=1:30 gdouble=2.5 nohide_banner=0 /str=@STR@ filter=a
  codec:
  format:
  scale:
  resample:
  globals: gbool=0 gint=5 gint64=9007199254740993 gfloat=0 gdouble=2.5 gdur=90000000 str=from file filters=filter=a hide_banner=0
group input url 'in.mkv'
  options: c:v=a c:v=b ss=2 re=1
  codec: b:v=1M flags=+x+y
  format: probesize=32
  scale:
  resample:
  applied: ss=2000000 re=1 fs=0 dopt=(none)
  list c (type 2, row c):
    [v] idx=-1 media=0 designator=0/0 value=a
    [v] idx=-1 media=0 designator=0/0 value=b
group loopback decoder '0:0'
  options: dopt=fast
  codec:
  format:
  scale:
  resample:
  applied: ss=0 re=0 fs=0 dopt=fast
group output url '-odd'
  options: codec:a:1=pcm metadata:s:a:0=language=eng frames:v=10 fs=1k
  codec: b:a=128k
  format:
  scale:
  resample:
  applied: ss=0 re=0 fs=1000 dopt=(none)
  list c (type 2, row c):
    [a:1] idx=1 media=1 designator=0/0 value=pcm
  list metadata (type 2, row metadata):
    [s:a:0] value=language=eng
  list frames (type 4, row frames):
    [v] idx=-1 media=0 designator=0/0 value=10
group output url 'out.mkv'
  options:
  codec:
  format:
  scale:
  resample:
  applied: ss=0 re=0 fs=0 dopt=(none)
)";

TEST(CmdProbe, ShowsTheGroupsAndTypedValuesOfARealisticCommandLine)
{
    TempDir dir;
    std::string str_file = dir.write("value.txt", "from file");
    // "--" makes the following "-odd" an output name instead of an option. "-c x" stands after the
    // last output and has no file to belong to, so it is missing from the dump and causes the
    // warning on stderr.
    RunResult r = run_cmdprobe({"-gint", "5", "-gint64", "9007199254740993", "-gdur", "1:30", "-gdouble", "2.5",
                                "-nohide_banner", "-/str", str_file, "-filter", "a", "-b:v", "1M", "-flags", "+x",
                                "-flags", "+y", "-probesize", "32", "-c:v", "a", "-c:v", "b", "-ss", "2", "-re", "-i",
                                "in.mkv", "-dopt", "fast", "-dec", "0:0", "-b:a", "128k", "-codec:a:1", "pcm",
                                "-metadata:s:a:0", "language=eng", "-frames:v", "10", "-fs", "1k", "--", "-odd",
                                "out.mkv", "-c", "x"},
                               dir);
    std::string expected = expected_dump;
    // The path of the temporary file is known only at run time; 5 is the length of the "@STR@"
    // placeholder.
    expected.replace(expected.find("@STR@"), 5, str_file);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "Trailing option(s) found in the command: may be ignored.\n");
}

TEST(CmdProbe, BadCommandLinesFailWithTheExactMessage)
{
    struct Case {
        std::vector<std::string> args;
        const char *message;
    };
    const Case cases[] = {
        {{"-nofoo", "x"}, "Unrecognized option 'nofoo'.\n"},
        {{"-i", "in", "-c:v"}, "Missing argument for option 'c:v'.\n"},
        {{"-gint", "1.5", "out"}, "Expected int64 for gint but found 1.5\n"},
        {{"-re", "out.mkv"}, "Option re (read at native rate) cannot be applied to output url out.mkv -- you are "
                             "trying to apply an input option to an output file or vice versa. Move this option "
                             "before the file it belongs to.\n"},
        {{"-c:a:a", "x", "out.mkv"}, "Stream type specified multiple times\n"},
        {{"-filter", "fail", "out.mkv"}, "Failed to set value 'fail' for option 'filter': "},
    };
    for (const Case &c : cases) {
        TempDir dir;
        RunResult r = run_cmdprobe(c.args, dir);
        EXPECT_EQ(r.status, 1) << c.message;
        // Searches for the message instead of comparing all of stderr, because cmdprobe adds a
        // line of its own with the error text.
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

} // namespace
