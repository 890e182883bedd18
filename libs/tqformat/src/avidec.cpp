// AVI demuxer: RIFF "AVI " files (and their OpenDML "AVIX" continuations). The header list
// gives one stream per strl (strh + strf); packets come from the OpenDML indexes, else the
// idx1 index, else a scan of the movi lists, and are returned in file order.
#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <string>
#include <vector>

#include "formats.h"
#include "internal.h"
#include "riff.h"
#include "tqutil/channel_layout.h"
#include "tqutil/dict.h"
#include "tqutil/error.h"
#include "tqutil/mathematics.h"
#include "tqutil/mem.h"
#include "tqutil/pixdesc.h"
#include "tqutil/rational.h"

namespace {

// Builds a table of all packets at opening and plays it back by seeking. scan_riff collects the
// stream headers, the movi ranges and the place of idx1; make_streams must follow, as it sets the
// start tick that each stream's ts counts from. The index readers and scan_movi all feed
// add_entry, which derives timestamps from that running ts, so a stream's chunks have to arrive in
// playing order. The table is then sorted by position, and avi_read_packet and avi_read_seek share
// AviState's next as the place in it.
constexpr uint32_t kMaxHeaderList = 16 << 20;
// Bounds the memory that a length field in the file can make read_bytes allocate.
constexpr uint32_t kMaxIndexChunk = 256 << 20;
// Chunk ids name their stream with two decimal digits, 0 to 99, so further streams could not be
// addressed.
constexpr int kMaxStreams = 100;
constexpr int kMaxChannels = 64;
constexpr uint32_t AVIIF_KEYFRAME = 0x10;

// The top byte is widened before the shift, because a value of 0x80 or more shifted by 24 would
// not fit an int.
uint32_t rl32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
unsigned rl16(const uint8_t *p) { return p[0] | p[1] << 8; }
uint64_t rl64(const uint8_t *p) { return rl32(p) | (uint64_t)rl32(p + 4) << 32; }
// Needs four characters. The result equals rl32 of the same four bytes in a file, so the two can
// be compared directly.
uint32_t tag(const char *s) { return TQ_MKTAG(s[0], s[1], s[2], s[3]); }

struct AviStream {
    uint32_t type = 0;  // vids, auds, txts
    uint32_t handler = 0;
    // From strh: rate / scale is the number of ticks per second, start is in ticks, and a
    // sample_size of 0 means that one chunk lasts one tick.
    uint32_t scale = 0, rate = 0, start = 0, length = 0, sample_size = 0;
    std::vector<uint8_t> strf, indx;
    std::string name;
    // Null until make_streams has run; mark_scanned_keys and set_durations rely on it.
    TQStream *st = nullptr;
    int64_t ts = 0;  // next timestamp while the index is built
};

struct AviEntry {
    int64_t pos;  // of the chunk's data
    uint32_t size;
    int stream;
    int64_t ts, duration;
    bool key;
};

struct AviState {
    std::vector<AviStream> streams;
    std::vector<AviEntry> index;
    std::vector<std::pair<int64_t, int64_t>> movi;  // data start and end of each movi list
    // Negative while no idx1 chunk has been seen.
    int64_t idx1_pos = -1;
    uint32_t idx1_size = 0;
    size_t next = 0;
};

struct AviContext {
    const TQClass *tq_class;
    // Allocated by avi_read_header and deleted by avi_read_close.
    AviState *state;
};

// Reads size bytes at the current position; false when the file ends first.
bool read_bytes(TQIOContext *pb, uint32_t size, std::vector<uint8_t> *out)
{
    // The full size is allocated before a byte is read, so callers check it against a limit first.
    out->resize(size);
    return size == 0 || tqio_read(pb, out->data(), (int)size) == (int)size;
}

// "00dc", "01wb", "ix02": the stream number in the first two characters, or -1.
int chunk_stream(uint32_t id)
{
    // "12dc" gives 12. Other ids give -1, which add_entry drops.
    int a = (int)(id & 0xFF) - '0', b = (int)((id >> 8) & 0xFF) - '0';
    if (a < 0 || a > 9 || b < 0 || b > 9)
        return -1;
    return a * 10 + b;
}

// Matches both spellings, "ix00" and "00ix".
bool is_index_chunk(uint32_t id) { return (id & 0xFFFF) == TQ_MKTAG('i', 'x', 0, 0) || (id >> 16) == ('i' | 'x' << 8); }

void add_entry(AviState *avi, int stream, int64_t pos, uint32_t size, bool key)
{
    if (stream < 0 || stream >= (int)avi->streams.size())
        return;
    AviStream &as = avi->streams[stream];
    // Byte-counted streams (PCM, constant-rate audio) time chunks by their samples.
    int64_t duration = as.sample_size ? size / as.sample_size : 1;
    // Audio entries always count as key packets.
    if (as.type == tag("auds") && !as.sample_size)
        key = true;
    // An empty chunk gets no entry, but ts still moves on below: in a stream without sample_size
    // it stands for one tick, and skipping it would shift all later packets. With a sample_size of
    // 4, a chunk of 4096 bytes advances ts by 1024.
    if (size)
        avi->index.push_back({pos, size, stream, as.ts, duration, key || as.type == tag("auds")});
    as.ts += duration;
}

void parse_strh(AviStream *as, const std::vector<uint8_t> &d)
{
    // A header that is too short leaves type, scale and rate at 0; make_streams then creates a
    // data stream at 25 ticks per second.
    if (d.size() < 36)
        return;
    as->type = rl32(d.data());
    as->handler = rl32(d.data() + 4);
    as->scale = rl32(d.data() + 20);
    as->rate = rl32(d.data() + 24);
    as->start = rl32(d.data() + 28);
    as->length = rl32(d.data() + 32);
    if (d.size() >= 48)
        as->sample_size = rl32(d.data() + 44);
}

// Walks the chunks of a list held in memory; f(id, data, size) for each.
template <typename F> void walk_chunks(const uint8_t *d, size_t size, F f)
{
    size_t pos = 0;
    while (size - pos >= 8) {
        uint32_t id = rl32(d + pos), len = rl32(d + pos + 4);
        // A length that runs past the list is cut to the bytes present, so f never gets a range
        // outside the buffer.
        if (len > size - pos - 8)
            len = (uint32_t)(size - pos - 8);
        f(id, d + pos + 8, len);
        pos += 8 + (size_t)len + (len & 1);
        // The padding byte of an odd last chunk can put pos one past size, and the unsigned size -
        // pos in the loop condition would then wrap to a huge number.
        if (pos > size)
            break;
    }
}

int parse_hdrl(TQFormatContext *s, AviState *avi, const std::vector<uint8_t> &hdrl)
{
    int ret = 0;
    walk_chunks(hdrl.data(), hdrl.size(), [&](uint32_t id, const uint8_t *d, uint32_t len) {
        if (id != tag("LIST") || len < 4 || rl32(d) != tag("strl"))
            return;
        if ((int)avi->streams.size() >= kMaxStreams) {
            // The return below leaves just this callback while walk_chunks goes on, so the failure
            // has to travel in ret.
            ret = ERRTAG_INVALID_DATA;
            return;
        }
        AviStream as;
        walk_chunks(d + 4, len - 4, [&](uint32_t cid, const uint8_t *cd, uint32_t clen) {
            std::vector<uint8_t> bytes(cd, cd + clen);
            if (cid == tag("strh"))
                parse_strh(&as, bytes);
            else if (cid == tag("strf"))
                as.strf = bytes;
            else if (cid == tag("indx"))
                as.indx = bytes;
            else if (cid == tag("strn"))
                as.name.assign(bytes.begin(), std::find(bytes.begin(), bytes.end(), 0));
        });
        // Added even if strh or strf was missing: the position in this vector is the stream number
        // used in chunk ids, and a gap would shift the streams after it.
        avi->streams.push_back(std::move(as));
    });
    if (ret < 0)
        tq_log(s, LOG_LEVEL_ERROR, "AVI file with more than %d streams\n", kMaxStreams);
    return ret;
}

void parse_info(TQFormatContext *s, const uint8_t *d, uint32_t len)
{
    walk_chunks(d, len, [&](uint32_t id, const uint8_t *v, uint32_t vlen) {
        for (int i = 0; i < riff_info_tag_count; i++)
            if (id == tag(riff_info_tags[i].id) && vlen) {
                // The value ends at its first zero byte, or at the end of the chunk if it has
                // none.
                std::string value(v, std::find(v, v + vlen, 0));
                if (!value.empty())
                    tq_dict_set(&s->metadata, riff_info_tags[i].key, value.c_str(), 0);
            }
    });
}

// The top-level chunks of one RIFF list from the current position to end.
int scan_riff(TQFormatContext *s, AviState *avi, int64_t end, bool first)
{
    TQIOContext *pb = s->pb;
    while (tqio_tell(pb) + 8 <= end && !tqio_feof(pb)) {
        uint32_t id = tqio_rl32(pb), len = tqio_rl32(pb);
        int64_t data = tqio_tell(pb);
        // Computed from the chunk's start, so the branches below may leave the read position
        // anywhere. Chunks of odd length are followed by one padding byte.
        int64_t next = data + len + (len & 1);
        if (id == tag("LIST") && len >= 4) {
            uint32_t list = tqio_rl32(pb);
            if (list == tag("movi")) {
                // The range starts after the four bytes of the list type and is clipped to the
                // RIFF list. The content is not read here.
                avi->movi.push_back({data + 4, std::min<int64_t>(data + len, end)});
            } else if (list == tag("hdrl") || list == tag("INFO")) {
                std::vector<uint8_t> body;
                if (len - 4 > kMaxHeaderList || !read_bytes(pb, len - 4, &body)) {
                    tq_log(s, LOG_LEVEL_ERROR, "AVI %s list is cut off or too large\n", list == tag("hdrl") ? "header" : "INFO");
                    return ERRTAG_INVALID_DATA;
                }
                if (list == tag("INFO"))
                    parse_info(s, body.data(), (uint32_t)body.size());
                else if (first) {
                    // Stream headers come from the first RIFF list only, while INFO is accepted in
                    // any.
                    int ret = parse_hdrl(s, avi, body);
                    if (ret < 0)
                        return ret;
                }
            }
        } else if (id == tag("idx1") && first) {
            // Only noted for now: read_idx1 needs the position of the first movi list to make
            // sense of the offsets.
            avi->idx1_pos = data;
            avi->idx1_size = len;
        }
        // A chunk that reaches past the end stops the walk without an error, which keeps what a
        // cut file still offers.
        if (next > end || tqio_seek(pb, next, SEEK_SET) < 0)
            break;
    }
    return 0;
}

// OpenDML: each stream's super index points at standard index chunks of its packets.
bool read_odml_index(TQFormatContext *s, AviState *avi)
{
    // Becomes true with the first usable index chunk of any stream; avi_read_header then tries
    // neither idx1 nor a scan.
    bool any = false;
    for (size_t i = 0; i < avi->streams.size(); i++) {
        const std::vector<uint8_t> &sup = avi->streams[i].indx;
        // A 24-byte header comes before entries of four 32-bit words, 16 bytes each. Streams
        // without such an index are passed over.
        if (sup.size() < 24 || sup[3] != 0 /* index of indexes */ || rl16(sup.data()) != 4)
            continue;
        uint32_t entries = rl32(sup.data() + 4);
        // Stops at the declared count or at the last entry that fits in the data, whichever comes
        // first.
        for (uint32_t e = 0; e < entries && 24 + (size_t)(e + 1) * 16 <= sup.size(); e++) {
            uint64_t off = rl64(sup.data() + 24 + e * 16);
            std::vector<uint8_t> ix;
            if (off > (uint64_t)INT64_MAX || tqio_seek(s->pb, (int64_t)off, SEEK_SET) < 0)
                continue;
            // The offset points at the chunk's own header, so its id is stepped over to reach the
            // length.
            tqio_rl32(s->pb);
            uint32_t len = tqio_rl32(s->pb);
            if (len < 24 || len > kMaxIndexChunk || !read_bytes(s->pb, len, &ix) || ix[3] != 1 /* of chunks */ ||
                rl16(ix.data()) != 2)
                continue;
            uint32_t n = rl32(ix.data() + 4);
            uint64_t base = rl64(ix.data() + 12);
            for (uint32_t k = 0; k < n && 24 + (size_t)(k + 1) * 8 <= ix.size(); k++) {
                uint32_t rel = rl32(ix.data() + 24 + k * 8), size = rl32(ix.data() + 28 + k * 8);
                if (base + rel > (uint64_t)INT64_MAX)
                    continue;
                // The top bit of the size marks a packet that is not a key frame: 0x80000400 is
                // 1024 bytes without the key flag. base + rel already points at the data, unlike
                // the idx1 offsets, which need 8 added.
                add_entry(avi, (int)i, (int64_t)(base + rel), size & 0x7FFFFFFF, !(size & 0x80000000u));
            }
            any = true;
        }
    }
    return any;
}

bool read_idx1(TQFormatContext *s, AviState *avi)
{
    // Each false return comes before any entry is added, so the scan that follows starts with an
    // empty table.
    if (avi->idx1_pos < 0 || avi->movi.empty() || avi->idx1_size < 16 || avi->idx1_size > kMaxIndexChunk)
        return false;
    std::vector<uint8_t> d;
    if (tqio_seek(s->pb, avi->idx1_pos, SEEK_SET) < 0 || !read_bytes(s->pb, avi->idx1_size, &d))
        return false;
    // Offsets count from the "movi" fourcc in most files and from the file start in some:
    // the base whose first entry lands on a chunk with the same id is the one.
    int64_t movi_fourcc = avi->movi[0].first - 4;
    int64_t base = movi_fourcc;
    uint32_t first_id = rl32(d.data()), first_off = rl32(d.data() + 8);
    for (int64_t candidate : {movi_fourcc, (int64_t)0}) {
        // With offsets counted from the fourcc, a first chunk directly behind it has offset 4. If
        // neither candidate matches, the fourcc stays the base.
        if (tqio_seek(s->pb, candidate + first_off, SEEK_SET) >= 0 && tqio_rl32(s->pb) == first_id) {
            base = candidate;
            break;
        }
    }
    for (size_t i = 0; i + 16 <= d.size(); i += 16) {
        uint32_t id = rl32(d.data() + i), flags = rl32(d.data() + i + 4);
        uint32_t off = rl32(d.data() + i + 8), size = rl32(d.data() + i + 12);
        // These entries describe lists and index chunks, which hold no packet of their own.
        if (id == tag("LIST") || is_index_chunk(id))
            continue;
        // The offset leads to the chunk's id; adding 8 passes the id and length to reach the data.
        add_entry(avi, chunk_stream(id), base + off + 8, size, flags & AVIIF_KEYFRAME);
    }
    return true;
}

// Without an index: every data chunk of every movi list, nested 'rec ' lists included.
void scan_movi(TQFormatContext *s, AviState *avi, int64_t start, int64_t end)
{
    TQIOContext *pb = s->pb;
    int64_t pos = start;
    while (pos + 8 <= end && tqio_seek(pb, pos, SEEK_SET) >= 0) {
        uint32_t id = tqio_rl32(pb), len = tqio_rl32(pb);
        if (tqio_feof(pb))
            break;
        if (id == tag("LIST")) {
            // The 12 bytes are the id, length and type. The end of the nested list needs no
            // tracking, since the next chunk follows directly after its last one.
            pos += 12;  // descend: the list's chunks follow its type
            continue;
        }
        // An id without a stream number is dropped by add_entry, and a last chunk that is cut off
        // is shortened to the bytes up to end.
        if (id != tag("JUNK") && !is_index_chunk(id))
            add_entry(avi, chunk_stream(id), pos + 8, std::min<int64_t>(len, end - pos - 8), true);
        pos += 8 + (int64_t)len + (len & 1);
    }
}

// Key frames of a scanned video stream are unknown; all but intra-only codecs start at 0.
void mark_scanned_keys(AviState *avi)
{
    for (AviEntry &e : avi->index) {
        const TQCodecParameters *par = avi->streams[e.stream].st->codecpar;
        // Motion JPEG, raw video and PNG keep the key flag that scan_movi gave them, because each
        // of their pictures stands alone.
        if (par->codec_type == TQMEDIA_TYPE_VIDEO && par->codec_id != TQ_CODEC_ID_MJPEG &&
            par->codec_id != TQ_CODEC_ID_RAWVIDEO && par->codec_id != TQ_CODEC_ID_PNG)
            e.key = e.ts == 0;
    }
}

int set_extradata(TQCodecParameters *par, const uint8_t *d, size_t size)
{
    if (!size)
        return 0;
    // The zeroed padding after the data lets bitstream readers run a little past its end.
    par->extradata = static_cast<uint8_t *>(tq_mallocz(size + TQ_INPUT_BUFFER_PADDING_SIZE));
    if (!par->extradata)
        return TQERROR(ENOMEM);
    std::memcpy(par->extradata, d, size);
    par->extradata_size = (int)size;
    return 0;
}

int setup_video(TQFormatContext *s, const AviStream &as, TQCodecParameters *par)
{
    const std::vector<uint8_t> &h = as.strf;
    par->codec_type = TQMEDIA_TYPE_VIDEO;
    if (h.size() < 40) {
        tq_log(s, LOG_LEVEL_WARNING, "AVI video stream without a bitmap header\n");
        // Not treated as an error: the stream keeps its number, and the other streams remain
        // readable.
        return 0;
    }
    int32_t height = (int32_t)rl32(h.data() + 8);
    par->width = (int)std::min<uint32_t>(rl32(h.data() + 4), 1 << 16);
    // A negative height marks rows stored top first, and its size is what counts here. INT32_MIN
    // has no positive counterpart in 32 bits, so it becomes 0.
    par->height = height == INT32_MIN ? 0 : std::min(height < 0 ? -height : height, 1 << 16);
    par->bits_per_coded_sample = (int)rl16(h.data() + 14);
    uint32_t compression = rl32(h.data() + 16);
    par->codec_tag = compression;
    riff_bitmap_codec(compression, par->bits_per_coded_sample, par);
    char buf[TQ_FOURCC_MAX_STRING_SIZE];
    if (par->codec_id == TQ_CODEC_ID_NONE)
        tq_log(s, LOG_LEVEL_INFO, "Unknown AVI video compression %s\n", tq_fourcc_make_string(buf, compression));
    else if (par->codec_id == TQ_CODEC_ID_RAWVIDEO && par->format == TQ_PIX_FMT_NONE)
        tq_log(s, LOG_LEVEL_WARNING, "Uncompressed RGB of %d bits per pixel not supported\n", par->bits_per_coded_sample);
    // Uncompressed bitmaps keep the whole header (the raw decoder lays pictures out as it
    // says: padded rows, bottom row first); codecs get what follows it.
    if (compression == 0)
        return set_extradata(par, h.data(), h.size());
    // The header states its own size, taken as at least 40 and at most what is there. A size of 40
    // in a strf of 48 bytes leaves 8 bytes of extradata.
    size_t header = std::min<size_t>(std::max<uint32_t>(rl32(h.data()), 40), h.size());
    return set_extradata(par, h.data() + header, h.size() - header);
}

int setup_audio(TQFormatContext *s, const AviStream &as, TQCodecParameters *par)
{
    const std::vector<uint8_t> &f = as.strf;
    par->codec_type = TQMEDIA_TYPE_AUDIO;
    if (f.size() < 16) {
        tq_log(s, LOG_LEVEL_ERROR, "AVI audio stream without a wave format\n");
        return ERRTAG_INVALID_DATA;
    }
    unsigned fmt = rl16(f.data());
    int channels = (int)rl16(f.data() + 2);
    uint32_t rate = rl32(f.data() + 4);
    int bits = (int)rl16(f.data() + 14);
    // Bytes 16 and 17 give the length of the extra data, clipped to what is present; a plain
    // 16-byte format has none.
    size_t extra_at = 18, extra = f.size() >= 18 ? std::min<size_t>(rl16(f.data() + 16), f.size() - 18) : 0;
    if (fmt == WAVE_FORMAT_EXTENSIBLE && extra >= 22) {
        // An extensible format keeps the real tag at the start of its subformat, at offset 24. Its
        // 22 extension bytes are not codec data and are cut from the extradata.
        fmt = rl16(f.data() + 24);
        extra_at += 22;
        extra -= 22;
    }
    if (channels <= 0 || channels > kMaxChannels || !rate || rate > 1000000) {
        tq_log(s, LOG_LEVEL_ERROR, "Invalid AVI audio parameters: %d channels, %u Hz\n", channels, rate);
        return ERRTAG_INVALID_DATA;
    }
    par->codec_tag = fmt;
    par->sample_rate = (int)rate;
    tq_channel_layout_uninit(&par->ch_layout);
    tq_channel_layout_default(&par->ch_layout, channels);
    par->block_align = (int)rl16(f.data() + 12);
    par->bit_rate = (int64_t)rl32(f.data() + 8) * 8;
    par->bits_per_coded_sample = bits;
    par->codec_id = fmt == 0x55 ? TQ_CODEC_ID_MP3 : fmt == 0x50 ? TQ_CODEC_ID_MP2 : riff_pcm_codec(fmt, bits);
    if (par->codec_id == TQ_CODEC_ID_NONE)
        tq_log(s, LOG_LEVEL_INFO, "Unknown AVI audio format tag 0x%04x\n", fmt);
    return set_extradata(par, f.data() + extra_at, extra);
}

TQRational reduced_rate(uint32_t rate, uint32_t scale)
{
    int num = 0, den = 0;
    // Both inputs are unsigned 32-bit and may not fit an int, so the fraction is reduced within
    // INT32_MAX: 50/2 becomes 25/1.
    tq_reduce(&num, &den, rate, scale, INT32_MAX);
    return TQRational{num, den};
}

int make_streams(TQFormatContext *s, AviState *avi)
{
    for (AviStream &as : avi->streams) {
        // One stream per AviStream, in the same order and even for unknown types, so chunk
        // numbers, table entries and stream indexes all agree.
        TQStream *st = tqformat_new_stream(s, nullptr);
        if (!st)
            return TQERROR(ENOMEM);
        as.st = st;
        st->id = (int)(&as - avi->streams.data());
        int ret = 0;
        if (as.type == tag("vids"))
            ret = setup_video(s, as, st->codecpar);
        else if (as.type == tag("auds"))
            ret = setup_audio(s, as, st->codecpar);
        else
            st->codecpar->codec_type = as.type == tag("txts") ? TQMEDIA_TYPE_SUBTITLE : TQMEDIA_TYPE_DATA;
        if (ret < 0)
            return ret;
        if (!as.scale || !as.rate) {
            tq_log(s, LOG_LEVEL_WARNING, "Stream %d: no time scale; 25 per second assumed\n", st->id);
            as.scale = 1;
            as.rate = 25;
        }
        // One tick lasts scale / rate seconds, for example 1001/30000 for 29.97 frames per second.
        tqformat_set_pts_info(st, 64, as.scale, as.rate);
        if (as.type == tag("vids"))
            st->avg_frame_rate = st->r_frame_rate = reduced_rate(as.rate, as.scale);
        if (!as.name.empty())
            tq_dict_set(&st->metadata, "title", as.name.c_str(), 0);
        // add_entry counts on from here, so this has to be set before any index is read.
        as.ts = as.start;
    }
    return 0;
}

// Runs after the sort, so the first entry found for a stream is its earliest in the file.
void set_durations(AviState *avi)
{
    for (AviStream &as : avi->streams) {
        int64_t first = -1;
        for (const AviEntry &e : avi->index)
            if (e.stream == as.st->id) {
                first = e.ts;
                break;
            }
        if (first < 0)
            continue;
        as.st->start_time = first;
        // ts stands one tick past the last chunk by now: 100 frames from tick 0 leave it at 100,
        // which is the duration.
        as.st->duration = as.ts - first;
        // Includes the empty chunks that add_entry counted without making an entry.
        if (as.type == tag("vids"))
            as.st->nb_frames = as.ts - as.start;
    }
}

int avi_probe(const TQProbeData *p)
{
    if (p->buf_size < 12 || std::memcmp(p->buf, "RIFF", 4))
        return 0;
    return !std::memcmp(p->buf + 8, "AVI ", 4) || !std::memcmp(p->buf + 8, "AVIX", 4) ? TQPROBE_SCORE_MAX : 0;
}

int avi_read_header(TQFormatContext *s)
{
    AviContext *ctx = static_cast<AviContext *>(s->priv_data);
    ctx->state = new (std::nothrow) AviState();
    if (!ctx->state)
        return TQERROR(ENOMEM);
    AviState *avi = ctx->state;
    TQIOContext *pb = s->pb;
    int64_t file_size = tqio_size(pb);
    // Each RIFF list in turn: the first holds the headers, the AVIX ones more movi data.
    for (bool first = true;; first = false) {
        int64_t start = tqio_tell(pb);
        if (tqio_rl32(pb) != tag("RIFF") || tqio_feof(pb))
            break;
        uint32_t len = tqio_rl32(pb);
        uint32_t form = tqio_rl32(pb);
        if (first ? form != tag("AVI ") : form != tag("AVIX"))
            break;
        int64_t end = start + 8 + len;
        // An unknown size is negative or 0 and leaves the stated end as it is.
        if (file_size > 0 && end > file_size)
            end = file_size;  // a file cut short: read what is there
        int ret = scan_riff(s, avi, end, first);
        if (ret < 0)
            return ret;
        if (tqio_seek(pb, end + (len & 1), SEEK_SET) < 0)
            break;
    }
    if (avi->streams.empty()) {
        tq_log(s, LOG_LEVEL_ERROR, "AVI file without streams\n");
        return ERRTAG_INVALID_DATA;
    }
    // Has to come before the index readers, which use each stream's sample_size and start tick.
    int ret = make_streams(s, avi);
    if (ret < 0)
        return ret;
    // Tried in order of preference; the first reader to succeed supplies the whole table.
    if (!read_odml_index(s, avi) && !read_idx1(s, avi)) {
        for (AviStream &as : avi->streams)
            as.ts = as.start;
        for (const auto &m : avi->movi)
            scan_movi(s, avi, m.first, m.second);
        mark_scanned_keys(avi);
    }
    // The OpenDML reader adds one stream after another; sorting by position interleaves them as
    // stored. Timestamps are already assigned, so the sort cannot change them.
    std::stable_sort(avi->index.begin(), avi->index.end(),
                     [](const AviEntry &a, const AviEntry &b) { return a.pos < b.pos; });
    set_durations(avi);
    return 0;
}

int avi_read_packet(TQFormatContext *s, TQPacket *pkt)
{
    AviState *avi = static_cast<AviContext *>(s->priv_data)->state;
    if (avi->next >= avi->index.size())
        return ERRTAG_EOF;
    const AviEntry &e = avi->index[avi->next++];
    if (tqio_seek(s->pb, e.pos, SEEK_SET) < 0)
        return ERRTAG_EOF;
    // The 32-bit size is capped so that it cannot turn negative as an int.
    int ret = tqformat_read_payload(s->pb, pkt, (int)std::min<uint32_t>(e.size, INT32_MAX));
    if (ret < 0)
        return ret;
    pkt->stream_index = e.stream;
    pkt->pts = e.ts;
    pkt->dts = e.ts;
    pkt->duration = e.duration;
    if (e.key)
        pkt->flags |= TQ_PKT_FLAG_KEY;
    return 0;
}

int avi_read_seek(TQFormatContext *s, int stream_index, int64_t min_ts, int64_t ts, int64_t max_ts, int flags)
{
    AviState *avi = static_cast<AviContext *>(s->priv_data)->state;
    if (flags & TQSEEK_FLAG_BYTE)
        return TQERROR(ENOSYS);
    if (stream_index < 0) {
        // Microseconds: seek on the first video stream (else the first stream).
        stream_index = 0;
        for (unsigned i = 0; i < s->nb_streams; i++)
            if (s->streams[i]->codecpar->codec_type == TQMEDIA_TYPE_VIDEO) {
                stream_index = (int)i;
                break;
            }
        TQRational tb = s->streams[stream_index]->time_base;
        ts = tq_rescale_q(ts, TQ_TIME_BASE_Q, tb);
        // The two extremes mean "no bound" and are kept as they are, since rescaling would turn
        // them into ordinary limits.
        min_ts = min_ts == INT64_MIN ? min_ts : tq_rescale_q(min_ts, TQ_TIME_BASE_Q, tb);
        max_ts = max_ts == INT64_MAX ? max_ts : tq_rescale_q(max_ts, TQ_TIME_BASE_Q, tb);
    }
    // The last key packet of the stream at or before ts within the bounds, else the first after.
    size_t best = avi->index.size();
    for (size_t i = 0; i < avi->index.size(); i++) {
        const AviEntry &e = avi->index[i];
        if (e.stream != stream_index || !e.key || e.ts < min_ts || e.ts > max_ts)
            continue;
        // With key packets at 0, 50 and 100 and ts = 70, this settles on 50. If min_ts is 60, the
        // first two are skipped and 100 is taken.
        if (e.ts <= ts || best == avi->index.size())
            best = i;
        // A stream's timestamps do not decrease along the table as long as its chunks are stored
        // in order, so nothing nearer follows.
        if (e.ts > ts)
            break;
    }
    // Without a match, next is untouched and reading goes on where it was.
    if (best == avi->index.size())
        return TQERROR(ERANGE);
    // All streams share this index, so the others also resume from the chosen packet's place in
    // the file.
    avi->next = best;
    return 0;
}

int avi_read_close(TQFormatContext *s)
{
    AviContext *ctx = static_cast<AviContext *>(s->priv_data);
    delete ctx->state;
    ctx->state = nullptr;
    return 0;
}

} // namespace

extern const TQInputFormat tq_avi_demuxer = {
    "avi", "AVI (Audio Video Interleaved)", 0, "avi", nullptr, nullptr, "video/x-msvideo", TQ_CODEC_ID_NONE,
    sizeof(AviContext), avi_probe, avi_read_header, avi_read_packet, avi_read_close, avi_read_seek, nullptr, nullptr,
};
