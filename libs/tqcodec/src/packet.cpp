// Packets: payload ownership, properties and side data.
#include <cstring>

#include "tqcodec/packet.h"
#include "tqutil/coded_records.h"
#include "tqutil/dict.h"
#include "tqutil/error.h"
#include "tqutil/mathematics.h"
#include "tqutil/mem.h"

// Manages packets whose data and size show a stretch of memory that either belongs to the
// reference-counted buf or, with buf null, is borrowed. Properties and side data are handled apart
// from the payload, so they can be copied without it. Calls that swap in a new payload buffer
// allocate it before letting go of the old one, so a failed allocation leaves the old payload in
// place. Buffers allocated here carry zeroed padding that size never counts.
void tq_packet_init_props(TQPacket *pkt)
{
    pkt->pts = NO_TIMESTAMP;
    pkt->dts = NO_TIMESTAMP;
    pkt->pos = -1;
    pkt->duration = 0;
    pkt->flags = 0;
    pkt->stream_index = 0;
    pkt->opaque = 0;
    pkt->opaque_ref = nullptr;
    pkt->time_base = TQRational{0, 1};
}

// Only overwrites the fields, so whatever the packet owned must already be released or moved
// elsewhere. Zeroing alone is not enough: 0 is an ordinary timestamp and position, and the time
// base needs a nonzero denominator.
static void packet_reset(TQPacket *pkt)
{
    memset(pkt, 0, sizeof(*pkt));
    tq_packet_init_props(pkt);
}

TQPacket *tq_packet_alloc(void)
{
    TQPacket *pkt = (TQPacket *)tq_malloc(sizeof(TQPacket));
    if (pkt)
        packet_reset(pkt);
    return pkt;
}

void tq_packet_free(TQPacket **pkt)
{
    if (!pkt || !*pkt)
        return;
    tq_packet_unref(*pkt);
    tq_freep(pkt);
}

// A new padded buffer of size bytes whose padding is zero.
static int packet_alloc_buffer(TQBufferRef **buf, int size)
{
    // Keeps size plus padding within an int; size 0 passes and gives a buffer of padding alone.
    if (size < 0 || size >= INT32_MAX - TQ_INPUT_BUFFER_PADDING_SIZE)
        return TQERROR(EINVAL);
    int ret = tq_buffer_realloc(buf, (size_t)size + TQ_INPUT_BUFFER_PADDING_SIZE);
    if (ret < 0)
        return ret;
    memset((*buf)->data + size, 0, TQ_INPUT_BUFFER_PADDING_SIZE);
    return 0;
}

// Replaces the payload only: timestamps, flags and side data stay as they were, and the new bytes
// are not initialised here.
int tq_new_packet(TQPacket *pkt, int size)
{
    if (!pkt)
        return TQERROR(EINVAL);
    TQBufferRef *buf = nullptr;
    int ret = packet_alloc_buffer(&buf, size);
    if (ret < 0)
        return ret;
    tq_buffer_unref(&pkt->buf);
    pkt->buf = buf;
    pkt->data = buf->data;
    pkt->size = size;
    return 0;
}

void tq_shrink_packet(TQPacket *pkt, int size)
{
    if (!pkt || size < 0 || size >= pkt->size)
        return;
    pkt->size = size;
    // The bytes just past the new end are old payload and must become zero padding. A shared
    // buffer is left alone, since its other holders may still read them.
    if (pkt->data && (!pkt->buf || tq_buffer_is_writable(pkt->buf)))
        memset(pkt->data + size, 0, TQ_INPUT_BUFFER_PADDING_SIZE);
}

// Borrowed data is copied, data that starts inside its buffer moves to the start of a new one, and
// other owned data is resized through tq_buffer_realloc. The added bytes are zero in each case.
int tq_grow_packet(TQPacket *pkt, int grow_by)
{
    if (!pkt || grow_by < 0 || pkt->size > INT32_MAX - TQ_INPUT_BUFFER_PADDING_SIZE - grow_by)
        return TQERROR(EINVAL);
    int new_size = pkt->size + grow_by;
    if (!pkt->buf) {
        // The payload is not ours: copy it into a buffer we own.
        TQBufferRef *buf = nullptr;
        int ret = packet_alloc_buffer(&buf, new_size);
        if (ret < 0)
            return ret;
        if (pkt->size)
            memcpy(buf->data, pkt->data, pkt->size);
        memset(buf->data + pkt->size, 0, grow_by);
        pkt->buf = buf;
        pkt->data = buf->data;
        pkt->size = new_size;
        return 0;
    }
    // With data 8 bytes into the buffer, resizing to new_size plus padding would come out 8 bytes
    // short, hence the copy.
    size_t offset = pkt->data ? (size_t)(pkt->data - pkt->buf->data) : 0;
    if (offset) {
        // Keep only what the packet shows, at the start of a fresh block.
        TQBufferRef *buf = nullptr;
        int ret = packet_alloc_buffer(&buf, new_size);
        if (ret < 0)
            return ret;
        memcpy(buf->data, pkt->data, pkt->size);
        tq_buffer_unref(&pkt->buf);
        pkt->buf = buf;
    } else {
        int ret = tq_buffer_realloc(&pkt->buf, (size_t)new_size + TQ_INPUT_BUFFER_PADDING_SIZE);
        if (ret < 0)
            return ret;
    }
    pkt->data = pkt->buf->data;
    // Starts at the old end, because the former padding now counts as payload, and runs through
    // the new padding.
    memset(pkt->data + pkt->size, 0, (size_t)grow_by + TQ_INPUT_BUFFER_PADDING_SIZE);
    pkt->size = new_size;
    return 0;
}

// The size excludes the padding, yet the caller's block must have room for it, because the buffer
// is created over both.
int tq_packet_from_data(TQPacket *pkt, uint8_t *data, int size)
{
    if (!pkt || !data || size < 0 || size >= INT32_MAX - TQ_INPUT_BUFFER_PADDING_SIZE)
        return TQERROR(EINVAL);
    TQBufferRef *buf = tq_buffer_create(data, (size_t)size + TQ_INPUT_BUFFER_PADDING_SIZE, nullptr, nullptr, 0);
    if (!buf)
        return TQERROR(ENOMEM);
    tq_buffer_unref(&pkt->buf);
    pkt->buf = buf;
    pkt->data = data;
    pkt->size = size;
    return 0;
}

// A failure midway leaves the entries already added in dst; tq_packet_copy_props clears them.
static int copy_side_data(TQPacket *dst, const TQPacket *src)
{
    for (int i = 0; i < src->side_data_elems; i++) {
        const TQPacketSideData &e = src->side_data[i];
        uint8_t *copy = tq_packet_new_side_data(dst, e.type, e.size);
        if (!copy)
            return TQERROR(ENOMEM);
        if (e.size)
            memcpy(copy, e.data, e.size);
    }
    return 0;
}

// The payload is not touched. If opaque_ref cannot be replaced, the plain fields have already
// changed but dst keeps its own side data; if copying side data fails, dst ends up with neither.
int tq_packet_copy_props(TQPacket *dst, const TQPacket *src)
{
    if (!dst || !src)
        return TQERROR(EINVAL);
    dst->pts = src->pts;
    dst->dts = src->dts;
    dst->pos = src->pos;
    dst->duration = src->duration;
    dst->flags = src->flags;
    dst->stream_index = src->stream_index;
    dst->opaque = src->opaque;
    dst->time_base = src->time_base;
    int ret = tq_buffer_replace(&dst->opaque_ref, src->opaque_ref);
    if (ret < 0)
        return ret;
    tq_packet_free_side_data(dst);
    ret = copy_side_data(dst, src);
    if (ret < 0) {
        tq_packet_free_side_data(dst);
        tq_buffer_unref(&dst->opaque_ref);
    }
    return ret;
}

// Shares the source's buffer when it has one and copies borrowed bytes otherwise, so dst never
// relies on memory it holds no reference to. dst must arrive without a buffer, because dst->buf
// may be overwritten rather than released.
int tq_packet_ref(TQPacket *dst, const TQPacket *src)
{
    if (!dst || !src)
        return TQERROR(EINVAL);
    int ret = tq_packet_copy_props(dst, src);
    if (ret < 0)
        return ret;
    if (src->buf) {
        dst->buf = tq_buffer_ref(src->buf);
        if (!dst->buf) {
            ret = TQERROR(ENOMEM);
            goto fail;
        }
        // Taken from src->data and not from the buffer's start, since a payload may begin inside
        // its buffer.
        dst->data = src->data;
    } else if (src->size > 0) {
        ret = packet_alloc_buffer(&dst->buf, src->size);
        if (ret < 0)
            goto fail;
        memcpy(dst->buf->data, src->data, src->size);
        dst->data = dst->buf->data;
    } else {
        dst->data = nullptr;
    }
    dst->size = src->size;
    return 0;
fail:
    // The properties were already copied, so a failed payload has to clear those as well.
    tq_packet_unref(dst);
    return ret;
}

TQPacket *tq_packet_clone(const TQPacket *src)
{
    TQPacket *pkt = tq_packet_alloc();
    // Relies on tq_packet_free clearing pkt, so that the return below gives null after a failed
    // reference.
    if (pkt && tq_packet_ref(pkt, src) < 0)
        tq_packet_free(&pkt);
    return pkt;
}

void tq_packet_unref(TQPacket *pkt)
{
    if (!pkt)
        return;
    tq_packet_free_side_data(pkt);
    tq_buffer_unref(&pkt->opaque_ref);
    tq_buffer_unref(&pkt->buf);
    packet_reset(pkt);
}

// Ownership passes by plain struct copy, so dst must hold nothing that needs releasing. Blanking
// src keeps the two packets from releasing the same buffers.
void tq_packet_move_ref(TQPacket *dst, TQPacket *src)
{
    *dst = *src;
    packet_reset(src);
}

int tq_packet_make_refcounted(TQPacket *pkt)
{
    if (!pkt)
        return TQERROR(EINVAL);
    if (pkt->buf || pkt->size <= 0)
        return 0;
    TQBufferRef *buf = nullptr;
    int ret = packet_alloc_buffer(&buf, pkt->size);
    if (ret < 0)
        return ret;
    memcpy(buf->data, pkt->data, pkt->size);
    pkt->buf = buf;
    pkt->data = buf->data;
    return 0;
}

int tq_packet_make_writable(TQPacket *pkt)
{
    if (!pkt)
        return TQERROR(EINVAL);
    if (pkt->buf && tq_buffer_is_writable(pkt->buf))
        return 0;
    if (!pkt->buf && pkt->size <= 0)
        return 0;
    TQBufferRef *buf = nullptr;
    int ret = packet_alloc_buffer(&buf, pkt->size);
    if (ret < 0)
        return ret;
    if (pkt->size)
        memcpy(buf->data, pkt->data, pkt->size);
    tq_buffer_unref(&pkt->buf);
    pkt->buf = buf;
    pkt->data = buf->data;
    return 0;
}

// The caller supplies both time bases; pkt->time_base is neither read nor updated.
void tq_packet_rescale_ts(TQPacket *pkt, TQRational src, TQRational dst)
{
    // NO_TIMESTAMP is a marker, and scaling it could turn it into an ordinary-looking time.
    if (pkt->pts != NO_TIMESTAMP)
        pkt->pts = tq_rescale_q(pkt->pts, src, dst);
    if (pkt->dts != NO_TIMESTAMP)
        pkt->dts = tq_rescale_q(pkt->dts, src, dst);
    if (pkt->duration > 0)
        pkt->duration = tq_rescale_q(pkt->duration, src, dst);
}

// The packet owns the returned memory and the caller only fills it in. The padding is not counted
// in the recorded size.
uint8_t *tq_packet_new_side_data(TQPacket *pkt, TQPacketSideDataType type, size_t size)
{
    if (!pkt || (int)type < 0 || type >= TQ_PKT_DATA_NB || size > (size_t)INT32_MAX - TQ_INPUT_BUFFER_PADDING_SIZE)
        return nullptr;
    uint8_t *data = (uint8_t *)tq_mallocz(size + TQ_INPUT_BUFFER_PADDING_SIZE);
    if (!data)
        return nullptr;
    if (!tq_packet_side_data_add(&pkt->side_data, &pkt->side_data_elems, type, data, size, 0)) {
        tq_free(data);
        return nullptr;
    }
    return data;
}

// On success the packet takes over data itself, not a copy; on failure the caller still has to
// free it, as tq_packet_new_side_data does.
int tq_packet_add_side_data(TQPacket *pkt, TQPacketSideDataType type, uint8_t *data, size_t size)
{
    if (!pkt || (int)type < 0 || type >= TQ_PKT_DATA_NB)
        return TQERROR(EINVAL);
    if (!tq_packet_side_data_add(&pkt->side_data, &pkt->side_data_elems, type, data, size, 0))
        return TQERROR(ENOMEM);
    return 0;
}

uint8_t *tq_packet_get_side_data(const TQPacket *pkt, TQPacketSideDataType type, size_t *size)
{
    const TQPacketSideData *e = pkt ? tq_packet_side_data_get(pkt->side_data, pkt->side_data_elems, type) : nullptr;
    if (size)
        *size = e ? e->size : 0;
    return e ? e->data : nullptr;
}

// Changes only the recorded size of the first entry of this type; its memory block is not
// reallocated. A null packet gives ENOENT, like a missing type.
int tq_packet_shrink_side_data(TQPacket *pkt, TQPacketSideDataType type, size_t size)
{
    for (int i = 0; pkt && i < pkt->side_data_elems; i++) {
        TQPacketSideData &e = pkt->side_data[i];
        if (e.type != type)
            continue;
        if (size > e.size)
            return TQERROR(EINVAL);
        e.size = size;
        return 0;
    }
    return TQERROR(ENOENT);
}

void tq_packet_free_side_data(TQPacket *pkt)
{
    if (pkt)
        tq_packet_side_data_free(&pkt->side_data, &pkt->side_data_elems);
}

// Lays entries out as key, zero, value, zero: a=1 and bc=23 take 4 + 6 = 10 bytes. One pass
// measures, the next writes. A null result with size 0 means either an empty dictionary or a
// failed allocation.
uint8_t *tq_packet_pack_dictionary(const TQDictionary *dict, size_t *size)
{
    if (size)
        *size = 0;
    size_t total = 0;
    for (const TQDictionaryEntry *e = tq_dict_iterate(dict, nullptr); e; e = tq_dict_iterate(dict, e))
        total += strlen(e->key) + strlen(e->value) + 2;
    if (!total)
        return nullptr;
    uint8_t *data = (uint8_t *)tq_malloc(total);
    if (!data)
        return nullptr;
    uint8_t *p = data;
    for (const TQDictionaryEntry *e = tq_dict_iterate(dict, nullptr); e; e = tq_dict_iterate(dict, e)) {
        size_t k = strlen(e->key) + 1, v = strlen(e->value) + 1;
        memcpy(p, e->key, k);
        memcpy(p + k, e->value, v);
        p += k + v;
    }
    if (size)
        *size = total;
    return data;
}

// Entries set before a bad one is met stay in the dictionary.
int tq_packet_unpack_dictionary(const uint8_t *data, size_t size, TQDictionary **dict)
{
    if (!dict)
        return TQERROR(EINVAL);
    if (!data || !size)
        return 0;
    // The closing zero keeps each strlen below inside the block.
    if (data[size - 1] != 0)
        return ERRTAG_INVALID_DATA;
    const uint8_t *end = data + size;
    while (data < end) {
        const char *key = (const char *)data;
        const uint8_t *val = data + strlen(key) + 1;
        // A key with no value: for the two bytes of a and its zero, val lands exactly on end.
        if (val >= end)
            return ERRTAG_INVALID_DATA;
        int ret = tq_dict_set(dict, key, (const char *)val, 0);
        if (ret < 0)
            return ret;
        data = val + strlen((const char *)val) + 1;
    }
    return 0;
}

int tq_packet_set_skip_samples(TQPacket *pkt, uint32_t skip_start, uint32_t discard_end)
{
    // Two zero counts succeed without adding side data.
    if (!skip_start && !discard_end)
        return 0;
    uint8_t *sd = tq_packet_new_side_data(pkt, TQ_PKT_DATA_SKIP_SAMPLES, TQ_SKIP_SAMPLES_SIZE);
    if (!sd)
        return TQERROR(ENOMEM);
    const TQSkipSamples skip{skip_start, discard_end, 0, 0};
    tq_skip_samples_write(sd, &skip);
    return 0;
}
