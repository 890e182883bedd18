// EBML layer: variable-size integers, element walking with parent bounds, values, Void and
// CRC-32 elements.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../../libs/tqformat/src/ebml.h"
#include "tqutil/error.h"
#include "tqutil/mem.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs fill on a memory output and returns what it wrote.
template <typename Fill>
Bytes written(Fill fill)
{
    // The bytes are copied out because closing the dynamic buffer hands it to the caller, who must
    // free it. An error or an empty output gives an empty vector.
    TQIOContext *pb = nullptr;
    EXPECT_EQ(tqio_open_dyn_buf(&pb), 0);
    fill(pb);
    uint8_t *buf = nullptr;
    int n = tqio_close_dyn_buf(&pb, &buf);
    Bytes out(buf, buf + (n > 0 ? n : 0));
    tq_free(buf);
    return out;
}

// max_len is the widest integer the call may accept. value and len are compared only when
// expect_ret is 0, so the failing rows leave them at zero.
struct VarintCase {
    Bytes in;
    int max_len;
    int expect_ret;
    uint64_t value;
    int len;
};

TEST(EbmlVarint, DecodesLengthsMarkersAndUnknownSizes)
{
    // The zero bits before the first 1 give the length, and that marker bit is then removed. 0x21
    // is 0010 0001, so three bytes, and 21 02 03 becomes 0x010203. 127 takes two bytes, 40 7F,
    // because the one-byte form FF means an unknown size.
    const VarintCase cases[] = {
        {{0x81}, 8, 0, 1, 1},
        {{0x80}, 8, 0, 0, 1},
        {{0xFE}, 8, 0, 126, 1},
        {{0xFF}, 8, 0, EBML_UNKNOWN_SIZE, 1},                      // all ones: unknown
        {{0x40, 0x7F}, 8, 0, 127, 2},
        {{0x7F, 0xFF}, 8, 0, EBML_UNKNOWN_SIZE, 2},
        {{0x21, 0x02, 0x03}, 8, 0, 0x010203, 3},
        {{0x01, 0, 0, 0, 0, 0, 0x01, 0x00}, 8, 0, 256, 8},
        {{0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 8, 0, EBML_UNKNOWN_SIZE, 8},
        {{0x00, 0x81}, 8, ERRTAG_INVALID_DATA, 0, 0},              // no marker in the first byte
        {{0x40}, 8, ERRTAG_INVALID_DATA, 0, 0},                    // cut short
        {{0x10, 1, 2, 3}, 3, ERRTAG_INVALID_DATA, 0, 0},           // longer than allowed
        {{}, 8, ERRTAG_INVALID_DATA, 0, 0},
    };
    for (const VarintCase &c : cases) {
        uint64_t v = 0;
        int len = 0;
        int ret = ebml_parse_varint(c.in.data(), c.in.size(), c.max_len, &v, &len);
        EXPECT_EQ(ret, c.expect_ret) << "case with " << c.in.size() << " bytes, first " << (c.in.empty() ? -1 : c.in[0]);
        if (ret == 0) {
            EXPECT_EQ(v, c.value);
            EXPECT_EQ(len, c.len);
        }
    }
}

TEST(EbmlVarint, SizesRoundTripAtEveryLengthBoundary)
{
    // Each n-byte size holds up to 2^(7n) - 2; the next value needs one byte more.
    for (int n = 1; n <= 8; n++) {
        // For n = 1 top is 126, and 127 already needs two bytes since its one-byte form would be
        // all ones.
        uint64_t top = ((uint64_t)1 << (7 * n)) - 2;
        for (uint64_t v : {top, top + 1}) {
            // Eight bytes is the widest size, so there is no longer form for the value after the
            // last top.
            if (n == 8 && v == top + 1)
                continue;
            // Width 0 asks for the shortest form that fits.
            Bytes b = written([&](TQIOContext *pb) { ebml_put_size(pb, v, 0); });
            int expect = v == top ? n : n + 1;
            ASSERT_EQ((int)b.size(), expect) << v;
            uint64_t back;
            int len;
            ASSERT_EQ(ebml_parse_varint(b.data(), b.size(), 8, &back, &len), 0);
            EXPECT_EQ(back, v);
            EXPECT_EQ(len, expect);
        }
    }
    // A reserved width codes small values too (sizes patched in place later).
    Bytes wide = written([](TQIOContext *pb) { ebml_put_size(pb, 5, 8); });
    EXPECT_EQ(wide, (Bytes{0x01, 0, 0, 0, 0, 0, 0, 5}));
    // The marker 0x01 followed by 56 one bits; a writer can later overwrite it in place with a
    // real size of the same width.
    Bytes unknown = written([](TQIOContext *pb) { ebml_put_size(pb, EBML_UNKNOWN_SIZE, 8); });
    EXPECT_EQ(unknown, (Bytes{0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(EbmlVarint, SignedLaceDifferences)
{
    // The stored number has 2^(7n-1) - 1 taken off: 63 for one byte, 8191 for two. So BF holds 63
    // and gives 0, 80 holds 0 and gives -63, and 5F FF holds 8191 and gives 0 again.
    struct Case {
        Bytes in;
        int64_t value;
    } cases[] = {
        {{0xBF}, 0}, {{0xC0}, 1}, {{0xBE}, -1}, {{0x80}, -63}, {{0xFE}, 63},
        {{0x5F, 0xFF}, 0}, {{0x40, 0x00}, -8191}, {{0x7F, 0xFE}, 8191},
    };
    for (const Case &c : cases) {
        int64_t v;
        int len;
        ASSERT_EQ(ebml_parse_svarint(c.in.data(), c.in.size(), &v, &len), 0);
        EXPECT_EQ(v, c.value);
    }
}

TEST(EbmlVarint, IdsKeepTheirMarkerBits)
{
    // Unlike sizes, ids are compared with the marker still in, so these four bytes read as
    // 0x1A45DFA3.
    const Bytes id = {0x1A, 0x45, 0xDF, 0xA3};
    uint32_t v;
    int len;
    ASSERT_EQ(ebml_parse_id(id.data(), id.size(), &v, &len), 0);
    EXPECT_EQ(v, EBML_ID_HEADER);
    EXPECT_EQ(len, 4);
    const Bytes five = {0x08, 1, 2, 3, 4};  // five-byte IDs are beyond EBMLMaxIDLength 4
    EXPECT_EQ(ebml_parse_id(five.data(), five.size(), &v, &len), ERRTAG_INVALID_DATA);
    // One id of each length from one to four bytes.
    for (uint32_t x : {0xECu, 0x4286u, 0x2AD7B1u, 0x18538067u}) {
        Bytes b = written([&](TQIOContext *pb) { ebml_put_id(pb, x); });
        ASSERT_EQ((int)b.size(), ebml_id_size(x));
        ASSERT_EQ(ebml_parse_id(b.data(), b.size(), &v, &len), 0);
        EXPECT_EQ(v, x);
    }
}

TEST(EbmlReader, SkipsVoidAndCrcAndBoundsChildrenByTheirParent)
{
    Bytes body = written([](TQIOContext *pb) {
        ebml_put_binary(pb, EBML_ID_CRC32, "\0\0\0\0", 4);
        ebml_put_uint(pb, 0x4286, 1);
        ebml_put_void(pb, 7);
        ebml_put_string(pb, 0x4282, "matroska");
    });
    EbmlReader r = ebml_reader(body.data(), body.size());
    EbmlElement e;
    // ebml_next returns 1 with an element, 0 at the end of the data and a negative error for bad
    // data. The CRC and Void elements never come out, so the first result is already 0x4286.
    ASSERT_EQ(ebml_next(&r, &e), 1);
    EXPECT_EQ(e.id, 0x4286u);
    ASSERT_EQ(ebml_next(&r, &e), 1);
    EXPECT_EQ(e.id, 0x4282u);
    EXPECT_EQ(ebml_get_string(e), "matroska");
    EXPECT_EQ(ebml_next(&r, &e), 0);

    // A child claiming more bytes than its parent holds is rejected, not trusted.
    Bytes overrun = {0x42, 0x86, 0x88, 1, 2, 3};
    r = ebml_reader(overrun.data(), overrun.size());
    // 0x88 states a size of 8 but three bytes are left.
    EXPECT_EQ(ebml_next(&r, &e), ERRTAG_INVALID_DATA);
    // An unknown size runs to the end of the parent.
    Bytes unknown = {0xA0, 0xFF, 0xA1, 0x81, 0x07};
    r = ebml_reader(unknown.data(), unknown.size());
    ASSERT_EQ(ebml_next(&r, &e), 1);
    // A0 is the id and FF the unknown size, which leaves A1 81 07 as the body.
    EXPECT_EQ(e.size, 3u);
}

TEST(EbmlValues, UnsignedSignedFloatAndString)
{
    const uint8_t neg[] = {0xFF, 0x38};
    int64_t s;
    // The sign must be extended from the element's own width: FF 38 is -200 as 16 bits, but 65336
    // if read as unsigned.
    ASSERT_EQ(ebml_get_sint(EbmlElement{0, neg, 2}, &s), 0);
    EXPECT_EQ(s, -200);
    const uint8_t f32[] = {0x3F, 0xC0, 0, 0};
    double d;
    ASSERT_EQ(ebml_get_float(EbmlElement{0, f32, 4}, &d), 0);
    EXPECT_EQ(d, 1.5);
    // 3F C0 00 00 is 1.5 in single precision. A float of three bytes has no meaning, so it is
    // refused instead of padded.
    EXPECT_EQ(ebml_get_float(EbmlElement{0, f32, 3}, &d), ERRTAG_INVALID_DATA);
    const uint8_t nine[9] = {};
    uint64_t u;
    // Nine bytes do not fit in 64 bits, and the length is refused even though the bytes are all
    // zero.
    EXPECT_EQ(ebml_get_uint(EbmlElement{0, nine, 9}, &u), ERRTAG_INVALID_DATA);
    const uint8_t padded[] = {'e', 'n', 'g', 0, 0};
    EXPECT_EQ(ebml_get_string(EbmlElement{0, padded, 5}), "eng");

    // Written values read back, each in the fewest bytes.
    for (int64_t v : std::initializer_list<int64_t>{0, 1, -1, 127, 128, -128, -129, 1LL << 40, -(1LL << 40), INT64_MIN, INT64_MAX}) {
        // 127 and 128, like -128 and -129, lie on either side of what one signed byte holds: 128
        // in one byte would read back as -128. The INT64 limits need all eight bytes.
        Bytes b = written([&](TQIOContext *pb) { ebml_put_sint(pb, 0xFB, v); });
        EbmlReader r = ebml_reader(b.data(), b.size());
        EbmlElement e;
        ASSERT_EQ(ebml_next(&r, &e), 1);
        ASSERT_EQ(ebml_get_sint(e, &s), 0);
        EXPECT_EQ(s, v);
    }
    Bytes b = written([](TQIOContext *pb) { ebml_put_uint(pb, 0xD7, 0x1234); });
    // The id, then 0x82 for a size of two, then the value with its high byte first and no leading
    // zeros.
    EXPECT_EQ(b, (Bytes{0xD7, 0x82, 0x12, 0x34}));
}

TEST(EbmlVoid, FillsExactlyTheRequestedSpace)
{
    // Two bytes is the smallest Void: an id and a size of 0. The range also crosses the point
    // where the size field grows: 128 is 1 + 1 + 126, while 129 needs a two-byte size, 1 + 2 +
    // 126.
    for (uint64_t total = 2; total < 300; total++) {
        Bytes b = written([&](TQIOContext *pb) { ebml_put_void(pb, total); });
        ASSERT_EQ(b.size(), total);
        EbmlReader r = ebml_reader(b.data(), b.size());
        EbmlElement e;
        ASSERT_EQ(ebml_next(&r, &e), 0) << total;  // skipped, and nothing left over
    }
}

TEST(EbmlCrc32, ChecksTheSiblingsAfterIt)
{
    const char *check = "123456789";
    // The published check value of the common CRC-32 for these nine digits.
    EXPECT_EQ(ebml_crc32(reinterpret_cast<const uint8_t *>(check), 9), 0xCBF43926u);
    Bytes rest = written([](TQIOContext *pb) { ebml_put_string(pb, 0x4282, "webm"); });
    uint32_t crc = ebml_crc32(rest.data(), rest.size());
    // Id BF and size 4, then the checksum with its low byte first, unlike the big-endian integers
    // elsewhere in EBML. It covers the elements after it and not itself.
    Bytes body = {0xBF, 0x84, (uint8_t)crc, (uint8_t)(crc >> 8), (uint8_t)(crc >> 16), (uint8_t)(crc >> 24)};
    body.insert(body.end(), rest.begin(), rest.end());
    EXPECT_EQ(ebml_check_crc32(body.data(), body.size()), 1);
    // One flipped bit must be noticed. The three results are 1 for a match, an error for a
    // mismatch and 0 when the data does not begin with a CRC element.
    body.back() ^= 1;
    EXPECT_EQ(ebml_check_crc32(body.data(), body.size()), ERRTAG_INVALID_DATA);
    EXPECT_EQ(ebml_check_crc32(rest.data(), rest.size()), 0);
}

TEST(EbmlIo, HeadersFromByteIoRespectTheParentEnd)
{
    Bytes file = written([](TQIOContext *pb) {
        ebml_put_id(pb, 0x1F43B675);
        ebml_put_size(pb, 100, 0);
    });
    // The header takes 4 + 1 bytes, so the body starts at 5 and the file ends at 105.
    file.resize(file.size() + 100);
    TQIOContext *pb = nullptr;
    ASSERT_EQ(tqio_open_mem(&pb, file.data(), file.size()), 0);
    EbmlHeader h;
    // -1 stands for a parent with no known end, so the size is accepted as it is.
    ASSERT_EQ(ebml_read_header(pb, -1, &h), 0);
    EXPECT_EQ(h.id, 0x1F43B675u);
    EXPECT_EQ(h.size, 100u);
    EXPECT_EQ(h.data_pos, 5);
    tqio_seek(pb, 0, SEEK_SET);
    // The same element ends at 105, past a parent that ends at 50.
    EXPECT_EQ(ebml_read_header(pb, 50, &h), ERRTAG_INVALID_DATA);
    // A body longer than what the input holds is refused; a large one before any allocation.
    tqio_seek(pb, 5, SEEK_SET);
    std::vector<uint8_t> body;
    // 512 MB is under the 1 GB limit, so it is the 100 bytes left in the input that must stop it.
    // The capacity check shows that no such buffer was set aside first.
    EXPECT_EQ(ebml_read_body(pb, 512u << 20, 1u << 30, &body), ERRTAG_INVALID_DATA);
    EXPECT_LT(body.capacity(), 1u << 20);
    tqio_seek(pb, 5, SEEK_SET);
    EXPECT_EQ(ebml_read_body(pb, 1000, 1 << 20, &body), ERRTAG_INVALID_DATA);
    tqio_seek(pb, (int64_t)file.size(), SEEK_SET);
    // Standing exactly at the end is a normal end of file, kept apart from the invalid-data error
    // so that a caller can stop cleanly.
    EXPECT_EQ(ebml_read_header(pb, -1, &h), ERRTAG_EOF);
    tqio_closep(&pb);
}

} // namespace
