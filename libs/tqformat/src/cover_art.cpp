// Cover pictures as attached-picture streams, and the wait for them in muxers that write
// them before the audio.
#include "cover_art.h"

#include <cstring>
#include <strings.h>

#include "image_file.h"
#include "tqutil/error.h"
#include "tqutil/mem.h"

namespace {

// The picture types ID3v2 and FLAC share, by number.
const char *const type_names[] = {
    "Other",
    "32x32 pixels 'file icon'",
    "Other file icon",
    "Cover (front)",
    "Cover (back)",
    "Leaflet page",
    "Media (e.g. label side of CD)",
    "Lead artist/lead performer/soloist",
    "Artist/performer",
    "Conductor",
    "Band/Orchestra",
    "Composer",
    "Lyricist/text writer",
    "Recording Location",
    "During recording",
    "During performance",
    "Movie/video screen capture",
    "A bright coloured fish",
    "Illustration",
    "Band/artist logotype",
    "Publisher/Studio logotype",
};
// Shared fallback of cover_type_of: a missing tag and a tag that matches no name both give this
// index into type_names.
constexpr uint32_t kFrontCover = 3;

// cover_query_codec, cover_is_picture_stream and cover_add_stream all ask here, so the set of
// accepted picture codecs is decided in one place.
bool is_picture_codec(TQCodecID id) { return id == TQ_CODEC_ID_PNG || id == TQ_CODEC_ID_MJPEG; }

} // namespace

const char *cover_type_name(uint32_t type)
{
    // The table covers 0 to 20. A larger number, say 21, becomes "Other", so turning that name
    // back into a number gives 0 and not 21.
    return type < sizeof(type_names) / sizeof(type_names[0]) ? type_names[type] : type_names[0];
}

uint32_t cover_type_of(const char *name)
{
    if (!name)
        return kFrontCover;
    // The position in type_names is the picture type itself, so entries must keep their order.
    // Case is ignored: "cover (BACK)" gives 4.
    for (uint32_t i = 0; i < sizeof(type_names) / sizeof(type_names[0]); i++)
        if (!strcasecmp(name, type_names[i]))
            return i;
    return kFrontCover;
}

TQCodecID cover_codec_of_mime(const char *mime)
{
    if (!mime)
        return TQ_CODEC_ID_NONE;
    if (!strcasecmp(mime, "image/png"))
        return TQ_CODEC_ID_PNG;
    // image/jpg is accepted when reading, but cover_mime_of_codec writes only image/jpeg.
    if (!strcasecmp(mime, "image/jpeg") || !strcasecmp(mime, "image/jpg"))
        return TQ_CODEC_ID_MJPEG;
    return TQ_CODEC_ID_NONE;
}

const char *cover_mime_of_codec(TQCodecID codec)
{
    return codec == TQ_CODEC_ID_PNG ? "image/png" : codec == TQ_CODEC_ID_MJPEG ? "image/jpeg" : nullptr;
}

int cover_query_codec(const TQCodecID *audio, TQCodecID id)
{
    // Pictures are answered before the audio list is looked at, so the list need not name them.
    if (is_picture_codec(id))
        return TQ_MKTAG('A', 'P', 'I', 'C');
    // The list carries no length; without its closing TQ_CODEC_ID_NONE the loop would run past the
    // end.
    for (const TQCodecID *a = audio; *a != TQ_CODEC_ID_NONE; a++)
        if (*a == id)
            return 1;
    return 0;
}

bool cover_is_picture_stream(const TQStream *st)
{
    return st->codecpar->codec_type == TQMEDIA_TYPE_VIDEO && (st->disposition & TQ_DISPOSITION_ATTACHED_PIC) &&
           is_picture_codec(st->codecpar->codec_id);
}

CoverInfo cover_info_of(const TQStream *st)
{
    const TQDictionaryEntry *title = tq_dict_get(st->metadata, "title", nullptr, 0);
    const TQDictionaryEntry *comment = tq_dict_get(st->metadata, "comment", nullptr, 0);
    // The strings point into the stream's own tags and are not copies, so the result must not
    // outlive those entries.
    CoverInfo info;
    info.description = title ? title->value : "";
    info.type_name = comment ? comment->value : nullptr;
    info.codec = st->codecpar->codec_id;
    return info;
}

int cover_add_stream(TQFormatContext *s, const uint8_t *data, size_t size, const CoverInfo &info, TQStream **out)
{
    if (out)
        *out = nullptr;
    // The bytes decide before the declared codec: a PNG labelled image/jpeg still becomes a PNG
    // stream. info.codec counts only when the bytes are not recognised.
    TQCodecID codec = image_codec_from_data(data, size);
    if (codec == TQ_CODEC_ID_NONE)
        codec = info.codec;
    // The upper limit keeps size plus padding within INT32_MAX, so the cast of size to int further
    // down cannot overflow.
    if (!is_picture_codec(codec) || !size || size > (size_t)INT32_MAX - TQ_INPUT_BUFFER_PADDING_SIZE) {
        tq_log(s, LOG_LEVEL_WARNING, "Cover picture of %zu bytes is neither PNG nor JPEG; left out\n", size);
        return 0;
    }
    TQStream *st = tqformat_new_stream(s, nullptr);
    if (!st)
        return TQERROR(ENOMEM);
    uint8_t *copy = static_cast<uint8_t *>(tq_malloc(size + TQ_INPUT_BUFFER_PADDING_SIZE));
    if (!copy)
        return TQERROR(ENOMEM);
    std::memcpy(copy, data, size);
    // The padding after the picture is zeroed because tq_malloc does not promise cleared memory
    // and parsers may read a little past the end.
    std::memset(copy + size, 0, TQ_INPUT_BUFFER_PADDING_SIZE);
    // On success the packet owns copy; on failure it is still ours and has to be freed here.
    if (tq_packet_from_data(&st->attached_pic, copy, (int)size) < 0) {
        tq_free(copy);
        return TQERROR(ENOMEM);
    }
    // tqformat_open_input queues this packet like any other and tq_read_frame uses its index to
    // find the stream, so it must be set here.
    st->attached_pic.stream_index = st->index;
    st->attached_pic.flags |= TQ_PKT_FLAG_KEY;
    st->disposition |= TQ_DISPOSITION_ATTACHED_PIC;
    TQCodecParameters *par = st->codecpar;
    par->codec_type = TQMEDIA_TYPE_VIDEO;
    par->codec_id = codec;
    image_dimensions(codec, data, size, &par->width, &par->height);
    tqformat_set_pts_info(st, 64, 1, 90000);
    // An empty description sets no tag; cover_info_of turns the missing tag back into "".
    if (info.description && *info.description && tq_dict_set(&st->metadata, "title", info.description, 0) < 0)
        return TQERROR(ENOMEM);
    if (info.type_name && tq_dict_set(&st->metadata, "comment", info.type_name, 0) < 0)
        return TQERROR(ENOMEM);
    if (out)
        *out = st;
    return 0;
}

int cover_check_audio_with_pictures(TQFormatContext *s, const TQCodecID *allowed, int *audio)
{
    *audio = -1;
    for (unsigned i = 0; i < s->nb_streams; i++) {
        const TQStream *st = s->streams[i];
        const TQCodecParameters *par = st->codecpar;
        // Pictures are skipped first, so a video stream that reaches the next test is either real
        // video or a picture in another codec.
        if (cover_is_picture_stream(st))
            continue;
        if (par->codec_type == TQMEDIA_TYPE_VIDEO) {
            tq_log(s, LOG_LEVEL_ERROR, "%s files carry video only as an attached PNG or JPEG picture (stream %u)\n",
                   s->oformat->name, i);
            return TQERROR(EINVAL);
        }
        // *audio is still -1 until an audio stream is found, so this one test refuses both a
        // second audio stream and streams of other types, such as subtitles.
        if (par->codec_type != TQMEDIA_TYPE_AUDIO || *audio >= 0) {
            tq_log(s, LOG_LEVEL_ERROR, "%s files have exactly one audio stream\n", s->oformat->name);
            return TQERROR(EINVAL);
        }
        *audio = (int)i;
    }
    // Reached with -1 when there are no streams at all or only pictures.
    if (*audio < 0) {
        tq_log(s, LOG_LEVEL_ERROR, "%s files have exactly one audio stream\n", s->oformat->name);
        return TQERROR(EINVAL);
    }
    return mux_check_stream_codec(s, (unsigned)*audio, allowed);
}

namespace {

// True while at least one picture stream has not delivered; an empty list counts as nothing to
// wait for.
bool waiting(const CoverWait *w)
{
    for (bool p : w->pending)
        if (p)
            return true;
    return false;
}

int release_held(TQFormatContext *s, CoverWait *w, CoverWriteHeader header, CoverWritePacket audio)
{
    int ret = header(s);
    // Set even when the header failed, so that cover_wait_finish does not write it a second time.
    w->header_written = true;
    TQPacket pkt;
    std::memset(&pkt, 0, sizeof(pkt));
    // The list is emptied even after an error: the remaining packets are no longer written, but
    // each is still unreferenced. The first error is what gets returned.
    while (packet_list_get(&w->held, &pkt) == 0) {
        if (ret >= 0)
            ret = audio(s, &pkt);
        tq_packet_unref(&pkt);
    }
    return ret;
}

} // namespace

int cover_wait_start(TQFormatContext *s, CoverWait *w, CoverWriteHeader header)
{
    // Both lists are sized to the streams present now, and cover_wait_packet checks indexes
    // against that size. With audio as stream 0 and a PNG as stream 1, pending becomes {false,
    // true}.
    w->pictures.assign(s->nb_streams, {});
    w->pending.assign(s->nb_streams, false);
    for (unsigned i = 0; i < s->nb_streams; i++)
        w->pending[i] = cover_is_picture_stream(s->streams[i]);
    if (waiting(w))
        return 0;
    w->header_written = true;
    return header(s);
}

int cover_wait_packet(TQFormatContext *s, CoverWait *w, TQPacket *pkt, CoverWriteHeader header,
                      CoverWritePacket audio)
{
    // Also refuses a stream added after cover_wait_start, which has no entry in pending or
    // pictures.
    if (pkt->stream_index < 0 || (size_t)pkt->stream_index >= w->pending.size())
        return TQERROR(EINVAL);
    size_t i = (size_t)pkt->stream_index;
    if (cover_is_picture_stream(s->streams[i])) {
        // An extra picture is dropped with a warning and reported as success, so it does not stop
        // the muxing.
        if (w->header_written || !w->pending[i]) {
            tq_log(s, LOG_LEVEL_WARNING, "Only the first picture of stream %zu is kept\n", i);
            return 0;
        }
        // The bytes are copied because the packet stays with the caller and the header callback
        // may need them much later.
        w->pictures[i].assign(pkt->data, pkt->data + pkt->size);
        w->pending[i] = false;
        // The last missing picture sets everything off. With audio 0 and pictures 1 and 2, audio
        // packets are held through picture 1; picture 2 then brings the header, followed by the
        // held audio in its order of arrival.
        return waiting(w) ? 0 : release_held(s, w, header, audio);
    }
    if (w->header_written)
        return audio(s, pkt);
    // The held list needs a reference of its own, since pkt remains the caller's. Once
    // packet_list_put succeeds the list owns that reference; only a failed put leaves it to be
    // dropped here.
    TQPacket copy;
    std::memset(&copy, 0, sizeof(copy));
    int ret = tq_packet_ref(&copy, pkt);
    if (ret >= 0 && (ret = packet_list_put(&w->held, &copy)) < 0)
        tq_packet_unref(&copy);
    return ret;
}

int cover_wait_finish(TQFormatContext *s, CoverWait *w, CoverWriteHeader header, CoverWritePacket audio)
{
    // Once the header is out, audio goes straight through cover_wait_packet and nothing is left to
    // release.
    if (w->header_written)
        return 0;
    if (waiting(w))
        tq_log(s, LOG_LEVEL_WARNING, "No packets were received for some of the attached pictures.\n");
    return release_held(s, w, header, audio);
}

void cover_wait_free(CoverWait *w)
{
    // Packets remain here only if the wait was given up before its release; the vectors clean up
    // after themselves.
    packet_list_free(&w->held);
}
