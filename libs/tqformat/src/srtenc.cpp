// SubRip muxer: one numbered cue per packet, times in milliseconds.
#include <cinttypes>

#include "formats.h"
#include "internal.h"
#include "tqutil/error.h"

namespace {

struct SrtMuxContext {
    const TQClass *tq_class;
    unsigned index;
};

const TQCodecID srt_codecs[] = {TQ_CODEC_ID_SUBRIP, TQ_CODEC_ID_NONE};

// Splits milliseconds into fields: 3723004 is written as 01:02:03,004. Hours are not wrapped, so
// they may take more than two digits.
void write_time(TQIOContext *pb, int64_t ms)
{
    tqio_printf(pb, "%02" PRId64 ":%02d:%02d,%03d", ms / 3600000, (int)(ms / 60000 % 60), (int)(ms / 1000 % 60),
                (int)(ms % 1000));
}

int srt_init(TQFormatContext *s)
{
    int ret = mux_check_single_stream(s, TQMEDIA_TYPE_SUBTITLE, srt_codecs);
    if (ret < 0)
        return ret;
    // With millisecond ticks, packet times can go to write_time unscaled.
    tqformat_set_pts_info(s->streams[0], 64, 1, 1000);
    return 0;
}

int srt_write_packet(TQFormatContext *s, TQPacket *pkt)
{
    SrtMuxContext *srt = static_cast<SrtMuxContext *>(s->priv_data);
    // The decode time stands in when there is no presentation time; with neither, the cue is
    // refused before anything is written or numbered.
    int64_t start = pkt->pts != NO_TIMESTAMP ? pkt->pts : pkt->dts;
    if (start == NO_TIMESTAMP || start < 0) {
        tq_log(s, LOG_LEVEL_ERROR, "SubRip cues need a start time that is not negative\n");
        return TQERROR(EINVAL);
    }
    // A missing or negative duration gives a cue that ends when it starts.
    int64_t end = start + (pkt->duration > 0 ? pkt->duration : 0);
    // The cue's text ends where the blank separator line begins.
    int size = pkt->size;
    while (size > 0 && (pkt->data[size - 1] == '\n' || pkt->data[size - 1] == '\r'))
        size--;
    // Incremented before printing, so numbering starts at 1 from a zeroed context.
    tqio_printf(s->pb, "%u\n", ++srt->index);
    write_time(s->pb, start);
    tqio_printf(s->pb, " --> ");
    write_time(s->pb, end);
    tqio_printf(s->pb, "\n");
    tqio_write(s->pb, pkt->data, size);
    // The first newline ends the text and the second forms the blank line that separates cues,
    // which is why trailing newlines were trimmed above.
    tqio_printf(s->pb, "\n\n");
    return 0;
}

} // namespace

extern const TQOutputFormat tq_srt_muxer = {
    "srt", "SubRip subtitle", "application/x-subrip", "srt", TQ_CODEC_ID_NONE, TQ_CODEC_ID_NONE, TQ_CODEC_ID_SUBRIP,
    TQ_CODEC_ID_NONE, TQFMT_VARIABLE_FPS | TQFMT_TS_NONSTRICT, nullptr, nullptr, sizeof(SrtMuxContext), nullptr,
    srt_init, nullptr, srt_write_packet, nullptr, nullptr,
};
