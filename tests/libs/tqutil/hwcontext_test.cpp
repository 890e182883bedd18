/*
 * Exercises hardware device types, devices, frame pools and transfers using emulated backends, so
 * no real hardware is needed. A backend is installed for a real type name, a device is created
 * from it, a frames context is allocated on that device, filled in and initialised, and frames
 * drawn from it are copied to and from ordinary memory. The backend registry is shared by the
 * whole process, so tests clear it to keep installed backends from leaking into one another.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tqutil/dict.h"
#include "tqutil/frame.h"
#include "tqutil/hwcontext_emulated.h"
#include "tqutil/mem.h"
#include "tqutil/pixdesc.h"

TEST(HwDeviceTypes, RealNamesBothWays)
{
    const char *names[] = {"cuda", "vaapi", "vdpau", "qsv", "d3d11va", "d3d12va", "dxva2", "videotoolbox",
                           "drm", "opencl", "mediacodec", "vulkan", "amf", "oh"};
    for (const char *name : names) {
        TQHWDeviceType t = tq_hwdevice_find_type_by_name(name);
        ASSERT_NE(t, TQ_HWDEVICE_TYPE_NONE) << name;
        EXPECT_STREQ(tq_hwdevice_get_type_name(t), name);
        // Each type must also lead to a pixel format that is marked as living in hardware.
        const TQPixFmtDescriptor *d = tq_pix_fmt_desc_get(tq_hwdevice_get_pix_fmt(t));
        ASSERT_NE(d, nullptr) << name;
        EXPECT_TRUE(d->flags & TQ_PIX_FMT_FLAG_HWACCEL) << name;
    }
    // The lookup is case sensitive, and the emulation has no type name of its own: it stands in
    // under the name of a real type.
    EXPECT_EQ(tq_hwdevice_find_type_by_name("CUDA"), TQ_HWDEVICE_TYPE_NONE);
    EXPECT_EQ(tq_hwdevice_find_type_by_name("emulated"), TQ_HWDEVICE_TYPE_NONE);
    EXPECT_EQ(tq_hwdevice_find_type_by_name(nullptr), TQ_HWDEVICE_TYPE_NONE);
    EXPECT_EQ(tq_hwdevice_get_type_name(TQ_HWDEVICE_TYPE_NONE), nullptr);
}

TEST(HwDeviceShipped, NoTypeCanBeCreated)
{
    // Backends left by an earlier test in this process would make creation succeed, so the
    // registry is emptied first.
    tq_hwdevice_remove_all_backends();
    EXPECT_EQ(tq_hwdevice_iterate_types(TQ_HWDEVICE_TYPE_NONE), TQ_HWDEVICE_TYPE_NONE);
    for (int t = 1; t < TQ_HWDEVICE_TYPE_NB; t++) {
        // The bogus start value proves that a failed creation sets the output to null.
        TQBufferRef *dev = (TQBufferRef *)1;
        EXPECT_EQ(tq_hwdevice_ctx_create(&dev, (TQHWDeviceType)t, nullptr, nullptr, 0), TQERROR(ENOSYS)) << t;
        EXPECT_EQ(dev, nullptr);
    }
    TQBufferRef *dev = nullptr;
    // A known type without a backend gives ENOSYS, while asking for no type at all is an invalid
    // argument.
    EXPECT_EQ(tq_hwdevice_ctx_create(&dev, TQ_HWDEVICE_TYPE_NONE, nullptr, nullptr, 0), TQERROR(EINVAL));
}

// Gives each test a fresh emulated VAAPI device. A failed assertion in SetUp keeps the test body
// from running without one.
class EmulatedHw : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(tq_hwdevice_install_emulated_backend("vaapi"), 0);
        ASSERT_EQ(tq_hwdevice_ctx_create(&device, TQ_HWDEVICE_TYPE_VAAPI, "/dev/dri/renderD128", nullptr, 0), 0);
    }
    void TearDown() override
    {
        // References are released from the dependent object down: frames, then device, then the
        // backends. Tests that made no frames, or already released them, leave null here, which
        // the unref accepts.
        tq_buffer_unref(&frames);
        tq_buffer_unref(&device);
        tq_hwdevice_remove_all_backends();
    }

    // An initialised frames context of NV12 surfaces, 64x36.
    void make_frames(int sw_format = TQ_PIX_FMT_NV12)
    {
        // The fields must be set between allocation and init, because init checks them. An
        // assertion that fails here ends only this helper, not the test calling it.
        frames = tq_hwframe_ctx_alloc(device);
        ASSERT_NE(frames, nullptr);
        auto *fc = (TQHWFramesContext *)frames->data;
        fc->format = TQ_PIX_FMT_VAAPI;
        fc->sw_format = sw_format;
        fc->width = 64;
        fc->height = 36;
        ASSERT_EQ(tq_hwframe_ctx_init(frames), 0);
    }

    TQBufferRef *device = nullptr;
    TQBufferRef *frames = nullptr;
};

TEST_F(EmulatedHw, DeviceRecordsHowItWasMade)
{
    // Iteration starts from NONE and takes the previous type to find the next. With one backend
    // installed, the second call is already at the end.
    EXPECT_EQ(tq_hwdevice_iterate_types(TQ_HWDEVICE_TYPE_NONE), TQ_HWDEVICE_TYPE_VAAPI);
    EXPECT_EQ(tq_hwdevice_iterate_types(TQ_HWDEVICE_TYPE_VAAPI), TQ_HWDEVICE_TYPE_NONE);
    const TQHWEmulatedDevice *info = tq_hwdevice_emulated_info((TQHWDeviceContext *)device->data);
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->device, "/dev/dri/renderD128");
    EXPECT_EQ(info->derived_from, TQ_HWDEVICE_TYPE_NONE);

    TQDictionary *opts = nullptr;
    tq_dict_set(&opts, "driver", "iHD", 0);
    TQBufferRef *second = nullptr;
    ASSERT_EQ(tq_hwdevice_ctx_create(&second, TQ_HWDEVICE_TYPE_VAAPI, nullptr, opts, 0), 0);
    // The options are freed before the device's are read, so the device has to keep its own copy.
    tq_dict_free(&opts);
    info = tq_hwdevice_emulated_info((TQHWDeviceContext *)second->data);
    EXPECT_EQ(info->device, nullptr);
    EXPECT_STREQ(tq_dict_get(info->options, "driver", nullptr, 0)->value, "iHD");
    tq_buffer_unref(&second);
}

TEST_F(EmulatedHw, DerivationNeedsABackendForTheTargetType)
{
    TQBufferRef *derived = nullptr;
    // The source device alone is not enough: the target type needs a backend too, and the output
    // stays null without one.
    EXPECT_EQ(tq_hwdevice_ctx_create_derived(&derived, TQ_HWDEVICE_TYPE_OPENCL, device, 0), TQERROR(ENOSYS));
    EXPECT_EQ(derived, nullptr);
    ASSERT_EQ(tq_hwdevice_install_emulated_backend("opencl"), 0);
    ASSERT_EQ(tq_hwdevice_ctx_create_derived(&derived, TQ_HWDEVICE_TYPE_OPENCL, device, 0), 0);
    auto *ctx = (TQHWDeviceContext *)derived->data;
    EXPECT_EQ(ctx->type, TQ_HWDEVICE_TYPE_OPENCL);
    const TQHWEmulatedDevice *info = tq_hwdevice_emulated_info(ctx);
    // The new device remembers the type it came from and takes over the source's device string.
    EXPECT_EQ(info->derived_from, TQ_HWDEVICE_TYPE_VAAPI);
    EXPECT_STREQ(info->device, "/dev/dri/renderD128");
    tq_buffer_unref(&derived);
    // Deriving the same type hands back the device itself.
    ASSERT_EQ(tq_hwdevice_ctx_create_derived(&derived, TQ_HWDEVICE_TYPE_VAAPI, device, 0), 0);
    // The data is compared, not the reference, because the caller gets a reference of its own to
    // release.
    EXPECT_EQ(derived->data, device->data);
    tq_buffer_unref(&derived);
}

TEST_F(EmulatedHw, UploadAndDownloadCopyThePicture)
{
    make_frames();
    // The returned list ends with NONE and belongs to the caller, who frees it.
    int *formats = nullptr;
    ASSERT_EQ(tq_hwframe_transfer_get_formats(frames, TQ_HWFRAME_TRANSFER_DIRECTION_FROM, &formats, 0), 0);
    EXPECT_EQ(formats[0], TQ_PIX_FMT_NV12);
    EXPECT_EQ(formats[1], TQ_PIX_FMT_NONE);
    tq_free(formats);

    TQFrame *sw = tq_frame_alloc();
    sw->format = TQ_PIX_FMT_NV12;
    sw->width = 64;
    sw->height = 36;
    ASSERT_EQ(tq_frame_get_buffer(sw, 0), 0);
    // The two planes get different patterns that depend on both column and line, so swapped planes
    // or shifted lines are noticed. At x 10, y 2 luma is 10 + 6 = 16 and chroma is 200 - 12 = 188.
    // NV12 has half as many chroma lines, 18, but each is still 64 bytes.
    for (int y = 0; y < 36; y++)
        for (int x = 0; x < 64; x++)
            sw->data[0][y * sw->linesize[0] + x] = (uint8_t)(x + 3 * y);
    for (int y = 0; y < 18; y++)
        for (int x = 0; x < 64; x++)
            sw->data[1][y * sw->linesize[1] + x] = (uint8_t)(200 - x - y);

    TQFrame *hw = tq_frame_alloc();
    ASSERT_EQ(tq_hwframe_get_buffer(frames, hw, 0), 0);
    EXPECT_EQ(hw->format, TQ_PIX_FMT_VAAPI);
    EXPECT_EQ(hw->width, 64);
    ASSERT_NE(hw->hw_frames_ctx, nullptr);
    ASSERT_EQ(tq_hwframe_transfer_data(hw, sw, 0), 0);

    // The target has no format or buffers yet, so the download has to choose the format and
    // allocate the picture.
    TQFrame *down = tq_frame_alloc();
    ASSERT_EQ(tq_hwframe_transfer_data(down, hw, 0), 0);
    EXPECT_EQ(down->format, TQ_PIX_FMT_NV12);
    EXPECT_EQ(down->hw_frames_ctx, nullptr);
    // Only the 64 picture bytes of each line are compared, since the padding and line sizes of the
    // two frames may differ.
    for (int y = 0; y < 36; y++)
        ASSERT_EQ(0, std::memcmp(down->data[0] + y * down->linesize[0], sw->data[0] + y * sw->linesize[0], 64)) << y;
    for (int y = 0; y < 18; y++)
        ASSERT_EQ(0, std::memcmp(down->data[1] + y * down->linesize[1], sw->data[1] + y * sw->linesize[1], 64)) << y;

    // A hardware frame keeps its frames context (and so its device) alive.
    tq_buffer_unref(&frames);
    // From here on hw holds the last references, so the next transfer still has to reach a live
    // frames context to report its error.
    tq_buffer_unref(&device);
    TQFrame *other = tq_frame_alloc();
    other->format = TQ_PIX_FMT_YUV420P;
    EXPECT_EQ(tq_hwframe_transfer_data(other, hw, 0), TQERROR(ENOSYS));  // not a transfer format
    tq_frame_free(&other);
    tq_frame_free(&hw);
    tq_frame_free(&down);
    tq_frame_free(&sw);
}

TEST_F(EmulatedHw, FramesContextChecksFormatsAndSize)
{
    frames = tq_hwframe_ctx_alloc(device);
    auto *fc = (TQHWFramesContext *)frames->data;
    // One context is reused for three failing inits, with a single field wrong each time, so each
    // error has one cause.
    fc->format = TQ_PIX_FMT_CUDA;  // another type's surfaces
    fc->sw_format = TQ_PIX_FMT_NV12;
    fc->width = 64;
    fc->height = 36;
    EXPECT_EQ(tq_hwframe_ctx_init(frames), TQERROR(ENOSYS));
    fc->format = TQ_PIX_FMT_VAAPI;
    // The software side must be an ordinary memory format, so a hardware format is invalid there.
    fc->sw_format = TQ_PIX_FMT_VAAPI;
    EXPECT_EQ(tq_hwframe_ctx_init(frames), TQERROR(EINVAL));
    fc->sw_format = TQ_PIX_FMT_NV12;
    fc->width = 0;
    EXPECT_EQ(tq_hwframe_ctx_init(frames), TQERROR(EINVAL));
    TQFrame *f = tq_frame_alloc();
    EXPECT_EQ(tq_hwframe_get_buffer(frames, f, 0), TQERROR(EINVAL));  // not initialised
    tq_frame_free(&f);
    // Neither frame has a frames context, so there is no backend to carry out the copy.
    TQFrame *a = tq_frame_alloc(), *b = tq_frame_alloc();
    EXPECT_EQ(tq_hwframe_transfer_data(a, b, 0), TQERROR(EINVAL));  // neither side is hardware
    tq_frame_free(&a);
    tq_frame_free(&b);
}
