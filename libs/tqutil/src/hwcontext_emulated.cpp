// The emulated hardware backend used by tests.
#include "tqutil/hwcontext_emulated.h"

#include "tqutil/common.h"
#include "tqutil/dict.h"
#include "tqutil/frame.h"
#include "tqutil/imgutils.h"
#include "tqutil/mem.h"
#include "tqutil/pixdesc.h"

namespace {

constexpr int SURFACE_ALIGN = 64;

// Stores copies of the creation arguments so that tests can inspect them. hwctx is set only once
// every copy has succeeded; on failure the partial record is undone here and emulated_uninit finds
// a null hwctx.
int record_device(TQHWDeviceContext *ctx, const char *device, TQDictionary *opts, TQHWDeviceType derived_from,
                  int flags)
{
    TQHWEmulatedDevice *rec = (TQHWEmulatedDevice *)tq_mallocz(sizeof(*rec));
    if (!rec)
        return TQERROR(ENOMEM);
    rec->derived_from = derived_from;
    rec->creation_flags = flags;
    // A null device or opts is allowed and leaves the matching field zero from the allocation.
    if ((device && !(rec->device = tq_strdup(device))) || (opts && tq_dict_copy(&rec->options, opts, 0) < 0)) {
        tq_free(rec->device);
        tq_dict_free(&rec->options);
        tq_free(rec);
        return TQERROR(ENOMEM);
    }
    ctx->hwctx = rec;
    return 0;
}

int emulated_create(TQHWDeviceContext *ctx, const char *device, TQDictionary *opts, int flags)
{
    return record_device(ctx, device, opts, TQ_HWDEVICE_TYPE_NONE, flags);
}

int emulated_derive(TQHWDeviceContext *dst, TQHWDeviceContext *src, TQDictionary *opts, int flags)
{
    // Gives null when the source is not an emulated device; the new record then has no device
    // string but still notes the source's type.
    const TQHWEmulatedDevice *from = tq_hwdevice_emulated_info(src);
    return record_device(dst, from ? from->device : nullptr, opts, src->type, flags);
}

void emulated_uninit(TQHWDeviceContext *ctx)
{
    TQHWEmulatedDevice *rec = (TQHWEmulatedDevice *)ctx->hwctx;
    // device_free calls this for devices whose creation failed too, and those have no record.
    if (!rec)
        return;
    tq_free(rec->device);
    tq_dict_free(&rec->options);
    tq_freep(&ctx->hwctx);
}

int emulated_frames_init(TQHWFramesContext *ctx)
{
    // An existing pool is kept, so a second initialisation succeeds without replacing it.
    if (ctx->pool)
        return 0;
    int size = tq_image_get_buffer_size(ctx->sw_format, ctx->width, ctx->height, SURFACE_ALIGN);
    if (size < 0)
        return size;
    ctx->pool = tq_buffer_pool_init(size + SURFACE_ALIGN, tq_buffer_allocz);
    return ctx->pool ? 0 : TQERROR(ENOMEM);
}

int emulated_get_buffer(TQHWFramesContext *ctx, TQFrame *frame)
{
    frame->buf[0] = tq_buffer_pool_get(ctx->pool);
    // Error paths here leave the frame half filled; tq_hwframe_get_buffer unrefs it when a
    // negative value comes back.
    if (!frame->buf[0])
        return TQERROR(ENOMEM);
    int ret = tq_image_fill_arrays(frame->data, frame->linesize, frame->buf[0]->data, ctx->sw_format, ctx->width,
                                   ctx->height, SURFACE_ALIGN);
    // A non-negative result is reduced to 0, the success value.
    return ret < 0 ? ret : 0;
}

// The list is a fresh allocation handed to the caller and ends with TQ_PIX_FMT_NONE. The direction
// is ignored because both ways accept just sw_format.
int emulated_get_formats(TQHWFramesContext *ctx, TQHWFrameTransferDirection, int **formats)
{
    int *list = (int *)tq_malloc_array(2, sizeof(int));
    if (!list)
        return TQERROR(ENOMEM);
    list[0] = ctx->sw_format;
    list[1] = TQ_PIX_FMT_NONE;
    *formats = list;
    return 0;
}

// Surfaces hold the software format's pixels, so a transfer is an image copy.
int copy_surface(TQHWFramesContext *ctx, TQFrame *dst, const TQFrame *src, const TQFrame *sw)
{
    // sw is whichever frame is on the software side: the source for uploads, the destination for
    // downloads. No conversion is done, so its format must equal sw_format.
    if (sw->format != ctx->sw_format)
        return TQERROR(ENOSYS);
    // The destination may be larger, as only the source's area is copied. A 1920x1080 source fits
    // a 1920x1088 destination, but the reverse fails.
    if (dst->width < src->width || dst->height < src->height || !dst->data[0] || !src->data[0])
        return TQERROR(EINVAL);
    tq_image_copy(dst->data, dst->linesize, src->data, src->linesize, ctx->sw_format, src->width, src->height);
    return 0;
}

int emulated_transfer_to(TQHWFramesContext *ctx, TQFrame *dst, const TQFrame *src)
{
    return copy_surface(ctx, dst, src, src);
}

int emulated_transfer_from(TQHWFramesContext *ctx, TQFrame *dst, const TQFrame *src)
{
    return copy_surface(ctx, dst, src, dst);
}

// The entries are positional, so their order must follow TQHWBackend. The null slot is
// frames_uninit: frames_free already releases the pool, which is all that emulated_frames_init
// creates.
const TQHWBackend emulated_backend = {
    "emulated",           emulated_create,   emulated_derive,      emulated_uninit,
    emulated_frames_init, nullptr,           emulated_get_buffer,  emulated_get_formats,
    emulated_transfer_to, emulated_transfer_from,
};

}  // namespace

int tq_hwdevice_install_emulated_backend(const char *type_name)
{
    TQHWDeviceType type = tq_hwdevice_find_type_by_name(type_name);
    if (type == TQ_HWDEVICE_TYPE_NONE)
        return TQERROR(EINVAL);
    return tq_hwdevice_set_backend(type, &emulated_backend);
}

// Devices that already exist keep the backend pointer they took at allocation, so they can still
// be used and freed after this.
void tq_hwdevice_remove_all_backends(void)
{
    for (int t = 1; t < TQ_HWDEVICE_TYPE_NB; t++)
        tq_hwdevice_set_backend((TQHWDeviceType)t, nullptr);
}

const TQHWEmulatedDevice *tq_hwdevice_emulated_info(const TQHWDeviceContext *ctx)
{
    // Comparing the backend address proves that hwctx holds this backend's record before it is
    // cast. The result belongs to the device and is valid no longer than the device.
    if (!ctx || ctx->backend != &emulated_backend)
        return nullptr;
    return (const TQHWEmulatedDevice *)ctx->hwctx;
}
