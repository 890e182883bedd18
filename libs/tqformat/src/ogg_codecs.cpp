// The codec mappings of the Ogg demuxer: Vorbis, Opus, FLAC and Theora headers, the
// duration of their packets, and what their granule positions count.
#include <cstring>

#include "ogg.h"
#include "tqcodec/codec_config.h"
#include "tqutil/channel_layout.h"
#include "tqutil/error.h"
#include "tqutil/mem.h"
#include "tqutil/pixdesc.h"
#include "tqutil/samplefmt.h"
#include "vorbiscomment.h"

namespace {

// The top byte is cast before its shift because 0x80 or more shifted by 24 would not fit in a
// signed int.
uint32_t rl32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
uint32_t rb32(const uint8_t *p) { return (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
uint32_t rb24(const uint8_t *p) { return (uint32_t)p[0] << 16 | p[1] << 8 | p[2]; }

// The length is tested first, so a short packet is rejected before memcmp could read past its end.
bool starts(const ogg_packet *p, const char *magic, size_t n)
{
    return p->bytes >= (long)n && !std::memcmp(p->packet, magic, n);
}

// The new buffer is allocated before the old one is freed, so running out of memory leaves the
// previous extradata in place. The padding comes zeroed from the allocator and is not counted in
// extradata_size.
int set_extradata(TQCodecParameters *par, const std::string &x)
{
    uint8_t *d = static_cast<uint8_t *>(tq_mallocz(x.size() + TQ_INPUT_BUFFER_PADDING_SIZE));
    if (!d)
        return TQERROR(ENOMEM);
    std::memcpy(d, x.data(), x.size());
    tq_freep(&par->extradata);
    par->extradata = d;
    par->extradata_size = (int)x.size();
    return 0;
}

// Three headers in Xiph lacing: a count byte of 2, two sizes as runs of 255, the headers.
std::string xiph_lace(const std::vector<std::string> &h)
{
    // Only the first two sizes are written; the third header is whatever remains. Sizes of 30 and
    // 300 give the bytes 2, 30, 255, 45. The caller must pass at least three headers.
    std::string out(1, 2);
    for (int i = 0; i < 2; i++) {
        size_t n = h[i].size();
        while (n >= 255) {
            out.push_back((char)255);
            n -= 255;
        }
        // Written even when it is 0: a size of exactly 255 becomes 255, 0, since a byte below 255
        // is what ends the run.
        out.push_back((char)n);
    }
    return out + h[0] + h[1] + h[2];
}

void set_audio(TQCodecParameters *par, TQCodecID id, int rate, int channels)
{
    par->codec_type = TQMEDIA_TYPE_AUDIO;
    par->codec_id = id;
    par->sample_rate = rate;
    // A chained link fills the same parameters again, so the old layout is released first.
    tq_channel_layout_uninit(&par->ch_layout);
    tq_channel_layout_default(&par->ch_layout, channels);
}

int identify_vorbis(TQFormatContext *s, OggStream *os, TQStream *st, const ogg_packet *p)
{
    const uint8_t *b = p->packet;
    if (p->bytes < 30) {
        tq_log(s, LOG_LEVEL_ERROR, "Vorbis identification header too short\n");
        return ERRTAG_INVALID_DATA;
    }
    int channels = b[11];
    uint32_t rate = rl32(b + 12);
    // The upper limit also keeps the rate positive once it is cast to int.
    if (!channels || !rate || rate > 768000)
        return ERRTAG_INVALID_DATA;
    set_audio(st->codecpar, TQ_CODEC_ID_VORBIS, (int)rate, channels);
    // Read as signed: zero or a negative value means no nominal rate is given, and bit_rate is
    // left alone.
    int32_t nominal = (int32_t)rl32(b + 20);
    if (nominal > 0)
        st->codecpar->bit_rate = nominal;
    // One tick per sample, so granule positions serve as timestamps without conversion.
    tqformat_set_pts_info(st, 64, 1, rate);
    os->kind = OGG_VORBIS;
    os->headers_left = 2;
    return 0;
}

int identify_opus(TQFormatContext *s, OggStream *os, TQStream *st, const ogg_packet *p)
{
    const uint8_t *b = p->packet;
    // Only the upper four bits of the version byte must be zero; versions that differ in the lower
    // four are accepted.
    if (p->bytes < 19 || b[8] >> 4) {
        tq_log(s, LOG_LEVEL_ERROR, "Unsupported or short OpusHead\n");
        return ERRTAG_INVALID_DATA;
    }
    // Opus granules count 48 kHz samples whatever the rate of the source, so the rate is fixed
    // here. A channel count of 0 is taken as mono.
    set_audio(st->codecpar, TQ_CODEC_ID_OPUS, 48000, b[9] ? b[9] : 1);
    os->preskip = b[10] | b[11] << 8;
    st->codecpar->initial_padding = os->preskip;
    st->codecpar->seek_preroll = 3840;  // 80 ms
    tqformat_set_pts_info(st, 64, 1, 48000);
    os->kind = OGG_OPUS;
    os->headers_left = 1;
    // The whole first packet is the extradata; the tags packet that follows only adds metadata.
    return set_extradata(st->codecpar, std::string(reinterpret_cast<const char *>(b), (size_t)p->bytes));
}

int identify_flac(TQFormatContext *s, OggStream *os, TQStream *st, const ogg_packet *p)
{
    const uint8_t *b = p->packet;
    // 0x7F "FLAC", version, header count, "fLaC", then the STREAMINFO block.
    if (p->bytes < 51 || std::memcmp(b + 9, "fLaC", 4) || (b[13] & 0x7F) != 0) {
        tq_log(s, LOG_LEVEL_ERROR, "Invalid Ogg FLAC mapping header\n");
        return ERRTAG_INVALID_DATA;
    }
    // The 17 bytes skipped are the 9-byte mapping prefix, "fLaC" and the 4-byte block header. The
    // minimum of 51 leaves the 34 bytes of STREAMINFO.
    int ret = flac_set_parameters(st->codecpar, b + 17, (size_t)p->bytes - 17);
    if (ret < 0)
        return ret;
    tqformat_set_pts_info(st, 64, 1, (unsigned)st->codecpar->sample_rate);
    os->kind = OGG_FLAC;
    int count = b[7] << 8 | b[8];
    os->headers_left = count ? count : -1;  // -1: metadata blocks until the first frame
    return 0;
}

int identify_theora(TQFormatContext *s, OggStream *os, TQStream *st, const ogg_packet *p)
{
    const uint8_t *b = p->packet;
    if (p->bytes < 42) {
        tq_log(s, LOG_LEVEL_ERROR, "Theora identification header too short\n");
        return ERRTAG_INVALID_DATA;
    }
    TQCodecParameters *par = st->codecpar;
    par->codec_type = TQMEDIA_TYPE_VIDEO;
    par->codec_id = TQ_CODEC_ID_THEORA;
    os->theora_vrev = b[9];
    par->width = (int)rb24(b + 14);
    par->height = (int)rb24(b + 17);
    uint32_t num = rb32(b + 22), den = rb32(b + 26);
    uint32_t sar_num = rb24(b + 30), sar_den = rb24(b + 33);
    if (!num || !den || !par->width || !par->height) {
        tq_log(s, LOG_LEVEL_ERROR, "Invalid Theora picture size or frame rate\n");
        return ERRTAG_INVALID_DATA;
    }
    // If either number is zero the aspect ratio is unspecified and par keeps what it had.
    if (sar_num && sar_den)
        par->sample_aspect_ratio = TQRational{(int)sar_num, (int)sar_den};
    // The header's own pixel format field (4:2:2 and 4:4:4 streams exist) and primaries.
    TQCodecStreamConfig cfg;
    if (tqcodec_config_from_extradata(TQ_CODEC_ID_THEORA, b, (int)p->bytes, &cfg) == 0) {
        par->format = cfg.format;
        tqcodec_parameters_fill_from_config(par, &cfg);
    }
    // A five-bit field split over two bytes: the low two bits of b[40] are its high bits. With
    // b[40] = 0 and b[41] = 0xC0 the shift is 6.
    os->theora_shift = (b[40] & 0x03) << 3 | b[41] >> 5;
    st->avg_frame_rate = st->r_frame_rate = TQRational{(int)num, (int)den};
    // The time base is the inverse of the frame rate, so one tick is one picture: 30000/1001 gives
    // ticks of 1001/30000 s.
    tqformat_set_pts_info(st, 64, den, num);
    os->kind = OGG_THEORA;
    os->headers_left = 2;
    return 0;
}

} // namespace

int ogg_identify(TQFormatContext *s, OggStream *os, TQStream *st, const ogg_packet *p)
{
    // Restarts the list with this packet as its first entry; ogg_read_header_packet relies on that
    // when it waits for three.
    os->headers.assign(1, std::string(reinterpret_cast<const char *>(p->packet), (size_t)p->bytes));
    if (starts(p, "\x01vorbis", 7))
        return identify_vorbis(s, os, st, p);
    if (starts(p, "OpusHead", 8))
        return identify_opus(s, os, st, p);
    // The literal is split because "\x7fF" would be read as one longer hex escape.
    if (starts(p, "\x7f" "FLAC", 5))
        return identify_flac(s, os, st, p);
    if (starts(p, "\x80theora", 7))
        return identify_theora(s, os, st, p);
    tq_log(s, LOG_LEVEL_WARNING, "Unknown Ogg stream with serial %u; its packets are skipped\n", os->serial);
    // Success is returned so that one unknown stream does not stop the others from being read.
    st->codecpar->codec_type = TQMEDIA_TYPE_DATA;
    st->discard = TQDISCARD_ALL;
    os->kind = OGG_UNKNOWN;
    return 0;
}

int ogg_read_header_packet(TQFormatContext *s, OggStream *os, TQStream *st, const ogg_packet *p)
{
    const uint8_t *b = p->packet;
    size_t n = (size_t)p->bytes;
    int ret = 0;
    switch (os->kind) {
    case OGG_OPUS:
        if (n >= 8 && !std::memcmp(b, "OpusTags", 8))
            vorbiscomment_parse(b + 8, n - 8, &st->metadata);
        break;
    case OGG_FLAC:
        // The top bit of the type byte marks the last metadata block and is masked off; the
        // comment follows the 4-byte block header.
        if (n >= 4 && (b[0] & 0x7F) == 4)  // VORBIS_COMMENT block
            vorbiscomment_parse(b + 4, n - 4, &st->metadata);
        break;
    case OGG_VORBIS:
    case OGG_THEORA: {
        os->headers.emplace_back(reinterpret_cast<const char *>(b), n);
        // Seven bytes precede the comment data: the packet type and the six-letter codec name.
        bool comment = os->kind == OGG_VORBIS ? n > 7 && b[0] == 3 : n > 7 && b[0] == 0x81;
        if (comment)
            vorbiscomment_parse(b + 7, n - 7, &st->metadata);
        if (os->headers.size() == 3) {
            std::string x = xiph_lace(os->headers);
            if ((ret = set_extradata(st->codecpar, x)) < 0)
                return ret;
            if (os->kind == OGG_VORBIS) {
                // The parser reads the laced extradata just stored. Its failure is not fatal:
                // packets are still delivered, with a duration of 0.
                os->vorbis_ready = tqcodec_vorbis_parser_init(&os->vorbis, st->codecpar->extradata,
                                                              (size_t)st->codecpar->extradata_size) == 0;
                if (!os->vorbis_ready)
                    tq_log(s, LOG_LEVEL_WARNING, "Vorbis setup header not understood; packets are not timed\n");
            }
        }
        break;
    }
    default:
        break;
    }
    return ret;
}

// A Vorbis packet's length depends on the block size of the one before, held in os->vorbis, so
// call this once per packet and in stream order.
int64_t ogg_packet_duration(OggStream *os, const ogg_packet *p)
{
    int n = 0;
    switch (os->kind) {
    case OGG_OPUS: n = tqcodec_opus_packet_samples(p->packet, (size_t)p->bytes); break;
    case OGG_VORBIS:
        if (os->vorbis_ready)
            n = tqcodec_vorbis_packet_samples(&os->vorbis, p->packet, (size_t)p->bytes);
        break;
    case OGG_FLAC: n = flac_frame_samples(p->packet, (size_t)p->bytes); break;
    case OGG_THEORA: n = 1; break;
    default: break;
    }
    // Unreadable packets count as 0, so an error code never enters the page total the demuxer
    // subtracts from the granule.
    return n > 0 ? n : 0;
}

int64_t ogg_granule_to_ts(const OggStream *os, int64_t granule)
{
    if (os->kind != OGG_THEORA)
        return granule;
    // The high bits number the key frame, the low bits count pictures since it. With a shift of 6,
    // granule 645 is key frame 10 plus 5, so 15. Callers filter out negative granules first.
    int64_t key = granule >> os->theora_shift;
    int64_t frames = key + (granule & ((1LL << os->theora_shift) - 1));
    // Since bitstream 3.2.1 the granule counts the frame itself, so the first is 1.
    return os->theora_vrev >= 1 ? frames : frames + 1;
}

bool ogg_packet_is_key(const OggStream *os, const ogg_packet *p)
{
    if (os->kind != OGG_THEORA)
        return true;
    // A set 0x40 bit marks a picture predicted from others. An empty packet has no picture of its
    // own, so it is no place to start decoding.
    return p->bytes > 0 && !(p->packet[0] & 0x40);
}
