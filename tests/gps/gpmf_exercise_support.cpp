/*
 * Supplies a payload with many kinds of entry and a walk that calls the parser's reading
 * operations on whatever payload it is given. The walk visits the entries in order and tries the
 * operations on each, then searches again from the start for three sensor keys. Return values of
 * the reads are ignored, because damaged input may fail at any of them and the walk should still
 * go on.
 */
#include "gpmf_exercise.h"

#include <algorithm>

#include "gpmf_parser.h"
#include "gpmf_scaled.h"

namespace gpmf_test {

Bytes rich_payload()
{
    Gps5Stream five;
    for (int i = 0; i < 6; i++)
        five.samples.push_back({473977000 + i, 85440000 + i, 500000 + i, 10, 20});
    Gps9Stream nine;
    nine.samples.push_back({{1, 2, 3, 4, 5, 6, 7}, 150, 3});
    nine.samples.push_back({{8, 9, 10, 11, 12, 13, 14}, 150, 1});
    // Two 16-bit channels starting at 10 and 20. The first one, with quantiser 2, runs 10, 8, 8,
    // 8, then the raw -5 takes it to -2, which the end code repeats.
    Bytes packed = compressed("ACCL", 's', 4, 6, {0, 10, 0, 20},
                              {{2, BitWriter().put("0 0 10 1").escape(-5, 16).end_code()},
                               {1, BitWriter().put("1111110 10 0").end_code()}});
    Bytes packed32 = compressed("GYRO", 'l', 4, 3, {0, 1, 0, 2},
                                {{1, BitWriter().put("10 0").end_code()}, {1, BitWriter().put("10 1").end_code()}});
    return concat({device({ints("DVID", 'L', {1}), chars("DVNM", "A camera with a long device name here"),
                           stream({ints("SCAL", 's', {2}), packed, chars("ORIN", "ZXY"), chars("ORIO", "xYZ"),
                                   floats("MTRX", {2, 0, 0, 0, 1, 0, 0, 0, 1}), ints("ACC2", 's', {1, 2, 3, 4, 5, 6}, 3)}),
                           stream({ints("SCAL", 'l', {3}), packed32, floats("TEMP", {21.5f, 22.0f})}),
                           gps5_stream(five), gps9_stream(nine),
                           nest("NEST", {nest("DEEP", {ints("LEAF", 'J', {1, 2})}), padding_word()})}),
                   device({stream({fourccs("FMTS", {"ABCD", "EFGH"}), date16("GPSU", "240101000000.000"),
                                   doubles("DVAL", {1.5, 2.5}), klv("ODDE", 'e', 4, 1, {1, 2, 3, 4})})})});
}

// Runs every reading operation of the parser over the payload.
void exercise_payload(uint8_t *data, uint32_t size)
{
    GpmfCursor c{};
    if (GPMF_Init(&c, data, size) != GPMF_STATUS_OK)
        return;
    GPMF_Validate(&c, 1);
    GPMF_ResetState(&c);
    // One scratch buffer for all reads; each call may overwrite it, and its contents are never
    // looked at.
    static uint8_t out[4096];
    // The step limit bounds the walk whatever the payload contains.
    for (int steps = 0; steps < 4000 && GPMF_Next(&c, GPMF_STEP_INTO_NESTS | GPMF_STEP_TOLERANT) == GPMF_STATUS_OK;
         steps++) {
        uint32_t count = std::min<uint32_t>(GPMF_Repeat(&c), 8);
        for (char type : {'d', 'l', 's', 'B', 'f'})
            GPMF_ScaledData(&c, out, sizeof out, 0, count, uint32_t(type));
        GPMF_FormattedData(&c, out, sizeof out, 0, count);
        GPMF_Decompress(&c, out, sizeof out);
        GPMF_PayloadSampleCount(&c);
        GPMF_ElementsInStruct(&c);
        GPMF_RawDataSize(&c);
        // Seeking moves a cursor, so it is done on a copy and the main walk keeps its place. Only
        // c is freed, at the end.
        GpmfCursor probe = c;
        GPMF_SeekToSamples(&probe);
        probe = c;
        GPMF_FindPrev(&probe, gpmf_fourcc("SCAL"), GPMF_STEP_INTO_NESTS | GPMF_STEP_TOLERANT);
        GPMF_Validate(&probe, 1);
    }
    for (uint32_t key : {gpmf_fourcc("GPS5"), gpmf_fourcc("GPS9"), gpmf_fourcc("ACCL")}) {
        // The walk or search before this one has moved the cursor on, so each key starts from the
        // beginning again.
        GPMF_ResetState(&c);
        for (int found = 0; found < 100 && GPMF_FindNext(&c, key, GPMF_STEP_INTO_NESTS) == GPMF_STATUS_OK; found++)
            GPMF_ScaledData(&c, out, sizeof out, 0, std::min<uint32_t>(GPMF_Repeat(&c), 8), 'd');
    }
    GPMF_Free(&c);
}

} // namespace gpmf_test
