// Read intervals: the parser, and what each kind of interval reads from a real input.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

#include "sondrix/sondrix.h"
#include "sondrix_support.h"
#include "tqutil/mem.h"

namespace fs = std::filesystem;

namespace {

// Tests interval parsing in two ways: by calling the parser directly, and by running the prober on
// small text inputs written to a test directory and querying its JSON with Python expressions. The
// parser test swaps in a log callback that gathers messages in this string, since the parsed form
// is checked through what gets logged. The later tests cover stream selection, entry selection and
// one option handler. That last one works on the program's global settings, so it resets them
// before and after use.
std::string logged;
// Messages above verbose level are dropped. The rest are appended with no separator, so a newline
// in an expected text must come from the message itself.
void record_log(void *, int level, const char *fmt, va_list vl)
{
    if (level > LOG_LEVEL_VERBOSE)
        return;
    // vsnprintf cuts a longer message to 1023 characters plus the terminator, so text expected by
    // a case has to lie within that.
    char line[1024];
    vsnprintf(line, sizeof(line), fmt, vl);
    logged += line;
}

struct ParseCase {
    const char *text;
    int ret;
    const char *log;  // a part of what was logged
};

TEST(SondrixIntervals, ParsesEveryFormAndRejectsBadOnes)
{
    // "1:02.5" is minutes and seconds, 1 * 60 + 2.5 = 62.5. Interval numbers count from zero: in
    // "10,,20" the text left after "10," is ",20", which fails as interval 1.
    const ParseCase cases[] = {
        {"10%+20", 0, "Parsed log interval id:0 start:10 end:+20\n"},
        {"+5%+#3", 0, "Parsed log interval id:0 start:+5 end:+#3\n"},
        {"%30", 0, "Parsed log interval id:0 start:N/A end:30\n"},
        {"1:02.5%", 0, "Parsed log interval id:0 start:62.5 end:N/A\n"},
        {"10%+20,+5%+#3", 0, "id:1 start:+5 end:+#3\n"},
        {"", TQERROR(EINVAL), "Invalid empty interval specification"},
        {"10,,20", TQERROR(EINVAL), "Error parsing read interval #1 ',20'"},
        {"%+#-1", TQERROR(EINVAL), "Invalid or negative value '-1' for duration number of frames"},
        {"%+#3x", TQERROR(EINVAL), "Invalid or negative value '3x' for duration number of frames"},
        {"abc", TQERROR(EINVAL), "Invalid interval start specification 'abc'"},
        {"1%zz", TQERROR(EINVAL), "Invalid interval end/duration specification 'zz'"},
    };
    tq_log_set_callback(record_log);
    for (const ParseCase &c : cases) {
        // Cleared for each case, otherwise a message from an earlier row could satisfy this one.
        logged.clear();
        ReadInterval *intervals = nullptr;
        int nb = -1;
        int ret = parse_read_intervals(c.text, &intervals, &nb);
        // Any negative result is folded into EINVAL, so a row tells failure from success but not
        // one error code from another.
        EXPECT_EQ(ret < 0 ? TQERROR(EINVAL) : ret, c.ret) << c.text;
        EXPECT_NE(logged.find(c.log), std::string::npos) << c.text << "\n" << logged;
        if (ret < 0) {
            EXPECT_EQ(intervals, nullptr) << c.text;
        }
        tq_freep(&intervals);
    }
    // The loop uses only EXPECT checks, so a failed row cannot return early and leave the
    // recording callback installed for later tests.
    tq_log_set_callback(tq_log_default_callback);
}

TEST(SondrixIntervals, FieldsOfTwoIntervals)
{
    ReadInterval *iv = nullptr;
    int nb = 0;
    ASSERT_EQ(parse_read_intervals("10%+20,+5%+#3", &iv, &nb), 0);
    // Must stop the test on a mismatch, because the checks below index both elements.
    ASSERT_EQ(nb, 2);
    // Times are held in microseconds, so 10 seconds becomes 10000000.
    EXPECT_EQ(iv[0].start, 10000000);
    EXPECT_TRUE(iv[0].has_start && !iv[0].start_is_offset && iv[0].has_end && iv[0].end_is_offset);
    EXPECT_EQ(iv[0].end, 20000000);
    EXPECT_FALSE(iv[0].duration_frames);
    EXPECT_EQ(iv[1].id, 1);
    EXPECT_EQ(iv[1].start, 5000000);
    EXPECT_TRUE(iv[1].start_is_offset && iv[1].end_is_offset && iv[1].duration_frames);
    // With duration_frames set, end is a plain count, 3, and is not scaled to microseconds.
    EXPECT_EQ(iv[1].end, 3);
    tq_freep(&iv);
}

// pts of every packet json lists, as "stream:pts" words.
std::string packet_list(const std::string &json)
{
    // A packet without a pts is printed with "-" in its place, so it still shows up in the
    // comparison.
    return json_query(json, "' '.join('%d:%s' % (p['stream_index'], p.get('pts', '-')) for p in d['packets'])");
}

struct ReadCase {
    const char *args;
    const char *packets;
};

TEST(SondrixIntervals, ReadsWhatEachIntervalSays)
{
    fs::path dir = make_test_dir("sondrix_read_");
    // 25 video packets (1/25 s each) and 25 audio packets (40 ms each), interleaved.
    std::string f = "tqtest 1\n"
                    "stream type=video codec=tqtestvideo tb=1/25 width=4 height=2 format=gray\n"
                    "stream type=audio codec=tqtestaudio tb=1/1000 sample_rate=8000 ch_layout=mono format=s16\n";
    // Video pts i at 1/25 and audio pts i * 40 at 1/1000 are the same instant, so each pair shares
    // a time, with video first.
    for (int i = 0; i < 25; i++) {
        f += "packet stream=0 pts=" + std::to_string(i) + " dts=" + std::to_string(i) +
             " duration=1 flags=K data=0102030405060708\n";
        f += "packet stream=1 pts=" + std::to_string(i * 40) + " dts=" + std::to_string(i * 40) +
             " duration=40 flags=K data=0102\n";
    }
    write_text(dir / "r.tqt", f);
    // A start of 0.4 s is video pts 0.4 * 25 = 10 and audio pts 400. The end is exclusive: 0.88 s
    // is pts 22, so 21 is the last one read. In "%+#2,+0.4%+#1" the result 0:11 lies at 0.44 s, so
    // the offset counts from 0.04 s, where the third packet starts, not from zero. Packet counts
    // cover selected streams only, as the audio row shows.
    const ReadCase cases[] = {
        {"-read_intervals %+#5", "0:0 1:0 0:1 1:40 0:2"},
        {"-read_intervals 0.4%+#3", "0:10 1:400 0:11"},
        {"-read_intervals 0.8%0.88", "0:20 1:800 0:21 1:840"},
        {"-read_intervals 0.2%+0.08", "0:5 1:200 0:6 1:240"},
        {"-read_intervals %+#2,0.8%+#2", "0:0 1:0 0:20 1:800"},
        {"-read_intervals %+#2,+0.4%+#1", "0:0 1:0 0:11"},
        {"-select_streams a -read_intervals %+#3", "1:0 1:40 1:80"},
        {"-select_streams v -read_intervals 0.92%", "0:23 0:24"},
    };
    for (const ReadCase &c : cases) {
        CommandResult r = run_sondrix(std::string("-of json -show_packets ") + c.args + " " + (dir / "r.tqt").string());
        ASSERT_EQ(r.status, 0) << c.args;
        EXPECT_EQ(packet_list(r.all), c.packets) << c.args;
    }
}

TEST(SondrixIntervals, RelativeStartNeedsACurrentTimestamp)
{
    fs::path dir = make_test_dir("sondrix_rel_");
    // The only packet has neither pts nor dts, so reading can never establish a position for "+1"
    // to be added to.
    write_text(dir / "n.tqt", "tqtest 1\nstream type=audio codec=tqtestaudio tb=1/1000 sample_rate=8000 "
                              "ch_layout=mono format=s16\npacket stream=0 pts=none dts=none data=01\n");
    CommandResult r = run_sondrix("-show_packets -read_intervals +1%+#1 " + (dir / "n.tqt").string(), true);
    EXPECT_EQ(r.status, 1) << r.all;
    EXPECT_NE(r.all.find("Could not seek to relative position since current timestamp is not defined"),
              std::string::npos)
        << r.all;
}

TEST(SondrixIntervals, FramesOfOneIntervalStayInIt)
{
    fs::path dir = make_test_dir("sondrix_flush_");
    // A decoder that holds two frames back: without a flush between the intervals, frames
    // of the first would come out in the second.
    std::string f = "tqtest 1\nstream type=video codec=tqtestvideo tb=1/25 width=2 height=2 format=gray\n";
    for (int i = 0; i < 20; i++)
        f += "packet stream=0 pts=" + std::to_string(i) + " dts=" + std::to_string(i) + " duration=1 flags=K data=01\n";
    write_text(dir / "d.tqt", f);
    CommandResult r = run_sondrix("-of json -show_frames -delay 2 -read_intervals %+#3,0.4%+#2 " +
                                  (dir / "d.tqt").string());
    ASSERT_EQ(r.status, 0) << r.all;
    // 0.4 s at 1/25 is pts 10. A 3 or 4 before the 10 would mean held frames leaked across the
    // boundary, and a missing 1 or 2 that they were lost.
    EXPECT_EQ(json_query(r.all, "[f['pts'] for f in d['frames']]"), "[0, 1, 2, 10, 11]");
}

TEST(SondrixSelection, SelectedStreamsOnly)
{
    fs::path dir = make_test_dir("sondrix_select_");
    write_tqtest(dir / "t.tqt");
    std::string t = (dir / "t.tqt").string();
    CommandResult r = run_sondrix("-of json -select_streams a -count_packets -show_streams -show_programs "
                                  "-show_packets " + t);
    ASSERT_EQ(r.status, 0);
    // The selected stream keeps its own index 1 although it is now the first list element, which
    // is why the packet count below is read from streams[0].
    EXPECT_EQ(json_query(r.all, "[s['index'] for s in d['streams']]"), "[1]");
    EXPECT_EQ(json_query(r.all, "[s['index'] for s in d['programs'][0]['streams']]"), "[1]");
    EXPECT_EQ(json_query(r.all, "sorted(set(p['stream_index'] for p in d['packets']))"), "[1]");
    EXPECT_EQ(json_query(r.all, "d['streams'][0]['nb_read_packets']"), "3");
}

struct EntriesCase {
    const char *entries;
    const char *expr;
    const char *expect;
};

TEST(SondrixSelection, ShowEntriesPicksKeys)
{
    fs::path dir = make_test_dir("sondrix_entries_");
    write_tqtest(dir / "t.tqt");
    // sorted() on a dict yields its keys, so output order does not matter. Naming keys, as in
    // "format=nb_streams", leaves out the nested tags, while a bare "format" brings them along. A
    // "stream" entry also applies to the streams listed inside a program.
    const EntriesCase cases[] = {
        {"format=nb_streams:stream=index", "sorted(d['format']), [sorted(s) for s in d['streams']]",
         "(['nb_streams'], [['index'], ['index']])"},
        {"stream=index,codec_name:program=program_num",
         "[sorted(s) for s in d['programs'][0]['streams']], sorted(d['programs'][0])",
         "([['codec_name', 'index'], ['codec_name', 'index']], ['program_num', 'streams'])"},
        {"stream_tags", "[sorted(s) for s in d['streams']], d['streams'][0]['tags']['language']",
         "([['tags'], []], 'eng')"},
        {"format", "sorted(d['format']['tags'])", "['comment', 'title']"},
    };
    for (const EntriesCase &c : cases) {
        CommandResult r = run_sondrix(std::string("-of json -show_entries ") + c.entries + " " +
                                      (dir / "t.tqt").string());
        ASSERT_EQ(r.status, 0) << c.entries;
        EXPECT_EQ(json_query(r.all, c.expr), c.expect) << c.entries;
    }
}

TEST(SondrixSelection, ShowOptionalFieldsKeepsTheFirstNumber)
{
    sondrix_reset_settings();
    const OptionDefinition *table = sondrix_option_table();
    struct Step {
        const char *arg;
        int ret, value;
    };
    // Each step starts from the value the previous one left. A number is applied only while the
    // value is negative: "1" is ignored after "never" (0), taken after "AUTO" (-1), and then "-1"
    // is accepted without changing the 1. Words override whatever is set, and "AUTO" shows that
    // case is ignored.
    const Step steps[] = {{"never", 0, 0}, {"1", 0, 0}, {"AUTO", 0, -1}, {"1", 0, 1}, {"-1", 0, 1}, {"always", 0, 1}};
    for (const Step &s : steps) {
        EXPECT_EQ(parse_one_option(nullptr, "show_optional_fields", s.arg, table) < 0, s.ret < 0) << s.arg;
        EXPECT_EQ(sondrix.show_optional_fields, s.value) << s.arg;
    }
    // The steps end with the value at 1, where a number no longer takes effect, so the refusal of
    // "2" is checked from fresh settings.
    sondrix_reset_settings();
    EXPECT_LT(parse_one_option(nullptr, "show_optional_fields", "2", table), 0);
    sondrix_reset_settings();
}

} // namespace
