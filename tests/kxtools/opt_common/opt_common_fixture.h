// Shared helpers of the common-option tests: program hooks, output capture, and a small
// catalogue (codecs, formats, filters, devices) registered through the libraries' own
// registration functions.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "opt_common/opt_common.h"
#include "opt_common/opt_common_info.h"

// What the program's help hook was last called with.
struct HelpHookCall {
    std::string topic;
    std::string param; // "(null)" when none
    int calls = 0;
};
extern HelpHookCall help_hook;

// Standard output written while fn runs.
std::string capture_stdout(const std::function<void()> &fn);
// Log messages (every level) while fn runs, formatted, without prefixes.
std::string capture_log(const std::function<void()> &fn);

// Registers the fixture catalogue once per process.
void register_fixture_catalogue(void);

// The device operations of the fixture devices and what their last query received.
struct DeviceQueryRecord {
    std::string device;
    std::vector<std::string> options; // "key=value", in order
    int queries = 0;
};
extern DeviceQueryRecord device_query;
extern const DeviceListOps fixture_device_ops;

// The lines of text that equal line exactly.
int count_lines(const std::string &text, const std::string &line);
// A fresh empty directory under the test temp folder; the process works in it while alive.
struct ScopedWorkDir {
    ScopedWorkDir();
    ~ScopedWorkDir();
    std::string path;
    std::string previous;
};
