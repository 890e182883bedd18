// Painting bitmap subtitle rectangles onto the bgra canvas of a subtitle-fed input.
#include "korvex/korvex_filter_fps.h"

#include <cstring>

#include "tqcodec/tqcodec.h"
#include "tqutil/error.h"
#include "tqutil/frame.h"
#include "tqutil/log.h"

// Checks type and bounds before any write, then copies the rectangle in by turning each one-byte
// palette index into a four-byte colour. subtitle_canvas_push runs it for each rectangle of a
// subtitle over a blank canvas and ignores the result, so one refused rectangle does not cost the
// others.
int subtitle_canvas_draw_rect(TQFrame *canvas, const TQSubtitleRect *r, void *logctx)
{
    if (r->type != TQ_SUBTITLE_BITMAP) {
        tq_log(logctx, LOG_LEVEL_WARNING, "sub2video: non-bitmap subtitle\n");
        return TQERROR(EINVAL);
    }
    // Sums in 64 bits: positions and sizes come from the subtitle stream.
    if ((int64_t)r->x + r->w > canvas->width || r->x < 0 || r->y < 0 || (int64_t)r->y + r->h > canvas->height) {
        tq_log(logctx, LOG_LEVEL_WARNING, "sub2video: rectangle (%d %d %d %d) overflowing %d %d\n", r->x, r->y, r->w,
               r->h, canvas->width, canvas->height);
        return TQERROR(ERANGE);
    }

    const uint8_t *src = r->data[0];
    const uint8_t *palette = r->data[1];
    // With x=10, y=2 and a linesize of 2560, the first pixel lies at byte 2*2560 + 10*4 = 5160.
    uint8_t *dst = canvas->data[0] + (ptrdiff_t)r->y * canvas->linesize[0] + (ptrdiff_t)r->x * 4;
    for (int y = 0; y < r->h; y++) {
        uint32_t *row = reinterpret_cast<uint32_t *>(dst);
        for (int x = 0; x < r->w; x++) {
            uint32_t colour;
            // Copied, not blended: where rectangles overlap, the later one wins, alpha included.
            std::memcpy(&colour, palette + 4 * src[x], sizeof(colour));
            row[x] = colour;
        }
        src += r->linesize[0];
        dst += canvas->linesize[0];
    }
    return 0;
}
