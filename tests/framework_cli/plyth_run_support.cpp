// Process helpers of the plyth tests.
#include "plyth_run_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// Starts the tool in a child process, feeds its standard input and collects its exit code and both
// output streams. run_plyth prepares the arguments and environment, forks, then polls until the
// child ends or its time is up. The child writes to files in a TempDir instead of pipes, so it
// cannot block on a full pipe and the parent can search standard error during the run. Both files
// are read into the RunResult before the TempDir goes.
extern char** environ;

std::string plyth_path()
{
    return KX_BINARY_DIR "/bin/plyth";
}

std::string plugin_dir()
{
    return KX_BINARY_DIR "/plugins";
}

std::string test_plugin_dir()
{
    return KX_BINARY_DIR "/test-plugins";
}

TempDir::TempDir()
{
    // mkdtemp fills in the X characters in place, so the pattern has to be a writable array.
    char pattern[] = "/tmp/plyth_test_XXXXXX";
    char* made = mkdtemp(pattern);
    path = made ? made : "/tmp";
}

TempDir::~TempDir()
{
    std::error_code ec;
    // When mkdtemp failed, path is the shared /tmp, which must not be deleted. Errors go to ec
    // because a destructor should not throw.
    if (path != "/tmp")
        std::filesystem::remove_all(path, ec);
}

bool file_exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

int count_of(const std::string& text, const std::string& needle)
{
    int n = 0;
    // Matches do not overlap: "aa" in "aaa" counts once. The needle must not be empty, or the
    // search would never advance.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        n++;
    return n;
}

namespace {

std::vector<std::string> child_environment(const RunOptions& o)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; e++) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool drop = name == "QPF_PROFILE" || name == "SDL_VIDEODRIVER";
        for (const std::string& u : o.unset)
            drop = drop || name == u;
        if (!drop)
            env.push_back(entry);
    }
    // A memory-only video driver unless the test asks for none (a machine without display).
    if (std::find(o.unset.begin(), o.unset.end(), "SDL_VIDEODRIVER") == o.unset.end())
        env.push_back("SDL_VIDEODRIVER=dummy");
    for (const std::string& e : o.env)
        env.push_back(e);
    return env;
}

} // namespace

RunResult run_plyth(const std::vector<std::string>& args, const RunOptions& o)
{
    RunResult r;
    TempDir io;
    std::string out_path = io.file("out"), err_path = io.file("err");
    int in_pipe[2] = {-1, -1};
    // With stdin_null false and no text, the child gets a pipe that the parent closes at once, so
    // it reads end of file.
    bool use_pipe = !o.stdin_text.empty() || !o.stdin_null;
    if (use_pipe && pipe(in_pipe) != 0)
        return r;
    std::vector<std::string> argv_s = {plyth_path()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s = child_environment(o);
    // These pointers refer to the strings in argv_s and env_s, which must stay unchanged until
    // execve. Both arrays need a closing null.
    std::vector<char*> argv, envp;
    for (auto& a : argv_s)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_s)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        int in = use_pipe ? in_pipe[0] : open("/dev/null", O_RDONLY);
        dup2(in, 0);
        if (use_pipe) {
            close(in_pipe[0]);
            // If the child kept its own copy of the write end, its standard input would never
            // reach end of file.
            close(in_pipe[1]);
        }
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        setsid(); // no controlling terminal
        execve(argv[0], argv.data(), envp.data());
        // Reached only when execve fails. _exit skips destructors, so the child does not delete
        // the parent's TempDir.
        _exit(127);
    }
    if (use_pipe) {
        close(in_pipe[0]);
        if (!o.stdin_text.empty() && write(in_pipe[1], o.stdin_text.data(), o.stdin_text.size()) < 0)
            perror("write");
        close(in_pipe[1]);
    }
    auto start = std::chrono::steady_clock::now();
    bool signalled = false;
    int status = 0;
    for (;;) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        auto elapsed = std::chrono::steady_clock::now() - start;
        if (!o.signal_when_err_has.empty() && !signalled &&
            read_file(err_path).find(o.signal_when_err_has) != std::string::npos) {
            kill(pid, o.signal_number);
            signalled = true;
        }
        if (elapsed >= std::chrono::seconds(o.timeout_seconds)) {
            kill(pid, SIGKILL);
            // A blocking wait reaps the killed child, so exit_code becomes -9 along with
            // timed_out.
            waitpid(pid, &status, 0);
            r.timed_out = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    return r;
}
