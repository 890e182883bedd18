// Matroska/WebM demuxer and muxer through the library: round trips, hand-built files for
// lacing, content encodings and unknown sizes, seeking, WebM restrictions, hostile input.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "../../../libs/tqformat/src/ebml.h"
#include "../../../libs/tqformat/src/matroska.h"
#include "format_test_support.h"
#include "matroska_support.h"
#include "tqutil/error.h"
#include "tqutil/mathematics.h"
#include "tqutil/media_names.h"
#include "tqutil/mem.h"
#include "tqutil/pixdesc.h"
#include "tqutil/display.h"
#include "tqutil/mastering_display.h"
#include "tqutil/spherical.h"

namespace {

// Fixture shared by every test here. It holds no state between tests; all it adds is the
// registration that lets the formats be found by name or by probing.
class Matroska : public testing::Test {
protected:
    // gtest runs this once, before the first test of the suite, so opening "matroska" or "webm" by
    // name already works when a test body starts.
    static void SetUpTestSuite() { matroska_register_formats(); }
};

// Looks a key up with no flags. The returned pointer belongs to the dictionary entry, so it must
// not be used after the dictionary is changed or its context closed. A missing key gives nullptr,
// which the tests also use to prove that a tag is absent.
const char *meta(const TQDictionary *d, const char *key)
{
    const TQDictionaryEntry *e = tq_dict_get(d, key, nullptr, 0);
    return e ? e->value : nullptr;
}

// Turns a C string into a std::string so that EXPECT_EQ compares contents, not addresses. A null
// becomes "(null)": building a std::string from a null pointer is undefined, and this way a
// missing tag shows up as a readable mismatch.
std::string str(const char *s) { return s ? s : "(null)"; }

// Packets of a demuxed file, grouped per stream, in file order.
std::map<int, std::vector<PacketCopy>> by_stream(const std::vector<PacketCopy> &all)
{
    // Appending in input order keeps each stream's packets in file order, while the interleaving
    // between streams is dropped. Callers can then compare one stream at a time without depending
    // on how the muxer interleaved them.
    std::map<int, std::vector<PacketCopy>> out;
    for (const PacketCopy &p : all)
        out[p.stream_index].push_back(p);
    return out;
}

// Checks a demuxed reference file against the packets handed to the muxer; both the probed file
// and the pipe-written one go through it. It reads the context to its end, so a caller that wants
// packets afterwards has to seek first. A failing ASSERT leaves only this helper, not the calling
// test.
void expect_reference_content(TQFormatContext *s, const std::vector<RoundTripPacket> &written)
{
    // Must be an ASSERT: everything below indexes streams 0 to 4 directly.
    ASSERT_EQ(s->nb_streams, 5u);
    const TQMediaType types[] = {TQMEDIA_TYPE_VIDEO, TQMEDIA_TYPE_AUDIO, TQMEDIA_TYPE_AUDIO, TQMEDIA_TYPE_SUBTITLE,
                                 TQMEDIA_TYPE_ATTACHMENT};
    const TQCodecID ids[] = {TQ_CODEC_ID_RAWVIDEO, TQ_CODEC_ID_PCM_S16LE, TQ_CODEC_ID_PCM_F32LE, TQ_CODEC_ID_SUBRIP,
                             TQ_CODEC_ID_TTF};
    // One entry per stream, in the same order as the two tables above. The attachment in the last
    // place carries no disposition at all.
    const int dispositions[] = {TQ_DISPOSITION_DEFAULT, TQ_DISPOSITION_DEFAULT,
                                TQ_DISPOSITION_COMMENT | TQ_DISPOSITION_ORIGINAL,
                                // The only subtitle track is marked default by the muxer.
                                TQ_DISPOSITION_DEFAULT | TQ_DISPOSITION_FORCED | TQ_DISPOSITION_HEARING_IMPAIRED, 0};
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(s->streams[i]->codecpar->codec_type, types[i]) << i;
        EXPECT_EQ(s->streams[i]->codecpar->codec_id, ids[i]) << i;
        EXPECT_EQ(s->streams[i]->disposition, dispositions[i]) << i;
    }
    const TQCodecParameters *v = s->streams[0]->codecpar;
    EXPECT_EQ(v->width, 16);
    EXPECT_EQ(v->height, 8);
    EXPECT_EQ(v->format, TQ_PIX_FMT_YUV420P);
    EXPECT_EQ(s->streams[0]->avg_frame_rate.num, 25);
    EXPECT_EQ(s->streams[0]->avg_frame_rate.den, 1);
    EXPECT_EQ(s->streams[1]->codecpar->sample_rate, 48000);
    EXPECT_EQ(s->streams[1]->codecpar->ch_layout.nb_channels, 2);
    EXPECT_EQ(s->streams[2]->codecpar->sample_rate, 44100);
    EXPECT_EQ(s->streams[2]->codecpar->ch_layout.nb_channels, 1);
    EXPECT_EQ(str(meta(s->streams[0]->metadata, "title")), "Picture");
    EXPECT_EQ(str(meta(s->streams[1]->metadata, "language")), "spa");
    EXPECT_EQ(str(meta(s->streams[1]->metadata, "ENCODER_SETTINGS")), "none");
    EXPECT_EQ(str(meta(s->streams[2]->metadata, "language")), "en-US");
    EXPECT_EQ(str(meta(s->streams[2]->metadata, "title")), "Commentary");
    EXPECT_EQ(str(meta(s->streams[3]->metadata, "language")), "jpn");
    EXPECT_EQ(str(meta(s->streams[4]->metadata, "filename")), "font.ttf");
    EXPECT_EQ(str(meta(s->streams[4]->metadata, "mimetype")), "font/ttf");
    // An attachment has no packets; its file content arrives as the stream's extradata, here 300
    // bytes.
    ASSERT_EQ(s->streams[4]->codecpar->extradata_size, 300);
    EXPECT_EQ(str(meta(s->metadata, "title")), "Round trip");
    EXPECT_EQ(str(meta(s->metadata, "COMMENT")), "written by the tests");

    ASSERT_EQ(s->nb_chapters, 2u);
    const char *titles[] = {"Intro", "Main"};
    for (int i = 0; i < 2; i++) {
        const TQChapter *c = s->chapters[i];
        EXPECT_EQ(c->id, 11 + i);
        // Chapters are compared in milliseconds whatever time base the demuxer picked: chapter 0
        // runs from 0 to 1000 and chapter 1 from 1000 to 2000.
        EXPECT_EQ(tq_rescale_q(c->start, c->time_base, TQRational{1, 1000}), 1000 * i);
        EXPECT_EQ(tq_rescale_q(c->end, c->time_base, TQRational{1, 1000}), 1000 * (i + 1));
        EXPECT_EQ(str(meta(c->metadata, "title")), titles[i]);
    }
    EXPECT_EQ(str(meta(s->chapters[1]->metadata, "ARTIST")), "someone");

    // Receives the code that ended the reading loop. Checking it for EOF separates a file read to
    // its end from one that stopped early on an error.
    int end = 0;
    auto got = by_stream(read_all(s, &end));
    EXPECT_EQ(end, ERRTAG_EOF);
    // Grouped the same way as the packets read, so that entry i of a stream on one side belongs to
    // entry i on the other.
    std::map<int, std::vector<RoundTripPacket>> want;
    for (const RoundTripPacket &p : written)
        want[p.stream].push_back(p);
    for (auto &[index, list] : want) {
        // operator[] inserts an empty list for a stream that delivered nothing, so a lost stream
        // fails the size check below instead of throwing.
        const std::vector<PacketCopy> &g = got[index];
        ASSERT_EQ(g.size(), list.size()) << "stream " << index;
        // Packet times come in the stream's own time base, while the written list is in
        // milliseconds; both pts and duration are rescaled before they are compared.
        TQRational tb = s->streams[index]->time_base;
        for (size_t i = 0; i < list.size(); i++) {
            EXPECT_EQ(tq_rescale_q(g[i].pts, tb, TQRational{1, 1000}), list[i].pts) << index << ":" << i;
            EXPECT_EQ(tq_rescale_q(g[i].duration, tb, TQRational{1, 1000}), list[i].duration) << index << ":" << i;
            EXPECT_TRUE(g[i].flags & TQ_PKT_FLAG_KEY);
            // Compared inside EXPECT_TRUE so that a mismatch prints the stream and index, not the
            // raw binary payload.
            EXPECT_TRUE(g[i].data == list[i].data) << "payload of " << index << ":" << i;
        }
    }
}

// Opens the reference file without naming a format, so the demuxer also has to win the probe. The
// context's duration is in microseconds: 2000000 for a file that ends at 2 s.
TEST_F(Matroska, RoundTripKeepsStreamsPacketsChaptersTagsAndDispositions)
{
    std::vector<RoundTripPacket> written;
    std::string file = reference_file_bytes(&written);
    ASSERT_FALSE(file.empty());
    MemInput in(file, nullptr);  // found by probing
    ASSERT_EQ(in.open_ret, 0);
    EXPECT_STREQ(in.ctx->iformat->name, "matroska,webm");
    EXPECT_EQ(in.ctx->duration, 2000000);  // the last packet ends at 2 s
    expect_reference_content(in.ctx, written);
}

// Write callback for an I/O context whose opaque pointer is a std::string. The explicit length
// keeps zero bytes in the data, and returning the full size reports that everything was taken.
int string_write(void *opaque, const uint8_t *buf, int size)
{
    static_cast<std::string *>(opaque)->append(reinterpret_cast<const char *>(buf), (size_t)size);
    return size;
}

// Writes the reference file through an output that can only go forward. A muxing error gives an
// empty string, which callers that need the file check for. The list may be null when the caller
// has no use for the packets.
std::string write_to_pipe(std::vector<RoundTripPacket> *written)
{
    std::string out;
    // The last argument, the seek callback, is null, and that is what makes the context
    // unseekable. The callback appends to a local string through its address, so the context has
    // to be closed before that string goes out of scope.
    TQIOContext *pb = tqio_alloc_context(static_cast<uint8_t *>(tq_malloc(4096)), 4096, 1, &out, nullptr,
                                         string_write, nullptr);
    EXPECT_EQ(pb->seekable, 0);
    int ret = write_reference_file(pb, "matroska", written);
    // Closed before the string is returned, so that a write made while closing would still be part
    // of the result.
    tqio_closep(&pb);
    return ret < 0 ? std::string() : out;
}

// Without seeking, the muxer cannot go back and fill in sizes or the duration once they are known.
// The file must still read back with the same streams, chapters, tags and packets as the seekable
// one.
TEST_F(Matroska, UnseekableOutputLeavesSizesUnknownAndStillReadsBack)
{
    std::vector<RoundTripPacket> written;
    std::string file = write_to_pipe(&written);
    ASSERT_FALSE(file.empty());
    // The segment size stays "unknown" (all ones in eight bytes).
    size_t seg = file.find("\x18\x53\x80\x67");
    // The four bytes searched for are the Segment element's ID; the size field follows them
    // directly, hence the offset of 4 below.
    ASSERT_NE(seg, std::string::npos);
    EXPECT_EQ(file.substr(seg + 4, 8), std::string("\x01\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8));
    MemInput in(file, "matroska");
    ASSERT_EQ(in.open_ret, 0);
    // The duration would have to be patched into the header after the last packet, so here it
    // stays unknown.
    EXPECT_EQ(in.ctx->duration, NO_TIMESTAMP);
    expect_reference_content(in.ctx, written);
}

// Runs the same seeks on a file from the normal writer and on one from the pipe writer, and
// expects identical results whichever way the position is found.
TEST_F(Matroska, SeeksByCuesAndByScanningWhenThereAreNone)
{
    std::vector<RoundTripPacket> written;
    // Index 0 is the normal file, index 1 the pipe-written one. The loop index is added to most
    // messages to tell which of them failed.
    const std::string files[] = {reference_file_bytes(&written), write_to_pipe(nullptr)};
    for (int f = 0; f < 2; f++) {
        MemInput in(files[f], "matroska");
        ASSERT_EQ(in.open_ret, 0);
        // Video frames every 40 ms, all key frames: a seek lands exactly on one.
        ASSERT_EQ(tqformat_seek_file(in.ctx, 0, 0, 1200, 1200, 0), 0) << f;
        // Four packets are enough to see where reading resumed; the end code is not needed.
        auto got = read_all(in.ctx, nullptr, 4);
        ASSERT_FALSE(got.empty());
        // Other streams may come first after a seek. If so, both sides turn into -1 and the check
        // passes; only a video packet in first place has to sit exactly at 1200, which is frame 30
        // at 40 ms each.
        EXPECT_EQ(got[0].stream_index == 0 ? got[0].pts : -1, got[0].stream_index == 0 ? 1200 : -1) << f;
        // No stream may deliver anything from before the target, not just the one used for the
        // seek.
        for (const PacketCopy &p : got)
            EXPECT_GE(p.pts, 1200) << f;
        // Back to the start.
        ASSERT_EQ(tqformat_seek_file(in.ctx, 1, 0, 0, 0, 0), 0);
        // This seek names stream 1 instead of 0, and the first packet delivered must again start
        // at 0.
        got = read_all(in.ctx, nullptr, 1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].pts, 0);
        // Outside the file's range nothing can be found.
        EXPECT_LT(tqformat_seek_file(in.ctx, 0, 50000, 50000, 60000, 0), 0);
    }
}

// ---- hand-built files ----

void put_info(TQIOContext *pb)
{
    // The scale is in nanoseconds per tick, so 1000000 makes a tick 1 ms. Cluster and block
    // timestamps in the hand-built files can therefore be read as milliseconds.
    mkv_put(pb, MKV_ID_INFO, [](TQIOContext *b) { ebml_put_uint(b, MKV_ID_TIMESTAMPSCALE, 1000000); });
}

// Writes a Tracks element with a single 8 kHz, 8-bit PCM track. The optional callback runs last,
// inside the still open TrackEntry, so a test can add further children such as content encodings;
// with nullptr nothing is added.
void put_pcm_track(TQIOContext *pb, const std::function<void(TQIOContext *)> &extra = nullptr)
{
    mkv_put(pb, MKV_ID_TRACKS, [&](TQIOContext *t) {
        mkv_put(t, MKV_ID_TRACKENTRY, [&](TQIOContext *e) {
            // Blocks refer to the track by this number; it has to match the first argument of the
            // mkv_block calls.
            ebml_put_uint(e, MKV_ID_TRACKNUMBER, 1);
            // Tags refer to the track by its UID, not its number. The value differs from the
            // number so that mixing the two up would show.
            ebml_put_uint(e, MKV_ID_TRACKUID, 77);
            ebml_put_uint(e, MKV_ID_TRACKTYPE, MKV_TRACK_AUDIO);
            ebml_put_string(e, MKV_ID_CODECID, "A_PCM/INT/LIT");
            // In nanoseconds, so 10 ms per frame. The lacing and block tests rely on it for
            // timestamps and durations that the blocks do not store.
            ebml_put_uint(e, MKV_ID_DEFAULTDURATION, 10000000);
            mkv_put(e, MKV_ID_AUDIO, [](TQIOContext *a) {
                ebml_put_float(a, MKV_ID_SAMPLINGFREQUENCY, 8000);
                ebml_put_uint(a, MKV_ID_BITDEPTH, 8);
            });
            // An empty std::function tests false; calling it without this check would throw.
            if (extra)
                extra(e);
        });
    });
}

// Builds a complete file around one finished SimpleBlock. The optional callback is passed on to
// the track entry, which is how the compression tests declare an encoding.
std::string one_block_file(const std::string &block, const std::function<void(TQIOContext *)> &extra = nullptr)
{
    return mkv_file([&](TQIOContext *pb) {
        put_info(pb);
        put_pcm_track(pb, extra);
        mkv_put(pb, MKV_ID_CLUSTER, [&](TQIOContext *c) {
            // A block's own timestamp is relative to this one: a block written with 5 comes out at
            // 1005 ms.
            ebml_put_uint(c, MKV_ID_CLUSTERTIMESTAMP, 1000);
            ebml_put_binary(c, MKV_ID_SIMPLEBLOCK, block.data(), block.size());
        });
    });
}

// Packs several frames into one block with each lacing scheme and expects them back as separate
// packets with the right bytes and times.
TEST_F(Matroska, SplitsXiphFixedAndEbmlLacing)
{
    // The 300-byte frame is there on purpose: it needs more than one byte in both variable-size
    // codings. Fixed lacing needs equal sizes, so it has a frame of its own.
    const std::string a(3, 'a'), b(300, 'b'), c(5, 'c'), f(4, 'f');
    struct Case {
        const char *name;
        // The two lacing bits of the block's flags byte. They are combined with 0x80, the key
        // frame bit of a SimpleBlock, further down.
        int lacing_flags;
        // The first byte is the number of frames less one, so 2 means three. Xiph sizes add bytes
        // up until one is below 255: FF 2D is 255 + 45 = 300. EBML lacing stores the first size,
        // then signed differences: 61 28 holds 8488, less the bias of 8191 gives 297, and 3 + 297
        // = 300. The last frame's size is not stored; it takes what remains. Fixed lacing just
        // divides 12 bytes by 3.
        std::string header;  // lace count and sizes, as coded by hand
        std::vector<std::string> frames;
    } cases[] = {
        {"xiph", 0x02, std::string("\x02\x03\xFF\x2D", 4), {a, b, c}},
        {"ebml", 0x06, std::string("\x02\x83\x61\x28", 4), {a, b, c}},  // 3, then +297
        {"fixed", 0x04, std::string("\x02", 1), {f, f, f}},
        {"none", 0x00, "", {b}},
    };
    for (const Case &k : cases) {
        std::string payload = k.header;
        for (const std::string &fr : k.frames)
            payload += fr;
        // With relative time 5 the first frame lands at 1005; in a three-frame lace the others
        // follow at 1015 and 1025.
        MemInput in(one_block_file(mkv_block(1, 5, 0x80 | k.lacing_flags, payload)), "matroska");
        ASSERT_EQ(in.open_ret, 0) << k.name;
        auto got = read_all(in.ctx);
        // An ASSERT, because the loop below indexes the expected frames by the number of packets
        // received.
        ASSERT_EQ(got.size(), k.frames.size()) << k.name;
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].data, k.frames[i]) << k.name << " " << i;
            // Laced frames after the first take the track's default duration of 10 ms.
            EXPECT_EQ(got[i].pts, 1005 + 10 * (int64_t)i) << k.name << " " << i;
        }
    }
}

TEST_F(Matroska, RejectsLaceSizesBeyondTheBlock)
{
    // Xiph sizes that add up to more than the payload: the block is dropped, reading goes on.
    std::string bad = mkv_block(1, 0, 0x82, std::string("\x01\xFF\x10", 3) + "xy");
    // The lace claims two frames, the first of 255 + 16 = 271 bytes, but only "xy" follows. The
    // header is intact, so opening succeeds and the fault shows up only while reading.
    MemInput in(one_block_file(bad), "matroska");
    ASSERT_EQ(in.open_ret, 0);
    int end = 0;
    EXPECT_TRUE(read_all(in.ctx, &end).empty());
    // EOF, not an error, shows that the bad block was skipped and the rest of the file still read.
    EXPECT_EQ(end, ERRTAG_EOF);
}

// Adds a ContentEncodings element with one compression step to a track entry. It is meant to be
// called from the callback of the track helper, while the entry is open.
void put_encoding(TQIOContext *e, int algo, const std::string &settings)
{
    mkv_put(e, MKV_ID_CONTENTENCODINGS, [&](TQIOContext *l) {
        mkv_put(l, MKV_ID_CONTENTENCODING, [&](TQIOContext *c) {
            // Scope 1 applies the encoding to the frame contents of the blocks.
            ebml_put_uint(c, MKV_ID_CONTENTENCODINGSCOPE, 1);
            mkv_put(c, MKV_ID_CONTENTCOMPRESSION, [&](TQIOContext *z) {
                ebml_put_uint(z, MKV_ID_CONTENTCOMPALGO, (uint64_t)algo);
                // Only header stripping has settings, namely the stripped bytes. For zlib the
                // caller passes an empty string and the element is left out altogether.
                if (!settings.empty())
                    ebml_put_binary(z, MKV_ID_CONTENTCOMPSETTINGS, settings.data(), settings.size());
            });
        });
    });
}

// Each part declares an encoding on the track and expects packets in their original form, as if
// the block had been stored plain.
TEST_F(Matroska, UndoesHeaderStrippingAndZlibCompression)
{
    MemInput stripped(one_block_file(mkv_block(1, 0, 0x80, "tail"),
                                     [](TQIOContext *e) { put_encoding(e, MKV_COMP_HEADERSTRIP, "HEAD"); }),
                      "matroska");
    ASSERT_EQ(stripped.open_ret, 0);
    auto got = read_all(stripped.ctx);
    ASSERT_EQ(got.size(), 1u);
    // The settings bytes "HEAD" are put back in front of the stored "tail".
    EXPECT_EQ(got[0].data, "HEADtail");

    const std::string plain(5000, 'z');
    // compress() needs room for the worst case up front and then overwrites this variable with the
    // size it really used.
    uLongf packed_size = compressBound(plain.size());
    std::string packed(packed_size, '\0');
    ASSERT_EQ(compress(reinterpret_cast<Bytef *>(&packed[0]), &packed_size,
                       reinterpret_cast<const Bytef *>(plain.data()), plain.size()),
              Z_OK);
    // Cuts off the unused rest of the worst-case buffer, so the block holds exactly the zlib
    // stream and no trailing zeroes.
    packed.resize(packed_size);
    MemInput zipped(one_block_file(mkv_block(1, 0, 0x80, packed),
                                   [](TQIOContext *e) { put_encoding(e, MKV_COMP_ZLIB, ""); }),
                    "matroska");
    ASSERT_EQ(zipped.open_ret, 0);
    got = read_all(zipped.ctx);
    ASSERT_EQ(got.size(), 1u);
    // Kept out of EXPECT_EQ so that a failure does not print 5000 characters.
    EXPECT_TRUE(got[0].data == plain);

    // Damaged compressed data costs that block (logged), never garbage passed on.
    MemInput broken(one_block_file(mkv_block(1, 0, 0x80, "not zlib"),
                                   [](TQIOContext *e) { put_encoding(e, MKV_COMP_ZLIB, ""); }),
                    "matroska");
    // The encoding itself is declared properly, so the header opens; the data can only fail once
    // the block is unpacked.
    ASSERT_EQ(broken.open_ret, 0);
    int end = 0;
    EXPECT_TRUE(read_all(broken.ctx, &end).empty());
    EXPECT_EQ(end, ERRTAG_EOF);
}

// Two clusters in a row. The first has no size and ends only where the next Cluster ID appears;
// the second stores its frame in a BlockGroup, with a duration and a block addition of its own.
TEST_F(Matroska, ReadsClustersOfUnknownSizeAndBlockGroups)
{
    std::string file = mkv_file([](TQIOContext *pb) {
        put_info(pb);
        put_pcm_track(pb);
        // Written as a bare ID and size, because the helper that wraps children in an element
        // would record their real length. The children then go straight into the same output.
        ebml_put_id(pb, MKV_ID_CLUSTER);
        ebml_put_size(pb, EBML_UNKNOWN_SIZE, 1);
        ebml_put_uint(pb, MKV_ID_CLUSTERTIMESTAMP, 0);
        // Both blocks lie in the cluster that starts at 0, so their relative times 0 and 20 are
        // also their final ones.
        std::string b1 = mkv_block(1, 0, 0x80, "one"), b2 = mkv_block(1, 20, 0x80, "two");
        ebml_put_binary(pb, MKV_ID_SIMPLEBLOCK, b1.data(), b1.size());
        ebml_put_binary(pb, MKV_ID_SIMPLEBLOCK, b2.data(), b2.size());
        // Follows the first cluster's children with no end marker. The demuxer has to see that a
        // Cluster cannot be a child of a Cluster and close the open one.
        mkv_put(pb, MKV_ID_CLUSTER, [](TQIOContext *c) {
            ebml_put_uint(c, MKV_ID_CLUSTERTIMESTAMP, 500);
            // Filler that carries no data; the demuxer has to step over it to reach the group.
            ebml_put_void(c, 10);
            mkv_put(c, MKV_ID_BLOCKGROUP, [](TQIOContext *g) {
                // Relative block times are signed: 500 - 100 gives 400 ms.
                std::string b = mkv_block(1, -100, 0, "three");
                ebml_put_binary(g, MKV_ID_BLOCK, b.data(), b.size());
                // An explicit duration wins over the track's default of 10 ms.
                ebml_put_uint(g, MKV_ID_BLOCKDURATION, 33);
                mkv_put(g, MKV_ID_BLOCKADDITIONS, [](TQIOContext *a) {
                    mkv_put(a, MKV_ID_BLOCKMORE, [](TQIOContext *m) {
                        ebml_put_uint(m, MKV_ID_BLOCKADDID, 4);
                        ebml_put_binary(m, MKV_ID_BLOCKADDITIONAL, "xtra", 4);
                    });
                });
            });
        });
    });
    MemInput in(file, "matroska");
    ASSERT_EQ(in.open_ret, 0);
    TQPacket *pkt = tq_packet_alloc();
    // The first two packets have no stored duration and take the track's 10 ms; the third has its
    // own 33.
    const struct {
        const char *data;
        int64_t pts, duration;
    } want[] = {{"one", 0, 10}, {"two", 20, 10}, {"three", 400, 33}};
    for (const auto &w : want) {
        // The same packet is filled again on each pass, which is why it is unreferenced at the end
        // of the loop body.
        ASSERT_EQ(tq_read_frame(in.ctx, pkt), 0) << w.data;
        EXPECT_EQ(std::string(reinterpret_cast<char *>(pkt->data), (size_t)pkt->size), w.data);
        // The payload may be the block's own buffer, where the group's other children
        // followed it: the padding after it is zeroes all the same, and the packet owns it.
        const std::string padding(reinterpret_cast<char *>(pkt->data) + pkt->size, TQ_INPUT_BUFFER_PADDING_SIZE);
        EXPECT_EQ(padding, std::string(TQ_INPUT_BUFFER_PADDING_SIZE, '\0')) << w.data;
        // The packet must hold a reference that nobody else shares, so a caller may modify the
        // payload in place.
        EXPECT_TRUE(pkt->buf && tq_buffer_is_writable(pkt->buf)) << w.data;
        EXPECT_EQ(pkt->pts, w.pts);
        EXPECT_EQ(pkt->duration, w.duration);
        size_t size = 0;
        uint8_t *add = tq_packet_get_side_data(pkt, TQ_PKT_DATA_MATROSKA_BLOCKADDITIONAL, &size);
        if (!std::strcmp(w.data, "three")) {
            // The side data is an eight-byte big-endian id followed by the payload: 8 + 4 = 12
            // bytes, with the id 4 in the last byte of the first eight.
            ASSERT_EQ(size, 12u);
            EXPECT_EQ(add[7], 4);
            EXPECT_EQ(std::memcmp(add + 8, "xtra", 4), 0);
        } else {
            // Packets from plain SimpleBlocks must not carry side data, not even left over from an
            // earlier use of the packet.
            EXPECT_EQ(add, nullptr);
        }
        tq_packet_unref(pkt);
    }
    EXPECT_EQ(tq_read_frame(in.ctx, pkt), ERRTAG_EOF);
    tq_packet_free(&pkt);
}

// Builds a file of headers only, without any cluster, for tests that look at how a track is
// described and never read a packet.
std::string one_track_file(uint64_t type, const char *codec_id, const std::string &priv)
{
    return mkv_file([&](TQIOContext *pb) {
        put_info(pb);
        mkv_put(pb, MKV_ID_TRACKS, [&](TQIOContext *t) {
            mkv_put(t, MKV_ID_TRACKENTRY, [&](TQIOContext *e) {
                ebml_put_uint(e, MKV_ID_TRACKNUMBER, 1);
                ebml_put_uint(e, MKV_ID_TRACKTYPE, type);
                ebml_put_string(e, MKV_ID_CODECID, codec_id);
                // An empty string leaves the CodecPrivate element out instead of writing one of
                // zero length.
                if (!priv.empty())
                    ebml_put_binary(e, MKV_ID_CODECPRIVATE, priv.data(), priv.size());
                // Picture size and audio format are written just for the matching track type; a
                // subtitle track gets neither element.
                if (type == MKV_TRACK_VIDEO)
                    mkv_put(e, MKV_ID_VIDEO, [](TQIOContext *v) {
                        ebml_put_uint(v, MKV_ID_PIXELWIDTH, 64);
                        ebml_put_uint(v, MKV_ID_PIXELHEIGHT, 48);
                    });
                if (type == MKV_TRACK_AUDIO)
                    mkv_put(e, MKV_ID_AUDIO, [](TQIOContext *a) {
                        ebml_put_float(a, MKV_ID_SAMPLINGFREQUENCY, 48000);
                        ebml_put_uint(a, MKV_ID_CHANNELS, 2);
                    });
            });
        });
    });
}

// Identification must not depend on a decoder being present. An unknown codec id does not fail the
// file either: the stream is still created with the media type of its track, its private data and
// no codec.
TEST_F(Matroska, MapsPublicCodecIdsEvenWithoutDecoders)
{
    const struct {
        uint64_t type;
        const char *codec;
        TQCodecID id;
        TQMediaType media;
    } cases[] = {
        {MKV_TRACK_VIDEO, "V_MPEG4/ISO/AVC", TQ_CODEC_ID_H264, TQMEDIA_TYPE_VIDEO},
        {MKV_TRACK_VIDEO, "V_MPEGH/ISO/HEVC", TQ_CODEC_ID_HEVC, TQMEDIA_TYPE_VIDEO},
        {MKV_TRACK_VIDEO, "V_VP9", TQ_CODEC_ID_VP9, TQMEDIA_TYPE_VIDEO},
        {MKV_TRACK_AUDIO, "A_OPUS", TQ_CODEC_ID_OPUS, TQMEDIA_TYPE_AUDIO},
        {MKV_TRACK_AUDIO, "A_AAC/MPEG4/LC", TQ_CODEC_ID_AAC, TQMEDIA_TYPE_AUDIO},
        {MKV_TRACK_AUDIO, "A_PCM/INT/BIG", TQ_CODEC_ID_PCM_S16BE, TQMEDIA_TYPE_AUDIO},
        {MKV_TRACK_SUBTITLE, "S_TEXT/ASS", TQ_CODEC_ID_ASS, TQMEDIA_TYPE_SUBTITLE},
        {MKV_TRACK_SUBTITLE, "S_TEXT/WEBVTT", TQ_CODEC_ID_WEBVTT, TQMEDIA_TYPE_SUBTITLE},
        {MKV_TRACK_SUBTITLE, "S_VOBSUB", TQ_CODEC_ID_DVD_SUBTITLE, TQMEDIA_TYPE_SUBTITLE},
        {MKV_TRACK_VIDEO, "V_SOMETHING_ELSE", TQ_CODEC_ID_NONE, TQMEDIA_TYPE_VIDEO},
    };
    for (const auto &c : cases) {
        // The private data is two binary bytes and four letters, 6 bytes in all. No bit depth is
        // written, so the big-endian PCM row also checks that 16 bits are assumed.
        MemInput in(one_track_file(c.type, c.codec, "\x01\x02priv"), "matroska");
        ASSERT_EQ(in.open_ret, 0) << c.codec;
        ASSERT_EQ(in.ctx->nb_streams, 1u);
        const TQCodecParameters *par = in.ctx->streams[0]->codecpar;
        EXPECT_EQ(par->codec_id, c.id) << c.codec;
        EXPECT_EQ(par->codec_type, c.media) << c.codec;
        // Checked with ASSERT because the comparison below reads six bytes.
        ASSERT_EQ(par->extradata_size, 6) << c.codec;
        EXPECT_EQ(std::memcmp(par->extradata, "\x01\x02priv", 6), 0);
    }
    // Every id the muxer writes reads back as the same codec.
    for (const MatroskaCodecRow *r = matroska_codec_table(); r->name; r++) {
        // Several names can share one codec. Just the rows whose name the muxer itself picks for
        // that id are tested; other names are skipped. The bit depth goes along because a name
        // alone does not settle the codec for PCM.
        if (!std::strcmp(matroska_codec_name(r->id), r->name)) {
            EXPECT_EQ(matroska_codec_from_name(r->name, r->bits), r->id) << r->name;
        }
    }
}

// First a codec outside WebM, then a full round trip of one that is allowed, then the choice of
// format by file extension.
TEST_F(Matroska, WebmRefusesOtherCodecsAndWritesItsDoctype)
{
    TQFormatContext *o = mem_output_open("webm");
    ASSERT_NE(o, nullptr);
    TQStream *st = tqformat_new_stream(o, nullptr);
    st->codecpar->codec_type = TQMEDIA_TYPE_AUDIO;
    st->codecpar->codec_id = TQ_CODEC_ID_PCM_S16LE;
    st->codecpar->sample_rate = 8000;
    tq_channel_layout_default(&st->codecpar->ch_layout, 1);
    // The refusal comes when the header is written, before any packet is accepted.
    EXPECT_EQ(tqformat_write_header(o, nullptr), TQERROR(EINVAL));
    mem_output_close(&o);

    o = mem_output_open("webm");
    st = tqformat_new_stream(o, nullptr);
    st->codecpar->codec_type = TQMEDIA_TYPE_VIDEO;
    st->codecpar->codec_id = TQ_CODEC_ID_VP9;
    st->codecpar->width = 32;
    st->codecpar->height = 16;
    ASSERT_GE(tqformat_write_header(o, nullptr), 0);
    TQPacket *pkt = tq_packet_alloc();
    for (int i = 0; i < 3; i++) {
        tq_new_packet(pkt, 10);
        std::memset(pkt->data, 'a' + i, 10);
        // Rescaled after the header was written, because the muxer may change the stream's time
        // base there. The frames lie at 0, 33 and 66 ms.
        pkt->pts = pkt->dts = tq_rescale_q(i * 33, TQRational{1, 1000}, st->time_base);
        // Only the first frame is a key frame, so the file has to store both kinds.
        pkt->flags = i == 0 ? TQ_PKT_FLAG_KEY : 0;
        ASSERT_EQ(tq_interleaved_write_frame(o, pkt), 0);
    }
    tq_packet_free(&pkt);
    ASSERT_EQ(tq_write_trailer(o), 0);
    // Taken after the trailer, so the bytes are those of the finished file.
    std::string file = mem_output_close(&o);
    EXPECT_NE(file.find("webm"), std::string::npos);
    MemInput in(file, "webm");  // the demuxer answers to both names
    ASSERT_EQ(in.open_ret, 0);
    EXPECT_EQ(in.ctx->streams[0]->codecpar->codec_id, TQ_CODEC_ID_VP9);
    auto got = read_all(in.ctx);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_TRUE(got[0].flags & TQ_PKT_FLAG_KEY);
    EXPECT_FALSE(got[1].flags & TQ_PKT_FLAG_KEY);  // written as a block that references another
    EXPECT_EQ(got[2].data, std::string(10, 'c'));
    EXPECT_EQ(got[2].pts, 66);

    const TQOutputFormat *guessed = tq_guess_format(nullptr, "clip.webm", nullptr);
    ASSERT_NE(guessed, nullptr);
    EXPECT_STREQ(guessed->name, "webm");
    guessed = tq_guess_format(nullptr, "song.mka", nullptr);
    ASSERT_NE(guessed, nullptr);
    EXPECT_STREQ(guessed->name, "matroska");
}

// Every case must be turned down when the header is written, with an error code and not with a
// file that cannot be read back.
TEST_F(Matroska, RefusesCodecsAndStreamsItCannotStore)
{
    const struct {
        TQMediaType type;
        TQCodecID id;
        int pix_fmt;
    } cases[] = {
        {TQMEDIA_TYPE_AUDIO, TQ_CODEC_ID_CODEC2, -1},           // no Matroska id
        {TQMEDIA_TYPE_VIDEO, TQ_CODEC_ID_RAWVIDEO, TQ_PIX_FMT_GBRP},  // no colour-space FourCC
        {TQMEDIA_TYPE_ATTACHMENT, TQ_CODEC_ID_TTF, -1},         // no file name or data
    };
    for (const auto &c : cases) {
        TQFormatContext *o = mem_output_open("matroska");
        TQStream *st = tqformat_new_stream(o, nullptr);
        st->codecpar->codec_type = c.type;
        st->codecpar->codec_id = c.id;
        // The value -1 stands for no format where a pixel format does not apply.
        st->codecpar->format = c.pix_fmt;
        // Size, sample rate and channel layout are filled in for every case, whatever its type, so
        // that a missing one is not the cause of the refusal.
        st->codecpar->width = st->codecpar->height = 8;
        st->codecpar->sample_rate = 8000;
        tq_channel_layout_default(&st->codecpar->ch_layout, 1);
        EXPECT_EQ(tqformat_write_header(o, nullptr), TQERROR(EINVAL)) << tqcodec_get_name(c.id);
        mem_output_close(&o);
    }
}

// Checks sizes at two levels: a child against its parent, and a top-level element against the end
// of the file.
TEST_F(Matroska, RejectsElementsLargerThanTheirParent)
{
    // A TrackEntry that claims more bytes than its Tracks element holds.
    std::string file = mkv_file([](TQIOContext *pb) {
        put_info(pb);
        std::string entry = mkv_bytes([](TQIOContext *e) {
            // The entry claims 200 bytes but holds just a track number. It is built as loose bytes
            // first, so that the Tracks element around it gets its true, smaller size.
            ebml_put_id(e, MKV_ID_TRACKENTRY);
            ebml_put_size(e, 200, 0);
            ebml_put_uint(e, MKV_ID_TRACKNUMBER, 1);
        });
        ebml_put_binary(pb, MKV_ID_TRACKS, entry.data(), entry.size());
        // Padding in a Void element after Tracks. With it the claimed 200 bytes do exist in the
        // file, so the refusal has to come from the parent's limit and not from running out of
        // data.
        std::string pad(300, '\0');
        ebml_put_binary(pb, 0xEC, pad.data(), pad.size());
    });
    MemInput in(file, "matroska");
    EXPECT_EQ(in.open_ret, ERRTAG_INVALID_DATA);
    // And a segment child larger than the file is a cut file or a lie: refused in the header.
    std::string lie = mkv_file([](TQIOContext *pb) {
        // Claims 1 GiB and is followed by nothing at all.
        ebml_put_id(pb, MKV_ID_TRACKS);
        ebml_put_size(pb, 1 << 30, 0);
    });
    MemInput cut(lie, "matroska");
    // Any error code will do here, unlike above.
    EXPECT_LT(cut.open_ret, 0);
}

// Feeds altered copies of two sound files to the demuxer. The reference file reaches the headers,
// tags and chapters, while the second one exercises the lace parsing.
TEST_F(Matroska, MutatedFilesEndCleanly)
{
    std::string file = reference_file_bytes();
    ASSERT_FALSE(file.empty());
    EXPECT_GT(fuzz_demuxer(file, "matroska", 400), 0);
    // The size table is the one from the EBML lacing case, so 3 + 300 + 5 = 308 payload bytes make
    // the unaltered block valid.
    std::string laced = one_block_file(mkv_block(1, 5, 0x86, std::string("\x02\x83\x61\x28", 4) + std::string(308, 'q')));
    EXPECT_GT(fuzz_demuxer(laced, "matroska", 400), 0);
}

} // namespace

namespace {

// Attaches a typed struct or array to the codec parameters as raw side data. The size is in bytes
// and has to be that of the allocation; none of the callers frees the data after handing it over.
template <typename T>
T *add_coded(TQCodecParameters *par, TQPacketSideDataType type, T *data, size_t size)
{
    tqcodec_parameters_add_side_data(par, type, reinterpret_cast<uint8_t *>(data), size);
    return data;
}

// Stream 0 carries colour, cropping, light and spherical properties, stream 1 a rotation.
// Everything has to survive being stored in Matroska's own elements and being converted back.
TEST_F(Matroska, VideoPropertiesAndBlockAdditionsRoundTrip)
{
    TQFormatContext *o = mem_output_open("matroska");
    ASSERT_NE(o, nullptr);
    TQStream *a = tqformat_new_stream(o, nullptr);
    TQCodecParameters *p = a->codecpar;
    p->codec_type = TQMEDIA_TYPE_VIDEO;
    p->codec_id = TQ_CODEC_ID_RAWVIDEO;
    p->format = TQ_PIX_FMT_YUV420P;
    p->width = 32;
    p->height = 16;
    p->sample_aspect_ratio = TQRational{4, 3};
    p->field_order = TQ_FIELD_TT;
    p->color_space = TQCOL_SPC_BT709;
    p->color_primaries = TQCOL_PRI_BT709;
    p->color_trc = TQCOL_TRC_BT709;
    p->color_range = TQCOL_RANGE_MPEG;
    p->chroma_location = TQCHROMA_LOC_LEFT;
    TQStream *b = tqformat_new_stream(o, nullptr);
    // Copied before any side data is added, so the second stream shares the basic video parameters
    // but has none of the first one's extras.
    tqcodec_parameters_copy(b->codecpar, a->codecpar);
    // 36 bytes are the nine 32-bit entries of a 3x3 matrix.
    int32_t *matrix = static_cast<int32_t *>(tq_mallocz(36));
    tq_display_rotation_set(matrix, 90);
    add_coded(b->codecpar, TQ_PKT_DATA_DISPLAYMATRIX, matrix, 36);
    // Four 32-bit little-endian numbers: 2, 4, 6 and 8. All differ, so swapped edges would be
    // noticed.
    const uint8_t crop_bytes[16] = {2, 0, 0, 0, 4, 0, 0, 0, 6, 0, 0, 0, 8, 0, 0, 0};  // top, bottom, left, right
    uint8_t *crop = static_cast<uint8_t *>(tq_mallocz(16));
    std::memcpy(crop, crop_bytes, 16);
    add_coded(p, TQ_PKT_DATA_FRAME_CROPPING, crop, 16);
    size_t size;
    TQContentLightMetadata *light = tq_content_light_metadata_alloc(&size);
    light->MaxCLL = 1000;
    light->MaxFALL = 400;
    add_coded(p, TQ_PKT_DATA_CONTENT_LIGHT_LEVEL, light, size);
    TQMasteringDisplayMetadata *m = tq_mastering_display_metadata_alloc_size(&size);
    // Three primaries as x, y pairs and then the white point, all in units of 1/50000: 34000
    // stands for 0.68.
    const int xy[8] = {34000, 16000, 13250, 34500, 7500, 3000, 15635, 16450};
    for (int i = 0; i < 3; i++)
        m->display_primaries[i][0] = {xy[2 * i], 50000}, m->display_primaries[i][1] = {xy[2 * i + 1], 50000};
    m->white_point[0] = {xy[6], 50000};
    m->white_point[1] = {xy[7], 50000};
    // In units of 1/10000: the maximum is 1000 and the minimum 0.005.
    m->max_luminance = {10000000, 10000};
    m->min_luminance = {50, 10000};
    m->has_primaries = m->has_luminance = 1;
    add_coded(p, TQ_PKT_DATA_MASTERING_DISPLAY_METADATA, m, size);
    TQSphericalMapping *sph = tq_spherical_alloc(&size);
    sph->projection = TQ_SPHERICAL_EQUIRECTANGULAR_TILE;
    sph->bound_top = 10, sph->bound_bottom = 20, sph->bound_left = 30, sph->bound_right = 40;
    // Angles are 16.16 fixed point, so 90 degrees is 90 shifted left by 16.
    sph->yaw = 90 << 16;
    add_coded(p, TQ_PKT_DATA_SPHERICAL, sph, size);

    ASSERT_GE(tqformat_write_header(o, nullptr), 0);
    TQPacket *pkt = tq_packet_alloc();
    for (int s = 0; s < 2; s++) {
        // One 4:2:0 frame of 32x16: 512 luma and 256 chroma bytes, 768 in all.
        tq_new_packet(pkt, 32 * 16 * 3 / 2);
        pkt->stream_index = s;
        pkt->pts = pkt->dts = 0;
        pkt->flags = TQ_PKT_FLAG_KEY;
        // Eight bytes for the id plus three of payload. The id is big-endian, so its low byte is
        // at index 7.
        uint8_t *add = tq_packet_new_side_data(pkt, TQ_PKT_DATA_MATROSKA_BLOCKADDITIONAL, 11);
        add[7] = 1;  // BlockAddID 1
        std::memcpy(add + 8, "abc", 3);
        ASSERT_EQ(tq_interleaved_write_frame(o, pkt), 0);
    }
    tq_packet_free(&pkt);
    ASSERT_EQ(tq_write_trailer(o), 0);
    MemInput in(mem_output_close(&o), "matroska");
    ASSERT_EQ(in.open_ret, 0);
    ASSERT_EQ(in.ctx->nb_streams, 2u);
    const TQCodecParameters *r = in.ctx->streams[0]->codecpar;
    EXPECT_EQ(in.ctx->streams[0]->sample_aspect_ratio.num, 4);
    EXPECT_EQ(in.ctx->streams[0]->sample_aspect_ratio.den, 3);
    EXPECT_EQ(r->field_order, TQ_FIELD_TT);
    EXPECT_EQ(r->color_space, TQCOL_SPC_BT709);
    EXPECT_EQ(r->color_primaries, TQCOL_PRI_BT709);
    EXPECT_EQ(r->color_trc, TQCOL_TRC_BT709);
    EXPECT_EQ(r->color_range, TQCOL_RANGE_MPEG);
    EXPECT_EQ(r->chroma_location, TQCHROMA_LOC_LEFT);
    const TQPacketSideData *sd = tqcodec_parameters_get_side_data(r, TQ_PKT_DATA_FRAME_CROPPING);
    ASSERT_NE(sd, nullptr);
    EXPECT_EQ(std::memcmp(sd->data, crop_bytes, 16), 0);
    sd = tqcodec_parameters_get_side_data(r, TQ_PKT_DATA_CONTENT_LIGHT_LEVEL);
    ASSERT_NE(sd, nullptr);
    EXPECT_EQ(reinterpret_cast<const TQContentLightMetadata *>(sd->data)->MaxCLL, 1000u);
    EXPECT_EQ(reinterpret_cast<const TQContentLightMetadata *>(sd->data)->MaxFALL, 400u);
    sd = tqcodec_parameters_get_side_data(r, TQ_PKT_DATA_MASTERING_DISPLAY_METADATA);
    ASSERT_NE(sd, nullptr);
    const TQMasteringDisplayMetadata *rm = reinterpret_cast<const TQMasteringDisplayMetadata *>(sd->data);
    // Compared by value, since the fraction read back may have other terms than the one written:
    // 10000000/10000 and 1000/1 are equal.
    EXPECT_EQ(tq_cmp_q(rm->display_primaries[1][1], TQRational{xy[3], 50000}), 0);
    EXPECT_EQ(tq_cmp_q(rm->white_point[0], TQRational{xy[6], 50000}), 0);
    EXPECT_EQ(tq_cmp_q(rm->max_luminance, TQRational{1000, 1}), 0);
    EXPECT_EQ(tq_cmp_q(rm->min_luminance, TQRational{50, 10000}), 0);
    sd = tqcodec_parameters_get_side_data(r, TQ_PKT_DATA_SPHERICAL);
    ASSERT_NE(sd, nullptr);
    const TQSphericalMapping *rs = reinterpret_cast<const TQSphericalMapping *>(sd->data);
    EXPECT_EQ(rs->projection, TQ_SPHERICAL_EQUIRECTANGULAR_TILE);
    EXPECT_EQ(rs->bound_top, 10u);
    EXPECT_EQ(rs->bound_right, 40u);
    EXPECT_EQ(rs->yaw, 90 << 16);
    sd = tqcodec_parameters_get_side_data(in.ctx->streams[1]->codecpar, TQ_PKT_DATA_DISPLAYMATRIX);
    ASSERT_NE(sd, nullptr);
    // The angle is recovered from fixed-point matrix entries, so it is compared with a small
    // tolerance.
    EXPECT_NEAR(tq_display_rotation_get(reinterpret_cast<const int32_t *>(sd->data)), 90.0, 1e-3);

    auto got = read_all(in.ctx);
    ASSERT_EQ(got.size(), 2u);
    TQPacket *rp = tq_packet_alloc();
    // read_all has run to the end of the file, so go back and read the first packet directly to
    // look at its side data.
    ASSERT_EQ(tqformat_seek_file(in.ctx, 0, 0, 0, 0, 0), 0);
    ASSERT_EQ(tq_read_frame(in.ctx, rp), 0);
    size_t add_size = 0;
    const uint8_t *add = tq_packet_get_side_data(rp, TQ_PKT_DATA_MATROSKA_BLOCKADDITIONAL, &add_size);
    ASSERT_EQ(add_size, 11u);
    EXPECT_EQ(add[7], 1);
    EXPECT_EQ(std::memcmp(add + 8, "abc", 3), 0);
    tq_packet_free(&rp);
}

} // namespace

namespace {

// A SeekHead with one entry whose position takes eight bytes, so its size is known before
// the position is.
void put_seek_entry(TQIOContext *pb, uint32_t id, uint64_t pos)
{
    mkv_put(pb, MKV_ID_SEEKHEAD, [&](TQIOContext *h) {
        mkv_put(h, MKV_ID_SEEK, [&](TQIOContext *e) {
            // The ID is stored as four big-endian bytes, marker bits included, so this works for
            // IDs of four bytes, which is the length of the top-level ones.
            uint8_t idb[4] = {(uint8_t)(id >> 24), (uint8_t)(id >> 16), (uint8_t)(id >> 8), (uint8_t)id};
            ebml_put_binary(e, MKV_ID_SEEKID, idb, 4);
            uint8_t p[8];
            // Big-endian: the first byte takes the top bits (shift 56), the last one the lowest
            // (shift 0). Leading zeroes are kept, so the length is the same for every position.
            for (int i = 0; i < 8; i++)
                p[i] = (uint8_t)(pos >> (56 - 8 * i));
            ebml_put_binary(e, MKV_ID_SEEKPOSITION, p, 8);
        });
    });
}

// The tags lie behind the cluster, and the SeekHead at the front is what points to them. They must
// be known once the file is open, without disturbing where packet reading starts.
TEST_F(Matroska, FindsTagsAfterTheClustersThroughTheSeekHead)
{
    // Built as separate pieces, because the position of the tags is the summed length of
    // everything before them.
    std::string middle = mkv_bytes([](TQIOContext *pb) {
        put_info(pb);
        put_pcm_track(pb);  // TrackUID 77
        mkv_put(pb, MKV_ID_CLUSTER, [](TQIOContext *c) {
            ebml_put_uint(c, MKV_ID_CLUSTERTIMESTAMP, 0);
            std::string b = mkv_block(1, 0, 0x80, "pcm");
            ebml_put_binary(c, MKV_ID_SIMPLEBLOCK, b.data(), b.size());
        });
    });
    std::string tags = mkv_bytes([](TQIOContext *pb) {
        mkv_put(pb, MKV_ID_TAGS, [](TQIOContext *t) {
            // Writes one SimpleTag; a null language, value or callback leaves that part out. The
            // callback runs while the element is still open, so tags it writes become children of
            // this one.
            auto simple = [](TQIOContext *p, const char *name, const char *value, const char *lang,
                             const std::function<void(TQIOContext *)> &nested) {
                mkv_put(p, MKV_ID_SIMPLETAG, [&](TQIOContext *s) {
                    ebml_put_string(s, MKV_ID_TAGNAME, name);
                    if (lang)
                        ebml_put_string(s, MKV_ID_TAGLANGUAGE, lang);
                    if (value)
                        ebml_put_string(s, MKV_ID_TAGSTRING, value);
                    if (nested)
                        nested(s);
                });
            };
            // Aimed at the track by UID 77. The nested tag should surface as "ARTIST/SORT_WITH",
            // and the German title as "TITLE-ger", with the language added to the key.
            mkv_put(t, MKV_ID_TAG, [&](TQIOContext *g) {
                mkv_put(g, MKV_ID_TARGETS, [](TQIOContext *x) { ebml_put_uint(x, MKV_ID_TAGTRACKUID, 77); });
                simple(g, "ARTIST", "Someone", nullptr, [&](TQIOContext *s) {
                    simple(s, "SORT_WITH", "One, Some", nullptr, nullptr);
                });
                simple(g, "TITLE", "Titel", "ger", nullptr);
            });
            // No track has UID 999, so this tag must appear neither on the stream nor on the file.
            mkv_put(t, MKV_ID_TAG, [&](TQIOContext *g) {
                mkv_put(g, MKV_ID_TARGETS, [](TQIOContext *x) { ebml_put_uint(x, MKV_ID_TAGTRACKUID, 999); });
                simple(g, "LOST", "no such track", nullptr, nullptr);
            });
            // Without a Targets element the tag applies to the file as a whole.
            mkv_put(t, MKV_ID_TAG, [&](TQIOContext *g) { simple(g, "DATE_RELEASED", "2020", nullptr, nullptr); });
        });
    });
    // A first draft with position 0, needed only for its length.
    std::string head = mkv_bytes([](TQIOContext *pb) { put_seek_entry(pb, MKV_ID_TAGS, 0); });
    // Positions count from the start of the Segment's content. The tags follow the SeekHead and
    // the middle part, so their offset is the sum of the two lengths.
    std::string seek = mkv_bytes([&](TQIOContext *pb) {
        put_seek_entry(pb, MKV_ID_TAGS, head.size() + middle.size());
    });
    // If the real entry had another length than the draft, the position in it would point to the
    // wrong place.
    ASSERT_EQ(seek.size(), head.size());
    std::string file = mkv_file([&](TQIOContext *pb) {
        // The order has to match the sum used for the position: SeekHead, middle, tags.
        tqio_write(pb, reinterpret_cast<const uint8_t *>(seek.data()), (int)seek.size());
        tqio_write(pb, reinterpret_cast<const uint8_t *>(middle.data()), (int)middle.size());
        tqio_write(pb, reinterpret_cast<const uint8_t *>(tags.data()), (int)tags.size());
    });
    MemInput in(file, "matroska");
    ASSERT_EQ(in.open_ret, 0);
    const TQDictionary *m = in.ctx->streams[0]->metadata;
    EXPECT_EQ(str(meta(m, "ARTIST")), "Someone");
    EXPECT_EQ(str(meta(m, "ARTIST/SORT_WITH")), "One, Some");
    EXPECT_EQ(str(meta(m, "TITLE-ger")), "Titel");
    // Uses the raw lookup, since a missing key is the expected result here.
    EXPECT_EQ(meta(m, "LOST"), nullptr);
    EXPECT_EQ(str(meta(in.ctx->metadata, "DATE_RELEASED")), "2020");
    EXPECT_EQ(meta(in.ctx->metadata, "LOST"), nullptr);
    // Reading starts at the first cluster after the look at the end.
    auto got = read_all(in.ctx);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, "pcm");
}

} // namespace

namespace {

// Round trip of one stream for each test codec, including a data stream. Type and codec id both
// have to come back, along with the payload.
TEST_F(Matroska, CarriesTheFramedTestCodecsUnderPrivateIds)
{
    const struct {
        TQMediaType type;
        TQCodecID id;
    } streams[] = {
        {TQMEDIA_TYPE_VIDEO, TQ_CODEC_ID_TQTESTVIDEO},
        {TQMEDIA_TYPE_VIDEO, TQ_CODEC_ID_TQTESTMULTIVIEW},
        {TQMEDIA_TYPE_AUDIO, TQ_CODEC_ID_TQTESTAUDIO},
        {TQMEDIA_TYPE_SUBTITLE, TQ_CODEC_ID_TQTESTSUB},
        {TQMEDIA_TYPE_DATA, TQ_CODEC_ID_TQTESTDATA},
    };
    TQFormatContext *o = mem_output_open("matroska");
    ASSERT_NE(o, nullptr);
    for (const auto &s : streams) {
        TQStream *st = tqformat_new_stream(o, nullptr);
        st->codecpar->codec_type = s.type;
        st->codecpar->codec_id = s.id;
        // Video and audio fields are set on every stream regardless of its type, which keeps the
        // loop free of cases.
        st->codecpar->width = 8;
        st->codecpar->height = 8;
        st->codecpar->sample_rate = 1000;
        tq_channel_layout_default(&st->codecpar->ch_layout, 1);
    }
    ASSERT_GE(tqformat_write_header(o, nullptr), 0);
    TQPacket *pkt = tq_packet_alloc();
    for (int i = 0; i < 5; i++) {
        tq_new_packet(pkt, 4);
        // Copies the three letters and the terminating zero, which the next line replaces with a
        // digit. The stream index thus ends up in the payload: "tqt0" to "tqt4".
        std::memcpy(pkt->data, "tqt", 4);
        pkt->data[3] = (uint8_t)('0' + i);
        pkt->stream_index = i;
        // All packets share one timestamp, so their order in the file is up to the interleaving.
        pkt->pts = pkt->dts = 10;
        pkt->flags = TQ_PKT_FLAG_KEY;
        ASSERT_EQ(tq_interleaved_write_frame(o, pkt), 0);
    }
    tq_packet_free(&pkt);
    ASSERT_EQ(tq_write_trailer(o), 0);
    MemInput in(mem_output_close(&o), "matroska");
    ASSERT_EQ(in.open_ret, 0);
    ASSERT_EQ(in.ctx->nb_streams, 5u);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(in.ctx->streams[i]->codecpar->codec_type, streams[i].type) << i;
        EXPECT_EQ(in.ctx->streams[i]->codecpar->codec_id, streams[i].id) << i;
    }
    // Grouped by stream, so the check does not depend on that order. Each stream must deliver its
    // own packet and no other.
    auto got = by_stream(read_all(in.ctx));
    for (int i = 0; i < 5; i++) {
        ASSERT_EQ(got[i].size(), 1u) << i;
        EXPECT_EQ(got[i][0].data, std::string("tqt") + (char)('0' + i));
        EXPECT_EQ(got[i][0].pts, 10);
    }
}

} // namespace
