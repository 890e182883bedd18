// MP3 (and MPEG audio layers I and II) decoder on libmpg123, fed packet by packet.
#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>

#include <mpg123.h>

#include "codec_wrapper.h"
#include "tqcodec/mpegaudio_header.h"
#include "tqutil/coded_records.h"
#include "tqutil/channel_layout.h"
#include "tqutil/error.h"
#include "tqutil/samplefmt.h"

namespace {

// A packet fed to the library whose frames have not all come out: the library hands a
// frame back only once it saw the next one, so timestamps and end padding wait here.
struct FedPacket {
    int frames;           // MPEG audio frames in it not yet decoded
    int frames_out;       // of them, handed out
    int64_t pts, dts;
    uint32_t discard;     // samples to drop from the end of its last frame
};

struct Mpg123DecContext {
    const TQClass *tq_class;
    mpg123_handle *mh;
    std::deque<FedPacket> *fed;
    int64_t skip_left;    // samples still to drop from the front of the output
};

int count_frames(const uint8_t *d, int size)
{
    int frames = 0;
    MpaFrameInfo h;
    for (int at = 0; at + 4 <= size && mpa_read_header(d + at, &h); at += h.frame_size)
        frames++;
    return frames;
}

void note_packet(Mpg123DecContext *s, const TQPacket *pkt)
{
    size_t size = 0;
    const uint8_t *sd = tq_packet_get_side_data(pkt, TQ_PKT_DATA_SKIP_SAMPLES, &size);
    TQSkipSamples skip{};
    if (!sd || tq_skip_samples_read(&skip, sd, size) < 0)
        skip = TQSkipSamples{};
    s->skip_left += skip.skip_samples;
    const int frames = count_frames(pkt->data, pkt->size);
    if (frames > 0)
        s->fed->push_back(FedPacket{frames, 0, pkt->pts, pkt->dts, skip.discard_padding});
}

// Gives a decoded frame the timing of the packet it came from and drops the samples marked
// for dropping. 1 when samples are left, 0 when the whole frame went.
int place_frame(TQCodecContext *cctx, Mpg123DecContext *s, TQFrame *frame, int channels)
{
    int64_t pts = NO_TIMESTAMP, dts = NO_TIMESTAMP;
    uint32_t discard = 0;
    if (!s->fed->empty()) {
        FedPacket &p = s->fed->front();
        if (!p.frames_out++)
            pts = p.pts, dts = p.dts;
        if (--p.frames == 0) {
            discard = p.discard;
            s->fed->pop_front();
        }
    }
    frame->pts = pts;
    frame->pkt_dts = dts;
    const int64_t n = frame->nb_samples;
    const int64_t front = std::min<int64_t>(s->skip_left, n);
    const int64_t back = std::min<int64_t>(discard, n - front);
    s->skip_left -= front;
    if (front + back >= n)
        return 0;
    if (front) {
        float *d = (float *)frame->data[0];
        std::memmove(d, d + front * channels, sizeof(float) * (size_t)(n - front - back) * channels);
    }
    frame->nb_samples = (int)(n - front - back);
    tqcodec_advance_frame_pts(cctx, frame, front);
    return 1;
}

int mpg123_dec_init(TQCodecContext *cctx)
{
    Mpg123DecContext *s = (Mpg123DecContext *)cctx->priv_data;
    s->fed = new (std::nothrow) std::deque<FedPacket>;
    if (!s->fed)
        return TQERROR(ENOMEM);
    static std::once_flag once;
    std::call_once(once, [] { mpg123_init(); });  // older releases want it once per process
    int err = 0;
    s->mh = mpg123_new(nullptr, &err);
    if (!s->mh) {
        tq_log(cctx, LOG_LEVEL_ERROR, "Could not create the MP3 decoder: %s\n", mpg123_plain_strerror(err));
        return ERRTAG_EXTERNAL;
    }
    // The container's skip-samples side data says what to drop, so the library drops nothing.
    mpg123_param(s->mh, MPG123_FLAGS, MPG123_QUIET, 0);
    mpg123_format_none(s->mh);
    const long *rates;
    size_t nb_rates;
    mpg123_rates(&rates, &nb_rates);
    for (size_t i = 0; i < nb_rates; i++)
        mpg123_format(s->mh, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
    if (mpg123_open_feed(s->mh) != MPG123_OK)
        return ERRTAG_EXTERNAL;
    cctx->sample_fmt = TQ_SAMPLE_FMT_FLT;
    return 0;
}

int mpg123_dec_close(TQCodecContext *cctx)
{
    Mpg123DecContext *s = (Mpg123DecContext *)cctx->priv_data;
    if (s->mh)
        mpg123_delete(s->mh);
    s->mh = nullptr;
    delete s->fed;
    s->fed = nullptr;
    return 0;
}

int apply_format(TQCodecContext *cctx, Mpg123DecContext *s)
{
    long rate;
    int channels, encoding;
    if (mpg123_getformat(s->mh, &rate, &channels, &encoding) != MPG123_OK || channels < 1)
        return ERRTAG_INVALID_DATA;
    cctx->sample_rate = (int)rate;
    if (cctx->ch_layout.nb_channels != channels) {
        tq_channel_layout_uninit(&cctx->ch_layout);
        tq_channel_layout_default(&cctx->ch_layout, channels);
    }
    return 0;
}

// Hands out the next frame the library completed, if any.
int next_frame(TQCodecContext *cctx, Mpg123DecContext *s, TQFrame *frame, int *got_frame)
{
    for (;;) {
        off_t num;
        unsigned char *audio;
        size_t bytes;
        int r = mpg123_decode_frame(s->mh, &num, &audio, &bytes);
        if (r == MPG123_NEW_FORMAT) {
            int ret = apply_format(cctx, s);
            if (ret < 0)
                return ret;
            continue;
        }
        if (r == MPG123_NEED_MORE || r == MPG123_DONE)
            return 0;
        if (r != MPG123_OK) {
            tq_log(cctx, LOG_LEVEL_ERROR, "MP3 decoding error: %s\n", mpg123_strerror(s->mh));
            return ERRTAG_INVALID_DATA;
        }
        const int ch = cctx->ch_layout.nb_channels;
        if (!bytes || ch < 1)
            continue;
        frame->nb_samples = (int)(bytes / (sizeof(float) * (size_t)ch));
        int ret = tqcodec_get_buffer(cctx, frame, 0);
        if (ret < 0)
            return ret;
        memcpy(frame->data[0], audio, (size_t)frame->nb_samples * ch * sizeof(float));
        if (!place_frame(cctx, s, frame, ch)) {
            tq_frame_unref(frame);
            continue;
        }
        frame->duration = 0;
        *got_frame = 1;
        return 0;
    }
}

int mpg123_dec_decode(TQCodecContext *cctx, TQFrame *frame, int *got_frame, const TQPacket *pkt)
{
    Mpg123DecContext *s = (Mpg123DecContext *)cctx->priv_data;
    if (pkt->size) {
        if (mpg123_feed(s->mh, pkt->data, (size_t)pkt->size) != MPG123_OK)
            return ERRTAG_EXTERNAL;
        note_packet(s, pkt);
    }
    int ret = next_frame(cctx, s, frame, got_frame);
    return ret < 0 ? ret : pkt->size;
}

void mpg123_dec_flush(TQCodecContext *cctx)
{
    Mpg123DecContext *s = (Mpg123DecContext *)cctx->priv_data;
    // Reopening the feed drops the bytes of the old position.
    mpg123_close(s->mh);
    mpg123_open_feed(s->mh);
    s->fed->clear();
    s->skip_left = 0;
}

const TQClass mpg123_class = {"libmpg123 decoder", nullptr, nullptr, 0, 0, 0, TQ_CLASS_CATEGORY_DECODER,
                              nullptr, nullptr, nullptr};
const int mpg123_fmts[] = {TQ_SAMPLE_FMT_FLT, TQ_SAMPLE_FMT_NONE};

} // namespace

const TQCodec tq_libmpg123_decoder = {
    .name = "libmpg123", .long_name = "libmpg123 MP3 (MPEG audio layer 3)", .type = TQMEDIA_TYPE_AUDIO,
    .id = TQ_CODEC_ID_MP3, .capabilities = TQ_CODEC_CAP_DR1 | TQ_CODEC_CAP_DELAY | TQ_CODEC_CAP_CHANNEL_CONF,
    .priv_class = &mpg123_class, .wrapper_name = "libmpg123", .sample_fmts = mpg123_fmts,
    .priv_data_size = (int)sizeof(Mpg123DecContext), .init = mpg123_dec_init, .close = mpg123_dec_close,
    .flush = mpg123_dec_flush, .decode = mpg123_dec_decode, .applies_skip_samples = 1,
};
