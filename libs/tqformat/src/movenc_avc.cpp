// H.264 and HEVC streams in start-code form, as some encoders give them, turned into what
// an ISO base media file stores: a configuration record (avcC, hvcC) and NAL units with
// 4-byte lengths.
#include <cstring>

#include "movenc.h"
#include "tqutil/error.h"

namespace {

struct Nal {
    const uint8_t *data;
    int size;
};

// The NAL units between start codes (leading zero bytes of the next start code dropped).
std::vector<Nal> split_nals(const uint8_t *buf, int size)
{
    std::vector<Nal> nals;
    int i = 0, start = -1;
    while (i + 2 < size) {
        if (buf[i] == 0 && buf[i + 1] == 0 && buf[i + 2] == 1) {
            if (start >= 0) {
                int end = i;
                while (end > start && buf[end - 1] == 0)
                    end--;
                nals.push_back({buf + start, end - start});
            }
            i += 3;
            start = i;
            continue;
        }
        i++;
    }
    if (start >= 0 && start < size)
        nals.push_back({buf + start, size - start});
    return nals;
}

void put16(std::vector<uint8_t> *out, unsigned v)
{
    out->push_back((uint8_t)(v >> 8));
    out->push_back((uint8_t)v);
}

void put_nal(std::vector<uint8_t> *out, const Nal &n)
{
    put16(out, (unsigned)n.size);
    out->insert(out->end(), n.data, n.data + n.size);
}

// The first bytes of a NAL unit without its emulation-prevention bytes.
std::vector<uint8_t> unescape(const Nal &n, size_t want)
{
    std::vector<uint8_t> out;
    int zeros = 0;
    for (int i = 0; i < n.size && out.size() < want; i++) {
        if (zeros >= 2 && n.data[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = n.data[i] == 0 ? zeros + 1 : 0;
        out.push_back(n.data[i]);
    }
    return out;
}

} // namespace

bool mov_is_annexb(const uint8_t *buf, int size)
{
    return size >= 4 && buf[0] == 0 && buf[1] == 0 && (buf[2] == 1 || (buf[2] == 0 && buf[3] == 1));
}

int mov_build_avcc(const uint8_t *buf, int size, std::vector<uint8_t> *out)
{
    std::vector<Nal> sps, pps;
    for (const Nal &n : split_nals(buf, size)) {
        if (n.size < 1 || n.size > 0xFFFF)
            continue;
        int type = n.data[0] & 0x1F;
        if (type == 7 && n.size >= 4)
            sps.push_back(n);
        else if (type == 8)
            pps.push_back(n);
    }
    if (sps.empty() || pps.empty() || sps.size() > 31 || pps.size() > 255)
        return ERRTAG_INVALID_DATA;
    out->clear();
    out->push_back(1);
    out->push_back(sps[0].data[1]);
    out->push_back(sps[0].data[2]);
    out->push_back(sps[0].data[3]);
    out->push_back(0xFF);  // 4-byte lengths
    out->push_back((uint8_t)(0xE0 | sps.size()));
    for (const Nal &n : sps)
        put_nal(out, n);
    out->push_back((uint8_t)pps.size());
    for (const Nal &n : pps)
        put_nal(out, n);
    return 0;
}

int mov_build_hvcc(const uint8_t *buf, int size, std::vector<uint8_t> *out)
{
    std::vector<Nal> sets[3];  // VPS, SPS, PPS
    for (const Nal &n : split_nals(buf, size)) {
        if (n.size < 2 || n.size > 0xFFFF)
            continue;
        int type = (n.data[0] >> 1) & 0x3F;
        if (type >= 32 && type <= 34)
            sets[type - 32].push_back(n);
    }
    if (sets[0].empty() || sets[1].empty() || sets[2].empty())
        return ERRTAG_INVALID_DATA;
    // The general profile, tier and level follow the NAL header and one byte of the SPS.
    std::vector<uint8_t> sps = unescape(sets[1][0], 15);
    if (sps.size() < 15)
        return ERRTAG_INVALID_DATA;
    out->clear();
    out->push_back(1);
    out->insert(out->end(), sps.begin() + 3, sps.begin() + 15);
    put16(out, 0xF000);
    out->push_back(0xFC);
    out->push_back(0xFD);  // 4:2:0
    out->push_back(0xF8);
    out->push_back(0xF8);
    put16(out, 0);
    out->push_back(0x0F);  // 4-byte lengths
    out->push_back(3);
    for (int k = 0; k < 3; k++) {
        out->push_back((uint8_t)(0x80 | (32 + k)));
        put16(out, (unsigned)sets[k].size());
        for (const Nal &n : sets[k])
            put_nal(out, n);
    }
    return 0;
}

int mov_annexb_to_lengths(const uint8_t *buf, int size, std::vector<uint8_t> *out)
{
    out->clear();
    for (const Nal &n : split_nals(buf, size)) {
        out->push_back((uint8_t)(n.size >> 24));
        out->push_back((uint8_t)(n.size >> 16));
        out->push_back((uint8_t)(n.size >> 8));
        out->push_back((uint8_t)n.size);
        out->insert(out->end(), n.data, n.data + n.size);
    }
    return out->empty() ? ERRTAG_INVALID_DATA : 0;
}
