// Description syntax, segment API and linking rules.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "filter_test_support.h"
#include "tqutil/error.h"
#include "tqutil/mem.h"
#include "tqutil/opt.h"

namespace {

// Checks graph descriptions at three depths: the parsed segment, the segment's separate steps from
// creation to init, and the links and open pads of a finished graph. Most expectations are
// strings: dump_segment writes a segment back as text, while describe_links and describe_open do
// the same for a graph, so a case is a row of input and expected text. The segment steps must run
// in order: parse, create filters, apply options, init. Tests make their own graph and free the
// segment before it.
std::string dump_segment(const TQFilterGraphSegment *seg)
{
    std::string out;
    for (size_t c = 0; c < seg->nb_chains; c++) {
        if (c)
            out += ";";
        const TQFilterChain *ch = seg->chains[c];
        for (size_t i = 0; i < ch->nb_filters; i++) {
            const TQFilterParams *p = ch->filters[i];
            if (i)
                out += ",";
            for (unsigned j = 0; j < p->nb_inputs; j++)
                out += "[" + std::string(p->inputs[j]->label) + "]";
            out += p->filter_name;
            if (p->instance_name)
                out += "@" + std::string(p->instance_name);
            if (p->opts) {
                out += "{";
                const TQDictionaryEntry *e = nullptr;
                bool first = true;
                // Starting from a null entry begins the walk, and the dump shows the options in
                // the order in which the dictionary gives them. That order is part of what the
                // tables compare.
                while ((e = tq_dict_iterate(p->opts, e))) {
                    out += (first ? "" : ",") + std::string(e->key) + "=" + e->value;
                    first = false;
                }
                out += "}";
            }
            for (unsigned j = 0; j < p->nb_outputs; j++)
                out += "[" + std::string(p->outputs[j]->label) + "]";
        }
    }
    return out;
}

// One description and its expected dump. A null expectation stands for TQERROR(EINVAL) with no
// segment returned.
struct SyntaxCase {
    const char *text;
    const char *expect;  // the dump, or null when parsing fails
};

// Positional values appear under the keys #0, #1 and so on, since parsing alone does not know
// option names. Quotes and backslashes are gone from the dumped values, but separators they
// protected remain: a\:b\,c becomes a:b,c. A trailing colon adds no option, as the format row
// shows, while "w=" keeps w with an empty value.
const SyntaxCase syntax_cases[] = {
    {"null", "null"},
    {"scale=1280:720", "scale{#0=1280,#1=720}"},
    {"[0:v][1:a:1]overlay@ov=x=10:y=20[out]", "[0:v][1:a:1]overlay@ov{x=10,y=20}[out]"},
    {"[0:g:1:2]null[dec:0:vpos:left]", "[0:g:1:2]null[dec:0:vpos:left]"},
    {"  null ,\n anull ;  [a] null [b] ", "null,anull;[a]null[b]"},
    {"format=pix_fmts=yuv420p|nv12:color_ranges=tv:", "format{pix_fmts=yuv420p|nv12,color_ranges=tv}"},
    {"drawtext=text='a:b,c;[d]'", "drawtext{text=a:b,c;[d]}"},
    {"drawtext=text=a\\:b\\,c", "drawtext{text=a:b,c}"},
    {"drawtext=fontfile='/x y.ttf':text=' keep '", "drawtext{fontfile=/x y.ttf,text= keep }"},
    {"drawtext=/text=caption.txt", "drawtext{/text=caption.txt}"},
    {"rotate=90.000000*PI/180", "rotate{#0=90.000000*PI/180}"},
    {"transpose=clock,hflip", "transpose{#0=clock},hflip"},
    {"crop=w=iw-1-2:h=ih-3-4:x=1:y=3", "crop{w=iw-1-2,h=ih-3-4,x=1,y=3}"},
    {"split[a][b];[a]null[c];[b]null[d]", "split[a][b];[a]null[c];[b]null[d]"},
    {"xstack=inputs=2:layout=0_0|w0_0:fill=0xFF0000@0x80", "xstack{inputs=2,layout=0_0|w0_0,fill=0xFF0000@0x80}"},
    {"volume=enable='between(t,1,2)':volume=0.5", "volume{enable=between(t,1,2),volume=0.5}"},
    // Errors: unterminated label or quote, trailing backslash, missing name, stray characters,
    // a positional value after a named one.
    {"[a", nullptr},
    {"[]null", nullptr},
    {"null='abc", nullptr},
    {"null=a\\", nullptr},
    {"=x", nullptr},
    {"null]", nullptr},
    {"null,", nullptr},
    {"volume=volume=2:0.5", nullptr},
    {"scale=w=:h=1", "scale{w=,h=1}"},
};

TEST(FilterSyntax, ParsesEveryForm)
{
    // One graph serves all the rows, each of which gets a segment of its own.
    TQFilterGraph *g = tqfilter_graph_alloc();
    for (const auto &c : syntax_cases) {
        TQFilterGraphSegment *seg = nullptr;
        int ret = tqfilter_graph_segment_parse(g, c.text, 0, &seg);
        // A failed parse must leave seg null, so this branch has nothing to free before it goes
        // on.
        if (!c.expect) {
            EXPECT_EQ(ret, TQERROR(EINVAL)) << c.text;
            EXPECT_EQ(seg, nullptr) << c.text;
            continue;
        }
        ASSERT_EQ(ret, 0) << c.text;
        EXPECT_EQ(dump_segment(seg), c.expect) << c.text;
        // Freeing takes the address of the pointer and must clear it, which the next check relies
        // on.
        tqfilter_graph_segment_free(&seg);
        EXPECT_EQ(seg, nullptr);
    }
    tqfilter_graph_free(&g);
}

// Walks one segment through creation and option setting, looking at the parameters between the
// steps. Creation gives positional values their option names, and applying the options then moves
// them from the dictionary into the filter.
TEST(FilterSegment, CreateMapsPositionalValuesToDeclaredOptions)
{
    TQFilterGraph *g = tqfilter_graph_alloc();
    TQFilterGraphSegment *seg = nullptr;
    ASSERT_EQ(tqfilter_graph_segment_parse(g, "color=red:64x48:d=1,trim@cut=0.5", 0, &seg), 0);
    // After this step #0 and #1 of color have turned into color and size. For trim the instance
    // name is cut and 0.5 is its first positional value, which becomes start.
    ASSERT_EQ(tqfilter_graph_segment_create_filters(seg, 0), 0);
    // "c" is an alias of "color" and is skipped, so the second value is the size.
    EXPECT_EQ(dump_segment(seg), "color{color=red,size=64x48,d=1},trim@cut{start=0.5}");
    TQFilterParams *color = seg->chains[0]->filters[0];
    // An unnamed filter is called Parsed_, its kind, and its index in the description, here 0. A
    // filter with an instance name keeps that name unchanged, so the second one is plain "cut".
    EXPECT_STREQ(color->filter->name, "Parsed_color_0");
    EXPECT_STREQ(seg->chains[0]->filters[1]->filter->name, "cut");
    ASSERT_EQ(tqfilter_graph_segment_apply_opts(seg, 0), 0);
    // Options that were applied leave the dictionary, and a dictionary with nothing left becomes
    // null.
    EXPECT_EQ(color->opts, nullptr);
    int w = 0, h = 0;
    // Reading the size back from the filter itself shows that 64x48 arrived there and was
    // understood as two numbers.
    ASSERT_EQ(tq_opt_get_image_size(color->filter, "size", TQ_OPT_SEARCH_CHILDREN, &w, &h), 0);
    EXPECT_EQ(w, 64);
    EXPECT_EQ(h, 48);
    tqfilter_graph_segment_free(&seg);
    tqfilter_graph_free(&g);
}

// The same mistake must always surface at the same step, because a caller that runs the steps one
// by one acts on the code of each. Each case therefore names the step that fails as well as the
// error.
TEST(FilterSegment, ReportsEachFailureWithItsCode)
{
    // "null=1" belongs to stage 0 because positional values get their names during creation.
    // "trim=bogus=1" gets through creation, since a named key is only looked up when the options
    // are applied.
    struct Case {
        const char *text;
        int stage;  // 0 create, 1 options, 2 init
        int expect;
    } cases[] = {
        {"nosuchfilter", 0, ERRTAG_FILTER_NOT_FOUND},
        {"null,nosuchfilter", 0, ERRTAG_FILTER_NOT_FOUND},
        {"null=1", 0, TQERROR(EINVAL)},
        {"trim=bogus=1", 1, ERRTAG_OPTION_NOT_FOUND},
        {"sine=frequency=-5", 1, TQERROR(ERANGE)},
        {"format=pix_fmts=notaformat", 2, TQERROR(EINVAL)},
        {"null=enable=t", 2, TQERROR(EINVAL)},  // no timeline support
    };
    for (const auto &c : cases) {
        TQFilterGraph *g = tqfilter_graph_alloc();
        TQFilterGraphSegment *seg = nullptr;
        // Parsing checks syntax alone, so even a name such as nosuchfilter must pass here.
        ASSERT_EQ(tqfilter_graph_segment_parse(g, c.text, 0, &seg), 0) << c.text;
        int ret = tqfilter_graph_segment_create_filters(seg, 0);
        // The steps before the expected one must return 0, and only the last return value is
        // compared. For "sine=frequency=-5" creation gives 0 and applying the options gives
        // TQERROR(ERANGE).
        if (c.stage >= 1) {
            ASSERT_EQ(ret, 0) << c.text;
            ret = tqfilter_graph_segment_apply_opts(seg, 0);
        }
        if (c.stage >= 2) {
            ASSERT_EQ(ret, 0) << c.text;
            ret = tqfilter_graph_segment_init(seg, 0);
        }
        EXPECT_EQ(ret, c.expect) << c.text;
        tqfilter_graph_segment_free(&seg);
        tqfilter_graph_free(&g);
    }
}

// A key with a leading slash, such as /frequency, means that its value is the name of a file
// holding the real value. The library can load that file while applying the segment, or the caller
// can do the work first; both ways must end with a frequency of 880.
TEST(FilterSegment, FileOptionKeysLoadTheValueFromTheFile)
{
    std::string path = testing::TempDir() + "tqfilter_option.txt";
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The text has no newline, so the file holds exactly the three characters of the value.
    fputs("880", f);
    fclose(f);
    struct Case {
        std::string text;
        bool caller_loads;  // the caller sets the value and removes the entry itself
        int expect;
    } cases[] = {
        {"sine=/frequency=" + path + ":d=1", false, 0},
        {"sine=/frequency=" + path + ":d=1", true, 0},
        {"sine=/frequency=/nonexistent/tone.txt", false, TQERROR(ENOENT)},
        {"sine=/nosuchoption=" + path, false, ERRTAG_OPTION_NOT_FOUND},
    };
    for (const auto &c : cases) {
        TQFilterGraph *g = tqfilter_graph_alloc();
        TQFilterGraphSegment *seg = nullptr;
        ASSERT_EQ(tqfilter_graph_segment_parse(g, c.text.c_str(), 0, &seg), 0) << c.text;
        ASSERT_EQ(tqfilter_graph_segment_create_filters(seg, 0), 0);
        // p points into the segment, so the checks that read it below come before the segment is
        // freed.
        TQFilterParams *p = seg->chains[0]->filters[0];
        // The key is kept as typed, so the caller can see that it names a file.
        bool names_file = c.text.find("/frequency") != std::string::npos;
        // The last case has the key /nosuchoption, so looking up /frequency must find nothing
        // there.
        EXPECT_EQ(tq_dict_get(p->opts, "/frequency", nullptr, 0) != nullptr, names_file) << c.text;
        if (c.caller_loads) {
            ASSERT_EQ(tq_opt_set(p->filter, "frequency", "880", TQ_OPT_SEARCH_CHILDREN), 0);
            // Setting a null value removes the entry. Otherwise applying the segment would still
            // meet the file key after the caller had dealt with it.
            tq_dict_set(&p->opts, "/frequency", nullptr, 0);
        }
        TQFilterInOut *in = nullptr, *out = nullptr;
        // This one call covers the remaining steps, so a file that is not there and an option that
        // is not there are both reported here, with different codes.
        EXPECT_EQ(tqfilter_graph_segment_apply(seg, 0, &in, &out), c.expect) << c.text;
        if (c.expect == 0) {
            // The value and the open pads are checked only after success. sine has no inputs, so
            // in stays null while its one output is left open.
            double freq = 0;
            ASSERT_EQ(tq_opt_get_double(p->filter, "frequency", TQ_OPT_SEARCH_CHILDREN, &freq), 0);
            EXPECT_EQ(freq, 880) << c.text;
            EXPECT_EQ(in, nullptr);
            EXPECT_NE(out, nullptr);
        }
        tqfilter_inout_free(&in);
        tqfilter_inout_free(&out);
        tqfilter_graph_segment_free(&seg);
        tqfilter_graph_free(&g);
    }
    remove(path.c_str());
}

// Writes each link as "source:pad>destination:pad " in the order of the graph's filters and their
// outputs. The trailing space is part of the expected strings.
std::string describe_links(const TQFilterGraph *g)
{
    std::string s;
    for (unsigned i = 0; i < g->nb_filters; i++) {
        const TQFilterContext *f = g->filters[i];
        for (unsigned j = 0; j < f->nb_outputs; j++) {
            // An output without a link is skipped here; describe_open shows it instead.
            if (!f->outputs[j])
                continue;
            const TQFilterLink *l = f->outputs[j];
            // dstpad points into the destination's pad array, so the difference of the two
            // pointers is the pad index. In "null,[l]concat=n=2" it points one element past the
            // start, which prints as 1.
            unsigned dp = (unsigned)(l->dstpad - l->dst->input_pads);
            s += std::string(f->name) + ":" + std::to_string(j) + ">" + l->dst->name + ":" + std::to_string(dp) + " ";
        }
    }
    return s;
}

// Lists open pads in the order of the list, with "-" for a pad without a label, as in
// "-@Parsed_null_0:0 ". A null list gives an empty string.
std::string describe_open(const TQFilterInOut *io)
{
    std::string s;
    for (; io; io = io->next)
        s += std::string(io->name ? io->name : "-") + "@" + io->filter_ctx->name + ":" + std::to_string(io->pad_idx) +
             " ";
    return s;
}

// The expected text for one description: the links made inside it, then the inputs and outputs
// left for the caller. An empty links string means that nothing was joined.
struct LinkCase {
    const char *text;
    const char *links, *open_in, *open_out;
};

// In the split row, output 0 carries the label a and waits for Parsed_null_2, so the chain goes on
// from output 1 to Parsed_null_1. The two ends left open are b and the unlabelled output of
// Parsed_null_2, in that order.
const LinkCase link_cases[] = {
    {"[in]null[out]", "", "in@Parsed_null_0:0 ", "out@Parsed_null_0:0 "},
    {"null,null", "Parsed_null_0:0>Parsed_null_1:0 ", "-@Parsed_null_0:0 ", "-@Parsed_null_1:0 "},
    // Backwards: the output label comes after the input that uses it.
    {"[x]null[y];null[x]", "Parsed_null_1:0>Parsed_null_0:0 ", "-@Parsed_null_1:0 ", "y@Parsed_null_0:0 "},
    // Forwards, and the second free output of split continues the chain.
    {"split[a],null[b];[a]null", "Parsed_split_0:0>Parsed_null_2:0 Parsed_split_0:1>Parsed_null_1:0 ",
     "-@Parsed_split_0:0 ", "b@Parsed_null_1:0 -@Parsed_null_2:0 "},
    // A labelled input comes first; the chain joins the first free input after it.
    {"null,[l]concat=n=2", "Parsed_null_0:0>Parsed_concat_1:1 ", "-@Parsed_null_0:0 l@Parsed_concat_1:0 ",
     "-@Parsed_concat_1:0 "},
    {"[p][q]concat[out]", "", "p@Parsed_concat_0:0 q@Parsed_concat_0:1 ", "out@Parsed_concat_0:0 "},
};

TEST(FilterLinking, FollowsLabelsAndChains)
{
    for (const auto &c : link_cases) {
        TQFilterGraph *g = tqfilter_graph_alloc();
        TQFilterInOut *in = nullptr, *out = nullptr;
        ASSERT_EQ(tqfilter_graph_parse2(g, c.text, &in, &out), 0) << c.text;
        EXPECT_EQ(describe_links(g), c.links) << c.text;
        EXPECT_EQ(describe_open(in), c.open_in) << c.text;
        EXPECT_EQ(describe_open(out), c.open_out) << c.text;
        tqfilter_inout_free(&in);
        tqfilter_inout_free(&out);
        tqfilter_graph_free(&g);
    }
}

// A failed parse must take back the filters it added, and no others. The graph holds one filter
// beforehand, so removing too much shows up as clearly as removing too little.
TEST(FilterLinking, FailuresLeaveTheGraphAsItWas)
{
    // These texts have valid syntax and fail only later. In the last one the first filter is a
    // known kind, so a filter made before the unknown name was met must not stay behind.
    const char *bad[] = {
        "split[a][b];[a]anull",     // media types differ
        "null[a][b]",               // more labels than outputs
        "[a][b]null",               // more labels than inputs
        "null,nosuchfilter",
    };
    for (const char *text : bad) {
        TQFilterGraph *g = tqfilter_graph_alloc();
        TQFilterContext *keep = nullptr;
        ASSERT_EQ(tqfilter_graph_create_filter(&keep, tqfilter_get_by_name("null"), "keep", nullptr, nullptr, g), 0);
        TQFilterInOut *in = nullptr, *out = nullptr;
        EXPECT_LT(tqfilter_graph_parse2(g, text, &in, &out), 0) << text;
        // The count alone would not notice a filter that was swapped, so the pointer is compared
        // as well.
        EXPECT_EQ(g->nb_filters, 1u) << text;
        EXPECT_EQ(g->filters[0], keep);
        tqfilter_graph_free(&g);
    }
}

// The player's way: a chain between a source named "in" and a sink named "out".
TEST(FilterLinking, ParsePtrJoinsTheCallersPads)
{
    // The first and last chains have no labels at their ends, yet must join the entries called in
    // and out; the middle one names both.
    for (const char *chain : {"null,null", "[in]null[out]", "setpts=PTS+1"}) {
        TQFilterGraph *g = tqfilter_graph_alloc();
        TQFilterContext *src = nullptr, *sink = nullptr;
        ASSERT_EQ(tqfilter_graph_create_filter(&src, tqfilter_get_by_name("buffer"), "src",
                                               "video_size=8x8:pix_fmt=yuv420p:time_base=1/25", nullptr, g), 0);
        ASSERT_EQ(tqfilter_graph_create_filter(&sink, tqfilter_get_by_name("buffersink"), "sink", nullptr, nullptr, g),
                  0);
        // The names are seen from the caller's side: outputs holds the source's open output, which
        // feeds the label in, and inputs holds the sink's open input, which takes the label out.
        // Swapping the lists would pair the wrong ends.
        TQFilterInOut *outputs = tqfilter_inout_alloc(), *inputs = tqfilter_inout_alloc();
        outputs->name = tq_strdup("in");
        outputs->filter_ctx = src;
        inputs->name = tq_strdup("out");
        inputs->filter_ctx = sink;
        ASSERT_EQ(tqfilter_graph_parse_ptr(g, chain, &inputs, &outputs, nullptr), 0) << chain;
        // Null lists after the call mean that both entries were used up, so no pad is left over.
        EXPECT_EQ(inputs, nullptr) << chain;
        EXPECT_EQ(outputs, nullptr) << chain;
        ASSERT_EQ(tqfilter_graph_config(g, nullptr), 0) << chain;
        // The frame has timestamp 3. It passes through null unchanged, and setpts=PTS+1 makes it
        // 4.
        TQFrame *f = make_video_frame(8, 8, 3);
        ASSERT_EQ(tq_buffersrc_add_frame_flags(src, f, TQ_BUFFERSRC_FLAG_PUSH), 0);
        tq_frame_free(&f);
        // Closing the source after its only frame is what lets the sink reach end of file.
        ASSERT_EQ(tq_buffersrc_close(src, 4, TQ_BUFFERSRC_FLAG_PUSH), 0);
        Delivered d;
        drain_sink(sink, &d);
        // strcmp gives 0 only for the setpts chain, which picks 4; the other two chains pick 3.
        EXPECT_EQ(d.pts, (std::vector<int64_t>{strcmp(chain, "setpts=PTS+1") ? 3 : 4})) << chain;
        EXPECT_EQ(d.end, ERRTAG_EOF);
        tqfilter_inout_free(&inputs);
        tqfilter_inout_free(&outputs);
        tqfilter_graph_free(&g);
    }
}

}  // namespace
