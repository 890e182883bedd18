// The "Stream mapping:" listing printed before the transcode starts: which input stream
// feeds which complex graph, and where every output stream comes from.
#include "korvex/korvex.h"
#include "korvex/korvex_enc.h"
#include "korvex/korvex_filter.h"
#include "korvex/korvex_input.h"
#include "korvex/korvex_mux.h"
#include "korvex/korvex_progress.h"

#include "tqcodec/codec.h"
#include "tqcodec/codec_desc.h"
#include "tqcodec/tqcodec.h"
#include "tqutil/bprint.h"
#include "tqutil/log.h"

#include <cstring>

namespace {

// Graph numbers only tell graphs apart when there is more than one.
void append_graph_number(TQBPrint *buf, const FilterGraph *fg)
{
    if (nb_filtergraphs > 1)
        tq_bprintf(buf, " (graph %d)", fg->index);
}

// One line for each complex-graph input the stream feeds: a stream feeding two of them gets two
// lines, a stream feeding none gets no line.
void append_graph_inputs(TQBPrint *buf, const InputStream *ist)
{
    for (int k = 0; k < ist->nb_filters; k++) {
        const InputFilter *ifp = ist->filters[k];
        // Streams that pass through a simple graph are listed by append_output_stream, next to the
        // output they end in.
        if (ifp->graph->is_simple)
            continue;
        tq_bprintf(buf, "  Stream #%d:%d (%s) -> %s", ist->file->index, ist->index,
                   ist->dec ? ist->dec->name : "?", ifp->name);
        append_graph_number(buf, ifp->graph);
        tq_bprintf(buf, "\n");
    }
}

// Null for a stream-copy output or an encoder without a context; the callers then print "?" in
// place of a name.
const TQCodec *stream_encoder_codec(const OutputStream *ost)
{
    return ost->enc && ost->enc->enc_ctx ? ost->enc->enc_ctx->codec : nullptr;
}

// "<codec> (<implementation>)", the implementation shown as "native" when the codec's
// own implementation is used.
void append_codec_pair(TQBPrint *buf, const TQCodec *codec)
{
    const TQCodecDescriptor *desc = codec ? tqcodec_descriptor_get(codec->id) : nullptr;
    const char *codec_name = desc ? desc->name : "?";
    const char *impl = codec ? codec->name : "?";
    // A codec and an implementation of one name, say "flac" and "flac", print as "flac (native)";
    // an implementation "libx264" of "h264" prints as "h264 (libx264)".
    if (codec && desc && !strcmp(codec_name, impl))
        impl = "native";
    tq_bprintf(buf, "%s (%s)", codec_name, impl);
}

// Prints at most one line. The order of the tests matters: an attachment is named by its file and
// a complex-graph output by its filter, so both are settled before ost->ist is looked at.
void append_output_stream(TQBPrint *buf, const OutputFile *of, const OutputStream *ost)
{
    if (ost->attachment_filename) {
        tq_bprintf(buf, "  File %s -> Stream #%d:%d\n", ost->attachment_filename, of->index, ost->index);
        return;
    }
    const OutputFilter *ofp = ost->output_filter;
    if (ofp && !ofp->graph->is_simple) {
        const TQCodec *enc = stream_encoder_codec(ost);
        tq_bprintf(buf, "  %s", ofp->name);
        append_graph_number(buf, ofp->graph);
        tq_bprintf(buf, " -> Stream #%d:%d (%s)\n", of->index, ost->index, enc ? enc->name : "?");
        return;
    }
    const InputStream *ist = ost->ist;
    // An output with no attachment, complex graph or input stream leaves no line in the listing.
    if (!ist)
        return;
    tq_bprintf(buf, "  Stream #%d:%d -> #%d:%d", ist->file->index, ist->index, of->index, ost->index);
    if (ost->enc) {
        tq_bprintf(buf, " (");
        append_codec_pair(buf, ist->dec);
        tq_bprintf(buf, " -> ");
        append_codec_pair(buf, stream_encoder_codec(ost));
        tq_bprintf(buf, ")");
    } else {
        tq_bprintf(buf, " (copy)");
    }
    tq_bprintf(buf, "\n");
}

}  // namespace

// Graph inputs come first, then the outputs in file and stream order. Both loops read the
// process-wide tables, so these must be filled before the call.
void stream_mapping_compose(TQBPrint *buf)
{
    for (int i = 0; i < nb_input_files; i++)
        for (int j = 0; j < input_files[i]->nb_streams; j++)
            append_graph_inputs(buf, input_files[i]->streams[j]);
    for (int i = 0; i < nb_output_files; i++)
        for (int j = 0; j < output_files[i]->nb_streams; j++)
            append_output_stream(buf, output_files[i], output_files[i]->streams[j]);
}

void print_stream_mapping(void)
{
    TQBPrint buf;
    tq_bprint_init(&buf, 0, TQ_BPRINT_SIZE_UNLIMITED);
    stream_mapping_compose(&buf);
    tq_log(nullptr, LOG_LEVEL_INFO, "Stream mapping:\n");
    // The text goes through "%s" because file names in it may contain percent signs, which would
    // otherwise be read as conversions.
    tq_log(nullptr, LOG_LEVEL_INFO, "%s", buf.str);
    tq_bprint_finalize(&buf, nullptr);
}
