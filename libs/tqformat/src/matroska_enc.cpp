// Matroska and WebM muxer: EBML header, SeekHead, Info, Tracks, Chapters, Attachments,
// Tags, Clusters of SimpleBlocks (BlockGroups where a duration or additions must be kept)
// and Cues. A seekable output gets its sizes, duration and SeekHead filled in at the end;
// a pipe keeps the segment size unknown and no duration.
#include <cctype>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <numeric>
#include <string>
#include <vector>

#include "cover_art.h"
#include "ebml.h"
#include "flac_final_info.h"
#include "internal.h"
#include "language_codes.h"
#include "matroska.h"
#include "matroska_cluster.h"
#include "tqcodec/av1.h"
#include "tqcodec/nal.h"
#include "tqutil/checked_math.h"
#include "tqutil/display.h"
#include "tqutil/error.h"
#include "tqutil/mastering_display.h"
#include "tqutil/mathematics.h"
#include "tqutil/media_names.h"
#include "tqutil/mem.h"
#include "tqutil/parseutils.h"
#include "tqutil/spherical.h"
#include "tqutil/tqstring.h"

namespace {

// Bytes set aside at the start of the segment, the closing Void included. fill_seekhead must fit
// into them, so another kind of level 1 element may call for a larger value.
constexpr int kSeekHeadReserve = 160;
// 5 MiB. It is tested before a block is added, so a cluster can end up larger by its last block.
constexpr int64_t kClusterMaxBytes = 5 << 20;
constexpr int64_t kClusterMaxSpan = 5000;       // milliseconds
constexpr int64_t kClusterKeySpan = 1000;       // a video key frame after this starts a new cluster
constexpr const char *kMuxingApp = "tqformat";

// What the muxer keeps for each stream, at the same index as in s->streams. Some of it is decided
// by matroska_init, some only when put_track writes the entry, and put_packet depends on both.
struct MuxTrack {
    uint64_t number = 0;  // 0: an attachment
    // Tracks and attachments count their uids separately, each from 1, so a uid is unique only
    // within its kind. put_tags tells the two apart by the id of the target element.
    uint64_t uid = 0;
    // Set by put_track for video with a known frame rate. put_packet compares block durations with
    // it and leaves out those that match.
    int64_t default_duration = 0;  // milliseconds, 0 when none
    int64_t codec_delay_ns = 0;    // audio: samples before the first one played
    // Timestamp of the track's last written block, from which put_packet works out the reference
    // of a block that is not a key frame.
    int64_t last_ts = NO_TIMESTAMP;
    // H.264 and HEVC from encoders come with start codes; Matroska stores length fields
    // and the decoder configuration record made from the parameter sets.
    bool nal_lengths = false;
    std::vector<uint8_t> codec_private;  // replaces the extradata when not empty
    // An attached picture is stored as an attachment made from its one packet.
    bool picture = false;
    // FLAC on a seekable output: where the STREAMINFO inside CodecPrivate lies (while the
    // Tracks are built, its distance from the end of the element being built), so that the
    // final one can be written there at the end.
    int64_t flac_info_from_end = -1;
    // Absolute file position, or -1 when nothing is to be rewritten. It also switches on the
    // collecting of FLAC statistics in put_packet.
    int64_t flac_info_pos = -1;
    FlacFinalInfo flac{};
};

// One seek point. The cluster position is absolute here, and put_cues makes it relative to the
// segment.
struct CueEntry {
    int64_t ts;
    uint64_t track;
    int64_t cluster_pos;
};

// The state of one file being written. It holds vectors and other C++ members that need
// constructing, so the private data keeps just a pointer to it, which matroska_init sets and
// matroska_deinit clears.
struct MkvMux {
    bool webm = false;
    bool seekable = false;
    // Place of the 8-byte size field that the trailer overwrites.
    int64_t segment_size_pos = 0;
    // First byte after the segment's size field. Cue and SeekHead positions are stored relative to
    // it, and the final segment size counts from it.
    int64_t segment_start = 0;
    int64_t seekhead_pos = -1;
    int64_t duration_pos = -1;
    // Each element goes in as it is written, and fill_seekhead turns the list into the SeekHead.
    // Positions stay absolute until then.
    std::vector<std::pair<uint32_t, int64_t>> level1;  // ID, absolute position
    std::vector<MuxTrack> tracks;                       // one per stream
    bool has_video = false;
    MkvCluster cluster;
    // Where the current cluster starts in the output. It is taken right after the previous cluster
    // was flushed, so cues made while the cluster is open already point to the right place.
    int64_t cluster_pos = 0;
    int64_t cluster_ts = 0;
    std::vector<CueEntry> cues;
    // In milliseconds, a fraction included, because codec delay and padding are rarely whole
    // milliseconds. It becomes the Duration in the trailer.
    double end_ms = 0;  // where the last played sample of any track ends
    // Pictures arrive as packets: the header, whose Attachments hold them, waits for them.
    CoverWait covers;
};

struct MatroskaMuxContext {
    const TQClass *tq_class;
    MkvMux *mkv;
};

MkvMux *state(TQFormatContext *s) { return static_cast<MatroskaMuxContext *>(s->priv_data)->mkv; }

// Builds bytes in memory with fill(body) and hands them to take(buf, size). 0 or ENOMEM.
template <typename Fill, typename Take>
int build_in_memory(Fill fill, Take take)
{
    // The body collects in a buffer of its own, so tqio_tell inside fill counts from the start of
    // that body, not of the file. The FLAC position bookkeeping relies on this.
    TQIOContext *dyn = nullptr;
    if (tqio_open_dyn_buf(&dyn) < 0)
        return TQERROR(ENOMEM);
    int ret = fill(dyn);
    uint8_t *buf = nullptr;
    // Closed even after fill has failed, since closing is what hands back the buffer to free. take
    // is skipped in that case, so a failed body never reaches the output.
    int size = tqio_close_dyn_buf(&dyn, &buf);
    if (ret >= 0 && size < 0)
        ret = TQERROR(ENOMEM);
    if (ret >= 0)
        take(buf, (size_t)size);
    tq_free(buf);
    return ret;
}

// Builds a master's body in memory with fill(body) and writes it to pb. 0 or ENOMEM.
template <typename Fill>
int put_master(TQIOContext *pb, uint32_t id, Fill fill)
{
    return build_in_memory(fill, [&](const uint8_t *buf, size_t size) { ebml_put_master(pb, id, buf, size); });
}

// The bytes fill writes, for elements whose size must be known before they go out. 0 or
// ENOMEM.
template <typename Fill>
int render(std::vector<uint8_t> *out, Fill fill)
{
    return build_in_memory(fill, [&](const uint8_t *buf, size_t size) { out->assign(buf, buf + size); });
}

bool is_webm_codec(TQCodecID id)
{
    return id == TQ_CODEC_ID_VP8 || id == TQ_CODEC_ID_VP9 || id == TQ_CODEC_ID_AV1 || id == TQ_CODEC_ID_VORBIS ||
           id == TQ_CODEC_ID_OPUS || id == TQ_CODEC_ID_WEBVTT;
}

// A codec whose attached file needs no mimetype tag: one the attached files' table names,
// or none at all (written as raw bytes).
bool is_attachment_codec(TQCodecID id) { return id == TQ_CODEC_ID_NONE || matroska_attachment_mime(id); }

int matroska_query_codec(TQCodecID id, int std_compliance)
{
    (void)std_compliance;
    // Attachment codecs count as supported, as their streams are stored as files. NONE has to be
    // ruled out by name, because is_attachment_codec accepts it.
    return matroska_codec_name(id) || (is_attachment_codec(id) && id != TQ_CODEC_ID_NONE) ? 1 : 0;
}

int webm_query_codec(TQCodecID id, int std_compliance)
{
    (void)std_compliance;
    return is_webm_codec(id) ? 1 : 0;
}

const char *meta(const TQDictionary *d, const char *key)
{
    const TQDictionaryEntry *e = tq_dict_get(d, key, nullptr, 0);
    return e ? e->value : nullptr;
}

// A video stream whose extradata is a BITMAPINFOHEADER came from a V_MS/VFW/FOURCC track
// (its pictures are laid out as that header says) and is written as one again.
bool is_vfw_stream(const TQCodecParameters *par)
{
    return par->codec_type == TQMEDIA_TYPE_VIDEO && matroska_is_bitmapinfoheader(par->extradata, par->extradata_size);
}

// Refuses what the header could not express, before anything is written. Attachments are judged
// first and return early, since the checks below concern tracks that carry packets.
int check_stream(TQFormatContext *s, MkvMux *mkv, TQStream *st)
{
    const TQCodecParameters *par = st->codecpar;
    const char *codec = tqcodec_get_name(par->codec_id);
    if (par->codec_type == TQMEDIA_TYPE_ATTACHMENT) {
        if (mkv->webm) {
            tq_log(s, LOG_LEVEL_ERROR, "WebM files cannot carry attachments\n");
            return TQERROR(EINVAL);
        }
        // An attachment's file is its extradata, so one without data would have nothing to store.
        if (!meta(st->metadata, "filename") || !par->extradata_size) {
            tq_log(s, LOG_LEVEL_ERROR, "Attachment stream %d needs a filename tag and data\n", st->index);
            return TQERROR(EINVAL);
        }
        if (!meta(st->metadata, "mimetype") && !is_attachment_codec(par->codec_id)) {
            tq_log(s, LOG_LEVEL_ERROR, "Attachment stream %d needs a mimetype tag\n", st->index);
            return TQERROR(EINVAL);
        }
        return 0;
    }
    if (par->codec_type != TQMEDIA_TYPE_VIDEO && par->codec_type != TQMEDIA_TYPE_AUDIO &&
        par->codec_type != TQMEDIA_TYPE_SUBTITLE && par->codec_type != TQMEDIA_TYPE_DATA) {
        tq_log(s, LOG_LEVEL_ERROR, "Stream %d has a media type Matroska cannot carry\n", st->index);
        return TQERROR(EINVAL);
    }
    if (mkv->webm && !is_webm_codec(par->codec_id)) {
        tq_log(s, LOG_LEVEL_ERROR,
               "Only VP8, VP9 and AV1 video, Vorbis and Opus audio and WebVTT subtitles are allowed in WebM; "
               "stream %d is %s\n",
               st->index, codec);
        return TQERROR(EINVAL);
    }
    if (!matroska_codec_name(par->codec_id)) {
        tq_log(s, LOG_LEVEL_ERROR, "Codec %s of stream %d cannot be stored in Matroska\n", codec, st->index);
        return TQERROR(EINVAL);
    }
    // Raw pictures need a colour space code to be readable again. A stream with a bitmap header is
    // exempt, because the header describes the layout.
    if (par->codec_id == TQ_CODEC_ID_RAWVIDEO && !is_vfw_stream(par) &&
        !matroska_raw_colour_space(par->format, par->codec_tag)) {
        tq_log(s, LOG_LEVEL_ERROR, "Raw video of stream %d has a pixel format with no Matroska colour space\n",
               st->index);
        return TQERROR(EINVAL);
    }
    // put_track and put_packet divide by the sample rate or scale with it, and the track entry
    // needs a channel count.
    if (par->codec_type == TQMEDIA_TYPE_AUDIO && (par->sample_rate <= 0 || par->ch_layout.nb_channels <= 0)) {
        tq_log(s, LOG_LEVEL_ERROR, "Audio stream %d needs a sample rate and channels\n", st->index);
        return TQERROR(EINVAL);
    }
    return 0;
}

// A copy of the extradata in the layout Matroska stores for the codec.
int prepare_codec_private(TQFormatContext *s, const TQStream *st, MuxTrack *t)
{
    const TQCodecParameters *par = st->codecpar;
    // The result is 8 + 34 = 42 bytes with the STREAMINFO at offset 8, the only place from which
    // flac_info_offset lets it be rewritten later.
    if (par->codec_id == TQ_CODEC_ID_FLAC && par->extradata_size == 34) {
        // A bare STREAMINFO: Matroska keeps it as a FLAC stream header, marker and block header first.
        static const uint8_t head[8] = {'f', 'L', 'a', 'C', 0x80, 0, 0, 34};
        t->codec_private.assign(head, head + 8);
        t->codec_private.insert(t->codec_private.end(), par->extradata, par->extradata + 34);
        return 0;
    }
    // Extradata that starts with 0x81 is taken to have the stored form already, so it is left
    // alone and put_codec_private writes it unchanged.
    if (par->codec_id == TQ_CODEC_ID_AV1 && par->extradata_size > 0 && par->extradata[0] != 0x81) {
        // Encoders give the sequence header; Matroska keeps it behind the av1C header.
        uint8_t *rec = nullptr;
        int size = 0;
        int ret = tqcodec_av1_config_from_obus(par->extradata, par->extradata_size, &rec, &size);
        if (ret < 0) {
            tq_log(s, LOG_LEVEL_ERROR, "Stream %d: the extradata holds no AV1 sequence header\n", st->index);
            return ret;
        }
        // The record is copied into the vector and the library's buffer freed, so ownership stays
        // simple: the track owns its private data.
        t->codec_private.assign(rec, rec + size);
        tq_free(rec);
        return 0;
    }
    bool h264 = par->codec_id == TQ_CODEC_ID_H264, hevc = par->codec_id == TQ_CODEC_ID_HEVC;
    // Extradata without start codes keeps codec_private empty and nal_lengths false, so both it
    // and the packets are written as they come.
    if (!(h264 || hevc) || !tqcodec_nal_is_annexb(par->extradata, par->extradata_size))
        return 0;
    uint8_t *rec = nullptr;
    int size = 0;
    int ret = h264 ? tqcodec_h264_avcc_from_annexb(par->extradata, par->extradata_size, &rec, &size)
                   : tqcodec_hevc_hvcc_from_annexb(par->extradata, par->extradata_size, &rec, &size);
    if (ret < 0) {
        tq_log(s, LOG_LEVEL_ERROR, "Stream %d: the extradata holds no usable parameter sets\n", st->index);
        return ret;
    }
    t->codec_private.assign(rec, rec + size);
    // Set along with the new record, because the two belong together: a record that announces
    // length fields needs every packet of the track converted to them.
    t->nal_lengths = true;
    tq_free(rec);
    return 0;
}

// Allocates the state, checks all streams and gives out numbers and uids. Nothing is written yet,
// and whether the output is seekable is only looked up in put_header.
int matroska_init(TQFormatContext *s)
{
    MatroskaMuxContext *ctx = static_cast<MatroskaMuxContext *>(s->priv_data);
    ctx->mkv = new (std::nothrow) MkvMux;
    if (!ctx->mkv)
        return TQERROR(ENOMEM);
    MkvMux *mkv = ctx->mkv;
    mkv->webm = !std::strcmp(s->oformat->name, "webm");
    // Sized once, for all streams, so a stream index is always a valid index here and references
    // to elements hold for the life of the muxer.
    mkv->tracks.resize(s->nb_streams);
    uint64_t number = 0, attachment = 0;
    for (unsigned i = 0; i < s->nb_streams; i++) {
        TQStream *st = s->streams[i];
        int ret = check_stream(s, mkv, st);
        if (ret < 0) {
            // A failed init gets no deinit call.
            delete mkv;
            ctx->mkv = nullptr;
            return ret;
        }
        MuxTrack &t = mkv->tracks[i];
        // The track number stays 0, which every later loop takes as the sign of an attachment.
        // Numbers handed to real tracks therefore have no gaps.
        if (st->codecpar->codec_type == TQMEDIA_TYPE_ATTACHMENT) {
            t.uid = ++attachment;
            continue;
        }
        // In WebM, which has no attachments, a cover picture falls through and becomes an ordinary
        // video track.
        if (cover_is_picture_stream(st) && !mkv->webm) {
            t.uid = ++attachment;
            t.picture = true;
            tqformat_set_pts_info(st, 64, 1, 1000);
            continue;
        }
        t.number = ++number;
        t.uid = number;
        if ((ret = prepare_codec_private(s, st, &t)) < 0) {
            delete mkv;
            ctx->mkv = nullptr;
            return ret;
        }
        // Cover pictures have left the loop by now, so an audio file with a cover counts as having
        // no video and gets a cue for each cluster.
        if (st->codecpar->codec_type == TQMEDIA_TYPE_VIDEO)
            mkv->has_video = true;
        // Milliseconds, matching the timestamp scale of 1000000 ns that put_info writes. The
        // cluster limits and the duration arithmetic assume this unit, so the two places have to
        // change together.
        tqformat_set_pts_info(st, 64, 1, 1000);
    }
    return 0;
}

// ---- header elements ----

void put_ebml_header(TQIOContext *pb, bool webm)
{
    put_master(pb, EBML_ID_HEADER, [&](TQIOContext *b) {
        ebml_put_uint(b, EBML_ID_VERSION, 1);
        ebml_put_uint(b, EBML_ID_READVERSION, 1);
        ebml_put_uint(b, EBML_ID_MAXIDLENGTH, 4);
        // Sizes may take up to 8 bytes, the width that the segment size is written with.
        ebml_put_uint(b, EBML_ID_MAXSIZELENGTH, 8);
        ebml_put_string(b, EBML_ID_DOCTYPE, webm ? "webm" : "matroska");
        ebml_put_uint(b, EBML_ID_DOCTYPEVERSION, 4);
        // Lower than the version above: a reader that knows version 2, the one that brought
        // SimpleBlock, can play the file.
        ebml_put_uint(b, EBML_ID_DOCTYPEREADVERSION, 2);
        return 0;
    });
}

int put_info(TQFormatContext *s, MkvMux *mkv)
{
    int64_t start = tqio_tell(s->pb);
    int ret = put_master(s->pb, MKV_ID_INFO, [&](TQIOContext *b) {
        ebml_put_uint(b, MKV_ID_TIMESTAMPSCALE, 1000000);
        ebml_put_string(b, MKV_ID_MUXINGAPP, kMuxingApp);
        const char *encoder = meta(s->metadata, "encoder");
        ebml_put_string(b, MKV_ID_WRITINGAPP, encoder ? encoder : kMuxingApp);
        if (const char *title = meta(s->metadata, "title"))
            ebml_put_string(b, MKV_ID_TITLE, title);
        int64_t us;
        const char *created = meta(s->metadata, "creation_time");
        // DateUTC counts nanoseconds from the start of 2001, so the Unix time in microseconds is
        // shifted and multiplied by 1000. One second into 2001 gives 1000000 microseconds, stored
        // as 1000000000. Extreme dates saturate instead of overflowing, and a time that cannot be
        // parsed is left out.
        if (created && tq_parse_time(&us, created, 0) >= 0)
            ebml_put_sint(b, MKV_ID_DATEUTC, tq_sat_mul<int64_t>(tq_sat_sub<int64_t>(us, 978307200000000LL), 1000));
        // Last, so that its place is known from the end of the element.
        if (mkv->seekable)
            ebml_put_float(b, MKV_ID_DURATION, 0.0);
        return 0;
    });
    mkv->level1.emplace_back(MKV_ID_INFO, start);
    // The Duration is the last child and its value an 8-byte float, so it takes up the final 8
    // bytes before the current position. An element added after it would make the trailer
    // overwrite the wrong bytes.
    if (mkv->seekable)
        mkv->duration_pos = tqio_tell(s->pb) - 8;
    return ret;
}

// Returns a wider signed type so that the top byte can be shifted and the full unsigned range
// kept.
int64_t side_u32le(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (int64_t)p[3] << 24; }

void put_colour(TQIOContext *b, const TQCodecParameters *par)
{
    const TQPacketSideData *light = tqcodec_parameters_get_side_data(par, TQ_PKT_DATA_CONTENT_LIGHT_LEVEL);
    const TQPacketSideData *mastering = tqcodec_parameters_get_side_data(par, TQ_PKT_DATA_MASTERING_DISPLAY_METADATA);
    bool any = par->color_space != TQCOL_SPC_UNSPECIFIED || par->color_primaries != TQCOL_PRI_UNSPECIFIED ||
               par->color_trc != TQCOL_TRC_UNSPECIFIED || par->color_range != TQCOL_RANGE_UNSPECIFIED ||
               par->chroma_location != TQCHROMA_LOC_UNSPECIFIED || light || mastering;
    // Without any known property the Colour element is left out entirely instead of being written
    // empty.
    if (!any)
        return;
    put_master(b, MKV_ID_COLOUR, [&](TQIOContext *c) {
        if (par->color_space != TQCOL_SPC_UNSPECIFIED && par->color_space != TQCOL_SPC_RGB)
            ebml_put_uint(c, MKV_ID_MATRIXCOEFFICIENTS, (uint64_t)par->color_space);
        if (par->color_range != TQCOL_RANGE_UNSPECIFIED)
            ebml_put_uint(c, MKV_ID_RANGE, par->color_range == TQCOL_RANGE_MPEG ? 1 : 2);
        if (par->chroma_location != TQCHROMA_LOC_UNSPECIFIED) {
            // The pairs that chroma_location in the demuxer reads: left gives 1 and 2, centre 2
            // and 2, top 2 and 1, top left 1 and 1.
            int h = par->chroma_location == TQCHROMA_LOC_CENTER || par->chroma_location == TQCHROMA_LOC_TOP ? 2 : 1;
            int v = par->chroma_location == TQCHROMA_LOC_TOPLEFT || par->chroma_location == TQCHROMA_LOC_TOP ? 1 : 2;
            ebml_put_uint(c, MKV_ID_CHROMASITINGHORZ, (uint64_t)h);
            ebml_put_uint(c, MKV_ID_CHROMASITINGVERT, (uint64_t)v);
        }
        if (par->color_trc != TQCOL_TRC_UNSPECIFIED)
            ebml_put_uint(c, MKV_ID_TRANSFERCHARACTERISTICS, (uint64_t)par->color_trc);
        if (par->color_primaries != TQCOL_PRI_UNSPECIFIED)
            ebml_put_uint(c, MKV_ID_PRIMARIES, (uint64_t)par->color_primaries);
        // The size is checked before the cast, so side data too short for the structure is skipped
        // and not read past its end.
        if (light && light->size >= sizeof(TQContentLightMetadata)) {
            const TQContentLightMetadata *l = reinterpret_cast<const TQContentLightMetadata *>(light->data);
            ebml_put_uint(c, MKV_ID_MAXCLL, l->MaxCLL);
            ebml_put_uint(c, MKV_ID_MAXFALL, l->MaxFALL);
        }
        if (mastering && mastering->size >= sizeof(TQMasteringDisplayMetadata)) {
            const TQMasteringDisplayMetadata *m = reinterpret_cast<const TQMasteringDisplayMetadata *>(mastering->data);
            put_master(c, MKV_ID_MASTERINGMETADATA, [&](TQIOContext *mm) {
                if (m->has_primaries) {
                    const TQRational v[8] = {m->display_primaries[0][0], m->display_primaries[0][1],
                                             m->display_primaries[1][0], m->display_primaries[1][1],
                                             m->display_primaries[2][0], m->display_primaries[2][1],
                                             m->white_point[0],          m->white_point[1]};
                    // The eight chromaticity ids follow one another in the order of v: red, green
                    // and blue, then white, each x before y. Reordering v would file values under
                    // the wrong colour.
                    for (int i = 0; i < 8; i++)
                        ebml_put_float(mm, MKV_ID_PRIMARYRCHROMATICITYX + (uint32_t)i, tq_q2d(v[i]));
                }
                if (m->has_luminance) {
                    ebml_put_float(mm, MKV_ID_LUMINANCEMAX, tq_q2d(m->max_luminance));
                    ebml_put_float(mm, MKV_ID_LUMINANCEMIN, tq_q2d(m->min_luminance));
                }
                return 0;
            });
        }
        return 0;
    });
}

// A spherical mapping takes precedence over a display matrix, and only one Projection is written.
// A mapping of another kind returns without writing anything, even when a matrix is present as
// well.
void put_projection(TQIOContext *b, const TQCodecParameters *par)
{
    const TQPacketSideData *sph = tqcodec_parameters_get_side_data(par, TQ_PKT_DATA_SPHERICAL);
    const TQPacketSideData *dm = tqcodec_parameters_get_side_data(par, TQ_PKT_DATA_DISPLAYMATRIX);
    if (sph && sph->size >= sizeof(TQSphericalMapping)) {
        const TQSphericalMapping *m = reinterpret_cast<const TQSphericalMapping *>(sph->data);
        // Starts zeroed because the bytes before the bounds or the padding are never set, yet are
        // written with the rest.
        uint8_t priv[20] = {};
        int priv_size = 0, type;
        auto wb32 = [&](int at, uint32_t v) {
            priv[at] = (uint8_t)(v >> 24);
            priv[at + 1] = (uint8_t)(v >> 16);
            priv[at + 2] = (uint8_t)(v >> 8);
            priv[at + 3] = (uint8_t)v;
        };
        if (m->projection == TQ_SPHERICAL_EQUIRECTANGULAR || m->projection == TQ_SPHERICAL_EQUIRECTANGULAR_TILE) {
            type = 1;
            // Only a tile has bounds to store. A full equirectangular picture keeps priv_size at 0
            // and gets no private element.
            if (m->projection == TQ_SPHERICAL_EQUIRECTANGULAR_TILE) {
                wb32(4, m->bound_top);
                wb32(8, m->bound_bottom);
                wb32(12, m->bound_left);
                wb32(16, m->bound_right);
                priv_size = 20;
            }
        } else if (m->projection == TQ_SPHERICAL_CUBEMAP) {
            type = 2;
            wb32(8, m->padding);
            priv_size = 12;
        } else {
            return;
        }
        put_master(b, MKV_ID_PROJECTION, [&](TQIOContext *p) {
            ebml_put_uint(p, MKV_ID_PROJECTIONTYPE, (uint64_t)type);
            if (priv_size)
                ebml_put_binary(p, MKV_ID_PROJECTIONPRIVATE, priv, (size_t)priv_size);
            ebml_put_float(p, MKV_ID_PROJECTIONPOSEYAW, m->yaw / 65536.0);
            ebml_put_float(p, MKV_ID_PROJECTIONPOSEPITCH, m->pitch / 65536.0);
            ebml_put_float(p, MKV_ID_PROJECTIONPOSEROLL, m->roll / 65536.0);
            return 0;
        });
        return;
    }
    if (dm && dm->size >= 9 * sizeof(int32_t)) {
        double angle = tq_display_rotation_get(reinterpret_cast<const int32_t *>(dm->data));
        // An angle that is not finite cannot be stored usefully, and zero needs no element.
        if (!std::isfinite(angle) || angle == 0)
            return;
        put_master(b, MKV_ID_PROJECTION, [&](TQIOContext *p) {
            ebml_put_uint(p, MKV_ID_PROJECTIONTYPE, 0);
            ebml_put_float(p, MKV_ID_PROJECTIONPOSEROLL, -angle);
            return 0;
        });
    }
}

void put_video(TQIOContext *b, const TQStream *st)
{
    const TQCodecParameters *par = st->codecpar;
    put_master(b, MKV_ID_VIDEO, [&](TQIOContext *v) {
        ebml_put_uint(v, MKV_ID_PIXELWIDTH, (uint64_t)par->width);
        ebml_put_uint(v, MKV_ID_PIXELHEIGHT, (uint64_t)par->height);
        // The codec parameters' aspect comes first and the stream's serves as a fallback. Display
        // sizes are written only if the aspect is known and not square.
        TQRational sar = par->sample_aspect_ratio.num > 0 ? par->sample_aspect_ratio : st->sample_aspect_ratio;
        if (sar.num > 0 && sar.den > 0 && sar.num != sar.den && par->width > 0 && par->height > 0) {
            // Whole display sizes when the aspect allows; else both scaled, so that the ratio
            // survives exactly.
            int64_t dw = (int64_t)par->width * sar.num, dh = par->height;
            // 720x576 at 16:15 gives 11520 / 15 = 768, so 768x576. 720x480 at 32:27 gives 23040,
            // which 27 does not divide: the height becomes 480 * 27 = 12960, and dividing both by
            // their common factor 1440 leaves 16x9, from which the demuxer gets 32:27 back.
            if (dw % sar.den == 0) {
                dw /= sar.den;
            } else {
                dh *= sar.den;
                int64_t g = std::gcd(dw, dh);
                dw /= g;
                dh /= g;
            }
            ebml_put_uint(v, MKV_ID_DISPLAYWIDTH, (uint64_t)dw);
            ebml_put_uint(v, MKV_ID_DISPLAYHEIGHT, (uint64_t)dh);
        }
        const TQPacketSideData *crop = tqcodec_parameters_get_side_data(par, TQ_PKT_DATA_FRAME_CROPPING);
        // Four 32-bit little-endian values in the order of ids. A side with no cropping is left
        // out.
        if (crop && crop->size >= 16) {
            static const uint32_t ids[4] = {MKV_ID_PIXELCROPTOP, MKV_ID_PIXELCROPBOTTOM, MKV_ID_PIXELCROPLEFT,
                                            MKV_ID_PIXELCROPRIGHT};
            for (int i = 0; i < 4; i++)
                if (int64_t c = side_u32le(crop->data + 4 * i))
                    ebml_put_uint(v, ids[i], (uint64_t)c);
        }
        if (par->field_order == TQ_FIELD_PROGRESSIVE) {
            ebml_put_uint(v, MKV_ID_FLAGINTERLACED, 2);
        } else if (par->field_order != TQ_FIELD_UNKNOWN) {
            // Indexed by the field order enum and the reverse of the switch in setup_video, so its
            // entries must follow the enum's order. The first two are placeholders: the unknown
            // and progressive cases never get here.
            static const int orders[] = {0, 0, 1, 6, 9, 14};
            ebml_put_uint(v, MKV_ID_FLAGINTERLACED, 1);
            ebml_put_uint(v, MKV_ID_FIELDORDER, (uint64_t)orders[par->field_order]);
        }
        if (par->codec_id == TQ_CODEC_ID_RAWVIDEO && !is_vfw_stream(par)) {
            uint32_t fcc = matroska_raw_colour_space(par->format, par->codec_tag);
            // The code's first character sits in the top byte, so it is written first whatever the
            // host's byte order.
            uint8_t bytes[4] = {(uint8_t)(fcc >> 24), (uint8_t)(fcc >> 16), (uint8_t)(fcc >> 8), (uint8_t)fcc};
            ebml_put_binary(v, MKV_ID_COLOURSPACE, bytes, 4);
        }
        put_colour(v, par);
        put_projection(v, par);
        return 0;
    });
}

void put_audio(TQIOContext *b, const TQCodecParameters *par)
{
    put_master(b, MKV_ID_AUDIO, [&](TQIOContext *a) {
        ebml_put_float(a, MKV_ID_SAMPLINGFREQUENCY, (double)par->sample_rate);
        ebml_put_uint(a, MKV_ID_CHANNELS, (uint64_t)par->ch_layout.nb_channels);
        int bits = tq_get_exact_bits_per_sample(par->codec_id);
        // For codecs without a fixed sample width the real depth is preferred over the
        // container's. If neither is known, no bit depth is written.
        if (!bits)
            bits = par->bits_per_raw_sample > 0 ? par->bits_per_raw_sample : par->bits_per_coded_sample;
        if (bits > 0)
            ebml_put_uint(a, MKV_ID_BITDEPTH, (uint64_t)bits);
        return 0;
    });
}

// Data streams, the remaining type that check_stream lets through to here, are stored as metadata
// tracks.
uint64_t track_type(TQMediaType type)
{
    switch (type) {
    case TQMEDIA_TYPE_VIDEO: return MKV_TRACK_VIDEO;
    case TQMEDIA_TYPE_AUDIO: return MKV_TRACK_AUDIO;
    case TQMEDIA_TYPE_SUBTITLE: return MKV_TRACK_SUBTITLE;
    default: return MKV_TRACK_METADATA;
    }
}

// Raw video and fixed-width PCM are described by the track's own fields, so their extradata is
// dropped. put_codec_private makes one exception, for raw video that carries a bitmap header.
bool codec_private_carried(TQCodecID id)
{
    return id != TQ_CODEC_ID_RAWVIDEO && tq_get_exact_bits_per_sample(id) == 0;
}

// WebM names WebVTT tracks by their kind; Matroska has one id and the file header as
// CodecPrivate.
const char *track_codec_name(const MkvMux *mkv, const TQStream *st)
{
    // Tested first, because the header decides how the pictures are laid out whatever codec they
    // hold.
    if (is_vfw_stream(st->codecpar) && !mkv->webm)
        return MKV_VFW_CODEC_ID;
    if (st->codecpar->codec_id != TQ_CODEC_ID_WEBVTT || !mkv->webm)
        return matroska_codec_name(st->codecpar->codec_id);
    // Captions win over descriptions and those over metadata. put_track picks the metadata track
    // type by the same precedence, so a change here needs one there.
    if (st->disposition & TQ_DISPOSITION_CAPTIONS)
        return "D_WEBVTT/CAPTIONS";
    if (st->disposition & TQ_DISPOSITION_DESCRIPTIONS)
        return "D_WEBVTT/DESCRIPTIONS";
    if (st->disposition & TQ_DISPOSITION_METADATA)
        return "D_WEBVTT/METADATA";
    return "D_WEBVTT/SUBTITLES";
}

void put_codec_private(TQIOContext *e, const MkvMux *mkv, const TQCodecParameters *par, const MuxTrack *t)
{
    // A private block made by prepare_codec_private replaces the stream's extradata, which would
    // be in the wrong layout.
    if (!t->codec_private.empty()) {
        ebml_put_binary(e, MKV_ID_CODECPRIVATE, t->codec_private.data(), t->codec_private.size());
        return;
    }
    if (par->codec_id == TQ_CODEC_ID_WEBVTT && !mkv->webm && par->extradata_size <= 0) {
        // Readers rebuild the file from this header; without one they cannot.
        static const char header[] = "WEBVTT";
        // One byte less than the array, so the terminating zero stays out of the file.
        ebml_put_binary(e, MKV_ID_CODECPRIVATE, header, sizeof header - 1);
        return;
    }
    if (par->extradata_size > 0 && (codec_private_carried(par->codec_id) || is_vfw_stream(par)))
        ebml_put_binary(e, MKV_ID_CODECPRIVATE, par->extradata, (size_t)par->extradata_size);
}

// The legacy Language holds a three-letter code; a tag that has one is written in both
// fields, so that readers of either see the language.
void put_language(TQIOContext *e, const char *lang, uint32_t legacy_id, uint32_t bcp47_id)
{
    // A missing or untranslatable language is written as "und", not left out, as readers would
    // otherwise assume the format's default, English.
    std::string legacy = lang ? language_iso639_2(lang) : "";
    ebml_put_string(e, legacy_id, legacy.empty() ? "und" : legacy.c_str());
    // A tag that is already a three-letter code says nothing more in the newer field, so only
    // other tags are written there.
    if (lang && *lang && !language_is_iso639_2(lang))
        ebml_put_string(e, bcp47_id, lang);
}

// Where FLAC's STREAMINFO starts in the TrackEntry being built, given the end of the
// CodecPrivate just written, or -1 when it is not to be rewritten.
int64_t flac_info_offset(const MkvMux *mkv, const TQCodecParameters *par, const MuxTrack *t, int64_t private_end)
{
    // On a pipe nothing can be rewritten later, so no position is worth tracking.
    if (!mkv->seekable || par->codec_id != TQ_CODEC_ID_FLAC)
        return -1;
    const bool own = !t->codec_private.empty();
    const uint8_t *cp = own ? t->codec_private.data() : par->extradata;
    const int n = own ? (int)t->codec_private.size() : par->extradata_size;
    // The offset is usable only if the STREAMINFO directly follows the 4-byte marker and the
    // 4-byte block header. Any other layout keeps the header it came with.
    if (!cp || flac_streaminfo_of(cp, n) != cp + 8)
        return -1;
    // With 42 private bytes that end at offset 100, the data starts at 58 and the STREAMINFO at
    // 66, running exactly to the end.
    return private_end - n + 8;
}

// Writes one track entry and, on the way, fills in default_duration, codec_delay_ns and
// flac_info_from_end of t. put_packet uses the first two, so the Tracks have to be written before
// any block.
void put_track(TQIOContext *b, const MkvMux *mkv, TQStream *st, MuxTrack *t, bool make_default)
{
    const TQCodecParameters *par = st->codecpar;
    put_master(b, MKV_ID_TRACKENTRY, [&](TQIOContext *e) {
        ebml_put_uint(e, MKV_ID_TRACKNUMBER, t->number);
        ebml_put_uint(e, MKV_ID_TRACKUID, t->uid);
        bool webvtt_metadata = mkv->webm && par->codec_id == TQ_CODEC_ID_WEBVTT &&
                               (st->disposition & TQ_DISPOSITION_METADATA) &&
                               !(st->disposition & (TQ_DISPOSITION_CAPTIONS | TQ_DISPOSITION_DESCRIPTIONS));
        ebml_put_uint(e, MKV_ID_TRACKTYPE, webvtt_metadata ? (uint64_t)MKV_TRACK_METADATA : track_type(par->codec_type));
        ebml_put_uint(e, MKV_ID_FLAGLACING, 0);
        ebml_put_string(e, MKV_ID_CODECID, track_codec_name(mkv, st));
        put_codec_private(e, mkv, par, t);
        // Must directly follow put_codec_private: the current position is taken as the end of the
        // private data, and any element in between would shift the result.
        const int64_t info_at = flac_info_offset(mkv, par, t, tqio_tell(e));
        put_language(e, meta(st->metadata, "language"), MKV_ID_LANGUAGE, MKV_ID_LANGUAGEBCP47);
        if (const char *title = meta(st->metadata, "title"))
            ebml_put_string(e, MKV_ID_NAME, title);
        ebml_put_uint(e, MKV_ID_FLAGDEFAULT, (st->disposition & TQ_DISPOSITION_DEFAULT) || make_default ? 1 : 0);
        int nb_flags;
        const MatroskaFlagRow *flags = matroska_flag_table(&nb_flags);
        // The default flag is in the table too but was written just above, where make_default
        // could be taken into account. The others are written only when set.
        for (int i = 0; i < nb_flags; i++)
            if (flags[i].id != MKV_ID_FLAGDEFAULT && (st->disposition & flags[i].disposition))
                ebml_put_uint(e, flags[i].id, 1);
        TQRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : par->framerate;
        if (par->codec_type == TQMEDIA_TYPE_VIDEO && rate.num > 0 && rate.den > 0) {
            // 24000/1001 frames per second gives 41708333 ns. Rounded to the nearest millisecond
            // that is 42, the form in which put_packet compares it with block durations.
            int64_t ns = tq_rescale(1000000000, rate.den, rate.num);
            ebml_put_uint(e, MKV_ID_DEFAULTDURATION, (uint64_t)ns);
            t->default_duration = (ns + 500000) / 1000000;
        }
        if (par->codec_type == TQMEDIA_TYPE_AUDIO && par->initial_padding > 0 && par->sample_rate > 0) {
            // Remembered as well as written, because the end of the played time has to be reduced
            // by the same delay: 312 samples at 48000 Hz are 6500000 ns.
            t->codec_delay_ns = tq_rescale(par->initial_padding, 1000000000, par->sample_rate);
            ebml_put_uint(e, MKV_ID_CODECDELAY, (uint64_t)t->codec_delay_ns);
        }
        if (par->codec_type == TQMEDIA_TYPE_AUDIO && par->seek_preroll > 0)
            ebml_put_uint(e, MKV_ID_SEEKPREROLL, (uint64_t)tq_rescale(par->seek_preroll, 1000000000, par->sample_rate));
        if (par->codec_type == TQMEDIA_TYPE_VIDEO)
            put_video(e, st);
        else if (par->codec_type == TQMEDIA_TYPE_AUDIO)
            put_audio(e, par);
        // Measured from the end because the entry's id and size are put in front of the body
        // later. The distance to the end is not affected by them, whereas an offset from the start
        // would be.
        if (info_at >= 0)
            t->flac_info_from_end = tqio_tell(e) - info_at;
        return 0;
    });
}

int put_tracks(TQFormatContext *s, MkvMux *mkv)
{
    mkv->level1.emplace_back(MKV_ID_TRACKS, tqio_tell(s->pb));
    // A type none of whose tracks is marked default has its first track marked, as players
    // of these files expect one default track of each kind.
    std::vector<bool> make_default(s->nb_streams, false);
    for (unsigned i = 0; i < s->nb_streams; i++) {
        // Attachments and pictures have no track entry, so they neither get a default flag nor
        // count towards one.
        if (!mkv->tracks[i].number)
            continue;
        TQMediaType type = s->streams[i]->codecpar->codec_type;
        bool has_default = false, earlier = false;
        for (unsigned j = 0; j < s->nb_streams; j++)
            if (mkv->tracks[j].number && s->streams[j]->codecpar->codec_type == type) {
                has_default = has_default || (s->streams[j]->disposition & TQ_DISPOSITION_DEFAULT);
                earlier = earlier || j < i;
            }
        // True just for the first track of a type in which no track has the disposition.
        make_default[i] = !has_default && !earlier;
    }
    // The element bodies are built inside out: a STREAMINFO's distance from the end of the
    // TrackEntry becomes one from the end of Tracks, then a place in the file.
    std::vector<int64_t> at(s->nb_streams, -1);
    int ret = put_master(s->pb, MKV_ID_TRACKS, [&](TQIOContext *b) {
        for (unsigned i = 0; i < s->nb_streams; i++) {
            MuxTrack &t = mkv->tracks[i];
            if (!t.number)
                continue;
            put_track(b, mkv, s->streams[i], &t, make_default[i]);
            // The entry has just been written, so its end is the current position in the Tracks
            // body. Subtracting the distance turns it into an offset in that body.
            if (t.flac_info_from_end >= 0)
                at[i] = tqio_tell(b) - t.flac_info_from_end;
        }
        // A second pass, since the distance to the end of the Tracks body is known only once the
        // last entry is in.
        for (unsigned i = 0; i < s->nb_streams; i++)
            if (at[i] >= 0)
                mkv->tracks[i].flac_info_from_end = tqio_tell(b) - at[i];
        return 0;
    });
    for (unsigned i = 0; i < s->nb_streams && ret >= 0; i++) {
        MuxTrack &t = mkv->tracks[i];
        if (at[i] >= 0) {
            // The Tracks element has reached the output and its body ends at the current position,
            // so subtracting the distance gives the absolute place that the trailer seeks to.
            t.flac_info_pos = tqio_tell(s->pb) - t.flac_info_from_end;
            flac_final_info_init(&t.flac, s->streams[i]->codecpar);
        }
    }
    return ret;
}

// Chapters without a positive id are numbered by their position, from 1, since a uid must not be
// zero. Both the chapter and its tags use this function, which keeps the tags pointing at the
// right chapter.
uint64_t chapter_uid(const TQChapter *c, unsigned i) { return c->id > 0 ? (uint64_t)c->id : i + 1; }

int put_chapters(TQFormatContext *s, MkvMux *mkv)
{
    if (!s->nb_chapters)
        return 0;
    mkv->level1.emplace_back(MKV_ID_CHAPTERS, tqio_tell(s->pb));
    return put_master(s->pb, MKV_ID_CHAPTERS, [&](TQIOContext *b) {
        return put_master(b, MKV_ID_EDITIONENTRY, [&](TQIOContext *ed) {
            ebml_put_uint(ed, MKV_ID_EDITIONUID, 1);
            for (unsigned i = 0; i < s->nb_chapters; i++) {
                const TQChapter *c = s->chapters[i];
                TQRational ns = {1, 1000000000};
                int64_t start = tq_rescale_q(c->start, c->time_base, ns);
                int64_t end = tq_rescale_q(c->end, c->time_base, ns);
                // An error here passes up through both enclosing bodies, so no part of the
                // Chapters element is written and the header fails. A chapter of zero length is
                // accepted.
                if (start < 0 || end < start) {
                    tq_log(s, LOG_LEVEL_ERROR, "Chapter %u has invalid times\n", i);
                    return TQERROR(EINVAL);
                }
                put_master(ed, MKV_ID_CHAPTERATOM, [&](TQIOContext *a) {
                    ebml_put_uint(a, MKV_ID_CHAPTERUID, chapter_uid(c, i));
                    ebml_put_uint(a, MKV_ID_CHAPTERTIMESTART, (uint64_t)start);
                    ebml_put_uint(a, MKV_ID_CHAPTERTIMEEND, (uint64_t)end);
                    if (const char *title = meta(c->metadata, "title"))
                        put_master(a, MKV_ID_CHAPTERDISPLAY, [&](TQIOContext *d) {
                            ebml_put_string(d, MKV_ID_CHAPSTRING, title);
                            put_language(d, meta(c->metadata, "language"), MKV_ID_CHAPLANGUAGE,
                                         MKV_ID_CHAPLANGUAGEBCP47);
                            return 0;
                        });
                    return 0;
                });
            }
            return 0;
        });
    });
}

// A picture's type follows its codec (it may have been encoded anew); another file keeps
// the type it came with.
const char *attachment_mime(const TQStream *st, const MuxTrack &t)
{
    if (t.picture)
        return cover_mime_of_codec(st->codecpar->codec_id);
    if (const char *m = meta(st->metadata, "mimetype"))
        return m;
    const char *m = matroska_attachment_mime(st->codecpar->codec_id);
    return m ? m : "application/octet-stream";
}

const char *attachment_name(const TQStream *st)
{
    if (const char *name = meta(st->metadata, "filename"))
        return name;
    return st->codecpar->codec_id == TQ_CODEC_ID_PNG ? "cover.png" : "cover.jpg";
}

// Whether stream i is an attachment that has its file: a picture that never came has none.
bool has_attachment(const MkvMux *mkv, unsigned i)
{
    const MuxTrack &t = mkv->tracks[i];
    // Also false for real tracks, so callers can use it as the only test. A picture counts once
    // its packet has left bytes in covers.
    return !t.number && (!t.picture || !mkv->covers.pictures[i].empty());
}

int put_attachments(TQFormatContext *s, MkvMux *mkv)
{
    bool any = false;
    for (unsigned i = 0; i < s->nb_streams; i++)
        any = any || has_attachment(mkv, i);
    // An Attachments element without files is not written, nor does it get a SeekHead entry.
    if (!any)
        return 0;
    mkv->level1.emplace_back(MKV_ID_ATTACHMENTS, tqio_tell(s->pb));
    return put_master(s->pb, MKV_ID_ATTACHMENTS, [&](TQIOContext *b) {
        for (unsigned i = 0; i < s->nb_streams; i++) {
            const MuxTrack &t = mkv->tracks[i];
            if (!has_attachment(mkv, i))
                continue;
            const TQStream *st = s->streams[i];
            put_master(b, MKV_ID_ATTACHEDFILE, [&](TQIOContext *f) {
                if (const char *title = meta(st->metadata, "title"))
                    ebml_put_string(f, MKV_ID_FILEDESCRIPTION, title);
                ebml_put_string(f, MKV_ID_FILENAME, attachment_name(st));
                ebml_put_string(f, MKV_ID_FILEMEDIATYPE, attachment_mime(st, t));
                // A picture's bytes come from the packet that was held back, and any other file's
                // from the stream's extradata.
                if (t.picture)
                    ebml_put_binary(f, MKV_ID_FILEDATA, mkv->covers.pictures[i].data(), mkv->covers.pictures[i].size());
                else
                    ebml_put_binary(f, MKV_ID_FILEDATA, st->codecpar->extradata, (size_t)st->codecpar->extradata_size);
                ebml_put_uint(f, MKV_ID_FILEUID, t.uid);
                return 0;
            });
        }
        return 0;
    });
}

// One Tag element for the entries of dict that no other element carries.
void put_tag(TQIOContext *b, const TQDictionary *dict, uint32_t target_id, uint64_t target_uid,
             std::initializer_list<const char *> skip)
{
    std::vector<const TQDictionaryEntry *> entries;
    // Entries are collected first, so that a dictionary in which every key is skipped leaves no
    // empty Tag behind. Keys are compared without regard to case.
    for (const TQDictionaryEntry *e = nullptr; (e = tq_dict_iterate(dict, e));) {
        bool skipped = false;
        for (const char *k : skip)
            skipped = skipped || !tq_strcasecmp(e->key, k);
        if (!skipped)
            entries.push_back(e);
    }
    if (entries.empty())
        return;
    put_master(b, MKV_ID_TAG, [&](TQIOContext *t) {
        put_master(t, MKV_ID_TARGETS, [&](TQIOContext *g) {
            // Level 30 is the track or chapter level and 50 that of the whole album or film. A
            // target id of 0 therefore means the file itself, and no uid is written.
            ebml_put_uint(g, MKV_ID_TARGETTYPEVALUE, target_id ? 30 : 50);
            if (target_id)
                ebml_put_uint(g, target_id, target_uid);
            return 0;
        });
        for (const TQDictionaryEntry *e : entries)
            put_master(t, MKV_ID_SIMPLETAG, [&](TQIOContext *st) {
                std::string name = e->key;
                // Tag names are upper case by Matroska's convention. The cast to unsigned char is
                // needed because toupper is undefined for negative values.
                for (char &ch : name)
                    ch = (char)std::toupper((unsigned char)ch);
                ebml_put_string(st, MKV_ID_TAGNAME, name.c_str());
                ebml_put_string(st, MKV_ID_TAGSTRING, e->value);
                return 0;
            });
        return 0;
    });
}

int put_tags(TQFormatContext *s, MkvMux *mkv)
{
    int64_t start = tqio_tell(s->pb);
    TQIOContext *dyn = nullptr;
    // Builds the body by hand instead of through put_master, because whether any Tag exists is
    // known only afterwards. An empty body writes no element and adds nothing to level1.
    if (tqio_open_dyn_buf(&dyn) < 0)
        return TQERROR(ENOMEM);
    put_tag(dyn, s->metadata, 0, 0, {"title", "encoder", "creation_time", "muxing_app", "duration"});
    for (unsigned i = 0; i < s->nb_streams; i++) {
        const MuxTrack &t = mkv->tracks[i];
        // Keys that have an element of their own are skipped: title and language for a track,
        // title, file name and type for an attachment. A picture that never arrived has no uid in
        // the file, so its tags are dropped too.
        if (t.number)
            put_tag(dyn, s->streams[i]->metadata, MKV_ID_TAGTRACKUID, t.uid, {"title", "language", "duration"});
        else if (has_attachment(mkv, i))
            put_tag(dyn, s->streams[i]->metadata, MKV_ID_TAGATTACHMENTUID, t.uid, {"title", "filename", "mimetype"});
    }
    for (unsigned i = 0; i < s->nb_chapters; i++)
        put_tag(dyn, s->chapters[i]->metadata, MKV_ID_TAGCHAPTERUID, chapter_uid(s->chapters[i], i),
                {"title", "language"});
    uint8_t *buf = nullptr;
    int size = tqio_close_dyn_buf(&dyn, &buf);
    if (size < 0)
        return TQERROR(ENOMEM);
    if (size > 0) {
        mkv->level1.emplace_back(MKV_ID_TAGS, start);
        ebml_put_master(s->pb, MKV_ID_TAGS, buf, (size_t)size);
    }
    tq_free(buf);
    return 0;
}

// Writes everything up to the first cluster. It is passed to the cover_wait functions instead of
// being called directly, so it can run later than matroska_write_header, once the pictures are
// there.
int put_header(TQFormatContext *s)
{
    MkvMux *mkv = state(s);
    TQIOContext *pb = s->pb;
    // Has to be set before put_info and put_tracks, which decide by it whether to leave room for
    // the values filled in at the end.
    mkv->seekable = pb->seekable != 0;
    put_ebml_header(pb, mkv->webm);
    ebml_put_id(pb, MKV_ID_SEGMENT);
    mkv->segment_size_pos = tqio_tell(pb);
    // The unknown size is written in the full 8 bytes, so the trailer can put the real one over it
    // without moving anything. On a pipe it stays.
    ebml_put_size(pb, EBML_UNKNOWN_SIZE, 8);
    mkv->segment_start = tqio_tell(pb);
    if (mkv->seekable) {
        mkv->seekhead_pos = tqio_tell(pb);
        // First thing in the segment, so that readers find the SeekHead at once. The space remains
        // a valid Void if no SeekHead is written into it.
        ebml_put_void(pb, kSeekHeadReserve);
    }
    int ret;
    // The order matters for two of these: attachments and tags both refer to uids and covers that
    // are settled by now, and each step appends its own position to level1.
    if ((ret = put_info(s, mkv)) < 0 || (ret = put_tracks(s, mkv)) < 0 || (ret = put_chapters(s, mkv)) < 0 ||
        (ret = put_attachments(s, mkv)) < 0 || (ret = put_tags(s, mkv)) < 0)
        return ret;
    return pb->error < 0 ? pb->error : 0;
}

// ---- clusters ----

int flush_cluster(TQFormatContext *s, MkvMux *mkv)
{
    return mkv_cluster_write(&mkv->cluster, s->pb, MKV_ID_CLUSTER);
}

int open_cluster(TQFormatContext *s, MkvMux *mkv, int64_t ts)
{
    // The previous cluster has to be out before the position below is read, or the cues would
    // point into it.
    int ret = flush_cluster(s, mkv);
    if (ret < 0)
        return ret;
    if ((ret = mkv_cluster_open(&mkv->cluster)) < 0)
        return ret;
    mkv->cluster_pos = tqio_tell(s->pb);
    mkv->cluster_ts = ts;
    // Block timestamps are stored relative to this one, so put_packet must subtract the same value
    // that is written here.
    ebml_put_uint(mkv->cluster.head, MKV_ID_CLUSTERTIMESTAMP, (uint64_t)ts);
    return 0;
}

// The order of the tests matters only for the first: without an open cluster the sizes and times
// below have no meaning.
bool needs_new_cluster(const MkvMux *mkv, int64_t ts, bool video_key, int64_t block_bytes)
{
    if (!mkv->cluster.head || !mkv_cluster_has_room(&mkv->cluster, block_bytes))
        return true;
    int64_t rel = ts - mkv->cluster_ts;
    // A block stores its time as a signed 16-bit offset from the cluster's. Reordered frames can
    // lie before the cluster's start, so the lower bound counts too.
    if (rel > INT16_MAX || rel < INT16_MIN)
        return true;
    if (rel >= kClusterMaxSpan || mkv_cluster_size(&mkv->cluster) >= kClusterMaxBytes)
        return true;
    // A cluster that starts at 5000 takes a key frame at 5800, but one at 6200 opens the next,
    // 1200 being past the limit. Seeking then tends to land at the start of a cluster.
    return video_key && rel >= kClusterKeySpan;
}

void put_block_header(TQIOContext *b, uint64_t track, int16_t rel, int flags)
{
    // Takes the variable-length form of the track number plus three bytes. For track 1 that is 4
    // bytes, which put_packet counts as ebml_size_bytes + 3.
    ebml_put_size(b, track, 0);
    tqio_wb16(b, (unsigned)(uint16_t)rel);
    tqio_w8(b, flags);
}

// A WebVTT cue's identifier and settings (packet side data) where each mapping keeps them:
// WebM puts them before the text, one line each; Matroska into a block addition (ID 1) as
// the settings line then the identifier line. False when the cue has neither, or for
// Matroska with an addition of its own already. *payload is left empty when the packet's
// bytes are written as they are; *addition is the side data layout (8-byte ID first).
bool webvtt_cue_block(const MkvMux *mkv, const TQPacket *pkt, std::string *payload, std::string *addition)
{
    size_t id_size = 0, settings_size = 0;
    const uint8_t *id = tq_packet_get_side_data(pkt, TQ_PKT_DATA_WEBVTT_IDENTIFIER, &id_size);
    const uint8_t *settings = tq_packet_get_side_data(pkt, TQ_PKT_DATA_WEBVTT_SETTINGS, &settings_size);
    // Side data has no terminating zero, so the strings are built with their lengths; absent data
    // becomes an empty string.
    std::string id_text(id ? reinterpret_cast<const char *>(id) : "", id ? id_size : 0);
    std::string settings_text(settings ? reinterpret_cast<const char *>(settings) : "", settings ? settings_size : 0);
    if (mkv->webm) {
        *payload = id_text + "\n" + settings_text + "\n" +
                   (pkt->data ? std::string(reinterpret_cast<const char *>(pkt->data), (size_t)pkt->size) : "");
        return false;
    }
    // An addition that came with the packet is kept, as the block gets only one.
    size_t own = 0;
    if ((id_text.empty() && settings_text.empty()) ||
        tq_packet_get_side_data(pkt, TQ_PKT_DATA_MATROSKA_BLOCKADDITIONAL, &own))
        return false;
    *addition = std::string(7, '\0') + '\1' + settings_text + "\n" + id_text + "\n";
    return true;
}

// The padding a packet's skip-samples side data marks at its end, in nanoseconds.
int64_t discard_padding_ns(const TQPacket *pkt, int sample_rate)
{
    const uint32_t padding = mux_packet_padding(pkt);
    // 648 samples at 48000 Hz are 13500000 ns. Without a sample rate, as for video, the result is
    // 0.
    return padding && sample_rate > 0 ? tq_rescale(padding, 1000000000, sample_rate) : 0;
}

// Turns one packet into a block: converts the payload, opens a cluster if needed, adds a cue,
// chooses between SimpleBlock and BlockGroup, and moves the end of the played time along. The
// order of the cluster and cue steps is fixed, since a cue needs the position of the cluster its
// block lands in.
int put_packet(TQFormatContext *s, TQPacket *pkt)
{
    MkvMux *mkv = state(s);
    MuxTrack &t = mkv->tracks[pkt->stream_index];
    TQStream *st = s->streams[pkt->stream_index];
    if (!t.number) {
        tq_log(s, LOG_LEVEL_ERROR, "Attachment streams carry no packets\n");
        return TQERROR(EINVAL);
    }
    // The finished STREAMINFO describes the whole stream, so each packet of such a track has to be
    // counted.
    if (t.flac_info_pos >= 0)
        flac_final_info_add(&t.flac, pkt);
    // The presentation time is preferred and the decoding time is only a fallback. Cluster times
    // are unsigned in the file, hence the refusal of negative values.
    int64_t ts = pkt->pts != NO_TIMESTAMP ? pkt->pts : pkt->dts;
    if (ts == NO_TIMESTAMP || ts < 0) {
        tq_log(s, LOG_LEVEL_ERROR, "Matroska blocks need a timestamp that is not negative (stream %d)\n",
               pkt->stream_index);
        return TQERROR(EINVAL);
    }
    const uint8_t *data = pkt->data;
    int size = pkt->size;
    uint8_t *converted = nullptr;
    if (t.nal_lengths) {
        int ret = tqcodec_nal_annexb_to_lengths(data, size, &converted, &size);
        if (ret < 0)
            return ret;
        data = converted;
    }
    // The cluster keeps the payload by reference until it is written: the packet's own
    // buffer, or the converted copy handed to a buffer of its own.
    const TQBufferRef *payload_ref = pkt->buf;
    TQBufferRef *converted_ref = nullptr;
    if (converted) {
        // From here the buffer reference owns the converted bytes. Only when creating it fails do
        // they still have to be freed by hand.
        converted_ref = tq_buffer_create(converted, (size_t)size, tq_buffer_default_free, nullptr, 0);
        if (!converted_ref) {
            tq_free(converted);
            return TQERROR(ENOMEM);
        }
        payload_ref = converted_ref;
    }
    // Drops this function's reference on every return below. It is declared after converted_ref,
    // so it runs while that variable still exists.
    std::unique_ptr<TQBufferRef *, void (*)(TQBufferRef **)> converted_guard(&converted_ref, tq_buffer_unref);
    bool key = (pkt->flags & TQ_PKT_FLAG_KEY) != 0;
    bool is_video = st->codecpar->codec_type == TQMEDIA_TYPE_VIDEO;
    // A block's own header and its group's children add well under 64 KiB to its payload.
    if (needs_new_cluster(mkv, ts, is_video && key, (int64_t)size + (64 << 10))) {
        int ret = open_cluster(s, mkv, ts);
        if (ret < 0)
            return ret;
        // Without video every cluster gets one cue, made from its first block. With video only key
        // frames are worth seeking to, and they are added below.
        if (!mkv->has_video)
            mkv->cues.push_back(CueEntry{ts, t.number, mkv->cluster_pos});
    }
    if (is_video && key)
        mkv->cues.push_back(CueEntry{ts, t.number, mkv->cluster_pos});
    // The cast cannot lose anything: needs_new_cluster has kept the difference within 16 bits, or
    // a new cluster has made it 0.
    int16_t rel = (int16_t)(ts - mkv->cluster_ts);
    size_t add_size = 0;
    const uint8_t *add = tq_packet_get_side_data(pkt, TQ_PKT_DATA_MATROSKA_BLOCKADDITIONAL, &add_size);
    std::string cue_add, payload;
    // A WebM cue comes back in payload with false, a Matroska one in cue_add with true. Both
    // strings live until the end of the function, so add and data may point into them.
    if (st->codecpar->codec_id == TQ_CODEC_ID_WEBVTT && webvtt_cue_block(mkv, pkt, &payload, &cue_add)) {
        add = reinterpret_cast<const uint8_t *>(cue_add.data());
        add_size = cue_add.size();
    }
    if (!payload.empty()) {
        data = reinterpret_cast<const uint8_t *>(payload.data());
        size = (int)payload.size();
        payload_ref = nullptr;  // copied: the string does not outlive this call
    }
    int64_t discard_ns = discard_padding_ns(pkt, st->codecpar->sample_rate);
    // The packet's duration counts the samples it keeps; the block's counts its padding too.
    // Halves round down here because the kept part's round up: a 20 ms frame of 6.5 ms
    // kept and 13.5 ms padding stays 20 ms.
    int64_t block_duration = pkt->duration > 0 ? pkt->duration + (discard_ns + 499999) / 1000000 : 0;
    bool keep_duration = block_duration > 0 && block_duration != t.default_duration;
    // A SimpleBlock has no room for a duration, an addition or padding. Subtitles always get a
    // group, and so does any packet with a duration on a track without a default one, audio
    // included.
    bool group = keep_duration || (add && add_size >= 8) || discard_ns > 0 ||
                 st->codecpar->codec_type == TQMEDIA_TYPE_SUBTITLE;
    TQIOContext *c = mkv->cluster.head;
    // The track number in its variable length, two bytes of time, one of flags, then the payload.
    // It is needed in advance because the size goes out before the payload.
    const uint64_t block_size = (uint64_t)(ebml_size_bytes(t.number) + 3 + size);
    int ret;
    if (!group) {
        ebml_put_id(c, MKV_ID_SIMPLEBLOCK);
        ebml_put_size(c, block_size, 0);
        // In a SimpleBlock the flags byte says whether the frame is a key frame (0x80) and whether
        // it may be dropped (1).
        put_block_header(c, t.number, rel, (key ? 0x80 : 0) | ((pkt->flags & TQ_PKT_FLAG_DISPOSABLE) ? 1 : 0));
        ret = mkv_cluster_add_payload(&mkv->cluster, payload_ref, data, size);
    } else {
        // The group's children after the block are built first: the group's size needs them.
        std::vector<uint8_t> rest;
        ret = render(&rest, [&](TQIOContext *g) {
            if (block_duration > 0)
                ebml_put_uint(g, MKV_ID_BLOCKDURATION, (uint64_t)block_duration);
            // The reference is relative to this block, so after a block at 40 one at 80 stores
            // -40. A key frame must not have it: in a group, its absence is what marks one.
            if (!key && t.last_ts != NO_TIMESTAMP)
                ebml_put_sint(g, MKV_ID_REFERENCEBLOCK, t.last_ts - ts);
            if (discard_ns > 0)
                ebml_put_sint(g, MKV_ID_DISCARDPADDING, discard_ns);
            if (add && add_size >= 8) {
                uint64_t add_id = 0;
                // The side data starts with the addition's id, 8 bytes with the highest first. The
                // rest is the addition itself.
                for (int i = 0; i < 8; i++)
                    add_id = add_id << 8 | add[i];
                put_master(g, MKV_ID_BLOCKADDITIONS, [&](TQIOContext *a) {
                    return put_master(a, MKV_ID_BLOCKMORE, [&](TQIOContext *m) {
                        ebml_put_uint(m, MKV_ID_BLOCKADDID, add_id);
                        ebml_put_binary(m, MKV_ID_BLOCKADDITIONAL, add + 8, add_size - 8);
                        return 0;
                    });
                });
            }
            return 0;
        });
        if (ret < 0)
            return ret;
        // For track 1 and 100 payload bytes, block_size is 104 and the whole Block element 1 + 1 +
        // 104 = 106 bytes. The group's size is this plus the children in rest.
        const uint64_t block_element = (uint64_t)ebml_id_size(MKV_ID_BLOCK) + ebml_size_bytes(block_size) + block_size;
        ebml_put_id(c, MKV_ID_BLOCKGROUP);
        ebml_put_size(c, block_element + rest.size(), 0);
        ebml_put_id(c, MKV_ID_BLOCK);
        ebml_put_size(c, block_size, 0);
        // No key flag here, as a Block has none; the reference among the children carries that.
        put_block_header(c, t.number, rel, 0);
        ret = mkv_cluster_add_payload(&mkv->cluster, payload_ref, data, size);
        // Has to come after the payload was added, because the children follow the block in the
        // group.
        if (ret >= 0 && !rest.empty())
            tqio_write(c, rest.data(), (int)rest.size());
    }
    if (ret < 0)
        return ret;
    if (c->error < 0)
        return c->error;
    // Done only where the output can seek. On a pipe the cluster goes out through flush_cluster
    // alone.
    if (mkv->seekable && (ret = mkv_cluster_stream(&mkv->cluster, s->pb, MKV_ID_CLUSTER)) < 0)
        return ret;
    // Updated after the group was built, since the reference above needs the time of the block
    // before.
    t.last_ts = ts;
    // Played time ends before the padding, and starts after the codec's delay.
    double end = (double)ts + (double)block_duration - (double)(discard_ns + t.codec_delay_ns) / 1e6;
    // A maximum, not the last value, because tracks interleave and reordered frames can end
    // earlier than those before them.
    if (end > mkv->end_ms)
        mkv->end_ms = end;
    return 0;
}

// ---- trailer ----

int put_cues(TQFormatContext *s, MkvMux *mkv)
{
    if (mkv->cues.empty())
        return 0;
    mkv->level1.emplace_back(MKV_ID_CUES, tqio_tell(s->pb));
    return put_master(s->pb, MKV_ID_CUES, [&](TQIOContext *b) {
        for (const CueEntry &c : mkv->cues)
            put_master(b, MKV_ID_CUEPOINT, [&](TQIOContext *p) {
                ebml_put_uint(p, MKV_ID_CUETIME, (uint64_t)c.ts);
                return put_master(p, MKV_ID_CUETRACKPOSITIONS, [&](TQIOContext *tp) {
                    ebml_put_uint(tp, MKV_ID_CUETRACK, c.track);
                    // Relative to the start of the segment's data, so the value stays right
                    // wherever the segment itself begins.
                    ebml_put_uint(tp, MKV_ID_CUECLUSTERPOSITION, (uint64_t)(c.cluster_pos - mkv->segment_start));
                    return 0;
                });
            });
        return 0;
    });
}

int fill_seekhead(TQFormatContext *s, MkvMux *mkv)
{
    TQIOContext *dyn = nullptr;
    if (tqio_open_dyn_buf(&dyn) < 0)
        return TQERROR(ENOMEM);
    put_master(dyn, MKV_ID_SEEKHEAD, [&](TQIOContext *b) {
        for (const auto &l : mkv->level1)
            put_master(b, MKV_ID_SEEK, [&](TQIOContext *e) {
                // The ids of all elements entered in level1 are four bytes long, so writing four
                // with the highest first gives each exactly as it stands in the file.
                uint8_t id[4] = {(uint8_t)(l.first >> 24), (uint8_t)(l.first >> 16), (uint8_t)(l.first >> 8),
                                 (uint8_t)l.first};
                ebml_put_binary(e, MKV_ID_SEEKID, id, 4);
                ebml_put_uint(e, MKV_ID_SEEKPOSITION, (uint64_t)(l.second - mkv->segment_start));
                return 0;
            });
        return 0;
    });
    uint8_t *buf = nullptr;
    int size = tqio_close_dyn_buf(&dyn, &buf);
    if (size < 0)
        return TQERROR(ENOMEM);
    // The reserved space holds the SeekHead and a Void of at least two bytes after it.
    if (size + 2 <= kSeekHeadReserve) {
        tqio_seek(s->pb, mkv->seekhead_pos, SEEK_SET);
        tqio_write(s->pb, buf, size);
        ebml_put_void(s->pb, (uint64_t)(kSeekHeadReserve - size));
    } else {
        tq_log(s, LOG_LEVEL_WARNING, "SeekHead does not fit its reserved space; left out\n");
    }
    tq_free(buf);
    return 0;
}

// Hands put_header on, to be run at once or later, when the pictures are complete.
int matroska_write_header(TQFormatContext *s) { return cover_wait_start(s, &state(s)->covers, put_header); }

int matroska_write_packet(TQFormatContext *s, TQPacket *pkt)
{
    // put_packet indexes tracks and streams with this value unchecked.
    if (pkt->stream_index < 0 || pkt->stream_index >= (int)s->nb_streams)
        return TQERROR(EINVAL);
    return cover_wait_packet(s, &state(s)->covers, pkt, put_header, put_packet);
}

int matroska_write_trailer(TQFormatContext *s)
{
    MkvMux *mkv = state(s);
    TQIOContext *pb = s->pb;
    // Comes first because it still holds put_header and put_packet: header and blocks may be
    // written as late as here, and mkv->seekable is set only by the header.
    int ret = cover_wait_finish(s, &mkv->covers, put_header, put_packet);
    if (ret < 0 || (ret = flush_cluster(s, mkv)) < 0 || (ret = put_cues(s, mkv)) < 0)
        return ret;
    if (!mkv->seekable)
        return pb->error < 0 ? pb->error : 0;
    // The end of the file, taken before any seek. The segment size is computed from it and the
    // output is put back there at the end.
    int64_t end = tqio_tell(pb);
    // After put_cues, so that the Cues have their entry in the SeekHead.
    if ((ret = fill_seekhead(s, mkv)) < 0)
        return ret;
    for (MuxTrack &t : mkv->tracks) {
        if (t.flac_info_pos < 0)
            continue;
        flac_final_info_finish(&t.flac);
        tqio_seek(pb, t.flac_info_pos, SEEK_SET);
        // The same 34 bytes that were written with the header, so the block is replaced in place.
        tqio_write(pb, t.flac.info, 34);
    }
    if (mkv->duration_pos > 0) {
        tqio_seek(pb, mkv->duration_pos, SEEK_SET);
        double d = mkv->end_ms;
        uint64_t bits;
        // Copies the bits of the double into an integer, which is then written with the highest
        // byte first, as EBML stores floats. Only the value is replaced; the Duration's id and
        // size in front of it stay.
        std::memcpy(&bits, &d, 8);
        tqio_wb64(pb, bits);
    }
    uint8_t size[8];
    // Coded in 8 bytes to fill exactly the field that held the unknown size.
    ebml_code_size(size, (uint64_t)(end - mkv->segment_start), 8);
    tqio_seek(pb, mkv->segment_size_pos, SEEK_SET);
    tqio_write(pb, size, 8);
    tqio_seek(pb, end, SEEK_SET);
    return pb->error < 0 ? pb->error : 0;
}

// Releases what the cluster and the waiting pictures hold before the state itself goes. Clearing
// the pointer makes a second call do nothing.
void matroska_deinit(TQFormatContext *s)
{
    MatroskaMuxContext *ctx = static_cast<MatroskaMuxContext *>(s->priv_data);
    if (!ctx || !ctx->mkv)
        return;
    mkv_cluster_free(&ctx->mkv->cluster);
    cover_wait_free(&ctx->mkv->covers);
    delete ctx->mkv;
    ctx->mkv = nullptr;
}

} // namespace

// Both muxers share all callbacks but the codec query. sizeof(MatroskaMuxContext) is the size of
// the private data that state() reads.
extern const TQOutputFormat tq_matroska_muxer = {
    "matroska", "Matroska", "video/x-matroska", "mkv,mka,mks,mk3d", TQ_CODEC_ID_PCM_S16LE, TQ_CODEC_ID_RAWVIDEO,
    TQ_CODEC_ID_SUBRIP, TQ_CODEC_ID_NONE, TQFMT_GLOBALHEADER | TQFMT_VARIABLE_FPS | TQFMT_TS_NONSTRICT, nullptr,
    nullptr, sizeof(MatroskaMuxContext), matroska_query_codec, matroska_init, matroska_write_header,
    matroska_write_packet, matroska_write_trailer, matroska_deinit,
};

// The name is more than a label: matroska_init compares it with "webm" to turn on the stricter
// rules, so renaming it would silently produce Matroska files.
extern const TQOutputFormat tq_webm_muxer = {
    "webm", "WebM", "video/webm", "webm", TQ_CODEC_ID_OPUS, TQ_CODEC_ID_VP9, TQ_CODEC_ID_WEBVTT, TQ_CODEC_ID_NONE,
    TQFMT_GLOBALHEADER | TQFMT_VARIABLE_FPS | TQFMT_TS_NONSTRICT, nullptr, nullptr, sizeof(MatroskaMuxContext),
    webm_query_codec, matroska_init, matroska_write_header, matroska_write_packet, matroska_write_trailer,
    matroska_deinit,
};
