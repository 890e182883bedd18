// Native FLAC muxer: "fLaC", STREAMINFO from the codec headers, the tags as VORBIS_COMMENT,
// attached pictures as PICTURE blocks, then the frames; a seekable output gets the final
// STREAMINFO (MD5, sample count, frame sizes) written back.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "cover_art.h"
#include "flac_final_info.h"
#include "image_file.h"
#include "internal.h"
#include "tqutil/error.h"
#include "vorbiscomment.h"

namespace {

// Vendor string passed to vorbiscomment_build; a Vorbis comment carries one even when there are no
// tags.
constexpr const char *kVendor = "tqformat";

// flac_init fills this, flac_put_header records where STREAMINFO went, each frame updates
// final_info, the trailer writes it back and flac_deinit frees the pictures. The muxer table gives
// only the size of this struct, so members that need construction are allocated in flac_init.
struct FlacMuxContext {
    // Has to stay first: format_free_priv_data and format_child_next read the first pointer of the
    // private data as its class.
    const TQClass *tq_class;
    // Offset of the 34-byte STREAMINFO body, past its block header; 8 when the output starts at 0
    // (4 bytes of "fLaC" plus 4 of header).
    int64_t streaminfo_pos;
    FlacFinalInfo final_info;
    int audio;          // index of the audio stream
    CoverWait *covers;  // the pictures, which go before the first frame
};

// Null when the extradata holds no STREAMINFO. flac_init refuses such a stream, so flac_put_header
// can use the result unchecked.
const uint8_t *streaminfo_of(const TQCodecParameters *par)
{
    return flac_streaminfo_of(par->extradata, par->extradata_size);
}

// Ended by TQ_CODEC_ID_NONE; shared by the codec query and flac_init so that both accept the same
// audio.
const TQCodecID allowed[] = {TQ_CODEC_ID_FLAC, TQ_CODEC_ID_NONE};

int flac_query_codec(TQCodecID id, int std_compliance)
{
    (void)std_compliance;
    return cover_query_codec(allowed, id);
}

int flac_init(TQFormatContext *s)
{
    FlacMuxContext *c = static_cast<FlacMuxContext *>(s->priv_data);
    int ret = cover_check_audio_with_pictures(s, allowed, &c->audio);
    if (ret < 0)
        return ret;
    TQStream *st = s->streams[c->audio];
    if (!streaminfo_of(st->codecpar)) {
        tq_log(s, LOG_LEVEL_ERROR, "FLAC output needs the stream's STREAMINFO as codec headers\n");
        return TQERROR(EINVAL);
    }
    // One tick is one sample: at 44100 Hz the time base becomes 1/44100.
    tqformat_set_pts_info(st, 64, 1, (unsigned)st->codecpar->sample_rate);
    flac_final_info_init(&c->final_info, st->codecpar);
    // With nothrow a failed allocation comes back as null and is returned as an error code instead
    // of an exception.
    c->covers = new (std::nothrow) CoverWait;
    return c->covers ? 0 : TQERROR(ENOMEM);
}

// Four bytes: the top bit of the first marks the last metadata block, the rest is the type, then a
// 24-bit length. A final block of type 4 with 40 bytes gives 84 00 00 28 in hex.
void put_block_header(TQIOContext *pb, bool last, int type, size_t len)
{
    tqio_w8(pb, (last ? 0x80 : 0) | type);
    tqio_wb24(pb, (unsigned)len);
}

// The braces build the string from exactly four characters, so zero bytes are kept: 3 becomes 00
// 00 00 03.
std::string be32_text(uint32_t n) { return std::string{(char)(n >> 24), (char)(n >> 16), (char)(n >> 8), (char)n}; }

// An empty text still writes its length, as four zero bytes.
void put_be32_string(std::string *out, const std::string &text)
{
    *out += be32_text((uint32_t)text.size());
    *out += text;
}

// A PICTURE block body: width and height from the picture itself; depth and colours are
// left 0 ("not given").
std::string picture_block(const TQStream *st, const std::vector<uint8_t> &picture)
{
    int width = 0, height = 0;
    // Unreadable dimensions are not an error; both are reset to 0 so that no half-filled pair is
    // written.
    if (!image_dimensions(st->codecpar->codec_id, picture.data(), picture.size(), &width, &height))
        width = height = 0;
    const CoverInfo info = cover_info_of(st);
    const char *mime = cover_mime_of_codec(info.codec);
    std::string b = be32_text(cover_type_of(info.type_name));
    put_be32_string(&b, mime ? mime : "");
    put_be32_string(&b, info.description);
    // The eight zero bytes are two 32-bit fields, depth and colour count.
    b += be32_text((uint32_t)width) + be32_text((uint32_t)height) + std::string(8, '\0');
    put_be32_string(&b, std::string(picture.begin(), picture.end()));
    return b;
}

int flac_put_header(TQFormatContext *s)
{
    FlacMuxContext *c = static_cast<FlacMuxContext *>(s->priv_data);
    TQIOContext *pb = s->pb;
    const TQStream *audio = s->streams[c->audio];
    tqio_write(pb, reinterpret_cast<const uint8_t *>("fLaC"), 4);
    put_block_header(pb, false, 0, 34);
    // Taken after the block header, since the trailer rewrites only the body.
    c->streaminfo_pos = tqio_tell(pb);
    tqio_write(pb, streaminfo_of(audio->codecpar), 34);
    TQDictionary *m = nullptr;
    tq_dict_copy(&m, s->metadata, 0);
    tq_dict_copy(&m, audio->metadata, 0);
    std::string comment = vorbiscomment_build(kVendor, m, false);
    tq_dict_free(&m);
    // The bodies are built before the comment block is written, because that block's "last" flag
    // depends on whether a picture follows.
    std::vector<std::string> pictures;
    for (unsigned i = 0; i < s->nb_streams; i++)
        if (!c->covers->pictures[i].empty())
            pictures.push_back(picture_block(s->streams[i], c->covers->pictures[i]));
    put_block_header(pb, pictures.empty(), 4, comment.size());
    tqio_write(pb, reinterpret_cast<const uint8_t *>(comment.data()), (int)comment.size());
    for (size_t i = 0; i < pictures.size(); i++) {
        // The length field has 24 bits, so 16777215 bytes is the limit for the whole body,
        // including its text fields.
        if (pictures[i].size() > 0xFFFFFF) {
            tq_log(s, LOG_LEVEL_ERROR, "A picture of %zu bytes does not fit a FLAC metadata block\n",
                   pictures[i].size());
            return TQERROR(EINVAL);
        }
        put_block_header(pb, i + 1 == pictures.size(), 6, pictures[i].size());
        tqio_write(pb, reinterpret_cast<const uint8_t *>(pictures[i].data()), (int)pictures[i].size());
    }
    // The single writes are not checked; pb->error reports a failure of any of them here.
    return pb->error < 0 ? pb->error : 0;
}

int flac_put_frame(TQFormatContext *s, TQPacket *pkt)
{
    FlacMuxContext *c = static_cast<FlacMuxContext *>(s->priv_data);
    tqio_write(s->pb, pkt->data, pkt->size);
    flac_final_info_add(&c->final_info, pkt);
    return s->pb->error < 0 ? s->pb->error : 0;
}

int flac_write_header(TQFormatContext *s)
{
    FlacMuxContext *c = static_cast<FlacMuxContext *>(s->priv_data);
    return cover_wait_start(s, c->covers, flac_put_header);
}

int flac_write_packet(TQFormatContext *s, TQPacket *pkt)
{
    FlacMuxContext *c = static_cast<FlacMuxContext *>(s->priv_data);
    return cover_wait_packet(s, c->covers, pkt, flac_put_header, flac_put_frame);
}

int flac_write_trailer(TQFormatContext *s)
{
    FlacMuxContext *c = static_cast<FlacMuxContext *>(s->priv_data);
    TQIOContext *pb = s->pb;
    // Has to come first: it is given the header and frame callbacks, so streaminfo_pos and
    // final_info may still change during this call.
    int ret = cover_wait_finish(s, c->covers, flac_put_header, flac_put_frame);
    // An output that cannot seek keeps the STREAMINFO taken from the codec headers.
    if (ret < 0 || !pb->seekable)
        return ret;
    // The MD5, frame sizes and the sample count are only known now.
    flac_final_info_finish(&c->final_info);
    const uint8_t *info = c->final_info.info;
    // The end is remembered so that the position returns there after the 34 bytes are overwritten
    // in place.
    int64_t end = tqio_tell(pb);
    tqio_seek(pb, c->streaminfo_pos, SEEK_SET);
    tqio_write(pb, info, 34);
    tqio_seek(pb, end, SEEK_SET);
    tqio_flush(pb);
    return pb->error < 0 ? pb->error : 0;
}

void flac_deinit(TQFormatContext *s)
{
    FlacMuxContext *c = static_cast<FlacMuxContext *>(s->priv_data);
    // covers is null if flac_init stopped before allocating it, and again after a first call here.
    if (c && c->covers) {
        cover_wait_free(c->covers);
        delete c->covers;
        c->covers = nullptr;
    }
}

} // namespace

// A const object at namespace scope is local to its file unless declared extern, and the
// registry's muxer table needs this address.
extern const TQOutputFormat tq_flac_muxer = {
    "flac", "raw FLAC", "audio/x-flac", "flac", TQ_CODEC_ID_FLAC, TQ_CODEC_ID_PNG, TQ_CODEC_ID_NONE,
    TQ_CODEC_ID_NONE, TQFMT_NOTIMESTAMPS, nullptr, nullptr, sizeof(FlacMuxContext), flac_query_codec, flac_init,
    flac_write_header, flac_write_packet, flac_write_trailer, flac_deinit,
};
