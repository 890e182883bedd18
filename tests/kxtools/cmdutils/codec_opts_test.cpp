// Library options for one stream, and the dictionary helpers.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "cmdutils_fixture.h"
#include "stream_fixture.h"
#include "tqcodec/codec.h"
#include "tqutil/mem.h"

namespace {

using Entries = std::initializer_list<std::pair<const char *, const char *>>;

// Adds the entries in the order given. The caller owns the result and frees it with tq_dict_free;
// an empty list gives a null dictionary.
TQDictionary *make_dict(Entries entries)
{
    TQDictionary *d = nullptr;
    for (const auto &[k, v] : entries)
        tq_dict_set(&d, k, v, 0);
    return d;
}

// Joins the entries as "key=value" with single spaces, in dictionary order, so one string
// comparison checks keys, values and order together.
std::string dump(const TQDictionary *d)
{
    std::string s;
    for (const TQDictionaryEntry *e = tq_dict_iterate(d, nullptr); e; e = tq_dict_iterate(d, e))
        s += std::string(s.empty() ? "" : " ") + e->key + "=" + e->value;
    return s;
}

// Supplies a log capture, the fixture option classes, a set of streams and a codec whose private
// class knows "crf". Members are destroyed in reverse order, so the log is still being captured
// while the classes are restored.
class CodecOptionsTest : public ::testing::Test {
protected:
    CodecOptionsTest()
    {
        codec.name = "fixture";
        codec.priv_class = fixture_private_class();
    }
    LogCapture log;
    FixtureClasses classes;
    StreamFixture fx;
    TQCodec codec = {};
    TQOutputFormat ofmt = {};
};

TEST_F(CodecOptionsTest, SelectsTheEntriesForOneStreamAndCodec)
{
    enum { IN, OUT };
    struct Case {
        Entries opts;
        int direction;
        bool with_codec;
        int stream;
        const char *result;
        const char *used;
    };
    // Per these rows, stream 0 is video, 2 and 3 are the first and second audio streams, and 4 has
    // the language "eng". The result holds bare option names, while used holds the keys as they
    // were typed, each with an empty value. So "b:v" gives "b" in the result for stream 0 and
    // nothing for stream 2. With "vb" the leading letter must fit the stream's media type, and it
    // is stripped when a codec is given.
    const Case cases[] = {
        {{{"b:v", "1M"}}, IN, false, 0, "b=1M", "b:v="},
        {{{"b:v", "1M"}}, IN, false, 2, "", ""},
        {{{"vb", "2M"}}, OUT, true, 0, "b=2M", "vb="},   // media letter before a codec option
        {{{"vb", "2M"}}, OUT, true, 2, "", ""},
        {{{"vb", "2M"}}, OUT, false, 2, "vb=2M", "vb="}, // no codec: taken as it stands
        {{{"g", "10"}}, OUT, true, 0, "g=10", "g="},
        {{{"g", "10"}}, IN, true, 0, "", ""},             // an encoding option when decoding
        {{{"crf", "20"}}, OUT, true, 0, "crf=20", "crf="}, // the codec's private option
        {{{"crf", "20"}}, OUT, true, 2, "", ""},
        {{{"internal", "1"}}, IN, true, 0, "", ""},
        {{{"ar:a:0", "44100"}, {"ar:a:1", "22050"}}, IN, true, 2, "ar=44100", "ar:a:0="},
        {{{"ar:a:0", "44100"}, {"ar:a:1", "22050"}}, IN, true, 3, "ar=22050", "ar:a:1="},
        {{{"b", "1"}, {"flags:m:language:eng", "+x"}}, IN, true, 4, "b=1 flags=+x", "b= flags:m:language:eng="},
    };
    for (const Case &c : cases) {
        // Having an output format is what marks the context as encoding; null makes it an input,
        // where "g" is not selected.
        fx.set_output(c.direction == OUT ? &ofmt : nullptr);
        TQDictionary *opts = make_dict(c.opts);
        TQDictionary *result = nullptr, *used = nullptr;
        ASSERT_EQ(select_stream_codec_options(opts, 0, fx.ctx(), fx.stream(c.stream), c.with_codec ? &codec : nullptr,
                                              &result, &used),
                  0);
        EXPECT_EQ(dump(result), c.result) << c.opts.begin()->first << " stream " << c.stream;
        EXPECT_EQ(dump(used), c.used) << c.opts.begin()->first << " stream " << c.stream;
        // The source keys are left whole.
        EXPECT_EQ(std::string(tq_dict_iterate(opts, nullptr)->key), c.opts.begin()->first);
        tq_dict_free(&result);
        tq_dict_free(&used);
        tq_dict_free(&opts);
    }
}

TEST_F(CodecOptionsTest, AnInvalidSpecifierFailsTheSelection)
{
    TQDictionary *opts = make_dict({{"b", "1"}, {"x:!!", "1"}});
    TQDictionary *result = nullptr;
    // The valid "b" comes first in the dictionary, yet result stays null: one bad specifier
    // discards the whole selection. The last argument shows that the record of used keys is
    // optional.
    EXPECT_EQ(select_stream_codec_options(opts, 0, fx.ctx(), fx.stream(0), nullptr, &result, nullptr),
              TQERROR(EINVAL));
    EXPECT_EQ(result, nullptr);
    EXPECT_TRUE(log.contains("Trailing garbage at the end of a stream specifier: !!"));
    tq_dict_free(&opts);
}

TEST_F(CodecOptionsTest, StreamInfoOptionsGiveOneDictionaryPerStream)
{
    TQDictionary *opts = make_dict({{"b:a", "1"}, {"ar", "2"}});
    TQDictionary **per_stream = nullptr;
    // The call allocates an array with one dictionary per stream, indexed like the streams. "b:a"
    // reaches audio stream 2 but not video stream 0.
    ASSERT_EQ(stream_info_codec_options(fx.ctx(), opts, &per_stream), 0);
    ASSERT_NE(per_stream, nullptr);
    EXPECT_EQ(dump(per_stream[0]), "ar=2");
    EXPECT_EQ(dump(per_stream[2]), "b=1 ar=2");
    // The array does not own its dictionaries, so each one is freed before the array itself.
    for (int i = 0; i < fx.nb_streams(); i++)
        tq_dict_free(&per_stream[i]);
    tq_freep(&per_stream);

    tq_dict_set(&opts, "c:zz", "1", 0);
    // The call fails as a whole and hands out no array, so there is nothing to free after an
    // error.
    EXPECT_EQ(stream_info_codec_options(fx.ctx(), opts, &per_stream), TQERROR(EINVAL));
    EXPECT_EQ(per_stream, nullptr);

    TQFormatContext empty = {};
    // per_stream is already null here, so without this value the check below would pass even if
    // the call wrote nothing.
    per_stream = (TQDictionary **)&empty; // overwritten with null
    EXPECT_EQ(stream_info_codec_options(&empty, opts, &per_stream), 0);
    EXPECT_EQ(per_stream, nullptr);
    tq_dict_free(&opts);
}

TEST(DictionaryHelpers, RemoveMatchingKeysIsCaseExact)
{
    TQDictionary *a = make_dict({{"A", "1"}, {"b", "2"}, {"c", "3"}});
    TQDictionary *b = make_dict({{"a", ""}, {"c", ""}});
    // "a" does not match "A", so that entry stays, while "c" matches exactly and is removed.
    dict_remove_matching_keys(&a, b);
    EXPECT_EQ(dump(a), "A=1 b=2");
    tq_dict_free(&a);
    tq_dict_free(&b);
}

TEST(DictionaryHelpers, LeftoverOptionReportsTheFirstKey)
{
    LogCapture log;
    EXPECT_EQ(report_leftover_option(nullptr), 0);
    TQDictionary *d = make_dict({{"foo", "1"}, {"bar", "2"}});
    // Just the first remaining key is named, even though "bar" is left over too.
    EXPECT_EQ(report_leftover_option(d), ERRTAG_OPTION_NOT_FOUND);
    EXPECT_EQ(log.text(), "Option foo not found.\n");
    tq_dict_free(&d);
}

TEST(DictionaryHelpers, LogDictionaryAlignsLinesAndKeepsControlBytesOffTheTerminal)
{
    LogCapture log;
    // The literals around "d" are kept apart because d is a hexadecimal digit: written together,
    // "\x7fd" would be read as a single escape.
    std::string value = "a\rb\nc" + std::string(300, 'x') + "\x1b[31m\t\x7f" + "d\b";
    TQDictionary *d = make_dict({{"title", value.c_str()}, {"k", "v"}});
    log_dictionary(nullptr, d, "Metadata", "  ", LOG_LEVEL_INFO);
    const std::string cont = std::string(4 + 16, ' ') + ": "; // indent, two spaces, empty key
    // A carriage return becomes a space, and a line feed starts a new line aligned under the
    // value. The other control bytes are dropped, so the escape sequence leaves a harmless "[31m".
    // Text between control bytes is cut to 255 characters: of "c" and 300 x, "c" and 254 x remain.
    std::string expected = "  Metadata:\n"
                           "    title           : a b\n" +
                           cont + "c" + std::string(254, 'x') + "[31md\n" +
                           "    k               : v\n";
    EXPECT_EQ(log.text(), expected);
    // Emptied so that the next check proves that a null dictionary logs nothing, not even the
    // heading.
    log.clear();
    log_dictionary(nullptr, nullptr, "Metadata", "", LOG_LEVEL_INFO);
    EXPECT_EQ(log.text(), "");
    tq_dict_free(&d);
}

} // namespace
