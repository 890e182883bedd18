// Audio copied from Matroska/WebM into Ogg: every page's granule position must be the
// sample count at the end of the last packet completed on it (Opus counts its pre-skip),
// and decoders outside the suite must give back exactly the source's samples. Pages are
// read here from the Ogg layout; packet lengths come from libvorbis for Vorbis and from
// the Opus table of contents and the FLAC frame header, read here.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#if TQ_CONFIG_LIBVORBIS
#include <vorbis/codec.h>
#endif

#include "korvex_e2e_support.h"
#include "tqcodec/codec.h"

namespace fs = std::filesystem;

namespace {

constexpr int kSamples = 2 * 48000 + 1237;  // not a whole number of any codec's frames

struct OggPage {
    int64_t granule;
    int completed;  // packets completed so far in the stream, this page's included
};

struct OggRead {
    std::vector<std::string> packets;
    std::vector<OggPage> pages;
    bool ok = false;
};

uint64_t le(const std::string &f, size_t at, int bytes)
{
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; i--)
        v = v << 8 | (uint8_t)f[at + (size_t)i];
    return v;
}

// One logical stream: its packets, and per page the granule and packets completed.
OggRead read_ogg(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::string f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    OggRead r;
    std::string partial;
    size_t pos = 0;
    while (pos + 27 <= f.size()) {
        if (f.compare(pos, 4, "OggS") != 0)
            return r;
        int segments = (uint8_t)f[pos + 26];
        size_t body = pos + 27 + (size_t)segments;
        if (body > f.size())
            return r;
        for (int i = 0; i < segments; i++) {
            int lace = (uint8_t)f[pos + 27 + (size_t)i];
            partial.append(f, body, (size_t)lace);
            body += (size_t)lace;
            if (lace < 255) {
                r.packets.push_back(partial);
                partial.clear();
            }
        }
        r.pages.push_back({(int64_t)le(f, pos + 6, 8), (int)r.packets.size()});
        pos = body;
    }
    r.ok = pos == f.size() && !r.pages.empty();
    return r;
}

int opus_samples(const std::string &p)
{
    if (p.empty())
        return 0;
    int toc = (uint8_t)p[0], config = toc >> 3;
    static const int silk[4] = {480, 960, 1920, 2880}, celt[4] = {120, 240, 480, 960};
    int frame = config < 12 ? silk[config % 4] : config < 16 ? (config % 2 ? 960 : 480) : celt[config % 4];
    int code = toc & 3;
    int count = code == 0 ? 1 : code < 3 ? 2 : p.size() > 1 ? (uint8_t)p[1] & 0x3f : 0;
    return frame * count;
}

int flac_frame_samples(const std::string &p)
{
    if (p.size() < 6 || (uint8_t)p[0] != 0xff)
        return 0;
    int code = (uint8_t)p[2] >> 4;
    if (code == 1)
        return 192;
    if (code >= 2 && code <= 5)
        return 576 << (code - 2);
    if (code >= 8)
        return 256 << (code - 8);
    size_t at = 4;  // past the coded number, whose first byte says its length
    for (int lead = (uint8_t)p[4]; lead & 0x80; lead <<= 1)
        at++;
    at += (uint8_t)p[4] & 0x80 ? 0 : 1;
    if (code == 6)
        return at < p.size() ? (uint8_t)p[at] + 1 : 0;
    return at + 1 < p.size() ? ((uint8_t)p[at] << 8 | (uint8_t)p[at + 1]) + 1 : 0;
}

// The sample position at the end of each data packet (headers excluded), before any trim.
std::vector<int64_t> packet_ends(const OggRead &r, TQCodecID codec, int headers)
{
    std::vector<int64_t> ends;
    int64_t at = 0;
#if TQ_CONFIG_LIBVORBIS
    vorbis_info vi;
    vorbis_comment vc;
    vorbis_info_init(&vi);
    vorbis_comment_init(&vc);
    long previous = 0;
#endif
    for (size_t i = 0; i < r.packets.size(); i++) {
        const std::string &p = r.packets[i];
        if (codec == TQ_CODEC_ID_VORBIS) {
#if TQ_CONFIG_LIBVORBIS
            ogg_packet op{};
            op.packet = (unsigned char *)p.data();
            op.bytes = (long)p.size();
            op.b_o_s = i == 0;
            op.packetno = (ogg_int64_t)i;
            if ((int)i < headers) {
                vorbis_synthesis_headerin(&vi, &vc, &op);
                continue;
            }
            long bs = vorbis_packet_blocksize(&vi, &op);
            at += previous ? (previous + bs) / 4 : 0;
            previous = bs;
#endif
        } else if ((int)i < headers) {
            continue;
        } else {
            at += codec == TQ_CODEC_ID_OPUS ? opus_samples(p) : flac_frame_samples(p);
        }
        ends.push_back(at);
    }
#if TQ_CONFIG_LIBVORBIS
    vorbis_comment_clear(&vc);
    vorbis_info_clear(&vi);
#endif
    return ends;
}

struct CopyCase {
    const char *encoder;
    const char *source;  // container the encoder writes into, copied from into Ogg
    const char *output;
    TQCodecID codec;
    int headers;
    int preskip;         // Opus: granules count the samples skipped at the start
};

// Samples a decoder outside the suite gets from the file, or -1 when it gives none: then
// *missing names the decoder when this machine lacks it, and a decoder that is there but
// refuses the file has failed the test.
long outside_decoded_samples(const CopyCase &c, const fs::path &out, const fs::path &dir, std::string *missing)
{
    fs::path wav = dir / "decoded.wav";
    std::string tool, cmd;
    if (c.codec == TQ_CODEC_ID_VORBIS) {
        tool = "oggdec";
        cmd = "oggdec -Q -o '" + wav.string() + "' '" + out.string() + "'";
    } else if (c.codec == TQ_CODEC_ID_FLAC) {
        tool = "flac";
        cmd = "flac -s -d -f -o '" + wav.string() + "' '" + out.string() + "'";
    } else {
        tool = "gst-launch-1.0";
        cmd = "gst-launch-1.0 -q filesrc location='" + out.string() +
              "' ! oggdemux ! opusdec ! audioconvert ! audio/x-raw,format=S16LE ! wavenc ! filesink location='" +
              wav.string() + "'";
    }
    if (!have_tool(tool.c_str())) {
        *missing = tool;
        return -1;
    }
    CommandResult r = run_shell(cmd + " 2>&1");
    if (r.status != 0 && r.all.find("no element") != std::string::npos) {
        *missing = r.all;
        return -1;
    }
    EXPECT_EQ(r.status, 0) << cmd << "\n" << r.all;
    return r.status == 0 ? (long)wav_data(wav).size() / 4 : -1;
}

} // namespace

TEST(OggGranules, CopiedAudioEndsEveryPageWhereItsLastPacketEnds)
{
    const CopyCase cases[] = {
        {"libvorbis", "a.webm", "o.ogg", TQ_CODEC_ID_VORBIS, 3, 0},
        {"libopus", "a.webm", "o.opus", TQ_CODEC_ID_OPUS, 2, -1},
        {"flac", "a.mkv", "o.oga", TQ_CODEC_ID_FLAC, 2, 0},
    };
    fs::path dir = make_test_dir("kx_ogg_granule_");
    write_wav(dir / "tone.wav", 48000, tone_samples(48000, kSamples));
    std::string left_out;  // what this build or machine lacks; the test then counts as skipped
    for (const CopyCase &c : cases) {
        SCOPED_TRACE(c.encoder);
        if (!tqcodec_find_encoder_by_name(c.encoder)) {
            left_out += std::string(" ") + c.encoder;
            continue;
        }
#if !TQ_CONFIG_LIBVORBIS
        if (c.codec == TQ_CODEC_ID_VORBIS) {
            left_out += " libvorbis (for the packet sizes)";
            continue;
        }
#endif
        fs::path src = dir / c.source, out = dir / c.output;
        CommandResult r = run_korvex("-i '" + (dir / "tone.wav").string() + "' -c:a " + c.encoder + " '" +
                                     src.string() + "'");
        ASSERT_EQ(r.status, 0) << r.all;
        r = run_korvex("-i '" + src.string() + "' -vn -c:a copy '" + out.string() + "'");
        ASSERT_EQ(r.status, 0) << r.all;

        OggRead ogg = read_ogg(out);
        ASSERT_TRUE(ogg.ok);
        int preskip = c.preskip;
        if (c.codec == TQ_CODEC_ID_OPUS) {
            ASSERT_GE(ogg.packets[0].size(), 19u);
            preskip = (int)le(ogg.packets[0], 10, 2);
        }
        std::vector<int64_t> ends = packet_ends(ogg, c.codec, c.headers);
        ASSERT_FALSE(ends.empty());
        for (size_t i = 0; i + 1 < ogg.pages.size(); i++) {
            const OggPage &p = ogg.pages[i];
            if (p.completed <= c.headers)
                continue;  // header pages carry granule 0
            EXPECT_EQ(p.granule, ends[(size_t)(p.completed - c.headers - 1)]) << "page " << i;
        }
        // The last page ends at the source's last sample: the encoder's end padding is
        // trimmed, not the last packet dropped or its samples lost.
        EXPECT_EQ(ogg.pages.back().granule, (int64_t)kSamples + preskip);
        EXPECT_GE(ends.back(), (int64_t)kSamples + preskip);

        std::string missing;
        long decoded = outside_decoded_samples(c, out, dir, &missing);
        if (!missing.empty())
            left_out += " " + missing;
        else if (decoded >= 0) {
            EXPECT_EQ(decoded, kSamples);
        }
        r = run_korvex("-i '" + out.string() + "' -f s16le '" + (dir / "back.raw").string() + "'");
        ASSERT_EQ(r.status, 0) << r.all;
        EXPECT_EQ((long)fs::file_size(dir / "back.raw") / 4, kSamples);
    }
    fs::remove_all(dir);
    if (!left_out.empty())
        GTEST_SKIP() << "not in this build or on this machine:" << left_out;
}
