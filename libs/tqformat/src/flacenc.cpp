// Native FLAC muxer: "fLaC", STREAMINFO from the codec headers, the tags as VORBIS_COMMENT,
// then the frames; a seekable output gets the sample count and frame sizes filled in.
#include <algorithm>
#include <cstring>

#include "internal.h"
#include "tqutil/error.h"
#include "vorbiscomment.h"

namespace {

constexpr const char *kVendor = "tqformat";

struct FlacMuxContext {
    const TQClass *tq_class;
    int64_t streaminfo_pos;
    int64_t samples;
    uint32_t min_frame, max_frame;
};

const uint8_t *streaminfo_of(const TQCodecParameters *par)
{
    const uint8_t *x = par->extradata;
    int n = par->extradata_size;
    if (n >= 42 && !std::memcmp(x, "fLaC", 4))
        return x + 8;
    return x && n >= 34 ? x : nullptr;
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
    c->min_frame = UINT32_MAX;
    return pb->error < 0 ? pb->error : 0;
}

int flac_write_packet(TQFormatContext *s, TQPacket *pkt)
{
    FlacMuxContext *c = static_cast<FlacMuxContext *>(s->priv_data);
    tqio_write(s->pb, pkt->data, pkt->size);
    // The frame header says how many samples the frame holds; a duration copied from a
    // container counting milliseconds is rounded.
    int frame_samples = flac_frame_samples(pkt->data, (size_t)pkt->size);
    c->samples += frame_samples > 0 ? frame_samples : std::max<int64_t>(pkt->duration, 0);
    c->min_frame = std::min(c->min_frame, (uint32_t)pkt->size);
    c->max_frame = std::max(c->max_frame, (uint32_t)pkt->size);
    return s->pb->error < 0 ? s->pb->error : 0;
}

int flac_write_trailer(TQFormatContext *s)
{
    FlacMuxContext *c = static_cast<FlacMuxContext *>(s->priv_data);
    TQIOContext *pb = s->pb;
    if (!pb->seekable)
        return 0;
    // Frame sizes and the sample count are only known now.
    uint8_t info[34];
    std::memcpy(info, streaminfo_of(s->streams[0]->codecpar), 34);
    if (c->max_frame) {
        uint32_t lo = c->min_frame, hi = c->max_frame;
        info[4] = (uint8_t)(lo >> 16), info[5] = (uint8_t)(lo >> 8), info[6] = (uint8_t)lo;
        info[7] = (uint8_t)(hi >> 16), info[8] = (uint8_t)(hi >> 8), info[9] = (uint8_t)hi;
    }
    uint64_t n = (uint64_t)c->samples & 0xFFFFFFFFFULL;
    info[13] = (uint8_t)((info[13] & 0xF0) | (n >> 32));
    info[14] = (uint8_t)(n >> 24), info[15] = (uint8_t)(n >> 16), info[16] = (uint8_t)(n >> 8), info[17] = (uint8_t)n;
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
