// GPMF payload target: walks, scales, formats and decompresses every entry of the input.
#include "fuzz_target.h"

#include <cstring>
#include <memory>

#include "gpmf_builder.h"
#include "gpmf_exercise.h"

using namespace gpmf_test;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > UINT32_MAX)
        return 0;
    // The parser takes a writable buffer; it must still never change the payload.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
    if (size)
        std::memcpy(copy.get(), data, size);
    exercise_payload(copy.get(), uint32_t(size));
    return 0;
}

void fuzz_seeds(std::vector<FuzzSeed> *out)
{
    auto add = [&](const char *name, const Bytes &b) { out->push_back({name, std::string(b.begin(), b.end())}); };
    add("rich", rich_payload());
    Gps5Stream five;
    for (int i = 0; i < 4; i++)
        five.samples.push_back({473977000 + i, 85440000 - i, 500000, 10, 20});
    add("gps5", device({gps5_stream(five)}));
    Gps9Stream nine;
    nine.samples.push_back({{1, 2, 3, 4, 5, 6, 7}, 150, 3});
    add("gps9", device({gps9_stream(nine), accl_stream(3)}));
}
