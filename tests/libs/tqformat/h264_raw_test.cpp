// Raw H.264 in start-code form: a stream written by GStreamer's encoder is cut into its
// access units with their key flags and picture size; MP4 packets written out as a raw
// stream come back as the same pictures; damage ends reading cleanly.
#include <gtest/gtest.h>

#include <cstdio>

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

} // namespace
