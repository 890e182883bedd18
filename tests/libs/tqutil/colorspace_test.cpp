/*
 * Checks the conversions between color property values and their names. A table of function pairs
 * lets one loop send each property through the same round trip and the same invalid inputs. Fixed
 * cases then pin particular numbers to particular names, since a round trip alone would still pass
 * if two names were swapped in both directions.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "tqutil/colorspace.h"

namespace {

// One color property: its label for failure messages, its value count, and the functions for both
// directions.
struct Property {
    const char *what;
    int nb;
    const char *(*name)(int);
    int (*from_name)(const char *);
};

// The count is the loop bound and also the first value past the end, which must have no name.
const Property properties[] = {
    {"range", TQCOL_RANGE_NB, tq_color_range_name, tq_color_range_from_name},
    {"primaries", TQCOL_PRI_NB, tq_color_primaries_name, tq_color_primaries_from_name},
    {"transfer", TQCOL_TRC_NB, tq_color_transfer_name, tq_color_transfer_from_name},
    {"space", TQCOL_SPC_NB, tq_color_space_name, tq_color_space_from_name},
    {"chroma location", TQCHROMA_LOC_NB, tq_chroma_location_name, tq_chroma_location_from_name},
    {"alpha mode", TQALPHA_MODE_NB, tq_alpha_mode_name, tq_alpha_mode_from_name},
};

}  // namespace

TEST(ColorNames, EveryNamedValueReadsBackFromItsName)
{
    for (const Property &p : properties) {
        for (int v = 0; v < p.nb; v++) {
            const char *name = p.name(v);
            // Gaps in the numbering have no name, and "reserved" is not expected to lead back to
            // its number. The null test must come first, because strcmp cannot take null.
            if (!name || !std::strcmp(name, "reserved"))
                continue;
            EXPECT_EQ(p.from_name(name), v) << p.what << " " << name;
        }
        // Probes just outside both ends of the range, then an unknown and a null name, which must
        // give a negative result, not a valid value.
        EXPECT_EQ(p.name(p.nb), nullptr) << p.what;
        EXPECT_EQ(p.name(-1), nullptr) << p.what;
        EXPECT_LT(p.from_name("no-such-name"), 0) << p.what;
        EXPECT_LT(p.from_name(nullptr), 0) << p.what;
    }
}

TEST(ColorNames, CodePointsHaveTheirNames)
{
    struct Case {
        const char *(*name)(int);
        int value;
        const char *expect;
    };
    // Plain numbers are used where the value itself is the standard's code point, so a renumbered
    // enum would be noticed. Primaries 13 is a gap below the valid 22, and null stands for having
    // no name.
    const Case cases[] = {
        {tq_color_range_name, TQCOL_RANGE_MPEG, "tv"},
        {tq_color_range_name, TQCOL_RANGE_JPEG, "pc"},
        {tq_color_primaries_name, 1, "bt709"},
        {tq_color_primaries_name, 9, "bt2020"},
        {tq_color_primaries_name, 22, "ebu3213"},
        {tq_color_primaries_name, 13, nullptr},
        {tq_color_transfer_name, 16, "smpte2084"},
        {tq_color_transfer_name, 18, "arib-std-b67"},
        {tq_color_transfer_name, 13, "iec61966-2-1"},
        {tq_color_space_name, 0, "gbr"},
        {tq_color_space_name, 9, "bt2020nc"},
        {tq_color_space_name, 6, "smpte170m"},
        {tq_chroma_location_name, TQCHROMA_LOC_LEFT, "left"},
        {tq_chroma_location_name, TQCHROMA_LOC_TOPLEFT, "topleft"},
        {tq_alpha_mode_name, TQALPHA_MODE_STRAIGHT, "straight"},
        {tq_alpha_mode_name, TQALPHA_MODE_PREMULTIPLIED, "premultiplied"},
    };
    for (const Case &c : cases) {
        if (c.expect)
            EXPECT_STREQ(c.name(c.value), c.expect) << c.value;
        else
            EXPECT_EQ(c.name(c.value), nullptr) << c.value;
    }
}

TEST(ColorNames, AliasesOfUsualSpellings)
{
    // Aliases work in one direction: "limited" gives the value whose own name is "tv". The round
    // trip therefore does not reach them.
    EXPECT_EQ(tq_color_range_from_name("limited"), TQCOL_RANGE_MPEG);
    EXPECT_EQ(tq_color_range_from_name("jpeg"), TQCOL_RANGE_JPEG);
    EXPECT_EQ(tq_color_transfer_from_name("gamma22"), TQCOL_TRC_GAMMA22);
    EXPECT_EQ(tq_color_space_from_name("rgb"), TQCOL_SPC_RGB);
    EXPECT_EQ(tq_color_primaries_from_name("unspecified"), TQCOL_PRI_UNSPECIFIED);
}
