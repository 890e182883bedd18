// Input streams taken into use for decoding: the decoder each stream gets, its flags, and
// what a filter input learns when it binds to the stream.
#include "korvex_demux_fixture.h"

#include "korvex/korvex_dec.h"
#include "korvex/korvex_filter.h"

#include "tqcodec/tqcodec.h"
#include "tqutil/error.h"
#include "tqutil/frame.h"

namespace {

// Video 2x2 with an average rate of 25, audio at 1000 Hz, subtitles without a size.
const char *three_stream_file =
    "tqtest 1\n"
    "stream type=video codec=tqtestvideo tb=1/1000 avg_rate=25/1 width=2 height=2 format=gray\n"
    "stream type=audio codec=tqtestaudio tb=1/1000 sample_rate=1000 ch_layout=mono format=s16\n"
    "stream type=subtitle codec=tqtestsub tb=1/1000\n"
    "packet stream=0 pts=0 dts=0 duration=40 flags=K data=00112233\n"
    "packet stream=1 pts=0 dts=0 duration=40 flags=K data=0011\n"
    "packet stream=2 pts=0 dts=0 duration=40 flags=K text=hi\n";

// Each test opens the three-stream file with open_av, takes streams into use through
// input_stream_use or input_stream_bind_filter, and then reads the resulting stream, decoder and
// file fields. No packet is decoded in these tests.
struct DecInput : DemuxFileTest {
    // Binding a filter fills this in, and the test then owns name and fallback. It starts zeroed,
    // so the cleanup in TearDown also holds for tests that never bind a filter.
    InputFilterOptions opts{};
    void TearDown() override
    {
        tq_freep(&opts.name);
        tq_frame_free(&opts.fallback);
        DemuxFileTest::TearDown();
    }
    // File options such as o.stream_loop or o.audio_disabled have to be set before this call,
    // because opening reads them. Per-stream fields can be set only after it, once the streams
    // exist.
    InputFile *open_av()
    {
        // EXPECT is used because ASSERT cannot return from a function with a result; callers check
        // the returned pointer instead.
        EXPECT_EQ(ifile_open(&o, write("av.tqt", three_stream_file).c_str(), sch), 0) << log.all();
        return last();
    }
};

// The second argument of input_stream_use is a bit that tells what the decoded frames are for: 1
// for an encoder, 2 for a filter. The first use creates the decoder, and later uses only add their
// bit and get the same source back.
TEST_F(DecInput, DecodingUsesShareOneDecoderPerStream)
{
    InputFile *f = open_av();
    ASSERT_NE(f, nullptr);
    InputStream *ist = f->streams[1];
    SchNodeRef enc_src{}, filter_src{};
    ASSERT_EQ(input_stream_use(ist, 1, nullptr, &enc_src), 0) << log.all();
    ASSERT_NE(ist->decoder, nullptr);
    EXPECT_EQ(enc_src.type, SCH_NODE_TYPE_DEC);
    EXPECT_EQ(enc_src.idx, (unsigned)ist->sched_idx_dec);
    EXPECT_EQ(enc_src.idx_stream, 0u);
    EXPECT_STREQ(ist->dec_name, "0:1");
    EXPECT_STREQ(ist->decoder->parent_name, "0:1");
    EXPECT_EQ(ist->decoded_params->sample_rate, 1000);
    EXPECT_EQ(f->have_audio_dec, 1);
    EXPECT_EQ(ist->decoder->flags & DECODER_FLAG_SEND_END_TS, 0) << "the file does not loop";

    Decoder *first = ist->decoder;
    ASSERT_EQ(input_stream_use(ist, 2, nullptr, &filter_src), 0);
    EXPECT_EQ(ist->decoder, first);
    EXPECT_EQ(filter_src.idx, enc_src.idx);
    EXPECT_EQ(filter_src.idx_stream, 0u);
    // The two uses combine as 1 | 2 = 3, while the file still counts one used stream because both
    // were of the same one.
    EXPECT_EQ(ist->decoding_needed, 3);
    EXPECT_EQ(f->nb_streams_used, 1);
}

// Output numbers follow the order of the requests: left comes first and gets 0, right gets 1.
// Asking for left again gives 0 even though the use is a different one.
TEST_F(DecInput, VideoUsesGetAnOutputPerView)
{
    InputFile *f = open_av();
    ASSERT_NE(f, nullptr);
    InputStream *ist = f->streams[0];
    const ViewSelector left{VIEW_SELECT_POSITION, 1}, right{VIEW_SELECT_POSITION, 2};
    SchNodeRef a{}, b{}, c{};
    ASSERT_EQ(input_stream_use(ist, 1, &left, &a), 0);
    ASSERT_EQ(input_stream_use(ist, 1, &right, &b), 0);
    ASSERT_EQ(input_stream_use(ist, 2, &left, &c), 0);
    EXPECT_EQ(a.idx_stream, 0u);
    EXPECT_EQ(b.idx_stream, 1u);
    EXPECT_EQ(c.idx_stream, 0u);
}

TEST_F(DecInput, DecoderFlagsFollowTheStreamAndFile)
{
    // This has to come before open_av, whereas the rate and the subtitle fix below are set between
    // opening and first use, since the decoder's flags are worked out when the stream is taken
    // into use.
    o.stream_loop = 1;
    InputFile *f = open_av();
    ASSERT_NE(f, nullptr);
    f->streams[0]->framerate = {10, 1};  // as -r gives it
    f->streams[2]->fix_sub_duration = 1;
    SchNodeRef src{};
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(input_stream_use(f->streams[i], 1, nullptr, &src), 0) << log.all();
    // The whole flag word is compared, so this also shows that video in a looping file does not
    // get the end-timestamp flag that audio gets.
    EXPECT_EQ(f->streams[0]->decoder->flags, DECODER_FLAG_FRAMERATE_FORCED);
    EXPECT_EQ(tq_cmp_q(f->streams[0]->decoder->framerate_in, {10, 1}), 0);
    EXPECT_EQ(f->streams[1]->decoder->flags, DECODER_FLAG_SEND_END_TS) << "audio of a looping file";
    EXPECT_EQ(f->streams[2]->decoder->flags, DECODER_FLAG_FIX_SUB_DURATION);
    EXPECT_NE(f->streams[2]->decoder->sub_prev[0], nullptr);
}

// The refusal has to come before a decoder is created, so the stream's decoder pointer stays null.
TEST_F(DecInput, DisabledStreamCannotBeDecoded)
{
    o.audio_disabled = 1;
    InputFile *f = open_av();
    ASSERT_NE(f, nullptr);
    SchNodeRef src{};
    EXPECT_EQ(input_stream_use(f->streams[1], 2, nullptr, &src), TQERROR(EINVAL));
    EXPECT_EQ(log.count("Cannot decode a disabled input stream"), 1);
    EXPECT_EQ(f->streams[1]->decoder, nullptr);
}

TEST_F(DecInput, FilterBindingDescribesVideoFromTheStream)
{
    InputFile *f = open_av();
    ASSERT_NE(f, nullptr);
    InputStream *ist = f->streams[0];
    InputFilter ifilter{};
    SchNodeRef src{};
    // The third argument tells a simple graph (1) from a complex one (0), which decides the bit
    // that ends up in decoding_needed.
    ASSERT_EQ(input_stream_bind_filter(ist, &ifilter, 0, nullptr, &opts, &src), 0) << log.all();
    EXPECT_EQ(ist->decoding_needed, 2) << "complex graphs decode for filtering";
    ASSERT_EQ(ist->nb_filters, 1);
    EXPECT_EQ(ist->filters[0], &ifilter);
    EXPECT_STREQ(opts.name, "0:0");
    // Without a forced rate the filter gets the stream's average rate, avg_rate=25/1 in the file
    // text, and the constant-rate flag stays off.
    EXPECT_EQ(tq_cmp_q(opts.framerate, {25, 1}), 0);
    EXPECT_EQ(opts.flags & IFILTER_FLAG_CFR, 0u);
    EXPECT_EQ(opts.flags & (IFILTER_FLAG_AUTOROTATE | IFILTER_FLAG_REINIT),
              (unsigned)(IFILTER_FLAG_AUTOROTATE | IFILTER_FLAG_REINIT))
        << "autorotate is on and an unset reinit counts as on";
    // Nothing has been decoded yet, so the 2x2 size can only come from the stream's parameters.
    ASSERT_NE(opts.fallback, nullptr);
    EXPECT_EQ(opts.fallback->width, 2);
    EXPECT_EQ(opts.fallback->height, 2);
    // No start or length was asked for, so the trim range is open at both ends.
    EXPECT_EQ(opts.trim_start_us, NO_TIMESTAMP);
    EXPECT_EQ(opts.trim_end_us, INT64_MAX);
}

TEST_F(DecInput, FilterBindingWithForcedRateAndSubtitleCanvas)
{
    InputFile *f = open_av();
    ASSERT_NE(f, nullptr);
    // The forced 30 replaces the average of 25 and also turns on the constant-rate flag, so it
    // must be set before binding.
    f->streams[0]->framerate = {30, 1};
    InputFilter vin{}, sin{};
    SchNodeRef src{};
    ASSERT_EQ(input_stream_bind_filter(f->streams[0], &vin, 1, nullptr, &opts, &src), 0) << log.all();
    EXPECT_EQ(f->streams[0]->decoding_needed, 1) << "a simple graph decodes for its encoder";
    EXPECT_EQ(tq_cmp_q(opts.framerate, {30, 1}), 0);
    EXPECT_NE(opts.flags & IFILTER_FLAG_CFR, 0u);

    // A second set of options is needed because binding into opts again would overwrite the name
    // and fallback that TearDown frees. This one is freed by hand at the end of the test.
    InputFilterOptions sopts{};
    ASSERT_EQ(input_stream_bind_filter(f->streams[2], &sin, 0, nullptr, &sopts, &src), 0) << log.all();
    // The subtitle stream has no size of its own, so the canvas takes the 2x2 of stream 0.
    EXPECT_EQ(sopts.sub2video_width, 2) << "the largest video of the file";
    EXPECT_EQ(sopts.sub2video_height, 2);
    EXPECT_NE(f->heartbeat_pkt, nullptr);
    EXPECT_EQ(f->streams[2]->have_sub2video, 1);
    EXPECT_STREQ(sopts.name, "0:2");
    tq_freep(&sopts.name);
    tq_frame_free(&sopts.fallback);
}

}  // namespace
