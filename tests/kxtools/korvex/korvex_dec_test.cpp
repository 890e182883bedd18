// Decoder steps that need no running thread: timestamp estimation, view outputs,
// opening with options and hardware methods, and loopback arguments.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvex/korvex.h"
#include "korvex/korvex_dec.h"
#include "korvex/korvex_hwdev.h"
#include "korvex/korvex_mux.h"
#include "korvex_test_support.h"

#include "tqcodec/tqcodec.h"
#include "tqutil/dict.h"
#include "tqutil/error.h"
#include "tqutil/frame.h"
#include "tqutil/hwcontext_emulated.h"
#include "tqutil/mem.h"
#include "tqutil/pixdesc.h"
#include "tqutil/samplefmt.h"

namespace {

// The tests call the decoder's steps directly on dec, with no scheduler thread running, and check
// its fields and the recorded log. Devices, backends, the log hook and runtime_settings are
// global, so TearDown puts them back for the next test.
struct DecUnit : ::testing::Test {
    // Member initialisers run once per test object, so a test that calls TearDown by hand has to
    // allocate sch and par again before it calls SetUp.
    Scheduler *sch = scheduler_alloc();
    Decoder *dec = nullptr;
    LogRecorder logs{LOG_LEVEL_VERBOSE};
    TQCodecParameters *par = tqcodec_parameters_alloc();
    TQDictionary *opts = nullptr;
    int saved_xerror = runtime_settings.xerror;

    void SetUp() override
    {
        logs.install();
        ASSERT_EQ(decoder_alloc(&dec, sch, 0), 0);
    }
    void TearDown() override
    {
        // dec may already be null here, as after a failed open. The decoder goes before the
        // scheduler it was registered with.
        decoder_free(&dec);
        EXPECT_EQ(dec, nullptr);
        scheduler_free(&sch);
        tqcodec_parameters_free(&par);
        tq_dict_free(&opts);
        // Devices are released before the emulated backends that made them are removed.
        hwdev_release_all();
        tq_hwdevice_remove_all_backends();
        runtime_settings.xerror = saved_xerror;
        logs.restore();
    }
    // Opens a fresh decoder of par with o (codec and parameters filled in).
    int open_with(DecoderOptions o)
    {
        decoder_free(&dec);
        o.codec = tqcodec_find_decoder(par->codec_id);
        o.par = par;
        o.name = "0:1";
        return decoder_open_for_stream(&dec, sch, &opts, &o, nullptr);
    }
    void rawvideo()
    {
        par->codec_type = TQMEDIA_TYPE_VIDEO;
        par->codec_id = TQ_CODEC_ID_RAWVIDEO;
        par->width = 4;
        par->height = 2;
        par->format = TQ_PIX_FMT_GRAY8;
    }
};

// ---- audio timestamps ----

struct AudioIn {
    int rate;
    int64_t pts;  // NO_TIMESTAMP: missing
    TQRational tb;
    int nb_samples;
};
// The same moment is checked in two units: pts is in samples of the frame's own rate, last_pts in
// the base the decoder keeps between frames.
struct AudioOut {
    int64_t pts;            // in 1/rate
    TQRational last_tb;     // the decoder's base after the frame
    int64_t last_pts;       // in last_tb
};

// The decoder remembers the last position in a base fine enough for both the old and the new rate,
// so a rate change adds no rounding error. The frame itself always leaves with a base of 1/rate.
TEST_F(DecUnit, AudioTimestampsStayExactAcrossSampleRateChanges)
{
    struct Case {
        const char *name;
        std::vector<AudioIn> in;
        std::vector<AudioOut> out;
        bool warns;
    };
    // In the first case 7056000 is 160 * 44100 and 147 * 48000. The second frame starts at
    // 441/44100 s, which is 10 ms: 480 samples at 48 kHz, or 70560 ticks of the shared base. In
    // the last case the two rates have no common factor, so an exact base would need their
    // product, about 4.6e12. With 1/28224000, 100 samples at 2147483 Hz become 1314.3 ticks,
    // stored as 1314, which still rounds to sample 100 at the new rate.
    const Case cases[] = {
        {"44.1 kHz then 48 kHz share 1/7056000",
         {{44100, 0, {1, 44100}, 441}, {48000, 441, {1, 44100}, 480}},
         {{0, {1, 44100}, 0}, {480, {1, 7056000}, 70560}},
         false},
        {"missing timestamps continue from the previous frame",
         {{8000, 0, {1, 1000}, 80}, {8000, NO_TIMESTAMP, {1, 1000}, 80}, {8000, NO_TIMESTAMP, {1, 1000}, 40}},
         {{0, {1, 8000}, 0}, {80, {1, 8000}, 80}, {160, {1, 8000}, 160}},
         false},
        {"a finer frame base that the new base divides is kept",
         {{48000, 0, {1, 96000}, 480}},
         {{0, {1, 96000}, 0}},
         false},
        {"uncombinable rates fall back to 1/28224000",
         {{2147483, 0, {1, 2147483}, 100}, {2147481, NO_TIMESTAMP, {1, 2147483}, 100}},
         {{0, {1, 2147483}, 0}, {100, {1, 28224000}, 1314}},
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The remembered base and position carry over from frame to frame, so every case needs a
        // new decoder. TearDown also frees sch and par; sch has to exist again before SetUp, which
        // allocates the decoder with it.
        TearDown();
        sch = scheduler_alloc();
        par = tqcodec_parameters_alloc();
        logs.clear();
        SetUp();
        for (size_t i = 0; i < c.in.size(); i++) {
            TQFrame *f = tq_frame_alloc();
            f->sample_rate = c.in[i].rate;
            f->pts = c.in[i].pts;
            f->time_base = c.in[i].tb;
            f->nb_samples = c.in[i].nb_samples;
            // The call rewrites pts, time_base and duration in the frame itself, so the expected
            // values are compared with c.in and not with what the frame held before.
            decoder_audio_timestamps(dec, f);
            EXPECT_EQ(f->pts, c.out[i].pts) << "frame " << i;
            EXPECT_EQ(tq_cmp_q(f->time_base, {1, c.in[i].rate}), 0) << "frame " << i;
            EXPECT_EQ(f->duration, c.in[i].nb_samples);
            EXPECT_EQ(tq_cmp_q(dec->last_frame_tb, c.out[i].last_tb), 0)
                << "frame " << i << ": " << dec->last_frame_tb.num << "/" << dec->last_frame_tb.den;
            EXPECT_EQ(dec->last_frame_pts, c.out[i].last_pts) << "frame " << i;
            tq_frame_free(&f);
        }
        // Comparing with c.warns also checks that the three exact cases stay silent.
        EXPECT_EQ(logs.contains("Audio timestamps cannot be represented exactly"), c.warns);
    }
}

// ---- video timestamps ----

struct VideoIn {
    int64_t pts;  // best-effort timestamp
    int64_t duration;
};

// The estimate matters beyond the frame it belongs to: added to the last pts, it gives the time of
// a following frame without a timestamp.
TEST_F(DecUnit, VideoDurationEstimatePrefersTheRightSource)
{
    struct Case {
        const char *name;
        int flags;
        TQRational framerate_in;
        std::vector<VideoIn> in;
        std::vector<int64_t> want_duration;  // last_frame_duration_est after each frame
        std::vector<int64_t> want_pts;
    };
    // The first frame has no predecessor, so a pts step can count only from the second on. With
    // unreliable timestamps the estimate is therefore 30 at first and 40 after the step from 0 to
    // 40, while with reliable ones the container's 30 stays. At 25 frames per second a frame lasts
    // 1000 / 25 = 40 ticks, so two frames without timestamps land on 0 and 40. Without any rate
    // the step is a single tick, giving 0 and 1.
    const Case cases[] = {
        {"a frame duration of 1 against a step of 40 uses the step", 0, {0, 1},
         {{0, 1}, {40, 1}, {80, 1}}, {1, 40, 40}, {0, 40, 80}},
        {"container durations win when timestamps are reliable", 0, {0, 1},
         {{0, 30}, {40, 30}}, {30, 30}, {0, 40}},
        {"unreliable timestamps use the pts step over the frame duration", DECODER_FLAG_TS_UNRELIABLE, {0, 1},
         {{0, 30}, {40, 30}}, {30, 40}, {0, 40}},
        {"missing timestamps are extrapolated by the frame rate", 0, {25, 1},
         {{NO_TIMESTAMP, 0}, {NO_TIMESTAMP, 0}}, {40, 40}, {0, 40}},
        {"nothing known gives one tick", 0, {0, 1}, {{NO_TIMESTAMP, 0}, {NO_TIMESTAMP, 0}}, {1, 1}, {0, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // One decoder serves all cases, so the state that the estimate reads is reset by hand.
        // NO_TIMESTAMP as the last pts means that there is no previous frame.
        dec->flags = c.flags;
        dec->framerate_in = c.framerate_in;
        dec->last_frame_pts = NO_TIMESTAMP;
        dec->last_frame_duration_est = 0;
        for (size_t i = 0; i < c.in.size(); i++) {
            TQFrame *f = tq_frame_alloc();
            f->best_effort_timestamp = c.in[i].pts;
            f->duration = c.in[i].duration;
            // Ticks are milliseconds, so the numbers in the table are milliseconds too.
            f->time_base = {1, 1000};
            ASSERT_EQ(decoder_video_timestamps(dec, f), 0);
            EXPECT_EQ(f->pts, c.want_pts[i]) << "frame " << i;
            EXPECT_EQ(dec->last_frame_duration_est, c.want_duration[i]) << "frame " << i;
            tq_frame_free(&f);
        }
    }
}

TEST_F(DecUnit, VideoAspectOverrideReplacesTheFrameAspect)
{
    dec->sar_override = {4, 3};
    TQFrame *f = tq_frame_alloc();
    f->best_effort_timestamp = 0;
    f->time_base = {1, 25};
    f->sample_aspect_ratio = {1, 1};
    ASSERT_EQ(decoder_video_timestamps(dec, f), 0);
    EXPECT_EQ(tq_cmp_q(f->sample_aspect_ratio, {4, 3}), 0);
    tq_frame_free(&f);
}

// ---- view outputs ----

TEST_F(DecUnit, ViewOutputsAreSharedByEqualSelectorsAndAddedForNewOnes)
{
    // The steps run on one decoder and build on each other: a new selector gets the next free
    // output, a known one gets its old output back. Changing the order of the rows changes the
    // expected numbers.
    struct Step {
        ViewSelector vs;
        unsigned want_out;
    };
    const Step steps[] = {
        {{VIEW_SELECT_NONE, 0}, 0},      // base view
        {{VIEW_SELECT_INDEX, 0}, 0},     // the same request
        {{VIEW_SELECT_POSITION, 2}, 1},  // right
        {{VIEW_SELECT_ID, 1}, 2},
        {{VIEW_SELECT_ALL, 0}, 3},
        {{VIEW_SELECT_ALL, 7}, 3},  // every all-request is the same
        {{VIEW_SELECT_POSITION, 2}, 1},
    };
    for (const Step &s : steps) {
        SchNodeRef src{};
        ASSERT_EQ(decoder_bind_view_output(dec, &s.vs, &src), 0);
        EXPECT_EQ(src.type, SCH_NODE_TYPE_DEC);
        EXPECT_EQ(src.idx, dec->sch_idx);
        EXPECT_EQ(src.idx_stream, s.want_out) << "kind " << s.vs.kind << " value " << s.vs.value;
    }
    SchNodeRef src{};
    // A null selector maps to the existing base view and adds no request. The count of 4 is
    // therefore the base view, the right view, id 1 and the request for all views.
    ASSERT_EQ(decoder_bind_view_output(dec, nullptr, &src), 0);
    EXPECT_EQ(src.idx_stream, 0u) << "no selector is the base view";
    EXPECT_EQ(dec->nb_views_requested, 4);
}

TEST_F(DecUnit, ViewRequestsStopAtTheLimit)
{
    SchNodeRef src{};
    // Each pass asks for a different id, because a repeated one would share an output and not use
    // up the limit.
    for (int i = 0; i < DECODER_MAX_VIEWS; i++) {
        ViewSelector vs{VIEW_SELECT_ID, i};
        ASSERT_EQ(decoder_bind_view_output(dec, &vs, &src), 0);
    }
    // The extra id has to differ from those in the loop, or it would be shared and accepted.
    ViewSelector one_more{VIEW_SELECT_ID, 1000};
    EXPECT_EQ(decoder_bind_view_output(dec, &one_more, &src), TQERROR(ENOSYS));
    EXPECT_TRUE(logs.contains("Too many view specifiers"));
}

TEST_F(DecUnit, ManualViewIdsRefuseViewSelectors)
{
    // The decoder learns about the manual choice from decoder_warn_view_ids, so that call has to
    // come before binding. After it the base view can still be bound to output 0, but a real
    // selector is refused.
    tq_dict_set(&opts, "view_ids", "0,1", 0);
    decoder_warn_view_ids(dec, opts);
    EXPECT_TRUE(logs.contains("Manually selecting views with -view_ids is not recommended"));
    SchNodeRef src{};
    ViewSelector none{VIEW_SELECT_NONE, 0}, left{VIEW_SELECT_POSITION, 1};
    EXPECT_EQ(decoder_bind_view_output(dec, &none, &src), 0);
    EXPECT_EQ(src.idx_stream, 0u);
    EXPECT_EQ(decoder_bind_view_output(dec, &left, &src), TQERROR(EINVAL));
    EXPECT_TRUE(logs.contains("cannot be combined with view selection via stream specifiers"));
}

// ---- opening ----

TEST_F(DecUnit, OpeningCopiesTheSettingsAndRefusesUnknownOptions)
{
    rawvideo();
    // The stream's aspect ratio becomes the decoder's override, the field that the aspect test
    // above sets by hand.
    par->sample_aspect_ratio = {2, 1};
    DecoderOptions o = {};
    o.time_base = {1, 25};
    o.hwaccel_output_format = -1;
    // Any non-negative result counts as success, hence GE here and LT for the failure.
    ASSERT_GE(open_with(o), 0);
    EXPECT_STREQ(dec->log_name, "dec:rawvideo");
    EXPECT_STREQ(dec->parent_name, "0:1");
    EXPECT_EQ(tq_cmp_q(dec->sar_override, {2, 1}), 0);
    EXPECT_EQ(tq_cmp_q(dec->dec_ctx->pkt_timebase, {1, 25}), 0);
    EXPECT_TRUE(dec->dec_ctx->flags & TQ_CODEC_FLAG_COPY_OPAQUE);

    // An entry that the codec does not take has to stop the open, since a mistyped option would
    // otherwise go unnoticed.
    tq_dict_set(&opts, "no_such_option", "1", 0);
    EXPECT_LT(open_with(o), 0);
    EXPECT_EQ(dec, nullptr) << "a failed open frees the decoder";
    EXPECT_TRUE(logs.contains("Option no_such_option not found."));
}

// Only vaapi has a backend, and its one device, va, stays registered for all cases. cuda is known
// by name alone, so a device of that type can be neither found nor created.
TEST_F(DecUnit, HardwareMethodsPickOrCreateDevicesOrFail)
{
    rawvideo();
    ASSERT_EQ(tq_hwdevice_install_emulated_backend("vaapi"), 0);
    ASSERT_EQ(hwdev_create_from_spec("vaapi=va", nullptr), 0);
    const TQHWDeviceType cuda = tq_hwdevice_find_type_by_name("cuda");
    const TQHWDeviceType vaapi = tq_hwdevice_find_type_by_name("vaapi");
    struct Case {
        const char *name;
        HwaccelMethod method;
        TQHWDeviceType type;
        const char *device;
        int want_ok;
        const char *message;  // expected in the log, or null for none at all
        bool has_device;
    };
    // A named device is compared by type first, so va fails for cuda. With no name, the type has
    // to lead to a device: vaapi finds va, cuda finds nothing. Automatic choice never fails the
    // open; rawvideo lists no hardware setup, so it goes on without a device.
    const Case cases[] = {
        {"auto on a codec without hardware configurations is silent", HWACCEL_AUTO, TQ_HWDEVICE_TYPE_NONE, nullptr,
         1, nullptr, false},
        {"a named device of another type is refused", HWACCEL_GENERIC, cuda, "va", 0,
         "Invalid hwaccel device specified for decoder: device va of type vaapi is not usable with hwaccel cuda.",
         false},
        {"a generic type without a usable backend has no device", HWACCEL_GENERIC, cuda, nullptr, 0,
         "No device available for decoder: device type cuda needed for codec rawvideo.", false},
        {"the only device of the type is used", HWACCEL_GENERIC, vaapi, nullptr, 1, nullptr, true},
        {"a named device of the right type is used", HWACCEL_GENERIC, vaapi, "va", 1, nullptr, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The checks search everything recorded so far, so messages of the previous case have to
        // go first.
        logs.clear();
        DecoderOptions o = {};
        o.hwaccel_id = c.method;
        o.hwaccel_device_type = c.type;
        o.hwaccel_device = c.device;
        o.hwaccel_output_format = -1;
        o.time_base = {1, 25};
        const int ret = open_with(o);
        EXPECT_EQ(ret >= 0, (bool)c.want_ok) << ret;
        if (c.message) {
            EXPECT_TRUE(logs.contains(c.message));
        } else {
            // A successful case may not mention hardware at all, so even a harmless note with one
            // of these words fails the test.
            EXPECT_FALSE(logs.contains("hwaccel") || logs.contains("device"));
        }
        if (!c.want_ok) {
            EXPECT_TRUE(logs.contains("Hardware device setup failed for decoder"));
        }
        // After a failed open dec is null, so its context may be read only on success.
        if (ret >= 0) {
            EXPECT_EQ(dec->dec_ctx->hw_device_ctx != nullptr, c.has_device);
            if (c.has_device) {
                EXPECT_EQ(dec->dec_ctx->extra_hw_frames, 2) << "two more frames for the hardware pool";
            }
        }
    }
}

// A raw video decoder that declares a VAAPI configuration, so that the automatic search
// and the format choice have something to find.
const TQCodec *vaapi_capable_decoder()
{
    // The codec points to this list, so both are static and stay valid for the rest of the
    // program. The null entry ends the list.
    static const TQCodecHWConfig config = {TQ_PIX_FMT_VAAPI, TQ_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX,
                                           TQ_HWDEVICE_TYPE_VAAPI};
    static const TQCodecHWConfig *const configs[] = {&config, nullptr};
    static TQCodec codec = [] {
        TQCodec c = *tqcodec_find_decoder_by_name("rawvideo");
        c.name = "rawvideo_vaapi_test";
        c.hw_configs = configs;
        return c;
    }();
    // The static initialiser registers the codec once, however often the function is called.
    // Callers get null if that failed.
    static const int registered = tqcodec_register(&codec);
    return registered >= 0 ? &codec : nullptr;
}

// The search takes the codec's hardware configurations and prefers a registered device, then tries
// to create a default one, and otherwise decodes in software without failing the open.
TEST_F(DecUnit, AutoHwaccelUsesAnExistingDeviceCreatesOneOrFallsBack)
{
    rawvideo();
    const TQCodec *codec = vaapi_capable_decoder();
    ASSERT_NE(codec, nullptr);
    struct Case {
        const char *name;
        bool backend, existing;
        const char *message;
        HwaccelMethod method_after;
    };
    const Case cases[] = {
        {"a registered device of a supported type", true, true,
         "Using auto hwaccel type vaapi with existing device va.", HWACCEL_AUTO},
        {"a new default device", true, false, "Using auto hwaccel type vaapi with new default device.", HWACCEL_AUTO},
        {"no usable device falls back to software", false, false, "Auto hwaccel disabled: no device found.",
         HWACCEL_NONE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without devices or backends and then adds what it needs. The backend
        // has to be installed before the device, which is created through it.
        hwdev_release_all();
        tq_hwdevice_remove_all_backends();
        if (c.backend) {
            ASSERT_EQ(tq_hwdevice_install_emulated_backend("vaapi"), 0);
        }
        if (c.existing) {
            ASSERT_EQ(hwdev_create_from_spec("vaapi=va", nullptr), 0);
        }
        logs.clear();
        decoder_free(&dec);
        // open_with is not used because it would replace the codec with the one found by par's id,
        // which need not be the test codec.
        DecoderOptions o = {};
        o.codec = codec;
        o.par = par;
        o.hwaccel_id = HWACCEL_AUTO;
        o.hwaccel_output_format = -1;
        o.time_base = {1, 25};
        ASSERT_GE(decoder_open_for_stream(&dec, sch, &opts, &o, nullptr), 0);
        EXPECT_TRUE(logs.contains(c.message));
        // The method stays AUTO while a device is in use and changes to NONE on the fallback to
        // software.
        EXPECT_EQ(dec->hwaccel_id, c.method_after);
        // This depends on the backend alone: without a registered device the second case still
        // creates its own.
        EXPECT_EQ(dec->dec_ctx->hw_device_ctx != nullptr, c.backend);

        // With a device the hardware format is accepted; without one the software format wins.
        const int offered[] = {TQ_PIX_FMT_VAAPI, TQ_PIX_FMT_GRAY8, TQ_PIX_FMT_NONE};
        // The offer lists the hardware format first and ends with NONE. Without a device the first
        // entry has to be passed over, or the decoder would settle on a format it cannot produce.
        EXPECT_EQ(decoder_get_format(dec->dec_ctx, offered), c.backend ? TQ_PIX_FMT_VAAPI : TQ_PIX_FMT_GRAY8);
        EXPECT_EQ(dec->hwaccel_pix_fmt, c.backend ? TQ_PIX_FMT_VAAPI : -1);
    }
}

// ---- loopback decoders ----

TEST_F(DecUnit, LoopbackArgumentsMustNameAnEncodedOutputStream)
{
    // A bare file with one stream and no encoder is enough, because every argument is refused
    // before anything would be encoded.
    auto *of = new OutputFile{};
    auto *ost = new OutputStream{};
    snprintf(ost->log_name, sizeof(ost->log_name), "vost#0:0");
    of->streams = &ost;
    of->nb_streams = 1;
    OutputFile *files[] = {of};
    output_files = files;
    nb_output_files = 1;
    struct Case {
        const char *arg;
        const char *message;
    };
    // The checks run in order: file index, stream index, encoder. A missing stream part counts as
    // index -1. "0x0:0" is read as hexadecimal zero, so it passes both index checks and reaches
    // the encoder check.
    const Case cases[] = {
        {"1:0", "Invalid output file index '1' in 1:0"},
        {"0:1", "Invalid output stream index '1' in 0:1"},
        {"0", "Invalid output stream index '-1' in 0"},
        {"0x0:0", "Output stream vost#0:0 has no encoder"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arg);
        logs.clear();
        EXPECT_EQ(loopback_decoder_create(nullptr, nullptr, c.arg, sch), TQERROR(EINVAL));
        EXPECT_TRUE(logs.contains(c.message));
    }
    // A decoder is added to the list before its argument is checked, so the four refused calls
    // leave four entries, numbered 0 to 3.
    ASSERT_EQ(nb_standalone_decoders, 4) << "the list owns every decoder it got, also failed ones";
    EXPECT_EQ(standalone_decoders[3]->index, 3);
    EXPECT_STREQ(standalone_decoders[3]->log_name, "dec3");
    // These decoders were made with sch, so they are freed here, before TearDown frees the
    // scheduler.
    for (int i = 0; i < nb_standalone_decoders; i++)
        decoder_free(&standalone_decoders[i]);
    tq_freep(&standalone_decoders);
    nb_standalone_decoders = 0;
    // The global list points to a local array, so it has to be cleared before the test returns and
    // the array is gone.
    output_files = nullptr;
    nb_output_files = 0;
    delete ost;
    delete of;
}

}  // namespace
