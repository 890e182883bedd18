// Xiph lacing of three codec headers.
#include "xiph_lacing.h"

#include "codec_wrapper.h"

#include <cstring>
#include <vector>

#include "tqutil/error.h"
#include "tqutil/mem.h"

int xiph_lace_headers(TQCodecContext *cctx, const uint8_t *const headers[3], const size_t sizes[3])
{
    // The leading 2 is the header count less one.
    std::vector<uint8_t> v = {2};
    for (int i = 0; i < 2; i++) {
        size_t n = sizes[i];
        for (; n >= 255; n -= 255)
            v.push_back(255);
        // The closing byte is written even when 0: 300 gives 255, 45 and 255 gives 255, 0. The
        // third size is implied by what remains.
        v.push_back((uint8_t)n);
    }
    for (int i = 0; i < 3; i++)
        v.insert(v.end(), headers[i], headers[i] + sizes[i]);
    return wrapper_set_extradata(cctx, v.data(), v.size());
}
