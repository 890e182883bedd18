/*
 * Builds Matroska input for the tests in two ways: by hand, element by element, and through the
 * library's own muxer. The hand-built path rests on collecting each element body in a memory
 * output, so nested elements are finished from the inside out before their sizes are written. The
 * muxer path sets up five streams with metadata and chapters, then writes a fixed list of packets
 * that a test can compare with what it reads back. Contents come from a seeded generator, so
 * repeated runs feed the muxer the same data. The formats must be registered before the muxer path
 * can find one by name.
 */
#include "matroska_support.h"

#include <cstring>

#include "../../../libs/tqformat/src/ebml.h"
#include "tqutil/channel_layout.h"
#include "tqutil/error.h"
#include "tqutil/media_names.h"
#include "tqutil/mem.h"
#include "tqutil/pixdesc.h"
#include "tqutil/samplefmt.h"

// Declared extern because a const object at namespace scope would otherwise be local to this
// translation unit; the definitions belong to the library.
extern const TQInputFormat tq_matroska_demuxer;
extern const TQOutputFormat tq_matroska_muxer;
extern const TQOutputFormat tq_webm_muxer;

void matroska_register_formats()
{
    tqformat_register_input_format(&tq_matroska_demuxer);
    tqformat_register_output_format(&tq_matroska_muxer);
    tqformat_register_output_format(&tq_webm_muxer);
}

std::string mkv_bytes(const std::function<void(TQIOContext *)> &fill)
{
    TQIOContext *pb = nullptr;
    if (tqio_open_dyn_buf(&pb) < 0)
        return {};
    fill(pb);
    uint8_t *buf = nullptr;
    int n = tqio_close_dyn_buf(&pb, &buf);
    // A negative result from closing is turned into length 0, since converting it to size_t would
    // ask for a huge string.
    std::string out(reinterpret_cast<char *>(buf), n > 0 ? (size_t)n : 0);
    tq_free(buf);
    return out;
}

void mkv_put(TQIOContext *pb, uint32_t id, const std::function<void(TQIOContext *)> &fill)
{
    // An element's size stands before its body, so the body is completed in its own buffer first.
    // For a cluster inside a segment this means the cluster's blocks are all in memory before its
    // id is written.
    std::string body = mkv_bytes(fill);
    ebml_put_binary(pb, id, body.data(), body.size());
}

std::string mkv_file(const std::function<void(TQIOContext *)> &body, const char *doctype)
{
    return mkv_bytes([&](TQIOContext *pb) {
        mkv_put(pb, EBML_ID_HEADER, [&](TQIOContext *h) {
            ebml_put_uint(h, EBML_ID_VERSION, 1);
            ebml_put_string(h, EBML_ID_DOCTYPE, doctype);
        });
        ebml_put_id(pb, 0x18538067);
        // With an unknown size the body can follow directly, without being collected and measured
        // first.
        ebml_put_size(pb, EBML_UNKNOWN_SIZE, 8);
        body(pb);
    });
}

std::string mkv_block(int track, int16_t rel, int flags, const std::string &payload)
{
    std::string b;
    // The track is a one-byte EBML number whose top bit marks the length, so track 1 becomes 0x81.
    // Only 1 to 126 fit this form, as 0xFF is reserved.
    b += (char)(0x80 | track);
    // The relative timestamp is big-endian and signed: -2 is written as FF FE.
    b += (char)((uint16_t)rel >> 8);
    b += (char)(rel & 0xFF);
    b += (char)flags;
    return b + payload;
}

namespace {

std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        // Unsigned arithmetic wraps by definition, so the bytes are the same on every platform.
        // Seed 7 steps to 3429651764, whose bits 16 to 23 give 0x6C as the first byte.
        seed = seed * 1103515245u + 12345u;
        s[i] = (char)(seed >> 16);
    }
    return s;
}

TQStream *add_stream(TQFormatContext *o, TQMediaType type, TQCodecID id)
{
    TQStream *st = tqformat_new_stream(o, nullptr);
    st->codecpar->codec_type = type;
    st->codecpar->codec_id = id;
    // Milliseconds, the unit of the packet times listed further down.
    st->time_base = TQRational{1, 1000};
    return st;
}

void add_audio(TQFormatContext *o, TQCodecID id, int fmt, int rate, int channels, const char *lang, int disposition)
{
    TQStream *st = add_stream(o, TQMEDIA_TYPE_AUDIO, id);
    st->codecpar->format = fmt;
    st->codecpar->sample_rate = rate;
    tq_channel_layout_default(&st->codecpar->ch_layout, channels);
    tq_dict_set(&st->metadata, "language", lang, 0);
    st->disposition = disposition;
}

} // namespace

int write_reference_file(TQIOContext *pb, const char *format_name, std::vector<RoundTripPacket> *packets)
{
    TQFormatContext *o = nullptr;
    int ret = tqformat_alloc_output_context2(&o, nullptr, format_name, nullptr);
    if (ret < 0)
        return ret;
    o->pb = pb;
    o->flags |= TQFMT_FLAG_CUSTOM_IO;
    tq_dict_set(&o->metadata, "title", "Round trip", 0);
    tq_dict_set(&o->metadata, "COMMENT", "written by the tests", 0);

    // The order in which streams are added fixes their indexes: 0 video, 1 and 2 audio, 3
    // subtitles, 4 the font. The metadata calls and the packet list below rely on these numbers.
    TQStream *v = add_stream(o, TQMEDIA_TYPE_VIDEO, TQ_CODEC_ID_RAWVIDEO);
    v->codecpar->format = TQ_PIX_FMT_YUV420P;
    v->codecpar->width = 16;
    v->codecpar->height = 8;
    v->avg_frame_rate = TQRational{25, 1};
    v->disposition = TQ_DISPOSITION_DEFAULT;
    tq_dict_set(&v->metadata, "title", "Picture", 0);
    add_audio(o, TQ_CODEC_ID_PCM_S16LE, TQ_SAMPLE_FMT_S16, 48000, 2, "spa", TQ_DISPOSITION_DEFAULT);
    tq_dict_set(&o->streams[1]->metadata, "ENCODER_SETTINGS", "none", 0);
    add_audio(o, TQ_CODEC_ID_PCM_F32LE, TQ_SAMPLE_FMT_FLT, 44100, 1, "en-US",
              TQ_DISPOSITION_COMMENT | TQ_DISPOSITION_ORIGINAL);
    tq_dict_set(&o->streams[2]->metadata, "title", "Commentary", 0);
    TQStream *sub = add_stream(o, TQMEDIA_TYPE_SUBTITLE, TQ_CODEC_ID_SUBRIP);
    sub->disposition = TQ_DISPOSITION_FORCED | TQ_DISPOSITION_HEARING_IMPAIRED;
    tq_dict_set(&sub->metadata, "language", "jpn", 0);
    TQStream *font = add_stream(o, TQMEDIA_TYPE_ATTACHMENT, TQ_CODEC_ID_TTF);
    std::string font_data = pattern(300, 7);
    // The 64 extra bytes are zeroed padding behind the data and are not counted in extradata_size,
    // which stays 300.
    font->codecpar->extradata = static_cast<uint8_t *>(tq_mallocz(font_data.size() + 64));
    std::memcpy(font->codecpar->extradata, font_data.data(), font_data.size());
    font->codecpar->extradata_size = (int)font_data.size();
    tq_dict_set(&font->metadata, "filename", "font.ttf", 0);
    tq_dict_set(&font->metadata, "mimetype", "font/ttf", 0);

    TQChapter *c1 = tq_new_chapter(o, 11, TQRational{1, 1000}, 0, 1000, "Intro");
    TQChapter *c2 = tq_new_chapter(o, 12, TQRational{1, 1000}, 1000, 2000, "Main");
    tq_dict_set(&c2->metadata, "ARTIST", "someone", 0);
    (void)c1;

    std::vector<RoundTripPacket> list;
    // A 16x8 picture in 4:2:0 takes 128 + 32 + 32 = 192 bytes, and 50 of them at 40 ms last 2
    // seconds.
    for (int i = 0; i < 50; i++)
        list.push_back({0, i * 40LL, 40, TQ_PKT_FLAG_KEY, pattern(16 * 8 * 3 / 2, 100 + i)});
    // Each packet holds 10 ms: 480 frames of two 16-bit samples, or 441 of one 32-bit float.
    // Separate seed ranges give each packet its own seed, so swapped packets show up.
    for (int i = 0; i < 200; i++) {
        list.push_back({1, i * 10LL, 10, TQ_PKT_FLAG_KEY, pattern(480 * 4, 1000 + i)});
        list.push_back({2, i * 10LL, 10, TQ_PKT_FLAG_KEY, pattern(441 * 4, 5000 + i)});
    }
    list.push_back({3, 100, 900, TQ_PKT_FLAG_KEY, "Hello"});
    list.push_back({3, 1200, 500, TQ_PKT_FLAG_KEY, "World\nagain"});

    // From here on errors jump to done. Variables with initialisers must be declared above this
    // point, because C++ does not allow a goto to skip them within their scope.
    if ((ret = tqformat_write_header(o, nullptr)) < 0)
        goto done;
    for (const RoundTripPacket &p : list) {
        TQPacket *pkt = tq_packet_alloc();
        tq_new_packet(pkt, (int)p.data.size());
        std::memcpy(pkt->data, p.data.data(), p.data.size());
        pkt->stream_index = p.stream;
        pkt->pts = pkt->dts = p.pts;
        pkt->duration = p.duration;
        pkt->flags = p.flags;
        // The list runs video first and then audio, not in time order, so ordering across streams
        // is left to the interleaving writer.
        ret = tq_interleaved_write_frame(o, pkt);
        tq_packet_free(&pkt);
        if (ret < 0)
            goto done;
    }
    ret = tq_write_trailer(o);
    // The list replaces what the vector held, and is handed over whatever the trailer returned; an
    // earlier error leaves the vector untouched.
    if (packets)
        *packets = list;
done:
    tqformat_free_context(o);
    return ret;
}

std::string reference_file_bytes(std::vector<RoundTripPacket> *packets)
{
    TQIOContext *pb = nullptr;
    if (tqio_open_dyn_buf(&pb) < 0)
        return {};
    int ret = write_reference_file(pb, "matroska", packets);
    uint8_t *buf = nullptr;
    int n = tqio_close_dyn_buf(&pb, &buf);
    // A failed write gives an empty string even if some bytes were produced, so callers need only
    // test for empty.
    std::string out(reinterpret_cast<char *>(buf), n > 0 && ret >= 0 ? (size_t)n : 0);
    tq_free(buf);
    return out;
}
