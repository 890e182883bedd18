/*
 * Builds GPMF test payloads in memory from the inside out. Value helpers turn numbers and text
 * into big-endian bytes, klv puts the eight-byte header in front and pads to a word, and nest
 * joins finished entries under a parent key, so its result can be a child again. The GPS and
 * accelerometer streams are put together from these same pieces. Compressed entries take a longer
 * path: BitWriter collects single bits, words packs them into bytes, and compressed places them
 * behind the carried type before klv wraps the result.
 */
#include "gpmf_builder.h"

#include <cstring>

namespace gpmf_test {

namespace {
// Appends the lowest `width` bytes, highest first: 0x1234 with width 2 gives 12 34. Higher bits
// are dropped, so a negative value widened to 64 bits comes out as two's complement of the wanted
// width, and -1 with width 2 gives FF FF.
void put_be(Bytes &out, uint64_t v, int width)
{
    for (int i = width - 1; i >= 0; i--)
        out.push_back(uint8_t(v >> (8 * i)));
}
int width_of(char type)
{
    switch (type) {
    case 'b': case 'B': return 1;
    case 's': case 'S': return 2;
    case 'l': case 'L': return 4;
    default: return 8;
    }
}
} // namespace

Bytes concat(const std::vector<Bytes> &parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes klv(const char *key, char type, uint8_t size, uint16_t repeat, const Bytes &data)
{
    // Takes exactly four characters, so the key must have at least that many.
    Bytes out(key, key + 4);
    out.push_back(uint8_t(type));
    out.push_back(size);
    put_be(out, repeat, 2);
    out.insert(out.end(), data.begin(), data.end());
    // The padding is not counted in size or repeat. The header is 8 bytes, so 5 bytes of data make
    // 13 and get three zeros, 16 in all.
    while (out.size() % 4)
        out.push_back(0);
    return out;
}

Bytes ints(const char *key, char type, const std::vector<int64_t> &values, int per_sample)
{
    Bytes data;
    int w = width_of(type);
    for (int64_t v : values)
        put_be(data, uint64_t(v), w);
    // The size byte covers a whole sample: type 's' with three per sample gives size 6, and 12
    // values give repeat 4. The number of values should be a multiple of per_sample, so that the
    // header matches the data.
    return klv(key, type, uint8_t(w * per_sample), uint16_t(values.size() / per_sample), data);
}

Bytes floats(const char *key, const std::vector<float> &values, int per_sample)
{
    Bytes data;
    for (float v : values) {
        uint32_t bits;
        // Copies the bit pattern so it can be shifted like an integer: 1.0f is written as 3F 80 00
        // 00.
        memcpy(&bits, &v, 4);
        put_be(data, bits, 4);
    }
    return klv(key, 'f', uint8_t(4 * per_sample), uint16_t(values.size() / per_sample), data);
}

Bytes doubles(const char *key, const std::vector<double> &values, int per_sample)
{
    Bytes data;
    for (double v : values) {
        uint64_t bits;
        memcpy(&bits, &v, 8);
        put_be(data, bits, 8);
    }
    return klv(key, 'd', uint8_t(8 * per_sample), uint16_t(values.size() / per_sample), data);
}

Bytes chars(const char *key, const std::string &text)
{
    // The length goes into the single size byte, so a text may have at most 255 characters.
    return klv(key, 'c', uint8_t(text.size()), 1, Bytes(text.begin(), text.end()));
}

Bytes chars_fixed(const char *key, uint8_t size, const std::vector<std::string> &texts)
{
    // Each text fills exactly `size` bytes: "m" with size 3 becomes 'm', 0, 0, and a longer text
    // is cut.
    Bytes data;
    for (const std::string &t : texts)
        for (size_t i = 0; i < size; i++)
            data.push_back(i < t.size() ? uint8_t(t[i]) : 0);
    return klv(key, 'c', size, uint16_t(texts.size()), data);
}

Bytes date16(const char *key, const std::string &text)
{
    Bytes data(16, 0);
    memcpy(data.data(), text.data(), text.size() < 16 ? text.size() : 16);
    return klv(key, 'U', 16, 1, data);
}

Bytes fourccs(const char *key, const std::vector<std::string> &codes)
{
    Bytes data;
    for (const std::string &c : codes)
        data.insert(data.end(), c.begin(), c.begin() + 4);
    return klv(key, 'F', 4, uint16_t(codes.size()), data);
}

Bytes nest(const char *key, const std::vector<Bytes> &children)
{
    Bytes body = concat(children);
    // Repeat has 16 bits, so a larger body is counted in 4-byte units instead of bytes: 65536
    // bytes become size 4, repeat 16384. The division is exact because klv has already padded each
    // child to a word.
    if (body.size() <= 65535)
        return klv(key, 0, 1, uint16_t(body.size()), body);
    return klv(key, 0, 4, uint16_t(body.size() / 4), body);
}

Bytes device(const std::vector<Bytes> &children) { return nest("DEVC", children); }
Bytes stream(const std::vector<Bytes> &children) { return nest("STRM", children); }
Bytes padding_word() { return Bytes(4, 0); }

Bytes gps5_stream(const Gps5Stream &s)
{
    std::vector<int64_t> raw;
    for (const auto &sample : s.samples)
        for (int e = 0; e < s.elements; e++)
            raw.push_back(e < 5 ? sample[size_t(e)] : 0);
    std::vector<int64_t> scale = {10000000, 10000000, 1000, 1000, 100};
    // Keeps one scale per element: three elements keep the first three scales, and nine add four
    // scales of 1.
    scale.resize(size_t(s.elements), 1);
    Bytes scal = ints("SCAL", 'l', scale);
    std::vector<Bytes> children = {ints("STMP", 'J', {1000000}), ints("TSMP", 'L', {int64_t(s.samples.size())}),
                                   chars("STNM", "GPS (Lat., Long., Alt., 2D speed, 3D speed)")};
    if (s.scale_before_fix)
        children.push_back(scal);
    if (s.fix >= 0)
        children.push_back(ints("GPSF", 'L', {s.fix}));
    children.push_back(date16("GPSU", "240101000000.000"));
    if (s.precision >= 0)
        children.push_back(ints("GPSP", 'S', {s.precision}));
    children.push_back(chars_fixed("UNIT", 3, {"deg", "deg", "m", "m/s", "m/s"}));
    if (!s.scale_before_fix)
        children.push_back(scal);
    children.push_back(ints(s.key, 'l', raw, s.elements));
    return stream(children);
}

Bytes gps9_stream(const Gps9Stream &s)
{
    Bytes data;
    for (const Gps9Sample &g : s.samples) {
        for (int32_t v : g.ints)
            put_be(data, uint32_t(v), 4);
        put_be(data, g.dop, 2);
        put_be(data, g.fix, 2);
    }
    std::vector<Bytes> children = {ints("STMP", 'J', {2000000}), ints("TSMP", 'L', {int64_t(s.samples.size())}),
                                   chars("STNM", "GPS (Lat., Long., Alt., 2D, 3D, days, secs, DOP, fix)")};
    if (s.fix >= 0)
        children.push_back(ints("GPSF", 'L', {s.fix}));
    if (s.precision >= 0)
        children.push_back(ints("GPSP", 'S', {s.precision}));
    // Describes the 32 bytes written for each sample above, seven 4-byte values and two 2-byte
    // ones. The mixed widths are also why GPS9 goes through klv directly and not through ints.
    children.push_back(chars("TYPE", "lllllllSS"));
    children.push_back(ints("SCAL", 'l', {10000000, 10000000, 1000, 1000, 100, 1, 1000, 100, 1}));
    children.push_back(klv("GPS9", '?', 32, uint16_t(s.samples.size()), data));
    return stream(children);
}

Bytes accl_stream(int samples)
{
    std::vector<int64_t> raw;
    // A ramp from -400 in steps of 10, three values per sample, so a stream of 14 samples or more
    // holds both signs.
    for (int i = 0; i < samples * 3; i++)
        raw.push_back(i * 10 - 400);
    return stream({ints("TSMP", 'L', {samples}), chars("STNM", "Accelerometer"), ints("SCAL", 's', {418}),
                   ints("ACCL", 's', raw, 3)});
}

BitWriter &BitWriter::put(const std::string &text)
{
    for (char ch : text)
        if (ch == '0' || ch == '1')
            bits.push_back(ch - '0');
    return *this;
}

BitWriter &BitWriter::put_value(uint32_t value, int count)
{
    // Takes the lowest `count` bits, so a negative raw delta passed by escape keeps its two's
    // complement form: -3 in 8 bits is 11111101.
    for (int i = count - 1; i >= 0; i--)
        bits.push_back(int((value >> i) & 1));
    return *this;
}

Bytes BitWriter::words() const
{
    Bytes out;
    // Rounds up to 16 bits: "0 0 10 1" with its end code is 21 bits and becomes 32, or four bytes.
    // No bits give no bytes, and the missing bits are filled with zeros.
    size_t padded = (bits.size() + 15) / 16 * 16;
    for (size_t i = 0; i < padded; i += 8) {
        uint8_t byte = 0;
        for (size_t b = 0; b < 8; b++)
            byte = uint8_t(byte << 1 | (i + b < bits.size() ? bits[i + b] : 0));
        out.push_back(byte);
    }
    return out;
}

Bytes compressed(const char *key, char type, uint8_t size, uint16_t repeat, const Bytes &first_sample,
                 const std::vector<CompressedChannel> &channels)
{
    // The original type, size and repeat travel inside the payload, because the outer header says
    // '#' and counts payload bytes.
    Bytes payload = {uint8_t(type), size, uint8_t(repeat >> 8), uint8_t(repeat)};
    payload.insert(payload.end(), first_sample.begin(), first_sample.end());
    bool byte_channels = type == 'b' || type == 'B' || type == 'c';
    for (const CompressedChannel &ch : channels) {
        if (byte_channels)
            payload.push_back(uint8_t(ch.quantiser));
        else
            put_be(payload, ch.quantiser, 2);
        // Matters for byte channels with their one-byte quantiser: 4 type bytes, a 2-byte first
        // sample and the quantiser make 7, so one zero moves the bit stream to offset 8.
        if (payload.size() % 2)
            payload.push_back(0);
        Bytes w = ch.bits.words();
        payload.insert(payload.end(), w.begin(), w.end());
    }
    return klv(key, '#', 1, uint16_t(payload.size()), payload);
}

} // namespace gpmf_test
