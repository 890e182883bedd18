// WAV demuxer: RIFF chunks, PCM (integer, float, A-law, mu-law), WAVE_FORMAT_EXTENSIBLE
// with channel masks, LIST/INFO tags, exact sample seeking.
#include <climits>
#include <cstring>

#include "formats.h"
#include "internal.h"
#include "riff.h"
#include "tqutil/error.h"
#include "tqutil/mem.h"
#include "tqutil/samplefmt.h"

namespace {

// Walks the chunks of a WAV file once, then leaves sample reading and seeking to the shared PCM
// helpers. The scan gathers the fmt fields, the tags and the bounds of the data chunk before a
// stream is created, because the duration needs both the block size and the data size. Packet
// reading and seeking then share two bounds, the data offset in the format's internal state and
// data_end in the private context, so header reading has to come first.
constexpr uint32_t kMaxInfoChunk = 1 << 20;   // LIST chunks larger than this are skipped
constexpr int kMaxChannels = 1024;
constexpr int kMaxChunks = 4096;              // bounds the scan of a hostile file

// data_end is the file position just past the last sample byte, or -1 when the length of the data
// is unknown. wav_read_header sets it once the scan is over.
struct WavContext {
    const TQClass *tq_class;
    int64_t data_end;
};

// Bytes 4 to 7 hold the RIFF size, which differs from file to file, so the match takes the two
// four-byte names around it. That needs 12 bytes; a shorter buffer scores 0.
int wav_probe(const TQProbeData *p)
{
    if (p->buf_size < 12)
        return 0;
    if (!std::memcmp(p->buf, "RIFF", 4) && !std::memcmp(p->buf + 8, "WAVE", 4))
        return TQPROBE_SCORE_MAX;
    return 0;
}

struct WavFormat {
    unsigned tag;
    int channels;
    unsigned sample_rate;
    unsigned byte_rate;
    int block_align;
    int bits;
    int valid_bits;
    uint64_t mask;
};

int read_fmt_chunk(TQFormatContext *s, uint32_t size, WavFormat *f)
{
    TQIOContext *pb = s->pb;
    if (size < 16) {
        tq_log(s, LOG_LEVEL_ERROR, "fmt chunk of %u bytes is too short\n", size);
        return ERRTAG_INVALID_DATA;
    }
    f->tag = tqio_rl16(pb);
    f->channels = (int)tqio_rl16(pb);
    f->sample_rate = tqio_rl32(pb);
    f->byte_rate = tqio_rl32(pb);
    f->block_align = (int)tqio_rl16(pb);
    f->bits = (int)tqio_rl16(pb);
    f->valid_bits = f->bits;
    uint32_t used = 16;
    if (f->tag == WAVE_FORMAT_EXTENSIBLE) {
        // The extensible layout takes 16 bytes of common fields plus 2 for the extension length, 2
        // for the valid bits, 4 for the mask and 16 for the GUID, 40 in all. Testing this first
        // also keeps size - used below from wrapping.
        if (size < 40) {
            tq_log(s, LOG_LEVEL_ERROR, "WAVE_FORMAT_EXTENSIBLE fmt chunk of %u bytes is too short\n", size);
            return ERRTAG_INVALID_DATA;
        }
        unsigned cb = tqio_rl16(pb);
        (void)cb;
        f->valid_bits = (int)tqio_rl16(pb);
        f->mask = tqio_rl32(pb);
        uint8_t guid[16];
        if (tqio_read(pb, guid, 16) != 16)
            return ERRTAG_INVALID_DATA;
        if (std::memcmp(guid + 2, wav_subformat_guid_tail, 14)) {
            tq_log(s, LOG_LEVEL_ERROR, "Unknown WAVE_FORMAT_EXTENSIBLE sub-format\n");
            return ERRTAG_INVALID_DATA;
        }
        // The first two GUID bytes are the real format tag, low byte first: 03 00 gives 3. Later
        // code can then treat plain and extensible files alike.
        f->tag = guid[0] | guid[1] << 8;
        used = 40;
    }
    if (tqio_skip(pb, size - used) < 0)
        return ERRTAG_INVALID_DATA;
    if (tqio_feof(pb))
        return ERRTAG_INVALID_DATA;
    return 0;
}

TQCodecID wav_codec_id(const WavFormat &f) { return riff_pcm_codec(f.tag, f.bits); }

int sample_format_of(TQCodecID id)
{
    switch (id) {
    case TQ_CODEC_ID_PCM_U8: return TQ_SAMPLE_FMT_U8;
    case TQ_CODEC_ID_PCM_S16LE:
    case TQ_CODEC_ID_PCM_ALAW:
    case TQ_CODEC_ID_PCM_MULAW: return TQ_SAMPLE_FMT_S16;
    case TQ_CODEC_ID_PCM_S24LE:
    case TQ_CODEC_ID_PCM_S32LE: return TQ_SAMPLE_FMT_S32;
    case TQ_CODEC_ID_PCM_S64LE: return TQ_SAMPLE_FMT_S64;
    case TQ_CODEC_ID_PCM_F32LE: return TQ_SAMPLE_FMT_FLT;
    case TQ_CODEC_ID_PCM_F64LE: return TQ_SAMPLE_FMT_DBL;
    default: return TQ_SAMPLE_FMT_NONE;
    }
}

int setup_stream(TQFormatContext *s, const WavFormat &f)
{
    TQCodecID id = wav_codec_id(f);
    if (id == TQ_CODEC_ID_NONE) {
        tq_log(s, LOG_LEVEL_ERROR, "Unsupported WAV format tag 0x%04x with %d bits per sample\n", f.tag, f.bits);
        return ERRTAG_PATCHWELCOME;
    }
    if (f.channels <= 0 || f.channels > kMaxChannels || f.sample_rate == 0 || f.sample_rate > INT_MAX) {
        tq_log(s, LOG_LEVEL_ERROR, "Invalid WAV parameters: %d channels, %u Hz\n", f.channels, f.sample_rate);
        return ERRTAG_INVALID_DATA;
    }
    // The block size follows from the format; a header that disagrees is not trusted.
    int block_align = f.channels * (f.bits / 8);
    if (f.block_align != block_align)
        tq_log(s, LOG_LEVEL_WARNING, "Block align %d does not match %d channels of %d bits; using %d\n",
               f.block_align, f.channels, f.bits, block_align);
    TQStream *st = tqformat_new_stream(s, nullptr);
    if (!st)
        return TQERROR(ENOMEM);
    TQCodecParameters *par = st->codecpar;
    par->codec_type = TQMEDIA_TYPE_AUDIO;
    par->codec_id = id;
    par->codec_tag = f.tag;
    par->sample_rate = (int)f.sample_rate;
    par->block_align = block_align;
    par->bits_per_coded_sample = f.bits;
    // A count of valid bits outside 1 to the stored width is replaced by that width: 20 valid bits
    // in 24 are kept, while 0 or 32 in 24 become 24.
    par->bits_per_raw_sample = f.valid_bits > 0 && f.valid_bits <= f.bits ? f.valid_bits : f.bits;
    par->format = sample_format_of(id);
    par->bit_rate = (int64_t)f.sample_rate * block_align * 8;
    tq_channel_layout_uninit(&par->ch_layout);
    // The mask is used when it names exactly one speaker per channel. Six channels with mask 0x3F
    // match; two channels with 0x3F would leave four speakers without data, so they get the
    // default layout for two.
    if (f.mask && __builtin_popcountll(f.mask) == f.channels)
        tq_channel_layout_from_mask(&par->ch_layout, f.mask);
    else
        tq_channel_layout_default(&par->ch_layout, f.channels);
    tqformat_set_pts_info(st, 64, 1, f.sample_rate);
    return 0;
}

void read_info_list(TQFormatContext *s, uint32_t size)
{
    TQIOContext *pb = s->pb;
    int64_t end = tqio_tell(pb) + size;
    uint8_t kind[4];
    if (size < 4 || tqio_read(pb, kind, 4) != 4 || std::memcmp(kind, "INFO", 4) || size > kMaxInfoChunk) {
        tqio_seek(pb, end, SEEK_SET);
        return;
    }
    while (tqio_tell(pb) + 8 <= end && !tqio_feof(pb)) {
        char id[5] = {};
        tqio_read(pb, reinterpret_cast<uint8_t *>(id), 4);
        uint32_t len = tqio_rl32(pb);
        // A length past the end of the list stops the parse. What passes is at most the 1 MiB
        // allowed for the list, so len + 1 cannot wrap.
        if (len > end - tqio_tell(pb))
            break;
        char *value = static_cast<char *>(tq_malloc(len + 1));
        if (!value)
            break;
        if (tqio_read(pb, reinterpret_cast<uint8_t *>(value), (int)len) != (int)len && len) {
            tq_free(value);
            break;
        }
        value[len] = '\0';
        const char *key = id;
        for (int i = 0; i < riff_info_tag_count; i++)
            if (!std::memcmp(riff_info_tags[i].id, id, 4))
                key = riff_info_tags[i].key;
        if (value[0])
            tq_dict_set(&s->metadata, key, value, 0);
        tq_free(value);
        // Entries start on even offsets: a 5-byte value is followed by one pad byte that its
        // length does not count.
        if (len & 1)
            tqio_skip(pb, 1);
    }
    // An early break ends up here too, so the reader lands on the next chunk whatever the entries
    // held.
    tqio_seek(pb, end + (size & 1), SEEK_SET);
}

int wav_read_header(TQFormatContext *s)
{
    WavContext *wav = static_cast<WavContext *>(s->priv_data);
    TQIOContext *pb = s->pb;
    uint8_t head[12];
    if (tqio_read(pb, head, 12) != 12 || std::memcmp(head, "RIFF", 4) || std::memcmp(head + 8, "WAVE", 4)) {
        tq_log(s, LOG_LEVEL_ERROR, "Not a RIFF/WAVE file\n");
        return ERRTAG_INVALID_DATA;
    }
    int64_t file_size = tqio_size(pb);
    WavFormat fmt = {};
    bool have_fmt = false;
    int64_t data_offset = -1, data_size = -1;
    for (int chunks = 0; chunks < kMaxChunks; chunks++) {
        uint8_t id[4];
        if (tqio_read(pb, id, 4) != 4)
            break;
        uint32_t size = tqio_rl32(pb);
        if (tqio_feof(pb))
            break;
        int64_t body = tqio_tell(pb);
        if (!std::memcmp(id, "fmt ", 4)) {
            if (have_fmt || size > kMaxInfoChunk) {
                tq_log(s, LOG_LEVEL_ERROR, "Invalid or repeated fmt chunk\n");
                return ERRTAG_INVALID_DATA;
            }
            int ret = read_fmt_chunk(s, size, &fmt);
            if (ret < 0)
                return ret;
            have_fmt = true;
        } else if (!std::memcmp(id, "data", 4)) {
            if (!have_fmt) {
                tq_log(s, LOG_LEVEL_ERROR, "WAV data chunk before the fmt chunk\n");
                return ERRTAG_INVALID_DATA;
            }
            data_offset = body;
            // Streams written to a pipe carry no size; a size past the end means a cut file.
            data_size = size;
            bool unsized = size == 0 || size == 0xFFFFFFFFu;
            if (!unsized && file_size > 0 && body + size > file_size)
                tq_log(s, LOG_LEVEL_WARNING,
                       "WAV data chunk announces %u bytes but the file holds %lld after its header: the file "
                       "was cut short; reading what is there\n",
                       size, static_cast<long long>(file_size > body ? file_size - body : 0));
            // Without a usable size the data runs to the end of the file, or gets -1 when the file
            // size is unknown or leaves nothing after the chunk header. A body at 44 that
            // announces 1000 bytes in a 544-byte file gives 500.
            if (unsized || (file_size > 0 && body + size > file_size))
                data_size = file_size > body ? file_size - body : -1;
            // Tags may follow the samples; look for them only where seeking is cheap.
            if (!pb->seekable || data_size < 0 || (file_size > 0 && body + data_size + 8 > file_size))
                break;
            if (tqio_seek(pb, body + data_size + (data_size & 1), SEEK_SET) < 0)
                break;
            continue;
        } else if (!std::memcmp(id, "LIST", 4)) {
            read_info_list(s, size);
            continue;
        }
        // Moves on from the saved body position, not from where parsing stopped. A 5-byte body at
        // 100 ends at 105, and the next chunk starts at 106.
        if (tqio_seek(pb, body + size + (size & 1), SEEK_SET) < 0)
            break;
    }
    if (data_offset < 0) {
        tq_log(s, LOG_LEVEL_ERROR, "No data chunk in the WAV file\n");
        return ERRTAG_INVALID_DATA;
    }
    int ret = setup_stream(s, fmt);
    if (ret < 0)
        return ret;
    // The search for tags may have gone past the samples, so the reader goes back to the first
    // one.
    if (tqio_seek(pb, data_offset, SEEK_SET) < 0)
        return ERRTAG_INVALID_DATA;
    s->internal->data_offset = data_offset;
    wav->data_end = data_size >= 0 ? data_offset + data_size : -1;
    TQStream *st = s->streams[0];
    if (data_size >= 0) {
        // Counts whole blocks and drops a partial one at the end: 176402 bytes in blocks of 4 give
        // 44100 samples.
        st->duration = data_size / st->codecpar->block_align;
        st->nb_frames = 0;
    }
    st->start_time = 0;
    return 0;
}

int wav_read_packet(TQFormatContext *s, TQPacket *pkt)
{
    WavContext *wav = static_cast<WavContext *>(s->priv_data);
    // data_end goes along so that chunks behind the samples can be told from sound; -1 means that
    // no end is known.
    return pcm_read_packet(s, pkt, wav->data_end);
}

int wav_read_seek(TQFormatContext *s, int stream_index, int64_t min_ts, int64_t ts, int64_t max_ts, int flags)
{
    WavContext *wav = static_cast<WavContext *>(s->priv_data);
    return pcm_read_seek(s, stream_index, min_ts, ts, max_ts, flags, s->internal->data_offset, wav->data_end);
}

} // namespace

// No close callback is set, as the private context owns no memory.
extern const TQInputFormat tq_wav_demuxer = {
    "wav", "WAV / WAVE (Waveform Audio)", TQFMT_GENERIC_INDEX, "wav", wav_codec_tags, nullptr, "audio/x-wav",
    TQ_CODEC_ID_NONE, sizeof(WavContext), wav_probe, wav_read_header, wav_read_packet, nullptr, wav_read_seek,
    nullptr, nullptr,
};
