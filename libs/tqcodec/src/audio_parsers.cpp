// Parsers of the compressed audio formats: frame boundaries where the format frames itself
// (ADTS, MPEG audio), and every frame's duration.
#include <new>

#include "frame_splitter.h"
#include "tqcodec/mpegaudio_header.h"
#include "parser_list.h"
#include "tqcodec/audio_frame_duration.h"
#include "tqutil/error.h"
#include "tqutil/samplefmt.h"

namespace {

// Works out duration, sample rate and key flag for compressed audio, and cuts MPEG audio and ADTS
// byte streams into frames. Each descriptor at the end ties codec ids to a parse function and its
// private data. The two self-framing formats share a FrameSplitter and parse_framed; their length
// callbacks both validate a header and write the stream fields, so one header read yields the
// frame size and the metadata. FLAC, Opus and Vorbis input is passed through whole, with the
// packet read only for its duration.
struct SplitterState {
    FrameSplitter *fs;
};

int splitter_init(TQCodecParserContext *s)
{
    SplitterState *st = (SplitterState *)s->priv_data;
    // The splitter is held by pointer, and nothrow turns a failed allocation into an error code
    // instead of an exception.
    st->fs = new (std::nothrow) FrameSplitter;
    return st->fs ? 0 : TQERROR(ENOMEM);
}

void splitter_close(TQCodecParserContext *s)
{
    SplitterState *st = (SplitterState *)s->priv_data;
    // Deleting null does nothing, so closing after a failed init works, and clearing the pointer
    // makes a second close harmless.
    delete st->fs;
    st->fs = nullptr;
}

// Whole frames pass through once length() read their header; a byte stream is cut.
int parse_framed(TQCodecParserContext *s, int header_size, FrameLengthFn length, const uint8_t **out,
                 int *out_size, const uint8_t *buf, int size)
{
    // Here length() is called only for what it writes to s. Its result is ignored, so a frame with
    // an unreadable header still passes through, with the earlier field values kept.
    if (s->flags & TQ_PARSER_FLAG_COMPLETE_FRAMES) {
        if (size >= header_size)
            length(s, buf);
        *out = buf;
        *out_size = size;
        return size;
    }
    SplitterState *st = (SplitterState *)s->priv_data;
    return frame_splitter_parse(s, st->fs, header_size, length, out, out_size, buf, size);
}

// ---- MPEG audio ----

int mpa_length(TQCodecParserContext *s, const uint8_t *p)
{
    MpaFrameInfo info;
    // Fields of s are written only after the header is accepted; a return of 0 means no frame
    // starts here.
    if (!mpa_read_header(p, &info))
        return 0;
    s->duration = info.samples;
    s->sample_rate = info.sample_rate;
    s->channels = info.channels;
    s->key_frame = 1;
    return info.frame_size;
}

int mpa_parse(TQCodecParserContext *s, const TQCodecParameters *, const uint8_t **out, int *out_size,
              const uint8_t *buf, int size)
{
    return parse_framed(s, 4, mpa_length, out, out_size, buf, size);
}

// ---- AAC (ADTS headers; raw frames are 1024 samples) ----

int adts_length(TQCodecParserContext *s, const uint8_t *p)
{
    // Indexed by the four-bit rate index; the zero entries are rejected below.
    static const int rates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                  16000, 12000, 11025, 8000,  7350,  0,     0,     0};
    // The mask keeps the twelve sync bits and the two layer bits, which must be zero, and ignores
    // the MPEG version and CRC bits: a second byte of 0xf0, 0xf1, 0xf8 or 0xf9 passes.
    if (p[0] != 0xff || (p[1] & 0xf6) != 0xf0)
        return 0;
    int rate = rates[(p[2] >> 2) & 15];
    // Thirteen bits spread over three bytes, counting the header too. With low bits of p[3] 0,
    // p[4] = 0x2e and p[5] = 0xe0 the length is 368 + 7 = 375.
    int len = (p[3] & 3) << 11 | p[4] << 3 | p[5] >> 5;
    // The field stores the number of raw blocks minus one, so a value of 0 gives a duration of
    // 1024 samples.
    int blocks = (p[6] & 3) + 1;
    int channels = (p[2] & 1) << 2 | p[3] >> 6;
    if (!rate || len < 7)
        return 0;
    s->sample_rate = rate;
    s->channels = channels;
    s->duration = 1024 * blocks;
    s->key_frame = 1;
    return len;
}

int aac_parse(TQCodecParserContext *s, const TQCodecParameters *, const uint8_t **out, int *out_size,
              const uint8_t *buf, int size)
{
    // The size test comes first because adts_length reads up to p[6]. A frame without an ADTS
    // header has its rate and channels described elsewhere, so those fields are left alone. When a
    // header is found, parse_framed reads it again, with the same result.
    if ((s->flags & TQ_PARSER_FLAG_COMPLETE_FRAMES) && (size < 7 || !adts_length(s, buf))) {
        s->duration = 1024;  // a raw frame
        s->key_frame = 1;
        *out = buf;
        *out_size = size;
        return size;
    }
    return parse_framed(s, 7, adts_length, out, out_size, buf, size);
}

// ---- FLAC (whole frames; the frame header gives the block size) ----

int flac_block_size(const uint8_t *p, int size)
{
    // Six bytes cover the fixed header and the first byte of the coded number. Mask 0xfe ignores
    // the bit that tells fixed from variable block size.
    if (size < 6 || p[0] != 0xff || (p[1] & 0xfe) != 0xf8)
        return 0;
    int code = p[2] >> 4;
    if (code == 1)
        return 192;
    if (code >= 2 && code <= 5)
        return 576 << (code - 2);
    // Codes 8 to 15 are powers of two: code 12 gives 256 << 4 = 4096 samples.
    if (code >= 8)
        return 256 << (code - 8);
    if (code == 6 || code == 7) {
        // The UTF-8 coded frame or sample number comes first, then the size.
        int pos = 4, lead = p[4], extra = 0;
        // Counts the leading one bits of the first byte, which in UTF-8 style coding is the number
        // of bytes used. 0xc2 gives 2, so the size starts at p[6]; a byte below 0x80 gives 0 and
        // stands alone, so the size starts at p[5].
        while (lead & 0x80 && extra < 7) {
            lead <<= 1;
            extra++;
        }
        pos += extra ? extra : 1;
        if (code == 6)
            return pos < size ? p[pos] + 1 : 0;
        // The size is stored minus one, big-endian: 0x0f 0xff means 4096. A packet cut off before
        // it gives 0, meaning unknown.
        return pos + 1 < size ? (p[pos] << 8 | p[pos + 1]) + 1 : 0;
    }
    return 0;
}

int flac_parse(TQCodecParserContext *s, const TQCodecParameters *, const uint8_t **out, int *out_size,
               const uint8_t *buf, int size)
{
    int n = flac_block_size(buf, size);
    // If the block size can't be read, duration and key flag keep their earlier values and the
    // packet still passes.
    if (n > 0) {
        s->duration = n;
        s->key_frame = 1;
    }
    *out = buf;
    *out_size = size;
    return size;
}

// ---- Opus and Vorbis (durations from the packets' own headers) ----

int opus_parse(TQCodecParserContext *s, const TQCodecParameters *, const uint8_t **out, int *out_size,
               const uint8_t *buf, int size)
{
    int n = tqcodec_opus_packet_samples(buf, (size_t)size);
    // An error from the packet reader becomes duration 0. Opus timing runs on a 48 kHz clock
    // whatever the original input rate was.
    s->duration = n > 0 ? n : 0;
    s->sample_rate = 48000;
    s->key_frame = 1;
    *out = buf;
    *out_size = size;
    return size;
}

struct VorbisParserState {
    TQVorbisParser p;
    int state;  // 0 not set up, 1 ready, -1 no usable headers
};

int vorbis_parse(TQCodecParserContext *s, const TQCodecParameters *par, const uint8_t **out, int *out_size,
                 const uint8_t *buf, int size)
{
    VorbisParserState *st = (VorbisParserState *)s->priv_data;
    // Setup waits for the first packet because the extradata arrives with par, and this parser has
    // no init callback. It is tried once: a failure is latched as -1, after which packets pass
    // with duration 0.
    if (st->state == 0)
        st->state = par && par->extradata &&
                            tqcodec_vorbis_parser_init(&st->p, par->extradata, (size_t)par->extradata_size) == 0
                        ? 1
                        : -1;
    s->duration = 0;
    if (st->state == 1 && size > 0) {
        int n = tqcodec_vorbis_packet_samples(&st->p, buf, (size_t)size);
        s->duration = n > 0 ? n : 0;
    }
    s->key_frame = 1;
    *out = buf;
    *out_size = size;
    return size;
}

} // namespace

const TQCodecParser tq_mpegaudio_parser = {
    "mpegaudio", {TQ_CODEC_ID_MP3, TQ_CODEC_ID_MP2, TQ_CODEC_ID_NONE}, (int)sizeof(SplitterState), splitter_init,
    mpa_parse, splitter_close,
};
const TQCodecParser tq_aac_parser = {
    "aac", {TQ_CODEC_ID_AAC, TQ_CODEC_ID_NONE}, (int)sizeof(SplitterState), splitter_init, aac_parse, splitter_close,
};
const TQCodecParser tq_flac_parser = {
    "flac", {TQ_CODEC_ID_FLAC, TQ_CODEC_ID_NONE}, 0, nullptr, flac_parse, nullptr,
};
const TQCodecParser tq_opus_parser = {
    "opus", {TQ_CODEC_ID_OPUS, TQ_CODEC_ID_NONE}, 0, nullptr, opus_parse, nullptr,
};
const TQCodecParser tq_vorbis_parser = {
    "vorbis", {TQ_CODEC_ID_VORBIS, TQ_CODEC_ID_NONE}, (int)sizeof(VorbisParserState), nullptr, vorbis_parse, nullptr,
};
