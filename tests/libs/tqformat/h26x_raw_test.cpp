// Raw H.264 and HEVC in start-code form: an H.264 stream written by GStreamer's encoder is
// cut into its access units with their key flags and picture size; MP4 packets written out
// as a raw stream come back as the same pictures; damage ends reading cleanly.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "tqutil/mathematics.h"
#include "tqutil/mem.h"

#include "format_test_support.h"
#include "tqutil/error.h"

namespace {

std::string gst_file(const std::string &name, const char *caps_and_mux)
{
    std::string path = temp_path(name);
    int status = 0;
    run_command(std::string("gst-launch-1.0 -q videotestsrc num-buffers=30 ! video/x-raw,width=64,height=48,"
                            "framerate=15/1 ! x264enc key-int-max=10 bframes=2 ! ") +
                    caps_and_mux + " ! filesink location=" + path + " 2>&1",
                &status);
    return status == 0 ? path : std::string();
}

TEST(H264Raw, AccessUnitsKeyFramesSizeAndRate)
{
    if (!have_gst_elements({"x264enc"}))
        GTEST_SKIP() << "GStreamer's x264enc is not installed";
    std::string path = gst_file("raw.h264", "video/x-h264,stream-format=byte-stream");
    ASSERT_FALSE(path.empty());
    std::string bytes = read_file(path);
    TQDictionary *opts = nullptr;
    tq_dict_set(&opts, "framerate", "15", 0);
    MemInput in(bytes, nullptr, &opts);
    tq_dict_free(&opts);
    ASSERT_EQ(in.open_ret, 0);
    EXPECT_STREQ(in.ctx->iformat->name, "h264");
    TQStream *st = in.ctx->streams[0];
    EXPECT_EQ(st->codecpar->width, 64);
    EXPECT_EQ(st->codecpar->height, 48);
    EXPECT_EQ(st->time_base.den, 15);
    std::vector<PacketCopy> pkts = read_all(in.ctx);
    ASSERT_EQ(pkts.size(), 30u);
    std::string joined;
    for (size_t i = 0; i < pkts.size(); i++) {
        EXPECT_EQ(pkts[i].dts, (int64_t)i);
        EXPECT_EQ((pkts[i].flags & TQ_PKT_FLAG_KEY) != 0, i % 10 == 0) << i;
        joined += pkts[i].data;
    }
    // Nothing is lost or added between the access units.
    EXPECT_TRUE(joined == bytes.substr(bytes.size() - joined.size()));
    EXPECT_GT(fuzz_demuxer(bytes, "h264", 200), 0);
    std::remove(path.c_str());
}

// MP4 keeps 4-byte lengths and an avcC record; the raw muxer writes start codes and the
// parameter sets before each key picture, so the raw stream cuts into the same pictures.
TEST(H264Raw, Mp4PacketsBecomeAStartCodeStream)
{
    if (!have_gst_elements({"x264enc", "mp4mux"}))
        GTEST_SKIP() << "GStreamer's x264enc and mp4mux are not installed";
    std::string path = gst_file("src.mp4", "mp4mux");
    ASSERT_FALSE(path.empty());
    TQFormatContext *s = nullptr;
    ASSERT_EQ(tqformat_open_input(&s, path.c_str(), nullptr, nullptr), 0);
    int ret = 0;
    std::string raw = remux(s, "h264", &ret);
    ASSERT_EQ(ret, 0);
    ASSERT_EQ(tqformat_seek_file(s, -1, INT64_MIN, 0, 0, 0), 0);
    std::vector<PacketCopy> mp4 = read_all(s);
    tqformat_close_input(&s);
    MemInput in(raw, "h264");
    ASSERT_EQ(in.open_ret, 0);
    std::vector<PacketCopy> pkts = read_all(in.ctx);
    ASSERT_EQ(pkts.size(), mp4.size());
    for (size_t i = 0; i < pkts.size(); i++) {
        EXPECT_EQ(pkts[i].flags & TQ_PKT_FLAG_KEY, mp4[i].flags & TQ_PKT_FLAG_KEY) << i;
        // The picture's own slice data is the tail of both.
        std::string tail = mp4[i].data.substr(mp4[i].data.size() - 16);
        EXPECT_EQ(pkts[i].data.substr(pkts[i].data.size() - 16), tail) << i;
    }
    std::remove(path.c_str());
}

// HEVC in start-code form goes into MP4 (an hvcC record is built from the parameter sets)
// and back out to a raw stream that cuts into the same pictures with the sets in front.
TEST(H264Raw, HevcThroughMp4AndBack)
{
    const std::string sc("\0\0\0\1", 4);
    const std::string vps = std::string("\x40\x01\x0c\x01\xff\xff", 6) + std::string(10, '\x11');
    const std::string sps = std::string("\x42\x01\x01\x01\x60\x00\x00\x00\x90\x00\x00\x00\x00\x00\x5d", 15) + "\xa0\x02";
    const std::string pps("\x44\x01\xc1\x72", 4);
    std::string path = temp_path("hevc.mp4");
    TQFormatContext *o = nullptr;
    ASSERT_EQ(tqformat_alloc_output_context2(&o, nullptr, "mp4", path.c_str()), 0);
    ASSERT_EQ(tqio_open(&o->pb, path.c_str(), TQIO_FLAG_WRITE), 0);
    TQStream *st = tqformat_new_stream(o, nullptr);
    st->codecpar->codec_type = TQMEDIA_TYPE_VIDEO;
    st->codecpar->codec_id = TQ_CODEC_ID_HEVC;
    st->codecpar->width = 64, st->codecpar->height = 48;
    std::string x = sc + vps + sc + sps + sc + pps;
    st->codecpar->extradata = static_cast<uint8_t *>(tq_mallocz(x.size() + 64));
    std::memcpy(st->codecpar->extradata, x.data(), x.size());
    st->codecpar->extradata_size = (int)x.size();
    st->time_base = TQRational{1, 25};
    ASSERT_GE(tqformat_write_header(o, nullptr), 0);  // the time base may change
    TQPacket *pkt = tq_packet_alloc();
    std::vector<std::string> pictures;
    for (int n = 0; n < 6; n++) {
        // An IDR picture every third, trailing pictures between (first slice flag set).
        std::string nal = std::string(1, n % 3 ? '\x02' : '\x26') + "\x01\x80" + std::string(12 + n, (char)(n + 1));
        pictures.push_back(nal);
        std::string data = sc + nal;
        tq_new_packet(pkt, (int)data.size());
        std::memcpy(pkt->data, data.data(), data.size());
        pkt->pts = pkt->dts = tq_rescale_q(n, TQRational{1, 25}, st->time_base);
        pkt->duration = tq_rescale_q(1, TQRational{1, 25}, st->time_base);
        pkt->flags = n % 3 ? 0 : TQ_PKT_FLAG_KEY;
        ASSERT_EQ(tq_write_frame(o, pkt), 0);
        tq_packet_unref(pkt);
    }
    tq_packet_free(&pkt);
    ASSERT_EQ(tq_write_trailer(o), 0);
    tqio_closep(&o->pb);
    tqformat_free_context(o);

    TQFormatContext *in = nullptr;
    ASSERT_EQ(tqformat_open_input(&in, path.c_str(), nullptr, nullptr), 0);
    ASSERT_GT(in->streams[0]->codecpar->extradata_size, 23);
    EXPECT_EQ(in->streams[0]->codecpar->extradata[0], 1);  // hvcC
    int ret = 0;
    std::string raw = remux(in, "hevc", &ret);
    tqformat_close_input(&in);
    ASSERT_EQ(ret, 0);
    EXPECT_EQ(raw.substr(0, 4 + vps.size()), sc + vps);
    MemInput back(raw, "hevc");
    ASSERT_EQ(back.open_ret, 0);
    std::vector<PacketCopy> pkts = read_all(back.ctx);
    ASSERT_EQ(pkts.size(), pictures.size());
    for (size_t i = 0; i < pkts.size(); i++) {
        EXPECT_EQ((pkts[i].flags & TQ_PKT_FLAG_KEY) != 0, i % 3 == 0) << i;
        EXPECT_EQ(pkts[i].data.substr(pkts[i].data.size() - pictures[i].size()), pictures[i]) << i;
    }
    std::remove(path.c_str());
}

} // namespace
