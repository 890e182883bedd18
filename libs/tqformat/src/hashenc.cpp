// Checksum muxers: md5 and hash (one digest of every payload), framemd5 and framehash (one
// line per packet with its digest), framecrc (one line per packet with its adler32).
#include <cinttypes>
#include <climits>
#include <cstddef>
#include <cstring>

#include "formats.h"
#include "internal.h"
#include "tqcodec/codec_desc.h"
#include "tqutil/error.h"
#include "tqutil/hash.h"
#include "tqutil/media_names.h"
#include "tqutil/opt.h"
#include "tqutil/pixdesc.h"
#include "tqutil/samplefmt.h"

namespace {

// Turns packets into text checksums so that two outputs can be compared without storing the media.
// The md5 and hash muxers start one digest at init, feed it every packet and print it in the
// trailer. The framemd5 and framehash muxers use the same context but restart it for each block of
// data they print a digest for. The framecrc muxer computes its checksums without any context, and
// null discards its packets. The hash object is created at init and released at deinit.
constexpr int E = TQ_OPT_FLAG_ENCODING_PARAM;

// Private data of the four hash-based muxers, reached through priv_data; the option table fills
// two of its fields by offset.
struct HashMuxContext {
    const TQClass *tq_class;
    // Set from the hash option, whose default depends on the muxer; hash_init falls back to md5
    // when it is null.
    char *hash_name;
    // Either 1 or 2, and 2 by default; only version 2 adds side data digests to the packet lines.
    int format_version;
    // Owned by this context and reused for all data, so each new digest must begin with
    // tq_hash_init.
    TQHashContext *hash;
};

#define HO(x) (int)offsetof(HashMuxContext, x)
// One option list with the default algorithm as its parameter, so the two tables below cannot
// drift apart. The all-zero row ends the list.
#define HASH_OPTIONS(def)                                                                                       \
    {"hash", "hash algorithm (MD5, SHA160, SHA256, SHA512, CRC32, adler32, murmur3)", HO(hash_name),           \
     TQ_OPT_TYPE_STRING, {.str = def}, 0, 0, E, nullptr},                                                        \
    {"format_version", "version of the line format", HO(format_version), TQ_OPT_TYPE_INT, {.i64 = 2}, 1, 2, E, \
     nullptr},                                                                                                    \
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},

const TQOption md5_options[] = {HASH_OPTIONS("md5")};
// Used by the hash and framehash muxers, while the md5 table serves md5 and framemd5.
const TQOption sha256_options[] = {HASH_OPTIONS("sha256")};
#undef HASH_OPTIONS
#undef HO

// The four classes differ in display name and option table, so messages and defaults match the
// muxer in use.
const TQClass md5_class = {"md5 muxer", nullptr, md5_options, 0, 0, 0, TQ_CLASS_CATEGORY_MUXER,
                           nullptr, nullptr, nullptr};
const TQClass hash_class = {"hash muxer", nullptr, sha256_options, 0, 0, 0, TQ_CLASS_CATEGORY_MUXER,
                            nullptr, nullptr, nullptr};
const TQClass framemd5_class = {"framemd5 muxer", nullptr, md5_options, 0, 0, 0, TQ_CLASS_CATEGORY_MUXER,
                                nullptr, nullptr, nullptr};
const TQClass framehash_class = {"framehash muxer", nullptr, sha256_options, 0, 0, 0, TQ_CLASS_CATEGORY_MUXER,
                                 nullptr, nullptr, nullptr};

// Fails with the allocator's error when the algorithm name is not accepted.
int hash_init(TQFormatContext *s)
{
    HashMuxContext *c = static_cast<HashMuxContext *>(s->priv_data);
    int ret = tq_hash_alloc(&c->hash, c->hash_name ? c->hash_name : "md5");
    if (ret < 0) {
        tq_log(s, LOG_LEVEL_ERROR, "Unknown hash '%s'\n", c->hash_name ? c->hash_name : "");
        return ret;
    }
    // Needed by md5 and hash, which have no header step and feed packets straight into this
    // digest.
    tq_hash_init(c->hash);
    return 0;
}

// Takes the address of the pointer for release, and tolerates a muxer whose private data was not
// allocated.
void hash_deinit(TQFormatContext *s)
{
    HashMuxContext *c = static_cast<HashMuxContext *>(s->priv_data);
    if (c)
        tq_hash_freep(&c->hash);
}

// Finishes the digest, so the caller must run tq_hash_init before feeding the context again.
void print_digest(TQFormatContext *s, TQHashContext *h)
{
    // Two hex characters for each digest byte plus the terminator: a 16-byte MD5 takes 33
    // characters.
    char hex[2 * TQ_HASH_MAX_SIZE + 1];
    tq_hash_final_hex(h, reinterpret_cast<uint8_t *>(hex), sizeof(hex));
    tqio_print_string(s->pb, hex);
}

// Only payload bytes count. Splitting the same bytes into other packets leaves the digest
// unchanged, but packets of several streams share it, so a different interleaving changes it.
int hash_write_packet(TQFormatContext *s, TQPacket *pkt)
{
    HashMuxContext *c = static_cast<HashMuxContext *>(s->priv_data);
    tq_hash_update(c->hash, pkt->data, pkt->size);
    return 0;
}

// Writes the sole output line of md5 and hash: the algorithm name, an equals sign and the digest.
int hash_write_trailer(TQFormatContext *s)
{
    HashMuxContext *c = static_cast<HashMuxContext *>(s->priv_data);
    tqio_printf(s->pb, "%s=", tq_hash_get_name(c->hash));
    print_digest(s, c->hash);
    tqio_printf(s->pb, "\n");
    return 0;
}

// The per-stream description lines that start framecrc, framemd5 and framehash output.
void write_stream_headers(TQFormatContext *s)
{
    for (unsigned i = 0; i < s->nb_streams; i++) {
        const TQStream *st = s->streams[i];
        const TQCodecParameters *par = st->codecpar;
        const char *type = tq_get_media_type_string(par->codec_type);
        // Packet times are printed as bare integers, so a reader needs this time base to turn them
        // into seconds.
        tqio_printf(s->pb, "#tb %u: %d/%d\n", i, st->time_base.num, st->time_base.den);
        tqio_printf(s->pb, "#media_type %u: %s\n", i, type ? type : "unknown");
        tqio_printf(s->pb, "#codec_id %u: %s\n", i, tqcodec_get_name(par->codec_id));
        if (par->codec_type == TQMEDIA_TYPE_VIDEO) {
            tqio_printf(s->pb, "#dimensions %u: %dx%d\n", i, par->width, par->height);
            // The aspect ratio comes from the stream, while the dimensions come from the codec
            // parameters.
            tqio_printf(s->pb, "#sar %u: %d/%d\n", i, st->sample_aspect_ratio.num, st->sample_aspect_ratio.den);
        } else if (par->codec_type == TQMEDIA_TYPE_AUDIO) {
            // The starting text is there to be printed if the description call writes nothing.
            char layout[128] = "unknown";
            tq_channel_layout_describe(&par->ch_layout, layout, sizeof(layout));
            tqio_printf(s->pb, "#sample_rate %u: %d\n", i, par->sample_rate);
            tqio_printf(s->pb, "#channel_layout_name %u: %s\n", i, layout);
        }
    }
}

// Borrows the packet digest for extradata, which works because each packet restarts it.
int framehash_write_header(TQFormatContext *s)
{
    HashMuxContext *c = static_cast<HashMuxContext *>(s->priv_data);
    tqio_printf(s->pb, "#format: frame checksums\n");
    tqio_printf(s->pb, "#version: %d\n", c->format_version);
    tqio_printf(s->pb, "#hash: %s\n", tq_hash_get_name(c->hash));
    for (unsigned i = 0; i < s->nb_streams; i++) {
        const TQCodecParameters *par = s->streams[i]->codecpar;
        if (par->extradata_size <= 0)
            continue;
        tq_hash_init(c->hash);
        tq_hash_update(c->hash, par->extradata, par->extradata_size);
        // The width lines sizes up with the packet lines: for stream 0, 14 characters plus 31 end
        // at column 45, as do 3 + 12 + 12 + 10 + 8 there.
        tqio_printf(s->pb, "#extradata %u, %31d, ", i, par->extradata_size);
        print_digest(s, c->hash);
        tqio_printf(s->pb, "\n");
    }
    write_stream_headers(s);
    // These titles follow the field order of write_packet_head, so the two must change together.
    tqio_printf(s->pb, "#stream#, dts,        pts, duration,     size, hash\n");
    return 0;
}

// Shared start of a packet line, ending in a separator so that the caller can append its checksum.
// The widths are minimums, and larger values push the columns out rather than being cut.
void write_packet_head(TQFormatContext *s, const TQPacket *pkt)
{
    tqio_printf(s->pb, "%d, %10" PRId64 ", %10" PRId64 ", %8" PRId64 ", %8d, ", pkt->stream_index, pkt->dts,
                pkt->pts, pkt->duration, pkt->size);
}

int framehash_write_packet(TQFormatContext *s, TQPacket *pkt)
{
    HashMuxContext *c = static_cast<HashMuxContext *>(s->priv_data);
    write_packet_head(s, pkt);
    // Restarting here makes the digest depend on this packet alone, so equal payloads give equal
    // digests wherever they occur.
    tq_hash_init(c->hash);
    tq_hash_update(c->hash, pkt->data, pkt->size);
    print_digest(s, c->hash);
    // Appends the number of side data entries, then the size and digest of each in packet order.
    // Version 1 leaves all of this out.
    if (c->format_version > 1 && pkt->side_data_elems) {
        tqio_printf(s->pb, ", S=%d", pkt->side_data_elems);
        for (int i = 0; i < pkt->side_data_elems; i++) {
            const TQPacketSideData *sd = &pkt->side_data[i];
            // The payload digest was finished by print_digest, and so is each side data digest,
            // hence a restart per entry.
            tq_hash_init(c->hash);
            tq_hash_update(c->hash, sd->data, sd->size);
            tqio_printf(s->pb, ", %8zu, ", sd->size);
            print_digest(s, c->hash);
        }
    }
    tqio_printf(s->pb, "\n");
    return 0;
}

// Puts extradata lines before the stream descriptions, and streams without extradata get none.
int framecrc_write_header(TQFormatContext *s)
{
    for (unsigned i = 0; i < s->nb_streams; i++) {
        const TQCodecParameters *par = s->streams[i]->codecpar;
        if (par->extradata_size > 0)
            tqio_printf(s->pb, "#extradata %u: %8d, 0x%08" PRIx32 "\n", i, par->extradata_size,
                        tq_adler32_update(1, par->extradata, par->extradata_size));
    }
    write_stream_headers(s);
    return 0;
}

int framecrc_write_packet(TQFormatContext *s, TQPacket *pkt)
{
    write_packet_head(s, pkt);
    // Adler-32 starts from 1, so an empty payload prints 0x00000001 and the single byte 0x61 gives
    // 0x00620062.
    tqio_printf(s->pb, "0x%08" PRIx32, tq_adler32_update(1, pkt->data, pkt->size));
    // A packet with just the key flag is the silent case. No flags at all prints F=0x0, and key
    // combined with another flag is printed too.
    if (pkt->flags != TQ_PKT_FLAG_KEY)
        tqio_printf(s->pb, ", F=0x%0X", pkt->flags);
    // There is no version switch here, so side data is reported whenever it is present.
    if (pkt->side_data_elems) {
        tqio_printf(s->pb, ", S=%d", pkt->side_data_elems);
        for (int i = 0; i < pkt->side_data_elems; i++)
            tqio_printf(s->pb, ", %8zu, 0x%08" PRIx32, pkt->side_data[i].size,
                        tq_adler32_update(1, pkt->side_data[i].data, pkt->side_data[i].size));
    }
    tqio_printf(s->pb, "\n");
    return 0;
}

// Says yes to every codec, as the checksums treat payloads as plain bytes.
int accept_any_codec(TQCodecID, int) { return 1; }

// Reports success without touching the packet or the output.
int null_write_packet(TQFormatContext *, TQPacket *) { return 0; }

// Common to the five checksum muxers, which print timestamps just as they receive them.
constexpr int kHashFlags = TQFMT_VARIABLE_FPS | TQFMT_TS_NONSTRICT | TQFMT_TS_NEGATIVE;

} // namespace

// PCM and raw video are the default codecs, so unless others are chosen the digest covers
// uncompressed media. The empty header slot means nothing is written before the trailer.
extern const TQOutputFormat tq_md5_muxer = {
    "md5", "MD5 testing", nullptr, nullptr, TQ_CODEC_ID_PCM_S16LE, TQ_CODEC_ID_RAWVIDEO, TQ_CODEC_ID_NONE,
    TQ_CODEC_ID_NONE, kHashFlags, nullptr, &md5_class, sizeof(HashMuxContext), accept_any_codec, hash_init, nullptr,
    hash_write_packet, hash_write_trailer, hash_deinit,
};

extern const TQOutputFormat tq_hash_muxer = {
    "hash", "Hash testing", nullptr, nullptr, TQ_CODEC_ID_PCM_S16LE, TQ_CODEC_ID_RAWVIDEO, TQ_CODEC_ID_NONE,
    TQ_CODEC_ID_NONE, kHashFlags, nullptr, &hash_class, sizeof(HashMuxContext), accept_any_codec, hash_init, nullptr,
    hash_write_packet, hash_write_trailer, hash_deinit,
};

// Needs no trailer because each packet line is complete when written; deinit still frees the hash.
extern const TQOutputFormat tq_framemd5_muxer = {
    "framemd5", "Per-frame MD5 testing", nullptr, nullptr, TQ_CODEC_ID_PCM_S16LE, TQ_CODEC_ID_RAWVIDEO,
    TQ_CODEC_ID_NONE, TQ_CODEC_ID_NONE, kHashFlags, nullptr, &framemd5_class, sizeof(HashMuxContext),
    accept_any_codec, hash_init, framehash_write_header, framehash_write_packet, nullptr, hash_deinit,
};

extern const TQOutputFormat tq_framehash_muxer = {
    "framehash", "Per-frame hash testing", nullptr, nullptr, TQ_CODEC_ID_PCM_S16LE, TQ_CODEC_ID_RAWVIDEO,
    TQ_CODEC_ID_NONE, TQ_CODEC_ID_NONE, kHashFlags, nullptr, &framehash_class, sizeof(HashMuxContext),
    accept_any_codec, hash_init, framehash_write_header, framehash_write_packet, nullptr, hash_deinit,
};

// No class, private data or init, so its callbacks must not use priv_data.
extern const TQOutputFormat tq_framecrc_muxer = {
    "framecrc", "framecrc testing", nullptr, nullptr, TQ_CODEC_ID_PCM_S16LE, TQ_CODEC_ID_RAWVIDEO, TQ_CODEC_ID_NONE,
    TQ_CODEC_ID_NONE, kHashFlags, nullptr, nullptr, 0, accept_any_codec, nullptr, framecrc_write_header,
    framecrc_write_packet, nullptr, nullptr,
};

// Declared as needing no file, which fits a packet callback that never uses s->pb.
extern const TQOutputFormat tq_null_muxer = {
    "null", "raw null video", nullptr, nullptr, TQ_CODEC_ID_PCM_S16LE, TQ_CODEC_ID_RAWVIDEO, TQ_CODEC_ID_NONE,
    TQ_CODEC_ID_NONE, TQFMT_NOFILE | TQFMT_NOTIMESTAMPS | TQFMT_VARIABLE_FPS, nullptr, nullptr, 0, accept_any_codec,
    nullptr, nullptr, null_write_packet, nullptr, nullptr,
};
