// "tqformat": a media file read through the media libraries (the container is found by
// its content: YUV4MPEG2, Matroska, WAV, PNG and JPEG pictures, ...). Frame n of the producer is the n-th
// picture of the file's video, converted to RGBA at the frame size; its audio is the
// file's sound cut at the frame's time, converted to the rate and channels asked for.
// Video and audio each read through a demuxer of their own, so neither has to queue the
// other's packets; going back in time reopens the one that must rewind.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "qpf_internal.h"
#include "tqcodec/codec.h"
#include "tqcodec/packet.h"
#include "tqcodec/tqcodec.h"
#include "tqformat/tqformat.h"
#include "tqresample/tqresample.h"
#include "tqscale/tqscale.h"
#include "tqutil/channel_layout.h"
#include "tqutil/error.h"
#include "tqutil/frame.h"
#include "tqutil/pixdesc.h"
#include "tqutil/samplefmt.h"

namespace {

constexpr const char* log_name = "producer tqformat";
constexpr int still_length = 250; // ten seconds at the default rate, as colour and pattern

// One stream of the file with its own demuxer and decoder.
struct Reader {
    TQFormatContext* fmt = nullptr;
    TQCodecContext* dec = nullptr;
    TQPacket* packet = nullptr;
    TQFrame* decoded = nullptr;
    int index = -1;
    bool eof = false;
};

struct MediaFile {
    std::string path;
    std::mutex lock; // one render at a time: the readers keep their place between frames
    Reader video, audio;
    // video
    TQSContext* scaler = nullptr;
    int next_picture = 0;     // index of the picture the video reader decodes next
    int shown = -1;           // index of the decoded picture in `held`
    int converted = -1;       // index of the picture in `picture`
    TQFrame* held = nullptr;
    std::vector<uint8_t> picture;
    int picture_w = 0, picture_h = 0;
    // audio
    TQRContext* resampler = nullptr;
    int out_rate = 0, out_channels = 0;
    std::vector<int16_t> sound; // converted samples from sample frame sound_base on
    int64_t sound_base = 0;
};

void reader_close(Reader& r)
{
    tqcodec_free_context(&r.dec);
    tqformat_close_input(&r.fmt);
    tq_packet_free(&r.packet);
    tq_frame_free(&r.decoded);
    r.eof = false;
}

int reader_open(Reader& r, const std::string& path, TQMediaType type)
{
    reader_close(r);
    int ret = tqformat_open_input(&r.fmt, path.c_str(), nullptr, nullptr);
    if (ret < 0)
        return ret;
    ret = tqformat_find_stream_info(r.fmt, nullptr);
    if (ret < 0)
        return ret;
    r.index = tq_find_best_stream(r.fmt, type, -1, -1, nullptr, 0);
    if (r.index < 0)
        return r.index;
    const TQCodecParameters* par = r.fmt->streams[r.index]->codecpar;
    const TQCodec* codec = tqcodec_find_decoder(par->codec_id);
    if (!codec)
        return ERRTAG_DECODER_NOT_FOUND;
    r.dec = tqcodec_alloc_context3(codec);
    r.packet = tq_packet_alloc();
    r.decoded = tq_frame_alloc();
    if (!r.dec || !r.packet || !r.decoded)
        return TQERROR(ENOMEM);
    ret = tqcodec_parameters_to_context(r.dec, par);
    if (ret >= 0)
        ret = tqcodec_open2(r.dec, codec, nullptr);
    return ret;
}

// The next decoded frame of the reader's stream into r.decoded: 0, or ERRTAG_EOF at the
// end, or another negative error.
int reader_next(Reader& r)
{
    for (;;) {
        int ret = tqcodec_receive_frame(r.dec, r.decoded);
        if (ret != TQERROR(EAGAIN))
            return ret;
        if (r.eof)
            return ERRTAG_EOF;
        ret = tq_read_frame(r.fmt, r.packet);
        if (ret == ERRTAG_EOF) {
            r.eof = true;
            tqcodec_send_packet(r.dec, nullptr); // drain what the decoder holds
            continue;
        }
        if (ret < 0)
            return ret;
        if (r.packet->stream_index == r.index)
            ret = tqcodec_send_packet(r.dec, r.packet);
        tq_packet_unref(r.packet);
        if (ret < 0 && ret != TQERROR(EAGAIN))
            return ret;
    }
}

// --- video --------------------------------------------------------------------------------

int convert_picture(MediaFile* m, int width, int height)
{
    TQFrame* f = m->held;
    m->scaler = tqs_getCachedContext(m->scaler, f->width, f->height, f->format, width, height, TQ_PIX_FMT_RGBA,
                                     TQS_BILINEAR, nullptr, nullptr, nullptr);
    if (!m->scaler) {
        qpf_log(log_name, QPF_LOG_ERROR, "cannot convert %dx%d pictures of \"%s\"\n", f->width, f->height,
                m->path.c_str());
        return TQERROR(EINVAL);
    }
    m->picture.assign(size_t(width) * size_t(height) * 4, 0);
    uint8_t* dst[4] = {m->picture.data(), nullptr, nullptr, nullptr};
    int dst_stride[4] = {width * 4, 0, 0, 0};
    int ret = tqs_scale(m->scaler, f->data, f->linesize, 0, f->height, dst, dst_stride);
    m->picture_w = width;
    m->picture_h = height;
    m->converted = ret < 0 ? -1 : m->shown;
    return ret < 0 ? ret : 0;
}

// Decodes up to picture `index` into m->held; past the end the last picture stays.
int seek_picture(MediaFile* m, int index)
{
    if (index < m->shown || !m->video.fmt) {
        int ret = reader_open(m->video, m->path, TQMEDIA_TYPE_VIDEO);
        if (ret < 0)
            return ret;
        m->next_picture = 0;
        m->shown = m->converted = -1;
        tq_frame_unref(m->held);
    }
    while (m->next_picture <= index) {
        int ret = reader_next(m->video);
        if (ret == ERRTAG_EOF)
            break;
        if (ret < 0)
            return ret;
        tq_frame_unref(m->held);
        tq_frame_move_ref(m->held, m->video.decoded);
        m->shown = m->next_picture++;
    }
    return m->shown >= 0 ? 0 : ERRTAG_EOF;
}

int render_video(MediaFile* m, int position, Frame& frame)
{
    if (m->video.index < 0)
        return 0;
    int ret = seek_picture(m, position);
    if (ret == ERRTAG_EOF)
        return 0; // a video stream without a single picture shows black
    if (ret < 0)
        return ret;
    if (m->converted != m->shown || m->picture_w != frame.width || m->picture_h != frame.height) {
        ret = convert_picture(m, frame.width, frame.height);
        if (ret < 0)
            return ret;
    }
    memcpy(frame.rgba.data(), m->picture.data(), std::min(frame.rgba.size(), m->picture.size()));
    return 0;
}

// --- audio --------------------------------------------------------------------------------

int open_sound(MediaFile* m, int rate, int channels)
{
    m->sound.clear();
    m->sound_base = 0;
    tqr_free(&m->resampler);
    int ret = reader_open(m->audio, m->path, TQMEDIA_TYPE_AUDIO);
    if (ret < 0)
        return ret;
    TQChannelLayout out_layout{};
    tq_channel_layout_default(&out_layout, channels);
    const TQCodecContext* dec = m->audio.dec;
    ret = tqr_alloc_set_opts2(&m->resampler, &out_layout, TQ_SAMPLE_FMT_S16, rate, &dec->ch_layout,
                              dec->sample_fmt, dec->sample_rate, 0, nullptr);
    if (ret >= 0)
        ret = tqr_init(m->resampler);
    tq_channel_layout_uninit(&out_layout);
    m->out_rate = rate;
    m->out_channels = channels;
    return ret;
}

// Decodes and converts one more piece of sound onto the end of m->sound. ERRTAG_EOF at the end.
int decode_sound(MediaFile* m)
{
    int ret = reader_next(m->audio);
    if (ret < 0)
        return ret;
    TQFrame* f = m->audio.decoded;
    int room = tqr_get_out_samples(m->resampler, f->nb_samples);
    size_t at = m->sound.size();
    m->sound.resize(at + size_t(std::max(room, 0)) * size_t(m->out_channels));
    uint8_t* out[1] = {reinterpret_cast<uint8_t*>(m->sound.data() + at)};
    int made = tqr_convert(m->resampler, out, room, const_cast<const uint8_t* const*>(f->extended_data),
                           f->nb_samples);
    tq_frame_unref(f);
    m->sound.resize(at + size_t(std::max(made, 0)) * size_t(m->out_channels));
    return made < 0 ? made : 0;
}

int render_audio(MediaFile* m, int position, Frame& frame)
{
    if (m->audio.index < 0 || !frame.frequency || !frame.channels)
        return 0;
    int64_t first = audio_first_sample(position, frame.frequency, frame.fps);
    int count = audio_samples_at(position, frame.frequency, frame.fps);
    bool reopen = !m->audio.fmt || m->out_rate != frame.frequency || m->out_channels != frame.channels ||
                  first < m->sound_base;
    if (reopen) {
        int ret = open_sound(m, frame.frequency, frame.channels);
        if (ret < 0)
            return ret;
    }
    size_t ch = size_t(frame.channels);
    while (m->sound_base + int64_t(m->sound.size() / ch) < first + count) {
        int ret = decode_sound(m);
        if (ret == ERRTAG_EOF)
            break;
        if (ret < 0)
            return ret;
        // Sound before this frame is never asked for again unless the run goes back.
        int64_t behind = std::min<int64_t>(first - m->sound_base, int64_t(m->sound.size() / ch));
        if (behind > 0) {
            m->sound.erase(m->sound.begin(), m->sound.begin() + behind * int64_t(ch));
            m->sound_base += behind;
        }
    }
    frame.audio.assign(size_t(count) * ch, 0); // silence past the end of the file
    int64_t offset = first - m->sound_base;
    for (int64_t i = 0; i < count; i++) {
        int64_t src = offset + i;
        if (src < 0 || size_t(src) >= m->sound.size() / ch)
            continue;
        memcpy(&frame.audio[size_t(i) * ch], &m->sound[size_t(src) * ch], ch * sizeof(int16_t));
    }
    return 0;
}

int file_render(qpf_producer_s* self, int position, Frame& frame)
{
    auto* m = static_cast<MediaFile*>(self->body);
    std::lock_guard<std::mutex> guard(m->lock);
    for (size_t i = 3; i < frame.rgba.size(); i += 4)
        frame.rgba[i] = 255;
    int ret = render_video(m, position, frame);
    if (ret >= 0)
        ret = render_audio(m, position, frame);
    if (ret < 0) {
        char text[TQ_ERROR_MAX_STRING_SIZE];
        qpf_log(log_name, QPF_LOG_ERROR, "cannot read frame %d of \"%s\": %s\n", position, m->path.c_str(),
                tq_err2str(ret, text));
    }
    return ret < 0 ? ret : 0;
}

void file_free(qpf_producer_s* self)
{
    auto* m = static_cast<MediaFile*>(self->body);
    reader_close(m->video);
    reader_close(m->audio);
    tqs_free_context(&m->scaler);
    tq_frame_free(&m->held);
    tqr_free(&m->resampler);
    delete m;
}

const ProducerClass file_class = {file_render, nullptr, file_free};

// Counts the pictures by their packets (no decoding): the exact length of the video.
int count_pictures(const std::string& path)
{
    Reader r;
    int count = 0;
    if (reader_open(r, path, TQMEDIA_TYPE_VIDEO) >= 0) {
        while (tq_read_frame(r.fmt, r.packet) >= 0) {
            if (r.packet->stream_index == r.index)
                count++;
            tq_packet_unref(r.packet);
        }
    }
    reader_close(r);
    return count;
}

// Frames at the rate of `fps` that the sound lasts; 0 when its duration is unknown.
int sound_frames(const Reader& r, double fps)
{
    const TQStream* st = r.fmt->streams[r.index];
    double seconds = 0;
    if (st->duration != NO_TIMESTAMP && st->duration > 0 && st->time_base.den > 0)
        seconds = double(st->duration) * st->time_base.num / st->time_base.den;
    else if (r.fmt->duration != NO_TIMESTAMP && r.fmt->duration > 0)
        seconds = r.fmt->duration / 1e6;
    return int(std::ceil(seconds * fps - 1e-9));
}

// Reads the file's streams and sets the producer's length and native video settings.
bool describe(qpf_producer_s* p, MediaFile* m, qpf_profile profile)
{
    int vret = reader_open(m->video, m->path, TQMEDIA_TYPE_VIDEO);
    int aret = reader_open(m->audio, m->path, TQMEDIA_TYPE_AUDIO);
    if (vret < 0 && aret < 0) {
        char text[TQ_ERROR_MAX_STRING_SIZE];
        qpf_log(log_name, QPF_LOG_ERROR, "cannot read \"%s\": %s\n", m->path.c_str(), tq_err2str(vret, text));
        return false;
    }
    if (vret < 0) {
        reader_close(m->video);
        m->video.index = -1;
    }
    if (aret < 0) {
        reader_close(m->audio);
        m->audio.index = -1;
    }
    int length = 0;
    if (m->video.index >= 0) {
        const TQStream* st = m->video.fmt->streams[m->video.index];
        qpf_properties_set_int(p, "width", st->codecpar->width);
        qpf_properties_set_int(p, "height", st->codecpar->height);
        TQRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
        if (rate.num > 0 && rate.den > 0) {
            qpf_properties_set_int(p, "frame_rate_num", rate.num);
            qpf_properties_set_int(p, "frame_rate_den", rate.den);
        }
        TQRational sar = st->codecpar->sample_aspect_ratio;
        if (sar.num > 0 && sar.den > 0) {
            qpf_properties_set_int(p, "sample_aspect_num", sar.num);
            qpf_properties_set_int(p, "sample_aspect_den", sar.den);
        }
        length = count_pictures(m->path);
        reader_close(m->video); // reopened at the first frame, from the start
        // A single picture is a still: it lasts as long as the other generators do.
        if (length == 1 && m->audio.index < 0)
            length = still_length;
    }
    if (m->audio.index >= 0) {
        double fps = m->video.index >= 0 && qpf_properties_get_int(p, "frame_rate_den") > 0
                         ? double(qpf_properties_get_int(p, "frame_rate_num")) /
                               qpf_properties_get_int(p, "frame_rate_den")
                         : qpf_profile_fps(profile);
        length = std::max(length, sound_frames(m->audio, fps));
        qpf_properties_set_int(p, "audio_frequency", m->audio.dec->sample_rate);
        qpf_properties_set_int(p, "audio_channels", m->audio.dec->ch_layout.nb_channels);
        reader_close(m->audio);
    }
    if (length < 1) {
        qpf_log(log_name, QPF_LOG_ERROR, "\"%s\" holds no frames\n", m->path.c_str());
        return false;
    }
    qpf_properties_set_int(p, "length", length);
    return true;
}

} // namespace

qpf_producer_s* file_producer_new(qpf_profile profile, const void* input)
{
    const char* path = static_cast<const char*>(input);
    if (!path || !*path) {
        qpf_log(log_name, QPF_LOG_ERROR, "needs a file name\n");
        return nullptr;
    }
    qpf_producer_s* p = producer_new(&file_class, profile);
    if (!p)
        return nullptr;
    auto* m = new (std::nothrow) MediaFile();
    if (!m) {
        qpf_producer_close(p);
        return nullptr;
    }
    m->path = path;
    m->held = tq_frame_alloc();
    p->body = m;
    if (!m->held) {
        qpf_producer_close(p);
        return nullptr;
    }
    qpf_properties_set(p, "qpf_service", "tqformat");
    qpf_properties_set(p, "resource", path);
    if (!describe(p, m, profile)) {
        qpf_producer_close(p);
        return nullptr;
    }
    return p;
}
