// scripts/run_ctest.sh on a small ctest project made at test time: its verdict is ctest's,
// except that under CI a skipped test (by gtest's skip line or by the skip exit code)
// fails the run and is named.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// The status is the script's exit code, or -1 if the shell did not exit normally, which still
// counts as a failure in the tests; err holds only standard error.
struct ScriptRun {
    int status;
    std::string err;
};

// A file that cannot be opened reads as an empty string, so a missing log shows up as empty text,
// not as an error of its own.
std::string read_file(const fs::path &p)
{
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The project is configured once and shared by the tests; each run overwrites err.txt, so its text
// must be read before the next run.
class RunCtest : public ::testing::Test {
protected:
    static fs::path dir;

    static void SetUpTestSuite()
    {
        // The process id keeps test processes running at the same time apart; a directory left by
        // an earlier process with the same id is removed first.
        dir = fs::temp_directory_path() / ("run_ctest_" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        // The temporary stream closes at the end of this statement, so the file is complete before
        // cmake reads it. Backslashes are unescaped twice: four here are two in the file and one
        // in the regular expression, which makes the bracket literal.
        std::ofstream(dir / "CMakeLists.txt")
            << "cmake_minimum_required(VERSION 3.25)\n"
               "project(skips NONE)\n"
               "enable_testing()\n"
               "add_test(NAME plain.Passes COMMAND sh -c \"exit 0\")\n"
               "add_test(NAME gone.ByGtestLine COMMAND sh -c \"echo '[  SKIPPED ] 1 test'\")\n"
               "set_tests_properties(gone.ByGtestLine PROPERTIES SKIP_REGULAR_EXPRESSION \"\\\\[  SKIPPED \\\\]\")\n"
               "add_test(NAME gone.ByExitCode COMMAND sh -c \"exit 77\")\n"
               "set_tests_properties(gone.ByExitCode PROPERTIES SKIP_RETURN_CODE 77)\n"
               "add_test(NAME bad.Fails COMMAND sh -c \"exit 3\")\n";
        const std::string configure = "cmake -S '" + dir.string() + "' -B '" + (dir / "b").string() +
                                      "' -G Ninja > '" + (dir / "configure.log").string() + "' 2>&1";
        ASSERT_EQ(std::system(configure.c_str()), 0) << read_file(dir / "configure.log");
    }
    static void TearDownTestSuite() { fs::remove_all(dir); }

    // Runs the script on the tests matching `filter` with CI set to `ci` (null: unset).
    static ScriptRun run(const char *ci, const std::string &filter)
    {
        // Unsetting CI explicitly keeps a value inherited from the surrounding build out of the
        // null case; an empty string instead leaves CI set but empty.
        std::string env = ci ? std::string("CI='") + ci + "'" : std::string("-u CI");
        // The single quotes pass a filter such as plain|gone to the script whole; unquoted, the
        // shell would treat the bar as a pipe.
        std::string cmd = "env " + env + " bash " KX_SOURCE_DIR "/scripts/run_ctest.sh --test-dir '" +
                          (dir / "b").string() + "' -R '" + filter + "' > /dev/null 2> '" +
                          (dir / "err.txt").string() + "'";
        int raw = std::system(cmd.c_str());
        return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(dir / "err.txt")};
    }
};

fs::path RunCtest::dir;

TEST_F(RunCtest, SkipsFailOnlyUnderCi)
{
    struct Case {
        const char *ci;  // null: not set
        const char *filter;
        bool ok;
        bool names_skips;
    };
    const Case cases[] = {
        {nullptr, "plain|gone", true, false},
        {"", "plain|gone", true, false},
        {"false", "plain|gone", true, false},
        {"true", "plain", true, false},
        {"true", "plain|gone", false, true},
        {"1", "gone.ByExitCode", false, true},
    };
    for (const Case &c : cases) {
        ScriptRun r = run(c.ci, c.filter);
        const std::string what = std::string("CI=") + (c.ci ? c.ci : "(unset)") + " " + c.filter;
        EXPECT_EQ(r.status == 0, c.ok) << what << "\n" << r.err;
        EXPECT_EQ(r.err.find("skipped under CI") != std::string::npos, c.names_skips) << what << "\n" << r.err;
    }
    ScriptRun r = run("true", "plain|gone");
    EXPECT_NE(r.err.find("2 test(s) skipped under CI"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("gone.ByGtestLine (Skipped)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("gone.ByExitCode (Skipped)"), std::string::npos) << r.err;
}

TEST_F(RunCtest, AFailingTestFailsTheRunWithOrWithoutCi)
{
    // The cast gives both list elements one type, without which the loop's list type could not be
    // deduced.
    for (const char *ci : {(const char *)nullptr, "true"}) {
        ScriptRun r = run(ci, "plain|bad");
        EXPECT_NE(r.status, 0) << (ci ? ci : "(unset)");
    }
}

} // namespace
