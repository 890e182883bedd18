// WAV muxer: fmt (plain or WAVE_FORMAT_EXTENSIBLE with the channel mask), fact for
// non-integer formats, LIST/INFO from the metadata, sizes patched at the end.
#include <cstring>

#include "formats.h"
#include "internal.h"
#include "riff.h"
#include "tqutil/error.h"

namespace {

// Writes a WAV file front to back with placeholder sizes, then goes back to fill them in once the
// amount of sample data is known. The init step refuses streams whose block size or byte rate
// would not fit the header, and the later steps rely on that. The header step records where the
// size fields lie, the packet step adds up the sample bytes and the trailer step uses both, so
// they must run in that order. On output that cannot seek, the placeholders stay.
struct WavMuxContext {
    const TQClass *tq_class;
    int64_t riff_size_pos;
    int64_t data_size_pos;
    int64_t fact_pos;
    int64_t data_start;
    int64_t data_bytes;
};

const TQCodecID wav_codecs[] = {
    TQ_CODEC_ID_PCM_U8,    TQ_CODEC_ID_PCM_S16LE, TQ_CODEC_ID_PCM_S24LE, TQ_CODEC_ID_PCM_S32LE, TQ_CODEC_ID_PCM_S64LE,
    TQ_CODEC_ID_PCM_F32LE, TQ_CODEC_ID_PCM_F64LE, TQ_CODEC_ID_PCM_ALAW,  TQ_CODEC_ID_PCM_MULAW, TQ_CODEC_ID_NONE,
};

// The plain header cannot state a channel mask, nor fewer valid bits than stored ones.
bool needs_extensible(const TQCodecParameters *par, unsigned tag, int bits)
{
    if (par->ch_layout.nb_channels > 2)
        return true;
    if (par->ch_layout.order == TQ_CHANNEL_ORDER_NATIVE) {
        TQChannelLayout def;
        tq_channel_layout_default(&def, par->ch_layout.nb_channels);
        // A comparison result of zero means equal layouts. Mono or stereo with the default
        // speakers can do without a mask; two channels placed elsewhere would lose their positions
        // in the plain header.
        bool is_default = !tq_channel_layout_compare(&def, &par->ch_layout);
        tq_channel_layout_uninit(&def);
        if (!is_default)
            return true;
    }
    int valid = par->bits_per_raw_sample;
    // 24 valid bits stored in 32 need the extensible header; 12 valid bits in 16 do not ask for
    // it, because stored widths up to 16 are left out.
    return tag == WAVE_FORMAT_PCM && bits > 16 && valid > 0 && valid < bits;
}

void write_fmt(TQIOContext *pb, const TQCodecParameters *par, unsigned tag, int bits)
{
    int channels = par->ch_layout.nb_channels;
    int block_align = channels * bits / 8;  // both checked when the muxer was set up
    bool ext = needs_extensible(par, tag, bits);
    tqio_write(pb, reinterpret_cast<const uint8_t *>("fmt "), 4);
    // The size must match the fields written below: 16 common bytes, 18 with an empty extension
    // length, or 40 with the 24 bytes of the extensible part.
    tqio_wl32(pb, ext ? 40 : (tag == WAVE_FORMAT_PCM ? 16 : 18));
    tqio_wl16(pb, ext ? WAVE_FORMAT_EXTENSIBLE : tag);
    tqio_wl16(pb, channels);
    tqio_wl32(pb, par->sample_rate);
    tqio_wl32(pb, (uint32_t)((int64_t)par->sample_rate * block_align));
    tqio_wl16(pb, block_align);
    tqio_wl16(pb, bits);
    if (ext) {
        int valid = par->bits_per_raw_sample > 0 && par->bits_per_raw_sample <= bits ? par->bits_per_raw_sample : bits;
        tqio_wl16(pb, 22);
        tqio_wl16(pb, valid);
        tqio_wl32(pb, par->ch_layout.order == TQ_CHANNEL_ORDER_NATIVE ? (uint32_t)par->ch_layout.u.mask : 0);
        tqio_wl16(pb, tag);
        tqio_write(pb, wav_subformat_guid_tail, 14);
    } else if (tag != WAVE_FORMAT_PCM) {
        tqio_wl16(pb, 0);
    }
}

void write_info(TQFormatContext *s)
{
    TQIOContext *pb = s->pb;
    // Starts at 4 for the INFO name. The value "Rock" adds 8 header bytes, 5 with its terminator
    // and 1 pad byte, which makes 18. The second loop must skip the same entries as the first, or
    // the list would not have the size announced.
    int64_t size = 4;
    for (int i = 0; i < riff_info_tag_count; i++) {
        const TQDictionaryEntry *e = tq_dict_get(s->metadata, riff_info_tags[i].key, nullptr, 0);
        if (e && e->value[0]) {
            size_t len = std::strlen(e->value) + 1;
            size += 8 + len + (len & 1);
        }
    }
    if (size == 4)
        return;
    tqio_write(pb, reinterpret_cast<const uint8_t *>("LIST"), 4);
    tqio_wl32(pb, (unsigned)size);
    tqio_write(pb, reinterpret_cast<const uint8_t *>("INFO"), 4);
    for (int i = 0; i < riff_info_tag_count; i++) {
        const TQDictionaryEntry *e = tq_dict_get(s->metadata, riff_info_tags[i].key, nullptr, 0);
        if (!e || !e->value[0])
            continue;
        size_t len = std::strlen(e->value) + 1;
        tqio_write(pb, reinterpret_cast<const uint8_t *>(riff_info_tags[i].id), 4);
        tqio_wl32(pb, (unsigned)len);
        tqio_write(pb, reinterpret_cast<const uint8_t *>(e->value), (int)len);
        if (len & 1)
            tqio_w8(pb, 0);
    }
}

int wav_init(TQFormatContext *s)
{
    int ret = mux_check_single_stream(s, TQMEDIA_TYPE_AUDIO, wav_codecs);
    if (ret < 0)
        return ret;
    TQStream *st = s->streams[0];
    if (st->codecpar->ch_layout.nb_channels <= 0 || st->codecpar->ch_layout.nb_channels > 65535) {
        tq_log(s, LOG_LEVEL_ERROR, "Invalid channel count for WAV\n");
        return TQERROR(EINVAL);
    }
    // The header keeps the block size in 16 bits and the byte rate in 32.
    int64_t block_align = (int64_t)st->codecpar->ch_layout.nb_channels *
                          tq_get_exact_bits_per_sample(st->codecpar->codec_id) / 8;
    // 8192 channels of 8-byte samples make a block of 65536 bytes, one more than 16 bits can hold,
    // so they are refused.
    if (block_align > 0xFFFF || st->codecpar->sample_rate < 0 ||
        (int64_t)st->codecpar->sample_rate * block_align > 0xFFFFFFFFLL) {
        tq_log(s, LOG_LEVEL_ERROR, "WAV cannot describe %d channels at %d Hz\n",
               st->codecpar->ch_layout.nb_channels, st->codecpar->sample_rate);
        return TQERROR(EINVAL);
    }
    tqformat_set_pts_info(st, 64, 1, st->codecpar->sample_rate);
    return 0;
}

int wav_write_header(TQFormatContext *s)
{
    WavMuxContext *wav = static_cast<WavMuxContext *>(s->priv_data);
    TQIOContext *pb = s->pb;
    TQCodecParameters *par = s->streams[0]->codecpar;
    unsigned tag = tq_codec_get_tag(wav_codec_tags, par->codec_id);
    int bits = tq_get_exact_bits_per_sample(par->codec_id);
    tqio_write(pb, reinterpret_cast<const uint8_t *>("RIFF"), 4);
    wav->riff_size_pos = tqio_tell(pb);
    tqio_wl32(pb, 0xFFFFFFFFu);  // patched at the end when the output can seek
    tqio_write(pb, reinterpret_cast<const uint8_t *>("WAVE"), 4);
    write_fmt(pb, par, tag, bits);
    wav->fact_pos = -1;
    // The format tag decides, not the form of the header: extensible integer PCM gets no fact
    // chunk either, and fact_pos stays -1 to tell the trailer so.
    if (tag != WAVE_FORMAT_PCM) {
        tqio_write(pb, reinterpret_cast<const uint8_t *>("fact"), 4);
        tqio_wl32(pb, 4);
        wav->fact_pos = tqio_tell(pb);
        tqio_wl32(pb, 0);
    }
    write_info(s);
    tqio_write(pb, reinterpret_cast<const uint8_t *>("data"), 4);
    wav->data_size_pos = tqio_tell(pb);
    // wav_read_header takes this value as a missing size and reads to the end of the file, so
    // output sent to a pipe can still be read back.
    tqio_wl32(pb, 0xFFFFFFFFu);
    wav->data_start = tqio_tell(pb);
    return 0;
}

int wav_write_packet(TQFormatContext *s, TQPacket *pkt)
{
    WavMuxContext *wav = static_cast<WavMuxContext *>(s->priv_data);
    tqio_write(s->pb, pkt->data, pkt->size);
    wav->data_bytes += pkt->size;
    return 0;
}

int wav_write_trailer(TQFormatContext *s)
{
    WavMuxContext *wav = static_cast<WavMuxContext *>(s->priv_data);
    TQIOContext *pb = s->pb;
    // The pad byte keeps the chunk at an even length. It counts towards end, and so towards the
    // RIFF size, but not towards data_bytes.
    if (wav->data_bytes & 1)
        tqio_w8(pb, 0);
    int64_t end = tqio_tell(pb);
    if (end - 8 > 0xFFFFFFFFLL) {
        tq_log(s, LOG_LEVEL_ERROR, "WAV output of %lld bytes exceeds the 4 GiB the format can describe\n",
               (long long)end);
        return TQERROR(EFBIG);
    }
    if (!pb->seekable)
        return 0;
    tqio_seek(pb, wav->riff_size_pos, SEEK_SET);
    // The RIFF size leaves out its own name and size field. With a 44-byte header and 100 sample
    // bytes, end is 144, this field 136 and the data size 100.
    tqio_wl32(pb, (unsigned)(end - 8));
    tqio_seek(pb, wav->data_size_pos, SEEK_SET);
    tqio_wl32(pb, (unsigned)wav->data_bytes);
    if (wav->fact_pos >= 0) {
        int block_align = s->streams[0]->codecpar->ch_layout.nb_channels *
                          tq_get_exact_bits_per_sample(s->streams[0]->codecpar->codec_id) / 8;
        tqio_seek(pb, wav->fact_pos, SEEK_SET);
        // The fact chunk counts samples per channel: 8000 bytes of stereo mu-law in blocks of 2
        // give 4000.
        tqio_wl32(pb, block_align > 0 ? (unsigned)(wav->data_bytes / block_align) : 0);
    }
    tqio_seek(pb, end, SEEK_SET);
    return 0;
}

} // namespace

extern const TQOutputFormat tq_wav_muxer = {
    "wav", "WAV / WAVE (Waveform Audio)", "audio/x-wav", "wav", TQ_CODEC_ID_PCM_S16LE, TQ_CODEC_ID_NONE,
    TQ_CODEC_ID_NONE, TQ_CODEC_ID_NONE, TQFMT_TS_NONSTRICT, wav_codec_tags, nullptr, sizeof(WavMuxContext), nullptr,
    wav_init, wav_write_header, wav_write_packet, wav_write_trailer, nullptr,
};
