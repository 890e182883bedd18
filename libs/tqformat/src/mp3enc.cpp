// MP3 (and MP2) muxer: an ID3v2.4 tag from the file's tags and attached pictures, an Info frame with the frame
// count, seek table and the encoder's delay and padding (filled in at the end, on a
// seekable output), then the frames as they come.
#include <cstring>
#include <new>

#include "cover_art.h"
#include "id3.h"
#include "internal.h"
#include "mp3_info_frame.h"
#include "tqcodec/mpegaudio_header.h"
#include "tqutil/error.h"

namespace {

// The decoder's own delay in samples, which the padding field counts and the delay does not.
constexpr int kDecoderDelay = 529;

struct Mp3Mux {
    bool want_info = false;
    int64_t info_pos = -1;      // where the Info frame was written, -1 when none
    size_t info_size = 0;
    uint8_t first_header[4] = {};
    int info_bit_rate = 0;      // the Info frame's own: frames of another make the file variable
    uint32_t discard = 0;       // end padding the last packet marked
    Mp3InfoStats stats;
    int audio = 0;              // index of the audio stream
    CoverWait covers;           // the pictures go into the tag, before the first frame
};

struct Mp3MuxContext {
    const TQClass *tq_class;
    Mp3Mux *mp3;
};

Mp3Mux *state(TQFormatContext *s) { return static_cast<Mp3MuxContext *>(s->priv_data)->mp3; }

const TQCodecID allowed[] = {TQ_CODEC_ID_MP3, TQ_CODEC_ID_MP2, TQ_CODEC_ID_NONE};

int mp3_query_codec(TQCodecID id, int std_compliance)
{
    (void)std_compliance;
    return cover_query_codec(allowed, id);
}

int mp3_init(TQFormatContext *s)
{
    int audio = 0;
    int ret = cover_check_audio_with_pictures(s, allowed, &audio);
    if (ret < 0)
        return ret;
    Mp3MuxContext *ctx = static_cast<Mp3MuxContext *>(s->priv_data);
    ctx->mp3 = new (std::nothrow) Mp3Mux;
    if (!ctx->mp3)
        return TQERROR(ENOMEM);
    ctx->mp3->audio = audio;
    if (s->streams[audio]->codecpar->sample_rate > 0)
        tqformat_set_pts_info(s->streams[audio], 64, 1, (unsigned)s->streams[audio]->codecpar->sample_rate);
    return 0;
}

// The pictures that arrived, as the tag stores them. A picture too big for a frame (the
// frame size has 28 bits) is left out.
std::vector<Id3Picture> tag_pictures(TQFormatContext *s, const Mp3Mux *mp3)
{
    std::vector<Id3Picture> pictures;
    for (unsigned i = 0; i < s->nb_streams; i++) {
        const std::vector<uint8_t> &data = mp3->covers.pictures[i];
        if (data.empty())
            continue;
        if (data.size() > (1u << 27)) {
            tq_log(s, LOG_LEVEL_WARNING, "Picture of stream %u is too big for an ID3v2 frame; left out\n", i);
            continue;
        }
        const CoverInfo info = cover_info_of(s->streams[i]);
        Id3Picture pic;
        pic.mime = cover_mime_of_codec(info.codec);
        pic.type = cover_type_of(info.type_name);
        pic.description = info.description;
        pic.data = data;
        pictures.push_back(std::move(pic));
    }
    return pictures;
}

int mp3_put_tag(TQFormatContext *s)
{
    Mp3Mux *mp3 = state(s);
    const TQStream *audio = s->streams[mp3->audio];
    // The Info frame is rewritten at the end, which a pipe cannot do.
    mp3->want_info = audio->codecpar->codec_id == TQ_CODEC_ID_MP3 && s->pb->seekable;
    TQDictionary *m = nullptr;
    tq_dict_copy(&m, s->metadata, 0);
    tq_dict_copy(&m, audio->metadata, TQ_DICT_DONT_OVERWRITE);
    std::string tag = id3v2_build(m, tag_pictures(s, mp3));
    tq_dict_free(&m);
    if (!tag.empty())
        tqio_write(s->pb, reinterpret_cast<const uint8_t *>(tag.data()), (int)tag.size());
    return s->pb->error < 0 ? s->pb->error : 0;
}

// Writes the Info frame as it stands so far (a placeholder until the trailer).
int write_info_frame(TQFormatContext *s, Mp3Mux *mp3)
{
    std::vector<uint8_t> f = mp3_info_frame_build(mp3->first_header, mp3->stats);
    if (f.empty() || (mp3->info_size && f.size() != mp3->info_size))
        return 0;
    mp3->info_size = f.size();
    MpaFrameInfo h;
    if (mpa_read_header(f.data(), &h))
        mp3->info_bit_rate = h.bit_rate;
    tqio_write(s->pb, f.data(), (int)f.size());
    return s->pb->error < 0 ? s->pb->error : 0;
}

int mp3_put_frame(TQFormatContext *s, TQPacket *pkt)
{
    Mp3Mux *mp3 = state(s);
    MpaFrameInfo h;
    const bool framed = pkt->size >= 4 && mpa_read_header(pkt->data, &h);
    if (mp3->want_info && mp3->info_pos < 0 && framed) {
        std::memcpy(mp3->first_header, pkt->data, 4);
        mp3->info_pos = tqio_tell(s->pb);
        int ret = write_info_frame(s, mp3);
        if (ret < 0)
            return ret;
        if (!mp3->info_size)
            mp3->info_pos = -1;
    }
    if (framed) {
        Mp3InfoStats &st = mp3->stats;
        st.frames++;
        st.variable = st.variable || h.bit_rate != mp3->info_bit_rate;
        st.music_crc = mp3_info_crc16(st.music_crc, pkt->data, (size_t)pkt->size);
        st.frame_ends.push_back((st.frame_ends.empty() ? 0 : st.frame_ends.back()) + (uint32_t)pkt->size);
    }
    mp3->discard = mux_packet_padding(pkt);
    tqio_write(s->pb, pkt->data, pkt->size);
    return s->pb->error < 0 ? s->pb->error : 0;
}

int mp3_write_header(TQFormatContext *s) { return cover_wait_start(s, &state(s)->covers, mp3_put_tag); }

int mp3_write_packet(TQFormatContext *s, TQPacket *pkt)
{
    return cover_wait_packet(s, &state(s)->covers, pkt, mp3_put_tag, mp3_put_frame);
}

int mp3_write_trailer(TQFormatContext *s)
{
    Mp3Mux *mp3 = state(s);
    int ret = cover_wait_finish(s, &mp3->covers, mp3_put_tag, mp3_put_frame);
    if (ret < 0)
        return ret;
    if (mp3->info_pos >= 0) {
        Mp3InfoStats &st = mp3->stats;
        const TQCodecParameters *par = s->streams[mp3->audio]->codecpar;
        st.bytes = (uint32_t)mp3->info_size + (st.frame_ends.empty() ? 0 : st.frame_ends.back());
        // A stream that names no delay is not known to have the decoder's own either.
        st.has_delay = par->initial_padding >= kDecoderDelay;
        st.delay = par->initial_padding - kDecoderDelay;
        st.padding = (int)mp3->discard + kDecoderDelay;
        int64_t end = tqio_tell(s->pb);
        if (tqio_seek(s->pb, mp3->info_pos, SEEK_SET) >= 0) {
            int ret = write_info_frame(s, mp3);
            if (ret < 0)
                return ret;
            tqio_seek(s->pb, end, SEEK_SET);
        }
    }
    tqio_flush(s->pb);
    return s->pb->error < 0 ? s->pb->error : 0;
}

void mp3_deinit(TQFormatContext *s)
{
    Mp3MuxContext *ctx = static_cast<Mp3MuxContext *>(s->priv_data);
    if (ctx && ctx->mp3) {
        cover_wait_free(&ctx->mp3->covers);
        delete ctx->mp3;
        ctx->mp3 = nullptr;
    }
}

} // namespace

extern const TQOutputFormat tq_mp3_muxer = {
    "mp3", "MP3 (MPEG audio layer 3)", "audio/mpeg", "mp3", TQ_CODEC_ID_MP3, TQ_CODEC_ID_PNG, TQ_CODEC_ID_NONE,
    TQ_CODEC_ID_NONE, TQFMT_NOTIMESTAMPS, nullptr, nullptr, sizeof(Mp3MuxContext), mp3_query_codec, mp3_init,
    mp3_write_header, mp3_write_packet, mp3_write_trailer, mp3_deinit,
};
