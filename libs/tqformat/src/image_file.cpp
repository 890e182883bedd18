// PNG and JPEG recognition: signatures, sizes and picture boundaries.
#include "image_file.h"

#include <cstring>

#include "tqformat/tqformat.h"

namespace {

// Recognises PNG and JPEG data and measures it by stepping from chunk to chunk or marker to
// marker, without decoding any pixels. The codec found from bytes or from a file name is passed to
// image_dimensions and image_length, which pick the matching walk. No state is kept, so a caller
// with too little data calls again with a longer buffer from the same start.
const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

uint32_t rb32(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }
unsigned rb16(const uint8_t *p) { return (unsigned)p[0] << 8 | p[1]; }

bool is_sof(uint8_t m)
{
    // Baseline, extended, progressive and lossless frames; C4, C8 and CC are other markers.
    return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

// Markers without a length field.
bool is_standalone(uint8_t m) { return m == 0x01 || (m >= 0xD0 && m <= 0xD9); }

int64_t png_length(const uint8_t *d, size_t size)
{
    if (size < 8)
        return 0;
    if (std::memcmp(d, kPngSignature, 8))
        return -1;
    size_t pos = 8;
    for (;;) {
        // A chunk has 12 bytes besides its data: length, type and checksum. pos never passes size,
        // so the subtraction cannot wrap.
        if (size - pos < 12)
            return 0;
        uint32_t len = rb32(d + pos);
        if (len > 0x7FFFFFFFu)
            return -1;
        bool end = !std::memcmp(d + pos + 4, "IEND", 4);
        // Summed in 64 bits so that a large len cannot overflow. A first chunk with 13 data bytes
        // moves pos from 8 to 33.
        if ((uint64_t)size - pos < (uint64_t)len + 12)
            return 0;
        pos += (size_t)len + 12;
        if (end)
            return (int64_t)pos;
    }
}

// Skips entropy-coded data after a scan header: it ends at the first marker other than a
// stuffed zero or a restart marker.
size_t skip_scan_data(const uint8_t *d, size_t size, size_t pos)
{
    while (pos + 1 < size) {
        if (d[pos] == 0xFF && d[pos + 1] != 0x00 && !(d[pos + 1] >= 0xD0 && d[pos + 1] <= 0xD7))
            return pos;
        pos++;
    }
    // No marker found yet; jpeg_length takes this as a need for more bytes.
    return size;
}

int64_t jpeg_length(const uint8_t *d, size_t size)
{
    if (size < 2)
        return 0;
    if (d[0] != 0xFF || d[1] != 0xD8)
        return -1;
    size_t pos = 2;
    while (pos + 1 < size) {
        if (d[pos] != 0xFF)
            return -1;
        uint8_t m = d[pos + 1];
        if (m == 0xFF) {  // fill byte
            pos++;
            continue;
        }
        if (m == 0xD9)
            return (int64_t)pos + 2;
        if (is_standalone(m)) {
            pos += 2;
            continue;
        }
        if (size - pos < 4)
            return 0;
        unsigned len = rb16(d + pos + 2);
        if (len < 2)
            return -1;
        if (size - pos - 2 < len)
            return 0;
        // The length counts its own two bytes but not the marker: a length of 16 at pos 2 leads to
        // 20.
        pos += 2 + len;
        // Scan data has no length, so it is searched for the next marker. The loop then goes on,
        // which handles files with several scans.
        if (m == 0xDA) {
            pos = skip_scan_data(d, size, pos);
            if (pos >= size)
                return 0;
        }
    }
    return 0;
}

} // namespace

TQCodecID image_codec_from_data(const uint8_t *data, size_t size)
{
    if (size >= 8 && !std::memcmp(data, kPngSignature, 8))
        return TQ_CODEC_ID_PNG;
    // The start marker alone is too weak a sign, so a plausible second marker must follow it.
    if (size >= 4 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF &&
        ((data[3] >= 0xC0 && data[3] <= 0xFE) && data[3] != 0xD8 && data[3] != 0xD9))
        return TQ_CODEC_ID_MJPEG;
    return TQ_CODEC_ID_NONE;
}

TQCodecID image_codec_from_name(const char *filename)
{
    if (tq_match_ext(filename, "png"))
        return TQ_CODEC_ID_PNG;
    if (tq_match_ext(filename, "jpg,jpeg,jpe,jfif"))
        return TQ_CODEC_ID_MJPEG;
    return TQ_CODEC_ID_NONE;
}

bool image_dimensions(TQCodecID codec, const uint8_t *d, size_t size, int *width, int *height)
{
    if (codec == TQ_CODEC_ID_PNG) {
        // Signature (8), chunk length (4), "IHDR" (4), width and height (4 each) make 24 bytes.
        if (size < 24 || std::memcmp(d, kPngSignature, 8) || std::memcmp(d + 12, "IHDR", 4))
            return false;
        uint32_t w = rb32(d + 16), h = rb32(d + 20);
        // The upper limit keeps both casts to int in range.
        if (!w || !h || w > 0x7FFFFFFFu || h > 0x7FFFFFFFu)
            return false;
        *width = (int)w;
        *height = (int)h;
        return true;
    }
    if (codec != TQ_CODEC_ID_MJPEG || size < 4 || d[0] != 0xFF || d[1] != 0xD8)
        return false;
    size_t pos = 2;
    while (pos + 4 <= size && d[pos] == 0xFF) {
        uint8_t m = d[pos + 1];
        if (m == 0xFF) {
            pos++;
            continue;
        }
        if (is_standalone(m)) {
            pos += 2;
            continue;
        }
        unsigned len = rb16(d + pos + 2);
        if (is_sof(m)) {
            // Height and width sit at offsets 5 and 7 from the marker, after length and precision,
            // so 9 bytes must be present.
            if (len < 7 || size - pos < 9)
                return false;
            unsigned h = rb16(d + pos + 5), w = rb16(d + pos + 7);
            if (!w || !h)
                return false;
            *width = (int)w;
            *height = (int)h;
            return true;
        }
        // The frame header precedes the first scan, so reaching a scan means there is no size to
        // find.
        if (len < 2 || m == 0xDA)
            return false;
        pos += 2 + len;
    }
    return false;
}

int64_t image_length(TQCodecID codec, const uint8_t *data, size_t size)
{
    if (codec == TQ_CODEC_ID_PNG)
        return png_length(data, size);
    if (codec == TQ_CODEC_ID_MJPEG)
        return jpeg_length(data, size);
    return -1;
}
