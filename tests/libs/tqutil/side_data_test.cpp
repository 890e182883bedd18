/*
 * Exercises the side-data lists kept for packets and for frames, together with the tables that
 * name the kinds and map one set to the other. Packet entries sit in one flat array, while a frame
 * list is an array of pointers to entries. In both forms the array and its count describe the list
 * together, so calls that can grow it take the two by address. The packet test frees its list by
 * hand; the frame tests share a fixture that starts empty and frees whatever is left.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "tqutil/buffer.h"
#include "tqutil/dict.h"
#include "tqutil/side_data.h"

TEST(SideDataKinds, CodedKindsMapToFrameKinds)
{
    struct Case {
        int coded, frame;
    };
    // The rows expecting -1 cover kinds with no frame counterpart, the NB bound and a negative
    // value, so a caller can tell "no mapping" from a real kind by the sign alone.
    const Case cases[] = {
        {TQ_PKT_DATA_DISPLAYMATRIX, TQ_FRAME_DATA_DISPLAYMATRIX},
        {TQ_PKT_DATA_MASTERING_DISPLAY_METADATA, TQ_FRAME_DATA_MASTERING_DISPLAY_METADATA},
        {TQ_PKT_DATA_CONTENT_LIGHT_LEVEL, TQ_FRAME_DATA_CONTENT_LIGHT_LEVEL},
        {TQ_PKT_DATA_STEREO3D, TQ_FRAME_DATA_STEREO3D},
        {TQ_PKT_DATA_DYNAMIC_HDR10_PLUS, TQ_FRAME_DATA_DYNAMIC_HDR_PLUS},
        {TQ_PKT_DATA_AMBIENT_VIEWING_ENVIRONMENT, TQ_FRAME_DATA_AMBIENT_VIEWING_ENVIRONMENT},
        {TQ_PKT_DATA_IAMF_RECON_GAIN_INFO_PARAM, TQ_FRAME_DATA_IAMF_RECON_GAIN_INFO_PARAM},
        {TQ_PKT_DATA_FRAME_CROPPING, -1},
        {TQ_PKT_DATA_SKIP_SAMPLES, -1},
        {TQ_PKT_DATA_NB, -1},
        {-1, -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(tq_packet_side_data_to_frame_type(c.coded), c.frame) << c.coded;
}

TEST(SideDataKinds, EveryKindIsNamedAndGlobalKindsAreMarked)
{
    // Running up to the NB bound makes a kind that was added to the enum without a name fail here.
    for (int t = 0; t < TQ_FRAME_DATA_NB; t++)
        EXPECT_NE(tq_frame_side_data_name(t), nullptr) << t;
    for (int t = 0; t < TQ_PKT_DATA_NB; t++)
        EXPECT_NE(tq_packet_side_data_name(t), nullptr) << t;
    // Values just outside the range must give null instead of reading beyond the table.
    EXPECT_EQ(tq_frame_side_data_name(TQ_FRAME_DATA_NB), nullptr);
    EXPECT_EQ(tq_packet_side_data_name(-1), nullptr);
    // props is a bit mask, so each property is tested with & and not by comparing the whole value.
    EXPECT_TRUE(tq_frame_side_data_desc(TQ_FRAME_DATA_DISPLAYMATRIX)->props & TQ_SIDE_DATA_PROP_GLOBAL);
    EXPECT_TRUE(tq_frame_side_data_desc(TQ_FRAME_DATA_MASTERING_DISPLAY_METADATA)->props & TQ_SIDE_DATA_PROP_GLOBAL);
    EXPECT_FALSE(tq_frame_side_data_desc(TQ_FRAME_DATA_DOWNMIX_INFO)->props & TQ_SIDE_DATA_PROP_GLOBAL);
    EXPECT_TRUE(tq_frame_side_data_desc(TQ_FRAME_DATA_SEI_UNREGISTERED)->props & TQ_SIDE_DATA_PROP_MULTI);
}

TEST(PacketSideData, AddReplacesAndRemoveDropsOnlyTheKind)
{
    TQPacketSideData *sd = nullptr;
    int nb = 0;
    // The returned pointer refers to an entry of the array, which may move when a later call grows
    // it. That is why the entry is looked up again below instead of being read through e.
    TQPacketSideData *e = tq_packet_side_data_new(&sd, &nb, TQ_PKT_DATA_DISPLAYMATRIX, 36, 0);
    ASSERT_NE(e, nullptr);
    e->data[0] = 1;
    ASSERT_NE(tq_packet_side_data_new(&sd, &nb, TQ_PKT_DATA_AFD, 1, 0), nullptr);
    // A packet list holds one entry per kind even with no flags: the count stays at 2 instead of
    // reaching 3, and the size goes from 36 to 40. Byte 0 reads 0 and not the 1 written earlier,
    // so the old payload is not carried over.
    ASSERT_NE(tq_packet_side_data_new(&sd, &nb, TQ_PKT_DATA_DISPLAYMATRIX, 40, 0), nullptr);
    EXPECT_EQ(nb, 2);
    const TQPacketSideData *got = tq_packet_side_data_get(sd, nb, TQ_PKT_DATA_DISPLAYMATRIX);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->size, 40u);
    EXPECT_EQ(got->data[0], 0);
    // Removal takes the array pointer by value and updates only the count, so the array stays
    // allocated and still has to be freed.
    tq_packet_side_data_remove(sd, &nb, TQ_PKT_DATA_DISPLAYMATRIX);
    EXPECT_EQ(nb, 1);
    EXPECT_EQ(tq_packet_side_data_get(sd, nb, TQ_PKT_DATA_DISPLAYMATRIX), nullptr);
    EXPECT_NE(tq_packet_side_data_get(sd, nb, TQ_PKT_DATA_AFD), nullptr);
    tq_packet_side_data_free(&sd, &nb);
    EXPECT_EQ(sd, nullptr);
    EXPECT_EQ(nb, 0);
}

class FrameSideDataList : public ::testing::Test {
protected:
    // Runs after a failed ASSERT as well, so a test that leaves early does not leak its list.
    void TearDown() override { tq_frame_side_data_free(&sd, &nb); }
    TQFrameSideData **sd = nullptr;
    int nb = 0;
};

TEST_F(FrameSideDataList, FlagsDecideBetweenAppendingReplacingAndUnique)
{
    // Without flags a frame list appends, even when the kind is already there, which differs from
    // the packet list.
    ASSERT_NE(tq_frame_side_data_new(&sd, &nb, TQ_FRAME_DATA_AFD, 1, 0), nullptr);
    ASSERT_NE(tq_frame_side_data_new(&sd, &nb, TQ_FRAME_DATA_AFD, 1, 0), nullptr);
    EXPECT_EQ(nb, 2);
    // REPLACE puts the new entry in the slot of the first match. Slot 0 becomes r with size 2, and
    // the second AFD entry stays, so the count is still 2.
    TQFrameSideData *r = tq_frame_side_data_new(&sd, &nb, TQ_FRAME_DATA_AFD, 2, TQ_FRAME_SIDE_DATA_FLAG_REPLACE);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(nb, 2);
    EXPECT_EQ(sd[0], r);
    EXPECT_EQ(r->size, 2u);
    ASSERT_NE(tq_frame_side_data_new(&sd, &nb, TQ_FRAME_DATA_VIEW_ID, 4, 0), nullptr);
    // The list now holds two AFD entries and one VIEW_ID. UNIQUE drops both AFD entries before
    // adding the new one, so the count goes from 3 to 2.
    ASSERT_NE(tq_frame_side_data_new(&sd, &nb, TQ_FRAME_DATA_AFD, 3, TQ_FRAME_SIDE_DATA_FLAG_UNIQUE), nullptr);
    EXPECT_EQ(nb, 2);
    EXPECT_EQ(tq_frame_side_data_get(sd, nb, TQ_FRAME_DATA_AFD)->size, 3u);
    tq_frame_side_data_remove(&sd, &nb, TQ_FRAME_DATA_AFD);
    EXPECT_EQ(nb, 1);
    EXPECT_EQ(sd[0]->type, TQ_FRAME_DATA_VIEW_ID);
}

TEST_F(FrameSideDataList, CloneListWithReplacementSharesPayloadsAndCopiesMetadata)
{
    TQFrameSideData **src = nullptr;
    int nb_src = 0;
    TQFrameSideData *icc = tq_frame_side_data_new(&src, &nb_src, TQ_FRAME_DATA_ICC_PROFILE, 8, 0);
    tq_dict_set(&icc->metadata, "name", "sRGB", 0);
    tq_frame_side_data_new(&src, &nb_src, TQ_FRAME_DATA_DISPLAYMATRIX, 36, 0)->data[0] = 5;
    // The destination gets its own matrix with a different first byte, so that reading 5 after the
    // clone proves the source entry took its place.
    tq_frame_side_data_new(&sd, &nb, TQ_FRAME_DATA_DISPLAYMATRIX, 36, 0)->data[0] = 1;

    // One kind is replaced and one is appended, which makes two entries and not three.
    ASSERT_EQ(tq_frame_side_data_clone_list(&sd, &nb, src, nb_src, TQ_FRAME_SIDE_DATA_FLAG_REPLACE), 0);
    EXPECT_EQ(nb, 2);
    const TQFrameSideData *m = tq_frame_side_data_get(sd, nb, TQ_FRAME_DATA_DISPLAYMATRIX);
    EXPECT_EQ(m->data[0], 5);
    const TQFrameSideData *copy = tq_frame_side_data_get(sd, nb, TQ_FRAME_DATA_ICC_PROFILE);
    ASSERT_NE(copy, nullptr);
    // Equal data pointers show that the payload is shared, so a write through one entry is seen by
    // the other. The metadata dictionary is a separate copy with the same content.
    EXPECT_EQ(copy->data, icc->data);
    EXPECT_NE(copy->metadata, icc->metadata);
    EXPECT_STREQ(tq_dict_get(copy->metadata, "name", nullptr, 0)->value, "sRGB");
    // The source list can go first: the clones keep their payload alive.
    tq_frame_side_data_free(&src, &nb_src);
    EXPECT_EQ(tq_frame_side_data_get(sd, nb, TQ_FRAME_DATA_DISPLAYMATRIX)->data[0], 5);
}

TEST_F(FrameSideDataList, AddTakesTheBufferOnlyOnSuccess)
{
    TQBufferRef *buf = tq_buffer_alloc(4);
    ASSERT_NE(tq_frame_side_data_add(&sd, &nb, TQ_FRAME_DATA_VIEW_ID, &buf, 0), nullptr);
    // The list now owns the reference and the caller's pointer has been cleared, so the caller
    // must not free it.
    EXPECT_EQ(buf, nullptr);
    TQBufferRef *none = nullptr;
    // A null reference makes the call fail and leaves the list as it was.
    EXPECT_EQ(tq_frame_side_data_add(&sd, &nb, TQ_FRAME_DATA_VIEW_ID, &none, 0), nullptr);
    EXPECT_EQ(nb, 1);
}
