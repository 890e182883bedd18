/*
 * Checks channel layouts as text and as data: parsing, describing, lookup, comparison, copying and
 * defaults. Most tests parse a string into a holder that releases the layout at scope end, then
 * query it or describe it again. Native layouts follow a fixed channel order given by a mask,
 * custom ones list their channels in a map they own, ambisonic ones put their components first,
 * and unspecified ones carry just a count. Ownership matters for the custom maps, which a copy
 * must duplicate.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tqutil/channel_layout.h"
#include "tqutil/error.h"

namespace {

// A failed description becomes a marker text, so a comparison fails readably instead of reading an
// unfilled buffer.
std::string describe(const TQChannelLayout &cl)
{
    char buf[256];
    int ret = tq_channel_layout_describe(&cl, buf, sizeof(buf));
    return ret < 0 ? "<error>" : buf;
}

// Parses str, checks the result, and releases it.
struct Parsed {
    // Must stay declared before ret: members are initialized in declaration order, and the
    // initializer of ret parses into cl.
    TQChannelLayout cl{};
    int ret;
    explicit Parsed(const char *str) : ret(tq_channel_layout_from_string(&cl, str)) {}
    // Runs after a failed parse too, which is why cl starts out zeroed.
    ~Parsed() { tq_channel_layout_uninit(&cl); }
};

}  // namespace

TEST(ChannelLayoutStandard, EveryNamedLayoutRoundTrips)
{
    // A null cursor starts the walk; each call advances it until the function returns null.
    void *iter = nullptr;
    int count = 0;
    while (const TQChannelLayout *std_layout = tq_channel_layout_standard(&iter)) {
        std::string name = describe(*std_layout);
        Parsed p(name.c_str());
        ASSERT_EQ(p.ret, 0) << name;
        EXPECT_EQ(p.cl.order, TQ_CHANNEL_ORDER_NATIVE) << name;
        EXPECT_EQ(tq_channel_layout_compare(&p.cl, std_layout), 0) << name;
        EXPECT_EQ(describe(p.cl), name);
        // The decomposition into channel names reads back as the same layout.
        std::string decomposition;
        for (int i = 0; i < std_layout->nb_channels; i++) {
            char ch[32];
            tq_channel_name(ch, sizeof(ch), tq_channel_layout_channel_from_index(std_layout, i));
            // The separator goes in front of every channel but the first, giving text such as
            // FL+FR.
            decomposition += (i ? "+" : "") + std::string(ch);
        }
        Parsed q(decomposition.c_str());
        ASSERT_EQ(q.ret, 0) << decomposition;
        EXPECT_EQ(describe(q.cl), name) << decomposition;
        count++;
    }
    // Guards against an iterator that ends early, which would let the loop pass with little
    // checked.
    EXPECT_GE(count, 30);
}

TEST(ChannelLayoutParse, EveryFormOfText)
{
    struct Case {
        const char *text;
        TQChannelOrder order;
        int channels;
        const char *described;
    };
    // The mask 0x3 has its two lowest bits set, front left and front right. Six channels have a
    // usual layout but nine do not, so "9c" stays unspecified. FR+FL breaks the native order and
    // FL+FL repeats a channel, so both become custom. Ambisonic order n has (n + 1) squared
    // components: 4 for order 1, and 9 for order 2, which with stereo makes 11.
    const Case cases[] = {
        {"stereo", TQ_CHANNEL_ORDER_NATIVE, 2, "stereo"},
        {"FL+FR", TQ_CHANNEL_ORDER_NATIVE, 2, "stereo"},
        {"0x3", TQ_CHANNEL_ORDER_NATIVE, 2, "stereo"},
        {"6c", TQ_CHANNEL_ORDER_NATIVE, 6, "5.1"},
        {"2", TQ_CHANNEL_ORDER_NATIVE, 2, "stereo"},
        {"9c", TQ_CHANNEL_ORDER_UNSPEC, 9, "9 channels"},
        {"3 channels", TQ_CHANNEL_ORDER_UNSPEC, 3, "3 channels"},
        {"FL+FR+LFE+USR20", TQ_CHANNEL_ORDER_NATIVE, 4, "FL+FR+LFE+USR20"},
        {"FR+FL", TQ_CHANNEL_ORDER_CUSTOM, 2, "FR+FL"},
        {"FL+FL", TQ_CHANNEL_ORDER_CUSTOM, 2, "FL+FL"},
        {"FL@left+FR@right", TQ_CHANNEL_ORDER_CUSTOM, 2, "FL@left+FR@right"},
        {"@mic+FC", TQ_CHANNEL_ORDER_CUSTOM, 2, "@mic+FC"},
        {"AMBI0+AMBI1", TQ_CHANNEL_ORDER_CUSTOM, 2, "AMBI0+AMBI1"},
        {"ambisonic 1", TQ_CHANNEL_ORDER_AMBISONIC, 4, "ambisonic 1"},
        {"ambisonic 2+stereo", TQ_CHANNEL_ORDER_AMBISONIC, 11, "ambisonic 2+FL+FR"},
        {"22.2", TQ_CHANNEL_ORDER_NATIVE, 24, "22.2"},
        {"7.1.4", TQ_CHANNEL_ORDER_NATIVE, 12, "7.1.4"},
        {"downmix", TQ_CHANNEL_ORDER_NATIVE, 2, "downmix"},
    };
    for (const Case &c : cases) {
        Parsed p(c.text);
        ASSERT_EQ(p.ret, 0) << c.text;
        EXPECT_EQ(p.cl.order, c.order) << c.text;
        EXPECT_EQ(p.cl.nb_channels, c.channels) << c.text;
        EXPECT_EQ(describe(p.cl), c.described) << c.text;
        // Parsing the description, not the input, shows that the normalized text loses nothing,
        // even where it differs, as with "6c" and "5.1".
        Parsed again(describe(p.cl).c_str());
        ASSERT_EQ(again.ret, 0) << c.described;
        EXPECT_EQ(tq_channel_layout_compare(&again.cl, &p.cl), 0) << c.described;
    }
}

TEST(ChannelLayoutParse, BadTextIsRejected)
{
    // Besides plain nonsense, this covers empty counts and masks, missing or overlong names after
    // the @, and dangling plus signs. Extra channels after an ambisonic part must keep native
    // order, so +FR+FL fails where +stereo is accepted.
    const char *bad[] = {"", "foo", "0 channels", "0c", "FL+", "+FR", "0x0", "ambisonic x", "ambisonic 1+FR+FL",
                         "FL@", "FL@a-name-longer-than-the-field", "-2", "FL FR"};
    for (const char *text : bad) {
        Parsed p(text);
        EXPECT_EQ(p.ret, TQERROR(EINVAL)) << text;
    }
    EXPECT_EQ(tq_channel_layout_from_string(nullptr, "stereo"), TQERROR(EINVAL));
}

TEST(ChannelLayoutLookup, IndexesAndChannelsOfEveryOrder)
{
    // The order is FL, FR, FC, LFE, SL, SR, so LFE is at 3, the side pair at 4 and 5, and index 6
    // is past the end.
    Parsed side("5.1(side)");
    EXPECT_EQ(tq_channel_layout_index_from_channel(&side.cl, TQ_CHAN_LOW_FREQUENCY), 3);
    EXPECT_EQ(tq_channel_layout_channel_from_index(&side.cl, 4), TQ_CHAN_SIDE_LEFT);
    EXPECT_EQ(tq_channel_layout_channel_from_index(&side.cl, 6), TQ_CHAN_NONE);
    EXPECT_LT(tq_channel_layout_index_from_channel(&side.cl, TQ_CHAN_BACK_LEFT), 0);
    EXPECT_EQ(tq_channel_layout_index_from_string(&side.cl, "SR"), 5);
    // The subset keeps the requested channels that are present; back left is not, so stereo
    // remains.
    EXPECT_EQ(tq_channel_layout_subset(&side.cl, TQ_CH_LAYOUT_STEREO | TQ_CH(BACK_LEFT)), TQ_CH_LAYOUT_STEREO);

    // In a custom layout the index follows the text. A lookup by "@b" matches the name alone,
    // while "FL@b" needs both parts to match, and b belongs to FR.
    Parsed custom("FR@b+FL@a+LFE");
    EXPECT_EQ(tq_channel_layout_index_from_string(&custom.cl, "FL@a"), 1);
    EXPECT_EQ(tq_channel_layout_index_from_string(&custom.cl, "@b"), 0);
    EXPECT_LT(tq_channel_layout_index_from_string(&custom.cl, "FL@b"), 0);
    EXPECT_EQ(tq_channel_layout_index_from_channel(&custom.cl, TQ_CHAN_LOW_FREQUENCY), 2);
    EXPECT_EQ(tq_channel_layout_channel_from_string(&custom.cl, "LFE"), TQ_CHAN_LOW_FREQUENCY);

    // The four ambisonic components take indexes 0 to 3, which puts the stereo pair at 4 and 5.
    Parsed ambi("ambisonic 1+stereo");
    EXPECT_EQ(tq_channel_layout_channel_from_index(&ambi.cl, 3), TQ_CHAN_AMBISONIC_BASE + 3);
    EXPECT_EQ(tq_channel_layout_channel_from_index(&ambi.cl, 5), TQ_CHAN_FRONT_RIGHT);
    EXPECT_EQ(tq_channel_layout_index_from_channel(&ambi.cl, TQ_CHAN_FRONT_LEFT), 4);

    Parsed unspec("4 channels");
    EXPECT_EQ(tq_channel_layout_channel_from_index(&unspec.cl, 0), TQ_CHAN_NONE);
}

TEST(ChannelLayoutCompare, OrdersCountsAndEquivalentCustomLists)
{
    Parsed stereo("stereo"), custom_same("FL@x+FR"), unspec("2 channels"), swapped("FR+FL"), mono("mono");
    // The comparison returns 0 for equal, 1 for different and a negative value for an invalid
    // layout, so the result cannot be used as a plain boolean.
    EXPECT_EQ(tq_channel_layout_compare(&stereo.cl, &stereo.cl), 0);
    EXPECT_EQ(tq_channel_layout_compare(&stereo.cl, &mono.cl), 1);
    EXPECT_EQ(tq_channel_layout_compare(&stereo.cl, &unspec.cl), 1);
    EXPECT_EQ(tq_channel_layout_compare(&stereo.cl, &swapped.cl), 1);
    EXPECT_EQ(tq_channel_layout_compare(&stereo.cl, &custom_same.cl), 1);  // a named channel differs

    // The same channels in native order and without names equal the native layout, although the
    // order types differ.
    TQChannelLayout plain_custom{};
    ASSERT_EQ(tq_channel_layout_custom_init(&plain_custom, 2), 0);
    plain_custom.u.map[0].id = TQ_CHAN_FRONT_LEFT;
    plain_custom.u.map[1].id = TQ_CHAN_FRONT_RIGHT;
    EXPECT_EQ(tq_channel_layout_compare(&stereo.cl, &plain_custom), 0);
    tq_channel_layout_uninit(&plain_custom);

    // Three channels are claimed but the mask has two bits. Such a layout is an error, not merely
    // a different one.
    TQChannelLayout broken = TQ_CHANNEL_LAYOUT_MASK(3, TQ_CH_LAYOUT_STEREO);
    EXPECT_LT(tq_channel_layout_compare(&stereo.cl, &broken), 0);
    char buf[32];
    EXPECT_LT(tq_channel_layout_describe(&broken, buf, sizeof(buf)), 0);
}

TEST(ChannelLayoutCopy, CustomMapsAreDuplicatedNotShared)
{
    Parsed custom("FR@b+FL@a");
    TQChannelLayout copy{};
    ASSERT_EQ(tq_channel_layout_copy(&copy, &custom.cl), 0);
    // With a shared map, the edit below would show in the original, and both layouts would release
    // the same memory.
    ASSERT_NE(copy.u.map, custom.cl.u.map);
    EXPECT_EQ(tq_channel_layout_compare(&copy, &custom.cl), 0);
    // Copying over a layout that holds a map releases the old map (ASan reports a leak otherwise).
    ASSERT_EQ(tq_channel_layout_copy(&copy, &custom.cl), 0);
    copy.u.map[0].id = TQ_CHAN_FRONT_CENTER;
    EXPECT_EQ(custom.cl.u.map[0].id, TQ_CHAN_FRONT_RIGHT);
    tq_channel_layout_uninit(&copy);
    EXPECT_EQ(copy.nb_channels, 0);
    tq_channel_layout_uninit(&copy);  // a second uninit is harmless
}

TEST(ChannelLayoutDefault, UsualLayoutPerCount)
{
    struct Case {
        int channels;
        const char *described;
    };
    const Case cases[] = {{1, "mono"}, {2, "stereo"}, {6, "5.1"}, {8, "7.1"}, {24, "22.2"}, {5, "5.0"}, {9, "9 channels"}};
    for (const Case &c : cases) {
        // Left uninitialized, so the call has to set every field that the description reads. These
        // layouts are native or unspecified and own no map, hence no uninit.
        TQChannelLayout cl;
        tq_channel_layout_default(&cl, c.channels);
        EXPECT_EQ(cl.nb_channels, c.channels);
        EXPECT_EQ(describe(cl), c.described);
    }
}

TEST(ChannelNames, NamesDescriptionsAndUnnamedNumbers)
{
    char name[32], desc[64];
    tq_channel_name(name, sizeof(name), TQ_CHAN_TOP_BACK_RIGHT);
    tq_channel_description(desc, sizeof(desc), TQ_CHAN_TOP_BACK_RIGHT);
    EXPECT_STREQ(name, "TBR");
    EXPECT_STREQ(desc, "top back right");
    tq_channel_name(name, sizeof(name), (TQChannel)20);
    EXPECT_STREQ(name, "USR20");
    tq_channel_name(name, sizeof(name), (TQChannel)(TQ_CHAN_AMBISONIC_BASE + 7));
    EXPECT_STREQ(name, "AMBI7");
    EXPECT_EQ(tq_channel_from_string("USR20"), (TQChannel)20);
    // Number 20 is accepted without having a name, but 64 is out of range.
    EXPECT_EQ(tq_channel_from_string("USR64"), TQ_CHAN_NONE);
    EXPECT_EQ(tq_channel_from_string("BIR"), TQ_CHAN_BINAURAL_RIGHT);
    // Every named channel reads back from its name.
    for (int ch = 0; ch < 63; ch++) {
        // Numbers without a name come out in the USR form, as 20 does above, and must read back
        // too.
        tq_channel_name(name, sizeof(name), (TQChannel)ch);
        EXPECT_EQ(tq_channel_from_string(name), (TQChannel)ch) << name;
    }
    EXPECT_EQ(tq_channel_name(name, 3, TQ_CHAN_LOW_FREQUENCY_2), 4);  // length needed, like snprintf
}
