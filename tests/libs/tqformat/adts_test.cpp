// ADTS (raw AAC): frames written with headers made from the AudioSpecificConfig come back
// as the same raw frames and configuration, also after damage and through an MP4 copy.
#include <gtest/gtest.h>

#include <cstring>

#include "format_test_support.h"
#include "tqutil/channel_layout.h"
#include "tqutil/error.h"
#include "tqutil/mem.h"

namespace {

// Writes made-up AAC frames to an ADTS file in memory, reads them back and compares bytes,
// timestamps and configuration. The writer helper produces the file and expect_frames() is the
// common check, used on the ADTS input and on an MP4 copy of it. Both take their expected bytes
// from aac_frame(), so a frame's number alone fixes its content.
const uint8_t kAsc[2] = {0x12, 0x10};  // AAC LC, 44.1 kHz, stereo

// Length and fill byte both depend on n, so a lost, swapped or cut frame is noticed: frame 2 is
// 106 bytes of value 27. For the frame numbers used here the fill stays below 0xFF, the byte an
// ADTS sync word starts with, so the payload cannot be taken for a header.
std::string aac_frame(int n) { return std::string(100 + n * 3, (char)(n * 11 + 5)); }

std::string write_adts(int frames)
{
    // The checks here are EXPECT and not ASSERT, because ASSERT can only be used in functions that
    // return void.
    TQFormatContext *s = mem_output_open("adts");
    EXPECT_NE(s, nullptr);
    TQStream *st = tqformat_new_stream(s, nullptr);
    TQCodecParameters *par = st->codecpar;
    par->codec_type = TQMEDIA_TYPE_AUDIO;
    par->codec_id = TQ_CODEC_ID_AAC;
    par->sample_rate = 44100;
    tq_channel_layout_default(&par->ch_layout, 2);
    // The buffer has zeroed padding after the two bytes for readers that run past the end, but
    // extradata_size counts only the two.
    par->extradata = static_cast<uint8_t *>(tq_mallocz(2 + TQ_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(par->extradata, kAsc, 2);
    par->extradata_size = 2;
    st->time_base = TQRational{1, 44100};
    EXPECT_EQ(tqformat_write_header(s, nullptr), 0);
    TQPacket *pkt = tq_packet_alloc();
    for (int n = 0; n < frames; n++) {
        std::string f = aac_frame(n);
        tq_new_packet(pkt, (int)f.size());
        std::memcpy(pkt->data, f.data(), f.size());
        // A frame holds 1024 samples and the time base is one sample, so frame n starts at n *
        // 1024.
        pkt->pts = pkt->dts = n * 1024;
        pkt->duration = 1024;
        EXPECT_EQ(tq_write_frame(s, pkt), 0);
        tq_packet_unref(pkt);
    }
    tq_packet_free(&pkt);
    EXPECT_EQ(tq_write_trailer(s), 0);
    return mem_output_close(&s);
}

void expect_frames(TQFormatContext *s, int frames)
{
    ASSERT_EQ(s->nb_streams, 1u);
    const TQCodecParameters *par = s->streams[0]->codecpar;
    EXPECT_EQ(par->codec_id, TQ_CODEC_ID_AAC);
    EXPECT_EQ(par->sample_rate, 44100);
    EXPECT_EQ(par->ch_layout.nb_channels, 2);
    ASSERT_EQ(par->extradata_size, 2);
    EXPECT_EQ(std::memcmp(par->extradata, kAsc, 2), 0);
    std::vector<PacketCopy> pkts = read_all(s);
    ASSERT_EQ((int)pkts.size(), frames);
    for (int n = 0; n < frames; n++) {
        EXPECT_TRUE(pkts[n].data == aac_frame(n)) << n;
        // ADTS headers carry no timestamps, so when reading raw AAC these values have to come from
        // counting frames.
        EXPECT_EQ(pkts[n].pts, n * 1024) << n;
    }
}

TEST(Adts, FramesAndConfigurationSurvive)
{
    // No format is named, so the demuxer must be found by probing the data.
    MemInput in(write_adts(10), nullptr);
    ASSERT_EQ(in.open_ret, 0);
    EXPECT_STREQ(in.ctx->iformat->name, "aac");
    expect_frames(in.ctx, 10);
}

TEST(Adts, DamageBetweenFramesIsSkipped)
{
    std::string file = write_adts(6);
    // The first frame takes a 7 byte header and 100 bytes of data, so offset 107 is exactly where
    // the second header begins. The junk goes between two whole frames, and the reader must find
    // the next header without losing one.
    size_t second = 7 + aac_frame(0).size();
    file.insert(second, std::string(23, '\x55'));
    MemInput in(file, "aac");
    ASSERT_EQ(in.open_ret, 0);
    expect_frames(in.ctx, 6);
    EXPECT_GT(fuzz_demuxer(write_adts(8), "aac", 300), 0);
}

// Raw AAC copied into MP4 needs exactly the configuration the headers stood for.
TEST(Adts, CopiesIntoMp4WithItsConfiguration)
{
    MemInput in(write_adts(10), "aac");
    ASSERT_EQ(in.open_ret, 0);
    std::string path = temp_path("adts.mp4");
    TQFormatContext *o = nullptr;
    ASSERT_EQ(tqformat_alloc_output_context2(&o, nullptr, "mp4", path.c_str()), 0);
    ASSERT_EQ(tqio_open(&o->pb, path.c_str(), TQIO_FLAG_WRITE), 0);
    TQStream *ost = tqformat_new_stream(o, nullptr);
    tqcodec_parameters_copy(ost->codecpar, in.ctx->streams[0]->codecpar);
    ost->time_base = in.ctx->streams[0]->time_base;
    ASSERT_EQ(tqformat_write_header(o, nullptr), 0);
    TQPacket *pkt = tq_packet_alloc();
    while (tq_read_frame(in.ctx, pkt) >= 0) {
        // Writing the header may change the output stream's time base, so the packet states the
        // units its own timestamps are in.
        pkt->time_base = in.ctx->streams[0]->time_base;
        ASSERT_EQ(tq_interleaved_write_frame(o, pkt), 0);
    }
    tq_packet_free(&pkt);
    ASSERT_EQ(tq_write_trailer(o), 0);
    // The trailer has to be written while the file is open, and the file closed before it is
    // opened again for reading. Freeing the context does not close it.
    tqio_closep(&o->pb);
    tqformat_free_context(o);
    TQFormatContext *back = nullptr;
    ASSERT_EQ(tqformat_open_input(&back, path.c_str(), nullptr, nullptr), 0);
    expect_frames(back, 10);
    tqformat_close_input(&back);
    std::remove(path.c_str());
}

} // namespace
