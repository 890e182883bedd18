// The processing-graph description through the built program: the same run described in
// every format, checked by outside readers where there are some and by a diagram checker.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <string>
#include <vector>

#include "korvex_e2e_support.h"
#include "korvex/korvex_graphprint.h"
#include "support/test_files.h"

namespace fs = std::filesystem;

namespace {

// What a diagram must hold to be drawn as intended: balanced subgraphs, quoted labels that
// are closed on their line, every node defined once, and every link and class line naming a
// defined node or subgraph. Returns the problems found, one a line.
std::string check_flowchart(const std::string &text, std::set<std::string> *nodes_out = nullptr,
                            std::set<std::string> *subgraphs_out = nullptr)
{
    // Matches only the start of a node line: an id followed by an opening (", ([" or text-shape
    // label. What follows the quote is free text and is left to the quote count below. For
    // example, in_0_0(["x"]) gives in_0_0.
    static const std::regex node_def(R"(^\s*([A-Za-z0-9_]+)(\(\[?"|@\{ shape: text, label: "))");
    static const std::regex subgraph_def(R"(^\s*subgraph ([^\[ ]+)\[")");
    // The link id before @ and the quoted label are both optional. From r_in_0_0
    // audio-r_in_0_0-r_out__1_0@== "text" ==> r_out__1_0 the groups are r_in_0_0 and r_out__1_0; a
    // plain a ==> b matches too.
    static const std::regex link(R"(^\s*(\S+) (?:\S+@)?==(?: ".*" ==)?> (\S+)$)");
    static const std::regex class_line(R"(^\s*class (\S+) kx-\S+$)");
    std::istringstream in(text);
    std::ostringstream problems;
    // defined holds nodes and subgraphs together, because they share one set of ids and links may
    // end on either; subgraphs is kept apart so that the plain nodes can be told from them at the
    // end.
    std::set<std::string> defined, subgraphs;
    // Links and class lines are only collected while reading and are checked after the last line,
    // since they may name something that is defined further down.
    std::vector<std::pair<std::string, std::string>> links;
    std::vector<std::string> classed;
    int depth = 0, line_no = 0;
    bool seen_header = false;
    for (std::string line; std::getline(in, line);) {
        line_no++;
        std::smatch m;
        if (line == "flowchart LR")
            seen_header = true;
        // An odd number of quotes means that a label was not closed on its own line.
        if (std::count(line.begin(), line.end(), '"') % 2)
            problems << line_no << ": unbalanced quotes\n";
        if (std::regex_search(line, m, subgraph_def)) {
            depth++;
            subgraphs.insert(m[1]);
            if (!defined.insert(m[1]).second)
                problems << line_no << ": subgraph " << m[1] << " defined twice\n";
        } else if (std::regex_search(line, m, node_def)) {
            if (!defined.insert(m[1]).second)
                problems << line_no << ": node " << m[1] << " defined twice\n";
        } else if (std::regex_match(line, m, link)) {
            links.emplace_back(m[1], m[2]);
        } else if (std::regex_match(line, m, class_line)) {
            classed.push_back(m[1]);
        } else if (line.find_first_not_of(' ') != std::string::npos && line.substr(line.find_first_not_of(' ')) == "end") {
            // An extra end takes the depth to -1, which is reported here, and again after the loop
            // unless a later subgraph brings the count back to zero.
            if (--depth < 0)
                problems << line_no << ": end without subgraph\n";
        }
    }
    if (!seen_header)
        problems << "no flowchart header\n";
    if (depth != 0)
        problems << depth << " subgraph(s) left open\n";
    for (const auto &[from, to] : links)
        for (const std::string &end : {from, to})
            if (!defined.count(end))
                problems << "link " << from << " -> " << to << " ends on undefined " << end << "\n";
    for (const std::string &id : classed)
        if (!defined.count(id))
            problems << "class line for undefined " << id << "\n";
    // Text whose link lines the patterns above do not recognise fails here instead of passing with
    // nothing checked.
    if (links.empty())
        problems << "no links\n";
    // Node ids are added to whatever the caller's set already holds, whereas the subgraph set
    // below replaces the caller's.
    if (nodes_out)
        for (const std::string &id : defined)
            if (!subgraphs.count(id))
                nodes_out->insert(id);
    if (subgraphs_out)
        *subgraphs_out = subgraphs;
    return problems.str();
}

// Prints the facts of a json description, one a line, without the print-index prefixes of
// the ids (the graph threads take their numbers in any order).
const char *const json_facts_script = R"PY(
import json, re, sys
d = json.load(open(sys.argv[1]))
strip = lambda s: re.sub(r'^G\d+_', '', s)
for f in d['inputfiles']:
    print('input', f['index'], f['url'], f.get('file_extension', ''), [s['id'] for s in f['inputstreams']])
for x in d['decoders']:
    print('decoder', x['id'], x['source_id'], x['name'])
for g in d['graphs']:
    print('graph', g['graph_index'], g['description'])
    for i in g['graph_inputs']:
        print('  graph_input', i.get('link_label', '-'), i['media_type'])
    for o in g['graph_outputs']:
        print('  graph_output', o['name'], o['media_type'])
    for f in g['filters']:
        for l in f['filter_inputs']:
            print('  link', strip(l['source_filter_id']), '->', strip(l['filter_id']), f['filter_name'])
for x in d['encoders']:
    print('encoder', x['id'], x['dest_id'], x['name'])
for f in d['outputfiles']:
    print('output', f['index'], f['url'], f['muxer_name'], [s['id'] for s in f['outputstreams']])
for s in d['streamlinks']:
    print('streamlink', s['source_stream_id'], s['dest_stream_id'], s['operation'])
)PY";

// Every test works in a directory of its own, holding an audio input, a video input and the facts
// script. describe() runs one fixed command line, so the tests differ in the graph options they
// pass and in how they read the result.
class KorvexGraphPrint : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = make_test_dir("graphprint");
        write_wav(dir / "a.wav", 8000, tone_samples(8000, 8000));
        write_y4m(dir / "v.y4m");
        std::ofstream(dir / "facts.py") << json_facts_script;
    }
    void TearDown() override { fs::remove_all(dir); }
    // The single quotes keep the shell from acting on characters such as <, > and & in a name; the
    // name itself must therefore hold no single quote. p("") gives the directory.
    std::string p(const std::string &name) const { return "'" + (dir / name).string() + "'"; }

    // Two inputs, one complex graph with two chains into the first output, a stream copy and
    // a simple graph into the second.
    CommandResult describe(const std::string &graph_options, const std::string &second_output = "two.mkv")
    {
        // Input 0 is the audio and input 1 the video. Options apply to the output named after
        // them, so both -map 0:a belong to the second output: its stream 0 is copied and its
        // stream 1 goes through volume=2. This gives the ids out__1_0 and out__1_1 that the tests
        // look for.
        return run_korvex("-i " + p("a.wav") + " -i " + p("v.y4m") +
                          " -filter_complex '[1:v]scale=32:16[big];[0:a]volume=0.5[quiet]'"
                          " -map '[big]' -map '[quiet]' " + p("one.mkv") +
                          " -map 0:a -map 0:a -c:a:0 copy -c:a:1 pcm_s16le -filter:a:1 volume=2 " +
                          p(second_output) + " " + graph_options);
    }

    fs::path dir;
};

} // namespace

// The JSON is read by Python and reduced to one line per fact, so the test depends on the
// structure and the ids, not on spacing or on the graphs' print indexes.
TEST_F(KorvexGraphPrint, JsonByDefaultListsEveryPart)
{
    CommandResult r = describe("-print_graphs_file " + p("g.json"));
    ASSERT_EQ(r.status, 0) << r.all;
    CommandResult facts = run_shell("python3 " + p("facts.py") + " " + p("g.json"));
    ASSERT_EQ(facts.status, 0) << facts.all << read_file(dir / "g.json");
    // Urls are expected as they were given to the program, so these paths carry no shell quotes,
    // unlike those from p().
    const std::string in_a = (dir / "a.wav").string(), in_v = (dir / "v.y4m").string();
    const std::string out1 = (dir / "one.mkv").string(), out2 = (dir / "two.mkv").string();
    // Input files last to first, decoders in file order; buffer sources and sinks are listed
    // as filters with the decoders' and encoders' ids on their far ends.
    const std::string expected =
        "input 1 " + in_v + " y4m ['r_in_1_0']\n"
        "input 0 " + in_a + " wav ['r_in_0_0']\n"
        "decoder in_0_0 r_in_0_0 pcm_s16le\n"
        "decoder in_1_0 r_in_1_0 rawvideo\n"
        "graph 0 [1:v]scale=32:16[big];[0:a]volume=0.5[quiet]\n"
        "  graph_input 1:v video\n"
        "  graph_input 0:a audio\n"
        "  graph_output #0:0 video\n"
        "  graph_output #0:1 audio\n";
    // Only this head is compared in order. The facts after it are looked up one by one, wherever
    // they stand.
    ASSERT_EQ(facts.all.substr(0, expected.size()), expected) << facts.all;
    // The complex graph has index 0 and the simple one -1. The number in a filter's name is its
    // place in the graph description: scale comes first, as Parsed_scale_0, and volume second, as
    // Parsed_volume_1.
    for (const char *fact : {
             "  link in_1_0 -> Parsed_scale_0 scale\n",
             "  link in_0_0 -> Parsed_volume_1 volume\n",
             "  link Parsed_scale_0 -> out__0_0 buffersink\n",
             "graph -1 volume=2\n",
             "  graph_output #1:1 audio\n",
             "encoder out__0_0 r_out__0_0 rawvideo\n",
             "encoder out__1_1 r_out__1_1 pcm_s16le\n",
         })
        EXPECT_NE(facts.all.find(fact), std::string::npos) << fact << facts.all;
    // Output files last to first; the copied stream is a direct link.
    const size_t o1 = facts.all.find("output 1 " + out2 + " matroska ['r_out__1_0', 'r_out__1_1']");
    const size_t o0 = facts.all.find("output 0 " + out1 + " matroska ['r_out__0_0', 'r_out__0_1']");
    EXPECT_NE(o1, std::string::npos) << facts.all;
    EXPECT_LT(o1, o0) << facts.all;
    EXPECT_NE(facts.all.find("streamlink r_in_0_0 r_out__1_0 Stream Copy\n"), std::string::npos) << facts.all;
    // The second audio stream of that output passes through a decoder, a graph and an encoder, so
    // a direct link for it would describe a path that the data does not take.
    EXPECT_EQ(facts.all.find("streamlink r_in_0_0 r_out__1_1"), std::string::npos) << "filtered, not direct";
}

// The same run is described once per format, each time over the same g.txt, and every document
// must hold the same names and ids.
TEST_F(KorvexGraphPrint, EveryTextFormatCarriesTheSameFacts)
{
    struct FormatCase {
        const char *format;
        const char *checker;  // outside reader that must accept the document, or null
    };
    const FormatCase cases[] = {
        {"xml", "xmllint --noout"}, {"default", nullptr}, {"compact", nullptr}, {"csv", nullptr},
        {"flat", nullptr},          {"ini", nullptr},     {"json=compact=1", "python3 -m json.tool"},
    };
    for (const FormatCase &c : cases) {
        CommandResult r = describe(std::string("-print_graphs_format ") + c.format + " -print_graphs_file " +
                                   p("g.txt"));
        ASSERT_EQ(r.status, 0) << c.format << r.all;
        const std::string doc = read_file(dir / "g.txt");
        if (c.checker) {
            // The checker's normal output is thrown away, as json.tool would echo the whole
            // document; its exit status decides.
            CommandResult check = run_shell(std::string(c.checker) + " " + p("g.txt") + " > /dev/null");
            EXPECT_EQ(check.status, 0) << c.format << ": " << check.all;
        }
        // Formats that number the graphs in their keys keep the two graphs apart.
        if (!strcmp(c.format, "flat")) {
            // The number in the key is the graph's place in the list, 0 or 1, and not its
            // graph_index, which is -1 for the simple graph.
            EXPECT_NE(doc.find("graphs.graph.0.graph_index=0\n"), std::string::npos) << doc;
            EXPECT_NE(doc.find("graphs.graph.1.graph_index=-1\n"), std::string::npos) << doc;
        }
        // Bare values are sought without their keys, because each format joins and quotes keys and
        // values in its own way.
        for (const char *fact : {"a.wav", "v.y4m", "one.mkv", "two.mkv", "r_in_1_0", "in_0_0", "out__1_1",
                                 "r_out__1_0", "Parsed_scale_0", "Parsed_volume_1", "buffersink", "abuffer",
                                 "Stream Copy", "yuv4mpegpipe", "matroska", "volume", "32", "stereo"})
            EXPECT_NE(doc.find(fact), std::string::npos) << c.format << " lacks " << fact << "\n" << doc;
    }
}

// check_flowchart proves that the diagram is well formed and hands back its nodes; the lines
// searched for afterwards prove that the right things are linked.
TEST_F(KorvexGraphPrint, MermaidDiagramConnectsEveryLink)
{
    CommandResult r = describe("-print_graphs_format mermaid -print_graphs_file " + p("g.mmd"));
    ASSERT_EQ(r.status, 0) << r.all;
    const std::string doc = read_file(dir / "g.mmd");
    std::set<std::string> nodes;
    EXPECT_EQ(check_flowchart(doc, &nodes), "") << doc;
    // Buffer sources and sinks are not drawn: their links end at the decoders and encoders.
    for (const std::string &id : nodes)
        EXPECT_EQ(id.find("buffer"), std::string::npos) << id;
    for (const char *id : {"in_0_0", "in_1_0", "out__0_0", "out__1_1", "r_in_0_0", "r_out__1_0"})
        EXPECT_TRUE(nodes.count(id)) << id;
    // A link id is built from the media type, the source and the destination. The search stops at
    // the G because the graph's number follows it, and that depends on which graph thread came
    // first.
    EXPECT_NE(doc.find("\n  in_1_0 video-in_1_0-G"), std::string::npos) << doc;
    // The copied stream's link runs from input stream to output stream with no graph in between,
    // so its whole line is fixed and can be compared to the end.
    EXPECT_NE(doc.find("\n  r_in_0_0 audio-r_in_0_0-r_out__1_0@== \"<span>Stream Copy</span><br>&nbsp;\" ==> "
                       "r_out__1_0\n"),
              std::string::npos)
        << doc;
    // Detail entries stay out of the drawing.
    EXPECT_EQ(doc.find("time_base"), std::string::npos);
    EXPECT_EQ(doc.find("1/25"), std::string::npos);
}

// The second output's name holds characters that mean something in HTML. It travels from the
// command line into a label of the diagram and from there into the page.
TEST_F(KorvexGraphPrint, PageEscapesNamesFromTheCommandLine)
{
    const std::string hostile = "x<img src=a onerror=alert(1)>&.mkv";
    CommandResult r = describe("-print_graphs_format mermaidhtml -print_graphs_file " + p("g.html"), hostile);
    ASSERT_EQ(r.status, 0) << r.all;
    const std::string page = read_file(dir / "g.html");
    // rfind with position 0 can match only at the very start, so this requires the page to begin
    // with the doctype.
    ASSERT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
    const size_t start = page.find("<pre class=\"mermaid\">\n"), end = page.find("</pre>");
    ASSERT_NE(start, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    // 22 is the length of the opening pre tag with its newline, so the diagram starts right after
    // it.
    const std::string diagram = page.substr(start + 22, end - start - 22);
    // This covers the program's own label markup as well: the span and br of a label must be
    // escaped inside the page too, or the browser would take them for elements and the script
    // would not get them as text.
    EXPECT_EQ(diagram.find('<'), std::string::npos) << "markup inside the diagram element";
    // Escaped once for the label and once for the page.
    EXPECT_NE(diagram.find("x&amp;lt;img src=a onerror=alert(1)&amp;gt;&amp;amp;.mkv"), std::string::npos);
    // The whole page is searched here, not just the diagram, so the name may not appear raw
    // anywhere else either.
    EXPECT_EQ(page.find("<img"), std::string::npos);
}

TEST_F(KorvexGraphPrint, LogStandardOutputAndErrors)
{
    // With no file named, the description goes to the log, in JSON as the default format.
    CommandResult logged = describe("-print_graphs");
    ASSERT_EQ(logged.status, 0) << logged.all;
    EXPECT_NE(logged.all.find("\"inputfiles\": ["), std::string::npos) << logged.all;
    EXPECT_NE(logged.all.find("\"streamlinks\": ["), std::string::npos) << logged.all;

    // The run happens inside the directory, so that plain file names work. Standard error is
    // discarded, so the line sought below can only have come through standard output, which the
    // file name - selects.
    CommandResult to_stdout = run_shell("cd " + p("") + " && " + std::string(KX_BINARY_DIR) +
                                        "/bin/korvex -hide_banner -nostdin -y -loglevel error -i a.wav "
                                        "-c copy out.wav -print_graphs_format compact -print_graphs_file - 2>/dev/null");
    ASSERT_EQ(to_stdout.status, 0) << to_stdout.all;
    EXPECT_NE(to_stdout.all.find("streamlink|dest_stream_id=r_out__0_0|source_stream_id=r_in_0_0|operation=Stream Copy|"), std::string::npos) << to_stdout.all;

    struct ErrorCase {
        const char *options;
        const char *message;
    };
    const ErrorCase cases[] = {
        {"-print_graphs_format bogus -print_graphs", "Unknown filter graph output format with name 'bogus'"},
        {"-print_graphs_file /nonexistent-dir/g.json", "Failed to open graph output file, \"/nonexistent-dir/g.json\""},
    };
    for (const ErrorCase &c : cases) {
        CommandResult r = describe(c.options);
        // A description that cannot be produced makes the whole run exit with an error, even
        // though it is only a by-product of the conversion.
        EXPECT_NE(r.status, 0) << c.options << r.all;
        EXPECT_NE(r.all.find(c.message), std::string::npos) << c.options << r.all;
        // The media itself was still written.
        EXPECT_GT(fs::file_size(dir / "two.mkv"), 0u);
    }
}

// The browser named by KX_CHROMIUM, else chromium on PATH; "" when there is none.
static std::string find_chromium()
{
    // The variable wins whenever it is set and its value is not tested here. Set but empty, it
    // returns "", so the drawing test is skipped without a look at PATH.
    if (const char *env = getenv("KX_CHROMIUM"))
        return env;
    for (const char *name : {"chromium", "chromium-browser"}) {
        CommandResult r = run_shell(std::string("command -v ") + name);
        // command -v prints the path followed by a newline; only the first line is kept, because
        // the result goes into a quoted shell command.
        if (r.status == 0 && !r.all.empty())
            return r.all.substr(0, r.all.find('\n'));
    }
    return "";
}

// The generated page is pointed at the installed copy of the script and loaded in a headless
// browser, and the nodes in the resulting DOM are counted against those in the plain diagram text
// of the same run.
TEST_F(KorvexGraphPrint, PageDrawsTheDiagramInABrowser)
{
    const std::string browser = find_chromium();
    if (browser.empty())
        GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it); page not drawn";
    const fs::path script_dir = fs::path(KX_SOURCE_DIR) / "build/npm/mermaid/package";
    const fs::path script = script_dir / "dist/mermaid.min.js";
    if (!fs::exists(script))
        GTEST_SKIP() << "the diagram script is not installed in " << script_dir
                     << " (scripts/install-deps.sh fetches it); page not drawn";

    CommandResult r = describe("-print_graphs_format mermaidhtml -print_graphs_file " + p("g.html"));
    ASSERT_EQ(r.status, 0) << r.all;
    std::string page = read_file(dir / "g.html");
    // The page names one pinned copy; the installed copy must be that version, and the
    // browser checks its bytes against the page's integrity hash.
    std::smatch m;
    // Group 1 is the script's full address and group 2 the version inside it.
    static const std::regex pinned(R"re(src="(https://[^"]+/mermaid@([0-9.]+)/dist/mermaid\.min\.js)")re");
    ASSERT_TRUE(std::regex_search(page, m, pinned)) << page;
    // Both are copied out before the page is edited, because the match refers to the characters of
    // page and does not survive the replacement.
    const std::string url = m[1], version = m[2];
    std::string installed = read_file(script_dir / "VERSION");
    // Trailing newlines are cut. A file that is empty or holds only newlines becomes "", since
    // npos + 1 is 0, and then fails the comparison.
    installed.erase(installed.find_last_not_of("\n") + 1);
    ASSERT_EQ(installed, version) << "scripts/install-deps.sh and the page template name different versions";
    // Only the address changes; the integrity hash stays in the page, so a local script with other
    // bytes would be refused and nothing would be drawn.
    page.replace(page.find(url), url.size(), "file://" + script.string());
    std::ofstream(dir / "local.html") << page;

    // A second run writes the bare diagram, which check_flowchart can read. Its node count must
    // equal that of the page, since both describe the same command line.
    CommandResult mmd = describe("-print_graphs_format mermaid -print_graphs_file " + p("g.mmd"));
    ASSERT_EQ(mmd.status, 0) << mmd.all;
    std::set<std::string> nodes;
    ASSERT_EQ(check_flowchart(read_file(dir / "g.mmd"), &nodes), "");

    // Chromium does not start with its sandbox when run as root, as is common in containers.
    const std::string sandbox = geteuid() == 0 ? " --no-sandbox" : "";
    // The virtual time budget lets the page's timers and script run before the DOM is printed,
    // while timeout ends a browser that hangs after 120 real seconds with a non-zero status. The
    // profile lives in the test directory and is removed with it.
    CommandResult dom = run_shell("timeout 120 '" + browser + "' --headless" + sandbox +
                                  " --disable-gpu --no-first-run --disable-background-networking"
                                  " --disable-component-update --disable-sync --allow-file-access-from-files"
                                  " --user-data-dir=" + p("profile") + " --virtual-time-budget=60000 --dump-dom"
                                  " 'file://" + (dir / "local.html").string() + "' 2>/dev/null");
    ASSERT_EQ(dom.status, 0) << dom.all;
    int drawn = 0;
    // The space after node keeps out classes that merely begin with that word. If the script did
    // not run, the count stays 0 and the comparison fails.
    for (size_t pos = dom.all.find("<g class=\"node "); pos != std::string::npos;
         pos = dom.all.find("<g class=\"node ", pos + 1))
        drawn++;
    // nodes leaves out the subgraphs, which are drawn as clusters and not as nodes.
    EXPECT_EQ(drawn, (int)nodes.size()) << dom.all.substr(0, 4000);
    // A cluster carrying this class shows that a subgraph was drawn and that the diagram's styling
    // class reached it.
    EXPECT_NE(dom.all.find("<g class=\"cluster kx-filters\""), std::string::npos);
}

// The expected results fix the order of the steps: a query or fragment is cut off first, so
// a.b?x.y gives b and not y; then only the last path component counts, after / or \, so dir.d/file
// gives nothing. A dot that opens the name, as in .hidden, or ends it, as in file., gives no
// extension.
TEST(GraphPrintFileExtension, TakesTheLastDotOfTheFileName)
{
    struct ExtCase {
        const char *url;
        const char *ext;
    };
    const ExtCase cases[] = {
        {"dir.d/file", ""}, {"a.b?x.y", "b"},     {"file.", ""},       {".hidden", ""},
        {"x/y.mkv#frag", "mkv"}, {"x/.hidden", ""}, {"c:\\dir\\v.webm", "webm"}, {"plain", ""},
        {"http://host/a.b/c.json?q=1", "json"},
    };
    for (const ExtCase &c : cases)
        EXPECT_EQ(graph_print_file_extension(c.url), c.ext) << c.url;
}
