// "showinfo": one log line per frame with its timing, geometry and checksums.
#include <cinttypes>
#include <cstdio>

#include "internal.h"
#include "tqutil/hash.h"
#include "tqutil/imgutils.h"
#include "tqutil/media_names.h"
#include "tqutil/pixdesc.h"

static uint32_t plane_checksum(const TQFrame *f, int plane, int bytes, int lines)
{
    uint32_t sum = 1;
    for (int y = 0; y < lines; y++)
        sum = tq_adler32_update(sum, f->data[plane] + (ptrdiff_t)y * f->linesize[plane], (size_t)bytes);
    return sum;
}

static int showinfo_filter_frame(TQFilterLink *inlink, TQFrame *frame)
{
    TQFilterContext *ctx = inlink->dst;
    const TQPixFmtDescriptor *desc = tq_pix_fmt_desc_get(frame->format);
    char sums[128] = "";
    uint32_t total = 1;
    int len = 0;
    if (desc && !(desc->flags & TQ_PIX_FMT_FLAG_HWACCEL)) {
        int nb_planes = tq_pix_fmt_count_planes(frame->format);
        int linesizes[4] = {0, 0, 0, 0};
        tq_image_fill_linesizes(linesizes, frame->format, frame->width);
        for (int p = 0; p < nb_planes && p < 4; p++) {
            int h = p == 1 || p == 2 ? -((-frame->height) >> desc->log2_chroma_h) : frame->height;
            int bytes = linesizes[p];
            if (bytes <= 0 || !frame->data[p])
                continue;
            uint32_t c = plane_checksum(frame, p, bytes, h);
            for (int y = 0; y < h; y++)
                total = tq_adler32_update(total, frame->data[p] + (ptrdiff_t)y * frame->linesize[p], (size_t)bytes);
            len += snprintf(sums + len, sizeof(sums) - len, "%s%08" PRIX32, p ? " " : "", c);
        }
    }
    double t = frame->pts == NO_TIMESTAMP ? 0 : frame->pts * tq_q2d(inlink->time_base);
    char pts_text[32];
    if (frame->pts == NO_TIMESTAMP)
        snprintf(pts_text, sizeof(pts_text), "NOPTS");
    else
        snprintf(pts_text, sizeof(pts_text), "%" PRId64, frame->pts);
    tq_log(ctx, LOG_LEVEL_INFO,
           "n:%4" PRId64 " pts:%7s pts_time:%-7g duration:%7" PRId64 " fmt:%s sar:%d/%d s:%dx%d i:%c iskey:%d "
           "type:%c checksum:%08" PRIX32 " plane_checksum:[%s]\n",
           inlink->frame_count_in - 1, pts_text, t, frame->duration, desc ? desc->name : "?",
           frame->sample_aspect_ratio.num, frame->sample_aspect_ratio.den, frame->width, frame->height,
           !(frame->flags & TQ_FRAME_FLAG_INTERLACED) ? 'P' : (frame->flags & TQ_FRAME_FLAG_TOP_FIELD_FIRST) ? 'T' : 'B',
           (frame->flags & TQ_FRAME_FLAG_KEY) ? 1 : 0, tq_get_picture_type_char(frame->pict_type), total, sums);
    return tqfi_filter_frame(ctx->outputs[0], frame);
}

static const TQFilterPad showinfo_inputs[] = {{"default", TQMEDIA_TYPE_VIDEO, showinfo_filter_frame, nullptr,
                                               nullptr}};
static const TQFilterPad showinfo_outputs[] = {{"default", TQMEDIA_TYPE_VIDEO, nullptr, nullptr, nullptr}};

const TQFilter tq_vf_showinfo = {
    "showinfo", "Show textual information for each video frame.", showinfo_inputs, showinfo_outputs, 1, 1, nullptr,
    TQFILTER_FLAG_METADATA_ONLY, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};
