// The face every fuzz target shows: the libFuzzer entry point and the seed inputs the
// target makes with the project's own writers. One target is one source file that
// defines both, and one row in tests/fuzz/targets.cmake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct FuzzSeed {
    std::string name;   // file name inside the corpus folder
    std::string bytes;
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

// Appends the target's seed inputs to *out.
void fuzz_seeds(std::vector<FuzzSeed> *out);

// What this build lacks for the target to run, or "" when it has everything: a decoder that
// wraps an outside codec library is left out of a build without that library. The replay
// then exits with FUZZ_REPLAY_SKIPPED, which ctest counts as a skip, not a pass.
std::string fuzz_missing(void);
constexpr int FUZZ_REPLAY_SKIPPED = 77;

// Silences the libraries' logging and sets up what every target needs once. Called by both
// mains before the first input.
void fuzz_setup(void);

// A folder of the target's own under the temporary directory, made on first use and
// removed at exit (for parsers that read only from named files).
const std::string &fuzz_temp_dir(void);

// Writes bytes to path; false on failure.
bool fuzz_write_file(const std::string &path, const uint8_t *data, size_t size);
