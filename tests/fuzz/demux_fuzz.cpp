// Demuxer target: probes (or opens with the named demuxer) the input held in memory, reads
// the stream information and every packet, and seeks once. Built once per format with
// KX_FUZZ_DEMUXER (empty: probe), KX_FUZZ_MUXER (the writer of its seeds) and optionally
// KX_FUZZ_DEMUXER_OPTIONS.
#include "fuzz_target.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tqformat/tqformat.h"
#include "tqutil/channel_layout.h"
#include "tqutil/dict.h"
#include "tqutil/error.h"
#include "tqutil/media_names.h"
#include "tqutil/mem.h"
#include "tqutil/pixdesc.h"
#include "tqutil/samplefmt.h"

#ifndef KX_FUZZ_DEMUXER
#error "KX_FUZZ_DEMUXER names the demuxer (empty for probing)"
#endif
#ifndef KX_FUZZ_DEMUXER_OPTIONS
#define KX_FUZZ_DEMUXER_OPTIONS ""  // "key=value:key=value" for demuxers that need them
#endif

namespace {

// Caps the first read pass, so that a small input from which a demuxer keeps producing packets
// still ends.
constexpr int max_packets = 4096;

// Reads until limit packets have arrived, an error or the end of the input stops it, or the
// retries run out. Only packets really read count towards limit.
void read_packets(TQFormatContext *s, int limit)
{
    TQPacket *pkt = tq_packet_alloc();
    // Counts EAGAIN over the whole call and is not reset by a good packet: 64 are retried and the
    // 65th ends the loop. Without it, a demuxer that keeps answering EAGAIN would spin here, since
    // n does not move.
    int again = 0;
    for (int n = 0; pkt && n < limit;) {
        int ret = tq_read_frame(s, pkt);
        if (ret == TQERROR(EAGAIN)) {
            if (++again > 64)
                break;
            continue;
        }
        if (ret < 0)
            break;
        // The one packet is reused for each read, so its data is dropped before the next round.
        tq_packet_unref(pkt);
        n++;
    }
    tq_packet_free(&pkt);
}

// --- seeds: a few streams written by the project's own muxer -------------------------

struct SeedStream {
    TQMediaType type;
    TQCodecID codec;
};

// fuzz_seeds tries each entry on its own, so a codec the muxer refuses costs nothing but its own
// seed. The order here is also the stream order of the combined seed.
constexpr SeedStream seed_streams[] = {
    {TQMEDIA_TYPE_AUDIO, TQ_CODEC_ID_PCM_S16LE},
    {TQMEDIA_TYPE_VIDEO, TQ_CODEC_ID_RAWVIDEO},
    {TQMEDIA_TYPE_SUBTITLE, TQ_CODEC_ID_SUBRIP},
    // Compressed audio for the containers that carry nothing else (Ogg, FLAC, MP3): the
    // payloads only need the framing those demuxers look for.
    {TQMEDIA_TYPE_AUDIO, TQ_CODEC_ID_OPUS},
    {TQMEDIA_TYPE_AUDIO, TQ_CODEC_ID_FLAC},
    {TQMEDIA_TYPE_AUDIO, TQ_CODEC_ID_MP3},
    {TQMEDIA_TYPE_AUDIO, TQ_CODEC_ID_AAC},
    {TQMEDIA_TYPE_VIDEO, TQ_CODEC_ID_VP8},  // for IVF
    {TQMEDIA_TYPE_VIDEO, TQ_CODEC_ID_H264}, // raw start-code streams
    {TQMEDIA_TYPE_VIDEO, TQ_CODEC_ID_HEVC},
    // The text subtitle files and the picture streams.
    {TQMEDIA_TYPE_SUBTITLE, TQ_CODEC_ID_WEBVTT},
    {TQMEDIA_TYPE_SUBTITLE, TQ_CODEC_ID_ASS},
    {TQMEDIA_TYPE_VIDEO, TQ_CODEC_ID_PNG},
    {TQMEDIA_TYPE_VIDEO, TQ_CODEC_ID_MJPEG},
};

const uint8_t aac_config[2] = {0x12, 0x10};  // AAC LC, 44.1 kHz, stereo

// STREAMINFO of 4096-sample blocks at 44.1 kHz, mono, 16 bits.
const uint8_t flac_streaminfo[34] = {0x10, 0x00, 0x10, 0x00, 0, 0, 0, 0, 0, 0, 0x0A, 0xC4, 0x40, 0xF0};

// The raw frame size, the PNG header and the codec parameters are derived from these. Both are
// even, so the halved chroma planes of 4:2:0 come out whole. The JPEG header in picture() is a
// literal and does not follow a change here.
constexpr int seed_width = 8, seed_height = 4;

const char ass_header[] = "[Script Info]\nScriptType: v4.00+\n\n[Events]\n"
                          "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";

// The structure of a picture file (chunks or marker segments), its payload varied by index.
std::string picture(TQCodecID codec, int index)
{
    // Most significant byte first, as PNG stores its integers: 8 becomes 0, 0, 0, 8.
    auto be32 = [](uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
    std::string body(12, char(index * 17));
    if (codec == TQ_CODEC_ID_PNG) {
        // The length counts the data alone, not the type or the four zero bytes written in the
        // place of the CRC. For IHDR that is 4 + 4 + 5 = 13.
        auto chunk = [&](const char *type, const std::string &d) { return be32(uint32_t(d.size())) + type + d + be32(0); };
        return std::string("\x89PNG\r\n\x1a\n", 8) +
               chunk("IHDR", be32(seed_width) + be32(seed_height) + std::string("\x08\x02\0\0\0", 5)) +
               chunk("IDAT", body) + chunk("IEND", "");
    }
    // The explicit lengths keep the zero bytes inside the literals. Built from the pointer alone,
    // this first string would end after four bytes, at its first zero.
    return std::string("\xff\xd8\xff\xc0\x00\x0b\x08\x00\x04\x00\x08\x01\x01\x11\x00", 15) +
           std::string("\xff\xda\x00\x08\x01\x01\x00\x00\x3f\x00", 10) + body + std::string("\xff\xd9", 2);
}

// Must run before the header is written. The time base set here is the unit packet_pts counts in:
// 1/8000 s for audio, 1/25 s for video and 1 ms for subtitles, so the two functions change
// together.
void describe_stream(TQStream *st, const SeedStream &ss)
{
    TQCodecParameters *par = st->codecpar;
    par->codec_type = ss.type;
    par->codec_id = ss.codec;
    switch (ss.type) {
    case TQMEDIA_TYPE_AUDIO:
        if (ss.codec == TQ_CODEC_ID_FLAC || ss.codec == TQ_CODEC_ID_AAC) {
            bool flac = ss.codec == TQ_CODEC_ID_FLAC;
            size_t n = flac ? sizeof flac_streaminfo : sizeof aac_config;
            // The 64 extra zeroed bytes are padding behind the data and are left out of
            // extradata_size: FLAC gets 98 bytes and reports 34, AAC gets 66 and reports 2. If the
            // allocation fails, the stream goes on without extradata.
            par->extradata = static_cast<uint8_t *>(tq_mallocz(n + 64));
            if (par->extradata) {
                std::memcpy(par->extradata, flac ? flac_streaminfo : aac_config, n);
                par->extradata_size = int(n);
            }
        }
        par->format = TQ_SAMPLE_FMT_S16;
        par->sample_rate = 8000;
        tq_channel_layout_default(&par->ch_layout, 1);
        // One mono sample of 16 bits takes two bytes. The compressed codecs get the same values as
        // PCM.
        par->block_align = 2;
        par->bits_per_coded_sample = 16;
        st->time_base = TQRational{1, 8000};
        break;
    case TQMEDIA_TYPE_VIDEO:
        par->format = TQ_PIX_FMT_YUV420P;
        par->width = seed_width;
        par->height = seed_height;
        par->framerate = TQRational{25, 1};
        st->avg_frame_rate = TQRational{25, 1};
        st->time_base = TQRational{1, 25};
        break;
    default:
        // The allocation sits in the condition, so it happens for ASS alone and a failed one skips
        // the copy. The text is stored without its terminating zero, hence the - 1 below.
        if (ss.codec == TQ_CODEC_ID_ASS && (par->extradata = static_cast<uint8_t *>(tq_mallocz(sizeof ass_header + 64)))) {
            std::memcpy(par->extradata, ass_header, sizeof ass_header - 1);
            par->extradata_size = int(sizeof ass_header - 1);
        }
        st->time_base = TQRational{1, 1000};
        break;
    }
}

// Builds packet number index (0 to 2) of a stream. The index changes the filler bytes or the text,
// so the packets of one stream differ while their framing stays the same.
std::string packet_payload(const SeedStream &ss, int index)
{
    switch (ss.type) {
    case TQMEDIA_TYPE_AUDIO:
        if (ss.codec == TQ_CODEC_ID_OPUS)
            return std::string(1, char(0xF8)) + std::string(40, char(index * 17));  // one 20 ms frame
        if (ss.codec == TQ_CODEC_ID_MP3)  // a 128 kb/s 44.1 kHz frame header and its body
            return std::string("\xff\xfb\x90\x64", 4) + std::string(413, char(index * 17));
        if (ss.codec == TQ_CODEC_ID_FLAC)  // a frame header of 4096 samples (its CRC is left to the fuzzer)
            return std::string("\xff\xf8\xc9\x08", 4) + std::string(1, char(index)) + std::string(40, char(index * 17));
        // 64 bytes are 32 mono samples of 16 bits, which matches the step of 32 ticks in
        // packet_pts. AAC takes this branch too.
        return std::string(64, char(index * 17));
    case TQMEDIA_TYPE_VIDEO:
        // The length argument is needed here as well, because the start codes begin with zero
        // bytes.
        if (ss.codec == TQ_CODEC_ID_H264)  // an SPS and a picture slice
            return std::string("\0\0\0\1\x67\x42\x00\x0a\xf8\x41\xa2\0\0\0\1\x65\x88", 17) + std::string(20, char(index));
        if (ss.codec == TQ_CODEC_ID_HEVC)
            return std::string("\0\0\0\1\x40\x01\x0c\0\0\0\1\x26\x01\xaf", 14) + std::string(20, char(index));
        if (ss.codec == TQ_CODEC_ID_PNG || ss.codec == TQ_CODEC_ID_MJPEG)
            return picture(ss.codec, index);
        // One 4:2:0 frame: 8 * 4 luma bytes and half as many for chroma, 48 in all, filled with
        // 16, 56 or 96 according to the index.
        return std::string(seed_width * seed_height * 3 / 2, char(16 + index * 40));
    default:
        // The line carries no start or end time; those travel in the packet's pts and duration.
        // Index 1 gives "1,0,Default,,0,0,0,,second line".
        if (ss.codec == TQ_CODEC_ID_ASS)
            return std::to_string(index) + ",0,Default,,0,0,0,," + (index ? "second line" : "hello");
        return index ? "second line" : "hello";
    }
}

// Timestamps rise strictly within a stream: 0, 32, 64 for audio, 0, 1, 2 for video and 0, 1000,
// 2000 for subtitles.
int64_t packet_pts(const SeedStream &ss, int index)
{
    return ss.type == TQMEDIA_TYPE_AUDIO ? index * 32 : ss.type == TQMEDIA_TYPE_VIDEO ? index : index * 1000;
}

// The bytes the muxer writes for the given streams; empty when it takes none of them.
std::string mux_seed(const std::vector<SeedStream> &streams)
{
    // Whatever the clean-up at done touches is declared before the first goto, as C++ does not let
    // a jump pass an initialization in the same scope.
    TQFormatContext *o = nullptr;
    std::string out;
    int ret = tqformat_alloc_output_context2(&o, nullptr, KX_FUZZ_MUXER, nullptr);
    TQPacket *pkt = tq_packet_alloc();
    uint8_t *buf = nullptr;
    // The test of ret comes first, so o->pb is not reached when no context was made.
    if (ret < 0 || !pkt || tqio_open_dyn_buf(&o->pb) < 0)
        goto done;
    for (const SeedStream &ss : streams) {
        // Only an answer of exactly 1 lets a stream in.
        if (tqformat_query_codec(o->oformat, ss.codec, 0) != 1)
            goto done;
        describe_stream(tqformat_new_stream(o, nullptr), ss);
    }
    if (tqformat_write_header(o, nullptr) < 0)
        goto done;
    for (int i = 0; i < 3; i++) {
        // Each round writes one packet per stream, which keeps the streams close together in time.
        // Streams were created in the order of the vector, so si indexes both.
        for (unsigned si = 0; si < o->nb_streams; si++) {
            std::string payload = packet_payload(streams[si], i);
            if (tq_new_packet(pkt, int(payload.size())) < 0)
                goto done;
            std::memcpy(pkt->data, payload.data(), payload.size());
            pkt->stream_index = int(si);
            pkt->pts = pkt->dts = packet_pts(streams[si], i);
            pkt->duration = streams[si].type == TQMEDIA_TYPE_SUBTITLE ? 500 : 1;
            pkt->flags = TQ_PKT_FLAG_KEY;
            ret = tq_interleaved_write_frame(o, pkt);
            // Released before ret is looked at, so a failed write leaves the packet empty too.
            tq_packet_unref(pkt);
            if (ret < 0)
                goto done;
        }
    }
    if (tq_write_trailer(o) < 0)
        goto done;
    // The bytes reach out only here, after the trailer, so an earlier exit returns an empty string
    // instead of a truncated file. buf now belongs to this function and is freed below.
    if (int n = tqio_close_dyn_buf(&o->pb, &buf); n > 0)
        out.assign(reinterpret_cast<char *>(buf), size_t(n));
done:
    tq_free(buf);
    tq_packet_free(&pkt);
    if (o) {
        // Goes before the context is freed, since the buffer is reached through o.
        tqio_free_dyn_buf(&o->pb);
        tqformat_free_context(o);
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    TQIOContext *pb = nullptr;
    if (tqio_open_mem(&pb, data, size) < 0)
        return 0;
    TQFormatContext *s = tqformat_alloc_context();
    if (!s) {
        tqio_closep(&pb);
        return 0;
    }
    // The demuxer reads through pb, but this function keeps charge of it: s is closed after a
    // successful open, and pb is closed last on either outcome.
    s->pb = pb;
    const TQInputFormat *fmt = *KX_FUZZ_DEMUXER ? tq_find_input_format(KX_FUZZ_DEMUXER) : nullptr;
    TQDictionary *opts = nullptr;
    tq_dict_parse_string(&opts, KX_FUZZ_DEMUXER_OPTIONS, "=", ":", 0);
    int opened = tqformat_open_input(&s, "fuzz:", fmt, &opts);
    tq_dict_free(&opts);
    if (opened >= 0) {
        // The result is ignored on purpose of coverage: packets are read even when the stream
        // information could not be completed.
        tqformat_find_stream_info(s, nullptr);
        read_packets(s, max_packets);
        // Seeks towards timestamp 0 with no stream named and the widest bounds, so any landing
        // point will do. The few packets read afterwards exercise the demuxer's state after the
        // jump.
        if (s->nb_streams && tqformat_seek_file(s, -1, INT64_MIN, 0, INT64_MAX, 0) >= 0)
            read_packets(s, 8);
        tqformat_close_input(&s);
    }
    tqio_closep(&pb);
    return 0;
}

// Seed files for a demuxer the suite cannot write for (its folder's README says how they were made).
void read_seed_files(std::vector<FuzzSeed> *out)
{
    namespace fs = std::filesystem;
    // With an error code, a folder that cannot be opened yields an empty range and no seeds, not
    // an exception.
    std::error_code ec;
    std::vector<fs::path> files;
    for (const auto &e : fs::directory_iterator(KX_FUZZ_SEED_DIR, ec))
        if (e.is_regular_file() && e.path().extension() != ".md")
            files.push_back(e.path());
    // Directory order is unspecified; sorting gives the same seed order on each run.
    std::sort(files.begin(), files.end());
    for (const fs::path &p : files) {
        std::ifstream in(p, std::ios::binary);
        out->push_back({p.filename().string(),
                        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())});
    }
}

void fuzz_seeds(std::vector<FuzzSeed> *out)
{
    // An empty muxer name means that the seeds come from files.
    if (!*KX_FUZZ_MUXER) {
        read_seed_files(out);
        return;
    }
    std::vector<SeedStream> all;
    for (const SeedStream &ss : seed_streams) {
        std::string one = mux_seed({ss});
        if (!one.empty()) {
            out->push_back({std::string(tq_get_media_type_string(ss.type)), one});
            all.push_back(ss);
        }
    }
    // With a single accepted stream, the combined seed would only repeat the one already added.
    if (all.size() > 1)
        out->push_back({"all", mux_seed(all)});
}
