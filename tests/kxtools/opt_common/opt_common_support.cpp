#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

#include "opt_common_fixture.h"

#include "tqcodec/codec.h"
#include "tqdevice/tqdevice.h"
#include "tqfilter/tqfilter.h"
#include "tqformat/tqformat.h"
#include "tqutil/dict.h"
#include "tqutil/mem.h"
#include "tqutil/opt.h"

const char *tool_program_name = "kxtest";
extern const int tool_first_year = 2001;

HelpHookCall help_hook;

void tool_print_help(const char *topic, const char *param)
{
    help_hook.topic = topic ? topic : "(null)";
    help_hook.param = param ? param : "(null)";
    help_hook.calls++;
    std::printf("program help\n");
}

std::string capture_stdout(const std::function<void()> &fn)
{
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    fn();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

static std::string log_text;

static void capture_callback(void *, int, const char *fmt, va_list vl)
{
    char line[4096];
    std::vsnprintf(line, sizeof(line), fmt, vl);
    log_text += line;
}

std::string capture_log(const std::function<void()> &fn)
{
    log_text.clear();
    tq_log_set_callback(capture_callback);
    fn();
    tq_log_set_callback(tq_log_default_callback);
    return log_text;
}

int count_lines(const std::string &text, const std::string &line)
{
    int n = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        if (text.compare(start, end - start, line) == 0 && end - start == line.size())
            n++;
        start = end + 1;
    }
    return n;
}

ScopedWorkDir::ScopedWorkDir()
{
    char tmpl[] = "/tmp/kx_opt_common_XXXXXX";
    path = mkdtemp(tmpl);
    previous = std::filesystem::current_path().string();
    std::filesystem::current_path(path);
}

ScopedWorkDir::~ScopedWorkDir()
{
    std::filesystem::current_path(previous);
    std::filesystem::remove_all(path);
}

// ---- fixture catalogue ----
// The records name only the fields the listings and help read; the rest stay zero.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
namespace {

const TQOption private_options[] = {
    {"kxfix_speed", "how fast the fixture goes", 8, TQ_OPT_TYPE_INT, {.i64 = 3}, 0, 9,
     TQ_OPT_FLAG_ENCODING_PARAM | TQ_OPT_FLAG_DECODING_PARAM | TQ_OPT_FLAG_AUDIO_PARAM | TQ_OPT_FLAG_VIDEO_PARAM |
         TQ_OPT_FLAG_FILTERING_PARAM | TQ_OPT_FLAG_BSF_PARAM,
     nullptr},
    {},
};
const TQClass private_class = {"kxfix private", nullptr, private_options, 0, 0, 0, TQ_CLASS_CATEGORY_NA,
                               nullptr,         nullptr, nullptr};

// Two decoders on one id, one of them named like the descriptor, and an encoder with no
// capability bit.
const int fixture_rates[] = {8000, 16000, 0};
const TQCodec fixture_decoder_a = {
    .name = "codec2", .long_name = "fixture speech decoder", .type = TQMEDIA_TYPE_AUDIO, .id = TQ_CODEC_ID_CODEC2,
    .capabilities = TQ_CODEC_CAP_DR1 | TQ_CODEC_CAP_FRAME_THREADS | TQ_CODEC_CAP_SLICE_THREADS,
    .supported_samplerates = fixture_rates};
const TQCodec fixture_decoder_b = {.name = "kxfix_codec2",
                                   .long_name = "second fixture decoder",
                                   .type = TQMEDIA_TYPE_AUDIO,
                                   .id = TQ_CODEC_ID_CODEC2,
                                   .capabilities = TQ_CODEC_CAP_EXPERIMENTAL,
                                   .priv_class = &private_class};
const TQCodec fixture_encoder = {.name = "kxfix_codec2enc",
                                 .long_name = nullptr,
                                 .type = TQMEDIA_TYPE_AUDIO,
                                 .id = TQ_CODEC_ID_CODEC2,
                                 .capabilities = 0,
                                 .is_encoder = 1};

const TQClass audio_input_device_class = {"kxfix asrc", nullptr, nullptr, 0, 0, 0,
                                          TQ_CLASS_CATEGORY_DEVICE_AUDIO_INPUT, nullptr, nullptr, nullptr};
const TQClass video_input_device_class = {"kxfix vsrc", nullptr, nullptr, 0, 0, 0,
                                          TQ_CLASS_CATEGORY_DEVICE_VIDEO_INPUT, nullptr, nullptr, nullptr};
const TQClass video_output_device_class = {"kxfix vsink", nullptr, nullptr, 0, 0, 0,
                                           TQ_CLASS_CATEGORY_DEVICE_VIDEO_OUTPUT, nullptr, nullptr, nullptr};

// A muxer and a demuxer of the same name, and devices in both directions.
const TQInputFormat fixture_demuxer = {.name = "kxfix", .long_name = "KX fixture format", .extensions = "kxf",
                                       .priv_class = &private_class};
const TQOutputFormat fixture_muxer = {.name = "kxfix",
                                      .long_name = "KX fixture format",
                                      .mime_type = "application/x-kxfix",
                                      .extensions = "kxf",
                                      .audio_codec = TQ_CODEC_ID_CODEC2,
                                      .video_codec = TQ_CODEC_ID_RAWVIDEO,
                                      .subtitle_codec = TQ_CODEC_ID_NONE};
const TQInputFormat fixture_audio_source = {.name = "kxfix_asrc", .long_name = nullptr,
                                            .priv_class = &audio_input_device_class};
const TQInputFormat fixture_video_source = {.name = "kxfix_vsrc", .long_name = "fixture camera",
                                            .priv_class = &video_input_device_class};
const TQInputFormat fixture_graph_source = {.name = "ltqfi", .long_name = "graph",
                                            .priv_class = &video_input_device_class};
const TQOutputFormat fixture_video_sink = {.name = "kxfix_vsink", .long_name = "fixture screen",
                                           .priv_class = &video_output_device_class};

// Filters: 61 video inputs; dynamic outputs with timeline and slices; a source.
TQFilterPad many_pads[61];
const TQFilterPad one_audio_pad[] = {{"default", TQMEDIA_TYPE_AUDIO, nullptr, nullptr, nullptr}};
const TQFilterPad one_video_pad[] = {{"out", TQMEDIA_TYPE_VIDEO, nullptr, nullptr, nullptr}};
TQFilter fixture_many_inputs = {.name = "kxfix_many", .description = "sixty-one inputs", .inputs = many_pads,
                                .outputs = one_audio_pad, .nb_inputs = 61, .nb_outputs = 1};
const TQFilter fixture_dynamic = {.name = "kxfix_dyn",
                                  .description = "dynamic outputs",
                                  .inputs = one_audio_pad,
                                  .outputs = nullptr,
                                  .nb_inputs = 1,
                                  .nb_outputs = 0,
                                  .priv_class = &private_class,
                                  .flags = TQFILTER_FLAG_DYNAMIC_OUTPUTS | TQFILTER_FLAG_SLICE_THREADS |
                                           TQFILTER_FLAG_SUPPORT_TIMELINE};
const TQFilter fixture_source = {.name = "kxfix_src", .description = nullptr, .inputs = nullptr,
                                 .outputs = one_video_pad, .nb_inputs = 0, .nb_outputs = 1};

} // namespace

void register_fixture_catalogue(void)
{
    static bool done = false;
    if (done)
        return;
    done = true;
    for (TQFilterPad &p : many_pads)
        p = {"in", TQMEDIA_TYPE_VIDEO, nullptr, nullptr, nullptr};
    ASSERT_EQ(tqcodec_register(&fixture_decoder_a), 0);
    ASSERT_EQ(tqcodec_register(&fixture_decoder_b), 0);
    ASSERT_EQ(tqcodec_register(&fixture_encoder), 0);
    ASSERT_EQ(tqformat_register_input_format(&fixture_demuxer), 0);
    ASSERT_EQ(tqformat_register_output_format(&fixture_muxer), 0);
    ASSERT_EQ(tqformat_register_input_format(&fixture_audio_source), 0);
    ASSERT_EQ(tqformat_register_input_format(&fixture_video_source), 0);
    ASSERT_EQ(tqformat_register_output_format(&fixture_video_sink), 0);
    ASSERT_EQ(tqfilter_register(&fixture_many_inputs), 0);
    ASSERT_EQ(tqfilter_register(&fixture_dynamic), 0);
    ASSERT_EQ(tqfilter_register(&fixture_source), 0);
}

// ---- fixture devices ----
DeviceQueryRecord device_query;

namespace {

const TQInputFormat *const audio_sources[] = {&fixture_graph_source, &fixture_audio_source, nullptr};
const TQInputFormat *const video_sources[] = {&fixture_video_source, nullptr};
const TQOutputFormat *const video_sinks[] = {&fixture_video_sink, nullptr};

template <typename T> const T *next_in(const T *const *list, const T *prev)
{
    if (!prev)
        return list[0];
    for (int i = 0; list[i]; i++)
        if (list[i] == prev)
            return list[i + 1];
    return nullptr;
}

void record_query(const char *name, TQDictionary *opts)
{
    device_query.device = name;
    device_query.options.clear();
    const TQDictionaryEntry *e = nullptr;
    while ((e = tq_dict_iterate(opts, e)))
        device_query.options.push_back(std::string(e->key) + "=" + e->value);
    device_query.queries++;
}

TQDeviceInfo *new_entry(const char *name, const char *description, std::vector<TQMediaType> types)
{
    TQDeviceInfo *d = static_cast<TQDeviceInfo *>(tq_mallocz(sizeof(TQDeviceInfo)));
    d->device_name = tq_strdup(name);
    d->device_description = tq_strdup(description);
    d->nb_media_types = (int)types.size();
    d->media_types = static_cast<TQMediaType *>(tq_malloc_array(types.size() + 1, sizeof(TQMediaType)));
    for (size_t i = 0; i < types.size(); i++)
        d->media_types[i] = types[i];
    return d;
}

int list_sources(const TQInputFormat *fmt, const char *, TQDictionary *opts, TQDeviceInfoList **list)
{
    record_query(fmt->name, opts);
    if (fmt == &fixture_video_source)
        return TQERROR(EIO);
    TQDeviceInfoList *l = static_cast<TQDeviceInfoList *>(tq_mallocz(sizeof(TQDeviceInfoList)));
    l->nb_devices = 3;
    l->devices = static_cast<TQDeviceInfo **>(tq_malloc_array(3, sizeof(TQDeviceInfo *)));
    l->devices[0] = new_entry("hw:0", "Built-in microphone", {TQMEDIA_TYPE_AUDIO});
    l->devices[1] = new_entry("hw:1", "Headset", {TQMEDIA_TYPE_AUDIO, TQMEDIA_TYPE_VIDEO, TQMEDIA_TYPE_NB});
    l->devices[2] = new_entry("null", "Nothing", {});
    l->default_device = 1;
    *list = l;
    return 0;
}

int list_sinks(const TQOutputFormat *fmt, const char *, TQDictionary *opts, TQDeviceInfoList **list)
{
    record_query(fmt->name, opts);
    TQDeviceInfoList *l = static_cast<TQDeviceInfoList *>(tq_mallocz(sizeof(TQDeviceInfoList)));
    l->nb_devices = 1;
    l->devices = static_cast<TQDeviceInfo **>(tq_malloc_array(1, sizeof(TQDeviceInfo *)));
    l->devices[0] = new_entry(":0", "Screen", {TQMEDIA_TYPE_VIDEO});
    l->default_device = -1;
    *list = l;
    return 0;
}

void free_list(TQDeviceInfoList **list)
{
    if (!*list)
        return;
    for (int i = 0; i < (*list)->nb_devices; i++) {
        TQDeviceInfo *d = (*list)->devices[i];
        tq_free(d->device_name);
        tq_free(d->device_description);
        tq_free(d->media_types);
        tq_free(d);
    }
    tq_free((*list)->devices);
    tq_freep(list);
}

} // namespace

const DeviceListOps fixture_device_ops = {
    [](const TQInputFormat *p) { return next_in(audio_sources, p); },
    [](const TQInputFormat *p) { return next_in(video_sources, p); },
    [](const TQOutputFormat *) -> const TQOutputFormat * { return nullptr; },
    [](const TQOutputFormat *p) { return next_in(video_sinks, p); },
    list_sources,
    list_sinks,
    free_list,
};
