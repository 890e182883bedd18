// Temporary folders, whole-file reads and program runs for the extractor's tests.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>

namespace gpmf_test {

// A fresh folder under the temporary directory, removed with everything in it at scope end.
class TempDir {
public:
    TempDir()
    {
        const char *base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/trackmelder-test-XXXXXX";
        char *made = mkdtemp(pattern.data());
        path_ = made ? made : "";
    }
    ~TempDir()
    {
        if (!path_.empty())
            std::system(("rm -rf '" + path_ + "'").c_str());
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline std::string read_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct RunResult {
    int status;
    std::string out, err;
};

// Runs `command` through the shell with its output captured in `dir`.
inline RunResult run_command(const std::string &command, const TempDir &dir)
{
    std::string out = dir.file("run.out"), err = dir.file("run.err");
    int raw = std::system((command + " >'" + out + "' 2>'" + err + "'").c_str());
    RunResult r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_text(out), read_text(err)};
    std::remove(out.c_str());
    std::remove(err.c_str());
    return r;
}

} // namespace gpmf_test
