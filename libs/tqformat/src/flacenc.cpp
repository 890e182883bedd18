// Native FLAC muxer: "fLaC", STREAMINFO from the codec headers, the tags as VORBIS_COMMENT,
// then the frames; a seekable output gets the final STREAMINFO (MD5, sample count, frame
// sizes) written back.
#include <algorithm>
#include <cstring>

#include "flac_final_info.h"
#include "internal.h"
#include "tqutil/error.h"
#include "vorbiscomment.h"

namespace {

constexpr const char *kVendor = "tqformat";

struct FlacMuxContext {
    const TQClass *tq_class;
    int64_t streaminfo_pos;
    FlacFinalInfo final_info;
};

const uint8_t *streaminfo_of(const TQCodecParameters *par)
{
    return flac_streaminfo_of(par->extradata, par->extradata_size);
}

int flac_init(TQFormatContext *s)
{
    static const TQCodecID allowed[] = {TQ_CODEC_ID_FLAC, TQ_CODEC_ID_NONE};
    int ret = mux_check_single_stream(s, TQMEDIA_TYPE_AUDIO, allowed);
    if (ret < 0)
        return ret;
    if (!streaminfo_of(s->streams[0]->codecpar)) {
        tq_log(s, LOG_LEVEL_ERROR, "FLAC output needs the stream's STREAMINFO as codec headers\n");
        return TQERROR(EINVAL);
    }
    tqformat_set_pts_info(s->streams[0], 64, 1, (unsigned)s->streams[0]->codecpar->sample_rate);
    flac_final_info_init(&static_cast<FlacMuxContext *>(s->priv_data)->final_info, s->streams[0]->codecpar);
    return 0;
}

void put_block_header(TQIOContext *pb, bool last, int type, size_t len)
{
    tqio_w8(pb, (last ? 0x80 : 0) | type);
    tqio_wb24(pb, (unsigned)len);
}

int flac_write_header(TQFormatContext *s)
{
    FlacMuxContext *c = static_cast<FlacMuxContext *>(s->priv_data);
    TQIOContext *pb = s->pb;
    tqio_write(pb, reinterpret_cast<const uint8_t *>("fLaC"), 4);
    put_block_header(pb, false, 0, 34);
    c->streaminfo_pos = tqio_tell(pb);
    tqio_write(pb, streaminfo_of(s->streams[0]->codecpar), 34);
    TQDictionary *m = nullptr;
    tq_dict_copy(&m, s->metadata, 0);
    tq_dict_copy(&m, s->streams[0]->metadata, 0);
    std::string comment = vorbiscomment_build(kVendor, m, false);
    tq_dict_free(&m);
    put_block_header(pb, true, 4, comment.size());
    tqio_write(pb, reinterpret_cast<const uint8_t *>(comment.data()), (int)comment.size());
    return pb->error < 0 ? pb->error : 0;
}

int flac_write_packet(TQFormatContext *s, TQPacket *pkt)
{
    FlacMuxContext *c = static_cast<FlacMuxContext *>(s->priv_data);
    tqio_write(s->pb, pkt->data, pkt->size);
    flac_final_info_add(&c->final_info, pkt);
    return s->pb->error < 0 ? s->pb->error : 0;
}

int flac_write_trailer(TQFormatContext *s)
{
    FlacMuxContext *c = static_cast<FlacMuxContext *>(s->priv_data);
    TQIOContext *pb = s->pb;
    if (!pb->seekable)
        return 0;
    // The MD5, frame sizes and the sample count are only known now.
    flac_final_info_finish(&c->final_info);
    const uint8_t *info = c->final_info.info;
    int64_t end = tqio_tell(pb);
    tqio_seek(pb, c->streaminfo_pos, SEEK_SET);
    tqio_write(pb, info, 34);
    tqio_seek(pb, end, SEEK_SET);
    tqio_flush(pb);
    return pb->error < 0 ? pb->error : 0;
}

} // namespace

extern const TQOutputFormat tq_flac_muxer = {
    "flac", "raw FLAC", "audio/x-flac", "flac", TQ_CODEC_ID_FLAC, TQ_CODEC_ID_NONE, TQ_CODEC_ID_NONE,
    TQ_CODEC_ID_NONE, TQFMT_NOTIMESTAMPS, nullptr, nullptr, sizeof(FlacMuxContext), nullptr, flac_init,
    flac_write_header, flac_write_packet, flac_write_trailer, nullptr,
};
