// Cutting self-framed audio byte streams into frames.
#include "frame_splitter.h"

int frame_splitter_parse(TQCodecParserContext *s, FrameSplitter *fs, int header_size, FrameLengthFn length,
                         const uint8_t **out, int *out_size, const uint8_t *buf, int size)
{
    std::vector<uint8_t> &p = fs->pending;
    p.insert(p.end(), buf, buf + size);
    size_t start = 0;
    int len = 0;
    while (p.size() - start >= (size_t)header_size && !(len = length(s, &p[start])))
        start++;
    p.erase(p.begin(), p.begin() + (ptrdiff_t)start);
    if (!len || p.size() < (size_t)len) {
        if (size == 0)
            p.clear();  // the end: what is left is no whole frame
        return size;
    }
    fs->ready.assign(p.begin(), p.begin() + len);
    p.erase(p.begin(), p.begin() + len);
    // The header is read again for the frame handed out (the scan may have read a later one).
    length(s, fs->ready.data());
    *out = fs->ready.data();
    *out_size = len;
    return size;
}
