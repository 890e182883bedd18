// The catalogues of the utility library's value tables: pixel formats, channel layouts,
// sample formats, dispositions and colour names.
#include <cstdio>
#include <cstring>

#include "opt_common/opt_common.h"
#include "opt_common/opt_common_info.h"

#include "tqscale/tqscale.h"
#include "tqutil/channel_layout.h"
#include "tqutil/media_names.h"
#include "tqutil/parseutils.h"
#include "tqutil/pixdesc.h"
#include "tqutil/samplefmt.h"

// Channel numbers the layout catalogue walks.
static constexpr int listed_channel_count = 63;

// Each row is printed in two steps: the fixed columns with the depth of the first component, then
// the remaining depths and the line end.
int list_pixel_formats(void *, const char *, const char *)
{
    std::printf("Pixel formats:\n"
                "I.... = Supported Input  format for conversion\n"
                ".O... = Supported Output format for conversion\n"
                "..H.. = Hardware accelerated format\n"
                "...P. = Paletted format\n"
                "....B = Bitstream format\n"
                "FLAGS NAME            NB_COMPONENTS BITS_PER_PIXEL BIT_DEPTHS\n"
                "-----\n");
    for (const TQPixFmtDescriptor *d = nullptr; (d = tq_pix_fmt_desc_next(d));) {
        int id = tq_pix_fmt_desc_get_id(d);
        std::printf("%c%c%c%c%c %-16s       %d            %3d      %d", tqs_isSupportedInput(id) ? 'I' : '.',
                    tqs_isSupportedOutput(id) ? 'O' : '.', (d->flags & TQ_PIX_FMT_FLAG_HWACCEL) ? 'H' : '.',
                    (d->flags & TQ_PIX_FMT_FLAG_PAL) ? 'P' : '.', (d->flags & TQ_PIX_FMT_FLAG_BITSTREAM) ? 'B' : '.',
                    d->name, d->nb_components, tq_get_bits_per_pixel(d), d->comp[0].depth);
        // Starting at 1 puts a dash only between depths, so three components of 8 bits read
        // "8-8-8" and a single one reads "8".
        for (int i = 1; i < d->nb_components; i++)
            std::printf("-%d", d->comp[i].depth);
        std::printf("\n");
    }
    return 0;
}

int list_channel_layouts(void *, const char *, const char *)
{
    char name[128], description[128];
    std::printf("Individual channels:\nNAME           DESCRIPTION\n");
    for (int i = 0; i < listed_channel_count; i++) {
        // Numbers without a usable name are skipped rather than ending the walk, since named
        // channels may follow a gap.
        if (tq_channel_name(name, sizeof(name), (TQChannel)i) < 0 || std::strstr(name, "USR"))
            continue;
        // The buffer is reused for each channel, so it is emptied on failure to keep an earlier
        // text from being printed again.
        if (tq_channel_description(description, sizeof(description), (TQChannel)i) < 0)
            description[0] = 0;
        std::printf("%-14s %s\n", name, description);
    }
    std::printf("\nStandard channel layouts:\nNAME           DECOMPOSITION\n");
    void *iter = nullptr;
    for (const TQChannelLayout *cl; (cl = tq_channel_layout_standard(&iter));) {
        if (tq_channel_layout_describe(cl, name, sizeof(name)) < 0)
            name[0] = 0;
        std::printf("%-14s ", name);
        // Channels are tried in number order, and idx is the channel's position inside the layout.
        // Position 0 gets no plus sign, so a layout with FL at 0 and FR at 1 prints as "FL+FR".
        for (int i = 0; i < listed_channel_count; i++) {
            int idx = tq_channel_layout_index_from_channel(cl, (TQChannel)i);
            if (idx < 0)
                continue;
            // The description buffer holds a channel name here, because name is taken by the
            // layout.
            tq_channel_name(description, sizeof(description), (TQChannel)i);
            std::printf("%s%s", idx ? "+" : "", description);
        }
        std::printf("\n");
    }
    return 0;
}

int list_sample_formats(void *, const char *, const char *)
{
    char line[128];
    // The walk begins at -1, one below the first format number, so the library's text for that
    // value is printed ahead of the formats.
    for (int i = -1; i < TQ_SAMPLE_FMT_NB; i++)
        std::printf("%s\n", tq_get_sample_fmt_string(line, sizeof(line), i));
    return 0;
}

int list_dispositions(void *, const char *, const char *)
{
    for (int i = 0; i < 32; i++) {
        // The shift is done on an unsigned value because bit 31 does not fit in a signed int. Bits
        // without a name return null and are passed over.
        const char *name = tq_disposition_to_string((int)(1u << i));
        if (name)
            std::printf("%s\n", name);
    }
    return 0;
}

int list_colors(void *, const char *, const char *)
{
    std::printf("%-32s #RRGGBB\n", "name");
    const char *name;
    const uint8_t *rgb = nullptr;
    // The call returns the name and points rgb at the colour's bytes; a null name ends the table.
    // Each byte takes two hex digits with a leading zero, so 0, 128, 255 prints as #0080ff.
    for (int i = 0; (name = tq_get_known_color_name(i, &rgb)); i++)
        std::printf("%-32s #%02x%02x%02x\n", name, rgb[0], rgb[1], rgb[2]);
    return 0;
}
