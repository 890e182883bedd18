/*
 * Checks how long compressed audio packets last, worked out from their bytes without decoding
 * them. Opus packets are judged one at a time, while Vorbis durations depend on a parser that is
 * first set up from the stream's three headers and then remembers the previous block. The Xiph
 * header tests cover the splitting of those headers out of extradata. Inputs are small hand-made
 * strings or fixture output, and malformed ones must give ERRTAG_INVALID_DATA.
 */
#include <gtest/gtest.h>

#include <string>

#include "tqcodec/audio_frame_duration.h"
#include "tqutil/error.h"
#include "vorbis_headers_fixture.h"

namespace {

int opus_samples(const std::string &p)
{
    return tqcodec_opus_packet_samples(reinterpret_cast<const uint8_t *>(p.data()), p.size());
}

// The packets are built with explicit lengths because a zero byte would otherwise end the literal.
// `expect` is either a count at 48 kHz or an error tag. The first byte holds the configuration in
// its top five bits and the frame count code in its low two: 0xfb is 20 ms with code 3, so a
// second byte of 3 gives 3 * 960 = 2880. Seven such frames make 6720, over the 5760 that 120 ms
// allows.
struct OpusCase {
    const char *what;
    std::string packet;
    int expect;
};

TEST(OpusPacketSamples, FrameLengthTimesFrameCount)
{
    const OpusCase cases[] = {
        {"SILK 10 ms", std::string("\x00", 1), 480},
        {"SILK 60 ms", std::string("\x18", 1), 2880},
        {"hybrid 10 ms", std::string("\x60", 1), 480},
        {"hybrid 20 ms", std::string("\x68", 1), 960},
        {"CELT 2.5 ms", std::string("\x80", 1), 120},
        {"CELT 20 ms, stereo", std::string("\xfc", 1), 960},
        {"two equal frames", std::string("\xf9\x00", 2), 1920},
        {"two sized frames", std::string("\xfa\x01\x00", 3), 1920},
        {"code 3, three 20 ms frames", std::string("\xfb\x03", 2), 2880},
        {"code 3, 48 CELT 2.5 ms frames", std::string("\x83\x30", 2), 5760},
        {"code 3, no frames", std::string("\xfb\x00", 2), ERRTAG_INVALID_DATA},
        {"code 3 over 120 ms", std::string("\xfb\x07", 2), ERRTAG_INVALID_DATA},
        {"code 3 cut before its count", std::string("\xfb", 1), ERRTAG_INVALID_DATA},
        {"empty", std::string(), ERRTAG_INVALID_DATA},
    };
    for (const OpusCase &c : cases)
        EXPECT_EQ(opus_samples(c.packet), c.expect) << c.what;
}

// The pointer lasts only as long as the string, so callers pass named strings rather than
// temporaries.
const uint8_t *bytes(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

TEST(XiphHeaders, SplitsLacedAndSizedTriples)
{
    std::string id = vorbis_fixture::identification(8, 11), setup = vorbis_fixture::setup({0, 1});
    std::string laced = vorbis_fixture::laced_extradata(id, setup);
    const uint8_t *h[3];
    size_t n[3];
    ASSERT_EQ(tqcodec_split_xiph_headers(bytes(laced), laced.size(), h, n), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(h[0]), n[0]), id);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(h[2]), n[2]), setup);

    std::string sized;
    // Each header follows its own length as two bytes, high byte first.
    for (const std::string &part : {id, std::string("\x03vorbis", 7), setup})
        sized += std::string{(char)(part.size() >> 8), (char)part.size()} + part;
    ASSERT_EQ(tqcodec_split_xiph_headers(bytes(sized), sized.size(), h, n), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(h[2]), n[2]), setup);

    // Lace sizes that run past the data, and a sized triple cut inside its last header.
    std::string overrun = "\x02\xff\xff\x10" + id;
    EXPECT_EQ(tqcodec_split_xiph_headers(bytes(overrun), overrun.size(), h, n), ERRTAG_INVALID_DATA);
    EXPECT_EQ(tqcodec_split_xiph_headers(bytes(sized), sized.size() - 1, h, n), ERRTAG_INVALID_DATA);
}

TEST(VorbisPacketSamples, QuarterOfEachOverlappingBlock)
{
    // Block sizes 256 and 2048; mode 0 short, modes 1 and 2 long.
    std::string extra = vorbis_fixture::laced_extradata(vorbis_fixture::identification(8, 11),
                                                        vorbis_fixture::setup({0, 1, 1}));
    TQVorbisParser p;
    ASSERT_EQ(tqcodec_vorbis_parser_init(&p, bytes(extra), extra.size()), 0);
    EXPECT_EQ(p.mode_count, 3);
    // Each call moves the parser's remembered block on, so the order of the checks below matters.
    auto samples = [&](int mode) {
        std::string pkt = vorbis_fixture::audio_packet(mode, 3);
        return tqcodec_vorbis_packet_samples(&p, bytes(pkt), pkt.size());
    };
    EXPECT_EQ(samples(1), 0);               // primes the overlap
    // A quarter of each 2048-sample block: 512 + 512.
    EXPECT_EQ(samples(2), 512 + 512);       // long after long
    EXPECT_EQ(samples(0), 512 + 64);        // short after long
    EXPECT_EQ(samples(0), 64 + 64);
    EXPECT_EQ(samples(1), 64 + 512);
    // An odd first byte marks a header; audio packets have that bit clear.
    std::string header = "\x03vorbis";
    EXPECT_EQ(tqcodec_vorbis_packet_samples(&p, bytes(header), header.size()), 0);
    EXPECT_EQ(samples(1), 512 + 512) << "a header packet leaves the overlap alone";
    tqcodec_vorbis_parser_reset(&p);
    EXPECT_EQ(samples(0), 0);
    // Three modes need two bits, so a packet can code mode 3 although only 0 to 2 exist.
    std::string bad_mode = vorbis_fixture::audio_packet(3, 3);
    EXPECT_EQ(tqcodec_vorbis_packet_samples(&p, bytes(bad_mode), bad_mode.size()), ERRTAG_INVALID_DATA);
}

TEST(VorbisPacketSamples, RejectsBrokenHeaders)
{
    std::string good_setup = vorbis_fixture::setup({0, 1});
    std::string bad_blocks = vorbis_fixture::identification(11, 8);  // short above long
    std::string no_modes = std::string("\x05vorbis", 7) + std::string(8, '\xff');
    struct Case {
        const char *what;
        std::string extra;
    } cases[] = {
        {"block sizes out of order", vorbis_fixture::laced_extradata(bad_blocks, good_setup)},
        {"no mode table", vorbis_fixture::laced_extradata(vorbis_fixture::identification(8, 11), no_modes)},
        {"setup header missing", vorbis_fixture::identification(8, 11)},
    };
    for (const Case &c : cases) {
        TQVorbisParser p;
        EXPECT_EQ(tqcodec_vorbis_parser_init(&p, bytes(c.extra), c.extra.size()), ERRTAG_INVALID_DATA) << c.what;
        // A failed init must still leave the count at zero.
        EXPECT_EQ(p.mode_count, 0) << c.what;
    }
}

} // namespace
