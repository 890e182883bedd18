// Drawing: the window's first showing, pictures as textures, subtitles over them, the
// background of transparent pictures, and the waves and spectrum of the audio.
#pragma once

#include "plovik/plovik_state.h"

// The texture-format map: SDL format to the library's pixel format (TQ_PIX_FMT_NONE for
// layouts the library has no format for).
struct TextureFormatEntry {
    Uint32 sdl_format;
    int pix_fmt;
};
extern const TextureFormatEntry texture_format_map[19];
// The library format of an SDL texture format, or TQ_PIX_FMT_NONE.
int pix_fmt_of_texture_format(Uint32 sdl_format);
// The SDL format and blend mode for a library format; false when the map has none.
bool texture_format_of_pix_fmt(int pix_fmt, Uint32 *sdl_format, SDL_BlendMode *blend);
// The library formats the renderer can show, in the renderer's order. When none of its
// formats maps, the one pair every renderer takes (ARGB8888 / bgra) is offered.
int sink_pixel_formats(int *out, int max);

SDL_Rect fit_picture_rect(int x, int y, int w, int h, int pic_width, int pic_height, TQRational sar);
void update_default_window_size(int width, int height, TQRational sar);

// SDL_YUV_CONVERSION_* for a frame, or -1 when the frame is not one SDL converts.
int yuv_conversion_mode(const TQFrame *frame);
int ensure_texture(SDL_Texture **texture, Uint32 format, int width, int height, SDL_BlendMode blend, bool clear);
// Uploads a frame into the video texture. 0 or -1.
int upload_picture(SDL_Texture **texture, const TQFrame *frame);
// Clips a subtitle rectangle to a w x h canvas, in place. False when nothing is left.
bool clip_subtitle_rect(TQSubtitleRect *r, int w, int h);
// Zeroes the texture area of every rectangle of a shown subtitle.
void clear_subtitle_rects(VideoState *is, QueuedFrame *sp);
// The fill rectangles of the checkerboard behind a transparent picture, drawn in order
// with greys 237, 222, 237. Returns how many were written (at most max).
struct TileRect {
    SDL_Rect rect;
    uint8_t grey;
};
int checkerboard_rects(const SDL_Rect &area, TileRect *out, int max);

// Visualisation geometry: log2 of the transform length for a window height.
int spectrum_bits_for_height(int height);
// The ring position where the waves start: refined to a rising zero crossing.
int wave_start_search(const int16_t *ring, int start, int channels);
// One spectrum pixel from the magnitudes of channel 0 and 1 (b = a for mono).
Uint32 spectrum_pixel(TQComplexFloat c0, TQComplexFloat c1, int bins, bool stereo);

// One complete drawing of the window, ending with the present.
void render_display(VideoState *is);

// The waves or the spectrum of the last played audio (plovik_visual.cpp).
void draw_visualisation(VideoState *is);
