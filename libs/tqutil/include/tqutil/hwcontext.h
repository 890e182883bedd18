// Hardware devices and hardware frame pools. The build ships the table of device types but
// no backend: creating a device fails with ENOSYS. Tests install an emulated backend
// (tqutil/hwcontext_emulated.h).
#pragma once

#include <cstddef>

#include "tqutil/buffer.h"
#include "tqutil/common.h"
#include "tqutil/log.h"

struct TQDictionary;
struct TQFrame;

enum TQHWDeviceType {
    TQ_HWDEVICE_TYPE_NONE = 0,
    TQ_HWDEVICE_TYPE_VDPAU,
    TQ_HWDEVICE_TYPE_CUDA,
    TQ_HWDEVICE_TYPE_VAAPI,
    TQ_HWDEVICE_TYPE_DXVA2,
    TQ_HWDEVICE_TYPE_QSV,
    TQ_HWDEVICE_TYPE_VIDEOTOOLBOX,
    TQ_HWDEVICE_TYPE_D3D11VA,
    TQ_HWDEVICE_TYPE_DRM,
    TQ_HWDEVICE_TYPE_OPENCL,
    TQ_HWDEVICE_TYPE_MEDIACODEC,
    TQ_HWDEVICE_TYPE_VULKAN,
    TQ_HWDEVICE_TYPE_D3D12VA,
    TQ_HWDEVICE_TYPE_AMF,
    TQ_HWDEVICE_TYPE_OHCODEC,
    TQ_HWDEVICE_TYPE_NB
};

struct TQHWBackend;

// A device, always held through a TQBufferRef whose data points to it.
struct TQHWDeviceContext {
    const TQClass *tq_class;
    TQHWDeviceType type;
    void *hwctx;                 // the backend's device state
    void (*free)(TQHWDeviceContext *ctx);  // user callback before the device goes
    void *user_opaque;
    const TQHWBackend *backend;  // set at allocation; null when the type has none
};

// A pool of hardware frames of one format and size on one device.
struct TQHWFramesContext {
    const TQClass *tq_class;
    TQBufferRef *device_ref;
    TQHWDeviceContext *device_ctx;
    void *hwctx;                 // the backend's frames state
    TQBufferPool *pool;          // set by the user, or by the backend at init
    int initial_pool_size;
    int format;                  // the hardware pixel format
    int sw_format;               // the pixel format of the surface contents
    int width, height;
    void *backend_priv;
    int initialized;
};

// The type named `name` ("cuda", "vaapi", ...), or NONE.
TQHWDeviceType tq_hwdevice_find_type_by_name(const char *name);
// The name of type, or null.
const char *tq_hwdevice_get_type_name(TQHWDeviceType type);
// Iterates the types this process can create (those with a backend): NONE starts, NONE ends.
TQHWDeviceType tq_hwdevice_iterate_types(TQHWDeviceType prev);
// The hardware pixel format of a type's frames, or -1.
int tq_hwdevice_get_pix_fmt(TQHWDeviceType type);

// Allocates an uninitialised device of `type`; null without memory or for NONE.
TQBufferRef *tq_hwdevice_ctx_alloc(TQHWDeviceType type);
// Opens device `device` (may be null) of `type` with backend options. On success *device_ctx
// holds a new reference. ENOSYS when the type has no backend.
int tq_hwdevice_ctx_create(TQBufferRef **device_ctx, TQHWDeviceType type, const char *device, TQDictionary *opts,
                           int flags);
// Creates a device of `type` from an existing device (a no-op reference when the types
// match). ENOSYS when the backend cannot derive.
int tq_hwdevice_ctx_create_derived(TQBufferRef **dst_ctx, TQHWDeviceType type, TQBufferRef *src_ctx, int flags);
int tq_hwdevice_ctx_create_derived_opts(TQBufferRef **dst_ctx, TQHWDeviceType type, TQBufferRef *src_ctx,
                                        TQDictionary *options, int flags);

// A frames context on the device (a new reference inside), or null.
TQBufferRef *tq_hwframe_ctx_alloc(TQBufferRef *device_ctx);
// Validates format, sw_format and size and sets up the pool. 0 or an error.
int tq_hwframe_ctx_init(TQBufferRef *ref);
// Fills frame (which must be clean) with a new hardware frame of the pool. 0 or an error.
int tq_hwframe_get_buffer(TQBufferRef *hwframe_ctx, TQFrame *frame, int flags);

enum TQHWFrameTransferDirection {
    TQ_HWFRAME_TRANSFER_DIRECTION_FROM,  // download: hardware to software
    TQ_HWFRAME_TRANSFER_DIRECTION_TO,    // upload: software to hardware
};
// The software formats a transfer can use, ending in TQ_PIX_FMT_NONE; free with tq_free.
int tq_hwframe_transfer_get_formats(TQBufferRef *hwframe_ctx, TQHWFrameTransferDirection dir, int **formats,
                                    int flags);
// Copies the picture between a hardware frame and a software frame (one of the two has a
// frames context). A software dst without buffers gets new ones, in the frames context's
// software format when dst->format is unset. Properties are not copied. 0 or an error.
int tq_hwframe_transfer_data(TQFrame *dst, const TQFrame *src, int flags);

// What a backend provides; every member may be null when the backend lacks the operation.
struct TQHWBackend {
    const char *name;
    int (*device_create)(TQHWDeviceContext *ctx, const char *device, TQDictionary *opts, int flags);
    int (*device_derive)(TQHWDeviceContext *dst, TQHWDeviceContext *src, TQDictionary *opts, int flags);
    void (*device_uninit)(TQHWDeviceContext *ctx);
    int (*frames_init)(TQHWFramesContext *ctx);
    void (*frames_uninit)(TQHWFramesContext *ctx);
    int (*frames_get_buffer)(TQHWFramesContext *ctx, TQFrame *frame);
    int (*transfer_get_formats)(TQHWFramesContext *ctx, TQHWFrameTransferDirection dir, int **formats);
    int (*transfer_data_to)(TQHWFramesContext *ctx, TQFrame *dst, const TQFrame *src);
    int (*transfer_data_from)(TQHWFramesContext *ctx, TQFrame *dst, const TQFrame *src);
};

// Installs (or, with null, removes) the backend of a type. Thread-safe; devices already
// created keep the backend they were made with.
int tq_hwdevice_set_backend(TQHWDeviceType type, const TQHWBackend *backend);
