// The PCM family: every integer width and byte order, floats, the G.711 laws, and
// planar stream layouts. Decoders and encoders share one description per codec id.
#include <cstring>

#include "codec_internal.h"
#include "codec_list.h"
#include "tqutil/error.h"
#include "tqutil/samplefmt.h"

namespace {

// Converts between raw PCM streams and audio frames, driven by one table row per codec id that
// gives the stream's width, byte order, signedness and companding law. pcm_init looks the row up
// and keeps it in the private context, so it must run before pcm_decode or pcm_encode. Both try
// cheap paths first: a decoded frame may share the packet's memory, and either direction copies
// whole blocks when same_layout holds. Otherwise they go sample by sample through decode_sample or
// encode_sample, where integers pass through a signed 64-bit value.
enum PcmLaw { LAW_NONE, LAW_MU, LAW_A };

// There is no field for planar streams: a planar sample_fmt means that the stream, too, stores one
// block per channel.
struct PcmFormat {
    TQCodecID id;
    int sample_fmt;  // what frames carry
    int bytes;       // bytes per sample in the stream
    bool be;
    bool is_unsigned;
    bool is_float;
    PcmLaw law;
};

// The frame format need not match the stream's width or sign: 8-bit rows use U8 even for signed
// streams, 24-bit rows use S32, and the two laws expand one byte to S16.
const PcmFormat pcm_formats[] = {
    {TQ_CODEC_ID_PCM_S16LE, TQ_SAMPLE_FMT_S16, 2, false, false, false, LAW_NONE},
    {TQ_CODEC_ID_PCM_S16BE, TQ_SAMPLE_FMT_S16, 2, true, false, false, LAW_NONE},
    {TQ_CODEC_ID_PCM_U16LE, TQ_SAMPLE_FMT_S16, 2, false, true, false, LAW_NONE},
    {TQ_CODEC_ID_PCM_U16BE, TQ_SAMPLE_FMT_S16, 2, true, true, false, LAW_NONE},
    {TQ_CODEC_ID_PCM_S8, TQ_SAMPLE_FMT_U8, 1, false, false, false, LAW_NONE},
    {TQ_CODEC_ID_PCM_U8, TQ_SAMPLE_FMT_U8, 1, false, true, false, LAW_NONE},
    {TQ_CODEC_ID_PCM_MULAW, TQ_SAMPLE_FMT_S16, 1, false, false, false, LAW_MU},
    {TQ_CODEC_ID_PCM_ALAW, TQ_SAMPLE_FMT_S16, 1, false, false, false, LAW_A},
    {TQ_CODEC_ID_PCM_S32LE, TQ_SAMPLE_FMT_S32, 4, false, false, false, LAW_NONE},
    {TQ_CODEC_ID_PCM_S32BE, TQ_SAMPLE_FMT_S32, 4, true, false, false, LAW_NONE},
    {TQ_CODEC_ID_PCM_U32LE, TQ_SAMPLE_FMT_S32, 4, false, true, false, LAW_NONE},
    {TQ_CODEC_ID_PCM_U32BE, TQ_SAMPLE_FMT_S32, 4, true, true, false, LAW_NONE},
    {TQ_CODEC_ID_PCM_S24LE, TQ_SAMPLE_FMT_S32, 3, false, false, false, LAW_NONE},
    {TQ_CODEC_ID_PCM_S24BE, TQ_SAMPLE_FMT_S32, 3, true, false, false, LAW_NONE},
    {TQ_CODEC_ID_PCM_U24LE, TQ_SAMPLE_FMT_S32, 3, false, true, false, LAW_NONE},
    {TQ_CODEC_ID_PCM_U24BE, TQ_SAMPLE_FMT_S32, 3, true, true, false, LAW_NONE},
    {TQ_CODEC_ID_PCM_S16LE_PLANAR, TQ_SAMPLE_FMT_S16P, 2, false, false, false, LAW_NONE},
    {TQ_CODEC_ID_PCM_F32BE, TQ_SAMPLE_FMT_FLT, 4, true, false, true, LAW_NONE},
    {TQ_CODEC_ID_PCM_F32LE, TQ_SAMPLE_FMT_FLT, 4, false, false, true, LAW_NONE},
    {TQ_CODEC_ID_PCM_F64BE, TQ_SAMPLE_FMT_DBL, 8, true, false, true, LAW_NONE},
    {TQ_CODEC_ID_PCM_F64LE, TQ_SAMPLE_FMT_DBL, 8, false, false, true, LAW_NONE},
    {TQ_CODEC_ID_PCM_S8_PLANAR, TQ_SAMPLE_FMT_U8P, 1, false, false, false, LAW_NONE},
    {TQ_CODEC_ID_PCM_S24LE_PLANAR, TQ_SAMPLE_FMT_S32P, 3, false, false, false, LAW_NONE},
    {TQ_CODEC_ID_PCM_S32LE_PLANAR, TQ_SAMPLE_FMT_S32P, 4, false, false, false, LAW_NONE},
    {TQ_CODEC_ID_PCM_S16BE_PLANAR, TQ_SAMPLE_FMT_S16P, 2, true, false, false, LAW_NONE},
    {TQ_CODEC_ID_PCM_S64LE, TQ_SAMPLE_FMT_S64, 8, false, false, false, LAW_NONE},
    {TQ_CODEC_ID_PCM_S64BE, TQ_SAMPLE_FMT_S64, 8, true, false, false, LAW_NONE},
};

// Null means the codec has no row, which pcm_init reports as ERRTAG_BUG.
const PcmFormat *pcm_format_of(TQCodecID id)
{
    for (const PcmFormat &f : pcm_formats)
        if (f.id == id)
            return &f;
    return nullptr;
}

// ---- G.711 ----
int16_t mulaw_to_linear(uint8_t u)
{
    // Mu-law bytes are stored inverted. The bias 0x84 is added before the segment shift and taken
    // off after it: 0xFF inverts to 0 and gives 132 - 132 = 0, while 0x00 inverts to 0xFF and
    // gives 132 - (252 << 7) = -32124.
    u = ~u;
    int t = (((u & 0x0f) << 3) + 0x84) << ((u & 0x70) >> 4);
    return (int16_t)((u & 0x80) ? 0x84 - t : t - 0x84);
}

// For 1000 the biased value is 1132, whose top bit 1024 equals 0x80 << 3, so the exponent is 3.
// The mantissa is (1132 >> 6) & 15 = 1, and inverting 0x31 gives 0xCE. mulaw_to_linear turns that
// back into 988, as the low bits are lost.
uint8_t linear_to_mulaw(int16_t sample)
{
    int x = sample;
    int sign = 0;
    if (x < 0) {
        sign = 0x80;
        x = -x;
    }
    // 32635 + 0x84 = 32767, so the biased value stays within 15 bits and exponent 7 is enough for
    // its top bit.
    if (x > 32635)
        x = 32635;
    x += 0x84;
    int exponent = 7;
    // The bias makes x at least 0x84, so if no higher bit is set, bit 7 is and exponent 0 fits.
    while (exponent > 0 && !(x & (0x80 << exponent)))
        exponent--;
    int mantissa = (x >> (exponent + 3)) & 0x0f;
    return (uint8_t) ~(sign | exponent << 4 | mantissa);
}

// After the toggle, the low nibble is the step, the next three bits the segment, and a set top bit
// means positive. Results lie in the middle of a step, so 0xD5 decodes to 8 and not to 0.
int16_t alaw_to_linear(uint8_t a)
{
    a ^= 0x55;
    int t = (a & 0x0f) << 4;
    int seg = (a & 0x70) >> 4;
    if (seg == 0)
        t += 8;
    else if (seg == 1)
        t += 0x108;
    else
        t = (t + 0x108) << (seg - 1);
    return (int16_t)((a & 0x80) ? t : -t);
}

// For 1000, 1000 >> 3 = 125 lies in segment 2, which ends at 127. (125 >> 2) & 15 = 15 gives 0x2F,
// and 0x2F ^ 0xD5 = 0xFA, which alaw_to_linear turns into 1008.
uint8_t linear_to_alaw(int16_t sample)
{
    int pcm = sample >> 3;
    // The mask joins the bit toggle 0x55 with the sign bit, which is set for samples that are not
    // negative.
    int mask = 0xd5;
    if (pcm < 0) {
        mask = 0x55;
        // Maps -1 to 0 and -4096 to 4095, so both signs span the same range of 0 to 4095.
        pcm = -pcm - 1;
    }
    int seg = 0;
    while (seg < 8 && pcm > (0x20 << seg) - 1)
        seg++;
    if (seg >= 8)
        return (uint8_t)(0x7f ^ mask);
    // Segments 0 and 1 have the same step width, so both shift by 1.
    int aval = seg << 4 | ((seg < 2 ? pcm >> 1 : pcm >> seg) & 0x0f);
    return (uint8_t)(aval ^ mask);
}

// ---- raw sample words ----
uint64_t read_word(const uint8_t *p, int bytes, bool be)
{
    // Building the value with shifts makes it independent of the host's byte order and of
    // alignment: bytes 12 34 read as 0x3412 little-endian and 0x1234 big-endian. Bits above the
    // sample are zero, so signed samples still need sign extension.
    uint64_t v = 0;
    for (int i = 0; i < bytes; i++)
        v |= (uint64_t)p[be ? i : bytes - 1 - i] << (8 * (bytes - 1 - i));
    return v;
}

// Stores the low bytes of v and drops the rest, so a sign-extended negative needs no masking: -2
// in three little-endian bytes is FE FF FF.
void write_word(uint8_t *p, uint64_t v, int bytes, bool be)
{
    for (int i = 0; i < bytes; i++)
        p[be ? bytes - 1 - i : i] = (uint8_t)(v >> (8 * i));
}

// One stream sample to the frame's sample (written at out, of the frame format's size).
void decode_sample(const PcmFormat &f, const uint8_t *in, uint8_t *out)
{
    if (f.law != LAW_NONE) {
        int16_t v = f.law == LAW_MU ? mulaw_to_linear(in[0]) : alaw_to_linear(in[0]);
        memcpy(out, &v, 2);
        return;
    }
    uint64_t w = read_word(in, f.bytes, f.be);
    if (f.is_float) {
        memcpy(out, &w, f.bytes);  // host-order bits of the float or double
        return;
    }
    const int bits = f.bytes * 8;
    int64_t v;
    // Subtracting half the range centres unsigned samples on zero: in 16 bits, 0 gives -32768 and
    // 0x8000 gives 0. Signed samples are shifted to the top of 64 bits and back, which spreads the
    // sign: 24-bit 0xFFFFFE gives -2.
    if (f.is_unsigned)
        v = (int64_t)(w - (1ULL << (bits - 1)));
    else
        v = bits == 64 ? (int64_t)w : (int64_t)(w << (64 - bits)) >> (64 - bits);
    switch (tq_get_packed_sample_fmt(f.sample_fmt)) {
    case TQ_SAMPLE_FMT_U8: {
        // U8 frames are centred on 128, so -128 and 127 become 0 and 255.
        uint8_t b = (uint8_t)(v + 128);
        *out = b;
        break;
    }
    case TQ_SAMPLE_FMT_S16: {
        int16_t s = (int16_t)v;
        memcpy(out, &s, 2);
        break;
    }
    // Shifting as uint32_t avoids a left shift of a negative number. A 24-bit 1 becomes 256, while
    // 32-bit samples shift by 0.
    case TQ_SAMPLE_FMT_S32: {
        // 24-bit samples occupy the top of the 32-bit word.
        int32_t s = (int32_t)((uint32_t)v << (32 - bits));
        memcpy(out, &s, 4);
        break;
    }
    default:
        memcpy(out, &v, 8);
        break;
    }
}

void encode_sample(const PcmFormat &f, const uint8_t *in, uint8_t *out)
{
    if (f.law != LAW_NONE) {
        int16_t v;
        memcpy(&v, in, 2);
        out[0] = f.law == LAW_MU ? linear_to_mulaw(v) : linear_to_alaw(v);
        return;
    }
    if (f.is_float) {
        uint64_t w = 0;
        memcpy(&w, in, f.bytes);
        write_word(out, w, f.bytes, f.be);
        return;
    }
    const int bits = f.bytes * 8;
    int64_t v;
    switch (tq_get_packed_sample_fmt(f.sample_fmt)) {
    case TQ_SAMPLE_FMT_U8:
        v = (int64_t)in[0] - 128;
        break;
    case TQ_SAMPLE_FMT_S16: {
        int16_t s;
        memcpy(&s, in, 2);
        v = s;
        break;
    }
    case TQ_SAMPLE_FMT_S32: {
        int32_t s;
        memcpy(&s, in, 4);
        // Reverses the shift made when decoding. For 24-bit streams the low 8 bits are cut off
        // without rounding: 0x12345678 becomes 0x123456.
        v = s >> (32 - bits);
        break;
    }
    default:
        memcpy(&v, in, 8);
        break;
    }
    uint64_t w = (uint64_t)v;
    // Moves zero back to the middle of the unsigned range; the sum may wrap in 64 bits, so 16-bit
    // -32768 becomes 0 and -1 becomes 0x7FFF.
    if (f.is_unsigned)
        w += 1ULL << (bits - 1);
    write_word(out, w, f.bytes, f.be);
}

// True when the stream's samples are the frame's samples bit for bit on this host (signed
// integers or floats of the frame's width in host byte order), so whole blocks are copied.
bool same_layout(const PcmFormat &f)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    const bool host_be = true;
#else
    const bool host_be = false;
#endif
    // The 8-bit formats are excluded because a signed stream byte and the frame's U8 differ by 128
    // even though their widths match. The width test turns away 24-bit samples, which take 3 bytes
    // in the stream and 4 in the frame.
    return f.law == LAW_NONE && !f.is_unsigned && f.be == host_be && f.sample_fmt != TQ_SAMPLE_FMT_U8 &&
           f.sample_fmt != TQ_SAMPLE_FMT_U8P && f.bytes == tq_get_bytes_per_sample(f.sample_fmt);
}

// Copies n samples of every channel between a stream buffer and frame planes of the same
// layout: one block when interleaved, one block per channel when planar.
void copy_samples(const PcmFormat &f, int channels, int n, uint8_t *stream, uint8_t *const *planes, bool to_stream)
{
    const size_t block = (size_t)n * f.bytes;
    if (!tq_sample_fmt_is_planar(f.sample_fmt)) {
        to_stream ? memcpy(stream, planes[0], block * channels) : memcpy(planes[0], stream, block * channels);
        return;
    }
    for (int ch = 0; ch < channels; ch++)
        to_stream ? memcpy(stream + ch * block, planes[ch], block) : memcpy(planes[ch], stream + ch * block, block);
}

struct PcmContext {
    // Points into the static pcm_formats table, so there is nothing to free when the codec closes.
    const PcmFormat *fmt;
};

// Serves both directions: an encoder must arrive with the row's sample format already set, while a
// decoder has it set here.
int pcm_init(TQCodecContext *cctx)
{
    PcmContext *s = (PcmContext *)cctx->priv_data;
    s->fmt = pcm_format_of(cctx->codec->id);
    if (!s->fmt)
        return ERRTAG_BUG;
    // pcm_decode divides by a block size made from this count, so zero must be refused.
    if (cctx->ch_layout.nb_channels <= 0) {
        tq_log(cctx, LOG_LEVEL_ERROR, "PCM needs at least one channel\n");
        return TQERROR(EINVAL);
    }
    if (cctx->codec->is_encoder) {
        if (cctx->sample_fmt != s->fmt->sample_fmt)
            return TQERROR(EINVAL);
        cctx->frame_size = 0;
        cctx->bits_per_coded_sample = s->fmt->bytes * 8;
        cctx->block_align = cctx->ch_layout.nb_channels * s->fmt->bytes;
        // Stereo S16 at 48000 Hz has a block_align of 4 and a bit rate of 4 * 8 * 48000 = 1536000.
        // The cast makes the product 64 bits wide.
        cctx->bit_rate = (int64_t)cctx->block_align * 8 * cctx->sample_rate;
    } else {
        cctx->sample_fmt = s->fmt->sample_fmt;
        // Frames hold these samples in 32-bit words, so the true precision has to be given
        // separately.
        if (s->fmt->bytes == 3)
            cctx->bits_per_raw_sample = 24;
    }
    return 0;
}

// Interleaved samples that already lie in the packet's buffer as a frame's own would (on
// the frame alignment, with the padding after them) become the frame without a copy: the
// frame holds the packet's memory. 1 when they did, 0 when they must be copied.
int ref_packet_samples(TQCodecContext *cctx, TQFrame *frame, const TQPacket *pkt, int nb_samples, int bytes)
{
    // Planar formats are turned away because only one plane is set up below.
    if (tq_sample_fmt_is_planar(cctx->sample_fmt) || (uintptr_t)pkt->data % TQCODEC_FRAME_ALIGN ||
        !tqcodec_buffer_holds_padded(pkt->buf, pkt->data, (size_t)bytes))
        return 0;
    int ret = tqcodec_set_frame_props(cctx, frame);
    if (ret < 0)
        return ret;
    frame->format = cctx->sample_fmt;
    frame->sample_rate = cctx->sample_rate;
    if ((ret = tq_channel_layout_copy(&frame->ch_layout, &cctx->ch_layout)) < 0)
        return ret;
    // The frame's own reference keeps the samples alive after the packet is released.
    if (!(frame->buf[0] = tq_buffer_ref(pkt->buf)))
        return TQERROR(ENOMEM);
    frame->nb_samples = nb_samples;
    frame->data[0] = pkt->data;
    frame->linesize[0] = bytes;
    frame->extended_data = frame->data;
    return 1;
}

int pcm_decode(TQCodecContext *cctx, TQFrame *frame, int *got_frame, const TQPacket *pkt)
{
    const PcmFormat &f = *((PcmContext *)cctx->priv_data)->fmt;
    const int channels = cctx->ch_layout.nb_channels;
    const int frame_block = f.bytes * channels;
    // Only whole blocks are decoded: stereo S24 has 6-byte blocks, so a 20-byte packet gives 3
    // samples and a return value of 18, the bytes used.
    const int nb_samples = pkt->size / frame_block;
    if (nb_samples <= 0) {
        tq_log(cctx, LOG_LEVEL_ERROR, "A PCM packet of %d bytes is shorter than one block of samples (%d bytes)\n",
               pkt->size, frame_block);
        return ERRTAG_INVALID_DATA;
    }
    if (same_layout(f)) {
        // Tried before tqcodec_get_buffer, since a frame that shares the packet's memory needs no
        // buffer of its own. A result of 0 falls through to copying.
        int ret = ref_packet_samples(cctx, frame, pkt, nb_samples, nb_samples * frame_block);
        if (ret < 0)
            return ret;
        if (ret) {
            *got_frame = 1;
            return nb_samples * frame_block;
        }
    }
    frame->nb_samples = nb_samples;
    int ret = tqcodec_get_buffer(cctx, frame, 0);
    if (ret < 0)
        return ret;
    if (same_layout(f)) {
        copy_samples(f, channels, nb_samples, pkt->data, frame->extended_data, false);
        *got_frame = 1;
        return nb_samples * frame_block;
    }
    const int out_bps = tq_get_bytes_per_sample(f.sample_fmt);
    const bool planar_out = tq_sample_fmt_is_planar(f.sample_fmt);
    // For channel 1, sample 2 of a stereo 16-bit packet with 100 samples per channel, the input
    // offset is (100 + 2) * 2 = 204 when planar and (2 * 2 + 1) * 2 = 10 when interleaved. Output
    // offsets work the same way with the frame's sample width, except that each planar channel has
    // its own pointer.
    for (int ch = 0; ch < channels; ch++) {
        for (int i = 0; i < nb_samples; i++) {
            // Planar stream layouts hold each channel's samples in one block.
            const uint8_t *in = planar_out ? pkt->data + ((size_t)ch * nb_samples + i) * f.bytes
                                           : pkt->data + ((size_t)i * channels + ch) * f.bytes;
            uint8_t *out = planar_out ? frame->extended_data[ch] + (size_t)i * out_bps
                                      : frame->extended_data[0] + ((size_t)i * channels + ch) * out_bps;
            decode_sample(f, in, out);
        }
    }
    *got_frame = 1;
    return nb_samples * frame_block;
}

int pcm_encode(TQCodecContext *cctx, TQPacket *pkt, const TQFrame *frame, int *got_packet)
{
    const PcmFormat &f = *((PcmContext *)cctx->priv_data)->fmt;
    const int channels = cctx->ch_layout.nb_channels;
    const int n = frame->nb_samples;
    // The size is multiplied out in 64 bits, so a large frame does not wrap before
    // tqcodec_alloc_packet sees it.
    int ret = tqcodec_alloc_packet(cctx, pkt, (int64_t)n * channels * f.bytes);
    if (ret < 0)
        return ret;
    const int in_bps = tq_get_bytes_per_sample(f.sample_fmt);
    const bool planar_in = tq_sample_fmt_is_planar(f.sample_fmt);
    if (same_layout(f)) {
        copy_samples(f, channels, n, pkt->data, frame->extended_data, true);
        tqcodec_set_packet_props(cctx, pkt, frame);
        *got_packet = 1;
        return 0;
    }
    for (int ch = 0; ch < channels; ch++) {
        for (int i = 0; i < n; i++) {
            const uint8_t *in = planar_in ? frame->extended_data[ch] + (size_t)i * in_bps
                                          : frame->extended_data[0] + ((size_t)i * channels + ch) * in_bps;
            uint8_t *out = planar_in ? pkt->data + ((size_t)ch * n + i) * f.bytes
                                     : pkt->data + ((size_t)i * channels + ch) * f.bytes;
            encode_sample(f, in, out);
        }
    }
    tqcodec_set_packet_props(cctx, pkt, frame);
    *got_packet = 1;
    return 0;
}

} // namespace

// The codec records; the names and ids come from the descriptor table.
#define PCM_RECORDS(name, ID, FMT, LONG)                                                                            \
    static const int pcm_##name##_fmts[] = {FMT, TQ_SAMPLE_FMT_NONE};                                         \
    const TQCodec tq_pcm_##name##_decoder = {                                                                 \
        "pcm_" #name, LONG, TQMEDIA_TYPE_AUDIO, ID, TQ_CODEC_CAP_DR1 | TQ_CODEC_CAP_PARAM_CHANGE, 0,          \
        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, pcm_##name##_fmts, nullptr, nullptr,   \
        nullptr, nullptr, 0, (int)sizeof(PcmContext), pcm_init, nullptr, nullptr, pcm_decode, nullptr,        \
        nullptr, nullptr};                                                                                    \
    const TQCodec tq_pcm_##name##_encoder = {                                                                 \
        "pcm_" #name, LONG, TQMEDIA_TYPE_AUDIO, ID,                                                           \
        TQ_CODEC_CAP_DR1 | TQ_CODEC_CAP_VARIABLE_FRAME_SIZE | TQ_CODEC_CAP_ENCODER_REORDERED_OPAQUE, 0,       \
        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, pcm_##name##_fmts, nullptr, nullptr,   \
        nullptr, nullptr, 1, (int)sizeof(PcmContext), pcm_init, nullptr, nullptr, nullptr, nullptr,           \
        pcm_encode, nullptr};

// Each use defines a decoder and an encoder record that share pcm_init and the size of PcmContext.
// The id needs a row in pcm_formats, or pcm_init fails, and the format given here must equal that
// row's sample_fmt: the record advertises this one, while pcm_init makes an encoder match the row.
// A new PCM variant therefore needs both a table row and a line here.
PCM_RECORDS(s16le, TQ_CODEC_ID_PCM_S16LE, TQ_SAMPLE_FMT_S16,
            "PCM signed 16-bit little-endian")
PCM_RECORDS(s16be, TQ_CODEC_ID_PCM_S16BE, TQ_SAMPLE_FMT_S16,
            "PCM signed 16-bit big-endian")
PCM_RECORDS(u16le, TQ_CODEC_ID_PCM_U16LE, TQ_SAMPLE_FMT_S16,
            "PCM unsigned 16-bit little-endian")
PCM_RECORDS(u16be, TQ_CODEC_ID_PCM_U16BE, TQ_SAMPLE_FMT_S16,
            "PCM unsigned 16-bit big-endian")
PCM_RECORDS(s8, TQ_CODEC_ID_PCM_S8, TQ_SAMPLE_FMT_U8,
            "PCM signed 8-bit")
PCM_RECORDS(u8, TQ_CODEC_ID_PCM_U8, TQ_SAMPLE_FMT_U8,
            "PCM unsigned 8-bit")
PCM_RECORDS(mulaw, TQ_CODEC_ID_PCM_MULAW, TQ_SAMPLE_FMT_S16,
            "PCM mu-law / G.711 mu-law")
PCM_RECORDS(alaw, TQ_CODEC_ID_PCM_ALAW, TQ_SAMPLE_FMT_S16,
            "PCM A-law / G.711 A-law")
PCM_RECORDS(s32le, TQ_CODEC_ID_PCM_S32LE, TQ_SAMPLE_FMT_S32,
            "PCM signed 32-bit little-endian")
PCM_RECORDS(s32be, TQ_CODEC_ID_PCM_S32BE, TQ_SAMPLE_FMT_S32,
            "PCM signed 32-bit big-endian")
PCM_RECORDS(u32le, TQ_CODEC_ID_PCM_U32LE, TQ_SAMPLE_FMT_S32,
            "PCM unsigned 32-bit little-endian")
PCM_RECORDS(u32be, TQ_CODEC_ID_PCM_U32BE, TQ_SAMPLE_FMT_S32,
            "PCM unsigned 32-bit big-endian")
PCM_RECORDS(s24le, TQ_CODEC_ID_PCM_S24LE, TQ_SAMPLE_FMT_S32,
            "PCM signed 24-bit little-endian")
PCM_RECORDS(s24be, TQ_CODEC_ID_PCM_S24BE, TQ_SAMPLE_FMT_S32,
            "PCM signed 24-bit big-endian")
PCM_RECORDS(u24le, TQ_CODEC_ID_PCM_U24LE, TQ_SAMPLE_FMT_S32,
            "PCM unsigned 24-bit little-endian")
PCM_RECORDS(u24be, TQ_CODEC_ID_PCM_U24BE, TQ_SAMPLE_FMT_S32,
            "PCM unsigned 24-bit big-endian")
PCM_RECORDS(s16le_planar, TQ_CODEC_ID_PCM_S16LE_PLANAR, TQ_SAMPLE_FMT_S16P,
            "PCM signed 16-bit little-endian planar")
PCM_RECORDS(f32be, TQ_CODEC_ID_PCM_F32BE, TQ_SAMPLE_FMT_FLT,
            "PCM 32-bit floating point big-endian")
PCM_RECORDS(f32le, TQ_CODEC_ID_PCM_F32LE, TQ_SAMPLE_FMT_FLT,
            "PCM 32-bit floating point little-endian")
PCM_RECORDS(f64be, TQ_CODEC_ID_PCM_F64BE, TQ_SAMPLE_FMT_DBL,
            "PCM 64-bit floating point big-endian")
PCM_RECORDS(f64le, TQ_CODEC_ID_PCM_F64LE, TQ_SAMPLE_FMT_DBL,
            "PCM 64-bit floating point little-endian")
PCM_RECORDS(s8_planar, TQ_CODEC_ID_PCM_S8_PLANAR, TQ_SAMPLE_FMT_U8P,
            "PCM signed 8-bit planar")
PCM_RECORDS(s24le_planar, TQ_CODEC_ID_PCM_S24LE_PLANAR, TQ_SAMPLE_FMT_S32P,
            "PCM signed 24-bit little-endian planar")
PCM_RECORDS(s32le_planar, TQ_CODEC_ID_PCM_S32LE_PLANAR, TQ_SAMPLE_FMT_S32P,
            "PCM signed 32-bit little-endian planar")
PCM_RECORDS(s16be_planar, TQ_CODEC_ID_PCM_S16BE_PLANAR, TQ_SAMPLE_FMT_S16P,
            "PCM signed 16-bit big-endian planar")
PCM_RECORDS(s64le, TQ_CODEC_ID_PCM_S64LE, TQ_SAMPLE_FMT_S64,
            "PCM signed 64-bit little-endian")
PCM_RECORDS(s64be, TQ_CODEC_ID_PCM_S64BE, TQ_SAMPLE_FMT_S64,
            "PCM signed 64-bit big-endian")
