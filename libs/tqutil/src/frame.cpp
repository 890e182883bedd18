// Frames: allocation, references, buffers, properties and cropping.
#include "tqutil/frame.h"

#include <cstring>

#include "frame_internal.h"
#include "tqutil/common.h"
#include "tqutil/dict.h"
#include "tqutil/imgutils.h"
#include "tqutil/mem.h"
#include "tqutil/pixdesc.h"
#include "tqutil/samplefmt.h"

namespace {

// Manages media frames whose sample memory is held by reference-counted buffers. A caller sets
// format and dimensions, tq_frame_get_buffer fills buf, data and linesize, and other frames then
// share that memory through tq_frame_ref or take it over through tq_frame_move_ref. Positive width
// and height select the video path; other frames are handled as audio. buf holds the references
// while data points into the memory, so cropping can shift data without touching ownership.
// extended_data is the frame's own data array unless the planes outnumber its slots, and copying
// or freeing a frame depends on that distinction.
constexpr int DEFAULT_ALIGN = FRAME_DEFAULT_ALIGN;
constexpr int PADDING = FRAME_PADDING;

// Releases nothing: whatever the frame owned must already be freed or handed over, or it is lost.
void reset_fields(TQFrame *f)
{
    std::memset(f, 0, sizeof(*f));
    f->pts = f->pkt_dts = f->best_effort_timestamp = NO_TIMESTAMP;
    f->time_base = TQRational{0, 1};
    f->sample_aspect_ratio = TQRational{0, 1};
    // A negative format marks the frame as not set up, and tq_frame_get_buffer refuses it.
    f->format = -1;
    f->color_primaries = TQCOL_PRI_UNSPECIFIED;
    f->color_trc = TQCOL_TRC_UNSPECIFIED;
    f->colorspace = TQCOL_SPC_UNSPECIFIED;
    // This pointer leads into the frame itself, so a plain struct copy would leave it aimed at the
    // source frame.
    f->extended_data = f->data;
}

bool is_video(const TQFrame *f) { return f->width > 0 && f->height > 0; }

// Planar audio has one plane per channel; interleaved audio puts all channels in a single plane.
int planar_channels(const TQFrame *f)
{
    return tq_sample_fmt_is_planar(f->format) ? f->ch_layout.nb_channels : 1;
}

}  // namespace

TQBufferRef *frame_alloc_aligned(size_t size, int align)
{
    TQBufferRef *buf = tq_buffer_alloc(size + align + PADDING);
    if (!buf)
        return nullptr;
    uintptr_t p = (uintptr_t)buf->data;
    // With align 64 and an address 16 bytes past a boundary, skip is 48; on a boundary the outer
    // modulo turns 64 into 0. As skip stays below align, the extra bytes requested always leave
    // the full padding after size.
    size_t skip = (align - p % align) % align;
    // Must come before size is narrowed, so that the padding is zeroed too.
    std::memset(buf->data, 0, buf->size);
    buf->data += skip;
    buf->size = size;
    return buf;
}

int frame_video_layout(const TQFrame *f, int align, int linesize[4], size_t sizes[4])
{
    const TQPixFmtDescriptor *d = tq_pix_fmt_desc_get(f->format);
    if (!d || (d->flags & TQ_PIX_FMT_FLAG_HWACCEL))
        return TQERROR(EINVAL);
    int ret = tq_image_check_size(f->width, f->height);
    if (ret < 0)
        return ret;
    int lines[4];
    if ((ret = tq_image_fill_linesizes(lines, f->format, f->width)) < 0)
        return ret;
    ptrdiff_t plines[4];
    for (int i = 0; i < 4; i++) {
        // Rounds up to a multiple of align: 1922 bytes with align 64 become 1984.
        linesize[i] = (lines[i] + align - 1) / align * align;
        plines[i] = linesize[i];
    }
    // Round the height up to the chroma subsampling so the last chroma line exists.
    int h = (f->height + (1 << d->log2_chroma_h) - 1) & ~((1 << d->log2_chroma_h) - 1);
    // With log2_chroma_h of 1, a height of 5 is sized as 6 lines, so the plane sizes can exceed
    // what the visible height alone needs.
    return tq_image_fill_plane_sizes(sizes, f->format, h, plines);
}

namespace {

// Gives each plane its own buffer. On failure the buffers already made stay in the frame, and
// tq_frame_get_buffer drops them.
int get_video_buffer(TQFrame *f, int align)
{
    size_t sizes[4];
    int ret = frame_video_layout(f, align, f->linesize, sizes);
    if (ret < 0)
        return ret;
    for (int i = 0; i < 4 && sizes[i]; i++) {
        f->buf[i] = frame_alloc_aligned(sizes[i], align);
        if (!f->buf[i])
            return TQERROR(ENOMEM);
        f->data[i] = f->buf[i]->data;
    }
    f->extended_data = f->data;
    return 0;
}

int get_audio_buffer(TQFrame *f, int align)
{
    int channels = f->ch_layout.nb_channels;
    if (channels <= 0 || f->nb_samples <= 0 || tq_get_bytes_per_sample(f->format) <= 0)
        return TQERROR(EINVAL);
    int linesize = 0;
    int ret = tq_samples_get_buffer_size(&linesize, channels, f->nb_samples, f->format, align);
    if (ret < 0)
        return ret;
    int planes = planar_channels(f);
    // More planes than data has slots need separate arrays. extended_data lists every plane, the
    // first ones included, while extended_buf holds only the buffers that do not fit in buf, hence
    // the index shift in the loop below.
    if (planes > TQ_NUM_DATA_POINTERS) {
        f->extended_data = (uint8_t **)tq_calloc(planes, sizeof(*f->extended_data));
        f->extended_buf = (TQBufferRef **)tq_calloc(planes - TQ_NUM_DATA_POINTERS, sizeof(*f->extended_buf));
        if (!f->extended_data || !f->extended_buf) {
            if (f->extended_data != f->data)
                tq_freep(&f->extended_data);
            tq_freep(&f->extended_buf);
            // Back to the built-in array, so the frame is not left with a null or freed pointer.
            f->extended_data = f->data;
            return TQERROR(ENOMEM);
        }
        // Set before the buffers exist, because the cleanup after a failed allocation walks this
        // count to find those already made.
        f->nb_extended_buf = planes - TQ_NUM_DATA_POINTERS;
    } else {
        f->extended_data = f->data;
    }
    for (int i = 0; i < planes; i++) {
        TQBufferRef *b = frame_alloc_aligned(linesize, align);
        if (!b)
            return TQERROR(ENOMEM);
        if (i < TQ_NUM_DATA_POINTERS)
            f->buf[i] = b, f->data[i] = b->data;
        else
            f->extended_buf[i - TQ_NUM_DATA_POINTERS] = b;
        f->extended_data[i] = b->data;
    }
    // One entry is enough for audio, since all planes are allocated with the same size.
    f->linesize[0] = linesize;
    return 0;
}

// The number of data pointers that carry data.
int nb_planes(const TQFrame *f)
{
    if (is_video(f)) {
        const TQPixFmtDescriptor *d = tq_pix_fmt_desc_get(f->format);
        if (d && (d->flags & TQ_PIX_FMT_FLAG_HWACCEL))
            return 4;
        int planes = tq_pix_fmt_count_planes(f->format);
        // Palette formats keep their palette in data[1], so it counts as a second plane.
        if (d && (d->flags & TQ_PIX_FMT_FLAG_PAL))
            planes = 2;
        return planes > 0 ? planes : 0;
    }
    return planar_channels(f);
}

// The geometry has to be copied first, as tq_frame_get_buffer sizes the memory from it. dst must
// hold no data yet, and on failure the caller has to unreference it.
int copy_data_into_new_buffers(TQFrame *dst, const TQFrame *src)
{
    dst->format = src->format;
    dst->width = src->width;
    dst->height = src->height;
    dst->nb_samples = src->nb_samples;
    int ret = tq_channel_layout_copy(&dst->ch_layout, &src->ch_layout);
    if (ret >= 0)
        ret = tq_frame_get_buffer(dst, 0);
    if (ret >= 0)
        ret = tq_frame_copy(dst, src);
    return ret;
}

}  // namespace

char tq_get_picture_type_char(int pict_type)
{
    switch (pict_type) {
    case TQ_PICTURE_TYPE_I: return 'I';
    case TQ_PICTURE_TYPE_P: return 'P';
    case TQ_PICTURE_TYPE_B: return 'B';
    case TQ_PICTURE_TYPE_S: return 'S';
    case TQ_PICTURE_TYPE_SI: return 'i';
    case TQ_PICTURE_TYPE_SP: return 'p';
    case TQ_PICTURE_TYPE_BI: return 'b';
    // Lower case keeps SI, SP and BI distinct from I, P and B in a single character; unknown
    // values give a question mark.
    default: return '?';
    }
}

// The new frame has no sample memory; set its format and dimensions, then call
// tq_frame_get_buffer.
TQFrame *tq_frame_alloc(void)
{
    TQFrame *f = (TQFrame *)tq_malloc(sizeof(*f));
    if (f)
        reset_fields(f);
    return f;
}

void tq_frame_free(TQFrame **frame)
{
    if (!frame || !*frame)
        return;
    tq_frame_unref(*frame);
    tq_freep(frame);
}

// Drops everything the frame holds and returns it to the freshly allocated state, so the struct
// can be used again.
void tq_frame_unref(TQFrame *f)
{
    if (!f)
        return;
    tq_frame_side_data_free(&f->side_data, &f->nb_side_data);
    for (int i = 0; i < TQ_NUM_DATA_POINTERS; i++)
        tq_buffer_unref(&f->buf[i]);
    for (int i = 0; i < f->nb_extended_buf; i++)
        tq_buffer_unref(&f->extended_buf[i]);
    tq_freep(&f->extended_buf);
    // Only a separately allocated array may be freed; otherwise the pointer leads into the frame
    // struct.
    if (f->extended_data != f->data)
        tq_freep(&f->extended_data);
    tq_dict_free(&f->metadata);
    tq_buffer_unref(&f->hw_frames_ctx);
    tq_buffer_unref(&f->opaque_ref);
    tq_buffer_unref(&f->private_ref);
    tq_channel_layout_uninit(&f->ch_layout);
    reset_fields(f);
}

// Passes ownership without touching reference counts. dst must hold nothing beforehand, because
// its fields are overwritten without being released.
void tq_frame_move_ref(TQFrame *dst, TQFrame *src)
{
    *dst = *src;
    // The struct copy left this pointing into src's array, so it is redirected to dst's own.
    if (src->extended_data == src->data)
        dst->extended_data = dst->data;
    // A reset rather than an unref, since the references now belong to dst.
    reset_fields(src);
}

// Copies what describes the content, not its shape or memory: format, dimensions, sample count,
// channel layout, buffers and hw_frames_ctx are left to the caller. A failure can leave dst partly
// updated.
int tq_frame_copy_props(TQFrame *dst, const TQFrame *src)
{
    dst->flags = src->flags;
    dst->pict_type = src->pict_type;
    dst->sample_aspect_ratio = src->sample_aspect_ratio;
    dst->crop_top = src->crop_top;
    dst->crop_bottom = src->crop_bottom;
    dst->crop_left = src->crop_left;
    dst->crop_right = src->crop_right;
    dst->pts = src->pts;
    dst->pkt_dts = src->pkt_dts;
    dst->best_effort_timestamp = src->best_effort_timestamp;
    dst->duration = src->duration;
    dst->time_base = src->time_base;
    dst->repeat_pict = src->repeat_pict;
    dst->quality = src->quality;
    dst->decode_error_flags = src->decode_error_flags;
    dst->sample_rate = src->sample_rate;
    dst->color_range = src->color_range;
    dst->color_primaries = src->color_primaries;
    dst->color_trc = src->color_trc;
    dst->colorspace = src->colorspace;
    dst->chroma_location = src->chroma_location;
    dst->alpha_mode = src->alpha_mode;
    // Just the pointer is copied, so both frames refer to the same user object.
    dst->opaque = src->opaque;

    // Freed first so that src's entries replace the old ones instead of merging with them. Side
    // data is treated the same way below.
    tq_dict_free(&dst->metadata);
    if (src->metadata && tq_dict_copy(&dst->metadata, src->metadata, 0) < 0)
        return TQERROR(ENOMEM);
    int ret = tq_buffer_replace(&dst->opaque_ref, src->opaque_ref);
    if (ret < 0)
        return ret;
    tq_frame_side_data_free(&dst->side_data, &dst->nb_side_data);
    return tq_frame_side_data_clone_list(&dst->side_data, &dst->nb_side_data, src->side_data, src->nb_side_data, 0);
}

// dst should be empty, since its buffer slots are overwritten without release. Any failure after
// the argument check unreferences dst entirely, so no half-built frame comes back.
int tq_frame_ref(TQFrame *dst, const TQFrame *src)
{
    if (!dst || !src || dst == src)
        return TQERROR(EINVAL);
    int ret = tq_frame_copy_props(dst, src);
    if (ret < 0)
        goto fail;
    if ((ret = tq_buffer_replace(&dst->hw_frames_ctx, src->hw_frames_ctx)) < 0)
        goto fail;
    if (!src->buf[0]) {
        // Data not reference counted: the new frame gets its own copy.
        if ((ret = copy_data_into_new_buffers(dst, src)) < 0)
            goto fail;
        return 0;
    }
    dst->format = src->format;
    dst->width = src->width;
    dst->height = src->height;
    dst->nb_samples = src->nb_samples;
    if ((ret = tq_channel_layout_copy(&dst->ch_layout, &src->ch_layout)) < 0)
        goto fail;
    for (int i = 0; i < TQ_NUM_DATA_POINTERS; i++) {
        if (src->buf[i] && !(dst->buf[i] = tq_buffer_ref(src->buf[i]))) {
            ret = TQERROR(ENOMEM);
            goto fail;
        }
    }
    if (src->nb_extended_buf) {
        dst->extended_buf = (TQBufferRef **)tq_calloc(src->nb_extended_buf, sizeof(*dst->extended_buf));
        if (!dst->extended_buf) {
            ret = TQERROR(ENOMEM);
            goto fail;
        }
        // Set before the references are taken, so that tq_frame_unref on the failure path reaches
        // those already obtained.
        dst->nb_extended_buf = src->nb_extended_buf;
        for (int i = 0; i < src->nb_extended_buf; i++)
            if (!(dst->extended_buf[i] = tq_buffer_ref(src->extended_buf[i]))) {
                ret = TQERROR(ENOMEM);
                goto fail;
            }
    }
    if (src->extended_data != src->data) {
        int ch = src->ch_layout.nb_channels;
        // The pointer array is duplicated because each frame frees its own; the planes it points
        // to remain shared.
        dst->extended_data = (uint8_t **)tq_memdup(src->extended_data, sizeof(*src->extended_data) * ch);
        if (!dst->extended_data) {
            dst->extended_data = dst->data;
            ret = TQERROR(ENOMEM);
            goto fail;
        }
    } else {
        dst->extended_data = dst->data;
    }
    // Taken from src rather than from the buffers, because cropping may have moved the plane
    // pointers away from the buffer starts.
    std::memcpy(dst->data, src->data, sizeof(src->data));
    std::memcpy(dst->linesize, src->linesize, sizeof(src->linesize));
    return 0;
fail:
    tq_frame_unref(dst);
    return ret;
}

TQFrame *tq_frame_clone(const TQFrame *src)
{
    TQFrame *f = tq_frame_alloc();
    if (f && tq_frame_ref(f, src) < 0)
        tq_frame_free(&f);
    return f;
}

int tq_frame_get_buffer(TQFrame *f, int align)
{
    // A frame that already has memory is refused, since allocating over it would lose the old
    // references.
    if (!f || f->format < 0 || f->buf[0] || f->data[0])
        return TQERROR(EINVAL);
    if (align <= 0)
        align = DEFAULT_ALIGN;
    // Accepts powers of two only: 64 & 63 is 0, whereas 48 & 47 is 32 and is rejected.
    if (align & (align - 1))
        return TQERROR(EINVAL);
    int ret = is_video(f) ? get_video_buffer(f, align) : get_audio_buffer(f, align);
    if (ret < 0) {
        // Leave the properties, drop the partial allocation.
        for (int i = 0; i < TQ_NUM_DATA_POINTERS; i++) {
            tq_buffer_unref(&f->buf[i]);
            f->data[i] = nullptr;
            f->linesize[i] = 0;
        }
        for (int i = 0; i < f->nb_extended_buf; i++)
            tq_buffer_unref(&f->extended_buf[i]);
        tq_freep(&f->extended_buf);
        f->nb_extended_buf = 0;
        if (f->extended_data != f->data)
            tq_freep(&f->extended_data);
        f->extended_data = f->data;
    }
    return ret;
}

// A single shared buffer makes the whole frame read-only. Data without a reference-counted buffer
// also counts as not writable, because nothing shows who else uses it.
int tq_frame_is_writable(const TQFrame *f)
{
    if (!f || !f->buf[0])
        return 0;
    for (int i = 0; i < TQ_NUM_DATA_POINTERS; i++)
        if (f->buf[i] && !tq_buffer_is_writable(f->buf[i]))
            return 0;
    for (int i = 0; i < f->nb_extended_buf; i++)
        if (!tq_buffer_is_writable(f->extended_buf[i]))
            return 0;
    return 1;
}

int tq_frame_make_writable(TQFrame *f)
{
    if (!f)
        return TQERROR(EINVAL);
    if (f->buf[0] && tq_frame_is_writable(f))
        return 0;
    const TQPixFmtDescriptor *d = is_video(f) ? tq_pix_fmt_desc_get(f->format) : nullptr;
    if (d && (d->flags & TQ_PIX_FMT_FLAG_HWACCEL))
        return TQERROR(ENOSYS);
    // The replacement is built completely in a temporary, so f stays unchanged if any step fails.
    TQFrame tmp;
    reset_fields(&tmp);
    int ret = copy_data_into_new_buffers(&tmp, f);
    if (ret >= 0)
        ret = tq_frame_copy_props(&tmp, f);
    if (ret >= 0)
        ret = tq_buffer_replace(&tmp.hw_frames_ctx, f->hw_frames_ctx);
    // Carried over by hand, as tq_frame_copy_props does not include it.
    if (ret >= 0)
        ret = tq_buffer_replace(&tmp.private_ref, f->private_ref);
    if (ret < 0) {
        tq_frame_unref(&tmp);
        return ret;
    }
    // The old references must go before the move, which overwrites f without releasing them. The
    // move also repairs extended_data, which would otherwise point into this stack frame.
    tq_frame_unref(f);
    tq_frame_move_ref(f, &tmp);
    return 0;
}

// Copies samples only, into memory that dst already has. dst may be larger than src, in which case
// the remainder keeps its contents, but the audio channel counts must match.
int tq_frame_copy(TQFrame *dst, const TQFrame *src)
{
    if (!dst || !src || dst->format != src->format || !dst->data[0])
        return TQERROR(EINVAL);
    if (is_video(src)) {
        if (dst->width < src->width || dst->height < src->height)
            return TQERROR(EINVAL);
        const TQPixFmtDescriptor *d = tq_pix_fmt_desc_get(src->format);
        if (!d || (d->flags & TQ_PIX_FMT_FLAG_HWACCEL))
            return TQERROR(ENOSYS);
        tq_image_copy(dst->data, dst->linesize, src->data, src->linesize, src->format, src->width, src->height);
        return 0;
    }
    if (dst->nb_samples < src->nb_samples || dst->ch_layout.nb_channels != src->ch_layout.nb_channels ||
        src->ch_layout.nb_channels <= 0)
        return TQERROR(EINVAL);
    // extended_data is used because data may not have room for every channel's plane.
    return tq_samples_copy(dst->extended_data, src->extended_data, 0, 0, src->nb_samples,
                           src->ch_layout.nb_channels, src->format);
}

// Searches by address instead of by index, because one buffer may hold several planes and cropping
// may have moved a pointer inside its buffer. The result is the frame's own reference, not a new
// one, so the caller must not release it.
TQBufferRef *tq_frame_get_plane_buffer(const TQFrame *f, int plane)
{
    if (!f || plane < 0 || plane >= nb_planes(f) || !f->extended_data[plane])
        return nullptr;
    uint8_t *p = f->extended_data[plane];
    for (int i = 0; i < TQ_NUM_DATA_POINTERS; i++) {
        TQBufferRef *b = f->buf[i];
        if (b && p >= b->data && p < b->data + b->size)
            return b;
    }
    for (int i = 0; i < f->nb_extended_buf; i++) {
        TQBufferRef *b = f->extended_buf[i];
        if (p >= b->data && p < b->data + b->size)
            return b;
    }
    return nullptr;
}

namespace {

bool crop_is_valid(const TQFrame *f)
{
    // Subtracting the first crop before comparing the second avoids overflow from adding two large
    // values. At least one pixel must remain: with width 100 and left 60, a right crop of 39
    // passes and 40 fails.
    return f->crop_left < (size_t)f->width && f->crop_right < (size_t)f->width - f->crop_left &&
           f->crop_top < (size_t)f->height && f->crop_bottom < (size_t)f->height - f->crop_top;
}

// Byte offsets of the top-left kept pixel in every plane.
void crop_offsets(const TQFrame *f, const TQPixFmtDescriptor *d, size_t left, size_t offsets[4])
{
    int steps[4], comps[4];
    tq_image_fill_max_pixsteps(steps, comps, d);
    for (int p = 0; p < 4; p++) {
        // Planes led by component 1 or 2 use the chroma shifts, which are 0 in formats without
        // subsampling.
        bool chroma = comps[p] == 1 || comps[p] == 2;
        int sx = chroma ? d->log2_chroma_w : 0, sy = chroma ? d->log2_chroma_h : 0;
        size_t across = (left >> sx) * steps[p];
        if (d->flags & TQ_PIX_FMT_FLAG_BITSTREAM)
            across /= 8;  // steps count bits; callers only get here with whole bytes
        // With crop_top 4, left 10, both chroma shifts 1, a step of 1 and a chroma line size of
        // 64, the chroma offset is 2 * 64 + 5 = 133.
        offsets[p] = (f->crop_top >> sy) * f->linesize[p] + across;
    }
    if (d->flags & TQ_PIX_FMT_FLAG_PAL)
        offsets[1] = 0;  // the palette does not move
}

}  // namespace

// Turns the crop fields into moved plane pointers and smaller dimensions, copying no pixels.
// Unless TQ_FRAME_CROP_UNALIGNED is set, part of the left crop may be left undone to preserve
// alignment.
int tq_frame_apply_cropping(TQFrame *f, int flags)
{
    if (!f || !is_video(f))
        return TQERROR(EINVAL);
    if (!crop_is_valid(f))
        return TQERROR(ERANGE);
    const TQPixFmtDescriptor *d = tq_pix_fmt_desc_get(f->format);
    if (!d)
        return TQERROR(EINVAL);
    size_t left = f->crop_left;
    // Hardware surfaces can only shrink; bitstream formats cannot start inside a byte.
    bool shrink_only = (d->flags & TQ_PIX_FMT_FLAG_HWACCEL) || ((d->flags & TQ_PIX_FMT_FLAG_BITSTREAM) && left % 8);
    if (shrink_only) {
        // Right and bottom crops need just smaller dimensions, so they still go through; a left or
        // top crop would have to move the start.
        if (left || f->crop_top)
            return TQERROR(ENOSYS);
    } else {
        size_t offsets[4];
        if (!(flags & TQ_FRAME_CROP_UNALIGNED)) {
            // Keep every plane pointer as aligned as it was (up to 64 bytes): drop left
            // pixels from the crop until the offsets allow it.
            // Bitstream formats may only start on whole bytes.
            size_t left_step = (d->flags & TQ_PIX_FMT_FLAG_BITSTREAM) ? 8 : 1;
            // A bitstream crop is a multiple of 8 here, so steps of 8 reach 0 exactly and the
            // unsigned counter cannot wrap.
            for (; left > 0; left -= left_step) {
                crop_offsets(f, d, left, offsets);
                bool ok = true;
                for (int p = 0; p < 4 && f->data[p]; p++) {
                    uintptr_t base = (uintptr_t)f->data[p];
                    // Isolates the lowest set bit, the largest power of two dividing the address:
                    // 48 gives 16, and 4096 gives 4096, then capped at 64.
                    uintptr_t align = base & (uintptr_t)(-(intptr_t)base);
                    if (align > 64 || !align)
                        align = 64;
                    if ((base + offsets[p]) % align)
                        ok = false;
                }
                // With 64-byte aligned planes, one byte per sample, halved chroma width and no top
                // crop, a left crop of 200 stops at 128: 192 suits luma, but its chroma offset of
                // 96 does not.
                if (ok)
                    break;
            }
        }
        // Computed again because the loop may have run down to 0, leaving offsets for an earlier
        // value, or may have been skipped.
        crop_offsets(f, d, left, offsets);
        for (int p = 0; p < 4 && f->data[p]; p++)
            f->data[p] += offsets[p];
    }
    // Only the left pixels actually removed are subtracted. In the case of 200 cut to 128, a width
    // of 1920 becomes 1792 and crop_left keeps 72.
    f->width -= (int)(left + f->crop_right);
    f->height -= (int)(f->crop_top + f->crop_bottom);
    f->crop_left -= left;
    f->crop_right = 0;
    f->crop_top = 0;
    f->crop_bottom = 0;
    // Whatever could not be removed from the left stays as a crop request.
    return 0;
}

// The entry joins the frame's own list, so tq_frame_unref releases it and tq_frame_copy_props
// clones it into other frames.
TQFrameSideData *tq_frame_new_side_data(TQFrame *f, TQFrameSideDataType type, size_t size)
{
    if (!f)
        return nullptr;
    return tq_frame_side_data_new(&f->side_data, &f->nb_side_data, type, size, 0);
}

TQFrameSideData *tq_frame_get_side_data(const TQFrame *f, TQFrameSideDataType type)
{
    if (!f)
        return nullptr;
    // The cast drops const so callers can edit the entry in place. It still belongs to the frame
    // and must not be used after being removed or after an unref.
    return (TQFrameSideData *)tq_frame_side_data_get(f->side_data, f->nb_side_data, type);
}

void tq_frame_remove_side_data(TQFrame *f, TQFrameSideDataType type)
{
    if (f)
        tq_frame_side_data_remove(&f->side_data, &f->nb_side_data, type);
}
