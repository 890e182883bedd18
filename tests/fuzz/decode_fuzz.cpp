// Decoder target: opens the decoder KX_FUZZ_DECODER with parameters taken from the start
// of the input and feeds it the rest as packets, then drains it.
//
// Input layout: width, height, pixel format, channel count (one byte each), sample rate
// (16 bits, big-endian), extradata size (one byte) and the extradata, then packets, each
// a 16-bit big-endian size and its bytes.
#include "fuzz_target.h"

#include <algorithm>
#include <cstring>

#include "tqcodec/tqcodec.h"
#include "tqutil/channel_layout.h"
#include "tqutil/frame.h"
#include "tqutil/imgutils.h"
#include "tqutil/mem.h"
#include "tqutil/pixdesc.h"
#include "tqutil/samplefmt.h"

#ifndef KX_FUZZ_DECODER
#error "KX_FUZZ_DECODER names the decoder"
#endif

namespace {

// configure() reads these bytes and seed_header() and fuzz_seeds() write them, so a change of
// layout has to be made in all three.
constexpr size_t header_size = 7;
// Limit for a whole input, not for one packet: decode_stream() keeps a single count across its
// calls of receive_all().
constexpr int max_frames = 256;

struct Reader {
    const uint8_t *p;
    size_t left;
    // Hands out a pointer into the input itself, without a copy. When fewer than n bytes are left
    // it changes nothing, so the caller may go on reading from the same place.
    bool take(size_t n, const uint8_t **out)
    {
        if (n > left)
            return false;
        *out = p;
        p += n;
        left -= n;
        return true;
    }
};

bool configure(TQCodecContext *c, Reader *r)
{
    const uint8_t *h;
    if (!r->take(header_size, &h))
        return false;
    c->width = h[0];
    c->height = h[1];
    // The byte is used as a format number directly; one at or beyond the number of formats becomes
    // -1, meaning no format.
    c->pix_fmt = h[2] < TQ_PIX_FMT_NB ? h[2] : -1;
    // Zero channels leaves the layout as the context was allocated, and larger counts are capped,
    // so a byte of 200 gives 16.
    if (h[3])
        tq_channel_layout_default(&c->ch_layout, std::min(int(h[3]), 16));
    c->sample_rate = h[4] << 8 | h[5];
    c->pkt_timebase = TQRational{1, 1000};
    const uint8_t *extra;
    // If the size byte promises more than is left, say 20 with 12 bytes remaining, the decoder is
    // opened without extradata and those 12 bytes are read as packets.
    if (h[6] && r->take(h[6], &extra)) {
        // Decoders may read a little past the end of extradata, so the copy gets padding, which
        // tq_mallocz has zeroed.
        c->extradata = static_cast<uint8_t *>(tq_mallocz(h[6] + TQ_INPUT_BUFFER_PADDING_SIZE));
        if (!c->extradata)
            return false;
        std::memcpy(c->extradata, extra, h[6]);
        c->extradata_size = h[6];
    }
    return true;
}

// Any negative result ends the loop, whether the decoder wants more input, has finished or has
// failed. Once the limit is reached, later packets are still sent but no more frames are fetched.
void receive_all(TQCodecContext *c, TQFrame *frame, int *frames)
{
    while (*frames < max_frames && tqcodec_receive_frame(c, frame) >= 0) {
        tq_frame_unref(frame);
        ++*frames;
    }
}

void decode_subtitle(TQCodecContext *c, TQPacket *pkt)
{
    TQSubtitle sub{};
    int got = 0;
    if (tqcodec_decode_subtitle2(c, &sub, &got, pkt) >= 0 && got)
        tq_subtitle_free(&sub);
}

void decode_stream(TQCodecContext *c, Reader *r)
{
    TQPacket *pkt = tq_packet_alloc();
    TQFrame *frame = tq_frame_alloc();
    int frames = 0;
    const uint8_t *len, *payload;
    // The conditions run in order: the length must be taken before len can be used for the
    // payload. A packet cut short by the end of the input is dropped whole, and a length of 0
    // still makes a packet.
    for (int64_t pts = 0; pkt && frame && r->take(2, &len) && r->take(size_t(len[0] << 8 | len[1]), &payload);
         pts++) {
        int size = len[0] << 8 | len[1];
        if (tq_new_packet(pkt, size) < 0)
            break;
        std::memcpy(pkt->data, payload, size_t(size));
        // The time base is 1/1000, so packets lie 40 ms apart: the third one gets 80.
        pkt->pts = pkt->dts = pts * 40;
        pkt->duration = 40;
        if (c->codec_type == TQMEDIA_TYPE_SUBTITLE) {
            decode_subtitle(c, pkt);
        } else {
            // The result is ignored on purpose of the loop: a refused packet is not sent again,
            // and the next one follows after the frames are fetched.
            tqcodec_send_packet(c, pkt);
            receive_all(c, frame, &frames);
        }
        tq_packet_unref(pkt);
    }
    // A null packet tells the decoder that the input is over, which releases frames it was holding
    // back. Subtitles use a one-call interface without this step.
    if (c->codec_type != TQMEDIA_TYPE_SUBTITLE && tqcodec_send_packet(c, nullptr) >= 0)
        receive_all(c, frame, &frames);
    tq_frame_free(&frame);
    tq_packet_free(&pkt);
}

// --- seeds: packets written by the encoder of the same name ------------------------

constexpr int seed_width = 8, seed_height = 4, seed_rate = 8000;

// The inverse of configure(): the rate 8000 is written as 0x1f, 0x40 and read back as 31 * 256 +
// 64.
std::string seed_header(const TQCodecContext *enc)
{
    std::string h(header_size, '\0');
    h[0] = char(enc->width);
    h[1] = char(enc->height);
    h[2] = char(enc->pix_fmt < 0 ? 0xff : enc->pix_fmt);
    h[3] = char(enc->ch_layout.nb_channels);
    h[4] = char(enc->sample_rate >> 8);
    h[5] = char(enc->sample_rate);
    // The size has one byte in the header, so longer extradata is cut to 255 to keep the size and
    // the bytes that follow in agreement.
    int extra = std::min(enc->extradata_size, 255);
    h[6] = char(extra);
    if (extra)
        h.append(reinterpret_cast<const char *>(enc->extradata), size_t(extra));
    return h;
}

// Writes the framing that decode_stream() reads: a size of 300 becomes 0x01, 0x2c. Larger packets
// are cut to 65535 bytes, so the prefix still matches and the next packet is found.
void append_packet(std::string *out, const uint8_t *data, int size)
{
    size = std::min(size, 0xffff);
    out->push_back(char(size >> 8));
    out->push_back(char(size));
    out->append(reinterpret_cast<const char *>(data), size_t(size));
}

// Fills every plane with its own byte value. A chroma plane of a subsampled picture has
// fewer lines than the luma plane, so each plane's size comes from the format.
void fill_frame(TQFrame *frame, int media_type, int value)
{
    if (media_type != TQMEDIA_TYPE_VIDEO) {
        // setup_encoder() asks for one channel, so audio has a single plane whether the sample
        // format is planar or packed.
        for (int p = 0; p < 8 && frame->data[p]; p++)
            std::memset(frame->data[p], value + p, size_t(frame->linesize[p]));
        return;
    }
    size_t sizes[4] = {};
    ptrdiff_t linesizes[4] = {};
    for (int p = 0; p < 4; p++)
        linesizes[p] = frame->linesize[p];
    if (tq_image_fill_plane_sizes(sizes, frame->format, frame->height, linesizes) < 0)
        return;
    for (int p = 0; p < 4 && frame->data[p]; p++)
        std::memset(frame->data[p], value + p, sizes[p]);
}

void encode_frames(TQCodecContext *enc, std::string *out)
{
    TQFrame *frame = tq_frame_alloc();
    TQPacket *pkt = tq_packet_alloc();
    // Passes 0 and 1 send a frame and pass 2 sends null to flush. Packets are collected after each
    // pass, so those the encoder delays still reach the seed.
    for (int i = 0; frame && pkt && i <= 2; i++) {
        int ret;
        if (i < 2) {
            frame->format = enc->codec_type == TQMEDIA_TYPE_VIDEO ? enc->pix_fmt : enc->sample_fmt;
            // Only video frames have a size: an audio frame with one would get picture planes.
            if (enc->codec_type == TQMEDIA_TYPE_VIDEO) {
                frame->width = enc->width;
                frame->height = enc->height;
            }
            // A frame_size of 0 means the encoder sets no fixed count, so 64 samples are used.
            frame->nb_samples = enc->frame_size ? enc->frame_size : 64;
            tq_channel_layout_copy(&frame->ch_layout, &enc->ch_layout);
            frame->sample_rate = enc->sample_rate;
            if (tq_frame_get_buffer(frame, 0) < 0)
                break;
            // The first frame starts at 0x40 and the second at 0x60, so the two pictures or sounds
            // differ.
            fill_frame(frame, enc->codec_type, 0x40 + 0x20 * i);
            frame->pts = i;
            ret = tqcodec_send_frame(enc, frame);
            // This also resets the frame's fields, which is why each pass sets them again before
            // asking for a buffer.
            tq_frame_unref(frame);
        } else {
            ret = tqcodec_send_frame(enc, nullptr);
        }
        if (ret < 0)
            break;
        while (tqcodec_receive_packet(enc, pkt) >= 0) {
            append_packet(out, pkt->data, pkt->size);
            tq_packet_unref(pkt);
        }
    }
    tq_packet_free(&pkt);
    tq_frame_free(&frame);
}

void encode_subtitles(TQCodecContext *enc, std::string *out)
{
    static const uint32_t palette[4] = {0xff000000u, 0xffffffffu, 0xff808080u, 0x00000000u};
    // Two rows of four palette indices, matching w, h and the line size of 4 below.
    uint8_t indices[4 * 2] = {0, 1, 2, 3, 3, 2, 1, 0};
    TQSubtitleRect rect{};
    char text[] = "Hello";
    char ass[] = "0,0,Default,,0,0,0,,Hello {\\i1}world{\\i0}\\Nsecond line";
    if (enc->codec_id == TQ_CODEC_ID_DVD_SUBTITLE) {
        rect.type = TQ_SUBTITLE_BITMAP;
        rect.w = 4;
        rect.h = 2;
        rect.nb_colors = 4;
        rect.data[0] = indices;
        rect.linesize[0] = 4;
        rect.data[1] = reinterpret_cast<uint8_t *>(const_cast<uint32_t *>(palette));
    } else {
        rect.type = TQ_SUBTITLE_ASS;
        rect.text = text;
        rect.ass = ass;
    }
    TQSubtitleRect *rects[] = {&rect};
    TQSubtitle sub{};
    // 0 marks a bitmap subtitle and 1 a text one, in step with the type of the rectangle.
    sub.format = rect.type == TQ_SUBTITLE_BITMAP ? 0 : 1;
    sub.end_display_time = 1000;
    sub.num_rects = 1;
    sub.rects = rects;
    sub.pts = 0;
    static uint8_t buf[65536];
    int n = tqcodec_encode_subtitle(enc, buf, sizeof(buf), &sub);
    if (n > 0)
        append_packet(out, buf, n);
}

void setup_encoder(TQCodecContext *enc, const TQCodec *codec)
{
    enc->time_base = TQRational{1, 25};
    enc->width = seed_width;
    enc->height = seed_height;
    // The first format that the codec lists is taken; the fallback serves codecs without a list.
    enc->pix_fmt = codec->pix_fmts ? codec->pix_fmts[0] : TQ_PIX_FMT_YUV420P;
    enc->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : TQ_SAMPLE_FMT_S16;
    enc->sample_rate = seed_rate;
    if (codec->type == TQMEDIA_TYPE_AUDIO) {
        tq_channel_layout_default(&enc->ch_layout, 1);
        enc->time_base = TQRational{1, seed_rate};
    }
    if (codec->type == TQMEDIA_TYPE_SUBTITLE)
        enc->time_base = TQRational{1, 1000};
}

} // namespace

// Each input gets its own context, so no decoder state carries over to the next. An input that
// configure() or the decoder refuses simply ends here.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const TQCodec *codec = tqcodec_find_decoder_by_name(KX_FUZZ_DECODER);
    TQCodecContext *c = codec ? tqcodec_alloc_context3(codec) : nullptr;
    Reader r{data, size};
    if (c && configure(c, &r) && tqcodec_open2(c, codec, nullptr) >= 0)
        decode_stream(c, &r);
    tqcodec_free_context(&c);
    return 0;
}

void fuzz_seeds(std::vector<FuzzSeed> *out)
{
    const TQCodec *codec = tqcodec_find_encoder_by_name(KX_FUZZ_DECODER);
    TQCodecContext *enc = codec ? tqcodec_alloc_context3(codec) : nullptr;
    if (enc) {
        setup_encoder(enc, codec);
        // The header is built only after opening, because that is when an encoder fills in its
        // extradata.
        if (tqcodec_open2(enc, codec, nullptr) >= 0) {
            std::string seed = seed_header(enc);
            if (codec->type == TQMEDIA_TYPE_SUBTITLE)
                encode_subtitles(enc, &seed);
            else
                encode_frames(enc, &seed);
            out->push_back({"encoded", seed});
        }
    }
    tqcodec_free_context(&enc);
    // Parameters alone, and one empty packet: what a decoder must refuse or pass cleanly.
    std::string bare(header_size, '\0');
    // With the two zero bytes appended below this makes 9 bytes: 8, 4, 0, 1, 0x1f, 0x40, 0 and a
    // packet length of 0. It is added even when there is no encoder of this name.
    bare[0] = char(seed_width), bare[1] = char(seed_height), bare[3] = 1, bare[4] = char(seed_rate >> 8),
    bare[5] = char(seed_rate & 0xff);
    out->push_back({"bare", bare + std::string(2, '\0')});
}
