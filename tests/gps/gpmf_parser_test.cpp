// The GPMF cursor: binding, stepping, searches, sizes, complex types and modification.
#include "gpmf_builder.h"
#include "gpmf_parser.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace gpmf_test;

namespace {

// Builds small GPMF payloads in memory and checks what the parser makes of them, from binding a
// cursor to rewriting an entry in place. A typical test binds a payload through Bound, moves its
// cursor with a search or a step, then reads sizes or data at the entry reached. The cursor
// carries its position from call to call, so a later search starts where the last successful one
// stopped. Copies of it serve as independent probes, or as snapshots to compare after a call that
// failed.
constexpr uint32_t K(const char (&s)[5]) { return gpmf_fourcc(s); }

// A cursor bound to its own copy of the payload.
struct Bound {
    // The cursor is bound to this vector's storage, so the vector must stay alive and keep its
    // size while c is in use.
    Bytes data;
    GpmfCursor c{};
    int status;
    // The bytes are moved into the member before the body runs, so the address passed is that of
    // the final storage. The status is kept rather than asserted, which lets tests bind payloads
    // that are meant to be refused.
    explicit Bound(Bytes bytes) : data(std::move(bytes)) { status = GPMF_Init(&c, data.data(), uint32_t(data.size())); }
    ~Bound() { GPMF_Free(&c); }
};

Bytes gps_payload()
{
    Gps5Stream s;
    s.samples = {{473977446, 85448220, 50123, 1234, 1300}, {473977546, 85448320, 50124, 1235, 1301}};
    // The accelerometer stream comes before the GPS one, so a search for a key that both hold,
    // such as "SCAL", can land in the wrong stream.
    return device({ints("DVID", 'L', {7}), chars("DVNM", "Camera"), accl_stream(4), gps5_stream(s)});
}

TEST(GpmfBuilder, MatchesTheLiteralEncoding)
{
    // A "GPSF" entry with fix 3, as the format defines it byte for byte.
    const Bytes gpsf = {0x47, 0x50, 0x53, 0x46, 0x4C, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03};
    EXPECT_EQ(ints("GPSF", 'L', {3}), gpsf);
    // Structure size 3, repeat 1, type "c": three words, the padding byte 0.
    const Bytes three = {'A', 'B', 'C', 'D', 'c', 3, 0, 1, 'x', 'y', 'z', 0};
    EXPECT_EQ(chars("ABCD", "xyz"), three);
    // A nest holding that entry: type 0, size 1, repeat = bytes.
    const Bytes nested = {'D', 'E', 'V', 'C', 0, 1, 0, 12, 'A', 'B', 'C', 'D', 'c', 3, 0, 1, 'x', 'y', 'z', 0};
    EXPECT_EQ(device({three}), nested);
}

TEST(GpmfInit, ChecksTheTopLevel)
{
    // The device is 8 header bytes and a 12-byte entry, 20 in all. Without its last 4 bytes the
    // header still announces 12 bytes where 8 remain.
    const Bytes one = device({ints("GPSF", 'L', {3})});
    struct Case {
        const char *name;
        Bytes payload;
        int status;
    } cases[] = {
        {"four bytes", {'D', 'E', 'V', 'C'}, GPMF_STATUS_BAD_STRUCTURE},
        {"not DEVC first", stream({ints("GPSF", 'L', {3})}), GPMF_STATUS_BAD_STRUCTURE},
        {"device longer than payload", Bytes(one.begin(), one.end() - 4), GPMF_STATUS_BAD_STRUCTURE},
        {"one device", device({ints("GPSF", 'L', {3})}), GPMF_STATUS_OK},
    };
    for (const Case &c : cases) {
        Bound b(c.payload);
        EXPECT_EQ(b.status, c.status) << c.name;
    }
    GpmfCursor c;
    uint8_t byte = 0;
    EXPECT_EQ(GPMF_Init(&c, &byte, 0), GPMF_STATUS_INVALID_ARGUMENT);
    // A single byte stands behind the claimed 8, so the null cursor has to be noticed before the
    // payload is read.
    EXPECT_EQ(GPMF_Init(nullptr, &byte, 8), GPMF_STATUS_INVALID_ARGUMENT);
}

TEST(GpmfInit, DataAfterTheDevicesIsNeverRead)
{
    Bytes dev = device({ints("GPSF", 'L', {3})});
    Bound b(concat({dev, ints("GPSP", 'L', {150})}));
    ASSERT_EQ(b.status, GPMF_STATUS_OK);
    // The 20 bytes of the device make 5 words. The bound ends there, which leaves the 12 bytes of
    // "GPSP" outside it.
    EXPECT_EQ(b.c.buffer_words, dev.size() / 4);
    EXPECT_EQ(GPMF_FindNext(&b.c, K("GPSP"), GPMF_STEP_INTO_NESTS), GPMF_STATUS_END_OF_BUFFER);
}

TEST(GpmfSearch, FindsNestedKeysOnlyWhenDescending)
{
    Bound b(gps_payload());
    ASSERT_EQ(b.status, GPMF_STATUS_OK);
    GpmfCursor start = b.c;
    // The payload's only top-level entry is its "DEVC": passing it over reaches the end.
    EXPECT_EQ(GPMF_FindNext(&b.c, K("GPSF"), 0), GPMF_STATUS_END_OF_BUFFER);
    EXPECT_EQ(memcmp(&start, &b.c, sizeof start), 0) << "a failed search moves the cursor";
    // Inside the device the search passes "DVID", "DVNM" and the first stream and stops at
    // the last stream, which fills the rest of the level.
    GpmfCursor inside = b.c;
    // The failed search left b.c on the "DEVC", so one descending step lands on the first entry
    // inside it.
    ASSERT_EQ(GPMF_Next(&inside, GPMF_STEP_INTO_NESTS), GPMF_STATUS_OK);
    ASSERT_EQ(GPMF_Key(&inside), K("DVID"));
    EXPECT_EQ(GPMF_FindNext(&inside, K("GPSF"), 0), GPMF_STATUS_LAST_IN_LEVEL);
    EXPECT_EQ(GPMF_Key(&inside), K("DVID"));

    ASSERT_EQ(GPMF_FindNext(&b.c, K("GPSF"), GPMF_STEP_INTO_NESTS), GPMF_STATUS_OK);
    EXPECT_EQ(GPMF_Key(&b.c), K("GPSF"));
    // The entry lies inside a "DEVC" and a "STRM" but reports 1, because entries directly inside a
    // device are level 0.
    EXPECT_EQ(GPMF_NestLevel(&b.c), 1u);
    EXPECT_EQ(GPMF_Type(&b.c), uint32_t('L'));
    // Raw data is still big-endian, so it goes through the loader instead of being read as a host
    // integer.
    EXPECT_EQ(gpmf_load_be32(GPMF_RawData(&b.c)), 3u);
    // The device fields were picked up on the way.
    EXPECT_EQ(GPMF_DeviceID(&b.c), 7u);
    char name[32];
    ASSERT_EQ(GPMF_DeviceName(&b.c, name, sizeof name), GPMF_STATUS_OK);
    EXPECT_STREQ(name, "Camera");
    // "Camera" and its terminator need 7 bytes. A buffer of 6 is refused, not filled with a
    // shortened name.
    EXPECT_EQ(GPMF_DeviceName(&b.c, name, 6), GPMF_STATUS_INVALID_ARGUMENT);
}

TEST(GpmfSearch, ContinuesThroughFollowingDevices)
{
    Bound b(concat({device({ints("DVID", 'L', {1}), stream({ints("AAAA", 'L', {1})})}),
                    device({ints("DVID", 'L', {2}), stream({ints("BBBB", 'L', {2})})})}));
    ASSERT_EQ(GPMF_FindNext(&b.c, K("BBBB"), GPMF_STEP_INTO_NESTS), GPMF_STATUS_OK);
    // The second "DVID" has replaced the 1 picked up while passing through the first device.
    EXPECT_EQ(GPMF_DeviceID(&b.c), 2u);
    // A search only goes forward, so "AAAA" in the first device is out of reach until the state is
    // reset.
    EXPECT_EQ(GPMF_FindNext(&b.c, K("AAAA"), GPMF_STEP_INTO_NESTS), GPMF_STATUS_END_OF_BUFFER);
    GPMF_ResetState(&b.c);
    EXPECT_EQ(GPMF_FindNext(&b.c, K("AAAA"), GPMF_STEP_INTO_NESTS), GPMF_STATUS_OK);
    EXPECT_EQ(GPMF_Validate(&b.c, 1), GPMF_STATUS_OK);
    GPMF_ResetState(&b.c);
    EXPECT_EQ(GPMF_Validate(&b.c, 1), GPMF_STATUS_OK);
    // Two validations of the same two devices leave 2, not 4: the count does not build up from one
    // pass to the next.
    EXPECT_EQ(b.c.device_count, 2u);
}

TEST(GpmfSearch, BackwardSearchStaysInTheLevelBeforeTheEntry)
{
    Bound b(gps_payload());
    ASSERT_EQ(GPMF_FindNext(&b.c, K("GPS5"), GPMF_STEP_INTO_NESTS), GPMF_STATUS_OK);
    GpmfCursor at_gps5 = b.c;

    GpmfCursor scal = b.c;
    ASSERT_EQ(GPMF_FindPrev(&scal, K("SCAL"), 0), GPMF_STATUS_OK);
    // The GPS "SCAL" has one divisor for each of the five elements, so its repeat tells it apart
    // from the other stream's.
    EXPECT_EQ(GPMF_Repeat(&scal), 5u) << "found the accelerometer's SCAL instead of the GPS one";

    // DVID is one level up: found only when the search may climb.
    GpmfCursor dvid = b.c;
    EXPECT_EQ(GPMF_FindPrev(&dvid, K("DVID"), 0), GPMF_STATUS_NOT_FOUND);
    // A backward search that fails puts the whole cursor back, so dvid can be used for the next
    // attempt as it is.
    EXPECT_EQ(memcmp(&dvid, &at_gps5, sizeof dvid), 0);
    // Level 0 itself is never searched backwards.
    EXPECT_EQ(GPMF_FindPrev(&dvid, K("DVID"), GPMF_STEP_INTO_NESTS), GPMF_STATUS_NOT_FOUND);
    // Entries after the start are not found.
    GpmfCursor at_scal = scal;
    EXPECT_EQ(GPMF_FindPrev(&at_scal, K("GPS5"), 0), GPMF_STATUS_NOT_FOUND);

}

TEST(GpmfSearch, BackwardSearchClimbsEnclosingLevels)
{
    // "SCAL" and "SUBS" are at level 1, "TICK" and "GPS5" at level 2. Climbing from "GPS5" leads
    // to the level of "SUBS", where the search goes on backwards and meets "SCAL".
    Bound b(device({stream({ints("SCAL", 'l', {10}), nest("SUBS", {ints("TICK", 'L', {1}), ints("GPS5", 'l', {1})})})}));
    ASSERT_EQ(GPMF_FindNext(&b.c, K("GPS5"), GPMF_STEP_INTO_NESTS), GPMF_STATUS_OK);
    ASSERT_EQ(GPMF_NestLevel(&b.c), 2u);
    GpmfCursor probe = b.c;
    EXPECT_EQ(GPMF_FindPrev(&probe, K("SCAL"), 0), GPMF_STATUS_NOT_FOUND);
    ASSERT_EQ(GPMF_FindPrev(&probe, K("SCAL"), GPMF_STEP_INTO_NESTS), GPMF_STATUS_OK);
    EXPECT_EQ(GPMF_NestLevel(&probe), 1u);
    EXPECT_EQ(gpmf_load_be32(GPMF_RawData(&probe)), 10u);
    // The probe moved up to "SCAL", so it returns to "GPS5" first. "TICK" precedes it in the same
    // nest and needs no climbing.
    probe = b.c;
    EXPECT_EQ(GPMF_FindPrev(&probe, K("TICK"), 0), GPMF_STATUS_OK);
}

TEST(GpmfSearch, UnrecognisedTypesStopOnlyStrictSteps)
{
    // Type 'e' has no known element size. A tolerant step can still pass the entry, as structure
    // size 4 and repeat 1 in its header tell how far to go.
    Bytes payload = device({stream({klv("ODDE", 'e', 4, 1, {1, 2, 3, 4}), ints("GPS5", 'l', {1, 2, 3, 4, 5}, 5)})});
    Bound strict(payload);
    EXPECT_EQ(GPMF_FindNext(&strict.c, K("GPS5"), GPMF_STEP_INTO_NESTS), GPMF_STATUS_UNRECOGNISED_TYPE);
    Bound tolerant(payload);
    EXPECT_EQ(GPMF_FindNext(&tolerant.c, K("GPS5"), GPMF_STEP_INTO_NESTS | GPMF_STEP_TOLERANT), GPMF_STATUS_OK);
    EXPECT_EQ(GPMF_Validate(&strict.c, 1), GPMF_STATUS_UNRECOGNISED_TYPE) << "the whole buffer from the start";
}

TEST(GpmfSearch, PaddingWordsAreSkipped)
{
    // Padding appears between two entries, at the end of a stream and between two streams. At the
    // end of a stream a word is left in the level although no entry follows.
    Bytes payload = device({stream({ints("AAAA", 'L', {1}), padding_word(), ints("BBBB", 'L', {2}), padding_word()}),
                            padding_word(), stream({ints("CCCC", 'L', {3})})});
    Bound b(payload);
    // One cursor serves all three searches, so each starts at the previous hit and has to cross
    // the padding in between.
    for (uint32_t k : {K("AAAA"), K("BBBB"), K("CCCC")})
        ASSERT_EQ(GPMF_FindNext(&b.c, k, GPMF_STEP_INTO_NESTS), GPMF_STATUS_OK) << k;
    EXPECT_EQ(gpmf_load_be32(GPMF_RawData(&b.c)), 3u);
    EXPECT_EQ(GPMF_Validate(&b.c, 1), GPMF_STATUS_OK);
}

TEST(GpmfSearch, NestingStopsBelowSixteenLevels)
{
    for (int depth : {16, 17}) {
        Bytes inner = ints("LEAF", 'L', {1});
        // Each turn adds one nest around the leaf, so it ends up inside `depth` nests plus the
        // "DEVC".
        for (int i = 0; i < depth; i++)
            inner = nest("NEST", {inner});
        Bound b(device({inner}));
        // Binding succeeds at depth 17 too, since it does not look that deep. The fault shows when
        // the search descends.
        ASSERT_EQ(b.status, GPMF_STATUS_OK);
        int status = GPMF_FindNext(&b.c, K("LEAF"), GPMF_STEP_INTO_NESTS);
        EXPECT_EQ(status, depth <= GPMF_NEST_LIMIT ? GPMF_STATUS_OK : GPMF_STATUS_BAD_STRUCTURE) << depth;
    }
}

TEST(GpmfSteps, EntryOccupiesItsPaddedWords)
{
    Bound b(device({stream({chars("ABCD", "xyz"), ints("NEXT", 'L', {9})})}));
    ASSERT_EQ(GPMF_FindNext(&b.c, K("ABCD"), GPMF_STEP_INTO_NESTS), GPMF_STATUS_OK);
    uint32_t at = b.c.position;
    ASSERT_EQ(GPMF_Next(&b.c, 0), GPMF_STATUS_OK);
    // Two header words and one word for "xyz" with its padding byte make 3. Positions count words,
    // not bytes.
    EXPECT_EQ(b.c.position - at, 3u);
    EXPECT_EQ(GPMF_Key(&b.c), K("NEXT"));
    EXPECT_EQ(GPMF_Next(&b.c, 0), GPMF_STATUS_LAST_IN_LEVEL);
}

TEST(GpmfSteps, SeekToSamplesStopsAtTheSampleEntry)
{
    Bound b(gps_payload());
    ASSERT_EQ(GPMF_FindNext(&b.c, K("STRM"), GPMF_STEP_INTO_NESTS), GPMF_STATUS_OK);  // the ACCL stream
    ASSERT_EQ(GPMF_SeekToSamples(&b.c), GPMF_STATUS_OK);
    EXPECT_EQ(GPMF_Key(&b.c), K("ACCL"));

    // Both keys are reserved ones that describe samples, so the seek runs out of entries in this
    // stream.
    Bound reserved_last(device({stream({ints("TSMP", 'L', {1}), ints("SCAL", 'l', {1})})}));
    ASSERT_EQ(GPMF_FindNext(&reserved_last.c, K("STRM"), GPMF_STEP_INTO_NESTS), GPMF_STATUS_OK);
    GpmfCursor before = reserved_last.c;
    EXPECT_EQ(GPMF_SeekToSamples(&reserved_last.c), GPMF_STATUS_NOT_FOUND);
    EXPECT_EQ(memcmp(&before, &reserved_last.c, sizeof before), 0);
}

TEST(GpmfSizes, SampleCountsAndElements)
{
    Bound b(device({stream({ints("TICK", 'L', {1}), ints("TICK", 'L', {2}), ints("TICK", 'L', {3}),
                            ints("ACCL", 's', {1, 2, 3, 4, 5, 6, 7, 8, 9}, 3)})}));
    ASSERT_EQ(GPMF_FindNext(&b.c, K("TICK"), GPMF_STEP_INTO_NESTS), GPMF_STATUS_OK);
    // Each "TICK" has repeat 1, so this 3 comes from counting the entries with the same key. For
    // "ACCL" below, 9 values at 3 per structure give repeat 3 in a single entry.
    EXPECT_EQ(GPMF_PayloadSampleCount(&b.c), 3u);
    ASSERT_EQ(GPMF_FindNext(&b.c, K("ACCL"), GPMF_STEP_INTO_NESTS), GPMF_STATUS_OK);
    EXPECT_EQ(GPMF_PayloadSampleCount(&b.c), 3u);
    EXPECT_EQ(GPMF_ElementsInStruct(&b.c), 3u);
    EXPECT_EQ(GPMF_RawDataSize(&b.c), 18u);
    // The 9 values take 2 bytes each as stored, 18 in all, and 8 bytes each as doubles, 72 in all.
    EXPECT_EQ(GPMF_ScaledDataSize(&b.c, 'd'), 72u);
}

TEST(GpmfComplexType, ExpandsAndSizes)
{
    // "f[3]L" expands to "fffL", 4 elements of 4 bytes. An empty count stands for one, so "f[]L"
    // is 2 elements and 8 bytes. "lllllllSS" takes 7 * 4 + 2 * 2 = 32 bytes.
    struct Case {
        const char *type;
        uint32_t elements;  // from GPMF_ElementsInStruct, 0 when unusable
        uint32_t bytes;     // GPMF_SizeOfComplexTYPE
    } cases[] = {
        {"lllllllSS", 9, 32},
        {"f[3]L", 4, 16},
        {"f[]L", 2, 8},
        {"B[64]", 0, 0},  // expands to 64 characters: one too many
        {"B[63]", 63, 63},
        {"[l", 2, 0},     // a leading "[" is an ordinary character, without a size
    };
    for (const Case &c : cases) {
        // The "CPLX" structure is 4 bytes whatever the type list says. The element count follows
        // the list alone, so the first case gives 9 although its elements would need 32 bytes.
        Bound b(device({stream({chars("TYPE", c.type), klv("CPLX", '?', 4, 1, {0, 0, 0, 0})})}));
        ASSERT_EQ(GPMF_FindNext(&b.c, K("CPLX"), GPMF_STEP_INTO_NESTS), GPMF_STATUS_OK) << c.type;
        EXPECT_EQ(GPMF_ElementsInStruct(&b.c), c.elements) << c.type;
        EXPECT_EQ(GPMF_SizeOfComplexTYPE(c.type, uint32_t(strlen(c.type))), c.bytes) << c.type;
    }
    char out[8];
    // On entry this is the size of the buffer, on success the length without the terminator. It
    // therefore has to be set again before each call.
    uint32_t cap = sizeof out;
    ASSERT_EQ(GPMF_ExpandComplexTYPE("s[3]f", 5, out, &cap), GPMF_STATUS_OK);
    EXPECT_STREQ(out, "sssf");
    EXPECT_EQ(cap, 4u);
    cap = 4;  // "sssf" and its terminator need 5
    EXPECT_EQ(GPMF_ExpandComplexTYPE("s[3]f", 5, out, &cap), GPMF_STATUS_INVALID_ARGUMENT);
}

TEST(GpmfFormattedData, CopiesSamplesInHostOrder)
{
    // A structure is 4 + 2 = 6 bytes, and each field is swapped by its own width: 00 00 01 00
    // becomes 256 and FF FE becomes 0xFFFE.
    Bound b(device({stream({chars("TYPE", "lS"), klv("CPLX", '?', 6, 2, {0, 0, 1, 0, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0, 7}),
                            ints("ACCL", 's', {-2, 300, 5, 6}, 2)})}));
    ASSERT_EQ(GPMF_FindNext(&b.c, K("CPLX"), GPMF_STEP_INTO_NESTS), GPMF_STATUS_OK);
    uint8_t out[12];
    ASSERT_EQ(GPMF_FormattedData(&b.c, out, sizeof out, 0, 2), GPMF_STATUS_OK);
    int32_t l0, l1;
    uint16_t s0, s1;
    // The output is packed like the entry, so the second 'l' begins at offset 6. Copying avoids
    // reading it through a misaligned pointer.
    memcpy(&l0, out, 4);
    memcpy(&s0, out + 4, 2);
    memcpy(&l1, out + 6, 4);
    memcpy(&s1, out + 10, 2);
    EXPECT_EQ(l0, 256);
    EXPECT_EQ(s0, 0xFFFE);
    EXPECT_EQ(l1, -1);
    EXPECT_EQ(s1, 7);

    ASSERT_EQ(GPMF_FindNext(&b.c, K("ACCL"), GPMF_STEP_INTO_NESTS), GPMF_STATUS_OK);
    int16_t v[2];
    // Starting at sample 1 skips the pair -2, 300.
    ASSERT_EQ(GPMF_FormattedData(&b.c, v, sizeof v, 1, 1), GPMF_STATUS_OK);
    EXPECT_EQ(v[0], 5);
    EXPECT_EQ(v[1], 6);
    EXPECT_EQ(GPMF_FormattedData(&b.c, v, sizeof v, 1, 2), GPMF_STATUS_INVALID_ARGUMENT) << "past the samples";
    EXPECT_EQ(GPMF_FormattedData(&b.c, v, 2, 0, 1), GPMF_STATUS_INVALID_ARGUMENT) << "output too small";
}

TEST(GpmfModify, ReplacesOnlyAnEntryOfTheSameWordCount)
{
    Bound b(device({stream({ints("GPSF", 'L', {3}), ints("GPSP", 'S', {150})})}));
    ASSERT_EQ(GPMF_FindNext(&b.c, K("GPSF"), GPMF_STEP_INTO_NESTS), GPMF_STATUS_OK);
    Bytes before = b.data;
    uint32_t two[2] = {1, 2};
    // "GPSF" has one data word and the two values need two. Growing it would shift the entries
    // behind it and break the sizes stored in the enclosing nests.
    EXPECT_EQ(GPMF_Modify(&b.c, K("GPSF"), K("GPSF"), 'L', 4, 2, two), GPMF_STATUS_BAD_STRUCTURE);
    EXPECT_EQ(b.data, before);
    EXPECT_EQ(GPMF_Modify(&b.c, K("NONE"), K("NONE"), 'L', 4, 1, two), GPMF_STATUS_NOT_FOUND);

    uint16_t dop = 0x1234;
    GpmfCursor at = b.c;
    // One 16-bit value still fills a padded word, so key and value can change while the length
    // stays the same. The value is passed in host order and stored big-endian.
    ASSERT_EQ(GPMF_Modify(&b.c, K("GPSP"), K("GPSQ"), 'S', 2, 1, &dop), GPMF_STATUS_OK);
    EXPECT_EQ(memcmp(&at, &b.c, sizeof at), 0) << "the caller's cursor moved";
    ASSERT_EQ(GPMF_FindNext(&b.c, K("GPSQ"), GPMF_STEP_INTO_NESTS), GPMF_STATUS_OK);
    const uint8_t *raw = GPMF_RawData(&b.c);
    EXPECT_EQ(raw[0], 0x12);
    EXPECT_EQ(raw[1], 0x34);
    // The rest of the word after the 2-byte value is zero padding.
    EXPECT_EQ(raw[2], 0);
}

TEST(GpmfValidate, ReportsStructureFaults)
{
    Bound good(gps_payload());
    EXPECT_EQ(GPMF_Validate(&good.c, 1), GPMF_STATUS_OK);
    EXPECT_EQ(good.c.device_count, 1u);

    Bytes bad_key = gps_payload();
    bad_key[8] = 0x01;  // first key byte of "DVID", inside the device
    Bound broken(bad_key);
    ASSERT_EQ(broken.status, GPMF_STATUS_OK);
    EXPECT_EQ(GPMF_Validate(&broken.c, 1), GPMF_STATUS_BAD_STRUCTURE);

    Bytes zero_size = device({stream({ints("AAAA", 'L', {1})})});
    // The two nest headers take 8 bytes each, then four key bytes and the type come before the
    // size, which puts it at offset 21.
    zero_size[8 + 8 + 5] = 0;  // structure size of AAAA
    Bound zero(zero_size);
    EXPECT_EQ(GPMF_Validate(&zero.c, 1), GPMF_STATUS_BAD_STRUCTURE);
    EXPECT_EQ(GPMF_Validate(nullptr, 1), GPMF_STATUS_INVALID_ARGUMENT);
}

TEST(GpmfTypes, SizesAndByteOrder)
{
    // The size of '?' depends on a "TYPE" entry, so the character alone gives 0, as does the
    // unrecognised 'e'.
    const std::pair<char, uint32_t> sizes[] = {{'b', 1}, {'c', 1}, {'S', 2}, {'l', 4}, {'F', 4}, {'q', 4},
                                               {'J', 8}, {'d', 8}, {'G', 16}, {'U', 16}, {'?', 0}, {'e', 0}};
    for (auto [type, size] : sizes)
        EXPECT_EQ(GPMF_SizeofType(uint32_t(type)), size) << type;
    EXPECT_EQ(GPMF_Reserved(K("SCAL")), GPMF_STATUS_RESERVED_KEY);
    EXPECT_EQ(GPMF_Reserved(K("GPS5")), GPMF_STATUS_OK);

    const uint8_t src[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t dst[8];
    // The result is the size of one element, not the bytes written: four 2-byte elements fill 8
    // bytes and return 2.
    EXPECT_EQ(ByteSwap2Buffer(src, dst, 's', 2, 4), 2);
    EXPECT_EQ(Bytes(dst, dst + 8), (Bytes{2, 1, 4, 3, 6, 5, 8, 7}));
    EXPECT_EQ(ByteSwap2Buffer(src, dst, 'L', 4, 2), 4);
    EXPECT_EQ(Bytes(dst, dst + 8), (Bytes{4, 3, 2, 1, 8, 7, 6, 5}));
    EXPECT_EQ(ByteSwap2Buffer(src, dst, 'd', 8, 1), 8);
    EXPECT_EQ(Bytes(dst, dst + 8), (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
}

} // namespace
