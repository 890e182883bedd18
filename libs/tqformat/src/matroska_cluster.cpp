// Matroska clusters gathered as element bytes plus payload references.
#include "matroska_cluster.h"

#include "ebml.h"
#include "tqformat/tqio.h"
#include "tqutil/error.h"
#include "tqutil/mem.h"

namespace {

void release_payloads(MkvCluster *c)
{
    for (MkvClusterPayload &p : c->payloads)
        tq_buffer_unref(&p.ref);
    c->payloads.clear();
    c->payload_bytes = 0;
}

} // namespace

int mkv_cluster_open(MkvCluster *c)
{
    mkv_cluster_free(c);
    return tqio_open_dyn_buf(&c->head) < 0 ? TQERROR(ENOMEM) : 0;
}

int64_t mkv_cluster_size(const MkvCluster *c) { return c->head ? tqio_tell(c->head) + c->payload_bytes : 0; }

int mkv_cluster_add_payload(MkvCluster *c, const TQBufferRef *ref, const uint8_t *data, int size)
{
    if (size <= 0)
        return 0;
    if (!ref) {
        tqio_write(c->head, data, size);
        return c->head->error < 0 ? c->head->error : 0;
    }
    TQBufferRef *kept = tq_buffer_ref(ref);
    if (!kept)
        return TQERROR(ENOMEM);
    c->payloads.push_back(MkvClusterPayload{tqio_tell(c->head), kept, data, size});
    c->payload_bytes += size;
    return 0;
}

int mkv_cluster_write(MkvCluster *c, TQIOContext *pb, uint32_t id)
{
    if (!c->head)
        return 0;
    uint8_t *head = nullptr;
    const int head_size = tqio_close_dyn_buf(&c->head, &head);
    if (head_size < 0) {
        release_payloads(c);
        return TQERROR(ENOMEM);
    }
    ebml_put_id(pb, id);
    ebml_put_size(pb, (uint64_t)head_size + (uint64_t)c->payload_bytes, 0);
    int64_t written = 0;
    for (const MkvClusterPayload &p : c->payloads) {
        tqio_write(pb, head + written, (int)(p.head_end - written));
        tqio_write(pb, p.data, p.size);
        written = p.head_end;
    }
    tqio_write(pb, head + written, (int)(head_size - written));
    tq_free(head);
    release_payloads(c);
    return pb->error < 0 ? pb->error : 0;
}

void mkv_cluster_free(MkvCluster *c)
{
    tqio_free_dyn_buf(&c->head);
    release_payloads(c);
}
