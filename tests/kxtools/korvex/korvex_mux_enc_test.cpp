// Encoder presets (-pre), the "encoder" tag, quantiser matrices and the small per-stream
// parsers of encoded streams.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "korvex/korvex_mux.h"
#include "korvex/korvex_mux_enc.h"
#include "korvex_opt_fixture.h"
#include "tqcodec/tqcodec.h"
#include "tqformat/tqformat.h"
#include "tqformat/tqio.h"
#include "tqutil/dict.h"
#include "tqutil/error.h"
#include "tqutil/mem.h"
#include "support/test_files.h"

namespace {

// Tests the helpers that prepare encoded streams: finding and reading presets, the encoder tag,
// and the parsers for matrices, rate overrides, time bases and pass log names. The preset tests
// write real files into scratch folders and point HOME and TQCONV_DATADIR at them through
// EnvOverride, which changes the environment of the whole process until it goes out of scope.
// opened_preset uses read_all to turn the chosen file into its text, so each file is given
// different content. The parsers are mostly driven by tables, with LogCapture checking the message
// of refused input.
std::string read_all(TQIOContext *io)
{
    std::string s;
    // tqio_r8 returns 0 both for a zero byte and at the end of the input, so after a 0 the end
    // flag decides; zero bytes in the content are kept.
    for (int c; (c = tqio_r8(io)) || !tqio_feof(io);)
        s += (char)c;
    return s;
}

// Sets or removes an environment variable for the life of the object.
class EnvOverride {
public:
    EnvOverride(const char *name, const char *value) : name_(name)
    {
        // The old value is copied because the pointer from getenv may no longer be valid once
        // setenv has run. had_ keeps a variable that was set to "" apart from one that was not
        // set.
        if (const char *old = getenv(name))
            old_ = old, had_ = true;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    // Nested overrides of one variable come undone in reverse order, so each restores what it
    // found.
    ~EnvOverride()
    {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

private:
    std::string name_, old_;
    bool had_ = false;
};

// Which file preset_file_open picked, by its content; "" when none opened.
std::string opened_preset(const char *name, const char *codec)
{
    TQIOContext *io = nullptr;
    // An empty preset file would also give "", so the files used with this helper need some
    // content.
    if (preset_file_open(name, codec, &io) < 0)
        return "";
    std::string s = read_all(io);
    tqio_closep(&io);
    return s;
}

TEST(PresetFile, SearchOrder)
{
    // Fresh folders every run: a file an earlier run left would change which preset wins.
    ScratchDir home_dir("preset_home"), data_dir("preset_data");
    std::string home = home_dir.path.string(), data = data_dir.path.string();
    mkdir((home + "/.tqconv").c_str(), 0700);
    EnvOverride h("HOME", home.c_str());
    // Removed so that a value from the caller's environment cannot add a folder that is searched
    // first.
    EnvOverride d("TQCONV_DATADIR", nullptr);

    write_file(home + "/.tqconv/enc-fast.tqpreset", "home codec");
    write_file(home + "/.tqconv/fast.tqpreset", "home name");
    // Both files exist at this point, so this shows that the codec's own file wins over the one
    // with just the name.
    EXPECT_EQ(opened_preset("fast", "enc"), "home codec");
    // With no codec given, the enc-fast file is not considered.
    EXPECT_EQ(opened_preset("fast", nullptr), "home name");
    EXPECT_EQ(opened_preset("fast", "other"), "home name") << "the name-only file follows the codec file";
    {
        // The data directory comes first, its name-only file before HOME's codec file.
        EnvOverride d2("TQCONV_DATADIR", data.c_str());
        write_file(data + "/fast.tqpreset", "data name");
        // The data folder holds no codec file yet, so its plain file beats HOME's enc-fast: the
        // folder counts before the kind of name.
        EXPECT_EQ(opened_preset("fast", "enc"), "data name");
        write_file(data + "/enc-fast.tqpreset", "data codec");
        EXPECT_EQ(opened_preset("fast", "enc"), "data codec");
    }
    TQIOContext *io = nullptr;
    EXPECT_LT(preset_file_open("no-such-preset", "enc", &io), 0);
    // On failure the caller's pointer stays null, so there is nothing to close.
    EXPECT_EQ(io, nullptr);
}

TEST(PresetFile, ReadsKeyValueLines)
{
    struct Case {
        const char *name;
        std::string content;
        int expect;
        const char *expect_dict;  // key=value pairs joined with ':' ('=' in values escaped)
    };
    // The zero byte case gives its length of 8 explicitly, as a string built from the plain
    // literal would stop after "a=1". In b=x=y the line is split at the first '=', and the second
    // becomes part of the value, which the dictionary's text form then escapes.
    const Case cases[] = {
        {"comments and empty lines are skipped", "a=1\n# note\n\nb=x=y\n", 0, "a=1:b=x\\=y"},
        {"a zero byte ends a line", std::string("a=1\0b=2\n", 8), 0, "a=1:b=2"},
        {"the last line needs no line end", "a=1\nb=2", 0, "a=1:b=2"},
        {"keys already set are kept", "keep=preset\n", 0, "keep=cli"},
        {"a line without '='", "a=1\nnonsense\n", TQERROR(EINVAL), nullptr},
    };
    ScratchDir scratch("preset_read");
    std::string dir = scratch.path.string();
    for (const Case &c : cases) {
        std::string path = dir + "/p.tqpreset";
        write_file(path, c.content);
        TQIOContext *io = nullptr;
        ASSERT_GE(tqio_open(&io, path.c_str(), TQIO_FLAG_READ), 0);
        TQDictionary *dict = nullptr;
        // Gives the dictionary a value before the preset is read, as a command line option would,
        // so the case can show that the preset's value does not replace it.
        if (c.content.rfind("keep", 0) == 0)
            tq_dict_set(&dict, "keep", "cli", 0);
        LogCapture log;
        EXPECT_EQ(preset_file_read(nullptr, io, &dict), c.expect) << c.name;
        tqio_closep(&io);
        // A null expect_dict marks the refused case, where the log message is checked instead of
        // the entries.
        if (c.expect_dict) {
            char *text = nullptr;
            tq_dict_get_string(dict, &text, '=', ':');
            EXPECT_STREQ(text, c.expect_dict) << c.name;
            tq_free(text);
        } else {
            EXPECT_TRUE(log.contains("Invalid line found in the preset file.")) << c.name;
        }
        tq_dict_free(&dict);
    }
}

TEST(EncoderTag, VersionOnlyWithoutBitexact)
{
    TQFormatContext *oc = nullptr;
    ASSERT_GE(tqformat_alloc_output_context2(&oc, nullptr, "tqtest", "x.tqt"), 0);
    OutputFile *of = output_file_new(0);
    struct Case {
        // Either flag alone is enough to leave out the version, as the second and third rows show;
        // the last row shows that a tag already present is kept.
        int file_bitexact, stream_bitexact;
        const char *existing;
        const char *expect;
    };
    const Case cases[] = {
        {0, 0, nullptr, TQCODEC_IDENT " rawvideo"},
        {1, 0, nullptr, "Ltqc rawvideo"},
        {0, 1, nullptr, "Ltqc rawvideo"},
        {0, 0, "mine", "mine"},
    };
    for (const Case &c : cases) {
        // Each case gets a new stream, because a tag written by the case before would count as an
        // existing one.
        OutputStream *ost = output_stream_new(of, TQMEDIA_TYPE_VIDEO);
        ost->st = tqformat_new_stream(oc, nullptr);
        of->bitexact = c.file_bitexact;
        ost->bitexact = c.stream_bitexact;
        if (c.existing)
            tq_dict_set(&ost->st->metadata, "encoder", c.existing, 0);
        EXPECT_EQ(set_encoder_tag(ost, "rawvideo"), 0);
        const TQDictionaryEntry *e = tq_dict_get(ost->st->metadata, "encoder", nullptr, 0);
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(e->value, c.expect);
    }
    output_file_free(&of);
    // The context was never attached to the output file, so it has to be freed separately.
    tqformat_free_context(oc);
}

// Joins consecutive numbers with commas and no trailing comma: numbers(3, 100) gives
// "100,101,102".
std::string numbers(int count, int first = 1)
{
    std::string s;
    for (int i = 0; i < count; i++)
        s += (i ? "," : "") + std::to_string(first + i);
    return s;
}

TEST(MatrixParse, SixtyFourCoefficients)
{
    uint16_t table[64] = {};
    EXPECT_EQ(matrix_parse(nullptr, table, numbers(64).c_str()), 0);
    EXPECT_EQ(table[0], 1);
    EXPECT_EQ(table[63], 64);

    EXPECT_EQ(matrix_parse(nullptr, table, (numbers(64, 100) + ",9,9,junk").c_str()), 0) << "the tail is ignored";
    // The last of 64 values starting at 100 is 100 + 63 = 163, so the numbers after it did not
    // overwrite the table's end.
    EXPECT_EQ(table[63], 163);

    LogCapture log;
    EXPECT_EQ(matrix_parse(nullptr, table, numbers(63).c_str()), TQERROR(EINVAL));
    // Coefficients are counted from 0, so with 63 values the index reported is 62, that of the
    // last one present, where the list breaks off. A lone "16" therefore fails at 0.
    EXPECT_TRUE(log.contains("Syntax error in matrix \"" + numbers(63) + "\" at coeff 62\n")) << log.all();
    EXPECT_EQ(matrix_parse(nullptr, table, "16"), TQERROR(EINVAL));
    EXPECT_TRUE(log.contains("at coeff 0\n"));
}

TEST(RcOverride, Triples)
{
    struct Expect {
        // The third number of a triple sets one of two fields. A positive one becomes q with a
        // factor of 1, so 5 gives 5 and 1.0; otherwise q is 0 and the factor is the negated number
        // divided by 100, so -50 gives 0.5 and 0 gives 0.
        int start, end, q;
        float factor;
    };
    struct Case {
        const char *text;
        int ret;
        std::vector<Expect> expect;
    };
    const Case cases[] = {
        {"0,100,5/101,200,-50", 0, {{0, 100, 5, 1.0f}, {101, 200, 0, 0.5f}}},
        {"7,9,0", 0, {{7, 9, 0, 0.0f}}},
        {"1,2", TQERROR(EINVAL), {}},
        {"1,2,3/", TQERROR(EINVAL), {}},
        {"a,2,3", TQERROR(EINVAL), {}},
        {"1,99999999999,3", TQERROR(EINVAL), {}},  // out of int range: refused, not wrapped
        {"", TQERROR(EINVAL), {}},
    };
    for (const Case &c : cases) {
        TQRcOverride *list = nullptr;
        int count = 0;
        LogCapture log;
        EXPECT_EQ(rc_override_parse(nullptr, c.text, &list, &count), c.ret) << c.text;
        if (c.ret < 0) {
            EXPECT_TRUE(log.contains("error parsing rc_override")) << c.text;
        } else {
            // Stops the test on a wrong count, since the loop below indexes both lists up to it.
            ASSERT_EQ(count, (int)c.expect.size()) << c.text;
            for (int i = 0; i < count; i++) {
                EXPECT_EQ(list[i].start_frame, c.expect[i].start) << c.text;
                EXPECT_EQ(list[i].end_frame, c.expect[i].end) << c.text;
                EXPECT_EQ(list[i].qscale, c.expect[i].q) << c.text;
                EXPECT_FLOAT_EQ(list[i].quality_factor, c.expect[i].factor) << c.text;
            }
        }
        tq_free(list);
    }
}

TEST(EncTimeBase, Parsing)
{
    struct Case {
        const char *text;
        int ok;
        // The words demux and filter come back as negative numerators over 0. Written ratios
        // cannot collide with them, because "1:0" and "-1" are refused, while "0:1" is accepted.
        TQRational expect;
    };
    const Case cases[] = {
        {"demux", 1, {-1, 0}}, {"filter", 1, {-2, 0}}, {"1:25", 1, {1, 25}}, {"0:1", 1, {0, 1}},
        {"-1", 0, {}},         {"1:0", 0, {}},         {"junk", 0, {}},
    };
    for (const Case &c : cases) {
        // Starts at 7/7, a value that no case expects, so a parser that reports success without
        // storing a result is caught.
        TQRational tb{7, 7};
        LogCapture log;
        int ret = enc_time_base_parse(nullptr, c.text, &tb);
        if (c.ok) {
            EXPECT_EQ(ret, 0) << c.text;
            EXPECT_EQ(tb.num, c.expect.num) << c.text;
            EXPECT_EQ(tb.den, c.expect.den) << c.text;
        } else {
            EXPECT_LT(ret, 0) << c.text;
            EXPECT_TRUE(log.contains(std::string("Invalid time base: ") + c.text)) << c.text;
        }
    }
}

TEST(PassLogName, PrefixAndIndex)
{
    char buf[64];
    // A null prefix selects the default name; the index follows the prefix after a dash in both
    // forms.
    pass_log_name(buf, sizeof(buf), nullptr, 0);
    EXPECT_STREQ(buf, "korvex2pass-0.log");
    pass_log_name(buf, sizeof(buf), "/tmp/run", 3);
    EXPECT_STREQ(buf, "/tmp/run-3.log");
}

}  // namespace
