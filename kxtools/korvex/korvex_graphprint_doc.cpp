// The whole processing-graph description, assembled on the main thread after every thread
// ended: the graph bodies, inputs, decoders, encoders, outputs and direct stream links.
#include "korvex/korvex_graphprint_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "korvex/korvex.h"
#include "korvex/korvex_enc.h"
#include "korvex/korvex_filter.h"
#include "korvex/korvex_filter_internal.h"
#include "korvex/korvex_input.h"
#include "korvex/korvex_mux.h"
#include "korvex/korvex_resources.h"

#include "tqcodec/codec.h"
#include "tqcodec/codec_desc.h"
#include "tqcodec/codec_par.h"
#include "tqcodec/tqcodec.h"
#include "tqformat/tqformat.h"
#include "tqformat/tqio.h"
#include "tqutil/log.h"
#include "tqutil/media_names.h"
#include "tqutil/mem.h"
#include "tqutil/tqstring.h"

// Turns the records left by a finished run into one text document. graph_print_all opens a text
// context over one buffer, has the print functions add their sections in turn, closes the context
// and only then writes the buffer out. Sections refer to each other by id strings: r_in_ and
// r_out__ name the streams of files, in_ and out__ the decoders and encoders, so an id built in
// one function must match the one built in another. Filter graph bodies arrive already rendered
// and are freed as they are copied in.
std::string graph_print_file_extension(const char *url)
{
    if (!url)
        return "";
    const std::string path(url, strcspn(url, "?#"));
    const size_t dot = path.rfind('.');
    const size_t sep = path.find_last_of("/\\");
    // No dot, a leading dot as in ".profile" and a trailing dot as in "clip." all mean no
    // extension.
    if (dot == std::string::npos || dot == 0 || dot + 1 >= path.size())
        return "";
    // The dot must belong to the file name and have a character before it there. In "a.b/clip" the
    // dot (1) lies before the separator (3); in "/x/.cfg" the separator is at 2 and the dot at 3,
    // a distance of 1. Both give "".
    if (sep != std::string::npos && (dot < sep || dot - sep < 2))
        return "";
    return path.substr(dot + 1);
}

// Builds ids such as "r_in_0_2" for file 0, stream 2. The underscore between the numbers keeps
// file 1, stream 12 apart from file 11, stream 2.
static std::string stream_id(const char *kind, int file, int stream)
{
    return std::string(kind) + std::to_string(file) + "_" + std::to_string(stream);
}

// Writes the extension entry only when there is one, then the URL in full, query included. A null
// url writes nothing.
static void print_url(GraphPrintContext *gpc, const char *url)
{
    if (!url)
        return;
    const std::string ext = graph_print_file_extension(url);
    if (!ext.empty())
        graph_print_str(gpc, "file_extension", ext);
    graph_print_str(gpc, "url", url);
}

// ---- graphs ----

static void append_graph(GraphPrintContext *gpc, TQBPrint *target, char **text)
{
    tqtext_begin_section(gpc->tctx, nullptr, SECTION_ID_FILTERGRAPH);
    // The body was rendered earlier, so it goes straight into the buffer the context writes to,
    // between the begin and the end of the section. It is an argument of "%s" because a percent
    // sign in it must not be read as a format.
    tq_bprintf(target, "%s", *text);
    // Nulls the pointer in the graph as well, so a graph met a second time by print_graphs is
    // passed over.
    tq_freep(text);
    graph_print_end(gpc);
}

// Graphs of the fgs array come first, then the simple graphs, which are reached through the output
// streams. A graph whose text is null or empty gets no section.
static void print_graphs(GraphPrintContext *gpc, TQBPrint *target, FilterGraph **fgs, int nb_fgs, OutputFile **ofs,
                         int nb_ofs)
{
    tqtext_begin_section(gpc->tctx, nullptr, SECTION_ID_FILTERGRAPHS);
    for (int i = 0; i < nb_fgs; i++)
        if (fgs[i]->graph_print_text && *fgs[i]->graph_print_text)
            append_graph(gpc, target, &fgs[i]->graph_print_text);
    for (int i = 0; i < nb_ofs; i++) {
        for (int j = 0; j < ofs[i]->nb_streams; j++) {
            FilterGraph *fg = ofs[i]->streams[j]->simple_filtergraph;
            if (fg && fg->graph_print_text && *fg->graph_print_text)
                append_graph(gpc, target, &fg->graph_print_text);
        }
    }
    graph_print_end(gpc);
}

// ---- inputs and decoders ----

static std::string input_stream_name(const InputStream *ist)
{
    // The codec's long name is preferred, then the decoder's name in upper case, then a fixed word
    // for data and attachment streams. An empty result makes print_input_file leave the entry out.
    // ist->par must not be null.
    const TQCodecDescriptor *desc = tqcodec_descriptor_get(ist->par->codec_id);
    if (desc && desc->long_name)
        return desc->long_name;
    if (ist->dec && ist->dec->name) {
        std::string name(ist->dec->name, strnlen(ist->dec->name, 254));
        for (char &c : name)
            c = (char)tq_toupper((unsigned char)c);
        return name;
    }
    if (ist->par->codec_type == TQMEDIA_TYPE_DATA)
        return "Data";
    if (ist->par->codec_type == TQMEDIA_TYPE_ATTACHMENT)
        return "Attachment";
    return "";
}

// Nests the streams section inside the file section, so the two closing calls at the end finish
// the inner one first. A file without a container still gets its index and streams, but no demuxer
// name or URL.
static void print_input_file(GraphPrintContext *gpc, const InputFile *f)
{
    graph_print_section(gpc, SECTION_ID_INPUTFILE, "Input_" + std::to_string(f->index));
    graph_print_str(gpc, "index", std::to_string(f->index));
    if (f->ctx) {
        graph_print_str(gpc, "demuxer_name", f->ctx->iformat ? f->ctx->iformat->name : nullptr);
        print_url(gpc, f->ctx->url);
    }
    graph_print_section(gpc, SECTION_ID_INPUTSTREAMS, "InputStreams_" + std::to_string(f->index));
    for (int i = 0; i < f->nb_streams; i++) {
        const InputStream *ist = f->streams[i];
        if (!ist->par)
            continue;
        // print_decoders repeats this id as source_id and print_stream_links as the source of a
        // copied stream; all three must be built alike or the references lead nowhere.
        const std::string id = stream_id("r_in_", f->index, ist->index);
        graph_print_section(gpc, SECTION_ID_INPUTSTREAM, id, tq_get_media_type_string(ist->par->codec_type));
        graph_print_str(gpc, "id", id);
        const std::string name = input_stream_name(ist);
        if (!name.empty())
            graph_print_str(gpc, "name", name);
        graph_print_str(gpc, "index", std::to_string(ist->index));
        if (ist->decoder)
            graph_print_str(gpc, "media_type", tq_get_media_type_string(ist->par->codec_type), gpc->opt_flags);
        graph_print_end(gpc);
    }
    graph_print_end(gpc);
    graph_print_end(gpc);
}

static void print_inputs(GraphPrintContext *gpc, InputFile **ifs, int nb_ifs)
{
    graph_print_section(gpc, SECTION_ID_INPUTFILES, graph_print_id(gpc, "Inputs"));
    // Files go from last to first, so three of them come out as 2, 1, 0, while print_decoders
    // counts upward. The ids carry the file's own index, not its position here.
    for (int i = nb_ifs - 1; i >= 0; i--)
        print_input_file(gpc, ifs[i]);
    graph_print_end(gpc);
}

// Writes one flat list over the streams of all files, so the file shows only in the ids. source_id
// leads back to the file's stream; id is what the link of an encoded stream names as its source.
static void print_decoders(GraphPrintContext *gpc, InputFile **ifs, int nb_ifs)
{
    graph_print_section(gpc, SECTION_ID_DECODERS, graph_print_id(gpc, "Decoders"));
    for (int i = 0; i < nb_ifs; i++) {
        for (int j = 0; j < ifs[i]->nb_streams; j++) {
            const InputStream *ist = ifs[i]->streams[j];
            if (!ist->decoder)
                continue;
            // A decoder is enough to be listed here, so par may be null; the null type then leaves
            // the media_type entry out.
            const char *type = ist->par ? tq_get_media_type_string(ist->par->codec_type) : nullptr;
            const std::string id = stream_id("in_", ifs[i]->index, ist->index);
            graph_print_section(gpc, SECTION_ID_DECODER, id, type, TQ_TEXTFORMAT_SHAPE_STADIUM);
            graph_print_str(gpc, "source_id", stream_id("r_in_", ifs[i]->index, ist->index));
            graph_print_str(gpc, "id", id);
            graph_print_str(gpc, "name", ist->dec ? ist->dec->name : nullptr);
            graph_print_str(gpc, "media_type", type, gpc->opt_flags);
            graph_print_end(gpc);
        }
    }
    graph_print_end(gpc);
}

// ---- encoders and outputs ----

static const char *object_item_name(void *obj)
{
    const TQClass *cls = tq_object_class(obj);
    if (!cls)
        return nullptr;
    // The item_name callback can name the single object, while class_name is the same for the
    // whole class and serves as the fallback. An object without a class gives null, and the name
    // entry is left out.
    return cls->item_name ? cls->item_name(obj) : cls->class_name;
}

static void print_encoders(GraphPrintContext *gpc, OutputFile **ofs, int nb_ofs)
{
    graph_print_section(gpc, SECTION_ID_ENCODERS, graph_print_id(gpc, "Encoders"));
    for (int i = 0; i < nb_ofs; i++) {
        for (int j = 0; j < ofs[i]->nb_streams; j++) {
            const OutputStream *ost = ofs[i]->streams[j];
            if (!ost->enc)
                continue;
            const char *type = tq_get_media_type_string(ost->type);
            const std::string id = stream_id("out__", ofs[i]->index, ost->index);
            graph_print_section(gpc, SECTION_ID_ENCODER, id, type, TQ_TEXTFORMAT_SHAPE_STADIUM);
            graph_print_str(gpc, "id", id);
            // The encoder of file 0, stream 1 has the id "out__0_1" and leads to "r_out__0_1", the
            // id print_output_file gives that stream.
            graph_print_str(gpc, "dest_id", stream_id("r_out__", ofs[i]->index, ost->index));
            graph_print_str(gpc, "name", ost->enc->enc_ctx ? object_item_name(ost->enc->enc_ctx) : nullptr);
            graph_print_str(gpc, "media_type", type, gpc->opt_flags);
            graph_print_end(gpc);
        }
    }
    graph_print_end(gpc);
}

// The stream's own parameters are asked first; the encoder's codec stands in when they are missing
// or name no codec. Without a long name from either, the result is the text "unknown" and not
// null.
static const char *output_stream_name(const OutputStream *ost)
{
    TQCodecID id = TQ_CODEC_ID_NONE;
    if (ost->st && ost->st->codecpar)
        id = ost->st->codecpar->codec_id;
    if (id == TQ_CODEC_ID_NONE && ost->enc && ost->enc->enc_ctx && ost->enc->enc_ctx->codec)
        id = ost->enc->enc_ctx->codec->id;
    const TQCodecDescriptor *desc = tqcodec_descriptor_get(id);
    return desc && desc->long_name ? desc->long_name : "unknown";
}

static void print_output_file(GraphPrintContext *gpc, const OutputFile *of)
{
    const TQFormatContext *mux = of->muxer_context;
    graph_print_section(gpc, SECTION_ID_OUTPUTFILE, "Output_" + std::to_string(of->index));
    graph_print_str(gpc, "index", std::to_string(of->index));
    graph_print_str(gpc, "muxer_name", mux->oformat ? mux->oformat->name : nullptr);
    print_url(gpc, mux->url);
    graph_print_section(gpc, SECTION_ID_OUTPUTSTREAMS, "OutputStreams_" + std::to_string(of->index));
    for (int i = 0; i < of->nb_streams; i++) {
        const OutputStream *ost = of->streams[i];
        const char *type = tq_get_media_type_string(ost->type);
        const std::string id = stream_id("r_out__", of->index, ost->index);
        graph_print_section(gpc, SECTION_ID_OUTPUTSTREAM, id, type);
        graph_print_str(gpc, "id", id);
        graph_print_str(gpc, "name", output_stream_name(ost));
        graph_print_str(gpc, "index", std::to_string(ost->index));
        graph_print_str(gpc, "media_type", type, gpc->opt_flags);
        graph_print_end(gpc);
    }
    graph_print_end(gpc);
    graph_print_end(gpc);
}

static void print_outputs(GraphPrintContext *gpc, OutputFile **ofs, int nb_ofs)
{
    graph_print_section(gpc, SECTION_ID_OUTPUTFILES, graph_print_id(gpc, "Outputs"));
    // Last file first, as in print_inputs. A file without a muxer context is dropped here, because
    // print_output_file reads that context without a check.
    for (int i = nb_ofs - 1; i >= 0; i--)
        if (ofs[i]->muxer_context)
            print_output_file(gpc, ofs[i]);
    graph_print_end(gpc);
}

// Output streams fed straight from an input stream: stream copies, and encoders that no
// filter graph stands before (subtitles).
static void print_stream_links(GraphPrintContext *gpc, OutputFile **ofs, int nb_ofs)
{
    tqtext_begin_section(gpc->tctx, nullptr, SECTION_ID_STREAMLINKS);
    for (int i = 0; i < nb_ofs; i++) {
        for (int j = 0; j < ofs[i]->nb_streams; j++) {
            const OutputStream *ost = ofs[i]->streams[j];
            const InputStream *ist = ost->ist;
            // A stream that passes through a filter graph is not a direct link, and one without an
            // input stream has no source to name.
            if (!ist || ost->output_filter || ost->simple_filtergraph)
                continue;
            const char *type = tq_get_media_type_string(ost->type);
            // An encoder moves both ends of the link inward. A copy from input 0, stream 1 to
            // output 0, stream 0 joins "r_in_0_1" to "r_out__0_0"; a transcode joins the decoder
            // "in_0_1" to the encoder "out__0_0".
            const bool encoded = ost->enc != nullptr;
            graph_print_section(gpc, SECTION_ID_STREAMLINK, "", type);
            graph_print_str(gpc, "dest_stream_id", stream_id(encoded ? "out__" : "r_out__", ofs[i]->index, ost->index));
            graph_print_str(gpc, "source_stream_id",
                            stream_id(encoded ? "in_" : "r_in_", ist->file->index, ist->index));
            graph_print_str(gpc, "operation", encoded ? "Transcode" : "Stream Copy");
            graph_print_str(gpc, "media_type", type, gpc->opt_flags);
            graph_print_end(gpc);
        }
    }
    graph_print_end(gpc);
}

// ---- writing ----

static int write_to_file(const char *path, const char *text, size_t size)
{
    if (!strcmp(path, "-")) {
        fwrite(text, 1, size, stdout);
        // If errno is 0 after a failed flush, EIO stands in, so that the failure is not returned
        // as 0, which means success.
        return fflush(stdout) == 0 ? 0 : TQERROR(errno ? errno : EIO);
    }
    TQIOContext *io = nullptr;
    int ret = tqio_open(&io, path, TQIO_FLAG_WRITE);
    if (ret < 0) {
        tq_log(nullptr, LOG_LEVEL_ERROR, "Failed to open graph output file, \"%s\": %s\n", path, err_text(ret).buf);
        return ret;
    }
    tqio_write(io, (const uint8_t *)text, (int)size);
    // Data may stay buffered until the close, so its result is the one returned.
    if ((ret = tqio_closep(&io)) < 0)
        tq_log(nullptr, LOG_LEVEL_ERROR, "Error closing graph output file, loss of information possible: %s\n",
               err_text(ret).buf);
    return ret;
}

// Each output step runs only while ret holds no error, so a failure to write the file also holds
// back the log copy. The releases at the end run whatever the result.
int graph_print_all(FilterGraph **fgs, int nb_fgs, InputFile **ifs, int nb_ifs, OutputFile **ofs, int nb_ofs)
{
    TQBPrint target;
    GraphPrintContext *gpc = nullptr;
    int ret = graph_print_context_init(&gpc, &target);
    if (ret >= 0) {
        tqtext_begin_section(gpc->tctx, nullptr, SECTION_ID_ROOT);
        print_graphs(gpc, &target, fgs, nb_fgs, ofs, nb_ofs);
        print_inputs(gpc, ifs, nb_ifs);
        print_decoders(gpc, ifs, nb_ifs);
        print_encoders(gpc, ofs, nb_ofs);
        print_outputs(gpc, ofs, nb_ofs);
        print_stream_links(gpc, ofs, nb_ofs);
        graph_print_end(gpc);
        // The context is closed before target is read, so that whatever the writer adds on closing
        // is part of the document.
        ret = graph_print_context_free(&gpc);
    }
    // Appending does not report a lack of memory, it only cuts the text short, so it has to be
    // checked here. A cut document is neither written nor logged.
    if (ret >= 0 && !tq_bprint_is_complete(&target))
        ret = TQERROR(ENOMEM);
    if (ret >= 0 && runtime_settings.print_graphs_file)
        ret = write_to_file(runtime_settings.print_graphs_file, target.str, target.len);
    if (ret >= 0 && runtime_settings.print_graphs)
        tq_log(nullptr, LOG_LEVEL_INFO, "%s    %c", target.str, '\n');
    tq_bprint_finalize(&target, nullptr);
    resource_manager_release();
    return ret;
}
