// Opening outputs: the -t/-to rules and the automatic stream choice over fake inputs.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "korvex/korvex_input.h"
#include "korvex_mux_fixture.h"
#include "korvex/korvex_mux_init.h"
#include "korvex/korvex_opt.h"
#include "tqformat/tqformat.h"
#include "tqutil/error.h"
#include "tqutil/mem.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Tests the decisions made while an output file is set up: its duration limit, the stream picked
// per media type, the tag and block alignment of copied streams, and attachment loading. The tests
// mostly walk tables, one helper call per row. The selection tests build FakeInputs from plain
// descriptions, pass its ptrs array to a picker and compare the returned pointer with at(file,
// stream), so they check which stream was chosen, not merely what it looks like. Failures and
// warnings are matched against the text that MuxLogCapture collects.
TEST(OutputDuration, Rules)
{
    struct Case {
        // INT64_MAX in t or to plays the part of an option that was not given, and NO_TIMESTAMP
        // does the same for ss.
        int64_t t, to, ss;
        int expect;
        // Compared only when expect is 0; the zeros in the error rows are fillers.
        int64_t expect_time;
        const char *expect_log;
    };
    // A stop time becomes a duration by subtracting the start: 5000000 with a start of 1000000
    // gives 4000000, and without a start it counts from zero. A duration of 0 is accepted while a
    // stop time of 0 is refused. When both are given, t wins with a warning, so that row expects
    // success and a message.
    const Case cases[] = {
        {INT64_MAX, INT64_MAX, NO_TIMESTAMP, 0, INT64_MAX, ""},
        {INT64_MAX, 5000000, 5000000, TQERROR(EINVAL), 0, "-to value smaller than -ss; aborting.\n"},
        {INT64_MAX, 5000000, 10000000, TQERROR(EINVAL), 0, "-to value smaller than -ss; aborting.\n"},
        {INT64_MAX, 5000000, NO_TIMESTAMP, 0, 5000000, ""},
        {INT64_MAX, 0, NO_TIMESTAMP, TQERROR(EINVAL), 0, "-to value must be positive; aborting.\n"},
        {INT64_MAX, INT64_MIN + 1, NO_TIMESTAMP, TQERROR(EINVAL), 0, "-to value must be positive; aborting.\n"},
        {INT64_MAX, INT64_MAX - 1, INT64_MIN + 1, 0, INT64_MAX, ""}, // the difference saturates
        {INT64_MAX, 5000000, 1000000, 0, 4000000, ""},
        {0, INT64_MAX, NO_TIMESTAMP, 0, 0, ""},
        {-1, INT64_MAX, NO_TIMESTAMP, TQERROR(EINVAL), 0, "-t value must be non-negative; aborting.\n"},
        {2000000, 9000000, NO_TIMESTAMP, 0, 2000000, "-t and -to cannot be used together; using -t.\n"},
    };
    for (const Case &c : cases) {
        FileOptions o{};
        o.duration = c.t;
        o.stop_time = c.to;
        o.start_time = c.ss;
        // No row expects -5, so a successful call that forgot to write its result would be
        // noticed.
        int64_t rec = -5;
        // A new capture for each row keeps a message from an earlier row from satisfying this one.
        MuxLogCapture cap;
        EXPECT_EQ(output_file_duration(&o, &rec, nullptr), c.expect) << c.t << " " << c.to << " " << c.ss;
        if (c.expect == 0) {
            EXPECT_EQ(rec, c.expect_time) << c.t << " " << c.to << " " << c.ss;
        }
        if (*c.expect_log) {
            EXPECT_NE(cap.str().find(c.expect_log), std::string::npos) << cap.str();
        } else {
            // Rows without a message must be silent, so a stray warning fails them too.
            EXPECT_EQ(cap.str(), "");
        }
    }
}

// A described input stream.
struct FakeStream {
    // The tables fill these fields by position: {A, 0, 0, 2} is two-channel audio because width
    // and height come before channels.
    int type;
    int width = 0, height = 0, channels = 0;
    int disposition = 0;
    TQCodecID codec = TQ_CODEC_ID_NONE;
    int discard = 0;
};

// Input files built from descriptions; streams live in a container context per file.
struct FakeInputs {
    // Deques, because emplace_back leaves existing elements where they are; ist.file, the lists
    // and ptrs all keep addresses of these elements.
    std::deque<InputFile> files;
    std::deque<InputStream> streams;
    std::vector<std::vector<InputStream *>> lists;
    // Owned here and released in the destructor.
    std::vector<TQFormatContext *> ctxs;
    std::vector<InputFile *> ptrs;

    explicit FakeInputs(const std::vector<std::vector<FakeStream>> &desc)
    {
        // Sized once up front, so the outer vector never moves the lists while files point into
        // them.
        lists.resize(desc.size());
        for (size_t i = 0; i < desc.size(); i++) {
            TQFormatContext *ctx = tqformat_alloc_context();
            ctxs.push_back(ctx);
            files.emplace_back();
            InputFile &f = files.back();
            f.index = (int)i;
            for (const FakeStream &d : desc[i]) {
                TQStream *st = tqformat_new_stream(ctx, nullptr);
                st->disposition = d.disposition;
                TQCodecParameters *par = st->codecpar;
                par->codec_type = (TQMediaType)d.type;
                par->codec_id = d.codec;
                par->width = d.width;
                par->height = d.height;
                par->ch_layout.nb_channels = d.channels;
                streams.emplace_back();
                InputStream &ist = streams.back();
                ist.file = &f;
                // The size before the push is the position this stream is about to take.
                ist.index = (int)lists[i].size();
                ist.st = st;
                ist.par = par;  // borrowed here
                ist.user_set_discard = d.discard;
                lists[i].push_back(&ist);
            }
            // Taken only after the inner loop, since each push_back may reallocate the list and
            // leave an earlier pointer dangling.
            f.streams = lists[i].data();
            f.nb_streams = (int)lists[i].size();
            ptrs.push_back(&f);
        }
    }
    ~FakeInputs()
    {
        // The InputStream objects only borrow their st and par pointers, so the contexts are the
        // one thing to release by hand.
        for (TQFormatContext *c : ctxs)
            tqformat_free_context(c);
    }
    InputStream *at(int file, int stream) { return lists[file][stream]; }
};

const TQOutputFormat *muxer(const char *name)
{
    const TQOutputFormat *f = tq_guess_format(name, nullptr, nullptr);
    // ASSERT_NE cannot be used in a function that returns a value, so a missing muxer is reported
    // and the null pointer still goes back to the caller.
    EXPECT_NE(f, nullptr) << name;
    return f;
}

constexpr int V = TQMEDIA_TYPE_VIDEO, A = TQMEDIA_TYPE_AUDIO, S = TQMEDIA_TYPE_SUBTITLE;

TEST(AutoSelect, VideoScores)
{
    struct Case {
        const char *name;
        std::vector<std::vector<FakeStream>> inputs;
        int file, stream;  // -1: nothing
    };
    // The wrap row uses 65536 x 65536 = 2^32 pixels, which is 0 in 32 bits and would lose to 16 x
    // 16 = 256. The attached picture row shows that kind outranks size: a 640x480 picture loses to
    // a 16x16 video, yet is taken when no other video exists.
    const Case cases[] = {
        {"larger frame wins across files", {{{V, 1280, 720}}, {{V, 1920, 1080}}}, 1, 0},
        {"equal streams: the first", {{{V, 640, 480}, {V, 640, 480}}}, 0, 0},
        {"default bonus is removed before files compare", {{{V, 640, 480, 0, TQ_DISPOSITION_DEFAULT}}, {{V, 640, 480}}}, 0, 0},
        {"default wins inside one file", {{{V, 640, 480}, {V, 640, 480, 0, TQ_DISPOSITION_DEFAULT}}}, 0, 1},
        {"attached picture only without real video", {{{V, 640, 480, 0, TQ_DISPOSITION_ATTACHED_PIC}}, {{V, 16, 16}}}, 1, 0},
        {"attached picture alone is taken", {{{A, 0, 0, 2}, {V, 640, 480, 0, TQ_DISPOSITION_ATTACHED_PIC}}}, 0, 1},
        {"discarded streams are skipped", {{{V, 1920, 1080, 0, 0, TQ_CODEC_ID_NONE, TQDISCARD_ALL}, {V, 16, 16}}}, 0, 1},
        {"scores do not wrap at 32 bits", {{{V, 65536, 65536}}, {{V, 16, 16}}}, 0, 0},
        {"no video at all", {{{A, 0, 0, 2}}}, -1, -1},
    };
    for (const Case &c : cases) {
        FakeInputs in(c.inputs);
        AutoVideoPick pick = auto_pick_video(muxer("matroska"), in.ptrs.data(), (int)in.ptrs.size());
        // The fakes describe plain streams only, so a pick has to arrive through ist.
        EXPECT_EQ(pick.group, nullptr) << c.name;
        EXPECT_EQ(pick.ist, c.file < 0 ? nullptr : in.at(c.file, c.stream)) << c.name;
    }
    FakeInputs video({{{V, 640, 480}}});
    EXPECT_EQ(auto_pick_video(muxer("wav"), video.ptrs.data(), 1).ist, nullptr) << "an audio-only muxer takes no video";
}

TEST(AutoSelect, AudioScores)
{
    struct Case {
        const char *name;
        std::vector<std::vector<FakeStream>> inputs;
        int file, stream;
    };
    // Channel count decides first, 6 over 2, and a tie stays with the earlier stream. A stream
    // with zero channels is refused even when it is the only one.
    const Case cases[] = {
        {"more channels win across files", {{{A, 0, 0, 2}}, {{A, 0, 0, 6}}}, 1, 0},
        {"zero channels are never chosen", {{{A, 0, 0, 0}}}, -1, -1},
        {"the first of equals", {{{A, 0, 0, 2}, {A, 0, 0, 2}}}, 0, 0},
        {"default in an earlier file holds a tie", {{{A, 0, 0, 2, TQ_DISPOSITION_DEFAULT}}, {{A, 0, 0, 2}}}, 0, 0},
    };
    for (const Case &c : cases) {
        FakeInputs in(c.inputs);
        InputStream *got = auto_pick_audio(muxer("wav"), in.ptrs.data(), (int)in.ptrs.size());
        EXPECT_EQ(got, c.file < 0 ? nullptr : in.at(c.file, c.stream)) << c.name;
    }
}

TEST(AutoSelect, SubtitleKindMustSuitTheEncoder)
{
    // Matroska's default subtitle codec is a text one.
    FakeInputs bitmap_then_text({{{S, 0, 0, 0, 0, TQ_CODEC_ID_DVD_SUBTITLE}, {S, 0, 0, 0, 0, TQ_CODEC_ID_SUBRIP}}});
    // The last argument tells whether a subtitle codec was named. With 0 the bitmap stream at
    // index 0 is passed over for the text stream at index 1.
    EXPECT_EQ(auto_pick_subtitle(muxer("matroska"), bitmap_then_text.ptrs.data(), 1, 0), bitmap_then_text.at(0, 1));
    EXPECT_EQ(auto_pick_subtitle(muxer("matroska"), bitmap_then_text.ptrs.data(), 1, 1), bitmap_then_text.at(0, 0))
        << "a named subtitle codec takes the first subtitle stream";
    FakeInputs bitmap_only({{{S, 0, 0, 0, 0, TQ_CODEC_ID_DVD_SUBTITLE}}});
    // With no stream of a suitable kind the answer is null, not the nearest candidate.
    EXPECT_EQ(auto_pick_subtitle(muxer("matroska"), bitmap_only.ptrs.data(), 1, 0), nullptr);
    EXPECT_EQ(auto_pick_subtitle(muxer("wav"), bitmap_then_text.ptrs.data(), 1, 0), nullptr)
        << "no subtitle codec for the muxer and none named";
}

TEST(StreamCopy, CodecTagAndBlockAlign)
{
    struct TagCase {
        const char *muxer;
        TQCodecID id;
        unsigned input_tag, expect;
    };
    // The last two rows carry the same number, as 'a' (0x61) goes in the lowest byte and '1'
    // (0x31) in the highest. The wav table drops it and matroska keeps it.
    const TagCase tags[] = {
        {"wav", TQ_CODEC_ID_PCM_S16LE, 1, 1},                           // the table maps 1 to s16le
        {"wav", TQ_CODEC_ID_PCM_S16LE, 3, 0},                           // 3 is float: let the muxer choose
        {"wav", TQ_CODEC_ID_PCM_S16LE, TQ_MKTAG('a', 'v', 'c', '1'), 0},
        {"matroska", TQ_CODEC_ID_PCM_S16LE, 0x31637661, 0x31637661},  // no table: kept
    };
    for (const TagCase &c : tags)
        EXPECT_EQ(copy_codec_tag(muxer(c.muxer), c.id, c.input_tag), c.expect) << c.muxer << " " << c.input_tag;

    struct AlignCase {
        TQCodecID id;
        int in, expect;
    };
    // The codec and the value decide together: 4 is kept for MP3 and PCM but cleared for AC3,
    // while MP3 loses 1, 576 and 1152.
    const AlignCase aligns[] = {
        {TQ_CODEC_ID_MP3, 1152, 0}, {TQ_CODEC_ID_MP3, 576, 0}, {TQ_CODEC_ID_MP3, 1, 0}, {TQ_CODEC_ID_MP3, 4, 4},
        {TQ_CODEC_ID_AC3, 4, 0},    {TQ_CODEC_ID_PCM_S16LE, 4, 4},
    };
    for (const AlignCase &c : aligns)
        EXPECT_EQ(copy_block_align(c.id, c.in), c.expect) << c.id << " " << c.in;
}

TEST(Attachments, ReadWholeOrFail)
{
    const std::string dir = temp_path("attach");
    mkdir(dir.c_str(), 0700);
    const std::string font = dir + "/font.ttf", empty = dir + "/empty.bin";
    FILE *f = fopen(font.c_str(), "wb");
    fputs("glyphs", f);
    fclose(f);
    // Opening for writing and closing at once leaves a file of zero bytes.
    fclose(fopen(empty.c_str(), "wb"));

    uint8_t *data = nullptr;
    int size = 0;
    ASSERT_EQ(attachment_read(font.c_str(), &data, &size, nullptr), 0);
    ASSERT_EQ(size, 6);
    EXPECT_EQ(std::string((const char *)data, 6), "glyphs");
    // The buffer is longer than size reports: 64 zero bytes follow the 6 bytes of content.
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(data[6 + i], 0) << "padding byte " << i;
    tq_free(data);

    struct Case {
        std::string path;
        int expect;  // 0: any error
        const char *expect_log;
    };
    const Case cases[] = {
        {empty, ERRTAG_INVALID_DATA, "Could not get size of the attachment"},
        {dir + "/missing.ttf", 0, "Could not open attachment file"},
    };
    for (const Case &c : cases) {
        MuxLogCapture cap;
        // Cleared because the first read left it pointing at freed memory, which would defeat the
        // null check below.
        data = nullptr;
        int ret = attachment_read(c.path.c_str(), &data, &size, nullptr);
        if (c.expect)
            EXPECT_EQ(ret, c.expect) << c.path;
        else
            EXPECT_LT(ret, 0) << c.path;
        EXPECT_EQ(data, nullptr);
        EXPECT_NE(cap.str().find(c.expect_log), std::string::npos) << cap.str();
    }
    // The files go first, since rmdir removes only an empty directory.
    unlink(font.c_str());
    unlink(empty.c_str());
    rmdir(dir.c_str());

    EXPECT_STREQ(attachment_tag_name("dir/font.ttf"), "font.ttf");
    EXPECT_STREQ(attachment_tag_name("font.ttf"), "font.ttf");
    // Nothing follows the final slash, so the whole string is used instead of an empty name.
    EXPECT_STREQ(attachment_tag_name("dir/"), "dir/");
}

} // namespace
