// Drawing: boxes and FreeType text.
#include <gtest/gtest.h>

#include <unistd.h>

#include "convert_filters_support.h"
#include "tqutil/pixdesc.h"

namespace {

TEST(DrawBoxFilter, OutlineAndFillInTheColour)
{
    TQFrame *in = alloc_video(TQ_PIX_FMT_GRAY8, 8, 8);
    TQFrame *out = run_one(in, "drawbox=x=1:y=1:w=6:h=5:color=white:t=1");
    ASSERT_TRUE(out);
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) {
            bool inside = x >= 1 && x < 7 && y >= 1 && y < 6;
            bool edge = inside && (x == 1 || x == 6 || y == 1 || y == 5);
            EXPECT_EQ(pix(out, 0, x, y), edge ? 235 : 0) << x << "," << y;
        }
    tq_frame_free(&out);
    out = run_one(in, "drawbox=2:2:3:3:color=white@0.5:t=fill");
    ASSERT_TRUE(out);
    EXPECT_EQ(pix(out, 0, 3, 3), (235 * 128 + 127) / 255);
    EXPECT_EQ(pix(out, 0, 1, 1), 0);
    tq_frame_free(&out);
    // The timeline switches the box off.
    out = run_one(in, "drawbox=0:0:8:8:color=white:t=fill:enable=gt(t\\,5)");
    ASSERT_TRUE(out);
    EXPECT_EQ(pix(out, 0, 4, 4), 0);
    tq_frame_free(&out);
    tq_frame_free(&in);
}

// Positions and sizes at the edges of the int range: the box is clipped to the picture,
// never wrapped around into it.
TEST(DrawBoxFilter, ExtremeGeometryIsClippedNotWrapped)
{
    struct Case {
        const char *desc;
        int filled;  // pixels of the 8x8 picture the box covers
    } cases[] = {
        {"drawbox=x=2147483647:color=white:t=fill", 0},
        {"drawbox=y=2147483647:color=white:t=fill", 0},
        {"drawbox=x=-2147483648:y=-2147483648:w=2147483647:h=2147483647:color=white:t=fill", 0},
        {"drawbox=x=4:y=0:w=2147483647:h=2147483647:color=white:t=fill", 32},
        {"drawbox=x=4:y=4:w=1e300:h=1e300:color=white:t=2147483647", 16},
        {"drawbox=x=0:y=0:w=8:h=8:color=white:t=1073741824", 64},
    };
    TQFrame *in = alloc_video(TQ_PIX_FMT_GRAY8, 8, 8);
    for (const Case &c : cases) {
        TQFrame *out = run_one(in, c.desc);
        ASSERT_TRUE(out) << c.desc;
        int filled = 0;
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++)
                filled += pix(out, 0, x, y) == 235;
        EXPECT_EQ(filled, c.filled) << c.desc;
        tq_frame_free(&out);
    }
    tq_frame_free(&in);
}

const char *font_path()
{
    static const char *candidates[] = {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                                       "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"};
    for (const char *p : candidates)
        if (access(p, R_OK) == 0)
            return p;
    return nullptr;
}

TEST(DrawTextFilter, RendersTextInsideItsBox)
{
    const char *font = font_path();
    if (!font)
        GTEST_SKIP() << "no TrueType font installed";
    TQFrame *in = alloc_video(TQ_PIX_FMT_GRAY8, 64, 32);
    std::string desc = std::string("drawtext=fontfile=") + font +
                       ":text=Hi:fontsize=20:fontcolor=white:x=(w-text_w)/2:y=4:box=1:boxcolor=gray:boxborderw=2";
    TQFrame *out = run_one(in, desc.c_str());
    ASSERT_TRUE(out);
    int bright = 0, min_x = 64, max_x = -1;
    for (int y = 0; y < 32; y++)
        for (int x = 0; x < 64; x++) {
            int v = pix(out, 0, x, y);
            if (v > 200) {
                bright++;
                min_x = std::min(min_x, x);
                max_x = std::max(max_x, x);
            }
        }
    EXPECT_GT(bright, 20);
    // Centred: as much room on the left as on the right, within a pixel or two.
    EXPECT_NEAR(min_x, 63 - max_x, 3);
    // The box surrounds the text; far corners stay untouched.
    EXPECT_EQ(pix(out, 0, 0, 31), 0);
    EXPECT_GT(pix(out, 0, min_x - 1, 5), 60);
    tq_frame_free(&out);
    // Without a font file or text the filter refuses to start.
    EXPECT_EQ(run_one(in, "drawtext=text=Hi"), nullptr);
    EXPECT_EQ(run_one(in, "drawtext=fontfile=/nonexistent.ttf:text=Hi"), nullptr);
    tq_frame_free(&in);
}

bool same_picture(const TQFrame *a, const TQFrame *b)
{
    for (int y = 0; y < a->height; y++)
        for (int x = 0; x < a->width; x++)
            if (pix(a, 0, x, y) != pix(b, 0, x, y))
                return false;
    return true;
}

// A backslash in the text takes the next character literally and is not drawn: the text
// with escapes gives the very picture of the same text written without them.
TEST(DrawTextFilter, EscapedCharactersAreDrawnWithoutTheirBackslash)
{
    const char *font = font_path();
    if (!font)
        GTEST_SKIP() << "no TrueType font installed";
    struct Case {
        const char *escaped, *plain;  // the text option's value, between single quotes
    } cases[] = {
        {"a\\ b", "a b"},
        {"\\ \\ \\ x", "   x"},
        {"\\a\\b", "ab"},
        {"x\\:y", "x:y"},
        {"\\\\", "\\"},  // two backslashes draw one, like a lone one at the end
    };
    TQFrame *in = alloc_video(TQ_PIX_FMT_GRAY8, 96, 24);
    for (const Case &c : cases) {
        auto desc = [&](const char *text) {
            return std::string("drawtext=fontfile=") + font + ":fontsize=16:fontcolor=white:text='" + text + "'";
        };
        TQFrame *escaped = run_one(in, desc(c.escaped).c_str());
        TQFrame *plain = run_one(in, desc(c.plain).c_str());
        ASSERT_TRUE(escaped && plain) << c.escaped;
        EXPECT_TRUE(same_picture(escaped, plain)) << c.escaped << " against " << c.plain;
        tq_frame_free(&escaped);
        tq_frame_free(&plain);
    }
    // The escaped blanks still take the room of blanks: text drawn after them moves right.
    TQFrame *moved = run_one(in, (std::string("drawtext=fontfile=") + font +
                                  ":fontsize=16:fontcolor=white:text='\\ \\ x'").c_str());
    TQFrame *unmoved = run_one(in, (std::string("drawtext=fontfile=") + font + ":fontsize=16:fontcolor=white:text='x'").c_str());
    ASSERT_TRUE(moved && unmoved);
    EXPECT_FALSE(same_picture(moved, unmoved));
    tq_frame_free(&moved);
    tq_frame_free(&unmoved);
    tq_frame_free(&in);
}

} // namespace
