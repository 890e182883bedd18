/*
 * Produces small synthetic media files through the muxing API and reads them back for comparison.
 * write_mov_file creates the streams, plans every packet in fixed time bases, sorts the plan by
 * decoding time and notes each packet in microseconds just before muxing it. read_mov_file
 * converts what the demuxer returns to the same unit, so the two packet lists can be compared
 * directly. Stream numbers 0, 1 and 2 tie add_streams, plan_packets and kPlanTb together, so a
 * change to one must be carried to the others. top_level_boxes works on the raw bytes without the
 * library, as an independent check of the layout.
 */
#include "mov_support.h"

#include <algorithm>
#include <cstring>

#include "tqutil/channel_layout.h"
#include "tqutil/display.h"
#include "tqutil/error.h"
#include "tqutil/mathematics.h"
#include "tqutil/mem.h"
#include "tqutil/pixdesc.h"
#include "tqutil/samplefmt.h"

namespace {

// One 4:2:0 picture: 128 luma bytes plus two chroma planes of 32 make 192. It must follow the
// width and height set in add_streams.
constexpr int kFrameBytes = 16 * 8 * 3 / 2;
constexpr int kAudioFrames = 800;

// A made-up SPS and PPS: the muxer only copies them into the configuration record.
const uint8_t kSps[] = {0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9, 0x40};
const uint8_t kPps[] = {0x68, 0xEB, 0xE3, 0xCB};

// The padding lies beyond extradata_size and stays zero because the buffer is allocated cleared.
void set_extradata(TQCodecParameters *par, const std::string &x)
{
    par->extradata = static_cast<uint8_t *>(tq_mallocz(x.size() + TQ_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(par->extradata, x.data(), x.size());
    par->extradata_size = (int)x.size();
}

std::string avc_extradata(bool annexb)
{
    std::string sps(reinterpret_cast<const char *>(kSps), sizeof kSps);
    std::string pps(reinterpret_cast<const char *>(kPps), sizeof kPps);
    // The explicit length 4 is needed: the literal starts with a zero byte, so a plain C string
    // conversion would give an empty string.
    if (annexb)
        return std::string("\0\0\0\1", 4) + sps + std::string("\0\0\0\1", 4) + pps;
    // The avcC record repeats SPS bytes 1 to 3, then announces 4-byte NAL lengths and one SPS.
    // Each parameter set follows a 16-bit length, here 0,7 and 0,4, which makes 22 bytes in total.
    std::string x = {1, (char)kSps[1], (char)kSps[2], (char)kSps[3], (char)0xFF, (char)0xE1};
    x += std::string{0, (char)sps.size()} + sps + std::string{1, 0, (char)pps.size()} + pps;
    return x;
}

void add_streams(TQFormatContext *s, const MovWriteSpec &spec)
{
    TQStream *v = tqformat_new_stream(s, nullptr);
    v->codecpar->codec_type = TQMEDIA_TYPE_VIDEO;
    v->codecpar->codec_id = TQ_CODEC_ID_RAWVIDEO;
    v->codecpar->format = TQ_PIX_FMT_YUV420P;
    v->codecpar->width = 16;
    v->codecpar->height = 8;
    v->time_base = TQRational{1, 25};
    TQStream *a = tqformat_new_stream(s, nullptr);
    a->codecpar->codec_type = TQMEDIA_TYPE_AUDIO;
    a->codecpar->codec_id = TQ_CODEC_ID_PCM_S16LE;
    a->codecpar->sample_rate = 8000;
    a->codecpar->format = TQ_SAMPLE_FMT_S16;
    tq_channel_layout_default(&a->codecpar->ch_layout, 2);
    a->time_base = TQRational{1, 8000};
    if (spec.reordered) {
        TQStream *h = tqformat_new_stream(s, nullptr);
        h->codecpar->codec_type = TQMEDIA_TYPE_VIDEO;
        h->codecpar->codec_id = TQ_CODEC_ID_H264;
        h->codecpar->width = 32;
        h->codecpar->height = 16;
        set_extradata(h->codecpar, avc_extradata(spec.annexb));
        h->time_base = TQRational{1, 25};
    }
    if (!spec.tags)
        return;
    tq_dict_set(&s->metadata, "title", "Round trip", 0);
    tq_dict_set(&s->metadata, "artist", "Tester", 0);
    tq_dict_set(&s->metadata, "track", "3/9", 0);
    tq_dict_set(&a->metadata, "language", "fra", 0);
    tq_new_chapter(s, 0, TQRational{1, 1000}, 0, 200, "Opening");
    tq_new_chapter(s, 1, TQRational{1, 1000}, 200, 400, "Middle");
    int32_t *m = static_cast<int32_t *>(tq_malloc(9 * sizeof(int32_t)));
    tq_display_rotation_set(m, 90);
    tqcodec_parameters_add_side_data(v->codecpar, TQ_PKT_DATA_DISPLAYMATRIX, reinterpret_cast<uint8_t *>(m),
                                     9 * sizeof(int32_t));
}

struct Planned {
    int stream;
    // The unit is kPlanTb[stream], whatever time base the muxer settles on later.
    int64_t pts, dts, duration;  // in the stream's original time base
    bool key;
    std::string data;
};

// Packets come out grouped by stream, not by time; the caller has to sort them.
std::vector<Planned> plan_packets(const MovWriteSpec &spec)
{
    std::vector<Planned> out;
    for (int n = 0; n < spec.video_frames; n++)
        out.push_back({0, n, n, 1, true, std::string(kFrameBytes, (char)(n * 7 + 1))});
    for (int n = 0; n < spec.audio_packets; n++) {
        // Two channels of two bytes make 4 bytes per audio frame, so a packet holds 3200 bytes and
        // lasts 100 ms.
        std::string pcm(kAudioFrames * 4, '\0');
        for (size_t i = 0; i < pcm.size(); i++)
            pcm[i] = (char)(i * 13 + n);
        out.push_back({1, (int64_t)n * kAudioFrames, (int64_t)n * kAudioFrames, kAudioFrames, true, pcm});
    }
    if (spec.reordered) {
        // I P B B P B B ... in decoding order: decode times start two frames early.
        static const int order[] = {0, 3, 1, 2, 6, 4, 5, 9, 7, 8};
        // With decoding times of n - 2, no picture is decoded after it is shown: n = 2 has dts 0
        // and pts 1, n = 5 has dts 3 and pts 4. The key packets 0, 4 and 7 are shown as pictures
        // 0, 6 and 9.
        for (int n = 0; n < 10; n++) {
            // The NAL is 22 to 31 bytes long, so its size fits the last byte of the length prefix,
            // and the differing sizes help tell packets apart.
            std::string nal = std::string("\x41\x9a", 2) + std::string(20 + n, (char)n);
            std::string payload = spec.annexb ? std::string("\0\0\0\1", 4) + nal
                                              : std::string{0, 0, 0, (char)nal.size()} + nal;
            out.push_back({2, order[n], n - 2, 1, n == 0 || n == 4 || n == 7, payload});
        }
    }
    return out;
}

const TQRational kPlanTb[] = {{1, 25}, {1, 8000}, {1, 25}};

} // namespace

MovWritten write_mov_file(const std::string &path, const MovWriteSpec &spec)
{
    MovWritten w;
    TQFormatContext *s = nullptr;
    TQPacket *pkt = tq_packet_alloc();
    TQDictionary *opts = nullptr;
    if ((w.ret = tqformat_alloc_output_context2(&s, nullptr, spec.format, path.c_str())) < 0)
        goto done;
    if ((w.ret = tqio_open(&s->pb, path.c_str(), TQIO_FLAG_WRITE)) < 0)
        goto done;
    add_streams(s, spec);
    if (spec.movflags)
        tq_dict_set(&opts, "movflags", spec.movflags, 0);
    if ((w.ret = tqformat_write_header(s, &opts)) < 0)
        goto done;
    {
        // The enclosing block is required: the earlier jumps to done may not cross the
        // initialisation of plan in their own scope.
        std::vector<Planned> plan = plan_packets(spec);
        // Interleave by decoding time the way a transcoder would hand the packets over.
        std::stable_sort(plan.begin(), plan.end(), [](const Planned &a, const Planned &b) {
            return tq_compare_ts(a.dts, kPlanTb[a.stream], b.dts, kPlanTb[b.stream]) < 0;
        });
        for (const Planned &p : plan) {
            // Read after the header is written, since the muxer may have replaced the time base
            // requested in add_streams.
            TQRational tb = s->streams[p.stream]->time_base;
            tq_new_packet(pkt, (int)p.data.size());
            std::memcpy(pkt->data, p.data.data(), p.data.size());
            pkt->stream_index = p.stream;
            pkt->pts = tq_rescale_q(p.pts, kPlanTb[p.stream], tb);
            pkt->dts = tq_rescale_q(p.dts, kPlanTb[p.stream], tb);
            pkt->duration = tq_rescale_q(p.duration, kPlanTb[p.stream], tb);
            pkt->flags = p.key ? TQ_PKT_FLAG_KEY : 0;
            // Noted before the write, so a packet the muxer refuses is still the last one in the
            // list. Audio packet 3, for example, starts at frame 2400 and is recorded as 300000
            // microseconds.
            w.packets.push_back({p.stream, tq_rescale_q(p.pts, kPlanTb[p.stream], TQ_TIME_BASE_Q),
                                 tq_rescale_q(p.dts, kPlanTb[p.stream], TQ_TIME_BASE_Q), 0, -1, pkt->flags, p.data});
            if ((w.ret = tq_interleaved_write_frame(s, pkt)) < 0)
                goto done;
        }
    }
    w.ret = tq_write_trailer(s);
done:
    // Success and failure both end here; opts may still hold entries that the header call did not
    // consume.
    tq_dict_free(&opts);
    tq_packet_free(&pkt);
    close_output(&s);
    return w;
}

// A box size counts its own 8-byte header, so adding it to off reaches the next box. A 16-byte
// ftyp followed by an 8-byte mdat is visited at 0 and 16 and gives "ftyp mdat".
std::string top_level_boxes(const std::string &bytes)
{
    std::string out;
    size_t off = 0;
    while (off + 8 <= bytes.size()) {
        const uint8_t *b = reinterpret_cast<const uint8_t *>(bytes.data()) + off;
        uint64_t size = (uint64_t)b[0] << 24 | b[1] << 16 | b[2] << 8 | b[3];
        // Size 1 means that the real size is a 64-bit number after the type.
        if (size == 1 && off + 16 <= bytes.size()) {
            size = 0;
            for (int i = 8; i < 16; i++)
                size = size << 8 | b[i];
        }
        if (!out.empty())
            out += ' ';
        out += bytes.substr(off + 4, 4);
        // Size 0, a box running to the end of the file, would never advance off. The type is
        // already listed when the walk stops.
        if (size < 8)
            break;
        off += size;
    }
    return out;
}

// read_mov_file leaves the context open, so tests can inspect streams and metadata for as long as
// the object lives.
MovReadBack::~MovReadBack() { tqformat_close_input(&ctx); }

void read_mov_file(const std::string &path, MovReadBack *out)
{
    out->open_ret = tqformat_open_input(&out->ctx, path.c_str(), nullptr, nullptr);
    if (out->open_ret < 0)
        return;
    out->packets = read_all(out->ctx);
    for (PacketCopy &p : out->packets) {
        TQRational tb = out->ctx->streams[p.stream_index]->time_base;
        // NO_TIMESTAMP is a marker rather than a time, so it must not be rescaled.
        if (p.pts != NO_TIMESTAMP)
            p.pts = tq_rescale_q(p.pts, tb, TQ_TIME_BASE_Q);
        if (p.dts != NO_TIMESTAMP)
            p.dts = tq_rescale_q(p.dts, tb, TQ_TIME_BASE_Q);
    }
}
