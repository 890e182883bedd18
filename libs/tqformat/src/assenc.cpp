// ASS/SSA muxer: the script header from the stream's extradata, then one Dialogue line per
// packet ("ReadOrder,Layer,Style,...,Text" timed in centiseconds).
#include <cinttypes>
#include <cstring>
#include <string_view>

#include "formats.h"
#include "internal.h"
#include "tqutil/error.h"

namespace {

// Puts a script together from the stream's extradata and its packets. ass_init refuses streams
// without a header and sets the centisecond time base that write_time relies on. ass_write_header
// must come before the packets, because it finds the line end and script flavour in the header and
// stores them in AssMuxContext. ass_write_packet then drops the read order and places both times
// between the layer and the remaining fields.
struct AssMuxContext {
    const TQClass *tq_class;
    const char *eol;   // the header's line end, kept for the events
    bool ssa;          // v4 scripts: events start "Marked=0" where ASS has the layer
};

const TQCodecID ass_codecs[] = {TQ_CODEC_ID_ASS, TQ_CODEC_ID_NONE};

// Expects cs not to be negative. 372345 is written as 1:02:03.45; the hours are neither padded nor
// limited.
void write_time(TQIOContext *pb, int64_t cs)
{
    tqio_printf(pb, "%" PRId64 ":%02d:%02d.%02d", cs / 360000, (int)(cs / 6000 % 60), (int)(cs / 100 % 60),
                (int)(cs % 100));
}

int ass_init(TQFormatContext *s)
{
    int ret = mux_check_single_stream(s, TQMEDIA_TYPE_SUBTITLE, ass_codecs);
    if (ret < 0)
        return ret;
    const TQCodecParameters *par = s->streams[0]->codecpar;
    if (!par->extradata || par->extradata_size <= 0) {
        tq_log(s, LOG_LEVEL_ERROR, "ASS output needs the script header of the stream (none was given)\n");
        return TQERROR(EINVAL);
    }
    tqformat_set_pts_info(s->streams[0], 64, 1, 100);
    return 0;
}

int ass_write_header(TQFormatContext *s)
{
    AssMuxContext *ass = static_cast<AssMuxContext *>(s->priv_data);
    const TQCodecParameters *par = s->streams[0]->codecpar;
    std::string_view header(reinterpret_cast<const char *>(par->extradata), par->extradata_size);
    // Zero bytes that terminate the extradata do not belong in a text file.
    while (!header.empty() && header.back() == '\0')
        header.remove_suffix(1);
    // A single "\r\n" anywhere in the header selects that line end for all events.
    ass->eol = header.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
    ass->ssa = header.find("Format: Marked") != std::string_view::npos;
    tqio_write(s->pb, reinterpret_cast<const uint8_t *>(header.data()), (int)header.size());
    // Without this the first Dialogue line would be glued to the last header line.
    if (!header.empty() && header.back() != '\n')
        tqio_printf(s->pb, "%s", ass->eol);
    return 0;
}

int ass_write_packet(TQFormatContext *s, TQPacket *pkt)
{
    AssMuxContext *ass = static_cast<AssMuxContext *>(s->priv_data);
    int64_t start = pkt->pts != NO_TIMESTAMP ? pkt->pts : pkt->dts;
    std::string_view ev(reinterpret_cast<const char *>(pkt->data), pkt->size);
    // The packet's own line ends go, since one is written after each event and a second would
    // leave an empty line.
    while (!ev.empty() && (ev.back() == '\n' || ev.back() == '\r' || ev.back() == '\0'))
        ev.remove_suffix(1);
    size_t c1 = ev.find(',');
    // When the first comma is missing, c1 + 1 would wrap to 0 and search from the start, so the
    // miss is passed on instead.
    size_t c2 = c1 == std::string_view::npos ? c1 : ev.find(',', c1 + 1);
    // All checks come before the first write, so a refused packet leaves no partial line in the
    // output.
    if (start == NO_TIMESTAMP || start < 0 || c2 == std::string_view::npos) {
        tq_log(s, LOG_LEVEL_ERROR, "ASS events need a start time that is not negative and the "
                                   "\"ReadOrder,Layer,Style,...\" form\n");
        return TQERROR(EINVAL);
    }
    // With no known duration the event ends where it starts.
    int64_t end = start + (pkt->duration > 0 ? pkt->duration : 0);
    // "3,0,Default,,0,0,0,,Hi" has its commas at 1 and 3: the layer is "0", the rest
    // "Default,,0,0,0,,Hi", and the read order 3 is not written.
    std::string_view layer = ev.substr(c1 + 1, c2 - c1 - 1);
    std::string_view rest = ev.substr(c2 + 1);
    tqio_printf(s->pb, "Dialogue: ");
    if (ass->ssa)
        tqio_printf(s->pb, "Marked=0");
    else
        tqio_write(s->pb, reinterpret_cast<const uint8_t *>(layer.data()), (int)layer.size());
    tqio_printf(s->pb, ",");
    write_time(s->pb, start);
    tqio_printf(s->pb, ",");
    write_time(s->pb, end);
    tqio_printf(s->pb, ",");
    tqio_write(s->pb, reinterpret_cast<const uint8_t *>(rest.data()), (int)rest.size());
    tqio_printf(s->pb, "%s", ass->eol);
    return 0;
}

} // namespace

extern const TQOutputFormat tq_ass_muxer = {
    "ass", "SSA (SubStation Alpha) subtitle", "text/x-ass", "ass,ssa", TQ_CODEC_ID_NONE, TQ_CODEC_ID_NONE,
    TQ_CODEC_ID_ASS, TQ_CODEC_ID_NONE, TQFMT_VARIABLE_FPS | TQFMT_TS_NONSTRICT, nullptr, nullptr,
    sizeof(AssMuxContext), nullptr, ass_init, ass_write_header, ass_write_packet, nullptr, nullptr,
};
