// A FIFO of owned packets.
#include "internal.h"
#include "tqutil/error.h"
#include "tqutil/mem.h"

// Each entry owns its packet: put moves the caller's packet into a new tail node, get moves the
// head's packet out and frees the node, and free releases whatever is still queued.
int packet_list_put(PacketList *list, TQPacket *pkt)
{
    auto *e = static_cast<PacketListEntry *>(tq_mallocz(sizeof(PacketListEntry)));
    if (!e)
        return TQERROR(ENOMEM);
    tq_packet_unref(&e->pkt);  // defaults
    tq_packet_move_ref(&e->pkt, pkt);
    if (list->tail)
        list->tail->next = e;
    else
        list->head = e;
    list->tail = e;
    return 0;
}

int packet_list_get(PacketList *list, TQPacket *pkt)
{
    PacketListEntry *e = list->head;
    if (!e)
        return TQERROR(EAGAIN);
    list->head = e->next;
    // Without this, tail would still point at the entry freed below, and the next put would write
    // through it.
    if (!list->head)
        list->tail = nullptr;
    tq_packet_move_ref(pkt, &e->pkt);
    tq_free(e);
    return 0;
}

void packet_list_free(PacketList *list)
{
    while (PacketListEntry *e = list->head) {
        list->head = e->next;
        tq_packet_unref(&e->pkt);
        tq_free(e);
    }
    list->tail = nullptr;
}
