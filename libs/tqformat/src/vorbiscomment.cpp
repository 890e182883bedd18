// VorbisComment blocks and the FLAC STREAMINFO and frame-header fields containers need.
#include "vorbiscomment.h"

#include <cstring>

#include "tqutil/channel_layout.h"
#include "tqutil/error.h"
#include "tqutil/mem.h"
#include "tqutil/samplefmt.h"

namespace {

// The top byte is widened to unsigned first, because shifting a value of 128 or more by 24 would
// overflow int.
uint32_t rl32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

void put_le32(std::string *s, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        s->push_back((char)(v >> (8 * i)));
}

} // namespace

// Comments stored before a damaged entry is found stay in *dict, even though an error is returned.
int vorbiscomment_parse(const uint8_t *buf, size_t size, TQDictionary **dict)
{
    size_t at = 0;
    if (size < 8)
        return ERRTAG_INVALID_DATA;
    uint32_t vendor = rl32(buf);
    // Eight bytes are held back for the two length fields: with size 20 a vendor of 12 just fits,
    // and the count is read from bytes 16 to 19.
    if (vendor > size - 8)
        return ERRTAG_INVALID_DATA;
    at = 4 + vendor;
    uint32_t count = rl32(buf + at);
    at += 4;
    for (uint32_t i = 0; i < count; i++) {
        // As at never passes size, the subtraction can't wrap, and an inflated count fails here
        // once the data runs out.
        if (size - at < 4)
            return ERRTAG_INVALID_DATA;
        uint32_t len = rl32(buf + at);
        at += 4;
        if (len > size - at)
            return ERRTAG_INVALID_DATA;
        std::string entry(reinterpret_cast<const char *>(buf + at), len);
        at += len;
        size_t eq = entry.find('=');
        if (eq == std::string::npos || eq == 0)
            continue;
        std::string key = entry.substr(0, eq);
        if (!strcasecmp(key.c_str(), "METADATA_BLOCK_PICTURE"))
            continue;
        // Repeated keys (several artists) are joined, as one tag holds one value.
        int ret = tq_dict_set(dict, key.c_str(), entry.c_str() + eq + 1,
                              tq_dict_get(*dict, key.c_str(), nullptr, 0) ? TQ_DICT_APPEND : 0);
        if (ret < 0)
            return ret;
    }
    return 0;
}

std::string vorbiscomment_build(const char *vendor, const TQDictionary *m, bool framing_bit)
{
    std::string out;
    size_t vlen = std::strlen(vendor);
    put_le32(&out, (uint32_t)vlen);
    out.append(vendor, vlen);
    // Entries are gathered separately because their count has to be written ahead of them.
    std::string entries;
    uint32_t count = 0;
    for (const TQDictionaryEntry *e = nullptr; (e = tq_dict_iterate(m, e));) {
        std::string entry = std::string(e->key) + "=" + e->value;
        put_le32(&entries, (uint32_t)entry.size());
        entries += entry;
        count++;
    }
    put_le32(&out, count);
    out += entries;
    if (framing_bit)
        out.push_back(1);
    return out;
}

int flac_parse_streaminfo(const uint8_t *b, size_t size, FlacStreamInfo *info)
{
    if (size < 34)
        return ERRTAG_INVALID_DATA;
    info->min_block = b[0] << 8 | b[1];
    info->max_block = b[2] << 8 | b[3];
    // The fields cross byte borders: 20 bits of rate, 3 of channels less one, 5 of sample size
    // less one, 36 of total. Bytes 0A C4 42 F0 give 44100 Hz, 2 channels and 16 bits.
    info->sample_rate = b[10] << 12 | b[11] << 4 | b[12] >> 4;
    info->channels = ((b[12] >> 1) & 7) + 1;
    info->bits = ((b[12] & 1) << 4 | b[13] >> 4) + 1;
    info->total_samples = (int64_t)(b[13] & 0x0F) << 32 | (int64_t)b[14] << 24 | b[15] << 16 | b[16] << 8 | b[17];
    if (!info->sample_rate || info->sample_rate > 655350)
        return ERRTAG_INVALID_DATA;
    return 0;
}

int flac_frame_samples(const uint8_t *b, size_t size)
{
    // The masked bit tells fixed from variable block size, so both F8 and F9 pass. Five bytes make
    // the lead byte at index 4 readable.
    if (size < 5 || b[0] != 0xFF || (b[1] & 0xFE) != 0xF8)
        return 0;
    int code = b[2] >> 4;
    if (code == 1)
        return 192;
    // Codes 2 to 5 give 576 to 4608 samples, and codes 8 to 15 give 256 to 32768, doubling each
    // step; code 12 is 4096.
    if (code >= 2 && code <= 5)
        return 576 << (code - 2);
    if (code >= 8)
        return 256 << (code - 8);
    if (code != 6 && code != 7)
        return 0;
    // The block size follows the coded frame or sample number (UTF-8-like, 1 to 7 bytes).
    size_t at = 4;
    int lead = b[at];
    int extra = lead < 0x80 ? 0 : lead >= 0xFE ? 6 : lead >= 0xFC ? 5 : lead >= 0xF8 ? 4 : lead >= 0xF0 ? 3
                : lead >= 0xE0 ? 2 : 1;
    at += 1 + extra;
    // The stored size is one less than the real one: with code 7, bytes 0F FF mean 4096. A header
    // cut off before it gives 0.
    if (code == 6)
        return at < size ? b[at] + 1 : 0;
    return at + 1 < size ? (b[at] << 8 | b[at + 1]) + 1 : 0;
}

int flac_set_parameters(TQCodecParameters *par, const uint8_t *info, size_t size)
{
    FlacStreamInfo si;
    // Parsing and allocation come before any change to par, so a failure leaves it as it was.
    int ret = flac_parse_streaminfo(info, size, &si);
    if (ret < 0)
        return ret;
    uint8_t *x = static_cast<uint8_t *>(tq_mallocz(34 + TQ_INPUT_BUFFER_PADDING_SIZE));
    if (!x)
        return TQERROR(ENOMEM);
    // Copying before the old extradata is freed keeps this correct even when info points into it.
    std::memcpy(x, info, 34);
    tq_freep(&par->extradata);
    par->extradata = x;
    par->extradata_size = 34;
    par->codec_type = TQMEDIA_TYPE_AUDIO;
    par->codec_id = TQ_CODEC_ID_FLAC;
    par->sample_rate = si.sample_rate;
    par->bits_per_raw_sample = si.bits;
    // Depths above 16 bits, such as 24, use the 32-bit format.
    par->format = si.bits <= 16 ? TQ_SAMPLE_FMT_S16 : TQ_SAMPLE_FMT_S32;
    tq_channel_layout_uninit(&par->ch_layout);
    tq_channel_layout_default(&par->ch_layout, si.channels);
    return 0;
}
