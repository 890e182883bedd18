/*
 * Lets the container tests run demuxers and muxers on bytes in memory, and drives outside tools
 * through the shell. MemInput opens a byte string as input and read_all collects its packets as
 * copies; mem_output_open and mem_output_close bracket the writing of an output, and remux joins
 * both sides by copying streams and packets from an open input to a new output. fuzz_demuxer
 * damages a valid file again and again and puts each copy through MemInput and read_all. Failures
 * come back as return values or status arguments, so the calling test decides what they mean.
 */
#include "format_test_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "tqutil/error.h"
#include "tqutil/mem.h"

// The bytes are moved into the member so that they live as long as the reader over them. open_ret
// keeps the first failure; if the reader cannot be made, ctx stays null.
MemInput::MemInput(std::string bytes, const char *format, TQDictionary **opts) : data(std::move(bytes))
{
    open_ret = tqio_open_mem(&pb, reinterpret_cast<const uint8_t *>(data.data()), data.size());
    if (open_ret < 0)
        return;
    ctx = tqformat_alloc_context();
    // With pb already set, input is read from memory and "mem:" serves only as a name, one without
    // an extension that could sway probing.
    ctx->pb = pb;
    const TQInputFormat *fmt = format ? tq_find_input_format(format) : nullptr;
    open_ret = tqformat_open_input(&ctx, "mem:", fmt, opts);
}

MemInput::~MemInput()
{
    // The context goes first because it still refers to pb, which was made separately and is
    // closed separately.
    tqformat_close_input(&ctx);
    tqio_closep(&pb);
}

std::vector<PacketCopy> read_all(TQFormatContext *s, int *end, int max_packets)
{
    std::vector<PacketCopy> out;
    TQPacket *pkt = tq_packet_alloc();
    int ret = 0;
    int again = 0;
    while ((int)out.size() < max_packets) {
        ret = tq_read_frame(s, pkt);
        if (ret == TQERROR(EAGAIN)) {
            // The count covers the whole call and is not reset by a good packet; the 1001st EAGAIN
            // ends the loop and becomes the result in *end.
            if (++again > 1000)
                break;
            continue;
        }
        if (ret < 0)
            break;
        out.push_back({pkt->stream_index, pkt->pts, pkt->dts, pkt->duration, pkt->pos, pkt->flags,
                       std::string(reinterpret_cast<const char *>(pkt->data), pkt->size)});
        tq_packet_unref(pkt);
    }
    tq_packet_free(&pkt);
    // When the packet limit stops the loop, this is the last successful result and not an
    // end-of-file code.
    if (end)
        *end = ret;
    return out;
}

TQFormatContext *mem_output_open(const char *format_name)
{
    TQFormatContext *s = nullptr;
    if (tqformat_alloc_output_context2(&s, nullptr, format_name, nullptr) < 0)
        return nullptr;
    // Formats flagged NOFILE write no bytes, so they get no buffer and s->pb stays null.
    if (!(s->oformat->flags & TQFMT_NOFILE) && tqio_open_dyn_buf(&s->pb) < 0) {
        tqformat_free_context(s);
        return nullptr;
    }
    return s;
}

// Closing the dynamic buffer hands over its memory, which is copied and then freed here. A null
// context or one without a buffer gives an empty string, so remux can call this on every path.
std::string mem_output_close(TQFormatContext **ps)
{
    std::string out;
    TQFormatContext *s = *ps;
    if (!s)
        return out;
    if (s->pb) {
        uint8_t *buf = nullptr;
        int n = tqio_close_dyn_buf(&s->pb, &buf);
        if (n > 0)
            out.assign(reinterpret_cast<char *>(buf), n);
        tq_free(buf);
    }
    tqformat_free_context(s);
    *ps = nullptr;
    return out;
}

std::string remux(TQFormatContext *in, const char *format_name, int *pret, TQDictionary **opts)
{
    // Declared before the first goto, since C++ forbids jumping past an initialised variable into
    // its scope.
    int ret = 0;
    std::string out;
    TQFormatContext *o = mem_output_open(format_name);
    TQPacket *pkt = tq_packet_alloc();
    if (!o) {
        ret = ERRTAG_MUXER_NOT_FOUND;
        goto done;
    }
    tq_dict_copy(&o->metadata, in->metadata, 0);
    for (unsigned i = 0; i < in->nb_streams; i++) {
        TQStream *ist = in->streams[i];
        TQStream *ost = tqformat_new_stream(o, nullptr);
        tqcodec_parameters_copy(ost->codecpar, ist->codecpar);
        ost->time_base = ist->time_base;
        ost->sample_aspect_ratio = ist->sample_aspect_ratio;
        ost->avg_frame_rate = ist->avg_frame_rate;
        tq_dict_copy(&ost->metadata, ist->metadata, 0);
        ost->disposition = ist->disposition;
        ost->id = ist->id;
    }
    if ((ret = tqformat_write_header(o, opts)) < 0)
        goto done;
    while ((ret = tq_read_frame(in, pkt)) >= 0 || ret == TQERROR(EAGAIN)) {
        // EAGAIN is simply retried, here without the limit that read_all has.
        if (ret < 0)
            continue;
        ret = tq_interleaved_write_frame(o, pkt);
        if (ret < 0)
            goto done;
    }
    // End of file is the only good way out of the loop; any other read error skips the trailer.
    if (ret != ERRTAG_EOF)
        goto done;
    ret = tq_write_trailer(o);
done:
    tq_packet_free(&pkt);
    out = mem_output_close(&o);
    if (pret)
        *pret = ret;
    // Bytes written before a failure are dropped, so a partial file is never returned.
    return ret < 0 ? std::string() : out;
}

bool have_command(const std::string &cmd) { return std::system((cmd + " > /dev/null 2>&1").c_str()) == 0; }

bool have_gst_elements(std::initializer_list<const char *> elements)
{
    if (!have_command("gst-launch-1.0 --version"))
        return false;
    for (const char *e : elements)
        if (!have_command(std::string("gst-inspect-1.0 ") + e))
            return false;
    return true;
}

// *status is -1 if the shell cannot be started, otherwise the value from pclose. That is a wait
// status, so exit code 1 typically reads as 256; compare it with 0 only. Error output is captured
// only if the command redirects it.
std::string run_command(const std::string &cmd, int *status)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    *status = pclose(p);
    return out;
}

void close_output(TQFormatContext **s)
{
    if (!*s)
        return;
    tqio_closep(&(*s)->pb);
    tqformat_free_context(*s);
    *s = nullptr;
}

std::string temp_path(const std::string &name)
{
    // The process id keeps test programs running side by side apart; within one process the same
    // name gives the same path.
    return std::string(testing::TempDir()) + "tqformat_" + std::to_string(getpid()) + "_" + name;
}

namespace {

// A xorshift generator. The state must not be 0, because 0 would only ever produce 0.
uint32_t next_random(uint32_t *state)
{
    uint32_t x = *state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return *state = x;
}

} // namespace

int fuzz_demuxer(const std::string &valid, const char *format, int iterations, TQDictionary *opts)
{
    // The fixed seed makes each call repeat the same damage, so a failure can be reproduced.
    uint32_t state = 0x9e3779b9u;
    int tried = 0;
    int saved_level = tq_log_get_level();
    tq_log_set_level(LOG_LEVEL_QUIET);
    for (int it = 0; it < iterations; it++) {
        std::string m = valid;
        switch (it % 4) {
        case 0:  // scattered byte changes
            // The limit is drawn again at each check, which gives between 1 and 8 changes.
            for (int k = 0; k < 1 + (int)(next_random(&state) % 8); k++)
                if (!m.empty())
                    m[next_random(&state) % m.size()] = (char)next_random(&state);
            break;
        case 1:  // truncation
            m.resize(m.empty() ? 0 : next_random(&state) % m.size());
            break;
        case 2:  // a damaged 32-bit field near the start, where headers keep their sizes
            if (m.size() > 8) {
                // Keeps all 4 bytes inside the string: with 9 bytes, the offset is at most 4 and
                // the write ends at byte 7.
                size_t at = next_random(&state) % std::min<size_t>(m.size() - 4, 128);
                uint32_t v = next_random(&state) % 3 == 0 ? 0xFFFFFFFFu : next_random(&state);
                std::memcpy(&m[at], &v, 4);
            }
            break;
        default:  // a run of one byte value (digits, separators, zeros)
            if (!m.empty()) {
                size_t at = next_random(&state) % m.size();
                size_t len = std::min<size_t>(m.size() - at, 1 + next_random(&state) % 64);
                static const char fill[] = {'\0', '9', ' ', '\n', ':', '\xff', '='};
                std::memset(&m[at], fill[next_random(&state) % sizeof(fill)], len);
            }
            break;
        }
        TQDictionary *o = nullptr;
        // Each pass opens with its own copy, so the caller's options stay the same for every
        // input.
        tq_dict_copy(&o, opts, 0);
        MemInput in(m, format, &o);
        tq_dict_free(&o);
        // Refusing a damaged file is a valid outcome and still counts as tried.
        if (in.open_ret >= 0) {
            tqformat_find_stream_info(in.ctx, nullptr);
            int end = 0;
            read_all(in.ctx, &end, 100000);
            // Seeking a damaged file may fail but must not crash.
            tqformat_seek_file(in.ctx, -1, INT64_MIN, 0, INT64_MAX, 0);
            read_all(in.ctx, &end, 100000);
        }
        tried++;
    }
    tq_log_set_level(saved_level);
    return tried;
}
