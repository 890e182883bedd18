// Runs the built plyth binary as a user would: arguments, environment, standard input.
#ifndef KX_TESTS_PLYTH_RUN_SUPPORT_H
#define KX_TESTS_PLYTH_RUN_SUPPORT_H

#include <string>
#include <vector>
#include "support/test_files.h"

struct RunResult {
    int exit_code = -1; // -N when killed by signal N
    std::string out;
    std::string err;
    bool timed_out = false;
};

struct RunOptions {
    std::vector<std::string> env;   // extra NAME=VALUE entries
    std::vector<std::string> unset; // names removed from the environment
    std::string stdin_text;         // fed through a pipe
    bool stdin_null = true;         // /dev/null instead of a pipe when stdin_text is empty
    int timeout_seconds = 60;
    std::string signal_when_err_has; // sends signal_number once standard error shows this
    int signal_number = 2;
};

std::string plyth_path();
std::string plugin_dir();      // the build's frei0r plug-ins
std::string test_plugin_dir(); // the test plug-in probe0r
RunResult run_plyth(const std::vector<std::string>& args, const RunOptions& options = {});

// A fresh temporary folder, removed with its files when the object goes.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    std::string file(const std::string& name) const { return path + "/" + name; }
};

bool file_exists(const std::string& path);
int count_of(const std::string& text, const std::string& needle);

#endif
