// Output metadata: specifiers, -map_metadata and its automatic copies, chapter copies,
// -metadata targets, -program entries and dispositions.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "korvex/korvex_mux_init.h"
#include "korvex_mux_meta_fixture.h"
#include "tqutil/dict.h"
#include "tqutil/error.h"

namespace {

std::string tag(const TQDictionary *m, const char *key)
{
    const TQDictionaryEntry *e = tq_dict_get(m, key, nullptr, 0);
    return e ? e->value : "<none>";
}

TEST(MetadataTarget, ParsesEveryForm)
{
    // An empty specifier means the global target, the same as "g". Indexes accept hexadecimal, so
    // "p:0x10" gives 16, while for "s" the text after the colon stays a string ("a:1") and index
    // stays 0. "sa" fails because a letter follows the type where a colon is needed; "x:0" has the
    // right form but an unknown type.
    struct Case {
        const char *spec;
        int expect;
        char type;
        int index;
        const char *stream_spec;
        const char *log;
    } cases[] = {
        {"", 0, 'g', 0, "", ""},
        {"g", 0, 'g', 0, "", ""},
        {"s", 0, 's', 0, "", ""},
        {"s:a:1", 0, 's', 0, "a:1", ""},
        {"c", 0, 'c', 0, "", ""},
        {"c:3", 0, 'c', 3, "", ""},
        {"p:0x10", 0, 'p', 16, "", ""},
        {"sa", TQERROR(EINVAL), 0, 0, "", "Invalid metadata specifier sa.\n"},
        {"x:0", TQERROR(EINVAL), 0, 0, "", "Invalid metadata type x.\n"},
    };
    for (const Case &c : cases) {
        MuxLogCapture cap;
        MetadataTarget t{};
        EXPECT_EQ(metadata_target_parse(nullptr, c.spec, &t), c.expect) << c.spec;
        // The error rows hold 0 and "" only as fillers, so the parsed fields are compared for rows
        // that must succeed.
        if (!c.expect) {
            EXPECT_EQ(t.type, c.type) << c.spec;
            EXPECT_EQ(t.index, c.index) << c.spec;
            EXPECT_STREQ(t.stream_spec, c.stream_spec) << c.spec;
        }
        EXPECT_TRUE(logged_as_expected(cap, c.log)) << c.spec;
    }
}

// Input 0: global tags, two chapters, one program and tagged streams; input 1 has a title.
class MetadataMaps : public ::testing::Test {
protected:
    // This member has to stay before out: members are initialised in declaration order, and out
    // takes its source streams from in.
    MetaInputs in{{2, 1}};
    MetaOutput out{{AUDIO_STREAM, AUDIO_STREAM}, {in.ist(0, 0), in.ist(0, 1)}};
    MetaOptions opts;

    void SetUp() override
    {
        TQFormatContext *ic = in.ctx(0);
        // Input 1 gets a different title below, so a test can tell from the value alone which
        // input a tag came from.
        tq_dict_set(&ic->metadata, "title", "In", 0);
        tq_dict_set(&ic->metadata, "creation_time", "2020", 0);
        tq_dict_set(&ic->metadata, "duration", "99", 0);
        tq_dict_set(&ic->metadata, "artist", "A", 0);
        tq_dict_set(&ic->streams[0]->metadata, "language", "eng", 0);
        tq_dict_set(&ic->streams[1]->metadata, "language", "fra", 0);
        // Chapter times are in 1/1000 s, so the two chapters cover 0 to 5 s and 5 to 9 s without a
        // gap.
        TQChapter *c0 = tq_new_chapter(ic, 1, {1, 1000}, 0, 5000, "One");
        tq_new_chapter(ic, 2, {1, 1000}, 5000, 9000, "Two");
        ASSERT_NE(c0, nullptr);
        TQProgram *p = tq_new_program(ic, 7);
        // The program has no title, so a map from it into the global tags leaves the title absent,
        // which also shows that the automatic global copy did not run.
        tq_dict_set(&p->metadata, "service_name", "Seven", 0);
        tq_dict_set(&in.ctx(1)->metadata, "title", "Second", 0);
    }
    int run() { return output_file_copy_metadata(out.of(), &opts.o); }
    TQFormatContext *oc() { return out.oc(); }
};

TEST_F(MetadataMaps, AutomaticCopiesTakeTheFirstInputAndDropMakerTags)
{
    // The limit is in microseconds; these 3 s become 3000 in the chapters' 1/1000 time base, the
    // end expected below for the first chapter.
    out.of()->recording_time = 3000000;
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(tag(oc()->metadata, "title"), "In");
    EXPECT_EQ(tag(oc()->metadata, "artist"), "A");
    EXPECT_EQ(tag(oc()->metadata, "creation_time"), "<none>");
    EXPECT_EQ(tag(oc()->metadata, "duration"), "<none>");  // a cut output
    EXPECT_EQ(tag(oc()->streams[0]->metadata, "language"), "eng");
    EXPECT_EQ(tag(oc()->streams[1]->metadata, "language"), "fra");
    // The second chapter starts after the 3 s kept; the first is cut there.
    ASSERT_EQ(oc()->nb_chapters, 1u);
    EXPECT_EQ(oc()->chapters[0]->end, 3000);
    EXPECT_EQ(tag(oc()->chapters[0]->metadata, "title"), "One");
}

TEST_F(MetadataMaps, MinusOneStopsEveryAutomaticCopy)
{
    // The empty specifier names the global target, yet an input index of -1 stops the automatic
    // tag copies for streams and chapters too.
    add_option(&opts.o.map_metadata, "", "-1");
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(tq_dict_count(oc()->metadata), 0);
    EXPECT_EQ(tq_dict_count(oc()->streams[0]->metadata), 0);
    ASSERT_EQ(oc()->nb_chapters, 2u);  // chapters are still copied, without their tags
    EXPECT_EQ(tq_dict_count(oc()->chapters[0]->metadata), 0);
}

TEST_F(MetadataMaps, ExplicitMapsChooseSourceAndTarget)
{
    // The row "s:1" from "0:s:0" shows how the automatic copies depend on the map. Stream 0 of the
    // input has only a language, so stream 1 gets no title; the global title is still "In",
    // because neither side of the map is global; and stream 0 has no language, because a map that
    // names streams stops the automatic stream copy. In the rows with a global target it is the
    // other way round: the language stays "eng" and the title comes from the map alone.
    struct Case {
        const char *outspec, *value;
        int expect;
        const char *log;
        // Expected afterwards: global title, stream 0 and 1 titles, stream 0 language.
        const char *global_title, *s0_title, *s1_title, *s0_language;
    } cases[] = {
        // Global of input 0 into every audio stream: existing keys stay, the global
        // metadata is then not copied automatically, stream metadata still is not.
        {"s:a", "0:g", 0, "", "<none>", "In", "In", "<none>"},
        {"", "1", 0, "", "Second", "<none>", "<none>", "eng"},
        {"s:1", "0:s:0", 0, "", "In", "<none>", "<none>", "<none>"},
        {"", "0:p:0", 0, "", "<none>", "<none>", "<none>", "eng"},
        {"", "0:c:1", 0, "", "Two", "<none>", "<none>", "eng"},
        {"", "5", TQERROR(EINVAL), "Invalid input file index 5 while processing metadata maps\n", "", "", "", ""},
        {"", "0:c:4", TQERROR(EINVAL), "Invalid chapter index 4 while processing metadata maps.\n", "", "", "", ""},
        {"", "0:p:1", TQERROR(EINVAL), "Invalid program index 1 while processing metadata maps.\n", "", "", "", ""},
        {"", "0:s:v", TQERROR(EINVAL), "Stream specifier v does not match  any streams.\n", "", "", "", ""},
        {"q", "0", TQERROR(EINVAL), "Invalid metadata type q.\n", "", "", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.outspec) + " " + c.value);
        // Each row needs an untouched output, as tags left by an earlier map would hide what this
        // one did. The inputs are shared by the rows.
        MetaOutput o2{{AUDIO_STREAM, AUDIO_STREAM}, {in.ist(0, 0), in.ist(0, 1)}};
        MetaOptions mo;
        add_option(&mo.o.map_metadata, c.outspec, c.value);
        MuxLogCapture cap;
        ASSERT_EQ(output_file_copy_metadata(o2.of(), &mo.o), c.expect) << cap.str();
        EXPECT_TRUE(logged_as_expected(cap, c.log));
        // Failing rows have empty strings in the expected fields, which are fillers and must not
        // be compared with the tags.
        if (c.expect)
            continue;
        TQFormatContext *o = o2.oc();
        EXPECT_EQ(tag(o->metadata, "title"), c.global_title);
        EXPECT_EQ(tag(o->streams[0]->metadata, "title"), c.s0_title);
        EXPECT_EQ(tag(o->streams[1]->metadata, "title"), c.s1_title);
        EXPECT_EQ(tag(o->streams[0]->metadata, "language"), c.s0_language);
    }
}

TEST_F(MetadataMaps, ChapterSourceChoice)
{
    // INT_MAX leaves the choice to the function, which finds the two chapters of input 0. Naming
    // input 1 is valid but gives none, since that input has no chapters, and -1 turns the copy
    // off. The fixture has two inputs, so index 2 is the first one out of range.
    struct Case {
        int map_chapters;
        int expect;
        unsigned chapters;
    } cases[] = {
        {INT_MAX, 0, 2}, {0, 0, 2}, {1, 0, 0}, {-1, 0, 0}, {2, TQERROR(EINVAL), 0},
    };
    for (const Case &c : cases) {
        MetaOutput o2{{AUDIO_STREAM}};
        MetaOptions mo;
        mo.o.map_chapters = c.map_chapters;
        MuxLogCapture cap;
        EXPECT_EQ(output_file_copy_metadata(o2.of(), &mo.o), c.expect) << c.map_chapters;
        EXPECT_EQ(o2.oc()->nb_chapters, c.chapters) << c.map_chapters;
        if (c.expect) {
            EXPECT_NE(cap.str().find("Invalid input file index 2 in chapter mapping.\n"), std::string::npos);
        }
    }
}

TEST(ChaptersCopy, ShiftsAndCutsByTheOutputWindow)
{
    // Chapters in seconds; -ss 10 -t 20 keeps [10, 30].
    TQFormatContext *ic = tqformat_alloc_context();
    // The time base is one second here, while the window passed to chapters_copy is in
    // microseconds, so the function has to convert between the two.
    tq_new_chapter(ic, 1, {1, 1}, 0, 8, "before");
    tq_new_chapter(ic, 2, {1, 1}, 5, 15, "across the start");
    tq_new_chapter(ic, 3, {1, 1}, 20, 40, "across the end");
    tq_new_chapter(ic, 4, {1, 1}, 31, 50, "after");
    tq_new_chapter(ic, 5, {1, 1}, 35, 60, "after too");
    TQFormatContext *oc = tqformat_alloc_context();
    // Kept chapters are moved so that the window starts at 0 and are then clipped to its length.
    // Chapter 2 runs from 5 to 15, becomes -5 to 5 and is raised to 0 to 5. Chapter 3 runs from 20
    // to 40, becomes 10 to 30 and is cut to 10 to 20. Chapter 1 ends at 8, before the window, and
    // chapters 4 and 5 start after 30.
    ASSERT_EQ(chapters_copy(oc, ic, 10000000, 0, 20000000, 1), 0);
    ASSERT_EQ(oc->nb_chapters, 2u);
    // The id is carried over from the input and not renumbered, so the first chapter kept still
    // has id 2.
    EXPECT_EQ(oc->chapters[0]->id, 2);
    EXPECT_EQ(oc->chapters[0]->start, 0);
    EXPECT_EQ(oc->chapters[0]->end, 5);
    EXPECT_EQ(tag(oc->chapters[0]->metadata, "title"), "across the start");
    EXPECT_EQ(oc->chapters[1]->start, 10);
    EXPECT_EQ(oc->chapters[1]->end, 20);

    // No window, but the input's timestamps are moved 2 s earlier (its offset): so are
    // its chapters, none starting below 0.
    TQFormatContext *oc2 = tqformat_alloc_context();
    // NO_TIMESTAMP and INT64_MAX stand for no start and no end, so all five chapters survive. The
    // first, 0 to 8, becomes -2 to 6 and its start is raised to 0; the last, 35 to 60, becomes 33
    // to 58. The final argument of 0 leaves the tags behind, as the empty dictionary below
    // confirms.
    ASSERT_EQ(chapters_copy(oc2, ic, NO_TIMESTAMP, -2000000, INT64_MAX, 0), 0);
    ASSERT_EQ(oc2->nb_chapters, 5u);
    EXPECT_EQ(oc2->chapters[0]->start, 0);
    EXPECT_EQ(oc2->chapters[0]->end, 6);
    EXPECT_EQ(oc2->chapters[4]->start, 33);
    EXPECT_EQ(oc2->chapters[4]->end, 58);
    EXPECT_EQ(tq_dict_count(oc2->chapters[0]->metadata), 0);
    tqformat_free_context(oc2);
    tqformat_free_context(oc);
    tqformat_free_context(ic);
}

TEST(MetadataSpec, SetsAndDeletesInEveryTarget)
{
    MetaInputs in{{1}};
    MetaOutput out{{AUDIO_STREAM, VIDEO_STREAM}};
    TQFormatContext *oc = out.oc();
    tq_new_chapter(oc, 0, {1, 1000}, 0, 10, "c0");
    tq_new_chapter(oc, 1, {1, 1000}, 10, 20, "c1");
    tq_new_program(oc, 1);
    // This tag stands for one copied from an input, which gives the "title=" option below
    // something to delete.
    tq_dict_set(&oc->metadata, "title", "inherited", 0);
    MetaOptions mo;
    add_option(&mo.o.metadata, "", "title=");
    // Only the first '=' separates key and value; the second one belongs to the value "x=y".
    add_option(&mo.o.metadata, "g", "comment=x=y");
    add_option(&mo.o.metadata, "s:a:0", "language=eng");
    add_option(&mo.o.metadata, "c:1", "title=Second");
    // The number is the position in the program list, not the id. The only program has id 1 and is
    // reached as p:0, which is why "p:1" is out of range in the table below.
    add_option(&mo.o.metadata, "p:0", "service_name=Svc");
    ASSERT_EQ(metadata_spec_parse(out.of(), oc, &mo.o), 0);
    EXPECT_EQ(tag(oc->metadata, "title"), "<none>");
    EXPECT_EQ(tag(oc->metadata, "comment"), "x=y");
    EXPECT_EQ(tag(oc->streams[0]->metadata, "language"), "eng");
    EXPECT_EQ(tag(oc->streams[1]->metadata, "language"), "<none>");
    EXPECT_EQ(tag(oc->chapters[1]->metadata, "title"), "Second");
    EXPECT_EQ(tag(oc->chapters[0]->metadata, "title"), "c0");
    EXPECT_EQ(tag(oc->programs[0]->metadata, "service_name"), "Svc");

    struct Bad {
        const char *spec, *value, *log;
    } bad[] = {
        {"", "novalue", "No '=' character in metadata string novalue.\n"},
        {"c:5", "title=x", "Invalid chapter index 5 in metadata specifier.\n"},
        {"p:1", "title=x", "Invalid program index 1 in metadata specifier.\n"},
        {"z", "title=x", "Invalid metadata type z.\n"},
        {"sv", "title=x", "Invalid metadata specifier sv.\n"},
    };
    // These rows run on the output filled above, with its two chapters and one program, so the
    // index errors depend on those counts.
    for (const Bad &b : bad) {
        MetaOptions m2;
        add_option(&m2.o.metadata, b.spec, b.value);
        MuxLogCapture cap;
        EXPECT_EQ(metadata_spec_parse(out.of(), oc, &m2.o), TQERROR(EINVAL)) << b.spec;
        EXPECT_NE(cap.str().find(b.log), std::string::npos) << cap.str();
    }
}

TEST(Programs, NumbersTitlesAndStreams)
{
    MetaInputs in{{1}};
    MetaOutput out{{AUDIO_STREAM, VIDEO_STREAM, AUDIO_STREAM}};
    MetaOptions mo;
    // Pairs are separated by colons, and "st" may be repeated, once for each stream. No
    // program_num is given, so the first program gets number 1.
    add_option(&mo.o.program, "", "title=News:st=0:st=2");
    // The number is read as hexadecimal, so 0x20 gives id 32. Stream 9 does not exist among the
    // three, and it is left out without failing the call.
    add_option(&mo.o.program, "", "program_num=0x20:st=1:st=9");
    ASSERT_EQ(output_program_add(out.of(), &mo.o), 0);
    TQFormatContext *oc = out.oc();
    ASSERT_EQ(oc->nb_programs, 2u);
    EXPECT_EQ(oc->programs[0]->id, 1);
    EXPECT_EQ(tag(oc->programs[0]->metadata, "title"), "News");
    ASSERT_EQ(oc->programs[0]->nb_stream_indexes, 2u);
    // Entries are stream indexes of the output in the order given; 2 is the second audio stream,
    // as the video stream between them was not listed.
    EXPECT_EQ(oc->programs[0]->stream_index[1], 2u);
    EXPECT_EQ(oc->programs[1]->id, 32);
    ASSERT_EQ(oc->programs[1]->nb_stream_indexes, 1u);  // no stream 9

    struct Bad {
        const char *value, *log;
        int expect;
    } bad[] = {
        {"colour=red", "Unknown program key colour.\n", TQERROR(EINVAL)},
        {"title", "Error parsing program specification title\n", TQERROR(EINVAL)},
    };
    // A well-formed pair with an unknown key and a key without '=' fail at different steps, hence
    // the two messages.
    for (const Bad &b : bad) {
        MetaOptions m2;
        add_option(&m2.o.program, "", b.value);
        MuxLogCapture cap;
        EXPECT_EQ(output_program_add(out.of(), &m2.o), b.expect) << b.value;
        EXPECT_NE(cap.str().find(b.log), std::string::npos) << cap.str();
    }
}

TEST(Dispositions, CopiedGivenOrChosen)
{
    constexpr int DEF = TQ_DISPOSITION_DEFAULT, DUB = TQ_DISPOSITION_DUB, PIC = TQ_DISPOSITION_ATTACHED_PIC;
    // Giving any -disposition turns off the automatic choice of a default stream. In the fourth
    // row the option replaces stream 0's default flag with "comment", and stream 1 still stays at
    // 0 although no audio stream is default any more. Without the option, the first audio stream
    // that is not an attached picture becomes default, unless one already is.
    struct Case {
        const char *name;
        int in0, in1;              // input dispositions of the two audio streams
        const char *spec, *value;  // -disposition, or null
        int out0, out1;
    } cases[] = {
        {"neither default: the first becomes it", 0, DUB, nullptr, nullptr, DEF, DUB},
        {"an input default is kept, no second one", 0, DEF, nullptr, nullptr, 0, DEF},
        {"given for one stream only", DUB, 0, "a:1", "default", DUB, DEF},
        {"given value replaces the copy", DEF, 0, "a:0", "comment", TQ_DISPOSITION_COMMENT, 0},
        {"attached pictures are never made default", PIC, 0, nullptr, nullptr, PIC, DEF},
    };
    for (const Case &c : cases) {
        MetaInputs in{{2}};
        in.ctx(0)->streams[0]->disposition = c.in0;
        in.ctx(0)->streams[1]->disposition = c.in1;
        MetaOutput out{{AUDIO_STREAM, AUDIO_STREAM}, {in.ist(0, 0), in.ist(0, 1)}};
        // No row expects this flag, so a result that still carries it would show that old output
        // flags leak into the copy.
        out.oc()->streams[0]->disposition = TQ_DISPOSITION_FORCED;  // cleared first
        MetaOptions mo;
        if (c.spec)
            add_option(&mo.o.disposition, c.spec, c.value, true);
        ASSERT_EQ(output_dispositions_apply(out.of(), &mo.o), 0) << c.name;
        EXPECT_EQ(out.oc()->streams[0]->disposition, c.out0) << c.name;
        EXPECT_EQ(out.oc()->streams[1]->disposition, c.out1) << c.name;
    }

    // A single stream of its type is left alone; a bad value is an error.
    MetaOutput one{{AUDIO_STREAM, VIDEO_STREAM}};
    MetaOptions none;
    ASSERT_EQ(output_dispositions_apply(one.of(), &none.o), 0);
    EXPECT_EQ(one.oc()->streams[0]->disposition, 0);
    MetaOptions badopt;
    add_option(&badopt.o.disposition, "a", "nonsense", true);
    // Only the sign is checked, so the test does not fix which error code an unknown flag name
    // gives.
    EXPECT_LT(output_dispositions_apply(one.of(), &badopt.o), 0);
}

}  // namespace
