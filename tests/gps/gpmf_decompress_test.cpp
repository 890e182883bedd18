// Compressed ("#") entries decoded from hand-made bit strings.
#include "gpmf_builder.h"
#include "gpmf_parser.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace gpmf_test;

namespace {

// Wraps one compressed entry in a stream and a device, then leaves the cursor standing on it. The
// cursor reads from data, so the two are kept together and data must not change while the cursor
// is in use.
struct Entry {
    Bytes data;
    GpmfCursor c{};
    explicit Entry(const Bytes &compressed_entry) : data(device({stream({compressed_entry})}))
    {
        EXPECT_EQ(GPMF_Init(&c, data.data(), uint32_t(data.size())), GPMF_STATUS_OK);
        // The search goes by this key, so each entry handed to this type has to be named ACCL.
        EXPECT_EQ(GPMF_FindNext(&c, gpmf_fourcc("ACCL"), GPMF_STEP_INTO_NESTS), GPMF_STATUS_OK);
    }
    ~Entry() { GPMF_Free(&c); }
};

// Decodes all samples and widens them to 64 bits for comparison. Multi-byte values are copied out
// in the machine's own byte order, since the formatted output is no longer big-endian.
std::vector<int64_t> decode(Entry &e, int width, bool is_signed)
{
    uint32_t size = 0;
    EXPECT_EQ(GPMF_DecompressedSize(&e.c, &size), GPMF_STATUS_OK);
    std::vector<uint8_t> out(size + 4);
    int status = GPMF_FormattedData(&e.c, out.data(), uint32_t(out.size()), 0, GPMF_Repeat(&e.c));
    EXPECT_EQ(status, GPMF_STATUS_OK);
    std::vector<int64_t> values;
    // Counts single elements, not samples: three samples of two bytes each, read with width 1,
    // give 6 values.
    uint32_t n = GPMF_Repeat(&e.c) * GPMF_StructSize(&e.c) / width;
    for (uint32_t i = 0; i < n; i++) {
        const uint8_t *p = out.data() + i * width;
        if (width == 1)
            values.push_back(is_signed ? int8_t(p[0]) : p[0]);
        else if (width == 2) {
            uint16_t v;
            memcpy(&v, p, 2);
            values.push_back(is_signed ? int16_t(v) : v);
        } else {
            uint32_t v;
            memcpy(&v, p, 4);
            values.push_back(is_signed ? int32_t(v) : v);
        }
    }
    return values;
}

Bytes be16(int v) { return {uint8_t(v >> 8), uint8_t(v)}; }

TEST(GpmfDecompress, ZeroRunSamplesTakeTheNewValue)
{
    // "0 0 10 1": two zero deltas then -1 in one window; the run takes the new value too.
    Entry e(compressed("ACCL", 's', 2, 5, be16(1000), {{3, BitWriter().put("0 0 10 1").end_code()}}));
    // The delta -1 times quantiser 3 gives 997, for the two zero-run samples and for the value's
    // own sample. The end code then repeats 997 for the fifth.
    EXPECT_EQ(decode(e, 2, true), (std::vector<int64_t>{1000, 997, 997, 997, 997}));
    // Type and repeat come from the word carried in the payload, not from the outer '#' header.
    EXPECT_EQ(GPMF_Type(&e.c), uint32_t('s'));
    EXPECT_EQ(GPMF_Repeat(&e.c), 5u);
}

// Each delta is multiplied by its channel's quantiser. In the escape case 100 - 20 * 2 gives 60,
// then + 1 * 2 gives 62, which the end code repeats. A run of 16 with value 1 covers 17 samples.
// The 32-bit case changes its halves separately: the high one goes from 1 to 2 and the low one
// from 2 to 1. In the byte case the second channel goes from 20 to 5, by -3 * 5.
TEST(GpmfDecompress, DecodesEveryChannelLayout)
{
    struct Case {
        const char *name;
        Bytes entry;
        int width;
        bool is_signed;
        std::vector<int64_t> expected;
    } cases[] = {
        {"escape with a raw 16-bit delta",
         compressed("ACCL", 's', 2, 5, be16(100), {{2, BitWriter().escape(-20, 16).put("10 0").end_code()}}), 2, true,
         {100, 60, 62, 62, 62}},
        {"zero-run prefix of 16",
         compressed("ACCL", 'S', 2, 20, be16(0), {{1, BitWriter().put("1111110 10 0").put("10 0").end_code()}}), 2,
         false, {0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2}},
        {"32-bit elements as two 16-bit channels",
         compressed("ACCL", 'l', 4, 3, {0, 1, 0, 2},
                    {{1, BitWriter().put("10 0").end_code()}, {1, BitWriter().put("10 1").end_code()}}),
         4, true, {0x00010002, 0x00020001, 0x00020001}},
        {"byte channels with a raw 8-bit delta",
         compressed("ACCL", 'b', 2, 3, {10, 20},
                    {{1, BitWriter().put("0 10 0").end_code()}, {5, BitWriter().escape(-3, 8).end_code()}}),
         1, true, {10, 20, 11, 5, 11, 5}},
    };
    for (Case &c : cases) {
        Entry e(c.entry);
        EXPECT_EQ(decode(e, c.width, c.is_signed), c.expected) << c.name;
    }
}

// Each entry breaks one limit and must be refused. With repeat 3, two samples may follow the
// first, but "0 0 0 0 10 0" codes five. Eight 2-byte samples need 16 bytes, and that case offers
// 8.
TEST(GpmfDecompress, RefusesDamagedStreams)
{
    struct Case {
        const char *name;
        Bytes entry;
        uint32_t out_size;
    } cases[] = {
        {"no end code: the window would refill past the payload",
         compressed("ACCL", 's', 2, 5, be16(0), {{1, BitWriter().put("10 0")}}), 16},
        {"more samples than the repeat",
         compressed("ACCL", 's', 2, 3, be16(0), {{1, BitWriter().put("0 0 0 0 10 0").end_code()}}), 16},
        {"output smaller than the samples", compressed("ACCL", 's', 2, 8, be16(0), {{1, BitWriter().end_code()}}), 8},
        {"carried 64-bit type", compressed("ACCL", 'd', 8, 2, Bytes(8, 0), {{1, BitWriter().end_code()}}), 32},
    };
    for (Case &c : cases) {
        Entry e(c.entry);
        // Has exactly the size that is passed on, so there is no spare room behind the stated
        // limit.
        std::vector<uint8_t> out(c.out_size);
        EXPECT_EQ(GPMF_Decompress(&e.c, out.data(), c.out_size), GPMF_STATUS_INVALID_ARGUMENT) << c.name;
    }
}

// The table is indexed by the next 16 bits of the stream, and bits_used tells how many of them the
// entry consumes. For 0 0 10 1 that is two zeros, two magnitude bits and a sign, 5 in all; the
// bits after them do not change the result. Sixteen zeros use the whole window and carry no value.
TEST(GpmfCodebook, WindowsDecodeByTheCodeTables)
{
    GpmfCodebookEntry *book = nullptr;
    ASSERT_EQ(GPMF_AllocCodebook(&book), GPMF_STATUS_OK);
    struct Case {
        uint16_t window;
        int command, zero_run, has_value, value, bits_used;
    } cases[] = {
        {0xE3C4, GPMF_CODEBOOK_ESCAPE, 0, 0, 0, 16},
        {0xE3C5, GPMF_CODEBOOK_END, 0, 0, 0, 16},
        {0b0010111100011110, GPMF_CODEBOOK_NORMAL, 2, 1, -1, 5},  // 0 0 10 1
        {0b1000000000000000, GPMF_CODEBOOK_NORMAL, 0, 1, 1, 3},   // 10 0
        {0b1111111100000000, GPMF_CODEBOOK_NORMAL, 0, 1, 22, 11}, // magnitude 22, +
        {0b1111110100000000, GPMF_CODEBOOK_NORMAL, 16, 1, 1, 10}, // run 16, then 10 0
        {0b1111111010100000, GPMF_CODEBOOK_NORMAL, 32, 1, -1, 11},// run 32, then 10 1
        {0b0000000000000000, GPMF_CODEBOOK_NORMAL, 16, 0, 0, 16}, // zeros to the end
        {0b1110001001100111, GPMF_CODEBOOK_NORMAL, 0, 1, -37, 16},// magnitude 37, -
    };
    for (const Case &c : cases) {
        const GpmfCodebookEntry &e = book[c.window];
        EXPECT_EQ(e.command, c.command) << std::hex << c.window;
        // Escape and end rows are compared by command alone; their other columns are not checked.
        if (c.command != GPMF_CODEBOOK_NORMAL)
            continue;
        EXPECT_EQ(e.zero_run, c.zero_run) << std::hex << c.window;
        EXPECT_EQ(e.has_value, c.has_value) << std::hex << c.window;
        EXPECT_EQ(e.value, c.value) << std::hex << c.window;
        EXPECT_EQ(e.bits_used, c.bits_used) << std::hex << c.window;
    }
    EXPECT_EQ(GPMF_FreeCodebook(book), GPMF_STATUS_OK);
    EXPECT_EQ(GPMF_FreeCodebook(nullptr), GPMF_STATUS_INVALID_ARGUMENT);
}

} // namespace
