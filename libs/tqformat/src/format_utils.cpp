// Helpers over streams and names: best stream, rate and aspect guesses, frame-number patterns, SDP.
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "internal.h"
#include "tqcodec/codec.h"
#include "tqutil/coded_records.h"
#include "tqutil/error.h"
#include "tqutil/frame.h"
#include "tqutil/media_names.h"

// Picks a stream, guesses frame rate and pixel shape, expands numbered file names and reads packet
// padding, working only from the structures passed in. No function here keeps state between calls.
// Stream choice scores each candidate, first inside the related stream's program and then, if that
// gave no result, over the whole file. The rate guess starts from one value and lets the others
// overrule it, while the file name test simply runs the expander on a sample number. SDP creation
// checks its arguments and then reports that it is not implemented.
int tq_find_best_stream(TQFormatContext *ic, TQMediaType type, int wanted_stream_nb, int related_stream,
                        const TQCodec **decoder_ret, int flags)
{
    (void)flags;
    if (!ic)
        return TQERROR(EINVAL);
    // Cleared before the search, so a search that finds no stream leaves a null decoder instead of
    // an old pointer.
    if (decoder_ret)
        *decoder_ret = nullptr;
    // Streams of the related stream's program come first.
    unsigned *program = nullptr;
    unsigned nb = ic->nb_streams;
    // A stream asked for by number is matched against the whole file, so the program list applies
    // only when no number is given.
    if (related_stream >= 0 && wanted_stream_nb < 0) {
        TQProgram *p = tq_find_program_from_stream(ic, nullptr, related_stream);
        if (p) {
            program = p->stream_index;
            nb = p->nb_stream_indexes;
        }
    }
    // Holds the error until a candidate wins, then the stream index, so its sign tells whether
    // anything was found.
    int ret = ERRTAG_STREAM_NOT_FOUND;
    // An attached picture scores below zero, and is still the best when it is the only one.
    int64_t best_score = INT64_MIN;
    for (int pass = 0; pass < 2; pass++) {
        for (unsigned i = 0; i < nb; i++) {
            unsigned real = program ? program[i] : i;
            if (real >= ic->nb_streams)
                continue;
            TQStream *st = ic->streams[real];
            TQCodecParameters *par = st->codecpar;
            if (par->codec_type != type)
                continue;
            if (wanted_stream_nb >= 0 && (int)real != wanted_stream_nb)
                continue;
            // Audio with no channels or sample rate is passed over even when it was asked for by
            // number.
            if (type == TQMEDIA_TYPE_AUDIO && !(par->ch_layout.nb_channels && par->sample_rate))
                continue;
            const TQCodec *decoder = nullptr;
            if (decoder_ret) {
                decoder = tqcodec_find_decoder(par->codec_id);
                if (!decoder) {
                    // The more precise error is kept only while nothing has been chosen; a later
                    // stream that has a decoder still replaces it.
                    if (ret < 0)
                        ret = ERRTAG_DECODER_NOT_FOUND;
                    continue;
                }
            }
            // Prefer default streams, then streams that are not hearing/visual aids, then
            // the one with most packets seen and the highest bit rate.
            int64_t score = 0;
            // The weights are ranked: a default picture scores 2^40 + 2^39 - 2^41, which is -2^39,
            // and so loses to an ordinary stream.
            if (st->disposition & TQ_DISPOSITION_DEFAULT)
                score += (int64_t)1 << 40;
            if (!(st->disposition & (TQ_DISPOSITION_HEARING_IMPAIRED | TQ_DISPOSITION_VISUAL_IMPAIRED)))
                score += (int64_t)1 << 39;
            if (st->disposition & TQ_DISPOSITION_ATTACHED_PIC)
                score -= (int64_t)1 << 41;
            score += (int64_t)st->internal->info_nb_packets << 20;
            // One packet counts 1 << 20 while 5,000,000 bit/s adds only 1220, so bit rate mostly
            // separates streams with equal packet counts.
            score += par->bit_rate > 0 ? par->bit_rate >> 12 : 0;
            // Ties keep the stream met first.
            if (score <= best_score)
                continue;
            best_score = score;
            ret = (int)real;
            if (decoder_ret)
                *decoder_ret = decoder;
        }
        // The second pass runs only if the first was limited to a program and chose nothing.
        if (ret >= 0 || !program)
            break;
        program = nullptr;
        nb = ic->nb_streams;
    }
    return ret;
}

// Returns 0/1 when no usable rate is known. A container rate of 240 with an average of 60 becomes
// 60.
TQRational tq_guess_frame_rate(TQFormatContext *ctx, TQStream *st, const TQFrame *frame)
{
    (void)ctx;
    (void)frame;
    if (!st)
        return TQRational{0, 1};
    TQRational fr = st->r_frame_rate;
    TQRational avg = st->avg_frame_rate;
    TQRational codec_fr = st->codecpar->framerate;
    // A container rate far above the average rate usually counts fields, not frames.
    if (avg.num > 0 && avg.den > 0 && fr.num > 0 && fr.den > 0 && tq_q2d(avg) < 70 && tq_q2d(fr) > 210)
        fr = avg;
    // With container and average at 50 and the codec at 25, 25 is below 35 and the average is off
    // by 100%, so 25 wins; an average of 25 would leave 50.
    if (codec_fr.num > 0 && codec_fr.den > 0 && fr.num > 0 && tq_q2d(codec_fr) < tq_q2d(fr) * 0.7 &&
        std::fabs(1.0 - tq_q2d(tq_div_q(avg, codec_fr))) > 0.1)
        fr = codec_fr;
    if (fr.num <= 0 || fr.den <= 0)
        fr = avg.num > 0 && avg.den > 0 ? avg : codec_fr;
    if (fr.num <= 0 || fr.den <= 0)
        return TQRational{0, 1};
    return fr;
}

// Gathers the stream, codec and optional frame ratios; the helper it calls makes the choice.
TQRational tq_guess_sample_aspect_ratio(TQFormatContext *ctx, TQStream *st, const TQFrame *frame)
{
    (void)ctx;
    if (!st)
        return TQRational{0, 1};
    return tq_guess_sample_aspect_ratio_of(st->sample_aspect_ratio, st->codecpar->sample_aspect_ratio,
                                           frame ? &frame->sample_aspect_ratio : nullptr);
}

// Needs exactly one %d, with optional width: img%03d.png and 7 give img007.png. Text beyond
// buf_size - 1 characters is cut and still counts as success.
int tq_get_frame_filename(char *buf, int buf_size, const char *path, int number)
{
    if (!buf || buf_size <= 0 || !path)
        return -1;
    int found = 0;
    int o = 0;
    // Keeps one byte free, so the terminator written at the end is within the buffer.
    auto put = [&](char c) {
        if (o < buf_size - 1)
            buf[o++] = c;
    };
    for (const char *p = path; *p; p++) {
        if (*p != '%') {
            put(*p);
            continue;
        }
        const char *q = p + 1;
        int width = 0;
        // Stops once width reaches 100, so it never exceeds 999; a digit left over then fails as
        // an unknown conversion.
        while (*q >= '0' && *q <= '9' && width < 100)
            width = width * 10 + (*q++ - '0');
        if (*q == '%' && q == p + 1) {
            put('%');
            p = q;
            continue;
        }
        // A second number or any other conversion empties buf, whereas a path with no number at
        // all fails with its text already copied.
        if (*q != 'd' || found) {
            buf[0] = '\0';
            return -1;
        }
        char num[128];
        // Pads with zeros whether or not the pattern has a leading zero, so %3d and %03d give the
        // same text.
        std::snprintf(num, sizeof(num), "%0*d", width, number);
        for (const char *n = num; *n; n++)
            put(*n);
        found = 1;
        p = q;
    }
    buf[o] = '\0';
    return found ? 0 : -1;
}

// Only the return code matters, so a long name cut to fit the local buffer does not change the
// answer.
int tq_filename_number_test(const char *filename)
{
    char buf[1024];
    return filename && tq_get_frame_filename(buf, sizeof(buf), filename, 1) >= 0;
}

int tq_sdp_create(TQFormatContext *ac[], int n_files, char *buf, int size)
{
    if (!ac || n_files <= 0 || !buf || size <= 0)
        return TQERROR(EINVAL);
    buf[0] = '\0';
    // An SDP describes RTP sessions; this build has no RTP muxer to describe.
    tq_log(ac[0], LOG_LEVEL_ERROR, "SDP creation needs an RTP muxer, which this build does not have\n");
    return TQERROR(ENOSYS);
}

// Missing or unreadable side data counts as no padding; skip is read only after a successful parse
// because it starts uninitialised.
uint32_t mux_packet_padding(const TQPacket *pkt)
{
    size_t size = 0;
    const uint8_t *sd = tq_packet_get_side_data(pkt, TQ_PKT_DATA_SKIP_SAMPLES, &size);
    TQSkipSamples skip;
    return sd && tq_skip_samples_read(&skip, sd, size) == 0 ? skip.discard_padding : 0;
}
