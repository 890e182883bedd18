/*
 * Builds small AVI files in memory and checks that the demuxer gives the same streams and packets
 * whichever kind of index the file has. Small helpers write the RIFF pieces and stream headers,
 * avi() lays them out around the chunks of kChunks, and packets() reduces what is read to the
 * fields compared. The chunk list, the lengths in the stream headers, the index entries and the
 * expected packets describe the same six chunks, so a change to one of them needs the others
 * changed too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "format_test_support.h"
#include "tqutil/dict.h"
#include "tqutil/error.h"

namespace {

// Little-endian bytes of v. Past the eighth byte it writes zeros instead of shifting, since a
// shift of a 64-bit value by 64 or more is undefined; this lets le(0, 20) serve as padding.
std::string le(uint64_t v, int bytes)
{
    std::string s;
    for (int i = 0; i < bytes; i++)
        s += i < 8 ? (char)(v >> (8 * i)) : (char)0;
    return s;
}

// The size field leaves out the pad byte that keeps the next chunk at an even offset. "frame1."
// has 7 bytes, so it is stored with size 7 followed by one zero byte.
std::string chunk(const std::string &id, const std::string &data)
{
    return id + le(data.size(), 4) + data + (data.size() & 1 ? std::string(1, '\0') : "");
}

// The size of a LIST counts its four-byte type as well as the body, which is why the type is
// joined to the data first.
std::string list(const std::string &type, const std::string &body) { return chunk("LIST", type + body); }

// Makes the 56-byte stream header; type and handler must have four characters each or the later
// fields shift. rate / scale is the number of units per second: 25 / 1 frames for the video, 16000
// / 2 = 8000 samples for the audio. length counts those same units.
std::string strh(const char *type, const std::string &handler, uint32_t scale, uint32_t rate, uint32_t length,
                 uint32_t sample_size)
{
    return chunk("strh", std::string(type) + handler + le(0, 4) + le(0, 4) + le(0, 4) + le(scale, 4) + le(rate, 4) +
                             le(0, 4) + le(length, 4) + le(0, 4) + le(0, 4) + le(sample_size, 4) + le(0, 8));
}

// The fields add up to the 40 bytes given in the first one: 16 up to the bit depth, 4 of
// compression code and 20 zeros.
std::string bitmap_header(int w, int h, int bits, const char *compression)
{
    return le(40, 4) + le(w, 4) + le(h, 4) + le(1, 2) + le(bits, 2) + compression + le(0, 20);
}

// An 18-byte wave format whose last field says that no extra bytes follow. For mono 16-bit at 8000
// Hz, align is 2 and the byte rate 16000.
std::string wave_format(int tag, int channels, int rate, int bits)
{
    int align = channels * bits / 8;
    return le(tag, 2) + le(channels, 2) + le(rate, 4) + le(rate * align, 4) + le(align, 2) + le(bits, 2) + le(0, 2);
}

// Relative and absolute idx1 entries differ in whether offsets start at the "movi" fourcc or at
// the file start. Scan files carry no index at all, and OpenDml files carry ix00 and ix01 but no
// idx1.
enum class Index { Idx1Relative, Idx1Absolute, Scan, OpenDml };

struct Packet {
    int stream;
    int64_t pts;
    std::string data;
    bool key;
};

// Three MJPEG "frames" (the second not a key frame, an empty drop frame after it) and two
// blocks of 8 kHz 16-bit PCM, interleaved.
const std::vector<std::pair<std::string, std::string>> kChunks = {
    {"00dc", "frame0"}, {"01wb", std::string(160, 'a')}, {"00dc", "frame1."}, {"00dc", ""},
    {"00dc", "frame3"}, {"01wb", std::string(320, 'b')},
};

std::string avi(Index kind)
{
    std::string movi_body, idx1, ix00, ix01;
    std::vector<int64_t> offsets;  // of each chunk from the "movi" fourcc
    for (const auto &c : kChunks) {
        // Starts at 4 to step over the "movi" fourcc; the second chunk is then at 4 + 8 + 6 = 18.
        // These offsets do not allow for the 'rec ' wrapper, which is fine as Scan writes no index
        // from them.
        offsets.push_back(4 + (int64_t)movi_body.size());
        movi_body += chunk(c.first, c.second);
    }
    if (kind == Index::Scan)  // chunks grouped in a 'rec ' list, as some writers do
        movi_body = list("rec ", movi_body);
    // The length of 4 includes the empty drop chunk. The audio length is (160 + 320) / 2 = 240
    // samples.
    std::string hdrl_v = strh("vids", "MJPG", 1, 25, 4, 0) + chunk("strf", bitmap_header(64, 48, 24, "MJPG"));
    std::string hdrl_a = strh("auds", std::string(4, '\0'), 2, 16000, 240, 2) + chunk("strf", wave_format(1, 1, 8000, 16));
    // The OpenDML super indexes point at standard indexes placed after the movi list; their
    // position is known once the layout is, so it is laid out twice.
    auto build = [&](int64_t ix_pos) {
        std::string v = hdrl_v, a = hdrl_a;
        if (kind == Index::OpenDml) {
            // One super index entry: an eight-byte file position of the standard index, its size
            // and its duration. The position has a fixed width, so its value never changes the
            // size of the header.
            auto super = [&](const char *id, int64_t at) {
                return chunk("indx", le(4, 2) + le(0, 1) + le(0, 1) + le(1, 4) + id + le(0, 12) + le(at, 8) +
                                         le(32, 4) + le(0, 4));
            };
            v += super("00dc", ix_pos);
            // ix01 follows ix00, which takes 8 bytes of chunk header, 24 of index header and four
            // entries of 8 bytes, 64 in all. Another video chunk in kChunks would change the 4.
            a += super("01wb", ix_pos + 8 + 24 + 4 * 8);
        }
        // The main header is all zeros, so the rates and sizes the tests expect have to come from
        // the stream headers.
        std::string hdrl = list("hdrl", chunk("avih", std::string(56, '\0')) + list("strl", v + "") +
                                            list("strl", a + chunk("strn", std::string("Commentary\0", 11))));
        std::string head = "AVI " + hdrl + list("INFO", chunk("INAM", std::string("A title\0", 8)) +
                                                       chunk("IART", std::string("Someone\0", 8)));
        return head;
    };
    std::string head = build(0);
    // head starts after the 8 bytes of "RIFF" and size, and the movi list has 8 bytes of its own
    // before its fourcc.
    int64_t movi_fourcc = 8 + (int64_t)head.size() + 8;  // after the RIFF and LIST headers
    std::string movi = list("movi", movi_body);
    int64_t after_movi = 8 + (int64_t)head.size() + (int64_t)movi.size();
    if (kind == Index::OpenDml) {
        // This second build changes just the index positions, so movi_fourcc and after_movi,
        // worked out from the first one, still hold.
        head = build(after_movi);
        // Standard indexes: data offsets from a base (here the movi fourcc), bit 31 = not key.
        std::string v, a;
        int nv = 0, na = 0;
        for (size_t i = 0; i < kChunks.size(); i++) {
            // A standard index points at the data, 8 bytes past the chunk header, while the idx1
            // entries below point at the header itself.
            uint32_t rel = (uint32_t)(offsets[i] + 8);
            uint32_t size = (uint32_t)kChunks[i].second.size();
            if (kChunks[i].first == "00dc") {
                v += le(rel, 4) + le(size | (i == 2 ? 0x80000000u : 0), 4);
                nv++;
            } else {
                a += le(rel, 4) + le(size, 4);
                na++;
            }
        }
        ix00 = chunk("ix00", le(2, 2) + le(0, 1) + le(1, 1) + le(nv, 4) + "00dc" + le(movi_fourcc, 8) + le(0, 4) + v);
        ix01 = chunk("ix01", le(2, 2) + le(0, 1) + le(1, 1) + le(na, 4) + "01wb" + le(movi_fourcc, 8) + le(0, 4) + a);
    }
    if (kind == Index::Idx1Relative || kind == Index::Idx1Absolute) {
        std::string entries;
        for (size_t i = 0; i < kChunks.size(); i++) {
            int64_t off = offsets[i] + (kind == Index::Idx1Absolute ? movi_fourcc : 0);
            // 0x10 is the key-frame flag. Entry 2 is "frame1.", the one chunk marked as not a key
            // frame here and in the OpenDML index.
            entries += kChunks[i].first + le(i == 2 ? 0 : 0x10, 4) + le(off, 4) + le(kChunks[i].second.size(), 4);
        }
        idx1 = chunk("idx1", entries);
    }
    std::string body = head + movi + ix00 + ix01 + idx1;
    return "RIFF" + le(body.size(), 4) + body;
}

std::vector<Packet> packets(TQFormatContext *s)
{
    std::vector<Packet> out;
    for (const PacketCopy &p : read_all(s))
        out.push_back({p.stream_index, p.pts, p.data, (p.flags & TQ_PKT_FLAG_KEY) != 0});
    return out;
}

} // namespace

TEST(Avi, ReadsStreamsAndPacketsFromEveryKindOfIndex)
{
    // In file order. Video pts count frame times, so "frame3" is at 3 because the empty chunk used
    // up 2 without giving a packet. Audio pts count samples: the first block is 160 bytes / 2 = 80
    // samples, where the second block starts.
    const std::vector<Packet> want = {
        {0, 0, "frame0", true},  {1, 0, std::string(160, 'a'), true},  {0, 1, "frame1.", false},
        {0, 3, "frame3", true},  {1, 80, std::string(320, 'b'), true},
    };
    for (Index kind : {Index::Idx1Relative, Index::Idx1Absolute, Index::Scan, Index::OpenDml}) {
        SCOPED_TRACE((int)kind);
        MemInput in(avi(kind), nullptr);
        ASSERT_EQ(in.open_ret, 0);
        EXPECT_STREQ(in.ctx->iformat->name, "avi");
        ASSERT_EQ(in.ctx->nb_streams, 2u);
        const TQStream *v = in.ctx->streams[0], *a = in.ctx->streams[1];
        EXPECT_EQ(v->codecpar->codec_id, TQ_CODEC_ID_MJPEG);
        EXPECT_EQ(v->codecpar->width, 64);
        EXPECT_EQ(v->codecpar->height, 48);
        EXPECT_EQ(v->time_base.den, 25);
        EXPECT_EQ(v->avg_frame_rate.num, 25);
        EXPECT_EQ(v->nb_frames, 4);  // the drop frame counts as a frame time
        EXPECT_EQ(v->duration, 4);
        EXPECT_EQ(a->codecpar->codec_id, TQ_CODEC_ID_PCM_S16LE);
        EXPECT_EQ(a->codecpar->sample_rate, 8000);
        // Compared crosswise, so that any fraction equal to 1/8000 passes.
        EXPECT_EQ(a->time_base.num * 8000, a->time_base.den);
        EXPECT_EQ(a->duration, 240);
        const TQDictionaryEntry *title = tq_dict_get(in.ctx->metadata, "title", nullptr, 0);
        ASSERT_NE(title, nullptr);
        EXPECT_STREQ(title->value, "A title");
        const TQDictionaryEntry *name = tq_dict_get(a->metadata, "title", nullptr, 0);
        ASSERT_NE(name, nullptr);
        EXPECT_STREQ(name->value, "Commentary");

        std::vector<Packet> got = packets(in.ctx);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); i++) {
            EXPECT_EQ(got[i].stream, want[i].stream) << i;
            EXPECT_EQ(got[i].pts, want[i].pts) << i;
            EXPECT_EQ(got[i].data, want[i].data) << i;
            // A scan has no key-frame flags; MJPEG pictures are all key frames then.
            EXPECT_EQ(got[i].key, kind == Index::Scan ? true : want[i].key) << i;
        }
    }
}

TEST(Avi, SeeksToTheKeyFrameAtOrBefore)
{
    MemInput in(avi(Index::Idx1Relative), "avi");
    ASSERT_EQ(in.open_ret, 0);
    // Frame 1 is not a key frame: a seek to it lands on frame 0.
    ASSERT_EQ(tqformat_seek_file(in.ctx, 0, 0, 1, 1, 0), 0);
    std::vector<Packet> got = packets(in.ctx);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].data, "frame0");
    ASSERT_EQ(tqformat_seek_file(in.ctx, 0, 3, 3, 3, 0), 0);
    got = packets(in.ctx);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].data, "frame3");
    // The video has frame times 0 to 3, so a range holding just 10 has nothing to land on.
    EXPECT_LT(tqformat_seek_file(in.ctx, 0, 10, 10, 10, 0), 0);
}

TEST(Avi, CutOffAndBrokenFiles)
{
    std::string f = avi(Index::Idx1Relative);
    // Cut inside the index and inside the movi list: what is there is still read.
    for (size_t cut : {f.size() - 20, f.size() - 150}) {
        // idx1 takes 8 + 6 * 16 = 104 bytes at the end of the file. Dropping 20 bytes cuts into
        // it; dropping 150 removes it whole along with the last 46 bytes of the second audio
        // block.
        MemInput in(f.substr(0, cut), "avi");
        ASSERT_EQ(in.open_ret, 0) << cut;
        EXPECT_FALSE(packets(in.ctx).empty()) << cut;
    }
    // A valid RIFF header of type AVI with nothing after it: no header list, and so no streams.
    MemInput no_streams("RIFF" + le(4, 4) + "AVI ", "avi");
    EXPECT_EQ(no_streams.open_ret, ERRTAG_INVALID_DATA);
    MemInput wav("RIFF" + le(4, 4) + "WAVE", nullptr);
    // The context is looked at only when the open worked. Either a refusal or another demuxer
    // taking the file is accepted.
    EXPECT_TRUE(wav.open_ret < 0 || std::string(wav.ctx->iformat->name) != "avi");
}

TEST(Avi, SurvivesMutatedInput)
{
    for (Index kind : {Index::Idx1Relative, Index::Scan, Index::OpenDml})
        EXPECT_EQ(fuzz_demuxer(avi(kind), "avi", 300), 300);
}
