// Matroska clusters gathered as element bytes plus payload references.
#include "matroska_cluster.h"

#include <cstdio>

#include "ebml.h"
#include "tqformat/tqio.h"
#include "tqutil/error.h"
#include "tqutil/mem.h"

namespace {

// Gathers a cluster as one growing buffer of element bytes plus a list of payload references, each
// marked with the buffer position it belongs at, and interleaves the two on output. A cluster is
// opened, filled, and then written or freed. Streaming may send parts earlier; size_pos then holds
// the place of the size field and tells the final write to patch it instead of writing a new
// element start.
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
    // Besides dropping leftovers, this resets emitted and size_pos, so the new cluster starts as
    // unstreamed.
    mkv_cluster_free(c);
    return tqio_open_dyn_buf(&c->head) < 0 ? TQERROR(ENOMEM) : 0;
}

int64_t mkv_cluster_size(const MkvCluster *c)
{
    // Three parts that never overlap: 100 bytes sent, 20 element bytes and 500 payload bytes
    // waiting give 620. The element's own ID and size field are not counted.
    return c->head ? c->emitted + tqio_tell(c->head) + c->payload_bytes : 0;
}

int mkv_cluster_add_payload(MkvCluster *c, const TQBufferRef *ref, const uint8_t *data, int size)
{
    if (size <= 0)
        return 0;
    // Copied bytes become part of head, so they need no list entry and must not be added to
    // payload_bytes.
    if (!ref) {
        tqio_write(c->head, data, size);
        return c->head->error < 0 ? c->head->error : 0;
    }
    TQBufferRef *kept = tq_buffer_ref(ref);
    if (!kept)
        return TQERROR(ENOMEM);
    // The entry now owns the new reference until release_payloads drops it.
    c->payloads.push_back(MkvClusterPayload{tqio_tell(c->head), kept, data, size});
    c->payload_bytes += size;
    return 0;
}

namespace {

// Sizes from here on take 4 bytes, up to kMaxStreamedSize.
constexpr uint64_t kStreamFrom = ((uint64_t)1 << 21) - 1;

void put_lead(uint8_t *lead, int *len, uint32_t id, uint64_t body, int size_bytes)
{
    const int id_bytes = ebml_id_size(id);
    // IDs go out highest byte first: 0x1F43B675 becomes 1F 43 B6 75.
    for (int i = 0; i < id_bytes; i++)
        lead[i] = (uint8_t)(id >> (8 * (id_bytes - 1 - i)));
    ebml_code_size(lead + id_bytes, body, size_bytes);
    *len = id_bytes + size_bytes;
}

// Sends lead (if any), then what the cluster has gathered, to pb, and starts gathering
// anew. 0 or ENOMEM.
int emit(MkvCluster *c, TQIOContext *pb, const uint8_t *lead, int lead_size, bool reopen)
{
    uint8_t *head = nullptr;
    const int head_size = tqio_close_dyn_buf(&c->head, &head);
    if (head_size < 0) {
        release_payloads(c);
        return TQERROR(ENOMEM);
    }
    std::vector<TQIOVec> pieces;
    pieces.reserve(2 * c->payloads.size() + 2);
    pieces.push_back(TQIOVec{lead, lead_size});
    int64_t written = 0;
    // With 30 element bytes and payloads at 10 and 25, the order is head 0-10, first payload, head
    // 10-25, second payload, head 25-30.
    for (const MkvClusterPayload &p : c->payloads) {
        pieces.push_back(TQIOVec{head + written, (int)(p.head_end - written)});
        pieces.push_back(TQIOVec{p.data, p.size});
        written = p.head_end;
    }
    pieces.push_back(TQIOVec{head + written, (int)(head_size - written)});
    // The output takes at most a few hundred pieces a call; tqio splits longer lists.
    tqio_write_vec(pb, pieces.data(), (int)pieces.size());
    // The pieces point into head and the payload buffers, so both must outlive the write.
    tq_free(head);
    // Must precede release_payloads, which zeroes payload_bytes.
    c->emitted += head_size + c->payload_bytes;
    release_payloads(c);
    if (reopen && tqio_open_dyn_buf(&c->head) < 0)
        return TQERROR(ENOMEM);
    return pb->error < 0 ? pb->error : 0;
}

} // namespace

bool mkv_cluster_has_room(const MkvCluster *c, int64_t bytes)
{
    // An unstreamed cluster has no limit here, because its size width is chosen only when it is
    // written.
    return c->size_pos < 0 || (uint64_t)(mkv_cluster_size(c) + bytes) < kMaxStreamedSize;
}

int mkv_cluster_stream(MkvCluster *c, TQIOContext *pb, uint32_t id)
{
    if (!c->head)
        return 0;
    uint8_t lead[12];
    int lead_size = 0;
    if (c->size_pos < 0) {
        const uint64_t body = (uint64_t)mkv_cluster_size(c);
        // Below 2097151 the size could still fit 3 bytes; a body already too big for 4 stays
        // gathered, and mkv_cluster_write picks its width.
        if (body < kStreamFrom || body >= kMaxStreamedSize)
            return 0;
        // The final size is not known yet, but its width is: 4 bytes, patched at the end.
        put_lead(lead, &lead_size, id, body, 4);
        // Computed before emit moves pb: at position 1000 with an 8-byte lead, the size field lies
        // at 1004.
        c->size_pos = tqio_tell(pb) + lead_size - 4;
    }
    return emit(c, pb, lead, lead_size, true);
}

int mkv_cluster_write(MkvCluster *c, TQIOContext *pb, uint32_t id)
{
    if (!c->head)
        return 0;
    // Never streamed, so the whole body is still in memory and its exact size can go in front.
    if (c->size_pos < 0) {
        uint8_t lead[12];
        int lead_size = 0;
        const uint64_t body = (uint64_t)mkv_cluster_size(c);
        put_lead(lead, &lead_size, id, body, ebml_size_bytes(body));
        const int ret = emit(c, pb, lead, lead_size, false);
        c->emitted = 0;
        return ret;
    }
    int ret = emit(c, pb, nullptr, 0, false);
    if (ret >= 0 && (uint64_t)c->emitted >= kMaxStreamedSize)
        ret = TQERROR(ERANGE);  // mkv_cluster_has_room was not asked
    // Saved so that writing continues after the cluster once the size is patched.
    const int64_t end = tqio_tell(pb);
    uint8_t size[4];
    ebml_code_size(size, (uint64_t)c->emitted, 4);
    if (ret >= 0 && tqio_seek(pb, c->size_pos, SEEK_SET) >= 0) {
        tqio_write(pb, size, 4);
        tqio_seek(pb, end, SEEK_SET);
    }
    // Reset even after an error, so the next cluster is not taken for a streamed one.
    c->size_pos = -1;
    c->emitted = 0;
    if (ret >= 0 && pb->error < 0)
        ret = pb->error;
    return ret;
}

void mkv_cluster_free(MkvCluster *c)
{
    tqio_free_dyn_buf(&c->head);
    release_payloads(c);
    c->emitted = 0;
    c->size_pos = -1;
}
