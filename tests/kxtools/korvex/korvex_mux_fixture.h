// A real output file for the muxer tests: an OutputFile with tqtest (or another) muxer
// writing into a temporary file, plus log capture.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <unistd.h>

#include "korvex/korvex.h"
#include "korvex/korvex_mux.h"
#include "korvex_test_support.h"
#include "tqcodec/packet.h"
#include "tqformat/tqformat.h"
#include "tqutil/buffer.h"
#include "tqutil/common.h"
#include "tqutil/channel_layout.h"
#include "tqutil/log.h"
#include "tqutil/mem.h"

// Collects every log line up to the debug level while alive.
class MuxLogCapture : public ScopedLogRecorder {
public:
    MuxLogCapture() : ScopedLogRecorder(LOG_LEVEL_DEBUG) {}
    std::string str() const { return text(); }
};

// The log check of a table case: the captured lines hold `want`, or, for a case that expects
// no message (""), nothing was logged at all (every text holds the empty string).
inline ::testing::AssertionResult logged_as_expected(const MuxLogCapture &cap, const char *want)
{
    const std::string text = cap.str();
    if (*want ? text.find(want) != std::string::npos : text.empty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected " << (*want ? "\"" + std::string(want) + "\" in" : "no")
                                         << " log; logged:\n" << text;
}

inline std::string read_whole_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::string temp_path(const char *stem)
{
    return std::string(::testing::TempDir()) + stem + "_" + std::to_string(getpid());
}

struct StreamSpec {
    int type;
    TQCodecID codec;
    TQRational tb;
    int sample_rate = 0;
    int channels = 0;
};

// An OutputFile with one container stream per spec, writing to path with the named muxer.
struct MuxFixture {
    OutputFile *of = nullptr;
    std::string path;

    MuxFixture(const char *muxer, const std::string &p, std::initializer_list<StreamSpec> specs) : path(p)
    {
        of = output_file_new(0);
        of->url = tq_strdup(path.c_str());
        EXPECT_GE(tqformat_alloc_output_context2(&of->muxer_context, nullptr, muxer, path.c_str()), 0);
        for (const StreamSpec &s : specs) {
            OutputStream *ost = output_stream_new(of, s.type);
            ost->st = tqformat_new_stream(of->muxer_context, nullptr);
            ost->st->time_base = s.tb;
            TQCodecParameters *par = ost->st->codecpar;
            par->codec_type = (TQMediaType)s.type;
            par->codec_id = s.codec;
            par->sample_rate = s.sample_rate;
            if (s.channels)
                tq_channel_layout_default(&par->ch_layout, s.channels);
        }
    }
    ~MuxFixture() { output_file_free(&of); }

    int open_and_write_header()
    {
        int ret = tqio_open(&of->muxer_context->pb, path.c_str(), TQIO_FLAG_WRITE);
        return ret < 0 ? ret : muxer_write_header(of);
    }
    OutputStream *ost(int i) { return of->streams[i]; }
};

inline TQPacket *make_packet(int64_t pts, int64_t dts, TQRational tb, int size, int flags = TQ_PKT_FLAG_KEY,
                             int64_t duration = 0)
{
    TQPacket *pkt = tq_packet_alloc();
    tq_new_packet(pkt, size);
    pkt->pts = pts;
    pkt->dts = dts;
    pkt->time_base = tb;
    pkt->flags = flags;
    pkt->duration = duration;
    return pkt;
}

// Writes one packet made by make_packet through muxer_write_packet; its result.
inline int write_packet(OutputFile *of, OutputStream *ost, int64_t pts, int64_t dts, TQRational tb, int size,
                        int flags = TQ_PKT_FLAG_KEY)
{
    TQPacket *pkt = make_packet(pts, dts, tb, size, flags);
    int ret = muxer_write_packet(of, ost, pkt);
    tq_packet_free(&pkt);
    return ret;
}

// Gives pkt private data with dts_estimate (microseconds).
inline void set_dts_estimate(TQPacket *pkt, int64_t us)
{
    FramePrivateData *fd = packet_private_data_writable(pkt);
    ASSERT_NE(fd, nullptr);
    fd->dts_estimate = us;
}
