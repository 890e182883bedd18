// Text carried beside a packet's payload (cue identifiers, settings) as side data.
#include <cstring>

#include "internal.h"
#include "tqutil/error.h"

int packet_add_text_side_data(TQPacket *pkt, TQPacketSideDataType type, const std::string &text)
{
    if (text.empty())
        return 0;
    uint8_t *sd = tq_packet_new_side_data(pkt, type, text.size());
    if (!sd)
        return TQERROR(ENOMEM);
    std::memcpy(sd, text.data(), text.size());
    return 0;
}
