// Shared set-up of the framework library tests.
#ifndef KX_TESTS_QPF_TEST_SUPPORT_H
#define KX_TESTS_QPF_TEST_SUPPORT_H

#include <string>
#include <vector>

#include "qpf/qpf.h"

// The process repository, built once from a folder holding the test plug-in probe0r at its
// top and the suite's chromalag0r (when built) in its frei0r/ subfolder.
qpf_repository test_repository();
bool chromalag_available();

std::string temp_path(const std::string& name);
std::string slurp(const std::string& path);

// Renders frames [0, count) of a producer through a "rawvideo" consumer (real_time=0)
// and returns the bytes written.
std::string render_through_consumer(qpf_producer producer, qpf_profile profile, int count);

// The documented bytes of pattern frame `position`.
std::vector<unsigned char> pattern_bytes(int width, int height, int position);

#endif
