// Round trips through the wrapped audio codecs: a tone keeps its frequency, its level and
// its length.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "codec_fixture.h"
#include "tqutil/channel_layout.h"
#include "tqutil/dict.h"
#include "tqutil/error.h"
#include "tqutil/mem.h"
#include "tqutil/samplefmt.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

struct AudioCase {
    const char *encoder;
    const char *decoder;
    int sample_rate;
    int channels;
    int sample_fmt;       // what the encoder takes
    const char *options;
    int max_length_error;  // samples the decoded length may differ by
};

// Samples of a 0.5-amplitude tone at `freq` as the encoder's sample format.
void fill_tone(TQFrame *f, int64_t first, int rate, double freq)
{
    const int ch = f->ch_layout.nb_channels;
    for (int i = 0; i < f->nb_samples; i++) {
        double v = 0.5 * std::sin(2 * kPi * freq * (double)(first + i) / rate);
        for (int c = 0; c < ch; c++) {
            switch (f->format) {
            case TQ_SAMPLE_FMT_FLT: ((float *)f->data[0])[i * ch + c] = (float)v; break;
            case TQ_SAMPLE_FMT_FLTP: ((float *)f->data[c])[i] = (float)v; break;
            case TQ_SAMPLE_FMT_S16: ((int16_t *)f->data[0])[i * ch + c] = (int16_t)lrint(v * 32767); break;
            case TQ_SAMPLE_FMT_S16P: ((int16_t *)f->data[c])[i] = (int16_t)lrint(v * 32767); break;
            case TQ_SAMPLE_FMT_S32: ((int32_t *)f->data[0])[i * ch + c] = (int32_t)lrint(v * 2147483647.0); break;
            default: FAIL() << "sample format " << f->format;
            }
        }
    }
}

// The first channel of a decoded frame as doubles in [-1, 1].
void append_channel0(const TQFrame *f, std::vector<double> *out)
{
    const int ch = f->ch_layout.nb_channels;
    for (int i = 0; i < f->nb_samples; i++) {
        double v = 0;
        switch (f->format) {
        case TQ_SAMPLE_FMT_FLT: v = ((const float *)f->data[0])[i * ch]; break;
        case TQ_SAMPLE_FMT_FLTP: v = ((const float *)f->data[0])[i]; break;
        case TQ_SAMPLE_FMT_S16: v = ((const int16_t *)f->data[0])[i * ch] / 32768.0; break;
        case TQ_SAMPLE_FMT_S16P: v = ((const int16_t *)f->data[0])[i] / 32768.0; break;
        case TQ_SAMPLE_FMT_S32: v = ((const int32_t *)f->data[0])[i * ch] / 2147483648.0; break;
        case TQ_SAMPLE_FMT_S32P: v = ((const int32_t *)f->data[0])[i] / 2147483648.0; break;
        default: ADD_FAILURE() << "sample format " << f->format; return;
        }
        out->push_back(v);
    }
}

// Frequency from zero crossings over the middle of the signal, level as RMS.
void measure(const std::vector<double> &x, int rate, double *freq, double *rms)
{
    size_t a = x.size() / 4, b = x.size() * 3 / 4;
    int crossings = 0;
    double sum = 0;
    for (size_t i = a; i < b; i++) {
        if (x[i - 1] < 0 && x[i] >= 0)
            crossings++;
        sum += x[i] * x[i];
    }
    *freq = crossings * (double)rate / (double)(b - a);
    *rms = std::sqrt(sum / (double)(b - a));
}

class AudioRoundTrip : public ::testing::TestWithParam<AudioCase> {};

TEST_P(AudioRoundTrip, KeepsFrequencyLevelAndLength)
{
    static AudioCase c;
    c = GetParam();
    if (!tqcodec_find_encoder_by_name(c.encoder) || !tqcodec_find_decoder_by_name(c.decoder))
        GTEST_SKIP() << c.encoder << " or " << c.decoder << " is not in this build";
    TQDictionary *opts = nullptr;
    if (c.options)
        tq_dict_parse_string(&opts, c.options, "=", ":", 0);
    TQCodecContext *enc = open_codec(
        c.encoder, true,
        [](TQCodecContext *e) {
            e->sample_rate = c.sample_rate;
            e->sample_fmt = c.sample_fmt;
            e->time_base = TQRational{1, c.sample_rate};
            tq_channel_layout_default(&e->ch_layout, c.channels);
        },
        &opts);
    tq_dict_free(&opts);
    ASSERT_NE(enc, nullptr);
    const int total = c.sample_rate;  // one second, ending in a short frame
    const int fs = enc->frame_size > 0 ? enc->frame_size : 1024;
    std::vector<TQPacket *> packets;
    auto take = [&]() { return receive_packets(enc, &packets); };
    for (int done = 0; done < total;) {
        TQFrame *f = tq_frame_alloc();
        f->format = c.sample_fmt;
        f->sample_rate = c.sample_rate;
        f->nb_samples = std::min(fs, total - done);
        f->pts = done;
        tq_channel_layout_default(&f->ch_layout, c.channels);
        ASSERT_EQ(tq_frame_get_buffer(f, 0), 0);
        fill_tone(f, done, c.sample_rate, 440);
        ASSERT_EQ(tqcodec_send_frame(enc, f), 0);
        ASSERT_EQ(take(), TQERROR(EAGAIN));
        done += f->nb_samples;
        tq_frame_free(&f);
    }
    ASSERT_EQ(tqcodec_send_frame(enc, nullptr), 0);
    ASSERT_EQ(take(), ERRTAG_EOF);
    ASSERT_FALSE(packets.empty());
    // Each packet starts where the one before ended (a Vorbis stream's first packet, which
    // only primes the decoder, lasts no time).
    for (size_t i = 1; i < packets.size(); i++)
        EXPECT_EQ(packets[i]->pts, packets[i - 1]->pts + packets[i - 1]->duration) << "packet " << i;

    static std::vector<uint8_t> extradata;
    extradata.assign(enc->extradata, enc->extradata + enc->extradata_size);
    static int padding;
    padding = enc->initial_padding;
    tqcodec_free_context(&enc);
    TQCodecContext *dec = open_codec(c.decoder, false, [](TQCodecContext *d) {
        d->sample_rate = c.sample_rate;
        d->pkt_timebase = TQRational{1, c.sample_rate};
        d->initial_padding = padding;
        tq_channel_layout_default(&d->ch_layout, c.channels);
        if (!extradata.empty()) {
            d->extradata = (uint8_t *)tq_mallocz(extradata.size() + TQ_INPUT_BUFFER_PADDING_SIZE);
            memcpy(d->extradata, extradata.data(), extradata.size());
            d->extradata_size = (int)extradata.size();
        }
    });
    ASSERT_NE(dec, nullptr);
    std::vector<TQFrame *> frames;
    EXPECT_EQ(decode_all(dec, packets, &frames), ERRTAG_EOF);
    std::vector<double> pcm;
    int out_rate = dec->sample_rate;
    for (const TQFrame *f : frames)
        append_channel0(f, &pcm);
    tqcodec_free_context(&dec);
    free_frames(&frames);
    free_packets(&packets);

    const int64_t expected = (int64_t)total * out_rate / c.sample_rate;
    EXPECT_NEAR((double)pcm.size(), (double)expected, c.max_length_error * (double)out_rate / c.sample_rate);
    double freq = 0, rms = 0;
    measure(pcm, out_rate, &freq, &rms);
    EXPECT_NEAR(freq, 440, 5);
    EXPECT_NEAR(rms, 0.5 / std::sqrt(2.0), 0.03);
}

const AudioCase audio_cases[] = {
    {"libopus", "libopus", 48000, 2, TQ_SAMPLE_FMT_FLT, "b=96000", 0},
    {"libopus", "libopus", 16000, 1, TQ_SAMPLE_FMT_FLT, nullptr, 0},
    // The last packet marks the padding of its block; the decoder drops it.
    {"libvorbis", "libvorbis", 44100, 2, TQ_SAMPLE_FMT_FLTP, nullptr, 0},
    {"libvorbis", "libvorbis", 48000, 1, TQ_SAMPLE_FMT_FLTP, "b=64000", 0},
    {"flac", "flac", 44100, 2, TQ_SAMPLE_FMT_S16, nullptr, 0},
    {"flac", "flac", 96000, 1, TQ_SAMPLE_FMT_S32, "compression_level=8", 0},
    // The last packet marks its padding; the delay at the start only a container marks, so
    // here the decoder keeps it (the encoder's 576 samples and the decoder's own 529).
    {"libmp3lame", "libmpg123", 44100, 2, TQ_SAMPLE_FMT_FLTP, "b=128000", 576 + 529},
    {"libmp3lame", "libmpg123", 22050, 1, TQ_SAMPLE_FMT_FLTP, nullptr, 576 + 529},
};

std::string audio_case_name(const ::testing::TestParamInfo<AudioCase> &info)
{
    return wrapper_case_name(info.param.encoder, info.index);
}

INSTANTIATE_TEST_SUITE_P(Wrappers, AudioRoundTrip, ::testing::ValuesIn(audio_cases), audio_case_name);

struct EncodedPacket {
    std::vector<uint8_t> data, skip;  // the payload and the skip-samples side data
    int64_t pts, duration;
    bool operator==(const EncodedPacket &) const = default;
};

struct CutCase {
    const char *encoder;
    int sample_fmt;
    int sample_rate;
    int reference_frame;  // the size the stream was once cut to before the encoder
    bool marks_padding;   // the last packet says how much of it only pads
};

// The packets of 1.5 s of stereo noise bursts over a tone, sent in frames whose sizes
// cycle through `sizes`.
std::vector<EncodedPacket> packets_cut_as(const CutCase &c, const std::vector<int> &sizes)
{
    static CutCase setup;
    setup = c;
    TQCodecContext *enc = open_codec(c.encoder, true, [](TQCodecContext *e) {
        e->sample_rate = setup.sample_rate;
        e->sample_fmt = setup.sample_fmt;
        e->time_base = TQRational{1, setup.sample_rate};
        tq_channel_layout_default(&e->ch_layout, 2);
    });
    std::vector<EncodedPacket> out;
    if (!enc)
        return out;
    std::vector<TQPacket *> packets;
    const int total = c.sample_rate * 3 / 2;
    const bool planar = tq_sample_fmt_is_planar((TQSampleFormat)c.sample_fmt);
    uint32_t seed = 1;
    for (int done = 0, k = 0; done < total; k++) {
        TQFrame *f = tq_frame_alloc();
        f->format = c.sample_fmt;
        f->sample_rate = c.sample_rate;
        f->nb_samples = std::min(sizes[k % sizes.size()], total - done);
        f->pts = done;
        tq_channel_layout_default(&f->ch_layout, 2);
        EXPECT_EQ(tq_frame_get_buffer(f, 0), 0);
        for (int i = 0; i < f->nb_samples; i++) {
            const int64_t t = done + i;
            for (int ch = 0; ch < 2; ch++) {
                seed = seed * 1664525u + 1013904223u;
                const double noise = (double)(seed >> 8) / (1 << 24) - 0.5;
                const float v = (float)(0.3 * std::sin(2 * kPi * 440 * (double)t / c.sample_rate) +
                                        (t % 3000 < 40 ? 0.6 : 0.05) * noise);
                if (c.sample_fmt == TQ_SAMPLE_FMT_S16)
                    ((int16_t *)f->data[0])[2 * i + ch] = (int16_t)lrint(v * 32767);
                else if (planar)
                    ((float *)f->extended_data[ch])[i] = v;
                else
                    ((float *)f->data[0])[2 * i + ch] = v;
            }
        }
        EXPECT_EQ(tqcodec_send_frame(enc, f), 0);
        receive_packets(enc, &packets);
        done += f->nb_samples;
        tq_frame_free(&f);
    }
    EXPECT_EQ(tqcodec_send_frame(enc, nullptr), 0);
    EXPECT_EQ(receive_packets(enc, &packets), ERRTAG_EOF);
    for (const TQPacket *p : packets) {
        size_t skip_size = 0;
        const uint8_t *skip = tq_packet_get_side_data(p, TQ_PKT_DATA_SKIP_SAMPLES, &skip_size);
        out.push_back({std::vector<uint8_t>(p->data, p->data + p->size),
                       std::vector<uint8_t>(skip, skip + (skip ? skip_size : 0)), p->pts, p->duration});
    }
    free_packets(&packets);
    tqcodec_free_context(&enc);
    return out;
}

class CutIndependence : public ::testing::TestWithParam<CutCase> {};

// Where the library is called with how many samples changes what it makes (libvorbis looks
// for block boundaries at each call; libopus takes only whole frames; libFLAC took its
// block size from the first frame), so a stream that
// followed the input's frame sizes would change with the demuxer or the filters. Frames of
// any size give the stream that frames of the reference size gave.
TEST_P(CutIndependence, FramesOfAnySizeGiveTheSameStream)
{
    const CutCase &c = GetParam();
    if (!tqcodec_find_encoder_by_name(c.encoder))
        GTEST_SKIP() << c.encoder << " is not in this build";
    const std::vector<EncodedPacket> reference = packets_cut_as(c, {c.reference_frame});
    ASSERT_GT(reference.size(), 10u);
    EXPECT_EQ(reference.back().skip.empty(), !c.marks_padding);
    const std::vector<std::vector<int>> cuts = {{4096}, {1}, {1000, 1777, 513, 64, 8192}, {c.reference_frame - 1}};
    for (const std::vector<int> &sizes : cuts) {
        SCOPED_TRACE(testing::Message() << "first frame size " << sizes[0] << ", " << sizes.size() << " sizes");
        EXPECT_TRUE(packets_cut_as(c, sizes) == reference);
    }
}

const CutCase cut_cases[] = {
    {"libvorbis", TQ_SAMPLE_FMT_FLTP, 44100, 1024, true},
    {"libopus", TQ_SAMPLE_FMT_FLT, 48000, 960, true},
    {"flac", TQ_SAMPLE_FMT_S16, 44100, 4096, false},
};

INSTANTIATE_TEST_SUITE_P(Wrappers, CutIndependence, ::testing::ValuesIn(cut_cases),
                         [](const ::testing::TestParamInfo<CutCase> &info) {
                             return wrapper_case_name(info.param.encoder, info.index);
                         });

} // namespace

namespace {

// No AAC encoder is built (Debian main has none the suite wraps): an outside encoder makes
// the ADTS stream, cut here into frames by the header's frame length.
TEST(AacDecoder, DecodesAnAdtsToneFromAnOutsideEncoder)
{
    if (!tqcodec_find_decoder_by_name("libfaad"))
        GTEST_SKIP() << "libfaad is not in this build";
    char dir[] = "/tmp/aacdecXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/tone.aac";
    const std::string cmd = "gst-launch-1.0 -q audiotestsrc num-buffers=47 samplesperbuffer=1024 freq=440 "
                            "volume=0.5 ! audio/x-raw,rate=48000,channels=1 ! voaacenc bitrate=96000 ! "
                            "audio/mpeg,stream-format=adts ! filesink location=" + file + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
        std::system((std::string("rm -rf ") + dir).c_str());
        GTEST_SKIP() << "no outside AAC encoder (GStreamer voaacenc)";
    }
    FILE *f = fopen(file.c_str(), "rb");
    std::vector<uint8_t> adts;
    for (int c; (c = fgetc(f)) != EOF;)
        adts.push_back((uint8_t)c);
    fclose(f);
    std::system((std::string("rm -rf ") + dir).c_str());
    std::vector<TQPacket *> packets;
    for (size_t pos = 0; pos + 7 <= adts.size();) {
        ASSERT_EQ(adts[pos], 0xff);
        size_t len = (size_t)(adts[pos + 3] & 3) << 11 | (size_t)adts[pos + 4] << 3 | adts[pos + 5] >> 5;
        ASSERT_GE(len, 7u);
        ASSERT_LE(pos + len, adts.size());
        packets.push_back(packet_of(std::vector<uint8_t>(adts.begin() + (ptrdiff_t)pos,
                                                         adts.begin() + (ptrdiff_t)(pos + len)),
                                    (int64_t)(packets.size() * 1024)));
        pos += len;
    }
    ASSERT_GE(packets.size(), 40u);
    TQCodecContext *dec = open_codec("libfaad", false, [](TQCodecContext *d) { d->pkt_timebase = {1, 48000}; });
    std::vector<TQFrame *> frames;
    EXPECT_EQ(decode_all(dec, packets, &frames), ERRTAG_EOF);
    EXPECT_EQ(dec->sample_rate, 48000);
    std::vector<double> pcm;
    for (const TQFrame *fr : frames)
        append_channel0(fr, &pcm);
    tqcodec_free_context(&dec);
    EXPECT_NEAR((double)pcm.size(), 47.0 * 1024, 2 * 1024.0);
    double freq, rms;
    measure(pcm, 48000, &freq, &rms);
    EXPECT_NEAR(freq, 440, 5);
    EXPECT_NEAR(rms, 0.5 / std::sqrt(2.0), 0.05);
    // A damaged frame is an error for that packet only: the next ones still decode.
    TQCodecContext *dec2 = open_codec("libfaad", false, nullptr);
    memset(packets[5]->data + 7, 0xa5, (size_t)packets[5]->size - 7);
    std::vector<TQFrame *> frames2;
    TQFrame *fr = tq_frame_alloc();
    for (TQPacket *pkt : packets) {
        tqcodec_send_packet(dec2, pkt);  // the damaged one may fail
        while (tqcodec_receive_frame(dec2, fr) == 0) {
            frames2.push_back(fr);
            fr = tq_frame_alloc();
        }
    }
    tq_frame_free(&fr);
    EXPECT_GE(frames2.size(), frames.size() - 3);
    tqcodec_free_context(&dec2);
    free_frames(&frames);
    free_frames(&frames2);
    free_packets(&packets);
}

} // namespace
