// Helpers of the text subtitle file demuxers.
#include "textsub_file.h"

#include <algorithm>
#include <cstring>

#include "internal.h"
#include "tqutil/bprint.h"
#include "tqutil/error.h"
#include "tqutil/mem.h"

namespace {

// Loads a subtitle file whole into memory, cuts it into lines and turns the cues made from it into
// packets. A demuxer's probe looks at the start of the buffer through the same byte-order-mark
// removal as the full read. Lines and probe text are views into the caller's bytes, which must
// outlive them, while packets and extradata receive copies.
constexpr size_t kMaxFileSize = 64 << 20;

std::string_view drop_bom(std::string_view data)
{
    if (data.size() >= 3 && !std::memcmp(data.data(), "\xEF\xBB\xBF", 3))
        data.remove_prefix(3);
    return data;
}

} // namespace

int textsub_read_file(TQFormatContext *s, const char *kind, std::string *data)
{
    TQBPrint bp;
    // One byte beyond the limit is allowed for, which tells a file of exactly 64 MiB from a longer
    // one.
    tq_bprint_init(&bp, 0, kMaxFileSize + 1);
    int ret = tqio_read_to_bprint(s->pb, &bp, kMaxFileSize + 1);
    if (ret < 0 || !tq_bprint_is_complete(&bp) || bp.len > kMaxFileSize) {
        tq_bprint_finalize(&bp, nullptr);
        tq_log(s, LOG_LEVEL_ERROR, "%s file unreadable or larger than %zu bytes\n", kind, kMaxFileSize);
        return ret < 0 ? ret : TQERROR(EFBIG);
    }
    // The text must be copied out before finalize releases the buffer it points into.
    data->assign(drop_bom(std::string_view(bp.str, bp.len)));
    tq_bprint_finalize(&bp, nullptr);
    return 0;
}

// Empty lines are kept, but a final LF adds none. "a\r\n\nb" gives "a" at 0, an empty line at 3
// and "b" at 4.
std::vector<TextSubLine> textsub_split_lines(std::string_view data)
{
    std::vector<TextSubLine> lines;
    size_t i = 0;
    while (i < data.size()) {
        size_t nl = data.find('\n', i);
        size_t end = nl == std::string_view::npos ? data.size() : nl;
        size_t len = end - i;
        if (len && data[i + len - 1] == '\r')
            len--;
        lines.push_back({data.substr(i, len), (int64_t)i});
        i = end + 1;
    }
    return lines;
}

std::string_view textsub_probe_text(const TQProbeData *p)
{
    std::string_view data(reinterpret_cast<const char *>(p->buf), p->buf ? p->buf_size : 0);
    data = drop_bom(data);
    return data.substr(0, std::min<size_t>(data.size(), 4096));
}

// Sorted starts make the last hit of the first loop the nearest one. With starts 0, 1000 and 2000
// and ts 1500, a min_ts of 0 gives index 1; a min_ts of 1200 rules that out, and the second loop
// gives index 2 if max_ts reaches 2000.
size_t textsub_seek_index(const std::vector<int64_t> &starts, int64_t min_ts, int64_t ts, int64_t max_ts)
{
    size_t best = starts.size();
    for (size_t i = 0; i < starts.size(); i++)
        if (starts[i] >= min_ts && starts[i] <= ts)
            best = i;
    for (size_t i = 0; i < starts.size() && best == starts.size(); i++)
        if (starts[i] >= min_ts && starts[i] <= max_ts)
            best = i;
    return best;
}

int textsub_cue_packet(TQPacket *pkt, std::string_view text, int64_t start, int64_t end, int64_t pos)
{
    int ret = tq_new_packet(pkt, (int)text.size());
    if (ret < 0)
        return ret;
    std::memcpy(pkt->data, text.data(), text.size());
    pkt->stream_index = 0;
    pkt->pts = pkt->dts = start;
    pkt->duration = end - start;
    pkt->pos = pos;
    pkt->flags |= TQ_PKT_FLAG_KEY;
    return 0;
}

int textsub_set_extradata(TQStream *st, std::string_view header)
{
    // The old data goes first and the size drops to 0, so a failed allocation leaves no size
    // without data.
    tq_freep(&st->codecpar->extradata);
    st->codecpar->extradata_size = 0;
    st->codecpar->extradata = static_cast<uint8_t *>(tq_mallocz(header.size() + TQ_INPUT_BUFFER_PADDING_SIZE));
    if (!st->codecpar->extradata)
        return TQERROR(ENOMEM);
    std::memcpy(st->codecpar->extradata, header.data(), header.size());
    // The size leaves out the zeroed padding allocated behind the header.
    st->codecpar->extradata_size = (int)header.size();
    return 0;
}
