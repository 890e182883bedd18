// -map against fake opened inputs: stream and label maps, view selectors, negative maps,
// discarded streams and the messages of every refusal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvex/korvex_opt.h"
#include "korvex_opt_fixture.h"
#include "tqformat/tqformat.h"

namespace {

// Input 0: video, audio, audio whose input stream is discarded. Input 1: audio only.
struct MapFixture : ::testing::Test {
    // The fixture builds these inputs afresh for each TEST_F, so no map or stream state leaks
    // between tests. The third stream of input 0 fills its middle fields only because the discard
    // setting comes last in the positional initialiser.
    FakeInputs inputs{{
        FakeInput{{{TQMEDIA_TYPE_VIDEO}, {TQMEDIA_TYPE_AUDIO}, {TQMEDIA_TYPE_AUDIO, 1, 25, NO_TIMESTAMP, 0, TQDISCARD_ALL}}},
        FakeInput{{{TQMEDIA_TYPE_AUDIO}}},
    }};
};

// "file:stream" per enabled entry, "-" prefix for disabled ones, "[label]" for labels.
std::string maps_text(const FileOptions &o)
{
    // Entries keep the order in which the maps added them, so the expected strings check order as
    // well as content. An empty list gives an empty string.
    std::string s;
    for (int i = 0; i < o.nb_stream_maps; i++) {
        const StreamMap &m = o.stream_maps[i];
        s += i ? " " : "";
        if (m.disabled)
            s += "-";
        // A label takes the place of the indexes, so this text hides the file and group numbers of
        // labelled entries. RecordsViewsGroupsAndInputsNamedByLabels checks those fields directly.
        if (m.linklabel)
            s += "[" + std::string(m.linklabel) + "]";
        else
            s += std::to_string(m.file_index) + ":" + std::to_string(m.stream_index);
    }
    return s;
}

} // namespace

// Each row applies its maps to a fresh output and compares the return code, the resulting list and
// the log. With the maps "0" then "-0:a", the first adds 0:0 and 0:1, and the second marks 0:1 as
// disabled but keeps its entry, which gives "0:0 -0:1".
TEST_F(MapFixture, MapsStreamsOrRefusesWithTheMessage)
{
    struct Case {
        std::vector<std::string> maps; // applied in order to one output
        // Results of earlier maps in a row are overwritten and not compared. A failure there shows
        // up only through the list or the last result.
        int ret;                       // of the last map
        const char *result;            // maps_text afterwards
        const char *message;           // a part of the log, or null
    } cases[] = {
        {{"0"}, 0, "0:0 0:1", nullptr},
        {{"0:a"}, 0, "0:1", nullptr},
        {{"0:v", "1:a"}, 0, "0:0 1:0", nullptr},
        {{"0:1"}, 0, "0:1", nullptr},
        {{"1:v?"}, 0, "", "Stream map '1:v?' matches no streams; ignoring.\n"},
        {{"1:v"}, TQERROR(EINVAL), "",
         "Stream map '1:v' matches no streams.\nTo ignore this, add a trailing '?' to the map.\n"},
        {{"-0:a"}, TQERROR(EINVAL), "", "Stream map '-0:a' matches no streams."},
        {{"0", "-0:a"}, 0, "0:0 -0:1", nullptr},
        {{"0:2"}, TQERROR(EINVAL), "",
         "Stream map '0:2' matches disabled streams.\nTo ignore this, add a trailing '?' to the map.\n"},
        {{"0:2?"}, 0, "", "matches no streams; ignoring."},
        {{"7"}, TQERROR(EINVAL), "", "Invalid input file index: 7.\n"},
        {{"-1"}, TQERROR(EINVAL), "", "Stream map '-1' matches no streams."}, // nothing to undo
        {{"4294967296"}, TQERROR(EINVAL), "", "Invalid input file index: 4294967296.\n"},
        {{"0:v:x"}, TQERROR(EINVAL), "", "Trailing garbage after stream specifier: x\n"},
        {{"0:z:z"}, TQERROR(EINVAL), "", "Trailing garbage after stream specifier: z:z\n"},
        {{"[out]"}, 0, "[out]", nullptr},
        {{"-[out]"}, 0, "[out]", nullptr},
        {{"[]"}, TQERROR(EINVAL), "", "Invalid output link label: [].\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.maps.back());
        LogCapture log;
        // A new group per row matters because negative maps act on what is already stored: "-0:a"
        // succeeds after "0" but is refused on an empty list.
        StandaloneGroup g;
        int ret = 0;
        for (const std::string &m : c.maps)
            ret = handle_option_map(&g.o, "map", m.c_str());
        EXPECT_EQ(ret, c.ret) << log.all();
        EXPECT_EQ(maps_text(g.o), c.result);
        // A null message leaves the log unchecked, so such a row does not prove that nothing was
        // logged.
        if (c.message) {
            EXPECT_TRUE(log.contains(c.message)) << log.all();
        }
    }
}

TEST_F(MapFixture, DiscardedStreamsAreLeftOutWhenOthersMatch)
{
    StandaloneGroup g;
    // Streams 1 and 2 of input 0 are both audio, but stream 2 is discarded. One usable match is
    // enough for success, while "0:2" alone is refused in the table above.
    EXPECT_EQ(handle_option_map(&g.o, "map", "0:a"), 0);
    EXPECT_EQ(maps_text(g.o), "0:1");
}

TEST_F(MapFixture, RecordsViewsGroupsAndInputsNamedByLabels)
{
    // All four maps go to the same group, and the checks below rely on their order. Each map has
    // to succeed, since a missing entry would shift the later ones.
    StandaloneGroup g;
    ASSERT_EQ(handle_option_map(&g.o, "map", "0:v:vidx:1"), 0);
    ASSERT_EQ(handle_option_map(&g.o, "map", "[out]"), 0);
    ASSERT_EQ(handle_option_map(&g.o, "map", "[0:g:1]"), 0);
    ASSERT_EQ(handle_option_map(&g.o, "map", "[1:a:view:all]"), 0);
    // Each of these maps adds exactly one entry: "0:v" matches a single stream, and a label is one
    // entry whatever it contains. The assertion also guards the indexing below.
    ASSERT_EQ(g.o.nb_stream_maps, 4);

    const StreamMap &view = g.o.stream_maps[0];
    EXPECT_EQ(view.stream_index, 0);
    EXPECT_EQ(view.view.kind, VIEW_SELECT_INDEX);
    EXPECT_EQ(view.view.value, 1);
    // A group index of -1 means that the map names no stream group.
    EXPECT_EQ(view.group_index, -1);

    const StreamMap &label = g.o.stream_maps[1];
    EXPECT_STREQ(label.linklabel, "out");
    EXPECT_EQ(label.group_index, -1);
    // A label that does not start with a number falls back to input 0.
    EXPECT_EQ(label.file_index, 0);

    const StreamMap &group = g.o.stream_maps[2];
    EXPECT_STREQ(group.linklabel, "0:g:1");
    EXPECT_EQ(group.file_index, 0);
    EXPECT_EQ(group.group_index, 1);

    const StreamMap &second = g.o.stream_maps[3];
    // The label is kept whole, with its specifier and view part, although the file number 1 is
    // also read out of it.
    EXPECT_STREQ(second.linklabel, "1:a:view:all");
    EXPECT_EQ(second.file_index, 1);
    EXPECT_EQ(second.group_index, -1);
}

TEST_F(MapFixture, BadViewSelectorFailsTheMap)
{
    LogCapture log;
    StandaloneGroup g;
    EXPECT_EQ(handle_option_map(&g.o, "map", "0:v:vpos:middle"), TQERROR(EINVAL));
    EXPECT_TRUE(log.contains("Invalid view position: middle\n"));
    // The stream part "0:v" does match, so this shows that a bad view selector stops the map
    // before an entry is stored.
    EXPECT_EQ(g.o.nb_stream_maps, 0);
}
