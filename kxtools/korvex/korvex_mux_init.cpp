// Opening outputs: the duration rules and the automatic stream selection.
#include "korvex/korvex_mux_init.h"

#include <algorithm>

#include "korvex/korvex_input.h"
#include "korvex/korvex_os.h"
#include "korvex/korvex_opt.h"
#include "tqcodec/codec.h"
#include "tqutil/checked_math.h"
#include "tqcodec/codec_desc.h"
#include "tqformat/tqformat.h"
#include "tqutil/error.h"
#include "tqutil/log.h"
#include "tqutil/mem.h"

#include <cinttypes>
#include <cstring>

namespace {

// Scores are 64-bit: a large frame or grid plus both bonuses overflows 32 bits.
constexpr int64_t NEW_PACKETS_BONUS = 100000000;
// The default flag outweighs moderate differences in size but not large ones. A default 1280x720
// stream scores 921600 + 5000000 = 5921600, which beats a plain 1920x1080 (2073600) but loses to a
// plain 3840x2160 (8294400).
constexpr int64_t DEFAULT_BONUS = 5000000;
constexpr int APIC_TAG = TQ_MKTAG('A', 'P', 'I', 'C');

// Gate shared by the three automatic pickers. The null test on par has to come before codec_type
// is read, and a stream the user set to be discarded entirely is passed over whatever its type.
bool usable(const InputStream *ist, TQMediaType type)
{
    return ist->user_set_discard != TQDISCARD_ALL && ist->par && ist->par->codec_type == type;
}

bool is_default(const TQStream *st) { return st->disposition & TQ_DISPOSITION_DEFAULT; }
bool is_attached_pic(const TQStream *st) { return st->disposition & TQ_DISPOSITION_ATTACHED_PIC; }
int64_t new_packets_bonus(const TQStream *st)
{
    return (st->event_flags & TQSTREAM_EVENT_FLAG_NEW_PACKETS) ? NEW_PACKETS_BONUS : 0;
}

// Scores a tile grid on the same scale as a single video stream, so both can compete in
// best_video_of_file. The area is that of the assembled grid, not of one tile. -1 marks a group
// that cannot be picked, since the caller accepts scores above 0.
int64_t group_score(const InputStreamGroup *g)
{
    const TQStreamGroup *stg = g->stg;
    if (!g->fg || !stg || stg->type != TQ_STREAM_GROUP_PARAMS_TILE_GRID || !stg->params.tile_grid)
        return -1;
    // The new-packets bonus counts once for the whole group, however many of its tiles have
    // received packets; summing it would favour grids with many tiles.
    int64_t bonus = 0;
    for (unsigned i = 0; i < stg->nb_streams; i++)
        bonus = std::max(bonus, new_packets_bonus(stg->streams[i]));
    const TQStreamGroupTileGrid *grid = stg->params.tile_grid;
    int64_t default_bonus = (stg->disposition & TQ_DISPOSITION_DEFAULT) ? DEFAULT_BONUS : 0;
    return bonus + (int64_t)grid->width * grid->height + default_bonus;
}

// The best candidate of one file, with its score already adjusted for comparing files.
struct FileCandidate {
    AutoVideoPick pick{};
    int64_t adjusted = 0;
};

// Groups and single streams compete for one running best, so the file yields a single pick. Groups
// are scanned first and comparisons are strict, so a grid wins a tie with a stream, and an earlier
// entry wins a tie with a later one.
FileCandidate best_video_of_file(const InputFile *f, bool picture_mode)
{
    FileCandidate c;
    int64_t best = 0;
    // Remembers whether the current best includes DEFAULT_BONUS, so it must be updated together
    // with best and c.pick.
    bool candidate_default = false;
    for (int i = 0; i < f->nb_stream_groups; i++) {
        int64_t score = group_score(f->stream_groups[i]);
        if (score > best) {
            best = score;
            c.pick = {nullptr, f->stream_groups[i]};
            candidate_default = f->stream_groups[i]->stg->disposition & TQ_DISPOSITION_DEFAULT;
        }
    }
    for (int i = 0; i < f->nb_streams; i++) {
        InputStream *ist = f->streams[i];
        if (!usable(ist, TQMEDIA_TYPE_VIDEO))
            continue;
        // Enhancement-layer codecs are no candidates by themselves. A codec without a descriptor
        // stays in the running.
        const TQCodecDescriptor *desc = tqcodec_descriptor_get(ist->par->codec_id);
        if (desc && (desc->props & TQ_CODEC_PROP_ENHANCEMENT))
            continue;
        const TQStream *st = ist->st;
        int64_t score = new_packets_bonus(st) + (int64_t)ist->par->width * ist->par->height +
                        (is_default(st) ? DEFAULT_BONUS : 0);
        // For an ordinary video output, cover art drops to the lowest score that still beats the
        // initial 0. It is thus a last resort: a 3000x3000 cover scores 1 and loses to a 320x240
        // video with 76800.
        if (!picture_mode && is_attached_pic(st))
            score = 1;
        bool eligible = picture_mode ? is_attached_pic(st) : true;
        if (eligible && score > best) {
            best = score;
            c.pick = {ist, nullptr};
            // Cover art outside picture mode had its score replaced by 1, so no default bonus is
            // in it to take off again.
            candidate_default = is_default(st) && (!is_attached_pic(st) || picture_mode);
        }
    }
    // The default flag ranks streams within one file and must not decide between files. A default
    // 1280x720 stream leaves with 921600, so a plain 1920x1080 from another file (2073600) wins.
    c.adjusted = candidate_default ? best - DEFAULT_BONUS : best;
    return c;
}

} // namespace

int output_file_duration(const FileOptions *o, int64_t *recording_time, void *logctx)
{
    // INT64_MAX means "not given" for both duration and stop_time, so it has to be ruled out
    // before either takes part in arithmetic.
    int64_t duration = o->duration;
    if (duration != INT64_MAX && o->stop_time != INT64_MAX) {
        tq_log(logctx, LOG_LEVEL_WARNING, "-t and -to cannot be used together; using -t.\n");
    } else if (o->stop_time != INT64_MAX) {
        int64_t start = o->start_time == NO_TIMESTAMP ? 0 : o->start_time;
        if (o->stop_time <= start) {
            // Without -ss the start is 0, and naming -ss would point at an option never given.
            tq_log(logctx, LOG_LEVEL_ERROR, o->start_time == NO_TIMESTAMP ? "-to value must be positive; aborting.\n"
                                                                          : "-to value smaller than -ss; aborting.\n");
            return TQERROR(EINVAL);
        }
        // With -ss at 5 s and -to at 20 s this gives 15000000. Saturation matters for a negative
        // start, where the subtraction could exceed the 64-bit range.
        duration = tq_sat_sub(o->stop_time, start);
    }
    if (duration != INT64_MAX && duration < 0) {
        tq_log(logctx, LOG_LEVEL_ERROR, "-t value must be non-negative; aborting.\n");
        return TQERROR(EINVAL);
    }
    *recording_time = duration;
    return 0;
}

int output_file_check_limits(const FileOptions *o, void *logctx)
{
    // An output start below zero would shift every timestamp later by its size, and a
    // negative size limit ends the file at its header.
    if (o->start_time != NO_TIMESTAMP && o->start_time < 0) {
        tq_log(logctx, LOG_LEVEL_ERROR, "-ss value of an output must be non-negative; aborting.\n");
        return TQERROR(EINVAL);
    }
    // Zero passes this test; it is below zero that is refused.
    if (o->size_limit < 0) {
        tq_log(logctx, LOG_LEVEL_ERROR, "-fs value must be non-negative; aborting.\n");
        return TQERROR(EINVAL);
    }
    return 0;
}

AutoVideoPick auto_pick_video(const TQOutputFormat *ofmt, InputFile *const *files, int nb_files)
{
    AutoVideoPick winner{};
    TQCodecID codec = tq_guess_codec(ofmt, nullptr, nullptr, nullptr, TQMEDIA_TYPE_VIDEO);
    if (codec == TQ_CODEC_ID_NONE)
        return winner;
    // The muxer's answer is compared with one particular tag rather than tested for success: a
    // format that answers APIC takes its video as attached pictures, so best_video_of_file then
    // accepts nothing else among the single streams.
    bool picture_mode = tqformat_query_codec(ofmt, codec, 0) == APIC_TAG;
    int64_t overall = 0;
    for (int i = 0; i < nb_files; i++) {
        FileCandidate c = best_video_of_file(files[i], picture_mode);
        // The strict comparison lets the earlier file win a tie.
        if ((c.pick.ist || c.pick.group) && c.adjusted > overall) {
            overall = c.adjusted;
            winner = c.pick;
        }
    }
    return winner;
}

InputStream *auto_pick_audio(const TQOutputFormat *ofmt, InputFile *const *files, int nb_files)
{
    if (tq_guess_codec(ofmt, nullptr, nullptr, nullptr, TQMEDIA_TYPE_AUDIO) == TQ_CODEC_ID_NONE)
        return nullptr;
    InputStream *winner = nullptr;
    int64_t overall = 0;
    for (int i = 0; i < nb_files; i++) {
        InputStream *cand = nullptr;
        int64_t best = 0;
        for (int j = 0; j < files[i]->nb_streams; j++) {
            InputStream *ist = files[i]->streams[j];
            if (!usable(ist, TQMEDIA_TYPE_AUDIO))
                continue;
            // The channel count plays the part that the picture area plays for video. Being small,
            // it decides between streams whose bonuses are equal: 6 channels beat 2, but a default
            // stereo stream (5000002) beats a plain 5.1 one (6).
            int64_t score = new_packets_bonus(ist->st) + ist->par->ch_layout.nb_channels +
                            (is_default(ist->st) ? DEFAULT_BONUS : 0);
            if (score > best) {
                best = score;
                cand = ist;
            }
        }
        // As for video, the default bonus is removed before files are compared, so a default
        // stereo stream counts as 2 against another file's 6.
        if (cand && is_default(cand->st))
            best -= DEFAULT_BONUS;
        if (cand && best > overall) {
            overall = best;
            winner = cand;
        }
    }
    return winner;
}

InputStream *auto_pick_subtitle(const TQOutputFormat *ofmt, InputFile *const *files, int nb_files, int codec_given)
{
    const TQCodec *enc = tqcodec_find_encoder(tq_guess_codec(ofmt, nullptr, nullptr, nullptr, TQMEDIA_TYPE_SUBTITLE));
    if (!enc && !codec_given)
        return nullptr;
    // This stays null when the format has no default encoder but a codec was named; the loop then
    // returns at the codec_given test before needing it.
    const TQCodecDescriptor *out_desc = enc ? tqcodec_descriptor_get(enc->id) : nullptr;
    constexpr int kinds = TQ_CODEC_PROP_BITMAP_SUB | TQ_CODEC_PROP_TEXT_SUB;
    for (int i = 0; i < nb_files; i++)
        for (int j = 0; j < files[i]->nb_streams; j++) {
            InputStream *ist = files[i]->streams[j];
            if (!usable(ist, TQMEDIA_TYPE_SUBTITLE))
                continue;
            if (codec_given)
                return ist;
            const TQCodecDescriptor *in_desc = tqcodec_descriptor_get(ist->par->codec_id);
            if (!out_desc)
                continue;
            // Both sides must share a text or bitmap bit; masking with kinds keeps other common
            // properties from counting as a match.
            bool same_kind = (out_desc->props & (in_desc ? in_desc->props : 0) & kinds) != 0;
            // A descriptor without any property bits cannot tell text from bitmap, so the stream
            // is accepted. An input codec with no descriptor at all meets neither condition and is
            // skipped.
            bool unknown_kind = in_desc && (!in_desc->props || !out_desc->props);
            if (same_kind || unknown_kind)
                return ist;
        }
    return nullptr;
}

unsigned copy_codec_tag(const TQOutputFormat *ofmt, TQCodecID id, unsigned input_tag)
{
    if (!ofmt->codec_tag)
        return input_tag;
    // A zero input tag means there is none to preserve, so it goes on to the lookup by codec.
    if (input_tag && tq_codec_get_id(ofmt->codec_tag, input_tag) == id)
        return input_tag;
    // Filled by the lookup but not used: just the fact that the table knows the codec matters
    // here.
    unsigned table_tag;
    return tq_codec_get_tag2(ofmt->codec_tag, id, &table_tag) ? 0 : input_tag;
}

int copy_block_align(TQCodecID id, int block_align)
{
    if (id == TQ_CODEC_ID_AC3)
        return 0;
    // An MP3 stream with 1152 comes out as 0, while a value such as 417 is kept.
    if (id == TQ_CODEC_ID_MP3 && (block_align == 1 || block_align == 576 || block_align == 1152))
        return 0;
    return block_align;
}

namespace {

// Attachments become extradata, whose size is an int with 64 bytes of padding.
constexpr int64_t ATTACHMENT_MAX = INT32_MAX - 64;
constexpr int EXTRADATA_PADDING = 64;

const char *err_text(int err)
{
    // One buffer per thread: the returned text holds until the next call on the same thread, so
    // two results cannot be used in one log call.
    static thread_local char buf[TQ_ERROR_MAX_STRING_SIZE];
    return tq_err2str(err, buf);
}

} // namespace

// After a successful open, each branch leaves its outcome in ret and falls through to a common
// clean-up. *data and *size are written on success alone, so a caller has nothing to free after an
// error.
int attachment_read(const char *path, uint8_t **data, int *size, void *logctx)
{
    TQIOContext *io = nullptr;
    int ret = tqio_open2(&io, path, TQIO_FLAG_READ, &korvex_interrupt_cb, nullptr);
    if (ret < 0) {
        tq_log(logctx, LOG_LEVEL_FATAL, "Could not open attachment file %s.\n", path);
        return ret;
    }
    uint8_t *buf = nullptr;
    int64_t len = tqio_size(io);
    if (len <= 0) {
        tq_log(logctx, LOG_LEVEL_FATAL, "Could not get size of the attachment %s.\n", path);
        ret = len == 0 ? ERRTAG_INVALID_DATA : (int)len;
    } else if (len > ATTACHMENT_MAX) {
        tq_log(logctx, LOG_LEVEL_FATAL, "Attachment %s too large.\n", path);
        ret = TQERROR(ERANGE);
    } else if (!(buf = (uint8_t *)tq_malloc((size_t)len + EXTRADATA_PADDING))) {
        ret = TQERROR(ENOMEM);
    } else {
        // The cast cannot truncate, because len was checked against ATTACHMENT_MAX above.
        ret = tqio_read(io, buf, (int)len);
        if (ret >= 0 && ret != len) {
            tq_log(logctx, LOG_LEVEL_FATAL, "Could not read all %" PRId64 " bytes for attachment file %s\n", len, path);
            ret = TQERROR(EIO);
        } else if (ret < 0) {
            tq_log(logctx, LOG_LEVEL_FATAL, "Error reading attachment file %s: %s\n", path, err_text(ret));
        }
    }
    tqio_closep(&io);
    // On success ret holds the positive byte count, hence the test for negative values and the
    // separate return of 0.
    if (ret < 0) {
        tq_free(buf);
        return ret;
    }
    memset(buf + len, 0, EXTRADATA_PADDING);
    *data = buf;
    *size = (int)len;
    return 0;
}

// The result points into path and lives as long as it does. "fonts/a.ttf" gives "a.ttf", while
// "fonts/" is returned whole so that the tag is not empty.
const char *attachment_tag_name(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash && slash[1] ? slash + 1 : path;
}
