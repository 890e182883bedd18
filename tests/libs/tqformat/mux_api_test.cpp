/*
 * Drives the muxing API with tiny outputs and checks return codes, bytes and context state. The
 * usual path is to open a context, add streams, write the header, send one-byte packets through
 * write_text_packet, write the trailer and close, which hands back the bytes when the output is in
 * memory. Streams have to exist before the header, and packet timestamps count in the stream's
 * time base. The log level is shared by the whole process, so tests that provoke errors silence it
 * and set it back afterwards.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "format_test_support.h"
#include "tqutil/error.h"
#include "tqutil/mem.h"
#include "tqutil/opt.h"

namespace {

// The time base is only a request, which the muxer may change when the header is written. The
// index used by write_text_packet is the order of these calls.
TQStream *add_sub_stream(TQFormatContext *o, TQRational tb)
{
    TQStream *st = tqformat_new_stream(o, nullptr);
    st->codecpar->codec_type = TQMEDIA_TYPE_SUBTITLE;
    st->codecpar->codec_id = TQ_CODEC_ID_TQTESTSUB;
    st->time_base = tb;
    return st;
}

// Sends a one-byte key packet and returns the muxer's code unchanged, so callers can check
// refusals too. Timestamps are passed on without rescaling.
int write_text_packet(TQFormatContext *o, int stream, int64_t pts, bool interleaved, int64_t dts = INT64_MAX)
{
    TQPacket *pkt = tq_packet_alloc();
    tq_new_packet(pkt, 1);
    pkt->data[0] = 'x';
    pkt->stream_index = stream;
    pkt->pts = pts;
    // INT64_MAX stands for "not given", in which case decoding time equals presentation time.
    pkt->dts = dts == INT64_MAX ? pts : dts;
    pkt->flags = TQ_PKT_FLAG_KEY;
    // The interleaving call may hold a packet back to order it against other streams, while the
    // direct call relies on the caller's order.
    int ret = interleaved ? tq_interleaved_write_frame(o, pkt) : tq_write_frame(o, pkt);
    tq_packet_free(&pkt);
    return ret;
}

// Every write reports a full device, whatever the data.
int fail_writes(void *, const uint8_t *, int) { return TQERROR(ENOSPC); }

} // namespace

TEST(MuxApi, OutputContextsComeFromNamesOrFileNames)
{
    tq_log_set_level(LOG_LEVEL_QUIET);
    TQFormatContext *o = nullptr;
    // A format name that is given decides alone: the .wav file name does not rescue an unknown
    // one.
    EXPECT_EQ(tqformat_alloc_output_context2(&o, nullptr, "nosuch", "x.wav"), ERRTAG_MUXER_NOT_FOUND);
    EXPECT_EQ(o, nullptr);
    EXPECT_EQ(tqformat_alloc_output_context2(&o, nullptr, nullptr, "x.nosuchext"), ERRTAG_MUXER_NOT_FOUND);
    tq_log_set_level(LOG_LEVEL_INFO);
    ASSERT_EQ(tqformat_alloc_output_context2(&o, nullptr, nullptr, "dir/out.y4m"), 0);
    EXPECT_STREQ(o->oformat->name, "yuv4mpegpipe");
    EXPECT_STREQ(o->url, "dir/out.y4m");
    // The generic class has "fflags" with the named constant "bitexact".
    const TQOption *opt = tq_opt_find(o, "fflags", nullptr, 0, 0);
    ASSERT_NE(opt, nullptr);
    int flags = 0;
    // Evaluation starts from flags = 0, so "+bitexact" must yield exactly that one bit.
    ASSERT_EQ(tq_opt_eval_flags(o, opt, "+bitexact", &flags), 0);
    EXPECT_EQ(flags, TQFMT_FLAG_BITEXACT);
    tqformat_free_context(o);
}

TEST(MuxApi, HeaderOptionsAreConsumedAndChangesReported)
{
    TQFormatContext *o = mem_output_open("wav");
    TQStream *st = tqformat_new_stream(o, nullptr);
    st->codecpar->codec_type = TQMEDIA_TYPE_AUDIO;
    st->codecpar->codec_id = TQ_CODEC_ID_PCM_S16LE;
    st->codecpar->sample_rate = 8000;
    tq_channel_layout_default(&st->codecpar->ch_layout, 1);
    st->time_base = TQRational{1, 1000};  // the muxer wants 1/8000
    TQDictionary *opts = nullptr;
    tq_dict_set(&opts, "fflags", "+bitexact", 0);
    // A key nobody recognises has to stay in the dictionary, which is how a caller can detect it.
    // Of the two entries, fflags is consumed and one remains.
    tq_dict_set(&opts, "unknown_key", "1", 0);
    int ret = tqformat_init_output(o, &opts);
    ASSERT_GE(ret, 0);
    // The return value combines a state code with a flag bit for changed parameters. Masking the
    // flag out lets the state be compared exactly.
    EXPECT_EQ(ret & ~TQFMT_INIT_CHANGED_PARAMS, TQSTREAM_INIT_IN_INIT_OUTPUT);
    EXPECT_TRUE(ret & TQFMT_INIT_CHANGED_PARAMS);
    EXPECT_EQ(st->time_base.den, 8000);
    EXPECT_TRUE(o->flags & TQFMT_FLAG_BITEXACT);
    EXPECT_EQ(tq_dict_count(opts), 1);
    tq_dict_free(&opts);
    // Initialisation has already been done separately, and the header call must accept that.
    // Success is any non-negative code, not just 0.
    EXPECT_GE(tqformat_write_header(o, nullptr), 0);
    EXPECT_EQ(tq_write_trailer(o), 0);
    mem_output_close(&o);

    // Nothing to change: no report.
    o = mem_output_open("wav");
    st = tqformat_new_stream(o, nullptr);
    st->codecpar->codec_type = TQMEDIA_TYPE_AUDIO;
    st->codecpar->codec_id = TQ_CODEC_ID_PCM_S16LE;
    st->codecpar->sample_rate = 8000;
    tq_channel_layout_default(&st->codecpar->ch_layout, 1);
    st->time_base = TQRational{1, 8000};
    // With the tag and the 1/8000 time base already set, the muxer has nothing to adjust, so the
    // exact comparison below also proves that the change flag is absent.
    st->codecpar->codec_tag = 1;
    ret = tqformat_write_header(o, nullptr);
    EXPECT_EQ(ret, TQSTREAM_INIT_IN_WRITE_HEADER);
    mem_output_close(&o);
}

TEST(MuxApi, StreamChecksFailBeforeAnythingIsWritten)
{
    tq_log_set_level(LOG_LEVEL_QUIET);
    struct Case {
        const char *format;
        TQMediaType type;
        TQCodecID codec;
        int streams;
    };
    const Case cases[] = {
        {"wav", TQMEDIA_TYPE_AUDIO, TQ_CODEC_ID_PCM_S16LE, 0},      // no stream
        {"wav", TQMEDIA_TYPE_VIDEO, TQ_CODEC_ID_RAWVIDEO, 1},       // wrong type
        {"wav", TQMEDIA_TYPE_AUDIO, TQ_CODEC_ID_MP3, 1},            // a codec WAV cannot carry here
        {"wav", TQMEDIA_TYPE_AUDIO, TQ_CODEC_ID_PCM_S16LE, 2},      // one stream only
        {"yuv4mpegpipe", TQMEDIA_TYPE_VIDEO, TQ_CODEC_ID_RAWVIDEO, 1},  // no size
    };
    // Each row gets a fresh context, and the first adds no stream because its count is 0. Rate and
    // layout are filled in for every row, so the audio rows fail for their codec or stream count
    // rather than for missing parameters.
    for (const Case &c : cases) {
        TQFormatContext *o = mem_output_open(c.format);
        for (int i = 0; i < c.streams; i++) {
            TQStream *st = tqformat_new_stream(o, nullptr);
            st->codecpar->codec_type = c.type;
            st->codecpar->codec_id = c.codec;
            st->codecpar->sample_rate = 8000;
            tq_channel_layout_default(&st->codecpar->ch_layout, 1);
        }
        EXPECT_LT(tqformat_write_header(o, nullptr), 0) << c.format << " " << c.codec;
        // Closing returns what was written; an empty result shows that the refusal came before the
        // first header byte.
        EXPECT_TRUE(mem_output_close(&o).empty());
    }
    tq_log_set_level(LOG_LEVEL_INFO);
}

TEST(MuxApi, InterleavingWritesInDtsOrderAcrossTimeBases)
{
    TQFormatContext *o = mem_output_open("tqtest");
    add_sub_stream(o, TQRational{1, 1000});
    add_sub_stream(o, TQRational{1, 10});
    ASSERT_GE(tqformat_write_header(o, nullptr), 0);
    // Stream 0 in ms, stream 1 in tenths: 0.0 s, 0.25 s, 0.1 s, 0.3 s, 0.5 s.
    EXPECT_EQ(write_text_packet(o, 0, 0, true), 0);
    EXPECT_EQ(write_text_packet(o, 0, 250, true), 0);
    // One tenth is 100 ms, so this packet arrives after the one at 250 ms but has to be written
    // before it.
    EXPECT_EQ(write_text_packet(o, 1, 1, true), 0);
    EXPECT_EQ(write_text_packet(o, 1, 3, true), 0);
    EXPECT_EQ(write_text_packet(o, 0, 500, true), 0);
    ASSERT_EQ(tq_write_trailer(o), 0);
    std::string text = mem_output_close(&o);
    // Order is judged by reading the finished output, once the trailer has been written and all
    // five packets must be out.
    MemInput in(text, "tqtest");
    ASSERT_EQ(in.open_ret, 0);
    auto pkts = read_all(in.ctx);
    ASSERT_EQ(pkts.size(), 5u);
    // Pairs of stream and pts, each in its own time base: 0, 100, 250, 300 and 500 ms.
    const int order[][2] = {{0, 0}, {1, 1}, {0, 250}, {1, 3}, {0, 500}};
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(pkts[i].stream_index, order[i][0]) << i;
        EXPECT_EQ(pkts[i].pts, order[i][1]) << i;
    }
}

TEST(MuxApi, BackwardTimestampsAreRefused)
{
    tq_log_set_level(LOG_LEVEL_QUIET);
    // The direct and the interleaving call must enforce the same rules.
    for (bool interleaved : {false, true}) {
        TQFormatContext *o = mem_output_open("tqtest");
        add_sub_stream(o, TQRational{1, 1000});
        ASSERT_GE(tqformat_write_header(o, nullptr), 0);
        EXPECT_EQ(write_text_packet(o, 0, 100, interleaved), 0);
        EXPECT_EQ(write_text_packet(o, 0, 100, interleaved), 0);  // equal dts: the format allows it
        EXPECT_EQ(write_text_packet(o, 0, 50, interleaved), TQERROR(EINVAL));
        // Decoding time 200 does move forward from 100, so only the pts of 100 lying before it can
        // cause the refusal.
        EXPECT_EQ(write_text_packet(o, 0, 100, interleaved, 200), TQERROR(EINVAL));  // pts < dts
        EXPECT_EQ(write_text_packet(o, 7, 300, interleaved), TQERROR(EINVAL));       // no such stream
        // Refused packets must not spoil the output: the trailer still succeeds after three of
        // them.
        EXPECT_EQ(tq_write_trailer(o), 0);
        mem_output_close(&o);
    }
    tq_log_set_level(LOG_LEVEL_INFO);
}

TEST(MuxApi, NegativeStartsAreShiftedForFormatsThatCannotStoreThem)
{
    TQFormatContext *o = mem_output_open("srt");
    TQStream *st = tqformat_new_stream(o, nullptr);
    st->codecpar->codec_type = TQMEDIA_TYPE_SUBTITLE;
    st->codecpar->codec_id = TQ_CODEC_ID_SUBRIP;
    ASSERT_GE(tqformat_write_header(o, nullptr), 0);
    // The first packet sets the shift: -500 ms moves to 0, and the same 500 ms are added to the
    // next one, so 1000 becomes 1500 and the gap between them is kept.
    EXPECT_EQ(write_text_packet(o, 0, -500, true), 0);
    EXPECT_EQ(write_text_packet(o, 0, 1000, true), 0);
    ASSERT_EQ(tq_write_trailer(o), 0);
    std::string srt = mem_output_close(&o);
    // The packet carries no duration, so its cue starts and ends at the same time.
    EXPECT_NE(srt.find("00:00:00,000 --> 00:00:00,000\nx"), std::string::npos) << srt;
    EXPECT_NE(srt.find("00:00:01,500 --> "), std::string::npos) << srt;
}

TEST(MuxApi, LostOutputIsReported)
{
    TQFormatContext *o = nullptr;
    ASSERT_EQ(tqformat_alloc_output_context2(&o, nullptr, "tqtest", nullptr), 0);
    uint8_t *buf = static_cast<uint8_t *>(tq_malloc(4096));
    // Only a write callback is supplied; reading and seeking have none.
    o->pb = tqio_alloc_context(buf, 4096, 1, nullptr, nullptr, fail_writes, nullptr);
    add_sub_stream(o, TQRational{1, 1000});
    tq_log_set_level(LOG_LEVEL_QUIET);
    int ret = tqformat_write_header(o, nullptr);
    // Output is buffered, so the failure may show in the header call or only once the buffer is
    // flushed. Either is accepted, but the trailer is the last chance, and the packet's own result
    // is therefore not checked.
    if (ret >= 0) {
        write_text_packet(o, 0, 0, true);
        ret = tq_write_trailer(o);
    }
    tq_log_set_level(LOG_LEVEL_INFO);
    EXPECT_EQ(ret, TQERROR(ENOSPC));
    // The I/O context was attached by hand, so it is released by hand before the format context.
    tqio_context_free(&o->pb);
    tqformat_free_context(o);
}

TEST(MuxApi, ProgramsChaptersAndGroupsAreBuiltOnTheContext)
{
    TQFormatContext *o = mem_output_open("tqtest");
    add_sub_stream(o, TQRational{1, 1000});
    add_sub_stream(o, TQRational{1, 1000});
    TQProgram *p = tq_new_program(o, 3);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(tq_new_program(o, 3), p);  // same id, same program
    tq_program_add_stream_index(o, 3, 1);
    tq_program_add_stream_index(o, 3, 1);
    tq_program_add_stream_index(o, 3, 9);  // no such stream: ignored
    // Three calls leave one entry: a repeated index is not added twice, and index 9 does not
    // exist.
    EXPECT_EQ(p->nb_stream_indexes, 1u);
    ASSERT_NE(tq_new_chapter(o, 1, TQRational{1, 1000}, 0, 500, "One"), nullptr);
    tq_log_set_level(LOG_LEVEL_QUIET);
    EXPECT_EQ(tq_new_chapter(o, 2, TQRational{1, 1000}, 500, 100, nullptr), nullptr);  // ends before it starts
    tq_log_set_level(LOG_LEVEL_INFO);
    TQDictionary *gopts = nullptr;
    tq_dict_set(&gopts, "grid_size", "20x10", 0);
    tq_dict_set(&gopts, "background", "red", 0);
    tq_dict_set(&gopts, "disposition", "default", 0);
    tq_dict_set(&gopts, "id", "0x20", 0);
    tq_dict_set(&gopts, "unused", "1", 0);
    // One dictionary serves two targets: grid_size and background go to the tile grid parameters,
    // disposition and id to the group itself. Only "unused" is left over.
    TQStreamGroup *g = tqformat_stream_group_create(o, TQ_STREAM_GROUP_PARAMS_TILE_GRID, &gopts);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(tq_dict_count(gopts), 1);
    tq_dict_free(&gopts);
    EXPECT_EQ(g->params.tile_grid->coded_width, 20);
    EXPECT_EQ(g->params.tile_grid->background[0], 0xff);
    EXPECT_EQ(g->disposition, TQ_DISPOSITION_DEFAULT);
    // The id is parsed with its hexadecimal prefix, so "0x20" becomes 32.
    EXPECT_EQ(g->id, 32);
    EXPECT_EQ(tqformat_stream_group_add_stream(g, o->streams[0]), 0);
    // Unlike a program, which accepts a repeated stream silently, a group reports it as an error.
    EXPECT_EQ(tqformat_stream_group_add_stream(g, o->streams[0]), TQERROR(EEXIST));
    EXPECT_STREQ(tqformat_stream_group_name(g->type), "Tile Grid");
    EXPECT_EQ(tqformat_stream_group_create(o, (TQStreamGroupParamsType)6, nullptr), nullptr);
    char *ser = nullptr;
    ASSERT_GE(tq_opt_serialize(g->params.tile_grid, 0, TQ_OPT_SERIALIZE_SKIP_DEFAULTS, &ser, '=', ':'), 0);
    // A substring is enough here, as other options that differ from their defaults may be
    // serialised as well. The string belongs to the caller and is freed below.
    EXPECT_NE(std::string(ser).find("grid_size=20x10"), std::string::npos) << ser;
    tq_free(ser);
    mem_output_close(&o);
}

TEST(MuxApi, SdpNeedsAnRtpMuxerAndNullWritesNothing)
{
    TQFormatContext *o = nullptr;
    ASSERT_EQ(tqformat_alloc_output_context2(&o, nullptr, "null", nullptr), 0);
    EXPECT_EQ(o->pb, nullptr);
    add_sub_stream(o, TQRational{1, 1000});
    char sdp[256];
    tq_log_set_level(LOG_LEVEL_QUIET);
    // Asking for a session description from a muxer other than RTP must give "not implemented"
    // rather than a general failure.
    EXPECT_EQ(tq_sdp_create(&o, 1, sdp, sizeof(sdp)), TQERROR(ENOSYS));
    tq_log_set_level(LOG_LEVEL_INFO);
    ASSERT_GE(tqformat_write_header(o, nullptr), 0);  // no file needed
    EXPECT_EQ(write_text_packet(o, 0, 5, true), 0);
    // Going back from 5 to 1 would be refused with EINVAL by the tqtest muxer, as
    // BackwardTimestampsAreRefused shows.
    EXPECT_EQ(write_text_packet(o, 0, 1, true), 0);   // the null muxer stores no timestamps
    EXPECT_EQ(tq_write_trailer(o), 0);
    // No I/O context was ever attached, so freeing the format context is all the cleanup needed.
    tqformat_free_context(o);
}
