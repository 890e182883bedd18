// The "Stream mapping:" listing over small records of inputs, graphs and outputs.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "korvex/korvex.h"
#include "korvex/korvex_enc.h"
#include "korvex/korvex_filter.h"
#include "korvex/korvex_input.h"
#include "korvex/korvex_mux.h"
#include "korvex_mux_fixture.h"
#include "korvex/korvex_progress.h"

#include "tqcodec/codec.h"
#include "tqcodec/tqcodec.h"
#include "tqutil/bprint.h"

namespace {

// Two input streams (rawvideo, pcm), one output file, and up to two complex graphs,
// installed in the process-wide lists for the test and taken out afterwards.
class StreamMapping : public ::testing::Test {
protected:
    // The records are wired by pointer, file to streams and streams back to file, before the
    // process-wide lists are pointed at them.
    void SetUp() override
    {
        // Input file 1 against output file 0 lets the expected text tell the sides apart: in
        // "Stream #1:0 -> #0:0" a swapped pair would show.
        input_.index = 1;
        for (int i = 0; i < 2; i++) {
            streams_[i].file = &input_;
            streams_[i].index = i;
            stream_ptrs_[i] = &streams_[i];
        }
        streams_[0].dec = tqcodec_find_decoder(TQ_CODEC_ID_RAWVIDEO);
        streams_[1].dec = tqcodec_find_decoder(TQ_CODEC_ID_PCM_S16LE);
        input_.streams = stream_ptrs_;
        input_.nb_streams = 2;
        input_ptr_ = &input_;
        input_files = &input_ptr_;
        nb_input_files = 1;

        of_ = output_file_new(0);
        output_files = &of_;
        nb_output_files = 1;
        for (int i = 0; i < 2; i++) {
            graphs_[i].index = i;
            graph_ptrs_[i] = &graphs_[i];
        }
    }
    // Undoes SetUp and whatever the test added, so no later test finds the lists pointing into
    // this fixture.
    void TearDown() override
    {
        // These fields point at objects the output file does not own: encoders and input streams
        // of the fixture, and filters local to a test body that has already ended. They are
        // cleared before the free so that it cannot follow them.
        for (int i = 0; i < of_->nb_streams; i++) {
            of_->streams[i]->enc = nullptr;
            of_->streams[i]->ist = nullptr;
            of_->streams[i]->output_filter = nullptr;
        }
        output_file_free(&of_);
        output_files = nullptr;
        nb_output_files = 0;
        input_files = nullptr;
        nb_input_files = 0;
        filtergraphs = nullptr;
        nb_filtergraphs = 0;
        // Only the codec contexts need freeing by hand; the Encoder records go with the vector
        // when the fixture is destroyed.
        for (auto &enc : encoders_)
            tqcodec_free_context(&enc->enc_ctx);
    }
    // Publishes the first n complex graphs, n being at most 2. A test that never calls this runs
    // with no graph list from the fixture.
    void use_graphs(int n)
    {
        filtergraphs = graph_ptrs_;
        nb_filtergraphs = n;
    }
    // Streams are numbered in the order of the calls, so the first is #0:0 and the next #0:1. A
    // null encoder makes a copied stream or an attachment; a null ist is for outputs with no
    // direct input stream.
    OutputStream *add_output(int type, InputStream *ist, const TQCodec *encoder)
    {
        OutputStream *ost = output_stream_new(of_, type);
        ost->ist = ist;
        if (encoder) {
            // The listing reads only the encoder's codec.
            encoders_.push_back(std::make_unique<Encoder>());
            // The raw pointer stays good when the vector grows, since each Encoder is a heap
            // object of its own.
            Encoder *enc = encoders_.back().get();
            enc->enc_ctx = tqcodec_alloc_context3(nullptr);
            enc->enc_ctx->codec = encoder;
            ost->enc = enc;
        }
        return ost;
    }
    std::string listing()
    {
        TQBPrint buf;
        // With no size limit a long listing is not cut short, which would look like a wrong
        // mapping.
        tq_bprint_init(&buf, 0, TQ_BPRINT_SIZE_UNLIMITED);
        stream_mapping_compose(&buf);
        // The text must be copied out before the finalize call, which releases the buffer.
        std::string s = buf.str;
        tq_bprint_finalize(&buf, nullptr);
        return s;
    }

    InputFile input_{};
    InputStream streams_[2]{};
    InputStream *stream_ptrs_[2] = {};
    InputFile *input_ptr_ = nullptr;
    OutputFile *of_ = nullptr;
    FilterGraph graphs_[2]{};
    FilterGraph *graph_ptrs_[2] = {};
    std::vector<std::unique_ptr<Encoder>> encoders_;
};

TEST_F(StreamMapping, ListsCopiedAndEncodedStreams)
{
    // An encoder whose name differs from its codec's shows both.
    TQCodec named_encoder{};
    // The id still says pcm_s16le, so the encoder side reads "pcm_s16le (pcm_fast)", while a coder
    // named like its codec reads "(native)".
    named_encoder.name = "pcm_fast";
    named_encoder.type = TQMEDIA_TYPE_AUDIO;
    named_encoder.id = TQ_CODEC_ID_PCM_S16LE;

    add_output(TQMEDIA_TYPE_VIDEO, &streams_[0], nullptr);
    add_output(TQMEDIA_TYPE_VIDEO, &streams_[0], tqcodec_find_encoder(TQ_CODEC_ID_RAWVIDEO));
    add_output(TQMEDIA_TYPE_AUDIO, &streams_[1], &named_encoder);
    EXPECT_EQ(listing(), "  Stream #1:0 -> #0:0 (copy)\n"
                         "  Stream #1:0 -> #0:1 (rawvideo (native) -> rawvideo (native))\n"
                         "  Stream #1:1 -> #0:2 (pcm_s16le (native) -> pcm_s16le (pcm_fast))\n");
}

TEST_F(StreamMapping, MissingCodecsShowAsQuestionMarks)
{
    // Without a decoder both the codec name and the coder name fall back to "?", giving "? (?)",
    // and the encoder side is unaffected.
    streams_[0].dec = nullptr;
    add_output(TQMEDIA_TYPE_VIDEO, &streams_[0], tqcodec_find_encoder(TQ_CODEC_ID_RAWVIDEO));
    EXPECT_EQ(listing(), "  Stream #1:0 -> #0:0 (? (?) -> rawvideo (native))\n");
}

TEST_F(StreamMapping, ListsAttachmentsAndComplexGraphLinks)
{
    // The filters hang on the second graph, so the number printed is 1 and cannot be mistaken for
    // a default of zero.
    InputFilter in{};
    in.graph = &graphs_[1];
    in.name = (char *)"graph 1 input from stream 1:0";
    InputFilter *in_ptr = &in;
    streams_[0].filters = &in_ptr;
    streams_[0].nb_filters = 1;

    OutputFilter out{};
    out.graph = &graphs_[1];
    out.name = (char *)"[v]";

    OutputStream *graph_out = add_output(TQMEDIA_TYPE_VIDEO, nullptr, tqcodec_find_encoder(TQ_CODEC_ID_RAWVIDEO));
    graph_out->output_filter = &out;
    OutputStream *att = add_output(TQMEDIA_TYPE_ATTACHMENT, nullptr, nullptr);
    // TearDown leaves this field set when it frees the output file, so it holds a heap copy and
    // not a literal.
    att->attachment_filename = tq_strdup("fonts/a.ttf");

    use_graphs(2);
    EXPECT_EQ(listing(), "  Stream #1:0 (rawvideo) -> graph 1 input from stream 1:0 (graph 1)\n"
                         "  [v] (graph 1) -> Stream #0:0 (rawvideo)\n"
                         "  File fonts/a.ttf -> Stream #0:1\n");

    // With one complex graph the graph numbers are left out.
    graphs_[1].index = 0;
    // The first slot now holds the graph the filters are linked to, so a list of length one
    // contains just that graph.
    graph_ptrs_[0] = &graphs_[1];
    use_graphs(1);
    EXPECT_EQ(listing(), "  Stream #1:0 (rawvideo) -> graph 1 input from stream 1:0\n"
                         "  [v] -> Stream #0:0 (rawvideo)\n"
                         "  File fonts/a.ttf -> Stream #0:1\n");
    // The stream would otherwise keep a pointer to the local in_ptr, and TearDown does not reset
    // input streams.
    streams_[0].filters = nullptr;
    streams_[0].nb_filters = 0;
}

TEST_F(StreamMapping, SimpleGraphsListAsTheirSourceStream)
{
    FilterGraph simple{};
    // A simple graph is marked by is_simple and stays out of the filtergraphs list. Its filter
    // names must not appear: the expected line is the same as for an encoded stream with no
    // filters.
    simple.index = -1;
    simple.is_simple = 1;
    InputFilter in{};
    in.graph = &simple;
    in.name = (char *)"simple input";
    InputFilter *in_ptr = &in;
    streams_[0].filters = &in_ptr;
    streams_[0].nb_filters = 1;
    OutputFilter out{};
    out.graph = &simple;
    out.name = (char *)"simple output";

    OutputStream *ost = add_output(TQMEDIA_TYPE_VIDEO, &streams_[0], tqcodec_find_encoder(TQ_CODEC_ID_RAWVIDEO));
    ost->output_filter = &out;
    EXPECT_EQ(listing(), "  Stream #1:0 -> #0:0 (rawvideo (native) -> rawvideo (native))\n");
    streams_[0].filters = nullptr;
    streams_[0].nb_filters = 0;
}

TEST_F(StreamMapping, PrintsTheHeadingAtInfoLevel)
{
    // The capture has to exist before the print call. The heading comes from print_stream_mapping,
    // as the composed text the other tests compare has none.
    MuxLogCapture log;
    add_output(TQMEDIA_TYPE_VIDEO, &streams_[0], nullptr);
    print_stream_mapping();
    EXPECT_EQ(log.str(), "Stream mapping:\n  Stream #1:0 -> #0:0 (copy)\n");
}

}  // namespace
