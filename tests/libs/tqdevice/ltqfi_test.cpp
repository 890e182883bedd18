// The device registry and the "ltqfi" input: a filter graph read like a file.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "tqcodec/codec_id.h"
#include "tqcodec/packet.h"
#include "tqdevice/tqdevice.h"
#include "tqformat/tqformat.h"
#include "tqutil/error.h"
#include "tqutil/pixdesc.h"
#include "tqutil/samplefmt.h"

namespace {

// Opens filter graph descriptions through the "ltqfi" input and checks what a reader of the format
// gets: stream parameters, packet sizes, timestamps, end of file and error codes. The tests open
// graphs through Opened, which holds the context for the length of a scope, and most then read
// packets until the call turns negative. Expected counts follow from the graph text, as rate times
// duration.
const TQInputFormat *ltqfi()
{
    tqdevice_register_all();
    tqdevice_register_all();  // a second call changes nothing
    return tq_find_input_format("ltqfi");
}

// The constructor keeps the result in ret instead of asserting, so tests can also expect failures.
// It takes over opts and frees whatever is left of it, even when opening fails, so the caller must
// not use its own pointer again.
struct Opened {
    TQFormatContext *s = nullptr;
    int ret;
    explicit Opened(const char *url, TQDictionary *opts = nullptr)
    {
        ret = tqformat_open_input(&s, url, ltqfi(), opts ? &opts : nullptr);
        tq_dict_free(&opts);
    }
    ~Opened() { tqformat_close_input(&s); }
};

TEST(DeviceRegistry, LtqfiIsAnInputDeviceOfBothKinds)
{
    const TQInputFormat *f = ltqfi();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(tq_input_video_device_next(nullptr), f);
    EXPECT_EQ(tq_input_audio_device_next(nullptr), f);
    // The end of the list right after f also shows that registering twice added no second entry.
    EXPECT_EQ(tq_input_video_device_next(f), nullptr);
    EXPECT_EQ(tq_output_audio_device_next(nullptr), nullptr);
    EXPECT_EQ(tq_output_video_device_next(nullptr), nullptr);
    EXPECT_EQ(f->priv_class->category, TQ_CLASS_CATEGORY_DEVICE_INPUT);
    // Starts as a non-null dummy so that the null check below proves the failing call cleared it.
    TQDeviceInfoList *list = reinterpret_cast<TQDeviceInfoList *>(1);
    EXPECT_EQ(tqdevice_list_input_sources(f, nullptr, nullptr, &list), TQERROR(ENOSYS));
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(tqdevice_list_output_sinks(nullptr, nullptr, nullptr, &list), TQERROR(EINVAL));
    tqdevice_free_list_devices(&list);
}

TEST(Ltqfi, TestPatternBecomesRawVideoPackets)
{
    Opened in("testsrc=size=64x48:rate=25:duration=2");
    ASSERT_EQ(in.ret, 0);
    ASSERT_EQ(in.s->nb_streams, 1u);
    const TQStream *st = in.s->streams[0];
    EXPECT_EQ(st->codecpar->codec_type, TQMEDIA_TYPE_VIDEO);
    EXPECT_EQ(st->codecpar->codec_id, TQ_CODEC_ID_RAWVIDEO);
    EXPECT_EQ(st->codecpar->format, TQ_PIX_FMT_RGB24);
    EXPECT_EQ(st->codecpar->width, 64);
    EXPECT_EQ(st->codecpar->height, 48);
    EXPECT_EQ(st->time_base.num, 1);
    EXPECT_EQ(st->time_base.den, 25);
    TQPacket *pkt = tq_packet_alloc();
    std::vector<int64_t> pts;
    int ret;
    while ((ret = tq_read_frame(in.s, pkt)) >= 0) {
        // 64 x 48 pixels at 3 bytes of RGB24 make 9216 bytes, with no row padding.
        EXPECT_EQ(pkt->size, 64 * 48 * 3);
        EXPECT_EQ(pkt->stream_index, 0);
        pts.push_back(pkt->pts);
        tq_packet_unref(pkt);
    }
    // The loop stops on any negative result, so this separates a normal end from a read error.
    EXPECT_EQ(ret, ERRTAG_EOF);
    // 25 frames a second for 2 seconds give 50 packets, numbered 0 to 49 in ticks of 1/25 s.
    ASSERT_EQ(pts.size(), 50u);
    for (int i = 0; i < 50; i++)
        EXPECT_EQ(pts[i], i);
    tq_packet_free(&pkt);
}

// Goertzel's recurrence: two running states give the squared magnitude of one frequency without
// complex arithmetic. The result is not normalised, so compare only values taken over the same
// samples.
double power_at(const std::vector<double> &x, double f, int rate)
{
    double w = 2 * M_PI * f / rate, c = 2 * cos(w), s1 = 0, s2 = 0;
    for (double v : x) {
        double s0 = v + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - c * s1 * s2;
}

TEST(Ltqfi, SineBecomesPcmThatPeaksAtItsFrequency)
{
    Opened in("sine=frequency=440:duration=1");
    ASSERT_EQ(in.ret, 0);
    const TQCodecParameters *par = in.s->streams[0]->codecpar;
    EXPECT_EQ(par->codec_type, TQMEDIA_TYPE_AUDIO);
    EXPECT_EQ(par->codec_id, TQ_CODEC_ID_PCM_S16LE);
    ASSERT_EQ(par->sample_rate, 44100);
    EXPECT_EQ(par->ch_layout.nb_channels, 1);
    TQPacket *pkt = tq_packet_alloc();
    std::vector<double> x;
    int64_t next_pts = 0;
    while (tq_read_frame(in.s, pkt) >= 0) {
        EXPECT_EQ(pkt->pts, next_pts);  // exact: one tick per sample
        const int16_t *d = reinterpret_cast<const int16_t *>(pkt->data);
        // Mono 16-bit samples take two bytes, so size / 2 is the sample count and also the step to
        // the next pts.
        for (int i = 0; i < pkt->size / 2; i++)
            x.push_back(d[i] / 32768.0);
        next_pts += pkt->size / 2;
        tq_packet_unref(pkt);
    }
    tq_packet_free(&pkt);
    ASSERT_EQ(x.size(), 44100u);
    double best_f = 0, best_p = -1;
    // One second of signal puts whole frequencies on exact DFT bins, so the tone hardly leaks into
    // its neighbours. The 10 Hz steps land on 440 exactly, which allows the equality check below.
    for (double f = 100; f <= 2000; f += 10) {
        double p = power_at(x, f, 44100);
        if (p > best_p) {
            best_p = p;
            best_f = f;
        }
    }
    EXPECT_EQ(best_f, 440);
}

TEST(Ltqfi, OutputsBecomeStreamsInterleavedByTime)
{
    // Labels choose the stream numbers whatever their order in the text.
    Opened in("sine=r=8000:d=0.5:samples_per_frame=1000[out1];testsrc=s=8x8:r=10:d=0.5[out0]");
    ASSERT_EQ(in.ret, 0);
    ASSERT_EQ(in.s->nb_streams, 2u);
    EXPECT_EQ(in.s->streams[0]->codecpar->codec_type, TQMEDIA_TYPE_VIDEO);
    EXPECT_EQ(in.s->streams[1]->codecpar->codec_type, TQMEDIA_TYPE_AUDIO);
    TQPacket *pkt = tq_packet_alloc();
    double last = -1;
    int counts[2] = {0, 0};
    while (tq_read_frame(in.s, pkt) >= 0) {
        // The streams have different time bases, so ticks are turned into seconds before
        // comparing. Video steps by 0.1 s and audio by 1000 / 8000 = 0.125 s, giving 0, 0, 0.1,
        // 0.125, 0.2 and so on; equal times are allowed.
        double t = pkt->pts * tq_q2d(in.s->streams[pkt->stream_index]->time_base);
        EXPECT_GE(t, last);
        last = t;
        counts[pkt->stream_index]++;
        tq_packet_unref(pkt);
    }
    tq_packet_free(&pkt);
    // Video gives 10 x 0.5 = 5 frames; audio gives 4000 samples in blocks of 1000, so 4 packets.
    EXPECT_EQ(counts[0], 5);
    EXPECT_EQ(counts[1], 4);
}

TEST(Ltqfi, GraphOptionsAndFiles)
{
    TQDictionary *opts = nullptr;
    tq_dict_set(&opts, "graph", "color=c=white:s=4x2:d=0.12:r=25", 0);
    // The width of 4 can come only from the option, as the URL is no graph.
    Opened by_option("ignored-url", opts);
    ASSERT_EQ(by_option.ret, 0);
    EXPECT_EQ(by_option.s->streams[0]->codecpar->width, 4);

    std::string path = testing::TempDir() + "ltqfi_graph.txt";
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("anullsrc=r=1000:cl=stereo:d=0.01", f);
    // Closing flushes the text to disk before the input reads it.
    fclose(f);
    // Opened freed the first dictionary through its own copy of the pointer, so this one must be
    // reset before it is filled again.
    opts = nullptr;
    tq_dict_set(&opts, "graph_file", path.c_str(), 0);
    Opened by_file("x", opts);
    ASSERT_EQ(by_file.ret, 0);
    EXPECT_EQ(by_file.s->streams[0]->codecpar->ch_layout.nb_channels, 2);
    remove(path.c_str());
}

TEST(Ltqfi, RefusesGraphsItCannotRead)
{
    struct Case {
        const char *url;
        int expect;
    } cases[] = {
        {"[in]null", TQERROR(EINVAL)},                           // an open input
        {"testsrc[video]", TQERROR(EINVAL)},                      // not outN
        {"testsrc[out0];sine[out0]", TQERROR(EINVAL)},            // twice
        {"testsrc[out3]", TQERROR(EINVAL)},                       // a gap
        {"nosuchsource", ERRTAG_FILTER_NOT_FOUND},
    };
    // Besides the exact code, a refused graph must leave the context null.
    for (const auto &c : cases) {
        Opened in(c.url);
        EXPECT_EQ(in.ret, c.expect) << c.url;
        EXPECT_EQ(in.s, nullptr) << c.url;
    }
    TQDictionary *opts = nullptr;
    tq_dict_set(&opts, "graph_file", "/nonexistent/dir/graph.txt", 0);
    Opened missing("x", opts);
    // The system's error for the missing file must come through unchanged, not as a graph error.
    EXPECT_EQ(missing.ret, TQERROR(ENOENT));
}

}  // namespace
