// The Xing/Info frame of an MP3 file, with the 36-byte encoder extension readers take the
// delay and padding from.
#include "mp3_info_frame.h"

#include <algorithm>
#include <cstring>

#include "tqcodec/mpegaudio_header.h"

namespace {

constexpr size_t kXingSize = 4 + 4 + 4 + 4 + 100 + 4;  // tag, flags, frames, bytes, table, quality
constexpr size_t kLameSize = 36;

void wb32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

// CRC-16 (polynomial 0x8005, reflected, initial 0) of the tag's checksum field.
uint16_t crc16(const uint8_t *d, size_t n)
{
    uint16_t crc = 0;
    for (size_t i = 0; i < n; i++) {
        crc ^= d[i];
        for (int b = 0; b < 8; b++)
            crc = (crc & 1) ? (uint16_t)(crc >> 1 ^ 0xA001) : (uint16_t)(crc >> 1);
    }
    return crc;
}

// The seek table: for each percent of the frames, the 256th of the bytes where it starts.
void put_toc(uint8_t *toc, const Mp3InfoStats &st)
{
    const uint32_t info_size = st.bytes - (st.frame_ends.empty() ? 0 : st.frame_ends.back());
    for (int i = 0; i < 100; i++) {
        size_t frame = (size_t)((uint64_t)i * st.frame_ends.size() / 100);
        uint64_t at = info_size + (frame ? st.frame_ends[frame - 1] : 0);
        toc[i] = st.bytes ? (uint8_t)std::min<uint64_t>(at * 256 / st.bytes, 255) : 0;
    }
}

} // namespace

std::vector<uint8_t> mp3_info_frame_build(const uint8_t first[4], const Mp3InfoStats &st)
{
    MpaFrameInfo h;
    if (!mpa_read_header(first, &h) || h.layer != 3)
        return {};
    const size_t side = h.version == 1 ? (h.channels == 1 ? 17 : 32) : (h.channels == 1 ? 9 : 17);
    const size_t need = 4 + side + kXingSize + kLameSize;
    // No CRC, no padding, the smallest bit rate whose frame holds the fields.
    uint8_t head[4] = {first[0], (uint8_t)(first[1] | 1), (uint8_t)(first[2] & 0x0C), first[3]};
    for (int index = 1; index < 15; index++) {
        head[2] = (uint8_t)((first[2] & 0x0C) | index << 4);
        if (mpa_read_header(head, &h) && (size_t)h.frame_size >= need)
            break;
        h.frame_size = 0;
    }
    if (!h.frame_size)
        return {};
    std::vector<uint8_t> f((size_t)h.frame_size, 0);
    std::memcpy(f.data(), head, 4);
    uint8_t *x = f.data() + 4 + side;
    std::memcpy(x, st.variable ? "Xing" : "Info", 4);
    wb32(x + 4, 0x0F);  // frames, bytes, table and quality present
    wb32(x + 8, st.frames);
    wb32(x + 12, st.bytes);
    put_toc(x + 16, st);
    wb32(x + 116, 0);
    // Readers that find the extension drop its delay and the decoder's own at the start, so
    // it is left out (zero) when the delay is not known.
    if (!st.has_delay)
        return f;
    uint8_t *lame = x + kXingSize;
    // Readers take the fields after this string only when it names an encoder version.
    std::memcpy(lame, "LAME3.100", 9);
    const int delay = std::clamp(st.delay, 0, 4095), padding = std::clamp(st.padding, 0, 4095);
    lame[21] = (uint8_t)(delay >> 4);
    lame[22] = (uint8_t)((delay & 0x0F) << 4 | padding >> 8);
    lame[23] = (uint8_t)padding;
    wb32(lame + 28, st.bytes);
    const size_t crc_at = (size_t)(lame + 34 - f.data());
    const uint16_t crc = crc16(f.data(), crc_at);
    lame[34] = (uint8_t)(crc >> 8);
    lame[35] = (uint8_t)crc;
    return f;
}
