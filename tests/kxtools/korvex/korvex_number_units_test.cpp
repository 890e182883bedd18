// Which numbers with unit suffixes each kind of option takes: the media libraries' codec,
// container, protocol, filter, scaler and resampler options, and the transcoder's own rows.
// SI and binary prefixes are taken by every numeric option; the byte suffix B (times 8) only
// by quantities of data; a value in decibels by none of them.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "korvex_opt_fixture.h"
#include "tqcodec/tqcodec.h"
#include "tqfilter/tqfilter.h"
#include "tqformat/tqformat.h"
#include "tqformat/tqio.h"
#include "tqresample/tqresample.h"
#include "tqscale/tqscale.h"
#include "tqutil/error.h"
#include "tqutil/opt.h"

namespace {

constexpr double kRefused = NAN;

enum class Layer { Codec, Encoder, Format, Protocol, Filter, Scaler, Resampler };

struct UnitCase {
    Layer layer;
    const char *owner; // encoder, protocol or filter name
    const char *option;
    const char *text;
    double value; // kRefused: refused naming the option
};

const UnitCase library_cases[] = {
    // Bit rates and buffer sizes, in bits: bytes count eight bits each.
    {Layer::Codec, nullptr, "b", "2M", 2e6},
    {Layer::Codec, nullptr, "b", "16kB", 128000},
    {Layer::Codec, nullptr, "b", "1MiB", 8388608},
    {Layer::Codec, nullptr, "maxrate", "1.5MB", 12e6},
    {Layer::Codec, nullptr, "minrate", "64k", 64000},
    {Layer::Codec, nullptr, "minrate", "8kB", 64000},
    {Layer::Codec, nullptr, "bufsize", "1M", 1e6},
    {Layer::Codec, nullptr, "bufsize", "1MB", 8e6},
    // Counts, rates in Hz and levels keep their prefixes but take no bytes.
    {Layer::Codec, nullptr, "ar", "44.1k", 44100},
    {Layer::Codec, nullptr, "ar", "44.1kB", kRefused},
    {Layer::Codec, nullptr, "g", "1k", 1000},
    {Layer::Codec, nullptr, "g", "1B", kRefused},
    {Layer::Codec, nullptr, "frame_size", "1KiB", kRefused},
    {Layer::Codec, nullptr, "threads", "2B", kRefused},
    {Layer::Codec, nullptr, "b", "6dB", kRefused},
    {Layer::Encoder, "libopus", "frame_duration", "20", 20},
    {Layer::Encoder, "libopus", "frame_duration", "20B", kRefused},
    {Layer::Encoder, "libx264", "crf", "2.5B", kRefused},
    // Probe, packet, padding and skip sizes. B is eight bits here too, as the number
    // syntax defines it, so 5MB probes 40 million bytes.
    {Layer::Format, nullptr, "probesize", "5M", 5e6},
    {Layer::Format, nullptr, "probesize", "5MB", 40e6},
    {Layer::Format, nullptr, "formatprobesize", "1KiB", 8192},
    {Layer::Format, nullptr, "skip_initial_bytes", "1kB", 8000},
    {Layer::Format, nullptr, "packetsize", "1kB", 8000},
    {Layer::Format, nullptr, "metadata_header_padding", "1Ki", 1024},
    {Layer::Format, nullptr, "metadata_header_padding", "1KiB", 8192},
    {Layer::Format, nullptr, "fpsprobesize", "1kB", kRefused},
    {Layer::Format, nullptr, "max_streams", "1k", 1000},
    {Layer::Format, nullptr, "max_streams", "1kB", kRefused},
    {Layer::Format, nullptr, "analyzeduration", "1M", 1e6},
    {Layer::Format, nullptr, "analyzeduration", "1MB", kRefused},
    {Layer::Protocol, "file", "blocksize", "64Ki", 65536},
    {Layer::Protocol, "file", "blocksize", "1KiB", 8192},
    {Layer::Protocol, "pipe", "blocksize", "1kB", 8000},
    // Filters: frequencies, sample rates and sample counts.
    {Layer::Filter, "sine", "frequency", "1k", 1000},
    {Layer::Filter, "sine", "frequency", "1kB", kRefused},
    {Layer::Filter, "sine", "sample_rate", "8k", 8000},
    {Layer::Filter, "sine", "sample_rate", "8kB", kRefused},
    {Layer::Filter, "apad", "packet_size", "4Ki", 4096},
    {Layer::Filter, "apad", "packet_size", "4KiB", kRefused},
    {Layer::Filter, "aresample", "sample_rate", "48kB", kRefused},
    {Layer::Filter, "anullsrc", "nb_samples", "1KiB", kRefused},
    {Layer::Filter, "scale", "param0", "1B", kRefused},
    {Layer::Scaler, nullptr, "dstw", "1k", 1000},
    {Layer::Scaler, nullptr, "dstw", "1kB", kRefused},
    {Layer::Resampler, nullptr, "osr", "48k", 48000},
    {Layer::Resampler, nullptr, "osr", "48kB", kRefused},
    {Layer::Resampler, nullptr, "precision", "20B", kRefused},
};

// An object of the case's layer, or (for protocols) the address of its class: options are
// then only evaluated, through the same number reader as a set.
class LayerObject {
public:
    explicit LayerObject(const UnitCase &c)
    {
        switch (c.layer) {
        case Layer::Codec: obj_ = codec_ = tqcodec_alloc_context3(nullptr); break;
        case Layer::Encoder: obj_ = codec_ = tqcodec_alloc_context3(tqcodec_find_encoder_by_name(c.owner)); break;
        case Layer::Format: obj_ = format_ = tqformat_alloc_context(); break;
        case Layer::Protocol:
            protocol_class_ = tqio_protocol_get_class(c.owner);
            obj_ = protocol_class_ ? &protocol_class_ : nullptr;
            break;
        case Layer::Filter:
            graph_ = tqfilter_graph_alloc();
            obj_ = graph_ ? tqfilter_graph_alloc_filter(graph_, tqfilter_get_by_name(c.owner), "f") : nullptr;
            break;
        case Layer::Scaler: obj_ = scaler_ = tqs_alloc_context(); break;
        case Layer::Resampler: obj_ = resampler_ = tqr_alloc(); break;
        }
    }
    ~LayerObject()
    {
        tqcodec_free_context(&codec_);
        tqformat_free_context(format_);
        tqfilter_graph_free(&graph_);
        tqs_free_context(&scaler_);
        tqr_free(&resampler_);
    }
    LayerObject(const LayerObject &) = delete;
    LayerObject &operator=(const LayerObject &) = delete;

    void *get() const { return obj_; }
    bool evaluates_only() const { return protocol_class_ != nullptr; }

private:
    void *obj_ = nullptr;
    TQCodecContext *codec_ = nullptr;
    TQFormatContext *format_ = nullptr;
    const TQClass *protocol_class_ = nullptr;
    TQFilterGraph *graph_ = nullptr;
    TQSContext *scaler_ = nullptr;
    TQRContext *resampler_ = nullptr;
};

// Sets (or evaluates) the text; the value read back, or NaN with the return code.
double apply(const LayerObject &lo, const UnitCase &c, int *ret)
{
    const int search = TQ_OPT_SEARCH_CHILDREN;
    double v = NAN;
    if (lo.evaluates_only()) {
        const TQOption *o = tq_opt_find(lo.get(), c.option, nullptr, 0, TQ_OPT_SEARCH_FAKE_OBJ);
        *ret = o ? tq_opt_eval_double(lo.get(), o, c.text, &v) : ERRTAG_OPTION_NOT_FOUND;
        return *ret < 0 ? NAN : v;
    }
    *ret = tq_opt_set(lo.get(), c.option, c.text, search);
    if (*ret >= 0)
        *ret = tq_opt_get_double(lo.get(), c.option, search, &v);
    return *ret < 0 ? NAN : v;
}

} // namespace

TEST(NumberUnits, LibraryOptionsTakeBytesOnlyForQuantitiesOfData)
{
    for (const UnitCase &c : library_cases) {
        SCOPED_TRACE(std::string(c.owner ? c.owner : "") + " " + c.option + "=" + c.text);
        LayerObject lo(c);
        ASSERT_NE(lo.get(), nullptr);
        LogCapture log;
        int ret = 0;
        double v = apply(lo, c, &ret);
        if (std::isnan(c.value)) {
            EXPECT_EQ(ret, TQERROR(EINVAL));
            EXPECT_TRUE(log.contains(std::string("Option '") + c.option + "' takes no ")) << log.all();
        } else {
            ASSERT_GE(ret, 0) << log.all();
            EXPECT_EQ(v, c.value);
        }
    }
}

namespace {

struct KorvexCase {
    std::vector<std::string> words;
    double value;                          // kRefused: refused naming the option
    double (*read)(const FileOptions &o); // the stored value
};

double size_limit(const FileOptions &o) { return (double)o.size_limit; }
double first_int(const SpecifiedOptionList &l) { return l.nb_opt ? l.opt[0].u.i : NAN; }
double data_threshold(const FileOptions &o) { return first_int(o.muxing_queue_data_threshold); }
double sample_rate(const FileOptions &o) { return first_int(o.sample_rate); }

} // namespace

// The transcoder's own numeric rows: only the byte counts (-fs and the muxing queue's data
// threshold) take B; sample rates, channel counts, frame counts and delays do not.
TEST(NumberUnits, TranscoderRowsTakeBytesOnlyForByteCounts)
{
    const KorvexCase cases[] = {
        {{"-fs", "1M"}, 1e6, size_limit},
        {{"-fs", "1MB"}, 8e6, size_limit},
        {{"-fs", "10KiB"}, 81920, size_limit},
        {{"-muxing_queue_data_threshold", "50MiB"}, 419430400, data_threshold},
        {{"-ar", "44.1k"}, 44100, sample_rate},
        {{"-ar", "44.1kB"}, kRefused, nullptr},
        {{"-ac", "2B"}, kRefused, nullptr},
        {{"-frames:v", "1kB"}, kRefused, nullptr},
        {{"-max_muxing_queue_size", "1KiB"}, kRefused, nullptr},
        {{"-muxdelay", "1B"}, kRefused, nullptr},
        {{"-fs", "6dB"}, kRefused, nullptr},
    };
    for (const KorvexCase &c : cases) {
        SCOPED_TRACE(c.words[0] + " " + c.words[1]);
        LogCapture log;
        ParsedOutput p(c.words);
        ASSERT_EQ(p.split_result, 0);
        if (std::isnan(c.value)) {
            EXPECT_EQ(p.apply_result, TQERROR(EINVAL));
            std::string name = c.words[0].substr(1);
            EXPECT_TRUE(log.contains("Option '" + name + "' takes no ")) << log.all();
        } else {
            ASSERT_EQ(p.apply_result, 0) << log.all();
            EXPECT_EQ(c.read(p.o), c.value);
        }
    }
}
