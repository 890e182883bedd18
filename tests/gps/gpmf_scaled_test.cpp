// Scaled samples: type conversions, divisors, axis matrices and refusals.
#include "gpmf_builder.h"
#include "gpmf_scaled.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

using namespace gpmf_test;

namespace {

// Converts the entry `key` of a payload whose stream holds `children`.
struct Scaled {
    // Holds the payload that the cursor is bound to, so it has to live as long as c.
    Bytes data;
    GpmfCursor c{};
    // Stays -1 until the conversion in the constructor has returned its status.
    int status = -1;
    std::vector<uint8_t> out;

    // Wraps the children in one stream and one device, binds the cursor, finds the key and
    // converts `count` samples from sample 0. The setup steps are checked here, while the
    // conversion status is left to the test, which may expect a refusal. An out_size of 0 selects
    // a 1024-byte buffer.
    Scaled(const std::vector<Bytes> &children, const char *key, char type, uint32_t count, uint32_t out_size = 0)
        : data(device({stream(children)}))
    {
        EXPECT_EQ(GPMF_Init(&c, data.data(), uint32_t(data.size())), GPMF_STATUS_OK);
        // Packs the key with its first character in the lowest byte. Going through uint8_t keeps a
        // character above 0x7F from sign-extending into the higher bytes.
        uint32_t k = uint32_t(uint8_t(key[0])) | uint32_t(uint8_t(key[1])) << 8 | uint32_t(uint8_t(key[2])) << 16 |
                     uint32_t(uint8_t(key[3])) << 24;
        EXPECT_EQ(GPMF_FindNext(&c, k, GPMF_STEP_INTO_NESTS), GPMF_STATUS_OK) << key;
        // The fill byte 0xAB marks output that was never written, which is what untouched() looks
        // for.
        out.assign(out_size ? out_size : 1024, 0xAB);
        status = GPMF_ScaledData(&c, out.data(), uint32_t(out.size()), 0, count, uint32_t(type));
    }
    ~Scaled() { GPMF_Free(&c); }
    // The index counts elements of T, not bytes, so T has to match the output type of the
    // conversion. Nothing checks the range: i must lie within the buffer.
    template <typename T> T at(size_t i) const
    {
        T v;
        memcpy(&v, out.data() + i * sizeof(T), sizeof(T));
        return v;
    }
    bool untouched() const
    {
        for (uint8_t b : out)
            if (b != 0xAB)
                return false;
        return true;
    }
};

const Bytes gps_scale = ints("SCAL", 'l', {10000000, 10000000, 1000, 1000, 100});
const Bytes gps_sample = ints("GPS5", 'l', {473977446, 85448220, 50123, 1234, 1300}, 5);

TEST(ScaledData, GpsPositionsAsDoublesAndIntegers)
{
    Scaled d({gps_scale, gps_sample}, "GPS5", 'd', 1);
    ASSERT_EQ(d.status, GPMF_STATUS_OK);
    const double expected[] = {47.3977446, 8.544822, 50.123, 1.234, 13.0};
    for (int i = 0; i < 5; i++)
        EXPECT_DOUBLE_EQ(d.at<double>(i), expected[i]) << i;

    Scaled l({gps_scale, gps_sample}, "GPS5", 'l', 1);
    ASSERT_EQ(l.status, GPMF_STATUS_OK);
    // Integer output drops the fraction, so 47.3977446 becomes 47 and 8.544822 becomes 8.
    const int32_t truncated[] = {47, 8, 50, 1, 13};
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(l.at<int32_t>(i), truncated[i]) << i;
}

TEST(ScaledData, ConversionRulesPerOutputType)
{
    // Floats saturate where wide integers wrap: 1e20 becomes INT32_MAX, but 0x12345 as 's' keeps
    // 0x2345. For integer output a float scale is truncated first, so 9 with scale 2.9 gives 9 / 2
    // = 4, not 3. Dividing the minimum by -1 would overflow, and the minimum itself is the defined
    // result. The scale's own sign counts: byte 200 divides 60000 to 300, while -1 turns 200 into
    // -200, which an unsigned output clamps to 0.
    struct Case {
        const char *name;
        std::vector<Bytes> children;  // the entry converted is "VALS", one sample
        char out;
        double expected;              // compared after converting the output to double
    } cases[] = {
        {"unsigned without SCAL as l", {ints("VALS", 'L', {3})}, 'l', 3},
        {"negative as L becomes 0", {ints("VALS", 'l', {-5})}, 'L', 0},
        {"negative as l stays", {ints("VALS", 'l', {-5})}, 'l', -5},
        {"float truncated before the division", {ints("SCAL", 'l', {2}), floats("VALS", {7.9f})}, 'l', 3},
        {"scale 0 gives 0 for integers", {ints("SCAL", 'l', {0}), ints("VALS", 'l', {5})}, 'l', 0},
        {"scale 0 gives infinity for doubles", {ints("SCAL", 'l', {0}), ints("VALS", 'l', {5})}, 'd', INFINITY},
        {"minimum divided by -1 stays minimum", {ints("SCAL", 'l', {-1}), ints("VALS", 'l', {INT32_MIN})}, 'l',
         double(INT32_MIN)},
        {"16-bit minimum divided by -1", {ints("SCAL", 's', {-1}), ints("VALS", 's', {-32768})}, 's', -32768},
        {"float saturates high", {floats("VALS", {1e20f})}, 'l', double(INT32_MAX)},
        {"float saturates low as unsigned", {floats("VALS", {-1e20f})}, 'L', 0},
        {"float not-a-number becomes 0", {floats("VALS", {NAN})}, 'l', 0},
        {"wide value keeps its low 16 bits", {ints("VALS", 'l', {0x12345})}, 's', 0x2345},
        {"unsigned 16-bit scale byte", {ints("SCAL", 'B', {200}), ints("VALS", 'S', {60000})}, 'S', 300},
        {"signed byte scale for unsigned output", {ints("SCAL", 'b', {-1}), ints("VALS", 'B', {200})}, 'B', 0},
        {"64-bit value to double", {ints("VALS", 'J', {int64_t(1) << 40})}, 'd', 1099511627776.0},
        {"64-bit value keeps low 32 bits", {ints("VALS", 'j', {(int64_t(1) << 40) + 7})}, 'l', 7},
        {"float output", {ints("SCAL", 'l', {4}), ints("VALS", 's', {-10})}, 'f', -2.5},
        {"float scale truncated for integers", {floats("SCAL", {2.9f}), ints("VALS", 'l', {9})}, 'l', 4},
    };
    for (const Case &c : cases) {
        Scaled s(c.children, "VALS", c.out, 1);
        // Stops before the values are read, since after a refusal the buffer still holds the fill
        // bytes.
        ASSERT_EQ(s.status, GPMF_STATUS_OK) << c.name;
        // A double holds every 32-bit integer exactly, so one exact comparison serves all output
        // types.
        double got = 0;
        switch (c.out) {
        case 'd': got = s.at<double>(0); break;
        case 'f': got = s.at<float>(0); break;
        case 'l': got = s.at<int32_t>(0); break;
        case 'L': got = s.at<uint32_t>(0); break;
        case 's': got = s.at<int16_t>(0); break;
        case 'S': got = s.at<uint16_t>(0); break;
        case 'b': got = s.at<int8_t>(0); break;
        case 'B': got = s.at<uint8_t>(0); break;
        }
        EXPECT_EQ(got, c.expected) << c.name;
    }
    // 0 / 0 gives not-a-number, which never equals itself and so cannot be an expected value in
    // the table.
    Scaled nan_case({ints("SCAL", 'l', {0}), ints("VALS", 'l', {0})}, "VALS", 'd', 1);
    EXPECT_TRUE(std::isnan(nan_case.at<double>(0)));
}

TEST(ScaledData, RefusalsLeaveTheOutputAlone)
{
    // The GPS sample has 5 elements, so doubles need 40 bytes and 39 is one too few. "ll"
    // describes 8 bytes where the structure has 4. An out_size of 0 means the default buffer.
    struct Case {
        const char *name;
        std::vector<Bytes> children;
        char out;
        uint32_t count, out_size;
        int status;
    } cases[] = {
        {"three divisors for five elements", {ints("SCAL", 'l', {1, 2, 3}), gps_sample}, 'd', 1, 0,
         GPMF_STATUS_SCALE_COUNT_FAULT},
        {"divisor of an unsupported type", {doubles("SCAL", {2.0}), gps_sample}, 'd', 1, 0, GPMF_STATUS_UNSUPPORTED_TYPE},
        {"unknown output type", {gps_sample}, 'x', 1, 0, GPMF_STATUS_UNSUPPORTED_TYPE},
        {"more samples than the entry holds", {gps_sample}, 'd', 2, 0, GPMF_STATUS_INVALID_ARGUMENT},
        {"output buffer too small", {gps_sample}, 'd', 1, 39, GPMF_STATUS_INVALID_ARGUMENT},
        {"complex entry without TYPE", {klv("GPS5", '?', 4, 1, {0, 0, 0, 1})}, 'd', 1, 0,
         GPMF_STATUS_COMPLEX_TYPE_FAULT},
        {"complex entry whose TYPE size differs", {chars("TYPE", "ll"), klv("GPS5", '?', 4, 1, {0, 0, 0, 1})}, 'd', 1,
         0, GPMF_STATUS_COMPLEX_TYPE_FAULT},
        {"FourCC to a 16-bit output", {fourccs("GPS5", {"ABCD"})}, 's', 1, 0, GPMF_STATUS_UNSUPPORTED_TYPE},
    };
    for (const Case &c : cases) {
        Scaled s(c.children, "GPS5", c.out, c.count, c.out_size);
        EXPECT_EQ(s.status, c.status) << c.name;
        // The status alone would not show a partial write. These faults have to be detected before
        // the first element is stored.
        EXPECT_TRUE(s.untouched()) << c.name;
    }
    // A character element is refused where it is met; elements before it stay.
    Scaled chars_entry({chars("TYPE", "lc"), klv("MIXD", '?', 5, 1, {0, 0, 0, 9, 'x'})}, "MIXD", 'l', 1);
    // "lc" describes 4 + 1 = 5 bytes, which matches the structure size. The entry therefore passes
    // the size check and conversion begins before the character is met.
    EXPECT_EQ(chars_entry.status, GPMF_STATUS_UNSUPPORTED_TYPE);
    EXPECT_EQ(chars_entry.at<int32_t>(0), 9);
}

TEST(ScaledData, AxisOrdersAndCalibrationMatrices)
{
    // The input order names the stored values: with "ZXY", Z is 10, X is 20 and Y is 30, so "XYZ"
    // output reads 20, 30, 10. In the last case of the table the first axis is 3 * 10 / 2 = 15.
    // The matrix with a 2 gives 2 * 10 = 20 on the first axis and leaves the rest in place, so the
    // axis orders beside it have no effect.
    const Bytes sample = ints("ACCL", 's', {10, 20, 30}, 3);
    struct Case {
        const char *name;
        std::vector<Bytes> children;
        std::vector<int16_t> expected;
    } cases[] = {
        {"ORIN ZXY to ORIO XYZ", {chars("ORIN", "ZXY"), chars("ORIO", "XYZ"), sample}, {20, 30, 10}},
        {"lower-case output axis negates", {chars("ORIN", "ZXY"), chars("ORIO", "xYZ"), sample}, {-20, 30, 10}},
        {"orders of another length are ignored", {chars("ORIN", "ZX"), chars("ORIO", "XZ"), sample}, {10, 20, 30}},
        {"a matrix with a 2 is applied directly",
         {ints("MTRX", 's', {2, 0, 0, 0, 1, 0, 0, 0, 1}), chars("ORIN", "ZXY"), chars("ORIO", "XYZ"), sample},
         {20, 20, 30}},
        {"a permutation matrix alone is not applied", {ints("MTRX", 's', {0, 1, 0, 0, 0, 1, 1, 0, 0}), sample},
         {10, 20, 30}},
        {"a permutation matrix gives way to the axis orders",
         {ints("MTRX", 's', {0, 1, 0, 0, 0, 1, 1, 0, 0}), chars("ORIN", "XYZ"), chars("ORIO", "YXZ"), sample},
         {20, 10, 30}},
        {"matrix and scale together", {ints("SCAL", 's', {2}), ints("MTRX", 's', {3, 0, 0, 0, 1, 0, 0, 0, 1}), sample},
         {15, 10, 15}},
    };
    for (const Case &c : cases) {
        Scaled s(c.children, "ACCL", 's', 1);
        ASSERT_EQ(s.status, GPMF_STATUS_OK) << c.name;
        std::vector<int16_t> got = {s.at<int16_t>(0), s.at<int16_t>(1), s.at<int16_t>(2)};
        EXPECT_EQ(got, c.expected) << c.name;
    }
    // Three elements need a matrix of 3 * 3 = 9 values. Four are refused instead of being ignored
    // like axis orders of the wrong length.
    Scaled wrong({ints("MTRX", 's', {1, 0, 0, 1}), sample}, "ACCL", 's', 1);
    EXPECT_EQ(wrong.status, GPMF_STATUS_SCALE_COUNT_FAULT);
}

TEST(ScaledData, ComplexSamplesUseTheirTypeList)
{
    Bytes raw;
    // Appends the value with its highest byte first, the order in which the payload stores it.
    auto be32 = [&](uint32_t v) { for (int i = 3; i >= 0; i--) raw.push_back(uint8_t(v >> (8 * i))); };
    for (int32_t v : {473977000, -85440000, 500000, 1000, 2000, 8766, 12000})
        be32(uint32_t(v));
    raw.insert(raw.end(), {0x00, 0x96, 0xFF, 0xFF});  // DOP 150, fix 65535 (must read unsigned)
    // Seven 4-byte and two 2-byte fields fill the 32-byte structure, and "SCAL" has one divisor
    // for each of the nine. For example, -85440000 / 10000000 = -8.544 and 150 / 100 = 1.5.
    Scaled s({chars("TYPE", "lllllllSS"), ints("SCAL", 'l', {10000000, 10000000, 1000, 1000, 100, 1, 1000, 100, 1}),
              klv("GPS9", '?', 32, 1, raw)},
             "GPS9", 'd', 1);
    ASSERT_EQ(s.status, GPMF_STATUS_OK);
    const double expected[] = {47.3977, -8.544, 500.0, 1.0, 20.0, 8766.0, 12.0, 1.5, 65535.0};
    for (int i = 0; i < 9; i++)
        EXPECT_DOUBLE_EQ(s.at<double>(i), expected[i]) << i;
}

TEST(ScaledData, CompressedEntriesAreDecodedFirst)
{
    // The bytes 0x00 0x64 are the first sample, 100, which the scale 2 turns into 50. The other
    // three samples exist only in the coded bits, so their 49 requires decoding before the
    // division.
    Bytes entry = compressed("ACCL", 's', 2, 4, {0x00, 0x64}, {{2, BitWriter().put("10 1").end_code()}});
    Scaled s({ints("SCAL", 's', {2}), entry}, "ACCL", 'l', 4);
    ASSERT_EQ(s.status, GPMF_STATUS_OK);
    std::vector<int32_t> got = {s.at<int32_t>(0), s.at<int32_t>(1), s.at<int32_t>(2), s.at<int32_t>(3)};
    EXPECT_EQ(got, (std::vector<int32_t>{50, 49, 49, 49}));
}

TEST(ScaledData, WrappersSizeTheirBuffers)
{
    Bytes data = device({stream({gps_scale, ints("GPS5", 'l', {473977446, 85448220, 50123, 1234, 1300,
                                                               473977546, 85448320, 50124, 1235, 1301}, 5)})});
    GpmfCursor c{};
    ASSERT_EQ(GPMF_Init(&c, data.data(), uint32_t(data.size())), GPMF_STATUS_OK);
    ASSERT_EQ(GPMF_FindNext(&c, gpmf_fourcc("GPS5"), GPMF_STEP_INTO_NESTS), GPMF_STATUS_OK);
    // The wrapper allocates the output from the counts at the cursor, and scaled_data_free has to
    // release it.
    ScaledSamples s = scaled_data_get(&c, 'd');
    EXPECT_EQ(s.sample_count, 2u);
    EXPECT_EQ(s.element_count, 5u);
    // Two samples of 5 elements at 8 bytes each make 80.
    EXPECT_EQ(s.byte_size, 80u);
    ASSERT_NE(s.samples, nullptr);
    // Samples are stored one after another, so index 5 is the first element of the second sample.
    EXPECT_DOUBLE_EQ(static_cast<double *>(s.samples)[5], 47.3977546);
    scaled_data_free(s);
    EXPECT_EQ(get_gpmf_sample_type_size('l'), 4u);
}

} // namespace
