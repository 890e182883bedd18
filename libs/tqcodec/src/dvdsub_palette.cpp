// Palette texts of DVD subtitle streams ("palette: rrggbb, ..." as in .idx headers).
#include <cstdlib>
#include <cstring>

#include "codec_internal.h"
#include "dvdsub_palette.h"
#include "tqutil/error.h"
#include "tqutil/mem.h"
#include "tqutil/tqstring.h"

// Supplies the 16 RGB entries for a subtitle stream from an option text, the extradata or this
// built-in table. The loader fills in the table first and then lets the parser replace entries
// from the chosen text, so the output is complete even when no text is found.
static const uint32_t default_clut[16] = {0x000000, 0xffffff, 0x808080, 0x202020, 0xff0000, 0x00ff00,
                                          0x0000ff, 0xffff00, 0xff00ff, 0x00ffff, 0x800000, 0x008000,
                                          0x000080, 0x808000, 0x800080, 0x008080};

int dvdsub_parse_palette(uint32_t clut[16], const char *p)
{
    uint32_t tmp[16];
    // A short list keeps the built-in colours for the rest. Working on a copy leaves clut
    // untouched when a later entry is bad.
    memcpy(tmp, default_clut, sizeof(tmp));
    for (int i = 0; i < 16 && *p; i++) {
        while (*p == ' ' || *p == ',')
            p++;
        if (!*p || *p == '\n' || *p == '\r')
            break;
        char *end;
        unsigned long v = strtoul(p, &end, 16);
        if (end == p || v > 0xffffff)
            return TQERROR(EINVAL);
        tmp[i] = (uint32_t)v;
        p = end;
    }
    memcpy(clut, tmp, sizeof(tmp));
    return 0;
}

int dvdsub_load_palette(TQCodecContext *cctx, const char *option, uint32_t clut[16])
{
    // A non-empty option decides alone: if it is invalid, the extradata is not tried.
    memcpy(clut, default_clut, 16 * sizeof(uint32_t));
    if (option && *option) {
        int ret = dvdsub_parse_palette(clut, option);
        if (ret < 0)
            tq_log(cctx, LOG_LEVEL_ERROR, "Invalid palette '%s'\n", option);
        return ret;
    }
    if (cctx->extradata_size <= 0)
        return 0;
    // The extradata is text; look for the palette line within its bounds.
    char *text = tq_strndup((const char *)cctx->extradata, cctx->extradata_size);
    if (!text)
        return TQERROR(ENOMEM);
    int ret = 0;
    for (char *line = text; line && *line;) {
        const char *rest;
        if (tq_stristart(line, "palette:", &rest)) {
            ret = dvdsub_parse_palette(clut, rest);
            break;
        }
        line = strchr(line, '\n');
        if (line)
            line++;
    }
    tq_free(text);
    return ret;
}
