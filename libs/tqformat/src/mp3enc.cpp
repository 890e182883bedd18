// MP3 (and MP2) muxer: an ID3v2.4 tag from the file's tags, then the frames as they come.
#include "id3.h"
#include "internal.h"
#include "tqutil/error.h"

namespace {

int mp3_init(TQFormatContext *s)
{
    static const TQCodecID allowed[] = {TQ_CODEC_ID_MP3, TQ_CODEC_ID_MP2, TQ_CODEC_ID_NONE};
    int ret = mux_check_single_stream(s, TQMEDIA_TYPE_AUDIO, allowed);
    if (ret < 0)
        return ret;
    if (s->streams[0]->codecpar->sample_rate > 0)
        tqformat_set_pts_info(s->streams[0], 64, 1, (unsigned)s->streams[0]->codecpar->sample_rate);
    return 0;
}

int mp3_write_header(TQFormatContext *s)
{
    TQDictionary *m = nullptr;
    tq_dict_copy(&m, s->metadata, 0);
    tq_dict_copy(&m, s->streams[0]->metadata, TQ_DICT_DONT_OVERWRITE);
    std::string tag = id3v2_build(m);
    tq_dict_free(&m);
    if (!tag.empty())
        tqio_write(s->pb, reinterpret_cast<const uint8_t *>(tag.data()), (int)tag.size());
    return s->pb->error < 0 ? s->pb->error : 0;
}

int mp3_write_packet(TQFormatContext *s, TQPacket *pkt)
{
    tqio_write(s->pb, pkt->data, pkt->size);
    return s->pb->error < 0 ? s->pb->error : 0;
}

} // namespace

extern const TQOutputFormat tq_mp3_muxer = {
    "mp3", "MP3 (MPEG audio layer 3)", "audio/mpeg", "mp3", TQ_CODEC_ID_MP3, TQ_CODEC_ID_NONE, TQ_CODEC_ID_NONE,
    TQ_CODEC_ID_NONE, TQFMT_NOTIMESTAMPS, nullptr, nullptr, 0, nullptr, mp3_init, mp3_write_header,
    mp3_write_packet, nullptr, nullptr,
};
