// Vorbis identification and setup headers built bit by bit, as small as the packet-timing
// code needs: the setup header holds filler bytes where the codebooks, floors and residues
// stand, then a real mode table and the framing bit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorbis_fixture {

// Appends fields from the least significant bit of each byte up, as Vorbis packs them.
struct BitWriter {
    std::string bytes;
    int used = 8;  // bits used in the last byte
    void put(unsigned value, int count)
    {
        for (int i = 0; i < count; i++) {
            if (used == 8) {
                bytes.push_back('\0');
                used = 0;
            }
            bytes.back() = (char)((uint8_t)bytes.back() | ((value >> i & 1) << used));
            used++;
        }
    }
};

// short_log/long_log: the block sizes as powers of two.
inline std::string identification(int short_log, int long_log, int channels = 2, uint32_t rate = 48000)
{
    std::string h("\x01vorbis", 7);
    h.append(4, '\0');
    h.push_back((char)channels);
    for (int i = 0; i < 4; i++)
        h.push_back((char)(rate >> (8 * i)));
    h.append(12, '\0');
    h.push_back((char)(long_log << 4 | short_log));
    h.push_back('\x01');
    return h;
}

// One mode per entry of long_block (1: the mode uses the long block).
inline std::string setup(const std::vector<int> &long_block)
{
    BitWriter w;
    for (int i = 0; i < 8; i++)  // stands for the codebooks and the rest
        w.put(0xA5, 8);
    w.put((unsigned)long_block.size() - 1, 6);
    for (size_t i = 0; i < long_block.size(); i++) {
        w.put((unsigned)long_block[i], 1);
        w.put(0, 16);
        w.put(0, 16);
        w.put((unsigned)i % 2, 8);
    }
    w.put(1, 1);
    return std::string("\x05vorbis", 7) + w.bytes;
}

// The three headers in Xiph lacing, as Matroska's CodecPrivate holds them.
inline std::string laced_extradata(const std::string &id, const std::string &setup_header)
{
    std::string comment("\x03vorbis\x00\x00\x00\x00\x00\x00\x00\x00\x01", 16);
    std::string out(1, '\x02');
    for (const std::string *h : {&id, static_cast<const std::string *>(&comment)}) {
        size_t n = h->size();
        for (; n >= 255; n -= 255)
            out.push_back('\xff');
        out.push_back((char)n);
    }
    return out + id + comment + setup_header;
}

// An audio packet of the given mode (mode_count modes in the stream).
inline std::string audio_packet(int mode, int mode_count)
{
    int bits = 0;
    while ((1 << bits) < mode_count)
        bits++;
    BitWriter w;
    w.put(0, 1);
    w.put((unsigned)mode, bits);
    w.put(0x3C, 8);
    return w.bytes;
}

} // namespace vorbis_fixture
