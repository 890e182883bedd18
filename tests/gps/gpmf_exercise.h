// A payload that uses every kind of GPMF entry, and a walk that runs every reading
// operation of the parser over a payload. Shared by the robustness tests and the fuzz
// targets of the parser and the MP4 reader.
#pragma once

#include <cstdint>

#include "gpmf_builder.h"

namespace gpmf_test {

Bytes rich_payload();
// Runs every reading operation of the parser over the payload; never writes to it.
void exercise_payload(uint8_t *data, uint32_t size);

} // namespace gpmf_test
