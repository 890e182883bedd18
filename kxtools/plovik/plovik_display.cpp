// Pictures, subtitles, background and the window's first showing.
#include "plovik/plovik_display.h"

#include <algorithm>
#include <cstring>

#include "plovik/plovik_queue.h"
#include "tqscale/tqscale.h"
#include "tqutil/log.h"
#include "tqutil/mathematics.h"
#include "tqutil/mem.h"
#include "tqutil/pixdesc.h"

// Rows whose layout the library has no pixel format for stay TQ_PIX_FMT_NONE and are
// never offered to the filter sink.
const TextureFormatEntry texture_format_map[19] = {
    {SDL_PIXELFORMAT_RGB332, TQ_PIX_FMT_NONE},      {SDL_PIXELFORMAT_RGB444, TQ_PIX_FMT_NONE},
    {SDL_PIXELFORMAT_RGB555, TQ_PIX_FMT_NONE},      {SDL_PIXELFORMAT_BGR555, TQ_PIX_FMT_NONE},
    {SDL_PIXELFORMAT_RGB565, TQ_PIX_FMT_NONE},      {SDL_PIXELFORMAT_BGR565, TQ_PIX_FMT_NONE},
    {SDL_PIXELFORMAT_RGB24, TQ_PIX_FMT_RGB24},      {SDL_PIXELFORMAT_BGR24, TQ_PIX_FMT_BGR24},
    {SDL_PIXELFORMAT_RGB888, TQ_PIX_FMT_BGR0},      {SDL_PIXELFORMAT_BGR888, TQ_PIX_FMT_RGB0},
    {SDL_PIXELFORMAT_RGBX8888, TQ_PIX_FMT_NONE},    {SDL_PIXELFORMAT_BGRX8888, TQ_PIX_FMT_NONE},
    {SDL_PIXELFORMAT_ARGB8888, TQ_PIX_FMT_BGRA},    {SDL_PIXELFORMAT_RGBA8888, TQ_PIX_FMT_ABGR},
    {SDL_PIXELFORMAT_ABGR8888, TQ_PIX_FMT_RGBA},    {SDL_PIXELFORMAT_BGRA8888, TQ_PIX_FMT_ARGB},
    {SDL_PIXELFORMAT_IYUV, TQ_PIX_FMT_YUV420P},     {SDL_PIXELFORMAT_YUY2, TQ_PIX_FMT_YUYV422},
    {SDL_PIXELFORMAT_UYVY, TQ_PIX_FMT_UYVY422},
};

// Gives TQ_PIX_FMT_NONE for an unknown format as well as for a row without a counterpart, so
// callers need only one test.
int pix_fmt_of_texture_format(Uint32 sdl_format)
{
    for (const TextureFormatEntry &e : texture_format_map)
        if (e.sdl_format == sdl_format)
            return e.pix_fmt;
    return TQ_PIX_FMT_NONE;
}

bool texture_format_of_pix_fmt(int pix_fmt, Uint32 *sdl_format, SDL_BlendMode *blend)
{
    // Without this test TQ_PIX_FMT_NONE would match the first row of the table,
    // SDL_PIXELFORMAT_RGB332.
    if (pix_fmt == TQ_PIX_FMT_NONE)
        return false;
    for (const TextureFormatEntry &e : texture_format_map) {
        if (e.pix_fmt != pix_fmt)
            continue;
        *sdl_format = e.sdl_format;
        // Only the formats with an alpha channel blend. draw_background relies on this mode to
        // tell whether anything can show through the picture.
        bool alpha = e.sdl_format == SDL_PIXELFORMAT_ARGB8888 || e.sdl_format == SDL_PIXELFORMAT_RGBA8888 ||
                     e.sdl_format == SDL_PIXELFORMAT_ABGR8888 || e.sdl_format == SDL_PIXELFORMAT_BGRA8888;
        *blend = alpha ? SDL_BLENDMODE_BLEND : SDL_BLENDMODE_NONE;
        return true;
    }
    return false;
}

// Keeps the renderer's order and writes at most max entries. The formats come from the same table
// that upload_picture searches, so each one has a texture format.
int sink_pixel_formats(int *out, int max)
{
    int n = 0;
    for (int i = 0; i < renderer_formats.count && n < max; i++) {
        int fmt = pix_fmt_of_texture_format(renderer_formats.formats[i]);
        if (fmt != TQ_PIX_FMT_NONE)
            out[n++] = fmt;
    }
    // An empty list would leave the sink open to any format, which no texture could take.
    if (!n && max > 0)
        out[n++] = TQ_PIX_FMT_BGRA;
    return n;
}

// Fits the picture's shape into the area and centres it. For an 800x600 area and a 1920x1080
// picture with square pixels, the full height would need a width of 1066, so the width becomes
// 800, the height 450 and y moves down by 75.
SDL_Rect fit_picture_rect(int x, int y, int w, int h, int pic_width, int pic_height, TQRational sar)
{
    TQRational aspect = sar.num > 0 && sar.den > 0 ? sar : TQRational{1, 1};
    // A picture without a size has no shape of its own: it fills the area.
    if (pic_width > 0 && pic_height > 0)
        aspect = tq_mul_q(aspect, TQRational{pic_width, pic_height});
    else
        aspect = TQRational{w > 0 ? w : 1, h > 0 ? h : 1};
    int64_t height = h;
    // Clearing the lowest bit makes the width even. The 64-bit values matter because
    // update_default_window_size can pass INT32_MAX as a side.
    int64_t width = tq_rescale(height, aspect.num, aspect.den) & ~1;
    if (width > w) {
        width = w;
        height = tq_rescale(width, aspect.den, aspect.num) & ~1;
    }
    SDL_Rect r;
    r.x = x + (int)((w - width) / 2);
    r.y = y + (int)((h - height) / 2);
    // An extremely flat or narrow picture still gets a side of one pixel.
    r.w = width > 1 ? (int)width : 1;
    r.h = height > 1 ? (int)height : 1;
    return r;
}

void update_default_window_size(int width, int height, TQRational sar)
{
    int max_width = setting_load(player_settings.forced_window_width);
    int max_height = setting_load(player_settings.forced_window_height);
    if (!max_width)
        max_width = INT32_MAX;
    if (!max_height)
        max_height = INT32_MAX;
    // With no forced side the picture's own height sets the size. With one forced side the other
    // limit stays out of reach: a forced width of 640 turns 1920x1080 into 640x360.
    if (max_width == INT32_MAX && max_height == INT32_MAX)
        max_height = height;
    SDL_Rect r = fit_picture_rect(0, 0, max_width, max_height, width, height, sar);
    setting_store(player_settings.default_window_width, r.w);
    setting_store(player_settings.default_window_height, r.h);
}

int yuv_conversion_mode(const TQFrame *frame)
{
    // -1 tells draw_picture to leave SDL's conversion mode alone, since these pictures are not
    // uploaded as YUV.
    if (frame->format != TQ_PIX_FMT_YUV420P && frame->format != TQ_PIX_FMT_YUYV422 &&
        frame->format != TQ_PIX_FMT_UYVY422)
        return -1;
    // Full range is tested first and so wins over the colour space.
    if (frame->color_range == TQCOL_RANGE_JPEG)
        return SDL_YUV_CONVERSION_JPEG;
    if (frame->colorspace == TQCOL_SPC_BT709)
        return SDL_YUV_CONVERSION_BT709;
    if (frame->colorspace == TQCOL_SPC_BT470BG || frame->colorspace == TQCOL_SPC_SMPTE170M)
        return SDL_YUV_CONVERSION_BT601;
    return SDL_YUV_CONVERSION_AUTOMATIC;
}

// Reuses the texture while its format and size match. blend and clear act only on a new one, so a
// reused texture keeps its old pixels until they are overwritten or cleared.
int ensure_texture(SDL_Texture **texture, Uint32 format, int width, int height, SDL_BlendMode blend, bool clear)
{
    Uint32 old_format;
    int access, w, h;
    if (*texture && !SDL_QueryTexture(*texture, &old_format, &access, &w, &h) && old_format == format &&
        w == width && h == height)
        return 0;
    if (*texture)
        SDL_DestroyTexture(*texture);
    if (!(*texture = SDL_CreateTexture(player_window.renderer, format, SDL_TEXTUREACCESS_STREAMING, width, height)))
        return -1;
    if (SDL_SetTextureBlendMode(*texture, blend) < 0)
        return -1;
    if (clear) {
        void *pixels;
        int pitch;
        if (SDL_LockTexture(*texture, nullptr, &pixels, &pitch) < 0)
            return -1;
        memset(pixels, 0, (size_t)pitch * height);
        SDL_UnlockTexture(*texture);
    }
    tq_log(nullptr, LOG_LEVEL_VERBOSE, "Created %dx%d texture with %s.\n", width, height,
           SDL_GetPixelFormatName(format));
    return 0;
}

int upload_picture(SDL_Texture **texture, const TQFrame *frame)
{
    Uint32 sdl_format;
    SDL_BlendMode blend;
    if (!texture_format_of_pix_fmt(frame->format, &sdl_format, &blend)) {
        const char *name = tq_get_pix_fmt_name(frame->format);
        tq_log(nullptr, LOG_LEVEL_ERROR, "Cannot show pictures in pixel format %s.\n", name ? name : "none");
        return -1;
    }
    if (ensure_texture(texture, sdl_format, frame->width, frame->height, blend, false) < 0)
        return -1;
    const int *ls = frame->linesize;
    if (sdl_format == SDL_PIXELFORMAT_IYUV) {
        if (ls[0] > 0 && ls[1] > 0 && ls[2] > 0)
            return SDL_UpdateYUVTexture(*texture, nullptr, frame->data[0], ls[0], frame->data[1], ls[1],
                                        frame->data[2], ls[2]) < 0 ? -1 : 0;
        // With negative linesizes data points at the top row, which lies last in memory. SDL gets
        // the lowest address and a positive pitch, so the rows arrive bottom first and
        // draw_picture flips them back. For a linesize of -1920 and 1080 rows the start is 1920 *
        // 1079 bytes before data[0].
        if (ls[0] < 0 && ls[1] < 0 && ls[2] < 0) {
            // Rounds up because 4:2:0 chroma has half the rows: 1079 rows need 540.
            int ch = (frame->height + 1) / 2;
            return SDL_UpdateYUVTexture(*texture, nullptr, frame->data[0] + ls[0] * (frame->height - 1), -ls[0],
                                        frame->data[1] + ls[1] * (ch - 1), -ls[1], frame->data[2] + ls[2] * (ch - 1),
                                        -ls[2]) < 0 ? -1 : 0;
        }
        tq_log(nullptr, LOG_LEVEL_ERROR, "Mixed negative and positive linesizes are not supported.\n");
        return -1;
    }
    if (ls[0] < 0)
        return SDL_UpdateTexture(*texture, nullptr, frame->data[0] + ls[0] * (frame->height - 1), -ls[0]) < 0 ? -1
                                                                                                             : 0;
    return SDL_UpdateTexture(*texture, nullptr, frame->data[0], ls[0]) < 0 ? -1 : 0;
}

bool clip_subtitle_rect(TQSubtitleRect *r, int w, int h)
{
    // x and y are clipped before the sizes, because the space left depends on them. In a texture
    // 720 wide, x 700 and width 100 leave a width of 20. The result is false when nothing is left
    // to draw.
    r->x = r->x < 0 ? 0 : r->x > w ? w : r->x;
    r->y = r->y < 0 ? 0 : r->y > h ? h : r->y;
    r->w = r->w < 0 ? 0 : r->w > w - r->x ? w - r->x : r->w;
    r->h = r->h < 0 ? 0 : r->h > h - r->y ? h - r->y : r->h;
    return r->w > 0 && r->h > 0;
}

// ensure_texture clears only new textures, so without this a subtitle's pixels would stay in the
// texture beside the next one's.
void clear_subtitle_rects(VideoState *is, QueuedFrame *sp)
{
    if (!is->subtitle_texture)
        return;
    for (unsigned i = 0; i < sp->sub.num_rects; i++) {
        const TQSubtitleRect *r = sp->sub.rects[i];
        // The rectangles were clipped to the texture when they were drawn.
        if (r->w <= 0 || r->h <= 0)
            continue;
        SDL_Rect area{r->x, r->y, r->w, r->h};
        uint8_t *pixels;
        int pitch;
        if (SDL_LockTexture(is->subtitle_texture, &area, (void **)&pixels, &pitch))
            continue;
        // Rows lie pitch bytes apart, but only the rectangle's own 4 bytes per pixel are cleared.
        // Zero is fully transparent in ARGB8888.
        for (int y = 0; y < r->h; y++, pixels += pitch)
            memset(pixels, 0, (size_t)r->w * 4);
        SDL_UnlockTexture(is->subtitle_texture);
    }
}

int checkerboard_rects(const SDL_Rect &area, TileRect *out, int max)
{
    int n = 0;
    auto add = [&](int x, int y, int w, int h, uint8_t grey) {
        if (n < max && w > 0 && h > 0)
            out[n++] = {{x, y, w, h}, grey};
    };
    // The layers rely on their order: the whole area light, then darker columns, darker rows, and
    // light squares again where those cross. Steps of 128 cover two tiles of 64. An area of
    // 200x100 gives 1 + 2 + 1 + 2 = 6 rectangles, and the caller has to draw them in the order
    // returned.
    add(area.x, area.y, area.w, area.h, 237);
    for (int x = 0; x < area.w; x += 128)
        add(area.x + x, area.y, std::min(64, area.w - x), area.h, 222);
    for (int y = 0; y < area.h; y += 128)
        add(area.x, area.y + y, area.w, std::min(64, area.h - y), 222);
    for (int y = 0; y < area.h; y += 128)
        for (int x = 0; x < area.w; x += 128)
            add(area.x + x, area.y + y, std::min(64, area.w - x), std::min(64, area.h - y), 237);
    return n;
}

namespace {

void fill_rect(int x, int y, int w, int h)
{
    if (!w || !h)
        return;
    SDL_Rect r{x, y, w, h};
    SDL_RenderFillRect(player_window.renderer, &r);
}

void draw_background(VideoState *is, const SDL_Rect &rect)
{
    SDL_BlendMode mode;
    // The blend mode stands for an alpha channel, so an opaque picture gets no background. The
    // texture must already hold the picture's format, which is why draw_picture uploads first.
    if (SDL_GetTextureBlendMode(is->video_texture, &mode) < 0 || mode != SDL_BLENDMODE_BLEND)
        return;
    const DisplayParams &dp = is->display_params;
    if (dp.background_kind == BACKGROUND_NONE) {
        SDL_SetTextureBlendMode(is->video_texture, SDL_BLENDMODE_NONE);
    } else if (dp.background_kind == BACKGROUND_COLOR) {
        SDL_SetRenderDrawColor(player_window.renderer, dp.background_color[0], dp.background_color[1],
                               dp.background_color[2], dp.background_color[3]);
        fill_rect(rect.x, rect.y, rect.w, rect.h);
    } else {
        // One buffer serves all calls, which keeps it off the stack but allows only one thread in
        // here at a time. A 3840x2160 area needs 31 * 18 = 558 entries.
        static TileRect tiles[4096];
        int n = checkerboard_rects(rect, tiles, 4096);
        for (int i = 0; i < n; i++) {
            SDL_SetRenderDrawColor(player_window.renderer, tiles[i].grey, tiles[i].grey, tiles[i].grey, 255);
            fill_rect(tiles[i].rect.x, tiles[i].rect.y, tiles[i].rect.w, tiles[i].rect.h);
        }
    }
}

// Converts sp's bitmaps into the subtitle texture. False stops the picture's drawing.
bool convert_subtitle(VideoState *is, QueuedFrame *sp, const QueuedFrame *vp)
{
    // The decoder may report no canvas size; the subtitle's coordinates are then taken to be those
    // of the picture.
    if (!sp->width || !sp->height) {
        sp->width = vp->width;
        sp->height = vp->height;
    }
    if (ensure_texture(&is->subtitle_texture, SDL_PIXELFORMAT_ARGB8888, sp->width, sp->height, SDL_BLENDMODE_BLEND,
                       true) < 0)
        return false;
    for (unsigned i = 0; i < sp->sub.num_rects; i++) {
        TQSubtitleRect *r = sp->sub.rects[i];
        if (!clip_subtitle_rect(r, sp->width, sp->height))
            continue;
        // Both sides have the same size, so only the palette is turned into BGRA, the layout
        // texture_format_map pairs with ARGB8888. The old scaler goes in and the result replaces
        // it.
        is->subtitle_scaler = tqs_getCachedContext(is->subtitle_scaler, r->w, r->h, TQ_PIX_FMT_PAL8, r->w, r->h,
                                                   TQ_PIX_FMT_BGRA, 0, nullptr, nullptr, nullptr);
        if (!is->subtitle_scaler) {
            tq_log(nullptr, LOG_LEVEL_FATAL, "Cannot initialize the conversion context\n");
            return false;
        }
        SDL_Rect area{r->x, r->y, r->w, r->h};
        uint8_t *pixels[4] = {};
        int pitch[4] = {};
        if (!SDL_LockTexture(is->subtitle_texture, &area, (void **)pixels, pitch)) {
            tqs_scale(is->subtitle_scaler, r->data, r->linesize, 0, r->h, pixels, pitch);
            SDL_UnlockTexture(is->subtitle_texture);
        }
    }
    // Later redraws find the flag set and use the texture without converting again.
    sp->in_texture = 1;
    return true;
}

void draw_picture(VideoState *is)
{
    QueuedFrame *vp = last_shown_frame(&is->picture_queue);
    SDL_Rect rect = fit_picture_rect(is->x_left, is->y_top, is->width, is->height, vp->width, vp->height,
                                     vp->sample_aspect_ratio);
    is->display_params.x = rect.x;
    is->display_params.y = rect.y;
    is->display_params.w = rect.w;
    is->display_params.h = rect.h;

    QueuedFrame *sp = nullptr;
    if (is->subtitle_stream.load() && frames_remaining(&is->subtitle_frame_queue) > 0) {
        sp = current_frame(&is->subtitle_frame_queue);
        // The start offset is in milliseconds: a pts of 10 and an offset of 500 show the subtitle
        // from 10.5 on. For a picture without a time pts is NAN, the comparison fails and no
        // subtitle is drawn.
        if (vp->pts >= sp->pts + (float)sp->sub.start_display_time / 1000) {
            if (!sp->in_texture && !convert_subtitle(is, sp, vp))
                return;
        } else {
            sp = nullptr;
        }
    }

    // SDL keeps one conversion mode for the whole program, so it is set for this picture and put
    // back to automatic on both ways out below.
    int mode = yuv_conversion_mode(vp->frame);
    if (mode >= 0)
        SDL_SetYUVConversionMode((SDL_YUV_CONVERSION_MODE)mode);
    // A picture that is drawn again is already in the texture, so it is uploaded only once.
    if (!vp->in_texture) {
        if (upload_picture(&is->video_texture, vp->frame) < 0) {
            SDL_SetYUVConversionMode(SDL_YUV_CONVERSION_AUTOMATIC);
            return;
        }
        vp->in_texture = 1;
        vp->flip_vertical = vp->frame->linesize[0] < 0;
    }
    draw_background(is, rect);
    SDL_RenderCopyEx(player_window.renderer, is->video_texture, nullptr, &rect, 0, nullptr,
                     vp->flip_vertical ? SDL_FLIP_VERTICAL : SDL_FLIP_NONE);
    SDL_SetYUVConversionMode(SDL_YUV_CONVERSION_AUTOMATIC);
    // Stretched over the same rectangle as the picture, so subtitle positions scale with it.
    if (sp)
        SDL_RenderCopy(player_window.renderer, is->subtitle_texture, nullptr, &rect);
}

void open_window(VideoState *is)
{
    // Each side is chosen on its own: a forced value wins, and 0 falls back to the default that
    // update_default_window_size stored.
    int w = setting_load(player_settings.forced_window_width);
    int h = setting_load(player_settings.forced_window_height);
    if (!w)
        w = setting_load(player_settings.default_window_width);
    if (!h)
        h = setting_load(player_settings.default_window_height);
    if (!player_settings.window_title)
        player_settings.window_title = tq_strdup(is->input_name);
    SDL_SetWindowTitle(player_window.window, player_settings.window_title);
    SDL_SetWindowSize(player_window.window, w, h);
    SDL_SetWindowPosition(player_window.window, player_settings.window_left, player_settings.window_top);
    if (player_settings.full_screen)
        SDL_SetWindowFullscreen(player_window.window, SDL_WINDOW_FULLSCREEN_DESKTOP);
    SDL_ShowWindow(player_window.window);
    // A width other than 0 also tells render_display that the window has been opened.
    is->width = w;
    is->height = h;
}

} // namespace



void render_display(VideoState *is)
{
    if (!is->width)
        open_window(is);
    SDL_SetRenderDrawColor(player_window.renderer, 0, 0, 0, 255);
    SDL_RenderClear(player_window.renderer);
    // Without an audio stream there is nothing to visualise, so the picture is drawn whatever the
    // display mode.
    if (is->audio_stream.load() && is->display_mode != SHOW_MODE_VIDEO)
        draw_visualisation(is);
    else if (is->video_stream.load())
        draw_picture(is);
    SDL_RenderPresent(player_window.renderer);
}
