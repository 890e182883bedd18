// Subtitle records and the subtitle decode/encode calls.
#include <cstring>

#include "codec_internal.h"
#include "tqutil/error.h"
#include "tqutil/mathematics.h"
#include "tqutil/mem.h"

// Manages the memory of subtitle rectangles and wraps a codec's subtitle callbacks with argument
// checks and timing. Rectangles are appended one at a time, so a half-built subtitle can be handed
// to the freeing code at any moment, and both the copy and the decode call depend on that when
// they fail. A decoded subtitle belongs to the caller, who releases it with tq_subtitle_free.
static void rect_free(TQSubtitleRect **rect)
{
    if (!*rect)
        return;
    for (int i = 0; i < 4; i++)
        tq_freep(&(*rect)->data[i]);
    tq_freep(&(*rect)->text);
    tq_freep(&(*rect)->ass);
    tq_freep(rect);
}

void tq_subtitle_free(TQSubtitle *sub)
{
    if (!sub)
        return;
    for (unsigned i = 0; i < sub->num_rects; i++)
        rect_free(&sub->rects[i]);
    tq_freep(&sub->rects);
    // Zeroing leaves no rectangles and a null array, so a second call finds nothing to release.
    memset(sub, 0, sizeof(*sub));
    sub->pts = NO_TIMESTAMP;
}

TQSubtitleRect *tq_subtitle_add_rect(TQSubtitle *sub)
{
    if (!sub || sub->num_rects >= INT32_MAX / sizeof(TQSubtitleRect *) - 1)
        return nullptr;
    // num_rects grows only after both allocations succeed, so a failure leaves the list of
    // rectangles as it was.
    if (tq_realloc_array(&sub->rects, sub->num_rects + 1, sizeof(*sub->rects)) < 0)
        return nullptr;
    TQSubtitleRect *r = (TQSubtitleRect *)tq_mallocz(sizeof(TQSubtitleRect));
    if (!r)
        return nullptr;
    sub->rects[sub->num_rects++] = r;
    return r;
}

// Sizes of the planes of a bitmap rectangle: the index plane and the palette.
static size_t plane_size(const TQSubtitleRect *r, int i)
{
    if (i == 0)
        return (size_t)r->linesize[0] * (size_t)r->h;
    return i == 1 ? 1024 : 0;
}

static int rect_copy(TQSubtitleRect *dst, const TQSubtitleRect *src)
{
    *dst = *src;
    // The struct copy also took the source's pointers. They are cleared before the first
    // allocation, because a failure part way leaves dst to be freed, which would otherwise release
    // the source's buffers.
    memset(dst->data, 0, sizeof(dst->data));
    dst->text = dst->ass = nullptr;
    if (src->text && !(dst->text = tq_strdup(src->text)))
        return TQERROR(ENOMEM);
    if (src->ass && !(dst->ass = tq_strdup(src->ass)))
        return TQERROR(ENOMEM);
    for (int i = 0; i < 2; i++) {
        size_t n = plane_size(src, i);
        if (!src->data[i] || !n)
            continue;
        if (!(dst->data[i] = (uint8_t *)tq_memdup(src->data[i], n)))
            return TQERROR(ENOMEM);
    }
    return 0;
}

int tq_subtitle_copy(TQSubtitle *dst, const TQSubtitle *src)
{
    if (!dst || !src)
        return TQERROR(EINVAL);
    // Built in a local so that dst stays untouched on failure. On success dst is overwritten
    // without being freed, so the caller must already have released any rectangles it owned.
    TQSubtitle tmp = *src;
    tmp.num_rects = 0;
    tmp.rects = nullptr;
    for (unsigned i = 0; i < src->num_rects; i++) {
        TQSubtitleRect *r = tq_subtitle_add_rect(&tmp);
        if (!r || rect_copy(r, src->rects[i]) < 0) {
            tq_subtitle_free(&tmp);
            return TQERROR(ENOMEM);
        }
    }
    *dst = tmp;
    return 0;
}

static bool is_subtitle_codec(const TQCodecContext *s, bool encoder)
{
    return s && s->internal && s->internal->is_open && s->codec && !!s->codec->is_encoder == encoder &&
           s->codec_type == TQMEDIA_TYPE_SUBTITLE;
}

int tqcodec_decode_subtitle2(TQCodecContext *s, TQSubtitle *sub, int *got_sub, const TQPacket *pkt)
{
    if (!is_subtitle_codec(s, false) || !s->codec->decode_sub || !sub || !got_sub || !pkt)
        return TQERROR(EINVAL);
    *got_sub = 0;
    memset(sub, 0, sizeof(*sub));
    sub->pts = NO_TIMESTAMP;
    if (pkt->size <= 0 && !(s->codec->capabilities & TQ_CODEC_CAP_DELAY))
        return 0;
    tq_packet_unref(s->internal->last_pkt_props);
    int ret = tq_packet_copy_props(s->internal->last_pkt_props, pkt);
    if (ret < 0)
        return ret;
    ret = s->codec->decode_sub(s, sub, got_sub, pkt);
    // Rectangles added before an error, or without *got_sub being set, are released here, so a
    // decoder may return early without undoing its own.
    if (ret < 0 || !*got_sub) {
        tq_subtitle_free(sub);
        *got_sub = 0;
        return ret;
    }
    bool tb_valid = s->pkt_timebase.num > 0 && s->pkt_timebase.den > 0;
    if (sub->pts == NO_TIMESTAMP && pkt->pts != NO_TIMESTAMP && tb_valid)
        sub->pts = tq_rescale_q(pkt->pts, s->pkt_timebase, TQ_TIME_BASE_Q);
    // An end time set by the decoder wins. Otherwise the packet duration becomes milliseconds:
    // 180000 in a 1/90000 time base gives 2000.
    if (!sub->end_display_time && pkt->duration > 0 && tb_valid)
        sub->end_display_time = (uint32_t)tq_rescale_q(pkt->duration, s->pkt_timebase, TQRational{1, 1000});
    s->frame_num++;
    return ret;
}

int tqcodec_encode_subtitle(TQCodecContext *s, uint8_t *buf, int buf_size, const TQSubtitle *sub)
{
    if (!is_subtitle_codec(s, true) || !s->codec->encode_sub || !buf || buf_size < 0 || !sub)
        return TQERROR(EINVAL);
    if (sub->start_display_time) {
        tq_log(s, LOG_LEVEL_ERROR, "Subtitles must start at display time 0 to be encoded\n");
        return TQERROR(EINVAL);
    }
    int ret = s->codec->encode_sub(s, buf, buf_size, sub);
    if (ret >= 0)
        s->frame_num++;
    return ret;
}
