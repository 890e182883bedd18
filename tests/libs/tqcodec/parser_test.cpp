// Bitstream parsers: what they read from real encoder output, and byte streams cut back
// into the frames they were made of whatever the read sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "codec_fixture.h"
#include "tqcodec/nal.h"
#include "tqcodec/codec_desc.h"
#include "tqcodec/parser.h"
#include "tqutil/dict.h"
#include "tqutil/error.h"
#include "tqutil/channel_layout.h"
#include "tqutil/frame.h"
#include "tqutil/mem.h"
#include "tqutil/pixdesc.h"
#include "tqutil/samplefmt.h"

namespace {

// H.264 packets of a short moving picture, start codes and parameter sets in every key frame.
std::vector<std::vector<uint8_t>> x264_packets(const char *options, int count, std::vector<bool> *keys = nullptr)
{
    std::vector<std::vector<uint8_t>> out;
    // An empty result tells the callers that the encoder is missing, and they skip their test.
    if (!tqcodec_find_encoder_by_name("libx264"))
        return out;
    TQDictionary *opts = nullptr;
    // Pairs are split at colons and a key ends at its first equals sign, so
    // x264-params=b-pyramid=none passes b-pyramid=none on as one value.
    tq_dict_parse_string(&opts, options, "=", ":", 0);
    TQCodecContext *enc = open_codec(
        "libx264", true,
        [](TQCodecContext *c) {
            c->width = 64;
            c->height = 48;
            c->pix_fmt = TQ_PIX_FMT_YUV420P;
            c->time_base = TQRational{1, 25};
            c->thread_count = 1;
        },
        &opts);
    tq_dict_free(&opts);
    TQPacket *pkt = tq_packet_alloc();
    // Collects what is ready now. Any non-zero return ends the loop, whether the encoder wants
    // more input or has reached its end. The bytes are copied because pkt is reused for the next
    // packet, and keys stays in step with out, index by index.
    auto take = [&] {
        while (tqcodec_receive_packet(enc, pkt) == 0) {
            out.emplace_back(pkt->data, pkt->data + pkt->size);
            if (keys)
                keys->push_back(pkt->flags & TQ_PKT_FLAG_KEY);
        }
    };
    for (int i = 0; i < count; i++) {
        TQFrame *f = tq_frame_alloc();
        f->format = TQ_PIX_FMT_YUV420P;
        f->width = 64;
        f->height = 48;
        f->pts = i;
        tq_frame_get_buffer(f, 0);
        // Chroma planes are 32x24 for the 64x48 luma. Only luma changes from picture to picture,
        // by 5 levels each time, and the cast wraps at 256: x = 63, y = 47, i = 19 gives 331,
        // stored as 75.
        for (int p = 0; p < 3; p++)
            for (int y = 0; y < (p ? 24 : 48); y++)
                for (int x = 0; x < (p ? 32 : 64); x++)
                    f->data[p][y * f->linesize[p] + x] = (uint8_t)(x * 3 + y + i * 5 * (p == 0));
        tqcodec_send_frame(enc, f);
        take();
        tq_frame_free(&f);
    }
    // A null frame starts the drain. With B pictures the encoder holds some input back, so the
    // last packets only come out after this.
    tqcodec_send_frame(enc, nullptr);
    take();
    tq_packet_free(&pkt);
    tqcodec_free_context(&enc);
    return out;
}

TEST(H264Parser, ReadsKeyFramesPictureTypesSizeAndReorderDepth)
{
    struct Case {
        const char *options;
        // The reorder depth the parser must report: 0 without B pictures, 1 when B pictures are
        // not used as references, 2 when b-pyramid lets one B picture refer to another and one
        // more picture has to wait.
        int delay;
    } cases[] = {
        {"bf=0:g=10:preset=veryfast", 0},
        {"bf=2:g=10:preset=veryfast:x264-params=b-pyramid=none", 1},
        {"bf=3:g=10:preset=veryfast:x264-params=b-pyramid=normal", 2},
    };
    for (const Case &c : cases) {
        // Declared inside the loop because x264_packets only appends; the flags of one case must
        // not run into the next.
        std::vector<bool> encoder_keys;
        std::vector<std::vector<uint8_t>> packets = x264_packets(c.options, 20, &encoder_keys);
        if (packets.empty())
            GTEST_SKIP() << "libx264 is not in this build";
        TQCodecParserContext *p = tqcodec_parser_init(TQ_CODEC_ID_H264);
        ASSERT_NE(p, nullptr);
        // Each call is given exactly one whole packet, so the parser reads the headers but has no
        // boundaries to search for, and must report the full packet as both consumed and output.
        p->flags |= TQ_PARSER_FLAG_COMPLETE_FRAMES;
        int keys = 0, bs = 0;
        for (size_t i = 0; i < packets.size(); i++) {
            const std::vector<uint8_t> &pkt = packets[i];
            const uint8_t *out;
            int out_size;
            ASSERT_EQ(tqcodec_parser_parse(p, nullptr, &out, &out_size, pkt.data(), (int)pkt.size()),
                      (int)pkt.size());
            EXPECT_EQ(out_size, (int)pkt.size());
            EXPECT_EQ(p->key_frame == 1, encoder_keys[i]) << c.options << " packet " << i;
            keys += p->key_frame == 1;
            bs += p->pict_type == TQ_PICTURE_TYPE_B;
        }
        // Checked after the last packet, when the parser has seen the whole stream of this case.
        EXPECT_EQ(p->video_delay, c.delay) << c.options;
        EXPECT_EQ(p->width, 64);
        EXPECT_EQ(p->height, 48);
        EXPECT_EQ(p->format, TQ_PIX_FMT_YUV420P);
        EXPECT_STREQ(tqcodec_profile_name(TQ_CODEC_ID_H264, p->profile), "High")
            << c.options;
        EXPECT_GT(p->level, 0) << c.options;
        EXPECT_GE(keys, 2) << c.options;  // an IDR frame at least every 10
        // B pictures have to show up in exactly those cases that expect a reorder delay.
        EXPECT_EQ(bs > 0, c.delay > 0) << c.options;
        tqcodec_parser_close(&p);
        EXPECT_EQ(p, nullptr);
    }
}

TEST(H264Parser, CutsAByteStreamBackIntoItsAccessUnits)
{
    std::vector<std::vector<uint8_t>> packets = x264_packets("bf=2:g=8:preset=veryfast", 16);
    if (packets.empty())
        GTEST_SKIP() << "libx264 is not in this build";
    // The packets are joined with nothing between them, so the parser can find the boundaries only
    // from the NAL units themselves.
    std::vector<uint8_t> stream;
    for (const auto &pkt : packets)
        stream.insert(stream.end(), pkt.begin(), pkt.end());
    // With reads of one byte each start code is spread over several calls; a read of 4096 bytes
    // may hold more than one access unit.
    for (int chunk : {1, 7, 100, 4096}) {
        TQCodecParserContext *p = tqcodec_parser_init(TQ_CODEC_ID_H264);
        std::vector<std::vector<uint8_t>> units;
        const uint8_t *out;
        int out_size;
        // The position moves by what the parser used, not by what it was offered: it may stop at
        // the end of a unit, and the rest of the chunk is then offered again.
        for (size_t pos = 0; pos < stream.size();) {
            int n = (int)std::min((size_t)chunk, stream.size() - pos);
            int used = tqcodec_parser_parse(p, nullptr, &out, &out_size, stream.data() + pos, n);
            ASSERT_GE(used, 0);
            // A call may use no bytes if it returns a unit. Doing neither would leave pos
            // unchanged and the loop would never end.
            ASSERT_TRUE(used > 0 || out) << "no progress at " << pos;
            pos += (size_t)used;
            if (out)
                units.emplace_back(out, out + out_size);
        }
        // Nothing follows the last unit to mark its end, so it comes out only when a null, empty
        // input signals the end. The call is repeated until it returns no output.
        do {  // the end of the stream
            ASSERT_EQ(tqcodec_parser_parse(p, nullptr, &out, &out_size, nullptr, 0), 0);
            if (out)
                units.emplace_back(out, out + out_size);
        } while (out);
        tqcodec_parser_close(&p);
        // The counts must match before the loop below may index packets by the position of a unit.
        ASSERT_EQ(units.size(), packets.size()) << "chunk " << chunk;
        for (size_t i = 0; i < units.size(); i++)
            EXPECT_EQ(units[i], packets[i]) << "chunk " << chunk << " unit " << i;
    }
}

TEST(H264Parser, SurvivesDamagedInput)
{
    TQCodecParserContext *p = tqcodec_parser_init(TQ_CODEC_ID_H264);
    p->flags |= TQ_PARSER_FLAG_COMPLETE_FRAMES;
    // One parser takes all of these in turn, so whatever a damaged input leaves behind is also
    // carried into the next one.
    const std::vector<std::vector<uint8_t>> inputs = {
        {0, 0, 1, 0x67},                              // an SPS cut after its header
        {0, 0, 1, 0x67, 0xff, 0xff, 0xff, 0xff, 0xff}, // an SPS of nonsense
        {0, 0, 1, 0x65},                              // an IDR slice with no header
        {0, 0, 0, 0, 0},
    };
    for (const auto &in : inputs) {
        const uint8_t *out;
        int out_size;
        // Damaged data is consumed in full like any other packet and is not reported as an error.
        EXPECT_EQ(tqcodec_parser_parse(p, nullptr, &out, &out_size, in.data(), (int)in.size()), (int)in.size());
    }
    // The depth stays at -1, unknown, because none of the inputs held a usable parameter set.
    EXPECT_EQ(p->video_delay, -1);
    tqcodec_parser_close(&p);
    // A codec without a parser yields null, which callers have to check for.
    EXPECT_EQ(tqcodec_parser_init(TQ_CODEC_ID_PCM_S16LE), nullptr);
}

TEST(NalLayouts, ConvertBothWaysAndBuildTheConfigurationRecord)
{
    // Three units of 5, 4 and 7 bytes, the first behind a four-byte start code and the others
    // behind three-byte ones. The last ends in 00 00 03 01, where the 03 is an escape byte that
    // keeps the payload from looking like a start code.
    const std::vector<uint8_t> annexb = {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1e, 0xac, 0, 0, 1, 0x68, 0xee, 0x3c, 0x80,
                                         0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x00, 0x03, 0x01};
    uint8_t *lengths = nullptr, *back = nullptr, *avcc = nullptr, *sets = nullptr;
    int lsize = 0, bsize = 0, asize = 0, ssize = 0, length_size = 0;
    ASSERT_EQ(tqcodec_nal_annexb_to_lengths(annexb.data(), (int)annexb.size(), &lengths, &lsize), 0);
    // Each start code becomes a four-byte big-endian length, so 26 bytes grow to 28. The escape
    // byte stays in the payload and counts in its length of 7.
    const std::vector<uint8_t> expect_lengths = {0, 0, 0, 5, 0x67, 0x64, 0x00, 0x1e, 0xac, 0, 0, 0, 4, 0x68, 0xee,
                                                 0x3c, 0x80, 0, 0, 0, 7, 0x65, 0x88, 0x84, 0x00, 0x00, 0x03, 0x01};
    EXPECT_EQ(std::vector<uint8_t>(lengths, lengths + lsize), expect_lengths);
    // Lengths do not record whether a start code had three or four bytes, so the way back is
    // checked by its units and not byte for byte.
    ASSERT_EQ(tqcodec_nal_lengths_to_annexb(lengths, lsize, 4, &back, &bsize), 0);
    TQNalUnit u[4];
    EXPECT_EQ(tqcodec_nal_split_annexb(back, bsize, u, 4), 3);
    EXPECT_EQ(u[2].size, 7);
    ASSERT_EQ(tqcodec_h264_avcc_from_annexb(annexb.data(), (int)annexb.size(), &avcc, &asize), 0);
    // Version 1, then profile, compatibility and level copied from the SPS. The low two bits of
    // 0xff are the length size minus one, and the low five bits of 0xe1 count one SPS. Each set
    // follows a two-byte length, and the slice is left out.
    const std::vector<uint8_t> expect_avcc = {1, 0x64, 0x00, 0x1e, 0xff, 0xe1, 0, 5, 0x67, 0x64, 0x00, 0x1e, 0xac,
                                              1, 0, 4, 0x68, 0xee, 0x3c, 0x80};
    EXPECT_EQ(std::vector<uint8_t>(avcc, avcc + asize), expect_avcc);
    ASSERT_EQ(tqcodec_h264_avcc_to_annexb(avcc, asize, &sets, &ssize, &length_size), 0);
    // Taken from the record: (0xff & 3) + 1 = 4.
    EXPECT_EQ(length_size, 4);
    EXPECT_EQ(tqcodec_nal_split_annexb(sets, ssize, u, 4), 2);
    // A length running past the end and a record cut short are refused.
    const uint8_t bad[] = {0, 0, 0, 9, 0x65};
    EXPECT_EQ(tqcodec_nal_split_lengths(bad, 5, 4, u, 4), ERRTAG_INVALID_DATA);
    // Nine bytes end one byte into the SPS, whose length field promises five.
    EXPECT_EQ(tqcodec_h264_avcc_to_annexb(avcc, 9, &back, &bsize, &length_size), ERRTAG_INVALID_DATA);
    uint8_t *none = nullptr;
    int nsize = 0;
    // Offset 16 is where the slice's start code begins (4 + 5 + 3 + 4), so this input has no
    // parameter sets and no record can be built from it.
    EXPECT_EQ(tqcodec_h264_avcc_from_annexb(annexb.data() + 16, 10, &none, &nsize), ERRTAG_INVALID_DATA);
    for (uint8_t *b : {lengths, back, avcc, sets})
        tq_free(b);
}

} // namespace

namespace {

// The three vectors run in parallel, one entry per packet. There is no destructor: whoever gets a
// filled stream frees par with tqcodec_parameters_free.
struct EncodedStream {
    std::vector<std::vector<uint8_t>> packets;
    std::vector<int64_t> durations;  // in samples or frames
    std::vector<bool> keys;
    TQCodecParameters *par = nullptr;
};

// One second of a tone (audio) or a moving picture (video) through a wrapped encoder.
bool encode_stream(const char *encoder, bool audio, EncodedStream *out)
{
    const TQCodec *codec = tqcodec_find_encoder_by_name(encoder);
    // False means only that the encoder is absent; out is untouched then and there is no par to
    // free. A failure to open is recorded by the EXPECT further down.
    if (!codec)
        return false;
    TQCodecContext *enc = tqcodec_alloc_context3(codec);
    if (audio) {
        enc->sample_rate = 48000;
        enc->sample_fmt = codec->sample_fmts[0];
        enc->time_base = TQRational{1, 48000};
        tq_channel_layout_default(&enc->ch_layout, 1);
    } else {
        enc->width = 128;  // the HEVC encoder wants a whole coding tree unit
        enc->height = 64;
        enc->pix_fmt = TQ_PIX_FMT_YUV420P;
        enc->time_base = TQRational{1, 25};
        enc->gop_size = 10;
        enc->thread_count = 1;
    }
    // Encoders that have global headers put them in the codec parameters, so the parser may need
    // par as well as the packets.
    enc->flags |= TQ_CODEC_FLAG_GLOBAL_HEADER;
    TQDictionary *opts = nullptr;
    // One option string serves the different video encoders. Opening must succeed even where an
    // encoder does not know some of them.
    if (!audio)
        tq_dict_parse_string(&opts, "deadline=realtime:cpu-used=8:usage=realtime", "=", ":", 0);
    EXPECT_EQ(tqcodec_open2(enc, codec, &opts), 0) << encoder;
    tq_dict_free(&opts);
    TQPacket *pkt = tq_packet_alloc();
    auto take = [&] {
        while (tqcodec_receive_packet(enc, pkt) == 0) {
            out->packets.emplace_back(pkt->data, pkt->data + pkt->size);
            out->durations.push_back(pkt->duration);
            out->keys.push_back(pkt->flags & TQ_PKT_FLAG_KEY);
        }
    };
    // An encoder that sets no frame size is fed 1024 samples at a time.
    const int fs = enc->frame_size > 0 ? enc->frame_size : 1024;
    // n counts samples for audio and pictures for video, which matches the time base of each, so
    // it serves directly as the pts.
    for (int n = 0; n < (audio ? 48000 : 25); n += audio ? fs : 1) {
        TQFrame *f = tq_frame_alloc();
        if (audio) {
            f->format = enc->sample_fmt;
            f->sample_rate = 48000;
            // The last frame holds only what is left of the second: with frames of 1152, 41 of
            // them cover 47232 samples and 768 remain.
            f->nb_samples = std::min(fs, 48000 - n);
            tq_channel_layout_default(&f->ch_layout, 1);
        } else {
            f->format = TQ_PIX_FMT_YUV420P;
            f->width = 128;
            f->height = 64;
        }
        f->pts = n;
        tq_frame_get_buffer(f, 0);
        if (audio) {
            // All samples are silence; the tests look at framing and durations, not at the sound.
            tq_samples_set_silence(f->extended_data, 0, f->nb_samples, 1, f->format);
        } else {
            // Flat pictures that get lighter by 5 a step, from 60 to 180 at n = 24, so the value
            // never wraps.
            for (int p = 0; p < 3; p++)
                memset(f->data[p], 60 + 5 * n, (size_t)f->linesize[p] * (p ? 32 : 64));
        }
        tqcodec_send_frame(enc, f);
        take();
        tq_frame_free(&f);
    }
    tqcodec_send_frame(enc, nullptr);
    take();
    out->par = tqcodec_parameters_alloc();
    tqcodec_parameters_from_context(out->par, enc);
    tq_packet_free(&pkt);
    tqcodec_free_context(&enc);
    return true;
}

TEST(Parsers, KeyFramesAndDurationsAgreeWithTheEncoders)
{
    struct Case {
        const char *encoder;
        bool audio;
        bool check_durations;
    } cases[] = {
        {"libopus", true, true},    {"libvorbis", true, true}, {"flac", true, true}, {"libmp3lame", true, true},
        {"libvpx-vp9", false, false}, {"libaom-av1", false, false}, {"libx265", false, false},
    };
    std::string left_out;  // encoders this build lacks; the test then counts as skipped
    for (const Case &c : cases) {
        EncodedStream s;
        if (!encode_stream(c.encoder, c.audio, &s)) {
            // A missing encoder does not end the test; the remaining ones are still checked.
            left_out += std::string(" ") + c.encoder;
            continue;
        }
        TQCodecParserContext *p = tqcodec_parser_init(s.par->codec_id);
        ASSERT_NE(p, nullptr) << c.encoder;
        p->flags |= TQ_PARSER_FLAG_COMPLETE_FRAMES;
        int64_t total = 0, parsed_total = 0;
        for (size_t i = 0; i < s.packets.size(); i++) {
            const uint8_t *out;
            int out_size;
            ASSERT_EQ(tqcodec_parser_parse(p, s.par, &out, &out_size, s.packets[i].data(), (int)s.packets[i].size()),
                      (int)s.packets[i].size());
            if (c.audio) {
                total += s.durations[i];
                parsed_total += p->duration;
                if (c.check_durations && i + 1 < s.packets.size()) {  // the last frame may be cut short
                    EXPECT_EQ(p->duration, s.durations[i]) << c.encoder << " packet " << i;
                }
            } else {
                EXPECT_EQ(p->key_frame == 1, (bool)s.keys[i]) << c.encoder << " packet " << i;
            }
        }
        if (c.audio) {
            // The parser counts whole frames while the encoder may trim the last one. The
            // tolerance is 1440 samples, or 30 ms, a little more than one MP3 frame of 1152.
            EXPECT_NEAR((double)parsed_total, (double)total, 48000 * 0.03) << c.encoder;
        } else {
            // The headers say the profile the encoder reports for its stream.
            EXPECT_NE(p->profile, TQ_PROFILE_UNKNOWN) << c.encoder;
            EXPECT_EQ(p->profile, s.par->profile) << c.encoder;
        }
        tqcodec_parser_close(&p);
        tqcodec_parameters_free(&s.par);
    }
    // Skipping comes last, so the encoders that are present have been checked by then.
    if (!left_out.empty())
        GTEST_SKIP() << "not in this build:" << left_out;
}

TEST(Parsers, MpegAudioByteStreamIsCutIntoItsFrames)
{
    EncodedStream s;
    if (!encode_stream("libmp3lame", true, &s))
        GTEST_SKIP() << "libmp3lame is not in this build";
    // The last junk byte, 0xff, is also how a frame header begins, so the parser has to give up a
    // false start directly before the real one.
    std::vector<uint8_t> stream = {0x00, 0x12, 0xff};  // junk before the first header is dropped
    for (const auto &pkt : s.packets)
        stream.insert(stream.end(), pkt.begin(), pkt.end());
    TQCodecParserContext *p = tqcodec_parser_init(TQ_CODEC_ID_MP3);
    std::vector<std::vector<uint8_t>> frames;
    const uint8_t *out;
    int out_size;
    // Unlike the H.264 loop, this one steps by a fixed amount, which holds because each call is
    // asserted to consume all of its input.
    for (size_t pos = 0; pos < stream.size(); pos += 333) {
        int n = (int)std::min((size_t)333, stream.size() - pos);
        ASSERT_EQ(tqcodec_parser_parse(p, nullptr, &out, &out_size, stream.data() + pos, n), n);
        if (out) {
            frames.emplace_back(out, out + out_size);
            EXPECT_EQ(p->duration, 1152);
            EXPECT_EQ(p->sample_rate, 48000);
        }
    }
    do {  // the end of the stream
        ASSERT_EQ(tqcodec_parser_parse(p, nullptr, &out, &out_size, nullptr, 0), 0);
        if (out)
            frames.emplace_back(out, out + out_size);
    } while (out);
    tqcodec_parser_close(&p);
    tqcodec_parameters_free(&s.par);
    // Frames left in the parser were added by the flush above, so the count covers the whole
    // stream.
    ASSERT_EQ(frames.size(), s.packets.size());
    EXPECT_TRUE(frames == s.packets);
}

} // namespace
