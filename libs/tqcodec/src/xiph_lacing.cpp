// Xiph lacing of three codec headers.
#include "xiph_lacing.h"

#include <cstring>
#include <vector>

#include "tqutil/error.h"
#include "tqutil/mem.h"

int xiph_lace_headers(TQCodecContext *avctx, const uint8_t *const headers[3], const size_t sizes[3])
{
    std::vector<uint8_t> v = {2};
    for (int i = 0; i < 2; i++) {
        size_t n = sizes[i];
        for (; n >= 255; n -= 255)
            v.push_back(255);
        v.push_back((uint8_t)n);
    }
    for (int i = 0; i < 3; i++)
        v.insert(v.end(), headers[i], headers[i] + sizes[i]);
    uint8_t *ed = (uint8_t *)tq_mallocz(v.size() + TQ_INPUT_BUFFER_PADDING_SIZE);
    if (!ed)
        return TQERROR(ENOMEM);
    memcpy(ed, v.data(), v.size());
    tq_freep(&avctx->extradata);
    avctx->extradata = ed;
    avctx->extradata_size = (int)v.size();
    return 0;
}
