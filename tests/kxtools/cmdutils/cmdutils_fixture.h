// Shared helpers of the option framework tests: a log capture, and fixture classes that
// stand for the codec, container, scaler, resampler and stream classes of the libraries.
#pragma once

#include <string>

#include "cmdutils/cmdutils.h"
#include "tqutil/opt.h"

// Collects every log message (whatever its level) while alive, and restores the default
// callback, the log level and the library classes on destruction.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;
    const std::string &text() const;
    bool contains(const std::string &s) const { return text().find(s) != std::string::npos; }
    void clear();
};

// Installs the fixture classes for every layer (restored by ~FixtureClasses):
// codec: "b" (enc|dec|video|audio), "flags" (flags type: constants "x", "y", "z";
//   enc|dec|video|audio), "g" (enc|video), "ar" (enc|dec|audio), "internal" (flags word 0),
//   "both" (enc|dec); child class "fixture private": "crf" (enc|video).
// format: "probesize" (dec), "fflags" (flags type, enc|dec), "both" (enc|dec);
//   child class "fixture protocol": "timeout" (dec).
// scale: "srcw", "dstw", "src_format", "tqs_flags".
// resample: "dither_method".
// stream: "disposition" (flags type with the library's disposition names).
class FixtureClasses {
public:
    FixtureClasses();
    ~FixtureClasses();
    FixtureClasses(const FixtureClasses &) = delete;
    FixtureClasses &operator=(const FixtureClasses &) = delete;

private:
    LibraryClassGetter saved_[LIBRARY_LAYER_NB];
};

// The private class of the fixture codec (for codec option selection).
const TQClass *fixture_private_class();

// A temporary directory removed (with its files) on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string &path() const { return path_; }
    std::string write(const std::string &name, const std::string &content) const;

private:
    std::string path_;
};
