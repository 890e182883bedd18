// Sample descriptions of the ISO base media demuxer: the visual, sound, text and data
// entries and their codec configuration boxes (avcC, hvcC, av1C, vpcC, esds, dOps, dfLa,
// pcmC, colr, pasp, and the QuickTime wave wrapper).
#include <cstring>

#include "mov_dec.h"
#include "tqutil/channel_layout.h"
#include "tqutil/error.h"
#include "tqutil/mem.h"
#include "tqutil/pixdesc.h"

namespace {

// Turns the first sample entry of a track into codec parameters. mov_read_stsd takes a first codec
// id from the entry's type, then branches on the track handler to the visual, sound, text or data
// case. Visual and sound readers consume the fixed fields and pass the remaining bytes to
// read_entry_children, which feeds the child boxes one by one to read_entry_child, so a
// configuration box can refine or replace what the fixed fields said. All readers write into the
// same TQCodecParameters, which owns the extradata given to it; the sound reader also fills the
// PCM fields of MovTrack.
constexpr int64_t kMaxConfigBox = 1 << 24;

// Reads the payload of the current box (at most kMaxConfigBox bytes) as new extradata.
int read_extradata(TQIOContext *pb, const MovBox &box, TQCodecParameters *par, int skip)
{
    // skip drops leading payload bytes that do not belong to the configuration; a payload shorter
    // than skip gives a negative length and is refused.
    int64_t len = box.end - box.body - skip;
    if (len < 0 || len > kMaxConfigBox)
        return ERRTAG_INVALID_DATA;
    // The seek is absolute, so it does not matter how much of the payload the caller has already
    // read.
    tqio_seek(pb, box.body + skip, SEEK_SET);
    // The allocation is zeroed and longer than the data, so a decoder that reads a little past the
    // end sees zeros. extradata_size excludes this padding.
    uint8_t *data = static_cast<uint8_t *>(tq_mallocz((size_t)len + TQ_INPUT_BUFFER_PADDING_SIZE));
    if (!data)
        return TQERROR(ENOMEM);
    if (tqio_read(pb, data, (int)len) != (int)len) {
        tq_free(data);
        return ERRTAG_INVALID_DATA;
    }
    // The old extradata is released only once the new bytes are complete: a failed read leaves par
    // as it was, and a second configuration box replaces the first without a leak.
    tq_freep(&par->extradata);
    par->extradata = data;
    par->extradata_size = (int)len;
    return 0;
}

// Descriptor lengths carry 7 bits per byte, high bits first, and a set top bit means another byte
// follows. The bytes 0x81 0x05 give 1 << 7 | 5 = 133. Four bytes is the limit, so the result fits
// in 28 bits.
unsigned read_descr_len(TQIOContext *pb)
{
    unsigned len = 0;
    for (int i = 0; i < 4; i++) {
        int c = tqio_r8(pb);
        len = len << 7 | (c & 0x7F);
        if (!(c & 0x80))
            break;
    }
    return len;
}

// Descends through nested descriptors: 0x03 (stream), 0x04 (decoder configuration), 0x05 (decoder
// specific data). If an expected tag is absent it returns 0 and keeps whatever was learned up to
// there.
int read_esds(TQFormatContext *s, const MovBox &box, TQCodecParameters *par)
{
    TQIOContext *pb = s->pb;
    tqio_skip(pb, 4);
    if (tqio_r8(pb) == 0x03) {
        read_descr_len(pb);
        tqio_skip(pb, 2);
        // Each flag announces an optional field that must be stepped over to reach tag 0x04: a
        // 2-byte stream id, a URL with a length byte in front, and a 2-byte clock stream id.
        int flags = tqio_r8(pb);
        if (flags & 0x80)
            tqio_skip(pb, 2);
        if (flags & 0x40)
            tqio_skip(pb, tqio_r8(pb));
        if (flags & 0x20)
            tqio_skip(pb, 2);
    } else {
        tqio_skip(pb, 2);
    }
    if (tqio_r8(pb) != 0x04)
        return 0;
    read_descr_len(pb);
    unsigned oti = (unsigned)tqio_r8(pb);
    // Stream type and buffer size take four bytes and the maximum bit rate four more; the average
    // rate follows them.
    tqio_skip(pb, 4);
    tqio_skip(pb, 4);
    uint32_t avg = tqio_rb32(pb);
    TQCodecID id = mov_codec_from_object_type(oti);
    // An object type without a known codec keeps the id derived from the entry's type. In the same
    // way an average rate of 0 means unknown and is not stored.
    if (id != TQ_CODEC_ID_NONE)
        par->codec_id = id;
    if (avg)
        par->bit_rate = avg;
    if (tqio_r8(pb) != 0x05)
        return 0;
    unsigned len = read_descr_len(pb);
    int64_t at = tqio_tell(pb);
    if (len > (uint64_t)(box.end - at))
        return ERRTAG_INVALID_DATA;
    // A made-up box covering just the descriptor's payload lets read_extradata do the copy with
    // its own size check and ownership rules.
    MovBox dsi = {0, at, (int64_t)len, at, at + len};
    return read_extradata(pb, dsi, par, 0);
}

// dOps is OpusHead with its little-endian fields turned big-endian and no magic.
int read_dops(TQIOContext *pb, const MovBox &box, TQCodecParameters *par)
{
    // 11 bytes are the fixed fields up to the mapping family. A mapping table adds a stream count,
    // a coupled count and up to 255 channel bytes.
    int64_t len = box.end - box.body;
    if (len < 11 || len > 11 + 2 + 255)
        return ERRTAG_INVALID_DATA;
    uint8_t in[11 + 2 + 255];
    if (tqio_read(pb, in, (int)len) != (int)len)
        return ERRTAG_INVALID_DATA;
    int size = (int)(8 + len);
    uint8_t *head = static_cast<uint8_t *>(tq_mallocz((size_t)size + TQ_INPUT_BUFFER_PADDING_SIZE));
    if (!head)
        return TQERROR(ENOMEM);
    std::memcpy(head, "OpusHead", 8);
    // OpusHead has its own version number, 1, so the version byte in[0] is not carried over.
    head[8] = 1;
    head[9] = in[1];
    // Pre-skip, input rate and gain are byte-swapped in turn. A pre-skip of 312 is stored as 01 38
    // and must become 38 01.
    head[10] = in[3], head[11] = in[2];
    head[12] = in[7], head[13] = in[6], head[14] = in[5], head[15] = in[4];
    head[16] = in[9], head[17] = in[8];
    // Copies the mapping family and any table after it. These are single bytes and need no swap;
    // 18 + (len - 10) equals size, so the header is filled exactly.
    std::memcpy(head + 18, in + 10, (size_t)(len - 10));
    tq_freep(&par->extradata);
    par->extradata = head;
    par->extradata_size = size;
    par->initial_padding = in[2] << 8 | in[3];
    // Opus decodes at 48 kHz whatever input rate the header names, and the pre-skip counts samples
    // at that rate.
    par->sample_rate = 48000;
    tq_channel_layout_uninit(&par->ch_layout);
    tq_channel_layout_default(&par->ch_layout, in[1] ? in[1] : 1);
    return 0;
}

// dfLa holds the FLAC metadata blocks; the decoder wants the 34-byte STREAMINFO.
int read_dfla(TQIOContext *pb, const MovBox &box, TQCodecParameters *par)
{
    tqio_skip(pb, 4);
    // A FLAC block header: the top bit marks the last block, 7 bits give the type and 24 the
    // length. 0x80000022 is a last block of type 0 (STREAMINFO) with 34 bytes, and passes.
    uint32_t head = tqio_rb32(pb);
    if ((head >> 24 & 0x7F) != 0 || (head & 0xFFFFFF) != 34 || box.end - tqio_tell(pb) < 34)
        return ERRTAG_INVALID_DATA;
    // The payload starts 8 bytes in, after 4 bytes of version and flags and 4 of block header, and
    // ends at 8 + 34 = 42.
    MovBox info = {0, box.body + 8, 34, box.body + 8, box.body + 42};
    return read_extradata(pb, info, par, 0);
}

// The byte b packs bit depth (4 bits), chroma subsampling (3) and full range (1). 0x82 means 8
// bits, subsampling 1 and limited range. Subsampling above 1 is not 4:2:0, so the chroma location
// is left alone.
void read_vpcc(TQIOContext *pb, TQCodecParameters *par)
{
    int version;
    mov_read_version_flags(pb, &version);
    par->profile = tqio_r8(pb);
    par->level = tqio_r8(pb);
    int b = tqio_r8(pb);
    par->bits_per_raw_sample = b >> 4;
    // 4:2:0 chroma between the rows (0) or on the top-left luma sample (1).
    int subsampling = b >> 1 & 7;
    if (subsampling <= 1)
        par->chroma_location = subsampling ? TQCHROMA_LOC_TOPLEFT : TQCHROMA_LOC_LEFT;
    par->color_range = (b & 1) ? TQCOL_RANGE_JPEG : TQCOL_RANGE_MPEG;
    par->color_primaries = (TQColorPrimaries)tqio_r8(pb);
    par->color_trc = (TQColorTransferCharacteristic)tqio_r8(pb);
    par->color_space = (TQColorSpace)tqio_r8(pb);
}

// Kinds other than nclx and nclc, such as ICC profiles, leave the colour fields untouched. Only
// nclx has the range byte, so for nclc the range is not read and keeps its value.
void read_colr(TQIOContext *pb, TQCodecParameters *par)
{
    uint32_t kind = tqio_rb32(pb);
    if (kind != mov_tag("nclx") && kind != mov_tag("nclc"))
        return;
    par->color_primaries = (TQColorPrimaries)tqio_rb16(pb);
    par->color_trc = (TQColorTransferCharacteristic)tqio_rb16(pb);
    par->color_space = (TQColorSpace)tqio_rb16(pb);
    if (kind == mov_tag("nclx"))
        par->color_range = (tqio_r8(pb) & 0x80) ? TQCOL_RANGE_JPEG : TQCOL_RANGE_MPEG;
}

// The entry type chooses between float and integer, then width and byte order choose the codec:
// fpcm with 32 bits and the low flag set gives F32LE. A width outside the lists sets the codec to
// NONE, replacing the id taken from the entry type.
int read_pcmc(TQIOContext *pb, TQCodecParameters *par, uint32_t tag)
{
    tqio_skip(pb, 4);
    bool little = tqio_r8(pb) & 1;
    int bits = tqio_r8(pb);
    TQCodecID id = TQ_CODEC_ID_NONE;
    if (tag == mov_tag("fpcm"))
        id = bits == 32 ? (little ? TQ_CODEC_ID_PCM_F32LE : TQ_CODEC_ID_PCM_F32BE)
             : bits == 64 ? (little ? TQ_CODEC_ID_PCM_F64LE : TQ_CODEC_ID_PCM_F64BE)
                          : TQ_CODEC_ID_NONE;
    else
        id = bits == 16   ? (little ? TQ_CODEC_ID_PCM_S16LE : TQ_CODEC_ID_PCM_S16BE)
             : bits == 24 ? (little ? TQ_CODEC_ID_PCM_S24LE : TQ_CODEC_ID_PCM_S24BE)
             : bits == 32 ? (little ? TQ_CODEC_ID_PCM_S32LE : TQ_CODEC_ID_PCM_S32BE)
                          : TQ_CODEC_ID_NONE;
    par->codec_id = id;
    return 0;
}

// Declared ahead because the two functions call each other when boxes nest; the depth count in
// mov_walk_children ends the recursion.
int read_entry_children(TQFormatContext *s, MovDemux *mov, int64_t end, TQCodecParameters *par, uint32_t tag);

// The QuickTime "wave" wrapper of a sound entry holds the real configuration boxes.
int read_entry_child(TQFormatContext *s, MovDemux *mov, const MovBox &c, TQCodecParameters *par, uint32_t tag)
{
    TQIOContext *pb = s->pb;
    switch (c.type) {
    case mov_tag("avcC"):
    case mov_tag("hvcC"):
    case mov_tag("av1C"):
    case mov_tag("glbl"):
        return read_extradata(pb, c, par, 0);
    case mov_tag("vttC"):
        return read_extradata(pb, c, par, 0);
    case mov_tag("esds"):
        return read_esds(s, c, par);
    case mov_tag("dOps"):
        return read_dops(pb, c, par);
    case mov_tag("dfLa"):
        return read_dfla(pb, c, par);
    case mov_tag("vpcC"):
        read_vpcc(pb, par);
        return 0;
    case mov_tag("colr"):
        read_colr(pb, par);
        return 0;
    case mov_tag("pcmC"):
        return read_pcmc(pb, par, tag);
    case mov_tag("pasp"): {
        int num = (int)tqio_rb32(pb), den = (int)tqio_rb32(pb);
        // A zero would make the ratio meaningless, and a value above the int range turns negative
        // in the cast; in both cases the aspect ratio is left as it was.
        if (num > 0 && den > 0)
            par->sample_aspect_ratio = TQRational{num, den};
        return 0;
    }
    // A set low bit switches a big-endian codec id to its little-endian twin. This works on the id
    // already chosen from the entry type, and codecs not listed here are unaffected.
    case mov_tag("enda"):
        if (tqio_rb16(pb) & 1) {
            if (par->codec_id == TQ_CODEC_ID_PCM_S24BE) par->codec_id = TQ_CODEC_ID_PCM_S24LE;
            if (par->codec_id == TQ_CODEC_ID_PCM_S32BE) par->codec_id = TQ_CODEC_ID_PCM_S32LE;
            if (par->codec_id == TQ_CODEC_ID_PCM_F32BE) par->codec_id = TQ_CODEC_ID_PCM_F32LE;
            if (par->codec_id == TQ_CODEC_ID_PCM_F64BE) par->codec_id = TQ_CODEC_ID_PCM_F64LE;
        }
        return 0;
    // Continues with the same par and tag, so boxes inside the wrapper act as if they sat directly
    // in the entry.
    case mov_tag("wave"):
        return read_entry_children(s, mov, c.end, par, tag);
    default:
        return 0;
    }
}

int read_entry_children(TQFormatContext *s, MovDemux *mov, int64_t end, TQCodecParameters *par, uint32_t tag)
{
    // The lenient walk forgives a damaged child header, but an error returned by a configuration
    // reader still fails the entry.
    return mov_walk_children(s, mov, end, true,
                             [&](const MovBox &c) { return read_entry_child(s, mov, c, par, tag); });
}

int read_visual_entry(TQFormatContext *s, MovDemux *mov, const MovBox &e, TQStream *st)
{
    TQIOContext *pb = s->pb;
    TQCodecParameters *par = st->codecpar;
    par->codec_type = TQMEDIA_TYPE_VIDEO;
    tqio_skip(pb, 16);
    par->width = (int)tqio_rb16(pb);
    par->height = (int)tqio_rb16(pb);
    // Resolution, a reserved word and the frame count. The fixed part must be consumed to the
    // byte, because the child walk starts wherever the reader stands.
    tqio_skip(pb, 14);
    uint8_t name[32];
    tqio_read(pb, name, 32);
    int depth = (int)tqio_rb16(pb);
    tqio_skip(pb, 2);
    par->bits_per_coded_sample = depth;
    if (par->codec_id == TQ_CODEC_ID_RAWVIDEO) {
        // Uncompressed video has no configuration box to describe its layout, so tag and depth
        // together decide the pixel format. An unknown pair clears the codec id with a warning
        // instead of failing the file.
        par->format = mov_raw_pix_fmt(par->codec_tag, depth);
        if (par->format == TQ_PIX_FMT_NONE) {
            tq_log(s, LOG_LEVEL_WARNING, "Uncompressed video of tag 0x%08x and depth %d is not supported\n",
                   par->codec_tag, depth);
            par->codec_id = TQ_CODEC_ID_NONE;
        }
    }
    return read_entry_children(s, mov, e.end, par, e.type);
}

// Flag bit 0 is float, bit 1 big-endian, bit 2 signed. Flags 12 with 16 bits is signed,
// little-endian integer: S16LE. Byte order is irrelevant at 8 bits, the one width where unsigned
// samples have a codec.
TQCodecID pcm_lpcm_codec(uint32_t flags, int bits)
{
    bool is_float = flags & 1, big = flags & 2, is_signed = flags & 4;
    if (is_float)
        return bits == 32 ? (big ? TQ_CODEC_ID_PCM_F32BE : TQ_CODEC_ID_PCM_F32LE)
               : bits == 64 ? (big ? TQ_CODEC_ID_PCM_F64BE : TQ_CODEC_ID_PCM_F64LE)
                            : TQ_CODEC_ID_NONE;
    if (bits == 8)
        return is_signed ? TQ_CODEC_ID_PCM_S8 : TQ_CODEC_ID_PCM_U8;
    if (!is_signed)
        return TQ_CODEC_ID_NONE;
    return bits == 16   ? (big ? TQ_CODEC_ID_PCM_S16BE : TQ_CODEC_ID_PCM_S16LE)
           : bits == 24 ? (big ? TQ_CODEC_ID_PCM_S24BE : TQ_CODEC_ID_PCM_S24LE)
           : bits == 32 ? (big ? TQ_CODEC_ID_PCM_S32BE : TQ_CODEC_ID_PCM_S32LE)
                        : TQ_CODEC_ID_NONE;
}

int read_sound_entry(TQFormatContext *s, MovDemux *mov, const MovBox &e, MovTrack *trk, TQStream *st)
{
    TQIOContext *pb = s->pb;
    TQCodecParameters *par = st->codecpar;
    par->codec_type = TQMEDIA_TYPE_AUDIO;
    int version = (int)tqio_rb16(pb);
    tqio_skip(pb, 6);
    int channels = (int)tqio_rb16(pb);
    int bits = (int)tqio_rb16(pb);
    tqio_skip(pb, 4);
    // The rate is 16.16 fixed point: 0xAC440000 >> 16 is 44100.
    uint32_t rate = tqio_rb32(pb) >> 16;
    uint32_t bytes_per_frame = 0;
    // Versions 1 and 2 insert extra fields before the child boxes. Version 2 also restates rate,
    // channels and sample size in wider fields, which replace the values read above.
    if (version == 1) {
        tqio_skip(pb, 8);
        bytes_per_frame = tqio_rb32(pb);
        tqio_skip(pb, 4);
    } else if (version == 2) {
        tqio_skip(pb, 4);
        uint64_t r = tqio_rb64(pb);
        double d;
        std::memcpy(&d, &r, sizeof d);
        // The range test makes the cast to an integer valid; it also fails for NaN, giving 0,
        // which the final rate check refuses unless a child box supplies a rate.
        rate = d > 0 && d < 1e7 ? (uint32_t)(d + 0.5) : 0;
        channels = (int)tqio_rb32(pb);
        tqio_skip(pb, 4);
        bits = (int)tqio_rb32(pb);
        uint32_t flags = tqio_rb32(pb);
        bytes_per_frame = tqio_rb32(pb);
        tqio_skip(pb, 4);
        if (e.type == mov_tag("lpcm"))
            par->codec_id = pcm_lpcm_codec(flags, bits);
    }
    if (e.type == mov_tag("twos") && bits == 8)
        par->codec_id = TQ_CODEC_ID_PCM_S8;
    if (channels <= 0 || channels > 64) {
        tq_log(s, LOG_LEVEL_ERROR, "Invalid channel count %d in a sound entry\n", channels);
        return ERRTAG_INVALID_DATA;
    }
    par->sample_rate = (int)rate;
    tq_channel_layout_uninit(&par->ch_layout);
    tq_channel_layout_default(&par->ch_layout, channels);
    // Children come before the frame size is computed, since pcmC and enda may change the codec
    // id, and dOps the channel layout and rate.
    int ret = read_entry_children(s, mov, e.end, par, e.type);
    if (ret < 0)
        return ret;
    // Frame size and bit rate follow from the codec's exact sample width: stereo 24-bit at 48000
    // Hz gives 2 * 24 / 8 = 6 bytes per frame and 48000 * 6 * 8 = 2304000 bit/s. A-law and mu-law
    // take the other branch, with one byte per channel.
    int exact = tq_get_exact_bits_per_sample(par->codec_id);
    if (exact > 0 && par->codec_id != TQ_CODEC_ID_PCM_ALAW && par->codec_id != TQ_CODEC_ID_PCM_MULAW) {
        trk->pcm = true;
        trk->bytes_per_frame = (uint32_t)(par->ch_layout.nb_channels * exact / 8);
        par->bits_per_coded_sample = exact;
        par->block_align = (int)trk->bytes_per_frame;
        par->bit_rate = (int64_t)par->sample_rate * trk->bytes_per_frame * 8;
    } else if (par->codec_id == TQ_CODEC_ID_PCM_ALAW || par->codec_id == TQ_CODEC_ID_PCM_MULAW) {
        trk->pcm = true;
        trk->bytes_per_frame = (uint32_t)par->ch_layout.nb_channels;
        par->block_align = par->ch_layout.nb_channels;
    }
    (void)bytes_per_frame;
    if (par->sample_rate <= 0 && par->codec_id != TQ_CODEC_ID_OPUS) {
        tq_log(s, LOG_LEVEL_ERROR, "Invalid sample rate in a sound entry\n");
        return ERRTAG_INVALID_DATA;
    }
    return 0;
}

} // namespace

// Expects the reader at the start of the box payload. A box without entries is an error.
int mov_read_stsd(TQFormatContext *s, MovDemux *mov, MovTrack *trk, TQStream *st, int64_t end)
{
    TQIOContext *pb = s->pb;
    tqio_skip(pb, 4);
    uint32_t entries = tqio_rb32(pb);
    if (!entries)
        return ERRTAG_INVALID_DATA;
    // Only the first description is used; later ones describe mid-stream changes.
    MovBox e;
    int ret = mov_read_box_header(pb, end, &e);
    if (ret < 0)
        return ret;
    // Six reserved bytes and the data reference index, common to all entry types.
    tqio_skip(pb, 8);
    TQCodecParameters *par = st->codecpar;
    par->codec_tag = mov_swap_tag(e.type);
    // A first guess from the entry type. It has to be set before the readers below, which test it
    // and may replace it.
    par->codec_id = tq_codec_get_id(mov_codec_tags, par->codec_tag);
    uint32_t h = trk->handler;
    if (h == mov_tag("vide"))
        ret = read_visual_entry(s, mov, e, st);
    else if (h == mov_tag("soun"))
        ret = read_sound_entry(s, mov, e, trk, st);
    else if (h == mov_tag("text") || h == mov_tag("sbtl") || h == mov_tag("subt")) {
        // WebVTT keeps its configuration in a vttC child box. For other text formats the whole
        // rest of the entry becomes extradata, and skip is 8 to leave out the common fields passed
        // over above.
        par->codec_type = TQMEDIA_TYPE_SUBTITLE;
        if (e.type == mov_tag("wvtt"))
            ret = read_entry_children(s, mov, e.end, par, e.type);
        else if (e.end - tqio_tell(pb) > 0)
            ret = read_extradata(pb, e, par, 8);
    } else {
        par->codec_type = TQMEDIA_TYPE_DATA;
        // A recognised type keeps its codec id; anything else is exposed as plain binary data.
        if (par->codec_id == TQ_CODEC_ID_NONE)
            par->codec_id = TQ_CODEC_ID_BIN_DATA;
    }
    return ret;
}
