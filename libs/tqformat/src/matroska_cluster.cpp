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
    // The element's ID and size, then its body as it came: element bytes between payloads.
    uint8_t lead[12];
    const int id_bytes = ebml_id_size(id);
    for (int i = 0; i < id_bytes; i++)
        lead[i] = (uint8_t)(id >> (8 * (id_bytes - 1 - i)));
    const uint64_t body = (uint64_t)head_size + (uint64_t)c->payload_bytes;
    const int size_bytes = ebml_size_bytes(body);
    ebml_code_size(lead + id_bytes, body, size_bytes);
    std::vector<TQIOVec> pieces;
    pieces.reserve(2 * c->payloads.size() + 2);
    pieces.push_back(TQIOVec{lead, id_bytes + size_bytes});
    int64_t written = 0;
    for (const MkvClusterPayload &p : c->payloads) {
        pieces.push_back(TQIOVec{head + written, (int)(p.head_end - written)});
        pieces.push_back(TQIOVec{p.data, p.size});
        written = p.head_end;
    }
    pieces.push_back(TQIOVec{head + written, (int)(head_size - written)});
    // The output takes at most a few hundred pieces a call; tqio splits longer lists.
    tqio_write_vec(pb, pieces.data(), (int)pieces.size());
    tq_free(head);
    release_payloads(c);
    return pb->error < 0 ? pb->error : 0;
}

void mkv_cluster_free(MkvCluster *c)
{
    tqio_free_dyn_buf(&c->head);
    release_payloads(c);
}
