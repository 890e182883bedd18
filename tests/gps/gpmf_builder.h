// Test-only builder of GPMF payloads (big-endian KLV entries padded to 32-bit words).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace gpmf_test {

using Bytes = std::vector<uint8_t>;

Bytes concat(const std::vector<Bytes> &parts);
// key, type, structure size, repeat, then the data zero-padded to a multiple of 4.
Bytes klv(const char *key, char type, uint8_t size, uint16_t repeat, const Bytes &data);
// Integers of type b, B, s, S, l, L, j or J written big-endian, `per_sample` per sample.
Bytes ints(const char *key, char type, const std::vector<int64_t> &values, int per_sample = 1);
Bytes floats(const char *key, const std::vector<float> &values, int per_sample = 1);
Bytes doubles(const char *key, const std::vector<double> &values, int per_sample = 1);
Bytes chars(const char *key, const std::string &text);                        // "c", size = length
Bytes chars_fixed(const char *key, uint8_t size, const std::vector<std::string> &texts);
Bytes date16(const char *key, const std::string &text);                       // "U", 16 bytes
Bytes fourccs(const char *key, const std::vector<std::string> &codes);        // "F"
Bytes nest(const char *key, const std::vector<Bytes> &children);
Bytes device(const std::vector<Bytes> &children);                             // "DEVC"
Bytes stream(const std::vector<Bytes> &children);                             // "STRM"
Bytes padding_word();

// GPS5 stream in the camera's order: STMP, TSMP, STNM, GPSF, GPSU, GPSP, UNIT, SCAL, GPS5.
struct Gps5Stream {
    std::vector<std::array<int32_t, 5>> samples;
    int fix = 3;          // -1: no GPSF
    int precision = 150;  // -1: no GPSP
    const char *key = "GPS5";
    int elements = 5;     // written per sample (samples are cut or zero-filled)
    bool scale_before_fix = false;  // SCAL placed before GPSF
};
Bytes gps5_stream(const Gps5Stream &s);

// GPS9 stream: STMP, TSMP, STNM, [GPSF], [GPSP], TYPE "lllllllSS", SCAL x9, GPS9 "?" 32 x n.
struct Gps9Sample {
    std::array<int32_t, 7> ints;
    uint16_t dop;
    uint16_t fix;  // the ninth element
};
struct Gps9Stream {
    std::vector<Gps9Sample> samples;
    int fix = -1;
    int precision = -1;
};
Bytes gps9_stream(const Gps9Stream &s);

// An accelerometer stream ("ACCL" s 6 x n with a one-value SCAL), as cameras put before GPS.
Bytes accl_stream(int samples);

// Bit strings written as "0 0 10 1" (spaces ignored), most significant bit first.
struct BitWriter {
    std::vector<int> bits;
    BitWriter &put(const std::string &text);
    BitWriter &put_value(uint32_t value, int count);
    BitWriter &end_code() { return put_value(0xE3C5, 16); }
    BitWriter &escape(int32_t raw, int count) { put_value(0xE3C4, 16); return put_value(uint32_t(raw), count); }
    Bytes words() const;  // padded to a 16-bit word
};

struct CompressedChannel {
    uint16_t quantiser;
    BitWriter bits;
};
// A "#" entry: carried type word, first sample, then per channel quantiser, padding to an
// even offset and the bit stream.
Bytes compressed(const char *key, char type, uint8_t size, uint16_t repeat, const Bytes &first_sample,
                 const std::vector<CompressedChannel> &channels);

} // namespace gpmf_test
