// A container FIFO of packets: queued packets hold their own references.
#include "tqcodec/packet.h"
#include "tqutil/container_fifo.h"

namespace {

// Supplies a generic container FIFO with callbacks that create, blank, free and transfer packets.
// A transfer moves ownership and leaves the source packet blank, so no new reference is taken and
// the callback has no failure to report.
void *packet_holder_alloc(void *) { return tq_packet_alloc(); }
void packet_holder_reset(void *, void *obj) { tq_packet_unref(static_cast<TQPacket *>(obj)); }
void packet_holder_free(void *, void *obj)
{
    TQPacket *p = static_cast<TQPacket *>(obj);
    tq_packet_free(&p);
}
int packet_transfer(void *, void *dst, void *src, unsigned)
{
    tq_packet_move_ref(static_cast<TQPacket *>(dst), static_cast<TQPacket *>(src));
    return 0;
}

} // namespace

TQContainerFifo *tq_container_fifo_alloc_packet(unsigned flags)
{
    return tq_container_fifo_alloc(nullptr, packet_holder_alloc, packet_holder_reset, packet_holder_free,
                                   packet_transfer, flags);
}
