/*
 * Exercises the bitstream filter API from parsing a textual chain description to draining the
 * filtered packets. A context is parsed or allocated first, then given its input parameters and
 * time base, and only then initialised, since init is where codec and expressions are checked.
 * Packets go in by send and come out by receive, and a null packet marks the end of input. Most
 * timestamp checks share one helper that builds a context and another that pushes numbered packets
 * through it; the test frees the context.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "codec_fixture.h"
#include "tqcodec/bsf.h"
#include "tqutil/error.h"
#include "tqutil/opt.h"

namespace {

// Returns null only when parsing yields no context. A failed init is recorded as a test failure,
// but the context is still returned, so the caller has to free it either way.
TQBSFContext *make_bsf(const char *desc)
{
    TQBSFContext *bsf = nullptr;
    EXPECT_EQ(tq_bsf_list_parse_str(desc, &bsf), 0) << desc;
    if (!bsf)
        return nullptr;
    bsf->par_in->codec_type = TQMEDIA_TYPE_AUDIO;
    bsf->par_in->codec_id = TQ_CODEC_ID_PCM_S16LE;
    bsf->time_base_in = TQRational{1, 100};
    EXPECT_EQ(tq_bsf_init(bsf), 0) << desc;
    return bsf;
}

struct Out {
    int64_t pts, dts, duration;
    bool operator==(const Out &o) const { return pts == o.pts && dts == o.dts && duration == o.duration; }
};

// Runs packets with pts 0..n-1 (dts = pts, duration 1) through the filter and drains it.
std::vector<Out> run(TQBSFContext *bsf, int n, int *last = nullptr)
{
    std::vector<Out> out;
    TQPacket *pkt = tq_packet_alloc();
    // Receives until the first non-zero code and returns that code: EAGAIN while the filter wants
    // more input, end of file once the null packet has been sent.
    auto drain = [&]() {
        int ret;
        while ((ret = tq_bsf_receive_packet(bsf, pkt)) == 0) {
            // The times are copied out before the unref, which resets the packet for the next
            // receive.
            out.push_back({pkt->pts, pkt->dts, pkt->duration});
            tq_packet_unref(pkt);
        }
        return ret;
    };
    for (int i = 0; i < n; i++) {
        TQPacket *in = packet_of({(uint8_t)i, 1, 2, 3}, i);
        in->duration = 1;
        EXPECT_EQ(tq_bsf_send_packet(bsf, in), 0);
        EXPECT_EQ(in->data, nullptr);  // taken over
        tq_packet_free(&in);
        // Draining after each send matters because a filter with a packet still pending refuses
        // the next one. A dropped packet ends in EAGAIN as well, so this also holds for
        // noise=drop.
        EXPECT_EQ(drain(), TQERROR(EAGAIN));
    }
    EXPECT_EQ(tq_bsf_send_packet(bsf, nullptr), 0);
    int ret = drain();
    if (last)
        *last = ret;
    tq_packet_free(&pkt);
    return out;
}

TEST(BitstreamFilters, RegistryAndClass)
{
    std::set<std::string> names;
    void *it = nullptr;
    for (const TQBitStreamFilter *f; (f = tq_bsf_iterate(&it));)
        names.insert(f->name);
    // Comparing sets ignores registration order, but a newly registered filter has to be added
    // here.
    EXPECT_EQ(names, (std::set<std::string>{"noise", "null", "setts"}));
    // Each one the registry lists is found again by its name.
    for (const std::string &name : names) {
        const TQBitStreamFilter *f = tq_bsf_get_by_name(name.c_str());
        ASSERT_NE(f, nullptr) << name;
        EXPECT_EQ(f->name, name);
    }
    EXPECT_EQ(tq_bsf_get_by_name("trace_headers"), nullptr);
    void *iter = nullptr;
    int children = 0;
    while (tq_opt_child_class_iterate(tq_bsf_get_class(), &iter))
        children++;
    EXPECT_EQ(children, 2);  // setts and noise have options
}

// Only one packet can be pending: b is refused until a has been received, and stays with the
// caller meanwhile.
TEST(BitstreamFilters, NullPassesThroughWithTheSendReceiveContract)
{
    TQBSFContext *bsf = make_bsf("");
    ASSERT_NE(bsf, nullptr);
    EXPECT_STREQ(bsf->filter->name, "null");
    EXPECT_EQ(bsf->time_base_out.den, 100);
    EXPECT_EQ(bsf->par_out->codec_id, TQ_CODEC_ID_PCM_S16LE);
    TQPacket *a = packet_of({1}, 1), *b = packet_of({2}, 2), *out = tq_packet_alloc();
    EXPECT_EQ(tq_bsf_receive_packet(bsf, out), TQERROR(EAGAIN));
    EXPECT_EQ(tq_bsf_send_packet(bsf, a), 0);
    EXPECT_EQ(tq_bsf_send_packet(bsf, b), TQERROR(EAGAIN));  // b is not taken
    EXPECT_EQ(b->size, 1);
    EXPECT_EQ(tq_bsf_receive_packet(bsf, out), 0);
    EXPECT_EQ(out->pts, 1);
    tq_packet_unref(out);
    EXPECT_EQ(tq_bsf_send_packet(bsf, b), 0);
    // The end may be signalled while b is still pending; b is delivered before end of file is
    // reported.
    EXPECT_EQ(tq_bsf_send_packet(bsf, nullptr), 0);
    EXPECT_EQ(tq_bsf_receive_packet(bsf, out), 0);
    EXPECT_EQ(out->data[0], 2);
    tq_packet_unref(out);
    EXPECT_EQ(tq_bsf_receive_packet(bsf, out), ERRTAG_EOF);
    EXPECT_EQ(tq_bsf_send_packet(bsf, a), ERRTAG_EOF);
    // Flushing clears the end-of-file state, so receive asks for input again.
    tq_bsf_flush(bsf);
    EXPECT_EQ(tq_bsf_receive_packet(bsf, out), TQERROR(EAGAIN));
    tq_packet_free(&a);
    tq_packet_free(&b);
    tq_packet_free(&out);
    tq_bsf_free(&bsf);
    EXPECT_EQ(bsf, nullptr);
}

struct SettsCase {
    const char *desc;
    std::vector<Out> want;  // for input pts 0, 1, 2
};

TEST(BitstreamFilters, SettsRewritesTimestampsByExpression)
{
    const int64_t N = NO_TIMESTAMP;
    // ts sets both pts and dts. A chain runs left to right: input 0 becomes 0+1=1, then 1*10=10.
    // Commas inside an expression are escaped, as a bare one separates filters. With no previous
    // output the PREV_OUTPTS case starts at 7, then adds 2 each time.
    const SettsCase cases[] = {
        {"setts=ts=PTS*2", {{0, 0, 1}, {2, 2, 1}, {4, 4, 1}}},
        {"setts=pts=N*10+5:dts=N*10:duration=3", {{5, 0, 3}, {15, 10, 3}, {25, 20, 3}}},
        {"setts=pts=NOPTS", {{N, 0, 1}, {N, 1, 1}, {N, 2, 1}}},
        {"setts=ts=PTS-STARTPTS+PREV_INPTS*0+100", {{100, 100, 1}, {101, 101, 1}, {102, 102, 1}}},
        {"setts=ts=if(eq(PREV_OUTPTS\\,NOPTS)\\,7\\,PREV_OUTPTS+2)", {{7, 7, 1}, {9, 9, 1}, {11, 11, 1}}},
        {"setts=ts=PTS+1,setts=ts=PTS*10", {{10, 10, 1}, {20, 20, 1}, {30, 30, 1}}},
    };
    for (const SettsCase &c : cases) {
        // A new context per case restarts N and the PREV_ values.
        TQBSFContext *bsf = make_bsf(c.desc);
        ASSERT_NE(bsf, nullptr) << c.desc;
        int last = 0;
        EXPECT_EQ(run(bsf, 3, &last), c.want) << c.desc;
        EXPECT_EQ(last, ERRTAG_EOF) << c.desc;
        tq_bsf_free(&bsf);
    }
}

TEST(BitstreamFilters, SettsTimeBaseAndBadExpressions)
{
    TQBSFContext *bsf = make_bsf("setts=time_base=1/1000:ts=PTS*10");
    EXPECT_EQ(bsf->time_base_out.num, 1);
    EXPECT_EQ(bsf->time_base_out.den, 1000);
    tq_bsf_free(&bsf);
    // Parsing accepts the incomplete expression as plain option text; it is init that rejects it.
    ASSERT_EQ(tq_bsf_list_parse_str("setts=ts=PTS+", &bsf), 0);
    EXPECT_LT(tq_bsf_init(bsf), 0);
    tq_bsf_free(&bsf);
}

TEST(BitstreamFilters, NoiseDropsAndCorruptsRepeatably)
{
    // A non-zero result drops the packet: mod(N,2) is 1 for N=1 and 3, so of pts 0 to 4 only 0, 2
    // and 4 remain.
    TQBSFContext *bsf = make_bsf("noise=drop=mod(N\\,2)");
    std::vector<Out> out = run(bsf, 5);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[1].pts, 2);
    EXPECT_EQ(out[2].pts, 4);
    tq_bsf_free(&bsf);

    // Each call builds its own context, so equal results show that the noise restarts from the
    // same state.
    auto corrupted = [](std::vector<uint8_t> *result) {
        TQBSFContext *b = make_bsf("noise=amount=1");
        TQPacket *in = packet_of(std::vector<uint8_t>(64, 0x55), 0);
        TQPacket *keep = tq_packet_clone(in);
        EXPECT_EQ(tq_bsf_send_packet(b, in), 0);
        TQPacket *out = tq_packet_alloc();
        EXPECT_EQ(tq_bsf_receive_packet(b, out), 0);
        result->assign(out->data, out->data + out->size);
        EXPECT_EQ(keep->data[0], 0x55);  // the caller's reference is left intact
        EXPECT_EQ(memcmp(keep->data, std::vector<uint8_t>(64, 0x55).data(), 64), 0);
        tq_packet_free(&in);
        tq_packet_free(&keep);
        tq_packet_free(&out);
        tq_bsf_free(&b);
    };
    std::vector<uint8_t> first, second;
    corrupted(&first);
    corrupted(&second);
    EXPECT_EQ(first, second);
    // Without this check, a filter that changed nothing would pass the comparison above.
    EXPECT_NE(first, std::vector<uint8_t>(64, 0x55));
}

TEST(BitstreamFilters, ChainParsingErrors)
{
    TQBSFContext *bsf = nullptr;
    LogCapture log;
    // The first filter is valid, yet one unknown name fails the whole chain and leaves the output
    // pointer null.
    EXPECT_EQ(tq_bsf_list_parse_str("null,no_such_filter", &bsf), ERRTAG_BSF_NOT_FOUND);
    EXPECT_EQ(bsf, nullptr);
    EXPECT_NE(log.text().find("no_such_filter"), std::string::npos);
    // An unknown option name has its own error code, while a malformed value or an empty chain
    // entry gives EINVAL.
    EXPECT_EQ(tq_bsf_list_parse_str("setts=bogus=1", &bsf), ERRTAG_OPTION_NOT_FOUND);
    EXPECT_EQ(tq_bsf_list_parse_str("noise=amount=x", &bsf), TQERROR(EINVAL));
    EXPECT_EQ(tq_bsf_list_parse_str("null,,null", &bsf), TQERROR(EINVAL));
    EXPECT_EQ(bsf, nullptr);
}

TEST(BitstreamFilters, CodecListIsChecked)
{
    // TQ_CODEC_ID_NONE ends the list.
    static const TQCodecID only_raw[] = {TQ_CODEC_ID_RAWVIDEO, TQ_CODEC_ID_NONE};
    static const TQBitStreamFilter raw_only = [] {
        TQBitStreamFilter f{};
        f.name = "raw_only";
        f.codec_ids = only_raw;
        f.filter = tq_bsf_get_packet_ref;
        return f;
    }();
    TQBSFContext *bsf = nullptr;
    ASSERT_EQ(tq_bsf_alloc(&raw_only, &bsf), 0);
    bsf->par_in->codec_id = TQ_CODEC_ID_PCM_S16LE;
    EXPECT_EQ(tq_bsf_init(bsf), TQERROR(EINVAL));
    // A rejected init leaves the context usable: correcting the codec id is enough for a second
    // init to succeed.
    bsf->par_in->codec_id = TQ_CODEC_ID_RAWVIDEO;
    EXPECT_EQ(tq_bsf_init(bsf), 0);
    tq_bsf_free(&bsf);
}

} // namespace
