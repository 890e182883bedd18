// ISO base media muxer (MP4, QuickTime, iPod audio, 3GP): samples go into one mdat box and
// the moov box describing them is written at the end (moved to the front with faststart),
// or, fragmented, an empty moov starts the file and every fragment is a moof and an mdat.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <new>

#include "cover_art.h"
#include "movenc.h"
#include "tqcodec/audio_frame_duration.h"
#include "tqutil/error.h"
#include "tqutil/mathematics.h"
#include "tqutil/mem.h"
#include "tqutil/opt.h"

namespace {

// Turns packets into tracks, sample records and payload bytes, then into boxes. Init creates the
// shared state, maps streams to tracks and fixes each track's timescale, so later code can use
// packet timestamps as track units without rescaling. In a plain file a packet's bytes go straight
// to the output and its record waits for the trailer, which closes the mdat and writes the moov.
// In a fragmented file bytes and records gather per track until a cut, a flush or the trailer
// writes them out together. The calls must come in the order init, header, packets, trailer.
constexpr int kCopyBlock = 1 << 20;
constexpr int64_t kAudioOnlyFragmentUs = 1000000;  // frag_keyframe without video: a fragment a second

#define OFF(x) (int)offsetof(MovMuxContext, x)
#define E TQ_OPT_FLAG_ENCODING_PARAM
// The first and last named rows are real options with a field in the context. The
// TQ_OPT_TYPE_CONST rows between them are named bits for movflags, tied to it by the shared unit
// string, so their offset of 0 refers to no field. The row with a null name ends the table.
const TQOption mov_options[] = {
    {"movflags", "MOV muxer flags", OFF(movflags), TQ_OPT_TYPE_FLAGS, {.i64 = 0}, 0, INT_MAX, E, "movflags"},
    {"empty_moov", "Make the initial moov atom empty", 0, TQ_OPT_TYPE_CONST, {.i64 = MOV_FLAG_EMPTY_MOOV}, 0, 0, E,
     "movflags"},
    {"frag_keyframe", "Fragment at video keyframes", 0, TQ_OPT_TYPE_CONST, {.i64 = MOV_FLAG_FRAG_KEYFRAME}, 0, 0,
     E, "movflags"},
    {"faststart", "Run a second pass to put the index (moov atom) at the beginning of the file", 0,
     TQ_OPT_TYPE_CONST, {.i64 = MOV_FLAG_FASTSTART}, 0, 0, E, "movflags"},
    {"default_base_moof", "Set the default-base-is-moof flag in tfhd atoms", 0, TQ_OPT_TYPE_CONST,
     {.i64 = MOV_FLAG_DEFAULT_BASE_MOOF}, 0, 0, E, "movflags"},
    {"frag_duration", "Maximum fragment duration", OFF(frag_duration), TQ_OPT_TYPE_INT64, {.i64 = 0}, 0, (double)INT64_MAX,
     E, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef E
#undef OFF

const TQClass mp4_class = {"mp4 muxer", nullptr, mov_options, 0, 0, 0, TQ_CLASS_CATEGORY_MUXER, nullptr, nullptr, nullptr};
const TQClass mov_class = {"mov muxer", nullptr, mov_options, 0, 0, 0, TQ_CLASS_CATEGORY_MUXER, nullptr, nullptr, nullptr};
const TQClass ipod_class = {"ipod muxer", nullptr, mov_options, 0, 0, 0, TQ_CLASS_CATEGORY_MUXER, nullptr, nullptr, nullptr};
const TQClass tgp_class = {"3gp muxer", nullptr, mov_options, 0, 0, 0, TQ_CLASS_CATEGORY_MUXER, nullptr, nullptr, nullptr};

// Usable once mov_init has succeeded and until mov_deinit, since the pointer is null outside that
// span.
MovMux *state(TQFormatContext *s) { return static_cast<MovMuxContext *>(s->priv_data)->mov; }

bool codec_supported(TQCodecID id)
{
    // PCM and raw video are answered before the table lookup because track_tag picks their tags
    // itself. Raw video gets a yes here whatever its pixel format; a format without a tag is
    // refused later, when init_track sees a tag of 0.
    if (id == TQ_CODEC_ID_PCM_S16LE || id == TQ_CODEC_ID_PCM_S16BE || id == TQ_CODEC_ID_PCM_U8 ||
        id == TQ_CODEC_ID_PCM_S8 || id == TQ_CODEC_ID_PCM_S24LE || id == TQ_CODEC_ID_PCM_S24BE ||
        id == TQ_CODEC_ID_PCM_S32LE || id == TQ_CODEC_ID_PCM_S32BE || id == TQ_CODEC_ID_PCM_F32LE ||
        id == TQ_CODEC_ID_PCM_F32BE || id == TQ_CODEC_ID_PCM_F64LE || id == TQ_CODEC_ID_PCM_F64BE ||
        id == TQ_CODEC_ID_RAWVIDEO)
        return true;
    return tq_codec_get_tag(mov_codec_tags, id) != 0;
}

int mov_query_codec(TQCodecID id, int std_compliance)
{
    (void)std_compliance;
    return codec_supported(id) ? 1 : 0;
}

// The sample-entry tag of a stream: PCM by endianness and size, uncompressed video by pixel
// format, everything else from the tag table.
uint32_t track_tag(const TQCodecParameters *par)
{
    // A result of 0 means the codec cannot be stored and makes init_track fail. Several codecs
    // share a tag, such as all the 24-bit, 32-bit and floating-point PCM kinds under lpcm, so the
    // tag alone does not give the sample layout back.
    switch (par->codec_id) {
    case TQ_CODEC_ID_PCM_S16LE: return mov_codec_tag("sowt");
    case TQ_CODEC_ID_PCM_S16BE:
    case TQ_CODEC_ID_PCM_S8: return mov_codec_tag("twos");
    case TQ_CODEC_ID_PCM_U8: return mov_codec_tag("raw ");
    case TQ_CODEC_ID_PCM_S24LE: case TQ_CODEC_ID_PCM_S24BE: case TQ_CODEC_ID_PCM_S32LE:
    case TQ_CODEC_ID_PCM_S32BE: case TQ_CODEC_ID_PCM_F32LE: case TQ_CODEC_ID_PCM_F32BE:
    case TQ_CODEC_ID_PCM_F64LE: case TQ_CODEC_ID_PCM_F64BE:
        return mov_codec_tag("lpcm");
    case TQ_CODEC_ID_RAWVIDEO: {
        int depth;
        return mov_raw_tag(par->format, &depth);
    }
    case TQ_CODEC_ID_HEVC: return mov_codec_tag("hvc1");
    default: return tq_codec_get_tag(mov_codec_tags, par->codec_id);
    }
}

// Fills the track's codec configuration from the extradata. H.264 and HEVC headers in Annex B form
// are rebuilt as an avcC or hvcC record; anything else is copied as it is. Setting annexb here is
// also what makes payload_of convert this track's packets later, so the configuration and the
// samples agree on length-prefixed units.
int setup_config(TQFormatContext *s, MovMuxTrack *trk, const TQCodecParameters *par)
{
    const uint8_t *x = par->extradata;
    int n = par->extradata_size;
    if ((par->codec_id == TQ_CODEC_ID_H264 || par->codec_id == TQ_CODEC_ID_HEVC) && n > 0 && mov_is_annexb(x, n)) {
        trk->annexb = true;
        int ret = par->codec_id == TQ_CODEC_ID_H264 ? mov_build_avcc(x, n, &trk->config)
                                                     : mov_build_hvcc(x, n, &trk->config);
        if (ret < 0) {
            tq_log(s, LOG_LEVEL_ERROR, "Stream %d: the codec headers hold no parameter sets\n", trk->stream_index);
            return ret;
        }
        return 0;
    }
    if (n > 0)
        trk->config.assign(x, x + n);
    // Reached with an empty configuration when there was no extradata at all. Without parameter
    // sets a decoder could not start on these tracks, so the stream is refused at init rather than
    // after data has been written.
    if ((par->codec_id == TQ_CODEC_ID_H264 || par->codec_id == TQ_CODEC_ID_HEVC) && trk->config.empty()) {
        tq_log(s, LOG_LEVEL_ERROR, "Stream %d: H.264 and HEVC need their parameter sets as codec headers\n",
               trk->stream_index);
        return TQERROR(EINVAL);
    }
    return 0;
}

// Audio counts in sample frames, which lets add_sample use a PCM frame count directly as a
// duration. Video doubles its base rate until it reaches at least 10000: a time base of 1/25 gives
// 25 * 512 = 12800, while a frame rate of 30000/1001 keeps 30000. The stream's time base is
// preferred over the frame rate, and 90000 serves when neither is usable.
uint32_t track_timescale(const TQStream *st)
{
    const TQCodecParameters *par = st->codecpar;
    if (par->codec_type == TQMEDIA_TYPE_AUDIO && par->sample_rate > 0)
        return (uint32_t)par->sample_rate;
    if (par->codec_type == TQMEDIA_TYPE_VIDEO) {
        // A multiple of the frame rate's denominator keeps every timestamp exact.
        TQRational tb = st->time_base;
        if (tb.num == 1 && tb.den > 0) {
            int64_t scale = tb.den;
            while (scale < 10000)
                scale *= 2;
            return (uint32_t)std::min<int64_t>(scale, INT_MAX);
        }
        if (par->framerate.num > 0 && par->framerate.den > 0) {
            int64_t scale = par->framerate.num;
            while (scale < 10000)
                scale *= 2;
            return (uint32_t)std::min<int64_t>(scale, INT_MAX);
        }
        return 90000;
    }
    return 1000;
}

// Checks one stream and appends its track. The track is built in a local and pushed last, so a
// refused stream leaves no half-made entry in the list. Ids are the list position plus one,
// because the format does not allow a track id of 0.
int init_track(TQFormatContext *s, MovMux *mov, TQStream *st)
{
    TQCodecParameters *par = st->codecpar;
    if (par->codec_type != TQMEDIA_TYPE_VIDEO && par->codec_type != TQMEDIA_TYPE_AUDIO &&
        par->codec_type != TQMEDIA_TYPE_SUBTITLE && par->codec_type != TQMEDIA_TYPE_DATA) {
        tq_log(s, LOG_LEVEL_ERROR, "Stream %d: this media type cannot be stored\n", st->index);
        return TQERROR(EINVAL);
    }
    MovMuxTrack trk;
    trk.stream_index = st->index;
    trk.id = (uint32_t)mov->tracks.size() + 1;
    trk.tag = track_tag(par);
    if (!trk.tag) {
        tq_log(s, LOG_LEVEL_ERROR, "Could not find tag for codec %s in stream #%d, codec not currently supported in container\n",
               tqcodec_get_name(par->codec_id), st->index);
        return TQERROR(EINVAL);
    }
    if (par->codec_type == TQMEDIA_TYPE_VIDEO && (par->width <= 0 || par->height <= 0 || par->width > 65535 ||
                                                   par->height > 65535)) {
        tq_log(s, LOG_LEVEL_ERROR, "Stream %d: invalid picture size %dx%d\n", st->index, par->width, par->height);
        return TQERROR(EINVAL);
    }
    if (par->codec_type == TQMEDIA_TYPE_AUDIO &&
        (par->sample_rate <= 0 || par->ch_layout.nb_channels <= 0 || par->ch_layout.nb_channels > 255)) {
        tq_log(s, LOG_LEVEL_ERROR, "Stream %d: invalid audio parameters\n", st->index);
        return TQERROR(EINVAL);
    }
    int bits = tq_get_exact_bits_per_sample(par->codec_id);
    // A positive exact bit count marks the audio as PCM. Stereo at 16 bits gives 2 * 16 / 8 = 4
    // bytes per frame, the unit by which add_sample divides packet sizes.
    if (par->codec_type == TQMEDIA_TYPE_AUDIO && bits > 0) {
        trk.pcm = true;
        trk.bytes_per_frame = (uint32_t)(par->ch_layout.nb_channels * bits / 8);
    }
    int ret = setup_config(s, &trk, par);
    // The flag is set only when a STREAMINFO block is found in the configuration.
    // take_final_streaminfo relies on this, as it writes to that block without looking for null.
    if (par->codec_id == TQ_CODEC_ID_FLAC && flac_streaminfo_of(trk.config.data(), (int)trk.config.size())) {
        trk.flac = true;
        flac_final_info_init(&trk.flac_info, par);
    }
    if (ret < 0)
        return ret;
    trk.timescale = track_timescale(st);
    // Makes the stream's time base one tick of the track's timescale. Sample times, durations and
    // offsets are stored straight from the packets, so the two must stay equal.
    tqformat_set_pts_info(st, 64, 1, trk.timescale);
    mov->tracks.push_back(std::move(trk));
    return 0;
}

int init_state(TQFormatContext *s, MovMuxContext *ctx, MovMux *mov);

int mov_init(TQFormatContext *s)
{
    MovMuxContext *ctx = static_cast<MovMuxContext *>(s->priv_data);
    ctx->mov = new (std::nothrow) MovMux;
    if (!ctx->mov)
        return TQERROR(ENOMEM);
    // The work sits in a separate function so that each of its early error returns comes back
    // here, where the state is freed in one place.
    int ret = init_state(s, ctx, ctx->mov);
    if (ret < 0) {
        // A failed init gets no deinit call.
        delete ctx->mov;
        ctx->mov = nullptr;
    }
    return ret;
}

int init_state(TQFormatContext *s, MovMuxContext *ctx, MovMux *mov)
{
    const char *name = s->oformat->name;
    mov->mode = !std::strcmp(name, "mov")    ? MOV_MODE_MOV
                : !std::strcmp(name, "ipod") ? MOV_MODE_IPOD
                : !std::strcmp(name, "3gp")  ? MOV_MODE_3GP
                                             : MOV_MODE_MP4;
    mov->flags = ctx->movflags;
    mov->frag_duration_us = ctx->frag_duration;
    // Any of three settings selects fragmented output: frag_keyframe, empty_moov or a positive
    // frag_duration. With empty_moov alone starts_fragment never asks for a cut, so samples gather
    // until a flush or the trailer.
    mov->fragmented = mov->flags & (MOV_FLAG_FRAG_KEYFRAME | MOV_FLAG_EMPTY_MOOV) || mov->frag_duration_us > 0;
    if (mov->fragmented && (mov->flags & MOV_FLAG_FASTSTART)) {
        tq_log(s, LOG_LEVEL_WARNING, "The faststart flag is incompatible with fragmentation; ignoring it\n");
        mov->flags &= ~MOV_FLAG_FASTSTART;
    }
    if (!s->nb_streams) {
        tq_log(s, LOG_LEVEL_ERROR, "No streams to mux were specified\n");
        return TQERROR(EINVAL);
    }
    // An entry of -1 marks a stream without a track, which here means an attached picture. The
    // index spaces differ: covers goes by stream, while tracks and frag_data go by track. With a
    // picture as stream 0 and audio as stream 1, the table reads -1, 0.
    mov->track_of_stream.assign(s->nb_streams, -1);
    mov->covers.resize(s->nb_streams);
    for (unsigned i = 0; i < s->nb_streams; i++) {
        TQStream *st = s->streams[i];
        if (cover_is_picture_stream(st)) {
            if (mov->fragmented)
                tq_log(s, LOG_LEVEL_WARNING, "A fragmented file writes its moov first; attached picture stream %u "
                                             "is left out\n", i);
            tqformat_set_pts_info(st, 64, 1, 90000);
            continue;
        }
        mov->track_of_stream[i] = (int)mov->tracks.size();
        int ret = init_track(s, mov, st);
        if (ret < 0)
            return ret;
    }
    if (mov->tracks.empty()) {
        tq_log(s, LOG_LEVEL_ERROR, "No streams to mux were specified\n");
        return TQERROR(EINVAL);
    }
    mov->frag_data.resize(mov->tracks.size());
    return 0;
}

// The first value is the major brand, the second the minor version and the rest are compatible
// brands. Fragmented MP4 claims iso5 because its track fragments use the default-base-is-moof
// flag, which older brands do not know.
void write_ftyp(TQIOContext *pb, MovMux *mov, bool has_h264)
{
    int64_t start = mov_start_box(pb, "ftyp");
    switch (mov->mode) {
    case MOV_MODE_MOV:
        tqio_wb32(pb, mov_tag("qt  "));
        tqio_wb32(pb, 0x200);
        tqio_wb32(pb, mov_tag("qt  "));
        break;
    case MOV_MODE_IPOD:
        tqio_wb32(pb, mov_tag("M4A "));
        tqio_wb32(pb, 0x200);
        tqio_wb32(pb, mov_tag("M4A "));
        tqio_wb32(pb, mov_tag("mp42"));
        tqio_wb32(pb, mov_tag("isom"));
        break;
    case MOV_MODE_3GP:
        tqio_wb32(pb, mov_tag("3gp6"));
        tqio_wb32(pb, 0x200);
        tqio_wb32(pb, mov_tag("isom"));
        tqio_wb32(pb, mov_tag("iso2"));
        tqio_wb32(pb, mov_tag("3gp6"));
        break;
    case MOV_MODE_MP4:
        tqio_wb32(pb, mov_tag(mov->fragmented ? "iso5" : "isom"));
        tqio_wb32(pb, 0x200);
        tqio_wb32(pb, mov_tag(mov->fragmented ? "iso5" : "isom"));
        tqio_wb32(pb, mov_tag("iso2"));
        if (mov->fragmented)
            tqio_wb32(pb, mov_tag("iso6"));
        if (has_h264)
            tqio_wb32(pb, mov_tag("avc1"));
        tqio_wb32(pb, mov_tag("mp41"));
        break;
    }
    mov_end_box(pb, start);
}

int mov_write_header(TQFormatContext *s)
{
    MovMux *mov = state(s);
    TQIOContext *pb = s->pb;
    // A plain file needs seeking because finish_mdat goes back to fill in the mdat size. A
    // fragmented file goes forward, each fragment being complete when it is written.
    if (!mov->fragmented && !pb->seekable) {
        tq_log(s, LOG_LEVEL_ERROR, "muxer does not support non seekable output\n");
        return TQERROR(EINVAL);
    }
    bool has_h264 = false;
    for (unsigned i = 0; i < s->nb_streams; i++)
        has_h264 |= s->streams[i]->codecpar->codec_id == TQ_CODEC_ID_H264;
    write_ftyp(pb, mov, has_h264);
    if (mov->fragmented) {
        // Position and size are kept so that rewrite_empty_moov can later replace this moov in
        // place, which works only for a box of the same length.
        mov->empty_moov_pos = tqio_tell(pb);
        int ret = mov_write_empty_moov(s, mov, pb);
        mov->empty_moov_size = tqio_tell(pb) - mov->empty_moov_pos;
        return ret;
    }
    // A free box leaves room for a 64-bit mdat size without moving the data.
    tqio_wb32(pb, 8);
    tqio_wb32(pb, mov_tag("free"));
    // This is the position of the mdat header, with the 8-byte free box directly before it.
    // finish_mdat and write_faststart both compute mdat_pos - 8, so nothing may be written between
    // the two boxes. The size of 0 is a placeholder until the trailer.
    mov->mdat_pos = tqio_tell(pb);
    tqio_wb32(pb, 0);
    tqio_wb32(pb, mov_tag("mdat"));
    return 0;
}

// Hands back the bytes to store. They point into the packet, or into conv after an Annex B
// conversion, so both must outlive the use of data. The size can change in the conversion, and
// callers must use the returned one rather than the packet's.
int payload_of(MovMuxTrack *trk, const TQPacket *pkt, std::vector<uint8_t> *conv, const uint8_t **data, int *size)
{
    *data = pkt->data;
    *size = pkt->size;
    if (trk->annexb && mov_is_annexb(pkt->data, pkt->size)) {
        int ret = mov_annexb_to_lengths(pkt->data, pkt->size, conv);
        if (ret < 0)
            return ret;
        if (conv->size() > (size_t)INT_MAX)
            return TQERROR(EFBIG);
        *data = conv->data();
        *size = (int)conv->size();
    }
    return 0;
}

// The samples at the end of an audio packet that only pad it, in the stream's time base.
int64_t end_padding(const TQStream *st, const TQPacket *pkt)
{
    const uint32_t padding = mux_packet_padding(pkt);
    if (!padding || st->codecpar->sample_rate <= 0)
        return 0;
    return tq_rescale_q(padding, TQRational{1, st->codecpar->sample_rate}, st->time_base);
}

// Checks a packet and records its sample; the caller stores the bytes afterwards. The meaning of
// pos depends on the mode: a file offset in a plain file, an offset into the track's frag_data in
// a fragmented one. The checks come before the track is changed, so a refused packet leaves its
// timing and sample list as they were.
int add_sample(TQFormatContext *s, MovMuxTrack *trk, const TQPacket *pkt, int64_t pos, int size)
{
    if (pkt->dts == NO_TIMESTAMP) {
        tq_log(s, LOG_LEVEL_ERROR, "Stream %d: a packet without a decoding timestamp\n", trk->stream_index);
        return TQERROR(EINVAL);
    }
    int64_t pts = pkt->pts == NO_TIMESTAMP ? pkt->dts : pkt->pts;
    // Decoding times must rise strictly, because write_traf derives durations from the gaps
    // between them. PCM may repeat a time but not go back.
    if (trk->last_dts != NO_TIMESTAMP && pkt->dts <= trk->last_dts && !(trk->pcm && pkt->dts == trk->last_dts)) {
        tq_log(s, LOG_LEVEL_ERROR, "Stream %d: non monotonically increasing dts (%lld after %lld)\n",
               trk->stream_index, (long long)pkt->dts, (long long)trk->last_dts);
        return TQERROR(EINVAL);
    }
    uint32_t frames = 1;
    if (trk->pcm) {
        if (size % (int)trk->bytes_per_frame) {
            tq_log(s, LOG_LEVEL_ERROR, "Stream %d: a PCM packet of %d bytes is not whole frames\n",
                   trk->stream_index, size);
            return TQERROR(EINVAL);
        }
        frames = (uint32_t)(size / (int)trk->bytes_per_frame);
    }
    if (trk->first_dts == NO_TIMESTAMP)
        trk->first_dts = pkt->dts;
    // A PCM packet without a duration gets its frame count, which is right because the track's
    // timescale is the sample rate. Other packets without one count as 0.
    int64_t duration = pkt->duration > 0 ? pkt->duration : trk->pcm ? frames : 0;
    // The sample table counts the padding of a last audio frame; the edit list ends before it.
    const TQStream *st = s->streams[trk->stream_index];
    const int64_t padding = end_padding(st, pkt);
    int64_t full = duration + padding;
    // An Opus packet says how long it is, which a duration copied from a container counting
    // whole milliseconds does not.
    const int opus = st->codecpar->codec_id == TQ_CODEC_ID_OPUS && duration > 0
                         ? tqcodec_opus_packet_samples(pkt->data, (size_t)size)
                         : -1;
    // Opus lengths are counted at 48 kHz. A 20 ms packet has 960 samples; with a time base of
    // 1/48000 and 312 samples of padding, full is 960 and duration is 648. The max keeps the
    // duration at 0 when the padding exceeds the packet.
    if (opus > 0) {
        full = tq_rescale_q(opus, TQRational{1, 48000}, st->time_base);
        duration = std::max<int64_t>(full - padding, 0);
    }
    // Tracks the earliest and latest presentation times with min and max, since packets come in
    // decoding order. For pts 0, 3, 1, 2 with a duration of 1 each, the end is 4, set by the
    // second packet and not by the last.
    trk->min_pts = trk->min_pts == NO_TIMESTAMP ? pts : std::min(trk->min_pts, pts);
    trk->end_pts = trk->end_pts == NO_TIMESTAMP ? pts + duration : std::max(trk->end_pts, pts + duration);
    trk->last_dts = pkt->dts;
    // Keeps the full length, padding included, while end_pts stops before the padding. A
    // fragment's final sample takes its length from here.
    trk->last_duration = full;
    // The composition offset is pts minus dts and can be negative; write_traf picks the trun
    // version accordingly.
    trk->samples.push_back({pos, (uint32_t)size, pkt->dts, pts - pkt->dts, frames, (pkt->flags & TQ_PKT_FLAG_KEY) != 0});
    return 0;
}

// Converts to microseconds so that times from tracks with different timescales can be compared.
int64_t packet_us(TQFormatContext *s, const MovMuxTrack &trk, int64_t ts)
{
    return tq_rescale_q(ts, s->streams[trk.stream_index]->time_base, TQ_TIME_BASE_Q);
}

int write_fragment(TQFormatContext *s, MovMux *mov);

// Whether pkt starts a new fragment: at a key frame of the first video track with
// frag_keyframe, or once the fragment is frag_duration long.
bool starts_fragment(TQFormatContext *s, MovMux *mov, const MovMuxTrack &trk, const TQPacket *pkt)
{
    // With no samples waiting there is nothing to cut. Returning here also keeps the code below
    // from subtracting a frag_start_us that is still unset, as it is after each written fragment.
    bool any = false;
    for (const MovMuxTrack &t : mov->tracks)
        any |= !t.samples.empty();
    if (!any)
        return false;
    int64_t now = packet_us(s, trk, pkt->dts);
    const MovMuxTrack *video = nullptr;
    for (const MovMuxTrack &t : mov->tracks)
        if (!video && s->streams[t.stream_index]->codecpar->codec_type == TQMEDIA_TYPE_VIDEO)
            video = &t;
    // Tested for packets of every track and before the key frame rule, so a length limit can cut
    // between key frames. With a limit of 2000000 and a fragment starting at 0, a packet at 1.96 s
    // is still added, and one at 2.0 s opens the next fragment.
    if (mov->frag_duration_us > 0 && now - mov->frag_start_us >= mov->frag_duration_us)
        return true;
    if (!(mov->flags & MOV_FLAG_FRAG_KEYFRAME))
        return false;
    // The comparison is by address, so trk must be an element of mov->tracks and not a copy. Once
    // there is a video track, key flags on other tracks do not cause a cut.
    if (video)
        return &trk == video && (pkt->flags & TQ_PKT_FLAG_KEY);
    return now - mov->frag_start_us >= kAudioOnlyFragmentUs;
}

// A null packet is a flush: it writes out the pending fragment, or does nothing in a plain file,
// where the data is already on its way to the output.
int mov_write_packet(TQFormatContext *s, TQPacket *pkt)
{
    MovMux *mov = state(s);
    if (!pkt)
        return mov->fragmented ? write_fragment(s, mov) : 0;
    if (pkt->stream_index < 0 || (size_t)pkt->stream_index >= mov->track_of_stream.size())
        return TQERROR(EINVAL);
    int track = mov->track_of_stream[pkt->stream_index];
    // Attached pictures have no track. The first non-empty one per stream is kept and later ones
    // are dropped.
    if (track < 0) {
        std::vector<uint8_t> &cover = mov->covers[pkt->stream_index];
        if (cover.empty())
            cover.assign(pkt->data, pkt->data + pkt->size);
        return 0;
    }
    MovMuxTrack *trk = &mov->tracks[(size_t)track];
    if (trk->flac)
        flac_final_info_add(&trk->flac_info, pkt);
    std::vector<uint8_t> conv;
    const uint8_t *data;
    int size;
    int ret = payload_of(trk, pkt, &conv, &data, &size);
    if (ret < 0)
        return ret;
    if (!mov->fragmented) {
        // The position must be read before the write, since it is where this sample will begin.
        // Recording first also means that a refused packet puts no bytes into the mdat.
        ret = add_sample(s, trk, pkt, tqio_tell(s->pb), size);
        if (ret < 0)
            return ret;
        tqio_write(s->pb, data, size);
        return s->pb->error < 0 ? s->pb->error : 0;
    }
    // The cut comes before this packet is added, so the packet becomes the first of the new
    // fragment. All tracks are written and emptied at the same time.
    if (starts_fragment(s, mov, *trk, pkt) && (ret = write_fragment(s, mov)) < 0)
        return ret;
    std::vector<uint8_t> &buf = mov->frag_data[(size_t)track];
    if (mov->frag_start_us == NO_TIMESTAMP)
        mov->frag_start_us = packet_us(s, *trk, pkt->dts);
    // The list is empty at the start and after each fragment, so this catches the track's first
    // decoding time in the fragment, which becomes its tfdt.
    if (trk->samples.empty())
        trk->frag_start_dts = pkt->dts;
    // The buffer's size before the insert is the sample's offset in it.
    ret = add_sample(s, trk, pkt, (int64_t)buf.size(), size);
    if (ret < 0)
        return ret;
    buf.insert(buf.end(), data, data + size);
    return 0;
}

// One trun per track: every sample with its duration, size, flags and composition offset.
void write_traf(TQIOContext *pb, MovMuxTrack *trk, int64_t next_dts, int64_t *offset_pos)
{
    int64_t traf = mov_start_box(pb, "traf");
    int64_t tfhd = mov_start_box(pb, "tfhd");
    mov_start_full_box(pb, 0, 0x020000);  // default-base-is-moof
    tqio_wb32(pb, trk->id);
    mov_end_box(pb, tfhd);
    int64_t tfdt = mov_start_box(pb, "tfdt");
    mov_start_full_box(pb, 1, 0);
    // Times are written relative to the track's first packet. If that had dts 1000 and this
    // fragment starts at 26600, the value is 25600.
    tqio_wb64(pb, (uint64_t)(trk->frag_start_dts - trk->first_dts));
    mov_end_box(pb, tfdt);
    bool has_cts = false, negative = false;
    for (const MovMuxSample &smp : trk->samples) {
        has_cts |= smp.cts != 0;
        negative |= smp.cts < 0;
    }
    int64_t trun = mov_start_box(pb, "trun");
    // The flags announce a data offset and, per sample, duration, size and flags, with composition
    // offsets added only if one is nonzero. Version 1 makes those offsets signed. The fields
    // written below must match these bits in number and order.
    mov_start_full_box(pb, negative ? 1 : 0, 0x1 | 0x100 | 0x200 | 0x400 | (has_cts ? 0x800 : 0));
    tqio_wb32(pb, (uint32_t)trk->samples.size());
    *offset_pos = tqio_tell(pb);
    // Placeholder for the data offset, which depends on the finished size of the whole moof;
    // write_fragment fills it in.
    tqio_wb32(pb, 0);
    for (size_t i = 0; i < trk->samples.size(); i++) {
        const MovMuxSample &smp = trk->samples[i];
        // Durations come from the distance to the next sample, not from the packets, so a gap in
        // the input is kept. For dts 0, 512, 1536 and a next_dts of 2048 they are 512, 1024 and
        // 512.
        int64_t next = i + 1 < trk->samples.size() ? trk->samples[i + 1].dts : next_dts;
        tqio_wb32(pb, (uint32_t)std::max<int64_t>(next - smp.dts, 0));
        tqio_wb32(pb, smp.size);
        // A key sample is marked as depending on no other. The other value says that it does and
        // sets the non-sync bit 0x10000, the one read_trun tests.
        tqio_wb32(pb, smp.key ? 0x02000000 : 0x01010000);
        if (has_cts)
            tqio_wb32(pb, (uint32_t)(int32_t)smp.cts);
    }
    mov_end_box(pb, trun);
    mov_end_box(pb, traf);
}

// Writes all waiting samples as one moof and one mdat. The moof is built in memory first because
// the data offsets inside it need its total size.
int write_fragment(TQFormatContext *s, MovMux *mov)
{
    TQIOContext *pb = s->pb;
    TQIOContext *moof = nullptr;
    if (tqio_open_dyn_buf(&moof) < 0)
        return TQERROR(ENOMEM);
    int64_t box = mov_start_box(moof, "moof");
    int64_t mfhd = mov_start_box(moof, "mfhd");
    mov_start_full_box(moof, 0, 0);
    tqio_wb32(moof, ++mov->frag_seq);
    mov_end_box(moof, mfhd);
    std::vector<std::pair<int64_t, size_t>> offsets;  // trun data-offset field, track
    for (size_t i = 0; i < mov->tracks.size(); i++) {
        MovMuxTrack *trk = &mov->tracks[i];
        if (trk->samples.empty())
            continue;
        // The last sample lasts its own duration: the next fragment's start is not known yet.
        int64_t next = trk->last_dts + trk->last_duration;
        int64_t pos;
        write_traf(moof, trk, next, &pos);
        offsets.emplace_back(pos, i);
    }
    mov_end_box(moof, box);
    uint8_t *buf = nullptr;
    int moof_size = tqio_close_dyn_buf(&moof, &buf);
    if (moof_size < 0 || !buf) {
        tq_free(buf);
        return offsets.empty() ? 0 : TQERROR(ENOMEM);
    }
    // With nothing waiting, as on a repeated flush, no box reaches the output.
    if (offsets.empty()) {
        tq_free(buf);
        return 0;
    }
    // Offsets count from the start of the moof and skip the 8-byte mdat header. For a moof of 200
    // bytes and tracks of 1000 and 500 bytes they are 208 and 1208; data ends at 1708, so the mdat
    // size is 1508. The recorded positions index buf directly, since the moof starts at its first
    // byte.
    int64_t data = moof_size + 8;
    for (const auto &o : offsets) {
        uint32_t v = (uint32_t)data;
        buf[o.first] = (uint8_t)(v >> 24), buf[o.first + 1] = (uint8_t)(v >> 16);
        buf[o.first + 2] = (uint8_t)(v >> 8), buf[o.first + 3] = (uint8_t)v;
        data += (int64_t)mov->frag_data[o.second].size();
    }
    tqio_write(pb, buf, moof_size);
    tq_free(buf);
    if (data - moof_size > 0xFFFFFFFFLL)
        return TQERROR(EFBIG);
    tqio_wb32(pb, (uint32_t)(data - moof_size));
    tqio_wb32(pb, mov_tag("mdat"));
    // Payloads must follow in the same order as the offsets computed above. Bytes and sample
    // records are cleared together, because the positions in the records refer to this buffer.
    for (const auto &o : offsets) {
        std::vector<uint8_t> &d = mov->frag_data[o.second];
        tqio_write(pb, d.data(), (int)d.size());
        d.clear();
        MovMuxTrack &t = mov->tracks[o.second];
        t.frag_next_dts = t.last_dts + t.last_duration;
        t.samples.clear();
    }
    mov->frag_start_us = NO_TIMESTAMP;
    tqio_flush(pb);
    return pb->error < 0 ? pb->error : 0;
}

// Moves everything from `from` on by `shift` bytes, last block first, so that the moov can
// be written in front of the data.
int shift_data(TQFormatContext *s, int64_t from, int64_t end, int64_t shift)
{
    TQIOContext *in = nullptr;
    // The data is read back through a second handle, so bytes still buffered in the writer must
    // reach the file first.
    tqio_flush(s->pb);
    int ret = tqio_open(&in, s->url, TQIO_FLAG_READ);
    if (ret < 0) {
        tq_log(s, LOG_LEVEL_ERROR, "Unable to re-open %s output file for the second pass (faststart)\n", s->url);
        return ret;
    }
    std::vector<uint8_t> block(kCopyBlock);
    // Going from the end down keeps unread data intact when the shift is smaller than a block.
    // With a shift of 300 bytes, writing the first block first would overwrite the start of the
    // second before it was read.
    for (int64_t pos = end; pos > from && ret >= 0;) {
        int n = (int)std::min<int64_t>(kCopyBlock, pos - from);
        pos -= n;
        if (tqio_seek(in, pos, SEEK_SET) < 0 || tqio_read(in, block.data(), n) != n) {
            ret = ERRTAG_INVALID_DATA;
            break;
        }
        tqio_seek(s->pb, pos + shift, SEEK_SET);
        tqio_write(s->pb, block.data(), n);
        tqio_flush(s->pb);
        if (s->pb->error < 0)
            ret = s->pb->error;
    }
    tqio_closep(&in);
    return ret;
}

// Fills in the mdat size, which counts from its header to the end of the samples, and leaves the
// position at end so that a moov can follow.
int finish_mdat(TQFormatContext *s, MovMux *mov, int64_t end)
{
    TQIOContext *pb = s->pb;
    int64_t size = end - mov->mdat_pos;
    if (size <= 0xFFFFFFFFLL) {
        tqio_seek(pb, mov->mdat_pos, SEEK_SET);
        tqio_wb32(pb, (uint32_t)size);
    } else {
        // The free box before the mdat becomes its 64-bit header.
        tqio_seek(pb, mov->mdat_pos - 8, SEEK_SET);
        // A size field of 1 says that a 64-bit size follows the type. The box now begins 8 bytes
        // earlier, hence size + 8, and the 16-byte header ends exactly where the sample data
        // already starts, so the recorded offsets stay valid.
        tqio_wb32(pb, 1);
        tqio_wb32(pb, mov_tag("mdat"));
        tqio_wb64(pb, (uint64_t)(size + 8));
    }
    tqio_seek(pb, end, SEEK_SET);
    return 0;
}

int write_faststart(TQFormatContext *s, MovMux *mov, int64_t end)
{
    // The moov goes where the free box is; its size depends on the chunk offsets only
    // through their width, so it is measured with the final shift.
    TQIOContext *dyn = nullptr;
    int64_t shift = 0;
    uint8_t *buf = nullptr;
    int size = 0;
    // Each pass writes the moov with the size of the previous one as the shift, until both agree.
    // If the first gives 5000 and the second, with a shift of 5000, gives 5000 again, the loop
    // ends. Another pass is needed if the shift itself makes the offsets wider.
    for (int pass = 0; pass < 3; pass++) {
        if (tqio_open_dyn_buf(&dyn) < 0)
            return TQERROR(ENOMEM);
        int ret = mov_write_moov(s, mov, dyn, shift);
        tq_freep(&buf);
        size = tqio_close_dyn_buf(&dyn, &buf);
        if (ret < 0 || size < 0) {
            tq_free(buf);
            return ret < 0 ? ret : TQERROR(ENOMEM);
        }
        if (size == shift)
            break;
        shift = size;
    }
    // Moving starts at the free box, or at the 64-bit mdat header that replaced it, so everything
    // behind the moov keeps its layout and moves by the same amount.
    int64_t data_start = mov->mdat_pos - 8;  // the free box
    int ret = shift_data(s, data_start, end, shift);
    if (ret >= 0) {
        tqio_seek(s->pb, data_start, SEEK_SET);
        tqio_write(s->pb, buf, size);
        tqio_seek(s->pb, end + shift, SEEK_SET);
    }
    tq_free(buf);
    return ret;
}

// FLAC tracks take the STREAMINFO known at the end (MD5, sample count) into their dfLa.
bool take_final_streaminfo(MovMux *mov)
{
    bool any = false;
    for (MovMuxTrack &t : mov->tracks) {
        if (!t.flac)
            continue;
        flac_final_info_finish(&t.flac_info);
        // Points into the track's own configuration, so the 34 bytes of STREAMINFO are replaced in
        // place and its length does not change.
        uint8_t *info = const_cast<uint8_t *>(flac_streaminfo_of(t.config.data(), (int)t.config.size()));
        std::memcpy(info, t.flac_info.info, 34);
        any = true;
    }
    return any;
}

// A fragmented file's moov was written first; on a seekable output it is written again
// with the final STREAMINFO when its size stays the same.
int rewrite_empty_moov(TQFormatContext *s, MovMux *mov)
{
    TQIOContext *dyn = nullptr;
    if (tqio_open_dyn_buf(&dyn) < 0)
        return TQERROR(ENOMEM);
    int ret = mov_write_empty_moov(s, mov, dyn);
    uint8_t *buf = nullptr;
    int size = tqio_close_dyn_buf(&dyn, &buf);
    // Fragments follow the moov directly, so a box of another size would overwrite them or leave a
    // gap. In that case the moov from the header stays as it is.
    if (ret >= 0 && size == mov->empty_moov_size) {
        int64_t end = tqio_tell(s->pb);
        tqio_seek(s->pb, mov->empty_moov_pos, SEEK_SET);
        tqio_write(s->pb, buf, size);
        tqio_seek(s->pb, end, SEEK_SET);
    }
    tq_free(buf);
    return ret;
}

// The order differs by mode. A fragmented file writes its last fragment first and then may renew
// its moov. A plain file updates the STREAMINFO before the moov is written, and closes the mdat
// before the moov is placed, because faststart moves the finished header along with the data.
int mov_write_trailer(TQFormatContext *s)
{
    MovMux *mov = state(s);
    TQIOContext *pb = s->pb;
    if (mov->fragmented) {
        int ret = write_fragment(s, mov);
        if (ret >= 0 && pb->seekable && mov->empty_moov_pos >= 0 && take_final_streaminfo(mov))
            ret = rewrite_empty_moov(s, mov);
        tqio_flush(pb);
        return ret;
    }
    take_final_streaminfo(mov);
    int64_t end = tqio_tell(pb);
    int ret = finish_mdat(s, mov, end);
    if (ret < 0)
        return ret;
    if (mov->flags & MOV_FLAG_FASTSTART) {
        tq_log(s, LOG_LEVEL_INFO, "Starting second pass: moving the moov atom to the beginning of the file\n");
        ret = write_faststart(s, mov, end);
    } else {
        ret = mov_write_moov(s, mov, pb, 0);
    }
    tqio_flush(pb);
    if (ret >= 0 && pb->error < 0)
        ret = pb->error;
    return ret;
}

// Clearing the pointer makes a second call harmless, since deleting null does nothing.
void mov_deinit(TQFormatContext *s)
{
    MovMuxContext *ctx = static_cast<MovMuxContext *>(s->priv_data);
    if (ctx) {
        delete ctx->mov;
        ctx->mov = nullptr;
    }
}

} // namespace

// Writes a size of 0 and the type, and returns the box's start, which must be handed to
// mov_end_box once the contents are written.
int64_t mov_start_box_tag(TQIOContext *pb, uint32_t type)
{
    int64_t pos = tqio_tell(pb);
    tqio_wb32(pb, 0);
    tqio_wb32(pb, type);
    return pos;
}

// Taking an array of five characters makes the compiler refuse any literal that is not four
// characters plus the terminator.
int64_t mov_start_box(TQIOContext *pb, const char (&type)[5]) { return mov_start_box_tag(pb, mov_tag(type)); }

// Computes the size from the current position, so nested boxes must be ended from the inside out.
// It then returns to the end, ready for the next box.
void mov_end_box(TQIOContext *pb, int64_t start)
{
    int64_t end = tqio_tell(pb);
    tqio_seek(pb, start, SEEK_SET);
    tqio_wb32(pb, (uint32_t)(end - start));
    tqio_seek(pb, end, SEEK_SET);
}

// Adds the version and flags word to a box already opened with mov_start_box; it opens nothing
// itself and needs no end call of its own.
void mov_start_full_box(TQIOContext *pb, int version, uint32_t flags)
{
    tqio_wb32(pb, (uint32_t)version << 24 | (flags & 0xFFFFFF));
}

// All four muxers share the same callbacks and tag table. The name given here also steers
// behaviour, because init_state compares it to choose the mode, and a name it does not know falls
// back to MP4. The extern is needed since a const object in C++ is otherwise local to its source
// file.
#define MOV_MUXER(sym, name, long_name, mime, ext, acodec, vcodec, cls)                                            \
    extern const TQOutputFormat sym = {                                                                           \
        name, long_name, mime, ext, acodec, vcodec, TQ_CODEC_ID_MOV_TEXT, TQ_CODEC_ID_NONE,                       \
        TQFMT_GLOBALHEADER | TQFMT_ALLOW_FLUSH | TQFMT_TS_NEGATIVE, mov_codec_tags, &cls, sizeof(MovMuxContext), \
        mov_query_codec, mov_init, mov_write_header, mov_write_packet, mov_write_trailer, mov_deinit,             \
    };
MOV_MUXER(tq_mp4_muxer, "mp4", "MP4 (MPEG-4 Part 14)", "video/mp4", "mp4", TQ_CODEC_ID_AAC, TQ_CODEC_ID_H264, mp4_class)
MOV_MUXER(tq_mov_muxer, "mov", "QuickTime / MOV", "video/quicktime", "mov", TQ_CODEC_ID_AAC, TQ_CODEC_ID_H264, mov_class)
MOV_MUXER(tq_ipod_muxer, "ipod", "iPod H.264 MP4 (MPEG-4 Part 14)", "audio/mp4", "m4v,m4a,m4b", TQ_CODEC_ID_AAC,
          TQ_CODEC_ID_H264, ipod_class)
MOV_MUXER(tq_tgp_muxer, "3gp", "3GP (3GPP file format)", "video/3gpp", "3gp", TQ_CODEC_ID_AAC, TQ_CODEC_ID_H264,
          tgp_class)
#undef MOV_MUXER
