// Hardware acceleration of decoders: the device a decoder gets from the registry (found
// or created per its -hwaccel method), and the codec's pixel-format choice that accepts a
// hardware format only for that device.
#include "korvex/korvex_dec.h"


#include "tqcodec/tqcodec.h"
#include "tqutil/buffer.h"
#include "tqutil/error.h"
#include "tqutil/log.h"
#include "tqutil/pixdesc.h"

#include "korvex/korvex_hwdev.h"

namespace {

// Picks the hardware device of a decoder and later the pixel format that fits it.
// decoder_hw_device_setup runs before the codec is opened: from the device name and the method it
// finds a registered device or creates one, then stores its type in the decoder and a reference in
// the codec context. decoder_get_format compares that stored type with the codec's hardware
// configurations when a format must be chosen. Finding no device is an error for the generic
// method, but merely turns the auto method off.
HwDeviceEntry *find_by_type(TQHWDeviceType type) { return hwdev_find_by_type(type); }

int create_for_type(TQHWDeviceType type, const char *device, HwDeviceEntry **dev)
{
    *dev = nullptr;
    return hwdev_create_for_type(type, device, dev);
}

// Gives the log calls a printable string even for a type without a name.
const char *type_name(TQHWDeviceType type)
{
    const char *name = tq_hwdevice_get_type_name(type);
    return name ? name : "none";
}

// First pass: a type with exactly one registered device; second: a new device per type.
HwDeviceEntry *auto_search(Decoder *d, const TQCodec *codec, const char *device_name, TQHWDeviceType *type)
{
    HwDeviceEntry *dev = nullptr;
    // An existing device beats the order of the codec's list: with types A and B listed and a
    // device registered just for B, B is chosen and nothing is created for A.
    for (int i = 0; !dev; i++) {
        const TQCodecHWConfig *config = tqcodec_get_hw_config(codec, i);
        if (!config)
            break;
        *type = config->device_type;
        if ((dev = find_by_type(*type)))
            tq_log(d, LOG_LEVEL_INFO, "Using auto hwaccel type %s with existing device %s.\n", type_name(*type),
                   dev->name);
    }
    for (int i = 0; !dev; i++) {
        const TQCodecHWConfig *config = tqcodec_get_hw_config(codec, i);
        if (!config)
            break;
        *type = config->device_type;
        // A type that cannot be created is skipped, and the next one gets its chance.
        if (create_for_type(*type, device_name, &dev) < 0 || !dev)
            continue;
        if (device_name)
            tq_log(d, LOG_LEVEL_INFO, "Using auto hwaccel type %s with new device created from %s.\n",
                   type_name(*type), device_name);
        else
            tq_log(d, LOG_LEVEL_INFO, "Using auto hwaccel type %s with new default device.\n", type_name(*type));
    }
    // Both loops stop as soon as dev is set, so *type then matches it; the caller relies on this.
    return dev;
}

// Without a method, a device is used only when the codec can take one that is already
// registered without ambiguity.
HwDeviceEntry *implicit_device(const TQCodec *codec)
{
    for (int i = 0;; i++) {
        const TQCodecHWConfig *config = tqcodec_get_hw_config(codec, i);
        if (!config)
            return nullptr;
        // The device is handed over through hw_device_ctx, so configurations that do not take one
        // are of no use here.
        if (!(config->methods & TQ_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX))
            continue;
        if (HwDeviceEntry *dev = find_by_type(config->device_type))
            return dev;
    }
}

}  // namespace

// A result of 0 does not promise a device: hw_device_ctx stays null when decoding goes on without
// one.
int decoder_hw_device_setup(Decoder *d, TQCodecContext *ctx, const TQCodec *codec, const char *device_name)
{
    HwDeviceEntry *dev = nullptr;
    TQHWDeviceType type = d->hwaccel_device_type;
    bool auto_device = false;
    int err = 0;
    if (device_name) {
        dev = hwdev_find_by_name(device_name);
        if (!dev) {
            if (d->hwaccel_id == HWACCEL_AUTO)
                auto_device = true;
            else if (d->hwaccel_id == HWACCEL_GENERIC)
                err = create_for_type(type, device_name, &dev);
            else
                return 0;
        } else if (d->hwaccel_id == HWACCEL_AUTO) {
            // Under auto, the named device decides the type; otherwise its type must equal the one
            // configured.
            type = dev->type;
        } else if (dev->type != type) {
            tq_log(d, LOG_LEVEL_ERROR,
                   "Invalid hwaccel device specified for decoder: device %s of type %s is not usable with hwaccel "
                   "%s.\n",
                   dev->name, type_name(dev->type), type_name(type));
            return TQERROR(EINVAL);
        }
    } else if (d->hwaccel_id == HWACCEL_AUTO) {
        auto_device = true;
    } else if (d->hwaccel_id == HWACCEL_GENERIC) {
        dev = find_by_type(type);
        // find_by_type also returns nothing when several devices share the type, so the one
        // registered under this fixed name is tried before a new one is made.
        if (!dev && type == TQ_HWDEVICE_TYPE_QSV)
            dev = hwdev_find_by_name("__qsv_device");
        if (!dev)
            err = create_for_type(type, nullptr, &dev);
    } else {
        if (!(dev = implicit_device(codec)))
            return 0;
        type = dev->type;
    }

    if (auto_device) {
        if (!tqcodec_get_hw_config(codec, 0))
            return 0;
        if (!(dev = auto_search(d, codec, device_name, &type))) {
            tq_log(d, LOG_LEVEL_INFO, "Auto hwaccel disabled: no device found.\n");
            // Makes decoder_get_format pass over hardware formats from now on.
            d->hwaccel_id = HWACCEL_NONE;
            return 0;
        }
    }
    if (!dev) {
        tq_log(d, LOG_LEVEL_ERROR, "No device available for decoder: device type %s needed for codec %s.\n",
               type_name(type), codec->name);
        // Prefers the reason the creation gave, with ENODEV when there is none.
        return err < 0 ? err : TQERROR(ENODEV);
    }
    // The auto and implicit searches may have changed the type, and decoder_get_format compares
    // against this field.
    d->hwaccel_device_type = type;
    ctx->hw_device_ctx = tq_buffer_ref(dev->device_ref);
    return ctx->hw_device_ctx ? 0 : TQERROR(ENOMEM);
}

// Takes the first entry, in the codec's order, that is a software format or a hardware format of
// the chosen device type. With hardware formats for types A and B followed by a software one, a
// type B device skips A and returns B. A list without a match ends at TQ_PIX_FMT_NONE, which is
// then returned.
int decoder_get_format(TQCodecContext *s, const int *pix_fmts)
{
    auto *d = static_cast<Decoder *>(s->opaque);
    int ret = decoder_multiview_setup(d, s);
    if (ret < 0) {
        char e[TQ_ERROR_MAX_STRING_SIZE];
        tq_log(d, LOG_LEVEL_ERROR, "Error setting up multiview decoding: %s\n", tq_err2str(ret, e));
        return TQ_PIX_FMT_NONE;
    }
    const int *p = pix_fmts;
    for (; *p != TQ_PIX_FMT_NONE; p++) {
        const TQPixFmtDescriptor *desc = tq_pix_fmt_desc_get(*p);
        if (!desc || !(desc->flags & TQ_PIX_FMT_FLAG_HWACCEL))
            break;
        // Applies even when implicit_device attached a device: without a method, hardware formats
        // are not chosen.
        if (d->hwaccel_id != HWACCEL_GENERIC && d->hwaccel_id != HWACCEL_AUTO)
            continue;
        const TQCodecHWConfig *config = nullptr;
        // Leaves config null when no configuration offers this format through a device context.
        for (int i = 0; (config = tqcodec_get_hw_config(s->codec, i)); i++)
            if ((config->methods & TQ_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) && config->pix_fmt == *p)
                break;
        if (config && config->device_type == d->hwaccel_device_type) {
            d->hwaccel_pix_fmt = *p;
            break;
        }
    }
    return *p;
}
