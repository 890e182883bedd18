/*
 * Tests reading and writing of still pictures, both as a stream of pictures joined end to end and
 * as numbered files on disk. The pictures are skeletons built in memory: their markers, lengths
 * and sizes are well formed, but the pixel data is one repeated tag byte, so they can be split and
 * measured but not decoded. The tag tells otherwise equal pictures apart, which lets a test prove
 * which picture a packet or file holds. Tests that touch the disk share a fixture that gives each
 * its own folder and removes it afterwards.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "format_test_support.h"
#include "tqutil/dict.h"
#include "tqutil/error.h"

namespace fs = std::filesystem;

namespace {

// Most significant byte first, as PNG stores its numbers: 64 becomes 00 00 00 40.
std::string be32(uint32_t v)
{
    return std::string{(char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v};
}

std::string png_chunk(const char *type, const std::string &data)
{
    return be32((uint32_t)data.size()) + type + data + be32(0);  // the demuxers do not check CRCs
}

// A PNG file's structure: signature, header, a data chunk whose bytes vary with `tag`, end.
std::string png(uint32_t w, uint32_t h, char tag)
{
    // Strings with zero bytes carry an explicit length, or they would be cut at the first zero.
    // IHDR holds 4 + 4 + 5 = 13 bytes, and the whole file takes 8 + 25 + 52 + 12 = 97.
    return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", be32(w) + be32(h) + std::string("\x08\x02\0\0\0", 5)) +
           png_chunk("IDAT", std::string(40, tag)) + png_chunk("IEND", "");
}

// A JPEG file's structure: start, an APP0 segment, a frame header, a scan whose data hold a
// stuffed 0xFF and a restart marker (neither ends the picture), end.
std::string jpeg(unsigned w, unsigned h, char tag)
{
    // The segment length 0x11 = 17 counts its own two bytes, the precision, height, width,
    // component count and three components of three bytes. Height comes before width: 320x240 is
    // written 00 F0 01 40.
    std::string sof = std::string("\xFF\xC0\x00\x11\x08", 5) + (char)(h >> 8) + (char)h + (char)(w >> 8) + (char)w +
                      std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10);
    return std::string("\xFF\xD8\xFF\xE0\x00\x06JFIF", 10) + sof + std::string("\xFF\xDA\x00\x04\x01\x00", 6) +
           std::string(8, tag) + std::string("\xFF\x00\x12\xFF\xD3\x34", 6) + std::string(8, tag) +
           std::string("\xFF\xD9", 2);
}

class ImageFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The test's name keeps the folders of different tests apart. Anything left under the same
        // name by an earlier run is removed first, since a stray numbered file would lengthen a
        // sequence.
        dir = temp_path("images_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string path(const std::string &name) const { return dir + "/" + name; }

    std::string dir;
};

int open_file(TQFormatContext **ctx, const std::string &url, const char *format, TQDictionary **opts = nullptr)
{
    // A null format leaves the choice to probing; a name forces that demuxer.
    return tqformat_open_input(ctx, url.c_str(), format ? tq_find_input_format(format) : nullptr, opts);
}

} // namespace

TEST(ImagePipe, SplitsConcatenatedPicturesAtTheirEnds)
{
    struct Case {
        const char *format;
        std::string a, b;
        TQCodecID codec;
    };
    const Case cases[] = {
        {"png_pipe", png(64, 48, 'a'), png(64, 48, 'b'), TQ_CODEC_ID_PNG},
        {"jpeg_pipe", jpeg(320, 240, 'a'), jpeg(320, 240, 'b'), TQ_CODEC_ID_MJPEG},
    };
    for (const Case &c : cases) {
        // No format is given, so this also checks that the joined bytes are recognised as the
        // right pipe format.
        MemInput in(c.a + c.b, nullptr);
        ASSERT_EQ(in.open_ret, 0) << c.format;
        EXPECT_STREQ(in.ctx->iformat->name, c.format);
        const TQCodecParameters *par = in.ctx->streams[0]->codecpar;
        EXPECT_EQ(par->codec_id, c.codec) << c.format;
        EXPECT_EQ(par->width, c.codec == TQ_CODEC_ID_PNG ? 64 : 320) << c.format;
        EXPECT_EQ(par->height, c.codec == TQ_CODEC_ID_PNG ? 48 : 240) << c.format;
        auto pkts = read_all(in.ctx);
        ASSERT_EQ(pkts.size(), 2u) << c.format;
        EXPECT_EQ(pkts[0].data, c.a) << c.format;
        EXPECT_EQ(pkts[1].data, c.b) << c.format;
        EXPECT_EQ(pkts[1].pts, 1) << c.format;
        // The second packet must start right where the first picture ends: byte 97 for PNG, byte
        // 59 for JPEG.
        EXPECT_EQ(pkts[1].pos, (int64_t)c.a.size()) << c.format;
    }
}

TEST(ImagePipe, CutOffAndTrailingBytes)
{
    // A cut-off last picture is returned and marked damaged; bytes after the last picture
    // that begin no picture are dropped without an error.
    std::string a = png(8, 8, 'a');
    // Thirty bytes reach one byte past the header chunk's data (8 + 8 + 13 = 29), so the size can
    // still be read but no picture data or end chunk follows.
    std::string cut = png(8, 8, 'b').substr(0, 30);
    MemInput in(a + cut, "png_pipe");
    ASSERT_EQ(in.open_ret, 0);
    int end = 0;
    auto pkts = read_all(in.ctx, &end);
    ASSERT_EQ(pkts.size(), 2u);
    EXPECT_EQ(pkts[1].data, cut);
    EXPECT_TRUE(pkts[1].flags & TQ_PKT_FLAG_CORRUPT);
    EXPECT_FALSE(pkts[0].flags & TQ_PKT_FLAG_CORRUPT);

    MemInput padded(jpeg(16, 16, 'x') + std::string(100, '\0'), "jpeg_pipe");
    ASSERT_EQ(padded.open_ret, 0);
    pkts = read_all(padded.ctx, &end);
    EXPECT_EQ(pkts.size(), 1u);
    EXPECT_EQ(end, ERRTAG_EOF);

    // Naming the format skips probing, yet opening must still fail on bytes that are no PNG.
    MemInput not_png("not a picture at all", "png_pipe");
    EXPECT_LT(not_png.open_ret, 0);
}

TEST(ImagePipe, SurvivesMutatedInput)
{
    EXPECT_EQ(fuzz_demuxer(png(16, 16, 'a') + png(16, 16, 'b'), "png_pipe", 300), 300);
    EXPECT_EQ(fuzz_demuxer(jpeg(16, 16, 'a') + jpeg(16, 16, 'b'), "jpeg_pipe", 300), 300);
}

TEST_F(ImageFiles, ReadsANumberedSequence)
{
    // The file's number is also its tag byte, so the first packet shows which file the sequence
    // began with.
    for (int n = 5; n <= 9; n++)
        write_file(path("img" + std::string(n < 10 ? "00" : "0") + std::to_string(n) + ".png"), png(4, 2, (char)n));
    struct Case {
        const char *start_number;
        int frames;       // < 0: opening fails
        char first_tag;
    };
    // With start 3 the numbers 3 to 7 are tried and 5 is found, giving files 5 to 9. With start 7
    // only 7, 8 and 9 remain.
    const Case cases[] = {
        {nullptr, -1, 0},  // 0 to 4 are tried by default: none exists
        {"5", 5, 5},
        {"3", 5, 5},        // the first existing file within five numbers
        {"7", 3, 7},
    };
    for (const Case &c : cases) {
        TQDictionary *opts = nullptr;
        tq_dict_set(&opts, "framerate", "10", 0);
        if (c.start_number)
            tq_dict_set(&opts, "start_number", c.start_number, 0);
        TQFormatContext *ctx = nullptr;
        int ret = open_file(&ctx, path("img%03d.png"), nullptr, &opts);
        tq_dict_free(&opts);
        if (c.frames < 0) {
            EXPECT_EQ(ret, TQERROR(ENOENT));
            continue;
        }
        ASSERT_EQ(ret, 0) << c.start_number;
        EXPECT_STREQ(ctx->iformat->name, "image2");
        const TQStream *st = ctx->streams[0];
        EXPECT_EQ(st->codecpar->codec_id, TQ_CODEC_ID_PNG);
        EXPECT_EQ(st->codecpar->width, 4);
        // The framerate option of 10 becomes a time base of 1/10, so one tick is one picture and
        // the duration equals the number of files.
        EXPECT_EQ(st->time_base.num, 1);
        EXPECT_EQ(st->time_base.den, 10);
        EXPECT_EQ(st->duration, c.frames) << c.start_number;
        auto pkts = read_all(ctx);
        ASSERT_EQ((int)pkts.size(), c.frames) << c.start_number;
        EXPECT_EQ(pkts[0].data, png(4, 2, c.first_tag));
        // Timestamps count from 0 whatever the first file number: files 7, 8, 9 get 0, 1, 2.
        EXPECT_EQ(pkts.back().pts, c.frames - 1);
        tqformat_close_input(&ctx);
    }
}

TEST_F(ImageFiles, SequenceStopsAtAGapAndSeeksByFrame)
{
    // Number 4 is missing, so the sequence ends after 3 and f5.jpg is never part of it.
    for (int n : {1, 2, 3, 5})
        write_file(path("f" + std::to_string(n) + ".jpg"), jpeg(8, 8, (char)n));
    TQFormatContext *ctx = nullptr;
    ASSERT_EQ(open_file(&ctx, path("f%d.jpg"), nullptr), 0);
    EXPECT_EQ(ctx->streams[0]->codecpar->codec_id, TQ_CODEC_ID_MJPEG);
    EXPECT_EQ(ctx->streams[0]->duration, 3);
    // The target is a frame index, not a file number: index 2 is f3.jpg, the last one, so a single
    // packet is left.
    ASSERT_EQ(tqformat_seek_file(ctx, 0, 0, 2, 2, 0), 0);
    auto pkts = read_all(ctx);
    ASSERT_EQ(pkts.size(), 1u);
    EXPECT_EQ(pkts[0].data, jpeg(8, 8, 3));
    tqformat_close_input(&ctx);
}

TEST_F(ImageFiles, ReadsOneFileByName)
{
    // The .img ending names no picture type, so the reader cannot lean on it here.
    write_file(path("one.img"), jpeg(8, 8, 'z'));
    TQFormatContext *ctx = nullptr;
    ASSERT_EQ(open_file(&ctx, path("one.img"), "image2"), 0);
    auto pkts = read_all(ctx);
    ASSERT_EQ(pkts.size(), 1u);
    EXPECT_EQ(pkts[0].data, jpeg(8, 8, 'z'));
    tqformat_close_input(&ctx);
    // Here the name promises a PNG but the content does not match, and the open must report
    // invalid data.
    write_file(path("bad.png"), "neither kind");
    EXPECT_EQ(open_file(&ctx, path("bad.png"), "image2"), ERRTAG_INVALID_DATA);
}

namespace {

// Writes pictures with the image2 muxer to url; the last result.
int write_images(const std::string &url, const std::vector<std::string> &pictures, TQDictionary **opts)
{
    TQFormatContext *o = nullptr;
    int ret = tqformat_alloc_output_context2(&o, nullptr, "image2", url.c_str());
    if (ret < 0)
        return ret;
    TQStream *st = tqformat_new_stream(o, nullptr);
    st->codecpar->codec_type = TQMEDIA_TYPE_VIDEO;
    st->codecpar->codec_id = TQ_CODEC_ID_PNG;
    st->time_base = TQRational{1, 25};
    // No output is opened here, because the muxer opens a file for each picture itself. From here
    // on an error skips the remaining writes and the trailer but still reaches the cleanup below.
    ret = tqformat_write_header(o, opts);
    TQPacket *pkt = tq_packet_alloc();
    for (size_t i = 0; ret >= 0 && i < pictures.size(); i++) {
        tq_new_packet(pkt, (int)pictures[i].size());
        memcpy(pkt->data, pictures[i].data(), pictures[i].size());
        pkt->pts = pkt->dts = (int64_t)i;
        pkt->flags |= TQ_PKT_FLAG_KEY;
        ret = tq_write_frame(o, pkt);
        tq_packet_unref(pkt);
    }
    if (ret >= 0)
        ret = tq_write_trailer(o);
    tq_packet_free(&pkt);
    tqformat_free_context(o);
    return ret;
}

} // namespace

TEST_F(ImageFiles, MuxerNamesFilesFromThePattern)
{
    const std::vector<std::string> pics = {png(2, 2, 'a'), png(2, 2, 'b'), png(2, 2, 'c')};
    TQDictionary *opts = nullptr;
    // Three pictures from number 8 give out08, out09 and out10, which also takes the padded number
    // from one digit to two.
    tq_dict_set(&opts, "start_number", "8", 0);
    ASSERT_EQ(write_images(path("out%02d.png"), pics, &opts), 0);
    tq_dict_free(&opts);
    EXPECT_EQ(read_file(path("out08.png")), pics[0]);
    EXPECT_EQ(read_file(path("out10.png")), pics[2]);
    EXPECT_FALSE(fs::exists(path("out11.png")));

    // Without a pattern only one picture fits, unless each replaces the last.
    EXPECT_EQ(write_images(path("single.png"), pics, nullptr), TQERROR(EINVAL));
    // The failure comes with the second picture, so the first is already on disk and must stay
    // intact.
    EXPECT_EQ(read_file(path("single.png")), pics[0]);
    tq_dict_set(&opts, "update", "1", 0);
    ASSERT_EQ(write_images(path("single.png"), pics, &opts), 0);
    tq_dict_free(&opts);
    EXPECT_EQ(read_file(path("single.png")), pics[2]);

    // A folder that does not exist is an error, not a written picture.
    EXPECT_LT(write_images(path("missing/x%d.png"), pics, nullptr), 0);
}
