// The configuration-record and frame-header readers on small hand-made records: what each
// says, and that short or damaged ones read as unknown without a byte past their end
// (every truncation is copied into a buffer of exactly its size, so the sanitizer sees
// an over-read).
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tqcodec/codec_config.h"
#include "tqcodec/codec_desc.h"
#include "tqcodec/codec_par.h"
#include "tqutil/error.h"
#include "tqutil/pixdesc.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct BitWriter {
    Bytes out;
    int used = 8;
    void bit(unsigned b)
    {
        if (used == 8) {
            out.push_back(0);
            used = 0;
        }
        if (b)
            out.back() |= (uint8_t)(0x80 >> used);
        used++;
    }
    void bits(uint64_t v, int n)
    {
        for (int i = n - 1; i >= 0; i--)
            bit((unsigned)(v >> i) & 1);
    }
    void ue(unsigned v)
    {
        int len = 0;
        while ((v + 1) >> (len + 1))
            len++;
        bits(0, len);
        bits(v + 1, len + 1);
    }
    Bytes rbsp()  // with the stop bit
    {
        bit(1);
        return out;
    }
};

// Emulation prevention, so that the payload never holds a start code.
Bytes escape(const Bytes &in)
{
    Bytes out;
    int zeros = 0;
    for (uint8_t b : in) {
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b ? 0 : zeros + 1;
    }
    return out;
}

struct SpsSpec {
    int profile_idc, constraints, level;
    int chroma, bit_depth;
    int reorder;  // -1: no bitstream restriction
};

Bytes h264_sps(const SpsSpec &s)
{
    BitWriter w;
    w.bits(s.profile_idc, 8);
    w.bits(s.constraints, 8);
    w.bits(s.level, 8);
    w.ue(0);  // sps id
    if (s.profile_idc == 100 || s.profile_idc == 110 || s.profile_idc == 122 || s.profile_idc == 244) {
        w.ue(s.chroma);
        if (s.chroma == 3)
            w.bit(0);
        w.ue(s.bit_depth - 8);
        w.ue(s.bit_depth - 8);
        w.bit(0);  // qpprime bypass
        w.bit(0);  // no scaling matrices
    }
    w.ue(0);   // log2_max_frame_num - 4
    w.ue(2);   // poc type 2
    w.ue(2);   // num_ref_frames
    w.bit(0);  // gaps
    w.ue(19);  // 320 wide
    w.ue(14);  // 240 high
    w.bit(1);  // frame_mbs_only
    w.bit(1);  // direct_8x8
    w.bit(0);  // no cropping
    w.bit(s.reorder >= 0);
    if (s.reorder >= 0) {
        for (int i = 0; i < 8; i++)
            w.bit(0);  // no aspect, overscan, signal type, chroma loc, timing, two hrd, pic_struct
        w.bit(1);      // bitstream restriction
        w.bit(1);
        w.ue(2), w.ue(1), w.ue(16), w.ue(16);
        w.ue((unsigned)s.reorder);
        w.ue(4);
    }
    Bytes nal = {0x67};
    Bytes body = escape(w.rbsp());
    nal.insert(nal.end(), body.begin(), body.end());
    return nal;
}

const Bytes kPps = {0x68, 0xce, 0x38, 0x80};

Bytes avcc(const Bytes &sps)
{
    Bytes r = {1, sps[1], sps[2], sps[3], 0xff, 0xe1, (uint8_t)(sps.size() >> 8), (uint8_t)sps.size()};
    r.insert(r.end(), sps.begin(), sps.end());
    r.insert(r.end(), {1, 0, (uint8_t)kPps.size()});
    r.insert(r.end(), kPps.begin(), kPps.end());
    return r;
}

Bytes annexb(const std::vector<Bytes> &units)
{
    Bytes r;
    for (const Bytes &u : units) {
        r.insert(r.end(), {0, 0, 0, 1});
        r.insert(r.end(), u.begin(), u.end());
    }
    return r;
}

Bytes hevc_sps(int profile_idc, int level, int chroma, int bit_depth, int reorder)
{
    BitWriter w;
    w.bits(0x4201, 16);  // NAL header: SPS
    w.bits(0, 4);        // vps id
    w.bits(0, 3);        // one sub-layer
    w.bit(1);
    w.bits((unsigned)profile_idc, 8);         // space 0, tier 0
    w.bits(0x80000000u >> profile_idc, 32);   // compatibility flag of the profile
    w.bits(0, 48);
    w.bits((unsigned)level, 8);
    w.ue(0);  // sps id
    w.ue((unsigned)chroma);
    if (chroma == 3)
        w.bit(0);
    w.ue(320), w.ue(240);
    w.bit(0);  // no conformance window
    w.ue((unsigned)bit_depth - 8), w.ue((unsigned)bit_depth - 8);
    w.ue(4);
    w.bit(1);
    w.ue(4), w.ue((unsigned)reorder), w.ue(0);
    Bytes raw = w.rbsp();
    Bytes nal(raw.begin(), raw.begin() + 2);
    Bytes body = escape(Bytes(raw.begin() + 2, raw.end()));
    nal.insert(nal.end(), body.begin(), body.end());
    return nal;
}

Bytes hvcc(const Bytes &sps)
{
    Bytes r(23, 0);
    r[0] = 1;
    r[1] = sps[3];  // general profile byte
    r[12] = sps[14];
    r[21] = 0x0f;   // 4-byte lengths
    r[22] = 1;      // one array
    r.insert(r.end(), {0x21, 0, 1, (uint8_t)(sps.size() >> 8), (uint8_t)sps.size()});
    r.insert(r.end(), sps.begin(), sps.end());
    return r;
}

// A reduced still-picture sequence header OBU (with its size field).
Bytes av1_sequence_header(int profile, int level, bool high_bitdepth, bool mono)
{
    BitWriter w;
    w.bits((unsigned)profile, 3);
    w.bit(1);  // still picture
    w.bit(1);  // reduced header
    w.bits((unsigned)level, 5);
    w.bits(8, 4), w.bits(7, 4);  // 9 and 8 bits of size
    w.bits(319, 9), w.bits(239, 8);
    w.bits(0, 3);  // 128x128, filter intra, intra edge
    w.bits(0, 3);  // superres, cdef, restoration
    w.bit(high_bitdepth);
    if (profile == 2 && high_bitdepth)
        w.bit(0);
    if (profile != 1)
        w.bit(mono);
    w.bit(0);  // no colour description
    if (mono) {
        w.bit(0);
    } else {
        w.bit(0);  // range
        if (profile == 0)
            w.bits(0, 2);
        else if (profile == 2)
            w.bits(0, 0);
    }
    w.bit(0);  // film grain
    Bytes payload = w.rbsp();
    Bytes obu = {0x0a, (uint8_t)payload.size()};
    obu.insert(obu.end(), payload.begin(), payload.end());
    return obu;
}

Bytes vp9_key_frame(int profile, int bit_depth, bool sub_x, bool sub_y)
{
    BitWriter w;
    w.bits(2, 2);
    w.bit(profile & 1);
    w.bit(profile >> 1);
    if (profile == 3)
        w.bit(0);
    w.bit(0);  // show_existing_frame
    w.bit(0);  // key frame
    w.bit(1), w.bit(0);
    w.bits(0x498342, 24);
    if (profile >= 2)
        w.bit(bit_depth == 12);
    w.bits(1, 3);  // BT.601
    w.bit(0);
    if (profile == 1 || profile == 3) {
        w.bit(sub_x), w.bit(sub_y), w.bit(0);
    }
    w.bits(319, 16), w.bits(239, 16);
    Bytes b = w.out;
    b.resize(b.size() + 8, 0);  // the compressed header that follows
    return b;
}

TQCodecStreamConfig read_record(TQCodecID id, const Bytes &rec, int *ret)
{
    TQCodecStreamConfig cfg;
    // An exactly sized copy: a read past the end is a sanitizer error.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[rec.size() ? rec.size() : 1]);
    std::copy(rec.begin(), rec.end(), copy.get());
    *ret = tqcodec_config_from_extradata(id, copy.get(), (int)rec.size(), &cfg);
    return cfg;
}

std::string profile_name(TQCodecID id, int profile)
{
    const char *n = tqcodec_profile_name(id, profile);
    return n ? n : "(none)";
}

struct RecordCase {
    const char *what;
    TQCodecID id;
    Bytes record;
    const char *profile;
    int level, video_delay, chroma, bit_depth, format;
};

std::vector<RecordCase> record_cases()
{
    const int gray10 = TQ_PIX_FMT_NE(GRAY10BE, GRAY10LE);
    const int yuv444p10 = TQ_PIX_FMT_NE(YUV444P10BE, YUV444P10LE);
    return {
        {"avcC High with reorder depth 2", TQ_CODEC_ID_H264, avcc(h264_sps({100, 0, 13, 1, 8, 2})), "High", 13, 2,
         1, 8, TQ_PIX_FMT_YUV420P},
        {"avcC Constrained Baseline", TQ_CODEC_ID_H264, avcc(h264_sps({66, 0xc0, 30, 1, 8, -1})),
         "Constrained Baseline", 30, 0, 1, 8, TQ_PIX_FMT_YUV420P},
        {"avcC Main without restriction: depth not stated", TQ_CODEC_ID_H264, avcc(h264_sps({77, 0, 30, 1, 8, -1})),
         "Main", 30, -1, 1, 8, TQ_PIX_FMT_YUV420P},
        {"avcC High 4:4:4 Predictive", TQ_CODEC_ID_H264, avcc(h264_sps({244, 0, 40, 3, 8, 1})),
         "High 4:4:4 Predictive", 40, 1, 3, 8, TQ_PIX_FMT_YUV444P},
        {"avcC High 10 Intra", TQ_CODEC_ID_H264, avcc(h264_sps({110, 0x10, 31, 1, 10, -1})), "High 10 Intra", 31, 0,
         1, 10, TQ_PIX_FMT_YUV420P10},
        {"avcC High 4:2:2", TQ_CODEC_ID_H264, avcc(h264_sps({122, 0, 41, 2, 8, 0})), "High 4:2:2", 41, 0, 2, 8,
         TQ_PIX_FMT_YUV422P},
        {"H.264 parameter sets in start-code form", TQ_CODEC_ID_H264,
         annexb({h264_sps({100, 0, 21, 1, 8, 1}), kPps}), "High", 21, 1, 1, 8, TQ_PIX_FMT_YUV420P},
        {"hvcC Main 10", TQ_CODEC_ID_HEVC, hvcc(hevc_sps(2, 93, 1, 10, 2)), "Main 10", 93, 2, 1, 10,
         TQ_PIX_FMT_YUV420P10},
        {"HEVC SPS in start-code form, Rext 4:0:0", TQ_CODEC_ID_HEVC, annexb({hevc_sps(4, 120, 0, 10, 0)}), "Rext",
         120, 0, 0, 10, gray10},
        {"av1C Main", TQ_CODEC_ID_AV1,
         [] {
             Bytes r = {0x81, 0 << 5 | 8, 0x0c, 0};
             Bytes obu = av1_sequence_header(0, 8, false, false);
             r.insert(r.end(), obu.begin(), obu.end());
             return r;
         }(),
         "Main", 8, 0, 1, 8, TQ_PIX_FMT_YUV420P},
        {"AV1 sequence header OBU, High 10-bit 4:4:4", TQ_CODEC_ID_AV1, av1_sequence_header(1, 12, true, false),
         "High", 12, 0, 3, 10, yuv444p10},
        {"AAC LC", TQ_CODEC_ID_AAC, {0x12, 0x10}, "LC", TQ_LEVEL_UNKNOWN, -1, -1, 0, -1},
        {"HE-AAC (explicit SBR)", TQ_CODEC_ID_AAC, {0x2b, 0x92, 0x08, 0x00}, "HE-AAC", TQ_LEVEL_UNKNOWN, -1, -1, 0,
         -1},
        {"HE-AACv2 (explicit PS)", TQ_CODEC_ID_AAC, {0xeb, 0x09, 0x88, 0x00}, "HE-AACv2", TQ_LEVEL_UNKNOWN, -1, -1, 0,
         -1},
        {"AAC ELD (escaped object type)", TQ_CODEC_ID_AAC, {0xf8, 0xe8, 0x50, 0x00}, "ELD", TQ_LEVEL_UNKNOWN, -1, -1,
         0, -1},
    };
}

TEST(CodecConfig, RecordsSayProfileLevelDepthAndFormat)
{
    for (const RecordCase &c : record_cases()) {
        int ret;
        TQCodecStreamConfig cfg = read_record(c.id, c.record, &ret);
        ASSERT_EQ(ret, 0) << c.what;
        EXPECT_EQ(profile_name(c.id, cfg.profile), c.profile) << c.what;
        EXPECT_EQ(cfg.level, c.level) << c.what;
        EXPECT_EQ(cfg.video_delay, c.video_delay) << c.what;
        EXPECT_EQ(cfg.chroma_format, c.chroma) << c.what;
        EXPECT_EQ(cfg.bit_depth, c.bit_depth) << c.what;
        EXPECT_EQ(cfg.format, c.format) << c.what;
        if (c.id != TQ_CODEC_ID_AAC) {
            EXPECT_EQ(cfg.width, 320) << c.what;
            EXPECT_EQ(cfg.height, 240) << c.what;
        }
    }
}

// Every prefix of every record: never a read past its end; a failure leaves all unknown.
TEST(CodecConfig, ShortRecordsReadAsUnknown)
{
    for (const RecordCase &c : record_cases()) {
        for (size_t n = 0; n < c.record.size(); n++) {
            int ret;
            TQCodecStreamConfig cfg = read_record(c.id, Bytes(c.record.begin(), c.record.begin() + (ptrdiff_t)n), &ret);
            if (ret < 0) {
                EXPECT_EQ(ret, ERRTAG_INVALID_DATA) << c.what << " cut to " << n;
                EXPECT_EQ(cfg.profile, TQ_PROFILE_UNKNOWN) << c.what << " cut to " << n;
                EXPECT_EQ(cfg.level, TQ_LEVEL_UNKNOWN) << c.what << " cut to " << n;
                EXPECT_EQ(cfg.video_delay, -1) << c.what << " cut to " << n;
                EXPECT_EQ(cfg.format, -1) << c.what << " cut to " << n;
            }
        }
    }
}

TEST(CodecConfig, DamagedRecords)
{
    int ret;
    // An avcC whose SPS does not parse still carries profile and level in its header.
    Bytes rec = avcc(h264_sps({100, 0, 40, 1, 8, 2}));
    Bytes damaged = rec;
    damaged.resize(8 + 4);                        // the SPS cut after its level byte
    damaged[7] = 4;                               // ... and its length saying so
    damaged.insert(damaged.end(), {1, 0, 4, 0x68, 0xce, 0x38, 0x80});
    TQCodecStreamConfig cfg = read_record(TQ_CODEC_ID_H264, damaged, &ret);
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(profile_name(TQ_CODEC_ID_H264, cfg.profile), "High");
    EXPECT_EQ(cfg.level, 40);
    EXPECT_EQ(cfg.video_delay, -1);
    EXPECT_EQ(cfg.nal_length_size, 4);

    // A length running past the end, and a record of another kind.
    rec[7] = 0xff;
    cfg = read_record(TQ_CODEC_ID_H264, rec, &ret);
    EXPECT_EQ(ret, ERRTAG_INVALID_DATA);
    EXPECT_EQ(cfg.profile, TQ_PROFILE_UNKNOWN);
    cfg = read_record(TQ_CODEC_ID_H264, {0x42, 0x00, 0x1e}, &ret);
    EXPECT_EQ(ret, ERRTAG_INVALID_DATA);
    cfg = read_record(TQ_CODEC_ID_AV1, {0x82, 0x00, 0x00, 0x00}, &ret);
    EXPECT_EQ(ret, ERRTAG_INVALID_DATA);
    cfg = read_record(TQ_CODEC_ID_AAC, {0x00, 0x00}, &ret);  // object type 0 is none
    EXPECT_EQ(ret, ERRTAG_INVALID_DATA);
    cfg = read_record(TQ_CODEC_ID_PCM_S16LE, {1, 2, 3}, &ret);
    EXPECT_EQ(ret, TQERROR(ENOSYS));
}

struct FrameCase {
    const char *what;
    TQCodecID id;
    int nal_length_size;
    Bytes frame;
    int ret;
    const char *profile;
    int chroma, bit_depth;
};

Bytes with_lengths(const std::vector<Bytes> &units)
{
    Bytes r;
    for (const Bytes &u : units) {
        r.insert(r.end(), {0, 0, (uint8_t)(u.size() >> 8), (uint8_t)u.size()});
        r.insert(r.end(), u.begin(), u.end());
    }
    return r;
}

TEST(CodecConfig, FrameHeaders)
{
    const Bytes slice = {0x65, 0x88, 0x84, 0x00, 0x33};
    const FrameCase cases[] = {
        {"in-band SPS, start codes", TQ_CODEC_ID_H264, 0, annexb({h264_sps({244, 0, 30, 3, 8, 2}), kPps, slice}), 0,
         "High 4:4:4 Predictive", 3, 8},
        {"in-band SPS, length fields", TQ_CODEC_ID_H264, 4, with_lengths({h264_sps({110, 0, 30, 1, 10, 2}), slice}),
         0, "High 10", 1, 10},
        {"slice only", TQ_CODEC_ID_H264, 4, with_lengths({slice}), TQERROR(EAGAIN), "(none)", -1, 0},
        {"length past the end", TQ_CODEC_ID_H264, 4, {0, 0, 1, 0, 0x65}, ERRTAG_INVALID_DATA, "(none)", -1, 0},
        {"HEVC in-band SPS", TQ_CODEC_ID_HEVC, 0, annexb({hevc_sps(1, 90, 1, 8, 1)}), 0, "Main", 1, 8},
        {"AV1 temporal unit", TQ_CODEC_ID_AV1, 0,
         [] {
             Bytes tu = {0x12, 0x00};  // temporal delimiter
             Bytes seq = av1_sequence_header(0, 4, false, true);
             tu.insert(tu.end(), seq.begin(), seq.end());
             return tu;
         }(),
         0, "Main", 0, 8},
        {"AV1 OBU size past the end", TQ_CODEC_ID_AV1, 0, {0x0a, 0x40, 0x00}, ERRTAG_INVALID_DATA, "(none)", -1, 0},
        {"VP9 key frame, profile 1 4:2:2", TQ_CODEC_ID_VP9, 0, vp9_key_frame(1, 8, true, false), 0, "Profile 1", 2, 8},
        {"VP9 key frame, profile 2 12 bits", TQ_CODEC_ID_VP9, 0, vp9_key_frame(2, 12, true, true), 0, "Profile 2", 1,
         12},
        {"VP9 without frame marker", TQ_CODEC_ID_VP9, 0, {0x00, 0x00}, ERRTAG_INVALID_DATA, "(none)", -1, 0},
        {"JPEG progressive, after an APP0 segment and fill bytes", TQ_CODEC_ID_MJPEG, 0,
         {0xff, 0xd8, 0xff, 0xe0, 0x00, 0x04, 0x4a, 0x46, 0xff, 0xff, 0xc2, 0x00, 0x11, 0x08, 0x00, 0xf0, 0x01, 0x40,
          0x03, 0x01, 0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01},
         0, "Progressive", -1, 8},
        {"JPEG scan before any frame header", TQ_CODEC_ID_MJPEG, 0, {0xff, 0xd8, 0xff, 0xda, 0x00, 0x02},
         TQERROR(EAGAIN), "(none)", -1, 0},
        {"JPEG segment past the end", TQ_CODEC_ID_MJPEG, 0, {0xff, 0xd8, 0xff, 0xc0, 0x00, 0x40, 0x08},
         ERRTAG_INVALID_DATA, "(none)", -1, 0},
    };
    for (const FrameCase &c : cases) {
        for (size_t n = 0; n <= c.frame.size(); n++) {
            TQCodecStreamConfig cfg;
            tqcodec_config_init(&cfg);
            cfg.nal_length_size = c.nal_length_size;
            std::unique_ptr<uint8_t[]> copy(new uint8_t[n ? n : 1]);
            std::copy(c.frame.begin(), c.frame.begin() + (ptrdiff_t)n, copy.get());
            int ret = tqcodec_config_from_frame(c.id, copy.get(), (int)n, &cfg);
            if (n < c.frame.size()) {  // cut short: something or nothing, never garbage
                if (ret < 0) {
                    EXPECT_EQ(cfg.profile, TQ_PROFILE_UNKNOWN) << c.what << " cut to " << n;
                }
                continue;
            }
            EXPECT_EQ(ret, c.ret) << c.what;
            EXPECT_EQ(profile_name(c.id, cfg.profile), c.profile) << c.what;
            EXPECT_EQ(cfg.chroma_format, c.chroma) << c.what;
            EXPECT_EQ(cfg.bit_depth, c.bit_depth) << c.what;
            if (c.ret == 0) {
                EXPECT_EQ(cfg.width, 320) << c.what;
                EXPECT_EQ(cfg.height, 240) << c.what;
            }
        }
    }
}

TEST(CodecConfig, ParametersKeepWhatTheContainerSaid)
{
    TQCodecParameters *par = tqcodec_parameters_alloc();
    ASSERT_NE(par, nullptr);
    par->codec_type = TQMEDIA_TYPE_VIDEO;
    par->codec_id = TQ_CODEC_ID_H264;
    par->level = 51;  // the container's word
    par->width = 640, par->height = 480;
    int ret;
    TQCodecStreamConfig cfg = read_record(TQ_CODEC_ID_H264, avcc(h264_sps({100, 0, 13, 1, 8, 2})), &ret);
    ASSERT_EQ(ret, 0);
    tqcodec_parameters_fill_from_config(par, &cfg);
    EXPECT_EQ(par->profile, 100);
    EXPECT_EQ(par->level, 51);
    EXPECT_EQ(par->video_delay, 2);
    EXPECT_EQ(par->width, 640);
    EXPECT_EQ(par->format, TQ_PIX_FMT_YUV420P);
    tqcodec_parameters_free(&par);
}

// ---- Picture properties: the VUI of H.264 and HEVC, the VP9 and AV1 colour configuration ----

struct VuiSpec {
    int sar_idc;              // -1: no aspect ratio info; 255: extended
    int sar_w, sar_h;         // extended SAR
    int full_range;           // -1: no video signal type
    int pri, trc, matrix;     // pri -1: no colour description
    int chroma_loc;           // -1: no chroma location
};

void write_vui_common(BitWriter &w, const VuiSpec &v)
{
    w.bit(v.sar_idc >= 0);
    if (v.sar_idc >= 0) {
        w.bits((unsigned)v.sar_idc, 8);
        if (v.sar_idc == 255)
            w.bits((unsigned)v.sar_w, 16), w.bits((unsigned)v.sar_h, 16);
    }
    w.bit(0);  // overscan
    w.bit(v.full_range >= 0);
    if (v.full_range >= 0) {
        w.bits(5, 3);  // video_format: unspecified
        w.bit(v.full_range);
        w.bit(v.pri >= 0);
        if (v.pri >= 0)
            w.bits((unsigned)v.pri, 8), w.bits((unsigned)v.trc, 8), w.bits((unsigned)v.matrix, 8);
    }
    w.bit(v.chroma_loc >= 0);
    if (v.chroma_loc >= 0)
        w.ue((unsigned)v.chroma_loc), w.ue((unsigned)v.chroma_loc);
}

// A Constrained Baseline SPS, 320x240 (frames, or field pairs of 320x120), with a VUI.
Bytes h264_sps_vui(const VuiSpec &v, bool frame_mbs_only = true)
{
    BitWriter w;
    w.bits(66, 8), w.bits(0xc0, 8), w.bits(30, 8);
    w.ue(0);
    w.ue(0), w.ue(2), w.ue(1), w.bit(0);
    w.ue(19), w.ue(frame_mbs_only ? 14 : 7);
    w.bit(frame_mbs_only);
    if (!frame_mbs_only)
        w.bit(0);  // mb_adaptive_frame_field
    w.bit(1), w.bit(0);
    w.bit(1);  // VUI
    write_vui_common(w, v);
    w.bit(0);  // timing
    w.bit(0), w.bit(0);  // hrd
    w.bit(0);  // pic_struct
    w.bit(0);  // bitstream restriction
    Bytes nal = {0x67};
    Bytes body = escape(w.rbsp());
    nal.insert(nal.end(), body.begin(), body.end());
    return nal;
}

// A Main SPS with everything between the sub-layer ordering and the VUI present: scaling
// lists, PCM, short-term reference sets (the second predicted from the first), long-term
// pictures; `interlaced` sets the interlaced-source constraint flag and field_seq_flag.
Bytes hevc_sps_vui(const VuiSpec &v, bool interlaced = false)
{
    BitWriter w;
    w.bits(0x4201, 16);
    w.bits(0, 4), w.bits(0, 3), w.bit(1);
    w.bits(1, 8);                      // Main
    w.bits(0x40000000u, 32);
    w.bits(interlaced ? 0x4 : 0x9, 4);  // progressive/interlaced source, non-packed, frame only
    w.bits(0, 44);
    w.bits(93, 8);
    w.ue(0), w.ue(1);
    w.ue(320), w.ue(240), w.bit(0);
    w.ue(0), w.ue(0);
    w.ue(4);  // log2_max_poc_lsb 8
    w.bit(1), w.ue(4), w.ue(1), w.ue(0);
    for (int i = 0; i < 6; i++)
        w.ue(1);
    w.bit(1), w.bit(1);  // scaling lists, with data
    for (int size_id = 0; size_id < 4; size_id++)
        for (int m = 0; m < 6; m += size_id == 3 ? 3 : 1) {
            bool explicit_list = (size_id == 0 || size_id == 2) && m == 0;
            w.bit(explicit_list);
            if (!explicit_list) {
                w.ue(0);
                continue;
            }
            if (size_id == 2)
                w.ue(0);  // dc coefficient, se(0)
            for (int i = 0; i < (size_id ? 64 : 16); i++)
                w.ue(0);  // se(0): a flat list
        }
    w.bit(1), w.bit(1);  // amp, sao
    w.bit(1), w.bits(0x77, 8), w.ue(0), w.ue(1), w.bit(0);  // pcm
    w.ue(2);
    w.ue(2), w.ue(1);  // set 0: two before, one after
    w.ue(0), w.bit(1), w.ue(1), w.bit(1), w.ue(0), w.bit(0);
    w.bit(1), w.bit(0), w.ue(0);  // set 1 predicted from set 0: used, delta, used, neither
    w.bit(1), w.bit(0), w.bit(1), w.bit(1), w.bit(0), w.bit(0);
    w.bit(1), w.ue(2);  // two long-term pictures
    w.bits(5, 8), w.bit(1), w.bits(9, 8), w.bit(0);
    w.bit(1), w.bit(1);
    w.bit(1);  // VUI
    write_vui_common(w, v);
    w.bit(0);            // neutral chroma
    w.bit(interlaced);   // field_seq_flag
    w.bit(0);            // frame_field_info
    w.bit(0);            // default display window
    w.bit(0), w.bit(0);  // timing, bitstream restriction
    w.bit(0);            // no extensions
    Bytes raw = w.rbsp();
    Bytes nal(raw.begin(), raw.begin() + 2);
    Bytes body = escape(Bytes(raw.begin() + 2, raw.end()));
    nal.insert(nal.end(), body.begin(), body.end());
    return nal;
}

Bytes vp9_key_frame_colour(int space, bool full_range)
{
    BitWriter w;
    w.bits(2, 2), w.bit(0), w.bit(0);  // profile 0
    w.bit(0), w.bit(0), w.bit(1), w.bit(0);
    w.bits(0x498342, 24);
    w.bits((unsigned)space, 3);
    if (space != 7)
        w.bit(full_range);
    w.bits(319, 16), w.bits(239, 16);
    Bytes b = w.out;
    b.resize(b.size() + 8, 0);
    return b;
}

// A reduced sequence header OBU of profile 0 with a colour description.
Bytes av1_colour_header(int pri, int trc, int matrix, bool full_range, int chroma_pos)
{
    BitWriter w;
    w.bits(0, 3), w.bit(1), w.bit(1), w.bits(4, 5);
    w.bits(8, 4), w.bits(7, 4), w.bits(319, 9), w.bits(239, 8);
    w.bits(0, 3), w.bits(0, 3);
    w.bit(0);  // 8 bits
    w.bit(0);  // not mono
    w.bit(1);
    w.bits((unsigned)pri, 8), w.bits((unsigned)trc, 8), w.bits((unsigned)matrix, 8);
    if (!(pri == 1 && trc == 13 && matrix == 0)) {
        w.bit(full_range);
        w.bits((unsigned)chroma_pos, 2);
    }
    w.bit(0);  // separate_uv_delta_q
    w.bit(0);  // film grain
    Bytes payload = w.rbsp();
    Bytes obu = {0x0a, (uint8_t)payload.size()};
    obu.insert(obu.end(), payload.begin(), payload.end());
    return obu;
}

struct PictureCase {
    const char *what;
    TQCodecID id;
    Bytes frame;
    int range, pri, trc, space, loc;
    TQRational sar;
    int field_order;
};

std::vector<PictureCase> picture_cases()
{
    const int U = TQCOL_PRI_UNSPECIFIED;  // 2 for primaries, transfer and matrix alike
    const TQRational none{0, 1};
    return {
        {"H.264 VUI: full description, SAR 16:11 from the table, chroma below left", TQ_CODEC_ID_H264,
         annexb({h264_sps_vui({4, 0, 0, 0, 1, 1, 1, 2})}), TQCOL_RANGE_MPEG, TQCOL_PRI_BT709, TQCOL_TRC_BT709,
         TQCOL_SPC_BT709, TQCHROMA_LOC_TOPLEFT, {16, 11}, TQ_FIELD_PROGRESSIVE},
        {"H.264 VUI: full range BT.2020 PQ, extended SAR", TQ_CODEC_ID_H264,
         annexb({h264_sps_vui({255, 64, 45, 1, 9, 16, 9, 0})}), TQCOL_RANGE_JPEG, TQCOL_PRI_BT2020,
         TQCOL_TRC_SMPTE2084, TQCOL_SPC_BT2020_NCL, TQCHROMA_LOC_LEFT, {64, 45}, TQ_FIELD_PROGRESSIVE},
        {"H.264 VUI: range only, field pairs", TQ_CODEC_ID_H264, annexb({h264_sps_vui({-1, 0, 0, 1, -1, 0, 0, -1},
                                                                                      false)}),
         TQCOL_RANGE_JPEG, U, U, U, TQCHROMA_LOC_UNSPECIFIED, none, TQ_FIELD_UNKNOWN},
        {"H.264 VUI: unspecified and zero SARs say nothing", TQ_CODEC_ID_H264,
         annexb({h264_sps_vui({255, 0, 11, -1, 0, 0, 0, -1})}), TQCOL_RANGE_UNSPECIFIED, U, U, U,
         TQCHROMA_LOC_UNSPECIFIED, none, TQ_FIELD_PROGRESSIVE},
        {"HEVC VUI past scaling lists, PCM, predicted and long-term reference sets", TQ_CODEC_ID_HEVC,
         annexb({hevc_sps_vui({1, 0, 0, 0, 6, 6, 6, 0})}), TQCOL_RANGE_MPEG, TQCOL_PRI_SMPTE170M,
         TQCOL_TRC_SMPTE170M, TQCOL_SPC_SMPTE170M, TQCHROMA_LOC_LEFT, {1, 1}, TQ_FIELD_PROGRESSIVE},
        {"HEVC VUI of interlaced fields", TQ_CODEC_ID_HEVC, annexb({hevc_sps_vui({14, 0, 0, 1, 5, 1, 5, -1}, true)}),
         TQCOL_RANGE_JPEG, TQCOL_PRI_BT470BG, TQCOL_TRC_BT709, TQCOL_SPC_BT470BG, TQCHROMA_LOC_UNSPECIFIED, {4, 3},
         TQ_FIELD_UNKNOWN},
        {"VP9 key frame, BT.709 full range", TQ_CODEC_ID_VP9, vp9_key_frame_colour(2, true), TQCOL_RANGE_JPEG, U, U,
         TQCOL_SPC_BT709, TQCHROMA_LOC_UNSPECIFIED, none, TQ_FIELD_UNKNOWN},
        {"VP9 key frame, BT.2020 limited range", TQ_CODEC_ID_VP9, vp9_key_frame_colour(5, false), TQCOL_RANGE_MPEG, U,
         U, TQCOL_SPC_BT2020_NCL, TQCHROMA_LOC_UNSPECIFIED, none, TQ_FIELD_UNKNOWN},
        {"AV1 sequence header, BT.2020 HLG full range, vertical chroma", TQ_CODEC_ID_AV1,
         av1_colour_header(9, 18, 9, true, 1), TQCOL_RANGE_JPEG, TQCOL_PRI_BT2020, TQCOL_TRC_ARIB_STD_B67,
         TQCOL_SPC_BT2020_NCL, TQCHROMA_LOC_LEFT, none, TQ_FIELD_UNKNOWN},
        {"AV1 sequence header, BT.709 limited, colocated chroma", TQ_CODEC_ID_AV1, av1_colour_header(1, 1, 1, false, 2),
         TQCOL_RANGE_MPEG, TQCOL_PRI_BT709, TQCOL_TRC_BT709, TQCOL_SPC_BT709, TQCHROMA_LOC_TOPLEFT, none,
         TQ_FIELD_UNKNOWN},
    };
}

TEST(CodecConfig, HeadersSayColourAspectAndFieldOrder)
{
    for (const PictureCase &c : picture_cases()) {
        // Exactly sized copies of every prefix: a short header never reads past its end.
        for (size_t n = 0; n <= c.frame.size(); n++) {
            TQCodecStreamConfig cfg;
            tqcodec_config_init(&cfg);
            std::unique_ptr<uint8_t[]> copy(new uint8_t[n ? n : 1]);
            std::copy(c.frame.begin(), c.frame.begin() + (ptrdiff_t)n, copy.get());
            int ret = tqcodec_config_from_frame(c.id, copy.get(), (int)n, &cfg);
            if (n < c.frame.size())
                continue;
            ASSERT_EQ(ret, 0) << c.what;
            EXPECT_EQ(cfg.color_range, c.range) << c.what;
            EXPECT_EQ(cfg.color_primaries, c.pri) << c.what;
            EXPECT_EQ(cfg.color_trc, c.trc) << c.what;
            EXPECT_EQ(cfg.color_space, c.space) << c.what;
            EXPECT_EQ(cfg.chroma_location, c.loc) << c.what;
            EXPECT_EQ(cfg.sample_aspect_ratio.num, c.sar.num) << c.what;
            EXPECT_EQ(cfg.sample_aspect_ratio.den, c.sar.den) << c.what;
            EXPECT_EQ(cfg.field_order, c.field_order) << c.what;
            EXPECT_EQ(cfg.width, 320) << c.what;
        }
    }
}

// The parameter set in an avcC record says the same as in band; a VUI cut short leaves the
// SPS unread rather than half-read.
TEST(CodecConfig, RecordsSayColourToo)
{
    int ret;
    Bytes sps = h264_sps_vui({1, 0, 0, 1, 5, 6, 5, -1});
    TQCodecStreamConfig cfg = read_record(TQ_CODEC_ID_H264, avcc(sps), &ret);
    ASSERT_EQ(ret, 0);
    EXPECT_EQ(cfg.color_primaries, TQCOL_PRI_BT470BG);
    EXPECT_EQ(cfg.color_trc, TQCOL_TRC_SMPTE170M);
    EXPECT_EQ(cfg.color_range, TQCOL_RANGE_JPEG);
    cfg = read_record(TQ_CODEC_ID_HEVC, hvcc(hevc_sps_vui({-1, 0, 0, 0, 9, 16, 9, -1})), &ret);
    ASSERT_EQ(ret, 0);
    EXPECT_EQ(cfg.color_trc, TQCOL_TRC_SMPTE2084);
    EXPECT_EQ(cfg.sample_aspect_ratio.num, 0);
    // The HEVC SPS reads without its tail; the VUI then says nothing.
    Bytes cut = hevc_sps_vui({1, 0, 0, 1, 9, 16, 9, -1});
    cut.resize(cut.size() - 6);
    cfg = read_record(TQ_CODEC_ID_HEVC, hvcc(cut), &ret);
    ASSERT_EQ(ret, 0);
    EXPECT_EQ(cfg.width, 320);
    EXPECT_EQ(cfg.color_primaries, TQCOL_PRI_UNSPECIFIED);
    EXPECT_EQ(cfg.color_range, TQCOL_RANGE_UNSPECIFIED);
}

// Colour and field order that the stream states win over the container's; the container's
// stand where the stream is silent, and its aspect ratio (which a copy may override on
// purpose) is only filled in, never replaced.
TEST(CodecConfig, StreamColourOverContainerAspectFromContainer)
{
    TQCodecParameters *par = tqcodec_parameters_alloc();
    ASSERT_NE(par, nullptr);
    par->codec_type = TQMEDIA_TYPE_VIDEO;
    par->codec_id = TQ_CODEC_ID_H264;
    par->color_primaries = TQCOL_PRI_BT470M;
    par->color_trc = TQCOL_TRC_GAMMA22;
    par->chroma_location = TQCHROMA_LOC_CENTER;
    par->sample_aspect_ratio = TQRational{4, 3};
    TQCodecStreamConfig cfg;
    tqcodec_config_init(&cfg);
    ASSERT_EQ(tqcodec_config_from_frame(TQ_CODEC_ID_H264, annexb({h264_sps_vui({2, 0, 0, 1, 1, 2, 1, -1})}).data(),
                                        (int)annexb({h264_sps_vui({2, 0, 0, 1, 1, 2, 1, -1})}).size(), &cfg),
              0);
    tqcodec_parameters_fill_from_config(par, &cfg);
    EXPECT_EQ(par->color_primaries, TQCOL_PRI_BT709);
    EXPECT_EQ(par->color_trc, TQCOL_TRC_GAMMA22);  // the stream says "unspecified"
    EXPECT_EQ(par->color_space, TQCOL_SPC_BT709);
    EXPECT_EQ(par->color_range, TQCOL_RANGE_JPEG);
    EXPECT_EQ(par->chroma_location, TQCHROMA_LOC_CENTER);
    EXPECT_EQ(par->sample_aspect_ratio.num, 4);
    EXPECT_EQ(par->field_order, TQ_FIELD_PROGRESSIVE);
    par->sample_aspect_ratio = TQRational{0, 1};
    tqcodec_parameters_fill_from_config(par, &cfg);
    EXPECT_EQ(par->sample_aspect_ratio.num, 12);
    EXPECT_EQ(par->sample_aspect_ratio.den, 11);
    tqcodec_parameters_free(&par);
}

// ---- Field order of H.264 streams whose SPS allows field pictures ----

// A Constrained Baseline SPS of field pairs (or frames of field macroblock pairs), its VUI
// holding nothing but, at will, NAL HRD parameters (24-bit delays) and pic_struct_present.
Bytes h264_field_sps(bool hrd, bool pic_struct)
{
    BitWriter w;
    w.bits(66, 8), w.bits(0xc0, 8), w.bits(30, 8);
    w.ue(0);
    w.ue(0), w.ue(2), w.ue(1), w.bit(0);  // log2_max_frame_num 4, POC type 2
    w.ue(19), w.ue(7);
    w.bit(0), w.bit(1);  // field pictures allowed, MBAFF
    w.bit(1), w.bit(0);
    w.bit(1);  // VUI
    w.bits(0, 5);  // no aspect, overscan, signal type, chroma location, timing
    w.bit(hrd);
    if (hrd) {
        w.ue(0), w.bits(0, 4), w.bits(0, 4);
        w.ue(999), w.ue(999), w.bit(0);
        w.bits(23, 5), w.bits(23, 5), w.bits(23, 5), w.bits(24, 5);
    }
    w.bit(0);  // VCL HRD
    if (hrd)
        w.bit(0);  // low_delay_hrd
    w.bit(pic_struct);
    w.bit(0);  // bitstream restriction
    Bytes nal = {0x67};
    Bytes body = escape(w.rbsp());
    nal.insert(nal.end(), body.begin(), body.end());
    return nal;
}

// An SEI NAL unit: a user-data message first (that the reader must step over), then the
// picture timing message.
Bytes h264_timing_sei(bool hrd, int pic_struct)
{
    BitWriter t;
    if (hrd)
        t.bits(0x123456, 24), t.bits(0x000002, 24);
    t.bits((unsigned)pic_struct, 4);
    t.bits(0, 3);  // clock_timestamp_flag of up to three timestamps
    Bytes timing = t.out;
    Bytes payload = {5, 18};
    payload.resize(payload.size() + 18, 0xab);  // user data unregistered: 16-byte UUID and two bytes
    payload.insert(payload.end(), {1, (uint8_t)timing.size()});
    payload.insert(payload.end(), timing.begin(), timing.end());
    payload.push_back(0x80);
    Bytes nal = {0x06};
    Bytes body = escape(payload);
    nal.insert(nal.end(), body.begin(), body.end());
    return nal;
}

// An IDR slice: a frame (field_pic 0), or a top or bottom field.
Bytes h264_field_slice(int field)  // 0 frame, 1 top, 2 bottom
{
    BitWriter w;
    w.ue(0), w.ue(7), w.ue(0);
    w.bits(0, 4);  // frame_num
    w.bit(field != 0);
    if (field)
        w.bit(field == 2);
    w.ue(0);  // idr_pic_id
    w.bits(0, 16);
    Bytes nal = {0x65};
    Bytes body = escape(w.rbsp());
    nal.insert(nal.end(), body.begin(), body.end());
    return nal;
}

struct FieldCase {
    const char *what;
    Bytes frame;
    int field_order;
};

TEST(CodecConfig, H264FieldOrderFromTimingSeiAndSlices)
{
    const Bytes sps = h264_field_sps(false, true), sps_hrd = h264_field_sps(true, true);
    const Bytes no_pic_struct = h264_field_sps(false, false);
    const FieldCase cases[] = {
        {"pic_struct top then bottom", annexb({sps, kPps, h264_timing_sei(false, 3), h264_field_slice(0)}),
         TQ_FIELD_TT},
        {"pic_struct bottom then top, after HRD delays", annexb({sps_hrd, kPps, h264_timing_sei(true, 4),
                                                                  h264_field_slice(0)}),
         TQ_FIELD_BB},
        {"pic_struct bottom, top, bottom", annexb({sps, kPps, h264_timing_sei(false, 6), h264_field_slice(0)}),
         TQ_FIELD_BB},
        {"pic_struct of a progressive frame", annexb({sps, kPps, h264_timing_sei(false, 0), h264_field_slice(0)}),
         TQ_FIELD_PROGRESSIVE},
        {"a single top field: its slice tells", annexb({sps, kPps, h264_timing_sei(false, 1), h264_field_slice(1)}),
         TQ_FIELD_TT},
        {"no pic_struct: a bottom field slice", annexb({no_pic_struct, kPps, h264_field_slice(2)}), TQ_FIELD_BB},
        {"no pic_struct: a frame of field pairs says nothing", annexb({no_pic_struct, kPps, h264_field_slice(0)}),
         TQ_FIELD_UNKNOWN},
    };
    for (const FieldCase &c : cases) {
        for (size_t n = 0; n <= c.frame.size(); n++) {
            TQCodecStreamConfig cfg;
            tqcodec_config_init(&cfg);
            std::unique_ptr<uint8_t[]> copy(new uint8_t[n ? n : 1]);
            std::copy(c.frame.begin(), c.frame.begin() + (ptrdiff_t)n, copy.get());
            int ret = tqcodec_config_from_frame(TQ_CODEC_ID_H264, copy.get(), (int)n, &cfg);
            if (n < c.frame.size())
                continue;
            ASSERT_EQ(ret, 0) << c.what;
            EXPECT_EQ(cfg.field_order, c.field_order) << c.what;
        }
    }
}

// With the SPS in the avcC record, the packets (length fields) still tell the field order.
TEST(CodecConfig, H264FieldOrderOfPacketsAfterTheRecord)
{
    int ret;
    TQCodecStreamConfig cfg = read_record(TQ_CODEC_ID_H264, avcc(h264_field_sps(true, true)), &ret);
    ASSERT_EQ(ret, 0);
    EXPECT_EQ(cfg.field_order, TQ_FIELD_UNKNOWN);
    Bytes packet;
    for (const Bytes &u : {h264_timing_sei(true, 3), h264_field_slice(0)}) {
        packet.insert(packet.end(), {0, 0, (uint8_t)(u.size() >> 8), (uint8_t)u.size()});
        packet.insert(packet.end(), u.begin(), u.end());
    }
    ASSERT_EQ(cfg.nal_length_size, 4);
    ASSERT_EQ(tqcodec_config_from_frame(TQ_CODEC_ID_H264, packet.data(), (int)packet.size(), &cfg), 0);
    EXPECT_EQ(cfg.field_order, TQ_FIELD_TT);
    // A stream of frames only never reads timing SEI for it.
    cfg = read_record(TQ_CODEC_ID_H264, avcc(h264_sps_vui({-1, 0, 0, -1, 0, 0, 0, -1})), &ret);
    ASSERT_EQ(ret, 0);
    EXPECT_EQ(cfg.field_order, TQ_FIELD_PROGRESSIVE);
}

} // namespace
