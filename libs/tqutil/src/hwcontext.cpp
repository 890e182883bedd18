// The device-type table, device and frames contexts, and the dispatch to backends.
#include "tqutil/hwcontext.h"

#include <atomic>
#include <cstring>

#include "tqutil/common.h"
#include "tqutil/frame.h"
#include "tqutil/imgutils.h"
#include "tqutil/mem.h"
#include "tqutil/pixdesc.h"

namespace {

struct DeviceTypeInfo {
    const char *name;
    int pix_fmt;
};

// Designated entries tie each row to its enum value, so the type can be used directly as the
// index. The NONE row has a null name, which is why name searches start at 1.
constexpr DeviceTypeInfo device_types[TQ_HWDEVICE_TYPE_NB] = {
    [TQ_HWDEVICE_TYPE_NONE] = {nullptr, TQ_PIX_FMT_NONE},
    [TQ_HWDEVICE_TYPE_VDPAU] = {"vdpau", TQ_PIX_FMT_VDPAU},
    [TQ_HWDEVICE_TYPE_CUDA] = {"cuda", TQ_PIX_FMT_CUDA},
    [TQ_HWDEVICE_TYPE_VAAPI] = {"vaapi", TQ_PIX_FMT_VAAPI},
    [TQ_HWDEVICE_TYPE_DXVA2] = {"dxva2", TQ_PIX_FMT_DXVA2_VLD},
    [TQ_HWDEVICE_TYPE_QSV] = {"qsv", TQ_PIX_FMT_QSV},
    [TQ_HWDEVICE_TYPE_VIDEOTOOLBOX] = {"videotoolbox", TQ_PIX_FMT_VIDEOTOOLBOX},
    [TQ_HWDEVICE_TYPE_D3D11VA] = {"d3d11va", TQ_PIX_FMT_D3D11},
    [TQ_HWDEVICE_TYPE_DRM] = {"drm", TQ_PIX_FMT_DRM_PRIME},
    [TQ_HWDEVICE_TYPE_OPENCL] = {"opencl", TQ_PIX_FMT_OPENCL},
    [TQ_HWDEVICE_TYPE_MEDIACODEC] = {"mediacodec", TQ_PIX_FMT_MEDIACODEC},
    [TQ_HWDEVICE_TYPE_VULKAN] = {"vulkan", TQ_PIX_FMT_VULKAN},
    [TQ_HWDEVICE_TYPE_D3D12VA] = {"d3d12va", TQ_PIX_FMT_D3D12},
    [TQ_HWDEVICE_TYPE_AMF] = {"amf", TQ_PIX_FMT_AMF_SURFACE},
    [TQ_HWDEVICE_TYPE_OHCODEC] = {"oh", TQ_PIX_FMT_OHCODEC},
};

// Installed by tests only; read by any thread that creates a device.
std::atomic<const TQHWBackend *> backends[TQ_HWDEVICE_TYPE_NB];

// Both ends are excluded: NONE is not a device, and TQ_HWDEVICE_TYPE_NB is one past the last table
// entry.
bool valid_type(int type) { return type > TQ_HWDEVICE_TYPE_NONE && type < TQ_HWDEVICE_TYPE_NB; }

const char *device_item_name(void *ctx)
{
    return tq_hwdevice_get_type_name(((TQHWDeviceContext *)ctx)->type);
}

const TQClass device_class = {"TQHWDeviceContext", device_item_name, nullptr, 0, 0, 0, TQ_CLASS_CATEGORY_HWDEVICE,
                              nullptr, nullptr, nullptr};
const TQClass frames_class = {"TQHWFramesContext", nullptr, nullptr, 0, 0, 0, TQ_CLASS_CATEGORY_HWDEVICE,
                              nullptr, nullptr, nullptr};

// Runs when the last reference to the device goes, also for a device whose creation failed. The
// context's own free callback comes first, while the backend's data still exists; then the backend
// releases that data, and the context memory goes last. A device_uninit must therefore cope with a
// context that device_create never completed.
void device_free(void *, uint8_t *data)
{
    TQHWDeviceContext *ctx = (TQHWDeviceContext *)data;
    if (ctx->free)
        ctx->free(ctx);
    if (ctx->backend && ctx->backend->device_uninit)
        ctx->backend->device_uninit(ctx);
    tq_free(ctx);
}

// The device reference is dropped only after frames_uninit and the pool, because device_ctx is a
// plain pointer that this reference keeps alive. frames_uninit is called even if frames_init
// failed or never ran.
void frames_free(void *, uint8_t *data)
{
    TQHWFramesContext *ctx = (TQHWFramesContext *)data;
    const TQHWBackend *backend = ctx->device_ctx->backend;
    if (backend && backend->frames_uninit)
        backend->frames_uninit(ctx);
    tq_buffer_pool_uninit(&ctx->pool);
    tq_buffer_unref(&ctx->device_ref);
    tq_free(ctx);
}

TQHWFramesContext *frames_of(const TQBufferRef *ref) { return ref ? (TQHWFramesContext *)ref->data : nullptr; }

}  // namespace

TQHWDeviceType tq_hwdevice_find_type_by_name(const char *name)
{
    // A null name stops the loop before the first comparison and gives NONE. Matching is
    // case-sensitive, so "CUDA" is not found.
    for (int t = 1; name && t < TQ_HWDEVICE_TYPE_NB; t++)
        if (!std::strcmp(device_types[t].name, name))
            return (TQHWDeviceType)t;
    return TQ_HWDEVICE_TYPE_NONE;
}

const char *tq_hwdevice_get_type_name(TQHWDeviceType type)
{
    return valid_type(type) ? device_types[type].name : nullptr;
}

// Lists just the types that have a backend installed. Start with NONE and pass each result back in
// until NONE is returned again.
TQHWDeviceType tq_hwdevice_iterate_types(TQHWDeviceType prev)
{
    // The t > 0 test ends the search at once for a negative prev, which would otherwise index
    // before the table.
    for (int t = prev + 1; t > 0 && t < TQ_HWDEVICE_TYPE_NB; t++)
        if (backends[t].load(std::memory_order_acquire))
            return (TQHWDeviceType)t;
    return TQ_HWDEVICE_TYPE_NONE;
}

int tq_hwdevice_get_pix_fmt(TQHWDeviceType type)
{
    return valid_type(type) ? device_types[type].pix_fmt : TQ_PIX_FMT_NONE;
}

int tq_hwdevice_set_backend(TQHWDeviceType type, const TQHWBackend *backend)
{
    if (!valid_type(type))
        return TQERROR(EINVAL);
    // Stores the pointer, not a copy, so the backend must outlive the devices using it. The
    // release store pairs with the acquire loads, so a thread that sees the pointer also sees the
    // filled-in backend. Passing null removes the entry.
    backends[type].store(backend, std::memory_order_release);
    return 0;
}

TQBufferRef *tq_hwdevice_ctx_alloc(TQHWDeviceType type)
{
    if (!valid_type(type))
        return nullptr;
    TQHWDeviceContext *ctx = (TQHWDeviceContext *)tq_mallocz(sizeof(*ctx));
    if (!ctx)
        return nullptr;
    ctx->tq_class = &device_class;
    ctx->type = type;
    // The backend is picked once, here. Later changes to the table affect new devices only, so a
    // device is torn down by the backend that set it up. A missing backend is not an error at this
    // stage.
    ctx->backend = backends[type].load(std::memory_order_acquire);
    TQBufferRef *ref = tq_buffer_create((uint8_t *)ctx, sizeof(*ctx), device_free, nullptr, 0);
    // No buffer owns the context yet, so device_free will not run and the memory is freed
    // directly.
    if (!ref)
        tq_free(ctx);
    return ref;
}

int tq_hwdevice_ctx_create(TQBufferRef **pdevice, TQHWDeviceType type, const char *device, TQDictionary *opts,
                           int flags)
{
    if (!pdevice)
        return TQERROR(EINVAL);
    *pdevice = nullptr;
    // Checked ahead of the allocation so that a null result from tq_hwdevice_ctx_alloc can only
    // mean lack of memory.
    if (!valid_type(type))
        return TQERROR(EINVAL);
    TQBufferRef *ref = tq_hwdevice_ctx_alloc(type);
    if (!ref)
        return TQERROR(ENOMEM);
    TQHWDeviceContext *ctx = (TQHWDeviceContext *)ref->data;
    // Stays in force when the backend is missing or cannot create devices.
    int ret = TQERROR(ENOSYS);
    if (!ctx->backend || !ctx->backend->device_create)
        tq_log(nullptr, LOG_LEVEL_DEBUG, "No backend for hardware device type %s in this build\n",
               tq_hwdevice_get_type_name(type));
    else
        ret = ctx->backend->device_create(ctx, device, opts, flags);
    if (ret < 0) {
        // Dropping the only reference runs device_free, which also gives the backend its
        // device_uninit call.
        tq_buffer_unref(&ref);
        return ret;
    }
    *pdevice = ref;
    return 0;
}

int tq_hwdevice_ctx_create_derived_opts(TQBufferRef **pdst, TQHWDeviceType type, TQBufferRef *src_ref,
                                        TQDictionary *options, int flags)
{
    if (!pdst || !src_ref)
        return TQERROR(EINVAL);
    *pdst = nullptr;
    TQHWDeviceContext *src = (TQHWDeviceContext *)src_ref->data;
    // Deriving to the same type shares the existing device through a new reference; options and
    // flags are not used in that case.
    if (src->type == type) {
        *pdst = tq_buffer_ref(src_ref);
        return *pdst ? 0 : TQERROR(ENOMEM);
    }
    TQBufferRef *ref = tq_hwdevice_ctx_alloc(type);
    // tq_hwdevice_ctx_alloc returns null for a bad type as well as for lack of memory, so the type
    // is tested again to choose the error.
    if (!ref)
        return valid_type(type) ? TQERROR(ENOMEM) : TQERROR(EINVAL);
    TQHWDeviceContext *dst = (TQHWDeviceContext *)ref->data;
    // The target type's backend does the work; the source's backend is not consulted here.
    int ret = dst->backend && dst->backend->device_derive ? dst->backend->device_derive(dst, src, options, flags)
                                                          : TQERROR(ENOSYS);
    if (ret < 0) {
        tq_buffer_unref(&ref);
        return ret;
    }
    *pdst = ref;
    return 0;
}

int tq_hwdevice_ctx_create_derived(TQBufferRef **pdst, TQHWDeviceType type, TQBufferRef *src_ref, int flags)
{
    return tq_hwdevice_ctx_create_derived_opts(pdst, type, src_ref, nullptr, flags);
}

// Only allocates. The caller must then set format, sw_format, width and height before calling
// tq_hwframe_ctx_init, which rejects the defaults left here.
TQBufferRef *tq_hwframe_ctx_alloc(TQBufferRef *device_ref)
{
    if (!device_ref)
        return nullptr;
    TQHWFramesContext *ctx = (TQHWFramesContext *)tq_mallocz(sizeof(*ctx));
    if (!ctx)
        return nullptr;
    ctx->tq_class = &frames_class;
    // The context holds its own reference, so the caller may release device_ref afterwards and
    // device_ctx stays valid.
    ctx->device_ref = tq_buffer_ref(device_ref);
    if (!ctx->device_ref) {
        tq_free(ctx);
        return nullptr;
    }
    ctx->device_ctx = (TQHWDeviceContext *)device_ref->data;
    ctx->format = ctx->sw_format = TQ_PIX_FMT_NONE;
    TQBufferRef *ref = tq_buffer_create((uint8_t *)ctx, sizeof(*ctx), frames_free, nullptr, 0);
    // frames_free is not attached to anything yet, so the device reference and the memory are
    // released by hand.
    if (!ref) {
        tq_buffer_unref(&ctx->device_ref);
        tq_free(ctx);
    }
    return ref;
}

int tq_hwframe_ctx_init(TQBufferRef *ref)
{
    TQHWFramesContext *ctx = frames_of(ref);
    if (!ctx)
        return TQERROR(EINVAL);
    const TQHWBackend *backend = ctx->device_ctx->backend;
    const TQPixFmtDescriptor *sw = tq_pix_fmt_desc_get(ctx->sw_format);
    // The hardware format must be the one listed for the device type in device_types; a vaapi
    // device, for example, accepts only TQ_PIX_FMT_VAAPI.
    if (ctx->format != tq_hwdevice_get_pix_fmt(ctx->device_ctx->type)) {
        tq_log(ctx, LOG_LEVEL_ERROR, "The hardware pixel format '%s' is not supported by the device type '%s'\n",
               tq_get_pix_fmt_name(ctx->format) ? tq_get_pix_fmt_name(ctx->format) : "none",
               tq_hwdevice_get_type_name(ctx->device_ctx->type));
        return TQERROR(ENOSYS);
    }
    // sw_format describes the pixels inside the surfaces, so it must be a known format that is not
    // itself a hardware one.
    if (!sw || (sw->flags & TQ_PIX_FMT_FLAG_HWACCEL) || tq_image_check_size(ctx->width, ctx->height) < 0)
        return TQERROR(EINVAL);
    if (!backend || !backend->frames_init)
        return TQERROR(ENOSYS);
    int ret = backend->frames_init(ctx);
    if (ret < 0)
        return ret;
    ctx->initialized = 1;
    return 0;
}

int tq_hwframe_get_buffer(TQBufferRef *ref, TQFrame *frame, int)
{
    TQHWFramesContext *ctx = frames_of(ref);
    // The frame must not hold a buffer already, since the backend is about to fill buf[0].
    if (!ctx || !frame || frame->buf[0])
        return TQERROR(EINVAL);
    if (!ctx->initialized)
        return TQERROR(EINVAL);
    const TQHWBackend *backend = ctx->device_ctx->backend;
    // No null test on backend is needed: initialized is set only after the backend's own
    // frames_init has succeeded.
    if (!backend->frames_get_buffer)
        return TQERROR(ENOSYS);
    // The frame's reference keeps the frames context, and with it the pool and device, alive while
    // the frame exists. It is taken before the backend call, so the unref on failure releases it
    // together with anything the backend attached.
    frame->hw_frames_ctx = tq_buffer_ref(ref);
    if (!frame->hw_frames_ctx)
        return TQERROR(ENOMEM);
    int ret = backend->frames_get_buffer(ctx, frame);
    if (ret < 0) {
        tq_frame_unref(frame);
        return ret;
    }
    frame->format = ctx->format;
    frame->width = ctx->width;
    frame->height = ctx->height;
    return 0;
}

int tq_hwframe_transfer_get_formats(TQBufferRef *ref, TQHWFrameTransferDirection dir, int **formats, int)
{
    TQHWFramesContext *ctx = frames_of(ref);
    if (!ctx || !formats)
        return TQERROR(EINVAL);
    const TQHWBackend *backend = ctx->device_ctx->backend;
    if (!backend || !backend->transfer_get_formats)
        return TQERROR(ENOSYS);
    return backend->transfer_get_formats(ctx, dir, formats);
}

// The direction follows from which frame has a hw_frames_ctx. The source is tested first, so when
// both have one the call is handled as a download by the source's backend.
int tq_hwframe_transfer_data(TQFrame *dst, const TQFrame *src, int)
{
    if (!dst || !src)
        return TQERROR(EINVAL);
    if (src->hw_frames_ctx) {
        TQHWFramesContext *ctx = frames_of(src->hw_frames_ctx);
        const TQHWBackend *backend = ctx->device_ctx->backend;
        if (!backend || !backend->transfer_data_from)
            return TQERROR(ENOSYS);
        // A destination without buffers is allocated here with the source's dimensions, and a
        // negative format is replaced by sw_format. A destination with buffers is passed on as it
        // is, leaving the backend to judge its format and size.
        if (!dst->buf[0]) {
            if (dst->format < 0)
                dst->format = ctx->sw_format;
            dst->width = src->width;
            dst->height = src->height;
            int ret = tq_frame_get_buffer(dst, 0);
            if (ret < 0)
                return ret;
        }
        return backend->transfer_data_from(ctx, dst, src);
    }
    // For uploads nothing is allocated, so the destination needs its surface beforehand, for
    // example from tq_hwframe_get_buffer.
    if (dst->hw_frames_ctx) {
        TQHWFramesContext *ctx = frames_of(dst->hw_frames_ctx);
        const TQHWBackend *backend = ctx->device_ctx->backend;
        if (!backend || !backend->transfer_data_to)
            return TQERROR(ENOSYS);
        return backend->transfer_data_to(ctx, dst, src);
    }
    return TQERROR(EINVAL);
}
