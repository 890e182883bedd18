// What a filter graph input takes from the input stream that feeds it: the subtitle
// canvas, the crop the container asks for, and the trim start.
#include "korvex/korvex_input.h"
#include "korvex/korvex_opt.h"

#include "tqcodec/codec_par.h"
#include "tqformat/tqformat.h"
#include "tqutil/side_data.h"

void input_stream_subtitle_canvas(const InputStream *ist, int *width, int *height)
{
    *width = ist->par->width;
    *height = ist->par->height;
    if (*width && *height)
        return;
    // Without a size of their own, subtitles are drawn on the largest video of the file.
    *width = *height = 0;
    const InputFile *f = ist->file;
    for (int i = 0; i < f->nb_streams; i++) {
        const TQCodecParameters *par = f->streams[i]->par;
        if (!par || par->codec_type != TQMEDIA_TYPE_VIDEO)
            continue;
        if (par->width > *width)
            *width = par->width;
        if (par->height > *height)
            *height = par->height;
    }
    if (!*width || !*height) {
        if (*width < 720)
            *width = 720;
        if (*height < 576)
            *height = 576;
    }
}

static uint32_t read_le32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

bool input_stream_container_crop(const InputStream *ist, InputCrop *crop)
{
    *crop = {};
    const TQPacketSideData *sd =
        tq_packet_side_data_get(ist->par->coded_side_data, ist->par->nb_coded_side_data, TQ_PKT_DATA_FRAME_CROPPING);
    if (!sd || sd->size < 16)
        return false;
    *crop = {read_le32(sd->data), read_le32(sd->data + 4), read_le32(sd->data + 8), read_le32(sd->data + 12)};
    const bool wanted = ist->apply_cropping == 1 || ist->apply_cropping == 3;
    return wanted && (crop->top || crop->bottom || crop->left || crop->right);
}

int64_t input_stream_trim_start(const InputStream *ist, const TranscodeSettings &s)
{
    const InputFile *f = ist->file;
    if (f->start_time == NO_TIMESTAMP || !f->accurate_seek)
        return NO_TIMESTAMP;
    int64_t offset = 0;
    if (s.copyts) {
        offset = f->start_time;
        if (!s.start_at_zero && f->ctx && f->ctx->start_time != NO_TIMESTAMP &&
            !ts_add_checked(offset, f->ctx->start_time, &offset))
            return NO_TIMESTAMP;
    }
    return offset;
}
