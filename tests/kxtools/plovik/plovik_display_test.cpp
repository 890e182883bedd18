// Display arithmetic, and pictures drawn by SDL's software renderer (dummy video driver)
// and read back pixel by pixel.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "plovik/plovik_display.h"
#include "plovik/plovik_queue.h"
#include "plovik_test_support.h"
#include "tqutil/mem.h"
#include "tqutil/pixdesc.h"

TEST(DisplayGeometry, FitPictureRectLetterboxesAndRoundsToEven)
{
    // In the first row a 4:3 pixel aspect turns 1920x1080 into a shape of 2560 by 1080. At 640
    // wide that is 270 high, and (480 - 270) / 2 puts it at y 105. The tall picture would be 853
    // high at full width, so height decides: 360 * 480 / 640 = 270 wide, at x (640 - 270) / 2 =
    // 185.
    struct Case {
        int area_w, area_h, pic_w, pic_h;
        TQRational sar;
        SDL_Rect expect;
    } cases[] = {
        {640, 480, 1920, 1080, {4, 3}, {0, 105, 640, 270}},
        {640, 480, 1920, 1080, {1, 1}, {0, 60, 640, 360}},
        {640, 480, 1920, 1080, {0, 1}, {0, 60, 640, 360}},  // unknown aspect counts as square
        {640, 360, 480, 640, {1, 1}, {185, 0, 270, 360}},   // tall picture: fitted by height
        {101, 100, 101, 100, {1, 1}, {0, 0, 100, 100}},      // width rounded down to even
    };
    for (const Case &c : cases) {
        SDL_Rect r = fit_picture_rect(0, 0, c.area_w, c.area_h, c.pic_w, c.pic_h, c.sar);
        EXPECT_EQ(r.x, c.expect.x) << c.pic_w << "x" << c.pic_h;
        EXPECT_EQ(r.y, c.expect.y) << c.pic_w << "x" << c.pic_h;
        EXPECT_EQ(r.w, c.expect.w) << c.pic_w << "x" << c.pic_h;
        EXPECT_EQ(r.h, c.expect.h) << c.pic_w << "x" << c.pic_h;
    }
}

TEST(DisplayGeometry, DefaultWindowSizeFollowsThePicture)
{
    // A forced width of 0 means none is forced. The pixel aspect then widens the picture, 1920 * 4
    // / 3 = 2560, and its height stays. With 800 forced, the height follows the shape: 800 * 1080
    // / 1920 = 450.
    struct Case {
        int forced_w;
        TQRational sar;
        int expect_w, expect_h;
    } cases[] = {{0, {1, 1}, 1920, 1080}, {0, {4, 3}, 2560, 1080}, {800, {1, 1}, 800, 450}};
    for (const Case &c : cases) {
        player_settings.forced_window_width = c.forced_w;
        update_default_window_size(1920, 1080, c.sar);
        EXPECT_EQ(player_settings.default_window_width, c.expect_w) << c.forced_w;
        EXPECT_EQ(player_settings.default_window_height, c.expect_h) << c.forced_w;
    }
    // player_settings is shared by the tests of this program, so the values written above must not
    // stay behind.
    player_settings.forced_window_width = 0;
    player_settings.default_window_width = 640;
    player_settings.default_window_height = 480;
}

TEST(DisplayFormats, MapAndYuvConversionMode)
{
    Uint32 sdl;
    SDL_BlendMode blend;
    // SDL names a packed format by its 32-bit value and the codec library by the order of bytes in
    // memory. On a little-endian machine the bytes B, G, R, A therefore read as ARGB8888.
    ASSERT_TRUE(texture_format_of_pix_fmt(TQ_PIX_FMT_BGRA, &sdl, &blend));
    EXPECT_EQ(sdl, SDL_PIXELFORMAT_ARGB8888);
    EXPECT_EQ(blend, SDL_BLENDMODE_BLEND);
    ASSERT_TRUE(texture_format_of_pix_fmt(TQ_PIX_FMT_YUV420P, &sdl, &blend));
    EXPECT_EQ(sdl, SDL_PIXELFORMAT_IYUV);
    EXPECT_EQ(blend, SDL_BLENDMODE_NONE);
    EXPECT_FALSE(texture_format_of_pix_fmt(TQ_PIX_FMT_GRAY8, &sdl, &blend));
    EXPECT_EQ(pix_fmt_of_texture_format(SDL_PIXELFORMAT_RGB888), TQ_PIX_FMT_BGR0);
    EXPECT_EQ(pix_fmt_of_texture_format(SDL_PIXELFORMAT_ABGR8888), TQ_PIX_FMT_RGBA);

    // renderer_formats is global. The test replaces its entries and has to put the copy back
    // before it ends.
    RendererFormats saved = renderer_formats;
    // RGB565 has no counterpart in the map and is skipped, so two renderer formats yield a list of
    // one.
    renderer_formats.count = 2;
    renderer_formats.formats[0] = SDL_PIXELFORMAT_RGB565;
    renderer_formats.formats[1] = SDL_PIXELFORMAT_ABGR8888;
    int list[8];
    ASSERT_EQ(sink_pixel_formats(list, 8), 1);
    EXPECT_EQ(list[0], TQ_PIX_FMT_RGBA);
    // Hides the second entry, so only the unmapped RGB565 is left and the fallback list is used.
    renderer_formats.count = 1;
    ASSERT_EQ(sink_pixel_formats(list, 8), 1) << "no format maps: the pair every renderer takes";
    EXPECT_EQ(list[0], TQ_PIX_FMT_BGRA);
    renderer_formats = saved;

    // The pixel format is decided first: BGRA gives -1 although its range and space match the
    // first row. For YUV, full range gives the JPEG mode whatever the colour space is. Only
    // limited range looks at the space, where BT470BG and SMPTE170M share BT601 and an unspecified
    // one leaves the choice to SDL.
    struct Mode {
        int format;
        TQColorRange range;
        TQColorSpace space;
        int expect;
    } modes[] = {
        {TQ_PIX_FMT_YUV420P, TQCOL_RANGE_JPEG, TQCOL_SPC_BT709, SDL_YUV_CONVERSION_JPEG},
        {TQ_PIX_FMT_YUV420P, TQCOL_RANGE_MPEG, TQCOL_SPC_BT709, SDL_YUV_CONVERSION_BT709},
        {TQ_PIX_FMT_YUYV422, TQCOL_RANGE_MPEG, TQCOL_SPC_BT470BG, SDL_YUV_CONVERSION_BT601},
        {TQ_PIX_FMT_UYVY422, TQCOL_RANGE_MPEG, TQCOL_SPC_SMPTE170M, SDL_YUV_CONVERSION_BT601},
        {TQ_PIX_FMT_YUV420P, TQCOL_RANGE_MPEG, TQCOL_SPC_UNSPECIFIED, SDL_YUV_CONVERSION_AUTOMATIC},
        {TQ_PIX_FMT_BGRA, TQCOL_RANGE_JPEG, TQCOL_SPC_BT709, -1},
    };
    TQFrame *f = tq_frame_alloc();
    for (const Mode &m : modes) {
        f->format = m.format;
        f->color_range = m.range;
        f->colorspace = m.space;
        EXPECT_EQ(yuv_conversion_mode(f), m.expect) << m.format;
    }
    tq_frame_free(&f);
}

TEST(DisplaySubtitles, RectanglesAreClippedToTheCanvas)
{
    // A negative x or y moves to 0 while the size is kept, so -5 with width 20 becomes 0 with
    // width 20. Past the right or bottom edge the size shrinks instead: y 48 on a height of 50
    // leaves 2 rows. At x 120 the position is held at 100, the width becomes 0 and the rectangle
    // counts as invisible.
    struct Case {
        SDL_Rect in, expect;
        bool visible;
    } cases[] = {
        {{-5, 10, 20, 5}, {0, 10, 20, 5}, true},   {{90, 10, 20, 5}, {90, 10, 10, 5}, true},
        {{10, -3, 5, 5}, {10, 0, 5, 5}, true},     {{10, 48, 5, 5}, {10, 48, 5, 2}, true},
        {{120, 10, 5, 5}, {100, 10, 0, 5}, false}, {{0, 0, 100, 50}, {0, 0, 100, 50}, true},
    };
    for (const Case &c : cases) {
        TQSubtitleRect r{};
        r.x = c.in.x, r.y = c.in.y, r.w = c.in.w, r.h = c.in.h;
        EXPECT_EQ(clip_subtitle_rect(&r, 100, 50), c.visible) << c.in.x << "," << c.in.y;
        EXPECT_EQ(r.x, c.expect.x);
        EXPECT_EQ(r.y, c.expect.y);
        EXPECT_EQ(r.w, c.expect.w);
        EXPECT_EQ(r.h, c.expect.h);
    }
}

TEST(DisplayVisualisation, BitsWaveStartAndSpectrumPixels)
{
    // n bits give 2^(n-1) spectrum lines, and the smallest n that covers the height is taken. For
    // 480 rows, 9 bits give only 256 lines, so 10 bits with 512 are needed.
    EXPECT_EQ(spectrum_bits_for_height(1), 1);
    EXPECT_EQ(spectrum_bits_for_height(480), 10);
    EXPECT_EQ(1 << (spectrum_bits_for_height(480) - 1), 512);

    // A mono sine with a period of 97 samples: the search settles on a sample where the
    // wave crosses zero between the 4th and 5th sample after it.
    static int16_t ring[SAMPLE_RING_SIZE];
    for (int i = 0; i < SAMPLE_RING_SIZE; i++)
        ring[i] = (int16_t)(20000 * sin(2 * M_PI * i / 97.0));
    // Searches backwards from sample 50000 in a ring of one channel, so the result lies at or
    // before that position and, as checked next, less than 1000 samples away.
    int start = wave_start_search(ring, 50000, 1);
    EXPECT_LE(start, 50000);
    EXPECT_GT(start, 50000 - 1000);
    // A negative product means that the two samples have opposite signs. At an amplitude of 20000
    // it reaches at most 400 million, which fits an int.
    EXPECT_LT((int)ring[start + 4] * ring[start + 5], 0);

    // The first value drives red and the second green. In mono the second is ignored and green
    // repeats red, so the quiet value must not show there.
    TQComplexFloat loud{4000.0f, 0.0f}, quiet{10.0f, 0.0f};
    Uint32 mono = spectrum_pixel(loud, quiet, 4, false);
    EXPECT_EQ((mono >> 16) & 0xff, (mono >> 8) & 0xff) << "mono: red equals green";
    Uint32 stereo = spectrum_pixel(loud, quiet, 4, true);
    EXPECT_GT((stereo >> 16) & 0xff, (stereo >> 8) & 0xff);
    // The shift keeps everything from the red byte upwards, so 255 also shows that the overflow
    // did not run into the top byte.
    EXPECT_EQ(spectrum_pixel({1e12f, 0}, {0, 0}, 1, true) >> 16, 255u) << "capped at 255";
}

namespace {

// A window and SDL's software renderer on the dummy video driver.
struct RenderFixture : ::testing::Test {
    // The same size is used for the window and for the state's width and height, so a picture
    // position in the tests is also a pixel position in the renderer.
    static constexpr int W = 64, H = 48;
    StatePtr is = make_test_state();
    TQStream video{};
    RendererFormats saved_formats = renderer_formats;
    void SetUp() override
    {
        // SDL looks up this variable when the video subsystem starts, so it has to be set first.
        // No real display is needed then.
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
        player_window.window = SDL_CreateWindow("test", 0, 0, W, H, SDL_WINDOW_HIDDEN);
        ASSERT_NE(player_window.window, nullptr);
        player_window.renderer = SDL_CreateRenderer(player_window.window, -1, SDL_RENDERER_SOFTWARE);
        ASSERT_NE(player_window.renderer, nullptr) << SDL_GetError();
        is->width = W;
        is->height = H;
        is->video_stream = &video;
        is->display_mode = SHOW_MODE_VIDEO;
    }
    void TearDown() override
    {
        // Destroying a renderer also destroys its textures, so they are freed before it. The
        // pointers are then cleared, because the state lives on until the fixture itself is
        // destroyed and must not hold freed textures.
        for (SDL_Texture **t : {&is->video_texture, &is->subtitle_texture, &is->visualisation_texture})
            if (*t)
                SDL_DestroyTexture(*t);
        is->video_texture = is->subtitle_texture = is->visualisation_texture = nullptr;
        SDL_DestroyRenderer(player_window.renderer);
        SDL_DestroyWindow(player_window.window);
        player_window.renderer = nullptr;
        player_window.window = nullptr;
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        renderer_formats = saved_formats;
    }
    // Shows a BGRA picture of w x h whose pixel (x, y) comes from colour(x, y).
    template <class F> void show_bgra(int w, int h, F colour, bool stored_upside_down)
    {
        // Takes a picture through the queue as a decoder would: fill a writable slot, commit it,
        // make it the last shown frame, then render that frame.
        QueuedFrame *vp = wait_writable_slot(&is->picture_queue);
        TQFrame *f = vp->frame;
        f->format = TQ_PIX_FMT_BGRA;
        f->width = w;
        f->height = h;
        ASSERT_EQ(tq_frame_get_buffer(f, 0), 0);
        for (int y = 0; y < h; y++) {
            // With h = 48, the top row y = 0 is stored at row 47. Pointing data[0] at that row and
            // negating linesize below makes a walk from data[0] go from top to bottom again.
            int row = stored_upside_down ? h - 1 - y : y;
            // Steps by linesize and not by w * 4, since the library may pad rows for alignment.
            uint32_t *p = (uint32_t *)(f->data[0] + row * f->linesize[0]);
            for (int x = 0; x < w; x++)
                p[x] = colour(x, y);
        }
        if (stored_upside_down) {
            f->data[0] += f->linesize[0] * (h - 1);
            f->linesize[0] = -f->linesize[0];
        }
        vp->width = w;
        vp->height = h;
        vp->sample_aspect_ratio = {1, 1};
        vp->serial = is->video_packets.serial;
        vp->pts = 0;
        // Marks the frame as not yet uploaded, so rendering copies these pixels into the texture.
        vp->in_texture = 0;
        commit_frame(&is->picture_queue);
        // The new picture becomes the last shown one (the previous one is released).
        advance_frame_queue(&is->picture_queue);
        render_display(is.get());
    }
    uint32_t pixel(int x, int y)
    {
        uint32_t v = 0;
        SDL_Rect r{x, y, 1, 1};
        EXPECT_EQ(SDL_RenderReadPixels(player_window.renderer, &r, SDL_PIXELFORMAT_ARGB8888, &v, 4), 0);
        // Drops the alpha byte, so expected values are plain 0xRRGGBB and the ARGB constants are
        // masked before they are compared.
        return v & 0xffffff;
    }
    void restore_frame_pointer()
    {
        TQFrame *f = last_shown_frame(&is->picture_queue)->frame;
        // Undoes the shift made for an upside-down picture and leaves an upright one alone.
        // linesize is made positive first, because the step back to the start of the buffer uses
        // it.
        if (f->linesize[0] < 0) {
            f->linesize[0] = -f->linesize[0];
            f->data[0] -= f->linesize[0] * (f->height - 1);
        }
    }
};

constexpr uint32_t RED = 0xffff0000, BLUE = 0xff0000ff, CLEAR = 0x00000000;

} // namespace

TEST_F(RenderFixture, PicturesStoredUpsideDownShowUpright)
{
    for (bool upside_down : {false, true}) {
        show_bgra(W, H, [](int, int y) { return y < H / 2 ? RED : BLUE; }, upside_down);
        // Rows 2 and 45 lie well away from the colour change at row 24, so scaling at the border
        // cannot affect them.
        EXPECT_EQ(pixel(W / 2, 2), RED & 0xffffff) << upside_down;
        EXPECT_EQ(pixel(W / 2, H - 3), BLUE & 0xffffff) << upside_down;
        restore_frame_pointer();
    }
}

TEST_F(RenderFixture, LetterboxesInBlack)
{
    // 32x12 doubles to 64x24 in a 64x48 window, which leaves bars of (48 - 24) / 2 = 12 rows. Row
    // 2 is in the upper bar and row 24 in the picture.
    show_bgra(32, 12, [](int, int) { return RED; }, false);
    EXPECT_EQ(pixel(W / 2, 2), 0u) << "bar above the 64x24 picture";
    EXPECT_EQ(pixel(W / 2, H / 2), RED & 0xffffff);
}

TEST_F(RenderFixture, TransparentPicturesShowTheChosenBackground)
{
    struct Case {
        int kind;
        uint8_t colour[4];
        uint32_t at_origin;
    } cases[] = {
        {BACKGROUND_NONE, {}, 0x000000},
        {BACKGROUND_COLOR, {0, 255, 0, 255}, 0x00ff00},
    };
    for (const Case &c : cases) {
        is->display_params.background_kind = c.kind;
        memcpy(is->display_params.background_color, c.colour, 4);
        // Every pixel has alpha 0, so what is read back is the background alone.
        show_bgra(W, H, [](int, int) { return CLEAR; }, false);
        EXPECT_EQ(pixel(1, 1), c.at_origin) << c.kind;
        // Makes the next row create its own texture, since a kept one would be reused at this size
        // and format.
        SDL_DestroyTexture(is->video_texture);
        is->video_texture = nullptr;
    }
}

TEST_F(RenderFixture, CheckerboardOfSixtyFourPixelSquares)
{
    // The fixture's 64x48 window would hold only one square. The larger pair is stored in
    // player_window, so TearDown destroys it like the original.
    SDL_DestroyRenderer(player_window.renderer);
    SDL_DestroyWindow(player_window.window);
    player_window.window = SDL_CreateWindow("test", 0, 0, 256, 192, SDL_WINDOW_HIDDEN);
    player_window.renderer = SDL_CreateRenderer(player_window.window, -1, SDL_RENDERER_SOFTWARE);
    is->width = 256;
    is->height = 192;
    is->display_params.background_kind = BACKGROUND_TILES;
    show_bgra(256, 192, [](int, int) { return CLEAR; }, false);
    // A square is light (237) when x / 64 + y / 64 is even and darker (222) when it is odd. For
    // (200, 130) that is 3 + 2 = 5, so 222; for (70, 70) it is 1 + 1 = 2, so 237.
    struct Probe {
        int x, y;
        uint32_t grey;
    } probes[] = {{10, 10, 237}, {70, 10, 222}, {10, 70, 222}, {70, 70, 237}, {130, 10, 237}, {200, 130, 222}};
    for (const Probe &p : probes)
        EXPECT_EQ(pixel(p.x, p.y), p.grey * 0x010101u) << p.x << "," << p.y;
}

TEST_F(RenderFixture, TexturesAreReusedForTheSameFormatAndSize)
{
    SDL_Texture *t = nullptr;
    ASSERT_EQ(ensure_texture(&t, SDL_PIXELFORMAT_ARGB8888, 16, 16, SDL_BLENDMODE_BLEND, true), 0);
    SDL_Texture *first = t;
    ASSERT_EQ(ensure_texture(&t, SDL_PIXELFORMAT_ARGB8888, 16, 16, SDL_BLENDMODE_NONE, false), 0);
    EXPECT_EQ(t, first);
    SDL_BlendMode mode;
    SDL_GetTextureBlendMode(t, &mode);
    EXPECT_EQ(mode, SDL_BLENDMODE_BLEND) << "a reused texture keeps its blend mode";
    // The new width forces a new texture into t, so the pointer kept in first must not be used
    // from here on.
    ASSERT_EQ(ensure_texture(&t, SDL_PIXELFORMAT_ARGB8888, 32, 16, SDL_BLENDMODE_NONE, false), 0);
    Uint32 format;
    int access, w, h;
    SDL_QueryTexture(t, &format, &access, &w, &h);
    EXPECT_EQ(w, 32);
    // This texture belongs to the test and not to the state, so TearDown would not find it.
    SDL_DestroyTexture(t);
}

TEST_F(RenderFixture, BitmapSubtitleIsDrawnOverThePictureAndClearedInside)
{
    TQStream subs{};
    is->subtitle_stream = &subs;
    QueuedFrame *sp = wait_writable_slot(&is->subtitle_frame_queue);
    sp->serial = is->subtitle_packets.serial;
    sp->pts = 0;
    sp->width = W;
    sp->height = H;
    sp->sub.end_display_time = 1000;
    TQSubtitleRect *r = tq_subtitle_add_rect(&sp->sub);
    ASSERT_NE(r, nullptr);
    // 20x10 pixels from (50, 40): reaches past the 64x48 canvas on two sides.
    r->x = 50, r->y = 40, r->w = 20, r->h = 10;
    r->type = TQ_SUBTITLE_BITMAP;
    r->nb_colors = 2;
    r->linesize[0] = 20;
    // Bitmap subtitles store one palette index per pixel. Every byte is 1, so the whole rectangle
    // takes the colour of entry 1 below.
    r->data[0] = (uint8_t *)tq_mallocz(20 * 10);
    memset(r->data[0], 1, 20 * 10);
    // Room for 256 palette entries of 4 bytes, though only two are declared as used.
    r->data[1] = (uint8_t *)tq_mallocz(1024);
    uint32_t *palette = (uint32_t *)r->data[1];
    palette[1] = 0xffffff00; // opaque yellow
    commit_frame(&is->subtitle_frame_queue);

    show_bgra(W, H, [](int, int) { return BLUE; }, false);
    EXPECT_EQ(pixel(55, 44), 0xffff00u) << "the subtitle covers the picture";
    EXPECT_EQ(pixel(10, 10), BLUE & 0xffffff);
    // 64 - 50 = 14 columns and 48 - 40 = 8 rows are left. Rendering changes the rectangle inside
    // the queued subtitle, so later steps work with the clipped size.
    EXPECT_EQ(r->w, 14) << "the stored rectangle was clipped to the canvas";
    EXPECT_EQ(r->h, 8);
    clear_subtitle_rects(is.get(), sp);
    // Marks the subtitle as already uploaded. Otherwise the next render would copy the bitmap into
    // the texture again and cover the cleared area.
    sp->in_texture = 1;
    is->redraw_pending = 1;
    render_display(is.get());
    EXPECT_EQ(pixel(55, 44), BLUE & 0xffffff) << "cleared subtitle texture";
}

TEST_F(RenderFixture, WavesDrawEachChannelAroundItsCentreLine)
{
    TQStream audio{};
    is->audio_stream = &audio;
    is->display_mode = SHOW_MODE_WAVES;
    is->is_paused = 1; // draws from last_wave_start: a fixed place in the ring
    tq_channel_layout_default(&is->audio_target_params.ch_layout, 1);
    // With the same value everywhere the start position in the ring does not matter, and each
    // column of the wave looks alike.
    for (int i = 0; i < SAMPLE_RING_SIZE; i++)
        is->sample_ring[i] = 16000;
    render_display(is.get());
    // h2 = 48 * 9 / 20 = 21, so a sample of 16000 draws 10 pixels below the centre line.
    EXPECT_EQ(pixel(5, H / 2 + 5), 0xffffffu);
    // Row 36 lies beyond the 10 pixels drawn from centre row 24, and the next probe at row 19
    // shows that a positive sample draws nothing above the centre.
    EXPECT_EQ(pixel(5, H / 2 + 12), 0u);
    EXPECT_EQ(pixel(5, H / 2 - 5), 0u);
}
