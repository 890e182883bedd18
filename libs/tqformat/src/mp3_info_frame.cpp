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

// The Info frame's header: `first` without CRC or padding, at the bit rate of `first` when
// that frame holds `need` bytes, else at the smallest bit rate that does; false when none.
bool info_header(const uint8_t first[4], size_t need, uint8_t head[4], MpaFrameInfo *h)
{
    head[0] = first[0];
    head[1] = (uint8_t)(first[1] | 1);
    head[3] = first[3];
    auto fits = [&](int index) {
        head[2] = (uint8_t)((first[2] & 0x0C) | index << 4);
        return mpa_read_header(head, h) && (size_t)h->frame_size >= need;
    };
    if (fits(first[2] >> 4))
        return true;
    for (int index = 1; index < 15; index++)
        if (fits(index))
            return true;
    return false;
}

// The extension's byte of stereo mode (bits 2-4) and source rate (bits 6-7).
uint8_t misc_byte(const uint8_t head[4], int sample_rate)
{
    // Header modes stereo, joint, dual, mono; the extension counts mono 0, stereo 1, dual 2, joint 3.
    static const uint8_t stereo_mode[4] = {1, 3, 2, 0};
    const int rate = sample_rate <= 32000 ? 0 : sample_rate <= 44100 ? 1 : sample_rate <= 48000 ? 2 : 3;
    return (uint8_t)(rate << 6 | stereo_mode[head[3] >> 6] << 2);
}

void put_extension(uint8_t *frame, uint8_t *lame, const MpaFrameInfo &h, const Mp3InfoStats &st)
{
    // Readers take the fields after this string only when it names an encoder version.
    std::memcpy(lame, "LAME3.100", 9);
    // A file of one bit rate is marked constant (method 1) with that rate; otherwise the
    // method is left unknown.
    if (!st.variable) {
        lame[9] = 1;
        lame[20] = (uint8_t)std::min(h.bit_rate / 1000, 255);
    }
    const int delay = std::clamp(st.delay, 0, 4095), padding = std::clamp(st.padding, 0, 4095);
    lame[21] = (uint8_t)(delay >> 4);
    lame[22] = (uint8_t)((delay & 0x0F) << 4 | padding >> 8);
    lame[23] = (uint8_t)padding;
    lame[24] = misc_byte(frame, h.sample_rate);
    wb32(lame + 28, st.bytes);
    lame[32] = (uint8_t)(st.music_crc >> 8);
    lame[33] = (uint8_t)st.music_crc;
    const uint16_t crc = mp3_info_crc16(0, frame, (size_t)(lame + 34 - frame));
    lame[34] = (uint8_t)(crc >> 8);
    lame[35] = (uint8_t)crc;
}

} // namespace

uint16_t mp3_info_crc16(uint16_t crc, const uint8_t *d, size_t n)
{
    // Polynomial 0x8005, reflected.
    for (size_t i = 0; i < n; i++) {
        crc ^= d[i];
        for (int b = 0; b < 8; b++)
            crc = (crc & 1) ? (uint16_t)(crc >> 1 ^ 0xA001) : (uint16_t)(crc >> 1);
    }
    return crc;
}

std::vector<uint8_t> mp3_info_frame_build(const uint8_t first[4], const Mp3InfoStats &st)
{
    MpaFrameInfo h;
    if (!mpa_read_header(first, &h) || h.layer != 3)
        return {};
    const size_t side = h.version == 1 ? (h.channels == 1 ? 17 : 32) : (h.channels == 1 ? 9 : 17);
    uint8_t head[4];
    if (!info_header(first, 4 + side + kXingSize + kLameSize, head, &h))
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
    if (st.has_delay)
        put_extension(f.data(), x + kXingSize, h, st);
    return f;
}
