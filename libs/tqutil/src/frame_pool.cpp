// Picture buffers recycled for the last geometry asked for: one buffer holds every plane,
// each plane starting aligned, so that a picture whose lines need no padding lies in it
// exactly as a packed image would (a raw encoder can then send it without copying).
#include "tqutil/frame_pool.h"

#include <mutex>
#include <new>

#include "frame_internal.h"
#include "tqutil/buffer.h"
#include "tqutil/error.h"
#include "tqutil/samplefmt.h"

struct TQFramePool {
    // Decoders may ask for pictures from their own worker threads.
    std::mutex lock;
    int format = -1, width = 0, height = 0;
    int linesize[4] = {};
    size_t offset[4] = {};
    bool has_plane[4] = {};
    int channels = 0, capacity = 0;  // audio: the samples per channel a buffer holds
    TQBufferPool *buffers = nullptr;
};

namespace {

TQBufferRef *alloc_block(size_t size) { return frame_alloc_aligned(size, FRAME_DEFAULT_ALIGN); }

void drop_buffers(TQFramePool *p)
{
    tq_buffer_pool_uninit(&p->buffers);
    p->format = -1;
}

int set_geometry(TQFramePool *p, const TQFrame *f)
{
    drop_buffers(p);
    size_t sizes[4];
    int ret = frame_video_layout(f, FRAME_DEFAULT_ALIGN, p->linesize, sizes);
    if (ret < 0)
        return ret;
    size_t total = 0;
    for (int i = 0; i < 4; i++) {
        p->has_plane[i] = sizes[i] != 0 && (i == 0 || p->has_plane[i - 1]);
        if (!p->has_plane[i])
            continue;
        p->offset[i] = (total + FRAME_DEFAULT_ALIGN - 1) / FRAME_DEFAULT_ALIGN * FRAME_DEFAULT_ALIGN;
        total = p->offset[i] + sizes[i];
    }
    // The zeroed padding counts in the buffer's size, so that a packed picture in it can
    // leave as a packet, which must have such padding.
    if (!(p->buffers = tq_buffer_pool_init(total + FRAME_PADDING, alloc_block)))
        return TQERROR(ENOMEM);
    p->format = f->format;
    p->width = f->width;
    p->height = f->height;
    p->channels = p->capacity = 0;
    return 0;
}

// Buffers for audio frames of up to `capacity` samples: a frame of fewer samples uses a
// larger buffer rather than starting the pool afresh, as frames of some decoders vary in
// length from one to the next.
int set_audio_geometry(TQFramePool *p, const TQFrame *f, int capacity)
{
    drop_buffers(p);
    int linesize = 0;
    const int size = tq_samples_get_buffer_size(&linesize, f->ch_layout.nb_channels, capacity, f->format,
                                                FRAME_DEFAULT_ALIGN);
    if (size < 0)
        return size;
    if (!(p->buffers = tq_buffer_pool_init((size_t)size, alloc_block)))
        return TQERROR(ENOMEM);
    p->format = f->format;
    p->width = p->height = 0;
    p->channels = f->ch_layout.nb_channels;
    p->capacity = capacity;
    return 0;
}

}  // namespace

TQFramePool *tq_frame_pool_alloc(void) { return new (std::nothrow) TQFramePool; }

void tq_frame_pool_free(TQFramePool **pp)
{
    if (!pp || !*pp)
        return;
    drop_buffers(*pp);
    delete *pp;
    *pp = nullptr;
}

int tq_frame_pool_get_video(TQFramePool *p, TQFrame *f)
{
    if (!p || !f || f->buf[0] || f->data[0])
        return TQERROR(EINVAL);
    std::lock_guard<std::mutex> guard(p->lock);
    if (f->format != p->format || f->width != p->width || f->height != p->height || p->capacity) {
        int ret = set_geometry(p, f);
        if (ret < 0)
            return ret;
    }
    if (!(f->buf[0] = tq_buffer_pool_get(p->buffers)))
        return TQERROR(ENOMEM);
    for (int i = 0; i < 4; i++) {
        f->linesize[i] = p->linesize[i];
        f->data[i] = p->has_plane[i] ? f->buf[0]->data + p->offset[i] : nullptr;
    }
    f->extended_data = f->data;
    return 0;
}

int tq_frame_pool_get_audio(TQFramePool *p, TQFrame *f)
{
    if (!p || !f || f->buf[0] || f->data[0] || f->nb_samples <= 0 || tq_get_bytes_per_sample(f->format) <= 0)
        return TQERROR(EINVAL);
    const int channels = f->ch_layout.nb_channels;
    const int planes = tq_sample_fmt_is_planar(f->format) ? channels : 1;
    if (channels <= 0 || planes > TQ_NUM_DATA_POINTERS)
        return TQERROR(EINVAL);
    int linesize = 0;
    int ret = tq_samples_get_buffer_size(&linesize, channels, f->nb_samples, f->format, FRAME_DEFAULT_ALIGN);
    if (ret < 0)
        return ret;
    std::lock_guard<std::mutex> guard(p->lock);
    if (f->format != p->format || channels != p->channels || !p->capacity || f->nb_samples > p->capacity) {
        if ((ret = set_audio_geometry(p, f, f->nb_samples)) < 0)
            return ret;
    }
    if (!(f->buf[0] = tq_buffer_pool_get(p->buffers)))
        return TQERROR(ENOMEM);
    for (int i = 0; i < planes; i++)
        f->data[i] = f->buf[0]->data + (size_t)i * linesize;
    f->linesize[0] = linesize;
    f->extended_data = f->data;
    return 0;
}
