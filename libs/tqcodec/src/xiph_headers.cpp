// The three codec headers of a Xiph stream (Vorbis, Theora) out of codec extradata.
#include "tqcodec/audio_frame_duration.h"
#include "tqutil/error.h"

namespace {

int split_laced(const uint8_t *data, size_t size, const uint8_t *headers[3], size_t sizes[3])
{
    size_t pos = 1;
    size_t total = 0;
    for (int i = 0; i < 2; i++) {
        size_t n = 0;
        for (;;) {
            if (pos >= size)
                return ERRTAG_INVALID_DATA;
            uint8_t b = data[pos++];
            n += b;
            if (b != 255)
                break;
        }
        sizes[i] = n;
        total += n;
    }
    if (total > size - pos)
        return ERRTAG_INVALID_DATA;
    sizes[2] = size - pos - total;
    for (int i = 0; i < 3; i++) {
        headers[i] = data + pos;
        pos += sizes[i];
    }
    return 0;
}

int split_sized(const uint8_t *data, size_t size, const uint8_t *headers[3], size_t sizes[3])
{
    size_t pos = 0;
    for (int i = 0; i < 3; i++) {
        if (size - pos < 2)
            return ERRTAG_INVALID_DATA;
        size_t n = (size_t)data[pos] << 8 | data[pos + 1];
        pos += 2;
        if (n > size - pos)
            return ERRTAG_INVALID_DATA;
        headers[i] = data + pos;
        sizes[i] = n;
        pos += n;
    }
    return 0;
}

} // namespace

int tqcodec_split_xiph_headers(const uint8_t *data, size_t size, const uint8_t *headers[3], size_t sizes[3])
{
    if (!data || size < 3)
        return ERRTAG_INVALID_DATA;
    // A laced triple starts with its count less one; a sized one with the high byte of a
    // header size, which no real identification header reaches 512 bytes for.
    int ret = data[0] == 2 ? split_laced(data, size, headers, sizes) : split_sized(data, size, headers, sizes);
    if (ret < 0)
        return ret;
    for (int i = 0; i < 3; i++)
        if (sizes[i] == 0)
            return ERRTAG_INVALID_DATA;
    return 0;
}
