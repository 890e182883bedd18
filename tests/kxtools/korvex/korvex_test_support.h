// Helpers shared by the transcoder runtime tests.
#pragma once

#include <chrono>
#include <climits>
#include <cstdarg>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Ends the test process with a message when a test body does not finish in time, so a
// deadlock fails the test instead of hanging the run. An optional dump callback prints
// the state of whatever the test drives.
class Watchdog {
public:
    explicit Watchdog(std::chrono::milliseconds limit, std::function<void()> dump = nullptr);
    ~Watchdog();
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

private:
    std::mutex lock_;
    std::condition_variable cond_;
    bool done_ = false;
    std::function<void()> dump_;
    std::thread thread_;
};

// Polls pred every millisecond until it holds or the limit passes; returns its last value.
bool wait_until(const std::function<bool()> &pred, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Collects the formatted log lines at or below max_level while installed, in place of the
// default callback; tests then look for the messages the code under test reports. Lines
// may arrive from any thread. Only one recorder can be installed at a time.
class LogRecorder {
public:
    explicit LogRecorder(int max_level) : max_level_(max_level) {}
    ~LogRecorder();
    LogRecorder(const LogRecorder &) = delete;
    LogRecorder &operator=(const LogRecorder &) = delete;

    void install();
    // Puts the default callback back; the lines stay readable.
    void restore();

    static constexpr int any_level = INT_MIN;

    bool contains(const std::string &needle) const;
    // The first line holding needle, or "" when none does.
    std::string find(const std::string &needle) const;
    // Lines holding needle, only those logged at level unless it is any_level.
    int count(const std::string &needle, int level = any_level) const;
    std::vector<std::string> lines() const;
    // Every line joined, as the default callback would have printed them.
    std::string text() const;
    void clear();

private:
    friend void log_recorder_callback(void *, int, const char *, va_list);
    struct Line {
        int level;
        std::string text;
    };
    const int max_level_;
    std::vector<Line> lines_;
};

// A recorder installed for its whole life, for tests that capture around a few calls.
class ScopedLogRecorder : public LogRecorder {
public:
    explicit ScopedLogRecorder(int max_level) : LogRecorder(max_level) { install(); }
};
