#include "codec_fixture.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "tqutil/error.h"

TQCodecContext *open_codec(const char *name, bool encoder, void (*setup)(TQCodecContext *), TQDictionary **options)
{
    const TQCodec *c = encoder ? tqcodec_find_encoder_by_name(name) : tqcodec_find_decoder_by_name(name);
    EXPECT_NE(c, nullptr) << name;
    if (!c)
        return nullptr;
    TQCodecContext *ctx = tqcodec_alloc_context3(c);
    if (setup)
        setup(ctx);
    int ret = tqcodec_open2(ctx, c, options);
    EXPECT_EQ(ret, 0) << name;
    if (ret < 0)
        tqcodec_free_context(&ctx);
    return ctx;
}

static void receive_all(TQCodecContext *dec, std::vector<TQFrame *> *frames, int *last)
{
    for (;;) {
        TQFrame *f = tq_frame_alloc();
        int ret = tqcodec_receive_frame(dec, f);
        if (ret < 0) {
            tq_frame_free(&f);
            *last = ret;
            return;
        }
        frames->push_back(f);
    }
}

int decode_all(TQCodecContext *dec, const std::vector<TQPacket *> &packets, std::vector<TQFrame *> *frames)
{
    int last = 0;
    for (TQPacket *p : packets) {
        int ret = tqcodec_send_packet(dec, p);
        if (ret < 0)
            return ret;
        receive_all(dec, frames, &last);
        if (last != TQERROR(EAGAIN))
            return last;
    }
    int ret = tqcodec_send_packet(dec, nullptr);
    if (ret < 0)
        return ret;
    receive_all(dec, frames, &last);
    return last;
}

TQPacket *packet_of(const std::vector<uint8_t> &bytes, int64_t pts, int flags)
{
    TQPacket *pkt = tq_packet_alloc();
    tq_new_packet(pkt, (int)bytes.size());
    if (!bytes.empty())
        memcpy(pkt->data, bytes.data(), bytes.size());
    pkt->pts = pkt->dts = pts;
    pkt->flags = flags;
    return pkt;
}

int receive_packets(TQCodecContext *enc, std::vector<TQPacket *> *packets)
{
    for (;;) {
        TQPacket *p = tq_packet_alloc();
        int ret = tqcodec_receive_packet(enc, p);
        if (ret < 0) {
            tq_packet_free(&p);
            return ret;
        }
        packets->push_back(p);
    }
}

void free_packets(std::vector<TQPacket *> *packets)
{
    for (TQPacket *&p : *packets)
        tq_packet_free(&p);
    packets->clear();
}

void free_frames(std::vector<TQFrame *> *frames)
{
    for (TQFrame *&f : *frames)
        tq_frame_free(&f);
    frames->clear();
}

std::string wrapper_case_name(const char *encoder, size_t index)
{
    std::string n = std::string(encoder) + "_" + std::to_string(index);
    for (char &ch : n)
        if (!isalnum((unsigned char)ch))
            ch = '_';
    return n;
}

static std::mutex log_lock;
static std::string log_text;

static void capture(void *, int level, const char *fmt, va_list vl)
{
    if (level > LOG_LEVEL_INFO)
        return;
    std::string line(1024, '\0');
    int n = vsnprintf(line.data(), line.size(), fmt, vl);
    if (n < 0)
        return;
    line.resize(n < (int)line.size() ? (size_t)n : line.size() - 1);
    std::lock_guard<std::mutex> g(log_lock);
    log_text += line;
}

LogCapture::LogCapture()
{
    std::lock_guard<std::mutex> g(log_lock);
    log_text.clear();
    tq_log_set_callback(capture);
}

LogCapture::~LogCapture()
{
    tq_log_set_callback(tq_log_default_callback);
}

std::string LogCapture::text() const
{
    std::lock_guard<std::mutex> g(log_lock);
    return log_text;
}
