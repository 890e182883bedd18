// "tqformat": writes the pipeline's pictures through the media libraries' muxers, in the
// container that "f" names or the target's file name implies (YUV4MPEG2, Matroska, raw
// video, ...), as uncompressed video. Asked for a listing ("f=list", "vcodec=list",
// "acodec=list") it prints it instead of running.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qpf_internal.h"
#include "tqcodec/packet.h"
#include "tqformat/tqformat.h"
#include "tqformat/tqio.h"
#include "tqscale/tqscale.h"
#include "tqutil/error.h"
#include "tqutil/imgutils.h"
#include "tqutil/pixdesc.h"

namespace {

constexpr const char* log_name = "consumer tqformat";

struct MediaSink {
    TQFormatContext* out = nullptr;
    TQSContext* scaler = nullptr; // null when the frames are stored as RGBA
    TQPacket* packet = nullptr;
    int pix_fmt = TQ_PIX_FMT_RGBA;
    int width = 0;
    int height = 0;
    int64_t next_pts = 0;   // in frames, the profile's time base
    TQRational frame_time_base{1, 25};
    bool header_written = false;
};

// Only the containers that store uncompressed video are listed: there is no encoder for
// anything else, and this framework makes no audio.
const char* const listed_formats[] = {"matroska", "rawvideo", "yuv4mpegpipe"};

int list_catalogue(qpf_consumer_s* self)
{
    struct Listing {
        const char* property;
        const char* key;
        bool formats;
    };
    static const Listing listings[] = {
        {"f", "formats", true},
        {"acodec", "audio_codecs", false},
        {"vcodec", "video_codecs", false},
    };
    for (const Listing& l : listings) {
        const char* v = qpf_properties_get(self, l.property);
        if (!v || strcmp(v, "list") != 0)
            continue;
        std::string items;
        if (l.formats) {
            for (const char* name : listed_formats)
                if (tq_guess_format(name, nullptr, nullptr))
                    items += std::string("  - ") + name + "\n";
        } else if (!strcmp(l.property, "vcodec")) {
            items = "  - rawvideo\n";
        }
        printf("---\n%s:\n%s...\n", l.key, items.c_str());
        fflush(stdout);
    }
    return 0;
}

bool wants_listing(qpf_consumer_s* self)
{
    for (const char* name : {"f", "acodec", "vcodec"}) {
        const char* v = qpf_properties_get(self, name);
        if (v && strcmp(v, "list") == 0)
            return true;
    }
    return false;
}

int tqformat_start(qpf_consumer_s* self)
{
    if (wants_listing(self))
        return list_catalogue(self);
    return 1; // not handled here: run the frame thread
}

std::string error_text(int err)
{
    char buf[128];
    tq_strerror(err, buf, sizeof(buf));
    return buf;
}

// YUV4MPEG2 stores only YUV; every other container takes the frames as they are.
int stored_pixel_format(const TQOutputFormat* fmt)
{
    return !strcmp(fmt->name, "yuv4mpegpipe") ? TQ_PIX_FMT_YUV420P : TQ_PIX_FMT_RGBA;
}

int add_video_stream(MediaSink* sink, const qpf_profile_s* profile)
{
    TQStream* st = tqformat_new_stream(sink->out, nullptr);
    if (!st)
        return TQERROR(ENOMEM);
    int num = profile->frame_rate_num > 0 ? profile->frame_rate_num : 25;
    int den = profile->frame_rate_den > 0 ? profile->frame_rate_den : 1;
    TQCodecParameters* par = st->codecpar;
    par->codec_type = TQMEDIA_TYPE_VIDEO;
    par->codec_id = TQ_CODEC_ID_RAWVIDEO;
    par->format = sink->pix_fmt;
    par->width = sink->width;
    par->height = sink->height;
    if (profile->sample_aspect_num > 0 && profile->sample_aspect_den > 0)
        par->sample_aspect_ratio = TQRational{profile->sample_aspect_num, profile->sample_aspect_den};
    st->time_base = TQRational{den, num};
    sink->frame_time_base = st->time_base;
    st->avg_frame_rate = TQRational{num, den};
    st->r_frame_rate = st->avg_frame_rate;
    return 0;
}

int open_output(qpf_consumer_s* self, MediaSink* sink, const std::string& target)
{
    const char* format_name = qpf_properties_get(self, "f");
    // ".raw" names the frame bytes alone, as the rawvideo consumer writes them.
    if (!format_name && target.size() > 4 && target.compare(target.size() - 4, 4, ".raw") == 0)
        format_name = "rawvideo";
    int ret = tqformat_alloc_output_context2(&sink->out, nullptr, format_name, target.c_str());
    if (ret < 0) {
        qpf_log(log_name, QPF_LOG_ERROR, "no container for \"%s\"%s%s: %s\n", target.c_str(),
                format_name ? " as " : "", format_name ? format_name : "", error_text(ret).c_str());
        return ret;
    }
    const TQOutputFormat* fmt = sink->out->oformat;
    if (fmt->video_codec == TQ_CODEC_ID_NONE) {
        qpf_log(log_name, QPF_LOG_ERROR, "the %s container holds no video, and the pipeline makes only video\n",
                fmt->name);
        return TQERROR(EINVAL);
    }
    // Refused before the target is touched, so that an existing file is not emptied for nothing.
    if (tqformat_query_codec(fmt, TQ_CODEC_ID_RAWVIDEO, 0) == 0) {
        qpf_log(log_name, QPF_LOG_ERROR, "the %s container cannot store uncompressed video\n", fmt->name);
        return TQERROR(EINVAL);
    }
    sink->pix_fmt = stored_pixel_format(fmt);
    sink->width = self->profile->width;
    sink->height = self->profile->height;
    ret = add_video_stream(sink, self->profile);
    if (ret >= 0 && !(fmt->flags & TQFMT_NOFILE))
        ret = tqio_open(&sink->out->pb, target.c_str(), TQIO_FLAG_WRITE);
    if (ret < 0) {
        qpf_log(log_name, QPF_LOG_ERROR, "cannot open \"%s\" for writing: %s\n", target.c_str(),
                error_text(ret).c_str());
        return ret;
    }
    ret = tqformat_write_header(sink->out, nullptr);
    if (ret < 0) {
        qpf_log(log_name, QPF_LOG_ERROR, "the %s muxer refused the video: %s\n", fmt->name, error_text(ret).c_str());
        return ret;
    }
    sink->header_written = true;
    return 0;
}

int tqformat_close(qpf_consumer_s* self);

int tqformat_open(qpf_consumer_s* self)
{
    auto* sink = static_cast<MediaSink*>(self->body);
    // What a start that failed half-way left behind goes before a new output is made.
    if (sink->out || sink->packet || sink->scaler)
        tqformat_close(self);
    std::string target = consumer_target(self);
    if (target.empty())
        target = "-";
    int ret = open_output(self, sink, target);
    if (ret >= 0 && sink->pix_fmt != TQ_PIX_FMT_RGBA) {
        sink->scaler = tqs_getContext(sink->width, sink->height, TQ_PIX_FMT_RGBA, sink->width, sink->height,
                                      sink->pix_fmt, TQS_BILINEAR, nullptr, nullptr, nullptr);
        if (!sink->scaler) {
            qpf_log(log_name, QPF_LOG_ERROR, "cannot convert RGBA pictures to %s\n",
                    tq_get_pix_fmt_name(sink->pix_fmt));
            ret = TQERROR(EINVAL);
        }
    }
    if (ret >= 0 && !(sink->packet = tq_packet_alloc()))
        ret = TQERROR(ENOMEM);
    return ret < 0 ? ret : 0;
}

// The frame's picture in the stored pixel format, packed without padding, in pkt.
int pack_picture(MediaSink* sink, const Frame& frame, TQPacket* pkt)
{
    int size = tq_image_get_buffer_size(sink->pix_fmt, sink->width, sink->height, 1);
    if (size <= 0)
        return TQERROR(EINVAL);
    int ret = tq_new_packet(pkt, size);
    if (ret < 0)
        return ret;
    if (!sink->scaler) {
        memcpy(pkt->data, frame.rgba.data(), size_t(size));
        return 0;
    }
    uint8_t* dst[4];
    int dst_stride[4];
    ret = tq_image_fill_arrays(dst, dst_stride, pkt->data, sink->pix_fmt, sink->width, sink->height, 1);
    if (ret < 0)
        return ret;
    const uint8_t* src[4] = {frame.rgba.data(), nullptr, nullptr, nullptr};
    const int src_stride[4] = {frame.width * 4, 0, 0, 0};
    ret = tqs_scale(sink->scaler, src, src_stride, 0, frame.height, dst, dst_stride);
    return ret < 0 ? ret : 0;
}

int tqformat_write(qpf_consumer_s* self, const Frame& frame)
{
    auto* sink = static_cast<MediaSink*>(self->body);
    if (!sink->header_written || !sink->packet)
        return -EBADF;
    // Every frame of one run has the profile's size; a change would corrupt the stream.
    if (frame.width != sink->width || frame.height != sink->height ||
        frame.rgba.size() != size_t(frame.width) * size_t(frame.height) * 4) {
        qpf_log(log_name, QPF_LOG_ERROR, "frame size %dx%d differs from the stream's %dx%d\n", frame.width,
                frame.height, sink->width, sink->height);
        return -EINVAL;
    }
    TQPacket* pkt = sink->packet;
    int ret = pack_picture(sink, frame, pkt);
    if (ret >= 0) {
        pkt->stream_index = 0;
        pkt->pts = pkt->dts = sink->next_pts++;
        pkt->duration = 1;
        pkt->flags |= TQ_PKT_FLAG_KEY;
        // The muxer may have chosen a time base of its own (Matroska counts milliseconds).
        tq_packet_rescale_ts(pkt, sink->frame_time_base, sink->out->streams[0]->time_base);
        ret = tq_write_frame(sink->out, pkt);
    }
    tq_packet_unref(pkt);
    if (ret < 0) {
        qpf_log(log_name, QPF_LOG_ERROR, "writing frame %lld failed: %s\n", static_cast<long long>(sink->next_pts - 1),
                error_text(ret).c_str());
        return ret;
    }
    return 0;
}

// The trailer and the last buffered bytes are written here: their failure is an error of
// the run (a full disk must not end as a success).
int tqformat_close(qpf_consumer_s* self)
{
    auto* sink = static_cast<MediaSink*>(self->body);
    int ret = 0;
    if (sink->header_written)
        ret = tq_write_trailer(sink->out);
    sink->header_written = false;
    if (sink->out && sink->out->pb) {
        int flushed = tqio_closep(&sink->out->pb);
        if (ret >= 0)
            ret = flushed;
    }
    tqformat_free_context(sink->out);
    sink->out = nullptr;
    tqs_free_context(&sink->scaler);
    tq_packet_free(&sink->packet);
    sink->next_pts = 0;
    if (ret < 0) {
        qpf_log(log_name, QPF_LOG_ERROR, "finishing the output failed: %s\n", error_text(ret).c_str());
        return ret;
    }
    return 0;
}

void tqformat_free(qpf_consumer_s* self)
{
    tqformat_close(self);
    delete static_cast<MediaSink*>(self->body);
    self->body = nullptr;
}

const ConsumerClass tqformat_class = {tqformat_start, tqformat_open, tqformat_write, tqformat_close, tqformat_free,
                                     nullptr, false};

} // namespace

qpf_consumer_s* tqformat_consumer_new(qpf_profile profile, const char* arg)
{
    qpf_consumer_s* c = consumer_new(&tqformat_class, profile);
    if (!c)
        return nullptr;
    c->body = new (std::nothrow) MediaSink();
    if (!c->body) {
        qpf_consumer_close(c);
        return nullptr;
    }
    qpf_properties_set(c, "qpf_service", "tqformat");
    if (arg)
        qpf_properties_set(c, "target", arg);
    return c;
}
