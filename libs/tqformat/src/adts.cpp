// ADTS (raw AAC) demuxer and muxer: frames with their 7- or 9-byte headers; the headers
// become the AudioSpecificConfig extradata and are written back from it.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "id3.h"
#include "internal.h"
#include "tqutil/channel_layout.h"
#include "tqutil/error.h"
#include "tqutil/mathematics.h"
#include "tqutil/mem.h"

namespace {

// Both directions rest on the 7-byte frame header. parse_adts is the only decoder of it: probing,
// the duration scan, opening and packet reading all go through it. adts_read_header takes the
// stream parameters from the first frame and leaves its rate index in AdtsContext;
// adts_read_packet then accepts just frames with that index and builds timestamps by adding up
// samples. For output, adts_init must run first, because it unpacks the extradata into the
// AdtsMuxContext fields that adts_write_packet packs into each header.
constexpr int kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
// How many bytes adts_read_packet steps over, one at a time, in search of a header before it
// reports the end of the input.
constexpr int kMaxResync = 1 << 16;
constexpr int kDurationScanFrames = 4096;  // about 95 s at 44.1 kHz

struct AdtsHeader {
    int object_type;   // 1 main, 2 LC, 3 SSR, 4 LTP
    int rate_index;
    int channels;      // channel configuration
    int frame_length;  // header included
    int header_size;
    int blocks;        // raw data blocks (1024 samples each)
};

// Needs 7 readable bytes at b. *h may be filled in even when the answer is false, so its fields
// count only after true.
bool parse_adts(const uint8_t *b, AdtsHeader *h)
{
    // The mask drops the version bit (0x08) and the CRC bit (0x01) but keeps the two layer bits,
    // which must be zero: 0xF1 and 0xF9 pass, 0xFB does not.
    if (b[0] != 0xFF || (b[1] & 0xF6) != 0xF0)
        return false;
    h->header_size = (b[1] & 1) ? 7 : 9;
    h->object_type = (b[2] >> 6) + 1;
    h->rate_index = (b[2] >> 2) & 0x0F;
    h->channels = (b[2] & 1) << 2 | b[3] >> 6;
    // 13 bits spread over three bytes: b[3] & 3 = 0, b[4] = 0x2E and b[5] = 0xE0 give 46 * 8 + 7 =
    // 375 bytes.
    h->frame_length = (b[3] & 3) << 11 | b[4] << 3 | b[5] >> 5;
    h->blocks = (b[6] & 3) + 1;
    // Callers index kRates with rate_index and advance by frame_length without further checks, so
    // both limits must hold here. A length above the header size also means the walks always move
    // forward.
    return h->rate_index < 13 && h->frame_length > h->header_size;
}

// Follows frame lengths from header to header and keeps the longest chain found. A lone header
// scores 0, since its few fixed bits also turn up by chance in other data.
int adts_probe(const TQProbeData *p)
{
    const uint8_t *b = p->buf;
    size_t n = (size_t)p->buf_size;
    size_t start = id3v2_tag_size(b, n);
    int best = 0;
    // A tag longer than the probe buffer puts start past n; the loop then never runs and the score
    // is 0.
    for (size_t s = start; s + 7 <= n && s < start + 2048; s++) {
        int frames = 0;
        AdtsHeader h, first{};
        for (size_t at = s; at + 7 <= n && parse_adts(b + at, &h); at += (size_t)h.frame_length) {
            if (frames && (h.rate_index != first.rate_index || h.channels != first.channels))
                break;
            if (!frames)
                first = h;
            frames++;
        }
        best = std::max(best, frames);
        if (best >= 4)
            break;
    }
    return best >= 4 ? TQPROBE_SCORE_EXTENSION + 1 : best >= 2 ? TQPROBE_SCORE_EXTENSION / 2 : 0;
}

struct AdtsScan {
    int frames = 0;
    int64_t samples = 0, bytes = 0;
    bool reached_end = false;
};

// Walks the frame headers from start: at most kDurationScanFrames frames, up to the end
// of the file, a cut last frame or damage.
AdtsScan adts_scan(TQIOContext *pb, int64_t start, int64_t size, int rate_index)
{
    AdtsScan scan;
    int64_t pos = start;
    uint8_t b[7];
    AdtsHeader h;
    while (scan.frames < kDurationScanFrames) {
        if (pos >= size || tqio_seek(pb, pos, SEEK_SET) < 0 || tqio_read(pb, b, 7) != 7) {
            // Only a position at or past size counts as the end. A failed seek or a short read
            // before it leaves the totals to be used as an estimate.
            scan.reached_end = pos >= size;
            break;
        }
        if (!parse_adts(b, &h) || h.rate_index != rate_index)
            break;
        if (h.frame_length > size - pos) {
            scan.reached_end = true;  // a cut last frame gives no samples
            break;
        }
        scan.frames++;
        scan.samples += 1024 * h.blocks;
        scan.bytes += h.frame_length;
        pos += h.frame_length;
    }
    return scan;
}

// An ADTS file has no index and no frame count: its duration is the frames' own sample
// count when the scan reaches the end, else the rest of the file at the rate of the frames
// scanned, which is an estimate and is said to be one.
void adts_set_duration(TQFormatContext *s, TQStream *st, int64_t start, int rate_index)
{
    TQIOContext *pb = s->pb;
    const int64_t size = tqio_size(pb);
    if (!pb->seekable || size <= start)
        return;
    AdtsScan scan = adts_scan(pb, start, size, rate_index);
    // The scan moved the read position; the first adts_read_packet has to begin at the first frame
    // again.
    tqio_seek(pb, start, SEEK_SET);
    if (!scan.frames)
        return;
    TQCodecParameters *par = st->codecpar;
    // 100 frames of 375 bytes at 44100 Hz: 37500 * 8 * 44100 / 102400 is about 129199 bits per
    // second. The check for zero frames above keeps the divisor from being 0.
    par->bit_rate = tq_rescale(scan.bytes * 8, par->sample_rate, scan.samples);
    if (scan.reached_end) {
        st->duration = scan.samples;
        return;
    }
    // If 4096 frames took 1536000 bytes and 15360000 bytes remain from start, the duration is ten
    // times the 4194304 samples scanned.
    st->duration = tq_rescale(size - start, scan.samples, scan.bytes);
    tq_log(s, LOG_LEVEL_WARNING, "Duration estimated from the bit rate of the first %d frames; it may be inaccurate\n",
           scan.frames);
}

struct AdtsContext {
    const TQClass *tq_class;
    int64_t next_ts;
    int rate_index;
};

int adts_read_header(TQFormatContext *s)
{
    AdtsContext *c = static_cast<AdtsContext *>(s->priv_data);
    TQIOContext *pb = s->pb;
    uint8_t b[10];
    int64_t start = tqio_tell(pb);
    if (tqio_read(pb, b, 10) == 10 && id3v2_tag_size(b, 10)) {
        size_t size = id3v2_tag_size(b, 10);
        std::vector<uint8_t> tag(size);
        std::memcpy(tag.data(), b, 10);
        // The first 10 bytes are already in the vector, so just the rest is read. A tag over 16
        // MiB or cut short gives no metadata, yet start still moves past it.
        if (size <= (1 << 24) && tqio_read(pb, tag.data() + 10, (int)size - 10) == (int)size - 10)
            id3v2_parse(tag.data(), size, &s->metadata);
        start += (int64_t)size;
    }
    tqio_seek(pb, start, SEEK_SET);
    AdtsHeader h;
    if (tqio_read(pb, b, 7) != 7 || !parse_adts(b, &h)) {
        tq_log(s, LOG_LEVEL_ERROR, "No ADTS frame header found\n");
        return ERRTAG_INVALID_DATA;
    }
    tqio_seek(pb, start, SEEK_SET);
    TQStream *st = tqformat_new_stream(s, nullptr);
    if (!st)
        return TQERROR(ENOMEM);
    TQCodecParameters *par = st->codecpar;
    par->codec_type = TQMEDIA_TYPE_AUDIO;
    par->codec_id = TQ_CODEC_ID_AAC;
    par->sample_rate = kRates[h.rate_index];
    par->profile = h.object_type - 1;
    // Configuration 7 stands for eight channels. 0 means that the header does not tell the layout,
    // and stereo is assumed.
    tq_channel_layout_default(&par->ch_layout, h.channels ? (h.channels == 7 ? 8 : h.channels) : 2);
    par->frame_size = 1024;
    // The AudioSpecificConfig that the header stands for.
    par->extradata = static_cast<uint8_t *>(tq_mallocz(2 + TQ_INPUT_BUFFER_PADDING_SIZE));
    if (!par->extradata)
        return TQERROR(ENOMEM);
    // Five bits of object type, four of rate index, four of channels: LC (2) at 44100 Hz (index 4)
    // in stereo gives 0x12 0x10. adts_init unpacks the same layout.
    par->extradata[0] = (uint8_t)(h.object_type << 3 | h.rate_index >> 1);
    par->extradata[1] = (uint8_t)((h.rate_index & 1) << 7 | h.channels << 3);
    par->extradata_size = 2;
    // One tick is one sample, which lets the sample counts serve directly as timestamps and
    // durations.
    tqformat_set_pts_info(st, 64, 1, (unsigned)par->sample_rate);
    st->start_time = 0;
    c->rate_index = h.rate_index;
    adts_set_duration(s, st, start, h.rate_index);
    return 0;
}

int adts_read_packet(TQFormatContext *s, TQPacket *pkt)
{
    AdtsContext *c = static_cast<AdtsContext *>(s->priv_data);
    TQIOContext *pb = s->pb;
    uint8_t b[9];
    AdtsHeader h;
    for (int skipped = 0;; skipped++) {
        int64_t pos = tqio_tell(pb);
        if (tqio_read(pb, b, 7) != 7)
            return ERRTAG_EOF;
        // Requiring the known rate index as well makes it less likely that payload bytes are taken
        // for a header during a resync.
        if (parse_adts(b, &h) && h.rate_index == c->rate_index) {
            // header_size is 9 when a CRC is present, so this also passes over its two bytes; they
            // are not checked.
            tqio_seek(pb, pos + h.header_size, SEEK_SET);
            break;
        }
        if (skipped >= kMaxResync)
            return ERRTAG_EOF;
        tqio_seek(pb, pos + 1, SEEK_SET);  // damage: look for the next header
    }
    int ret = tqformat_read_payload(pb, pkt, h.frame_length - h.header_size);
    if (ret < 0)
        return ret;
    pkt->pts = pkt->dts = c->next_ts;
    pkt->duration = 1024 * h.blocks;
    pkt->flags |= TQ_PKT_FLAG_KEY;
    c->next_ts += pkt->duration;
    return 0;
}

// ---- muxer ----

struct AdtsMuxContext {
    const TQClass *tq_class;
    int object_type, rate_index, channels;
};

int adts_init(TQFormatContext *s)
{
    static const TQCodecID allowed[] = {TQ_CODEC_ID_AAC, TQ_CODEC_ID_NONE};
    int ret = mux_check_single_stream(s, TQMEDIA_TYPE_AUDIO, allowed);
    if (ret < 0)
        return ret;
    AdtsMuxContext *c = static_cast<AdtsMuxContext *>(s->priv_data);
    const TQCodecParameters *par = s->streams[0]->codecpar;
    if (par->extradata_size < 2) {
        tq_log(s, LOG_LEVEL_ERROR, "ADTS output needs the AudioSpecificConfig as codec headers\n");
        return TQERROR(EINVAL);
    }
    const uint8_t *x = par->extradata;
    c->object_type = x[0] >> 3;
    c->rate_index = (x[0] & 7) << 1 | x[1] >> 7;
    c->channels = (x[1] >> 3) & 0x0F;
    // The header has two bits for object_type - 1 and three for the channels, hence the limits 4
    // and 7. The rate index must have an entry in kRates, which is read below.
    if (c->object_type < 1 || c->object_type > 4 || c->rate_index > 12 || c->channels > 7) {
        tq_log(s, LOG_LEVEL_ERROR, "This AAC configuration cannot be described by an ADTS header\n");
        return TQERROR(EINVAL);
    }
    tqformat_set_pts_info(s->streams[0], 64, 1, (unsigned)kRates[c->rate_index]);
    return 0;
}

int adts_write_packet(TQFormatContext *s, TQPacket *pkt)
{
    AdtsMuxContext *c = static_cast<AdtsMuxContext *>(s->priv_data);
    int len = pkt->size + 7;
    // The length field has 13 bits and counts the header, so the largest payload is 8191 - 7 =
    // 8184 bytes.
    if (len >= 1 << 13)
        return TQERROR(ERANGE);
    // Bit 0 of 0xF1 announces a header without CRC, and the two low bits of 0xFC are zero, which
    // parse_adts reads as one block.
    uint8_t h[7] = {0xFF, 0xF1, (uint8_t)((c->object_type - 1) << 6 | c->rate_index << 2 | c->channels >> 2),
                    (uint8_t)((c->channels & 3) << 6 | len >> 11), (uint8_t)(len >> 3), (uint8_t)((len & 7) << 5 | 0x1F),
                    0xFC};
    tqio_write(s->pb, h, 7);
    tqio_write(s->pb, pkt->data, pkt->size);
    // tqio_write returns nothing; a failure shows up only in the context's error field.
    return s->pb->error < 0 ? s->pb->error : 0;
}

} // namespace

extern const TQInputFormat tq_aac_demuxer = {
    "aac", "raw ADTS AAC (Advanced Audio Coding)", TQFMT_GENERIC_INDEX, "aac", nullptr, nullptr, "audio/aac",
    TQ_CODEC_ID_AAC, sizeof(AdtsContext), adts_probe, adts_read_header, adts_read_packet, nullptr, nullptr, nullptr,
    nullptr,
};

extern const TQOutputFormat tq_adts_muxer = {
    "adts", "ADTS AAC (Advanced Audio Coding)", "audio/aac", "aac,adts", TQ_CODEC_ID_AAC, TQ_CODEC_ID_NONE,
    TQ_CODEC_ID_NONE, TQ_CODEC_ID_NONE, TQFMT_NOTIMESTAMPS, nullptr, nullptr, sizeof(AdtsMuxContext), nullptr,
    adts_init, nullptr, adts_write_packet, nullptr, nullptr,
};
