/*
 * Checks the packet calls through their visible effects: default fields, zero padding across
 * resizes, sharing and copying of payloads, side data, dictionary packing and timestamp rescaling.
 * A payload is read through data and size while buf carries its reference count, so the tests
 * compare data pointers to tell a shared payload from a copied one. Packets from tq_packet_alloc
 * or tq_packet_clone end in tq_packet_free, which also nulls the caller's pointer. No test relies
 * on state left by another.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "tqcodec/packet.h"
#include "tqutil/dict.h"
#include "tqutil/error.h"
#include "tqutil/mem.h"

namespace {

// The string's closing zero is not copied, so "hello" gives a size of 5. The caller owns the
// packet. EXPECT is used because ASSERT only works in functions that return void.
TQPacket *make_packet(const char *payload)
{
    TQPacket *pkt = tq_packet_alloc();
    int n = (int)strlen(payload);
    EXPECT_EQ(tq_new_packet(pkt, n), 0);
    memcpy(pkt->data, payload, n);
    return pkt;
}

TEST(Packet, AllocGivesDefaults)
{
    TQPacket *pkt = tq_packet_alloc();
    ASSERT_NE(pkt, nullptr);
    EXPECT_EQ(pkt->pts, NO_TIMESTAMP);
    EXPECT_EQ(pkt->dts, NO_TIMESTAMP);
    EXPECT_EQ(pkt->pos, -1);
    EXPECT_EQ(pkt->size, 0);
    EXPECT_EQ(pkt->data, nullptr);
    tq_packet_free(&pkt);
    EXPECT_EQ(pkt, nullptr);
    tq_packet_free(&pkt);  // null is ignored
}

TEST(Packet, NewPacketPadsWithZeros)
{
    TQPacket *pkt = tq_packet_alloc();
    ASSERT_EQ(tq_new_packet(pkt, 5), 0);
    memset(pkt->data, 0xaa, 5);
    // The bytes past size belong to the allocation, so reading data[5] and beyond is valid here.
    for (int i = 0; i < TQ_INPUT_BUFFER_PADDING_SIZE; i++)
        EXPECT_EQ(pkt->data[5 + i], 0) << i;
    // The padding must follow the new end: data[2] held 0xaa until this call and has to read 0
    // after it.
    tq_shrink_packet(pkt, 2);
    EXPECT_EQ(pkt->size, 2);
    EXPECT_EQ(pkt->data[2], 0);
    // The argument is the number of bytes to add, not the new size: 2 + 3 = 5. Shrinking above
    // takes the new size instead.
    ASSERT_EQ(tq_grow_packet(pkt, 3), 0);
    EXPECT_EQ(pkt->size, 5);
    EXPECT_EQ(pkt->data[0], 0xaa);
    EXPECT_EQ(pkt->data[2], 0);  // grown bytes are zero
    EXPECT_EQ(pkt->data[5], 0);
    EXPECT_LT(tq_new_packet(pkt, -1), 0);
    tq_packet_free(&pkt);
}

TEST(Packet, RefSharesAndMakeWritableCopies)
{
    TQPacket *a = make_packet("hello");
    a->pts = 10;
    a->flags = TQ_PKT_FLAG_KEY;
    TQPacket *b = tq_packet_alloc();
    ASSERT_EQ(tq_packet_ref(b, a), 0);
    EXPECT_EQ(b->data, a->data);
    // One reference is held by a and one by b.
    EXPECT_EQ(tq_buffer_get_ref_count(a->buf), 2);
    EXPECT_EQ(b->pts, 10);
    EXPECT_EQ(b->flags, TQ_PKT_FLAG_KEY);

    // As b shares its buffer, it has to get its own copy and give up its reference to the old one,
    // which brings the count of a back to 1 below.
    ASSERT_EQ(tq_packet_make_writable(b), 0);
    EXPECT_NE(b->data, a->data);
    b->data[0] = 'j';
    EXPECT_EQ(memcmp(a->data, "hello", 5), 0);
    EXPECT_EQ(memcmp(b->data, "jello", 5), 0);
    EXPECT_EQ(tq_buffer_get_ref_count(a->buf), 1);

    tq_packet_unref(b);
    EXPECT_EQ(b->buf, nullptr);
    EXPECT_EQ(b->size, 0);
    EXPECT_EQ(b->pts, NO_TIMESTAMP);
    tq_packet_free(&a);
    tq_packet_free(&b);
}

TEST(Packet, RefOfForeignPayloadCopiesIt)
{
    uint8_t bytes[4] = {1, 2, 3, 4};
    TQPacket foreign;
    memset(&foreign, 0, sizeof(foreign));
    // The zeroed struct leaves buf null, so the payload has no reference count. The defaults are
    // still needed on top, because a pts of 0 would be a real timestamp.
    tq_packet_init_props(&foreign);
    foreign.data = bytes;
    foreign.size = 4;
    TQPacket *copy = tq_packet_clone(&foreign);
    ASSERT_NE(copy, nullptr);
    ASSERT_NE(copy->buf, nullptr);
    EXPECT_NE(copy->data, bytes);
    // Changing the source after the clone shows that the bytes were really duplicated.
    bytes[0] = 9;
    EXPECT_EQ(copy->data[0], 1);
    tq_packet_free(&copy);
}

TEST(Packet, MoveRefLeavesSourceClean)
{
    TQPacket *a = make_packet("xy");
    a->stream_index = 3;
    TQPacket *b = tq_packet_alloc();
    // Saved before the move, which clears the pointer in a.
    uint8_t *data = a->data;
    tq_packet_move_ref(b, a);
    EXPECT_EQ(b->data, data);
    EXPECT_EQ(b->stream_index, 3);
    EXPECT_EQ(a->data, nullptr);
    EXPECT_EQ(a->buf, nullptr);
    EXPECT_EQ(a->stream_index, 0);
    tq_packet_free(&a);
    tq_packet_free(&b);
}

TEST(Packet, CopyPropsCopiesSideDataAndOpaqueReference)
{
    TQPacket *a = make_packet("p");
    a->pts = 1;
    a->dts = 2;
    a->duration = 3;
    a->pos = 4;
    a->opaque = 77;
    a->time_base = TQRational{1, 90000};
    a->opaque_ref = tq_buffer_allocz(16);
    uint8_t *sd = tq_packet_new_side_data(a, TQ_PKT_DATA_DISPLAYMATRIX, 36);
    ASSERT_NE(sd, nullptr);
    sd[0] = 42;

    TQPacket *b = tq_packet_alloc();
    ASSERT_EQ(tq_packet_copy_props(b, a), 0);
    EXPECT_EQ(b->data, nullptr);  // not the payload
    EXPECT_EQ(b->pts, 1);
    EXPECT_EQ(b->dts, 2);
    EXPECT_EQ(b->duration, 3);
    EXPECT_EQ(b->pos, 4);
    EXPECT_EQ(b->opaque, 77);
    EXPECT_EQ(b->time_base.den, 90000);
    // The opaque buffer is shared by reference, hence the equal data pointers, while the side data
    // below is duplicated.
    ASSERT_NE(b->opaque_ref, nullptr);
    EXPECT_EQ(b->opaque_ref->data, a->opaque_ref->data);
    size_t size = 0;
    uint8_t *copy = tq_packet_get_side_data(b, TQ_PKT_DATA_DISPLAYMATRIX, &size);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(size, 36u);
    EXPECT_NE(copy, sd);  // an independent copy
    EXPECT_EQ(copy[0], 42);
    tq_packet_free(&a);
    tq_packet_free(&b);
}

TEST(Packet, SideDataReplaceShrinkAndErrors)
{
    TQPacket *pkt = tq_packet_alloc();
    ASSERT_NE(tq_packet_new_side_data(pkt, TQ_PKT_DATA_SKIP_SAMPLES, 10), nullptr);
    ASSERT_NE(tq_packet_new_side_data(pkt, TQ_PKT_DATA_SKIP_SAMPLES, 4), nullptr);
    EXPECT_EQ(pkt->side_data_elems, 1);  // replaced, not added
    size_t size = 0;
    tq_packet_get_side_data(pkt, TQ_PKT_DATA_SKIP_SAMPLES, &size);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(tq_packet_shrink_side_data(pkt, TQ_PKT_DATA_SKIP_SAMPLES, 2), 0);
    // The entry now holds 2 bytes, so asking for 3 would grow it and is refused.
    EXPECT_EQ(tq_packet_shrink_side_data(pkt, TQ_PKT_DATA_SKIP_SAMPLES, 3), TQERROR(EINVAL));
    EXPECT_EQ(tq_packet_shrink_side_data(pkt, TQ_PKT_DATA_AFD, 1), TQERROR(ENOENT));
    EXPECT_EQ(tq_packet_get_side_data(pkt, TQ_PKT_DATA_AFD, &size), nullptr);
    // A failed lookup also resets size, which still held 4 from the lookup above.
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(tq_packet_new_side_data(pkt, TQ_PKT_DATA_NB, 1), nullptr);
    // The packet takes this block over when the call succeeds, so the test does not free it.
    uint8_t *own = (uint8_t *)tq_malloc(3);
    EXPECT_EQ(tq_packet_add_side_data(pkt, TQ_PKT_DATA_AFD, own, 3), 0);
    EXPECT_EQ(pkt->side_data_elems, 2);
    tq_packet_free(&pkt);
}

TEST(Packet, DictionaryPackingRoundTrips)
{
    TQDictionary *d = nullptr;
    tq_dict_set(&d, "title", "A", 0);
    tq_dict_set(&d, "empty", "", 0);
    size_t size = 0;
    uint8_t *packed = tq_packet_pack_dictionary(d, &size);
    ASSERT_NE(packed, nullptr);
    // Each key and each value ends in a zero: 6 + 2 + 6 + 1 = 15 bytes, the last one closing the
    // empty value.
    EXPECT_EQ(size, sizeof("title\0A\0empty\0") - 1 + 1);
    EXPECT_EQ(memcmp(packed, "title\0A\0empty\0\0", size), 0);
    TQDictionary *back = nullptr;
    ASSERT_EQ(tq_packet_unpack_dictionary(packed, size, &back), 0);
    EXPECT_STREQ(tq_dict_get(back, "title", nullptr, 0)->value, "A");
    EXPECT_STREQ(tq_dict_get(back, "empty", nullptr, 0)->value, "");
    EXPECT_EQ(tq_dict_count(back), 2);
    tq_dict_free(&back);

    // A block whose last pair is cut must not be read past its end.
    const uint8_t bad1[] = {'k', 0, 'v'};
    const uint8_t bad2[] = {'k', 0};
    // A whole pair comes first, then a key without a value; one good pair does not make the block
    // valid.
    const uint8_t bad3[] = {'k', 0, 'v', 0, 'x', 0};
    EXPECT_EQ(tq_packet_unpack_dictionary(bad1, sizeof(bad1), &back), ERRTAG_INVALID_DATA);
    tq_dict_free(&back);
    EXPECT_EQ(tq_packet_unpack_dictionary(bad2, sizeof(bad2), &back), ERRTAG_INVALID_DATA);
    tq_dict_free(&back);
    EXPECT_EQ(tq_packet_unpack_dictionary(bad3, sizeof(bad3), &back), ERRTAG_INVALID_DATA);
    tq_dict_free(&back);
    EXPECT_EQ(tq_packet_pack_dictionary(nullptr, &size), nullptr);
    EXPECT_EQ(size, 0u);
    tq_free(packed);
    tq_dict_free(&d);
}

TEST(Packet, RescaleKeepsUnknownTimestamps)
{
    TQPacket *pkt = tq_packet_alloc();
    pkt->pts = 90000;
    pkt->duration = 3000;
    // 90000 ticks of 1/90000 are one second, so 1000; 3000 ticks are 33.33 ms and round to 33. The
    // dts was never set and must not be scaled like a number.
    tq_packet_rescale_ts(pkt, TQRational{1, 90000}, TQRational{1, 1000});
    EXPECT_EQ(pkt->pts, 1000);
    EXPECT_EQ(pkt->dts, NO_TIMESTAMP);
    EXPECT_EQ(pkt->duration, 33);
    tq_packet_free(&pkt);
}

} // namespace
