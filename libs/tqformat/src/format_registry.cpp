// The registry of demuxers and muxers: built-in tables plus formats registered at run time.
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "formats.h"
#include "image_file.h"
#include "tqcodec/codec_desc.h"
#include "tqutil/error.h"
#include "tqutil/tqstring.h"

namespace {

// The order counts: built-in formats come before registered ones, and tq_find_input_format takes
// the first match.
const TQInputFormat *const builtin_demuxers[] = {
    &tq_wav_demuxer,       &tq_yuv4mpegpipe_demuxer, &tq_rawvideo_demuxer,  &tq_pcm_s16le_demuxer,
    &tq_pcm_s16be_demuxer, &tq_pcm_s24le_demuxer,    &tq_pcm_s32le_demuxer, &tq_pcm_f32le_demuxer,
    &tq_pcm_f64le_demuxer, &tq_pcm_u8_demuxer,       &tq_pcm_alaw_demuxer,  &tq_pcm_mulaw_demuxer,
    &tq_srt_demuxer,       &tq_tqtest_demuxer,       &tq_matroska_demuxer,   &tq_mov_demuxer,
    &tq_ogg_demuxer,       &tq_flac_demuxer,         &tq_mp3_demuxer,         &tq_aac_demuxer,
    &tq_ivf_demuxer,       &tq_h264_demuxer,         &tq_hevc_demuxer,
    &tq_webvtt_demuxer,     &tq_ass_demuxer,
    &tq_image2_demuxer,     &tq_png_pipe_demuxer,     &tq_jpeg_pipe_demuxer,
    &tq_avi_demuxer,
};

// The order decides ties in tq_guess_format: of two muxers with the same score, the one listed
// first wins.
const TQOutputFormat *const builtin_muxers[] = {
    &tq_wav_muxer,        &tq_yuv4mpegpipe_muxer, &tq_rawvideo_muxer,   &tq_pcm_s16le_muxer, &tq_pcm_s16be_muxer,
    &tq_pcm_s24le_muxer,  &tq_pcm_s32le_muxer,    &tq_pcm_f32le_muxer,  &tq_pcm_f64le_muxer, &tq_pcm_u8_muxer,
    &tq_pcm_alaw_muxer,   &tq_pcm_mulaw_muxer,    &tq_srt_muxer,        &tq_null_muxer,      &tq_framecrc_muxer,
    &tq_framemd5_muxer,   &tq_framehash_muxer,    &tq_md5_muxer,        &tq_hash_muxer,      &tq_tqtest_muxer,
    &tq_matroska_muxer,   &tq_webm_muxer,         &tq_mp4_muxer,        &tq_mov_muxer,       &tq_ipod_muxer,
    &tq_tgp_muxer,        &tq_ogg_muxer,          &tq_opus_muxer,       &tq_oga_muxer,
    &tq_flac_muxer,       &tq_mp3_muxer,          &tq_adts_muxer,       &tq_ivf_muxer,
    &tq_h264_muxer,       &tq_hevc_muxer,
    &tq_webvtt_muxer,     &tq_ass_muxer,
    &tq_image2_muxer,     &tq_image2pipe_muxer,
};

// Registered formats are only ever appended, so an index stays valid for iteration.
std::mutex registry_lock;
// Holds the caller's pointers, not copies, so a registered format has to stay valid for as long as
// the registry can be used.
std::vector<const TQInputFormat *> extra_demuxers;
std::vector<const TQOutputFormat *> extra_muxers;

// *opaque carries the next index, stored as a pointer, and starts as null for 0. Indexes below N
// read the built-in table, later ones the registered list: with 3 built-in formats, index 4 reads
// extra[1]. N is deduced from the array, so the tables can grow without a separate count.
template <typename T, size_t N>
const T *registry_next(void **opaque, const T *const (&builtin)[N], const std::vector<const T *> &extra)
{
    uintptr_t i = reinterpret_cast<uintptr_t>(*opaque);
    const T *f = nullptr;
    if (i < N) {
        f = builtin[i];
    } else {
        // push_back may move the vector's storage, so reading it needs the lock; the constant
        // tables do not.
        std::lock_guard<std::mutex> guard(registry_lock);
        if (i - N < extra.size())
            f = extra[i - N];
    }
    // At the end the index is left as it is, so a later call with the same state finds a format
    // appended in the meantime.
    if (f)
        *opaque = reinterpret_cast<void *>(i + 1);
    return f;
}

} // namespace

const TQInputFormat *tq_demuxer_iterate(void **opaque) { return registry_next(opaque, builtin_demuxers, extra_demuxers); }

const TQOutputFormat *tq_muxer_iterate(void **opaque) { return registry_next(opaque, builtin_muxers, extra_muxers); }

// Appends a demuxer. Null or nameless formats give EINVAL, a name already in use EEXIST. Names are
// compared as whole strings, so a comma-separated list only clashes with an identical list.
int tqformat_register_input_format(const TQInputFormat *fmt)
{
    if (!fmt || !fmt->name)
        return TQERROR(EINVAL);
    // The scan comes before the guard is taken, because the iterator locks registry_lock itself
    // and a std::mutex cannot be locked twice by one thread.
    void *it = nullptr;
    for (const TQInputFormat *f; (f = tq_demuxer_iterate(&it));)
        if (!std::strcmp(f->name, fmt->name))
            return TQERROR(EEXIST);
    std::lock_guard<std::mutex> guard(registry_lock);
    extra_demuxers.push_back(fmt);
    return 0;
}

// Works as for demuxers, but checks the name against muxers only, so a demuxer and a muxer may
// share one.
int tqformat_register_output_format(const TQOutputFormat *fmt)
{
    if (!fmt || !fmt->name)
        return TQERROR(EINVAL);
    void *it = nullptr;
    for (const TQOutputFormat *f; (f = tq_muxer_iterate(&it));)
        if (!std::strcmp(f->name, fmt->name))
            return TQERROR(EEXIST);
    std::lock_guard<std::mutex> guard(registry_lock);
    extra_muxers.push_back(fmt);
    return 0;
}

// The order of the caller's list comes before the registry's: for "foo,wav" every demuxer is tried
// with "foo" before any is tried with "wav".
const TQInputFormat *tq_find_input_format(const char *short_name)
{
    if (!short_name)
        return nullptr;
    // Each name of a comma-separated list is tried against each demuxer's names.
    std::string names(short_name);
    // After a trailing comma start equals the size, where substr still gives an empty string; the
    // inner loop skips empty names.
    for (size_t start = 0; start <= names.size();) {
        size_t comma = names.find(',', start);
        std::string one = names.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        void *it = nullptr;
        for (const TQInputFormat *f; !one.empty() && (f = tq_demuxer_iterate(&it));)
            if (tq_match_name(one.c_str(), f->name))
                return f;
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return nullptr;
}

// Returns 1 if the text after the last dot is in the comma-separated list, ignoring case: "x.FLAC"
// matches "flac", and "x.tar.gz" is tested as "gz" only.
int tq_match_ext(const char *filename, const char *extensions)
{
    if (!filename || !extensions)
        return 0;
    const char *dot = std::strrchr(filename, '.');
    // A slash after the last dot means that the dot is in a directory name, as in "a.b/c", so the
    // file has no extension.
    if (!dot || std::strchr(dot, '/'))
        return 0;
    const char *ext = dot + 1;
    size_t ext_len = std::strlen(ext);
    for (const char *p = extensions; *p;) {
        const char *end = std::strchr(p, ',');
        size_t len = end ? (size_t)(end - p) : std::strlen(p);
        // The lengths have to agree first, otherwise "mp" would match the start of "mp3".
        if (len == ext_len && !tq_strncasecmp(p, ext, len))
            return 1;
        if (!end)
            break;
        p = end + 1;
    }
    return 0;
}

namespace {

int match_mime(const char *mime_type, const char *list)
{
    if (!mime_type || !list)
        return 0;
    // Parameters are cut off at the semicolon: of "audio/x-flac; q=1" only the first 12 characters
    // are compared.
    size_t want = std::strcspn(mime_type, ";");
    for (const char *p = list; *p;) {
        const char *end = std::strchr(p, ',');
        size_t len = end ? (size_t)(end - p) : std::strlen(p);
        if (len == want && !tq_strncasecmp(p, mime_type, len))
            return 1;
        if (!end)
            break;
        p = end + 1;
    }
    return 0;
}

} // namespace

// Scores every muxer and returns the best. The weights make a name (100) outrank a MIME type and
// an extension together (10 + 5 = 15). If nothing matches, the best score stays 0 and the result
// is null.
const TQOutputFormat *tq_guess_format(const char *short_name, const char *filename, const char *mime_type)
{
    const TQOutputFormat *best = nullptr;
    int best_score = 0;
    void *it = nullptr;
    for (const TQOutputFormat *f; (f = tq_muxer_iterate(&it));) {
        int score = 0;
        if (short_name && tq_match_name(short_name, f->name))
            score += 100;
        if (mime_type && match_mime(mime_type, f->mime_type))
            score += 10;
        if (filename && tq_match_ext(filename, f->extensions))
            score += 5;
        // Strictly greater, so an equal score does not replace a muxer found earlier.
        if (score > best_score) {
            best_score = score;
            best = f;
        }
    }
    // A short name that matches nothing must not fall back to the file name's format.
    if (short_name && best_score < 100)
        return nullptr;
    return best;
}

// Returns the muxer's default codec for the media type. Only the format, the type and, for the
// image muxers, the file name have any influence.
TQCodecID tq_guess_codec(const TQOutputFormat *fmt, const char *short_name, const char *filename,
                         const char *mime_type, TQMediaType type)
{
    (void)short_name;
    (void)mime_type;
    if (!fmt)
        return TQ_CODEC_ID_NONE;
    // An image file's kind is its name's extension.
    if (type == TQMEDIA_TYPE_VIDEO && filename && (fmt == &tq_image2_muxer || fmt == &tq_image2pipe_muxer)) {
        TQCodecID id = image_codec_from_name(filename);
        // An extension that names no image codec falls through to the muxer's default below.
        if (id != TQ_CODEC_ID_NONE)
            return id;
    }
    switch (type) {
    case TQMEDIA_TYPE_VIDEO:
        return fmt->video_codec;
    case TQMEDIA_TYPE_AUDIO:
        return fmt->audio_codec;
    case TQMEDIA_TYPE_SUBTITLE:
        return fmt->subtitle_codec;
    case TQMEDIA_TYPE_DATA:
        return fmt->data_codec;
    default:
        return TQ_CODEC_ID_NONE;
    }
}

// Returns 1 for yes, 0 for no and a negative error if the format cannot tell. The first source
// available decides alone: the format's own callback, then its tag tables, then its default
// codecs.
int tqformat_query_codec(const TQOutputFormat *ofmt, TQCodecID codec_id, int std_compliance)
{
    if (!ofmt)
        return TQERROR(EINVAL);
    if (ofmt->query_codec)
        return ofmt->query_codec(codec_id, std_compliance);
    // Only the presence of the codec matters here; the tag itself is discarded.
    if (ofmt->codec_tag) {
        unsigned tag;
        return tq_codec_get_tag2(ofmt->codec_tag, codec_id, &tag);
    }
    if (codec_id != TQ_CODEC_ID_NONE &&
        (codec_id == ofmt->video_codec || codec_id == ofmt->audio_codec || codec_id == ofmt->subtitle_codec ||
         codec_id == ofmt->data_codec))
        return 1;
    // The defaults name one codec per media type, so not being among them does not prove that a
    // codec is unsupported; hence an error and not 0.
    return TQERROR(ENOSYS);
}

// tables is a list ended by null, and each table ends with TQ_CODEC_ID_NONE. The first entry with
// exactly this tag wins; a null list gives TQ_CODEC_ID_NONE.
TQCodecID tq_codec_get_id(const TQCodecTag *const *tables, unsigned tag)
{
    for (int i = 0; tables && tables[i]; i++)
        for (const TQCodecTag *t = tables[i]; t->id != TQ_CODEC_ID_NONE; t++)
            if (t->tag == tag)
                return t->id;
    return TQ_CODEC_ID_NONE;
}

// The reverse lookup: returns 1 and stores the first tag listed for the codec. Otherwise it
// returns 0 and leaves *tag untouched.
int tq_codec_get_tag2(const TQCodecTag *const *tables, TQCodecID id, unsigned *tag)
{
    for (int i = 0; tables && tables[i]; i++)
        for (const TQCodecTag *t = tables[i]; t->id != TQ_CODEC_ID_NONE; t++)
            if (t->id == id) {
                // Callers that only want to know whether the codec is listed may pass null.
                if (tag)
                    *tag = t->tag;
                return 1;
            }
    return 0;
}

unsigned tq_codec_get_tag(const TQCodecTag *const *tables, TQCodecID id)
{
    // This preset is the result when the codec is not listed. A listed tag of 0 looks the same, so
    // use tq_codec_get_tag2 where the difference matters.
    unsigned tag = 0;
    tq_codec_get_tag2(tables, id, &tag);
    return tag;
}
