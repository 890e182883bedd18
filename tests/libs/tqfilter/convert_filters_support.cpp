/*
 * Builds small graphs around a filter description and gives tests byte-level access to the
 * pictures that go through them. A ChainGraph is used in a fixed order: set its option strings,
 * call build(), push frames, call close_all(), then drain the sink. run_one() wraps that whole
 * path for a single video frame. The pixel helpers locate components through the format
 * descriptor, so the same test code can serve planar and packed layouts.
 */
#include "convert_filters_support.h"

#include <cstring>

#include "../../../libs/tqfilter/src/convert_filters.h"
#include "tqutil/mem.h"
#include "tqutil/opt.h"
#include "tqutil/pixdesc.h"

void register_convert_filters()
{
    static const TQFilter *const kinds[] = {&tq_vf_scale, &tq_af_aresample, &tq_vf_crop, &tq_vf_pad, &tq_vf_hflip,
                                            &tq_vf_vflip, &tq_vf_transpose, &tq_vf_rotate, &tq_vf_overlay,
                                            &tq_vf_xstack, &tq_vf_hstack, &tq_vf_vstack, &tq_vf_drawbox,
                                            &tq_vf_drawtext};
    // Every build() comes through here, so names already in the registry are skipped rather than
    // registered again.
    for (const TQFilter *k : kinds)
        if (!tqfilter_get_by_name(k->name))
            tqfilter_register(k);
}

// Returns the first negative code and skips the remaining steps; the destructor frees whatever was
// made by then. Call it once per object, since it overwrites g and appends to srcs.
int ChainGraph::build(const std::vector<std::string> &src_args, const char *desc, bool audio)
{
    register_convert_filters();
    g = tqfilter_graph_alloc();
    // The lists are named from the description's outside: the sources' open outputs feed it and
    // the sink's input ends it. tail points at the last next field, so entries are appended in
    // source order.
    TQFilterInOut *outputs = nullptr, **tail = &outputs;
    int ret = 0;
    if (!tqs_opts.empty())
        ret = tq_opt_set(g, "scale_tqs_opts", tqs_opts.c_str(), 0);
    if (ret >= 0 && !threads.empty())
        ret = tq_opt_set(g, "threads", threads.c_str(), 0);
    if (ret >= 0 && !tqr_opts.empty())
        ret = tq_opt_set(g, "aresample_tqr_opts", tqr_opts.c_str(), 0);
    for (size_t i = 0; i < src_args.size() && ret >= 0; i++) {
        TQFilterContext *src = nullptr;
        std::string name = "in" + std::to_string(i);
        ret = tqfilter_graph_create_filter(&src, tqfilter_get_by_name(audio ? "abuffer" : "buffer"), name.c_str(),
                                           src_args[i].c_str(), nullptr, g);
        if (ret < 0)
            break;
        srcs.push_back(src);
        *tail = tqfilter_inout_alloc();
        (*tail)->name = tq_strdup(name.c_str());
        (*tail)->filter_ctx = src;
        tail = &(*tail)->next;
    }
    if (ret >= 0)
        ret = tqfilter_graph_create_filter(&sink, tqfilter_get_by_name(audio ? "abuffersink" : "buffersink"), "out",
                                           nullptr, nullptr, g);
    TQFilterInOut *inputs = nullptr;
    if (ret >= 0) {
        inputs = tqfilter_inout_alloc();
        inputs->name = tq_strdup("out");
        inputs->filter_ctx = sink;
        ret = tqfilter_graph_parse_ptr(g, desc, &inputs, &outputs, nullptr);
    }
    // Both lists are released on success and on failure alike; the filter contexts they point to
    // belong to the graph.
    tqfilter_inout_free(&inputs);
    tqfilter_inout_free(&outputs);
    if (ret >= 0)
        ret = tqfilter_graph_config(g, nullptr);
    return ret;
}

int ChainGraph::push(int i, const TQFrame *f)
{
    // KEEP_REF leaves the frame's contents with the caller, which is what makes the const_cast
    // acceptable.
    return tq_buffersrc_add_frame_flags(srcs[i], const_cast<TQFrame *>(f), TQ_BUFFERSRC_FLAG_KEEP_REF);
}

// Ends each source at the same pts, counted in that source's own time base, and stops at the first
// failure.
int ChainGraph::close_all(int64_t pts)
{
    for (TQFilterContext *s : srcs) {
        int ret = tq_buffersrc_close(s, pts, 0);
        if (ret < 0)
            return ret;
    }
    return 0;
}

ChainGraph::~ChainGraph() { tqfilter_graph_free(&g); }

TQFrame *alloc_video(int fmt, int w, int h, int64_t pts)
{
    TQFrame *f = tq_frame_alloc();
    f->format = fmt;
    f->width = w;
    f->height = h;
    f->pts = pts;
    if (tq_frame_get_buffer(f, 0) < 0) {
        tq_frame_free(&f);
        return nullptr;
    }
    // Clears whole buffers, row padding included, so no byte depends on what the allocator
    // returned.
    for (int p = 0; p < 4; p++)
        if (f->buf[p])
            memset(f->buf[p]->data, 0, f->buf[p]->size);
    return f;
}

// No chroma shift is applied, so x and y count the component's own samples. With step 3 and offset
// 1, x = 2 lands on byte 7 of the row.
static uint8_t *addr(const TQFrame *f, int c, int x, int y)
{
    const TQComponentDescriptor &cd = tq_pix_fmt_desc_get(f->format)->comp[c];
    return f->data[cd.plane] + (ptrdiff_t)y * f->linesize[cd.plane] + cd.offset + (ptrdiff_t)x * cd.step;
}

int pix(const TQFrame *f, int c, int x, int y)
{
    const TQPixFmtDescriptor *d = tq_pix_fmt_desc_get(f->format);
    const uint8_t *a = addr(f, c, x, y);
    // Deeper components are two bytes, low byte first: 0x34, 0x12 reads as 0x1234. set_pix()
    // writes the same order.
    return d->comp[c].depth > 8 ? (a[0] | a[1] << 8) : a[0];
}

void set_pix(TQFrame *f, int c, int x, int y, int v)
{
    const TQPixFmtDescriptor *d = tq_pix_fmt_desc_get(f->format);
    uint8_t *a = addr(f, c, x, y);
    a[0] = (uint8_t)v;
    if (d->comp[c].depth > 8)
        a[1] = (uint8_t)(v >> 8);
}

// Values are distinct while w is at most 10 and the largest stays within 255. The + 1 keeps pixel
// (0, 0) apart from zeroed memory.
TQFrame *numbered_gray(int w, int h, int64_t pts)
{
    TQFrame *f = alloc_video(TQ_PIX_FMT_GRAY8, w, h, pts);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            set_pix(f, 0, x, y, 10 * y + x + 1);
    return f;
}

TQFrame *run_one(const TQFrame *in, const char *desc)
{
    ChainGraph g;
    std::string args = "video_size=" + std::to_string(in->width) + "x" + std::to_string(in->height) +
                       ":pix_fmt=" + tq_get_pix_fmt_name(in->format) + ":time_base=1/25:pixel_aspect=1/1";
    std::string d = std::string("[in0]") + desc + "[out]";
    if (g.build({args}, d.c_str()) < 0 || g.push(0, in) < 0 || g.close_all(in->pts + 1) < 0)
        return nullptr;
    Delivered out;
    drain_sink(g.sink, &out, true);
    // Zero or several outputs count as failure; out frees them on return.
    if (out.frames.size() != 1)
        return nullptr;
    TQFrame *f = out.frames[0];
    // Ownership passes to the caller: emptying the vector keeps the destructor of out from freeing
    // f.
    out.frames.clear();
    return f;
}
