// Stream parameters that containers leave to the codec: whatever container a stream comes
// in, its configuration record and the headers of its first packet say the profile, level
// and reordering depth in the same way.
#include "internal.h"
#include "tqcodec/codec_config.h"

void demux_read_codec_config(TQStream *st, const TQPacket *pkt)
{
    TQStreamInternal *in = st->internal;
    if (in->codec_config_read)
        return;
    TQCodecParameters *par = st->codecpar;
    TQCodecStreamConfig cfg;
    if (tqcodec_config_from_extradata(par->codec_id, par->extradata, par->extradata_size, &cfg) == 0)
        tqcodec_parameters_fill_from_config(par, &cfg);
    if (!pkt)
        return;
    in->codec_config_read = 1;
    if (tqcodec_config_from_frame(par->codec_id, pkt->data, pkt->size, &cfg) == 0)
        tqcodec_parameters_fill_from_config(par, &cfg);
}
