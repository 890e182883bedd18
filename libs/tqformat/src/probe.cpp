// Format probing: scores by content, extension and MIME type.
#include <cstring>

#include "internal.h"
#include "tqutil/error.h"
#include "tqutil/mem.h"

namespace {

// Finds the demuxer for an input by scoring the registered formats against a growing prefix of it.
// tq_probe_input_buffer2 reads the prefix and has tq_probe_input_format3 pick the single best
// scorer, reading more while the result is weak or tied and data remains. Whatever the outcome,
// tqio_rewind_with_probe_data then puts the bytes back in front of the context's unread ones, so
// the next reader starts where probing did.
constexpr int kProbeFirstSize = 2048;
constexpr unsigned kProbeMaxSize = 1 << 20;

int score_format(const TQInputFormat *f, const TQProbeData *pd)
{
    int score = 0;
    if (f->read_probe)
        score = f->read_probe(pd);
    if (f->extensions && tq_match_ext(pd->filename, f->extensions)) {
        // Content that says nothing still fits a format whose extension matches.
        int ext_score = f->read_probe ? TQPROBE_SCORE_EXTENSION / 2 - 1 : TQPROBE_SCORE_EXTENSION;
        if (score < ext_score)
            score = ext_score;
    }
    if (f->mime_type && pd->mime_type && !std::strcmp(f->mime_type, pd->mime_type) && score < TQPROBE_SCORE_MIME)
        score = TQPROBE_SCORE_MIME;
    return score;
}

} // namespace

const TQInputFormat *tq_probe_input_format3(const TQProbeData *pd, int is_opened, int *score_ret)
{
    // Probes may read a few bytes past the data; give them a padded copy.
    static const uint8_t zeros[TQPROBE_PADDING_SIZE] = {};
    TQProbeData local = *pd;
    if (!local.buf) {
        local.buf = const_cast<uint8_t *>(zeros);
        local.buf_size = 0;
    }
    if (!local.filename)
        local.filename = "";
    const TQInputFormat *best = nullptr;
    int best_score = 0;
    void *it = nullptr;
    for (const TQInputFormat *f; (f = tq_demuxer_iterate(&it));) {
        // is_opened has to be exactly 0 or 1 for this comparison: 1 skips the formats flagged
        // TQFMT_NOFILE, 0 skips the others.
        if (is_opened == !!(f->flags & TQFMT_NOFILE))
            continue;
        int score = score_format(f, &local);
        if (score > best_score) {
            best_score = score;
            best = f;
        } else if (score == best_score && score > 0) {
            // best_score stays as it is, so only a strictly higher score can still win, and the
            // caller is told the tied score along with the null result.
            best = nullptr;  // a tie is not a decision
        }
    }
    if (score_ret)
        *score_ret = best_score;
    return best;
}

int tq_probe_input_buffer2(TQIOContext *pb, const TQInputFormat **fmt, const char *url, void *logctx,
                           unsigned offset, unsigned max_probe_size)
{
    if (!pb || !fmt)
        return TQERROR(EINVAL);
    if (!max_probe_size)
        max_probe_size = kProbeMaxSize;
    uint8_t *buf = nullptr;
    int buf_size = 0;
    int score = 0;
    int ret = 0;
    *fmt = nullptr;
    // The size doubles each round, with the last step cut to the maximum: a limit of 5000 gives
    // 2048, 4096, 5000.
    for (unsigned probe_size = kProbeFirstSize; probe_size <= max_probe_size && !*fmt;
         probe_size = probe_size * 2 > max_probe_size && probe_size < max_probe_size ? max_probe_size
                                                                                     : probe_size * 2) {
        if (tq_realloc_array(&buf, probe_size + TQPROBE_PADDING_SIZE, 1) < 0) {
            ret = TQERROR(ENOMEM);
            break;
        }
        // Earlier rounds' bytes stay in buf, so only the part still lacking is read.
        int n = tqio_read(pb, buf + buf_size, (int)probe_size - buf_size);
        if (n < 0 && n != ERRTAG_EOF && n != TQERROR(EAGAIN)) {
            ret = n;
            break;
        }
        // A read that returns EAGAIN counts as the end too: the decision is made on the bytes
        // gathered so far.
        int at_end = n <= 0 || tqio_feof(pb);
        if (n > 0)
            buf_size += n;
        std::memset(buf + buf_size, 0, TQPROBE_PADDING_SIZE);
        TQProbeData pd = {url, buf, buf_size > (int)offset ? buf_size - (int)offset : 0, nullptr};
        if (buf_size > (int)offset)
            pd.buf = buf + offset;
        const TQInputFormat *f = tq_probe_input_format3(&pd, 1, &score);
        // A score at or below the retry mark is accepted only when no further round can improve on
        // it.
        if (f && (score > TQPROBE_SCORE_RETRY || at_end || probe_size >= max_probe_size))
            *fmt = f;
        if (at_end || probe_size >= max_probe_size)
            break;
    }
    if (!*fmt && ret >= 0) {
        tq_log(logctx, LOG_LEVEL_ERROR, "Format of '%s' could not be detected\n", url ? url : "");
        ret = ERRTAG_INVALID_DATA;
    } else if (*fmt) {
        tq_log(logctx, LOG_LEVEL_DEBUG, "Format %s probed with size=%d and score=%d\n", (*fmt)->name, buf_size,
               score);
    }
    // The bytes are copied out of buf, which is therefore still freed here.
    int rewind = tqio_rewind_with_probe_data(pb, &buf, buf_size);
    tq_free(buf);
    if (ret < 0)
        return ret;
    return rewind < 0 ? rewind : score;
}

int tqio_rewind_with_probe_data(TQIOContext *s, uint8_t **bufp, int buf_size)
{
    // The probe read bytes [0, buf_size) sequentially; what is still buffered follows them.
    int unread = (int)(s->buf_end - s->buf_ptr);
    int total = buf_size + unread;
    // The buffer grows only when needed: 4096 probed and 32768 unread bytes need 36864, while a
    // smaller total keeps the present size.
    int new_size = total > s->buffer_size ? total : s->buffer_size;
    uint8_t *nb = tqio_alloc_buffer(new_size);
    if (!nb)
        return TQERROR(ENOMEM);
    if (buf_size)
        std::memcpy(nb, *bufp, buf_size);
    if (unread)
        std::memcpy(nb + buf_size, s->buf_ptr, unread);
    // The unread bytes lie in the old buffer, so it can go only after they are copied.
    tq_free(s->buffer);
    s->buffer = nb;
    s->buffer_size = new_size;
    s->buf_ptr = nb;
    s->buf_end = nb + total;
    // Probing may have reached the end of the input, but its bytes are now waiting to be read
    // again.
    s->eof_reached = 0;
    return 0;
}
