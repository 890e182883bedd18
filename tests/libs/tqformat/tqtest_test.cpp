/*
 * Tests the tqtest text format by reading it from memory, writing it back and comparing the
 * results. Most tests build a text, open it through MemInput, then check the open result, the
 * context's fields or the packets from read_all. One large fixture feeds the property, side data,
 * round trip and mutation tests, while the others use small texts aimed at a single rule. The
 * round trip tests write through mem_output_open and mem_output_close, and the text they get back
 * is read again. Tests that expect errors turn the process-wide log level down and set it back at
 * the end.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "format_test_support.h"
#include "tqformat/iamf_group.h"
#include "tqutil/error.h"
#include "tqutil/media_names.h"
#include "tqutil/opt.h"
#include "tqutil/pixdesc.h"

namespace {

// Every kind of line and field the format knows.
const char kFixture[] =
    "tqtest 1\n"
    "# a comment line\n"
    "format tag:title=Full%20fixture tag:comment=line%0Atwo\n"
    "stream type=video codec=tqtestvideo tb=1/25 id=0x100 disposition=default width=64 height=48 format=yuv420p "
    "par_sar=4/3 framerate=25/1 field_order=1 color_range=2 color_space=1 color_trc=1 color_primaries=1 "
    "chroma_location=2 video_delay=1 profile=3 level=41 bit_rate=800000 bits_per_raw_sample=8 "
    "extradata=0102030405 sd:5=000001000000000000000000000000000000000000000000000000000000000000000040 "
    "sd:36=01000000020000000300000004000000 tag:language=eng tag:filename=cover.png avg_rate=25/1 r_rate=50/1 "
    "sar=4/3 start=0 duration=3 nb_frames=3\n"
    "stream type=audio codec=tqtestaudio tb=1/48000 id=0x101 sample_rate=48000 ch_layout=5.1(side) format=s16 "
    "frame_size=1024 initial_padding=312 block_align=12\n"
    "stream type=video codec=tqtestvideo tb=1/90000 disposition=attached_pic width=2 height=2 format=gray "
    "attached_pic=deadbeef\n"
    "stream type=data codec_id=106499 tb=1/1000\n"
    "program id=7 num=1 pmt_pid=4096 pcr_pid=256 streams=0,1 tag:service_name=Demo\n"
    "chapter id=1 tb=1/1000 start=0 end=1000 tag:title=Intro\n"
    "group type=tile_grid id=9 streams=0,2 tiles=0:0:0,1:64:0 coded_width=128 coded_height=48 width=120 "
    "height=48 hoff=4 voff=0 background=ff000080 tag:title=Grid\n"
    "group type=lcevc id=10 streams=0,3 lcevc_index=1 width=128 height=96\n"
    "packet stream=0 pts=0 dts=0 duration=1 flags=K data=00112233 sd:11=0a00000000000000000000\n"
    "packet stream=1 pts=none dts=none duration=1024 flags=_ data=ff tag:lyrics=la tag:speaker=x\n"
    "packet stream=0 pts=2 dts=1 duration=1 flags=DC text=hello%20world\n"
    "stream type=subtitle codec=tqtestsub tb=1/1000\n"
    "packet stream=4 pts=40 dts=40 duration=500 flags=K text=late%20stream\n"
    "packet stream=0 pts=3 dts=2 duration=1 flags=K data=\n";

// Copies everything a container context carries into a new tqtest output.
std::string copy_to_tqtest(TQFormatContext *in)
{
    // Everything known up front has to be in the output context before tqformat_write_header:
    // streams first, because programs and groups refer to them, then programs, chapters and
    // groups.
    TQFormatContext *o = mem_output_open("tqtest");
    tq_dict_copy(&o->metadata, in->metadata, 0);
    // Shared by the loop before the header and the one inside the read loop, so a stream found
    // late is copied with the same fields as an early one. Streams must be copied in input order:
    // programs, groups and packets carry stream indexes over unchanged.
    auto copy_stream = [&](unsigned i) {
        TQStream *ist = in->streams[i];
        TQStream *ost = tqformat_new_stream(o, nullptr);
        tqcodec_parameters_copy(ost->codecpar, ist->codecpar);
        // Packets are written further down without rescaling, so their timestamps keep their
        // meaning only if the output stream has the input's time base.
        ost->time_base = ist->time_base;
        ost->id = ist->id;
        ost->disposition = ist->disposition;
        ost->sample_aspect_ratio = ist->sample_aspect_ratio;
        ost->avg_frame_rate = ist->avg_frame_rate;
        ost->r_frame_rate = ist->r_frame_rate;
        ost->start_time = ist->start_time;
        ost->duration = ist->duration;
        ost->nb_frames = ist->nb_frames;
        ost->pts_wrap_bits = ist->pts_wrap_bits;
        tq_dict_copy(&ost->metadata, ist->metadata, 0);
        // The picture travels with the stream declaration and also comes out of tq_read_frame as a
        // packet. Were the output to gain an extra packet line from it, each pass would add
        // another and the two texts in the round trip test would differ.
        tq_packet_ref(&ost->attached_pic, &ist->attached_pic);
    };
    // Number of input streams already copied. It outlives this loop because the read loop goes on
    // from it; for the fixture it is 4 here and reaches 5 once the subtitle stream turns up.
    unsigned declared = 0;
    for (; declared < in->nb_streams; declared++)
        copy_stream(declared);
    for (unsigned i = 0; i < in->nb_programs; i++) {
        const TQProgram *ip = in->programs[i];
        // The program has to exist before streams are added, since tq_program_add_stream_index
        // finds it by id in the output context.
        TQProgram *op = tq_new_program(o, ip->id);
        op->program_num = ip->program_num;
        op->pmt_pid = ip->pmt_pid;
        op->pcr_pid = ip->pcr_pid;
        tq_dict_copy(&op->metadata, ip->metadata, 0);
        for (unsigned k = 0; k < ip->nb_stream_indexes; k++)
            tq_program_add_stream_index(o, ip->id, ip->stream_index[k]);
    }
    for (unsigned i = 0; i < in->nb_chapters; i++) {
        const TQChapter *c = in->chapters[i];
        TQChapter *oc = tq_new_chapter(o, c->id, c->time_base, c->start, c->end, nullptr);
        tq_dict_copy(&oc->metadata, c->metadata, 0);
    }
    for (unsigned i = 0; i < in->nb_stream_groups; i++) {
        const TQStreamGroup *g = in->stream_groups[i];
        // The type passed here decides which member of params may be used, which is why the copies
        // below test the type first. Tile grid and lcevc are the two kinds the fixture contains.
        TQStreamGroup *og = tqformat_stream_group_create(o, g->type, nullptr);
        og->id = g->id;
        og->disposition = g->disposition;
        tq_dict_copy(&og->metadata, g->metadata, 0);
        for (unsigned k = 0; k < g->nb_streams; k++)
            tqformat_stream_group_add_stream(og, o->streams[g->streams[k]->index]);
        if (g->type == TQ_STREAM_GROUP_PARAMS_LCEVC)
            *og->params.lcevc = *g->params.lcevc;
        if (g->type == TQ_STREAM_GROUP_PARAMS_TILE_GRID) {
            const TQStreamGroupTileGrid *t = g->params.tile_grid;
            TQStreamGroupTileGrid *ot = og->params.tile_grid;
            // The tile count must be set before the copy, as memcpy writes nb_tiles entries
            // straight into offsets. The fixture's grid has two tiles, so two entries are copied.
            tqformat_tile_grid_set_tiles(ot, t->nb_tiles);
            std::memcpy(ot->offsets, t->offsets, t->nb_tiles * sizeof(*t->offsets));
            ot->coded_width = t->coded_width;
            ot->coded_height = t->coded_height;
            ot->width = t->width;
            ot->height = t->height;
            ot->horizontal_offset = t->horizontal_offset;
            ot->vertical_offset = t->vertical_offset;
            // Four bytes, one for each pair of hex digits in the field: background=ff000080 is
            // held as ff, 00, 00, 80.
            std::memcpy(ot->background, t->background, 4);
        }
    }
    // EXPECT is used throughout this helper because the fatal ASSERT macros only compile in
    // functions returning void, and this one returns the text.
    EXPECT_GE(tqformat_write_header(o, nullptr), 0);
    TQPacket *pkt = tq_packet_alloc();
    int ret;
    // Any negative result ends the loop, so the check after it is what tells a normal end of file
    // from a parse error halfway through.
    while ((ret = tq_read_frame(in, pkt)) >= 0) {
        // A stream that appeared while reading is declared in the output at the same place.
        while (declared < in->nb_streams)
            copy_stream(declared++);
        // Runs after the stream check above, because a packet's stream_index has to name a stream
        // the output already has.
        EXPECT_EQ(tq_write_frame(o, pkt), 0);
        tq_packet_unref(pkt);
    }
    EXPECT_EQ(ret, ERRTAG_EOF);
    tq_packet_free(&pkt);
    EXPECT_EQ(tq_write_trailer(o), 0);
    // The text is taken only after the trailer has been written, so that whatever the muxer emits
    // at the end is included.
    return mem_output_close(&o);
}

// Looks up a tag for string comparison. A missing key gives the text "(none)", which shows up
// plainly in a failed check. A found value points into the dictionary, so it must not be used
// after that dictionary is freed or changed.
const char *tag(const TQDictionary *m, const char *key)
{
    const TQDictionaryEntry *e = tq_dict_get(m, key, nullptr, 0);
    return e ? e->value : "(none)";
}

} // namespace

// Opens the fixture without naming a format, so the name check also shows which demuxer was
// picked. Header data is checked before any packet is read, because reading adds a fifth stream
// and would upset the count of 4.
TEST(TqtestFormat, ReadsEveryProperty)
{
    MemInput in(kFixture, nullptr);
    ASSERT_EQ(in.open_ret, 0);
    TQFormatContext *s = in.ctx;
    EXPECT_STREQ(s->iformat->name, "tqtest");
    EXPECT_TRUE(s->iformat->flags & TQFMT_SHOW_IDS);
    // Values are percent-escaped in the text, so line%0Atwo comes back with a real newline in the
    // middle.
    EXPECT_STREQ(tag(s->metadata, "comment"), "line\ntwo");
    ASSERT_EQ(s->nb_streams, 4u);  // the fifth appears while reading

    const TQStream *v = s->streams[0];
    const TQCodecParameters *vp = v->codecpar;
    EXPECT_EQ(vp->codec_id, TQ_CODEC_ID_TQTESTVIDEO);
    EXPECT_EQ(v->id, 0x100);
    EXPECT_EQ(v->disposition, TQ_DISPOSITION_DEFAULT);
    EXPECT_EQ(v->time_base.den, 25);
    EXPECT_EQ(vp->width, 64);
    EXPECT_STREQ(tq_get_pix_fmt_name(vp->format), "yuv420p");
    EXPECT_EQ(vp->sample_aspect_ratio.num, 4);
    EXPECT_EQ(vp->field_order, TQ_FIELD_PROGRESSIVE);
    EXPECT_EQ(vp->color_range, TQCOL_RANGE_JPEG);
    EXPECT_EQ(vp->chroma_location, TQCHROMA_LOC_CENTER);
    EXPECT_EQ(vp->video_delay, 1);
    EXPECT_EQ(vp->profile, 3);
    EXPECT_EQ(vp->level, 41);
    // The field extradata=0102030405 has ten hex digits, giving five bytes with 5 as the last one.
    EXPECT_EQ(vp->extradata_size, 5);
    EXPECT_EQ(vp->extradata[4], 5);
    EXPECT_EQ(vp->nb_coded_side_data, 2);
    // Side data is written as sd: followed by the numeric type. The sd:36 field has 32 hex digits,
    // hence the 16 bytes expected here.
    const TQPacketSideData *crop = tqcodec_parameters_get_side_data(vp, TQ_PKT_DATA_FRAME_CROPPING);
    ASSERT_NE(crop, nullptr);
    EXPECT_EQ(crop->size, 16u);
    EXPECT_STREQ(tag(v->metadata, "filename"), "cover.png");
    EXPECT_EQ(v->r_frame_rate.num, 50);
    EXPECT_EQ(v->nb_frames, 3);

    const TQCodecParameters *ap = s->streams[1]->codecpar;
    EXPECT_EQ(ap->sample_rate, 48000);
    EXPECT_EQ(ap->ch_layout.nb_channels, 6);
    EXPECT_EQ(ap->initial_padding, 312);
    // This stream is declared with codec_id=106499 instead of a codec name, so both the codec and
    // its media type have to follow from the number.
    EXPECT_EQ(s->streams[3]->codecpar->codec_id, TQ_CODEC_ID_TQTESTDATA);
    EXPECT_EQ(s->streams[3]->codecpar->codec_type, TQMEDIA_TYPE_DATA);

    ASSERT_EQ(s->nb_programs, 1u);
    EXPECT_EQ(s->programs[0]->pmt_pid, 4096);
    EXPECT_EQ(s->programs[0]->nb_stream_indexes, 2u);
    // The program line lists streams=0,1, so stream 1 leads back to it, while stream 2 belongs to
    // no program and gives null.
    EXPECT_EQ(tq_find_program_from_stream(s, nullptr, 1), s->programs[0]);
    EXPECT_EQ(tq_find_program_from_stream(s, nullptr, 2), nullptr);
    ASSERT_EQ(s->nb_chapters, 1u);
    EXPECT_EQ(s->chapters[0]->end, 1000);
    ASSERT_EQ(s->nb_stream_groups, 2u);
    EXPECT_EQ(s->stream_groups[1]->params.lcevc->lcevc_index, 1u);
    EXPECT_EQ(s->stream_groups[1]->params.lcevc->height, 96);
    const TQStreamGroup *g = s->stream_groups[0];
    EXPECT_EQ(g->type, TQ_STREAM_GROUP_PARAMS_TILE_GRID);
    EXPECT_EQ(g->nb_streams, 2u);
    EXPECT_EQ(g->params.tile_grid->nb_tiles, 2u);
    EXPECT_EQ(g->params.tile_grid->offsets[1].horizontal, 64);
    EXPECT_EQ(g->params.tile_grid->background[0], 0xff);
    EXPECT_EQ(g->params.tile_grid->background[3], 0x80);

    int end = 0;
    auto pkts = read_all(s, &end);
    EXPECT_EQ(end, ERRTAG_EOF);
    // Five packet lines plus the attached picture of stream 2. From here on, index n in pkts is
    // the nth packet line of the fixture, counted from 1.
    ASSERT_EQ(pkts.size(), 6u);
    EXPECT_EQ(pkts[0].stream_index, 2);  // the attached picture comes first
    EXPECT_EQ(pkts[0].data, std::string("\xde\xad\xbe\xef"));
    EXPECT_EQ(pkts[2].pts, NO_TIMESTAMP);
    // An underscore stands for no flags at all. The next packet shows that letters combine: DC
    // sets both discard and corrupt.
    EXPECT_EQ(pkts[2].flags, 0);
    EXPECT_EQ(pkts[3].flags, TQ_PKT_FLAG_DISCARD | TQ_PKT_FLAG_CORRUPT);
    EXPECT_EQ(pkts[3].data, "hello world");
    // Valid only after read_all. The subtitle line sits between packet lines, so the stream is
    // added when reading passes it, and it takes the next free index, 4.
    EXPECT_EQ(s->nb_streams, 5u);
    EXPECT_EQ(pkts[4].stream_index, 4);
    // An empty data= field is a valid packet with no payload, not an error and not the end of the
    // file.
    EXPECT_EQ(pkts[5].data, "");
    // Positions are the byte offsets of the packet lines.
    std::string f = kFixture;
    EXPECT_EQ(pkts[1].pos, (int64_t)f.find("packet stream=0 pts=0"));
}

// Walks the first three packets by hand instead of using read_all, because it needs the side data
// attached to the TQPacket. The packet is unreferenced before each reuse.
TEST(TqtestFormat, PacketSideDataAndTagsSurvive)
{
    MemInput in(kFixture, nullptr);
    ASSERT_EQ(in.open_ret, 0);
    TQPacket *pkt = tq_packet_alloc();
    ASSERT_EQ(tq_read_frame(in.ctx, pkt), 0);  // attached picture
    tq_packet_unref(pkt);
    ASSERT_EQ(tq_read_frame(in.ctx, pkt), 0);
    size_t size = 0;
    // Comes from sd:11 on the first packet line, whose 22 hex digits make 11 bytes.
    EXPECT_NE(tq_packet_get_side_data(pkt, TQ_PKT_DATA_SKIP_SAMPLES, &size), nullptr);
    EXPECT_EQ(size, 11u);
    tq_packet_unref(pkt);
    ASSERT_EQ(tq_read_frame(in.ctx, pkt), 0);
    // The tag: fields of a packet line arrive packed together in one side data block. That block
    // belongs to pkt, so it is unpacked into a dictionary before the packet is freed.
    uint8_t *meta = tq_packet_get_side_data(pkt, TQ_PKT_DATA_STRINGS_METADATA, &size);
    ASSERT_NE(meta, nullptr);
    TQDictionary *d = nullptr;
    ASSERT_EQ(tq_packet_unpack_dictionary(meta, size, &d), 0);
    EXPECT_STREQ(tag(d, "lyrics"), "la");
    EXPECT_STREQ(tag(d, "speaker"), "x");
    tq_dict_free(&d);
    tq_packet_free(&pkt);
}

// Compares two generated texts instead of comparing the output with the fixture, since the
// hand-written file contains things the muxer words differently. The substring checks at the end
// guard against both passes losing the same field, which equality alone would not reveal.
TEST(TqtestFormat, MuxingWhatWasReadReproducesTheFile)
{
    std::string first;
    {
        MemInput in(kFixture, nullptr);
        ASSERT_EQ(in.open_ret, 0);
        first = copy_to_tqtest(in.ctx);
    }
    ASSERT_FALSE(first.empty());
    // The muxer's output is canonical: reading and writing it again changes nothing.
    MemInput again(first, "tqtest");
    ASSERT_EQ(again.open_ret, 0) << first;
    std::string second = copy_to_tqtest(again.ctx);
    EXPECT_EQ(first, second);
    // ... and it still says what the hand-written fixture said.
    EXPECT_NE(first.find("tag:comment=line%0Atwo"), std::string::npos);
    EXPECT_NE(first.find("ch_layout=5.1(side)"), std::string::npos);
    EXPECT_NE(first.find("disposition=attached_pic"), std::string::npos);
    EXPECT_NE(first.find("tiles=0:0:0,1:64:0"), std::string::npos);
    EXPECT_NE(first.find("group type=lcevc id=10 streams=0,3 lcevc_index=1 width=128 height=96"), std::string::npos);
    EXPECT_NE(first.find("pts=none dts=none"), std::string::npos);
    EXPECT_NE(first.find("flags=DC"), std::string::npos);
    EXPECT_NE(first.find("tag:lyrics=la tag:speaker=x"), std::string::npos);
    EXPECT_NE(first.find("sd:11=0a00000000000000000000"), std::string::npos);
    // The late stream is declared after the packets that came before it.
    EXPECT_LT(first.find("packet stream=0 pts=2"), first.find("stream index=4"));
}

// Each row lists bits that must be set and bits that must be clear, so a switch that wrongly
// touches another flag fails too. With no switches, seeking by pts is on; no_pts_seek is what
// turns it off.
TEST(TqtestFormat, HeaderSwitchesSetTheFormatFlags)
{
    struct Case {
        const char *flags;
        int set, clear;
    };
    const Case cases[] = {
        {"", TQFMT_SEEK_TO_PTS, TQFMT_TS_DISCONT | TQFMT_NOTIMESTAMPS},
        {"ts_discont", TQFMT_TS_DISCONT | TQFMT_SEEK_TO_PTS, TQFMT_NOTIMESTAMPS},
        {"notimestamps+no_pts_seek", TQFMT_NOTIMESTAMPS, TQFMT_SEEK_TO_PTS | TQFMT_TS_DISCONT},
        {"ts_discont+notimestamps+no_pts_seek", TQFMT_TS_DISCONT | TQFMT_NOTIMESTAMPS, TQFMT_SEEK_TO_PTS},
    };
    for (const Case &c : cases) {
        std::string f = std::string("tqtest 1\nformat flags=") + c.flags + "\nstream codec=tqtestvideo\n";
        MemInput in(f, nullptr);
        ASSERT_EQ(in.open_ret, 0) << c.flags;
        // Comparing the masked value with the whole mask demands every listed bit. A plain truth
        // test would pass with just one of them set.
        EXPECT_EQ(in.ctx->iformat->flags & c.set, c.set) << c.flags;
        EXPECT_EQ(in.ctx->iformat->flags & c.clear, 0) << c.flags;
        EXPECT_STREQ(in.ctx->iformat->name, "tqtest");
    }
}

// The counts fit a source where every Nth read answers EAGAIN without losing a packet. With 3,
// reads 3 and 6 fail and the five packets need seven reads, giving 2. With 2, each packet is
// followed by one failure, giving 5. With 100, the end comes first, giving 0.
TEST(TqtestFormat, LiveSourceAnswersEagainNowAndThen)
{
    std::string f = "tqtest 1\nformat eagain=3\nstream codec=tqtestsub\n";
    for (int i = 0; i < 5; i++)
        f += "packet stream=0 pts=" + std::to_string(i) + " dts=" + std::to_string(i) + " flags=K text=x\n";
    struct Case {
        const char *option;  // demuxer option "eagain", null: the file's value
        int expect_eagain;
    };
    const Case cases[] = {{nullptr, 2}, {"2", 5}, {"100", 0}};
    for (const Case &c : cases) {
        TQDictionary *opts = nullptr;
        // An option given by the caller wins over the eagain=3 in the file. The null case leaves
        // opts empty so that the file's value applies.
        if (c.option)
            tq_dict_set(&opts, "eagain", c.option, 0);
        MemInput in(f, "tqtest", &opts);
        ASSERT_EQ(in.open_ret, 0);
        EXPECT_EQ(opts, nullptr);  // the option was used and removed
        TQPacket *pkt = tq_packet_alloc();
        int got = 0, again = 0, ret;
        // EAGAIN means try again, so the loop goes on until end of file. Another error breaks out,
        // and the packet count below then exposes it if packets are missing.
        while ((ret = tq_read_frame(in.ctx, pkt)) != ERRTAG_EOF) {
            if (ret == TQERROR(EAGAIN))
                again++;
            else if (ret == 0)
                got++;
            else
                break;
            tq_packet_unref(pkt);
        }
        EXPECT_EQ(got, 5);
        EXPECT_EQ(again, c.expect_eagain) << (c.option ? c.option : "file");
        tq_packet_free(&pkt);
    }
}

TEST(TqtestFormat, ExportsItsVersionAsAPrivateOption)
{
    // The version line alone makes a complete file: it opens without streams or packets.
    MemInput in("tqtest 1\n", nullptr);
    ASSERT_EQ(in.open_ret, 0);
    int64_t v = 0;
    EXPECT_EQ(tq_opt_get_int(in.ctx->priv_data, "version", 0, &v), 0);
    EXPECT_EQ(v, 1);
    // The flag argument narrows the search, so the option is found only if it is marked as
    // exported; reading its value above does not prove that.
    const TQOption *o = tq_opt_find(in.ctx->priv_data, "version", nullptr, TQ_OPT_FLAG_EXPORT, 0);
    EXPECT_NE(o, nullptr);
}

// The packets are laid out so that pts and dts order differ: key packets have pts 0, 20, 10 and
// dts 0, 20, 30. The packet with pts 30 is not a key packet and must never be chosen.
TEST(TqtestFormat, SeeksToKeyPacketsByPtsOrDts)
{
    const char *body =
        "stream codec=tqtestvideo tb=1/10\n"
        "packet stream=0 pts=0 dts=0 flags=K data=00\n"
        "packet stream=0 pts=30 dts=10 flags=_ data=01\n"
        "packet stream=0 pts=20 dts=20 flags=K data=02\n"
        "packet stream=0 pts=10 dts=30 flags=K data=03\n";
    struct Case {
        const char *flags;
        int64_t min, ts, max;
        const char *expect;  // payload of the first packet after the seek; null: failure
    };
    // The target equals the upper bound in the first four rows, so the answer is the nearest key
    // packet at or before it. For ts 15, pts 20 is too late and pts 10 wins although it is the
    // last line. In the last row, the range 21 to 29 contains no key packet's pts.
    const Case cases[] = {
        {"", 0, 25, 25, "\x02"},               // by pts: the key packet with pts 20
        {"", 0, 15, 15, "\x03"},               // pts 10 lies later in the file
        {"no_pts_seek", 0, 25, 25, "\x02"},    // by dts: dts 20
        {"no_pts_seek", 0, 35, 35, "\x03"},    // dts 30
        {"", 21, 21, 29, nullptr},             // nothing inside the bounds
    };
    for (const Case &c : cases) {
        std::string f = std::string("tqtest 1\nformat flags=") + c.flags + "\n" + body;
        MemInput in(f, nullptr);
        ASSERT_EQ(in.open_ret, 0);
        int ret = tqformat_seek_file(in.ctx, 0, c.min, c.ts, c.max, 0);
        // A null expectation marks a seek that must fail; nothing is read afterwards in that case.
        if (!c.expect) {
            EXPECT_LT(ret, 0);
            continue;
        }
        ASSERT_EQ(ret, 0) << c.flags << " " << c.ts;
        auto pkts = read_all(in.ctx);
        ASSERT_FALSE(pkts.empty());
        // The length 1 is explicit because the payload is a single raw byte, compared as a
        // one-character string.
        EXPECT_EQ(pkts[0].data, std::string(c.expect, 1)) << c.flags << " " << c.ts;
        EXPECT_EQ(in.ctx->nb_streams, 1u);  // declarations are not applied twice
    }
}

// Covers two stages of failure. Errors in the header lines make opening fail, while errors in
// packet lines appear only when reading gets there, so those files open normally and the code is
// taken from read_all.
TEST(TqtestFormat, RejectsMalformedLinesWithInvalidData)
{
    const char *bad[] = {
        "tqtest 2\n",                                                // newer version
        "tqtest 1\nstream codec=nosuchcodec\n",                      // unknown codec
        "tqtest 1\nstream codec_id=999999\n",                         // beyond every codec id
        "tqtest 1\nstream codec=tqtestvideo tb=0/1\n",               // invalid time base
        "tqtest 1\nstream codec=tqtestvideo bogus=1\n",              // unknown field
        "tqtest 1\nprogram id=1 streams=3\n",                        // stream that does not exist
        "tqtest 1\nstream codec=tqtestvideo\nstream codec=tqtestvideo\n"
        "group type=tile_grid streams=0,1 tiles=5:0:0\n",            // tile outside its group
        "tqtest 1\nstream codec=tqtestvideo extradata=abc\n",        // odd hex
    };
    // The errors are expected here, so logging is silenced for the length of the test and restored
    // on the last line.
    tq_log_set_level(LOG_LEVEL_QUIET);
    for (const char *f : bad) {
        MemInput in(f, "tqtest");
        EXPECT_LT(in.open_ret, 0) << f;
    }
    // A bad packet line ends reading with invalid data instead of skipping it.
    MemInput in("tqtest 1\nstream codec=tqtestsub\npacket stream=0 pts=1 data=zz\n", "tqtest");
    // Opening succeeds although the text is bad, because zz is not valid hex but stands on a
    // packet line that has not been parsed yet.
    ASSERT_EQ(in.open_ret, 0);
    int end = 0;
    read_all(in.ctx, &end);
    EXPECT_EQ(end, ERRTAG_INVALID_DATA);
    // A numeric id names its codec, or a codec the library does not know.
    MemInput by_id("tqtest 1\nstream codec_id=106499\nstream codec_id=99999\n", "tqtest");
    ASSERT_EQ(by_id.open_ret, 0);
    EXPECT_EQ(by_id.ctx->streams[0]->codecpar->codec_id, TQ_CODEC_ID_TQTESTDATA);
    // An unknown number is kept as it is, so 99999 survives, whereas 999999 in the list above is
    // out of range and refused.
    EXPECT_EQ((int)by_id.ctx->streams[1]->codecpar->codec_id, 99999);
    MemInput late("tqtest 1\npacket stream=0 pts=1 data=00\n", "tqtest");
    // A file may open without streams, since they can be declared between packets. Stream 0 is
    // therefore missed only when its packet is read.
    ASSERT_EQ(late.open_ret, 0);
    read_all(late.ctx, &end);
    EXPECT_EQ(end, ERRTAG_INVALID_DATA);  // a packet of an undeclared stream
    tq_log_set_level(LOG_LEVEL_INFO);
}

// Builds two linked groups through the API, writes them with no packets, and checks the nested
// values after reading the text back. The mix presentation refers to the audio element by group
// id, 3, so that number has to survive in both places.
TEST(TqtestFormat, IamfGroupsRoundTripAsSerialisedRecords)
{
    TQFormatContext *o = mem_output_open("tqtest");
    ASSERT_NE(o, nullptr);
    TQStream *st = tqformat_new_stream(o, nullptr);
    st->codecpar->codec_type = TQMEDIA_TYPE_AUDIO;
    st->codecpar->codec_id = TQ_CODEC_ID_TQTESTAUDIO;
    st->codecpar->sample_rate = 48000;
    tq_channel_layout_default(&st->codecpar->ch_layout, 2);
    TQStreamGroup *ae = tqformat_stream_group_create(o, TQ_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT, nullptr);
    ASSERT_NE(ae, nullptr);
    ae->id = 3;
    tqformat_stream_group_add_stream(ae, st);
    TQIAMFAudioElement *e = ae->params.iamf_audio_element;
    e->default_w = 4;
    TQIAMFLayer *layer = tq_iamf_audio_element_add_layer(e);
    ASSERT_EQ(tq_opt_set(layer, "ch_layout", "stereo", 0), 0);
    layer->output_gain = TQRational{-3, 2};
    size_t size = 0;
    // Allocated with room for one subblock and handed to the audio element by the assignment, so
    // the test does not free it itself.
    e->demixing_info = tq_iamf_param_definition_alloc(TQ_IAMF_PARAMETER_DEFINITION_DEMIXING, 1, &size);
    ASSERT_NE(e->demixing_info, nullptr);
    e->demixing_info->parameter_id = 77;
    TQStreamGroup *mp = tqformat_stream_group_create(o, TQ_STREAM_GROUP_PARAMS_IAMF_MIX_PRESENTATION, nullptr);
    TQIAMFSubmix *sm = tq_iamf_mix_presentation_add_submix(mp->params.iamf_mix_presentation);
    TQIAMFSubmixElement *el = tq_iamf_submix_add_element(sm);
    el->audio_element_id = 3;
    TQIAMFSubmixLayout *lo = tq_iamf_submix_add_layout(sm);
    // Layouts are set through the option system from their names. After reading, they are checked
    // by channel count: stereo gives 2 and 5.1 gives 6.
    ASSERT_EQ(tq_opt_set(lo, "sound_system", "5.1", 0), 0);
    lo->integrated_loudness = TQRational{-23, 1};
    ASSERT_GE(tqformat_write_header(o, nullptr), 0);
    ASSERT_EQ(tq_write_trailer(o), 0);
    std::string text = mem_output_close(&o);

    MemInput in(text, "tqtest");
    ASSERT_EQ(in.open_ret, 0) << text;
    ASSERT_EQ(in.ctx->nb_stream_groups, 2u);
    const TQIAMFAudioElement *re = in.ctx->stream_groups[0]->params.iamf_audio_element;
    EXPECT_EQ(re->default_w, 4u);
    ASSERT_EQ(re->nb_layers, 1u);
    EXPECT_EQ(re->layers[0]->ch_layout.nb_channels, 2);
    // Cross-multiplied so that any equal fraction passes: -3/2 gives -6 on both sides, and -6/4
    // would give -12 on both.
    EXPECT_EQ(re->layers[0]->output_gain.num * 2, re->layers[0]->output_gain.den * -3);
    ASSERT_NE(re->demixing_info, nullptr);
    EXPECT_EQ(re->demixing_info->parameter_id, 77u);
    const TQIAMFMixPresentation *rm = in.ctx->stream_groups[1]->params.iamf_mix_presentation;
    ASSERT_EQ(rm->nb_submixes, 1u);
    ASSERT_EQ(rm->submixes[0]->nb_elements, 1u);
    EXPECT_EQ(rm->submixes[0]->elements[0]->audio_element_id, 3u);
    ASSERT_EQ(rm->submixes[0]->nb_layouts, 1u);
    EXPECT_EQ(rm->submixes[0]->layouts[0]->sound_system.nb_channels, 6);
    EXPECT_EQ(rm->submixes[0]->layouts[0]->integrated_loudness.num, -23);
}

// Feeds altered forms of the fixture to the demuxer. The result has to equal the 600 passed in.
TEST(TqtestFormat, SurvivesMutatedInput)
{
    EXPECT_EQ(fuzz_demuxer(kFixture, "tqtest", 600), 600);
}

// The text uses plus and minus 9223372036854775807, the latter one above the lowest int64, so the
// difference between a stream's two timestamps does not fit in int64. Stream 1 adds a time base of
// 2147483647 seconds per tick, which makes conversion between streams overflow as well.
TEST(TqtestFormat, ExtremeValuesAreHandledWithoutOverflow)
{
    // Timestamps at the ends of the int64 range, a narrow wrap width and huge durations.
    const char *f =
        "tqtest 1\n"
        "stream codec=tqtestvideo tb=1/1 width=4 height=4 format=gray wrap_bits=33 start=-9223372036854775807 "
        "duration=9223372036854775807\n"
        "stream codec=tqtestvideo tb=2147483647/1 width=4 height=4 format=gray\n"
        "packet stream=0 pts=-9223372036854775807 dts=-9223372036854775807 flags=K data=00\n"
        "packet stream=0 pts=9223372036854775807 dts=9223372036854775807 flags=K data=00\n"
        "packet stream=1 pts=-9223372036854775807 dts=-9223372036854775807 flags=K data=00\n"
        "packet stream=1 pts=9223372036854775807 dts=9223372036854775807 duration=9223372036854775807 flags=K "
        "data=00\n";
    MemInput in(f, "tqtest");
    ASSERT_EQ(in.open_ret, 0);
    EXPECT_EQ(tqformat_find_stream_info(in.ctx, nullptr), 0);
    EXPECT_EQ(read_all(in.ctx).size(), 4u);
    tq_log_set_level(LOG_LEVEL_QUIET);
    // The result is ignored on purpose: whether such a seek finds anything does not matter, only
    // that computing with these bounds does no harm.
    tqformat_seek_file(in.ctx, -1, INT64_MIN, INT64_MAX - 1, INT64_MAX, 0);
    tq_log_set_level(LOG_LEVEL_INFO);
    // Writing them again with a shift to zero: the first packet (of stream 1) moves to 0;
    // the shift does not fit stream 0's time base, so its packets keep their values
    // (UBSan aborts on an overflow here).
    int ret = 0;
    // A second input is opened because the first has already been read to its end and then moved
    // by the seek.
    MemInput again(f, "tqtest");
    TQDictionary *opts = nullptr;
    tq_dict_set(&opts, "avoid_negative_ts", "make_zero", 0);
    std::string out = remux(again.ctx, "tqtest", &ret, &opts);
    tq_dict_free(&opts);
    EXPECT_EQ(ret, 0);
    // Stream 1 starts at -9223372036854775807, so the shift is that many ticks upwards. In stream
    // 0's one-second ticks it would be 2147483647 times larger, close to 2 to the power 94, which
    // no int64 can hold.
    EXPECT_NE(out.find("packet stream=1 pts=0 dts=0"), std::string::npos) << out;
    EXPECT_NE(out.find("packet stream=0 pts=-9223372036854775807"), std::string::npos) << out;
    EXPECT_NE(out.find("packet stream=0 pts=9223372036854775807"), std::string::npos) << out;
}

// Fails when the documentation and the parser drift apart. The checks below also fix the example's
// content, so changing its flags, packets or streams means changing them here too.
TEST(TqtestFormat, TheDocumentedExampleReads)
{
    // The example of libs/tqformat/FRAMED_FORMAT.md, kept in step with it.
    std::string doc = read_file(std::string(KX_SOURCE_DIR) + "/libs/tqformat/FRAMED_FORMAT.md");
    size_t start = doc.find("```\ntqtest 1\n");
    ASSERT_NE(start, std::string::npos);
    // Skips the three backticks and the newline, so the text begins at the version line. The cut
    // below ends just before the closing fence and keeps the last line's newline.
    start += 4;
    std::string example = doc.substr(start, doc.find("```", start) - start);
    MemInput in(example, nullptr);
    ASSERT_EQ(in.open_ret, 0) << example;
    EXPECT_TRUE(in.ctx->iformat->flags & TQFMT_TS_DISCONT);
    int end = 0;
    auto pkts = read_all(in.ctx, &end);
    EXPECT_EQ(end, ERRTAG_EOF);
    EXPECT_EQ(pkts.size(), 2u);
    EXPECT_EQ(in.ctx->nb_streams, 2u);
}
