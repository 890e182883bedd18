/*
 * Checks WAV writing, reading, seeking and recovery from bad input, entirely through the public
 * muxer and demuxer calls. Most tests build their input by muxing a fixed byte sequence into
 * memory with make_wav, then open the result through MemInput and compare packets with the bytes
 * at the data chunk's offset. Because the samples are reproducible, a packet's pts alone tells
 * which file bytes it must hold. The table of cases is shared, and several tests pick rows from it
 * by index. One test also compares the output with what the sox tools report.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "format_test_support.h"
#include "tqutil/error.h"
#include "tqutil/samplefmt.h"

namespace {

// One stream setup for the muxer and what should come back. The bits value is the stored size of
// one sample and must agree with codec, since block sizes, byte counts and bit rates are computed
// from it.
struct WavCase {
    const char *name;
    TQCodecID codec;
    const char *layout;
    int sample_rate;
    int bits;
    unsigned expect_tag;   // wFormatTag written in the fmt chunk
};

// Tests below refer to rows 0, 2, 4 and 7 by index and hard-code facts about them, such as the
// 18-byte block of row 2, so new rows belong at the end. The two rows with more than two channels
// expect the extensible tag 0xFFFE, where the real codec sits in the sub-format field.
const WavCase wav_cases[] = {
    {"s16_stereo", TQ_CODEC_ID_PCM_S16LE, "stereo", 44100, 16, 0x0001},
    {"u8_mono", TQ_CODEC_ID_PCM_U8, "mono", 8000, 8, 0x0001},
    {"s24_51", TQ_CODEC_ID_PCM_S24LE, "5.1", 48000, 24, 0xFFFE},
    {"s32_quad", TQ_CODEC_ID_PCM_S32LE, "quad", 96000, 32, 0xFFFE},
    {"f32_stereo", TQ_CODEC_ID_PCM_F32LE, "stereo", 48000, 32, 0x0003},
    {"f64_mono", TQ_CODEC_ID_PCM_F64LE, "mono", 22050, 64, 0x0003},
    {"alaw_mono", TQ_CODEC_ID_PCM_ALAW, "mono", 8000, 8, 0x0006},
    {"mulaw_mono", TQ_CODEC_ID_PCM_MULAW, "mono", 8000, 8, 0x0007},
};

// Deterministic sample bytes: every value differs from its neighbours.
std::string pattern(size_t n)
{
    std::string s(n, '\0');
    uint32_t x = 12345;
    for (size_t i = 0; i < n; i++) {
        // Unsigned arithmetic wraps modulo 2^32 by definition, so the sequence is the same on any
        // platform.
        x = x * 1103515245u + 12345u;
        // Takes bits 16 to 23, because the low bits of a generator with a power-of-two modulus
        // repeat after short periods.
        s[i] = (char)(x >> 16);
    }
    return s;
}

// A PCM stream of the output, its channel layout left empty for the caller to set.
TQStream *add_pcm_stream(TQFormatContext *o, TQCodecID codec, int sample_rate)
{
    TQStream *st = tqformat_new_stream(o, nullptr);
    st->codecpar->codec_type = TQMEDIA_TYPE_AUDIO;
    st->codecpar->codec_id = codec;
    st->codecpar->sample_rate = sample_rate;
    tq_channel_layout_uninit(&st->codecpar->ch_layout);
    // One tick is one sample, which lets the tests use sample numbers directly as pts and
    // duration.
    st->time_base = TQRational{1, sample_rate};
    return st;
}

// Writes a WAV through the muxer: `frames` sample frames in packets of 1000.
std::string make_wav(const WavCase &c, int frames, const char *title = nullptr)
{
    TQFormatContext *o = mem_output_open("wav");
    EXPECT_NE(o, nullptr);
    // EXPECT_NE records the failure but carries on, and the ASSERT macros cannot be used in a
    // function that returns a value, so the null case needs its own return.
    if (!o)
        return {};
    TQStream *st = add_pcm_stream(o, c.codec, c.sample_rate);
    tq_channel_layout_from_string(&st->codecpar->ch_layout, c.layout);
    if (title)
        tq_dict_set(&o->metadata, "title", title, 0);
    EXPECT_GE(tqformat_write_header(o, nullptr), 0);
    // Bytes in one sample frame across all channels: 24-bit 5.1 gives 6 * 24 / 8 = 18. The layout
    // must already be set on the stream, as nb_channels is read from it.
    int block = st->codecpar->ch_layout.nb_channels * c.bits / 8;
    std::string all = pattern((size_t)frames * block);
    TQPacket *pkt = tq_packet_alloc();
    for (int f = 0; f < frames; f += 1000) {
        // The last packet takes the remainder: 2500 frames become packets of 1000, 1000 and 500.
        int n = std::min(1000, frames - f);
        tq_new_packet(pkt, n * block);
        std::memcpy(pkt->data, all.data() + (size_t)f * block, (size_t)n * block);
        pkt->pts = pkt->dts = f;
        pkt->duration = n;
        EXPECT_EQ(tq_interleaved_write_frame(o, pkt), 0);
    }
    tq_packet_free(&pkt);
    // The trailer has to be written before the buffer is taken, since sizes in the header are only
    // known once the samples are out.
    EXPECT_EQ(tq_write_trailer(o), 0);
    return mem_output_close(&o);
}

// Reads a little-endian 32-bit value. The caller must make sure that at + 3 is inside the string,
// because there is no bounds check.
uint32_t rl32(const std::string &s, size_t at)
{
    // The uint8_t casts stop bytes above 0x7F from being sign-extended, and the top byte is
    // widened to uint32_t so that shifting it by 24 cannot reach the sign bit of an int.
    return (uint8_t)s[at] | (uint8_t)s[at + 1] << 8 | (uint8_t)s[at + 2] << 16 | (uint32_t)(uint8_t)s[at + 3] << 24;
}

} // namespace

TEST(Wav, WritesHeadersThatReadBackWithTheSameParameters)
{
    for (const WavCase &c : wav_cases) {
        std::string wav = make_wav(c, 2500);
        // The smallest plain PCM header takes 12 + 8 + 16 + 8 = 44 bytes. Stopping here on a short
        // result also protects the fixed-offset reads that follow.
        ASSERT_GT(wav.size(), 44u) << c.name;
        EXPECT_EQ(wav.compare(0, 4, "RIFF"), 0) << c.name;
        EXPECT_EQ(rl32(wav, 4), wav.size() - 8) << c.name;  // patched RIFF size
        EXPECT_EQ((uint8_t)wav[20] | (uint8_t)wav[21] << 8, (int)c.expect_tag) << c.name;

        // No format name is given, so the demuxer has to be found by probing the content.
        MemInput in(wav, nullptr);
        ASSERT_EQ(in.open_ret, 0) << c.name;
        EXPECT_STREQ(in.ctx->iformat->name, "wav");
        ASSERT_EQ(in.ctx->nb_streams, 1u);
        const TQCodecParameters *par = in.ctx->streams[0]->codecpar;
        EXPECT_EQ(par->codec_id, c.codec) << c.name;
        EXPECT_EQ(par->sample_rate, c.sample_rate) << c.name;
        TQChannelLayout want;
        tq_channel_layout_from_string(&want, c.layout);
        EXPECT_EQ(tq_channel_layout_compare(&want, &par->ch_layout), 0) << c.name;
        EXPECT_EQ(in.ctx->streams[0]->duration, 2500) << c.name;
        ASSERT_EQ(tqformat_find_stream_info(in.ctx, nullptr), 0);
        // The expected value is rounded to the nearest microsecond by adding half the divisor:
        // 2500 samples at 44100 Hz are 56689.34, hence 56689. The 64-bit cast is needed because
        // 2500 * 1000000 overflows a 32-bit int.
        EXPECT_EQ(in.ctx->duration, ((int64_t)2500 * 1000000 + c.sample_rate / 2) / c.sample_rate) << c.name;
        EXPECT_EQ(in.ctx->start_time, 0);
        EXPECT_EQ(par->bit_rate, (int64_t)c.sample_rate * want.nb_channels * c.bits) << c.name;
        // The file's rate counts its header too.
        EXPECT_EQ(in.ctx->bit_rate, std::llround(wav.size() * 8e6 / (double)in.ctx->duration)) << c.name;
        int end = 0;
        auto pkts = read_all(in.ctx, &end);
        EXPECT_EQ(end, ERRTAG_EOF);
        size_t bytes = 0;
        int64_t next = 0;
        for (const auto &p : pkts) {
            EXPECT_EQ(p.pts, next) << c.name;  // timestamps count samples without gaps
            next += p.duration;
            bytes += p.data.size();
        }
        EXPECT_EQ(next, 2500) << c.name;
        // Together with the gap-free timestamps this shows that no payload byte is lost or
        // repeated, however the demuxer splits the data into packets.
        EXPECT_EQ(bytes, (size_t)2500 * want.nb_channels * c.bits / 8) << c.name;
    }
}

// The header keeps the block size in 16 bits and the byte rate in 32: parameters past
// either are refused when the header is written, not truncated into a wrong header.
TEST(Wav, ParametersTheHeaderCannotHoldAreRefused)
{
    // The rows sit on both sides of the limits. With 2-byte samples, 32767 channels make a block
    // of 65534, which fits 16 bits, while 32768 make 65536, which does not. Mono at 2147483647 Hz
    // needs 4294967294 bytes per second, just inside 32 bits; eight 64-bit channels at that rate
    // go far past it.
    struct Case {
        TQCodecID codec;
        int channels, rate;
        bool ok;
    } cases[] = {
        {TQ_CODEC_ID_PCM_S16LE, 2, 48000, true},
        {TQ_CODEC_ID_PCM_S16LE, 32767, 8000, true},
        {TQ_CODEC_ID_PCM_S16LE, 32768, 8000, false},
        {TQ_CODEC_ID_PCM_F64LE, 8, 2147483647, false},
        {TQ_CODEC_ID_PCM_S16LE, 1, 2147483647, true},
    };
    for (const Case &c : cases) {
        TQFormatContext *o = mem_output_open("wav");
        ASSERT_NE(o, nullptr);
        TQStream *st = add_pcm_stream(o, c.codec, c.rate);
        tq_channel_layout_custom_init(&st->codecpar->ch_layout, c.channels);
        int ret = tqformat_write_header(o, nullptr);
        EXPECT_EQ(ret >= 0, c.ok) << c.channels << " channels at " << c.rate;
        std::string bytes = mem_output_close(&o);
        if (!c.ok) {
            EXPECT_EQ(ret, TQERROR(EINVAL));
        } else {
            // Offset 28 holds the byte rate. The factor 2 is the sample size, valid here because
            // the accepted rows are all 16-bit.
            EXPECT_EQ(rl32(bytes, 28), (uint32_t)((int64_t)c.rate * c.channels * 2)) << "byte rate";
        }
    }
}

TEST(Wav, DemuxThenMuxIsBitExact)
{
    for (const WavCase &c : wav_cases) {
        // An odd frame count gives the 8-bit mono cases a data chunk of 3001 bytes, and RIFF
        // requires a pad byte after a chunk of odd length. The title makes the comparison cover
        // metadata as well.
        std::string wav = make_wav(c, 3001, "A title");
        MemInput in(wav, "wav");
        ASSERT_EQ(in.open_ret, 0);
        const TQDictionaryEntry *t = tq_dict_get(in.ctx->metadata, "title", nullptr, 0);
        ASSERT_NE(t, nullptr) << c.name;
        EXPECT_STREQ(t->value, "A title");
        int ret = 0;
        std::string again = remux(in.ctx, "wav", &ret);
        EXPECT_EQ(ret, 0) << c.name;
        EXPECT_TRUE(again == wav) << c.name << ": " << again.size() << " vs " << wav.size();
    }
}

// Payload buffers are recycled from packet to packet. Packets held together keep their own
// bytes, also after the input is closed, and the padding after each is zero even where a
// recycled buffer held a longer packet before.
TEST(Wav, RecycledPayloadsKeepTheirBytesAndZeroPadding)
{
    const WavCase &c = wav_cases[0];  // s16 stereo: 4-byte blocks
    // This is 12388 frames, which the demuxer is expected to deliver as three packets of 4096 and
    // a last one of 100.
    const int block = 4, frames = 4096 * 3 + 100;
    std::string wav = make_wav(c, frames);
    const size_t data_start = wav.find("data") + 8;
    // Reads to the end without releasing anything, so the caller owns the returned packets and
    // must free them. The packet allocated for the failing read is freed here.
    auto read_held = [](TQFormatContext *ctx) {
        std::vector<TQPacket *> held;
        for (;;) {
            TQPacket *p = tq_packet_alloc();
            int ret = tq_read_frame(ctx, p);
            if (ret < 0) {
                EXPECT_EQ(ret, ERRTAG_EOF);
                tq_packet_free(&p);
                return held;
            }
            held.push_back(p);
        }
    };
    std::vector<TQPacket *> held;
    {
        // The inner scope destroys the input while the packets in held live on, so the checks
        // after it run against payloads that must not depend on the demuxer.
        MemInput in(wav, "wav");
        ASSERT_EQ(in.open_ret, 0);
        // The first pass exists to free its packets and so leave used buffers behind. The second
        // pass can then get a 16384-byte buffer for its final 400-byte packet, where stale bytes
        // would show up in the padding.
        std::vector<TQPacket *> first = read_held(in.ctx);
        for (TQPacket *&p : first)
            tq_packet_free(&p);
        ASSERT_EQ(tqformat_seek_file(in.ctx, 0, 0, 0, 0, 0), 0);
        held = read_held(in.ctx);
    }
    ASSERT_EQ(held.size(), 4u);
    EXPECT_EQ(held.back()->size, 100 * block);
    const std::string zeros(TQ_INPUT_BUFFER_PADDING_SIZE, '\0');
    for (TQPacket *&p : held) {
        // With 4-byte blocks, pts 4096 maps to byte 16384 of the sample data.
        EXPECT_EQ(std::memcmp(p->data, wav.data() + data_start + p->pts * block, p->size), 0) << p->pts;
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(p->data) + p->size, zeros.size()), zeros) << p->pts;
        tq_packet_free(&p);
    }
}

TEST(Wav, SeeksLandOnTheExactSample)
{
    const WavCase &c = wav_cases[2];  // 24-bit 5.1: 18-byte blocks
    std::string wav = make_wav(c, 48000);
    MemInput in(wav, "wav");
    ASSERT_EQ(in.open_ret, 0);
    const int block = 18;
    // Skips the chunk's four-byte name and four-byte size to reach the first sample.
    const size_t data_start = wav.find("data") + 8;
    struct SeekCase {
        // Bounds and target are in samples for stream 0 and in microseconds for stream -1. At
        // 48000 Hz, 333333 microseconds is sample 15999.984, but sample 16000 starts at 333333.33,
        // past max, so 15999 is the right answer.
        int stream;
        int64_t min, ts, max;
        int64_t expect_pts;  // -1: the seek must fail
    };
    const SeekCase cases[] = {
        {0, 0, 12345, 12345, 12345},
        {0, 0, 0, 0, 0},
        {-1, 0, 500000, 500000, 24000},       // microseconds on the first stream
        {-1, 0, 333333, 333333, 15999},       // rounds to the nearest sample within the bounds
        {0, 47999, 47999, 47999, 47999},
        {0, 50000, 60000, 70000, -1},         // beyond the end: never outside [min, max]
    };
    for (const SeekCase &sc : cases) {
        int ret = tqformat_seek_file(in.ctx, sc.stream, sc.min, sc.ts, sc.max, 0);
        if (sc.expect_pts < 0) {
            EXPECT_LT(ret, 0) << sc.ts;
            continue;
        }
        ASSERT_EQ(ret, 0) << sc.ts;
        TQPacket *pkt = tq_packet_alloc();
        ASSERT_EQ(tq_read_frame(in.ctx, pkt), 0);
        EXPECT_EQ(pkt->pts, sc.expect_pts) << sc.ts;
        // The payload is the file's bytes from that sample on.
        EXPECT_EQ(std::memcmp(pkt->data, wav.data() + data_start + sc.expect_pts * block, pkt->size), 0) << sc.ts;
        tq_packet_free(&pkt);
    }
}

TEST(Wav, SoxReadsWhatWeWrite)
{
    if (std::system("sox --version > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "sox is not installed";
    const WavCase checks[] = {wav_cases[0], wav_cases[2], wav_cases[4], wav_cases[7]};
    for (const WavCase &c : checks) {
        std::string wav = make_wav(c, 4410);
        std::string path = temp_path(std::string(c.name) + ".wav");
        write_file(path, wav);
        std::string got;
        // The option order fixes the order of the collected lines: rate, channel count, samples
        // per channel. For the first case that is 44100, 2 and 4410.
        for (const char *opt : {"-r", "-c", "-s"}) {
            std::string cmd = std::string("soxi ") + opt + " '" + path + "' 2>&1";
            FILE *p = popen(cmd.c_str(), "r");
            ASSERT_NE(p, nullptr);
            char out[256] = {};
            // Reads one byte less than the buffer holds, leaving room for the terminator.
            size_t n = fread(out, 1, sizeof(out) - 1, p);
            out[n] = '\0';
            EXPECT_EQ(pclose(p), 0) << out;
            got += out;
        }
        TQChannelLayout l;
        tq_channel_layout_from_string(&l, c.layout);
        std::string expect = std::to_string(c.sample_rate) + "\n" + std::to_string(l.nb_channels) + "\n4410\n";
        EXPECT_EQ(got, expect) << c.name;
        // sox decodes the samples we stored: compare its raw output with our data chunk.
        if (c.codec == TQ_CODEC_ID_PCM_S16LE || c.codec == TQ_CODEC_ID_PCM_S24LE) {
            std::string raw = temp_path(std::string(c.name) + ".raw");
            std::string conv = "sox '" + path + "' -t raw -e signed -b " + std::to_string(c.bits) + " -L '" + raw + "'";
            ASSERT_EQ(std::system(conv.c_str()), 0);
            std::string samples = read_file(raw);
            size_t data_start = wav.find("data") + 8;
            // An empty result would match an empty substring, so it is ruled out separately.
            EXPECT_TRUE(samples == wav.substr(data_start, samples.size()) && !samples.empty()) << c.name;
            std::remove(raw.c_str());
        }
        std::remove(path.c_str());
    }
}

TEST(Wav, ReadsExtensibleMaskAndRejectsDamagedHeaders)
{
    std::string wav = make_wav(wav_cases[2], 100);
    MemInput in(wav, nullptr);
    ASSERT_EQ(in.open_ret, 0);
    EXPECT_EQ(in.ctx->streams[0]->codecpar->ch_layout.u.mask, 0x3Fu);  // 5.1 as channel mask

    struct Damage {
        const char *what;
        size_t at;
        // Built with an explicit length, because construction from a plain literal would stop at
        // the first zero byte.
        std::string bytes;
    };
    // The offsets follow the extensible header: fmt size at 16, channels at 22, rate at 24,
    // sub-format at 44. Replacements keep the length, so later fields stay in place.
    const Damage damages[] = {
        {"zero channels", 22, std::string("\0\0", 2)},
        {"zero rate", 24, std::string("\0\0\0\0", 4)},
        {"unknown sub-format", 44, std::string("\x99\x99", 2)},
        {"fmt too short", 16, std::string("\x08\0\0\0", 4)},
    };
    tq_log_set_level(LOG_LEVEL_QUIET);
    for (const Damage &d : damages) {
        // Starts from the intact file so that one row's damage does not carry into the next.
        std::string bad = wav;
        bad.replace(d.at, d.bytes.size(), d.bytes);
        MemInput b(bad, "wav");
        EXPECT_LT(b.open_ret, 0) << d.what;
    }
    // A data chunk that claims more bytes than the file has ends at the file's end.
    std::string cut = wav.substr(0, wav.size() - 900);
    MemInput c(cut, "wav");
    ASSERT_EQ(c.open_ret, 0);
    int end = 0;
    auto pkts = read_all(c.ctx, &end);
    EXPECT_EQ(end, ERRTAG_EOF);
    size_t total = 0;
    for (auto &p : pkts)
        total += p.data.size();
    EXPECT_EQ(total % 18, 0u);  // only whole sample frames
    tq_log_set_level(LOG_LEVEL_INFO);
}

TEST(Wav, SurvivesMutatedInput)
{
    std::string wav = make_wav(wav_cases[2], 700, "tags");
    EXPECT_EQ(fuzz_demuxer(wav, "wav", 400), 400);
}
