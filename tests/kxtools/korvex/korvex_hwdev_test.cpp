// The hardware device registry: parsing of device texts, naming, lookups, derivation,
// the filter device choice, and the failure of types without a backend.
#include <gtest/gtest.h>

#include <string>

#include "korvex/korvex_hwdev.h"
#include "korvex_mux_fixture.h"
#include "korvex/korvex_opt.h"

#include "tqutil/dict.h"
#include "tqutil/error.h"
#include "tqutil/hwcontext_emulated.h"

namespace {

// Drives the hardware device registry through its text parser, its creation by type and its option
// handlers, with emulated backends doing the device creation. The registry is process-wide state,
// so the fixture installs five backends before each test and empties the registry and the backends
// after it. Results are read back on two sides: the registry's lookups, count and log text show
// what was registered, and info() shows what reached the backend.
class HwDeviceRegistry : public ::testing::Test {
protected:
    void SetUp() override
    {
        // drm and d3d11va are left out on purpose of the list: TypesWithoutABackendFailClearly
        // needs known types that have no backend.
        for (const char *type : {"cuda", "vaapi", "opencl", "vulkan", "qsv"})
            ASSERT_EQ(tq_hwdevice_install_emulated_backend(type), 0);
    }
    void TearDown() override
    {
        // Devices are released before the backends that made them are removed. This call also
        // clears transcode_settings.filter_hw_device, so one test's choice does not reach the
        // next.
        hwdev_release_all();
        tq_hwdevice_remove_all_backends();
    }
    static const TQHWEmulatedDevice *info(const HwDeviceEntry *dev)
    {
        return tq_hwdevice_emulated_info((const TQHWDeviceContext *)dev->device_ref->data);
    }
};

// Applied in order on one registry: later rows see what earlier rows registered.
struct SpecCase {
    const char *spec;
    int result;
    const char *name;        // registered name, or the expected reason on failure
    const char *device = nullptr;   // device text the backend got (null: none)
    const char *options = "";       // "k=v,k2=v2" the backend got
    TQHWDeviceType derived = TQ_HWDEVICE_TYPE_NONE;  // source type of a derived device
};

TEST_F(HwDeviceRegistry, ParsesNamesAndCreatesEveryForm)
{
    // A text is a type, an optional =name, then @source or :device, then options after a comma.
    // "vulkan=vk2:1,debug=0" gives type vulkan, name vk2, device "1" and option debug=0. Without a
    // name, the type and a free number are used. Order matters: the second cuda becomes cuda1
    // because the first row took cuda0, and the second va fails because the name is taken.
    const SpecCase cases[] = {
        {"cuda", 0, "cuda0", nullptr, "", TQ_HWDEVICE_TYPE_NONE},
        {"cuda", 0, "cuda1", nullptr, "", TQ_HWDEVICE_TYPE_NONE},
        {"vaapi=va:/dev/dri/renderD128", 0, "va", "/dev/dri/renderD128", "", TQ_HWDEVICE_TYPE_NONE},
        {"vaapi=va:/dev/dri/renderD129", TQERROR(EINVAL), "named device already exists"},
        // A derived device stands on its source's device.
        {"opencl=ocl@va", 0, "ocl", "/dev/dri/renderD128", "", TQ_HWDEVICE_TYPE_VAAPI},
        {"opencl=ocl2@nope", TQERROR(EINVAL), "invalid source device name"},
        {"vulkan:,debug=1", 0, "vulkan0", nullptr, "debug=1", TQ_HWDEVICE_TYPE_NONE},
        {"vulkan=vk,debug=1,queue=2", 0, "vk", nullptr, "debug=1,queue=2", TQ_HWDEVICE_TYPE_NONE},
        {"vulkan=vk2:1,debug=0", 0, "vk2", "1", "debug=0", TQ_HWDEVICE_TYPE_NONE},
        {"vulkan=vk3:", 0, "vk3", nullptr, "", TQ_HWDEVICE_TYPE_NONE},
        {"vulkan=vk4:0,novalue", TQERROR(EINVAL), "failed to parse options"},
        {"vulkan=vk5,", 0, "vk5", nullptr, "", TQ_HWDEVICE_TYPE_NONE},
        {"nosuchtype", TQERROR(EINVAL), "unknown device type"},
        {"", TQERROR(EINVAL), "unknown device type"},
        {"CUDA", TQERROR(EINVAL), "unknown device type"},
    };
    // Counts the rows that succeeded so far; a failing row must leave hwdev_count() at this value.
    int registered = 0;
    for (const auto &c : cases) {
        // A new capture for each row, so the exact comparison below sees this row's message alone.
        MuxLogCapture log;
        HwDeviceEntry *dev = nullptr;
        EXPECT_EQ(hwdev_create_from_spec(c.spec, &dev), c.result) << c.spec;
        if (c.result < 0) {
            EXPECT_EQ(dev, nullptr) << c.spec;
            EXPECT_EQ(log.str(), "Invalid device specification \"" + std::string(c.spec) + "\": " + c.name + "\n");
            EXPECT_EQ(hwdev_count(), registered) << c.spec;
            continue;
        }
        registered++;
        ASSERT_NE(dev, nullptr) << c.spec;
        EXPECT_STREQ(dev->name, c.name);
        // Compares pointers: the lookup must return the registered entry itself.
        EXPECT_EQ(hwdev_find_by_name(c.name), dev);
        const TQHWEmulatedDevice *made = info(dev);
        ASSERT_NE(made, nullptr);
        // Null becomes "(none)" on both sides, so an empty device text passed to the backend would
        // still differ from no text at all.
        EXPECT_STREQ(made->device ? made->device : "(none)", c.device ? c.device : "(none)") << c.spec;
        char *opts = nullptr;
        // Joins the options back into "k=v,k2=v2" for one comparison. With no options the result
        // is an empty string, and the caller frees it in either case.
        ASSERT_EQ(tq_dict_get_string(made->options, &opts, '=', ','), 0);
        EXPECT_STREQ(opts, c.options) << c.spec;
        tq_free(opts);
        EXPECT_EQ(made->derived_from, c.derived) << c.spec;
    }
    EXPECT_EQ(hwdev_count(), registered);
}

TEST_F(HwDeviceRegistry, GeneratedNamesFillTheFirstGap)
{
    ASSERT_EQ(hwdev_create_from_spec("cuda=cuda0", nullptr), 0);
    ASSERT_EQ(hwdev_create_from_spec("cuda=cuda2", nullptr), 0);
    // The search takes the lowest free number: cuda0 is taken, cuda1 is free, so cuda2 is never
    // reached. The caller frees the returned name.
    char *name = hwdev_unique_name(TQ_HWDEVICE_TYPE_CUDA);
    EXPECT_STREQ(name, "cuda1");
    tq_free(name);
    EXPECT_EQ(hwdev_find_by_name("Cuda0"), nullptr) << "names compare case-sensitively";
}

TEST_F(HwDeviceRegistry, TypeLookupNeedsExactlyOneDevice)
{
    // Null has two meanings here: no device of the type, as now, or more than one, as below.
    EXPECT_EQ(hwdev_find_by_type(TQ_HWDEVICE_TYPE_CUDA), nullptr);
    HwDeviceEntry *first = nullptr;
    ASSERT_EQ(hwdev_create_from_spec("cuda", &first), 0);
    EXPECT_EQ(hwdev_find_by_type(TQ_HWDEVICE_TYPE_CUDA), first);
    ASSERT_EQ(hwdev_create_from_spec("cuda", nullptr), 0);
    EXPECT_EQ(hwdev_find_by_type(TQ_HWDEVICE_TYPE_CUDA), nullptr) << "two devices leave the choice open";

    // So a decoder asking by type alone gets a third device.
    HwDeviceEntry *third = nullptr;
    // The "2" is the device text for the backend. The name cuda2 comes from the registry, since
    // cuda0 and cuda1 are taken; the equal digits are chance.
    ASSERT_EQ(hwdev_create_for_type(TQ_HWDEVICE_TYPE_CUDA, "2", &third), 0);
    EXPECT_STREQ(third->name, "cuda2");
    EXPECT_STREQ(info(third)->device, "2");
    EXPECT_EQ(hwdev_count(), 3);
}

TEST_F(HwDeviceRegistry, TypesWithoutABackendFailClearly)
{
    MuxLogCapture log;
    HwDeviceEntry *dev = nullptr;
    // ENOSYS, not EINVAL: the type name is known and the text parses, but nothing can create the
    // device.
    EXPECT_EQ(hwdev_create_from_spec("drm:/dev/dri/card0", &dev), TQERROR(ENOSYS));
    EXPECT_EQ(hwdev_create_for_type(TQ_HWDEVICE_TYPE_D3D11VA, nullptr, &dev), TQERROR(ENOSYS));
    EXPECT_EQ(dev, nullptr);
    EXPECT_EQ(hwdev_count(), 0);
    const std::string line = "Device creation failed: " + std::to_string(TQERROR(ENOSYS)) + ".\n";
    const std::string text = log.str();
    // The second search starts one character past the first match, so it succeeds only if the line
    // was logged twice, once for each call above.
    const size_t first = text.find(line);
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_NE(text.find(line, first + 1), std::string::npos) << "both creation paths report it: " << text;
    EXPECT_EQ(hwdev_find_by_name("drm0"), nullptr) << "a failed device takes no name";
}

TEST_F(HwDeviceRegistry, FiltersGetTheChosenOrTheNewestDevice)
{
    MuxLogCapture log;
    EXPECT_EQ(hwdev_pick_for_filters(), nullptr);
    HwDeviceEntry *va = nullptr, *vk = nullptr;
    ASSERT_EQ(hwdev_create_from_spec("vaapi=va", &va), 0);
    EXPECT_EQ(hwdev_pick_for_filters(), va->device_ref);
    EXPECT_EQ(log.str(), "") << "one device needs no warning";

    ASSERT_EQ(hwdev_create_from_spec("vulkan=vk", &vk), 0);
    // With several devices and no explicit choice, the one registered last wins, and the warning
    // names it.
    EXPECT_EQ(hwdev_pick_for_filters(), vk->device_ref);
    EXPECT_EQ(log.str(), "There are 2 hardware devices. device vk of type vulkan is picked for filters by default. "
                         "Set hardware device explicitly with the filter_hw_device option if device vk is not usable "
                         "for filters.\n");

    // va is the older device, so getting it back shows that the choice overrides the newest.
    transcode_settings.filter_hw_device = va;
    EXPECT_EQ(hwdev_pick_for_filters(), va->device_ref);
    // va and vk point to released entries from here on, so the checks below use only the setting,
    // the count and a name lookup.
    hwdev_release_all();
    EXPECT_EQ(transcode_settings.filter_hw_device, nullptr) << "the choice must not outlive the registry";
    EXPECT_EQ(hwdev_count(), 0);
    EXPECT_EQ(hwdev_find_by_name("va"), nullptr);
}

TEST_F(HwDeviceRegistry, OptionsRegisterDevicesAndChooseTheFilterDevice)
{
    MuxLogCapture log;
    ASSERT_EQ(handle_option_init_hw_device(nullptr, "init_hw_device", "vaapi=va:/dev/dri/renderD128"), 0);
    // The option's path goes into child_device, while the device text is the fixed "hw_any" and
    // the name is fixed too.
    ASSERT_EQ(handle_option_qsv_device(nullptr, "qsv_device", "/dev/dri/renderD129"), 0);
    const HwDeviceEntry *qsv = hwdev_find_by_name("__qsv_device");
    ASSERT_NE(qsv, nullptr);
    EXPECT_STREQ(info(qsv)->device, "hw_any");
    char *opts = nullptr;
    ASSERT_EQ(tq_dict_get_string(info(qsv)->options, &opts, '=', ','), 0);
    EXPECT_STREQ(opts, "child_device=/dev/dri/renderD129");
    tq_free(opts);

    EXPECT_EQ(handle_option_filter_hw_device(nullptr, "filter_hw_device", "nope"), TQERROR(EINVAL));
    EXPECT_EQ(log.str(), "Invalid filter device nope.\n");
    // Succeeds after the failed "nope", so an unknown name leaves no choice set.
    ASSERT_EQ(handle_option_filter_hw_device(nullptr, "filter_hw_device", "va"), 0);
    EXPECT_EQ(hwdev_pick_for_filters(), hwdev_find_by_name("va")->device_ref) << "the choice beats the newest device";
    // A second choice is refused even when it names the same device.
    EXPECT_EQ(handle_option_filter_hw_device(nullptr, "filter_hw_device", "va"), TQERROR(EINVAL));
    EXPECT_NE(log.str().find("Only one filter device can be used.\n"), std::string::npos) << log.str();
}

}  // namespace
