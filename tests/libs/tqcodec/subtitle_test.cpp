/*
 * Runs subtitles through the text and DVD bitmap codecs in both directions and checks text, times,
 * colours and errors. In the text tests a packet is decoded to a TQSubtitle, and encode_text turns
 * the same record back into bytes. The bitmap tests go the other way: a rectangle from make_bitmap
 * or built by hand is encoded first, and the decoded result is compared by colour with rgba_at.
 * The decoder fills the TQSubtitle, and the test releases it with tq_subtitle_free before using
 * the record again. Fixed seeds make the damaged and random inputs the same on every run.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec_fixture.h"
#include "tqutil/error.h"
#include "tqutil/mem.h"

namespace {

// The Text field of an ASS dialogue event (after eight commas).
const char *tqcodec_ass_dialog_text_for_test(const char *event)
{
    // Stops after the eighth comma, so commas inside the text itself stay in it. With fewer than
    // eight commas strchr gives null, the loop ends and null is returned.
    for (int i = 0; event && i < 8; i++) {
        event = strchr(event, ',');
        if (event)
            event++;
    }
    return event;
}

std::vector<uint8_t> bytes_of(const std::string &s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

// Decodes one text packet; returns the Text field of its dialogue event.
std::string decode_text(TQCodecContext *dec, const std::string &payload, TQSubtitle *sub)
{
    TQPacket *p = packet_of(bytes_of(payload), 1000);
    p->duration = 1500;
    int got = 0;
    int ret = tqcodec_decode_subtitle2(dec, sub, &got, p);
    tq_packet_free(&p);
    EXPECT_GE(ret, 0);
    EXPECT_EQ(got, 1);
    // The marker strings returned here and below match no expected text, so the comparison in the
    // caller fails with a readable reason.
    if (!got || sub->num_rects != 1)
        return "<no rect>";
    EXPECT_EQ(sub->rects[0]->type, TQ_SUBTITLE_ASS);
    const char *t = tqcodec_ass_dialog_text_for_test(sub->rects[0]->ass);
    return t ? t : "<bad event>";
}

std::string encode_text(TQCodecContext *enc, TQSubtitle *sub)
{
    uint8_t buf[1024];
    // Encoding is refused for a start other than zero, as EncoderErrors shows for subrip.
    sub->start_display_time = 0;
    int n = tqcodec_encode_subtitle(enc, buf, sizeof(buf), sub);
    EXPECT_GE(n, 0);
    return n > 0 ? std::string((const char *)buf, n) : std::string();
}

struct TextCase {
    const char *codec;
    const char *payload;
    const char *ass;        // the Text field of the decoded event
    const char *reencoded;  // null: the payload itself
};

// ASS writes colours as blue, green, red, so #ff0000 becomes 0000FF, and a literal brace is
// escaped because braces enclose override tags. A reencoded text is given where the trip loses
// something: CR LF becomes LF and the last line break goes, and the WebVTT class and voice tags
// are dropped.
const TextCase text_cases[] = {
    {"subrip", "Hello\nworld", "Hello\\Nworld", nullptr},
    {"subrip", "<i>it</i> and <b>bold</b> <u>u</u>", "{\\i1}it{\\i0} and {\\b1}bold{\\b0} {\\u1}u{\\u0}", nullptr},
    {"subrip", "<font color=\"#ff0000\">red</font> x", "{\\c&H0000FF&}red{\\c} x", nullptr},
    {"subrip", "<font color=\"#00ff00\" face=\"Arial\" size=\"20\">g</font>", "{\\c&H00FF00&\\fnArial\\fs20}g{\\c\\fn\\fs}",
     nullptr},
    {"subrip", "a {b} c", "a \\{b\\} c", nullptr},
    {"subrip", "<x>not a tag we know</x>", "<x>not a tag we know</x>", nullptr},
    {"subrip", "one\r\ntwo\r\n", "one\\Ntwo", "one\ntwo"},
    {"webvtt", "<i>x</i> &amp; <c.yellow>y</c> &lt;3", "{\\i1}x{\\i0} & y <3", "<i>x</i> &amp; y &lt;3"},
    {"webvtt", "<v Bob>Hi</v>\nthere", "Hi\\Nthere", "Hi\nthere"},
    {"text", "plain {x}\nline", "plain \\{x\\}\\Nline", nullptr},
};

TEST(TextSubtitles, DecodeToAssAndEncodeBack)
{
    for (const TextCase &c : text_cases) {
        TQCodecContext *dec = open_codec(c.codec, false, [](TQCodecContext *ctx) {
            ctx->pkt_timebase = TQRational{1, 1000};
        });
        TQCodecContext *enc = open_codec(c.codec, true);
        ASSERT_TRUE(dec && enc) << c.codec;
        ASSERT_NE(dec->subtitle_header, nullptr);
        EXPECT_NE(strstr((const char *)dec->subtitle_header, "[Events]"), nullptr);
        TQSubtitle sub;
        EXPECT_EQ(decode_text(dec, c.payload, &sub), c.ass) << c.codec << ": " << c.payload;
        // Packet pts 1000 in units of 1/1000 s is 1000000 microseconds, while the display time
        // stays in milliseconds.
        EXPECT_EQ(sub.pts, 1000000);
        EXPECT_EQ(sub.end_display_time, 1500u);
        EXPECT_EQ(sub.format, 1);
        EXPECT_EQ(encode_text(enc, &sub), c.reencoded ? c.reencoded : c.payload) << c.codec << ": " << c.payload;
        tq_subtitle_free(&sub);
        tqcodec_free_context(&dec);
        tqcodec_free_context(&enc);
    }
}

TEST(TextSubtitles, AssEventsPassThroughAndReadOrderCounts)
{
    TQSubtitle sub;
    TQPacket *p = nullptr;
    int got = 0;
    for (const char *name : {"ass", "ssa"}) {
        TQCodecContext *dec = open_codec(name, false);
        TQCodecContext *enc = open_codec(name, true);
        p = packet_of(bytes_of("3,0,Default,,0,0,0,,{\\i1}Hi"), 0);
        ASSERT_GE(tqcodec_decode_subtitle2(dec, &sub, &got, p), 0);
        ASSERT_EQ(got, 1);
        // The ReadOrder of 3 comes from the packet and is kept, unlike subrip below, where the
        // decoder numbers the events itself.
        EXPECT_STREQ(sub.rects[0]->ass, "3,0,Default,,0,0,0,,{\\i1}Hi");
        EXPECT_EQ(encode_text(enc, &sub), "3,0,Default,,0,0,0,,{\\i1}Hi");
        tq_subtitle_free(&sub);
        tq_packet_free(&p);
        tqcodec_free_context(&dec);
        tqcodec_free_context(&enc);
    }

    // ReadOrder of decoded events counts up and restarts after a flush.
    TQCodecContext *srt = open_codec("subrip", false);
    // -1 stands for a flush: two events numbered 0 and 1, then the flush, then 0 again.
    for (int expect : {0, 1, -1, 0}) {
        if (expect < 0) {
            tqcodec_flush_buffers(srt);
            continue;
        }
        p = packet_of(bytes_of("x"), 0);
        ASSERT_GE(tqcodec_decode_subtitle2(srt, &sub, &got, p), 0);
        EXPECT_EQ(atoi(sub.rects[0]->ass), expect);
        tq_subtitle_free(&sub);
        tq_packet_free(&p);
    }
    tqcodec_free_context(&srt);
}

// Each call has one reason to fail, and the reason before it is removed first: ten characters for
// a 4-byte buffer, then a start time of 5 with ample room, then a bitmap rectangle given to a text
// encoder.
TEST(TextSubtitles, EncoderErrors)
{
    TQCodecContext *enc = open_codec("subrip", true);
    TQSubtitle sub = {};
    TQSubtitleRect *r = tq_subtitle_add_rect(&sub);
    r->type = TQ_SUBTITLE_ASS;
    r->ass = tq_strdup("0,0,Default,,0,0,0,,0123456789");
    uint8_t small[4];
    EXPECT_EQ(tqcodec_encode_subtitle(enc, small, sizeof(small), &sub), TQERROR(EINVAL));
    sub.start_display_time = 5;
    uint8_t buf[64];
    EXPECT_EQ(tqcodec_encode_subtitle(enc, buf, sizeof(buf), &sub), TQERROR(EINVAL));
    sub.start_display_time = 0;
    r->type = TQ_SUBTITLE_BITMAP;
    EXPECT_EQ(tqcodec_encode_subtitle(enc, buf, sizeof(buf), &sub), TQERROR(EINVAL));
    tq_subtitle_free(&sub);
    tqcodec_free_context(&enc);
}

// The rectangle carries plain text and not an ASS event; only the newline at the very end is
// dropped, and the one between the lines stays.
TEST(TextSubtitles, TestSubtitleCodecKeepsPlainText)
{
    TQCodecContext *dec = open_codec("tqtestsub", false);
    TQCodecContext *enc = open_codec("tqtestsub", true);
    TQPacket *p = packet_of(bytes_of("line one\nline two\n"), 0);
    TQSubtitle sub;
    int got = 0;
    ASSERT_GE(tqcodec_decode_subtitle2(dec, &sub, &got, p), 0);
    ASSERT_EQ(sub.num_rects, 1u);
    EXPECT_EQ(sub.rects[0]->type, TQ_SUBTITLE_TEXT);
    EXPECT_STREQ(sub.rects[0]->text, "line one\nline two");
    EXPECT_EQ(encode_text(enc, &sub), "line one\nline two");
    tq_subtitle_free(&sub);
    tq_packet_free(&p);
    tqcodec_free_context(&dec);
    tqcodec_free_context(&enc);
}

// ---- bitmap subtitles ----

// A 10x7 rectangle with a transparent border, white text pixels and a half-transparent
// red stripe, whose colours are in the default stream palette.
void make_bitmap(TQSubtitle *sub, int colors)
{
    // Overwrites the record without releasing it, so a caller passes a new or freed one.
    memset(sub, 0, sizeof(*sub));
    sub->end_display_time = 2048;
    TQSubtitleRect *r = tq_subtitle_add_rect(sub);
    r->type = TQ_SUBTITLE_BITMAP;
    r->x = 20;
    r->y = 30;
    r->w = 10;
    r->h = 7;
    r->nb_colors = colors;
    r->linesize[0] = 10;
    // One byte per pixel, 10 * 7 = 70, and a palette of 256 entries of 4 bytes. Both start zeroed,
    // so the unused entries are transparent.
    r->data[0] = (uint8_t *)tq_mallocz(70);
    r->data[1] = (uint8_t *)tq_mallocz(1024);
    uint32_t *pal = (uint32_t *)r->data[1];
    // Colours are alpha, red, green, blue from the top byte down. There are five of them, so
    // colors must not exceed 5.
    const uint32_t entries[] = {0x00000000, 0xffffffff, 0x88ff0000, 0xff0000ff, 0xff00ff00};
    for (int i = 0; i < colors; i++)
        pal[i] = entries[i];
    // Row 3 takes index 2 over its full width, 10 pixels. Columns 3 to 7 of rows 1, 2, 4 and 5
    // take index 1, 20 pixels, and the remaining 40 stay 0.
    for (int y = 0; y < 7; y++)
        for (int x = 0; x < 10; x++)
            r->data[0][y * 10 + x] = (uint8_t)((y == 3) ? 2 : (x > 2 && x < 8 && y > 0 && y < 6) ? 1 : 0);
    if (colors > 3)
        for (int i = 3; i < colors; i++)
            r->data[0][i - 3] = (uint8_t)i;  // a pixel or two of each extra colour
}

// Looks the pixel's index up in the rectangle's own palette. Comparing colours rather than indices
// lets the codec number its colours differently from the input.
uint32_t rgba_at(const TQSubtitleRect *r, int x, int y)
{
    return ((const uint32_t *)r->data[1])[r->data[0][y * r->linesize[0] + x]];
}

TEST(DvdSubtitles, RleRoundTripKeepsEveryPixel)
{
    TQCodecContext *enc = open_codec("dvdsub", true);
    TQCodecContext *dec = open_codec("dvdsub", false, [](TQCodecContext *) {});
    ASSERT_TRUE(enc && dec);
    EXPECT_GT(enc->extradata_size, 0);
    TQSubtitle in;
    make_bitmap(&in, 3);
    in.rects[0]->flags = TQ_SUBTITLE_FLAG_FORCED;
    uint8_t buf[4096];
    int n = tqcodec_encode_subtitle(enc, buf, sizeof(buf), &in);
    ASSERT_GT(n, 0);
    // A DVD subtitle packet begins with its own total size as a 16-bit big-endian number.
    EXPECT_EQ((buf[0] << 8 | buf[1]), n);
    TQPacket *p = packet_of(std::vector<uint8_t>(buf, buf + n), 0);
    TQSubtitle out;
    int got = 0;
    ASSERT_EQ(tqcodec_decode_subtitle2(dec, &out, &got, p), n);
    ASSERT_EQ(got, 1);
    ASSERT_EQ(out.num_rects, 1u);
    const TQSubtitleRect *r = out.rects[0];
    EXPECT_EQ(r->type, TQ_SUBTITLE_BITMAP);
    EXPECT_EQ(r->x, 20);
    EXPECT_EQ(r->y, 30);
    EXPECT_EQ(r->w, 10);
    EXPECT_EQ(r->h, 7);
    // Three colours go in and four come back, since the format stores two bits per pixel and so
    // has four entries.
    EXPECT_EQ(r->nb_colors, 4);
    EXPECT_EQ(r->flags & TQ_SUBTITLE_FLAG_FORCED, TQ_SUBTITLE_FLAG_FORCED);
    EXPECT_EQ(out.start_display_time, 0u);
    EXPECT_EQ(out.end_display_time, 2048u);
    for (int y = 0; y < 7; y++)
        for (int x = 0; x < 10; x++)
            EXPECT_EQ(rgba_at(r, x, y), rgba_at(in.rects[0], x, y)) << x << "," << y;
    tq_subtitle_free(&in);
    tq_subtitle_free(&out);
    tq_packet_free(&p);
    tqcodec_free_context(&enc);
    tqcodec_free_context(&dec);
}

TEST(DvdSubtitles, LongRunsAndMoreThanFourColours)
{
    TQCodecContext *enc = open_codec("dvdsub", true);
    TQCodecContext *dec = open_codec("dvdsub", false);
    // A 600-pixel line: runs longer than 255 pixels, in the middle and to the line end.
    TQSubtitle in = {};
    TQSubtitleRect *r = tq_subtitle_add_rect(&in);
    r->type = TQ_SUBTITLE_BITMAP;
    r->w = 600;
    r->h = 2;
    r->nb_colors = 5;
    r->linesize[0] = 600;
    r->data[0] = (uint8_t *)tq_mallocz(1200);
    r->data[1] = (uint8_t *)tq_mallocz(1024);
    uint32_t *pal = (uint32_t *)r->data[1];
    pal[1] = 0xffffffff;
    pal[2] = 0xff808080;
    pal[3] = 0xff000000;
    pal[4] = 0xff202020;  // the rarest: merged into another choice
    // Row 0 is 300 pixels of index 1 and 300 of index 2. Row 1 is 10 of index 3, 2 of index 4 and
    // 588 of index 0. Five colours do not fit the four the format has, so the encoder has to give
    // one up.
    for (int x = 0; x < 600; x++) {
        r->data[0][x] = x < 300 ? 1 : 2;
        r->data[0][600 + x] = x < 10 ? 3 : x < 12 ? 4 : 0;
    }
    uint8_t buf[8192];
    int n = tqcodec_encode_subtitle(enc, buf, sizeof(buf), &in);
    ASSERT_GT(n, 0);
    TQPacket *p = packet_of(std::vector<uint8_t>(buf, buf + n), 0);
    TQSubtitle out;
    int got = 0;
    ASSERT_EQ(tqcodec_decode_subtitle2(dec, &out, &got, p), n);
    ASSERT_EQ(out.num_rects, 1u);
    const TQSubtitleRect *o = out.rects[0];
    ASSERT_EQ(o->w, 600);
    for (int x = 0; x < 600; x += 7) {
        EXPECT_EQ(rgba_at(o, x, 0), x < 300 ? 0xffffffffu : 0xff808080u) << x;
        uint32_t want = x < 12 ? 0xff000000u : 0u;  // the rare grey became black or was kept
        // Only the alpha is checked for these pixels, because the choice of the opaque colour that
        // replaces the rare one is left to the encoder.
        if (x < 12)
            EXPECT_EQ(rgba_at(o, x, 1) >> 24, 0xffu) << x;
        else
            EXPECT_EQ(rgba_at(o, x, 1), want) << x;
    }
    tq_subtitle_free(&in);
    tq_subtitle_free(&out);
    tq_packet_free(&p);
    tqcodec_free_context(&enc);
    tqcodec_free_context(&dec);
}

// Truncated and damaged packets end in an error or a clean subtitle, never out of bounds
// (run under AddressSanitizer).
TEST(DvdSubtitles, HostilePacketsAreRejectedSafely)
{
    TQCodecContext *enc = open_codec("dvdsub", true);
    TQCodecContext *dec = open_codec("dvdsub", false);
    TQSubtitle in;
    make_bitmap(&in, 3);
    uint8_t buf[4096];
    int n = tqcodec_encode_subtitle(enc, buf, sizeof(buf), &in);
    ASSERT_GT(n, 0);
    LogCapture quiet;  // thousands of "invalid packet" lines
    uint32_t seed = 7;
    for (int i = 0; i < 3000; i++) {
        std::vector<uint8_t> bytes(buf, buf + n);
        // The first n rounds cut the packet to 0 up to n - 1 bytes. Later rounds keep its length
        // and overwrite up to 1 + i % 4 bytes, so 1 to 4, at pseudo-random places.
        int len = i < n ? i : n;
        if (i >= n) {
            for (int k = 0; k < 1 + i % 4; k++) {
                seed = seed * 1664525u + 1013904223u;
                bytes[(seed >> 8) % n] = (uint8_t)(seed >> 24);
            }
        }
        bytes.resize(len);
        TQPacket *p = packet_of(bytes, 0);
        TQSubtitle out;
        int got = 0;
        int ret = tqcodec_decode_subtitle2(dec, &out, &got, p);
        // A failed decode must not claim a subtitle; out is released only when got says that it
        // was filled.
        if (ret < 0)
            EXPECT_EQ(got, 0);
        else if (got)
            tq_subtitle_free(&out);
        tq_packet_free(&p);
    }
    tq_subtitle_free(&in);
    tqcodec_free_context(&enc);
    tqcodec_free_context(&dec);
}

TEST(DvdSubtitles, PaletteOptionAndExtradata)
{
    TQDictionary *opts = nullptr;
    tq_dict_set(&opts, "palette", "112233, 445566", 0);
    TQCodecContext *enc = open_codec("dvdsub", true, nullptr, &opts);
    ASSERT_NE(enc, nullptr);
    std::string extra((const char *)enc->extradata, enc->extradata_size);
    // The option gives two colours and replaces just those entries; the third, 808080, is one that
    // the option did not name.
    EXPECT_NE(extra.find("palette: 112233, 445566, 808080"), std::string::npos) << extra;
    // A decoder given that extradata uses the same palette.
    TQCodecContext *dec = open_codec("dvdsub", false, [](TQCodecContext *) {});
    tqcodec_free_context(&dec);
    const TQCodec *c = tqcodec_find_decoder_by_name("dvdsub");
    dec = tqcodec_alloc_context3(c);
    dec->extradata = (uint8_t *)tq_mallocz(enc->extradata_size + TQ_INPUT_BUFFER_PADDING_SIZE);
    memcpy(dec->extradata, enc->extradata, enc->extradata_size);
    dec->extradata_size = enc->extradata_size;
    ASSERT_EQ(tqcodec_open2(dec, c, nullptr), 0);
    TQSubtitle in;
    make_bitmap(&in, 3);
    ((uint32_t *)in.rects[0]->data[1])[1] = 0xff445566;
    uint8_t buf[4096];
    int n = tqcodec_encode_subtitle(enc, buf, sizeof(buf), &in);
    ASSERT_GT(n, 0);
    TQPacket *p = packet_of(std::vector<uint8_t>(buf, buf + n), 0);
    TQSubtitle out;
    int got = 0;
    ASSERT_GT(tqcodec_decode_subtitle2(dec, &out, &got, p), 0);
    // Pixel 4,2 has index 1 in make_bitmap, and that palette entry was changed above to the second
    // colour of the option. An exact match shows that encoder and decoder used the same palette.
    EXPECT_EQ(rgba_at(out.rects[0], 4, 2), 0xff445566u);
    // opts is reused for a second encoder; "zz" is no hex number, so opening fails with EINVAL.
    tq_dict_set(&opts, "palette", "zz", 0);
    TQCodecContext *bad = tqcodec_alloc_context3(tqcodec_find_encoder_by_name("dvdsub"));
    EXPECT_EQ(tqcodec_open2(bad, nullptr, &opts), TQERROR(EINVAL));
    tqcodec_free_context(&bad);
    tq_dict_free(&opts);
    tq_subtitle_free(&in);
    tq_subtitle_free(&out);
    tq_packet_free(&p);
    tqcodec_free_context(&enc);
    tqcodec_free_context(&dec);
}

TEST(SubtitleRecords, CopyIsDeep)
{
    TQSubtitle a;
    make_bitmap(&a, 3);
    TQSubtitleRect *t = tq_subtitle_add_rect(&a);
    t->type = TQ_SUBTITLE_TEXT;
    t->text = tq_strdup("hi");
    TQSubtitle b;
    ASSERT_EQ(tq_subtitle_copy(&b, &a), 0);
    ASSERT_EQ(b.num_rects, 2u);
    EXPECT_NE(b.rects[0]->data[0], a.rects[0]->data[0]);
    EXPECT_EQ(memcmp(b.rects[0]->data[0], a.rects[0]->data[0], 70), 0);
    EXPECT_EQ(memcmp(b.rects[0]->data[1], a.rects[0]->data[1], 1024), 0);
    EXPECT_NE(b.rects[1]->text, a.rects[1]->text);
    EXPECT_STREQ(b.rects[1]->text, "hi");
    EXPECT_EQ(b.end_display_time, 2048u);
    // a is freed first and b afterwards, so memory shared by the two would be released twice. The
    // free also resets a to an empty record.
    tq_subtitle_free(&a);
    EXPECT_EQ(a.num_rects, 0u);
    EXPECT_EQ(a.rects, nullptr);
    tq_subtitle_free(&b);
}

} // namespace

namespace {

// Random payloads made of markup characters decode without reading out of bounds, and
// whatever comes out encodes again.
TEST(TextSubtitles, RandomMarkupIsHandledSafely)
{
    const char alphabet[] = "<>/&;{}\\ibu font=\"#0 color\r\nNhc.&amp;lt";
    for (const char *name : {"subrip", "webvtt", "text", "ass", "tqtestsub"}) {
        TQCodecContext *dec = open_codec(name, false);
        TQCodecContext *enc = open_codec(name, true);
        uint32_t seed = 99;
        for (int i = 0; i < 400; i++) {
            // Lengths run from 1 to 40 bytes, each ten times in the 400 rounds.
            std::vector<uint8_t> bytes(1 + i % 40);
            for (auto &b : bytes) {
                seed = seed * 1664525u + 1013904223u;
                // When the top four bits are zero, about one time in 16, the byte is a NUL inside
                // the payload. Otherwise the seed picks a character, and sizeof - 1 leaves out the
                // alphabet's terminator.
                b = (seed >> 28) == 0 ? 0 : (uint8_t)alphabet[(seed >> 8) % (sizeof(alphabet) - 1)];
            }
            TQPacket *p = packet_of(bytes, 0);
            TQSubtitle sub;
            int got = 0;
            int ret = tqcodec_decode_subtitle2(dec, &sub, &got, p);
            EXPECT_GE(ret, 0) << name;
            if (got) {
                uint8_t out[4096];
                EXPECT_GE(tqcodec_encode_subtitle(enc, out, sizeof(out), &sub), 0) << name;
                tq_subtitle_free(&sub);
            }
            tq_packet_free(&p);
        }
        tqcodec_free_context(&dec);
        tqcodec_free_context(&enc);
    }
}

} // namespace
