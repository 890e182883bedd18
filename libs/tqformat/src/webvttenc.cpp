// WebVTT muxer: the header block (the stream's extradata when it is one, else "WEBVTT"),
// then one cue per packet with its identifier and settings from the packet's side data.
#include <cinttypes>
#include <cstring>

#include "formats.h"
#include "internal.h"
#include "tqutil/error.h"

namespace {

const TQCodecID webvtt_codecs[] = {TQ_CODEC_ID_WEBVTT, TQ_CODEC_ID_NONE};

void write_time(TQIOContext *pb, int64_t ms)
{
    tqio_printf(pb, "%02" PRId64 ":%02d:%02d.%03d", ms / 3600000, (int)(ms / 60000 % 60), (int)(ms / 1000 % 60),
                (int)(ms % 1000));
}

// Writes side data of the packet as it stands, without line ends (they would end the cue).
void write_side_text(TQIOContext *pb, const TQPacket *pkt, TQPacketSideDataType type, const char *before)
{
    size_t size = 0;
    const uint8_t *data = tq_packet_get_side_data(pkt, type, &size);
    if (!data || !size)
        return;
    tqio_printf(pb, "%s", before);
    for (size_t i = 0; i < size; i++)
        if (data[i] != '\n' && data[i] != '\r')
            tqio_w8(pb, data[i]);
}

int webvtt_init(TQFormatContext *s)
{
    int ret = mux_check_single_stream(s, TQMEDIA_TYPE_SUBTITLE, webvtt_codecs);
    if (ret < 0)
        return ret;
    tqformat_set_pts_info(s->streams[0], 64, 1, 1000);
    return 0;
}

int webvtt_write_header(TQFormatContext *s)
{
    const TQCodecParameters *par = s->streams[0]->codecpar;
    const char *x = reinterpret_cast<const char *>(par->extradata);
    int size = par->extradata_size;
    // A header from another container is used only when it is a WebVTT header.
    if (x && size >= 6 && !std::memcmp(x, "WEBVTT", 6)) {
        while (size > 0 && (x[size - 1] == '\n' || x[size - 1] == '\r'))
            size--;
        tqio_write(s->pb, par->extradata, size);
        tqio_printf(s->pb, "\n\n");
    } else {
        tqio_printf(s->pb, "WEBVTT\n\n");
    }
    return 0;
}

int webvtt_write_packet(TQFormatContext *s, TQPacket *pkt)
{
    int64_t start = pkt->pts != NO_TIMESTAMP ? pkt->pts : pkt->dts;
    if (start == NO_TIMESTAMP || start < 0) {
        tq_log(s, LOG_LEVEL_ERROR, "WebVTT cues need a start time that is not negative\n");
        return TQERROR(EINVAL);
    }
    int64_t end = start + (pkt->duration > 0 ? pkt->duration : 0);
    int size = pkt->size;
    while (size > 0 && (pkt->data[size - 1] == '\n' || pkt->data[size - 1] == '\r'))
        size--;
    size_t id_size = 0;
    if (tq_packet_get_side_data(pkt, TQ_PKT_DATA_WEBVTT_IDENTIFIER, &id_size) && id_size) {
        write_side_text(s->pb, pkt, TQ_PKT_DATA_WEBVTT_IDENTIFIER, "");
        tqio_printf(s->pb, "\n");
    }
    write_time(s->pb, start);
    tqio_printf(s->pb, " --> ");
    write_time(s->pb, end);
    write_side_text(s->pb, pkt, TQ_PKT_DATA_WEBVTT_SETTINGS, " ");
    tqio_printf(s->pb, "\n");
    tqio_write(s->pb, pkt->data, size);
    tqio_printf(s->pb, "\n\n");
    return 0;
}

} // namespace

extern const TQOutputFormat tq_webvtt_muxer = {
    "webvtt", "WebVTT subtitle", "text/vtt", "vtt", TQ_CODEC_ID_NONE, TQ_CODEC_ID_NONE, TQ_CODEC_ID_WEBVTT,
    TQ_CODEC_ID_NONE, TQFMT_VARIABLE_FPS | TQFMT_TS_NONSTRICT, nullptr, nullptr, 0, nullptr,
    webvtt_init, webvtt_write_header, webvtt_write_packet, nullptr, nullptr,
};
