// The built korvex program copying a framed-text (tqtest) input that carries tags,
// dispositions, chapters, a program and stream groups; the output is read back as text.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "korvex_e2e_support.h"
#include "tqformat/iamf_group.h"
#include "tqutil/dict.h"
#include "tqutil/mem.h"
#include "tqutil/opt.h"

namespace fs = std::filesystem;

namespace {

// An annotation made to look like more -stream_group syntax: a stream that does not exist,
// an extra submix, element and layout, and a key the group does not know.
constexpr const char *HOSTILE = "x:st=5,submix=|element=stg=9:colour=red|layout=\\";

// Turns a byte outside 0x21 to 0x7e, and '%' itself, into '%' and two uppercase hex digits, so
// that the result has no space or newline and stays one field of a tqtest line: "a b%" becomes
// "a%20b%25". The tests also compare muxer output with this text, so the choice of bytes and the
// case of the digits have to match the muxer's.
std::string percent_encode(const std::string &s)
{
    std::string out;
    // The unsigned type matters: a negative char would reach %02X sign-extended and print as eight
    // digits, of which buf could hold only the first two.
    for (unsigned char c : s) {
        if (c < 0x21 || c > 0x7e || c == '%') {
            // Room for '%', two digits and the terminator.
            char buf[4];
            snprintf(buf, sizeof(buf), "%%%02X", c);
            out += buf;
        } else {
            out += (char)c;
        }
    }
    return out;
}

// Writes the options of obj that differ from their defaults as key=value pairs joined by ':'. An
// object with only default values can therefore give an empty text.
std::string options_text(void *obj)
{
    char *text = nullptr;
    tq_opt_serialize(obj, 0, TQ_OPT_SERIALIZE_SKIP_DEFAULTS, &text, '=', ':');
    // Constructing a std::string from a null pointer is undefined, so a text that was not set
    // becomes an empty string.
    std::string s = text ? text : "";
    tq_free(text);
    return s;
}

// The options text, as the muxer writes it, of a mix presentation (element: of its submix
// element mixing audio element 1) annotated with HOSTILE.
std::string hostile_mix_params(bool element)
{
    // The submix and its element are built inside m and only m is freed, so the text has to be
    // taken before that call. Both the presentation and the element carry the annotation, which
    // lets one helper supply the params= and the element= value.
    TQIAMFMixPresentation *m = tq_iamf_mix_presentation_alloc();
    tq_dict_set(&m->annotations, "en", HOSTILE, 0);
    TQIAMFSubmixElement *el = tq_iamf_submix_add_element(tq_iamf_mix_presentation_add_submix(m));
    el->audio_element_id = 1;
    tq_dict_set(&el->annotations, "en", HOSTILE, 0);
    std::string s = element ? options_text(el) : options_text(m);
    tq_iamf_mix_presentation_free(&m);
    return s;
}

// Gives n bytes as 2n lowercase hex digits, counting up from seed * 31 and wrapping at 256. Seed 1
// starts at 31, so the text begins "1f2021"; a packet's payload thus depends on its number but is
// the same in each run.
std::string hex_bytes(int n, int seed)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < n; i++) {
        int b = (seed * 31 + i) & 0xff;
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// Two audio streams (the second shorter) and a video stream with everything a container
// can describe around them.
std::string rich_input()
{
    std::ostringstream t;
    // Each record is one line of space-separated fields, which is why the hostile texts go through
    // percent_encode. The creation_time tag is there to be dropped by the copy, and neither audio
    // stream is marked default, so that a default flag in the output must have been added by the
    // program.
    t << "tqtest 1\n"
         "format tag:title=Source tag:creation_time=2020-01-01 tag:artist=Band\n"
         "stream type=audio codec=pcm_s16le tb=1/48000 sample_rate=48000 ch_layout=stereo format=s16 "
         "disposition=dub tag:language=eng\n"
         "stream type=audio codec=pcm_s16le tb=1/48000 sample_rate=48000 ch_layout=stereo format=s16 "
         "disposition=comment tag:language=fra\n"
         "stream type=video codec=rawvideo tb=1/25 width=16 height=8 format=yuv420p tag:handler=cam\n"
         "program id=1 num=1 streams=0,2 tag:service_name=Main\n"
         "chapter id=1 tb=1/1000 start=0 end=400 tag:title=Intro\n"
         "chapter id=2 tb=1/1000 start=400 end=1000 tag:title=Body\n"
         "group type=iamf_audio_element id=1 streams=0,1 layer=ch_layout=stereo\n"
         "group type=iamf_mix_presentation id=2 streams=0,1 params="
      << percent_encode(hostile_mix_params(false)) << " submix= element=" << percent_encode(hostile_mix_params(true))
      << " layout=\n";
    // Stream 0: 10 packets of 0.1 s; stream 1: 3; video: 5 frames of 0.04 s.
    for (int n = 0; n < 10; n++) {
        t << "packet stream=0 pts=" << n * 4800 << " dts=" << n * 4800 << " duration=4800 flags=K data="
          << hex_bytes(64, n) << "\n";
        // Seeds from 100 up give this stream payloads that start with other bytes than those of
        // stream 0.
        if (n < 3)
            t << "packet stream=1 pts=" << n * 4800 << " dts=" << n * 4800 << " duration=4800 flags=K data="
              << hex_bytes(64, 100 + n) << "\n";
        // 192 bytes are one 16x8 yuv420p picture: 128 of luma and two chroma planes of 32.
        if (n < 5)
            t << "packet stream=2 pts=" << n << " dts=" << n << " duration=1 flags=K data=" << hex_bytes(192, n)
              << "\n";
    }
    return t.str();
}

// Gives each test its own directory with a fresh in.tqt. A test calls copy(), checks
// result.status, and then picks records from the returned lines with with() and fields with has().
class KorvexMetadataCopy : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The stream is a temporary, so the file is flushed and closed at the end of the
        // statement, before the program is started on it.
        dir = make_test_dir("korvex_meta_e2e_");
        std::ofstream(dir / "in.tqt") << rich_input();
    }
    void TearDown() override { fs::remove_all(dir); }

    // Copies in.tqt with args into out.tqt; the output's lines, or a failure.
    std::vector<std::string> copy(const std::string &args)
    {
        std::string in = "'" + (dir / "in.tqt").string() + "'";
        std::string out = "'" + (dir / "out.tqt").string() + "'";
        // args stands after the input and before the output, so its options apply to the output
        // file. It is not quoted, unlike the paths, and can hold several options. The outcome goes
        // to a member because a failed run returns no lines, and the tests need its status and
        // log.
        result = run_korvex("-i " + in + " " + args + " -c copy -f tqtest " + out);
        if (result.status != 0)
            return {};
        return read_lines(dir / "out.tqt");
    }
    static std::vector<std::string> with(const std::vector<std::string> &lines, const std::string &keyword)
    {
        std::vector<std::string> out;
        // The comparison includes the space after the keyword, so "stream" does not pick up a
        // record whose keyword merely begins that way. A line shorter than the keyword simply does
        // not match.
        for (const std::string &l : lines)
            if (!l.compare(0, keyword.size() + 1, keyword + " "))
                out.push_back(l);
        return out;
    }
    static bool has(const std::string &line, const std::string &field)
    {
        // Padding both strings with spaces makes only a whole field match, also at either end of
        // the line: "stream=1" is not found in "stream=10", nor "disposition=default" in
        // "disposition=default+dub".
        return (" " + line + " ").find(" " + field + " ") != std::string::npos;
    }
    static int packets_of(const std::vector<std::string> &lines, int stream)
    {
        int n = 0;
        for (const std::string &l : with(lines, "packet"))
            n += has(l, "stream=" + std::to_string(stream));
        return n;
    }

    fs::path dir;
    // Outcome of the latest copy(); a further call overwrites it.
    CommandResult result{};
};

TEST_F(KorvexMetadataCopy, TagsChaptersAndDispositionsSurviveACopy)
{
    auto lines = copy("-map 0");
    ASSERT_EQ(result.status, 0) << result.all;
    auto format = with(lines, "format");
    ASSERT_EQ(format.size(), 1u);
    EXPECT_TRUE(has(format[0], "tag:title=Source")) << format[0];
    EXPECT_TRUE(has(format[0], "tag:artist=Band")) << format[0];
    // Searched as a bare name and not with has(), so that the tag is caught whatever its value.
    EXPECT_EQ(format[0].find("creation_time"), std::string::npos) << format[0];
    auto streams = with(lines, "stream");
    ASSERT_EQ(streams.size(), 3u);
    // Two audio streams and neither default: the first is made the default one.
    EXPECT_TRUE(has(streams[0], "disposition=default+dub")) << streams[0];
    EXPECT_TRUE(has(streams[0], "tag:language=eng")) << streams[0];
    EXPECT_TRUE(has(streams[1], "disposition=comment")) << streams[1];
    EXPECT_TRUE(has(streams[2], "tag:handler=cam")) << streams[2];
    auto chapters = with(lines, "chapter");
    ASSERT_EQ(chapters.size(), 2u);
    EXPECT_TRUE(has(chapters[1], "tag:title=Body")) << chapters[1];
    // Programs and groups are the output's own: none without -program / -stream_group.
    EXPECT_TRUE(with(lines, "program").empty());
    EXPECT_TRUE(with(lines, "group").empty());
    EXPECT_EQ(packets_of(lines, 0), 10);
}

TEST_F(KorvexMetadataCopy, MapMetadataMinusOneDropsEveryCopiedTag)
{
    auto lines = copy("-map 0 -map_metadata -1");
    ASSERT_EQ(result.status, 0) << result.all;
    // Format, stream and chapter records are searched alike, since tags from all three levels have
    // to be gone.
    for (const std::string &l : lines)
        EXPECT_EQ(l.find("tag:"), std::string::npos) << l;
    // Only the titles go; the chapters themselves are still copied.
    EXPECT_EQ(with(lines, "chapter").size(), 2u);
}

TEST_F(KorvexMetadataCopy, MetadataTargetsProgramsAndDispositions)
{
    // The -program option creates output program 0, which -metadata:p:0 then needs as its target.
    // Indices count from zero, so c:1 is the second chapter, and the empty value of "artist="
    // removes the copied tag.
    auto lines = copy("-map 0 -program title=Radio:st=0:st=1 -metadata:s:a:0 language=ger -metadata:c:1 title=Main "
                      "-metadata:p:0 service_name=Svc -metadata artist= -disposition:a:1 default");
    ASSERT_EQ(result.status, 0) << result.all;
    auto format = with(lines, "format");
    ASSERT_EQ(format.size(), 1u);
    EXPECT_EQ(format[0].find("artist"), std::string::npos) << format[0];
    auto streams = with(lines, "stream");
    ASSERT_EQ(streams.size(), 3u);
    EXPECT_TRUE(has(streams[0], "tag:language=ger")) << streams[0];
    EXPECT_TRUE(has(streams[1], "tag:language=fra")) << streams[1];
    // Only the stream given a disposition changes; the other keeps its copied one.
    EXPECT_TRUE(has(streams[0], "disposition=dub")) << streams[0];
    // The given disposition replaces the copied "comment" and is not added to it.
    EXPECT_TRUE(has(streams[1], "disposition=default")) << streams[1];
    auto chapters = with(lines, "chapter");
    ASSERT_EQ(chapters.size(), 2u);
    EXPECT_TRUE(has(chapters[1], "tag:title=Main")) << chapters[1];
    EXPECT_TRUE(has(chapters[0], "tag:title=Intro")) << chapters[0];
    auto programs = with(lines, "program");
    ASSERT_EQ(programs.size(), 1u);
    EXPECT_TRUE(has(programs[0], "streams=0,1")) << programs[0];
    EXPECT_TRUE(has(programs[0], "tag:title=Radio")) << programs[0];
    EXPECT_TRUE(has(programs[0], "tag:service_name=Svc")) << programs[0];
}

TEST_F(KorvexMetadataCopy, BadMetadataTargetsFail)
{
    // The input has chapters 0 and 1 and a single file, so 5 and 3 are out of range. Program 0 is
    // invalid although the input has a program, because programs are not copied to the output.
    struct Case {
        const char *args, *message;
    } cases[] = {
        {"-map 0 -metadata:c:5 title=x", "Invalid chapter index 5 in metadata specifier."},
        {"-map 0 -metadata:p:0 title=x", "Invalid program index 0 in metadata specifier."},
        {"-map 0 -map_metadata 3", "Invalid input file index 3 while processing metadata maps"},
        {"-map 0 -program colour=red", "Unknown program key colour."},
    };
    for (const Case &c : cases) {
        copy(c.args);
        EXPECT_NE(result.status, 0) << c.args;
        EXPECT_NE(result.all.find(c.message), std::string::npos) << c.args << ": " << result.all;
    }
}

TEST_F(KorvexMetadataCopy, ShortestEndsTheLongerCopiedStream)
{
    // Stream 1 ends after 3 packets, at 0.3 s. Stream 0 may get one packet past that point, hence
    // 3 or 4 and not an exact count.
    auto lines = copy("-map 0:a:0 -map 0:a:1 -shortest");
    ASSERT_EQ(result.status, 0) << result.all;
    EXPECT_EQ(packets_of(lines, 1), 3);
    EXPECT_GE(packets_of(lines, 0), 3);
    EXPECT_LE(packets_of(lines, 0), 4);

    // The same mapping without -shortest shows that the option caused the cut.
    lines = copy("-map 0:a:0 -map 0:a:1");
    ASSERT_EQ(result.status, 0) << result.all;
    EXPECT_EQ(packets_of(lines, 0), 10);

    lines = copy("-map 0:a:0 -frames:a:0 4");
    ASSERT_EQ(result.status, 0) << result.all;
    EXPECT_EQ(packets_of(lines, 0), 4);
}

TEST_F(KorvexMetadataCopy, MappedStreamGroupsKeepInputValuesAsData)
{
    // The order of the two options matters: the first makes output group 0, and stg=0 in the
    // second refers to it for the streams of the mix.
    auto lines = copy("-map 0:a:0 -map 0:a:1 -stream_group map=0=0:st=0:st=1 -stream_group map=0=1:stg=0");
    ASSERT_EQ(result.status, 0) << result.all;
    auto groups = with(lines, "group");
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_TRUE(has(groups[0], "type=iamf_audio_element")) << groups[0];
    EXPECT_TRUE(has(groups[0], "id=1")) << groups[0];
    EXPECT_TRUE(has(groups[0], "layer=ch_layout=stereo")) << groups[0];
    EXPECT_TRUE(has(groups[1], "type=iamf_mix_presentation")) << groups[1];
    EXPECT_TRUE(has(groups[1], "streams=0,1")) << groups[1];
    // The expected value is built by the same helpers as the input, so a match means that the
    // annotation came through demuxer, mapping and muxer unchanged.
    EXPECT_TRUE(has(groups[1], "params=" + percent_encode(hostile_mix_params(false)))) << groups[1];
    EXPECT_TRUE(has(groups[1], "element=" + percent_encode(hostile_mix_params(true)))) << groups[1];
    // One submix with one element and one layout, as in the input: the annotations added
    // nothing.
    for (const char *field : {" submix=", " element=", " layout="}) {
        // The leading space limits the search to real fields. The annotation contains the words
        // submix, element and layout too, but inside an encoded value, where no space can occur.
        size_t first = groups[1].find(field);
        ASSERT_NE(first, std::string::npos) << field;
        EXPECT_EQ(groups[1].find(field, first + 1), std::string::npos) << field << groups[1];
    }
}

}  // namespace
