// Output options typed on a command line, as stored in the per-file record: direct rows,
// the forwarding handlers, dictionary setters and their errors.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "korvex/korvex_opt.h"
#include "korvex_opt_fixture.h"

namespace {

// One command line and the checks on its outcome. The checks are a function because the options
// end up in different places: fields, per-stream lists, dictionaries or the log.
struct ParseCase {
    std::vector<std::string> words;
    std::function<void(const ParsedOutput &, const LogCapture &)> check;
};

} // namespace

// Each row is split and applied as a whole, then its own function looks at the stored values. In
// list_text output an entry reads "specifier=value", so "-c z" with no specifier shows as "=z",
// and entries stand in typed order.
TEST(KorvexOptionParsing, StoresEveryKindOfOutputOption)
{
    const ParseCase cases[] = {
        {{"-c:v", "x", "-codec:a", "y", "-c", "z"},
         [](const ParsedOutput &p, const LogCapture &) { EXPECT_EQ(list_text(p.o.codec), "v=x a=y =z"); }},
        {{"-vcodec", "h", "-acodec", "pcm", "-scodec", "srt", "-dcodec", "copy"},
         [](const ParsedOutput &p, const LogCapture &) {
             // The per-media shortcuts end up in the same codec list as -c and -codec, with the
             // media letter as specifier: "-vcodec h" is stored like "-c:v h".
             EXPECT_EQ(list_text(p.o.codec), "v=h a=pcm s=srt d=copy");
         }},
        {{"-ss", "1.5", "-t", "2", "-to", "3", "-fs", "1000", "-f", "nut"},
         [](const ParsedOutput &p, const LogCapture &) {
             // Times are stored in microseconds, so 1.5 seconds becomes 1500000. The size limit is
             // stored exactly as typed.
             EXPECT_EQ(p.o.start_time, 1500000);
             EXPECT_EQ(p.o.duration, 2000000);
             EXPECT_EQ(p.o.stop_time, 3000000);
             EXPECT_EQ(p.o.size_limit, 1000);
             EXPECT_STREQ(p.o.format_name, "nut");
         }},
        {{"-vn", "-an", "-sn", "-dn", "-shortest", "-muxdelay", "0.5", "-muxpreload", "0.25", "-map_chapters", "1"},
         [](const ParsedOutput &p, const LogCapture &) {
             // The sum is 4 when each of the four switches has been set to 1.
             EXPECT_EQ(p.o.video_disabled + p.o.audio_disabled + p.o.subtitle_disabled + p.o.data_disabled, 4);
             EXPECT_EQ(p.o.shortest, 1);
             EXPECT_FLOAT_EQ(p.o.muxdelay, 0.5f);
             EXPECT_FLOAT_EQ(p.o.muxpreload, 0.25f);
             EXPECT_EQ(p.o.map_chapters, 1);
         }},
        {{"-qscale", "3"},
         [](const ParsedOutput &p, const LogCapture &log) {
             // Without a specifier the value goes to video, and the warning tells the user so. The
             // list prints doubles with six decimals, hence "3.000000".
             EXPECT_EQ(list_text(p.o.qscale), "v=3.000000");
             EXPECT_TRUE(log.contains("Please use -q:a or -q:v, -qscale is ambiguous\n", LOG_LEVEL_WARNING));
         }},
        {{"-qscale:a", "3", "-aq", "4"},
         [](const ParsedOutput &p, const LogCapture &log) {
             // -aq adds a second audio entry and does not replace the first. Both stay in the
             // list, and choosing between them is left to the lookup, where the last match wins.
             EXPECT_EQ(list_text(p.o.qscale), "a=3.000000 a=4.000000");
             EXPECT_FALSE(log.contains("ambiguous"));
         }},
        {{"-vtag", "xvid", "-atag", "abcd", "-stag", "tx3g"},
         [](const ParsedOutput &p, const LogCapture &) { EXPECT_EQ(list_text(p.o.tag), "v=xvid a=abcd s=tx3g"); }},
        {{"-vframes", "10", "-aframes", "5", "-dframes", "1", "-frames:v:0", "7"},
         [](const ParsedOutput &p, const LogCapture &) { EXPECT_EQ(list_text(p.o.frames), "v=10 a=5 d=1 v:0=7"); }},
        {{"-vf", "scale=2:2", "-af", "volume=2", "-filter:s", "null"},
         [](const ParsedOutput &p, const LogCapture &) {
             // Only the first "=" separates specifier from value here: "v=scale=2:2" is specifier
             // "v" with the filter text "scale=2:2".
             EXPECT_EQ(list_text(p.o.filter), "v=scale=2:2 a=volume=2 s=null");
         }},
        {{"-ch_layout", "stereo", "-channel_layout:a", "mono", "-ar", "48000", "-ac", "2"},
         [](const ParsedOutput &p, const LogCapture &) {
             // Both spellings feed one list, so their relative order on the command line is kept.
             EXPECT_EQ(list_text(p.o.channel_layout), "=stereo a=mono");
             EXPECT_EQ(list_text(p.o.sample_rate), "=48000");
             EXPECT_EQ(list_text(p.o.channels), "=2");
         }},
        {{"-b", "1000", "-ab", "128k", "-b:s", "9"},
         [](const ParsedOutput &p, const LogCapture &log) {
             // Bit rates go to the codec options of the group, not to a field of the per-file
             // record. Bare -b is filed under "b:v", -ab under "b:a", and the text stays
             // unconverted, as "128k" shows.
             EXPECT_EQ(dict_value(p.group->codec_opts, "b:v"), "1000");
             EXPECT_EQ(dict_value(p.group->codec_opts, "b:a"), "128k");
             EXPECT_EQ(dict_value(p.group->codec_opts, "b:s"), "9");
             EXPECT_TRUE(log.contains("Please use -b:a or -b:v, -b is ambiguous\n", LOG_LEVEL_WARNING));
         }},
        {{"-profile", "main", "-profile:a", "low"},
         [](const ParsedOutput &p, const LogCapture &log) {
             // As with -b, the form without a specifier is taken as video and logs a warning,
             // while the explicit audio form keeps its own key.
             EXPECT_EQ(dict_value(p.group->codec_opts, "profile:v"), "main");
             EXPECT_EQ(dict_value(p.group->codec_opts, "profile:a"), "low");
             EXPECT_TRUE(log.contains("-profile is ambiguous"));
         }},
        {{"-streamid", "0:33", "-streamid", "1:0x20"},
         [](const ParsedOutput &p, const LogCapture &) {
             // The part before the colon is the key and the rest is the value. The value remains
             // text, so "0x20" is not turned into 32 at this stage.
             EXPECT_EQ(dict_value(p.o.streamid, "0"), "33");
             EXPECT_EQ(dict_value(p.o.streamid, "1"), "0x20");
         }},
        {{"-timecode", "01:02:03:04"},
         [](const ParsedOutput &p, const LogCapture &) {
             // One option writes two places: global metadata, marked by the "g" specifier, and a
             // codec option. A change to the handler has to keep both in step.
             EXPECT_EQ(list_text(p.o.metadata), "g=timecode=01:02:03:04");
             EXPECT_EQ(dict_value(p.group->codec_opts, "gop_timecode"), "01:02:03:04");
         }},
        {{"-timestamp", "2020-01-02T03:04:05Z"},
         [](const ParsedOutput &p, const LogCapture &log) {
             // The time is parsed and written out again, not copied: the typed "Z" comes back as
             // "+0000". It is stored as a metadata entry without a specifier.
             EXPECT_EQ(list_text(p.o.metadata), "=creation_time=2020-01-02T03:04:05+0000");
             EXPECT_TRUE(log.contains("timestamp is deprecated, set the 'creation_time' metadata tag instead.\n"));
         }},
        {{"-attach", "a.ttf", "-attach", "b.ttf"},
         [](const ParsedOutput &p, const LogCapture &) {
             // The count is asserted first because the next two lines index the array.
             ASSERT_EQ(p.o.nb_attachments, 2);
             EXPECT_STREQ(p.o.attachments[0], "a.ttf");
             EXPECT_STREQ(p.o.attachments[1], "b.ttf");
         }},
    };
    for (const ParseCase &c : cases) {
        std::string line;
        for (const std::string &w : c.words)
            line += w + " ";
        SCOPED_TRACE(line);
        // The capture has to exist before ParsedOutput, whose constructor splits and applies the
        // words. Warnings logged on the way would otherwise be missed.
        LogCapture log;
        ParsedOutput p(c.words);
        ASSERT_EQ(p.split_result, 0) << log.all();
        // Several checks read codec options through this pointer, so a null group must end the
        // test here.
        ASSERT_NE(p.group, nullptr);
        ASSERT_EQ(p.apply_result, 0) << log.all();
        c.check(p, log);
    }
}

// The words split without trouble in each row, and the failure comes when the values are applied.
// That separates a bad value from an unknown option or a missing argument.
TEST(KorvexOptionParsing, RefusesBadValuesWithTheirMessages)
{
    struct ErrorCase {
        std::vector<std::string> words;
        // Matched as a part of the log, so a row may give only the telling piece of a longer
        // message.
        const char *message;
    } cases[] = {
        {{"-streamid", "33"}, "Invalid value '33' for option 'streamid', required syntax is 'index:value'\n"},
        // Longer than the 15 characters an id may have: refused, never cut to a shorter id.
        {{"-streamid", "0:1234567890123456"}, "at most 15 characters"},
        {{"-timestamp", "yesterday"}, "Failed to set value 'yesterday' for option 'timestamp'"},
        {{"-qscale:a", "loud"}, "Failed to set value 'loud' for option 'qscale:a'"},
        {{"-map_chapters", "x"}, "Expected number for map_chapters but found: x"},
    };
    for (const ErrorCase &c : cases) {
        SCOPED_TRACE(c.words[0] + " " + c.words[1]);
        LogCapture log;
        ParsedOutput p(c.words);
        ASSERT_EQ(p.split_result, 0);
        // Any negative code passes. The message is what tells the refusals apart.
        EXPECT_LT(p.apply_result, 0);
        EXPECT_TRUE(log.contains(c.message)) << log.all();
    }
}

// Several option names write to one list, so freeing by walking the option table meets the same
// list more than once. The line below fills two such lists plus the map, stream id and attachment
// storage.
TEST(KorvexOptionParsing, FreesListsSharedByAliasesOnce)
{
    // Run under AddressSanitizer: a double free or a leak of the shared lists fails here.
    ParsedOutput p({"-c:v", "x", "-codec:a", "y", "-ch_layout", "stereo", "-channel_layout", "mono", "-map",
                    "[out]", "-streamid", "0:1", "-attach", "f"});
    ASSERT_EQ(p.apply_result, 0);
    // -c:v and -codec:a count together, which proves that the list really is shared before it is
    // freed.
    EXPECT_EQ(p.o.codec.nb_opt, 2);
    EXPECT_EQ(p.o.channel_layout.nb_opt, 2);
    // Freed by hand while p is still alive, so that the cleared fields can be read afterwards.
    options_free(&p.o);
    // Count and pointer must both be reset. A stale count beside a null pointer would send a later
    // reader into memory that is gone.
    EXPECT_EQ(p.o.codec.nb_opt, 0);
    EXPECT_EQ(p.o.codec.opt, nullptr);
    EXPECT_EQ(p.o.stream_maps, nullptr);
    EXPECT_EQ(p.o.attachments, nullptr);
    EXPECT_EQ(p.o.streamid, nullptr);
}
