// Every formatter's output for one fixed section tree, and the same outputs checked by
// the tools that read those formats.
#include <gtest/gtest.h>

#include <string>

#include "golden_tree.h"
#include "textformat_support.h"

namespace {

// One row is a complete run of a formatter over the shared tree. The plain names come first and
// rows with options follow, so a change in a default shows up in the first group and a change in
// one option in the second. A formatter or option added here is picked up by the loop in
// EveryFormatterMatchesItsGoldenText without further code.
struct GoldenCase {
    const char *format;  // formatter name with its options
    // The text is compared byte for byte, including the final line feeds. Fields without a value
    // differ by format: the packet's duration_time is written as N/A by default, compact, csv,
    // flat and ini, while json and xml leave it out. Non-ASCII characters are spelled as octal
    // bytes, such as \303\251 for one accented letter, so the result does not depend on the
    // encoding of the source.
    const char *expected;
};

// Reviewed by hand against the format rules; the hostile string went through string
// validation, so its invalid byte (and, for xml, its control byte) became U+FFFD.
const GoldenCase golden_cases[] = {
    {"default",
     "[PACKET]\n"
     "stream_index=0\n"
     "pts=1500\n"
     "pts_time=1.500000 s\n"
     "duration_time=N/A\n"
     "size=1536 byte\n"
     "TAG:title=say \"hi\" \\ a\n"
     "b\rc\td\001 ,|=#:$`x` \303\251 \357\277\275 end\n"
     "[SIDE_DATA]\n"
     "side_data_type=Display Matrix\n"
     "rotation=-90\n"
     "[/SIDE_DATA]\n"
     "[/PACKET]\n"
     "[FRAME]\n"
     "media_type=video\n"
     "key_frame=1\n"
     "[/FRAME]\n"
     "[PACKET]\n"
     "stream_index=1\n"
     "pts=N/A\n"
     "[/PACKET]\n"
     "[STREAM]\n"
     "index=0\n"
     "codec_name=rawvideo\n"
     "time_base=1/1000\n"
     "DISPOSITION:default=1\n"
     "[/STREAM]\n"
     "[STREAM]\n"
     "index=1\n"
     "codec_name=pcm_s16le\n"
     "time_base=1/1000\n"
     "DISPOSITION:default=0\n"
     "[/STREAM]\n"
     "[FORMAT]\n"
     "filename=in <1>&.wav\n"
     "nb_streams=2\n"
     "TAG:say \"hi\" \\ a\n"
     "b\rc\td\001 ,|=#:$`x` \303\251 \357\277\275 end=odd key\n"
     "TAG:bit rate=128000\n"
     "[/FORMAT]\n"},
    {"compact",
     "packet|stream_index=0|pts=1500|pts_time=1.500000 s|duration_time=N/A|size=1536 byte|tag:title=say \"hi\" \\\\ a\\nb\\rc\td\001 ,\\|=#:$`x` \303\251 \357\277\275 end|side_datum/display_matrix:side_data_type=Display Matrix|side_datum/display_matrix:rotation=-90\n"
     "frame|media_type=video|key_frame=1\n"
     "packet|stream_index=1|pts=N/A\n"
     "stream|index=0|codec_name=rawvideo|time_base=1/1000|disposition:default=1\n"
     "stream|index=1|codec_name=pcm_s16le|time_base=1/1000|disposition:default=0\n"
     "format|filename=in <1>&.wav|nb_streams=2|tag:say \"hi\" \\ a\n"
     "b\rc\td\001 ,|=#:$`x` \303\251 \357\277\275 end=odd key|tag:bit rate=128000\n"},
    {"csv",
     "packet,0,1500,1.500000 s,N/A,1536 byte,\"say \"\"hi\"\" \\ a\n"
     "b\rc\td\001 ,|=#:$`x` \303\251 \357\277\275 end\",Display Matrix,-90\n"
     "frame,video,1\n"
     "packet,1,N/A\n"
     "stream,0,rawvideo,1/1000,1\n"
     "stream,1,pcm_s16le,1/1000,0\n"
     "format,in <1>&.wav,2,odd key,128000\n"},
    {"flat",
     "packets_and_frames.packet.0.stream_index=0\n"
     "packets_and_frames.packet.0.pts=1500\n"
     "packets_and_frames.packet.0.pts_time=\"1.500000 s\"\n"
     "packets_and_frames.packet.0.duration_time=\"N/A\"\n"
     "packets_and_frames.packet.0.size=\"1536 byte\"\n"
     "packets_and_frames.packet.0.tags.title=\"say \\\"hi\\\" \\\\ a\\nb\\rc\td\001 ,|=#:\\$\\`x\\` \303\251 \357\277\275 end\"\n"
     "packets_and_frames.packet.0.side_data_list.side_data.0.side_data_type=\"Display Matrix\"\n"
     "packets_and_frames.packet.0.side_data_list.side_data.0.rotation=-90\n"
     "packets_and_frames.frame.0.media_type=\"video\"\n"
     "packets_and_frames.frame.0.key_frame=1\n"
     "packets_and_frames.packet.1.stream_index=1\n"
     "packets_and_frames.packet.1.pts=\"N/A\"\n"
     "streams.stream.0.index=0\n"
     "streams.stream.0.codec_name=\"rawvideo\"\n"
     "streams.stream.0.time_base=\"1/1000\"\n"
     "streams.stream.0.disposition.default=1\n"
     "streams.stream.1.index=1\n"
     "streams.stream.1.codec_name=\"pcm_s16le\"\n"
     "streams.stream.1.time_base=\"1/1000\"\n"
     "streams.stream.1.disposition.default=0\n"
     "format.filename=\"in <1>&.wav\"\n"
     "format.nb_streams=2\n"
     "format.tags.say__hi____a_b_c_d_________x_________end=\"odd key\"\n"
     "format.tags.bit_rate=128000\n"},
    {"ini",
     "# sondrix output\n"
     "\n"
     "[packets_and_frames.packet.0]\n"
     "stream_index=0\n"
     "pts=1500\n"
     "pts_time=1.500000 s\n"
     "duration_time=N/A\n"
     "size=1536 byte\n"
     "\n"
     "[packets_and_frames.packet.0.tags]\n"
     "title=say \"hi\" \\\\ a\\nb\\rc\\td\\x0001 ,|\\=\\#\\:$`x` \303\251 \357\277\275 end\n"
     "\n"
     "[packets_and_frames.packet.0.side_data_list.side_data.0]\n"
     "side_data_type=Display Matrix\n"
     "rotation=-90\n"
     "\n"
     "[packets_and_frames.frame.0]\n"
     "media_type=video\n"
     "key_frame=1\n"
     "\n"
     "[packets_and_frames.packet.1]\n"
     "stream_index=1\n"
     "pts=N/A\n"
     "\n"
     "[streams.stream.0]\n"
     "index=0\n"
     "codec_name=rawvideo\n"
     "time_base=1/1000\n"
     "\n"
     "[streams.stream.0.disposition]\n"
     "default=1\n"
     "\n"
     "[streams.stream.1]\n"
     "index=1\n"
     "codec_name=pcm_s16le\n"
     "time_base=1/1000\n"
     "\n"
     "[streams.stream.1.disposition]\n"
     "default=0\n"
     "\n"
     "[format]\n"
     "filename=in <1>&.wav\n"
     "nb_streams=2\n"
     "\n"
     "[format.tags]\n"
     "say \"hi\" \\\\ a\\nb\\rc\\td\\x0001 ,|\\=\\#\\:$`x` \303\251 \357\277\275 end=odd key\n"
     "bit rate=128000\n"},
    {"json",
     "{\n"
     "    \"packets_and_frames\": [\n"
     "        {\n"
     "            \"type\": \"packet\",\n"
     "            \"stream_index\": 0,\n"
     "            \"pts\": 1500,\n"
     "            \"pts_time\": \"1.500000 s\",\n"
     "            \"size\": \"1536 byte\",\n"
     "            \"tags\": {\n"
     "                \"title\": \"say \\\"hi\\\" \\\\ a\\nb\\rc\\td\\u0001 ,|=#:$`x` \303\251 \357\277\275 end\"\n"
     "            },\n"
     "            \"side_data_list\": [\n"
     "                {\n"
     "                    \"side_data_type\": \"Display Matrix\",\n"
     "                    \"rotation\": -90\n"
     "                }\n"
     "            ]\n"
     "        },\n"
     "        {\n"
     "            \"type\": \"frame\",\n"
     "            \"media_type\": \"video\",\n"
     "            \"key_frame\": 1\n"
     "        },\n"
     "        {\n"
     "            \"type\": \"packet\",\n"
     "            \"stream_index\": 1\n"
     "        }\n"
     "    ],\n"
     "    \"streams\": [\n"
     "        {\n"
     "            \"index\": 0,\n"
     "            \"codec_name\": \"rawvideo\",\n"
     "            \"time_base\": \"1/1000\",\n"
     "            \"disposition\": {\n"
     "                \"default\": 1\n"
     "            }\n"
     "        },\n"
     "        {\n"
     "            \"index\": 1,\n"
     "            \"codec_name\": \"pcm_s16le\",\n"
     "            \"time_base\": \"1/1000\",\n"
     "            \"disposition\": {\n"
     "                \"default\": 0\n"
     "            }\n"
     "        }\n"
     "    ],\n"
     "    \"format\": {\n"
     "        \"filename\": \"in <1>&.wav\",\n"
     "        \"nb_streams\": 2,\n"
     "        \"tags\": {\n"
     "            \"say \\\"hi\\\" \\\\ a\\nb\\rc\\td\\u0001 ,|=#:$`x` \303\251 \357\277\275 end\": \"odd key\",\n"
     "            \"bit rate\": 128000\n"
     "        }\n"
     "    }\n"
     "}\n"},
    {"xml",
     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
     "<sondrix>\n"
     "    <packets_and_frames>\n"
     "        <packet stream_index=\"0\" pts=\"1500\" pts_time=\"1.500000 s\" size=\"1536 byte\">\n"
     "            <tags>\n"
     "                <tag key=\"title\" value=\"say &quot;hi&quot; \\ a\n"
     "b\rc\td\357\277\275 ,|=#:$`x` \303\251 \357\277\275 end\"/>\n"
     "            </tags>\n"
     "            <side_data_list>\n"
     "                <side_data side_data_type=\"Display Matrix\" rotation=\"-90\"/>\n"
     "            </side_data_list>\n"
     "        </packet>\n"
     "        <frame media_type=\"video\" key_frame=\"1\"/>\n"
     "        <packet stream_index=\"1\"/>\n"
     "    </packets_and_frames>\n"
     "\n"
     "    <streams>\n"
     "        <stream index=\"0\" codec_name=\"rawvideo\" time_base=\"1/1000\">\n"
     "            <disposition default=\"1\"/>\n"
     "        </stream>\n"
     "        <stream index=\"1\" codec_name=\"pcm_s16le\" time_base=\"1/1000\">\n"
     "            <disposition default=\"0\"/>\n"
     "        </stream>\n"
     "    </streams>\n"
     "\n"
     "    <format filename=\"in &lt;1&gt;&amp;.wav\" nb_streams=\"2\">\n"
     "        <tags>\n"
     "            <tag key=\"say &quot;hi&quot; \\ a\n"
     "b\rc\td\357\277\275 ,|=#:$`x` \303\251 \357\277\275 end\" value=\"odd key\"/>\n"
     "            <tag key=\"bit rate\" value=\"128000\"/>\n"
     "        </tags>\n"
     "    </format>\n"
     "</sondrix>\n"},
    {"json=c=1",
     "{\n"
     "    \"packets_and_frames\": [\n"
     "        { \"type\": \"packet\", \"stream_index\": 0, \"pts\": 1500, \"pts_time\": \"1.500000 s\", \"size\": \"1536 byte\",\n"
     "            \"tags\": { \"title\": \"say \\\"hi\\\" \\\\ a\\nb\\rc\\td\\u0001 ,|=#:$`x` \303\251 \357\277\275 end\" },\n"
     "            \"side_data_list\": [\n"
     "                { \"side_data_type\": \"Display Matrix\", \"rotation\": -90 }\n"
     "            ] },\n"
     "        { \"type\": \"frame\", \"media_type\": \"video\", \"key_frame\": 1 },\n"
     "        { \"type\": \"packet\", \"stream_index\": 1 }\n"
     "    ],\n"
     "    \"streams\": [\n"
     "        { \"index\": 0, \"codec_name\": \"rawvideo\", \"time_base\": \"1/1000\",\n"
     "            \"disposition\": { \"default\": 1 } },\n"
     "        { \"index\": 1, \"codec_name\": \"pcm_s16le\", \"time_base\": \"1/1000\",\n"
     "            \"disposition\": { \"default\": 0 } }\n"
     "    ],\n"
     "    \"format\": { \"filename\": \"in <1>&.wav\", \"nb_streams\": 2,\n"
     "        \"tags\": { \"say \\\"hi\\\" \\\\ a\\nb\\rc\\td\\u0001 ,|=#:$`x` \303\251 \357\277\275 end\": \"odd key\", \"bit rate\": 128000 } }\n"
     "}\n"},
    {"xml=q=1",
     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
     "<sondrix:sondrix xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:sondrix=\"http://www.kxsuite.org/schema/sondrix\" xsi:schemaLocation=\"http://www.kxsuite.org/schema/sondrix sondrix.xsd\">\n"
     "    <packets_and_frames>\n"
     "        <packet stream_index=\"0\" pts=\"1500\" pts_time=\"1.500000 s\" size=\"1536 byte\">\n"
     "            <tags>\n"
     "                <tag key=\"title\" value=\"say &quot;hi&quot; \\ a\n"
     "b\rc\td\357\277\275 ,|=#:$`x` \303\251 \357\277\275 end\"/>\n"
     "            </tags>\n"
     "            <side_data_list>\n"
     "                <side_data side_data_type=\"Display Matrix\" rotation=\"-90\"/>\n"
     "            </side_data_list>\n"
     "        </packet>\n"
     "        <frame media_type=\"video\" key_frame=\"1\"/>\n"
     "        <packet stream_index=\"1\"/>\n"
     "    </packets_and_frames>\n"
     "\n"
     "    <streams>\n"
     "        <stream index=\"0\" codec_name=\"rawvideo\" time_base=\"1/1000\">\n"
     "            <disposition default=\"1\"/>\n"
     "        </stream>\n"
     "        <stream index=\"1\" codec_name=\"pcm_s16le\" time_base=\"1/1000\">\n"
     "            <disposition default=\"0\"/>\n"
     "        </stream>\n"
     "    </streams>\n"
     "\n"
     "    <format filename=\"in &lt;1&gt;&amp;.wav\" nb_streams=\"2\">\n"
     "        <tags>\n"
     "            <tag key=\"say &quot;hi&quot; \\ a\n"
     "b\rc\td\357\277\275 ,|=#:$`x` \303\251 \357\277\275 end\" value=\"odd key\"/>\n"
     "            <tag key=\"bit rate\" value=\"128000\"/>\n"
     "        </tags>\n"
     "    </format>\n"
     "</sondrix:sondrix>\n"},
    {"default=nw=1:nk=1",
     "0\n"
     "1500\n"
     "1.500000 s\n"
     "N/A\n"
     "1536 byte\n"
     "say \"hi\" \\ a\n"
     "b\rc\td\001 ,|=#:$`x` \303\251 \357\277\275 end\n"
     "Display Matrix\n"
     "-90\n"
     "video\n"
     "1\n"
     "1\n"
     "N/A\n"
     "0\n"
     "rawvideo\n"
     "1/1000\n"
     "1\n"
     "1\n"
     "pcm_s16le\n"
     "1/1000\n"
     "0\n"
     "in <1>&.wav\n"
     "2\n"
     "odd key\n"
     "128000\n"},
    {"flat=h=0:s=_",
     "packet_0_stream_index=0\n"
     "packet_0_pts=1500\n"
     "packet_0_pts_time=\"1.500000 s\"\n"
     "packet_0_duration_time=\"N/A\"\n"
     "packet_0_size=\"1536 byte\"\n"
     "packet_0_tags_title=\"say \\\"hi\\\" \\\\ a\\nb\\rc\td\001 ,|=#:\\$\\`x\\` \303\251 \357\277\275 end\"\n"
     "packet_0_side_data_0_side_data_type=\"Display Matrix\"\n"
     "packet_0_side_data_0_rotation=-90\n"
     "frame_0_media_type=\"video\"\n"
     "frame_0_key_frame=1\n"
     "packet_1_stream_index=1\n"
     "packet_1_pts=\"N/A\"\n"
     "stream_0_index=0\n"
     "stream_0_codec_name=\"rawvideo\"\n"
     "stream_0_time_base=\"1/1000\"\n"
     "stream_0_disposition_default=1\n"
     "stream_1_index=1\n"
     "stream_1_codec_name=\"pcm_s16le\"\n"
     "stream_1_time_base=\"1/1000\"\n"
     "stream_1_disposition_default=0\n"
     "format_filename=\"in <1>&.wav\"\n"
     "format_nb_streams=2\n"
     "format_tags_say__hi____a_b_c_d_________x_________end=\"odd key\"\n"
     "format_tags_bit_rate=128000\n"},
    {"ini=h=0",
     "# sondrix output\n"
     "\n"
     "[packet.0]\n"
     "stream_index=0\n"
     "pts=1500\n"
     "pts_time=1.500000 s\n"
     "duration_time=N/A\n"
     "size=1536 byte\n"
     "\n"
     "[packet.0.tags]\n"
     "title=say \"hi\" \\\\ a\\nb\\rc\\td\\x0001 ,|\\=\\#\\:$`x` \303\251 \357\277\275 end\n"
     "\n"
     "[packet.0.side_data.0]\n"
     "side_data_type=Display Matrix\n"
     "rotation=-90\n"
     "\n"
     "[frame.0]\n"
     "media_type=video\n"
     "key_frame=1\n"
     "\n"
     "[packet.1]\n"
     "stream_index=1\n"
     "pts=N/A\n"
     "\n"
     "[stream.0]\n"
     "index=0\n"
     "codec_name=rawvideo\n"
     "time_base=1/1000\n"
     "\n"
     "[stream.0.disposition]\n"
     "default=1\n"
     "\n"
     "[stream.1]\n"
     "index=1\n"
     "codec_name=pcm_s16le\n"
     "time_base=1/1000\n"
     "\n"
     "[stream.1.disposition]\n"
     "default=0\n"
     "\n"
     "[format]\n"
     "filename=in <1>&.wav\n"
     "nb_streams=2\n"
     "\n"
     "[format.tags]\n"
     "say \"hi\" \\\\ a\\nb\\rc\\td\\x0001 ,|\\=\\#\\:$`x` \303\251 \357\277\275 end=odd key\n"
     "bit rate=128000\n"},
    {"compact=nk=1:p=0:s=;:e=none",
     "0;1500;1.500000 s;N/A;1536 byte;say \"hi\" \\ a\n"
     "b\rc\td\001 ,|=#:$`x` \303\251 \357\277\275 end;Display Matrix;-90\n"
     "video;1\n"
     "1;N/A\n"
     "0;rawvideo;1/1000;1\n"
     "1;pcm_s16le;1/1000;0\n"
     "in <1>&.wav;2;odd key;128000\n"},
};

// The units have to be on for the goldens to hold, as in "1.500000 s" and "1536 byte". They also
// decide the quoting: with its unit the size is a string, which json and flat put in quotes, while
// a plain number such as pts stays bare. Any option changed here alters the input of all the tests
// below, since they all render through render_golden.
TQTextOutputOptions golden_options()
{
    TQTextOutputOptions o = default_output_options();
    o.show_unit = 1;
    return o;
}

// xml cannot carry most control characters at all, so its users ask the validator to
// reject them; every other format escapes them.
unsigned utf8_flags_for(const std::string &format)
{
    return format.rfind("xml", 0) == 0 ? 8u : 0u;
}

// A python3 run of `script` (given on descriptor 3, so standard input stays the data).
std::string python_command(const char *script)
{
    // The quoted 'PYEOF' keeps the shell from expanding anything in the script, so dollar signs,
    // backslashes and quotes reach Python unchanged. The end marker is recognised only at the
    // start of a line, so the script must end in a line feed and must not contain a line that
    // reads PYEOF. The short program after -c sits in double quotes, which works because it has no
    // dollar sign, backquote or double quote of its own.
    return std::string("python3 -c \"exec(open('/dev/fd/3').read())\" 3<<'PYEOF'\n") + script + "PYEOF";
}

// This is the one way the tests here obtain formatter output, so the golden comparison and the
// checks by outside tools see the same bytes for the same format string. The options, the section
// table and the tree are fixed; only the format and the validation flags derived from it vary.
RenderResult render_golden(const char *format)
{
    // The capture is declared before the call and lives until the result has been built, so it
    // covers everything logged during the render. Its contents are not checked, because the tree
    // holds an invalid byte on purpose and the tests judge the text alone.
    LogCapture quiet;
    return render(format, golden_options(), golden_sections, G_NB_SECTIONS, emit_golden_tree,
                  utf8_flags_for(format));
}

} // namespace

TEST(GoldenOutput, EveryFormatterMatchesItsGoldenText)
{
    for (const GoldenCase &c : golden_cases) {
        RenderResult r = render_golden(c.format);
        // These are EXPECT checks, so a mismatch in one formatter does not stop the loop and one
        // run reports each format that changed. The format string is attached to each check
        // because the loop would otherwise not tell which row failed. The return codes are checked
        // as well, since a run could produce the right text and still report an error on opening
        // or closing.
        EXPECT_EQ(r.open_ret, 0) << c.format;
        EXPECT_EQ(r.close_ret, 0) << c.format;
        EXPECT_EQ(r.text, c.expected) << c.format;
    }
}

TEST(GoldenOutput, JsonParsesAndKeepsTheHostileString)
{
    // The script reads standard input as bytes and decodes it strictly, so invalid UTF-8 raises an
    // error and gives a non-zero exit status. It prints three lines: the title of the first
    // packet, the "type" of each entry in the mixed array, and the number of streams beside the
    // nb_streams field. Element 0 must therefore stay the packet that carries the tags.
    const char *script =
        "import json, sys\n"
        "d = json.loads(sys.stdin.buffer.read().decode('utf-8'))\n"
        "print(json.dumps(d['packets_and_frames'][0]['tags']['title']))\n"
        "print(json.dumps([e['type'] for e in d['packets_and_frames']]))\n"
        "print(len(d['streams']), d['format']['nb_streams'])\n";
    const std::string expected = "\"say \\\"hi\\\" \\\\ a\\nb\\rc\\td\\u0001 ,|=#:$`x` \\u00e9 \\ufffd end\"\n"
                                 "[\"packet\", \"frame\", \"packet\"]\n"
                                 "2 2\n";
    // Both layouts must give the same parsed data, so one expected text serves for the two. The
    // option c=1 may change only white space and line breaks.
    for (const char *format : {"json", "json=c=1"}) {
        std::string out;
        int status = run_with_input(python_command(script),
                                    render_golden(format).text, &out);
        EXPECT_EQ(status, 0) << format << ": " << out;
        EXPECT_EQ(out, expected) << format;
    }
}

// The well-formedness check catches what a comparison with a golden cannot, namely a golden that
// is itself wrong. It covers the syntax only: although the q=1 form names a schema location, the
// command does not ask xmllint to validate against it.
TEST(GoldenOutput, XmlIsWellFormed)
{
    for (const char *format : {"xml", "xml=q=1"}) {
        std::string out;
        // With --noout the tool prints nothing for a good document, and the dash makes it read
        // standard input. A raw \001 byte would fail here, because XML 1.0 does not allow that
        // character even as a reference; this is why the xml formats are rendered with their own
        // validation flags.
        EXPECT_EQ(run_with_input("xmllint --noout -", render_golden(format).text, &out), 0) << format << ": " << out;
        EXPECT_EQ(out, "") << format;
    }
}

TEST(GoldenOutput, CsvParsesIntoOneRowPerRecord)
{
    // The argument newline='' matters: without it Python would turn the carriage return inside the
    // quoted title into a line feed before the csv reader saw it. Field 6 of row 0 is the title,
    // counting from packet, 0, 1500, 1.500000 s, N/A and 1536 byte as fields 0 to 5. A field put
    // before the title in the tree moves that index.
    const char *script =
        "import csv, io, sys\n"
        "rows = list(csv.reader(io.TextIOWrapper(sys.stdin.buffer, encoding='utf-8', newline='')))\n"
        "print(len(rows), [r[0] for r in rows])\n"
        "print(ascii(rows[0][6]))\n";
    std::string out;
    int status = run_with_input(python_command(script),
                                render_golden("csv").text, &out);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "6 ['packet', 'frame', 'packet', 'stream', 'stream', 'format']\n"
                   "'say \"hi\" \\\\ a\\nb\\rc\\td\\x01 ,|=#:$`x` \\xe9 \\ufffd end'\n");
}

// Sourcing the flat output must run nothing and give every variable its value back
// (line feeds and carriage returns stay written as \n and \r).
TEST(GoldenOutput, FlatOutputSourcedByShellRestoresEveryKey)
{
    struct Var {
        const char *name;
        const char *value;
    };
    // There is one entry for each of the 24 lines of flat output, with "_" in place of the dot,
    // which a shell name cannot hold. In the odd key each byte outside letters and digits becomes
    // one underscore: after the x come a backquote, a space, two bytes, a space, three bytes and a
    // space, which makes the nine underscores before "end". In the values, \n and \r remain as two
    // characters because a shell keeps a backslash before those letters inside double quotes.
    const Var vars[] = {
        {"packets_and_frames_packet_0_stream_index", "0"},
        {"packets_and_frames_packet_0_pts", "1500"},
        {"packets_and_frames_packet_0_pts_time", "1.500000 s"},
        {"packets_and_frames_packet_0_duration_time", "N/A"},
        {"packets_and_frames_packet_0_size", "1536 byte"},
        {"packets_and_frames_packet_0_tags_title",
         "say \"hi\" \\ a\\nb\\rc\td\001 ,|=#:$`x` \303\251 \357\277\275 end"},
        {"packets_and_frames_packet_0_side_data_list_side_data_0_side_data_type", "Display Matrix"},
        {"packets_and_frames_packet_0_side_data_list_side_data_0_rotation", "-90"},
        {"packets_and_frames_frame_0_media_type", "video"},
        {"packets_and_frames_frame_0_key_frame", "1"},
        {"packets_and_frames_packet_1_stream_index", "1"},
        {"packets_and_frames_packet_1_pts", "N/A"},
        {"streams_stream_0_index", "0"},
        {"streams_stream_0_codec_name", "rawvideo"},
        {"streams_stream_0_time_base", "1/1000"},
        {"streams_stream_0_disposition_default", "1"},
        {"streams_stream_1_index", "1"},
        {"streams_stream_1_codec_name", "pcm_s16le"},
        {"streams_stream_1_time_base", "1/1000"},
        {"streams_stream_1_disposition_default", "0"},
        {"format_filename", "in <1>&.wav"},
        {"format_nb_streams", "2"},
        {"format_tags_say__hi____a_b_c_d_________x_________end", "odd key"},
        {"format_tags_bit_rate", "128000"},
    };
    // The outer single quotes pass the whole line untouched to the inner shell, which reads the
    // flat text with cat and evaluates it as assignments. Quoting "$(cat)" keeps the line breaks
    // and tabs of that text. The && means that nothing is printed if the evaluation fails. The
    // printf format is reused as long as arguments remain, so each value is followed by a line
    // feed and a line with two dashes.
    std::string command = "sh -c 'eval \"$(cat)\" && printf \"%s\\n--\\n\"";
    std::string expected;
    for (const Var &v : vars) {
        // The quotes round each variable keep a value in one argument. Unquoted, "1.500000 s"
        // would split at the space and print as two entries. The names are appended in the order
        // of vars, the same order in which expected is built, so the two texts can be compared as
        // a whole.
        command += std::string(" \"$") + v.name + "\"";
        expected += std::string(v.value) + "\n--\n";
    }
    command += "'";
    std::string out;
    // The separator option s=_ is needed, since with the default dots the lines would not be
    // assignments to the shell. The title contains a dollar sign and backquotes round x; the
    // formatter writes them with backslashes, so the shell gives them back as text. Left bare, the
    // backquotes would make it try to run a command named x, and the comparison below would fail.
    EXPECT_EQ(run_with_input(command, render_golden("flat=s=_").text, &out), 0) << out;
    EXPECT_EQ(out, expected);
}
