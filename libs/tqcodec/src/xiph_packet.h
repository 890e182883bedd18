// The library's packet record around bytes the Theora and Vorbis wrappers hand in.
#pragma once

#include <cstdint>
#include <cstring>

#include <ogg/ogg.h>

// Header packet number index (0 to 2) of the stream's header triple.
inline ogg_packet xiph_header_packet(const uint8_t *data, size_t size, int index)
{
    ogg_packet op;
    memset(&op, 0, sizeof(op));
    op.packet = (unsigned char *)data;
    op.bytes = (long)size;
    op.b_o_s = index == 0;
    op.packetno = index;
    return op;
}

// A data packet; its position in the stream is not known here.
inline ogg_packet xiph_data_packet(const uint8_t *data, int size, int64_t packetno)
{
    ogg_packet op;
    memset(&op, 0, sizeof(op));
    op.packet = (unsigned char *)data;
    op.bytes = size;
    op.granulepos = -1;
    op.packetno = packetno;
    return op;
}
