// "ltqfi": a filter graph as an input. Every unlabelled or "outN" output of the graph is a
// stream; frames leave it as raw video or PCM packets, in timestamp order across streams.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "devices.h"
#include "tqcodec/codec_id.h"
#include "tqcodec/packet.h"
#include "tqfilter/buffersink.h"
#include "tqfilter/tqfilter.h"
#include "tqutil/error.h"
#include "tqutil/imgutils.h"
#include "tqutil/mathematics.h"
#include "tqutil/mem.h"
#include "tqutil/opt.h"
#include "tqutil/pixdesc.h"
#include "tqutil/samplefmt.h"

// Runs a filter graph and hands its output frames out as packets. Opening takes the description
// from an option, a file or the url, parses it, numbers the open outputs, attaches a sink to each
// and configures the graph; streams come last because sink properties are valid only then. Reading
// keeps one frame per running stream in pending and sends the earliest, which keeps the streams
// interleaved by time. Stream number i indexes sinks, pending, ended and the container's streams
// alike. Closing releases the frames and arrays and then the graph, and also serves as the cleanup
// when building fails.
struct LtqfiContext {
    const TQClass *cls;
    char *graph_str;
    char *graph_file;
    // Owns the filters, the sinks included, so the sinks array is freed without touching its
    // elements.
    TQFilterGraph *graph;
    TQFilterContext **sinks;  // one per stream
    TQFrame **pending;        // the next frame of each stream, or null
    // Set to 1 when a stream's sink reports its end; that sink is not asked again.
    int *ended;
    // Stays 0 until the arrays exist and the stream numbers are assigned, so cleanup never walks a
    // missing array.
    int nb_streams;
};

#define OFFSET(x) offsetof(LtqfiContext, x)
#define DEC TQ_OPT_FLAG_DECODING_PARAM
static const TQOption ltqfi_options[] = {
    {"graph", "set libtqfilter graph", OFFSET(graph_str), TQ_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, DEC, nullptr},
    {"graph_file", "set libtqfilter graph filename", OFFSET(graph_file), TQ_OPT_TYPE_STRING, {.str = nullptr}, 0, 0,
     DEC, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};

// The general input category, rather than an audio or video one, is what puts this device in both
// input listings.
static const TQClass ltqfi_class = {"ltqfi indev", nullptr, ltqfi_options, 0, 0, 0, TQ_CLASS_CATEGORY_DEVICE_INPUT,
                                    nullptr, nullptr, nullptr};

static int read_text_file(TQFormatContext *s, const char *path, std::string *out)
{
    FILE *f = fopen(path, "rb");
    if (!f) {
        // Saved before logging, since the log call may change errno.
        int err = TQERROR(errno);
        tq_log(s, LOG_LEVEL_ERROR, "Cannot open graph file '%s'\n", path);
        return err;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out->append(buf, n);
    // fread returns 0 both at the end and on a read error; only ferror tells them apart, and it
    // must be asked before fclose.
    int failed = ferror(f);
    fclose(f);
    return failed ? TQERROR(EIO) : 0;
}

// The stream index an open output names: "outN" gives N, no label gives -1.
static int output_index(TQFormatContext *s, const TQFilterInOut *o)
{
    if (!o->name)
        return -1;
    const char *p = o->name;
    char *end = nullptr;
    // A digit must follow "out" directly because strtol would also accept spaces or a sign, as in
    // "out-1". Every other label gives -1 here and is rejected below.
    long n = !strncmp(p, "out", 3) && p[3] >= '0' && p[3] <= '9' ? strtol(p + 3, &end, 10) : -1;
    // The order matters: end is still null when strtol was not called, and n < 0 stops the test
    // before it is read. "out1x" fails on the leftover x, and "out2000" on the upper limit.
    if (n < 0 || *end || n > 1024) {
        tq_log(s, LOG_LEVEL_ERROR, "Invalid outpad name '%s'\n", o->name);
        return TQERROR(EINVAL);
    }
    return (int)n;
}

// Maps every open output to a stream number: labelled ones keep theirs, unlabelled ones
// take the free numbers in order. Numbers must be unique and leave no gap.
static int assign_streams(TQFormatContext *s, TQFilterInOut *outputs, int *index, int n)
{
    std::string used(n, 0);
    int i = 0;
    for (TQFilterInOut *o = outputs; o; o = o->next, i++) {
        int ret = output_index(s, o);
        // -1 means "no label" and is not an error; real errors lie below it.
        if (ret < -1)
            return ret;
        // With n outputs, distinct numbers below n leave exactly enough free ones for the
        // unlabelled outputs, so no gap can remain. Two outputs labelled out0 and out2 fail, since
        // 2 is not below 2.
        if (ret >= n || (ret >= 0 && used[ret])) {
            tq_log(s, LOG_LEVEL_ERROR, "Output '%s' is out of order or appears more than once\n", o->name);
            return TQERROR(EINVAL);
        }
        index[i] = ret;
        if (ret >= 0)
            used[ret] = 1;
    }
    // For outputs "out1", unlabelled, unlabelled, the first pass gives 1, -1, -1, and this one
    // fills in 1, 0, 2. The search ends within used because each unlabelled output still has a
    // free number.
    int next = 0;
    for (i = 0; i < n; i++) {
        if (index[i] >= 0)
            continue;
        while (used[next])
            next++;
        index[i] = next;
        used[next] = 1;
    }
    return 0;
}

// Needs a configured graph, since every property is read from the sink. Call it in sink order, so
// that the new stream's index equals the sink's.
static int make_stream(TQFormatContext *s, TQFilterContext *sink)
{
    TQStream *st = tqformat_new_stream(s, nullptr);
    if (!st)
        return TQERROR(ENOMEM);
    TQCodecParameters *par = st->codecpar;
    st->time_base = tq_buffersink_get_time_base(sink);
    par->format = tq_buffersink_get_format(sink);
    if (tq_buffersink_get_type(sink) == TQMEDIA_TYPE_VIDEO) {
        TQRational fr = tq_buffersink_get_frame_rate(sink);
        par->codec_type = TQMEDIA_TYPE_VIDEO;
        par->codec_id = TQ_CODEC_ID_RAWVIDEO;
        par->width = tq_buffersink_get_w(sink);
        par->height = tq_buffersink_get_h(sink);
        par->sample_aspect_ratio = st->sample_aspect_ratio = tq_buffersink_get_sample_aspect_ratio(sink);
        par->framerate = st->avg_frame_rate = st->r_frame_rate = fr;
        par->color_space = tq_buffersink_get_colorspace(sink);
        par->color_range = tq_buffersink_get_color_range(sink);
        par->alpha_mode = tq_buffersink_get_alpha_mode(sink);
        // A variable or unknown frame rate is 0/1, and the bit rate is then left unset. A 1280x720
        // picture of 1382400 bytes at 25 frames per second gives 276480000 bits per second.
        if (fr.num > 0)
            par->bit_rate = (int64_t)(tq_image_get_buffer_size(par->format, par->width, par->height, 1) * 8.0 *
                                      tq_q2d(fr));
    } else {
        par->codec_type = TQMEDIA_TYPE_AUDIO;
        par->codec_id = tq_get_pcm_codec(par->format, 0);
        par->sample_rate = tq_buffersink_get_sample_rate(sink);
        int ret = tq_buffersink_get_ch_layout(sink, &par->ch_layout);
        if (ret < 0)
            return ret;
        // Bytes of one sample across all channels: 16-bit stereo gives 4, and at 48000 Hz a bit
        // rate of 4 * 8 * 48000 = 1536000. The cast below widens before multiplying, so high rates
        // do not overflow int.
        par->block_align = tq_get_bytes_per_sample(par->format) * par->ch_layout.nb_channels;
        par->bits_per_coded_sample = tq_get_bytes_per_sample(par->format) * 8;
        par->bit_rate = (int64_t)par->block_align * 8 * par->sample_rate;
    }
    return 0;
}

// Raw packets need packed samples and software pictures.
static int create_sink(LtqfiContext *c, const TQFilterInOut *o, int idx)
{
    TQMediaType type = tqfilter_pad_get_type(o->filter_ctx->output_pads, o->pad_idx);
    if (type != TQMEDIA_TYPE_VIDEO && type != TQMEDIA_TYPE_AUDIO)
        return TQERROR(EINVAL);
    std::string name = "ltqfi_sink_" + std::to_string(idx);
    TQFilterContext *sink =
        tqfilter_graph_alloc_filter(c->graph, tqfilter_get_by_name(type == TQMEDIA_TYPE_VIDEO ? "buffersink"
                                                                                               : "abuffersink"),
                                    name.c_str());
    if (!sink)
        return TQERROR(ENOMEM);
    // Only packed formats are allowed, because frame_to_packet copies plane 0 alone. The option
    // has to be set before the sink is initialised.
    int ret = type == TQMEDIA_TYPE_AUDIO
                  ? tq_opt_set(sink, "sample_formats", "u8|s16|s32|flt|dbl|s64", TQ_OPT_SEARCH_CHILDREN)
                  : 0;
    if (ret >= 0)
        ret = tqfilter_init_str(sink, nullptr);
    if (ret >= 0)
        ret = tqfilter_link(o->filter_ctx, o->pad_idx, sink, 0);
    // Stored even after a failure; the graph owns the sink and frees it with the rest.
    c->sinks[idx] = sink;
    return ret;
}

// Steps run only while ret is not negative, so every path reaches the frees at the end. On failure
// the graph and arrays stay in the context for ltqfi_read_close.
static int ltqfi_build(TQFormatContext *s, LtqfiContext *c, const char *desc)
{
    TQFilterInOut *inputs = nullptr, *outputs = nullptr;
    int ret = tqfilter_graph_parse2(c->graph, desc, &inputs, &outputs);
    if (ret >= 0 && inputs) {
        tq_log(s, LOG_LEVEL_ERROR, "Open inputs in the filtergraph are not acceptable\n");
        ret = TQERROR(EINVAL);
    }
    int n = 0;
    for (TQFilterInOut *o = outputs; o; o = o->next)
        n++;
    if (ret >= 0 && !n) {
        tq_log(s, LOG_LEVEL_ERROR, "The filtergraph has no output\n");
        ret = TQERROR(EINVAL);
    }
    int *index = nullptr;
    if (ret >= 0) {
        index = static_cast<int *>(tq_calloc(n, sizeof(int)));
        c->sinks = static_cast<TQFilterContext **>(tq_calloc(n, sizeof(*c->sinks)));
        c->pending = static_cast<TQFrame **>(tq_calloc(n, sizeof(*c->pending)));
        c->ended = static_cast<int *>(tq_calloc(n, sizeof(int)));
        ret = index && c->sinks && c->pending && c->ended ? assign_streams(s, outputs, index, n) : TQERROR(ENOMEM);
    }
    c->nb_streams = ret >= 0 ? n : 0;
    int i = 0;
    // The list is walked in the same order as in assign_streams, so index[i] belongs to the i-th
    // output.
    for (TQFilterInOut *o = outputs; o && ret >= 0; o = o->next, i++)
        ret = create_sink(c, o, index[i]);
    // Configuration checks that every pad is linked, so all sinks must be attached first.
    if (ret >= 0)
        ret = tqfilter_graph_config(c->graph, s);
    for (i = 0; i < c->nb_streams && ret >= 0; i++)
        ret = make_stream(s, c->sinks[i]);
    tq_free(index);
    tqfilter_inout_free(&inputs);
    tqfilter_inout_free(&outputs);
    return ret;
}

// Works on a partly built context and can run twice: pointers are nulled, the count is reset, and
// a null graph is ignored.
static int ltqfi_read_close(TQFormatContext *s)
{
    auto *c = static_cast<LtqfiContext *>(s->priv_data);
    for (int i = 0; c->pending && i < c->nb_streams; i++)
        tq_frame_free(&c->pending[i]);
    tq_freep(&c->pending);
    tq_freep(&c->sinks);
    tq_freep(&c->ended);
    c->nb_streams = 0;
    tqfilter_graph_free(&c->graph);
    return 0;
}

static int ltqfi_read_header(TQFormatContext *s)
{
    auto *c = static_cast<LtqfiContext *>(s->priv_data);
    if (c->graph_str && c->graph_file) {
        tq_log(s, LOG_LEVEL_ERROR, "Only one of the graph or graph_file options must be specified\n");
        return TQERROR(EINVAL);
    }
    std::string desc;
    int ret = 0;
    // A graph file comes first, then the graph option, then the url, so the description can be
    // given as the input name itself.
    if (c->graph_file)
        ret = read_text_file(s, c->graph_file, &desc);
    else
        desc = c->graph_str ? c->graph_str : (s->url ? s->url : "");
    if (ret < 0)
        return ret;
    if (!(c->graph = tqfilter_graph_alloc()))
        return TQERROR(ENOMEM);
    ret = ltqfi_build(s, c, desc.c_str());
    if (ret < 0)
        ltqfi_read_close(s);
    return ret;
}

// A positive sample count marks audio; anything else is treated as a picture. Timestamps are
// copied unscaled, so tb must be the time base of the frame's sink.
static int frame_to_packet(const TQFrame *f, TQPacket *pkt, TQRational tb)
{
    int ret;
    if (f->nb_samples > 0) {
        int size = f->nb_samples * f->ch_layout.nb_channels * tq_get_bytes_per_sample(f->format);
        if ((ret = tq_new_packet(pkt, size)) < 0)
            return ret;
        memcpy(pkt->data, f->data[0], size);
        // Converts samples to stream time: 480 samples at 48000 Hz in a 1/1000 time base last 10.
        pkt->duration = tq_rescale_q(f->nb_samples, TQRational{1, f->sample_rate}, tb);
    } else {
        // Alignment 1 packs the rows without padding, whatever linesize the frame has; the copy
        // below must use the same value.
        int size = tq_image_get_buffer_size(f->format, f->width, f->height, 1);
        if (size < 0)
            return size;
        if ((ret = tq_new_packet(pkt, size)) < 0)
            return ret;
        ret = tq_image_copy_to_buffer(pkt->data, size, f->data, f->linesize, f->format, f->width, f->height, 1);
        if (ret < 0)
            return ret;
        pkt->duration = f->duration > 0 ? f->duration : 0;
    }
    pkt->pts = pkt->dts = f->pts;
    pkt->flags |= TQ_PKT_FLAG_KEY;
    pkt->time_base = tb;
    return 0;
}

// Makes sure every running stream has its next frame waiting. 0 or an error.
static int fill_pending(TQFormatContext *s, LtqfiContext *c)
{
    for (int i = 0; i < c->nb_streams; i++) {
        if (c->pending[i] || c->ended[i])
            continue;
        TQFrame *f = tq_frame_alloc();
        if (!f)
            return TQERROR(ENOMEM);
        // Without flags the sink may ask the graph for more input, so this call can run the
        // filters.
        int ret = tq_buffersink_get_frame_flags(c->sinks[i], f, 0);
        if (ret == ERRTAG_EOF) {
            c->ended[i] = 1;
            tq_frame_free(&f);
            continue;
        }
        // Other errors, EAGAIN included, go to the caller. Frames already pending for earlier
        // streams are kept, and the next call resumes with the missing ones.
        if (ret < 0) {
            tq_frame_free(&f);
            return ret;
        }
        c->pending[i] = f;
    }
    (void)s;
    return 0;
}

static int ltqfi_read_packet(TQFormatContext *s, TQPacket *pkt)
{
    auto *c = static_cast<LtqfiContext *>(s->priv_data);
    // All running streams need a frame before comparing, or one that arrives later could be
    // earlier than the packet just sent.
    int ret = fill_pending(s, c);
    if (ret < 0)
        return ret;
    int best = -1;
    for (int i = 0; i < c->nb_streams; i++) {
        if (!c->pending[i])
            continue;
        // Time bases may differ: 3 in 1/25 is 0.12 s and 4800 in 1/48000 is 0.1 s, so the second
        // goes first. On a tie the lower stream number wins.
        if (best < 0 || tq_compare_ts(c->pending[i]->pts, s->streams[i]->time_base, c->pending[best]->pts,
                                      s->streams[best]->time_base) < 0)
            best = i;
    }
    // Nothing is pending after a successful fill only when every stream has ended.
    if (best < 0)
        return ERRTAG_EOF;
    TQFrame *f = c->pending[best];
    // The slot is emptied before conversion, so the frame is freed once, below, and the next read
    // refills this stream.
    c->pending[best] = nullptr;
    ret = frame_to_packet(f, pkt, s->streams[best]->time_base);
    pkt->stream_index = best;
    tq_frame_free(&f);
    return ret;
}

const TQInputFormat tq_ltqfi_demuxer = {
    "ltqfi", "Libtqfilter virtual input device", TQFMT_NOFILE, nullptr, nullptr, &ltqfi_class, nullptr,
    TQ_CODEC_ID_NONE, sizeof(LtqfiContext), nullptr, ltqfi_read_header, ltqfi_read_packet, ltqfi_read_close,
    nullptr, nullptr, nullptr,
};
