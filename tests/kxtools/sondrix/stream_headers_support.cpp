/*
 * Builds tiny media streams in memory and stores each one with a single write at the end. Theora
 * packets go from libtheora into a libogg stream, which put_pages drains; VP9 packets from libvpx
 * get IVF headers put together by hand; the AAC frames need no encoder, since their bits are
 * constant. The pictures are computed from frame number and position, so a test can predict a
 * sample's value.
 */
#include "stream_headers_support.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <ogg/ogg.h>
#include <theora/theoraenc.h>
#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include "../korvex/korvex_e2e_support.h"

namespace fs = std::filesystem;

namespace {

void append(std::string &out, const void *data, size_t size) { out.append(static_cast<const char *>(data), size); }

// Without flush, libogg gives out a page only when enough data has gathered, and the rest waits
// for later packets. With flush, whatever is left comes out as well. A page points into the
// stream's own memory, so its bytes are copied before the next call.
void put_pages(ogg_stream_state *os, std::string &out, bool flush)
{
    ogg_page page;
    while (flush ? ogg_stream_flush(os, &page) : ogg_stream_pageout(os, &page)) {
        append(out, page.header, (size_t)page.header_len);
        append(out, page.body, (size_t)page.body_len);
    }
}

} // namespace

// The checks inside are fatal only to this function: after a failure it returns before the file is
// written, and the calling test goes on.
void write_theora_ogg(const fs::path &path, int theora_pixel_fmt, int frames)
{
    th_info info;
    th_info_init(&info);
    info.frame_width = info.pic_width = 32;
    info.frame_height = info.pic_height = 32;
    info.fps_numerator = 25;
    info.fps_denominator = 1;
    info.aspect_numerator = info.aspect_denominator = 1;
    info.pixel_fmt = (th_pixel_fmt)theora_pixel_fmt;
    info.quality = 48;
    info.keyframe_granule_shift = 6;
    th_enc_ctx *enc = th_encode_alloc(&info);
    ASSERT_NE(enc, nullptr);
    // Chroma is 16x16 for 4:2:0, 16x32 for 4:2:2 and 32x32 for 4:4:4.
    const int cw = theora_pixel_fmt == TH_PF_444 ? 32 : 16, ch = theora_pixel_fmt == TH_PF_420 ? 16 : 32;
    ogg_stream_state os;
    ogg_stream_init(&os, 0x5eed);
    th_comment comment;
    th_comment_init(&comment);
    std::string out;
    ogg_packet op;
    while (th_encode_flushheader(enc, &comment, &op) > 0) {
        ogg_stream_packetin(&os, &op);
        if (op.bytes > 0 && op.packet[0] == 0x80)
            put_pages(&os, out, true);  // the identification header alone on the first page
    }
    // Ends the page after the comment and setup headers, because the first picture packet has to
    // start on a fresh page.
    put_pages(&os, out, true);
    for (int n = 0; n < frames; n++) {
        std::vector<std::vector<uint8_t>> planes(3);
        th_ycbcr_buffer buf;
        for (int p = 0; p < 3; p++) {
            int w = p ? cw : 32, h = p ? ch : 32;
            planes[p].resize((size_t)w * h);
            // Luma rises by 4 per row and 8 per frame, chroma by 2 per column from 104 in plane 1
            // and 144 in plane 2. The last luma row is 140 + 8 * n, so it fits a byte up to frame
            // 14 (252) and wraps from frame 15 on.
            for (int i = 0; i < w * h; i++)
                planes[p][(size_t)i] = (uint8_t)(p ? 64 + p * 40 + (i % w) * 2 : 16 + n * 8 + (i / w) * 4);
            buf[p].width = w;
            buf[p].height = h;
            buf[p].stride = w;
            buf[p].data = planes[p].data();
        }
        ASSERT_EQ(th_encode_ycbcr_in(enc, buf), 0);
        // The flag is true for the last picture, so libtheora marks its packet as the end of the
        // stream.
        while (th_encode_packetout(enc, n == frames - 1, &op) > 0)
            ogg_stream_packetin(&os, &op);
        put_pages(&os, out, false);
    }
    put_pages(&os, out, true);
    ogg_stream_clear(&os);
    th_comment_clear(&comment);
    th_encode_free(enc);
    th_info_clear(&info);
    std::ofstream(path, std::ios::binary).write(out.data(), (std::streamsize)out.size());
}

bool write_vp9_444_12bit_ivf(const fs::path &path, int frames)
{
    vpx_codec_iface_t *iface = vpx_codec_vp9_cx();
    // High bit depth is a build option of libvpx, so it is asked for before anything is
    // configured.
    if (!(vpx_codec_get_caps(iface) & VPX_CODEC_CAP_HIGHBITDEPTH))
        return false;
    vpx_codec_enc_cfg_t cfg;
    if (vpx_codec_enc_config_default(iface, &cfg, 0) != VPX_CODEC_OK)
        return false;
    cfg.g_w = cfg.g_h = 32;
    cfg.g_timebase = {1, 30};
    cfg.g_profile = 3;
    cfg.g_bit_depth = VPX_BITS_12;
    cfg.g_input_bit_depth = 12;
    // With no lag the encoder holds no pictures back for lookahead.
    cfg.g_lag_in_frames = 0;
    cfg.rc_end_usage = VPX_Q;
    vpx_codec_ctx_t enc;
    if (vpx_codec_enc_init(&enc, iface, &cfg, VPX_CODEC_USE_HIGHBITDEPTH) != VPX_CODEC_OK)
        return false;
    vpx_codec_control(&enc, VP8E_SET_CPUUSED, 8);
    vpx_codec_control(&enc, VP8E_SET_CQ_LEVEL, 10);
    vpx_image_t img;
    vpx_img_alloc(&img, VPX_IMG_FMT_I44416, 32, 32, 16);
    // The image format stores each sample in 16 bits; this says that only 12 of them carry the
    // value.
    img.bit_depth = 12;
    std::string body;
    int written = 0;
    // The one extra round passes a null image, which tells the encoder to give out whatever it
    // still holds.
    for (int n = 0; n <= frames; n++) {
        for (int p = 0; p < 3; p++)
            for (int y = 0; y < 32; y++) {
                // The stride counts bytes, so the row's address is computed before the cast to
                // 16-bit samples.
                auto *row = reinterpret_cast<uint16_t *>(img.planes[p] + (size_t)y * img.stride[p]);
                for (int x = 0; x < 32; x++)
                    row[x] = (uint16_t)(p ? 2048 + (p == 1 ? x : y) * 40 : 256 + n * 64 + x * 80);
            }
        // A failed call leaves written short of frames, which makes the function return false
        // below.
        if (vpx_codec_encode(&enc, n < frames ? &img : nullptr, n, 1, 0, VPX_DL_REALTIME) != VPX_CODEC_OK)
            break;
        vpx_codec_iter_t iter = nullptr;
        while (const vpx_codec_cx_pkt_t *pkt = vpx_codec_get_cx_data(&enc, &iter)) {
            if (pkt->kind != VPX_CODEC_CX_FRAME_PKT)
                continue;
            // The 12 bytes before each frame are its size and a 64-bit timestamp in two halves.
            // The upper half is zero, as the timestamps are just frame numbers.
            put_le(body, (uint32_t)pkt->data.frame.sz, 4);
            put_le(body, (uint32_t)pkt->data.frame.pts, 4);
            put_le(body, 0, 4);
            append(body, pkt->data.frame.buf, pkt->data.frame.sz);
            written++;
        }
    }
    vpx_img_free(&img);
    vpx_codec_destroy(&enc);
    // The header comes after the encoding because it holds the number of frames written. Its
    // fields add up to the 32 bytes that it states as its own length; the count sits at offset 24.
    std::string head = "DKIF";
    put_le(head, 0, 2);
    put_le(head, 32, 2);
    head += "VP90";
    put_le(head, 32, 2);
    put_le(head, 32, 2);
    put_le(head, 30, 4);  // time base denominator
    put_le(head, 1, 4);   // and numerator
    put_le(head, (uint32_t)written, 4);
    put_le(head, 0, 4);
    std::ofstream(path, std::ios::binary) << head << body;
    return written == frames;
}

void write_adts(const fs::path &path, int frames, int frame_bytes)
{
    // Each frame: a 7-byte header (MPEG-4, no CRC, AAC LC, 44100 Hz, mono, one raw data
    // block) and a raw data block holding one silent channel element, then the end
    // element, padded with zeros to the frame's length.
    std::string out;
    for (int n = 0; n < frames; n++) {
        const int len = frame_bytes;
        // The length takes 13 bits spread over three bytes and includes this header. For 200 bytes
        // they are 0x40, 0x19 (200 / 8 = 25) and 0x1F. frame_bytes must lie between 11, which just
        // holds the header and the 4-byte block, and 8191, the largest value that 13 bits hold.
        const uint8_t h[7] = {0xFF, 0xF1, 0x50, (uint8_t)(0x40 | (len >> 11 & 3)), (uint8_t)(len >> 3),
                              (uint8_t)((len & 7) << 5 | 0x1F), 0xFC};
        append(out, h, 7);
        std::string block(4, '\0');
        block[3] = 0x07;  // 29 bits of an empty long-window element, then the end element's 111
        block.resize((size_t)len - 7, '\0');
        out += block;
    }
    std::ofstream(path, std::ios::binary).write(out.data(), (std::streamsize)out.size());
}
